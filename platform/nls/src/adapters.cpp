// GetAdaptersInfo from /sys/class/net and getifaddrs.
#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host_names.h"
#include "iphlpapi.h"
#include "winerror.h"

namespace {
using hv::AdapterForTesting;

// The info member has the same type that tests inject, so host adapters and injected ones go
// through one filling path in GetAdaptersInfo. An adapter without an IPv4 address keeps an empty
// addresses list and is still reported.
struct Adapter {
  AdapterForTesting info;
  std::vector<std::pair<std::string, std::string>> addresses;  // IPv4 address, mask
};

// A file that cannot be opened gives an empty string, the same as an empty first line, so callers
// need no separate error path.
std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// "aa:bb:cc:dd:ee:ff" -> bytes; stops at the first malformed byte.
std::vector<BYTE> ParseAddress(const std::string& text) {
  // Relies on both characters having passed isxdigit below. Digits sort before letters, so after
  // lowering one comparison splits them: 'f' gives 102 - 97 + 10 = 15.
  auto hex = [](char c) {
    unsigned char u = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
    return u <= '9' ? u - '0' : u - 'a' + 10;
  };
  std::vector<BYTE> out;
  // Two characters are needed for each byte, so "1a:2" yields only 0x1a. The size cap keeps the
  // result within the record's fixed address array.
  for (size_t i = 0; i + 2 <= text.size() && out.size() < MAX_ADAPTER_ADDRESS_LENGTH;) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i])) || !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
      break;
    out.push_back(static_cast<BYTE>(hex(text[i]) * 16 + hex(text[i + 1])));
    i += 2;
    if (i >= text.size() || text[i] != ':') break;
    ++i;
  }
  return out;
}

UINT TypeOf(const std::string& name, int arpType) {
  // Only whether this path opens matters; nothing is read from it. It splits ARPHRD_ETHER devices
  // into wireless and wired ones.
  std::ifstream wireless("/sys/class/net/" + name + "/wireless");
  switch (arpType) {
    case ARPHRD_ETHER:
      return wireless ? IF_TYPE_IEEE80211 : MIB_IF_TYPE_ETHERNET;
    case ARPHRD_IEEE802:
    case ARPHRD_IEEE802_TR:
      return MIB_IF_TYPE_TOKENRING;
    case ARPHRD_FDDI:
      return MIB_IF_TYPE_FDDI;
    case ARPHRD_PPP:
      return MIB_IF_TYPE_PPP;
    case ARPHRD_SLIP:
      return MIB_IF_TYPE_SLIP;
    case ARPHRD_LOOPBACK:
      return MIB_IF_TYPE_LOOPBACK;
    case ARPHRD_IEEE80211:
      return IF_TYPE_IEEE80211;
    default:
      return MIB_IF_TYPE_OTHER;
  }
}

// Works in two passes: sysfs supplies the adapters, then getifaddrs supplies IPv4 addresses that
// are matched to them by name. If the second pass fails, the adapters are still returned, without
// addresses.
std::vector<Adapter> HostAdapters() {
  std::vector<Adapter> out;
  DIR* dir = opendir("/sys/class/net");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name.size() > MAX_ADAPTER_NAME_LENGTH) continue;
    std::string base = "/sys/class/net/" + name;
    Adapter a;
    a.info.name = a.info.description = name;
    std::string type = ReadLine(base + "/type");
    // An unreadable type becomes -1, which matches no case in TypeOf and ends as
    // MIB_IF_TYPE_OTHER.
    a.info.type = TypeOf(name, type.empty() ? -1 : std::atoi(type.c_str()));
    // Leaving loopback out here also discards its addresses, since the second pass then finds no
    // adapter of that name.
    if (a.info.type == MIB_IF_TYPE_LOOPBACK) continue;
    a.info.address = ParseAddress(ReadLine(base + "/address"));
    // if_nametoindex returns 0 on failure, which puts such an adapter first after the sort.
    a.info.index = if_nametoindex(name.c_str());
    out.push_back(a);
  }
  closedir(dir);
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      // getifaddrs returns one entry per address and family, and ifa_addr can be null, so it has
      // to be tested before the family is read.
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
      // Zero-filled so that an entry without a netmask yields an empty mask string.
      char ip[INET_ADDRSTRLEN] = {}, mask[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, ip, sizeof ip);
      if (i->ifa_netmask)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr, mask, sizeof mask);
      for (Adapter& a : out)
        if (a.info.name == i->ifa_name) a.addresses.emplace_back(ip, mask);
    }
    freeifaddrs(list);
  }
  // Windows lists adapters by index.
  std::sort(out.begin(), out.end(), [](const Adapter& x, const Adapter& y) { return x.info.index < y.info.index; });
  return out;
}

std::vector<Adapter> Adapters() {
  auto test = hv::nls::TestIdentity();
  // An injected list replaces the host's adapters completely, even when it is empty;
  // GetAdaptersInfo then reports ERROR_NO_DATA. Injected adapters keep their given order and carry
  // at most one address.
  if (!test || !test->adapters) return HostAdapters();
  std::vector<Adapter> out;
  for (const AdapterForTesting& t : *test->adapters) {
    Adapter a;
    a.info = t;
    if (!t.ipAddress.empty()) a.addresses.emplace_back(t.ipAddress, t.ipMask);
    out.push_back(a);
  }
  return out;
}

// Needs size to be at least 1, because size - 1 would wrap at 0. With size 16 and 20 bytes of
// text, 15 are copied and index 15 gets the terminator.
void CopyCut(char* dest, size_t size, const std::string& text) {
  size_t n = std::min(text.size(), size - 1);
  std::memcpy(dest, text.data(), n);
  dest[n] = '\0';
}
}  // namespace

extern "C" DWORD GetAdaptersInfo(PIP_ADAPTER_INFO pAdapterInfo, PULONG pOutBufLen) {
  if (!pOutBufLen) return ERROR_INVALID_PARAMETER;
  std::vector<Adapter> adapters = Adapters();
  if (adapters.empty()) return ERROR_NO_DATA;
  // The records first, then the extra address records they chain to.
  size_t extra = 0;
  // The first address lives inside the adapter record, so three addresses need two extra records.
  // The test for more than one keeps an empty list from wrapping the unsigned subtraction.
  for (const Adapter& a : adapters) extra += a.addresses.size() > 1 ? a.addresses.size() - 1 : 0;
  size_t need = adapters.size() * sizeof(IP_ADAPTER_INFO) + extra * sizeof(IP_ADDR_STRING);
  // A null or short buffer is how callers ask for the size. The adapters are gathered anew on each
  // call, so a size from an earlier call may no longer be enough.
  if (!pAdapterInfo || *pOutBufLen < need) {
    *pOutBufLen = static_cast<ULONG>(need);
    return ERROR_BUFFER_OVERFLOW;
  }
  // The zeroes end each address chain with a null Next and leave empty strings for an adapter
  // without addresses.
  std::memset(pAdapterInfo, 0, need);
  // Extra records start right after the last adapter record. Nothing checks `more` against the end
  // of the buffer, so the loop below must use exactly the `extra` records counted above.
  auto* more = reinterpret_cast<IP_ADDR_STRING*>(pAdapterInfo + adapters.size());
  for (size_t k = 0; k < adapters.size(); ++k) {
    const Adapter& a = adapters[k];
    IP_ADAPTER_INFO& r = pAdapterInfo[k];
    // The links point into the caller's buffer, so a copy of the block would still refer to the
    // original.
    r.Next = k + 1 < adapters.size() ? &pAdapterInfo[k + 1] : nullptr;
    r.ComboIndex = a.info.index;
    CopyCut(r.AdapterName, sizeof r.AdapterName, a.info.name);
    CopyCut(r.Description, sizeof r.Description, a.info.description);
    r.AddressLength = static_cast<UINT>(std::min<size_t>(a.info.address.size(), MAX_ADAPTER_ADDRESS_LENGTH));
    if (r.AddressLength) std::memcpy(r.Address, a.info.address.data(), r.AddressLength);
    r.Index = a.info.index;
    r.Type = a.info.type;
    IP_ADDR_STRING* slot = &r.IpAddressList;
    for (size_t i = 0; i < a.addresses.size(); ++i) {
      if (i > 0) {
        slot->Next = more;
        slot = more++;
      }
      CopyCut(slot->IpAddress.String, sizeof slot->IpAddress.String, a.addresses[i].first);
      CopyCut(slot->IpMask.String, sizeof slot->IpMask.String, a.addresses[i].second);
    }
  }
  *pOutBufLen = static_cast<ULONG>(need);
  return ERROR_SUCCESS;
}
