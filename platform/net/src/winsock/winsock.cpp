// Winsock's own calls over POSIX: start-up counting, the WSA codes of
// errno, closesocket and a send without SIGPIPE.
#include <cerrno>
#include <cstring>
#include <mutex>

#include "winsock2.h"

namespace {
std::mutex g_mutex;
int g_started = 0;

// A Winsock error that has no errno of its own (WSANOTINITIALISED): kept
// with the errno value it was reported under, and valid while errno still
// holds that value.  ECHILD is never the result of a socket call.
struct OwnError {
  int errno_value = 0;
  int code = 0;
};
thread_local OwnError t_own;

void ReportOwn(int code) {
  t_own = {ECHILD, code};
  errno = ECHILD;
}

int ToWsa(int e) {
  switch (e) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAENOTSOCK;  // Winsock's answer for a handle that is no socket
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT:
    case ENAMETOOLONG: return WSAEFAULT;  // also gethostname with a short buffer
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EAGAIN:
    case EINPROGRESS: return WSAEWOULDBLOCK;  // Winsock reports a pending connect so
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN:
    case EPIPE: return WSAESHUTDOWN;  // the socket can send no more
    case ETOOMANYREFS: return WSAETOOMANYREFS;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ELOOP: return WSAELOOP;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return WSASYSCALLFAILURE;
  }
}
}  // namespace

extern "C" int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
  if (!lpWSAData) return WSAEFAULT;
  std::memset(lpWSAData, 0, sizeof *lpWSAData);
  const int major = LOBYTE(wVersionRequested), minor = HIBYTE(wVersionRequested);
  lpWSAData->wHighVersion = MAKEWORD(2, 2);
  const bool above = major > 2 || (major == 2 && minor > 2);
  lpWSAData->wVersion = above ? MAKEWORD(2, 2) : wVersionRequested;
  std::strcpy(lpWSAData->szDescription, "WinSock 2.0 over POSIX sockets");
  std::strcpy(lpWSAData->szSystemStatus, "Running");
  if (major == 0) return WSAVERNOTSUPPORTED;
  std::lock_guard lock(g_mutex);
  ++g_started;
  return 0;
}

extern "C" int WSACleanup() {
  std::lock_guard lock(g_mutex);
  if (g_started == 0) {
    ReportOwn(WSANOTINITIALISED);
    return SOCKET_ERROR;
  }
  --g_started;
  return 0;
}

extern "C" int WSAGetLastError() {
  const int e = errno;
  if (t_own.code && e == t_own.errno_value) return t_own.code;
  return ToWsa(e);
}

extern "C" int closesocket(SOCKET s) {
  if (s == INVALID_SOCKET || s > static_cast<SOCKET>(INT32_MAX)) {
    errno = EBADF;
    return SOCKET_ERROR;
  }
  return close(static_cast<int>(s)) == 0 ? 0 : SOCKET_ERROR;
}

int send(SOCKET s, const char* buf, int len, int flags) {
  if (len < 0) {
    errno = EINVAL;
    return SOCKET_ERROR;
  }
  if (s == INVALID_SOCKET || s > static_cast<SOCKET>(INT32_MAX)) {
    errno = EBADF;
    return SOCKET_ERROR;
  }
  const ssize_t n = ::send(static_cast<int>(s), static_cast<const void*>(buf), static_cast<size_t>(len),
                           flags | MSG_NOSIGNAL);
  return n < 0 ? SOCKET_ERROR : static_cast<int>(n);
}
