// The local engine's fixed cost per request: one client, one kept-alive
// connection with a logged-in session, cheap requests one after another
// (each sent when the last one's answer is in, as the client library
// does), with a raw socket.  Printed per kind of request: the wall time
// per request and the engine's CPU per request (the process's CPU time
// less the client thread's), medians of the rounds; the kinds take turns
// round by round, so that a change of the machine's load falls on all.
//
//   ping       "OPTIONS /hv/" with the cookie and "X-HV-Session: Ping"
//   propfind   "PROPFIND" Depth 0 of one document, asking the caller's rights on it
//   poll       "GET /hv/+HV/op/<id>" (a query's status)
//   rows1      "GET /hv/+HV/query/result/<id>?num=1" (one row a request)
//   rows100    the same with num=100 (the client's batch)
//   search     one search of five requests (start waiting for the end,
//              status, hit count, result window, end); per search
//
//   localengine_request_bench [rounds, default 15] [kind ...] [logged]
//
// With "logged" the engine writes its request log (to /dev/null, a line
// and a flush a request, as "serve" writes it to standard error).
//
// Figures (Release, Dec 2026, 15 cores shared, load average 7; medians of
// five interleaved runs of 7 rounds each, before and after the request
// path's trimming; then the engine thread's instructions per request,
// callgrind, the marginal cost of two more rounds):
//                wall us        engine CPU us   instructions
//   ping         32.0 -> 31.3   20.4 -> 19.1    15.0k -> 12.8k
//   propfind    127.6 -> 103.9 116.9 -> 91.7    319k  -> 274k
//   rows1        34.9 -> 33.5   23.5 -> 21.4    38.4k -> 33.8k
//   rows100      54.0 -> 51.9   39.4 -> 37.6
//   search      460.7 -> 441.3 401.9 -> 377.3   704k  -> 675k (5 requests)
//   ping logged                 23.1 -> 21.8    22.6k -> 17.0k
// A ping's engine CPU is mostly the kernel's (one epoll_wait, one recvmsg
// and one sendmsg a request, strace -c); what stays in user space is the
// head's parser (3.6k instructions, its fields allocated one by one), the
// route and session check (2.5k), the reply head (1.1k) and Asio's
// dispatch.  A search's engine time is its handlers' (SQLite statements
// prepared for each search), not the request path's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "hvtesting/temp_dir.h"
#include "localengine/engine.h"
#include "loopback.h"

namespace {

using Clock = std::chrono::steady_clock;

using localengine::bench::Connect;

struct Answer {
  int status = 0;
  std::string head, body;
};

// Sends one request and reads its reply (a Content-Length body).
Answer Exchange(int fd, const std::string& request, std::string& pending) {
  Answer a;
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return a;
    sent += static_cast<size_t>(n);
  }
  char buffer[16384];
  for (;;) {
    const size_t end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t length = 0;
      const size_t at = pending.find("Content-Length: ");
      if (at != std::string::npos && at < end) length = std::strtoul(pending.c_str() + at + 16, nullptr, 10);
      if (pending.size() >= end + 4 + length) {
        a.status = std::atoi(pending.c_str() + 9);
        a.head = pending.substr(0, end);
        a.body = pending.substr(end + 4, length);
        pending.erase(0, end + 4 + length);
        return a;
      }
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return a;
    pending.append(buffer, static_cast<size_t>(n));
  }
}

double CpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

std::string Element(const std::string& body, const std::string& tag) {
  const size_t open = body.find("<" + tag + ">");
  if (open == std::string::npos) return "";
  const size_t from = open + tag.size() + 2;
  return body.substr(from, body.find('<', from) - from);
}

class Client {
 public:
  Client(uint16_t port, std::string cookie) : fd_(Connect(port)), cookie_(std::move(cookie)) {}
  ~Client() { ::close(fd_); }

  std::string Make(const std::string& verb, const std::string& target, const std::string& headers = "",
                   const std::string& body = "") const {
    std::string r = verb + " " + target + " HTTP/1.1\r\nHost: localhost\r\nX-HV-Repository: Repo\r\nCookie: " +
                    cookie_ + "\r\n" + headers;
    if (!body.empty()) r += "Content-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
  }
  Answer Send(const std::string& request) { return Exchange(fd_, request, pending_); }

 private:
  int fd_;
  std::string cookie_;
  std::string pending_;
};

// A kind of request: `setup` runs untimed before each round, `run` sends
// one request (or one search) and says whether it was answered as it
// should be.
struct Kind {
  int perRound;
  std::function<bool()> setup;
  std::function<bool()> run;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  std::vector<std::string> only(argv + std::min(argc, 2), argv + argc);
  const auto logged = std::find(only.begin(), only.end(), "logged");
  const bool log = logged != only.end();
  if (log) only.erase(logged);

  hv::test::TempDir dir("request-bench");
  localengine::Repository repository;
  {
    auto store = localengine::Store::Open(dir.path(), true);
    store->SetMeta("sid-authority", "1-2-3");
    repository = store->AddRepository("Repo", "Repo");
    store->AddAccount("alice", "s3cret", true, {}, 1000);
  }
  localengine::EngineOptions options;
  options.folder = dir.path();
  std::ofstream nowhere("/dev/null");
  if (log) options.log = &nowhere;
  localengine::Engine engine(options);
  const uint16_t port = engine.Start();
  // 2,000 documents in the root, named "doc 0001" on: a query's rows and a
  // search's hits.
  const std::string repo = std::to_string(repository.id);
  engine.store().WithDatabase([&](sqlite3* db) {
    return sqlite3_exec(db, ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                         "INSERT INTO entries(repository, parent, name, type, guid, created, modified) SELECT " +
                         repo + ", (SELECT id FROM entries WHERE parent IS NULL AND repository = " + repo +
                         "), printf('doc %04d', i), -2, printf('g%d', i), 0, 0 FROM n")
                                .c_str(),
                        nullptr, nullptr, nullptr);
  });
  const auto account = engine.store().FindAccount("alice");
  Client client(port, "sesstoken=" + engine.sessions().Create(account->id, account->name, repository.id, true).token);

  // One document made as a client makes it, for the PROPFIND.
  const Answer made = client.Send(client.Make("LOCK", "/hv/Doc", "X-HV-CreateEntry: document\r\n"));
  const size_t lockAt = made.head.find("Lock-Token: ");
  if (made.status != 200 || lockAt == std::string::npos ||
      client.Send(client.Make("UNLOCK", "/hv/Doc", made.head.substr(lockAt, made.head.find('\r', lockAt) - lockAt) + "\r\n"))
              .status != 200) {
    std::fprintf(stderr, "the document was not made\n");
    return 1;
  }
  const std::string ping = client.Make("OPTIONS", "/hv/", "X-HV-Session: Ping\r\n");
  const std::string propfind =
      client.Make("PROPFIND", "/hv/Doc", "Depth: 0\r\n",
                  "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop><D:current-user-privilege-set/></D:prop></D:propfind>");
  std::string rows1, rows100, poll, queryEnd;
  auto startQuery = [&] {
    if (!queryEnd.empty() && client.Send(queryEnd).status != 204) return false;
    const Answer started =
        client.Send(client.Make("SEARCH", "/hv/+HV/query/execute", "",
                                "<?xml version=\"1.0\"?><D:searchrequest xmlns:D=\"DAV:\" "
                                "xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\"><HV:query>SELECT NAME FROM "
                                "DOCUMENTS</HV:query></D:searchrequest>"));
    const std::string op = Element(started.body, "HV:opid");
    if (started.status != 200 || op.empty()) return false;
    rows1 = client.Make("GET", "/hv/+HV/query/result/" + op + "?num=1");
    rows100 = client.Make("GET", "/hv/+HV/query/result/" + op + "?num=100");
    poll = client.Make("GET", "/hv/+HV/op/" + op);
    queryEnd = client.Make("POST", "/hv/+HV/query/end/" + op);
    return true;
  };
  const std::string searchStart =
      client.Make("SEARCH", "/hv/+HV/search/execute", "",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:searchrequest xmlns:D=\"DAV:\" "
                  "xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\"><HV:fuzzy-search>0</HV:fuzzy-search>"
                  "<HV:fuzzy-letter-number>0</HV:fuzzy-letter-number><HV:query>0007</HV:query>"
                  "<HV:wait-until-finished>1</HV:wait-until-finished></D:searchrequest>");
  const std::string window =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><HV:browse xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\">"
      "<HV:columns><HV:column_id/><HV:column_hitcount/></HV:columns><HV:window>0,20</HV:window></HV:browse>";
  auto search = [&] {
    const Answer started = client.Send(searchStart);
    const std::string op = Element(started.body, "HV:opid");
    if (started.status != 200 || op.empty()) return false;
    return client.Send(client.Make("GET", "/hv/+HV/op/" + op)).status == 200 &&
           client.Send(client.Make("GET", "/hv/+HV/search/hitcount/" + op + "?docid=-1")).status == 200 &&
           client.Send(client.Make("XREPORT", "/hv/+HV/search/result/" + op, "", window)).status == 200 &&
           client.Send(client.Make("POST", "/hv/+HV/search/end/" + op)).status == 204;
  };

  const std::vector<std::pair<std::string, Kind>> kinds = {
      {"ping", {2000, nullptr, [&] { return client.Send(ping).status == 200; }}},
      {"propfind", {1000, nullptr, [&] {
                     const Answer a = client.Send(propfind);
                     if (a.status != 207) std::fprintf(stderr, "%s\n%s\n", a.head.c_str(), a.body.c_str());
                     return a.status == 207;
                   }}},
      {"poll", {1000, startQuery, [&] { return client.Send(poll).status == 200; }}},
      {"rows1", {1000, startQuery, [&] { return client.Send(rows1).status == 200; }}},
      {"rows100", {10, startQuery, [&] { return client.Send(rows100).status == 200; }}},
      {"search", {100, nullptr, search}},
  };
  std::map<std::string, std::vector<double>> wall, cpu;
  for (int round = 0; round <= rounds; ++round)
    for (const auto& [name, kind] : kinds) {
      if (!only.empty() && std::find(only.begin(), only.end(), name) == only.end()) continue;
      if (kind.setup && !kind.setup()) {
        std::fprintf(stderr, "%s: the setup failed\n", name.c_str());
        return 1;
      }
      const double before = CpuSeconds(RUSAGE_SELF), own = CpuSeconds(RUSAGE_THREAD);
      const auto start = Clock::now();
      for (int i = 0; i < kind.perRound; ++i)
        if (!kind.run()) {
          std::fprintf(stderr, "%s: a request failed\n", name.c_str());
          return 1;
        }
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const double engineCpu = CpuSeconds(RUSAGE_SELF) - before - (CpuSeconds(RUSAGE_THREAD) - own);
      if (round == 0) continue;  // the warm-up
      wall[name].push_back(seconds * 1e6 / kind.perRound);
      cpu[name].push_back(engineCpu * 1e6 / kind.perRound);
    }
  double load[1] = {0};
  ::getloadavg(load, 1);
  std::printf("medians of %d rounds, load average %.1f\n", rounds, load[0]);
  for (const auto& [name, kind] : kinds) {
    if (wall[name].empty()) continue;
    std::printf("  %-9s %8.1f us wall, %8.1f us engine CPU per %s\n", name.c_str(), Median(wall[name]),
                Median(cpu[name]), name == "search" ? "search (5 requests)" : "request");
  }
  engine.Stop();
  return 0;
}
