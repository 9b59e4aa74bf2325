/*
 * Carries one failure to a COM client as an object holding an object name, a code and the strings
 * that fill in its message. CreateForDispatch builds and fills the object, and the getters then
 * read its fields. The message itself is not stored: get_ErrorString composes it on each call
 * through FormatErrorObjectText, so it follows the UI language in force at that moment.
 */
#include "server/error_object.h"

#include "wire/com_errors.h"
#include "wire/error_texts.h"
#include "protocol/string_replace.h"
#include "wire/trace.h"
#include "winbase.h"
#include "winresource.h"

namespace repoclient {

namespace {
constexpr DWORD kMessageChars = 512;

bool LookUp(HRESULT code, LANGID language, std::wstring& text) {
  // The buffer counts the terminating NUL, so a text of up to 511 characters fits. Inserts are
  // ignored because no argument array is passed; the bracketed placeholders are filled in later.
  WCHAR buffer[kMessageChars];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, TextModule(),
                           static_cast<DWORD>(code), language, buffer, kMessageChars, nullptr);
  if (n == 0) return false;
  text.assign(buffer, n);
  return true;
}
}  // namespace

std::wstring FormatErrorObjectText(HRESULT code, const std::vector<std::wstring>& strings) {
  std::wstring text;
  LANGID language = GetUiLanguage();
  // The neutral language is tried without making it the process's UI
  // language: a look-up here must not change the texts of every later error.
  if (!LookUp(code, language, text) && !(language != 0 && LookUp(code, 0, text))) return std::wstring();
  // "[1]" takes strings[0], "[2]" takes strings[1], and so on. The first number that the text
  // lacks ends the loop, so a text with "[1]" and "[3]" keeps its "[3]".
  for (size_t n = 1; n <= strings.size(); ++n) {
    std::wstring placeholder = L"[" + std::to_wstring(n) + L"]";
    if (text.find(placeholder) == std::wstring::npos) break;
    // The result is built in a second string, so an inserted string that itself contains this
    // placeholder is not expanded again in the same pass.
    std::wstring out;
    size_t from = 0;
    for (size_t at; (at = text.find(placeholder, from)) != std::wstring::npos; from = at + placeholder.size())
      out.append(text, from, at - from).append(strings[n - 1]);
    out.append(text, from, std::wstring::npos);
    text = std::move(out);
  }
  return text;
}

CHVErrorObject::CHVErrorObject() { TraceA("CHVErrorObject::CHVErrorObject"); }
CHVErrorObject::~CHVErrorObject() { TraceA("CHVErrorObject::~CHVErrorObject"); }

CComPtr<IDispatch> CHVErrorObject::CreateForDispatch(BSTR objectName, HRESULT errorCode,
                                                     const std::vector<std::wstring>& errorStrings) {
  CComBSTR name;
  // Attach takes over the caller's BSTR without copying it, so it is freed here on every way out,
  // a throw included; the caller must not free it.
  name.Attach(objectName);
  CComObject<CHVErrorObject>* object = nullptr;
  ThrowIfFailed(CComObject<CHVErrorObject>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch;
  object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  object->errorCode_ = errorCode;
  if (name.m_str != nullptr) {
    // The assignment makes a copy, and a null result after a non-null source means the allocation
    // failed. A null name is allowed and leaves objectName_ unset.
    object->objectName_ = name;
    if (object->objectName_.m_str == nullptr) throw E_OUTOFMEMORY;
  }
  object->errorStrings_ = errorStrings;
  return dispatch;
}

HRESULT CHVErrorObject::get_ObjectName(BSTR* result) {
  TraceA("CHVErrorObject::get_ObjectName");
  if (result == nullptr) return E_POINTER;
  return objectName_.CopyTo(result);
}

HRESULT CHVErrorObject::get_ErrorCode(LONG* result) {
  TraceA("CHVErrorObject::get_ErrorCode");
  if (result == nullptr) return E_POINTER;
  *result = errorCode_;
  return S_OK;
}

HRESULT CHVErrorObject::get_ErrorString(BSTR* result) {
  TraceA("CHVErrorObject::get_ErrorString");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVErrorObject, [&]() -> HRESULT {
    // A code with no text in either language gives an empty string and S_OK. A null BSTR from the
    // allocation therefore means lack of memory, not lack of a message.
    std::wstring text = FormatErrorObjectText(errorCode_, errorStrings_);
    *result = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (*result == nullptr) throw E_OUTOFMEMORY;
    return S_OK;
  });
}

OBJECT_ENTRY_AUTO(CLSID_HVErrorObject, CHVErrorObject)

}  // namespace repoclient
