// The repository's trustee names by SID: a repository SID names one of the
// repository's own trustees (asked of the server through GetTrusteeBySID),
// any other SID a Windows account.  The names found are kept in a small
// cache, so that the owner and creator names of a listing cost one lookup
// per trustee.
#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/trace.h"
#include "security/sid_strings.h"
#include "server/database.h"
#include "server/options.h"
#include "winbase.h"

#include <cwctype>

namespace repoclient {

namespace {
constexpr ULONGLONG kRepositoryNameLifetimeMs = 60 * 1000;
constexpr size_t kMostSidNames = 256;

std::wstring LowerKey(BSTR sid) {
  std::wstring key(sid, SysStringLen(sid));
  for (wchar_t& c : key) c = static_cast<wchar_t>(std::towlower(c));
  return key;
}

// A copy of `name` into `result`: a null name stays null.
void CopyName(const CComBSTR& name, BSTR* result) {
  if (name.m_str == nullptr) return;
  *result = SysAllocStringLen(name.m_str, name.Length());
  if (*result == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
}
}  // namespace

HRESULT CHVDatabase::GetTrusteeNameFromSID(BSTR SID, BSTR* pVal) {
  TraceA("CHVDatabase::GetTrusteeNameFromSID");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    if (!IsConnected()) throw kHrNotIdentified;
    if (SID == nullptr || !IsSidString(SID)) throw static_cast<HRESULT>(E_INVALIDARG);
    const std::wstring key = LowerKey(SID);
    {
      std::lock_guard<std::mutex> hold(sidNamesLock_);
      const ULONGLONG now = GetTickCount64();
      for (auto it = sidNames_.begin(); it != sidNames_.end();) {
        bool expired = it->second.lifetimeMs != 0 && now - it->second.stamp >= it->second.lifetimeMs;
        it = expired ? sidNames_.erase(it) : std::next(it);
      }
      auto found = sidNames_.find(key);
      if (found != sidNames_.end()) {
        CopyName(found->second.name, pVal);
        return S_OK;
      }
    }
    SidName entry;
    if (IsRepositorySidString(SID)) {
      // A trustee the server does not know, or cannot hand out, has no
      // name; the member still succeeds, and asks again after a minute.
      CComPtr<IDispatch> trustee;
      if (SUCCEEDED(GetTrusteeBySID(SID, &trustee)) && trustee) {
        CComVariant name;
        if (FAILED(GetNamedProperty(trustee, L"Name", &name))) throw static_cast<HRESULT>(E_INVALIDARG);
        if (name.vt == VT_BSTR) entry.name = name.bstrVal;
      }
      entry.lifetimeMs = kRepositoryNameLifetimeMs;
    } else {
      std::wstring account = SidStringToAccountName(SID);
      entry.name = CComBSTR(static_cast<int>(account.size()), account.data());
      if (entry.name.m_str == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
    }
    entry.stamp = GetTickCount64();
    std::lock_guard<std::mutex> hold(sidNamesLock_);
    while (sidNames_.size() >= kMostSidNames) {
      auto oldest = sidNames_.begin();
      for (auto it = sidNames_.begin(); it != sidNames_.end(); ++it)
        if (it->second.stamp < oldest->second.stamp) oldest = it;
      sidNames_.erase(oldest);
    }
    CopyName(entry.name, pVal);
    sidNames_[key] = std::move(entry);
    return S_OK;
  });
}

}  // namespace repoclient
