// The TCP/IP additions of Winsock 2 (getaddrinfo, freeaddrinfo, addrinfo,
// inet_pton, ...): the C library's, as winsock2.h explains.
//
// Thread safety: as POSIX.
#pragma once

#include "winsock2.h"

typedef struct addrinfo ADDRINFOA;
typedef struct addrinfo* PADDRINFOA;
