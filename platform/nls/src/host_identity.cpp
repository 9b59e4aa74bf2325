// Computer names, volume information and the terminal-session client
// name.
#include <sys/statfs.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "host_names.h"
#include "hvhost.h"
#include "utf16.h"
#include "winbase.h"
#include "winerror.h"
#include "winnls.h"
#include "wtsapi32.h"

namespace {
// Copies `text` with its NUL when it fits *size characters; otherwise
// *size receives the size needed and the call fails with `tooSmall`.
BOOL PutName(const std::wstring& text, LPWSTR buffer, LPDWORD size, DWORD tooSmall) {
  // A null buffer works as a size query. For "HOST" a failed call stores 5, with the NUL, while a
  // successful one stores 4, without it. `size` must not be null; both callers check that first.
  if (!buffer || *size < text.size() + 1) {
    *size = static_cast<DWORD>(text.size() + 1);
    SetLastError(tooSmall);
    return FALSE;
  }
  std::wmemcpy(buffer, text.c_str(), text.size() + 1);
  *size = static_cast<DWORD>(text.size());
  return TRUE;
}

const wchar_t* FileSystemName(long type) {
  // 0x9123683E has its top bit set, so where long has 32 bits it would arrive negative; the
  // unsigned cast lets it match its case.
  switch (static_cast<unsigned long>(type)) {
    case 0xEF53:
      return L"ext4";  // ext2, ext3 and ext4 share the magic
    case 0x58465342:
      return L"xfs";
    case 0x9123683E:
      return L"btrfs";
    case 0x01021994:
      return L"tmpfs";
    case 0x794C7630:
      return L"overlay";
    default:
      return L"unknown";
  }
}

}  // namespace

extern "C" BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT NameType, LPWSTR lpBuffer, LPDWORD nSize) {
  if (!nSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::wstring name;
  // The physical and the plain variant of each name give the same answer.
  switch (NameType) {
    case ComputerNameNetBIOS:
    case ComputerNamePhysicalNetBIOS:
      name = hv::nls::NetBiosName();
      break;
    case ComputerNameDnsHostname:
    case ComputerNamePhysicalDnsHostname:
      name = hv::nls::DnsHostName();
      break;
    case ComputerNameDnsDomain:
    case ComputerNamePhysicalDnsDomain:
      name = hv::nls::DnsDomain();
      break;
    case ComputerNameDnsFullyQualified:
    case ComputerNamePhysicalDnsFullyQualified:
      name = hv::nls::DnsFullName();
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
  return PutName(name, lpBuffer, nSize, ERROR_MORE_DATA);
}

extern "C" BOOL GetComputerNameW(LPWSTR lpBuffer, LPDWORD nSize) {
  if (!nSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Differs from GetComputerNameExW in the error for a short buffer: ERROR_BUFFER_OVERFLOW here,
  // ERROR_MORE_DATA there.
  return PutName(hv::nls::NetBiosName(), lpBuffer, nSize, ERROR_BUFFER_OVERFLOW);
}

extern "C" BOOL GetVolumeInformationW(LPCWSTR lpRootPathName, LPWSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                                      LPDWORD lpVolumeSerialNumber, LPDWORD lpMaximumComponentLength,
                                      LPDWORD lpFileSystemFlags, LPWSTR lpFileSystemNameBuffer,
                                      DWORD nFileSystemNameSize) {
  std::wstring root = lpRootPathName ? lpRootPathName : L"/";
  // Matches exactly a letter, a colon and a slash, such as "C:\". Or-ing 0x20 folds ASCII upper
  // case to lower, so 'C' (0x43) tests as 'c' (0x63).
  bool drive = root.size() == 3 && ((root[0] | 0x20) >= L'a' && (root[0] | 0x20) <= L'z') && root[1] == L':' &&
               (root[2] == L'\\' || root[2] == L'/');
  // The root must end in a slash of either kind, so "C:" and an empty string are invalid names.
  if (root.empty() || (root.back() != L'/' && root.back() != L'\\')) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  // Every drive letter stands for the host's root directory; other roots are used as host paths.
  // Swapping backslashes bytewise afterwards is sound, because no byte of a multi-byte UTF-8
  // sequence equals '\\'.
  std::string path = drive ? "/" : hv::nls::Utf8FromWide(root);
  for (char& c : path)
    if (c == '\\') c = '/';
  struct statfs fs {};
  if (statfs(path.c_str(), &fs) != 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  const wchar_t* fsName = FileSystemName(static_cast<long>(fs.f_type));
  // Both buffers are checked before anything is written, so this failure leaves all outputs
  // untouched. "ext4" needs 5 characters, and the volume name needs 1 for its NUL.
  if ((lpVolumeNameBuffer && nVolumeNameSize < 1) ||
      (lpFileSystemNameBuffer && nFileSystemNameSize < std::wcslen(fsName) + 1)) {
    SetLastError(ERROR_BAD_LENGTH);
    return FALSE;
  }
  if (lpVolumeSerialNumber) {
    auto test = hv::nls::TestIdentity();
    // Folds the two halves of the file system id into 32 bits. If that gives 0, a hash of the
    // machine serves as the serial; a serial set by the test identity overrides both.
    uint32_t serial = static_cast<uint32_t>(fs.f_fsid.__val[0]) ^ static_cast<uint32_t>(fs.f_fsid.__val[1]);
    if (serial == 0) serial = hv::nls::MachineHash(0);
    *lpVolumeSerialNumber = test && test->volumeSerial ? *test->volumeSerial : serial;
  }
  if (lpMaximumComponentLength) *lpMaximumComponentLength = static_cast<DWORD>(fs.f_namelen);
  if (lpFileSystemFlags)
    *lpFileSystemFlags = FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
  // The label is always reported as empty.
  if (lpVolumeNameBuffer) lpVolumeNameBuffer[0] = L'\0';
  if (lpFileSystemNameBuffer) std::wcscpy(lpFileSystemNameBuffer, fsName);
  return TRUE;
}

extern "C" BOOL WTSQuerySessionInformationW(HANDLE hServer, DWORD SessionId, WTS_INFO_CLASS WTSInfoClass,
                                            LPWSTR* ppBuffer, DWORD* pBytesReturned) {
  // Each output that is present is cleared before the checks, so a failing call never leaves an
  // old pointer for the caller to free.
  if (ppBuffer) *ppBuffer = nullptr;
  if (pBytesReturned) *pBytesReturned = 0;
  if (!ppBuffer || !pBytesReturned) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only the client name of the current session on the current server is answered.
  if (hServer != WTS_CURRENT_SERVER_HANDLE || SessionId != WTS_CURRENT_SESSION || WTSInfoClass != WTSClientName) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // The client name is an empty string: one zeroed character, counted as its size in bytes. It
  // comes from calloc because WTSFreeMemory releases it with free.
  auto* text = static_cast<LPWSTR>(std::calloc(1, sizeof(wchar_t)));
  if (!text) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  *ppBuffer = text;
  *pBytesReturned = sizeof(wchar_t);
  return TRUE;
}

// Null is accepted, as free ignores it.
extern "C" void WTSFreeMemory(PVOID pMemory) { std::free(pMemory); }
