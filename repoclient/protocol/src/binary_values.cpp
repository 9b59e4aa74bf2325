/*
 * Fills VARIANTs with values decoded from the wire: text, GUIDs, byte arrays, converted text and
 * dates. The setters build the new content first and clear the old value only once that has
 * succeeded. Running out of memory for a string is thrown, whereas a value that cannot be
 * converted is stored as a VT_ERROR through SetErrorValue, so one bad value need not stop its
 * caller.
 */
#include "binary_values.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "oleauto.h"
#include "protocol/binary_reader.h"
#include "protocol/date_text.h"
#include "protocol/error_codes.h"
#include "protocol/http_url.h"
#include "protocol/local_date.h"
#include "protocol/path_names.h"
#include "protocol/prop_kinds.h"
#include "rpcdce.h"

namespace repoclient {

void SetBstrValue(VARIANT& value, std::wstring_view text) {
  // The copy is made before the clear, so a throw leaves the value as it was.
  BSTR copy = hv::AllocBstr(text);
  if (copy == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  VariantClear(&value);
  value.vt = VT_BSTR;
  value.bstrVal = copy;
}

void SetErrorValue(VARIANT& value, SCODE code) {
  VariantClear(&value);
  value.vt = VT_ERROR;
  value.scode = code;
}

namespace {

// The repository path of a "/" path, as HttpUrl::SetPath followed by
// GetEntryPath gives it (empty segments dropped, each segment led by "\"
// with "\" inside it turned into "/", "\" for none), written straight
// into its BSTR.
BSTR EntryPathBstr(std::wstring_view text) {
  // True for the first character of a segment, which costs two characters in the output: its "\"
  // and itself. For "/a//b\c" the sum is 2+2+1+1 = 6, the length of "\a\b/c".
  auto leads = [&text](size_t i) { return text[i] != L'/' && (i == 0 || text[i - 1] == L'/'); };
  size_t length = 0;
  for (size_t i = 0; i < text.size(); ++i) length += text[i] == L'/' ? 0 : leads(i) ? 2 : 1;
  BSTR out = SysAllocStringLen(nullptr, static_cast<UINT>(length == 0 ? 1 : length));
  if (out == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  wchar_t* w = out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'/') continue;
    if (leads(i)) *w++ = L'\\';
    *w++ = text[i] == L'\\' ? L'/' : text[i];
  }
  if (length == 0) *w = L'\\';
  return out;
}

}  // namespace

// Returns the kind the record now has, which is kKindText for a dictionary kind without a case
// here.
USHORT SetTextByKind(PropVal& record, const std::wstring& text, USHORT dictionaryKind) {
  switch (dictionaryKind) {
    case kKindHref: {
      auto url = std::make_shared<HttpUrlHvso>();
      // Text that does not parse as a URL is kept as a plain string, yet the kind returned is
      // still kKindHref.
      if (url->Parse(text)) record.SetHref(std::move(url));
      else SetBstrValue(record.value, text);
      return kKindHref;
    }
    case kKindPath: {
      auto url = std::make_shared<HttpUrlEntryPath>(nullptr);
      url->SetPath(text);
      // Built before the record is touched, since this allocation may throw.
      BSTR entryPath = EntryPathBstr(text);
      VariantClear(&record.value);
      record.path = std::move(url);
      record.value.vt = VT_BSTR;
      record.value.bstrVal = entryPath;
      return kKindPath;
    }
    case kKindName: {
      // SwapPathSeparators written straight into the BSTR.
      BSTR copy = SysAllocStringLen(nullptr, static_cast<UINT>(text.size()));
      if (copy == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
      // Both separators are exchanged in one pass, so "a/b\c" becomes "a\b/c"; the length stays
      // the same.
      for (size_t i = 0; i < text.size(); ++i) copy[i] = text[i] == L'/' ? L'\\' : text[i] == L'\\' ? L'/' : text[i];
      VariantClear(&record.value);
      record.value.vt = VT_BSTR;
      record.value.bstrVal = copy;
      return kKindName;
    }
    default:
      SetBstrValue(record.value, text);
      return kKindText;
  }
}

void SetGuidValue(VARIANT& value, const GUID& guid) {
  RPC_WSTR text = nullptr;
  if (UuidToStringW(&guid, &text) != RPC_S_OK || text == nullptr) {
    SetErrorValue(value, kValueMalformed);
    return;
  }
  // The RPC runtime owns its string's memory, so the text is copied to a BSTR and the original
  // goes back through RpcStringFreeW, before the null check can throw.
  BSTR copy = SysAllocString(text);
  RpcStringFreeW(&text);
  if (copy == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  VariantClear(&value);
  value.vt = VT_BSTR;
  value.bstrVal = copy;
}

void SetByteArrayValue(VARIANT& value, const uint8_t* bytes, size_t count) {
  // A count above 32 bits is refused because the cast would cut it: 0x100000001 would give an
  // array of one byte.
  SAFEARRAY* array = count > 0xFFFFFFFFu ? nullptr : CreateVectorSafeArray(static_cast<ULONG>(count), VT_UI1);
  if (array == nullptr) {
    SetErrorValue(value, E_FAIL);
    return;
  }
  void* data = nullptr;
  HRESULT hr = SafeArrayAccessData(array, &data);
  if (FAILED(hr)) {
    SafeArrayDestroy(array);
    SetErrorValue(value, hr);
    return;
  }
  // An empty input still yields an array, of length 0, and its pointer is not read.
  if (count > 0) std::memcpy(data, bytes, count);
  SafeArrayUnaccessData(array);
  VariantClear(&value);
  value.vt = VT_ARRAY | VT_UI1;
  value.parray = array;
}

void SetConvertedTextValue(VARIANT& value, const std::wstring& text, VARTYPE vt) {
  VARIANT source;
  VariantInit(&source);
  SetBstrValue(source, text);
  VARIANT converted;
  VariantInit(&converted);
  HRESULT hr = VariantChangeType(&converted, &source, 0, vt);
  VariantClear(&source);
  if (FAILED(hr)) {
    SetErrorValue(value, hr);
    return;
  }
  VariantClear(&value);
  // A plain struct copy hands over whatever converted owns, so converted must not be cleared
  // afterwards.
  value = converted;
}

// On false from the local conversion *out is left unwritten. The cache is optional and used only
// for local time.
bool WireFileTimeToDate(uint64_t fileTime, bool toLocal, DATE* out, LocalDateCache* cache) {
  FILETIME ft = U64ToFileTime(fileTime);
  if (!toLocal) return FileTimeToDate(ft, out);
  LocalDate local = cache ? cache->Convert(ft) : FileTimeToLocalDate(ft);
  if (local.failed) return false;
  *out = local.value;
  return true;
}

DATE WholeDays(DATE date) { return std::trunc(date); }
// In a DATE the fraction is a magnitude even before day 0: -1.25 is day -1 at 06:00, so the parts
// are -1 and 0.25.
DATE TimeOfDay(DATE date) { return std::fabs(date - std::trunc(date)); }

}  // namespace repoclient
