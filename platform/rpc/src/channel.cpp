// Connections, object tables, the stub side of calls and the apartment
// queue (channel.h).
#include "channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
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
namespace {

struct Pending {
  bool done = false;
  HRESULT transport = S_OK;
  std::vector<uint8_t> reply;
  DWORD thread = 0;
  Connection* conn = nullptr;
};

struct ProcessState {
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint32_t, Pending*> pending;
  uint32_t next_call = 1;
  std::deque<std::function<void()>> queue;
  DWORD serving_thread = 0;
  bool quit = false;
  int exit_code = 0;
};

// Never destroyed: reader threads may outlive static destruction.
ProcessState& State() {
  static ProcessState* s = new ProcessState;
  return *s;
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

bool ReadAll(int fd, uint8_t* p, size_t n) {
  while (n) {
    ssize_t k = ::recv(fd, p, n, 0);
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

}  // namespace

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
void NotifyAll() { State().cv.notify_all(); }

bool IsServingThread() {
  ProcessState& s = State();
  return s.serving_thread && s.serving_thread == GetCurrentThreadId();
}

bool QueueToApartment(std::function<void()> task) {
  ProcessState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.serving_thread) return false;
  s.queue.push_back(std::move(task));
  s.cv.notify_all();
  return true;
}

bool DrainApartment(std::unique_lock<std::mutex>& lock) {
  ProcessState& s = State();
  bool ran = false;
  while (!s.queue.empty()) {
    std::function<void()> task = std::move(s.queue.front());
    s.queue.pop_front();
    lock.unlock();
    task();
    lock.lock();
    ran = true;
  }
  return ran;
}

void BecomeServingThread() {
  ProcessState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.serving_thread) return;
  s.serving_thread = GetCurrentThreadId();
  s.quit = false;
}

int RunApartment() {
  BecomeServingThread();
  ProcessState& s = State();
  std::unique_lock<std::mutex> lock(s.mu);
  while (!s.quit) {
    if (!DrainApartment(lock) && !s.quit) s.cv.wait(lock);
  }
  s.serving_thread = 0;
  return s.exit_code;
}

void QuitApartment(int exit_code) {
  ProcessState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  s.quit = true;
  s.exit_code = exit_code;
  s.cv.notify_all();
}

void CancelCallsOfThread(DWORD thread_id) {
  ProcessState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  for (auto& [id, p] : s.pending)
    if (p->thread == thread_id && !p->done) {
      p->done = true;
      p->transport = RPC_E_CALL_CANCELED;
    }
  s.cv.notify_all();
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

std::shared_ptr<Connection> Connection::Start(int fd) {
  std::shared_ptr<Connection> c(new Connection(fd));
  if (!StartDetached([c] { c->ReadLoop(); })) return nullptr;
  return c;
}

std::shared_ptr<Connection> Connection::Accept(int fd) {
  if (g_served_connections.fetch_add(1) >= kMaxServedConnections) {
    g_served_connections.fetch_sub(1);
    ::close(fd);
    return nullptr;
  }
  std::shared_ptr<Connection> c(new Connection(fd));
  c->accepted_ = true;
  if (!StartDetached([c] { c->ReadLoop(); })) {
    g_served_connections.fetch_sub(1);
    return nullptr;
  }
  return c;
}

Connection::~Connection() { ::close(fd_); }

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
  std::lock_guard<std::mutex> lock(send_mu_);
  if (dead_) return false;
  return WriteAll(fd_, bytes.data(), bytes.size());
}

void Connection::SendOneWay(Writer& payload) { SendFrame(payload.bytes()); }

HRESULT Connection::Call(FrameType type, Writer& payload, std::vector<uint8_t>* reply) {
  reply->clear();
  // The peer would take a larger frame for a broken connection.
  if (payload.bytes().size() - kHeader > kMaxFrame) return E_OUTOFMEMORY;
  ProcessState& s = State();
  Pending p;
  p.thread = GetCurrentThreadId();
  p.conn = this;
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (dead_) return HV_RPC_E_SERVER_UNAVAILABLE;
    id = s.next_call++;
    if (!id) id = s.next_call++;
    s.pending[id] = &p;
  }
  std::vector<uint8_t>& bytes = payload.bytes();
  bytes[4] = type;
  std::memcpy(bytes.data() + 8, &id, 4);
  bool sent = SendFrame(bytes);
  std::unique_lock<std::mutex> lock(s.mu);
  if (!sent && !p.done) {
    p.done = true;
    p.transport = HV_RPC_E_SERVER_UNAVAILABLE;
  }
  bool serving = IsServingThread();
  while (!p.done) {
    if (serving && DrainApartment(lock)) continue;
    s.cv.wait(lock);
  }
  s.pending.erase(id);
  if (FAILED(p.transport)) return p.transport;
  if (p.reply.size() < 4) return RPC_E_INVALID_DATA;
  HRESULT hr;
  std::memcpy(&hr, p.reply.data(), 4);
  reply->assign(p.reply.begin() + 4, p.reply.end());
  return hr;
}

void Connection::ReadLoop() {
  std::shared_ptr<Connection> self = shared_from_this();
  for (;;) {
    uint8_t header[kHeader];
    if (!ReadAll(fd_, header, kHeader)) break;
    uint32_t size, call_id;
    std::memcpy(&size, header, 4);
    std::memcpy(&call_id, header + 8, 4);
    if (size > kMaxFrame || header[5] || header[6] || header[7]) break;
    // The body grows with the bytes that arrive: a header alone never makes
    // this process hold the whole announced size.
    std::vector<uint8_t> body;
    bool whole = true;
    for (size_t got = 0; got < size;) {
      size_t piece = std::min<size_t>(size - got, kReadPiece);
      body.resize(got + piece);
      if (!ReadAll(fd_, body.data() + got, piece)) {
        whole = false;
        break;
      }
      got += piece;
    }
    if (!whole) break;
    Dispatch(header[4], call_id, std::move(body));
  }
  Fail();
}

void Connection::Fail() {
  ProcessState& s = State();
  std::vector<IUnknown*> release;
  {
    std::lock_guard<std::mutex> send_lock(send_mu_);
    dead_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }
  {
    std::lock_guard<std::mutex> lock(s.mu);
    for (auto& [id, p] : s.pending)
      if (p->conn == this && !p->done) {
        p->done = true;
        p->transport = HV_RPC_E_CALL_FAILED;
      }
    for (auto& [oid, e] : exports_) release.push_back(e.identity);
    exports_.clear();
    export_ids_.clear();
    s.cv.notify_all();
  }
  if (accepted_) g_served_connections.fetch_sub(1);
  // What the dead peer held goes back, on the apartment when there is one.
  for (IUnknown* p : release)
    if (!QueueToApartment([p] { p->Release(); })) p->Release();
}

void Connection::Dispatch(uint8_t type, uint32_t call_id, std::vector<uint8_t> body) {
  ProcessState& s = State();
  if (type == kReply) {
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.pending.find(call_id);
    if (it != s.pending.end() && it->second->conn == this && !it->second->done) {
      it->second->reply = std::move(body);
      it->second->done = true;
      s.cv.notify_all();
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
  uint64_t oid;
  {
    std::lock_guard<std::mutex> lock(State().mu);
    if (dead_) {
      identity->Release();
      return HV_RPC_E_SERVER_UNAVAILABLE;
    }
    auto it = export_ids_.find(identity);
    if (it != export_ids_.end()) {
      oid = it->second;
      exports_[oid].refs++;
      identity->Release();
    } else {
      oid = next_oid_++;
      exports_[oid] = {identity, 1};
      export_ids_[identity] = oid;
    }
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
    } else {
      it->second.refs -= count;
    }
  }
  if (release && !QueueToApartment([release] { release->Release(); })) release->Release();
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

void Connection::ProxyFinalRelease(ProxyObject* po) {
  uint32_t count;
  {
    std::lock_guard<std::mutex> lock(State().mu);
    // A reference may have arrived for it meanwhile.
    if (po->refs.load() != 0) return;
    imports_.erase(po->oid);
    count = po->remote_refs;
  }
  Writer w = NewFrame(kRelease);
  w.U64(po->oid);
  w.U32(count);
  SendOneWay(w);
  for (auto& [iid, ip] : po->itfs) delete ip;
  delete po;
}

const idl::MemberDesc* MemberAtSlot(const idl::InterfaceDesc* desc, uint16_t slot) {
  for (; desc; desc = desc->base)
    for (uint32_t i = 0; i < desc->member_count; ++i)
      if (desc->members[i].vtbl_slot == slot) return &desc->members[i];
  return nullptr;
}

}  // namespace hv::rpc
