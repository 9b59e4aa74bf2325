/*
 * Keeps logged-in sessions and their held locks alive from two background threads. Each thread
 * runs a pass over the registered records, then sleeps for the time the pass returned or until
 * told to stop. One pass pings sessions close to their timeout and logs in again if needed; the
 * other renews locks about to expire. Both hold the registry lock for the whole pass and take a
 * record's lock inside it, never the reverse. Each request uses a transport of its own, and
 * results go back into the record.
 */
#include "protocol/keep_alive.h"

#include <cstdlib>
#include <mutex>

#include "wire/date_text.h"
#include "wire/error_codes.h"
#include "protocol/http_transport.h"
#include "protocol/module_state.h"
#include "protocol/reply_status.h"
#include "protocol/thread.h"
#include "wire/trace.h"
#include "session_internal.h"
#include "winbase.h"

namespace repoclient {

namespace {

// Upper limit of the sleep between passes, so a newly registered record is noticed soon even when
// nothing is due.
constexpr uint32_t kMaxWaitMs = 8000;
// Used twice in RefreshLock, for the time asked of the server and for the expiry noted here, so
// the two stay equal.
constexpr uint64_t kRenewalSeconds = 120;

// Set by StopBackgroundThreads: a manual-reset event, so one signal wakes
// both threads (the module's shutdown event resets after waking one).
HANDLE StopEvent() {
  static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

// True when the threads must end.
bool WaitForShutdown(uint32_t ms) {
  HANDLE events[2] = {ShutdownEvent(), StopEvent()};
  DWORD r = WaitForMultipleObjects(2, events, FALSE, ms);
  // A failed wait also ends the thread; otherwise the loop would run passes without any pause. A
  // timeout returns false and leads to the next pass.
  return r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1 || r == WAIT_FAILED;
}

// The caller must hold the record's lock, because userAgent is read here. The short timeouts keep
// an unreachable server from holding up the pass for long.
bool OpenShortLivedSession(HttpTransport& transport, const HVAuthData& record) {
  if (!InitializeWinHttp(record.userAgent, nullptr, nullptr, &transport.SessionHandle())) return false;
  SetWinHttpTimeouts(transport.SessionHandle(), 1000, 1000, 1000, 1000);
  return true;
}

// True means that a reply head arrived, whatever its status; judging the status is left to the
// caller.
bool SendAndReadHead(HttpTransport& transport) {
  if (!transport.Send()) return false;
  transport.SetState(HttpTransport::kReceiving);
  if (!WinHttpReceiveResponse(transport.RequestHandle(), nullptr)) {
    TraceA("Error %u in WinHttpReceiveResponse.", static_cast<unsigned>(GetLastError()));
    return false;
  }
  return transport.ReadHeaders();
}

class PingThread : public Thread {
 protected:
  void Run() override {
    while (!IsShuttingDown()) {
      if (WaitForShutdown(PingPass())) return;
    }
  }
};

class LockRefreshThread : public Thread {
 protected:
  void Run() override {
    while (!IsShuttingDown()) {
      if (WaitForShutdown(LockRefreshPass())) return;
    }
  }
};

// Guards the two pointers below. They are set and cleared together, so testing g_ping is enough to
// know whether the threads run.
std::mutex g_threadsLock;
PingThread* g_ping = nullptr;
LockRefreshThread* g_refresh = nullptr;

}  // namespace

// Asks the server whether the session still lives. A 200 renews lastContact, and a 401 either
// marks the session lost or leads to a new login. Other failures return false without marking
// anything, so a later pass can try again.
bool PingConnection(const AuthDataPtr& record) {
  TraceA("PingConnection");
  HttpTransport transport;
  try {
    {
      std::lock_guard<std::recursive_mutex> lock(record->lock);
      if (!OpenShortLivedSession(transport, *record)) return false;
      auto& spec = transport.Spec();
      spec.verb = L"OPTIONS";
      spec.host = record->serverName;
      spec.port = record->port;
      spec.secure = record->secure;
      spec.path = L"/hv/";
      std::wstring ascii;
      try {
        ascii = AsciiRepositoryName(*record);
      } catch (HRESULT) {
        TraceA("Error converting repository name to ascii in PingConnection()");
        return false;
      }
      SetRepositoryHeaders(spec, *record, ascii);
      spec.SetHeader(L"Cookie", L"sesstoken=" + record->sessionToken);
      spec.SetHeader(L"X-HV-Session", L"Ping");
    }
    if (!SendAndReadHead(transport)) return false;
    const HttpReply& reply = transport.Reply();
    // Checked before the status, so that a 401 from something else on the way, such as a proxy,
    // cannot mark the session lost or start a login. The throw ends in the handler below and
    // yields false.
    if (!IsRepositoryServerReply(reply)) throw kHrNotRepositoryServer;
    if (reply.status == 401) {
      if (IsSessionGoneReply(reply)) {
        record->sessionLost.store(true);
        return false;
      }
      // The record's lock was released after the request was built, so the login runs without it.
      return KeepAliveLogin(record);
    }
    if (reply.status != 200) return false;
    std::lock_guard<std::recursive_mutex> lock(record->lock);
    record->lastContact = GetCurrentFileTime();
    return true;
  } catch (HRESULT hr) {
    TraceA("Error %x when attempting to ping connection", static_cast<unsigned>(hr));
  } catch (...) {
    TraceA("Unknown error when attempting to ping connection");
  }
  return false;
}

// Logs in again on a fresh transport. Only success touches lastContact and sessionLost here; a
// failure is traced and returned as false.
bool KeepAliveLogin(const AuthDataPtr& record) {
  TraceA("Login");
  HttpTransport transport;
  try {
    {
      std::lock_guard<std::recursive_mutex> lock(record->lock);
      if (!OpenShortLivedSession(transport, *record)) return false;
      // Replaces the one-second limits just set, since a login is given more time than a ping.
      SetWinHttpTimeouts(transport.SessionHandle(), 0, 10000, 10000, 10000);
    }
    // DoLogin gets a separate pointer, so the updates below go to the caller's record whatever
    // happens to that argument.
    AuthDataPtr joined = record;
    DoLogin(transport, joined);
    std::lock_guard<std::recursive_mutex> lock(record->lock);
    record->lastContact = GetCurrentFileTime();
    record->sessionLost.store(false);
    return true;
  } catch (HRESULT hr) {
    TraceA("Error %x when attempting to auto-login connection", static_cast<unsigned>(hr));
  } catch (...) {
    TraceA("Unknown error when attempting to auto-login connection");
  }
  return false;
}

// Works on the caller's copy of the lock and changes only its expiry, and only on success.
// kUnreachable invites another try, while kRefused makes LockRefreshPass drop the lock.
LockRenewal RefreshLock(const AuthDataPtr& record, HeldLock& held) {
  TraceA("LockRefreshThread::RefreshLock");
  HttpTransport transport;
  try {
    {
      // The record's lock only while the request is made ready: the
      // exchange itself must not hold up the record's own requests.
      std::lock_guard<std::recursive_mutex> lock(record->lock);
      if (!OpenShortLivedSession(transport, *record)) return LockRenewal::kUnreachable;
      auto& spec = transport.Spec();
      spec.verb = L"LOCK";
      spec.host = record->serverName;
      spec.port = record->port;
      spec.secure = record->secure;
      spec.path = L"/hv" + held.entryUrl.GetRequestTarget();
      std::wstring ascii;
      try {
        ascii = AsciiRepositoryName(*record);
      } catch (HRESULT) {
        // Trying again would fail on the same name, so this counts as refused, not as unreachable.
        return LockRenewal::kRefused;
      }
      SetRepositoryHeaders(spec, *record, ascii);
      spec.SetHeader(L"Cookie", L"sesstoken=" + record->sessionToken);
      spec.SetHeader(L"Depth", L"0");
      spec.SetHeader(L"Timeout", L"second-" + std::to_wstring(kRenewalSeconds));
      spec.SetHeader(L"Lock-Token", held.token);
      spec.SetHeader(L"Content-Type", L"text/xml;charset=utf-8");
    }
    if (!SendAndReadHead(transport)) return LockRenewal::kUnreachable;
    // Any answer but 200 (412: the server no longer holds the lock) means
    // the lock is gone; asking again would not bring it back.
    if (transport.Reply().status != 200) return LockRenewal::kRefused;
    held.expiry = U64ToFileTime(FileTimeToU64(GetCurrentFileTime()) + kRenewalSeconds * 10000000ull);
    return LockRenewal::kRenewed;
  } catch (const std::exception&) {
    return LockRenewal::kRefused;
  } catch (HRESULT) {
    return LockRenewal::kRefused;
  }
}

// Pings each session once about 80% of its timeout has passed since the last contact, and returns
// the milliseconds to sleep.
uint32_t PingPass() {
  uint32_t wait = kMaxWaitMs;
  std::lock_guard<std::recursive_mutex> registry(RegistryLock());
  // The loop runs over a copy of shared pointers, so a change to the registry during a login
  // cannot upset it.
  std::vector<AuthDataPtr> records = RegistryRecords();
  for (const AuthDataPtr& record : records) {
    uint32_t threshold, remaining;
    {
      std::lock_guard<std::recursive_mutex> lock(record->lock);
      if (record->sessionLost.load() || record->sessionToken.empty() || record->sessionTimeout <= 0) continue;
      // Seconds times 800 gives 80% in milliseconds. A timeout of 600 gives 480000; with the last
      // contact 100 seconds ago, remaining is 380 and the wait stays at 8000. After 477 seconds
      // remaining is 3 and the ping goes out.
      threshold = static_cast<uint32_t>(record->sessionTimeout) * 800u;
      uint64_t elapsed = SecondsUntil(record->lastContact, GetCurrentFileTime()) * 1000u;
      remaining = threshold > elapsed ? static_cast<uint32_t>((threshold - elapsed) / 1000u) : 0;
    }
    if (remaining < 5) {
      // The result is not needed: success shows in lastContact, and a lost session in the flag
      // that the next pass checks.
      PingConnection(record);
      if (threshold < wait) wait = threshold;
    } else if (remaining * 1000u < wait) {
      wait = remaining * 1000u;
    }
  }
  return wait;
}

// Renews due locks in three steps: copy them under the record's lock, talk to the server without
// it, then lock again and store the outcome.
uint32_t LockRefreshPass() {
  uint32_t wait = kMaxWaitMs;
  std::lock_guard<std::recursive_mutex> registry(RegistryLock());
  std::vector<AuthDataPtr> records = RegistryRecords();
  for (const AuthDataPtr& record : records) {
    // The locks due, copied under the record's lock; each renewal then
    // travels without it.
    std::vector<std::pair<std::wstring, HeldLock>> due;
    {
      std::lock_guard<std::recursive_mutex> lock(record->lock);
      if (record->sessionLost.load() || record->sessionToken.empty() || record->sessionTimeout <= 0 ||
          record->heldLocks.empty())
        continue;
      FILETIME now = GetCurrentFileTime();
      for (const auto& [key, held] : record->heldLocks) {
        uint64_t left = SecondsUntil(now, held.expiry);
        // Passes are normally at most 8 seconds apart, so starting 30 seconds before expiry leaves
        // room for several tries.
        if (left < 30) {
          due.emplace_back(key, held);
        } else if (left * 800u < wait) {
          wait = static_cast<uint32_t>(left * 800u);
        }
      }
    }
    for (auto& [key, copy] : due) {
      LockRenewal outcome = RefreshLock(record, copy);
      std::lock_guard<std::recursive_mutex> lock(record->lock);
      // The map may have changed during the exchange, so the entry is looked up anew. Keys match
      // by collation, so the exact token is compared too; otherwise the outcome could land on a
      // different lock that took the same place.
      auto it = record->heldLocks.find(key);
      if (it == record->heldLocks.end() || it->second.token != copy.token) continue;  // released meanwhile
      if (outcome == LockRenewal::kRenewed) {
        it->second.expiry = copy.expiry;
      } else if (outcome == LockRenewal::kRefused || SecondsUntil(GetCurrentFileTime(), it->second.expiry) == 0) {
        // Refused by the server, or not reached before it ran out there.
        record->heldLocks.erase(it);
      } else if (1000u < wait) {
        // Not reached while it still holds: tried again soon.
        wait = 1000u;
      }
    }
  }
  return wait;
}

void StartBackgroundThreads() {
  std::lock_guard<std::mutex> lock(g_threadsLock);
  if (g_ping != nullptr) return;
  // What the threads use must outlive them: made before the exit handler
  // is registered, it is destroyed only after the handler has joined them.
  RegistryLock();
  RegistryRecords();
  // The last stop leaves this manual-reset event set; without the reset, new threads would end
  // after their first pass.
  ResetEvent(StopEvent());
  // A static initializer runs once, so starting again after a stop does not register the handler a
  // second time.
  static const bool stopAtExit = (std::atexit([] { StopBackgroundThreads(); }), true);
  (void)stopAtExit;
  g_ping = new PingThread();
  g_refresh = new LockRefreshThread();
  g_ping->Start();
  g_refresh->Start();
}

// Must not be called with the registry lock or a record's lock held: a running pass may need it to
// finish, and Join would wait forever. A pass under way is completed first, network calls
// included. Without running threads the call does nothing, so the exit handler may follow an
// explicit stop.
void StopBackgroundThreads() {
  std::lock_guard<std::mutex> lock(g_threadsLock);
  if (g_ping == nullptr) return;
  SetEvent(StopEvent());
  g_ping->Join();
  g_refresh->Join();
  delete g_ping;
  delete g_refresh;
  g_ping = nullptr;
  g_refresh = nullptr;
}

}  // namespace repoclient
