#include "binary_values.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "oleauto.h"
#include "wire/binary_reader.h"
#include "wire/date_text.h"
#include "wire/error_codes.h"
#include "wire/http_url.h"
#include "wire/local_date.h"
#include "wire/path_names.h"
#include "wire/prop_kinds.h"
#include "rpcdce.h"

namespace repoclient {

namespace {

// VariantClear for a value about to be set: a fresh record's value (empty
// or null) owns nothing, so the call is skipped for it.
inline void ClearForSet(VARIANT& value) {
  if (value.vt != VT_EMPTY && value.vt != VT_NULL) VariantClear(&value);
}

void SetOwnedBstr(VARIANT& value, BSTR text) {
  ClearForSet(value);
  value.vt = VT_BSTR;
  value.bstrVal = text;
}

}  // namespace

void SetBstrValue(VARIANT& value, std::wstring_view text) {
  BSTR copy = hv::AllocBstr(text);
  if (copy == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  SetOwnedBstr(value, copy);
}

// The scans and the widening below take sixteen bytes a step where SSE2
// is there; a text of sixteen bytes or more ends with one step over its
// last sixteen (overlapping the step before), so that short texts, the
// common ones, pay no byte-by-byte tail.
namespace {

bool AllAscii(const unsigned char* bytes, size_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    __m128i any = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + n - 16));
    for (size_t i = 0; i + 16 < n; i += 16) any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i)));
    return _mm_movemask_epi8(any) == 0;
  }
#endif
  unsigned char high = 0;
  for (size_t i = 0; i < n; ++i) high |= bytes[i];
  return high < 0x80;
}

#if defined(__SSE2__)
// The positions of the bytes of v that are NUL or not ASCII, as bits.
inline unsigned StopBits(__m128i v) {
  return static_cast<unsigned>(_mm_movemask_epi8(v) | _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
}

inline void WidenStep(const unsigned char* bytes, bool swap, wchar_t* out) {
  static_assert(sizeof(wchar_t) == 4);
  const __m128i zero = _mm_setzero_si128();
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  if (swap) {
    const __m128i separator =
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('/')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    v = _mm_xor_si128(v, _mm_and_si128(separator, _mm_set1_epi8('/' ^ '\\')));
  }
  const __m128i low = _mm_unpacklo_epi8(v, zero), high = _mm_unpackhi_epi8(v, zero);
  auto* w = reinterpret_cast<__m128i*>(out);
  _mm_storeu_si128(w, _mm_unpacklo_epi16(low, zero));
  _mm_storeu_si128(w + 1, _mm_unpackhi_epi16(low, zero));
  _mm_storeu_si128(w + 2, _mm_unpacklo_epi16(high, zero));
  _mm_storeu_si128(w + 3, _mm_unpackhi_epi16(high, zero));
}
#endif

// True when no two "/" stand side by side.
bool NoDoubleSlash(const unsigned char* bytes, size_t n) {
#if defined(__SSE2__)
  if (n >= 17) {
    const __m128i slash = _mm_set1_epi8('/');
    auto pairs = [&](size_t j) {
      const __m128i here = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + j)), slash);
      const __m128i next = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + j + 1)), slash);
      return _mm_movemask_epi8(_mm_and_si128(here, next));
    };
    for (size_t j = 0; j + 17 < n; j += 16)
      if (pairs(j) != 0) return false;
    return pairs(n - 17) == 0;
  }
#endif
  for (size_t i = 1; i < n; ++i)
    if (bytes[i] == '/' && bytes[i - 1] == '/') return false;
  return true;
}

}  // namespace

size_t AsciiRun(const unsigned char* bytes, size_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    size_t i = 0;
    for (; i + 16 < n; i += 16)
      if (unsigned stop = StopBits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i))); stop != 0)
        return i + static_cast<size_t>(__builtin_ctz(stop));
    // The bytes of the last step below i have passed already.
    const size_t at = n - 16;
    const unsigned stop = StopBits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at)));
    return stop != 0 ? at + static_cast<size_t>(__builtin_ctz(stop)) : n;
  }
#endif
  for (size_t i = 0; i < n; ++i)
    if (bytes[i] == 0 || bytes[i] >= 0x80) return i;
  return n;
}

void WidenAscii(const unsigned char* bytes, size_t n, bool swap, wchar_t* out) {
#if defined(__SSE2__)
  if (n >= 16) {
    for (size_t i = 0; i + 16 < n; i += 16) WidenStep(bytes + i, swap, out + i);
    WidenStep(bytes + n - 16, swap, out + n - 16);
    return;
  }
#endif
  if (swap) {
    for (size_t i = 0; i < n; ++i) out[i] = bytes[i] == '/' ? L'\\' : bytes[i] == '\\' ? L'/' : bytes[i];
  } else {
    for (size_t i = 0; i < n; ++i) out[i] = bytes[i];
  }
}

void SetWidenedBstr(VARIANT& v, const unsigned char* bytes, size_t n, bool swapSeparators) {
  BSTR b = SysAllocStringLen(nullptr, static_cast<UINT>(n));
  if (b == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  WidenAscii(bytes, n, swapSeparators, b);
  SetOwnedBstr(v, b);
}

bool SetAsciiBstr(std::string_view text, Widen mode, VARIANT& v) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  if (!AllAscii(bytes, n)) return false;
  size_t extra = 0;
  if (mode == Widen::kLineFeedsAsCrLf)
    for (size_t i = 0; i < n; ++i) extra += bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r');
  if (extra == 0) {
    SetWidenedBstr(v, bytes, n, mode == Widen::kSwapSeparators);
    return true;
  }
  BSTR b = SysAllocStringLen(nullptr, static_cast<UINT>(n + extra));
  if (b == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  wchar_t* w = b;
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) *w++ = L'\r';
    *w++ = bytes[i];
  }
  SetOwnedBstr(v, b);
  return true;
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
  size_t length = 0;
  bool leads = true;  // the next character other than "/" starts a segment
  for (wchar_t c : text) {
    if (c == L'/') {
      leads = true;
      continue;
    }
    length += leads ? 2 : 1;
    leads = false;
  }
  BSTR out = SysAllocStringLen(nullptr, static_cast<UINT>(length == 0 ? 1 : length));
  if (out == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  wchar_t* w = out;
  leads = true;
  for (wchar_t c : text) {
    if (c == L'/') {
      leads = true;
      continue;
    }
    if (leads) *w++ = L'\\';
    *w++ = c == L'\\' ? L'/' : c;
    leads = false;
  }
  if (length == 0) *w = L'\\';
  return out;
}

// `record` as the path of `text`, its repository path `entryPath` (owned
// from here on) as the value.
void SetPathValue(PropVal& record, std::wstring_view text, BSTR entryPath) {
  SetOwnedBstr(record.value, entryPath);
  auto url = std::make_shared<HttpUrlEntryPath>(nullptr);
  url->SetPath(text);
  record.path = std::move(url);
}

}  // namespace

USHORT SetAsciiPath(PropVal& record, const unsigned char* bytes, size_t n, std::wstring& scratch) {
  scratch.resize(n);
  WidenAscii(bytes, n, false, scratch.data());
  // A path of one "/" before each segment and none at its end is its
  // repository path with "/" and "\" exchanged.
  if (n > 0 && bytes[0] == '/' && (n == 1 || bytes[n - 1] != '/') && NoDoubleSlash(bytes, n)) {
    BSTR entryPath = SysAllocStringLen(nullptr, static_cast<UINT>(n));
    if (entryPath == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
    WidenAscii(bytes, n, true, entryPath);
    SetPathValue(record, scratch, entryPath);
  } else {
    SetPathValue(record, scratch, EntryPathBstr(scratch));
  }
  return kKindPath;
}

USHORT SetTextByKind(PropVal& record, const std::wstring& text, USHORT dictionaryKind) {
  switch (dictionaryKind) {
    case kKindHref: {
      auto url = std::make_shared<HttpUrlHvso>();
      if (url->Parse(text)) record.SetHref(std::move(url));
      else SetBstrValue(record.value, text);
      return kKindHref;
    }
    case kKindPath:
      SetPathValue(record, text, EntryPathBstr(text));
      return kKindPath;
    case kKindName: {
      // SwapPathSeparators written straight into the BSTR.
      BSTR copy = SysAllocStringLen(nullptr, static_cast<UINT>(text.size()));
      if (copy == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
      for (size_t i = 0; i < text.size(); ++i) copy[i] = text[i] == L'/' ? L'\\' : text[i] == L'\\' ? L'/' : text[i];
      SetOwnedBstr(record.value, copy);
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
  BSTR copy = SysAllocString(text);
  RpcStringFreeW(&text);
  if (copy == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  VariantClear(&value);
  value.vt = VT_BSTR;
  value.bstrVal = copy;
}

void SetByteArrayValue(VARIANT& value, const uint8_t* bytes, size_t count) {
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
  value = converted;
}

bool WireFileTimeToDate(uint64_t fileTime, bool toLocal, DATE* out, LocalDateCache* cache) {
  FILETIME ft = U64ToFileTime(fileTime);
  if (!toLocal) return FileTimeToDate(ft, out);
  LocalDate local = cache ? cache->Convert(ft) : FileTimeToLocalDate(ft);
  if (local.failed) return false;
  *out = local.value;
  return true;
}

DATE WholeDays(DATE date) { return std::trunc(date); }
DATE TimeOfDay(DATE date) { return std::fabs(date - std::trunc(date)); }

}  // namespace repoclient
