#include "security/sid_strings.h"

#include <cwctype>
#include <vector>

#include "globalmem.h"
#include "sddl.h"
#include "winsecurity.h"

namespace repoclient {

bool IsSidString(const wchar_t* text) {
  if (text == nullptr) return false;
  static const wchar_t kPrefix[] = L"S-1-";
  for (int i = 0; i < 4; ++i)
    if (text[i] != kPrefix[i]) return false;
  if (!std::iswdigit(text[4])) return false;
  return text[5] == L'-' || text[5] == L'\0';
}

std::wstring SidStringToAccountName(const wchar_t* sidText) {
  if (sidText == nullptr) return {};
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(sidText, &sid) || sid == nullptr) return {};
  DWORD nameLength = 0, domainLength = 0;
  SID_NAME_USE use{};
  LookupAccountSidW(nullptr, sid, nullptr, &nameLength, nullptr, &domainLength, &use);
  std::wstring result;
  if (nameLength > 0) {
    std::vector<wchar_t> name(nameLength + 1), domain(domainLength + 1);
    if (LookupAccountSidW(nullptr, sid, name.data(), &nameLength, domain.data(), &domainLength, &use)) {
      std::wstring d(domain.data()), n(name.data());
      result = d.empty() ? n : d + L"\\" + n;
      for (auto& c : result) c = static_cast<wchar_t>(std::towupper(c));
    }
  }
  LocalFree(sid);
  return result;
}

}  // namespace repoclient
