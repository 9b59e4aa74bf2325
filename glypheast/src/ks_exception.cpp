#include "ks_exception.h"

#include "glypheast_ids.h"
#include "objbase.h"

#include "oleauto.h"
#include "winbase.h"
#include "winresource.h"

namespace glypheast {

std::wstring LoadProgramString(WORD id) {
  wchar_t buffer[512];
  int n = LoadStringW(nullptr, id, buffer, 512);
  return n > 0 ? std::wstring(buffer, static_cast<size_t>(n)) : std::wstring();
}

std::wstring FormatProgramString(WORD id, const std::wstring& insert) {
  std::wstring text = LoadProgramString(id);
  size_t at = text.find(L"%s");
  if (at != std::wstring::npos) text.replace(at, 2, insert);
  return text;
}

}  // namespace glypheast

namespace {

std::wstring SystemText(HRESULT code) {
  wchar_t buffer[400];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, buffer, 400, nullptr);
  return n > 0 ? std::wstring(buffer, n) : std::wstring();
}

std::wstring Take(BSTR text) {
  std::wstring s = text ? std::wstring(text, SysStringLen(text)) : std::wstring();
  SysFreeString(text);
  return s;
}

}  // namespace

CKSException::CKSException(WORD id) : code_(glypheast::CodeOf(id)), message_(glypheast::LoadProgramString(id)) {}

CKSException::CKSException(HRESULT code, const wchar_t* text) : code_(code), message_(text ? text : L"") {}

CKSException::CKSException(const _com_error& error) : code_(error.Error()) {
  if (HRESULT_FACILITY(code_) == FACILITY_ITF) message_ = Take(error.Description());
  if (message_.empty()) {
    const wchar_t* text = error.ErrorMessage();
    message_ = text ? text : L"";
  }
}

CKSException::CKSException(HRESULT code) : code_(code) {
  if (HRESULT_FACILITY(code) == FACILITY_ITF) {
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) == S_OK && info) {
      BSTR text = nullptr;
      info->GetDescription(&text);
      info->Release();
      message_ = Take(text);
      return;
    }
  }
  message_ = SystemText(code);
}

HRESULT CKSException::ReportError(REFIID iid) {
  try {
    ICreateErrorInfo* create = nullptr;
    if (FAILED(CreateErrorInfo(&create)) || !create) return code_;
    if (message_.empty()) message_ = glypheast::LoadProgramString(static_cast<WORD>(code_ & 0xFFFF));
    create->SetDescription(const_cast<LPOLESTR>(message_.c_str()));
    create->SetGUID(iid);
    LPOLESTR progId = nullptr;
    if (SUCCEEDED(ProgIDFromCLSID(iid, &progId)) && progId) {
      create->SetSource(progId);
      CoTaskMemFree(progId);
    }
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
      SetErrorInfo(0, info);
      info->Release();
    }
    create->Release();
  } catch (...) {
  }
  return code_;
}
