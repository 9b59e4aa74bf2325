/*
 * Reads and writes WMI objects and turns a session object into the property record used on the
 * wire. ForEachWmiObject runs a WQL query and hands each result to a callback, which can read it
 * with the typed getters; these return false when a property is missing or has another type.
 * WmiSessionRecord is built on the same getters and leaves out what they cannot supply. Text that
 * goes into a query has to pass through WqlStringLiteral first. Writing goes the other way,
 * through a freshly spawned instance that is filled and then put.
 */
#include "server/wmi_steps.h"

#include <vector>

#include "wire/date_text.h"
#include "wire/prop_kinds.h"

namespace repoclient {

namespace {
constexpr ULONG kIdSession = 100508;
constexpr ULONG kIdServerName = 100178;
constexpr ULONG kIdSessionNumber = 100419;
constexpr ULONG kIdSid = 100714;
constexpr ULONG kIdRepositoryName = 100179;
constexpr ULONG kIdUserName = 100180;
constexpr ULONG kIdHostName = 100187;
constexpr ULONG kIdUserAgent = 100420;
constexpr ULONG kIdLoginTime = 100219;
constexpr ULONG kIdLastActivity = 100257;
constexpr ULONG kIdShared = 100218;
constexpr ULONG kIdPasswordExpired = 100284;

// The property `name` when it is present with type `vt`.
bool WmiValue(IWbemClassObject* object, const wchar_t* name, VARTYPE vt, CComVariant& value) {
  value.Clear();
  if (FAILED(object->Get(name, 0, &value, nullptr, nullptr))) return false;
  // A property that exists but has no value comes back as VT_NULL, so it fails this test and
  // counts as absent.
  return value.vt == vt;
}

PropVal TextRecord(ULONG id, const wchar_t* text) {
  PropVal record(id, kKindText);
  record.SetString(text);
  return record;
}

// A new instance of the class `className`.
HRESULT SpawnWmiInstance(IWbemServices* services, const wchar_t* className, CComPtr<IWbemClassObject>& instance) {
  CComPtr<IWbemClassObject> classObject;
  CComBSTR path(className);
  HRESULT hr = services->GetObject(path, 0, nullptr, &classObject, nullptr);
  if (FAILED(hr)) return hr;
  return classObject->SpawnInstance(0, &instance);
}
}  // namespace

HRESULT ForEachWmiObject(IWbemServices* services, const wchar_t* className, const std::wstring& query, LONG flags,
                         ULONG batch, LONG timeoutMs, const std::function<void(IWbemClassObject*)>& each,
                         ULONG* objects) {
  if (objects != nullptr) *objects = 0;
  CComPtr<IWbemClassObject> instance;
  // The instance itself is not read. What matters is the result: a class that cannot be fetched or
  // spawned ends the call before the query runs.
  HRESULT hr = SpawnWmiInstance(services, className, instance);
  if (FAILED(hr)) return hr;
  CComPtr<IEnumWbemClassObject> results;
  CComBSTR language(L"WQL"), text(query.c_str());
  hr = services->ExecQuery(language, text, flags, nullptr, &results);
  if (FAILED(hr)) return hr;
  if (!results) return WBEM_E_FAILED;
  // A batch of 0 would ask for no objects and end the loop at once, so at least one is requested.
  if (batch == 0) batch = 1;
  std::vector<IWbemClassObject*> got(batch, nullptr);
  for (;;) {
    ULONG returned = 0;
    // With a batch of 10 and 23 results, the rounds return 10, 10, 3 and then 0, which ends the
    // loop. A short batch does not end it.
    hr = results->Next(timeoutMs, batch, got.data(), &returned);
    // Keeps the loop below inside the array, whatever count comes back.
    if (returned > batch) returned = batch;
    // Every object of the batch is released, also when `each` throws.
    std::vector<CComPtr<IWbemClassObject>> held;
    // Reserved up front so that no reallocation can throw while raw pointers in the array are
    // still without an owner.
    held.reserve(returned);
    for (ULONG i = 0; i < returned; ++i) {
      held.emplace_back();
      held.back().Attach(got[i]);
      got[i] = nullptr;
    }
    // Tested after the pointers have found their owner, so objects delivered along with an error
    // are released too. The callback does not see them.
    if (FAILED(hr)) return hr;
    if (returned == 0) break;
    for (const CComPtr<IWbemClassObject>& object : held) {
      if (!object) continue;
      // Counted before the callback, so the total includes an object whose callback throws.
      if (objects != nullptr) ++*objects;
      each(object);
    }
  }
  // This is the last success code from Next, such as WBEM_S_FALSE or WBEM_S_TIMEDOUT. Callers
  // should test it with FAILED, not compare it with S_OK.
  return hr;
}

bool WmiText(IWbemClassObject* object, const wchar_t* name, CComBSTR& text) {
  CComVariant value;
  if (!WmiValue(object, name, VT_BSTR, value)) return false;
  text.Empty();
  // The string moves to the caller without a copy. Marking the variant empty afterwards keeps its
  // destructor from freeing the same string again.
  text.Attach(value.bstrVal);
  value.vt = VT_EMPTY;
  return true;
}

bool WmiLong(IWbemClassObject* object, const wchar_t* name, LONG& number) {
  CComVariant value;
  if (!WmiValue(object, name, VT_I4, value)) return false;
  number = value.lVal;
  return true;
}

bool WmiBool(IWbemClassObject* object, const wchar_t* name, VARIANT_BOOL& flag) {
  CComVariant value;
  if (!WmiValue(object, name, VT_BOOL, value)) return false;
  flag = value.boolVal;
  return true;
}

// Takes the port as VT_I4 or VT_UI2. From a VT_I4 the low 16 bits are kept, so a sign-extended
// -15536 gives 50000.
bool WmiPort(IWbemClassObject* object, const wchar_t* name, LONG& port) {
  CComVariant value;
  if (FAILED(object->Get(name, 0, &value, nullptr, nullptr))) return false;
  if (value.vt == VT_I4) {
    port = value.lVal & 0xFFFF;
    return true;
  }
  if (value.vt == VT_UI2) {
    port = value.uiVal;
    return true;
  }
  return false;
}

// Fills a new instance with the optional key and a single property, then stores it. With a null
// keyName no Name is set.
HRESULT WriteWmiProperty(IWbemServices* services, const wchar_t* className, const wchar_t* keyName,
                         BSTR propertyName, const VARIANT& value) {
  CComPtr<IWbemClassObject> instance;
  HRESULT hr = SpawnWmiInstance(services, className, instance);
  if (FAILED(hr)) return hr;
  if (keyName != nullptr) {
    CComVariant key(keyName);
    if (key.bstrVal == nullptr) return E_OUTOFMEMORY;
    hr = instance->Put(L"Name", 0, &key, 0);
    if (FAILED(hr)) return hr;
  }
  // Put takes a pointer to a non-const VARIANT, so the caller's const value is copied first.
  CComVariant copy(value);
  hr = instance->Put(propertyName == nullptr ? L"" : propertyName, 0, &copy, 0);
  if (FAILED(hr)) return hr;
  // Flags of 0 mean create or update, so the instance need not exist beforehand.
  return services->PutInstance(instance, 0, nullptr, nullptr);
}

std::wstring WqlStringLiteral(const std::wstring& text) {
  std::wstring out = L"'";
  for (wchar_t c : text) {
    // Backslash and quote are the characters that need escaping: O'Neil becomes 'O\'Neil' and C:\a
    // becomes 'C:\\a'.
    if (c == L'\\' || c == L'\'') out += L'\\';
    out += c;
  }
  return out + L"'";
}

// Builds the record child by child. A property that is missing or unreadable is left out, and the
// rest still follow.
PropVal WmiSessionRecord(IWbemClassObject* object, const std::wstring& serverName, const LONG* number) {
  PropVal record(kIdSession, kKindElement);
  record.AddChild(TextRecord(kIdServerName, serverName.c_str()));
  LONG session = 0;
  // A number given by the caller wins, and SessionID is then not read at all. Without either, the
  // record has no session number.
  if (number != nullptr || WmiLong(object, L"SessionID", session)) {
    PropVal id(kIdSessionNumber, kKindI4);
    id.value.vt = VT_I4;
    id.value.lVal = number != nullptr ? *number : session;
    record.AddChild(id);
  }
  struct Text {
    const wchar_t* name;
    ULONG id;
  };
  static const Text kTexts[] = {{L"SID", kIdSid},
                                {L"RepositoryName", kIdRepositoryName},
                                {L"UserName", kIdUserName},
                                {L"ClientHost", kIdHostName},
                                {L"UserAgent", kIdUserAgent}};
  for (const Text& t : kTexts) {
    CComBSTR text;
    if (WmiText(object, t.name, text)) record.AddChild(TextRecord(t.id, text.m_str == nullptr ? L"" : text.m_str));
  }
  static const Text kDates[] = {{L"LoginTime", kIdLoginTime}, {L"LastActivityTime", kIdLastActivity}};
  for (const Text& t : kDates) {
    CComBSTR text;
    // An empty, unparsable or unconvertible date drops just that date; a zero FILETIME is not
    // passed on as a real time.
    if (!WmiText(object, t.name, text) || text.m_str == nullptr) continue;
    FILETIME utc = ParseDateTimeText(1, text.m_str);
    if (IsNullFileTime(utc)) continue;
    LocalDate local = FileTimeToLocalDate(utc);
    if (local.failed) continue;
    PropVal date(t.id, kKindDate);
    date.value.vt = VT_DATE;
    date.value.date = local.value;
    record.AddChild(date);
  }
  LONG flags = 0;
  if (WmiLong(object, L"SessionFlags", flags)) {
    PropVal shared(kIdShared, kKindBool);
    shared.value.vt = VT_BOOL;
    // This bit is inverted: set means not shared. Flags of 0x12 give shared false and expired
    // true, while 0 gives shared true and expired false.
    shared.value.boolVal = (flags & 0x10) == 0 ? VARIANT_TRUE : VARIANT_FALSE;
    record.AddChild(shared);
    PropVal expired(kIdPasswordExpired, kKindBool);
    expired.value.vt = VT_BOOL;
    expired.value.boolVal = (flags & 0x02) != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    record.AddChild(expired);
  }
  return record;
}

}  // namespace repoclient
