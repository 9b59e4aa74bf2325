// GetAdaptersInfo over the Linux network interfaces.
//
// Each interface except loopback ones is one adapter: its name and
// description are the interface name, the address is the link-layer
// address of /sys/class/net/<name>/address, the type follows the kernel's
// link type (Ethernet 6, token ring 9, FDDI 15, PPP 23, IEEE 802.11 71,
// others 1), and the IPv4 addresses come from getifaddrs() (the first in
// IpAddressList, further ones chained).  Gateway, DHCP server and WINS fields are
// empty strings and DhcpEnabled is 0.
//
// Thread safety: may be called from any thread.
#pragma once

#include <ctime>

#include "hvhost.h"
#include "wintypes.h"

#define MAX_ADAPTER_NAME_LENGTH 256
#define MAX_ADAPTER_DESCRIPTION_LENGTH 128
#define MAX_ADAPTER_ADDRESS_LENGTH 8

#define MIB_IF_TYPE_OTHER 1u
#define MIB_IF_TYPE_ETHERNET 6u
#define MIB_IF_TYPE_TOKENRING 9u
#define MIB_IF_TYPE_FDDI 15u
#define MIB_IF_TYPE_PPP 23u
#define MIB_IF_TYPE_LOOPBACK 24u
#define MIB_IF_TYPE_SLIP 28u
#define IF_TYPE_IEEE80211 71u

struct IP_ADDRESS_STRING {
  char String[16];
};
typedef IP_ADDRESS_STRING IP_MASK_STRING;

struct IP_ADDR_STRING {
  IP_ADDR_STRING* Next;
  IP_ADDRESS_STRING IpAddress;
  IP_MASK_STRING IpMask;
  DWORD Context;
};
typedef IP_ADDR_STRING* PIP_ADDR_STRING;

struct IP_ADAPTER_INFO {
  IP_ADAPTER_INFO* Next;
  DWORD ComboIndex;
  char AdapterName[MAX_ADAPTER_NAME_LENGTH + 4];
  char Description[MAX_ADAPTER_DESCRIPTION_LENGTH + 4];
  UINT AddressLength;
  BYTE Address[MAX_ADAPTER_ADDRESS_LENGTH];
  DWORD Index;
  UINT Type;
  UINT DhcpEnabled;
  PIP_ADDR_STRING CurrentIpAddress;
  IP_ADDR_STRING IpAddressList;
  IP_ADDR_STRING GatewayList;
  IP_ADDR_STRING DhcpServer;
  BOOL HaveWins;
  IP_ADDR_STRING PrimaryWinsServer;
  IP_ADDR_STRING SecondaryWinsServer;
  time_t LeaseObtained;
  time_t LeaseExpires;
};
typedef IP_ADAPTER_INFO* PIP_ADAPTER_INFO;

// Fills the list into pAdapterInfo (*pOutBufLen bytes).  Returns
// ERROR_SUCCESS; ERROR_BUFFER_OVERFLOW with the size needed in *pOutBufLen
// when the buffer is too small or null; ERROR_NO_DATA when there is no
// adapter; ERROR_INVALID_PARAMETER for a null pOutBufLen.  The last error
// is not set: the result is the error.
extern "C" DWORD GetAdaptersInfo(PIP_ADAPTER_INFO pAdapterInfo, PULONG pOutBufLen);
