/*
 * Presents the options of a repository as automation properties, while the server keeps them as
 * named text records. The typed getters go through GetCachedOption, which calls Read on a miss and
 * then looks again in cache_, the map that ReadProperty fills. The typed setters turn their value
 * into text and go through SetOption, which posts one record and then refreshes an entry that is
 * already cached. GetOptionByName bypasses the cache and asks the server directly. cacheLock_
 * guards cache_ and is not held during requests.
 */
#include "server/options.h"

#include "hvwchar.h"
#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/multistatus.h"
#include "wire/trace.h"
#include "security/sid_strings.h"
#include "server/admin_objects.h"
#include "server/database.h"
#include "protocol/self_dispatch.h"
#include "server/volume_object.h"

namespace repoclient {

namespace {
constexpr ULONG kOption = 210109;  // HV:dboption
constexpr ULONG kName = 10001;     // HV:name
constexpr HRESULT kHrWipePassesRange = Hr(0x80040501u);
constexpr HRESULT kHrPathNotFound = Hr(0xC0041B5Cu);

// A null BSTR counts as an empty string and gives an empty key. Otherwise the length comes from
// the BSTR itself, not from a search for the terminator.
std::wstring Key(BSTR name) { return name == nullptr ? std::wstring() : std::wstring(name, SysStringLen(name)); }

}  // namespace

// Reads the number at the start of the text: "12x" gives 12, and text without a leading number,
// such as "on", gives 0.
LONG OptionTextToLong(const wchar_t* text) { return _wtoi(text); }

// Reads a property by late binding: the name is resolved to a DISPID, then invoked as a property
// get without arguments. The caller needs no knowledge of the object's interface. Failures come
// back as an HRESULT and are not thrown.
HRESULT GetNamedProperty(IDispatch* object, const wchar_t* name, VARIANT* result) {
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  DISPID id = 0;
  HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) return hr;
  DISPPARAMS none{};
  return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, result, nullptr, nullptr);
}

bool IsRepositorySidString(const wchar_t* text) {
  if (!IsSidString(text)) return false;
  // S-1-<authority>-<sub>...: authority 9, six sub-authorities, the first
  // 12246189; every field decimal and within 32 bits.
  std::wstring t(text);
  std::vector<unsigned long long> fields;
  size_t at = 4;  // after "S-1-"
  // The test is <= so that a trailing dash is caught: at then equals the size, the field is empty
  // and the text is refused. After a proper last field, at is one past the size and the loop ends.
  while (at <= t.size()) {
    size_t end = t.find(L'-', at);
    if (end == std::wstring::npos) end = t.size();
    // Ten digits are enough for 4294967295, and the limit keeps the 64-bit sum from overflowing
    // before the range test below, which refuses 4294967296.
    if (end == at || end - at > 10) return false;
    unsigned long long value = 0;
    for (size_t i = at; i < end; ++i) {
      if (t[i] < L'0' || t[i] > L'9') return false;
      value = value * 10 + static_cast<unsigned>(t[i] - L'0');
    }
    if (value > 0xFFFFFFFFull) return false;
    fields.push_back(value);
    at = end + 1;
  }
  // S-1-9-12246189-1-2-3-4-5 gives the seven fields 9, 12246189, 1, 2, 3, 4 and 5 and passes. One
  // sub-authority more or less fails.
  return fields.size() == 7 && fields[0] == 9 && fields[1] == 12246189;
}

CHVDatabaseOptions::CHVDatabaseOptions() { TraceA("CHVDatabaseOptions::CHVDatabaseOptions"); }
CHVDatabaseOptions::~CHVDatabaseOptions() { TraceA("CHVDatabaseOptions::~CHVDatabaseOptions"); }

CComPtr<IDispatch> CHVDatabaseOptions::GetSelfDispatch() {
  return SelfDispatch(static_cast<IHVDatabaseOptions*>(this));
}

CComPtr<IDispatch> CHVDatabaseOptions::CreateForDispatch(CHVDatabase& repository) {
  TraceA("CHVDatabaseOptions::CreateForDispatch");
  CComObject<CHVDatabaseOptions>* object = nullptr;
  CComPtr<IDispatch> dispatch = MakeForRepository(repository, object);
  // get_DefaultEntryOwner needs the repository later to turn the stored owner into a trustee
  // object, so it is remembered here.
  object->owner_ = repository.GetSelfDispatch();
  return dispatch;
}

// Sends nothing, because SetOption posts an option at the moment it is set and leaves no pending
// changes to collect.
void CHVDatabaseOptions::SendPropertiesToServer(const ListPtr&, const ListPtr&, PropVal::List&,
                                                std::shared_ptr<PropVal>&) {
  TraceA("CHVDatabaseOptions::SendPropertiesToServer");
}

void CHVDatabaseOptions::GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) {
  TraceA("CHVDatabaseOptions::GetPropertiesFromServer");
  GetSession(false)->SendRequest(L"GET", HttpUrlHvso(L"/+HV/dboptions"), headers, context, 0);
  // A reply without a tree is passed over here; GetCachedOption then fails when the option it
  // wants is still not in the cache.
  if (context.tree) CheckMultiStatusReply(*context.tree);
}

// Stores one record of the reply in cache_. The record of the options element itself is accepted
// with nothing to store, and a record with another id yields false. An option without a text name
// is a bad response. If a name occurs twice, the later value replaces the earlier one.
bool CHVDatabaseOptions::ReadProperty(const PropVal& record) {
  if (record.id == GetElementId()) return true;
  if (record.id != kOption) return false;
  size_t at = 0;
  if (!record.FindProperty(kName, &at)) throw kHrBadResponse;
  const VARIANT& name = (*record.properties)[at].value;
  if (name.vt != VT_BSTR) throw kHrBadResponse;
  // A value that is not text is kept as a null string, so the option still counts as present and
  // GetText reports it as empty.
  CComBSTR value = record.value.vt == VT_BSTR ? CopyText(record.value.bstrVal) : CComBSTR();
  std::lock_guard<std::mutex> hold(cacheLock_);
  cache_[Key(name.bstrVal)] = value;
  return true;
}

// Looks in the cache, reads from the server on a miss, and looks again. An option that is still
// absent after a successful read is an error and does not fall back to a default.
CComBSTR CHVDatabaseOptions::GetCachedOption(const wchar_t* name) {
  {
    std::lock_guard<std::mutex> hold(cacheLock_);
    auto it = cache_.find(name);
    if (it != cache_.end()) return it->second;
  }
  // The block above has released cacheLock_ by now. ReadProperty locks the same non-recursive
  // mutex, so reading with it held would deadlock.
  HRESULT hr = Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  std::lock_guard<std::mutex> hold(cacheLock_);
  auto it = cache_.find(name);
  if (it == cache_.end()) throw kHrBadResponse;
  return it->second;
}

void CHVDatabaseOptions::SetOption(const wchar_t* name, BSTR value) {
  auto body = std::make_shared<PropVal>(kOption, static_cast<USHORT>(1));
  body->value.vt = VT_BSTR;
  // A null value is sent as an empty string, so clearing an option still posts a text record.
  body->value.bstrVal = value == nullptr ? SysAllocString(L"") : SysAllocStringLen(value, SysStringLen(value));
  if (body->value.bstrVal == nullptr) {
    // The type is reset so that the record does not claim to hold a string when it is destroyed
    // during the throw.
    body->value.vt = VT_EMPTY;
    throw E_OUTOFMEMORY;
  }
  PropVal nameRecord(kName, static_cast<USHORT>(VT_BSTR));
  nameRecord.SetString(name);
  body->AddProperty(std::move(nameRecord));
  PropVal::List headers;
  RequestContext context;
  // The field that carries the reply of a GET carries the body of this POST.
  context.tree = body;
  GetSession(false)->SendRequest(L"POST", HttpUrlHvso(L"/+HV/dboptions"), headers, context, 0);
  // Only what the server took is shown.
  CComBSTR kept = value == nullptr ? CComBSTR(L"") : CopyText(value);
  std::lock_guard<std::mutex> hold(cacheLock_);
  auto it = cache_.find(name);
  // An option not cached yet is not added; the next getter misses and reads it from the server.
  // Because this comes after SendRequest, a request that throws leaves the old value in place.
  if (it != cache_.end()) it->second = kept;
}

// Fetches a single option under its own URL, with the name appended as one path segment. The cache
// is neither consulted nor updated, so the answer is the server's current value.
HRESULT CHVDatabaseOptions::GetOptionByName(BSTR Name, BSTR* pVal) {
  TraceA("CHVDatabaseOptions::GetOptionByName");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVDatabaseOptions, [&]() -> HRESULT {
    if (SysStringLen(Name) == 0) throw E_INVALIDARG;
    HttpUrlHvso url(L"/+HV/dboption");
    url.AppendSegment(std::wstring_view(Name, SysStringLen(Name)));
    PropVal::List headers;
    RequestContext context;
    GetSession(false)->SendRequest(L"GET", url, headers, context, 0);
    const std::shared_ptr<PropVal>& reply = context.tree;
    // The reply must be one option record with exactly one property.
    if (!reply || reply->id != kOption || reply->GetPropertyCount() != 1) throw kHrBadResponse;
    // Detach passes ownership of the copy to the caller. For a value that is not text, *pVal stays
    // null and the call still succeeds.
    if (reply->value.vt == VT_BSTR) *pVal = CopyText(reply->value.bstrVal).Detach();
    return S_OK;
  });
}

HRESULT CHVDatabaseOptions::SetOptionByName(BSTR Name, BSTR newVal) {
  TraceA("CHVDatabaseOptions::SetOptionByName");
  return GuardComMethod(IID_IHVDatabaseOptions, [&]() -> HRESULT {
    if (SysStringLen(Name) == 0) throw E_INVALIDARG;
    SetOption(Key(Name).c_str(), newVal);
    return S_OK;
  });
}

// Shared body of the numeric getters. The result is zeroed before the guarded part, so a failed
// read leaves 0 and not a stale number in the caller's variable.
HRESULT CHVDatabaseOptions::GetLong(const char* trace, const wchar_t* name, LONG* result) {
  TraceA("%s", trace);
  if (result == nullptr) return E_POINTER;
  *result = 0;
  return GuardComMethod(IID_IHVDatabaseOptions, [&]() -> HRESULT {
    *result = OptionTextToLong(GetCachedOption(name).m_str);
    return S_OK;
  });
}

HRESULT CHVDatabaseOptions::PutLong(const char* trace, const wchar_t* name, LONG value) {
  TraceA("%s", trace);
  return GuardComMethod(IID_IHVDatabaseOptions, [&]() -> HRESULT {
    // Decimal text is what OptionTextToLong reads back: -5 is sent as "-5" and returns as -5.
    CComBSTR text(std::to_wstring(value).c_str());
    SetOption(name, text);
    return S_OK;
  });
}

HRESULT CHVDatabaseOptions::GetBool(const char* trace, const wchar_t* name, VARIANT_BOOL* result) {
  TraceA("%s", trace);
  if (result == nullptr) return E_POINTER;
  *result = VARIANT_FALSE;
  return GuardComMethod(IID_IHVDatabaseOptions, [&]() -> HRESULT {
    *result = OptionTextToLong(GetCachedOption(name).m_str) != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

HRESULT CHVDatabaseOptions::PutBool(const char* trace, const wchar_t* name, VARIANT_BOOL value) {
  TraceA("%s", trace);
  return GuardComMethod(IID_IHVDatabaseOptions, [&]() -> HRESULT {
    // VARIANT_TRUE is -1, so the value is compared with VARIANT_FALSE and a fixed digit is sent.
    // Converting the number itself would send "-1".
    CComBSTR text(value != VARIANT_FALSE ? L"1" : L"0");
    SetOption(name, text);
    return S_OK;
  });
}

HRESULT CHVDatabaseOptions::GetText(const char* trace, const wchar_t* name, BSTR* result) {
  TraceA("%s", trace);
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVDatabaseOptions, [&]() -> HRESULT {
    CComBSTR value = GetCachedOption(name);
    *result = value.m_str == nullptr ? SysAllocString(L"") : value.Detach();
    if (*result == nullptr) throw E_OUTOFMEMORY;
    return S_OK;
  });
}

HRESULT CHVDatabaseOptions::PutText(const char* trace, const wchar_t* name, BSTR value, bool checkPath) {
  TraceA("%s", trace);
  return GuardComMethod(IID_IHVDatabaseOptions, [&]() -> HRESULT {
    // The check runs before SetOption, so a refused path is not sent. Empty text skips the check,
    // which lets a caller clear the setting.
    if (checkPath && SysStringLen(value) > 0 && !IsUncOrRelativePath(value)) throw kHrPathNotFound;
    SetOption(name, value);
    return S_OK;
  });
}

// These macros define a getter and setter pair per entry of the option lists. Property names the
// COM method and appears in its trace text, while Name is the key the server knows; the two need
// not be equal.
#define HV_DEFINE_LONG(Property, Name)                                          \
  HRESULT CHVDatabaseOptions::get_##Property(LONG* pVal) {                       \
    return GetLong("CHVDatabaseOptions::get_" #Property, Name, pVal);            \
  }                                                                              \
  HRESULT CHVDatabaseOptions::put_##Property(LONG newVal) {                      \
    return PutLong("CHVDatabaseOptions::put_" #Property, Name, newVal);          \
  }
#define HV_DEFINE_BOOL(Property, Name)                                          \
  HRESULT CHVDatabaseOptions::get_##Property(VARIANT_BOOL* pVal) {               \
    return GetBool("CHVDatabaseOptions::get_" #Property, Name, pVal);            \
  }                                                                              \
  HRESULT CHVDatabaseOptions::put_##Property(VARIANT_BOOL newVal) {              \
    return PutBool("CHVDatabaseOptions::put_" #Property, Name, newVal);          \
  }
// Text options made here pass false for checkPath. The two audit log options need the path check,
// so their pairs are written out by hand below.
#define HV_DEFINE_TEXT(Property, Name)                                          \
  HRESULT CHVDatabaseOptions::get_##Property(BSTR* pVal) {                       \
    return GetText("CHVDatabaseOptions::get_" #Property, Name, pVal);            \
  }                                                                              \
  HRESULT CHVDatabaseOptions::put_##Property(BSTR newVal) {                      \
    return PutText("CHVDatabaseOptions::put_" #Property, Name, newVal, false);   \
  }
HV_LONG_OPTIONS(HV_DEFINE_LONG)
HV_BOOL_OPTIONS(HV_DEFINE_BOOL)
HV_TEXT_OPTIONS(HV_DEFINE_TEXT)
#undef HV_DEFINE_LONG
#undef HV_DEFINE_BOOL
#undef HV_DEFINE_TEXT

HRESULT CHVDatabaseOptions::get_WipePasses(LONG* pVal) {
  return GetLong("CHVDatabaseOptions::get_WipePasses", L"NumWipePasses", pVal);
}

HRESULT CHVDatabaseOptions::put_WipePasses(LONG newVal) {
  TraceA("CHVDatabaseOptions::put_WipePasses");
  // The allowed values are 0 to 4, so 5 is refused before a request is made. The error is thrown
  // inside GuardComMethod so that it is reported in the same way as the errors of the other
  // methods.
  if (newVal < 0 || newVal > 4)
    return GuardComMethod(IID_IHVDatabaseOptions, []() -> HRESULT { throw kHrWipePassesRange; });
  return PutLong("CHVDatabaseOptions::put_WipePasses", L"NumWipePasses", newVal);
}

HRESULT CHVDatabaseOptions::get_AuditLog(BSTR* pVal) {
  return GetText("CHVDatabaseOptions::get_AuditLog", L"AuditLog", pVal);
}
HRESULT CHVDatabaseOptions::put_AuditLog(BSTR newVal) {
  return PutText("CHVDatabaseOptions::put_AuditLog", L"AuditLog", newVal, true);
}
HRESULT CHVDatabaseOptions::get_AuditLogArchiveDir(BSTR* pVal) {
  return GetText("CHVDatabaseOptions::get_AuditLogArchiveDir", L"AuditLogArchiveDir", pVal);
}
HRESULT CHVDatabaseOptions::put_AuditLogArchiveDir(BSTR newVal) {
  return PutText("CHVDatabaseOptions::put_AuditLogArchiveDir", L"AuditLogArchiveDir", newVal, true);
}

// Turns the stored owner text into a trustee object. With no owner set, the call succeeds and
// *pVal stays null, so callers must expect null along with S_OK.
HRESULT CHVDatabaseOptions::get_DefaultEntryOwner(IDispatch** pVal) {
  TraceA("CHVDatabaseOptions::get_DefaultEntryOwner");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVDatabaseOptions, [&]() -> HRESULT {
    CComBSTR owner = GetCachedOption(L"DefaultEntryOwner");
    if (owner.Length() == 0) return S_OK;
    CComQIPtr<IHVDatabase> repository(owner_);
    if (!repository) throw E_FAIL;
    // A SID of the repository's own form, beginning S-1-9-12246189, is looked up as a trustee.
    // Other text, including a SID such as S-1-5-18, goes to the domain account lookup.
    HRESULT hr = IsRepositorySidString(owner.m_str) ? repository->GetTrusteeBySID(owner, pVal)
                                                    : repository->LookupDomainAccount(owner, pVal);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    return S_OK;
  });
}

HRESULT CHVDatabaseOptions::put_DefaultEntryOwner(IDispatch* newVal) {
  TraceA("CHVDatabaseOptions::put_DefaultEntryOwner");
  return GuardComMethod(IID_IHVDatabaseOptions, [&]() -> HRESULT {
    // A null object clears the owner: the empty string is sent, and get_DefaultEntryOwner later
    // reads it as no owner.
    CComBSTR sid(L"");
    if (newVal != nullptr) {
      // A trustee of the library answers its SID by name.
      CComVariant value;
      // An object without a text property named SID is refused before the server is contacted.
      if (FAILED(GetNamedProperty(newVal, L"SID", &value)) || value.vt != VT_BSTR) throw E_INVALIDARG;
      sid = value.bstrVal;
    }
    SetOption(L"DefaultEntryOwner", sid);
    return S_OK;
  });
}

OBJECT_ENTRY_AUTO(CLSID_HVDatabaseOptions, CHVDatabaseOptions)

}  // namespace repoclient
