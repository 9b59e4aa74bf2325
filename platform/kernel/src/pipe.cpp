// Named pipes over Unix-domain sockets in the runtime directory.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "hvruntime_dir.h"
#include "hvunix_socket.h"
#include "io_object.h"
#include "object_names.h"
#include "pipe_io.h"
#include "win32_error.h"

namespace hv::detail {
namespace {

// The socket path for "\\.\pipe\<name>" (either separator), or "" with
// *error set.
std::string SocketPath(LPCWSTR name, DWORD* error) {
  // Both separators are accepted, so "//./pipe/x" and "\\.\pipe\x" reach the same socket. A bare
  // prefix with no name after it is refused.
  std::wstring n(name ? name : L"");
  for (wchar_t& c : n)
    if (c == L'/') c = L'\\';
  const std::wstring prefix = L"\\\\.\\pipe\\";
  if (n.compare(0, prefix.size(), prefix) != 0 || n.size() == prefix.size()) {
    *error = ERROR_INVALID_NAME;
    return std::string();
  }
  std::string dir = RuntimeSubdirectory("pipes", error);
  if (dir.empty()) return dir;
  return dir + "/" + EncodeObjectName(n.substr(prefix.size()), UnixSocketNameMax(dir));
}

// The peer's process id when it runs as this user, else -1.
pid_t SameUserPeer(int fd) {
  // The kernel supplies these credentials, so the peer cannot choose them. A failed query counts
  // as a foreign user.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) return -1;
  return cred.pid;
}

// The listening socket shared by the server instances of one name.
class PipeListener {
 public:
  // The limit comes from the call that created the first instance and holds for all later ones.
  PipeListener(int fd, std::string path, DWORD maxInstances) : fd_(fd), path_(std::move(path)), max_(maxInstances) {}
  ~PipeListener() {
    unlink(path_.c_str());
    close(fd_);
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  DWORD max() const { return max_; }
  // Raised by CreateNamedPipeW and lowered by the destructor of each server end.
  DWORD instances = 0;  // guarded by the pipe lock

 private:
  int fd_;
  std::string path_;
  DWORD max_;
};

// The weak pointers let the server ends alone decide how long a listener lives; an expired entry
// is replaced when the name is created again.
std::map<std::string, std::weak_ptr<PipeListener>>& Listeners() {
  static auto* m = new std::map<std::string, std::weak_ptr<PipeListener>>;
  return *m;
}

// A server end starts as listening, becomes connected in TryAccept and disconnected in Disconnect,
// from where Connect makes it listen again. A client end is connected from the start.
enum class PipeState { kListening, kConnected, kDisconnected };

// One end of a pipe: a server instance (with a listener) or a client.
// State guarded by the pipe lock.
class PipeEnd : public IoObject {
 public:
  PipeEnd(std::shared_ptr<PipeListener> listener, int fd, bool overlapped)
      : listener_(std::move(listener)), fd_(fd), overlapped_(overlapped),
        state_(listener_ ? PipeState::kListening : PipeState::kConnected) {}
  ~PipeEnd() override {
    std::lock_guard<std::mutex> g(PipeLock());
    // Pending operations hold a plain pointer to this object and its descriptor, so they must be
    // cancelled before either goes away.
    CancelPending(this);
    if (fd_ >= 0) close(fd_);
    if (listener_) --listener_->instances;
  }

  BOOL Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) override;
  BOOL Write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) override;
  DWORD FileType() const override { return FILE_TYPE_PIPE; }
  BOOL Connect(OVERLAPPED* ov);
  BOOL Disconnect();
  BOOL Peek(void* buffer, DWORD size, DWORD* read, DWORD* avail);
  BOOL ClientProcessId(ULONG* pid);

 private:
  // With the pipe lock held: the connection's descriptor, or -1 with the
  // error for the state.
  int ConnectedFd(DWORD* error) const {
    if (state_ == PipeState::kConnected) return fd_;
    *error = state_ == PipeState::kListening ? ERROR_PIPE_LISTENING : ERROR_PIPE_NOT_CONNECTED;
    return -1;
  }
  // With the pipe lock held: takes a waiting connection of the same user.
  bool TryAccept() {
    for (;;) {
      // The listening socket is non-blocking, so this returns at once when no client waits. The
      // accepted socket gets its own non-blocking flag, as it does not inherit one.
      int fd = accept4(listener_->fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return false;
      pid_t peer = SameUserPeer(fd);
      if (peer < 0) {
        close(fd);  // another user's process: not a client of ours
        continue;
      }
      fd_ = fd;
      peer_ = peer;
      state_ = PipeState::kConnected;
      return true;
    }
  }
  // Both are needed: an OVERLAPPED on a handle opened without the overlapped flag is served
  // synchronously, and so is an overlapped handle used without one.
  bool Async(OVERLAPPED* ov) const { return ov && overlapped_; }

  std::shared_ptr<PipeListener> listener_;
  int fd_;
  bool overlapped_;
  PipeState state_;
  pid_t peer_ = 0;
};

// The three codes that mean the other end is gone become one error. Write reports it as it is,
// while Read turns it into ERROR_BROKEN_PIPE.
DWORD SocketError(int e) { return e == EPIPE || e == ECONNRESET || e == ENOTCONN ? ERROR_NO_DATA : ErrorFromErrno(e); }

BOOL PipeEnd::Connect(OVERLAPPED* ov) {
  std::unique_lock<std::mutex> g(PipeLock());
  if (!listener_) return Fail(ERROR_INVALID_FUNCTION);
  if (state_ == PipeState::kConnected) return Fail(ERROR_PIPE_CONNECTED);
  state_ = PipeState::kListening;
  // A client that connected before this call gives FALSE with ERROR_PIPE_CONNECTED, which callers
  // must treat as a usable connection. The OVERLAPPED is left untouched in that case.
  if (TryAccept()) return Fail(ERROR_PIPE_CONNECTED);
  if (Async(ov)) {
    MarkOverlappedPending(ov);
    AddPending(PendingIo{this, listener_->fd(), POLLIN,
                         [this, ov] {
                           // False keeps the operation pending, for example when another instance
                           // sharing the listening socket took the client first.
                           if (!TryAccept()) return false;
                           CompleteOverlapped(ov, ERROR_SUCCESS, 0);
                           return true;
                         },
                         [ov] { CompleteOverlapped(ov, ERROR_OPERATION_ABORTED, 0); }});
    return Fail(ERROR_IO_PENDING);
  }
  int lfd = listener_->fd();
  for (;;) {
    // The lock is left while waiting, so that other pipe calls can go on; the state must therefore
    // be checked again afterwards.
    g.unlock();
    pollfd p{lfd, POLLIN, 0};
    poll(&p, 1, -1);
    g.lock();
    if (state_ != PipeState::kListening) return Fail(ERROR_PIPE_NOT_CONNECTED);
    // poll may wake for a client that another instance takes or that is turned away as a foreign
    // user, so the wait goes on until an accept succeeds.
    if (TryAccept()) break;
  }
  if (ov) CompleteOverlapped(ov, ERROR_SUCCESS, 0);
  return TRUE;
}

BOOL PipeEnd::Disconnect() {
  std::lock_guard<std::mutex> g(PipeLock());
  if (!listener_) return Fail(ERROR_INVALID_FUNCTION);
  // Pending reads and writes are completed as aborted while their descriptor is still open; after
  // the close its number may be given to another file.
  CancelPending(this);
  if (fd_ >= 0) {
    // shutdown wakes threads that are blocked in poll on this socket, which close alone does not
    // do.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    fd_ = -1;
  }
  state_ = PipeState::kDisconnected;
  return TRUE;
}

BOOL PipeEnd::Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) {
  std::unique_lock<std::mutex> g(PipeLock());
  DWORD error = 0;
  int fd = ConnectedFd(&error);
  if (fd < 0) return Fail(error);
  // One try without blocking: true means finished, with data or an error, and false means try
  // again later. Whatever has arrived is enough, so a read of 4096 with 10 bytes waiting finishes
  // with 10. The captures are copies because a pending operation outlives this call, and the
  // caller's buffer has to last as long.
  auto attempt = [fd, buffer, size](DWORD* got, DWORD* err) {
    ssize_t n = recv(fd, buffer, size, MSG_DONTWAIT);
    if (n > 0) {
      *got = static_cast<DWORD>(n);
      *err = ERROR_SUCCESS;
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    *got = 0;
    *err = n == 0 ? ERROR_BROKEN_PIPE : SocketError(errno) == ERROR_NO_DATA ? ERROR_BROKEN_PIPE : ErrorFromErrno(errno);
    return true;
  };
  DWORD got = 0;
  if (!attempt(&got, &error)) {
    if (Async(ov)) {
      // Marked before it is registered, so that the completion is the last to write the status.
      MarkOverlappedPending(ov);
      AddPending(PendingIo{this, fd, POLLIN,
                           [attempt, ov] {
                             DWORD n = 0, e = 0;
                             if (!attempt(&n, &e)) return false;
                             CompleteOverlapped(ov, e, n);
                             return true;
                           },
                           [ov] { CompleteOverlapped(ov, ERROR_OPERATION_ABORTED, 0); }});
      return Fail(ERROR_IO_PENDING);
    }
    do {
      g.unlock();
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, -1);
      g.lock();
      if (ConnectedFd(&error) != fd) return Fail(ERROR_PIPE_NOT_CONNECTED);
    } while (!attempt(&got, &error));
  }
  *done = got;
  // An OVERLAPPED is filled in and its event set even when the read finished at once, so
  // GetOverlappedResult works either way.
  if (ov) CompleteOverlapped(ov, error, got);
  return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

BOOL PipeEnd::Write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) {
  std::unique_lock<std::mutex> g(PipeLock());
  DWORD error = 0;
  int fd = ConnectedFd(&error);
  if (fd < 0) return Fail(error);
  // On the heap because the copies of attempt, the completion and the cancel callback must all see
  // the same progress after this call has returned.
  auto sent = std::make_shared<DWORD>(0);
  // Sends what it can; true when all is sent or the pipe failed.
  auto attempt = [fd, buffer, size, sent](DWORD* err) {
    const char* p = static_cast<const char*>(buffer);
    // Unlike a read, a write finishes only when everything is sent. If 60000 of 100000 bytes fit,
    // the next try goes on at offset 60000. A size of 0 skips the loop and succeeds.
    while (*sent < size) {
      // MSG_NOSIGNAL turns a closed peer into EPIPE; otherwise SIGPIPE would by default end the
      // process.
      ssize_t n = send(fd, p + *sent, size - *sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return false;
      if (n <= 0) {
        *err = SocketError(errno);
        return true;
      }
      *sent += static_cast<DWORD>(n);
    }
    *err = ERROR_SUCCESS;
    return true;
  };
  if (!attempt(&error)) {
    if (Async(ov)) {
      MarkOverlappedPending(ov);
      AddPending(PendingIo{this, fd, POLLOUT,
                           [attempt, ov, sent] {
                             DWORD e = 0;
                             if (!attempt(&e)) return false;
                             CompleteOverlapped(ov, e, *sent);
                             return true;
                           },
                           [ov, sent] { CompleteOverlapped(ov, ERROR_OPERATION_ABORTED, *sent); }});
      return Fail(ERROR_IO_PENDING);
    }
    do {
      g.unlock();
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, -1);
      g.lock();
      if (ConnectedFd(&error) != fd) return Fail(ERROR_PIPE_NOT_CONNECTED);
    } while (!attempt(&error));
  }
  *done = *sent;
  // The count may be above 0 even with an error, when the pipe broke after part of the data was
  // sent.
  if (ov) CompleteOverlapped(ov, error, *sent);
  return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

BOOL PipeEnd::Peek(void* buffer, DWORD size, DWORD* read, DWORD* avail) {
  std::lock_guard<std::mutex> g(PipeLock());
  DWORD error = 0;
  int fd = ConnectedFd(&error);
  if (fd < 0) return Fail(error);
  int pending = 0;
  if (ioctl(fd, FIONREAD, &pending) != 0) return FailErrno(errno);
  // No waiting bytes can mean an idle pipe or a closed one. Peeking at one byte tells them apart:
  // EAGAIN means idle, 0 means the other end has closed. With data still waiting this is skipped,
  // so the rest can be read before the break is reported.
  if (pending == 0) {
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN)) return Fail(ERROR_BROKEN_PIPE);
  }
  if (avail) *avail = static_cast<DWORD>(pending);
  if (buffer && size && pending > 0) {
    // MSG_PEEK leaves the bytes in the socket, so a later Read gets them again.
    ssize_t n = recv(fd, buffer, size, MSG_PEEK | MSG_DONTWAIT);
    if (read && n > 0) *read = static_cast<DWORD>(n);
  }
  return TRUE;
}

BOOL PipeEnd::ClientProcessId(ULONG* pid) {
  std::lock_guard<std::mutex> g(PipeLock());
  if (!listener_) return Fail(ERROR_INVALID_FUNCTION);
  // peer_ is set when a client is accepted and is not cleared by Disconnect, so only the state
  // tells whether it is current.
  if (state_ != PipeState::kConnected) return Fail(ERROR_PIPE_NOT_CONNECTED);
  *pid = static_cast<ULONG>(peer_);
  return TRUE;
}

// A fresh listening socket at path; ERROR_ACCESS_DENIED when another
// process serves the name.
int Listen(const std::string& path, DWORD* error) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = ErrorFromErrno(errno);
    return -1;
  }
  if (BindUnixSocket(fd, path) != 0) {
    // The address is also in use when only the socket file is left over. Connecting tells the
    // cases apart: success means a live server, and otherwise the file is removed and the bind
    // tried once more.
    if (errno != EADDRINUSE) {
      *error = ErrorFromErrno(errno);
      close(fd);
      return -1;
    }
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool served = ConnectUnixSocket(probe, path) == 0;
    close(probe);
    if (served) {
      *error = ERROR_ACCESS_DENIED;
      close(fd);
      return -1;
    }
    unlink(path.c_str());  // left by a process that ended
    if (BindUnixSocket(fd, path) != 0) {
      *error = ErrorFromErrno(errno);
      close(fd);
      return -1;
    }
  }
  // Done between bind and listen: no client can connect before listen, so the mode is in place by
  // then.
  chmod(path.c_str(), 0600);
  // The backlog lets clients connect before the server calls ConnectNamedPipe.
  if (listen(fd, 64) != 0) {
    *error = ErrorFromErrno(errno);
    close(fd);
    unlink(path.c_str());
    return -1;
  }
  return fd;
}

std::shared_ptr<PipeEnd> LookupPipe(HANDLE h) { return LookupHandle<PipeEnd>(h); }

}  // namespace

HANDLE OpenPipeClient(LPCWSTR name, DWORD, DWORD flags) {
  DWORD error = 0;
  std::string path = SocketPath(name, &error);
  if (path.empty()) return FailHandle(error, INVALID_HANDLE_VALUE);
  // Left blocking for the connect, so that a full backlog makes it wait instead of failing; the
  // socket becomes non-blocking further down.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return FailHandle(ErrorFromErrno(errno), INVALID_HANDLE_VALUE);
  if (ConnectUnixSocket(fd, path) != 0) {
    // Saved first, because close may change errno.
    int e = errno;
    close(fd);
    // A missing socket file and one that nobody listens on both mean that no such pipe exists.
    return FailHandle(e == ENOENT || e == ECONNREFUSED ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(e), INVALID_HANDLE_VALUE);
  }
  // The check works in both directions: a client also refuses a server that runs as another user.
  if (SameUserPeer(fd) < 0) {
    close(fd);
    return FailHandle(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  // The null listener makes this a client end, for which Connect, Disconnect and ClientProcessId
  // fail with ERROR_INVALID_FUNCTION.
  HANDLE h = InsertHandle(std::make_shared<PipeEnd>(nullptr, fd, (flags & FILE_FLAG_OVERLAPPED) != 0));
  if (!h) return INVALID_HANDLE_VALUE;
  SetLastError(ERROR_SUCCESS);
  return h;
}

}  // namespace hv::detail

using namespace hv::detail;

extern "C" HANDLE CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                                   DWORD, DWORD, DWORD, LPSECURITY_ATTRIBUTES) {
  // The stream sockets keep no message boundaries, so only byte mode can be offered.
  if (dwPipeMode & (PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE)) return FailHandle(ERROR_NOT_SUPPORTED, INVALID_HANDLE_VALUE);
  if (nMaxInstances == 0 || nMaxInstances > PIPE_UNLIMITED_INSTANCES || !(dwOpenMode & PIPE_ACCESS_DUPLEX))
    return FailHandle(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  DWORD error = 0;
  std::string path = SocketPath(lpName, &error);
  if (path.empty()) return FailHandle(error, INVALID_HANDLE_VALUE);
  // Held from the lookup until the instance is counted, so two threads creating the same name
  // cannot both open a listener or both take the last free instance.
  std::lock_guard<std::mutex> g(PipeLock());
  std::shared_ptr<PipeListener> listener = Listeners()[path].lock();
  if (listener) {
    if (dwOpenMode & FILE_FLAG_FIRST_PIPE_INSTANCE) return FailHandle(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
    // If the first call allowed 2 instances, a third fails here while both exist, whatever maximum
    // it passes.
    if (listener->instances >= listener->max()) return FailHandle(ERROR_PIPE_BUSY, INVALID_HANDLE_VALUE);
  } else {
    int fd = Listen(path, &error);
    if (fd < 0) return FailHandle(error, INVALID_HANDLE_VALUE);
    listener = std::make_shared<PipeListener>(fd, path, nMaxInstances);
    Listeners()[path] = listener;
  }
  ++listener->instances;
  // A server end has no descriptor until a client is accepted, hence the -1.
  auto end = std::make_shared<PipeEnd>(listener, -1, (dwOpenMode & FILE_FLAG_OVERLAPPED) != 0);
  HANDLE h = hv::InsertHandle(end);
  if (!h) return INVALID_HANDLE_VALUE;
  SetLastError(ERROR_SUCCESS);
  return h;
}

extern "C" BOOL ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped) {
  auto pipe = LookupPipe(hNamedPipe);
  if (!pipe) return Fail(ERROR_INVALID_HANDLE);
  return pipe->Connect(lpOverlapped);
}

extern "C" BOOL DisconnectNamedPipe(HANDLE hNamedPipe) {
  auto pipe = LookupPipe(hNamedPipe);
  if (!pipe) return Fail(ERROR_INVALID_HANDLE);
  return pipe->Disconnect();
}

extern "C" BOOL PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize, LPDWORD lpBytesRead,
                              LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage) {
  // Cleared before the first check, so the outputs are defined even on failure. The bytes left in
  // the message stay 0, since byte pipes have no messages.
  if (lpBytesRead) *lpBytesRead = 0;
  if (lpTotalBytesAvail) *lpTotalBytesAvail = 0;
  if (lpBytesLeftThisMessage) *lpBytesLeftThisMessage = 0;
  auto pipe = LookupPipe(hNamedPipe);
  if (!pipe) return Fail(ERROR_INVALID_HANDLE);
  return pipe->Peek(lpBuffer, nBufferSize, lpBytesRead, lpTotalBytesAvail);
}

extern "C" BOOL GetNamedPipeClientProcessId(HANDLE Pipe, PULONG ClientProcessId) {
  if (!ClientProcessId) return Fail(ERROR_INVALID_PARAMETER);
  auto pipe = LookupPipe(Pipe);
  if (!pipe) return Fail(ERROR_INVALID_HANDLE);
  return pipe->ClientProcessId(ClientProcessId);
}
