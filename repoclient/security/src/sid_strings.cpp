/*
 * Converts between account names and SID strings through Windows lookups, and finds an account in
 * a list under either form. Both conversions return an empty string on failure and upper-case text
 * on success, so the search can upper-case its input and compare with plain equality.
 */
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
  size_t at = 4;
  while (std::iswdigit(text[at])) ++at;
  // Only the start is checked: "S-1-5" and "S-1-5-x" pass, "S-1-" and "S-1-5x" do not.
  return at > 4 && (text[at] == L'-' || text[at] == L'\0');
}

std::wstring AccountNameToSidString(const wchar_t* accountName) {
  if (accountName == nullptr || *accountName == L'\0') return {};
  const std::wstring name(accountName);
  // Unqualified names such as "carol" are never looked up.
  if (name.find_first_of(L"\\@") == std::wstring::npos) return {};
  BYTE sid[SECURITY_MAX_SID_SIZE];
  wchar_t domain[129];
  DWORD sidSize = sizeof sid, domainSize = 129;
  SID_NAME_USE use{};
  if (!LookupAccountNameW(nullptr, accountName, sid, &sidSize, domain, &domainSize, &use) || !IsValidSid(sid))
    return {};
  // Other kinds that resolve, such as domains and computers, count as failures.
  if (use != SidTypeUser && use != SidTypeGroup && use != SidTypeAlias && use != SidTypeWellKnownGroup) return {};
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text) || text == nullptr) return {};
  std::wstring result(text);
  LocalFree(text);
  for (auto& c : result) c = static_cast<wchar_t>(std::towupper(c));
  return result;
}

namespace {
std::wstring Uppered(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towupper(c));
  return text;
}
}  // namespace

size_t FindDomainAccount(const std::wstring& account, const std::vector<std::wstring>& accounts) {
  const std::wstring upper = Uppered(account);
  std::wstring sid, name;
  if (IsSidString(upper.c_str())) {
    sid = upper;
    name = SidStringToAccountName(upper.c_str());
  } else {
    sid = AccountNameToSidString(upper.c_str());
    // An unresolvable name throws even if the list holds the same text, whereas a SID without a
    // name is still searched for.
    if (sid.empty()) throw static_cast<HRESULT>(0x80040460u);
  }
  for (size_t i = 0; i < accounts.size(); ++i) {
    const std::wstring entry = Uppered(accounts[i]);
    // The empty checks keep a failed lookup from matching an empty entry.
    if (entry == upper || (!sid.empty() && entry == sid) || (!name.empty() && entry == name)) return i;
  }
  // The list's size means not found.
  return accounts.size();
}

bool IsHeaderSafeText(const wchar_t* text) {
  if (text == nullptr) return true;
  for (; *text != L'\0'; ++text)
    if (*text < 0x20 || *text == 0x7F) return false;
  return true;
}

// True when all six authority bytes are zero, as in S-1-0-0.
bool IsNullAuthoritySid(void* sid) {
  const PSID_IDENTIFIER_AUTHORITY authority = GetSidIdentifierAuthority(static_cast<PSID>(sid));
  if (authority == nullptr) return false;
  for (BYTE b : authority->Value)
    if (b != 0) return false;
  return true;
}

std::wstring SidStringToAccountName(const wchar_t* sidText) {
  if (sidText == nullptr) return {};
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(sidText, &sid) || sid == nullptr) return {};
  if (!IsValidSid(sid) || IsNullAuthoritySid(sid)) {
    LocalFree(sid);
    return {};
  }
  DWORD nameLength = 0, domainLength = 0;
  SID_NAME_USE use{};
  // This call only fetches the buffer sizes; nameLength stays 0 for an unknown SID.
  LookupAccountSidW(nullptr, sid, nullptr, &nameLength, nullptr, &domainLength, &use);
  std::wstring result;
  if (nameLength > 0) {
    std::vector<wchar_t> name(nameLength + 1), domain(domainLength + 1);
    if (LookupAccountSidW(nullptr, sid, name.data(), &nameLength, domain.data(), &domainLength, &use)) {
      std::wstring d(domain.data()), n(name.data());
      // Without a domain the name stands alone, with no leading backslash.
      result = d.empty() ? n : d + L"\\" + n;
      for (auto& c : result) c = static_cast<wchar_t>(std::towupper(c));
    }
  }
  LocalFree(sid);
  return result;
}

}  // namespace repoclient
