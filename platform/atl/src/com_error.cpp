// _com_error (comdef.h).
#include "comdef.h"

#include <cstdio>
#include <cwchar>

#include "globalmem.h"
#include "oleauto.h"
#include "winbase.h"
#include "winresource.h"

// Carries a failed HRESULT as a C++ exception together with the optional error object that
// describes it. The two issue functions at the end take the thread's IErrorInfo and throw with
// fAddRef false, so the exception takes over that reference; copies add their own, and the
// destructor releases one. The message text is built on first request and belongs to a single
// instance.
_com_error::_com_error(HRESULT hr, IErrorInfo* info, bool fAddRef) noexcept : hr_(hr), info_(info) {
  if (info_ && fAddRef) info_->AddRef();
}

_com_error::_com_error(const _com_error& other) noexcept : hr_(other.hr_), info_(other.info_) {
  if (info_) info_->AddRef();
}

_com_error& _com_error::operator=(const _com_error& other) noexcept {
  if (this != &other) {
    if (other.info_) other.info_->AddRef();
    if (info_) info_->Release();
    info_ = other.info_;
    hr_ = other.hr_;
    // The cached text describes the old code, so it is dropped and ErrorMessage builds a new one
    // on demand.
    delete[] message_;
    message_ = nullptr;
  }
  return *this;
}

_com_error::~_com_error() {
  if (info_) info_->Release();
  delete[] message_;
}

WORD _com_error::WCode() const noexcept {
  uint32_t code = static_cast<uint32_t>(hr_);
  // Codes from 0x80040200 to 0x8004FFFF map to their offset, so 0x80040210 gives 0x10; a code
  // outside that range gives 0.
  return (code & 0xFFFF0000u) == 0x80040000u && (code & 0xFFFFu) >= 0x200 ? static_cast<WORD>((code & 0xFFFFu) - 0x200)
                                                                          : 0;
}

IErrorInfo* _com_error::ErrorInfo() const noexcept {
  // The caller gets a reference of its own and must release it.
  if (info_) info_->AddRef();
  return info_;
}

BSTR _com_error::Description() const {
  BSTR s = nullptr;
  if (info_) info_->GetDescription(&s);
  return s;
}

BSTR _com_error::Source() const {
  BSTR s = nullptr;
  if (info_) info_->GetSource(&s);
  return s;
}

const wchar_t* _com_error::ErrorMessage() const {
  if (!message_) {
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(hr_), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    // The fallback text needs 24 characters, 16 for the words and prefix and 8 for the digits, so
    // 40 is enough.
    size_t len = n ? n : 40;
    message_ = new wchar_t[len + 1];
    if (n) {
      while (n && (text[n - 1] == L'\n' || text[n - 1] == L'\r')) --n;
      std::wmemcpy(message_, text, n);
      message_[n] = L'\0';
    } else {
      std::swprintf(message_, len + 1, L"Unknown error 0x%08X", static_cast<unsigned>(hr_));
    }
    if (text) LocalFree(text);
  }
  return message_;
}

void _com_issue_error(HRESULT hr) {
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) != S_OK) info = nullptr;
  throw _com_error(hr, info, false);
}

void _com_issue_errorex(HRESULT hr, IUnknown* object, REFIID iid) {
  IErrorInfo* info = nullptr;
  ISupportErrorInfo* support = nullptr;
  if (object && SUCCEEDED(object->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)))) {
    // An object that does not vouch for iid leaves info null, so an unrelated error is not
    // attached to hr.
    if (support->InterfaceSupportsErrorInfo(iid) == S_OK && GetErrorInfo(0, &info) != S_OK) info = nullptr;
    support->Release();
  }
  throw _com_error(hr, info, false);
}
