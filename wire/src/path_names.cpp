/*
 * Swaps separators, checks entry names, splits paths and URLs into name and parent, and cuts text
 * into words. The BSTR outputs are owned by the caller, and whatever they held before is freed, so
 * they must hold null or a valid BSTR on entry. Apart from ValidateEntryName, which returns its
 * verdict, failures leave as thrown HRESULT values.
 */
#include "wire/path_names.h"

#include <unicode/uidna.h>

#include <cwchar>

#include "hvutf16.h"
#include "hvwchar.h"
#include "wire/error_codes.h"
#include "wire/http_url.h"
#include "wire/text_convert.h"

namespace repoclient {

std::wstring SwapPathSeparators(std::wstring_view text) {
  std::wstring out(text);
  for (wchar_t& c : out) {
    if (c == L'/')
      c = L'\\';
    else if (c == L'\\')
      c = L'/';
  }
  return out;
}

std::wstring SwapPathSeparators(const wchar_t* text) {
  return text == nullptr ? std::wstring() : SwapPathSeparators(std::wstring_view(text));
}

HRESULT ValidateEntryName(const wchar_t* name) {
  if (name == nullptr || name[0] == 0) return kHrServerInvalidObjectName;
  std::wstring_view text(name);
  for (wchar_t c : text) {
    if (c == L'\\' || hv::IsWCntrl(static_cast<wint_t>(c))) return kHrServerInvalidObjectName;
  }
  // Exactly 255 units pass. The length comes from hv::Utf16Length, not from the wchar_t count.
  if (hv::Utf16Length(text) > 255) return kHrServerOutOfRange;
  if (text == L"." || text == L".." || text.back() == L' ') return kHrServerInvalidObjectName;
  return S_OK;
}

namespace {

BSTR NewBstr(std::wstring_view text) {
  BSTR b = hv::AllocBstr(text);
  if (b == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  return b;
}

void Replace(BSTR* out, BSTR value) {
  SysFreeString(*out);
  *out = value;
}

// Gives the same answers as IsPageWordCharacter; changing only one makes the two disagree.
bool IsWordChar(wchar_t c) {
  auto u = static_cast<UChar32>(c);
  if (u == 0xB2 || u == 0xB3 || u == 0xB9 || u == 0x192) return false;
  return c == L'@' || hv::IsWAlnum(static_cast<wint_t>(u));
}

}  // namespace

// Trailing backslashes are dropped first, so "\a\b\" gives "b" and "\a\", "\a" gives "a" and a
// null parent, and "\" is the root. *isRoot is written only for the root, so the caller sets it to
// false beforehand.
void SplitPathAndName(BSTR path, BSTR* name, BSTR* parent, bool* isRoot) {
  std::wstring_view text = hv::BstrView(path);
  if (text.empty() || text[0] != L'\\') throw kHrBadResponse;
  while (!text.empty() && text.back() == L'\\') text.remove_suffix(1);
  size_t last = text.rfind(L'\\');
  if (last == std::wstring_view::npos) {
    BSTR root = NewBstr(L"\\");
    Replace(name, root);
    Replace(parent, nullptr);
    *isRoot = true;
    return;
  }
  BSTR leaf = NewBstr(text.substr(last + 1));
  BSTR up = nullptr;
  if (last > 0) {
    try {
      up = NewBstr(text.substr(0, last + 1));
    } catch (...) {
      // Neither output has been touched yet, so freeing the leaf leaves the caller's strings as
      // they were.
      SysFreeString(leaf);
      throw;
    }
  }
  Replace(name, leaf);
  Replace(parent, up);
}

void GetParentPath(BSTR path, BSTR* parent) {
  BSTR name = nullptr;
  bool isRoot = false;
  SplitPathAndName(path, &name, parent, &isRoot);
  SysFreeString(name);
  // A null parent means either the root itself or an entry directly below it; only the latter gets
  // "\".
  if (!isRoot && SysStringLen(*parent) == 0) Replace(parent, NewBstr(L"\\"));
}

void GetNameAndParentFromUrl(const HttpUrl& url, BSTR* name, BSTR* parent, bool* isRoot) {
  Replace(name, nullptr);
  Replace(parent, nullptr);
  const auto& segments = url.Segments();
  if (segments.empty()) {
    *isRoot = true;
    *name = NewBstr(L"\\");
    return;
  }
  *isRoot = false;
  std::wstring up = L"\\";
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    // Swapping inside a segment keeps a "/" in a name from looking like a path separator. Segments
    // a, b give parent "\a\" and name "b".
    up += SwapPathSeparators(segments[i]);
    up += L'\\';
  }
  *parent = NewBstr(up);
  *name = NewBstr(SwapPathSeparators(segments.back()));
}

void TrimTrailingWhitespace(BSTR* text) {
  std::wstring_view view = hv::BstrView(*text);
  if (view.empty() || !hv::IsWSpace(static_cast<wint_t>(view.back()))) return;
  // Stops at one character, so a text of three spaces becomes one space, not empty.
  size_t keep = view.size();
  while (keep > 1 && hv::IsWSpace(static_cast<wint_t>(view[keep - 1]))) --keep;
  Replace(text, NewBstr(view.substr(0, keep)));
}

// From position 0, "ab, cd" gives "ab" and ", " and moves the position to 4. Text starting with a
// delimiter gives an empty word.
void SplitWordAndDelimiters(BSTR text, uint32_t* position, std::wstring& word, std::wstring& delimiters) {
  word.clear();
  delimiters.clear();
  std::wstring_view view = hv::BstrView(text);
  if (*position >= view.size()) throw kHrNoMoreWords;
  size_t i = *position;
  while (i < view.size() && IsWordChar(view[i])) word.push_back(view[i++]);
  while (i < view.size() && !IsWordChar(view[i])) delimiters.push_back(view[i++]);
  *position = static_cast<uint32_t>(i);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool TestICU() {
  static const UChar kText[] = u"TestICU";
  UChar out[16] = {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = uidna_toUnicode(kText, 7, out, 16, UIDNA_DEFAULT, nullptr, &status);
  return U_SUCCESS(status) && length == 7 && std::u16string_view(reinterpret_cast<const char16_t*>(out), 7) ==
                                                 std::u16string_view(reinterpret_cast<const char16_t*>(kText), 7);
}
#pragma GCC diagnostic pop

}  // namespace repoclient
