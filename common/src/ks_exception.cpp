#include "hvcommon/ks_exception.h"

#include <cwchar>

#include "atlbase.h"
#include "oleauto.h"
#include "winerror.h"
#include "winresource.h"

namespace hv::common {

namespace {

HMODULE StringModule() { return _pAtlModule ? _pAtlModule->ModuleHandle() : nullptr; }

std::wstring SystemText(HRESULT code, bool trim) {
  wchar_t buffer[400];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, buffer, 400, nullptr);
  std::wstring text(buffer, n);
  while (trim && !text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  return text;
}

}  // namespace

std::wstring LoadModuleString(WORD id) {
  wchar_t buffer[512];
  int n = LoadStringW(StringModule(), id, buffer, 512);
  return n > 0 ? std::wstring(buffer, n) : std::wstring();
}

std::wstring ComErrorText(HRESULT code) {
  std::wstring text = SystemText(code, true);
  if (!text.empty()) return text;
  wchar_t buffer[64];
  uint32_t u = static_cast<uint32_t>(code);
  if (u >= 0x80040201u && u <= 0x8004FFFFu)
    std::swprintf(buffer, 64, L"IDispatch error #%d", static_cast<int>(u - 0x80040200u));
  else
    std::swprintf(buffer, 64, L"Unknown error 0x%0lX", static_cast<unsigned long>(u));
  return buffer;
}

std::wstring FormatModuleString(WORD id, const std::wstring& text) {
  std::wstring format = LoadModuleString(id);
  // Only %s is expanded: the text never becomes a format of its own.
  std::wstring out;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == L'%' && i + 1 < format.size() && format[i + 1] == L's') {
      out += text;
      ++i;
    } else {
      out += format[i];
    }
  }
  if (out.size() > 511) out.resize(511);
  return out;
}

}  // namespace hv::common

CKSException::CKSException(WORD id) : code_(KSCodeOfId(id)), message_(hv::common::LoadModuleString(id)) {}

CKSException::CKSException(HRESULT code, const wchar_t* text) : code_(code), message_(text ? text : L"") {}

CKSException::CKSException(const _com_error& error) : code_(error.Error()) {
  if (HRESULT_FACILITY(code_) == FACILITY_ITF) {
    BSTR text = error.Description();
    if (text) message_.assign(text, SysStringLen(text));
    SysFreeString(text);
  }
  if (message_.empty()) message_ = hv::common::ComErrorText(code_);
}

CKSException CKSException::FromCode(HRESULT code) {
  CKSException e;
  e.code_ = code;
  if (HRESULT_FACILITY(code) == FACILITY_ITF) {
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) == S_OK && info) {
      BSTR text = nullptr;
      if (SUCCEEDED(info->GetDescription(&text)) && text) e.message_.assign(text, SysStringLen(text));
      SysFreeString(text);
      info->Release();
      return e;
    }
  }
  wchar_t buffer[400];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, buffer, 400, nullptr);
  e.message_.assign(buffer, n);
  return e;
}

CKSException& CKSException::operator=(const _com_error& error) { return *this = CKSException(error); }

CKSException& CKSException::operator=(const CKSException& other) {
  code_ = other.code_;
  message_ = other.message_;
  return *this;
}

HRESULT CKSException::ReportError(REFIID iid) {
  if (message_.empty()) message_ = hv::common::LoadModuleString(static_cast<WORD>(code_ & 0xFFFF));
  AtlReportError(iid, message_.c_str(), iid, code_);
  return code_;
}
