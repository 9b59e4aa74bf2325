// The TCP socket of an HRNP connection over Winsock.
#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "hrnp/hrnp.h"

namespace repoclient {

namespace {

// Opens, connects, polls and closes the IPv4 TCP sockets that carry an HRNP connection. A new
// handle is wrapped through HrnpSocketAdopt, then bound, resolved and connected under an optional
// time limit, and closing frees the wrapper with its stream. When bind, connect, closesocket or
// poll fails, Mark records the raw and mapped error in the socket and returns kHrnpNothing, so a
// caller finds the cause in the socket. HrnpDataWaiting reads that same state and reports buffered
// bytes even after an error.
int Mark(HrnpSocket* s) {
  s->error = true;
  s->wsaError = WSAGetLastError();
  s->mapped = HrnpMapWinsockError(s->wsaError);
  return kHrnpNothing;
}

}  // namespace

int HrnpStartWinsock() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 0), &data) != 0) return kHrnpNoWinsock;
  if (data.wVersion != MAKEWORD(2, 0)) {
    // WSAStartup has succeeded by now, so its reference is given back before the failure is
    // reported.
    WSACleanup();
    return kHrnpNoWinsock;
  }
  return kHrnpOk;
}

HrnpSocket* HrnpSocketCreate() {
  SOCKET handle = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (handle == INVALID_SOCKET) return nullptr;
  fcntl(static_cast<int>(handle), F_SETFD, FD_CLOEXEC);
  HrnpSocket* s = HrnpSocketAdopt(handle);
  if (s == nullptr) closesocket(handle);
  return s;
}

// On a failed allocation the handle still belongs to the caller, which is why HrnpSocketCreate
// closes it.
HrnpSocket* HrnpSocketAdopt(SOCKET handle) {
  auto* s = new (std::nothrow) HrnpSocket;
  if (s != nullptr) s->handle = handle;
  return s;
}

int HrnpSocketConnect(HrnpSocket* s, const char* server, uint16_t port, int timeoutMs) {
  if (s == nullptr || s->tag != kHrnpSocketTag || server == nullptr) return kHrnpBadHandle;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = 0;
  if (bind(static_cast<int>(s->handle), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return Mark(s);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(server, nullptr, &hints, &found) != 0 || found == nullptr) {
    // getaddrinfo reports through its return value, so the error is set by hand here and wsaError
    // stays as it was.
    s->error = true;
    s->mapped = kHrnpSocketFailure;
    return kHrnpNothing;
  }
  sockaddr_in to = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
  freeaddrinfo(found);
  to.sin_port = htons(port);
  const int fd = static_cast<int>(s->handle);
  // The connect is bounded too: a host that never answers does not hold
  // the caller (who may hold the session lock).
  const int flags = fcntl(fd, F_GETFL, 0);
  // A negative limit leaves the socket blocking, and connect then waits as long as the system
  // does.
  if (timeoutMs >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (rc != 0 && timeoutMs >= 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = poll(&p, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    if (ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
      rc = 0;
    } else {
      // No answer in time becomes ETIMEDOUT, a failed connect gives the value from SO_ERROR, and a
      // failing poll keeps its own errno.
      errno = ready == 0 ? ETIMEDOUT : (error != 0 ? error : errno);
      rc = -1;
    }
  }
  if (timeoutMs >= 0) fcntl(fd, F_SETFL, flags);
  if (rc != 0) return Mark(s);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return kHrnpOk;
}

int HrnpSocketClose(HrnpSocket* s) {
  if (s == nullptr || s->tag != kHrnpSocketTag) return kHrnpBadHandle;
  // The stream goes first because a TLS stream still sends its shutdown over the handle.
  s->stream.reset();
  int result = kHrnpOk;
  if (s->handle != INVALID_SOCKET && closesocket(s->handle) != 0) result = Mark(s);
  s->tag = 0;
  delete s;
  return result;
}

bool HrnpDataWaiting(HrnpSocket* s) {
  // Bytes already read count even after the end or an error; poll cannot see them.
  if (s->position < s->fill) return true;
  if (s->stream && s->stream->Buffered()) return true;
  if (s->ended || s->error) return false;
  pollfd p{static_cast<int>(s->handle), POLLIN, 0};
  int ready = poll(&p, 1, 0);
  if (ready < 0) {
    Mark(s);
    return false;
  }
  return ready == 1 && (!s->stream || s->stream->Readable());
}

}  // namespace repoclient
