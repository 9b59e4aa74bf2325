// One connection between two processes and the objects that cross it.
//
// Frames (both directions on one Unix-domain stream socket): a 12-byte
// header {u32 payload size, u8 type, 3 zero bytes, u32 call id} and the
// payload.  A request carries a call id the reply repeats; releases have
// none.  Each side keeps a table of the objects it exported over this
// connection (object id -> identity, references the peer holds) and of the
// proxies it holds for the peer's objects; when the connection ends, each
// side releases what the other held and fails the calls still waiting.
//
// Threads and reading: a caller waiting for its reply reads the socket
// itself, and the serving thread (in RunApartment) reads the sockets of all
// connections while it is idle or waits for a nested call, so that a round
// trip wakes no thread but the two that take part.  Each connection also has
// a reader thread of its own, which reads only while nobody else does (no
// call waits on the connection and the serving thread does not read it; also
// while a large frame goes out, so that two processes sending large frames
// to each other never both stop reading).  Reading is shared: whoever holds
// the connection's reading turn reads what the socket has without waiting
// (a frame read in part stays for the next reader) and dispatches whole
// frames: a reply to its caller, a request to the apartment's queue or, in a
// process without a serving apartment, to a thread of its own (free-threaded),
// so that a nested call can always be served while another waits.  Each
// thread sleeps on a wait object of its own (an eventfd, polled beside the
// sockets it reads), woken only when something it waits for changes; all
// state is under one process lock.
//
// Limits: a process serves at most kMaxServedConnections connections it
// accepted (more are closed as they arrive), and runs at most
// kMaxCallsPerConnection requests of one connection on threads of their own
// at once (more are answered RPC_S_SERVER_TOO_BUSY at once).  When the
// system refuses a thread, the connection it was for is dropped, or the
// request it was for is answered E_OUTOFMEMORY: the process goes on.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hvrpc.h"
#include "hvtypeinfo.h"
#include "remote_dispatch.h"
#include "wire.h"

namespace hv::rpc {

enum FrameType : uint8_t {
  kCall = 1,     // u64 object, IID, u16 slot, in-arguments
  kReply = 2,    // HRESULT, then out-values or the error object
  kRelease = 3,  // u64 object, u32 count
  kQuery = 4,    // u64 object, IID -> reference
  kCreate = 5,   // CLSID, IID -> reference (the class object's CreateInstance)
  kActive = 6,   // CLSID -> reference (the running object registered for the class)
  kLock = 7,     // CLSID -> reference (a server lock, held as long as the reference)
};

constexpr uint32_t kMaxFrame = 256u << 20;
constexpr size_t kMaxServedConnections = 64;
constexpr size_t kMaxCallsPerConnection = 32;

// Starts `body` on a detached thread; false when the system refuses one.
bool StartDetached(std::function<void()> body);
// For tests: the next `count` thread starts of this layer fail as when the
// system refuses a thread.
void FailThreadStartsForTesting(int count);

class Connection;
// A thread's wait object (channel.cpp).
struct Waiter;

// The proxies of one remote object: one identity, one reference count.
struct ProxyObject;

// A proxy interface: the vtable pointer (trampolines for the members,
// local IUnknown and IDispatch), its object and what it marshals.
struct InterfaceProxy {
  const void* const* vtbl;
  ProxyObject* owner;
  const idl::InterfaceDesc* desc;  // null for IUnknown, IDispatch and undescribed dispatch-only interfaces
  IID iid;
};

struct ProxyObject {
  std::shared_ptr<Connection> conn;
  uint64_t oid;
  std::atomic<ULONG> refs{0};
  uint32_t remote_refs = 0;  // references the peer counts for us (under the process lock)
  std::map<IID, InterfaceProxy*, bool (*)(const IID&, const IID&)> itfs{[](const IID& a, const IID& b) {
    return std::memcmp(&a, &b, sizeof(IID)) < 0;
  }};
};

struct Export {
  IUnknown* identity;
  uint64_t refs;
};

class Connection : public std::enable_shared_from_this<Connection>, public RefCodec {
 public:
  // Takes ownership of the connected socket and starts the reader; null
  // (the socket closed) when no thread can be started for it.
  static std::shared_ptr<Connection> Start(int fd);
  // Start for a connection this process accepted: also null (the socket
  // closed) when kMaxServedConnections of them are open.
  static std::shared_ptr<Connection> Accept(int fd);
  ~Connection() override;

  bool dead() const { return dead_.load(); }
  // The process at the other end (its credentials at connection time);
  // 0 when the socket cannot tell.
  DWORD PeerProcessId() const;

  // Sends a request and waits for its reply (serving the apartment's
  // queue meanwhile when the caller is the serving thread).  On success
  // *reply is the reply payload after the HRESULT, and the HRESULT is
  // returned; transport failures give the RPC codes.
  HRESULT Call(FrameType type, Writer& payload, std::vector<uint8_t>* reply);
  // The frame must start with the reserved header (see NewFrame).
  void SendOneWay(Writer& payload);
  static Writer NewFrame(FrameType type);

  // RefCodec
  HRESULT WriteRef(Writer& w, IUnknown* p, REFIID iid) override;
  HRESULT ReadRef(Reader& r, REFIID iid, IUnknown** out) override;

  // A proxy for `oid` and interface `iid` exported in `form`, taking
  // over one remote reference; *out holds one local reference.
  HRESULT ImportRef(uint64_t oid, REFIID iid, RefForm form, IUnknown** out);
  // A release of `po` that may be its last, under the process lock: at
  // zero the proxy leaves the import table, its references go back to the
  // peer and it is freed (outside the lock).  Returns the count left.  No
  // Release that runs under the process lock may reach a proxy's zero.
  ULONG ReleaseProxy(ProxyObject* po);

 private:
  friend int RunApartment();  // the serving thread reads the connections

  // The frame being read: whoever reads next goes on with it.
  struct Inbound {
    uint8_t header[12] = {};
    size_t header_got = 0;
    std::vector<uint8_t> body;
    size_t body_got = 0;
  };

  explicit Connection(int fd) : fd_(fd) {}
  static std::shared_ptr<Connection> Launch(int fd, bool accepted);
  void ReadLoop();
  // Waits (holding `lock` on the process lock) until done(): meanwhile reads
  // the connections `to_read` lists each round, and, for the serving thread
  // (`serve`), runs the apartment's queue.
  static void Await(std::unique_lock<std::mutex>& lock, Waiter& me, const std::function<bool()>& done,
                    const std::function<void(std::vector<std::shared_ptr<Connection>>*)>& to_read, bool serve);
  // What the socket has, without waiting: 1 a whole frame is in in_, 0 not
  // yet, -1 the connection ended or sent a bad header.  Only the holder of
  // the reading turn calls it (and ReadFrames).
  int ReadAvailable();
  // The whole frames that can be read now (`drain`: until the socket has no
  // more), and the last ReadAvailable result.
  int ReadFrames(std::vector<Inbound>* frames, bool drain);
  // Dispatches them in order; a connection that ended (got < 0) fails.
  void DispatchFrames(std::vector<Inbound>& frames, int got);
  // Whether the dedicated reader reads (under the process lock), and
  // telling it so when that changes: its epoll set then holds the socket or
  // not, so a reply read by its caller never wakes it.
  bool ReaderReads() const;
  void UpdateReader();
  void Dispatch(uint8_t type, uint32_t call_id, std::vector<uint8_t> body);
  void Serve(uint8_t type, uint32_t call_id, const std::vector<uint8_t>& body);
  // Serve's work: runs the request and sends its reply.
  void Run(uint8_t type, uint32_t call_id, const std::vector<uint8_t>& body);
  // Ends the connection: fails the waiting calls and releases what the
  // peer held.  Returns once that release is done, also when another
  // thread ended it (see AwaitEnd).
  void Fail();
  // Waits (holding `lock` on the process lock) until the connection's end
  // has released the exports, no other thread is releasing one of them and
  // no request of the connection still runs (its callee may be an object a
  // failed call passed, which the caller frees once the call returns).  A
  // thread releasing an export itself only waits for the end (unless it
  // ends the connection itself); one running a request of the connection
  // does not wait for the requests.
  void AwaitEnd(std::unique_lock<std::mutex>& lock);
  bool SendFrame(std::vector<uint8_t>& bytes);
  // Answers request `call_id` with `hr` and no error object, unserved.
  void Refuse(uint32_t call_id, HRESULT hr);
  HRESULT ServeCall(Reader& r, Writer& reply);
  // IDispatch's calls on a dispatch-only reference (remote_dispatch.h).
  HRESULT ServeDispatch(uint64_t oid, REFIID iid, uint16_t slot, Reader& r, Writer& reply);
  // The identity exported as `oid` (AddRef'd), or null.
  IUnknown* Exported(uint64_t oid);
  void ReleaseExport(uint64_t oid, uint64_t count);

  int fd_;
  bool accepted_ = false;  // counts against kMaxServedConnections until it ends
  std::atomic<bool> dead_{false};
  std::atomic<size_t> running_calls_{0};  // requests on threads of their own
  std::mutex send_mu_;
  // The reading turn's: the frame so far, and received bytes not used yet.
  Inbound in_;
  std::vector<uint8_t> rx_;
  size_t rx_pos_ = 0, rx_len_ = 0;
  // Under the process lock:
  bool failed_ = false;                // Fail() ran
  bool ended_ = false;                 // and released what the peer held
  std::vector<DWORD> releasers_;       // threads releasing exports (the end's, a peer's release) meanwhile
  std::vector<Waiter*> end_waiters_;   // threads waiting for the end and those releases
  std::vector<DWORD> serving_;         // threads running a request of this connection (one entry a request)
  bool reading_ = false;               // a thread holds the reading turn
  unsigned callers_ = 0;               // calls waiting for replies here, which read themselves
  unsigned big_sends_ = 0;             // large frames going out
  bool pumped_ = false;                // the serving thread reads this connection
  Waiter* reader_waiter_ = nullptr;    // the dedicated reader's
  int reader_epoll_ = -1;              // the dedicated reader's epoll set (its waiter, the socket)
  bool reader_armed_ = false;          // the socket is in it for reading
  std::vector<Waiter*> turn_waiters_;  // threads waiting for the reading turn
  std::map<uint64_t, Export> exports_;
  std::map<IUnknown*, uint64_t> export_ids_;
  std::map<uint64_t, ProxyObject*> imports_;
  uint64_t next_oid_ = 1;
};

// The process lock (object tables, calls, the apartment's queue).
std::mutex& ProcessLock();

// Whether incoming requests go to the serving apartment; queues one.
bool QueueToApartment(std::function<void()> task);
bool IsServingThread();
// Makes the calling thread the one that serves requests (once).
void BecomeServingThread();

// The proxy vtable for an interface (built once per description and
// kind); `dispatch_only`: IDispatch's calls cross (remote_dispatch.h).
const void* const* ProxyVtable(const IID& iid, const idl::InterfaceDesc* desc, bool dispatch_only);
// The identity of a proxy (its ProxyObject), or null for a local object.
ProxyObject* ProxyOf(IUnknown* p);

// The class objects this process registered (local_server.cpp).
HRESULT CreateFromClassObject(REFCLSID clsid, REFIID iid, IUnknown** out);
// The running object this process registered for `clsid` (AddRef'd), or
// MK_E_UNAVAILABLE.
HRESULT ActiveObjectFor(REFCLSID clsid, IUnknown** out);
// A lock on this process taken through the class object of `clsid`
// (IClassFactory::LockServer), released with the object.
HRESULT LockFromClassObject(REFCLSID clsid, IUnknown** out);
// For tests: the threads of this process waiting for another's activation
// of the same class to end before they make their own.
size_t ActivationsWaitingForTesting();

// Member `slot` of `desc` or its project bases, or null.
const idl::MemberDesc* MemberAtSlot(const idl::InterfaceDesc* desc, uint16_t slot);

// Error objects cross as: u8 present, then GUID, source, description,
// help file, u32 help context.
void WriteErrorInfo(Writer& w);
HRESULT ReadErrorInfo(Reader& r);

}  // namespace hv::rpc
