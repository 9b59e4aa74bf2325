// How pagemill's members report failures.
//
// Code inside a member raises: RaiseMessageError (a message of the string
// table, HRESULT 0x80040000 + id), RaiseIfFailed (any failed HRESULT), or a
// failed call on a repository object (ThrowOnFailure).  Each raises a
// _com_error that carries the error object the thread holds at that moment.
// The member's body runs under RunReported, whose three arms log the
// failure at level 1 and fill the thread's error object for the reporting
// class (ReportComError).
//
// Thread safety: every function works on the calling thread's error object
// only.
#pragma once

#include <string>

#include "comdef.h"
#include "oleauto.h"
#include "wintypes.h"

namespace pagemill {

// The class a failure is reported for: the id of its main interface and its
// class id (whose registered ProgID becomes the error's source).
struct ReportingClass {
  const IID* iid;
  const CLSID* clsid;
};

constexpr HRESULT MessageHresult(unsigned id) { return HRESULT(0x80040000u + (id & 0xFFFFu)); }

// The imaging library's result for a failed write.
constexpr unsigned kImagingWriteFailed = 3012;

// Message ids of the string table.
enum Message : unsigned {
  kMsgNoImageData = 101,
  kMsgErrorWritingToDisk = 111,
  kMsgNoTextData = 2109,
  kMsgUnknownError = 6000,
  kMsgErrorReadingFile = 6408,
  kMsgOutOfMemory = 6519,
  kMsgNoDataAvailable = 6754,
};

// The string of the table with that id (from the resource instance), empty
// when there is none.
std::wstring LoadMessage(unsigned id);
// The module whose string table LoadMessage reads (null: the program).
void SetResourceInstance(HMODULE module);
HMODULE ResourceInstance();

// Raises 0x80040000 + id with the thread's current error object.
[[noreturn]] void RaiseMessageError(unsigned id);
// Raises hr (with the thread's error object) when it is a failure.
void RaiseIfFailed(HRESULT hr);
// Raises hr with a fresh error object whose description is `description`.
[[noreturn]] void RaiseWithDescription(HRESULT hr, const std::wstring& description);

// Fills the thread's error object for `reporter` and answers hr.
HRESULT ReportComError(HRESULT hr, const ReportingClass& reporter, const std::wstring& description);

// Runs body (answering an HRESULT) under the three-arm handler.
template <class F>
HRESULT RunReported(const ReportingClass& reporter, F&& body);

// The arms, out of line.
HRESULT ReportComException(const _com_error& e, const ReportingClass& reporter);
HRESULT ReportBareHresult(HRESULT hr, const ReportingClass& reporter);
HRESULT ReportUnknownFailure(const ReportingClass& reporter);

template <class F>
HRESULT RunReported(const ReportingClass& reporter, F&& body) {
  try {
    return body();
  } catch (const _com_error& e) {
    return ReportComException(e, reporter);
  } catch (HRESULT hr) {
    return ReportBareHresult(hr, reporter);
  } catch (...) {
    return ReportUnknownFailure(reporter);
  }
}

}  // namespace pagemill
