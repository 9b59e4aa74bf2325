/*
 * Keeps the accounts that administer the server as a list, loaded through WMI and changed through
 * WMI methods. CreateForDispatch stores the services pointer and then calls RetrieveData, which
 * fills accounts_ once. AddAccount and RemoveAccount look the account up with Normalize, call the
 * server, and change accounts_ only after that succeeded. lock_ guards the list and is not
 * recursive, so a method holding it must not call another that takes it.
 */
#include "server/server_admins.h"

#include "wire/com_errors.h"
#include "protocol/enum_var.h"
#include "wire/error_codes.h"
#include "protocol/self_dispatch.h"
#include "wire/trace.h"
#include "security/sid_strings.h"
#include "server/admin_wmi.h"
#include "winnls.h"

namespace repoclient {

namespace {
constexpr HRESULT kHrAccountNotFound = Hr(0x80040460u);

// Upper-cases by explicit length and in place. Normalize applies it to both sides of a comparison
// to ignore case.
std::wstring Upper(std::wstring text) {
  if (!text.empty()) CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

// A missing or non-text property yields an empty string instead of an error. An account without a
// Domain is therefore listed with a leading backslash, such as "\ops".
std::wstring TextOf(IWbemClassObject* object, const wchar_t* name) {
  CComVariant value;
  if (FAILED(object->Get(name, 0, &value, nullptr, nullptr)) || value.vt != VT_BSTR || value.bstrVal == nullptr)
    return {};
  return std::wstring(value.bstrVal, SysStringLen(value.bstrVal));
}
}  // namespace

CHVServerAdminCollection::CHVServerAdminCollection() {
  TraceA("CHVServerAdminCollection::CHVServerAdminCollection");
}
CHVServerAdminCollection::~CHVServerAdminCollection() {
  TraceA("CHVServerAdminCollection::~CHVServerAdminCollection");
}

CComPtr<IDispatch> CHVServerAdminCollection::CreateForDispatch(IWbemServices* services) {
  TraceA("CHVServerAdminCollection::CreateForDispatch");
  CComObject<CHVServerAdminCollection>* object = nullptr;
  ThrowIfFailed(CComObject<CHVServerAdminCollection>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch;
  // CreateInstance returns an object with no references. Taking one here means that a later throw,
  // for example when loading fails, releases the object.
  ThrowIfFailed(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
  // This must precede RetrieveData, which returns E_FAIL without a services pointer.
  object->wmiServices_ = services;
  ThrowIfFailed(object->RetrieveData());
  return dispatch;
}

HRESULT CHVServerAdminCollection::RetrieveData() {
  TraceA("CHVServerAdminCollection::RetrieveData");
  std::lock_guard<std::mutex> hold(lock_);
  if (retrieved_) return S_OK;
  if (!wmiServices_) return E_FAIL;
  CComBSTR className(L"Hvcr_Instance"), language(L"WQL"), query(L"SELECT Administrators FROM Hvcr_Instance");
  CComPtr<IWbemClassObject> classObject;
  // The class object is not used afterwards; the call ends the method with WMI's own error when
  // the class cannot be fetched.
  HRESULT hr = wmiServices_->GetObject(className, 0, nullptr, &classObject, nullptr);
  if (FAILED(hr)) return hr;
  CComPtr<IEnumWbemClassObject> results;
  hr = wmiServices_->ExecQuery(language, query, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                               &results);
  if (FAILED(hr)) return hr;
  if (!results) return E_FAIL;
  // Accounts are gathered in a local list, so a failure halfway leaves accounts_ and retrieved_ as
  // they were and a later call can start again.
  std::vector<std::wstring> accounts;
  ULONG objects = 0;
  try {
    for (;;) {
      CComPtr<IWbemClassObject> object;
      ULONG returned = 0;
      hr = results->Next(WBEM_INFINITE, 1, &object, &returned);
      if (FAILED(hr)) return hr;
      // The end of the results is a success code with nothing returned, so the FAILED test above
      // does not catch it.
      if (returned == 0 || !object) break;
      // Instances are counted before their list is examined. One without a usable list still
      // counts as an answer, while no instance at all gives kHrNoResponse.
      ++objects;
      CComVariant list;
      if (FAILED(object->Get(L"Administrators", 0, &list, nullptr, nullptr)) || list.vt != (VT_ARRAY | VT_UNKNOWN) ||
          list.parray == nullptr)
        continue;
      // The bounds are read from the array and not assumed to start at 0. An empty array has its
      // upper bound one below the lower, so the loop does not run.
      LONG lower = 0, upper = -1;
      ThrowIfFailed(SafeArrayGetLBound(list.parray, 1, &lower));
      ThrowIfFailed(SafeArrayGetUBound(list.parray, 1, &upper));
      for (LONG i = lower; i <= upper; ++i) {
        CComPtr<IUnknown> element;
        ThrowIfFailed(SafeArrayGetElement(list.parray, &i, &element));
        CComQIPtr<IWbemClassObject> account(element);
        if (!account) throw static_cast<HRESULT>(E_NOINTERFACE);
        accounts.push_back(TextOf(account, L"Domain") + L"\\" + TextOf(account, L"Name"));
      }
    }
  } catch (HRESULT thrown) {
    return thrown;
  }
  if (objects == 0) return kHrNoResponse;
  accounts_ = std::move(accounts);
  retrieved_ = true;
  return S_OK;
}

// Resolves a SID to an account name and finds it in accounts_, ignoring case; the caller must hold
// lock_. With "CORP\ops" and "CORP\backup" stored, "corp\BACKUP" sets *position to 1 and is
// returned as typed. *position is -1 when nothing matches, and empty text throws.
std::wstring CHVServerAdminCollection::Normalize(BSTR account, ptrdiff_t* position) {
  std::wstring text = account == nullptr ? std::wstring() : std::wstring(account, SysStringLen(account));
  if (IsSidString(text.c_str())) text = SidStringToAccountName(text.c_str());
  if (text.empty()) throw kHrAccountNotFound;
  std::wstring wanted = Upper(text);
  *position = -1;
  for (size_t i = 0; i < accounts_.size(); ++i) {
    std::wstring stored = accounts_[i];
    // Stored entries can be SIDs too, so they are resolved before comparing; otherwise an account
    // could be present in one form and missed in the other.
    if (IsSidString(stored.c_str())) stored = SidStringToAccountName(stored.c_str());
    if (Upper(stored) == wanted) {
      *position = static_cast<ptrdiff_t>(i);
      break;
    }
  }
  return text;
}

HRESULT CHVServerAdminCollection::AddAccount(BSTR Account) {
  TraceA("CHVServerAdminCollection::AddAccount");
  return GuardComMethod(IID_IHVServerAdminCollection, [&]() -> HRESULT {
    std::lock_guard<std::mutex> hold(lock_);
    if (!wmiServices_) throw static_cast<HRESULT>(E_FAIL);
    ptrdiff_t at = -1;
    std::wstring account = Normalize(Account, &at);
    if (at >= 0) throw kHrAlreadyInCollection;
    HRESULT prepared = S_OK;
    RunWmiMethod(wmiServices_, L"Hvcr_Instance", L"AddAdministrator", {{L"trustee", CComVariant(account.c_str())}},
                 &prepared);
    // Checked before accounts_ changes, so a failure leaves the list as it was.
    ThrowIfFailed(prepared);
    // The new account goes to the end, so existing indexes keep their meaning.
    accounts_.push_back(account);
    return S_OK;
  });
}

HRESULT CHVServerAdminCollection::RemoveAccount(BSTR Account) {
  TraceA("CHVServerAdminCollection::RemoveAccount");
  return GuardComMethod(IID_IHVServerAdminCollection, [&]() -> HRESULT {
    std::lock_guard<std::mutex> hold(lock_);
    if (!wmiServices_) throw static_cast<HRESULT>(E_FAIL);
    ptrdiff_t at = -1;
    std::wstring account = Normalize(Account, &at);
    if (at < 0) throw kHrNotInCollection;
    HRESULT prepared = S_OK;
    RunWmiMethod(wmiServices_, L"Hvcr_Instance", L"RemoveAdministrator",
                 {{L"trustee", CComVariant(account.c_str())}}, &prepared);
    ThrowIfFailed(prepared);
    // Accounts behind the removed one move down by one index, which matters to a caller removing
    // while it counts upwards.
    accounts_.erase(accounts_.begin() + at);
    return S_OK;
  });
}

HRESULT CHVServerAdminCollection::get_Count(LONG* pVal) {
  TraceA("CHVServerAdminCollection::get_Count");
  if (pVal == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> hold(lock_);
  *pVal = static_cast<LONG>(accounts_.size());
  return S_OK;
}

HRESULT CHVServerAdminCollection::get_Item(LONG Index, BSTR* pVal) {
  TraceA("CHVServerAdminCollection::get_Item");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVServerAdminCollection, [&]() -> HRESULT {
    std::lock_guard<std::mutex> hold(lock_);
    // Index is tested against 1 first, so a negative value does not reach the cast, where it would
    // become a huge number.
    if (Index < 1 || static_cast<size_t>(Index) > accounts_.size()) throw kHrIndexOutOfRange;
    const std::wstring& account = accounts_[static_cast<size_t>(Index) - 1];
    *pVal = SysAllocStringLen(account.data(), static_cast<UINT>(account.size()));
    if (*pVal == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
    return S_OK;
  });
}

HRESULT CHVServerAdminCollection::get__NewEnum(IUnknown** pVal) {
  TraceA("CHVServerAdminCollection::get__NewEnum");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVServerAdminCollection, [&]() -> HRESULT {
    LONG count = 0;
    // get_Count takes lock_ itself, so the lock must not be held here. The enumerator gets the
    // count of this moment.
    get_Count(&count);
    CComPtr<IDispatch> self = SelfDispatch(static_cast<IHVServerAdminCollection*>(this));
    return HVEnumVar::NewEnum(self, count, pVal);
  });
}

OBJECT_ENTRY_AUTO(CLSID_HVServerAdminCollection, CHVServerAdminCollection)

}  // namespace repoclient
