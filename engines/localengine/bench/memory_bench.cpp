// Resident memory of the local engine under a long mixed load.
//
// The engine program runs as its own process ("serve" on a fresh folder
// with five accounts), so that its resident size is its own.  Client
// threads (24 by default, over the five accounts, each with a folder of
// its own) go on for the whole time with what a busy office does:
// documents created, their files uploaded (1 KiB to 20 MiB, most small)
// and read back (checked byte for byte), pages added with their texts and
// removed, annotations made and listed, access lists written, searches
// and queries while the others write (some read to their end and ended,
// some polled once and left, some never polled), listings opened as
// continuations and left or closed, documents deleted to the recycle bin
// and restored or purged, versions checked out and in, logouts (one
// while another connection of the session is inside an upload, which it
// then drops) and notification subscribers that drop their connection
// with a reset.
//
// Every interval the engine's resident size, its peak and its threads are
// printed with the requests made so far; at the end, the resident size
// after the warm-up (the first quarter, at least 30 s), its highest and
// last value after it, the slope of a line fitted through the samples
// after it (MiB a minute), and the store's integrity check.
//
//   localengine_memory_bench [seconds, default 240] [--threads N]
//                            [--interval SECONDS] [--engine PROGRAM]
//                            [--wrap "COMMAND ..."]
//
// With --wrap the engine runs under that command (heaptrack, valgrind
// --tool=massif); the resident size is then the engine's own process,
// found below the wrapper's.
//
// Figures (Release, 24 threads, samples every 20 s, the machine shared
// with other builds; MiB resident; no unexpected status, every download
// the bytes uploaded, the integrity check ok):
//                      20 s   80 s   160 s   300 s   slope after 75 s
//   before             76     229    503     943     +203 MiB/min
//   after              41     45     49      51      +1.7 MiB/min
// (300 s; 318,000 and 355,000 requests, 15,500 and 17,200 MiB uploaded.)
// What held it: heaptrack (60 s, before) found 83 MiB of heap at the
// peak, 52 MiB of it the rows of queries and 18 MiB the results of
// searches, of sessions that had logged out, kept for the engine's life.
// With those let go (their session ended) the engine still grew, from
// 105 to 121 MiB between 75 and 300 s (+3.4 MiB/min): of 120 MiB resident
// 94 MiB were in 52 malloc arenas, the threads' of the connections and
// searches, each keeping what it freed.  Arenas at most (150 s runs,
// GLIBC_TUNABLES): 2: 46 -> 48 MiB (+0.4 MiB/min); 4: 47 -> 51 (+1.9); a
// fixed mmap threshold of 128 KiB instead: 59 -> 62 (+2.3).  The rate of
// session pings (localengine_bench engine, 16 sessions) was the same with
// two arenas (619,000-714,000 requests/s against 651,000-677,000).
// Over 600 s the engine went from 49 MiB (150 s) to 61 MiB (+1.5
// MiB/min): the database grew from 6 to 12 MiB meanwhile, and each of the
// store's two connections keeps up to 16 MiB of its pages.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hrnp/hrnp.h"
#include "hvtesting/temp_dir.h"
#include "localengine/store.h"
#include "loopback.h"
#include "reply_trees.h"
#include "wire/annotation_wire.h"
#include "wire/base64.h"
#include "wire/privileges.h"
#include "wire/property_dictionary.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace repoclient;  // the notification client's functions
namespace wf = repoclient::wireformat;

constexpr int kAccounts = 5;
constexpr int kDocuments = 8;  // document names a client's folder uses
constexpr int kMostPages = 4;
constexpr int kMostVersions = 4;  // a document with more is deleted and purged
constexpr const char* kPassword = "bench-pass";
constexpr const char* kNamespaces =
    " xmlns:D=\"DAV:\" xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\"";

const char* const kWords[] = {"orchard", "ledger",  "harvest", "invoice", "quarry",  "meadow", "lantern",
                              "granite", "voyage",  "cobalt",  "thistle", "harbour", "saffron", "juniper",
                              "anvil",   "beacon",  "cipher",  "dune",    "ember",   "fjord",   "glacier",
                              "hollow",  "isthmus", "kestrel", "lagoon",  "marble",  "nimbus",  "oasis"};

// ---- the bytes of a document, made again from its seed ----

uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Bytes [offset, offset + size) of the body of `seed`.
void Fill(uint64_t seed, uint64_t offset, char* out, size_t size) {
  for (size_t i = 0; i < size;) {
    const uint64_t at = offset + i;
    const uint64_t word = Mix(seed ^ (at / 8));
    const size_t from = at % 8, n = std::min<size_t>(8 - from, size - i);
    for (size_t k = 0; k < n; ++k) out[i + k] = static_cast<char>(word >> (8 * (from + k)));
    i += n;
  }
}

// ---- one keep-alive connection ----

struct Reply {
  int status = 0;  // 0: the connection failed
  std::string head;
  std::string body;
  std::string Header(const std::string& name) const {
    std::string lowered = head, key = "\r\n" + name + ":";
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lowered.find(key);
    if (at == std::string::npos) return {};
    size_t start = at + key.size();
    while (start < head.size() && head[start] == ' ') ++start;
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

// The text of the first element `tag` of an XML body; empty when none.
std::string Element(const std::string& body, const std::string& tag) {
  const size_t open = body.find("<" + tag + ">");
  if (open == std::string::npos) return {};
  const size_t start = open + tag.size() + 2;
  const size_t close = body.find('<', start);
  return close == std::string::npos ? std::string() : body.substr(start, close - start);
}

class Connection {
 public:
  explicit Connection(uint16_t port) : port_(port) {}
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pending_.clear();
  }
  // Sends `head` (ending in the blank line) and a body of `bodySize` bytes
  // of `seed`, and reads the reply; its body is checked against
  // `expectSeed` (when given, the body is not kept) or kept whole.
  // `sendPart`: only that much of the body goes, then the connection
  // drops (status 0).
  Reply Exchange(const std::string& head, uint64_t bodySize = 0, uint64_t seed = 0,
                 std::optional<uint64_t> expectSeed = std::nullopt, std::optional<uint64_t> sendPart = std::nullopt,
                 bool* matched = nullptr) {
    Reply reply;
    if (fd_ < 0 && !Open()) return reply;
    if (!SendAll(head.data(), head.size())) return Fail(reply);
    char block[65536];
    const uint64_t goes = sendPart ? std::min(*sendPart, bodySize) : bodySize;
    for (uint64_t done = 0; done < goes;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof block, goes - done));
      Fill(seed, done, block, n);
      if (!SendAll(block, n)) return Fail(reply);
      done += n;
    }
    if (sendPart) return Fail(reply);
    // The head.
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!Receive()) return Fail(reply);
    reply.head = pending_.substr(0, end + 2);
    pending_.erase(0, end + 4);
    reply.status = std::atoi(reply.head.c_str() + 9);
    const uint64_t length = std::strtoull(reply.Header("Content-Length").c_str(), nullptr, 10);
    // The body, checked as it comes or kept.
    bool same = true;
    for (uint64_t got = 0; got < length;) {
      if (pending_.empty() && !Receive()) return Fail(reply);
      const size_t n = static_cast<size_t>(std::min<uint64_t>({pending_.size(), length - got, sizeof block}));
      if (expectSeed) {
        Fill(*expectSeed, got, block, n);
        same = same && std::memcmp(block, pending_.data(), n) == 0;
      } else {
        reply.body.append(pending_, 0, n);
      }
      pending_.erase(0, n);
      got += n;
    }
    if (matched) *matched = same;
    std::string connection = reply.Header("Connection");
    for (char& c : connection) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (connection == "close") Close();
    return reply;
  }

 private:
  bool Open() {
    fd_ = localengine::bench::Connect(port_);
    if (fd_ < 0) return false;
    timeval limit{180, 0};  // a hang shows as a failure, not as a bench that never ends
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return true;
  }
  bool SendAll(const char* data, size_t size) {
    for (size_t done = 0; done < size;) {
      const ssize_t n = ::sendto(fd_, data + done, size - done, MSG_NOSIGNAL, nullptr, 0);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool Receive() {
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
    return true;
  }
  Reply& Fail(Reply& reply) {
    Close();
    reply.status = 0;
    return reply;
  }

  uint16_t port_;
  int fd_ = -1;
  std::string pending_;
};

// ---- what the clients share ----

struct Shared {
  uint16_t port = 0, notificationPort = 0;
  std::string aclBody[kAccounts];  // a list granting everything to the account and the next one
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> requests{0}, unexpected{0}, mismatches{0}, uploaded{0}, downloaded{0};
  std::mutex printing;
  int printed = 0;
};

std::string AccountName(int account) { return "user" + std::to_string(account); }

std::string AclBody(int account) {
  std::string privileges;
  const uint32_t all = wf::AllRightsOf(wf::kEntryRights);
  for (uint32_t bit = 1; bit != 0; bit <<= 1) {
    const ULONG element = (all & bit) ? wf::RightToPrivilege(bit, wf::kEntryRights) : 0;
    const repoclient::PropDef* def = element ? repoclient::FindPropertyById(element) : nullptr;
    if (def) privileges += "<D:privilege><" + std::string(def->qualifiedName.begin(), def->qualifiedName.end()) + "/></D:privilege>";
  }
  std::string body = std::string("<?xml version=\"1.0\"?><D:acl") + kNamespaces + ">";
  for (int who : {account, (account + 1) % kAccounts})
    body += "<D:ace><D:principal><D:href>http://127.0.0.1/hv/+HV/trustee/" + AccountName(who) +
            "</D:href></D:principal><D:grant>" + privileges +
            "</D:grant><HV:ace-flags><HV:no-propagate-inherit/></HV:ace-flags></D:ace>";
  return body + "</D:acl>";
}

std::string Utf16Text(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

struct Document {
  std::string name;
  int64_t id = 0;
  bool exists = false;
  uint64_t seed = 0, size = 0;  // the file the engine should hold (size 0: none)
  bool versioned = false;
  int versions = 0;
  std::vector<std::string> pages;  // page keys, in order
};

// One client: a session of its account, a folder of its own.
class Client {
 public:
  Client(Shared& shared, int index)
      : shared_(shared), index_(index), account_(index % kAccounts), connection_(shared.port),
        random_(0x5eed0000u + static_cast<uint32_t>(index)), folder_("/T" + std::to_string(index)) {
    for (int i = 0; i < kDocuments; ++i) documents_[i].name = "D" + std::to_string(i);
  }

  void Run() {
    while (!Login())
      if (shared_.stop) return;
    Create(folder_, "folder");
    while (!shared_.stop) Step();
    Logout(connection_);
  }

 private:
  // ---- requests ----

  std::string Head(const std::string& verb, const std::string& target, const std::string& headers = "",
                   uint64_t length = 0) {
    return verb + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie_ + "\r\n" + headers +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  }
  Reply Send(const std::string& verb, const std::string& target, const std::string& headers = "",
             const std::string& body = "") {
    const std::string type = body.rfind("<?xml", 0) == 0 ? "Content-Type: text/xml\r\n" : "";
    ++shared_.requests;
    return connection_.Exchange(Head(verb, target, headers + type, body.size()) + body);
  }
  // Counts a status outside `expected` (and prints the first few).
  bool Expect(const Reply& r, std::initializer_list<int> expected, const std::string& what) {
    if (std::find(expected.begin(), expected.end(), r.status) != expected.end()) return true;
    ++shared_.unexpected;
    std::lock_guard hold(shared_.printing);
    if (shared_.printed++ < 20)
      std::printf("  client %d: %s: status %d %s\n", index_, what.c_str(), r.status,
                  r.Header("X-HV-ErrorCode").c_str());
    return false;
  }
  std::string Url(const Document& d) const { return "/hv" + folder_ + "/" + d.name; }
  std::string ById(const Document& d) const { return "/hv/+HV/entry/" + std::to_string(d.id); }
  int Pick(int n) { return static_cast<int>(random_() % static_cast<uint32_t>(n)); }
  std::string Words(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += std::string(i ? " " : "") + kWords[Pick(static_cast<int>(std::size(kWords)))];
    return text;
  }

  bool Login() {
    const std::string user = AccountName(account_) + ":" + kPassword;
    char* basic = nullptr;
    repoclient::Base64Encode(reinterpret_cast<const uint8_t*>(user.data()), user.size(), &basic);
    const std::string head = "PROPFIND /hv/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-HV-Repository: Repo\r\n"
                             "Authorization: Basic " + std::string(basic ? basic : "") + "\r\nContent-Length: 0\r\n\r\n";
    std::free(basic);
    ++shared_.requests;
    Reply r = connection_.Exchange(head);
    if (!Expect(r, {207}, "login")) return false;
    const std::string cookie = r.Header("Set-Cookie");
    cookie_ = cookie.substr(0, cookie.find(';'));
    return true;
  }
  void Logout(Connection& on) {
    ++shared_.requests;
    Expect(on.Exchange(Head("OPTIONS", "/hv/", "X-HV-Session: Close\r\n")), {200}, "logout");
  }
  void Relogin() {
    Logout(connection_);
    while (!Login() && !shared_.stop) {
    }
  }

  std::optional<int64_t> Create(const std::string& path, const char* kind) {
    Reply made = Send("LOCK", "/hv" + path, std::string("X-HV-CreateEntry: ") + kind + "\r\n");
    if (!Expect(made, {200}, "create " + path)) return std::nullopt;
    Expect(Send("UNLOCK", "/hv" + path, "Lock-Token: " + made.Header("Lock-Token") + "\r\n"), {200}, "unlock");
    return std::strtoll(made.Header("X-HV-ID").c_str(), nullptr, 10);
  }
  // A document of the folder, made when it is not there.
  Document& SomeDocument() {
    Document& d = documents_[Pick(kDocuments)];
    if (!d.exists) {
      std::optional<int64_t> id = Create(folder_ + "/" + d.name, "document");
      if (id) d = Document{d.name, *id, true};
    }
    return d;
  }
  uint64_t SomeSize() {
    const int r = Pick(100);
    auto between = [&](uint64_t low, uint64_t high) { return low + random_() % (high - low); };
    if (r < 60) return between(1 << 10, 64 << 10);
    if (r < 95) return between(64 << 10, 1 << 20);
    return between(1 << 20, 20 << 20);
  }

  // ---- what a client does ----

  void Upload(Document& d) {
    const uint64_t seed = random_(), size = SomeSize();
    ++shared_.requests;
    Reply r = connection_.Exchange(Head("PUT", Url(d), "", size), size, seed);
    if (Expect(r, {200, 201, 204}, "upload")) {
      d.seed = seed;
      d.size = size;
      shared_.uploaded += size;
    }
  }
  void Download(Document& d) {
    if (d.size == 0) return;
    bool same = false;
    ++shared_.requests;
    Reply r = connection_.Exchange(Head("GET", Url(d)), 0, 0, d.seed, std::nullopt, &same);
    if (!Expect(r, {200}, "download")) return;
    shared_.downloaded += d.size;
    if (!same || std::strtoull(r.Header("Content-Length").c_str(), nullptr, 10) != d.size) ++shared_.mismatches;
  }
  void WritePage(Document& d) {
    if (d.pages.size() >= kMostPages) {
      if (Expect(Send("XDELPAGE", Url(d) + "?pg=1"), {200, 204}, "delete page")) d.pages.erase(d.pages.begin());
      return;
    }
    Reply page = Send("POST", Url(d) + "?op=insertpg&pg=" + std::to_string(d.pages.size() + 1));
    if (!Expect(page, {200}, "insert page")) return;
    d.pages.push_back(page.Header("X-HV-PageID"));
    const std::string text = Utf16Text(Words(40 + Pick(200)));
    Expect(Send("PUT", Url(d) + "?pgid=" + d.pages.back() + "&ppart=txt", "", text), {200, 201, 204}, "page text");
  }
  void Annotate(Document& d) {
    if (d.pages.empty()) return WritePage(d);
    const std::string& key = d.pages[static_cast<size_t>(Pick(static_cast<int>(d.pages.size())))];
    if (Pick(3) == 0) {
      Expect(Send("XREPORT", Url(d) + "?pgid=" + key + "&ann=all&l=0"), {200}, "annotations");
      return;
    }
    repoclient::PropVal col(wf::annid::kCol);
    wf::AnnotationRecord note = wf::DefaultAnnotation(wf::ann::kStickyNote);
    note.position = {Pick(500), Pick(500)};
    note.text = std::wstring(L"note ") + std::to_wstring(random_());
    col.AddChild(wf::AnnotationRequestElement(note));
    Expect(Send("POST", Url(d) + "?op=createann&pgid=" + key, "", localengine::XmlDocument(col)), {200}, "annotate");
  }
  void WriteAcl(Document& d) { Expect(Send("ACL", Url(d), "", shared_.aclBody[account_]), {200}, "acl"); }

  void SearchFor() {
    const std::string command = Pick(4) == 0 ? std::string(kWords[Pick(static_cast<int>(std::size(kWords)))]).substr(0, 3) + "*"
                                             : Words(1 + Pick(2));
    const std::string body = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:searchrequest") +
                             kNamespaces + "><HV:fuzzy-search>" + std::to_string(Pick(3) == 0 ? 1 : 0) +
                             "</HV:fuzzy-search><HV:query>" + command +
                             "</HV:query><HV:wait-until-finished>0</HV:wait-until-finished></D:searchrequest>";
    Reply started = Send("SEARCH", "/hv/+HV/search/execute", "", body);
    if (!Expect(started, {200}, "search")) return;
    const std::string id = Element(started.body, "HV:opid");
    const int way = Pick(4);
    if (way == 0) return;  // never polled
    bool done = false;
    for (int poll = 0; poll < (way == 1 ? 1 : 200) && !done; ++poll) {
      Reply status = Send("GET", "/hv/+HV/op/" + id);
      if (!Expect(status, {200}, "search poll")) return;
      done = Element(status.body, "HV:percent") == "100" || Element(status.body, "HV:errorcode") != "0";
    }
    if (way == 1 || !done) return;  // polled and left
    Expect(Send("GET", "/hv/+HV/search/hitcount/" + id + "?docid=-1"), {200}, "hit count");
    const std::string browse = std::string("<?xml version=\"1.0\"?><HV:browse") + kNamespaces +
                               "><HV:columns><HV:column_id/><HV:column_name/></HV:columns>"
                               "<HV:window>0,-1</HV:window></HV:browse>";
    Expect(Send("XREPORT", "/hv/+HV/search/result/" + id, "", browse), {200}, "search result");
    if (way == 3) Expect(Send("POST", "/hv/+HV/search/end/" + id), {200, 204}, "search end");
  }
  void Query() {
    const char* const queries[] = {"SELECT ID, NAME, SIZE FROM DOCUMENTS WHERE NAME LIKE 'D%'",
                                   "SELECT * FROM ENTRIES ORDER BY MODIFIED DESC",
                                   "SELECT ID, PATH, CLOB(NAME) FROM DOCUMENTS WHERE SIZE > 1000"};
    const std::string body = std::string("<?xml version=\"1.0\"?><D:searchrequest") + kNamespaces + "><HV:query>" +
                             queries[Pick(3)] + "</HV:query></D:searchrequest>";
    Reply started = Send("SEARCH", "/hv/+HV/query/execute", "", body);
    if (!Expect(started, {200}, "query")) return;
    const std::string id = Element(started.body, "HV:opid");
    const int way = Pick(3);
    if (way == 0) return;  // never read
    Expect(Send("GET", "/hv/+HV/query/header/" + id), {200}, "query header");
    for (int batch = 0; batch < (way == 1 ? 1 : 1000); ++batch) {
      Reply rows = Send("GET", "/hv/+HV/query/result/" + id + "?num=100");
      if (!Expect(rows, {200}, "query rows") || rows.Header("X-HV-HVQLResultDone") != "1") break;
    }
    if (way == 2) Expect(Send("POST", "/hv/+HV/query/end/" + id), {200, 204}, "query end");
  }
  void List() {
    auto window = [&](int first, const std::string& continuation) {
      const std::string body = std::string("<?xml version=\"1.0\"?><HV:browse") + kNamespaces +
                               "><HV:columns><HV:column_id/><HV:column_name/><HV:column_created/></HV:columns>"
                               "<HV:sortby><HV:column_created/></HV:sortby><HV:sortasc>T</HV:sortasc><HV:window>" +
                               std::to_string(first) + "," + std::to_string(first + 2) +
                               "</HV:window><HV:depth>1</HV:depth></HV:browse>";
      const std::string query =
          continuation.empty() ? "?continue=T" : "?continuationguid=" + continuation + "&continue=T";
      return Send("XREPORT", "/hv" + folder_ + query, "", body);
    };
    Reply first = window(0, "");
    if (!Expect(first, {200}, "listing")) return;
    const std::string continuation = first.Header("X-HV-ContinuationGUID");
    for (int w = 1; w < 1 + Pick(3); ++w) Expect(window(3 * w, continuation), {200}, "listing window");
    if (Pick(2)) Expect(Send("XCLOSE", "/hv/+HV/continuation/" + continuation), {200, 204}, "listing close");
  }
  void Recycle(Document& d) {
    if (!Expect(Send("DELETE", Url(d)), {200, 204}, "delete")) return;
    Expect(Send("GET", "/hv/+HV/recyclebin?count=20"), {200}, "recycle bin");
    if (Pick(2) && d.versions < kMostVersions) {
      if (Expect(Send("MOVE", "/hv/+HV/recyclebin/" + std::to_string(d.id), "Destination: " + folder_ + "/" + d.name + "\r\n"),
                 {200, 201, 204}, "restore"))
        return;
    } else {
      Expect(Send("DELETE", "/hv/+HV/recyclebin/" + std::to_string(d.id)), {200, 204}, "purge");
    }
    d = Document{d.name};
  }
  void Version(Document& d) {
    if (d.versions >= kMostVersions) return Recycle(d);
    if (!d.versioned) {
      if (!Expect(Send("VERSION-CONTROL", ById(d)), {200}, "version control")) return;
      d.versioned = true;
    }
    if (!Expect(Send("CHECKOUT", ById(d)), {200}, "check out")) return;
    const int what = Pick(3);
    if (what == 0) Upload(d);
    if (what == 1) WritePage(d);
    if (what == 2) Annotate(d);
    if (Expect(Send("CHECKIN", ById(d)), {200, 201}, "check in")) ++d.versions;
  }
  // Logs out while another connection of the session is inside an
  // upload, which then drops.
  void LogoutDuringUpload(Document& d) {
    Connection other(shared_.port);
    const uint64_t size = 4 << 20;
    ++shared_.requests;
    other.Exchange(Head("PUT", Url(d), "", size), size, random_(), std::nullopt, size / 2);
    Relogin();
  }
  // A subscriber of the folder's changes that takes a few and then drops
  // its connection with a reset.
  void Subscribe() {
    HrnpClient* client = HrnpClientCreate();
    client->replyTimeoutMs = 5000;
    HRESULT status = 0;
    int32_t subscription = 0;
    if (HrnpClientConnect(client, "127.0.0.1", shared_.notificationPort, "bench-host", cookie_.c_str(), &status) !=
            kHrnpOk ||
        HrnpSubscribe(client, 1, 0xF8000F, folder_.c_str(), 0, &status, &subscription) != kHrnpOk) {
      ++shared_.unexpected;
    } else {
      Document& d = SomeDocument();
      Expect(Send("PROPPATCH", Url(d), "",
                  std::string("<?xml version=\"1.0\"?><D:propertyupdate") + kNamespaces +
                      "><D:set><D:prop><HV:comment>" + Words(3) + "</HV:comment></D:prop></D:set></D:propertyupdate>"),
             {200, 207}, "comment");
      HrnpMessage* m = nullptr;
      if (HrnpReceiveMessage(client, 1000, &m) == kHrnpOk) HrnpFreeMessage(m);
    }
    // The reset: the socket is replaced under the client by one that reads
    // nothing, and the client forgets the connection without a goodbye.
    if (client->connection && client->connection->socket) {
      HrnpSocket* socket = client->connection->socket;
      linger hard{1, 0};
      ::setsockopt(static_cast<int>(socket->handle), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      ::dup2(nothing, static_cast<int>(socket->handle));
      ::close(nothing);
      socket->ended = true;
    }
    HrnpClientDestroy(client);
  }

  void Step() {
    const int r = Pick(100);
    if (r < 3) return Relogin();
    if (r < 4) return LogoutDuringUpload(SomeDocument());
    if (r < 6) return Subscribe();
    if (r < 14) return SearchFor();
    if (r < 20) return Query();
    if (r < 26) return List();
    Document& d = SomeDocument();
    if (!d.exists) return;
    if (r >= 40 && r < 56) return Download(d);
    // A document under version control changes only checked out.
    if (r < 76 && d.versioned) return Version(d);
    if (r < 40) return Upload(d);
    if (r < 66) return WritePage(d);
    if (r < 76) return Annotate(d);
    if (r < 81) return WriteAcl(d);
    if (r < 86) return Recycle(d);
    if (r < 92) return Version(d);
    Expect(Send("XREPORT", Url(d) + "?op=pageinfo&pg=1-1"), {200, 416}, "page info");
  }

  Shared& shared_;
  int index_, account_;
  Connection connection_;
  std::mt19937 random_;
  std::string folder_, cookie_;
  Document documents_[kDocuments];
};

// ---- the engine's process ----

struct Status {
  double rssMiB = 0, peakMiB = 0;
  int threads = 0;
};

std::optional<Status> StatusOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return std::nullopt;
  Status s;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssMiB = std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    if (line.rfind("VmHWM:", 0) == 0) s.peakMiB = std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atoi(line.c_str() + 8);
  }
  return s;
}

// The process below `root` (or root itself) whose program is `name`.
pid_t FindProcess(pid_t root, const std::string& name) {
  std::map<pid_t, pid_t> parents;
  std::map<pid_t, std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    if (pid <= 0) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    names[pid] = text.substr(open + 1, close - open - 1);
    parents[pid] = static_cast<pid_t>(std::atoi(text.c_str() + close + 4));
  }
  for (const auto& [pid, program] : names) {
    if (program.rfind(name.substr(0, 15), 0) != 0) continue;  // the kernel keeps 15 characters
    for (pid_t p = pid; p > 1; p = parents.count(p) ? parents[p] : 0)
      if (p == root) return pid;
  }
  return root;
}

struct Engine {
  pid_t pid = -1;      // the program started (the wrapper, with one)
  pid_t engine = -1;   // the engine's own process
  uint16_t port = 0;
};

std::optional<Engine> StartEngine(const std::string& program, const std::string& wrap,
                                  const std::filesystem::path& folder) {
  std::vector<std::string> words;
  std::istringstream split(wrap);
  for (std::string w; split >> w;) words.push_back(w);
  for (const char* w : {program.c_str(), "serve", "--dbpath", folder.c_str(), "--quiet"}) words.emplace_back(w);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  Engine e;
  const int failed = posix_spawnp(&e.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (failed != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  // "port N" among the lines (a wrapper may print its own first).
  std::string text;
  char c;
  while (::read(out[0], &c, 1) == 1) {
    if (c != '\n') {
      text += c;
      continue;
    }
    if (text.rfind("port ", 0) == 0) {
      e.port = static_cast<uint16_t>(std::atoi(text.c_str() + 5));
      break;
    }
    text.clear();
  }
  // The rest of its output is not read: a reader left behind keeps the
  // pipe from filling.
  std::thread([fd = out[0]] {
    char block[4096];
    while (::read(fd, block, sizeof block) > 0) {
    }
    ::close(fd);
  }).detach();
  if (e.port == 0) return std::nullopt;
  e.engine = wrap.empty() ? e.pid : FindProcess(e.pid, std::filesystem::path(program).filename().string());
  return e;
}

uint16_t NotificationPortOf(uint16_t port) {
  Connection c(port);
  Reply r = c.Exchange("GET /hv/+HV/serverinfo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
  return static_cast<uint16_t>(std::atoi(Element(r.body, "HV:notificationport").c_str()));
}

// The slope of a line fitted through (t, v), per minute.
double SlopePerMinute(const std::vector<std::pair<double, double>>& samples) {
  if (samples.size() < 2) return 0;
  double st = 0, sv = 0, stt = 0, stv = 0;
  for (const auto& [t, v] : samples) {
    st += t;
    sv += v;
    stt += t * t;
    stv += t * v;
  }
  const double n = static_cast<double>(samples.size());
  const double d = n * stt - st * st;
  return d == 0 ? 0 : (n * stv - st * sv) / d * 60.0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  int seconds = 240, threads = 24, interval = 10;
  std::string program = HV_LOCAL_ENGINE, wrap;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--threads" && more) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--interval" && more) {
      interval = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--engine" && more) {
      program = argv[++i];
    } else if (a == "--wrap" && more) {
      wrap = argv[++i];
    } else if (!a.empty() && std::isdigit(static_cast<unsigned char>(a[0]))) {
      seconds = std::max(1, std::atoi(a.c_str()));
    } else {
      std::fprintf(stderr,
                   "usage: %s [seconds] [--threads N] [--interval SECONDS] [--engine PROGRAM] [--wrap COMMAND]\n",
                   argv[0]);
      return 2;
    }
  }
  repoclient::InitializePropertyMap();
  hv::test::TempDir dir("memory-bench");
  {
    auto store = localengine::Store::Open(dir.path(), true);
    store->SetMeta("sid-authority", "7-8-9");
    store->AddRepository("Repo", "Repo");
    for (int a = 0; a < kAccounts; ++a) store->AddAccount(AccountName(a), kPassword, a == 0, "", 1000);
  }
  std::optional<Engine> engine = StartEngine(program, wrap, dir.path());
  if (!engine) {
    std::fprintf(stderr, "cannot start %s\n", program.c_str());
    return 1;
  }
  Shared shared;
  shared.port = engine->port;
  shared.notificationPort = NotificationPortOf(engine->port);
  for (int a = 0; a < kAccounts; ++a) shared.aclBody[a] = AclBody(a);
  std::printf("engine pid %d on port %u (notifications %u), %d clients over %d accounts, %d s\n",
              static_cast<int>(engine->engine), engine->port, shared.notificationPort, threads, kAccounts, seconds);
  std::printf("%8s %9s %9s %8s %10s %11s %9s %9s\n", "seconds", "rss MiB", "peak MiB", "threads", "requests",
              "unexpected", "up MiB", "down MiB");
  std::fflush(stdout);

  std::vector<std::thread> clients;
  for (int i = 0; i < threads; ++i)
    clients.emplace_back([&shared, i] {
      Client client(shared, i);
      client.Run();
    });

  const auto start = Clock::now();
  const double warmUp = std::max(30.0, seconds / 4.0);
  std::vector<std::pair<double, double>> after;
  double atWarmUp = -1, highest = 0, last = 0;
  bool died = false;
  for (int tick = 1;; ++tick) {
    std::this_thread::sleep_until(start + std::chrono::seconds(tick * interval));
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    int wstatus = 0;
    std::optional<Status> s = StatusOf(engine->engine);
    if (!s || ::waitpid(engine->pid, &wstatus, WNOHANG) == engine->pid) {
      std::printf("the engine ended at %.0f s\n", t);
      died = true;
      break;
    }
    std::printf("%8.0f %9.1f %9.1f %8d %10llu %11llu %9.0f %9.0f\n", t, s->rssMiB, s->peakMiB, s->threads,
                static_cast<unsigned long long>(shared.requests.load()),
                static_cast<unsigned long long>(shared.unexpected.load()), shared.uploaded.load() / 1048576.0,
                shared.downloaded.load() / 1048576.0);
    std::fflush(stdout);
    if (t >= warmUp) {
      if (atWarmUp < 0) atWarmUp = s->rssMiB;
      after.emplace_back(t, s->rssMiB);
      highest = std::max(highest, s->rssMiB);
      last = s->rssMiB;
    }
    if (t >= seconds) break;
  }
  shared.stop = true;
  for (auto& c : clients) c.join();
  if (!died) {
    // The engine itself, not a wrapper that might not pass it on.
    ::kill(engine->engine, SIGTERM);
    ::waitpid(engine->pid, nullptr, 0);
  }
  if (after.empty())
    std::printf("no sample after the warm-up (%.0f s)\n", warmUp);
  else
    std::printf("after the warm-up (%.0f s): %.1f MiB, highest %.1f, last %.1f, slope %+.2f MiB/min\n", warmUp,
                atWarmUp, highest, last, SlopePerMinute(after));
  std::printf("requests %llu, unexpected statuses %llu, downloads that differed %llu\n",
              static_cast<unsigned long long>(shared.requests.load()),
              static_cast<unsigned long long>(shared.unexpected.load()),
              static_cast<unsigned long long>(shared.mismatches.load()));
  if (!died) std::printf("integrity: %s\n", localengine::Store::Open(dir.path(), false)->IntegrityCheck().c_str());
  return died || shared.mismatches > 0 ? 1 : 0;
}
