/*
 * Turns HRESULTs into message texts and server error details into COM error objects.
 * ErrorMessageText sorts a code by its upper bits: client codes go to the client strings, other
 * FACILITY_ITF codes to the server messages, and the rest to SystemMessage. The lookups share one
 * process-wide UI language, set through SetUiLanguage, and fall back to another language when it
 * has no entry. FormatServerErrorStrings fills a server message's numbered placeholders and
 * attaches the result to the calling thread.
 */
#include "protocol/error_texts.h"

#include <atomic>
#include <cwchar>

#include "error_tables.h"
#include "hvwchar.h"
#include "protocol/error_codes.h"
#include "protocol/trace.h"
#include "unknwn.h"
#include "winerror.h"

namespace repoclient {
namespace {

// Relaxed access is enough, as no other data is published through this value.
std::atomic<LANGID> g_uiLanguage{0};

constexpr LANGID kEnglish = 1033;
constexpr size_t kMessageBufferChars = 512;

// Compares the whole upper half, severity included: 0x8004031D is a client code, while 0xC0040005
// has the same facility but is not.
bool IsClientCode(HRESULT code) { return (static_cast<uint32_t>(code) >> 16) == 0x8004u; }

std::wstring ClientString(UINT id, LANGID language) {
  bool block = false;
  const wchar_t* text = error_tables::FindClientString(id, language, &block);
  // English is tried only when the language lacks the whole block; an empty entry in an existing
  // block stays empty.
  if (!block) text = error_tables::FindClientString(id, kEnglish, &block);
  return text ? std::wstring(text) : std::wstring();
}

// A library message as a message-table lookup without inserts gives it:
// the text up to its "%0" (which suppresses the line end), "%%" as "%".
// False with *error set when there is no text in that language.
bool FormatLibraryMessage(DWORD id, LANGID language, std::wstring& out, DWORD* error) {
  out.clear();
  const wchar_t* raw = error_tables::FindServerMessage(id, language, error);
  if (raw == nullptr) return false;
  for (const wchar_t* p = raw; *p; ++p) {
    // The stop at "%0" is tested before the "%%" step, so "50%% done%0" followed by a line end
    // becomes "50% done".
    if (p[0] == L'%' && p[1] == L'0') break;
    if (p[0] == L'%' && p[1] == L'%') ++p;
    out.push_back(*p);
  }
  // The limit leaves room for a terminating null: 511 characters pass, 512 fail.
  if (out.size() >= kMessageBufferChars) {
    out.clear();
    *error = ERROR_INSUFFICIENT_BUFFER;
    return false;
  }
  return !out.empty();
}

// The message in the UI language, or, when that language has no messages
// at all, in whatever language is present.
std::wstring LibraryMessage(DWORD id) {
  std::wstring text;
  DWORD error = 0;
  LANGID language = GetUiLanguage();
  // Only a language without messages leads to the second try; an unknown id or an overlong text
  // does not.
  if (!FormatLibraryMessage(id, language, text, &error) && language != 0 && error == ERROR_RESOURCE_LANG_NOT_FOUND)
    FormatLibraryMessage(id, 0, text, &error);
  return text;
}

// Folds the WMI error range into two client codes, so that WMI failures show one of the library's
// own texts.
HRESULT ClientAlias(HRESULT code) {
  auto u = static_cast<uint32_t>(code);
  if (u >= 0x80041001u && u <= 0x8004108Au) {
    TraceA("WMI Error (HRESULT=%d)", static_cast<int>(code));
    return u == 0x80041002u ? kHrNoResponse : kHrGeneralWmi;
  }
  return code;
}

std::wstring SystemMessage(HRESULT code) {
  // The system message tables arrive with the platform's message layer;
  // until then other codes carry no text of their own.
  (void)code;
  return std::wstring();
}

}  // namespace

LANGID GetUiLanguage() { return g_uiLanguage.load(std::memory_order_relaxed); }
void SetUiLanguage(LANGID language) { g_uiLanguage.store(language, std::memory_order_relaxed); }

BSTR LoadResourceStringForLanguage(UINT id) { return hv::AllocBstr(ClientString(id, GetUiLanguage())); }

std::wstring ErrorMessageText(HRESULT code) {
  std::wstring text;
  if (IsClientCode(code)) {
    HRESULT alias = ClientAlias(code);
    // The low 16 bits are the string id: 0x8004031D looks up 797. If the alias has no text, the
    // original code's own string is tried.
    text = ClientString(HRESULT_CODE(alias), GetUiLanguage());
    if (alias != code && text.empty()) text = ClientString(HRESULT_CODE(code), GetUiLanguage());
  } else if (HRESULT_FACILITY(code) == FACILITY_ITF) {
    // The alias's text is preferred, then the code's own, and last a generic text with the low 16
    // bits in decimal, so this branch never returns an empty string.
    DWORD alias = error_tables::ServerAlias(static_cast<DWORD>(code));
    text = LibraryMessage(alias);
    if (text.empty() && alias != static_cast<DWORD>(code)) text = LibraryMessage(static_cast<DWORD>(code));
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

// Splits at each "|" not preceded by a backslash and turns "\|" into "|": "a\|b|c" gives "a|b" and
// "c". Other backslashes are kept, and a trailing "|" adds an empty last piece.
std::vector<std::wstring> FormatErrorTemplate(std::wstring_view detail) {
  std::vector<std::wstring> pieces;
  if (detail.empty()) return pieces;
  auto unescape = [](std::wstring_view raw) {
    std::wstring piece;
    piece.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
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
    // Stops at the first number the message does not use, so with no "[2]" in the text a "[3]" is
    // left unfilled.
    if (at == std::wstring::npos) break;
    const std::wstring& piece = pieces[n - 1];
    // The search resumes behind the inserted piece, so a piece that itself contains "[1]" is not
    // expanded again and the loop ends.
    for (; at != std::wstring::npos; at = text.find(placeholder, at + piece.size())) text.replace(at, placeholder.size(), piece);
  }
  // The code is shown as a signed decimal: 0x80040005 gives the prefix "[-2147221499] ".
  std::wstring description = L"[" + std::to_wstring(static_cast<int32_t>(code)) + L"] " + text;

  ICreateErrorInfo* create = nullptr;
  if (FAILED(CreateErrorInfo(&create)) || create == nullptr) return false;
  bool set = false;
  BSTR bstr = hv::AllocBstr(description);
  IErrorInfo* info = nullptr;
  if (bstr != nullptr && SUCCEEDED(create->SetDescription(bstr)) &&
      SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
    set = SUCCEEDED(SetErrorInfo(0, info));
    // SetErrorInfo holds its own reference, so this one is released whether or not it succeeded.
    info->Release();
  }
  SysFreeString(bstr);
  create->Release();
  return set;
}

}  // namespace repoclient
