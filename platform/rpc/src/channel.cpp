// Connections, object tables, the stub side of calls and the apartment
// queue (channel.h).
#include "channel.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>

#include "builtin_interfaces.h"
#include "call_args.h"
#include "objbase.h"
#include "oleauto.h"
#include "remote_dispatch.h"
#include "winbase.h"

namespace hv::rpc {

// A thread's wait object: an eventfd the thread sleeps on in poll(), beside
// the sockets it reads meanwhile.  Under the process lock: `sleeping` while
// the thread is in poll() (a wake then writes the eventfd), `written` while
// the eventfd holds a wake not read yet.
struct Waiter {
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  bool sleeping = false;
  bool written = false;
  ~Waiter();
  void Wake() {
    if (!sleeping || written) return;
    uint64_t one = 1;
    written = ::write(efd, &one, sizeof one) == sizeof one;
  }
  // After poll(), with the lock held again.
  void Settle() {
    sleeping = false;
    if (!written) return;
    uint64_t v;
    ssize_t k = ::read(efd, &v, sizeof v);
    (void)k;
    written = false;
  }
};

namespace {

struct Pending {
  bool done = false;
  HRESULT transport = S_OK;
  std::vector<uint8_t> reply;
  DWORD thread = 0;
  Connection* conn = nullptr;
  Waiter* waiter = nullptr;
};

struct ProcessState {
  std::mutex mu;
  std::map<uint32_t, Pending*> pending;
  uint32_t next_call = 1;
  std::deque<std::function<void()>> queue;
  DWORD serving_thread = 0;
  Waiter* serving_waiter = nullptr;
  bool pumping = false;            // the serving thread runs RunApartment and reads the sockets itself
  std::vector<Connection*> conns;  // connections whose reader runs (each holds its connection)
  bool quit = false;
  int exit_code = 0;
};

// Never destroyed: reader threads may outlive static destruction.
ProcessState& State() {
  static ProcessState* s = new ProcessState;
  return *s;
}

Waiter& Me() {
  thread_local Waiter w;
  return w;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

std::atomic<int> g_failing_thread_starts{0};
std::atomic<size_t> g_served_connections{0};

constexpr size_t kHeader = 12;
constexpr size_t kReadPiece = 1u << 20;  // bytes of a frame body read before the buffer grows again
constexpr size_t kReceivePiece = 4096;  // the receive buffer for headers and small bodies
// A frame this large may fill the socket's buffer: while it goes out, the
// connection's own reader reads whatever else would.
constexpr size_t kBigFrame = 32u << 10;

// Runs queued apartment tasks (the caller holds `lock` and is the serving
// thread); returns whether it ran any.
bool DrainApartment(std::unique_lock<std::mutex>& lock) {
  ProcessState& s = State();
  bool ran = false;
  while (!s.queue.empty()) {
    std::function<void()> task = std::move(s.queue.front());
    s.queue.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes outside the lock
    lock.lock();
    ran = true;
  }
  return ran;
}

}  // namespace

Waiter::~Waiter() {
  {
    ProcessState& s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.serving_waiter == this) s.serving_waiter = nullptr;
  }
  if (efd >= 0) ::close(efd);
}

bool StartDetached(std::function<void()> body) {
  for (int n = g_failing_thread_starts.load(); n > 0;)
    if (g_failing_thread_starts.compare_exchange_weak(n, n - 1)) return false;
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void FailThreadStartsForTesting(int count) { g_failing_thread_starts = count; }

std::mutex& ProcessLock() { return State().mu; }

bool IsServingThread() {
  ProcessState& s = State();
  return s.serving_thread && s.serving_thread == GetCurrentThreadId();
}

bool QueueToApartment(std::function<void()> task) {
  ProcessState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.serving_thread) return false;
  s.queue.push_back(std::move(task));
  if (s.serving_waiter) s.serving_waiter->Wake();
  return true;
}

void BecomeServingThread() {
  ProcessState& s = State();
  Waiter& me = Me();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.serving_thread) return;
  s.serving_thread = GetCurrentThreadId();
  s.serving_waiter = &me;
  s.quit = false;
}

int RunApartment() {
  BecomeServingThread();
  ProcessState& s = State();
  Waiter& me = Me();
  std::unique_lock<std::mutex> lock(s.mu);
  if (me.efd < 0) {  // without its wait object nothing could wake this thread
    s.serving_thread = 0;
    s.serving_waiter = nullptr;
    return -1;
  }
  // Idle, this thread reads every connection itself: a request it reads it
  // serves at once.
  s.pumping = true;
  for (Connection* c : s.conns) {
    c->pumped_ = s.pumping;
    c->UpdateReader();
  }
  Connection::Await(
      lock, me, [&] { return s.quit; },
      [&](std::vector<std::shared_ptr<Connection>>* out) {
        for (Connection* c : s.conns)
          if (c->pumped_ && !c->dead_) out->push_back(c->shared_from_this());
      },
      true);
  s.pumping = false;
  for (Connection* c : s.conns) {
    c->pumped_ = false;
    c->UpdateReader();
  }
  s.serving_thread = 0;
  s.serving_waiter = nullptr;
  return s.exit_code;
}

void QuitApartment(int exit_code) {
  ProcessState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  s.quit = true;
  s.exit_code = exit_code;
  if (s.serving_waiter) s.serving_waiter->Wake();
}

void CancelCallsOfThread(DWORD thread_id) {
  ProcessState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  for (auto& [id, p] : s.pending)
    if (p->thread == thread_id && !p->done) {
      p->done = true;
      p->transport = RPC_E_CALL_CANCELED;
      p->waiter->Wake();
    }
}

// ---- error objects -------------------------------------------------------------------------

void WriteErrorInfo(Writer& w) {
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) != S_OK || !info) {
    w.U8(0);
    return;
  }
  w.U8(1);
  GUID guid{};
  BSTR source = nullptr, description = nullptr, help = nullptr;
  DWORD context = 0;
  info->GetGUID(&guid);
  info->GetSource(&source);
  info->GetDescription(&description);
  info->GetHelpFile(&help);
  info->GetHelpContext(&context);
  w.Guid(guid);
  w.Bstr(source);
  w.Bstr(description);
  w.Bstr(help);
  w.U32(context);
  SysFreeString(source);
  SysFreeString(description);
  SysFreeString(help);
  info->Release();
}

HRESULT ReadErrorInfo(Reader& r) {
  uint8_t present;
  if (!r.U8(&present) || present > 1) return RPC_E_INVALID_DATA;
  if (!present) {
    SetErrorInfo(0, nullptr);
    return S_OK;
  }
  GUID guid;
  BSTR source = nullptr, description = nullptr, help = nullptr;
  uint32_t context = 0;
  bool ok = r.Guid(&guid) && r.Bstr(&source) && r.Bstr(&description) && r.Bstr(&help) && r.U32(&context);
  if (ok) {
    ICreateErrorInfo* create = nullptr;
    if (SUCCEEDED(CreateErrorInfo(&create))) {
      create->SetGUID(guid);
      create->SetSource(source);
      create->SetDescription(description);
      create->SetHelpFile(help);
      create->SetHelpContext(context);
      IErrorInfo* info = nullptr;
      if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
        SetErrorInfo(0, info);
        info->Release();
      }
      create->Release();
    }
  }
  SysFreeString(source);
  SysFreeString(description);
  SysFreeString(help);
  return ok ? S_OK : RPC_E_INVALID_DATA;
}

// ---- connection --------------------------------------------------------------------------------

std::shared_ptr<Connection> Connection::Launch(int fd, bool accepted) {
  std::shared_ptr<Connection> c(new Connection(fd));
  c->accepted_ = accepted;
  ProcessState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.conns.push_back(c.get());
    c->pumped_ = s.pumping;
    if (s.pumping && s.serving_waiter) s.serving_waiter->Wake();  // to read it too
  }
  if (!StartDetached([c] { c->ReadLoop(); })) {
    std::lock_guard<std::mutex> lock(s.mu);
    s.conns.erase(std::find(s.conns.begin(), s.conns.end(), c.get()));
    return nullptr;
  }
  return c;
}

std::shared_ptr<Connection> Connection::Start(int fd) { return Launch(fd, false); }

std::shared_ptr<Connection> Connection::Accept(int fd) {
  if (g_served_connections.fetch_add(1) >= kMaxServedConnections) {
    g_served_connections.fetch_sub(1);
    ::close(fd);
    return nullptr;
  }
  std::shared_ptr<Connection> c = Launch(fd, true);
  if (!c) g_served_connections.fetch_sub(1);
  return c;
}

Connection::~Connection() { ::close(fd_); }

DWORD Connection::PeerProcessId() const {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || cred.pid <= 0) return 0;
  return static_cast<DWORD>(cred.pid);
}

Writer Connection::NewFrame(FrameType type) {
  Writer w;
  w.U32(0);
  w.U8(type);
  w.U8(0);
  w.U16(0);
  w.U32(0);
  return w;
}

bool Connection::SendFrame(std::vector<uint8_t>& bytes) {
  uint32_t size = static_cast<uint32_t>(bytes.size() - kHeader);
  std::memcpy(bytes.data(), &size, 4);
  ProcessState& s = State();
  bool big = bytes.size() > kBigFrame;
  if (big) {
    std::lock_guard<std::mutex> lock(s.mu);
    ++big_sends_;
    UpdateReader();
  }
  bool sent;
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    sent = !dead_ && WriteAll(fd_, bytes.data(), bytes.size());
  }
  if (big) {
    std::lock_guard<std::mutex> lock(s.mu);
    --big_sends_;
    UpdateReader();
  }
  return sent;
}

void Connection::SendOneWay(Writer& payload) { SendFrame(payload.bytes()); }

bool Connection::ReaderReads() const { return !dead_ && (big_sends_ > 0 || (callers_ == 0 && !pumped_)); }

void Connection::UpdateReader() {
  bool reads = ReaderReads();
  if (reader_epoll_ < 0 || reads == reader_armed_) return;
  // Edge-triggered: arming looks at the socket at once (what is there wakes
  // the reader), and the reader drains it on each wake.
  epoll_event ev{};
  ev.events = EPOLLET | (reads ? EPOLLIN : 0u);
  ev.data.u32 = 1;
  if (::epoll_ctl(reader_epoll_, EPOLL_CTL_MOD, fd_, &ev) == 0) reader_armed_ = reads;
}

HRESULT Connection::Call(FrameType type, Writer& payload, std::vector<uint8_t>* reply) {
  reply->clear();
  // The peer would take a larger frame for a broken connection.
  if (payload.bytes().size() - kHeader > kMaxFrame) return E_OUTOFMEMORY;
  ProcessState& s = State();
  Waiter& me = Me();
  if (me.efd < 0) return E_OUTOFMEMORY;
  Pending p;
  p.thread = GetCurrentThreadId();
  p.conn = this;
  p.waiter = &me;
  uint32_t id;
  {
    std::unique_lock<std::mutex> lock(s.mu);
    if (dead_) {
      // References this call's arguments gave the peer are released by
      // the connection's end: the caller may free them once it returns.
      AwaitEnd(lock);
      return HV_RPC_E_SERVER_UNAVAILABLE;
    }
    id = s.next_call++;
    if (!id) id = s.next_call++;
    s.pending[id] = &p;
    // From now on the reply is this thread's to read (a large frame still
    // lets the reader read while it goes out).
    ++callers_;
    UpdateReader();
  }
  std::vector<uint8_t>& bytes = payload.bytes();
  bytes[4] = type;
  std::memcpy(bytes.data() + 8, &id, 4);
  bool sent = SendFrame(bytes);
  std::shared_ptr<Connection> self = shared_from_this();
  std::unique_lock<std::mutex> lock(s.mu);
  if (!sent && !p.done) {
    p.done = true;
    p.transport = HV_RPC_E_SERVER_UNAVAILABLE;
  }
  bool serving = IsServingThread();
  // The reply is read here; the serving thread reads (and serves) what
  // arrives on the other connections it reads meanwhile.
  Await(
      lock, me, [&] { return p.done; },
      [&](std::vector<std::shared_ptr<Connection>>* out) {
        if (!dead_) out->push_back(self);
        if (serving && s.pumping)
          for (Connection* c : s.conns)
            if (c != this && c->pumped_ && !c->dead_) out->push_back(c->shared_from_this());
      },
      serving);
  --callers_;
  UpdateReader();
  s.pending.erase(id);
  lock.unlock();
  // A failed send or a lost reply means the peer is gone: what it held
  // (also this call's arguments) goes back before the caller goes on.
  if (p.transport == HV_RPC_E_SERVER_UNAVAILABLE || p.transport == HV_RPC_E_CALL_FAILED) Fail();
  if (FAILED(p.transport)) return p.transport;
  if (p.reply.size() < 4) return RPC_E_INVALID_DATA;
  HRESULT hr;
  std::memcpy(&hr, p.reply.data(), 4);
  reply->assign(p.reply.begin() + 4, p.reply.end());
  return hr;
}

void Connection::Await(std::unique_lock<std::mutex>& lock, Waiter& me, const std::function<bool()>& done,
                       const std::function<void(std::vector<std::shared_ptr<Connection>>*)>& to_read,
                       bool serve) {
  std::vector<std::shared_ptr<Connection>> conns;
  std::vector<pollfd> fds;
  for (;;) {
    if (done()) break;
    if (serve && DrainApartment(lock)) continue;
    conns.clear();
    to_read(&conns);
    fds.assign(1, pollfd{me.efd, POLLIN, 0});
    for (const std::shared_ptr<Connection>& c : conns) {
      // While another thread reads it, wait for its turn to end.
      if (c->reading_) c->turn_waiters_.push_back(&me);
      fds.push_back(pollfd{c->reading_ ? -1 : c->fd_, POLLIN, 0});
    }
    me.sleeping = true;
    lock.unlock();
    int n = ::poll(fds.data(), fds.size(), -1);
    lock.lock();
    me.Settle();
    for (size_t i = 1; i < fds.size(); ++i) {
      std::vector<Waiter*>& w = conns[i - 1]->turn_waiters_;
      if (fds[i].fd < 0) w.erase(std::remove(w.begin(), w.end(), &me), w.end());
    }
    if (n <= 0) continue;
    for (size_t i = 1; i < fds.size(); ++i) {
      Connection& c = *conns[i - 1];
      if (fds[i].fd < 0 || !fds[i].revents || c.reading_ || c.dead_) continue;
      c.reading_ = true;
      lock.unlock();
      std::vector<Inbound> frames;
      int got = c.ReadFrames(&frames, false);
      lock.lock();
      c.reading_ = false;
      for (Waiter* w : c.turn_waiters_) w->Wake();
      if (got == 0 && frames.empty()) continue;
      lock.unlock();
      c.DispatchFrames(frames, got);
      lock.lock();
    }
  }
  // What the list held goes outside the lock (a connection's last reference
  // may be among them).
  lock.unlock();
  conns.clear();
  lock.lock();
}

int Connection::ReadAvailable() {
  Inbound& in = in_;
  auto read_some = [&](uint8_t* p, size_t n) -> ssize_t {
    for (;;) {
      ssize_t k = ::recv(fd_, p, n, MSG_DONTWAIT);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
      return k <= 0 ? -1 : k;
    }
  };
  // Small reads go through rx_, so that a header and a small body (and
  // what follows them) take one receive.
  auto fill = [&]() -> ssize_t {
    if (rx_.empty()) rx_.resize(kReceivePiece);
    ssize_t k = read_some(rx_.data(), rx_.size());
    rx_pos_ = 0;
    rx_len_ = k > 0 ? static_cast<size_t>(k) : 0;
    return k;
  };
  while (in.header_got < kHeader) {
    if (rx_pos_ == rx_len_) {
      ssize_t k = fill();
      if (k <= 0) return static_cast<int>(k);
    }
    size_t take = std::min(kHeader - in.header_got, rx_len_ - rx_pos_);
    std::memcpy(in.header + in.header_got, rx_.data() + rx_pos_, take);
    rx_pos_ += take;
    in.header_got += take;
    if (in.header_got < kHeader) continue;
    uint32_t size;
    std::memcpy(&size, in.header, 4);
    if (size > kMaxFrame || in.header[5] || in.header[6] || in.header[7]) return -1;
    // The body grows with the bytes that arrive: a header alone never makes
    // this process hold the whole announced size.
    in.body.clear();
    in.body_got = 0;
  }
  uint32_t size;
  std::memcpy(&size, in.header, 4);
  while (in.body_got < size) {
    size_t need = size - in.body_got;
    if (rx_pos_ == rx_len_ && need < kReceivePiece) {
      ssize_t k = fill();
      if (k <= 0) return static_cast<int>(k);
    }
    if (in.body.size() == in.body_got) in.body.resize(in.body_got + std::min<size_t>(need, kReadPiece));
    size_t room = in.body.size() - in.body_got;
    if (rx_pos_ < rx_len_) {
      size_t take = std::min(room, rx_len_ - rx_pos_);
      std::memcpy(in.body.data() + in.body_got, rx_.data() + rx_pos_, take);
      rx_pos_ += take;
      in.body_got += take;
      continue;
    }
    ssize_t k = read_some(in.body.data() + in.body_got, room);
    if (k <= 0) return static_cast<int>(k);
    in.body_got += static_cast<size_t>(k);
  }
  return 1;
}

int Connection::ReadFrames(std::vector<Inbound>* frames, bool drain) {
  for (;;) {
    int got = ReadAvailable();
    if (got <= 0) return got;
    frames->emplace_back();
    std::swap(frames->back(), in_);
    // Bytes already received may hold more frames: the socket would not
    // say so.
    if (!drain && rx_pos_ == rx_len_) return got;
  }
}

void Connection::DispatchFrames(std::vector<Inbound>& frames, int got) {
  for (Inbound& f : frames) {
    uint32_t call_id;
    std::memcpy(&call_id, f.header + 8, 4);
    Dispatch(f.header[4], call_id, std::move(f.body));
  }
  if (got < 0) Fail();
}

void Connection::ReadLoop() {
  std::shared_ptr<Connection> self = shared_from_this();
  ProcessState& s = State();
  Waiter& me = Me();
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u32 = 0;
  bool ok = ep >= 0 && me.efd >= 0 && ::epoll_ctl(ep, EPOLL_CTL_ADD, me.efd, &ev) == 0;
  ev.events = EPOLLET;
  ev.data.u32 = 1;
  ok = ok && ::epoll_ctl(ep, EPOLL_CTL_ADD, fd_, &ev) == 0;
  if (!ok) {
    // Without its wait objects the connection cannot be read: it ends.
    if (ep >= 0) ::close(ep);
    Fail();
    return;
  }
  std::unique_lock<std::mutex> lock(s.mu);
  reader_waiter_ = &me;
  reader_epoll_ = ep;
  UpdateReader();
  bool waiting_turn = false;
  while (!dead_) {
    me.sleeping = true;
    lock.unlock();
    epoll_event events[2];
    int n = ::epoll_wait(ep, events, 2, -1);
    lock.lock();
    me.Settle();
    if (waiting_turn) {
      turn_waiters_.erase(std::remove(turn_waiters_.begin(), turn_waiters_.end(), &me), turn_waiters_.end());
      waiting_turn = false;
    } else if (n <= 0) {
      continue;
    }
    if (dead_ || !ReaderReads()) continue;  // arming again looks at the socket
    if (reading_) {
      // Another thread reads: what it leaves is read when its turn ends.
      turn_waiters_.push_back(&me);
      waiting_turn = true;
      continue;
    }
    reading_ = true;
    lock.unlock();
    std::vector<Inbound> frames;
    int got = ReadFrames(&frames, true);  // edge-triggered: to the end of what is there
    lock.lock();
    reading_ = false;
    for (Waiter* w : turn_waiters_) w->Wake();
    lock.unlock();
    DispatchFrames(frames, got);
    lock.lock();
  }
  // The connection may have ended while this thread waited for the turn.
  turn_waiters_.erase(std::remove(turn_waiters_.begin(), turn_waiters_.end(), &me), turn_waiters_.end());
  reader_waiter_ = nullptr;
  reader_epoll_ = -1;
  lock.unlock();
  ::close(ep);
}

void Connection::Fail() {
  ProcessState& s = State();
  std::vector<IUnknown*> release;
  // Not under send_mu_: a send blocked on a peer that reads nothing holds
  // it, and the shutdown is what makes that send give up.
  dead_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  {
    std::unique_lock<std::mutex> lock(s.mu);
    if (failed_) {
      AwaitEnd(lock);
      return;
    }
    failed_ = true;
    releasers_.push_back(GetCurrentThreadId());
    for (auto& [id, p] : s.pending)
      if (p->conn == this && !p->done) {
        p->done = true;
        p->transport = HV_RPC_E_CALL_FAILED;
        p->waiter->Wake();
      }
    for (auto& [oid, e] : exports_) release.push_back(e.identity);
    exports_.clear();
    export_ids_.clear();
    s.conns.erase(std::remove(s.conns.begin(), s.conns.end(), this), s.conns.end());
    if (reader_waiter_) reader_waiter_->Wake();
    for (Waiter* w : turn_waiters_) w->Wake();
  }
  if (accepted_) g_served_connections.fetch_sub(1);
  // What the dead peer held goes back, on the apartment when there is one
  // (at once when this is its thread).
  bool serving = IsServingThread();
  for (IUnknown* p : release)
    if (serving || !QueueToApartment([p] { p->Release(); })) p->Release();
  std::unique_lock<std::mutex> lock(s.mu);
  releasers_.erase(std::find(releasers_.begin(), releasers_.end(), GetCurrentThreadId()));
  ended_ = true;
  for (Waiter* w : end_waiters_) w->Wake();
  // A release of the peer's read before the end may still be running.
  AwaitEnd(lock);
}

void Connection::AwaitEnd(std::unique_lock<std::mutex>& lock) {
  Waiter& me = Me();
  DWORD self = GetCurrentThreadId();
  bool releasing = std::find(releasers_.begin(), releasers_.end(), self) != releasers_.end();
  bool serving = std::find(serving_.begin(), serving_.end(), self) != serving_.end();
  auto done = [&] {
    if (releasing) return ended_;
    return ended_ && releasers_.empty() && (serving || serving_.empty());
  };
  // The thread ending the connection cannot wait for its own release.
  if (done() || (releasing && !ended_) || me.efd < 0) return;
  end_waiters_.push_back(&me);
  Await(lock, me, done, [](std::vector<std::shared_ptr<Connection>>*) {}, IsServingThread());
  end_waiters_.erase(std::remove(end_waiters_.begin(), end_waiters_.end(), &me), end_waiters_.end());
}

void Connection::Dispatch(uint8_t type, uint32_t call_id, std::vector<uint8_t> body) {
  ProcessState& s = State();
  if (type == kReply) {
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.pending.find(call_id);
    if (it != s.pending.end() && it->second->conn == this && !it->second->done) {
      it->second->reply = std::move(body);
      it->second->done = true;
      it->second->waiter->Wake();
    }
    return;
  }
  if (type == kRelease) {
    Reader r(body.data(), body.size());
    uint64_t oid;
    uint32_t count;
    if (r.U64(&oid) && r.U32(&count)) ReleaseExport(oid, count);
    return;
  }
  if (type != kCall && type != kQuery && type != kCreate && type != kActive && type != kLock) return;
  std::shared_ptr<Connection> self = shared_from_this();
  auto task = [self, type, call_id, body = std::move(body)] { self->Serve(type, call_id, body); };
  if (QueueToApartment(task)) return;
  // Free-threaded: a thread per request, within the connection's limit.
  if (running_calls_.fetch_add(1) >= kMaxCallsPerConnection) {
    running_calls_.fetch_sub(1);
    Refuse(call_id, HV_RPC_E_SERVER_TOO_BUSY);
    return;
  }
  if (!StartDetached([task = std::move(task), self] {
        task();
        self->running_calls_.fetch_sub(1);
      })) {
    running_calls_.fetch_sub(1);
    Refuse(call_id, E_OUTOFMEMORY);
  }
}

void Connection::Refuse(uint32_t call_id, HRESULT hr) {
  Writer reply = NewFrame(kReply);
  std::memcpy(reply.bytes().data() + 8, &call_id, 4);
  reply.U32(static_cast<uint32_t>(hr));
  reply.U8(0);
  SendFrame(reply.bytes());
}

void Connection::Serve(uint8_t type, uint32_t call_id, const std::vector<uint8_t>& body) {
  // The connection's end waits for the requests still running (AwaitEnd).
  DWORD me = GetCurrentThreadId();
  {
    std::lock_guard<std::mutex> lock(State().mu);
    serving_.push_back(me);
  }
  // The entry goes however Run ends (an exception too): one left behind
  // would keep every later failed call of the connection waiting.
  struct Leave {
    Connection* conn;
    DWORD me;
    ~Leave() {
      std::lock_guard<std::mutex> lock(State().mu);
      conn->serving_.erase(std::find(conn->serving_.begin(), conn->serving_.end(), me));
      if (conn->failed_)
        for (Waiter* w : conn->end_waiters_) w->Wake();
    }
  } leave{this, me};
  Run(type, call_id, body);
}

void Connection::Run(uint8_t type, uint32_t call_id, const std::vector<uint8_t>& body) {
  Writer reply = NewFrame(kReply);
  std::memcpy(reply.bytes().data() + 8, &call_id, 4);
  size_t at = reply.bytes().size();
  reply.U32(0);
  Reader r(body.data(), body.size());
  HRESULT hr = E_UNEXPECTED;
  if (type == kCall) {
    hr = ServeCall(r, reply);
  } else {
    uint64_t oid = 0;
    GUID id{}, iid = IID_IUnknown;
    bool ok = type == kQuery    ? r.U64(&oid) && r.Guid(&iid)
              : type == kActive || type == kLock ? r.Guid(&id)
                                                 : r.Guid(&id) && r.Guid(&iid);
    IUnknown* obj = nullptr;
    if (!ok) {
      hr = RPC_E_INVALID_DATA;
    } else if (type == kQuery) {
      IUnknown* identity = Exported(oid);
      hr = identity ? identity->QueryInterface(iid, reinterpret_cast<void**>(&obj)) : RPC_E_DISCONNECTED;
      if (identity) identity->Release();
    } else if (type == kActive) {
      hr = ActiveObjectFor(id, &obj);
    } else if (type == kLock) {
      hr = LockFromClassObject(id, &obj);
    } else {
      hr = CreateFromClassObject(id, iid, &obj);
    }
    if (SUCCEEDED(hr)) {
      hr = WriteRef(reply, obj, iid);
      obj->Release();
    }
  }
  if (SUCCEEDED(hr) && reply.bytes().size() - kHeader > kMaxFrame) {
    hr = E_OUTOFMEMORY;
    SetErrorInfo(0, nullptr);
  }
  if (FAILED(hr)) {
    reply.bytes().resize(at + 4);
    WriteErrorInfo(reply);
  }
  std::memcpy(reply.bytes().data() + at, &hr, 4);
  SendFrame(reply.bytes());
}

HRESULT Connection::ServeCall(Reader& r, Writer& reply) {
  uint64_t oid;
  IID iid;
  uint16_t slot;
  if (!r.U64(&oid) || !r.Guid(&iid) || !r.U16(&slot)) return RPC_E_INVALID_DATA;
  const idl::InterfaceDesc* desc = FindInterface(iid);
  const idl::MemberDesc* m = MemberAtSlot(desc, slot);
  if (!m && (slot == kSlotGetIDsOfNames || slot == kSlotInvoke)) return ServeDispatch(oid, iid, slot, r, reply);
  if (!m || !m->thunk) return RPC_E_INVALID_DATA;
  IUnknown* identity = Exported(oid);
  if (!identity) return RPC_E_DISCONNECTED;
  IUnknown* itf = nullptr;
  HRESULT hr = identity->QueryInterface(iid, reinterpret_cast<void**>(&itf));
  identity->Release();
  if (FAILED(hr)) return hr;

  StubArgs args(*m);
  hr = args.Read(r, *this);
  if (SUCCEEDED(hr)) {
    SetErrorInfo(0, nullptr);
    hr = m->thunk(itf, args.args());
    if (SUCCEEDED(hr)) {
      HRESULT wh = args.Write(reply, *this);
      if (FAILED(wh)) hr = wh;
    }
  }
  itf->Release();
  return hr;
}

IUnknown* Connection::Exported(uint64_t oid) {
  std::lock_guard<std::mutex> lock(State().mu);
  auto it = exports_.find(oid);
  if (it == exports_.end()) return nullptr;
  it->second.identity->AddRef();
  return it->second.identity;
}

HRESULT Connection::ServeDispatch(uint64_t oid, REFIID iid, uint16_t slot, Reader& r, Writer& reply) {
  IUnknown* identity = Exported(oid);
  if (!identity) return RPC_E_DISCONNECTED;
  HRESULT hr = ServeDispatchCall(identity, iid, slot, r, reply, *this);
  identity->Release();
  return hr;
}

// ---- object references ---------------------------------------------------------------------------
// u8 kind (0 null, 1 an object of the sender, 2 an object of the receiver), u64 id; an object of
// the sender then its form (remote_dispatch.h).

HRESULT Connection::WriteRef(Writer& w, IUnknown* p, REFIID iid) {
  if (!p) {
    w.U8(0);
    return S_OK;
  }
  ProxyObject* po = ProxyOf(p);
  if (po && po->conn.get() == this) {
    w.U8(2);
    w.U64(po->oid);
    return S_OK;
  }
  // What the peer could not call is not exported.
  RefForm form = FormOf(p, iid);
  if (form == kFormNone) return E_NOINTERFACE;
  IUnknown* identity = nullptr;
  HRESULT hr = p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
  if (FAILED(hr)) return hr;
  uint64_t oid = 0;
  // The reference the export table does not take is released outside the
  // process lock: an object's Release may run any code.
  IUnknown* spare = nullptr;
  {
    std::unique_lock<std::mutex> lock(State().mu);
    if (dead_) {
      spare = identity;
    } else if (auto it = export_ids_.find(identity); it != export_ids_.end()) {
      oid = it->second;
      exports_[oid].refs++;
      spare = identity;
      identity = nullptr;
    } else {
      oid = next_oid_++;
      exports_[oid] = {identity, 1};
      export_ids_[identity] = oid;
      identity = nullptr;
    }
  }
  if (spare) spare->Release();
  if (identity) {
    // The call fails: what the peer held goes back first (see Call).
    std::unique_lock<std::mutex> lock(State().mu);
    AwaitEnd(lock);
    return HV_RPC_E_SERVER_UNAVAILABLE;
  }
  w.U8(1);
  w.U64(oid);
  w.U8(form);
  return S_OK;
}

void Connection::ReleaseExport(uint64_t oid, uint64_t count) {
  IUnknown* release = nullptr;
  {
    std::lock_guard<std::mutex> lock(State().mu);
    auto it = exports_.find(oid);
    if (it == exports_.end()) return;
    if (count >= it->second.refs) {
      release = it->second.identity;
      export_ids_.erase(release);
      exports_.erase(it);
      // The connection's end waits for this release too.
      releasers_.push_back(GetCurrentThreadId());
    } else {
      it->second.refs -= count;
    }
  }
  if (!release) return;
  if (!QueueToApartment([release] { release->Release(); })) release->Release();
  std::lock_guard<std::mutex> lock(State().mu);
  releasers_.erase(std::find(releasers_.begin(), releasers_.end(), GetCurrentThreadId()));
  for (Waiter* w : end_waiters_) w->Wake();
}

HRESULT Connection::ReadRef(Reader& r, REFIID iid, IUnknown** out) {
  *out = nullptr;
  uint8_t kind;
  uint64_t oid = 0;
  if (!r.U8(&kind) || kind > 2) return RPC_E_INVALID_DATA;
  if (kind == 0) return S_OK;
  if (!r.U64(&oid)) return RPC_E_INVALID_DATA;
  if (kind == 1) {
    uint8_t form;
    if (!r.U8(&form) || form > kFormDispatch) return RPC_E_INVALID_DATA;
    return ImportRef(oid, iid, static_cast<RefForm>(form), out);
  }
  IUnknown* identity = Exported(oid);
  if (!identity) return RPC_E_INVALID_DATA;
  HRESULT hr = identity->QueryInterface(iid, reinterpret_cast<void**>(out));
  identity->Release();
  return hr;
}

HRESULT Connection::ImportRef(uint64_t oid, REFIID iid, RefForm form, IUnknown** out) {
  *out = nullptr;
  const idl::InterfaceDesc* desc = nullptr;
  bool dispatch = false;
  if (!ImportableAs(form, iid, &desc, &dispatch)) {
    // The reference still counts at the peer: give it back.
    Writer w = NewFrame(kRelease);
    w.U64(oid);
    w.U32(1);
    SendOneWay(w);
    return E_NOINTERFACE;
  }
  std::lock_guard<std::mutex> lock(State().mu);
  ProxyObject*& po = imports_[oid];
  if (!po) {
    po = new ProxyObject;
    po->conn = shared_from_this();
    po->oid = oid;
  }
  po->remote_refs++;
  InterfaceProxy*& ip = po->itfs[iid];
  if (!ip) ip = new InterfaceProxy{ProxyVtable(iid, desc, dispatch), po, desc, iid};
  po->refs++;
  *out = reinterpret_cast<IUnknown*>(ip);
  return S_OK;
}

ULONG Connection::ReleaseProxy(ProxyObject* po) {
  uint32_t count;
  {
    std::lock_guard<std::mutex> lock(State().mu);
    // Atomic still: a holder of another reference may release it lock-free.
    ULONG n = --po->refs;
    if (n) return n;
    auto it = imports_.find(po->oid);
    if (it != imports_.end() && it->second == po) imports_.erase(it);
    count = po->remote_refs;
  }
  Writer w = NewFrame(kRelease);
  w.U64(po->oid);
  w.U32(count);
  SendOneWay(w);
  for (auto& [iid, ip] : po->itfs) delete ip;
  delete po;
  return 0;
}

const idl::MemberDesc* MemberAtSlot(const idl::InterfaceDesc* desc, uint16_t slot) {
  for (; desc; desc = desc->base)
    for (uint32_t i = 0; i < desc->member_count; ++i)
      if (desc->members[i].vtbl_slot == slot) return &desc->members[i];
  return nullptr;
}

}  // namespace hv::rpc
