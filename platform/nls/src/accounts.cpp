// The account authority: the well-known accounts, the current user, the
// table file of HV_ACCOUNT_TABLE and the local system's users and groups;
// LookupAccountNameW/SidW over them.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host_names.h"
#include "hvwchar.h"
#include "sid_text.h"
#include "utf16.h"
#include "winbase.h"
#include "winerror.h"
#include "winnls.h"

namespace {
// Translates between account names and SIDs. Each lookup builds a new list of accounts through
// Table and takes the first match, so the order of the entries decides; when none matches, the
// system's user and group databases are asked through SystemAccountNamed or SystemAccountOf. SIDs
// are handled as text inside and turned to or from binary at the two exported functions. Both of
// these check all buffers before they write, and report the sizes needed when one is too small.
struct Account {
  std::wstring sid;  // text form
  SID_NAME_USE type;
  std::wstring domain;  // may be empty
  std::wstring name;    // empty for a domain entry
};

struct TypeName {
  const char* word;
  SID_NAME_USE type;
};
// ReadTableFile compares these words exactly, so "User" is not recognised and its line is skipped.
constexpr TypeName kTypes[] = {
    {"user", SidTypeUser},
    {"group", SidTypeGroup},
    {"domain", SidTypeDomain},
    {"alias", SidTypeAlias},
    {"wellknowngroup", SidTypeWellKnownGroup},
    {"deletedaccount", SidTypeDeletedAccount},
    {"invalid", SidTypeInvalid},
    {"unknown", SidTypeUnknown},
    {"computer", SidTypeComputer},
    {"label", SidTypeLabel},
};

// "DOMAIN\NAME" or "NAME" -> domain, name.
void SplitName(const std::wstring& full, std::wstring& domain, std::wstring& name) {
  // The split is at the first backslash; any later one stays in the name, so "A\B\C" gives the
  // domain "A" and the name "B\C".
  size_t slash = full.find(L'\\');
  if (slash == std::wstring::npos) {
    domain.clear();
    name = full;
  } else {
    domain = full.substr(0, slash);
    name = full.substr(slash + 1);
  }
}

// A line holds a SID, a type word and a name, as in "S-1-5-21-1-2-3-1001 group LAB\Print
// Operators". Blank lines, lines starting with # and lines that do not parse are skipped without
// an error, and an unset variable or unreadable file adds nothing.
void ReadTableFile(std::vector<Account>& out) {
  const char* path = std::getenv("HV_ACCOUNT_TABLE");
  if (!path || !*path) return;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // A file with Windows line ends leaves a carriage return, which would otherwise end up in
    // lines that are checked or split below.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string sid, type;
    // The order matters: sid[0] is looked at only after a word was read, so the string is not
    // empty there.
    if (!(words >> sid) || sid[0] == '#' || !(words >> type)) continue;
    std::string rest;
    // The rest of the line is taken whole, not word by word, because account names may contain
    // spaces. Only the blanks around it are cut.
    std::getline(words, rest);
    size_t start = rest.find_first_not_of(" \t");
    size_t end = rest.find_last_not_of(" \t");
    if (start == std::string::npos) continue;
    Account a;
    a.sid = hv::nls::WideFromUtf8(sid);
    hv::nls::SidValue v;
    // The parsed value is not kept; the check makes sure that the text can be turned into a binary
    // SID when a lookup finds this entry.
    if (!hv::nls::ParseSidText(a.sid, v)) continue;
    bool known = false;
    for (const TypeName& t : kTypes)
      if (type == t.word) {
        a.type = t.type;
        known = true;
      }
    if (!known) continue;
    SplitName(hv::nls::WideFromUtf8(rest.substr(start, end - start + 1)), a.domain, a.name);
    // A domain written as plain "LAB" comes out of SplitName as a name without a domain. The swap
    // gives the form the lookups expect of a domain entry: domain "LAB", name empty.
    if (a.type == SidTypeDomain && a.name.size() && a.domain.empty()) std::swap(a.domain, a.name);
    out.push_back(a);
  }
}

// The local system's users and groups are accounts of the computer's
// domain: a user's RID is 1000 + uid, a group's kGroupRids + gid.
constexpr unsigned long long kUserRids = 1000, kGroupRids = 0x40000000;

// The lookups compare and cut SIDs by this text, so it has to come out the same at each call for a
// SID given out earlier to be found again.
std::wstring ComputerSid() {
  return L"S-1-5-21-" + std::to_wstring(hv::nls::MachineHash(1)) + L"-" + std::to_wstring(hv::nls::MachineHash(2)) +
         L"-" + std::to_wstring(hv::nls::MachineHash(3));
}

// The local user or group of that name (a user first).
std::optional<Account> SystemAccountNamed(const std::wstring& name) {
  if (name.empty()) return std::nullopt;
  const std::string utf8 = hv::nls::Utf8FromWide(name);
  // Holds the strings that `pw` or `gr` point to. The group query may reuse it, because a user
  // that was found has been copied into an Account and returned by then.
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* user = nullptr;
  // The limit keeps user RIDs below the group range: the highest uid accepted, 1073740823, gives
  // 1073741823, one less than kGroupRids. A user above it is passed over and the groups are tried.
  if (getpwnam_r(utf8.c_str(), &pw, buf.data(), buf.size(), &user) == 0 && user && user->pw_uid < kGroupRids - kUserRids)
    return Account{ComputerSid() + L"-" + std::to_wstring(kUserRids + user->pw_uid), SidTypeUser,
                   hv::nls::NetBiosName(), hv::nls::WideFromUtf8(user->pw_name)};
  struct group gr {};
  struct group* found = nullptr;
  // A gid below 0x40000000 keeps the sum at or under 0x7FFFFFFF, well inside the 32 bits of a RID.
  if (getgrnam_r(utf8.c_str(), &gr, buf.data(), buf.size(), &found) == 0 && found && found->gr_gid < kGroupRids)
    return Account{ComputerSid() + L"-" + std::to_wstring(kGroupRids + found->gr_gid), SidTypeGroup,
                   hv::nls::NetBiosName(), hv::nls::WideFromUtf8(found->gr_name)};
  return std::nullopt;
}

// The local user or group of a SID of the computer's domain.
std::optional<Account> SystemAccountOf(const std::wstring& sid) {
  // The trailing hyphen makes the prefix end at a whole number, so a domain ending in -12 does not
  // claim a SID that goes on with -123.
  const std::wstring domain = ComputerSid() + L"-";
  // Text no longer than the prefix has no RID after it, so the computer's own domain SID ends here
  // too; Table lists that one.
  if (sid.size() <= domain.size() || _wcsnicmp(sid.c_str(), domain.c_str(), domain.size()) != 0) return std::nullopt;
  const std::wstring ridText = sid.substr(domain.size());
  // Digits alone, and at most ten of them, so stoull can neither throw nor overflow.
  if (ridText.find_first_not_of(L"0123456789") != std::wstring::npos || ridText.size() > 10) return std::nullopt;
  const unsigned long long rid = std::stoull(ridText);
  std::vector<char> buf(16384);
  // Undoes the sums of SystemAccountNamed: RID 1073741924 is gid 100, and RID 2000 is uid 1000.
  // RIDs under 1000 belong to neither range and find nothing.
  if (rid >= kGroupRids && rid <= 0xFFFFFFFFull) {
    struct group gr {};
    struct group* found = nullptr;
    if (getgrgid_r(static_cast<gid_t>(rid - kGroupRids), &gr, buf.data(), buf.size(), &found) == 0 && found)
      return Account{sid, SidTypeGroup, hv::nls::NetBiosName(), hv::nls::WideFromUtf8(found->gr_name)};
  } else if (rid >= kUserRids) {
    struct passwd pw {};
    struct passwd* user = nullptr;
    if (getpwuid_r(static_cast<uid_t>(rid - kUserRids), &pw, buf.data(), buf.size(), &user) == 0 && user)
      return Account{sid, SidTypeUser, hv::nls::NetBiosName(), hv::nls::WideFromUtf8(user->pw_name)};
  }
  return std::nullopt;
}

// The whole table, the file's entries first.
std::vector<Account> Table() {
  std::vector<Account> t;
  // Read again for each lookup, so a changed file takes effect at once. Its entries come first and
  // so override a built-in account with the same SID or name.
  ReadTableFile(t);
  const std::wstring nt = L"NT AUTHORITY", builtin = L"BUILTIN";
  // Entries with an empty name are domains. S-1-5 and S-1-5-32 are listed in that form so that the
  // domain names resolve by themselves.
  t.insert(t.end(), {
                        {L"S-1-0-0", SidTypeWellKnownGroup, L"", L"NULL SID"},
                        {L"S-1-1-0", SidTypeWellKnownGroup, L"", L"Everyone"},
                        {L"S-1-2-0", SidTypeWellKnownGroup, L"", L"LOCAL"},
                        {L"S-1-3-0", SidTypeWellKnownGroup, L"", L"CREATOR OWNER"},
                        {L"S-1-3-1", SidTypeWellKnownGroup, L"", L"CREATOR GROUP"},
                        {L"S-1-5", SidTypeDomain, nt, L""},
                        {L"S-1-5-2", SidTypeWellKnownGroup, nt, L"NETWORK"},
                        {L"S-1-5-4", SidTypeWellKnownGroup, nt, L"INTERACTIVE"},
                        {L"S-1-5-11", SidTypeWellKnownGroup, nt, L"Authenticated Users"},
                        {L"S-1-5-18", SidTypeWellKnownGroup, nt, L"SYSTEM"},
                        {L"S-1-5-19", SidTypeWellKnownGroup, nt, L"LOCAL SERVICE"},
                        {L"S-1-5-20", SidTypeWellKnownGroup, nt, L"NETWORK SERVICE"},
                        {L"S-1-5-32", SidTypeDomain, builtin, L""},
                        {L"S-1-5-32-544", SidTypeAlias, builtin, L"Administrators"},
                        {L"S-1-5-32-545", SidTypeAlias, builtin, L"Users"},
                        {L"S-1-5-32-546", SidTypeAlias, builtin, L"Guests"},
                        {L"S-1-5-32-547", SidTypeAlias, builtin, L"Power Users"},
                    });
  std::wstring computerSid = ComputerSid();
  std::wstring computer = hv::nls::NetBiosName();
  t.push_back({computerSid, SidTypeDomain, computer, L""});
  uid_t uid = getuid();
  // The uid in digits is the name when the user database has no entry for this process, as can
  // happen in a container. The current user is thus always in the table.
  std::string login = std::to_string(uid);
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name) login = found->pw_name;
  // Uses the same rule as SystemAccountNamed, 1000 + uid, so both routes give the current user the
  // same SID.
  t.push_back(
      {computerSid + L"-" + std::to_wstring(1000ull + uid), SidTypeUser, computer, hv::nls::WideFromUtf8(login)});
  return t;
}

bool SameText(const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) == 0; }

bool LocalSystem(LPCWSTR system) {
  // The tests run from left to right, so a null pointer is caught before SameText would build a
  // string from it.
  return !system || !*system || SameText(system, hv::nls::NetBiosName()) || SameText(system, hv::nls::DnsHostName());
}

// Whether `text` and its NUL fit the buffer of *cch characters.
bool FitsText(const std::wstring& text, LPWSTR buffer, LPDWORD cch) { return buffer && *cch > text.size(); }
// Call this only after FitsText has agreed, as it copies without a check. The count it leaves
// excludes the NUL, while the counts reported for a buffer too small include it.
void PutText(const std::wstring& text, LPWSTR buffer, LPDWORD cch) {
  std::wmemcpy(buffer, text.c_str(), text.size() + 1);
  *cch = static_cast<DWORD>(text.size());
}
}  // namespace

// Reads the name as DOMAIN\NAME, NAME@DOMAIN or a plain name, searches the table and then the
// local system, and writes the SID and its domain. The counts are required even for a call that
// only asks for the sizes; the buffers themselves may be null then.
extern "C" BOOL LookupAccountNameW(LPCWSTR lpSystemName, LPCWSTR lpAccountName, PSID Sid, LPDWORD cbSid,
                                   LPWSTR ReferencedDomainName, LPDWORD cchReferencedDomainName, PSID_NAME_USE peUse) {
  if (!lpAccountName || !cbSid || !cchReferencedDomainName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!LocalSystem(lpSystemName)) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return FALSE;
  }
  std::wstring text = lpAccountName, domain, name;
  size_t at = text.find(L'@');
  // A backslash takes precedence, so in "LAB\a@b" the name is "a@b" and the @ has no special
  // meaning.
  if (text.find(L'\\') == std::wstring::npos && at != std::wstring::npos) {
    // "NAME@DOMAIN": the computer by its DNS names, else a DNS domain by
    // its first label.
    name = text.substr(0, at);
    domain = text.substr(at + 1);
    if (SameText(domain, hv::nls::DnsHostName()) || SameText(domain, hv::nls::DnsFullName()))
      domain = hv::nls::NetBiosName();
    else
      domain = domain.substr(0, domain.find(L'.'));
  } else {
    SplitName(text, domain, name);
  }
  bool qualified = text.find(L'\\') != std::wstring::npos || at != std::wstring::npos;
  std::vector<Account> table = Table();
  const Account* match = nullptr;
  std::wstring computer = hv::nls::NetBiosName();
  // The second pass matters for plain names: the first accepts them in the computer's domain, the
  // second in any. A local account "Users" would therefore win over BUILTIN\Users. Qualified names
  // and domain names are tested alike in both passes.
  for (int pass = 0; pass < 2 && !match; ++pass) {
    for (const Account& a : table) {
      bool nameMatches;
      if (qualified) {
        // An empty name part matches a domain entry, so "BUILTIN\" finds the domain itself.
        nameMatches = SameText(a.domain, domain) && SameText(a.name, name);
      } else if (a.name.empty()) {
        nameMatches = SameText(a.domain, name);  // a domain by its name
      } else {
        // An unqualified name: the current computer's accounts first.
        nameMatches = SameText(a.name, name) && (pass == 1 || SameText(a.domain, computer));
      }
      if (nameMatches) {
        match = &a;
        break;
      }
    }
  }
  // Else a user or group of this system, by its name alone or with the
  // computer's name as its domain.
  std::optional<Account> system;
  if (!match && (!qualified || SameText(domain, computer))) {
    system = SystemAccountNamed(name);
    if (system) match = &*system;
  }
  if (!match) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  hv::nls::SidValue v;
  hv::nls::ParseSidText(match->sid, v);
  DWORD sidLength = hv::nls::SidLength(v);
  // Both sizes are set whichever buffer was too small, so one failed call tells the caller all
  // that a retry needs. For S-1-5-32-544 that is 16 bytes, 8 and 4 for each of the two
  // sub-authorities, and 8 characters for "BUILTIN".
  if (!Sid || *cbSid < sidLength || !FitsText(match->domain, ReferencedDomainName, cchReferencedDomainName)) {
    *cbSid = sidLength;
    *cchReferencedDomainName = static_cast<DWORD>(match->domain.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // Nothing is written to the caller's buffers before this point, so a failed call leaves their
  // contents alone.
  hv::nls::WriteSid(v, Sid);
  *cbSid = sidLength;
  PutText(match->domain, ReferencedDomainName, cchReferencedDomainName);
  if (peUse) *peUse = match->type;
  return TRUE;
}

// The reverse lookup: turns the SID into text, finds the first table entry with that text or else
// asks the system by RID, and writes the name and the domain. It uses the same table as
// LookupAccountNameW, so what one function gives out the other can find.
extern "C" BOOL LookupAccountSidW(LPCWSTR lpSystemName, PSID Sid, LPWSTR Name, LPDWORD cchName,
                                  LPWSTR ReferencedDomainName, LPDWORD cchReferencedDomainName, PSID_NAME_USE peUse) {
  if (!cchName || !cchReferencedDomainName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Has to come before SidToText, which reads the SID's contents.
  if (!IsValidSid(Sid)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  if (!LocalSystem(lpSystemName)) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return FALSE;
  }
  std::wstring text = hv::nls::SidToText(Sid);
  std::vector<Account> table = Table();
  const Account* match = nullptr;
  for (const Account& a : table)
    if (SameText(a.sid, text)) {
      match = &a;
      break;
    }
  std::optional<Account> system;
  // The system's databases are asked only after the table had no answer, so an entry of the file
  // can rename a local account.
  if (!match) {
    system = SystemAccountOf(text);
    if (system) match = &*system;
  }
  if (!match) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  // A domain entry answers its name as both the account and the domain.
  const std::wstring& accountName = match->name.empty() ? match->domain : match->name;
  // For S-1-5-32 both texts are "BUILTIN", so both buffers need 8 characters. As in
  // LookupAccountNameW, both sizes are reported together and nothing is written unless both fit.
  if (!FitsText(accountName, Name, cchName) ||
      !FitsText(match->domain, ReferencedDomainName, cchReferencedDomainName)) {
    *cchName = static_cast<DWORD>(accountName.size() + 1);
    *cchReferencedDomainName = static_cast<DWORD>(match->domain.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  PutText(accountName, Name, cchName);
  PutText(match->domain, ReferencedDomainName, cchReferencedDomainName);
  if (peUse) *peUse = match->type;
  return TRUE;
}
