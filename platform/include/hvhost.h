// Host identity: the computer's names, the volume serial number, and a
// test hook that replaces what they read.
//
// Names: the host name is gethostname()'s, cut at its first "."; the DNS
// domain is the rest of gethostname() when it holds a ".", else the
// "domain" (or first "search") entry of /etc/resolv.conf, else empty; no
// name service is asked, so these calls never wait on the network.  The
// NetBIOS name is the host name in upper case, cut to 15 characters.
// Volume serial: the root file system's id (statfs f_fsid), which is
// stable while the file system exists; /etc/machine-id hashed when the
// file system reports none.
//
// Thread safety: all functions may be called from any thread;
// SetHostIdentityForTesting must not race with them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "wintypes.h"

enum COMPUTER_NAME_FORMAT {
  ComputerNameNetBIOS,
  ComputerNameDnsHostname,
  ComputerNameDnsDomain,
  ComputerNameDnsFullyQualified,
  ComputerNamePhysicalNetBIOS,
  ComputerNamePhysicalDnsHostname,
  ComputerNamePhysicalDnsDomain,
  ComputerNamePhysicalDnsFullyQualified,
  ComputerNameMax
};

#define MAX_COMPUTERNAME_LENGTH 15

// The name in NameType (the physical forms are the same as the others).
// *nSize is the buffer's size in characters; when the name and its NUL do
// not fit (or lpBuffer is null), FALSE with ERROR_MORE_DATA and *nSize the
// size needed, NUL included.  On success *nSize is the length without the
// NUL.  ERROR_INVALID_PARAMETER for an unknown format or a null nSize.
extern "C" BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT NameType, LPWSTR lpBuffer, LPDWORD nSize);
// The NetBIOS name; a buffer too small gives ERROR_BUFFER_OVERFLOW and
// the size needed in *nSize, as on Windows.
extern "C" BOOL GetComputerNameW(LPWSTR lpBuffer, LPDWORD nSize);

#define FILE_CASE_SENSITIVE_SEARCH 0x00000001u
#define FILE_CASE_PRESERVED_NAMES 0x00000002u
#define FILE_UNICODE_ON_DISK 0x00000004u

// Volume information of a root: a drive root ("C:\", any letter) or null
// means the root file system "/"; a Linux directory ending in "/" (or
// "\") means the file system holding it.  A root without the trailing
// separator is ERROR_INVALID_NAME; one that does not exist
// ERROR_PATH_NOT_FOUND.  The volume name is empty; the file system name is
// the Linux one ("ext4", "xfs", "btrfs", "tmpfs", "overlay", else "unknown");
// each out pointer may be null.
extern "C" BOOL GetVolumeInformationW(LPCWSTR lpRootPathName, LPWSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                                      LPDWORD lpVolumeSerialNumber, LPDWORD lpMaximumComponentLength,
                                      LPDWORD lpFileSystemFlags, LPWSTR lpFileSystemNameBuffer,
                                      DWORD nFileSystemNameSize);

namespace hv {
// One network adapter as GetAdaptersInfo reports it.
struct AdapterForTesting {
  std::string name;         // "eth0"
  std::string description;  // "eth0"
  UINT type;                // MIB_IF_TYPE_ETHERNET, ...
  std::vector<BYTE> address;
  DWORD index;
  std::string ipAddress;    // "192.0.2.7", empty for none
  std::string ipMask;
};

// What the host functions read instead of the host, field by field (an
// empty optional reads the host).
struct HostIdentityForTesting {
  std::optional<std::string> hostName;   // as gethostname() gives it
  std::optional<std::string> dnsDomain;
  std::optional<std::vector<AdapterForTesting>> adapters;
  std::optional<DWORD> volumeSerial;     // for every root
};

// Installs (a copy of) `identity`; null restores the real host.
void SetHostIdentityForTesting(const HostIdentityForTesting* identity);
}  // namespace hv
