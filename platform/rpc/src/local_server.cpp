// Class objects of local servers, their endpoints, and the activation of
// a local server from a client (hvlocalserver.h, hvrpc.h).
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "channel.h"
#include "hvguid.h"
#include "hvlocalserver.h"
#include "hvregtext.h"
#include "hvruntime_dir.h"
#include "hvunix_socket.h"
#include "hvutf16.h"
#include "objbase.h"
#include "oleauto_activeobject.h"
#include "winbase.h"

extern char** environ;

namespace hv::rpc {
namespace {

struct Registration {
  CLSID clsid;
  IUnknown* object;
  int listen_fd;
  // The endpoint's path, kept so that revoking it later does not make the
  // runtime directory again (the caller may have removed it meanwhile).
  std::string path;
};

struct ServerState {
  std::mutex mu;
  std::map<DWORD, Registration> classes;
  DWORD next_cookie = 1;
  ULONG process_refs = 0;
  // The running objects this process registered.
  std::map<DWORD, Registration> active;
  // Client side: one connection per endpoint while it lives, with the
  // process id of the server at its other end.  A server that refused as
  // ending (or whose connection broke) is `ending`: activation no longer
  // uses its connection and waits that process out, as one whose
  // connection died.
  struct Cached {
    std::shared_ptr<Connection> conn;
    pid_t pid = 0;
    bool ending = false;
  };
  std::map<std::string, Cached> connections;
  // Client side: the server locks this process took (LockServer(TRUE)),
  // by class, each a reference to the lock object of the server.
  std::vector<std::pair<CLSID, IUnknown*>> locks;
  // Client side: per endpoint, its activations, made one at a time
  // (ActivationOf).
  struct Activation {
    std::mutex one;          // held by the activation under way
    uint64_t ended = 0;      // activations ended so far (under ServerState::mu)
    HRESULT last = S_OK;     // the answer of the last one (under ServerState::mu)
  };
  std::map<std::string, std::unique_ptr<Activation>> activations;
  size_t activations_waiting = 0;  // threads waiting for their turn
};

ServerState& Server() {
  static ServerState* s = new ServerState;
  return *s;
}

std::string Narrow(const std::wstring& w) {
  std::string s;
  for (wchar_t c : w) s.push_back(static_cast<char>(c));
  return s;
}

std::string EndpointPath(REFCLSID clsid, const char* sub = "com") {
  std::string dir = RuntimeSubdirectory(sub);
  if (dir.empty()) return {};
  return dir + "/" + Narrow(FormatGuid(clsid));
}

bool SameUser(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

pid_t PeerPid(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? cred.pid : 0;
}

void AcceptLoop(int listen_fd) {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // The registration was revoked (the socket shut down): the endpoint
      // is closed here, where no accept can still be using its number.
      ::close(listen_fd);
      return;
    }
    if (!SameUser(fd)) {
      ::close(fd);
      continue;
    }
    // Beyond the limit, or without a thread for it, the connection is
    // closed: its client's calls fail, the server goes on.
    Connection::Accept(fd);
  }
}

int Listen(const std::string& path, DWORD* error) {
  *error = 0;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return -1;
  }
  // A leftover endpoint of a program that died is replaced.
  ::unlink(path.c_str());
  if (BindUnixSocket(fd, path) != 0 || ::listen(fd, 64) != 0) {
    *error = errno == ENAMETOOLONG ? ERROR_FILENAME_EXCED_RANGE : ERROR_ACCESS_DENIED;
    ::close(fd);
    return -1;
  }
  return fd;
}

// An endpoint no accept loop serves.
void CloseEndpoint(const std::string& path, int fd) {
  ::unlink(path.c_str());
  ::close(fd);
}

int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (ConnectUnixSocket(fd, path) != 0 || !SameUser(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The program of a LocalServer32 value: a path, quoted or not; what
// follows a quoted path is ignored.
std::string ServerProgram(const std::wstring& value) {
  std::wstring v = value;
  if (!v.empty() && v[0] == L'"') {
    size_t end = v.find(L'"', 1);
    v = v.substr(1, end == std::wstring::npos ? std::wstring::npos : end - 1);
  }
  return Narrow(v);
}

bool Spawn(const std::string& program) {
  std::string arg = "-Embedding";
  char* argv[] = {const_cast<char*>(program.c_str()), arg.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  // The server outlives nobody's wait: reap it when it ends (without a
  // thread for that it stays a zombie until this process ends).
  StartDetached([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return true;
}

// Sends a request answered by an object reference: *out holds it (null on
// failure, when the thread's error object is the peer's).
HRESULT RequestRef(Connection& conn, FrameType type, Writer& w, REFIID iid, IUnknown** out) {
  *out = nullptr;
  std::vector<uint8_t> reply;
  HRESULT hr = conn.Call(type, w, &reply);
  Reader r(reply.data(), reply.size());
  if (FAILED(hr)) {
    ReadErrorInfo(r);
    return hr;
  }
  return conn.ReadRef(r, iid, out);
}

// A heap object of this layer that answers IUnknown and `Itf` alone and
// deletes itself (as `Derived`) with its last reference.
template <class Derived, class Itf>
class SingleInterfaceObject : public Itf {
 public:
  explicit SingleInterfaceObject(REFIID iid) : iid_(iid) {}
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (iid != IID_IUnknown && iid != iid_) return E_NOINTERFACE;
    AddRef();
    *ppv = static_cast<Itf*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (!n) delete static_cast<Derived*>(this);
    return n;
  }

 private:
  const IID iid_;
  std::atomic<ULONG> refs_{1};
};

HRESULT ServerConnection(const std::string& path, const std::wstring& program, std::shared_ptr<Connection>* conn);
void DropConnection(const std::string& path, const Connection* conn);

// The answers of a server that is ending: it has withdrawn its classes
// (or its class object refuses) until its process ends, or its connection
// broke as it ended.
bool ServerEnding(HRESULT hr) {
  return hr == CO_E_SERVER_STOPPING || hr == HV_RPC_E_SERVER_UNAVAILABLE || hr == HV_RPC_E_CALL_FAILED;
}

// The client's stand-in for a local server's class object.  A creation or
// a lock that meets an ending server is made once more, on a new server:
// the ending one's connection is dropped, its process waited out and a new
// one connected or started, which this stand-in then keeps using.
class ClassFactoryProxy final : public SingleInterfaceObject<ClassFactoryProxy, IClassFactory> {
 public:
  ClassFactoryProxy(std::shared_ptr<Connection> c, REFCLSID clsid, std::string path, std::wstring program)
      : SingleInterfaceObject(IID_IClassFactory),
        conn_(std::move(c)),
        clsid_(clsid),
        path_(std::move(path)),
        program_(std::move(program)) {}
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return OnServer([&](Connection& conn) {
      Writer w = Connection::NewFrame(kCreate);
      w.Guid(clsid_);
      w.Guid(iid);
      return RequestRef(conn, kCreate, w, iid, reinterpret_cast<IUnknown**>(ppv));
    });
  }
  // A lock is an object of the server, held here by class: the server's
  // module counts it until LockServer(FALSE) releases it, or until this
  // process's connection ends.  An unlock without a lock does nothing.
  HRESULT LockServer(BOOL lock) override {
    ServerState& s = Server();
    if (!lock) {
      IUnknown* held = nullptr;
      {
        std::lock_guard<std::mutex> guard(s.mu);
        for (size_t i = s.locks.size(); i-- > 0;)
          if (s.locks[i].first == clsid_) {
            held = s.locks[i].second;
            s.locks.erase(s.locks.begin() + static_cast<long>(i));
            break;
          }
      }
      if (held) held->Release();
      return S_OK;
    }
    IUnknown* held = nullptr;
    HRESULT hr = OnServer([&](Connection& conn) {
      Writer w = Connection::NewFrame(kLock);
      w.Guid(clsid_);
      return RequestRef(conn, kLock, w, IID_IUnknown, &held);
    });
    if (FAILED(hr)) return hr;
    if (!held) return RPC_E_INVALID_DATA;
    std::lock_guard<std::mutex> guard(s.mu);
    s.locks.emplace_back(clsid_, held);
    return S_OK;
  }

 private:
  std::shared_ptr<Connection> Current() {
    std::lock_guard<std::mutex> guard(mu_);
    return conn_;
  }
  // `request(connection)` to the class's server; when that server is
  // ending, made once more on a new one (its connection dropped, its
  // process waited out, a new one connected or started), which this
  // stand-in keeps using.
  template <class Request>
  HRESULT OnServer(Request&& request) {
    std::shared_ptr<Connection> conn = Current();
    HRESULT hr = request(*conn);
    // The rpc codes say the server is ending only when they are the
    // connection's own; from a live server they are its answer (a call it
    // made to another server failed), and it goes on serving.
    if (!ServerEnding(hr) || (hr != CO_E_SERVER_STOPPING && !conn->dead())) return hr;
    DropConnection(path_, conn.get());
    HRESULT started = ServerConnection(path_, program_, &conn);
    if (FAILED(started)) return started;
    {
      std::lock_guard<std::mutex> guard(mu_);
      conn_ = conn;
    }
    return request(*conn);
  }

  std::mutex mu_;
  std::shared_ptr<Connection> conn_;  // under mu_
  const CLSID clsid_;
  const std::string path_;
  const std::wstring program_;  // the class's LocalServer32 value
};

// The server side of a client's lock: LockServer(TRUE) on the class object
// when made, LockServer(FALSE) when the last reference goes (on the serving
// thread, as every release of an export).
class ServerLock final : public SingleInterfaceObject<ServerLock, IUnknown> {
 public:
  explicit ServerLock(IClassFactory* factory) : SingleInterfaceObject(IID_IUnknown), factory_(factory) {
    factory_->LockServer(TRUE);
  }

 private:
  friend class SingleInterfaceObject<ServerLock, IUnknown>;
  ~ServerLock() {
    factory_->LockServer(FALSE);
    factory_->Release();
  }
  IClassFactory* factory_;
};

// The class factory registered for `clsid` in this process.
HRESULT RegisteredFactory(REFCLSID clsid, IClassFactory** factory) {
  *factory = nullptr;
  IUnknown* object = nullptr;
  {
    ServerState& s = Server();
    std::lock_guard<std::mutex> lock(s.mu);
    for (auto& [cookie, reg] : s.classes)
      if (reg.clsid == clsid) {
        object = reg.object;
        object->AddRef();
        break;
      }
  }
  if (!object) return CO_E_SERVER_STOPPING;
  HRESULT hr = object->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(factory));
  object->Release();
  if (FAILED(hr)) *factory = nullptr;
  return hr;
}

}  // namespace

HRESULT CreateFromClassObject(REFCLSID clsid, REFIID iid, IUnknown** out) {
  *out = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = RegisteredFactory(clsid, &factory);
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(nullptr, iid, reinterpret_cast<void**>(out));
  factory->Release();
  if (FAILED(hr)) *out = nullptr;
  return hr;
}

HRESULT LockFromClassObject(REFCLSID clsid, IUnknown** out) {
  *out = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = RegisteredFactory(clsid, &factory);
  if (FAILED(hr)) return hr;
  *out = new ServerLock(factory);  // takes the factory's reference
  return S_OK;
}

// The live connection to `path` this process holds, or null; *pid is the
// process id of the server at its other end, or, without one, of the
// server whose connection died or that is ending (0 if none).
std::shared_ptr<Connection> CachedConnection(const std::string& path, pid_t* pid) {
  ServerState& s = Server();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.connections.find(path);
  *pid = it != s.connections.end() ? it->second.pid : 0;
  if (it != s.connections.end() && !it->second.ending && !it->second.conn->dead()) return it->second.conn;
  return nullptr;
}

void CacheConnection(const std::string& path, std::shared_ptr<Connection> conn, pid_t pid) {
  ServerState& s = Server();
  std::lock_guard<std::mutex> lock(s.mu);
  s.connections[path] = ServerState::Cached{std::move(conn), pid, false};
}

namespace {

// The activations of the class whose endpoint is `path`.
ServerState::Activation& ActivationOf(const std::string& path) {
  ServerState& s = Server();
  std::lock_guard<std::mutex> lock(s.mu);
  std::unique_ptr<ServerState::Activation>& one = s.activations[path];
  if (!one) one = std::make_unique<ServerState::Activation>();
  return *one;
}

// Takes `conn`, when it is still the cached connection to `path`, out of
// use for activation: its server is ending.  (One cached since, of a new
// server, stays.)
void DropConnection(const std::string& path, const Connection* conn) {
  ServerState& s = Server();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.connections.find(path);
  if (it != s.connections.end() && it->second.conn.get() == conn) it->second.ending = true;
}

}  // namespace

// Watches a process for its end, on the process's clock (hvclock.h): its
// waits end when the process has ended (whether or not its parent has
// reaped it yet) or when their time is up.
class ProcessEnd {
 public:
  explicit ProcessEnd(pid_t pid)
      : process_(pid > 0 ? OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)) : nullptr) {
    // A process that is gone has no handle (ERROR_INVALID_PARAMETER), nor
    // has one of another user, which is not the server any more (its id
    // was taken again); one that could not be opened otherwise (out of
    // descriptors) may still run and is looked for by its id instead.
    if (!process_ && pid > 0) {
      const DWORD error = GetLastError();
      if (error != ERROR_INVALID_PARAMETER && error != ERROR_ACCESS_DENIED) pid_ = pid;
    }
  }
  ~ProcessEnd() {
    if (process_) CloseHandle(process_);
  }
  ProcessEnd(const ProcessEnd&) = delete;
  ProcessEnd& operator=(const ProcessEnd&) = delete;
  // Waits up to `ms` for the end (the whole `ms` without a process, which
  // counts as ended): whether the process has ended.
  bool Wait(DWORD ms) {
    if (!process_) {
      if (ms) Sleep(ms);
      return pid_ <= 0 || ::kill(pid_, 0) != 0;
    }
    return WaitForSingleObject(process_, ms) == WAIT_OBJECT_0;
  }

 private:
  HANDLE process_;
  pid_t pid_ = 0;  // without a handle: a process that may still run
};

// A connection to the server serving `path`, or -1 when none answers.  A
// server whose connection died, or that refused as ending, may still hold
// its endpoint open while it ends (a crash handler writing its record):
// connecting to it again would hand the caller a second dead connection,
// so that process (`gone`) is waited out, for a bounded time, until the
// endpoint refuses or another process answers it.  With `until_ended`
// (activation, which starts a server when none answers) the wait also
// lasts while that process runs without its endpoint (a module's pause
// after it withdrew its classes), so that no new server starts beside it
// before the wait is over.  That process answering the endpoint again
// after it was seen refusing has registered its class again (a lock came
// in during its module's pause, and it lives on): it serves, and is used.
int ConnectServing(const std::string& path, pid_t gone, bool until_ended) {
  const ULONGLONG deadline = GetTickCount64() + 10000;
  ProcessEnd ending(until_ended ? gone : 0);
  bool withdrawn = false;  // the endpoint refused since the wait began
  for (;;) {
    int fd = Connect(path);
    if (gone == 0) return fd;
    if (fd >= 0) {
      if (withdrawn || PeerPid(fd) != gone) return fd;
      ::close(fd);
    } else if (ending.Wait(0)) {
      return -1;
    } else {
      withdrawn = true;
    }
    if (GetTickCount64() >= deadline) return -1;
    ending.Wait(2);
  }
}

namespace {

// The live connection to the local server of `path`: the cached one, or a
// new one to the server answering there, or to the server started from
// `program` (the class's LocalServer32 value) when none answers.
HRESULT Activate(const std::string& path, const std::wstring& program, std::shared_ptr<Connection>* conn) {
  pid_t gone = 0;
  *conn = CachedConnection(path, &gone);
  if (*conn) return S_OK;
  int fd = ConnectServing(path, gone, true);
  if (fd < 0) {
    // No server answers.  An ending one that outlived the wait serves no
    // new objects (its own stay with it): a new server starts beside it
    // and takes over the endpoint, rather than the class failing until the
    // stuck one is killed.
    const ULONGLONG deadline = GetTickCount64() + 30000;
    if (!Spawn(ServerProgram(program))) return CO_E_SERVER_EXEC_FAILURE;
    // The program registers its class objects as it starts; until then the
    // endpoint refuses, or still is the ending server's.  The time-out is
    // on the process's clock; the steps between looks are real time, so
    // that a server comes up while a manual clock stands still.
    while ((fd = Connect(path)) < 0 || (gone != 0 && PeerPid(fd) == gone)) {
      if (fd >= 0) ::close(fd);
      if (GetTickCount64() >= deadline) return CO_E_SERVER_EXEC_FAILURE;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  pid_t pid = PeerPid(fd);
  *conn = Connection::Start(fd);
  if (!*conn) return E_OUTOFMEMORY;
  CacheConnection(path, *conn, pid);
  return S_OK;
}

HRESULT ServerConnection(const std::string& path, const std::wstring& program, std::shared_ptr<Connection>* conn) {
  // One activation of the class at a time: the threads that meet no
  // server, or the same ending one, at once start one new server between
  // them, and those after the first find its connection cached.  A thread
  // that waited for its turn while an activation failed (its server could
  // not be started or did not come up) takes that answer rather than start
  // and wait for one all over again.
  ServerState& s = Server();
  ServerState::Activation& a = ActivationOf(path);
  uint64_t seen;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    seen = a.ended;
    ++s.activations_waiting;
  }
  std::lock_guard<std::mutex> one(a.one);
  {
    std::lock_guard<std::mutex> lock(s.mu);
    --s.activations_waiting;
    if (a.ended != seen && FAILED(a.last)) {
      conn->reset();
      return a.last;
    }
  }
  HRESULT hr = Activate(path, program, conn);
  std::lock_guard<std::mutex> lock(s.mu);
  ++a.ended;
  a.last = hr;
  return hr;
}

}  // namespace

size_t ActivationsWaitingForTesting() {
  ServerState& s = Server();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.activations_waiting;
}

HRESULT ActiveObjectFor(REFCLSID clsid, IUnknown** out) {
  *out = nullptr;
  ServerState& s = Server();
  std::lock_guard<std::mutex> lock(s.mu);
  for (auto& [cookie, reg] : s.active)
    if (reg.clsid == clsid) {
      reg.object->AddRef();
      *out = reg.object;
      return S_OK;
    }
  return MK_E_UNAVAILABLE;
}

HRESULT GetLocalClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
  std::wstring value;
  if (RegReadText(HKEY_CLASSES_ROOT, L"CLSID\\" + FormatGuid(clsid) + L"\\LocalServer32", nullptr, &value) !=
          ERROR_SUCCESS ||
      value.empty())
    return REGDB_E_CLASSNOTREG;
  std::string path = EndpointPath(clsid);
  if (path.empty()) return CO_E_SERVER_EXEC_FAILURE;
  std::shared_ptr<Connection> conn;
  HRESULT hr = ServerConnection(path, value, &conn);
  if (FAILED(hr)) return hr;
  *ppv = static_cast<IClassFactory*>(new ClassFactoryProxy(std::move(conn), clsid, std::move(path), std::move(value)));
  return S_OK;
}

}  // namespace hv::rpc

using namespace hv::rpc;

extern "C" HRESULT CoRegisterClassObject(REFCLSID clsid, LPUNKNOWN unk, DWORD context, DWORD flags, LPDWORD cookie) {
  if (!cookie) return E_INVALIDARG;
  *cookie = 0;
  if (!unk) return E_INVALIDARG;
  int fd = -1;
  std::string path;
  if (context & CLSCTX_LOCAL_SERVER) {
    path = EndpointPath(clsid);
    DWORD error = 0;
    fd = path.empty() ? -1 : Listen(path, &error);
    if (fd < 0) return HRESULT_FROM_WIN32(error ? error : ERROR_ACCESS_DENIED);
  }
  // A single-threaded apartment serves its objects' calls itself.
  DWORD model = 0;
  if (hv::ComThreadInitialized(&model) && model == COINIT_APARTMENTTHREADED) BecomeServingThread();
  ServerState& s = Server();
  std::lock_guard<std::mutex> lock(s.mu);
  if (fd >= 0 && !StartDetached([fd] { AcceptLoop(fd); })) {
    CloseEndpoint(path, fd);
    return E_OUTOFMEMORY;
  }
  unk->AddRef();
  DWORD id = s.next_cookie++;
  s.classes[id] = {clsid, unk, fd, std::move(path)};
  *cookie = id;
  return S_OK;
}

extern "C" HRESULT CoRevokeClassObject(DWORD cookie) {
  ServerState& s = Server();
  Registration reg;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.classes.find(cookie);
    if (it == s.classes.end()) return CO_E_OBJNOTREG;
    reg = it->second;
    s.classes.erase(it);
  }
  if (reg.listen_fd >= 0) {
    ::unlink(reg.path.c_str());
    ::shutdown(reg.listen_fd, SHUT_RDWR);
  }
  reg.object->Release();
  return S_OK;
}

extern "C" HRESULT RegisterActiveObject(IUnknown* punk, REFCLSID clsid, DWORD, DWORD* cookie) {
  if (!cookie) return E_INVALIDARG;
  *cookie = 0;
  if (!punk) return E_INVALIDARG;
  std::string path = EndpointPath(clsid, "rot");
  DWORD error = 0;
  int fd = path.empty() ? -1 : Listen(path, &error);
  if (fd < 0) return HRESULT_FROM_WIN32(error ? error : ERROR_ACCESS_DENIED);
  DWORD model = 0;
  if (hv::ComThreadInitialized(&model) && model == COINIT_APARTMENTTHREADED) BecomeServingThread();
  ServerState& s = Server();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!StartDetached([fd] { AcceptLoop(fd); })) {
    CloseEndpoint(path, fd);
    return E_OUTOFMEMORY;
  }
  punk->AddRef();
  DWORD id = s.next_cookie++;
  s.active[id] = {clsid, punk, fd, path};
  *cookie = id;
  return S_OK;
}

extern "C" HRESULT RevokeActiveObject(DWORD cookie, void*) {
  ServerState& s = Server();
  Registration reg;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.active.find(cookie);
    if (it == s.active.end()) return E_INVALIDARG;
    reg = it->second;
    s.active.erase(it);
  }
  ::unlink(reg.path.c_str());
  ::shutdown(reg.listen_fd, SHUT_RDWR);
  reg.object->Release();
  return S_OK;
}

extern "C" HRESULT GetActiveObject(REFCLSID clsid, void*, IUnknown** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (SUCCEEDED(ActiveObjectFor(clsid, out))) return S_OK;
  std::string path = EndpointPath(clsid, "rot");
  if (path.empty()) return MK_E_UNAVAILABLE;
  pid_t gone = 0;
  std::shared_ptr<Connection> conn = CachedConnection(path, &gone);
  if (!conn) {
    int fd = ConnectServing(path, gone, false);
    if (fd < 0) return MK_E_UNAVAILABLE;
    pid_t pid = PeerPid(fd);
    conn = Connection::Start(fd);
    if (!conn) return E_OUTOFMEMORY;
    CacheConnection(path, conn, pid);
  }
  Writer w = Connection::NewFrame(kActive);
  w.Guid(clsid);
  HRESULT hr = RequestRef(*conn, kActive, w, IID_IUnknown, out);
  // A program that is gone has no active object.
  return hr == HV_RPC_E_CALL_FAILED || hr == HV_RPC_E_SERVER_UNAVAILABLE ? MK_E_UNAVAILABLE : hr;
}

extern "C" ULONG CoAddRefServerProcess() {
  ServerState& s = Server();
  std::lock_guard<std::mutex> lock(s.mu);
  return ++s.process_refs;
}

extern "C" ULONG CoReleaseServerProcess() {
  ServerState& s = Server();
  ULONG n;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.process_refs) --s.process_refs;
    n = s.process_refs;
  }
  if (n == 0) QuitApartment(0);
  return n;
}

namespace {
// Lets CoGetClassObject/CoCreateInstance reach local servers.
const bool g_activator_installed = (hv::SetLocalServerActivator(&GetLocalClassObject), true);
}  // namespace
