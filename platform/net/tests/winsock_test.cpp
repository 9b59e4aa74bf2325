// Winsock over POSIX: start-up, the WSA codes of real failures, the
// SIGPIPE-free send, and a loopback exchange written the Winsock way.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "winsock2.h"
#include "ws2tcpip.h"

namespace {
// A listening loopback socket on an ephemeral port.
struct Listener {
  // Port 0 lets the system pick a free port, and getsockname reads back which one, so parallel
  // runs do not collide. With listen in effect, a client can connect before accept is called.
  Listener() {
    s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(s, 4);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~Listener() { closesocket(s); }
  SOCKET s;
  uint16_t port = 0;
};

// Connects the Winsock way: bind to any address and port 0, look the name
// up, connect to its first IPv4 address.  On failure INVALID_SOCKET, and
// `error` gets the WSA code.
SOCKET Connect(const char* host, uint16_t port, int* error = nullptr) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return s;
  SOCKADDR_IN local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = INADDR_ANY;
  if (bind(s, reinterpret_cast<SOCKADDR*>(&local), sizeof local) == SOCKET_ERROR) return INVALID_SOCKET;
  HOSTENT* h = gethostbyname(host);
  if (!h) return INVALID_SOCKET;
  SOCKADDR_IN remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  // h_addr_list holds raw address bytes in network order, so they are copied as they are, without
  // htonl.
  std::memcpy(&remote.sin_addr, h->h_addr_list[0], sizeof remote.sin_addr);
  if (connect(s, reinterpret_cast<SOCKADDR*>(&remote), sizeof remote) == SOCKET_ERROR) {
    // Fetched before closesocket, which may change errno and with it the code that WSAGetLastError
    // returns.
    if (error) *error = WSAGetLastError();
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

TEST(Winsock, StartupNegotiatesTheVersion) {
  struct Case {
    WORD asked;
    int result;
    WORD granted;
  };
  // MAKEWORD takes the major version first. A request above 2.2 is granted 2.2, so 3.0 gets 2.2,
  // while a supported lower one is granted as asked. Version 0.9 is refused, and wVersion then
  // still holds what was asked.
  const Case cases[] = {
      {MAKEWORD(2, 0), 0, MAKEWORD(2, 0)},
      {MAKEWORD(2, 2), 0, MAKEWORD(2, 2)},
      {MAKEWORD(1, 1), 0, MAKEWORD(1, 1)},
      {MAKEWORD(3, 0), 0, MAKEWORD(2, 2)},
      {MAKEWORD(0, 9), WSAVERNOTSUPPORTED, MAKEWORD(0, 9)},
  };
  int started = 0;
  for (const Case& c : cases) {
    WSADATA data;
    EXPECT_EQ(WSAStartup(c.asked, &data), c.result);
    EXPECT_EQ(data.wVersion, c.granted);
    EXPECT_EQ(data.wHighVersion, MAKEWORD(2, 2));
    if (c.result == 0) ++started;
  }
  // This failed start does not count: four starts succeeded, so four clean-ups succeed and a fifth
  // reports WSANOTINITIALISED.
  EXPECT_EQ(WSAStartup(MAKEWORD(2, 0), nullptr), WSAEFAULT);
  for (int i = 0; i < started; ++i) EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

TEST(Winsock, LoopbackExchangeWithSelect) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 0), &data), 0);
  Listener listener;
  SOCKET client = Connect("localhost", listener.port);
  ASSERT_NE(client, INVALID_SOCKET);
  SOCKET server = accept(listener.s, nullptr, nullptr);
  ASSERT_NE(server, INVALID_SOCKET);

  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(client, &readable);
  TIMEVAL none{0, 0};
  // A zero time-out only polls. The first argument is the highest descriptor plus one, as POSIX
  // requires.
  EXPECT_EQ(select(static_cast<int>(client) + 1, &readable, nullptr, nullptr, &none), 0);  // nothing yet

  const char hello[] = "HLO 0 0 . 0 5\r\nhelloEND\r\n";
  // The NUL of the literal is left out: 25 bytes are sent.
  ASSERT_EQ(send(server, hello, static_cast<int>(sizeof hello - 1), 0), static_cast<int>(sizeof hello - 1));
  // select removed the client from the set when it found nothing to read, so the set is filled
  // again before the next call.
  FD_ZERO(&readable);
  FD_SET(client, &readable);
  TIMEVAL wait{2, 0};
  ASSERT_EQ(select(static_cast<int>(client) + 1, &readable, nullptr, nullptr, &wait), 1);
  EXPECT_TRUE(FD_ISSET(client, &readable));
  char got[64] = {};
  // One byte of the zeroed buffer is held back, so the text stays NUL-terminated for the
  // comparison.
  EXPECT_EQ(recv(client, got, sizeof got - 1, 0), static_cast<int>(sizeof hello - 1));
  EXPECT_STREQ(got, hello);

  char name[128] = {};
  EXPECT_EQ(gethostname(name, sizeof name), 0);
  EXPECT_GT(std::strlen(name), 0u);
  closesocket(server);
  EXPECT_EQ(recv(client, got, sizeof got, 0), 0);  // an orderly close reads as 0
  EXPECT_EQ(closesocket(client), 0);
  // The descriptor is already closed, so the second close meets EBADF, which maps to WSAENOTSOCK.
  EXPECT_EQ(closesocket(client), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  // Balances the WSAStartup above; a start left open would keep the last clean-up of the version
  // test from failing as it expects.
  WSACleanup();
}

TEST(Winsock, FailuresGiveTheirWsaCodes) {
  // Refused: nothing listens on a port just freed.
  uint16_t port;
  {
    // Exists just long enough to learn a free port; its destructor closes the socket before the
    // connection attempt.
    Listener gone;
    port = gone.port;
  }
  int error = 0;
  EXPECT_EQ(Connect("127.0.0.1", port, &error), INVALID_SOCKET);
  EXPECT_EQ(error, WSAECONNREFUSED);

  // Would block: nothing to read on a non-blocking receive.
  Listener listener;
  SOCKET client = Connect("127.0.0.1", listener.port);
  ASSERT_NE(client, INVALID_SOCKET);
  SOCKET server = accept(listener.s, nullptr, nullptr);
  char byte;
  // MSG_DONTWAIT makes this one call non-blocking, and the socket itself stays blocking for the
  // receive further down.
  EXPECT_EQ(recv(client, &byte, 1, MSG_DONTWAIT), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

  // Reset: the peer aborts (linger 0), the next receive says so.
  linger abort_now{1, 0};
  setsockopt(server, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
  closesocket(server);
  EXPECT_EQ(recv(client, &byte, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);

  // Sending on the dead connection fails instead of raising SIGPIPE.
  const char data[1024] = {};
  int result = 0;
  // A send may still be accepted locally before the failure shows, so up to eight are tried and
  // the loop stops at the first error.
  for (int i = 0; i < 8 && result != SOCKET_ERROR; ++i) result = send(client, data, static_cast<int>(sizeof data), 0);
  EXPECT_EQ(result, SOCKET_ERROR);
  const int code = WSAGetLastError();
  // The system may report ECONNRESET or EPIPE here, and each has its own code.
  EXPECT_TRUE(code == WSAECONNRESET || code == WSAESHUTDOWN) << code;
  // A negative length gives WSAEINVAL even on this dead connection, so the length is judged before
  // the socket's state shows.
  EXPECT_EQ(send(client, data, -1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  closesocket(client);

  EXPECT_EQ(send(INVALID_SOCKET, data, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST(Winsock, ErrnoMapping) {
  struct Case {
    int error;
    int wsa;
  };
  // EAGAIN and EINPROGRESS share one code, as Winsock reports both as would-block. EDOM stands for
  // the errors without an entry of their own, which become WSASYSCALLFAILURE.
  const Case cases[] = {
      {0, 0},
      {ECONNREFUSED, WSAECONNREFUSED},
      {ETIMEDOUT, WSAETIMEDOUT},
      {ECONNRESET, WSAECONNRESET},
      {EAGAIN, WSAEWOULDBLOCK},
      {EINPROGRESS, WSAEWOULDBLOCK},
      {EINVAL, WSAEINVAL},
      {ENETDOWN, WSAENETDOWN},
      {ENETRESET, WSAENETRESET},
      {ECONNABORTED, WSAECONNABORTED},
      {EPIPE, WSAESHUTDOWN},
      {EHOSTUNREACH, WSAEHOSTUNREACH},
      {EADDRINUSE, WSAEADDRINUSE},
      {EBADF, WSAENOTSOCK},
      {EDOM, WSASYSCALLFAILURE},
  };
  for (const Case& c : cases) {
    // WSAGetLastError translates the current errno, so no other call may come between this line
    // and the next.
    errno = c.error;
    EXPECT_EQ(WSAGetLastError(), c.wsa) << c.error;
  }
}

TEST(Winsock, AddressInfoForLoopback) {
  ADDRINFOA hints{};
  // Restricting the family to IPv4 is what makes the cast to SOCKADDR_IN valid, as localhost may
  // also have an IPv6 address.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  PADDRINFOA result = nullptr;
  ASSERT_EQ(getaddrinfo("localhost", "5051", &hints, &result), 0);
  ASSERT_NE(result, nullptr);
  const auto* a = reinterpret_cast<const SOCKADDR_IN*>(result->ai_addr);
  EXPECT_EQ(ntohs(a->sin_port), 5051);
  EXPECT_EQ(ntohl(a->sin_addr.s_addr), INADDR_LOOPBACK);
  // The list belongs to the caller and is released before `result` is used for the next lookup.
  freeaddrinfo(result);
  EXPECT_NE(getaddrinfo("no-such-host.invalid", nullptr, &hints, &result), 0);
}
}  // namespace
