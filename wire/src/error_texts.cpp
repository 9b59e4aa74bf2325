/*
 * Turns a result code into text a user can read and fills server error templates. ErrorMessageText
 * picks one of three sources by the code's high word: string blocks of the text module, message
 * tables of the same module, or the system's messages. The first two look in the UI language and
 * have a fallback language, while the system lookup ignores that setting. FormatServerErrorStrings
 * uses the message tables too, then puts the pieces of a detail string into numbered placeholders.
 */
#include "wire/error_texts.h"

#include <atomic>
#include <cwchar>

#include "hvresource.h"
#include "hvwchar.h"
#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/trace.h"
#include "server_aliases.h"
#include "unknwn.h"
#include "winbase.h"
#include "winerror.h"
#include "winresource.h"

namespace repoclient {
namespace {

std::atomic<LANGID> g_uiLanguage{0};

constexpr LANGID kEnglish = 1033;
// The limit in characters, not bytes. A message that does not fit makes FormatMessageW return 0,
// so it ends as an empty text, not a cut one.
constexpr DWORD kMessageBufferChars = 512;

// Compares the whole high word, severity bit included: 0x80040005 matches, while 0xC0040005 does
// not and takes the FACILITY_ITF branch of ErrorMessageText.
bool IsClientCode(HRESULT code) { return (static_cast<uint32_t>(code) >> 16) == 0x8004u; }


// The entry `id` of its string block in `language`; false when the module
// has no such block in that language.
bool StringFromBlock(UINT id, LANGID language, std::wstring& out) {
  out.clear();
  HMODULE module = TextModule();
  // String resources are stored in blocks of 16, numbered from 1: id 1000 is entry 8 of block 63
  // (1000 / 16 + 1).
  HRSRC found = FindResourceExW(module, RT_STRING, MAKEINTRESOURCEW(static_cast<WORD>(id / 16 + 1)), language);
  if (found == nullptr) return false;
  const auto* block = static_cast<const WCHAR*>(LockResource(LoadResource(module, found)));
  if (block == nullptr) return false;
  const size_t units = SizeofResource(module, found) / sizeof(WCHAR);
  size_t at = 0;
  for (UINT index = 0; index < id % 16; ++index) {
    // A block that ends early still counts as found: the result is true with an empty text, so
    // ClientString does not turn to English.
    if (at >= units) return true;
    // Each entry is a length unit followed by that many characters with no terminator; an unused
    // entry is a lone 0 and is stepped over as one unit.
    at += 1 + static_cast<size_t>(block[at]);
  }
  if (at < units) {
    size_t length = static_cast<size_t>(block[at]);
    if (length <= units - at - 1) out.assign(block + at + 1, length);
  }
  return true;
}

std::wstring ClientString(UINT id, LANGID language) {
  std::wstring text;
  if (!StringFromBlock(id, language, text)) StringFromBlock(id, kEnglish, text);
  return text;
}

// A library message without inserts; false with *error set when there is
// none in that language.
bool FormatLibraryMessage(DWORD id, LANGID language, std::wstring& out, DWORD* error) {
  out.clear();
  WCHAR buffer[kMessageBufferChars];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, TextModule(), id, language,
                           buffer, kMessageBufferChars, nullptr);
  if (n == 0) {
    *error = GetLastError();
    return false;
  }
  out.assign(buffer, n);
  return true;
}

// The message in the UI language, or, when the library has no messages in
// that language, in the language the system chooses.
std::wstring LibraryMessage(DWORD id) {
  std::wstring text;
  DWORD error = 0;
  LANGID language = GetUiLanguage();
  // Language 0 already means the system's choice, so a second try would only repeat the first.
  // Other errors leave the text empty for the caller to handle.
  if (!FormatLibraryMessage(id, language, text, &error) && language != 0 && error == ERROR_RESOURCE_LANG_NOT_FOUND)
    FormatLibraryMessage(id, 0, text, &error);
  return text;
}

HRESULT ClientAlias(HRESULT code) {
  auto u = static_cast<uint32_t>(code);
  // Codes in this range share two texts: 0x80041002 has its own, the others get the general one.
  // Codes outside it come back unchanged, which ErrorMessageText reads as "no alias".
  if (u >= 0x80041001u && u <= 0x8004108Au) {
    TraceA("WMI Error (HRESULT=%d)", static_cast<int>(code));
    return u == 0x80041002u ? kHrNoResponse : kHrGeneralWmi;
  }
  return code;
}

// The system's text of the code's low word, on one line.
std::wstring SystemMessage(HRESULT code) {
  WCHAR buffer[kMessageBufferChars];
  // Only the low word is looked up, so 0x80070005 gives the text of system error 5. The width mask
  // turns line breaks into spaces, and ErrorMessageText trims those left at the end.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                           nullptr, HRESULT_CODE(code), 0, buffer, kMessageBufferChars, nullptr);
  return std::wstring(buffer, n);
}

}  // namespace

HMODULE TextModule() {
  static const HMODULE module = hv::ModuleFromAddress(reinterpret_cast<const void*>(&TextModule));
  return module;
}

LANGID GetUiLanguage() { return g_uiLanguage.load(std::memory_order_relaxed); }
void SetUiLanguage(LANGID language) { g_uiLanguage.store(language, std::memory_order_relaxed); }

BSTR LoadResourceStringForLanguage(UINT id) { return hv::AllocBstr(ClientString(id, GetUiLanguage())); }

std::wstring ErrorMessageText(HRESULT code) {
  std::wstring text;
  if (IsClientCode(code)) {
    HRESULT alias = ClientAlias(code);
    text = ClientString(HRESULT_CODE(alias), GetUiLanguage());
    // An alias without a text must not hide a text stored under the code itself.
    if (alias != code && text.empty()) text = ClientString(HRESULT_CODE(code), GetUiLanguage());
  } else if (HRESULT_FACILITY(code) == FACILITY_ITF) {
    DWORD alias = error_tables::ServerAlias(static_cast<DWORD>(code));
    text = LibraryMessage(alias);
    if (text.empty() && alias != static_cast<DWORD>(code)) text = LibraryMessage(static_cast<DWORD>(code));
    // Only this branch makes up a text; the other two can return an empty one. A low word of 0x10
    // reads "Unknown error 16".
    if (text.empty()) text = L"Unknown error " + std::to_wstring(HRESULT_CODE(code));
  } else {
    text = SystemMessage(code);
    while (!text.empty() && hv::IsWSpace(static_cast<wint_t>(text.back()))) text.pop_back();
  }
  TraceW(L"Error: %ls", text.c_str());
  return text;
}

BSTR HVOException::GetErrorMessage(HRESULT code) {
  TraceA("%s", "HVOException::GetErrorMessage");
  return hv::AllocBstr(ErrorMessageText(code));
}

std::vector<std::wstring> FormatErrorTemplate(std::wstring_view detail) {
  std::vector<std::wstring> pieces;
  if (detail.empty()) return pieces;
  auto unescape = [](std::wstring_view raw) {
    std::wstring piece;
    piece.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      // The backslash is dropped only right before a bar and kept elsewhere, so `a\|b|c` gives
      // "a|b" and "c".
      if (raw[i] == L'\\' && i + 1 < raw.size() && raw[i + 1] == L'|') ++i;
      piece.push_back(raw[i]);
    }
    return piece;
  };
  size_t start = 0;
  for (size_t i = 0; i < detail.size(); ++i) {
    if (detail[i] == L'|' && (i == 0 || detail[i - 1] != L'\\')) {
      pieces.push_back(unescape(detail.substr(start, i - start)));
      start = i + 1;
    }
  }
  // The rest after the last bar is a piece even when empty: "a|" gives "a" and "", which keeps the
  // piece numbers in step with the placeholders.
  pieces.push_back(unescape(detail.substr(start)));
  return pieces;
}

bool FormatServerErrorStrings(std::wstring_view detail, HRESULT code) {
  std::wstring text = LibraryMessage(static_cast<DWORD>(code));
  if (text.empty()) return false;
  std::vector<std::wstring> pieces = FormatErrorTemplate(detail);
  for (size_t n = 1; n <= pieces.size(); ++n) {
    std::wstring placeholder = L"[" + std::to_wstring(n) + L"]";
    size_t at = text.find(placeholder);
    // Placeholders must be numbered without a gap: when [1] is missing from the text, [2] is not
    // filled either.
    if (at == std::wstring::npos) break;
    const std::wstring& piece = pieces[n - 1];
    // The search goes on behind the inserted piece; otherwise a piece that contains its own
    // placeholder would be replaced without end.
    for (; at != std::wstring::npos; at = text.find(placeholder, at + piece.size())) text.replace(at, placeholder.size(), piece);
  }
  return SetDescriptionSetError(code, text);
}

}  // namespace repoclient
