/*
 * Moves failures between C++ exceptions and the calling thread's COM error object. Raising code
 * takes that object, or makes a new one, and throws it inside a _com_error; the Report functions,
 * called from the handlers of RunReported, fill a new error object for the reporting class and
 * hand the HRESULT back. The module that message texts come from is shared by the threads, hence
 * atomic.
 */
#include "errors.h"

#include <atomic>

#include "atlbase.h"
#include "combaseapi_activation.h"
#include "log.h"
#include "objbase.h"
#include "winresource.h"

namespace pagemill {

namespace {
std::atomic<HMODULE> g_resources{nullptr};

// GetErrorInfo hands over the thread's error object and clears it there, so the caller owns the
// reference; the _com_error built from it takes that over.
IErrorInfo* TakeThreadError() {
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) != S_OK) return nullptr;
  return info;
}
}  // namespace

void SetResourceInstance(HMODULE module) { g_resources.exchange(module); }
HMODULE ResourceInstance() { return g_resources.load(); }

std::wstring LoadMessage(unsigned id) {
  const wchar_t* text = nullptr;
  // With a buffer size of 0, LoadStringW stores a pointer to the resource text itself, which need
  // not end in a zero, so the string is built from the returned length.
  int n = LoadStringW(ResourceInstance(), id, reinterpret_cast<LPWSTR>(&text), 0);
  if (n <= 0 || !text) return std::wstring();
  return std::wstring(text, size_t(n));
}

void RaiseMessageError(unsigned id) { throw _com_error(MessageHresult(id), TakeThreadError()); }

void RaiseIfFailed(HRESULT hr) {
  if (FAILED(hr)) throw _com_error(hr, TakeThreadError());
}

void RaiseWithDescription(HRESULT hr, const std::wstring& description) {
  CComPtr<ICreateErrorInfo> create;
  IErrorInfo* info = nullptr;
  if (SUCCEEDED(CreateErrorInfo(&create))) {
    CComBSTR text(description.c_str());
    create->SetDescription(text);
    create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
  }
  throw _com_error(hr, info);
}

HRESULT ReportComError(HRESULT hr, const ReportingClass& reporter, const std::wstring& description) {
  CComPtr<ICreateErrorInfo> create;
  if (FAILED(CreateErrorInfo(&create))) return hr;
  std::wstring text = description;
  // Codes 0x8004xxxx carry a message id in their low half: 0x80041770 without a description gets
  // the text of message 6000.
  if (text.empty() && (uint32_t(hr) >> 16) == 0x8004u) text = LoadMessage(uint32_t(hr) & 0xFFFFu);
  create->SetDescription(CComBSTR(text.c_str()));
  create->SetGUID(*reporter.iid);
  LPOLESTR progId = nullptr;
  if (SUCCEEDED(ProgIDFromCLSID(*reporter.clsid, &progId)) && progId) {
    create->SetSource(progId);
    CoTaskMemFree(progId);
  }
  CComQIPtr<IErrorInfo> info(create);
  SetErrorInfo(0, info);
  return hr;
}

HRESULT ReportComException(const _com_error& e, const ReportingClass& reporter) {
  CComBSTR description;
  description.Attach(e.Description());
  std::wstring text = description.m_str ? std::wstring(description.m_str, description.Length()) : std::wstring();
  PagemillLog::Get().Write(kLogCritical, uint32_t(e.Error()) & 0xFFFFu, text);
  return ReportComError(e.Error(), reporter, text);
}

HRESULT ReportBareHresult(HRESULT hr, const ReportingClass& reporter) {
  PagemillLog::Get().Write(kLogCritical, uint32_t(hr) & 0xFFFFu, L"");
  return ReportComError(hr, reporter, L"");
}

HRESULT ReportUnknownFailure(const ReportingClass& reporter) {
  return ReportComError(MessageHresult(kMsgUnknownError), reporter, L"");
}

}  // namespace pagemill
