/*
 * Turns error codes into messages and hands them to COM callers. A code of FACILITY_ITF has a
 * meaning only its interface defines, so its text comes from an error object; for other codes the
 * text is the system's. Messages stay in ANSI form until ReportError widens them and sets the
 * thread's error information.
 */
#include "ks_exception.h"

#include <cstdio>

#include "atlbase.h"
#include "oleauto.h"
#include "text_rules.h"
#include "winerror.h"
#include "winresource.h"

namespace zonebook {

namespace {

// With no ATL module the handle is null, and strings are then looked up in the process's
// executable.
HMODULE StringModule() { return _pAtlModule ? _pAtlModule->ModuleHandle() : nullptr; }

std::string SystemText(HRESULT code) {
  char buffer[400];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, buffer, sizeof buffer, nullptr);
  // n is 0 when the system has no text, so the unfilled buffer is not read.
  return std::string(buffer, n);
}

std::string AnsiOfBstr(BSTR text) { return text ? AnsiOf(std::wstring(text, SysStringLen(text))) : std::string(); }

}  // namespace

std::string LoadAnsiString(WORD id) {
  char buffer[512];
  int n = LoadStringA(StringModule(), id, buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, n) : std::string();
}

std::string FormatIdWithText(WORD id, const std::wstring& text) {
  std::string format = LoadAnsiString(id);
  std::string arg = AnsiOf(text);
  char buffer[512];
  // The table entry is itself the format, so its one conversion must take a narrow string.
  std::snprintf(buffer, sizeof buffer, format.c_str(), arg.c_str());
  return buffer;
}

std::string FormatIdWithNumber(WORD id, unsigned long number) {
  std::string format = LoadAnsiString(id);
  char buffer[512];
  // Here the entry's conversion must take an unsigned long.
  std::snprintf(buffer, sizeof buffer, format.c_str(), number);
  return buffer;
}

CKSException::CKSException(FromId id) : code_(CodeOfId(id.id)), message_(LoadAnsiString(id.id)) {}

CKSException::CKSException(HRESULT code) : code_(code) {
  if (HRESULT_FACILITY(code) == FACILITY_ITF) {
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) == S_OK && info) {
      BSTR text = nullptr;
      if (SUCCEEDED(info->GetDescription(&text))) message_ = AnsiOfBstr(text);
      SysFreeString(text);
      info->Release();
    }
    return;
  }
  message_ = SystemText(code);
}

CKSException::CKSException(const _com_error& error) : code_(error.Error()) {
  if (HRESULT_FACILITY(code_) == FACILITY_ITF) {
    BSTR text = error.Description();
    message_ = AnsiOfBstr(text);
    SysFreeString(text);
  } else {
    message_ = AnsiOf(error.ErrorMessage());
  }
}

CKSException& CKSException::Assign(const CKSException& other) {
  code_ = other.code_;
  message_ = other.message_;
  return *this;
}

HRESULT CKSException::ReportError(REFIID iid) {
  // For example 0x80040066 leaves 0x66, which is 102, the entry kIdNoField.
  if (message_.empty()) message_ = LoadAnsiString(static_cast<WORD>(code_ & 0xFFFF));
  std::wstring text = WideOfAnsi(message_);
  AtlReportError(iid, text.c_str(), iid, code_);
  return code_;
}

}  // namespace zonebook
