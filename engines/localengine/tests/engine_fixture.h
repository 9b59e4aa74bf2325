// An engine on a loopback port for one test: a fresh database folder with
// repository "Repo" and the account alice (password "s3cret"), a clock the
// test moves, HTTPS on request, and client sessions that talk to it.
#pragma once

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "hvtesting/process_status.h"
#include "hvtesting/temp_dir.h"
#include "hvtesting/thrown.h"
#include "hvtesting/test_certificate.h"
#include "localengine/engine.h"
#include "protocol/hv_session.h"

namespace localengine::testing {

using hv::test::Thrown;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client's first session builds the process's property dictionary;
    // make it now, before any engine thread reads the dictionary.
    repoclient::IHVSession* first = repoclient::HVSession::Create();
    first->Initialize(L"engine-test", nullptr);
    first->Release();
    auto store = Store::Open(dir.path(), true);
    store->SetMeta("sid-authority", "11-22-33");
    repository = store->AddRepository("Repo", "Repo");
    alice = store->AddAccount("alice", "s3cret", true, "", 1000);
  }
  void TearDown() override {
    for (repoclient::IHVSession* s : sessions) s->Release();
    if (engine) engine->Stop();
  }

  EngineOptions Options() {
    EngineOptions o;
    o.folder = dir.path();
    o.sessionTimeout = std::chrono::seconds(60);
    o.maxHeadBytes = 16 * 1024;
    o.maxBodyBytes = 4 * 1024 * 1024;
    o.memoryBodyBytes = 64 * 1024;
    o.clock = [this] { return base_ + std::chrono::seconds(offset_.load()); };
    o.log = &log_;
    if (secure) {
      if (!certificate) {
        certificate = hv::test::TestCertificate::Make({});
        trust = std::make_unique<hv::test::ScopedTrust>(*certificate);
      }
      WriteFile(dir / "cert.pem", certificate->certificate_pem);
      WriteFile(dir / "key.pem", certificate->private_key_pem);
      o.tlsCertificate = dir / "cert.pem";
      o.tlsKey = dir / "key.pem";
    }
    return o;
  }

  void Start(EngineOptions o) {
    engine = std::make_unique<Engine>(std::move(o));
    port = engine->Start();
  }
  void Start() { Start(Options()); }

  // A session of `user` for "Repo" (no user: a Windows login), not yet
  // logged in; released by the fixture.
  repoclient::IHVSession* Session(const wchar_t* user = L"alice", const wchar_t* password = L"s3cret",
                                  const wchar_t* repo = L"Repo") {
    repoclient::IHVSession* s = repoclient::HVSession::Create();
    s->SetServerName(L"127.0.0.1");
    s->SetPort(port);
    s->SetRepositoryName(repo);
    if (user) s->SetUserName(user);
    if (password) s->SetPassword(password);
    s->SetSecure(secure);
    s->Initialize(L"engine-test", nullptr);
    sessions.push_back(s);
    return s;
  }

  void Advance(std::chrono::seconds by) { offset_ += by.count(); }
  // The request log; read it once the engine has stopped.
  std::string Log() const { return log_.str(); }

  static void WriteFile(const std::filesystem::path& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }

  hv::test::TempDir dir{"engine"};
  bool secure = false;
  std::optional<hv::test::TestCertificate> certificate;
  std::unique_ptr<hv::test::ScopedTrust> trust;
  Repository repository;
  Account alice;
  std::unique_ptr<Engine> engine;
  uint16_t port = 0;
  std::vector<repoclient::IHVSession*> sessions;

 private:
  std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> offset_{0};
  std::ostringstream log_;
};

// The same engine, started, with the plain accounts bob and carol beside
// the administrator alice, and a session cookie of each.
class AccountsEngineTest : public EngineTest {
 public:
  void SetUp() override {
    EngineTest::SetUp();
    {
      auto store = Store::Open(dir.path(), false);
      bob = store->AddAccount("bob", "pl4in", false, "", 1000);
      carol = store->AddAccount("carol", "pl4in", false, "", 1000);
    }
    Start();
    admin = Cookie(alice, true);
    bob_ = Cookie(bob, false);
    carol_ = Cookie(carol, false);
  }
  std::string Cookie(const Account& a, bool administrator) {
    return "sesstoken=" + engine->sessions().Create(a.id, a.name, repository.id, administrator).token;
  }
  Account bob, carol;
  std::string admin, bob_, carol_;
};

// One raw exchange over plain TCP: sends `request` (as much as the server
// takes) and reads the reply head, and the body when its length is given.
struct RawReply {
  int status = 0;
  std::string head;
  std::string body;
  std::string Header(const std::string& name) const {
    std::string lowered = head;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string key = "\r\n" + name + ":";
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t at = lowered.find(key);
    if (at == std::string::npos) return {};
    size_t start = at + key.size();
    size_t end = head.find("\r\n", start);
    std::string v = head.substr(start, end - start);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }
};

// The comment of the entry named `name` (the first one), read from the
// store; empty when there is none.
// Makes the document `path` (its creation lock let go) with requests of
// `make` (verb, path, query: the test's own requests, with its session).
template <class Make>
void MakeDocument(Engine& engine, Make make, const std::string& path) {
  Request create = make("LOCK", path, "");
  create.headers.push_back({"X-HV-CreateEntry", "document"});
  Reply made = engine.Handle(create);
  ASSERT_EQ(200, made.status);
  Request unlock = make("UNLOCK", path, "");
  unlock.headers.push_back({"Lock-Token", std::string(made.Header("Lock-Token").value_or(""))});
  ASSERT_EQ(200, engine.Handle(unlock).status);
}

// The first column of the first row of a query of the store, as text;
// empty when there is none.
inline std::string QueryText(Store& store, const std::string& sql) {
  return store.WithDatabase([&](sqlite3* db) {
    sqlite3_stmt* s = nullptr;
    std::string text;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW &&
        sqlite3_column_text(s, 0) != nullptr)
      text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    return text;
  });
}

inline std::string EntryComment(Store& store, const std::string& name) {
  return store.WithDatabase([&](sqlite3* db) {
    sqlite3_stmt* s = nullptr;
    std::string text;
    if (sqlite3_prepare_v2(db, "SELECT comment FROM entries WHERE name = ?", -1, &s, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0) != nullptr)
        text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
    return text;
  });
}

// The values of the first column of a query on the store's connection,
// joined by ";".
inline std::string QueryValues(Store& store, const std::string& sql) {
  return store.WithDatabase([&](sqlite3* db) {
    std::string out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr)) << sqlite3_errmsg(db) << ": " << sql;
    while (sqlite3_step(s) == SQLITE_ROW) {
      if (!out.empty()) out += ";";
      const unsigned char* text = sqlite3_column_text(s, 0);
      out += text ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_finalize(s);
    return out;
  });
}

// A connection to the loopback port whose receives and sends give up
// after `seconds`; -1 when it cannot connect.  `receiveBuffer` bytes of
// receive buffer (0: the system's); a `narrow` one has the shape of a slow
// link's: a small receive window and small segments, so that the engine's
// socket holds far less of a large reply.
inline int ConnectLoopback(uint16_t port, int seconds, int receiveBuffer = 0, bool narrow = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (narrow) {
    const int window = 4096, segment = 1400;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  } else if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  timeval limit{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

// `filler`, sent again and again after the request until `extraBodyBytes`
// went out or the server answers or hangs up, makes an endless body.
inline RawReply Exchange(uint16_t port, const std::string& request, uint64_t extraBodyBytes = 0,
                         const std::string& filler = std::string(65536, 'x')) {
  RawReply reply;
  // Generous: a sanitizer build on a loaded machine answers a large tree's
  // change slowly (the purge of a chain of 50,000 entries takes a minute
  // under AddressSanitizer when the machine runs four times the work it
  // has cores for), and no test waits for a reply that never comes.
  int fd = ConnectLoopback(port, hv::test::kSanitizedBuild ? 180 : 60);
  if (fd < 0) return reply;
  auto sendAll = [&](const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  };
  bool open = sendAll(request);
  for (uint64_t sent = 0; open && sent < extraBodyBytes; sent += filler.size()) open = sendAll(filler);
  char buffer[4096];
  while (reply.head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.head.append(buffer, static_cast<size_t>(n));
  }
  size_t headEnd = reply.head.find("\r\n\r\n");
  if (headEnd != std::string::npos) {
    reply.body = reply.head.substr(headEnd + 4);
    reply.head.resize(headEnd + 4);
    size_t length = std::strtoull(reply.Header("Content-Length").c_str(), nullptr, 10);
    while (reply.body.size() < length) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.body.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (reply.head.rfind("HTTP/1.1 ", 0) == 0) reply.status = std::atoi(reply.head.c_str() + 9);
  return reply;
}

// A new session of the Basic credentials `basic` (base64 "user:password")
// to the repository "Repo": its cookie ("sesstoken=..."), or empty.
inline std::string LoginCookie(uint16_t port, const std::string& basic) {
  RawReply login = Exchange(port, "PROPFIND /hv/ HTTP/1.1\r\nHost: x\r\nX-HV-Repository: Repo\r\n"
                                  "Authorization: Basic " + basic + "\r\n\r\n");
  if (login.status != 207) return {};
  std::string cookie = login.Header("Set-Cookie");
  return cookie.substr(0, cookie.find(';'));
}

// One request of the session of `cookie`.
inline RawReply SendWithCookie(uint16_t port, const std::string& cookie, const std::string& verb,
                               const std::string& target, const std::string& headers = "",
                               const std::string& body = "") {
  std::string length = body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return Exchange(port, verb + " " + target + " HTTP/1.1\r\nHost: x\r\nCookie: " + cookie + "\r\n" + headers +
                            length + "\r\n" + body);
}

}  // namespace localengine::testing
