// Windows on the per-user message bus (winuser_windows.h): this process's
// windows in a table, every program's windows as records in the bus
// folder, and the endpoint through which other programs of the user post
// and send to this process's windows.
//
// Record file "w<hwnd in hex>", written whole and renamed into place:
//   <pid> <process start time> <creation stamp> <parent hex> <control id> <thread id>\n
//   <class byte count>\n<class, UTF-8>\n<title byte count>\n<title, UTF-8>\n
// A window handle is the owner's pid shifted left by 24 bits with a
// counter below, so handles of different programs never meet.
//
// Endpoint frame (little-endian), one per connection:
//   u8 kind (1 post, 2 send), u64 hwnd, u32 message, u64 wParam, i64 lParam,
//   u32 byte count + UTF-8 text (WM_SETTEXT's text; else 0)
// answered, for a send, by i64 result, u32 byte count + UTF-8 text
// (WM_GETTEXT's text; else 0); for a post by u8 1 (queued) or 0.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hvruntime_dir.h"
#include "hvunix_socket.h"
#include "text.h"
#include "win32_error.h"
#include "winuser.h"

namespace hv::detail {
namespace {

// The message that carries a send to the window's own thread; above the
// 16-bit range every real message lies in.
constexpr UINT kSentMessage = 0xFFFF5E17u;
// Caps the buffer size another program may ask for in a WM_GETTEXT. GetText allows four UTF-8
// bytes for each character, 262144 in all.
constexpr uint32_t kMaxText = 1u << 16;  // characters of a title or a text reply
// Bounds a count read from a record before ReadSized allocates for it.
constexpr uint32_t kMaxRecordBytes = 1u << 20;

// One window, copied out of this process's table or rebuilt from a record. Functions work on such
// a snapshot, so they need not hold State::mu while they use it.
struct Window {
  HWND hwnd = nullptr;
  std::wstring cls;
  std::wstring title;
  HWND parent = nullptr;
  int id = 0;
  // The creating thread; posts and sends go to its queue.
  DWORD thread = 0;
  DWORD pid = 0;
  unsigned long long stamp = 0;
  // Stays null for other programs' windows, since a record holds no procedure.
  WNDPROC proc = nullptr;
};

// A send waiting for the window's thread to run it.
struct Sent {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  LRESULT result = 0;
  // Guarded by mu together with result. Dispatch sets it and the sender waits for it.
  bool done = false;
  std::mutex mu;
  std::condition_variable cv;
};

// What the threads of the process share, guarded by mu. The lock is not recursive and is never
// held while a window procedure runs, because a procedure may call back into the functions that
// take it.
struct State {
  std::mutex mu;
  std::map<std::wstring, WNDPROC> classes;  // key: class name in lower case
  std::map<HWND, Window> windows;
  // Sends queued but not yet taken, by the key that travels in lParam. Shared ownership keeps a
  // Sent alive for whichever of the sender and the window's thread finishes last.
  std::map<uint64_t, std::shared_ptr<Sent>> sent;
  uint64_t next_sent = 1;
  uint32_t next = 1;
  bool listening = false;
  std::string endpoint;
};

// Allocated on first use and never freed, so the detached endpoint threads can still lock it while
// the process shuts down.
State& S() {
  static auto* s = new State;
  return *s;
}

std::wstring Lower(std::wstring_view s) {
  std::wstring out(s);
  for (auto& c : out) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return out;
}

uint64_t Bits(HWND h) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h)); }
HWND Handle(uint64_t v) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(v)); }
// Undoes the handle layout: 0x4D2000005 gives 0x4D2, pid 1234. Comparing it with SelfPid() decides
// between the table and the record files.
DWORD OwnerPid(HWND h) { return static_cast<DWORD>(Bits(h) >> 24); }
DWORD SelfPid() { return static_cast<DWORD>(getpid()); }

std::string BusDir() { return hv::RuntimeSubdirectory("windows"); }
// Handle 0x4D2000005 gives "/w4d2000005"; AllWindows parses the same hex digits back into the
// handle.
std::string RecordPath(const std::string& dir, HWND h) {
  char name[32];
  std::snprintf(name, sizeof name, "/w%llx", static_cast<unsigned long long>(Bits(h)));
  return dir + name;
}
// The "p" keeps the sockets apart from the records, whose names start with "w".
std::string EndpointOf(const std::string& dir, DWORD pid) { return dir + "/p" + std::to_string(pid); }

// The start time of a process (field 22 of its stat file), 0 when it is gone.
unsigned long long StartTime(DWORD pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The command name stands in parentheses and may itself contain spaces or ')', so counting
  // starts after the last one.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  // The first field after the name is number 3, so the twentieth read leaves field 22 in `field`.
  for (int i = 3; i <= 22; ++i)
    if (!(rest >> field)) return 0;
  return std::strtoull(field.c_str(), nullptr, 10);
}

// System time, so stamps written by different programs lie on one scale that AllWindows can sort
// by.
unsigned long long Now() {
  return static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Publishes the window to the user's other programs. Failure is silent: the window still works
// inside this process, while others see the previous record or none.
void WriteRecord(const Window& w) {
  std::string dir = BusDir();
  if (dir.empty()) return;
  std::string cls = Utf8FromWide(w.cls), title = Utf8FromWide(w.title);
  std::ostringstream out;
  // The start time ties the record to this run of the process, so ReadRecord can tell when the pid
  // has passed to another one. Only the parent is in hex; ReadRecord switches bases at the same
  // places, and both must change together.
  out << w.pid << ' ' << StartTime(w.pid) << ' ' << w.stamp << ' ' << std::hex << Bits(w.parent) << std::dec << ' '
      << w.id << ' ' << w.thread << '\n'
      << cls.size() << '\n'
      << cls << '\n'
      << title.size() << '\n'
      << title << '\n';
  std::string path = RecordPath(dir, w.hwnd);
  // The dot in the name makes AllWindows skip the file while it is being written.
  std::string temp = path + ".new";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  std::string bytes = out.str();
  // A short write counts as a failure, so a truncated record never replaces a whole one.
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  // The rename swaps the record in one step: a reader gets the old content or the new, not a
  // mixture.
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
}

// Reads one count line and that many bytes, as in "5\nhello\n". Counting bytes lets a title
// contain newlines. Too few bytes or a missing final newline makes the record malformed.
bool ReadSized(std::istream& in, std::string* out) {
  std::string count;
  if (!std::getline(in, count)) return false;
  char* end = nullptr;
  unsigned long n = std::strtoul(count.c_str(), &end, 10);
  // Rejects a line without digits, trailing characters as in "12x", and a count above the limit,
  // all before allocating.
  if (end == count.c_str() || *end || n > kMaxRecordBytes) return false;
  out->assign(n, '\0');
  if (n && !in.read(out->data(), static_cast<std::streamsize>(n))) return false;
  return in.get() == '\n';
}

// Another program's window from its record; false for a malformed record
// or one whose program is gone (the record is then removed).
bool ReadRecord(const std::string& dir, HWND h, Window* w) {
  std::string path = RecordPath(dir, h);
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string head;
  if (!std::getline(in, head)) return false;
  std::istringstream fields(head);
  unsigned long long start = 0, parent = 0;
  DWORD pid = 0;
  if (!(fields >> w->pid >> start >> w->stamp >> std::hex >> parent >> std::dec >> w->id >> w->thread)) return false;
  pid = w->pid;
  std::string cls, title;
  // The pid inside the record must be the one in the handle, and so in the file name.
  if (pid != OwnerPid(h) || !ReadSized(in, &cls) || !ReadSized(in, &title)) return false;
  // StartTime gives 0 for a process that is gone and another value when its pid was reused. Either
  // way the record is a leftover.
  if (start == 0 || StartTime(pid) != start) {
    ::unlink(path.c_str());
    return false;
  }
  w->hwnd = h;
  w->parent = Handle(parent);
  w->cls = WideFromUtf8(cls);
  w->title = WideFromUtf8(title);
  return true;
}

// Every window of the user: this process's from its table, the others'
// from their records; in creation order.
std::vector<Window> AllWindows() {
  std::vector<Window> all;
  {
    State& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    for (auto& [h, w] : s.windows) all.push_back(w);
  }
  std::string dir = BusDir();
  if (DIR* d = dir.empty() ? nullptr : ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const char* n = e->d_name;
      // Passes over the sockets, the foreground file, "." and "..", and the ".new" temporaries.
      if (n[0] != 'w' || std::strchr(n, '.')) continue;
      char* end = nullptr;
      unsigned long long v = std::strtoull(n + 1, &end, 16);
      // The whole rest of the name must be a nonzero hex number.
      if (!end || *end || v == 0) continue;
      HWND h = Handle(v);
      // This process's windows already came from the table; reading their records too would list
      // them twice.
      if (OwnerPid(h) == SelfPid()) continue;
      Window w;
      if (ReadRecord(dir, h, &w)) all.push_back(std::move(w));
    }
    ::closedir(d);
  }
  // Folder order is arbitrary, so the stamp sets the order. Equal stamps fall back to the handle,
  // which gives each program the same sequence.
  std::sort(all.begin(), all.end(), [](const Window& a, const Window& b) {
    return a.stamp != b.stamp ? a.stamp < b.stamp : Bits(a.hwnd) < Bits(b.hwnd);
  });
  return all;
}

// Copies the window out, so the caller holds no lock afterwards. A handle of this process that is
// missing from the table fails at once, without a look at the records.
bool Lookup(HWND h, Window* out) {
  if (!h) return false;
  if (OwnerPid(h) == SelfPid()) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    auto it = s.windows.find(h);
    if (it == s.windows.end()) return false;
    *out = it->second;
    return true;
  }
  std::string dir = BusDir();
  return !dir.empty() && ReadRecord(dir, h, out);
}

// ---- running a message on the window's own thread ----

LRESULT CallProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  // Copied under the lock and called after its release, since the procedure may reach
  // DefWindowProcW or DestroyWindow, which take the same mutex. A window already gone yields 0.
  WNDPROC proc = nullptr;
  {
    State& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    auto it = s.windows.find(h);
    if (it != s.windows.end()) proc = it->second.proc;
  }
  return proc ? proc(h, m, w, l) : 0;
}

// The message dispatcher that CreateWindowExW installs. An ordinary message goes straight to the
// procedure; kSentMessage carries the key of a waiting Sent, which is run here and its result
// handed to the sender.
LRESULT Dispatch(const MSG* msg) {
  if (msg->message != kSentMessage) return CallProc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
  std::shared_ptr<Sent> sent;
  {
    State& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    auto it = s.sent.find(static_cast<uint64_t>(msg->lParam));
    // The sender has given up and withdrawn the entry. The message must not run now, because
    // buffers its parameters point to may be gone.
    if (it == s.sent.end()) return 0;
    sent = it->second;
    s.sent.erase(it);
  }
  // Runs with neither mutex held, so the procedure can itself send messages and the sender can go
  // on with its periodic check.
  LRESULT r = CallProc(sent->hwnd, sent->message, sent->wParam, sent->lParam);
  std::lock_guard<std::mutex> g(sent->mu);
  sent->result = r;
  sent->done = true;
  sent->cv.notify_all();
  return 0;
}

// Runs the message on the thread of this process's window `w` and waits;
// 0 when the window goes before its thread takes the message.
LRESULT SendToOwnThread(const Window& w, UINT m, WPARAM wp, LPARAM lp) {
  // A send to the calling thread runs directly; queued, it would wait for the very thread that is
  // waiting.
  if (w.thread == GetCurrentThreadId()) return CallProc(w.hwnd, m, wp, lp);
  auto sent = std::make_shared<Sent>();
  sent->hwnd = w.hwnd;
  sent->message = m;
  sent->wParam = wp;
  sent->lParam = lp;
  uint64_t key;
  {
    State& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    // Only a key goes through the queue, not a pointer, so a message taken after the sender gave
    // up finds nothing rather than a dead object.
    key = s.next_sent++;
    s.sent[key] = sent;
  }
  // Withdraws the send so that Dispatch ignores the queued message. When Dispatch has already
  // taken the entry, the erase does nothing.
  auto forget = [&] {
    State& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    s.sent.erase(key);
  };
  if (!hv::PostQueueMessage(w.thread, w.hwnd, kSentMessage, 0, static_cast<LPARAM>(key))) {
    forget();
    return 0;
  }
  std::unique_lock<std::mutex> g(sent->mu);
  while (!sent->done) {
    // Real time: this only notices a window destroyed while the send waited.
    if (sent->cv.wait_for(g, std::chrono::milliseconds(100), [&] { return sent->done; })) break;
    // IsWindow takes State::mu. Letting go of the send's own mutex first keeps the two from
    // nesting and lets Dispatch deliver the result meanwhile.
    g.unlock();
    bool alive = IsWindow(w.hwnd);
    g.lock();
    // `done` is tested again because the result may have arrived while the mutex was released.
    if (!alive && !sent->done) {
      g.unlock();
      forget();
      return 0;
    }
  }
  return sent->result;
}

// A send whose text parameters live in this process: WM_GETTEXT into a
// buffer of its own (the text is handed back in *text), WM_SETTEXT from
// `text`.
LRESULT SendWithText(const Window& w, UINT m, WPARAM wp, LPARAM lp, std::wstring* text) {
  // The lParam that came over the socket is an address in the other program, so the procedure gets
  // a local buffer instead.
  if (m == WM_GETTEXT) {
    size_t size = std::min<size_t>(wp, kMaxText + 1);
    // One element more than announced, so the buffer is never empty and the text stays terminated.
    std::vector<wchar_t> buffer(size + 1, L'\0');
    LRESULT n = SendToOwnThread(w, m, size, reinterpret_cast<LPARAM>(buffer.data()));
    // The procedure may return any number, so the count is held to what the buffer can contain:
    // with size 10, a result of 25 becomes 9 and a negative one 0.
    size_t count = std::min<size_t>(n < 0 ? 0 : static_cast<size_t>(n), size ? size - 1 : 0);
    text->assign(buffer.data(), count);
    return static_cast<LRESULT>(count);
  }
  // The string belongs to Serve, which waits for the send to return, so the pointer stays valid
  // meanwhile.
  if (m == WM_SETTEXT) return SendToOwnThread(w, m, wp, reinterpret_cast<LPARAM>(text->c_str()));
  return SendToOwnThread(w, m, wp, lp);
}

// ---- the endpoint ----

bool WriteAll(int fd, const void* p, size_t n) {
  auto* b = static_cast<const char*>(p);
  while (n) {
    // MSG_NOSIGNAL makes a peer that hung up an error return instead of a SIGPIPE, which by
    // default would end the process.
    ssize_t k = ::send(fd, b, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    b += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}
// A stream may deliver a frame in pieces, so this loops until n bytes are there. End of stream, an
// error or the timeout set in Serve gives false.
bool ReadAll(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n) {
    ssize_t k = ::recv(fd, b, n, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    b += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}
// Writes the lowest byte first whatever the host's order: a uint32_t 2 becomes 02 00 00 00. The
// detour through uint64_t keeps the bits of negative values.
template <class T>
void Put(std::string& out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF));
}
// Reverses Put. *v is left alone when the bytes do not all arrive.
template <class T>
bool Get(int fd, T* v) {
  unsigned char b[sizeof(T)];
  if (!ReadAll(fd, b, sizeof b)) return false;
  uint64_t x = 0;
  for (size_t i = 0; i < sizeof(T); ++i) x |= static_cast<uint64_t>(b[i]) << (8 * i);
  *v = static_cast<T>(x);
  return true;
}
// The count is in UTF-8 bytes, not characters: a single "é" is announced as 2.
void PutText(std::string& out, const std::wstring& text) {
  std::string utf8 = Utf8FromWide(text);
  Put<uint32_t>(out, static_cast<uint32_t>(utf8.size()));
  out += utf8;
}
bool GetText(int fd, std::wstring* text) {
  uint32_t n = 0;
  // Checked before the allocation below, as the count comes from the peer. Four bytes is the
  // longest UTF-8 sequence.
  if (!Get(fd, &n) || n > kMaxText * 4) return false;
  std::string utf8(n, '\0');
  if (n && !ReadAll(fd, utf8.data(), n)) return false;
  *text = WideFromUtf8(utf8);
  return true;
}

// The process at the other end, when it runs as this user.
bool PeerIsUser(int fd, pid_t* pid) {
  // The kernel fills these credentials in, so they do not depend on anything the peer sends.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) return false;
  if (pid) *pid = cred.pid;
  return true;
}

// Answers one connection on a thread of its own, so a send that waits long for a window's thread
// does not hold up other callers.
void Serve(int fd) {
  // Closes the socket on each of the returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (!PeerIsUser(fd, nullptr)) return;
  timeval limit{10, 0};  // a peer that stalls mid-frame is dropped
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  uint8_t kind = 0;
  uint64_t hwnd = 0, wp = 0;
  uint32_t message = 0;
  int64_t lp = 0;
  std::wstring text;
  // The fields must be read in the order in which Exchange writes them.
  if (!Get(fd, &kind) || !Get(fd, &hwnd) || !Get(fd, &message) || !Get(fd, &wp) || !Get(fd, &lp) ||
      !GetText(fd, &text))
    return;
  Window w;
  // Lookup alone would also find other programs' windows through their records, and their thread
  // ids mean nothing to this process's queues.
  bool found = OwnerPid(Handle(hwnd)) == SelfPid() && Lookup(Handle(hwnd), &w);
  std::string reply;
  if (kind == 1) {
    // kSentMessage is refused because Dispatch would take its lParam for a key in State::sent.
    bool ok = found && message != kSentMessage &&
              hv::PostQueueMessage(w.thread, w.hwnd, message, static_cast<WPARAM>(wp), static_cast<LPARAM>(lp));
    Put<uint8_t>(reply, ok ? 1 : 0);
  } else if (kind == 2) {
    LRESULT r = found && message != kSentMessage
                    ? SendWithText(w, message, static_cast<WPARAM>(wp), static_cast<LPARAM>(lp), &text)
                    : 0;
    Put<int64_t>(reply, r);
    // The reply has a text part for each send, empty unless text was asked for, because
    // SendMessageW reads one in any case.
    PutText(reply, message == WM_GETTEXT ? text : std::wstring());
  } else {
    // An unknown kind gets no answer; the caller sees the connection close.
    return;
  }
  WriteAll(fd, reply.data(), reply.size());
}

// Opens the endpoint once per process. The caller holds State::mu, which guards `listening`; after
// a failure the flag stays false and the next CreateWindowExW tries again.
void Listen(State& s) {
  if (s.listening) return;
  std::string dir = BusDir();
  if (dir.empty()) return;
  std::string path = EndpointOf(dir, SelfPid());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ::unlink(path.c_str());  // left by an ended program that had this pid
  if (hv::BindUnixSocket(fd, path) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return;
  }
  s.listening = true;
  s.endpoint = path;
  std::thread([fd] {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // These errors concern a single accept, not the listening socket, so the loop goes on.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::thread(Serve, c).detach();
    }
  }).detach();
}

// One frame to the program owning `w`; false when it cannot be reached.
bool Exchange(const Window& w, uint8_t kind, UINT m, WPARAM wp, LPARAM lp, const std::wstring& text, int* fdOut) {
  std::string dir = BusDir();
  std::string path = EndpointOf(dir, w.pid);
  if (dir.empty()) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  pid_t peer = 0;
  // Besides the user, the pid must match, so that the frame reaches the process named in the
  // handle and no other that holds the socket.
  if (hv::ConnectUnixSocket(fd, path) != 0 || !PeerIsUser(fd, &peer) ||
      static_cast<DWORD>(peer) != w.pid) {
    ::close(fd);
    return false;
  }
  std::string frame;
  Put<uint8_t>(frame, kind);
  Put<uint64_t>(frame, Bits(w.hwnd));
  Put<uint32_t>(frame, m);
  Put<uint64_t>(frame, static_cast<uint64_t>(wp));
  Put<int64_t>(frame, static_cast<int64_t>(lp));
  PutText(frame, text);
  if (!WriteAll(fd, frame.data(), frame.size())) {
    ::close(fd);
    return false;
  }
  *fdOut = fd;
  // From here the caller owns the descriptor: it reads the answer and closes it.
  return true;
}

// Walks depth first, each window ahead of its own children. If A has children B and C, and B has
// D, the result for A is B, D, C.
void Descendants(const std::vector<Window>& all, HWND parent, std::vector<HWND>* out) {
  for (const Window& w : all)
    if (w.parent == parent) {
      out->push_back(w.hwnd);
      Descendants(all, w.hwnd, out);
    }
}

std::string ForegroundPath() {
  std::string dir = BusDir();
  return dir.empty() ? dir : dir + "/foreground";
}

}  // namespace
}  // namespace hv::detail

using namespace hv::detail;

namespace {
HWND NoWindow(DWORD error) {
  SetLastError(error);
  return nullptr;
}
}  // namespace

// Returns 0 on failure, from Fail's FALSE. Registering a name again, in whatever case, keeps the
// first procedure.
extern "C" ATOM RegisterClassW(const WNDCLASSW* c) {
  if (!c || !c->lpszClassName || !*c->lpszClassName || !c->lpfnWndProc) return static_cast<ATOM>(Fail(ERROR_INVALID_PARAMETER));
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  auto [it, fresh] = s.classes.emplace(Lower(c->lpszClassName), c->lpfnWndProc);
  if (!fresh) return static_cast<ATOM>(Fail(ERROR_CLASS_ALREADY_EXISTS));
  // The first class gives 0xC001. CreateWindowExW finds classes by name and does not use this
  // number.
  return static_cast<ATOM>(0xC000u + s.classes.size());
}

// Windows that exist already keep working, since each holds its own copy of the procedure.
extern "C" BOOL UnregisterClassW(LPCWSTR name, HINSTANCE) {
  if (!name) return Fail(ERROR_INVALID_PARAMETER);
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  return s.classes.erase(Lower(name)) ? TRUE : Fail(ERROR_CANNOT_FIND_WND_CLASS);
}

// Enters the window in the table, publishes its record and then calls the procedure with WM_CREATE
// on the calling thread. That order lets the procedure use the new handle during WM_CREATE. Style,
// position and size are ignored.
extern "C" HWND CreateWindowExW(DWORD, LPCWSTR cls, LPCWSTR name, DWORD, int, int, int, int, HWND parent, HMENU menu,
                                HINSTANCE, LPVOID param) {
  if (!cls) return NoWindow(ERROR_INVALID_PARAMETER);
  // The parent may belong to another program, because IsWindow reads records too.
  if (parent && !IsWindow(parent)) return NoWindow(ERROR_INVALID_WINDOW_HANDLE);
  // The thread's queue exists from now on, so that posts can reach it.
  MSG peek;
  PeekMessageW(&peek, reinterpret_cast<HWND>(-1), 0, 0, PM_NOREMOVE);
  // A function-local static, so the dispatcher is installed once even when several threads create
  // windows together.
  static const bool dispatcher = (hv::SetMessageDispatcher(&Dispatch), true);
  (void)dispatcher;
  Window w;
  {
    State& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    auto c = s.classes.find(Lower(cls));
    if (c == s.classes.end()) return NoWindow(ERROR_CANNOT_FIND_WND_CLASS);
    // Comes before WriteRecord, so a program that finds the record can already connect.
    Listen(s);
    w.proc = c->second;
    // Pid 1234 with counter 1 gives 0x4D2000001. The mask keeps the counter out of the pid bits.
    w.hwnd = Handle((static_cast<uint64_t>(SelfPid()) << 24) | (s.next++ & 0xFFFFFFu));
    w.cls = cls;
    w.title = name ? name : L"";
    w.parent = parent;
    // For a child, the menu argument carries the control id, as in Win32.
    w.id = parent ? static_cast<int>(reinterpret_cast<intptr_t>(menu)) : 0;
    w.thread = GetCurrentThreadId();
    w.pid = SelfPid();
    w.stamp = Now();
    s.windows[w.hwnd] = w;
  }
  WriteRecord(w);
  // Runs after the lock is released. A result of -1 refuses the window, and DestroyWindow takes
  // its table entry and record away again.
  if (w.proc(w.hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(param)) == -1) {
    DestroyWindow(w.hwnd);
    return NoWindow(ERROR_INVALID_PARAMETER);
  }
  return w.hwnd;
}

extern "C" BOOL DestroyWindow(HWND h) {
  Window w;
  if (!Lookup(h, &w)) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  // Only the owning process may destroy a window; others can send it WM_CLOSE.
  if (w.pid != SelfPid()) return Fail(ERROR_ACCESS_DENIED);
  // The window stands first, so WM_DESTROY reaches a parent before its children.
  std::vector<HWND> gone{h};
  Descendants(AllWindows(), h, &gone);
  // Must come before the erase below: CallProc finds the procedures in the table, and they may
  // still read their titles.
  for (HWND d : gone) CallProc(d, WM_DESTROY, 0, 0);
  std::string dir = BusDir();
  {
    State& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    for (HWND d : gone) s.windows.erase(d);
  }
  for (HWND d : gone)
    if (!dir.empty()) ::unlink(RecordPath(dir, d).c_str());
  return TRUE;
}

// Works on this process's table alone. The fallback result 0 also lets WM_CREATE go through, as
// only -1 refuses a window.
extern "C" LRESULT DefWindowProcW(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  State& s = S();
  switch (m) {
    case WM_GETTEXTLENGTH: {
      std::lock_guard<std::mutex> g(s.mu);
      auto it = s.windows.find(h);
      return it == s.windows.end() ? 0 : static_cast<LRESULT>(it->second.title.size());
    }
    case WM_GETTEXT: {
      auto* buffer = reinterpret_cast<wchar_t*>(lp);
      if (!buffer || wp == 0) return 0;
      std::lock_guard<std::mutex> g(s.mu);
      auto it = s.windows.find(h);
      if (it == s.windows.end()) {
        buffer[0] = L'\0';
        return 0;
      }
      // wParam counts the terminator: with wp 5 the title "Settings" is copied as "Sett" and 4 is
      // returned.
      size_t n = std::min<size_t>(it->second.title.size(), wp - 1);
      std::wmemcpy(buffer, it->second.title.data(), n);
      buffer[n] = L'\0';
      return static_cast<LRESULT>(n);
    }
    case WM_SETTEXT: {
      Window copy;
      {
        std::lock_guard<std::mutex> g(s.mu);
        auto it = s.windows.find(h);
        if (it == s.windows.end()) return FALSE;
        // A null pointer clears the title.
        it->second.title = lp ? reinterpret_cast<const wchar_t*>(lp) : L"";
        // Copied so that the record is written without the lock held.
        copy = it->second;
      }
      WriteRecord(copy);
      return TRUE;
    }
    case WM_CLOSE:
      DestroyWindow(h);
      return 0;
    default:
      return 0;
  }
}

// A null argument matches anything. Only top-level windows count, and the oldest match wins
// because AllWindows sorts by creation. Classes compare without case, titles exactly.
extern "C" HWND FindWindowW(LPCWSTR cls, LPCWSTR name) {
  std::wstring wanted = cls ? Lower(cls) : std::wstring();
  for (const Window& w : AllWindows()) {
    if (w.parent) continue;
    if (cls && Lower(w.cls) != wanted) continue;
    if (name && w.title != name) continue;
    return w.hwnd;
  }
  return nullptr;
}

extern "C" BOOL EnumWindows(WNDENUMPROC f, LPARAM lp) {
  if (!f) return Fail(ERROR_INVALID_PARAMETER);
  // The loop runs over a snapshot, so the callback may create or destroy windows.
  for (const Window& w : AllWindows())
    if (!w.parent && !f(w.hwnd, lp)) break;
  return TRUE;
}

// Goes down through all levels, not just direct children. With a null parent the walk starts at
// the top-level windows.
extern "C" BOOL EnumChildWindows(HWND parent, WNDENUMPROC f, LPARAM lp) {
  if (!f) return Fail(ERROR_INVALID_PARAMETER);
  std::vector<HWND> list;
  Descendants(AllWindows(), parent, &list);
  for (HWND h : list)
    if (!f(h, lp)) break;
  return TRUE;
}

extern "C" int GetClassNameW(HWND h, LPWSTR out, int max) {
  Window w;
  if (!out || max <= 0) return Fail(ERROR_INVALID_PARAMETER);
  if (!Lookup(h, &w)) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  // `max` includes the terminator: with 4, "Button" comes back as "But" and the result is 3.
  size_t n = std::min<size_t>(w.cls.size(), static_cast<size_t>(max) - 1);
  std::wmemcpy(out, w.cls.data(), n);
  out[n] = L'\0';
  return static_cast<int>(n);
}

extern "C" int GetDlgCtrlID(HWND h) {
  Window w;
  if (!Lookup(h, &w)) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  return w.id;
}

extern "C" HWND GetParent(HWND h) {
  Window w;
  if (!Lookup(h, &w)) return NoWindow(ERROR_INVALID_WINDOW_HANDLE);
  return w.parent;
}

// For another program's window this reads the record and checks that its process still runs, so it
// costs file access.
extern "C" BOOL IsWindow(HWND h) {
  Window w;
  return Lookup(h, &w) ? TRUE : FALSE;
}

extern "C" DWORD GetWindowThreadProcessId(HWND h, LPDWORD pid) {
  Window w;
  if (!Lookup(h, &w)) {
    if (pid) *pid = 0;
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (pid) *pid = w.pid;
  return w.thread;
}

extern "C" HWND GetForegroundWindow() {
  std::string path = ForegroundPath();
  if (path.empty()) return nullptr;
  std::ifstream in(path);
  unsigned long long v = 0;
  if (!(in >> std::hex >> v)) return nullptr;
  HWND h = Handle(v);
  // The window may have gone since the file was written, so the stored handle is checked again.
  return IsWindow(h) ? h : nullptr;
}

extern "C" BOOL SetForegroundWindow(HWND h) {
  if (!IsWindow(h)) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  std::string path = ForegroundPath();
  if (path.empty()) return Fail(ERROR_ACCESS_DENIED);
  // The pid in the name keeps two programs that write at once off each other's temporary file.
  std::string temp = path + ".new" + std::to_string(SelfPid());
  {
    // The inner scope closes and flushes the stream before the rename makes the file visible.
    std::ofstream out(temp, std::ios::trunc);
    out << std::hex << Bits(h) << '\n';
    if (!out) return Fail(ERROR_WRITE_FAULT);
  }
  return ::rename(temp.c_str(), path.c_str()) == 0 ? TRUE : FailErrno(errno);
}

extern "C" BOOL PostMessageW(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  Window w;
  if (!Lookup(h, &w)) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  // The text messages carry a pointer that must last until they are handled, which a post cannot
  // promise.
  if (m == WM_GETTEXT || m == WM_SETTEXT || m == kSentMessage) return Fail(ERROR_MESSAGE_SYNC_ONLY);
  if (w.pid == SelfPid()) return hv::PostQueueMessage(w.thread, h, m, wp, lp);
  int fd = -1;
  // The owner may have ended since the look-up, so an unreachable endpoint is reported like a
  // window that does not exist.
  if (!Exchange(w, 1, m, wp, lp, std::wstring(), &fd)) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  uint8_t ok = 0;
  bool read = Get(fd, &ok);
  ::close(fd);
  return read && ok ? TRUE : Fail(ERROR_INVALID_WINDOW_HANDLE);
}

extern "C" LRESULT SendMessageW(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  Window w;
  if (!Lookup(h, &w)) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  if (m == kSentMessage) return Fail(ERROR_INVALID_PARAMETER);
  // Within the process the pointers in wParam and lParam are valid, so no text needs copying.
  if (w.pid == SelfPid()) return SendToOwnThread(w, m, wp, lp);
  std::wstring text;
  // The pointer means nothing to the other process, so the text travels in the frame and
  // SendWithText points the procedure at its own copy.
  if (m == WM_SETTEXT && lp) text = reinterpret_cast<const wchar_t*>(lp);
  int fd = -1;
  if (!Exchange(w, 2, m, wp, lp, text, &fd)) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  int64_t result = 0;
  std::wstring reply;
  // Blocks until the other program's window procedure has returned and Serve has answered.
  bool read = Get(fd, &result) && GetText(fd, &reply);
  ::close(fd);
  if (!read) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  if (m == WM_GETTEXT) {
    auto* buffer = reinterpret_cast<wchar_t*>(lp);
    if (!buffer || wp == 0) return 0;
    // Cut to the caller's buffer here as well, leaving room for the terminator.
    size_t n = std::min<size_t>(reply.size(), wp - 1);
    std::wmemcpy(buffer, reply.data(), n);
    buffer[n] = L'\0';
    return static_cast<LRESULT>(n);
  }
  return static_cast<LRESULT>(result);
}

extern "C" BOOL SetWindowTextW(HWND h, LPCWSTR text) {
  return SendMessageW(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) ? TRUE : FALSE;
}

extern "C" int GetWindowTextW(HWND h, LPWSTR out, int max) {
  if (!out || max <= 0) return 0;
  // Set first, so the caller gets an empty string when the send fails.
  out[0] = L'\0';
  return static_cast<int>(SendMessageW(h, WM_GETTEXT, static_cast<WPARAM>(max), reinterpret_cast<LPARAM>(out)));
}

extern "C" int GetWindowTextLengthW(HWND h) { return static_cast<int>(SendMessageW(h, WM_GETTEXTLENGTH, 0, 0)); }
