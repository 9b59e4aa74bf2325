// Winsock 2 over POSIX sockets.
//
// What it is for: the notification channel's TCP connection and the host
// name.  The BSD socket calls and structures of Winsock are the C library's
// own (socket, bind, connect, recv, select, gethostbyname, getaddrinfo,
// gethostname, sockaddr_in, hostent, fd_set, timeval, htons, ...): this
// header includes their POSIX headers and adds what Winsock has beyond
// them: SOCKET, INVALID_SOCKET, SOCKET_ERROR, WSAStartup/WSACleanup,
// WSAGetLastError with the WSA* codes (winerror.h), closesocket, SD_*, the
// Windows type names, and a send that never raises SIGPIPE.
//
// Deliberate differences from Windows, which callers must heed:
//   - select is POSIX's: its first argument must be the highest socket + 1
//     (Windows ignores it).  fd_set is POSIX's bit set (FD_SETSIZE 1024).
//   - SOCKET holds the file descriptor; socket() returns an int whose -1
//     becomes INVALID_SOCKET when stored in a SOCKET.
//   - WSAGetLastError translates the calling thread's errno, so it answers
//     for the socket calls (socket, bind, connect, send, recv, select,
//     closesocket, gethostname).  The name lookups report the way the C
//     library does (h_errno for gethostbyname, the result of getaddrinfo,
//     whose EAI_* values are not the WSA codes).
//   - send(SOCKET, const char*, int, int) below is chosen over the C
//     library's send for a SOCKET argument and an int length; it passes
//     MSG_NOSIGNAL, so a send on a broken connection fails with
//     WSAECONNRESET or WSAESHUTDOWN instead of ending the process.  Call it
//     with a SOCKET and an int length, as Winsock declares it.
//   - The calls work without WSAStartup; WSAStartup/WSACleanup only keep
//     Winsock's version check and count.
//
// This header stays out of windows.h: it brings the POSIX networking
// headers with it.
//
// Thread safety: as POSIX; WSAGetLastError is per thread.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "winerror.h"
#include "wintypes.h"

typedef UINT_PTR SOCKET;
#define INVALID_SOCKET (static_cast<SOCKET>(~static_cast<SOCKET>(0)))
#define SOCKET_ERROR (-1)

#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2

typedef struct sockaddr SOCKADDR;
typedef struct sockaddr* PSOCKADDR;
typedef struct sockaddr* LPSOCKADDR;
typedef struct sockaddr_in SOCKADDR_IN;
typedef struct sockaddr_in* PSOCKADDR_IN;
typedef struct sockaddr_in* LPSOCKADDR_IN;
typedef struct in_addr IN_ADDR;
typedef struct hostent HOSTENT;
typedef struct hostent* PHOSTENT;
typedef struct hostent* LPHOSTENT;
typedef struct timeval TIMEVAL;

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
};
typedef WSADATA* LPWSADATA;

extern "C" {

// Starts Winsock for the caller: grants the version asked for (major in the
// low byte) up to 2.2, the highest; 0 or WSAVERNOTSUPPORTED (major 0) or
// WSAEFAULT (no lpWSAData), returned directly as Winsock does.
int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);

// Ends one WSAStartup; SOCKET_ERROR with WSANOTINITIALISED when none is open.
int WSACleanup();

// The WSA code of the calling thread's last failed socket call (0: none).
int WSAGetLastError();

// Closes a socket; SOCKET_ERROR with WSAENOTSOCK for one that is not open.
int closesocket(SOCKET s);

}  // extern "C"

// Winsock's send: `len` bytes, never SIGPIPE (see above).  The count sent,
// or SOCKET_ERROR (a negative len gives WSAEINVAL).
int send(SOCKET s, const char* buf, int len, int flags);
