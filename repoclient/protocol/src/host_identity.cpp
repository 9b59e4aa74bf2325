/*
 * Derives a short text that identifies the host, and answers small questions about paths and SIDs.
 * The id is the MAC address of the first adapter whose type and prefix are accepted, or failing
 * that the serial number of the volume holding the Windows directory. The caller's buffer is
 * written only when one of the two succeeds. The path and SID tests share no state with this and
 * answer false for null.
 */
#include "protocol/host_identity.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

#include "hvhost.h"
#include "hvwchar.h"
#include "iphlpapi.h"
#include "winbase.h"
#include "winerror.h"

namespace repoclient {
namespace {

constexpr size_t kHostIdBytes = 18;

// The caller's buffer must hold 18 bytes: a MAC text is 17 characters and a NUL, and strncpy fills
// the rest with zeros after a shorter volume id.
void StoreHostId(char* buffer, const char* id) { std::strncpy(buffer, id, kHostIdBytes); }

// The first qualifying adapter's address, or false.  The road through
// NetBIOS, which systems without an adapter list took, has no counterpart
// here: the adapter list always answers.
bool HostIdFromAdapters(char* buffer) {
  ULONG size = 0;
  // The call without a buffer is expected to fail with the overflow code, which is how it reports
  // the size needed.
  if (GetAdaptersInfo(nullptr, &size) != ERROR_BUFFER_OVERFLOW || size == 0) return false;
  std::vector<unsigned char> storage(size);
  auto* list = reinterpret_cast<IP_ADAPTER_INFO*>(storage.data());
  if (GetAdaptersInfo(list, &size) != ERROR_SUCCESS) return false;
  for (const IP_ADAPTER_INFO* a = list; a != nullptr; a = a->Next) {
    if (a->Type != MIB_IF_TYPE_ETHERNET && a->Type != MIB_IF_TYPE_TOKENRING && a->Type != MIB_IF_TYPE_FDDI) continue;
    if (a->AddressLength < 6 || !IsMacPrefixAccepted(a->Address[0], a->Address[1], a->Address[2])) continue;
    char id[kHostIdBytes];
    std::snprintf(id, sizeof id, "%02x-%02x-%02x-%02x-%02x-%02x", a->Address[0], a->Address[1], a->Address[2],
                  a->Address[3], a->Address[4], a->Address[5]);
    StoreHostId(buffer, id);
    return true;
  }
  return false;
}

bool HostIdFromVolume(char* buffer) {
  wchar_t directory[MAX_PATH];
  UINT length = GetWindowsDirectoryW(directory, MAX_PATH);
  // A result of MAX_PATH or more is the size required, and the directory was not stored.
  if (length == 0 || length >= MAX_PATH) return false;
  // The root of the Windows directory's file system: "C:\" of a Windows
  // path, "/" of the native paths the platform answers.
  wchar_t* slash = std::wcspbrk(directory, L"\\/");
  if (slash == nullptr) return false;
  slash[1] = 0;
  DWORD serial = 0;
  if (!GetVolumeInformationW(directory, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) return false;
  char id[kHostIdBytes];
  // The halves are not zero-padded: serial 0x0012ABCD becomes "12-abcd".
  std::snprintf(id, sizeof id, "%hx-%hx", static_cast<unsigned short>(serial >> 16),
                static_cast<unsigned short>(serial & 0xFFFF));
  StoreHostId(buffer, id);
  return true;
}

}  // namespace

bool CalculateHostId(char* buffer) {
  if (buffer == nullptr) return false;
  return HostIdFromAdapters(buffer) || HostIdFromVolume(buffer);
}

std::wstring GetShortPath(const wchar_t* path) {
  // The size is asked first: a path deep in a tree can be longer than
  // MAX_PATH, and here it has no shorter form.
  DWORD needed = GetShortPathNameW(path, nullptr, 0);
  if (needed == 0) return std::wstring();
  std::wstring buffer(needed, L'\0');
  // The first call counts the terminating NUL and a successful second one does not, so n >= needed
  // means the path grew between the calls.
  DWORD n = GetShortPathNameW(path, buffer.data(), needed);
  if (n == 0 || n >= needed) return std::wstring();
  buffer.resize(n);
  return buffer;
}

// Judges an adapter by the first three bytes of its address. A leading 00 passes unless all three
// are zero.
bool IsMacPrefixAccepted(uint8_t b0, uint8_t b1, uint8_t b2) {
  if (b0 == 0x00) return b1 != 0 || b2 != 0;
  if (b0 == 0x02 || b0 == 0x04 || b0 == 0x06 || b0 == 0x08) return true;
  // An odd first byte marks a group address, which does not name a single adapter.
  if (b0 & 1) return false;
  uint32_t prefix = (uint32_t(b0) << 16) | (uint32_t(b1) << 8) | b2;
  switch (prefix) {
    case 0x10005A: case 0x1000E8: case 0x800010: case 0xA06A00:
      return true;
    default:
      return prefix >= 0xAA0000 && prefix <= 0xAA0004;
  }
}

bool IsRepositoryTrusteeSid(PSID sid) {
  if (sid == nullptr || !IsValidSid(sid)) return false;
  static const SID_IDENTIFIER_AUTHORITY kResourceManager = SECURITY_RESOURCE_MANAGER_AUTHORITY;
  const SID_IDENTIFIER_AUTHORITY* authority = GetSidIdentifierAuthority(sid);
  for (int i = 0; i < 6; ++i)
    if (authority->Value[i] != kResourceManager.Value[i]) return false;
  // The count is tested first, so sub-authority 0 is known to exist when it is read.
  return *GetSidSubAuthorityCount(sid) == 6 && *GetSidSubAuthority(sid, 0) == 0xBADCADu;
}

bool IsDriveOrUncPath(const wchar_t* text) {
  if (text == nullptr) return false;
  wchar_t c = text[0];
  if (((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z')) && text[1] == L':') return true;
  // Each character is read only after the one before proved not to be the NUL. "\\server" matches,
  // while "\\?\" does not because the question mark is not alphanumeric.
  return text[0] == L'\\' && text[1] == L'\\' && text[2] != 0 && hv::IsWAlnum(static_cast<wint_t>(text[2]));
}

bool IsFilePathText(const wchar_t* text) {
  if (text == nullptr) return false;
  return IsDriveOrUncPath(text) || std::wcschr(text, L':') == nullptr;
}

}  // namespace repoclient
