/*
 * Carries failures across the COM boundary as an HRESULT plus a description held in the thread's
 * COM error object. A failure that has its own description travels as kHrDescriptionSet, with the
 * real code written in front of the text. ThrowWithCurrentDescription and SetDescriptionSetError
 * build that form; ReportThrownCode and ReportStdException pass it to SetComErrorInfo, which takes
 * the code out again and publishes the bare text.
 */
#include "wire/com_errors.h"

#include <cerrno>
#include <cwchar>
#include <string>

#include "wire/error_texts.h"
#include "wire/text_convert.h"
#include "combaseapi_activation.h"
#include "objbase.h"
#include "unknwn.h"

namespace repoclient {
namespace {

// "[<code>] <text>": the code is unwrapped only when the brackets hold a
// whole signed decimal failure code; anything else keeps kHrDescriptionSet
// and the full text, so no malformed text can turn a failure into success.
bool UnwrapDescription(std::wstring_view description, HRESULT& code, std::wstring_view& text) {
  if (description.size() < 3 || description[0] != L'[') return false;
  size_t close = description.find(L"] ", 1);
  if (close == std::wstring_view::npos || close < 2) return false;
  std::wstring number(description.substr(1, close - 1));
  wchar_t* end = nullptr;
  errno = 0;
  long long value = std::wcstoll(number.c_str(), &end, 10);
  // "[-2147024891] Denied" has close at 12 and yields -2147024891 and "Denied". wcstoll skips a
  // leading space, so that is refused separately; zero and positive numbers are refused because
  // they are not failures.
  if (end != number.c_str() + number.size() || errno != 0 || number[0] == L' ' || value < INT32_MIN || value >= 0)
    return false;
  code = static_cast<HRESULT>(value);
  text = description.substr(close + 2);
  return true;
}

// GetErrorInfo also clears the thread's error object, so a second call finds nothing until an
// error is set again.
std::wstring CurrentErrorDescription() {
  std::wstring text;
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) == S_OK && info != nullptr) {
    BSTR description = nullptr;
    if (SUCCEEDED(info->GetDescription(&description))) text = hv::BstrView(description);
    SysFreeString(description);
    info->Release();
  }
  return text;
}

// Exception texts of this build are UTF-8; a byte sequence that is not is
// taken byte by byte so no text is lost.
std::wstring ExceptionText(const char* what) {
  std::wstring text;
  if (what == nullptr || Utf8ToWide(what, text)) return text;
  text.clear();
  for (const char* p = what; *p; ++p) text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
  return text;
}

}  // namespace

// Takes ownership of both BSTRs and frees them on every path. The returned code differs from the
// one passed in when the description was unwrapped, so callers must use the result.
HRESULT SetComErrorInfo(HRESULT code, REFIID iid, BSTR description, BSTR fallback) {
  ICreateErrorInfo* create = nullptr;
  if (FAILED(CreateErrorInfo(&create)) || create == nullptr) {
    SysFreeString(description);
    SysFreeString(fallback);
    return code;
  }
  std::wstring text;
  std::wstring_view given = hv::BstrView(description);
  if (!given.empty()) {
    std::wstring_view unwrapped;
    if (code == kHrDescriptionSet && UnwrapDescription(given, code, unwrapped))
      text = unwrapped;
    else
      text = given;
  } else {
    // The fallback counts only when there is neither a description nor a known message for the
    // code.
    text = ErrorMessageText(code);
    if (text.empty()) text = hv::BstrView(fallback);
  }
  // The views above point into these strings, so they are freed only once text holds its own copy.
  SysFreeString(description);
  SysFreeString(fallback);

  BSTR bstr = hv::AllocBstr(text);
  if (bstr != nullptr) create->SetDescription(bstr);
  SysFreeString(bstr);
  create->SetGUID(iid);
  // The source is set only when a ProgID is registered for that GUID.
  LPOLESTR progId = nullptr;
  if (SUCCEEDED(ProgIDFromCLSID(iid, &progId)) && progId != nullptr) create->SetSource(progId);
  CoTaskMemFree(progId);
  IErrorInfo* info = nullptr;
  if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info))) && info != nullptr) {
    SetErrorInfo(0, info);
    info->Release();
  }
  create->Release();
  return code;
}

HRESULT ReportThrownCode(HRESULT code, REFIID iid, std::wstring_view preparedDescription) {
  // For kHrDescriptionSet the prepared text is ignored and the thread's description is used.
  std::wstring description =
      code == kHrDescriptionSet ? CurrentErrorDescription() : std::wstring(preparedDescription);
  return SetComErrorInfo(code, iid, hv::AllocBstr(description), nullptr);
}

HRESULT ReportStdException(const std::exception& e, REFIID iid) {
  return SetComErrorInfo(kHrDescriptionSet, iid, hv::AllocBstr(ExceptionText(e.what())), nullptr);
}

// Writes code and text in the form UnwrapDescription reads; true only once the thread's error
// object is set.
bool SetDescriptionSetError(HRESULT code, std::wstring_view text) {
  std::wstring description = L"[" + std::to_wstring(static_cast<int32_t>(code)) + L"] ";
  description += text;
  ICreateErrorInfo* create = nullptr;
  if (FAILED(CreateErrorInfo(&create)) || create == nullptr) return false;
  bool set = false;
  BSTR bstr = hv::AllocBstr(description);
  IErrorInfo* info = nullptr;
  if (bstr != nullptr && SUCCEEDED(create->SetDescription(bstr)) &&
      SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
    set = SUCCEEDED(SetErrorInfo(0, info));
    info->Release();
  }
  SysFreeString(bstr);
  create->Release();
  return set;
}

void ThrowWithCurrentDescription(HRESULT code) {
  std::wstring text = CurrentErrorDescription();
  // If the text cannot be stored again, the plain code is thrown and the failure itself still
  // reaches the caller.
  if (!text.empty() && SetDescriptionSetError(code, text)) throw kHrDescriptionSet;
  throw code;
}

}  // namespace repoclient
