// How failures travel inside the library and leave it at a COM method.
//
// Inside, a failure is a thrown HRESULT (always of type HRESULT: throw
// through ThrowIfFailed/ThrowClientError or a typed constant, never a bare
// literal, which would be an unsigned int) or a standard exception with a
// text.  Every COM method body runs in GuardComMethod, whose two handlers
// turn what was thrown into the thread's COM error object and the
// method's result:
//   thrown HRESULT        SetComErrorInfo(code, the class's IID, prepared
//                         text); kHrDescriptionSet takes its description
//                         from the thread's current error object
//   standard exception    SetComErrorInfo(kHrDescriptionSet, IID, what())
// and SetComErrorInfo unwraps a description "[<code>] <text>" of
// kHrDescriptionSet into that code and text.
//
// Thread safety: all functions are reentrant; error objects are per thread.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "oleauto.h"
#include "wire/error_codes.h"
#include "winerror.h"
#include "wintypes.h"

namespace repoclient {

// Throws any failure code as itself; success codes pass.
inline void ThrowIfFailed(HRESULT hr) {
  if (FAILED(hr)) throw hr;
}

// Throws the client code 0x80040000 | n; 0 throws nothing.
inline void ThrowClientError(uint16_t n) {
  if (n != 0) throw static_cast<HRESULT>(static_cast<uint32_t>(kHrClientBase) | n);
}

// Fills and sets the thread's error object and returns the code for the
// COM method to return.  Takes over (frees) `description` and `fallback`.
// An empty description becomes the code's text (HVOException), else the
// fallback.  When the error object cannot be made the code is returned
// without error information.
HRESULT SetComErrorInfo(HRESULT code, REFIID iid, BSTR description, BSTR fallback);

// The two handlers of the COM method pattern.
HRESULT ReportThrownCode(HRESULT code, REFIID iid, std::wstring_view preparedDescription = {});
HRESULT ReportStdException(const std::exception& e, REFIID iid);

// Puts "[<code>] <text>" into the thread's error object (no GUID, no
// source), for a caller that then throws kHrDescriptionSet.  False, with
// nothing set, when the error object cannot be made.
bool SetDescriptionSetError(HRESULT code, std::wstring_view text);

// Throws a failure that a COM method of this library returned with its
// error object: as kHrDescriptionSet carrying the code and that object's
// description, so that the caller's handlers report the same code and
// text; as the code itself when the description is empty.
[[noreturn]] void ThrowWithCurrentDescription(HRESULT code);

// Runs a COM method body (returning its HRESULT) inside both handlers; a
// thrown code is described by `preparedDescription` as it stands when the
// code arrives (the body may fill it), else by the code's own text.
template <class Body>
HRESULT GuardComMethod(REFIID iid, const std::wstring& preparedDescription, Body&& body) {
  try {
    return body();
  } catch (HRESULT code) {
    return ReportThrownCode(code, iid, preparedDescription);
  } catch (const std::exception& e) {
    return ReportStdException(e, iid);
  }
}

template <class Body>
HRESULT GuardComMethod(REFIID iid, Body&& body) {
  static const std::wstring kNoDescription;
  return GuardComMethod(iid, kNoDescription, std::forward<Body>(body));
}

}  // namespace repoclient
