// The session's notification channel: one HRNP client per session, its
// connection opened with the session's token and shared by every user of
// the session (the notification managers), counted so that one user's
// close leaves the others theirs.  Over TLS when the session is.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "hrnp/hrnp.h"
#include "hrnp/tls.h"
#include "protocol/auth_record.h"
#include "wire/error_codes.h"
#include "protocol/hv_session.h"
#include "protocol/keep_alive.h"
#include "protocol/server_information.h"
#include "wire/trace.h"
#include "winbase.h"
#include "winnls.h"

namespace repoclient {

namespace {

// The process-wide notification lock: the sessions' channel fields.
std::mutex g_notificationLock;

std::string Narrow(const std::wstring& text, size_t limit) {
  std::string out;
  int length = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (length > 0) {
    out.resize(static_cast<size_t>(length));
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), length, nullptr, nullptr);
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

void LogLine(const char* format, ...) {
  if (!IsTraceOn()) return;
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  TraceA("%s", line);
}

constexpr ULONG kServerElement = 210118;
constexpr ULONG kNotificationPortId = 210120;
constexpr ULONG kServerInfoTimeoutMs = 600;

// The notification port the server reports now, asked as the server object
// asks for its settings: its information request on a session of its own
// that never logs in, with the same short time-outs, at the host and port
// (and scheme) this session reaches.  0 when it does not say.
uint16_t ReportedNotificationPort(const AuthDataPtr& record) {
  ServerAddress address;
  {
    std::lock_guard<std::recursive_mutex> lock(record->lock);
    address = {record->serverName, record->port, record->localEngine, record->secure};
  }
  try {
    std::shared_ptr<PropVal> tree =
        ReadServerInformation(address, L"HVServer::RetrieveDataHttp()", L"/+HV/serverinfo", kServerInfoTimeoutMs);
    size_t at = 0;
    if (!tree || tree->id != kServerElement || !tree->FindChild(kNotificationPortId, &at)) return 0;
    const VARIANT& value = (*tree->children)[at].value;
    const int64_t number = value.vt == VT_I4 ? value.lVal : value.vt == VT_UI4 ? value.ulVal : 0;
    // Only a number that can be a port.
    return number > 0 && number <= 0xFFFF ? static_cast<uint16_t>(number) : 0;
  } catch (HRESULT hr) {
    TraceA("Error %x reading the server's notification port", static_cast<unsigned>(hr));
  } catch (...) {
    TraceA("Unknown error reading the server's notification port");
  }
  return 0;
}

void InitializeLocked(void*& slot) {
  if (slot == nullptr) {
    slot = HrnpClientCreate();
    if (slot == nullptr) throw static_cast<HRESULT>(E_FAIL);
  }
  HrnpSetLogHook(&LogLine);
}

}  // namespace

void HVSession::InitializeHrnp() {
  TraceA("HVSession::InitializeHrnp");
  std::lock_guard hold(g_notificationLock);
  InitializeLocked(hrnpClient_);
}

int HVSession::OpenHrnp() {
  TraceA("HVSession::OpenHrnp");
  AuthDataPtr record = Record();
  if (!record) throw kHrUnknownError;
  {
    std::lock_guard<std::recursive_mutex> lock(record->lock);
    if (record->sessionToken.empty()) {
      Sleep(250);
      throw kHrNoConnectionSet;
    }
    if (record->sessionLost.load()) {
      Sleep(250);
      throw static_cast<HRESULT>(0x80040316);
    }
  }
  std::unique_lock hold(g_notificationLock);
  // Another user of the session has it open: one more user.  A connection
  // the server has ended is opened again.
  auto joinOpen = [this] {
    auto* open = static_cast<HrnpClient*>(hrnpClient_);
    if (!hrnpOpen_ || open == nullptr || open->connection == nullptr || HrnpServerClosed(open)) return false;
    ++hrnpUsers_;
    return true;
  };
  if (joinOpen()) return 0;
  InitializeLocked(hrnpClient_);
  auto* client = static_cast<HrnpClient*>(hrnpClient_);
  if (!PingConnection(record)) {
    Sleep(250);
    throw static_cast<HRESULT>(0x8004031D);
  }
  std::string server, cookie;
  uint16_t port = 0;
  bool secure = false, reported = false;
  {
    std::lock_guard<std::recursive_mutex> lock(record->lock);
    server = Narrow(record->serverName, 511);
    cookie = "sesstoken=" + Narrow(record->sessionToken, 127);
    port = record->notificationPort;
    secure = record->secure;
    reported = record->notificationPortReported;
  }
  char host[129] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::snprintf(host, sizeof host, "unknown");
  // The token travels encrypted when the session's requests do.
  if (secure) {
    const int limit = client->replyTimeoutMs;
    client->secure = [limit](SOCKET s, const std::string& name) { return HrnpTlsClient(s, name, limit); };
  } else {
    client->secure = nullptr;
  }
  HRESULT status = 0;
  int result = HrnpClientConnect(client, server.c_str(), port, host, cookie.c_str(), &status);
  if (result == kHrnpNotEstablished && status >= 0 && reported) {
    // A server that started again may listen for notifications elsewhere:
    // ask it once for the port it reports now and, when that is another,
    // try it (a server that answered on this port, even with a refusal,
    // is where it was).  The process-wide lock is not held over the request.
    hold.unlock();
    const uint16_t now = ReportedNotificationPort(record);
    hold.lock();
    if (joinOpen()) return 0;
    if (now != 0 && now != port) {
      {
        std::lock_guard<std::recursive_mutex> lock(record->lock);
        if (record->notificationPort == port) record->notificationPort = now;
      }
      status = 0;
      result = HrnpClientConnect(client, server.c_str(), now, host, cookie.c_str(), &status);
    }
  }
  if (status < 0) {
    Sleep(250);
    throw status;
  }
  if (result == 0) {
    hrnpOpen_ = true;
    hrnpUsers_ = 1;
  }
  return result;
}

int HVSession::CloseHrnp() {
  TraceA("HVSession::CloseHrnp");
  std::lock_guard hold(g_notificationLock);
  if (hrnpClient_ == nullptr || !hrnpOpen_) return 0;
  // The connection stays while other users hold it.
  if (--hrnpUsers_ > 0) return 0;
  hrnpUsers_ = 0;
  int result = HrnpClientDisconnect(static_cast<HrnpClient*>(hrnpClient_));
  if (result == 0) hrnpOpen_ = false;
  return result;
}

void HVSession::GetHrnpConnection(void*& client) {
  std::lock_guard hold(g_notificationLock);
  client = hrnpClient_;
}

void HVSession::DestroyHrnp() {
  std::lock_guard hold(g_notificationLock);
  if (hrnpClient_ != nullptr) HrnpClientDestroy(static_cast<HrnpClient*>(hrnpClient_));
  hrnpClient_ = nullptr;
  hrnpOpen_ = false;
}

std::mutex& HrnpSessionLock() { return g_notificationLock; }

}  // namespace repoclient
