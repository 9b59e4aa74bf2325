// String lists, name comparison and unique names of the repository objects.
#include "protocol/object_helpers.h"

#include "oleauto.h"
#include "winnls.h"

namespace repoclient {
namespace {

void ThrowIfFailedCall(HRESULT hr) {
  if (FAILED(hr)) throw hr;
}

}  // namespace

// Accepts exactly a BSTR array, not a by-reference or variant array, and reads its first
// dimension. An empty array has an upper bound one below the lower, so the loop does not run.
void SafeArrayToStringList(std::vector<std::wstring>& list, const VARIANT& value) {
  list.clear();
  if (value.vt != (VT_ARRAY | VT_BSTR) || value.parray == nullptr) throw static_cast<HRESULT>(E_INVALIDARG);
  LONG lower = 0, upper = -1;
  ThrowIfFailedCall(SafeArrayGetLBound(value.parray, 1, &lower));
  ThrowIfFailedCall(SafeArrayGetUBound(value.parray, 1, &upper));
  // From the lower bound: an array starting at 1 has no element 0.
  for (LONG i = lower; i <= upper; ++i) {
    BSTR element = nullptr;
    ThrowIfFailedCall(SafeArrayGetElement(value.parray, &i, &element));
    list.emplace_back(element == nullptr ? L"" : std::wstring(element, SysStringLen(element)));
    // SafeArrayGetElement hands out a copy of the string, which belongs to this function.
    SysFreeString(element);
  }
}

void StringListToSafeArray(const std::vector<std::wstring>& list, SAFEARRAY** array) {
  if (array == nullptr) throw static_cast<HRESULT>(E_POINTER);
  *array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(list.size()));
  if (*array == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  for (LONG i = 0; i < static_cast<LONG>(list.size()); ++i) {
    BSTR element = SysAllocStringLen(list[i].data(), static_cast<UINT>(list[i].size()));
    HRESULT hr = element == nullptr ? E_OUTOFMEMORY : SafeArrayPutElement(*array, &i, element);
    // SafeArrayPutElement stores its own copy, so the local string is freed whether or not the
    // call succeeded.
    SysFreeString(element);
    if (FAILED(hr)) {
      SafeArrayDestroy(*array);
      *array = nullptr;
      throw hr;
    }
  }
}

// Null text counts as empty. The comparison follows the user's locale, not plain character codes,
// and ignores no differences such as case.
bool CompareBstr(const wchar_t* text, BSTR other) {
  BSTR left = SysAllocString(text == nullptr ? L"" : text);
  HRESULT hr = VarBstrCmp(left, other, LOCALE_USER_DEFAULT, 0);
  SysFreeString(left);
  return hr == VARCMP_EQ;
}

std::wstring MakeNameWithId(const std::wstring& name, LONG id) {
  std::wstring suffix = L" (" + std::to_wstring(id) + L")";
  constexpr size_t kMax = 63;
  if (name.size() + suffix.size() <= kMax) return name + suffix;
  // The name is shortened and the id kept whole: 60 characters with id 1234 have a 7-character
  // suffix, so 56 characters of the name remain.
  size_t keep = suffix.size() >= kMax ? 0 : kMax - suffix.size();
  return name.substr(0, keep) + suffix;
}

}  // namespace repoclient
