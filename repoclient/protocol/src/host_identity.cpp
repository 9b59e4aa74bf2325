#include "protocol/host_identity.h"

#include <cwchar>

#include "hvwchar.h"

namespace repoclient {

bool IsMacPrefixAccepted(uint8_t b0, uint8_t b1, uint8_t b2) {
  if (b0 == 0x00) return b1 != 0 || b2 != 0;
  if (b0 == 0x02 || b0 == 0x04 || b0 == 0x06 || b0 == 0x08) return true;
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
  return *GetSidSubAuthorityCount(sid) == 6 && *GetSidSubAuthority(sid, 0) == 0xBADCADu;
}

bool IsDriveOrUncPath(const wchar_t* text) {
  if (text == nullptr) return false;
  wchar_t c = text[0];
  if (((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z')) && text[1] == L':') return true;
  return text[0] == L'\\' && text[1] == L'\\' && text[2] != 0 && hv::IsWAlnum(static_cast<wint_t>(text[2]));
}

bool IsFilePathText(const wchar_t* text) {
  if (text == nullptr) return false;
  return IsDriveOrUncPath(text) || std::wcschr(text, L':') == nullptr;
}

}  // namespace repoclient
