// Code-page conversions: UTF-8 and windows-1252 here, every other code
// page through ICU's converter of that Windows code page.
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include <cstring>
#include <string>

#include "winbase.h"
#include "utf16.h"
#include "winerror.h"
#include "hvutf8.h"
#include "winnls.h"

namespace {
// Stands in for invalid wide text when the caller did not ask for strict conversion.
constexpr wchar_t kReplacement = 0xFFFD;

// windows-1252 bytes 0x80-0x9F.  The five bytes Windows leaves undefined
// map to the C1 control of the same value, both ways, as Windows does.
constexpr char16_t k1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool IsSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Reads one character of wide text (a surrogate pair stored as two units
// counts as one); sets `valid` false for a lone surrogate or a value beyond
// U+10FFFF.  Returns the units consumed.
size_t ReadWide(const wchar_t* s, size_t n, uint32_t& c, bool& valid) {
  // Needs n of at least 1. When `valid` comes back false, c still holds the raw value, so callers
  // must reject or replace it themselves.
  c = static_cast<uint32_t>(s[0]);
  valid = true;
  if (c >= 0xD800 && c <= 0xDBFF && n > 1) {
    uint32_t low = static_cast<uint32_t>(s[1]);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      // For example, 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      return 2;
    }
  }
  if (IsSurrogate(c) || c > 0x10FFFF) valid = false;
  return 1;
}

// Decodes one UTF-8 character at s[0..n) (see hv::DecodeUtf8: an
// ill-formed sequence consumes its maximal well-formed prefix, so that each
// such subpart becomes one U+FFFD).
size_t ReadUtf8(const unsigned char* s, size_t n, uint32_t& c, bool& valid) {
  return hv::DecodeUtf8(s, n, &c, &valid);
}

// UTF-8 and 1252 have their own loops in DecodeBytes and EncodeWide; both functions send any other
// value to ICU, so kInvalid must be filtered out first.
enum class Page { kUtf8, k1252, kIcu, kInvalid };

// Turns the symbolic page values into real numbers. It must run before Classify, which would look
// for a page of that literal number. The results have to agree with GetACP and GetOEMCP.
UINT Resolve(UINT codePage) {
  switch (codePage) {
    case CP_ACP:
    case CP_THREAD_ACP:
    case CP_MACCP:  // no Macintosh code page here: the ANSI one
      return 1252;
    case CP_OEMCP:
      return 437;
    default:
      return codePage;
  }
}

// ICU's converter name of a Windows code page, tried in order.
std::string IcuName(UINT cp, int attempt) {
  // An empty result tells OpenConverter to stop. Pages whose ICU name does not follow from their
  // number have a single candidate, offered at attempt 0.
  switch (cp) {
    case 20127: return attempt == 0 ? "US-ASCII" : "";
    case 20932:
    case 51932: return attempt == 0 ? "EUC-JP" : "";
    case 51949: return attempt == 0 ? "EUC-KR" : "";
    case 54936: return attempt == 0 ? "GB18030" : "";
    case 65000: return attempt == 0 ? "UTF-7" : "";
    case 50220:
    case 50221:
    case 50222: return attempt == 0 ? "ISO-2022-JP" : "";
    case 50225: return attempt == 0 ? "ISO-2022-KR" : "";
    case 10000: return attempt == 0 ? "macintosh" : "";
    default: break;
  }
  // The part number is the distance from 28590, so 28605 becomes "ISO-8859-15".
  if (cp >= 28591 && cp <= 28606) return attempt == 0 ? "ISO-8859-" + std::to_string(cp - 28590) : "";
  static const char* const kPrefixes[] = {"windows-", "cp", "ibm-"};
  // Other pages get three tries: 1251 is looked up as "windows-1251", "cp1251" and then
  // "ibm-1251".
  if (attempt >= 3) return "";
  return kPrefixes[attempt] + std::to_string(cp);
}

// Opens ICU's converter for `cp`; null when ICU has none.  Converters are
// opened per call and closed by the caller: no ICU object outlives a call,
// so a host that calls u_cleanup finds none of ours open.
UConverter* OpenConverter(UINT cp) {
  if (cp == 1200 || cp == 1201 || cp == 12000 || cp == 12001) return nullptr;  // not byte code pages
  // Ends by attempt 3 at the latest, because IcuName then returns an empty name for any page.
  for (int attempt = 0;; ++attempt) {
    std::string name = IcuName(cp, attempt);
    if (name.empty()) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    UConverter* conv = ucnv_open(name.c_str(), &status);
    // ICU counts this warning as success, but it means its default converter was opened in place
    // of the requested one. Accepting it would convert through the wrong page, so the converter is
    // closed and the next name tried.
    if (U_SUCCESS(status) && status != U_USING_DEFAULT_WARNING) return conv;
    if (conv) ucnv_close(conv);
  }
}

// Opens an ICU converter only to learn whether one exists. The conversion itself opens another, so
// nothing has to be kept between the two steps.
Page Classify(UINT cp) {
  if (cp == CP_UTF8) return Page::kUtf8;
  if (cp == 1252) return Page::k1252;
  UConverter* conv = OpenConverter(cp);
  if (!conv) return Page::kInvalid;
  ucnv_close(conv);
  return Page::kIcu;
}

// Bytes to wide text.  False when invalid input is met and `strict`.
bool DecodeBytes(Page page, UINT cp, const unsigned char* in, size_t n, bool strict, std::wstring& out) {
  if (page == Page::kUtf8) {
    for (size_t i = 0; i < n;) {
      uint32_t c;
      bool valid;
      // On ill-formed input c is already U+FFFD, so the lenient path appends it without a further
      // test.
      i += ReadUtf8(in + i, n - i, c, valid);
      if (!valid && strict) return false;
      out += static_cast<wchar_t>(c);
    }
    return true;
  }
  if (page == Page::k1252) {
    for (size_t i = 0; i < n; ++i) {
      unsigned char b = in[i];
      // Only 0x80-0x9F differ from their code points: 0x80 becomes U+20AC, while 0xE9 stays
      // U+00E9. Each byte has a mapping, so `strict` has nothing to reject on this page.
      out += static_cast<wchar_t>(b >= 0x80 && b < 0xA0 ? k1252High[b - 0x80] : b);
    }
    return true;
  }
  UConverter* conv = OpenConverter(cp);
  if (!conv) return false;
  UErrorCode status = U_ZERO_ERROR;
  // Without this, ICU replaces malformed bytes and reports success. The stop callback makes
  // ucnv_toUnicode fail, which the status check below turns into false.
  if (strict) ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  // Allows two UTF-16 units per byte and four spare, so 3 bytes get 10 units. If that were too
  // small, ICU would report an overflow and the call would fail rather than cut the text.
  std::u16string units(n * 2 + 4, u'\0');
  const char* src = reinterpret_cast<const char*>(in);
  UChar* dst = reinterpret_cast<UChar*>(units.data());
  // The `true` marks the end of input, so an incomplete character at the end is handled now
  // instead of waiting in the converter. ICU moves dst forward, and its final position gives the
  // length.
  ucnv_toUnicode(conv, &dst, dst + units.size(), &src, src + n, nullptr, true, &status);
  // Closed before the status is tested, so the failure return leaks nothing.
  ucnv_close(conv);
  if (U_FAILURE(status)) return false;
  units.resize(static_cast<size_t>(dst - reinterpret_cast<UChar*>(units.data())));
  out += hv::nls::FromU16(units);
  return true;
}

// Carries the result out of the ICU callback. It lives on EncodeWide's stack while the converter
// holds its address.
struct DefaultUse {
  bool used = false;
};

extern "C" void NoteSubstitution(const void* context, UConverterFromUnicodeArgs* args, const UChar* units,
                                 int32_t length, UChar32 cp, UConverterCallbackReason reason, UErrorCode* err) {
  // ICU also calls this for events such as reset and close, which are not substitutions and must
  // not set the flag.
  if (reason == UCNV_UNASSIGNED || reason == UCNV_ILLEGAL || reason == UCNV_IRREGULAR) {
    static_cast<DefaultUse*>(const_cast<void*>(context))->used = true;
  }
  // The null context makes ICU's own callback substitute for each kind of unmappable input and
  // clear the error, so conversion goes on.
  UCNV_FROM_U_CALLBACK_SUBSTITUTE(nullptr, args, units, length, cp, reason, err);
}

// Wide text to bytes.  False when `strict` and invalid text is met.
bool EncodeWide(Page page, UINT cp, const wchar_t* in, size_t n, bool strict, char defaultChar, bool& usedDefault,
                std::string& out) {
  if (page == Page::kUtf8) {
    for (size_t i = 0; i < n;) {
      uint32_t c;
      bool valid;
      i += ReadWide(in + i, n - i, c, valid);
      if (!valid) {
        if (strict) return false;
        c = kReplacement;
      }
      hv::AppendUtf8(out, c);
    }
    return true;
  }
  if (page == Page::k1252) {
    for (size_t i = 0; i < n;) {
      uint32_t c;
      bool valid;
      i += ReadWide(in + i, n - i, c, valid);
      // In these two ranges byte and code point are equal. Invalid values cannot enter, since
      // surrogates and values beyond U+10FFFF lie above 0xFF.
      if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
        out += static_cast<char>(c);
        continue;
      }
      int found = -1;
      // The table index gives the byte: U+0178 is entry 31 and becomes 0x9F. Invalid text skips
      // the search and gets the default character.
      for (int k = 0; k < 32 && valid; ++k)
        if (k1252High[k] == c) found = k;
      if (found >= 0) {
        out += static_cast<char>(0x80 + found);
      } else {
        out += defaultChar;
        usedDefault = true;
      }
    }
    return true;
  }
  UConverter* conv = OpenConverter(cp);
  if (!conv) return false;
  std::wstring wide;
  for (size_t i = 0; i < n;) {
    uint32_t c;
    bool valid;
    i += ReadWide(in + i, n - i, c, valid);
    // Lone surrogates are replaced first, so ICU receives well-formed text.
    wide += static_cast<wchar_t>(valid ? c : kReplacement);
  }
  std::u16string units = hv::nls::ToU16(wide);
  UErrorCode status = U_ZERO_ERROR;
  ucnv_setSubstChars(conv, &defaultChar, 1, &status);
  // ICU functions do nothing when handed a failed status. A converter may refuse a one-byte
  // substitute, and without this reset the callback below would then not be installed.
  status = U_ZERO_ERROR;
  DefaultUse use;
  ucnv_setFromUCallBack(conv, NoteSubstitution, &use, nullptr, nullptr, &status);
  // Four bytes per unit and 16 spare. Running out makes ICU fail, which returns false instead of
  // shortened output.
  std::string bytes(units.size() * 4 + 16, '\0');
  const UChar* src = reinterpret_cast<const UChar*>(units.data());
  char* dst = bytes.data();
  ucnv_fromUnicode(conv, &dst, dst + bytes.size(), &src, src + units.size(), nullptr, true, &status);
  ucnv_close(conv);
  if (U_FAILURE(status)) return false;
  bytes.resize(static_cast<size_t>(dst - bytes.data()));
  out += bytes;
  usedDefault = usedDefault || use.used;
  return true;
}

// Both ranges are half-open, so buffers that merely touch do not overlap. The first size is in
// bytes and the second in elements, which is why both callers pass the wide buffer second.
template <class T>
bool Overlap(const void* a, size_t aBytes, const T* b, size_t bCount) {
  auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
  return pa < pb + bCount * sizeof(T) && pb < pa + aBytes;
}

// Sets the error and returns 0, the failure value of both conversion functions.
int Fail(DWORD code) {
  SetLastError(code);
  return 0;
}
}  // namespace

extern "C" UINT GetACP() { return 1252; }
extern "C" UINT GetOEMCP() { return 437; }

extern "C" BOOL IsValidCodePage(UINT CodePage) {
  // The symbolic values are not valid page numbers here, although the conversion functions accept
  // them through Resolve.
  if (CodePage == CP_ACP || CodePage == CP_OEMCP || CodePage == CP_MACCP || CodePage == CP_THREAD_ACP) return FALSE;
  return Classify(CodePage) != Page::kInvalid;
}

extern "C" int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                                   LPWSTR lpWideCharStr, int cchWideChar) {
  if (!lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
      (cchWideChar > 0 && !lpWideCharStr))
    return Fail(ERROR_INVALID_PARAMETER);
  UINT cp = Resolve(CodePage);
  Page page = Classify(cp);
  if (page == Page::kInvalid) return Fail(ERROR_INVALID_PARAMETER);
  // Page 65000 is converted by ICU but follows the flag rules of UTF-8.
  DWORD allowed = page == Page::kUtf8 || cp == 65000
                      ? MB_ERR_INVALID_CHARS
                      : (MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS);
  if ((dwFlags & ~allowed) || ((dwFlags & MB_PRECOMPOSED) && (dwFlags & MB_COMPOSITE)))
    return Fail(ERROR_INVALID_FLAGS);
  // With -1 the terminator is converted and counted as well, so "abc" gives 4. An explicit length
  // adds no terminator to the output.
  size_t n = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
  // Skipped for a size query, where the output pointer may be null.
  if (cchWideChar > 0 && Overlap(lpMultiByteStr, n, lpWideCharStr, static_cast<size_t>(cchWideChar)))
    return Fail(ERROR_INVALID_PARAMETER);
  std::wstring out;
  if (!DecodeBytes(page, cp, reinterpret_cast<const unsigned char*>(lpMultiByteStr), n,
                   (dwFlags & MB_ERR_INVALID_CHARS) != 0, out))
    return Fail(ERROR_NO_UNICODE_TRANSLATION);
  // A size query has done the whole conversion by now, so it reports the same errors a real call
  // would.
  if (cchWideChar == 0) return static_cast<int>(out.size());
  // A short buffer is filled to its end and gets no added terminator before the call fails, so its
  // content is not a complete result.
  if (out.size() > static_cast<size_t>(cchWideChar)) {
    std::memcpy(lpWideCharStr, out.data(), static_cast<size_t>(cchWideChar) * sizeof(wchar_t));
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(lpWideCharStr, out.data(), out.size() * sizeof(wchar_t));
  return static_cast<int>(out.size());
}

extern "C" int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                                   LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                                   LPBOOL lpUsedDefaultChar) {
  // Cleared before the checks, so a call that fails does not leave an old value behind.
  if (lpUsedDefaultChar) *lpUsedDefaultChar = FALSE;
  if (!lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
      (cbMultiByte > 0 && !lpMultiByteStr))
    return Fail(ERROR_INVALID_PARAMETER);
  UINT cp = Resolve(CodePage);
  Page page = Classify(cp);
  if (page == Page::kInvalid) return Fail(ERROR_INVALID_PARAMETER);
  bool unicodePage = page == Page::kUtf8 || cp == 65000;
  // These pages can represent all of Unicode, so a default character has no meaning and even
  // asking whether one was used is an error.
  if (unicodePage && (lpDefaultChar || lpUsedDefaultChar)) return Fail(ERROR_INVALID_PARAMETER);
  DWORD allowed = unicodePage ? WC_ERR_INVALID_CHARS
                              : (WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR |
                                 WC_NO_BEST_FIT_CHARS);
  if (dwFlags & ~allowed) return Fail(ERROR_INVALID_FLAGS);
  size_t n = cchWideChar == -1 ? std::wcslen(lpWideCharStr) + 1 : static_cast<size_t>(cchWideChar);
  if (cbMultiByte > 0 && Overlap(lpMultiByteStr, static_cast<size_t>(cbMultiByte), lpWideCharStr, n))
    return Fail(ERROR_INVALID_PARAMETER);
  bool usedDefault = false;
  std::string out;
  // Only the first byte of the caller's string counts; a null or empty one gives '?'.
  char defaultChar = lpDefaultChar && *lpDefaultChar ? *lpDefaultChar : '?';
  if (!EncodeWide(page, cp, lpWideCharStr, n, (dwFlags & WC_ERR_INVALID_CHARS) != 0, defaultChar, usedDefault,
                  out))
    return Fail(unicodePage ? ERROR_NO_UNICODE_TRANSLATION : ERROR_INVALID_PARAMETER);
  if (lpUsedDefaultChar) *lpUsedDefaultChar = usedDefault ? TRUE : FALSE;
  if (cbMultiByte == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<size_t>(cbMultiByte)) {
    std::memcpy(lpMultiByteStr, out.data(), static_cast<size_t>(cbMultiByte));
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(lpMultiByteStr, out.data(), out.size());
  return static_cast<int>(out.size());
}
