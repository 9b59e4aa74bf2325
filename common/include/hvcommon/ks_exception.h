// The error object every operation of the OCR programs throws and their
// COM methods turn into the thread's error information and an HRESULT:
//
//   try { ... throw CKSException(4005); ... }
//   catch (CKSException& e) { return e.ReportError(IID_IKSExtractionProcess); }
//
// The message is wide text; an empty one is filled from the program's
// string table by the low 16 bits of the code when the error is reported.
// The string table is the one of the module the object is compiled into
// (the module of _pAtlModule, else the main program).
//
// Thread safety: a value is one thread's; ReportError sets the calling
// thread's error information.
#pragma once

#include <string>

#include "comdef.h"
#include "wintypes.h"

// 0x80040000 with a string id in the low 16 bits.
constexpr HRESULT KSCodeOfId(WORD id) { return static_cast<HRESULT>(0x80040000u | id); }

class CKSException {
 public:
  // The code of the id and the text of that string (at most 511 characters).
  explicit CKSException(WORD id);
  // Code and text as given (a null text is an empty message).
  CKSException(HRESULT code, const wchar_t* text);
  CKSException(HRESULT code, std::wstring text) : code_(code), message_(std::move(text)) {}
  // Code = the error's code; the message is the description of the error
  // object that came with it (FACILITY_ITF codes), else the COM error
  // text for the code.
  explicit CKSException(const _com_error& error);
  // A bare HRESULT: for FACILITY_ITF codes the description of the thread's
  // current error information (taken off the thread) when there is one;
  // otherwise the system's text for the code, as the system gives it
  // (empty when it has none).
  static CKSException FromCode(HRESULT code);
  CKSException(const CKSException&) = default;
  virtual ~CKSException() = default;
  virtual CKSException& operator=(const _com_error& error);
  virtual CKSException& operator=(const CKSException& other);
  // Sets the thread's error information (description, interface `iid`,
  // source = the ProgID registered for `iid` taken as a class id) and
  // answers the code.  Never throws.
  virtual HRESULT ReportError(REFIID iid);

  HRESULT code() const { return code_; }
  const std::wstring& message() const { return message_; }

 private:
  CKSException() = default;
  HRESULT code_ = 0;
  std::wstring message_;
};

namespace hv::common {
// String `id` of the calling module's table (at most 511 characters).
std::wstring LoadModuleString(WORD id);
// The COM error text for `code`: the system's text without its closing
// line break, else "IDispatch error #%d" (codes 0x80040201 to 0x8004FFFF,
// numbered from 0x80040200), else "Unknown error 0x%0lX".
std::wstring ComErrorText(HRESULT code);
// String `id` formatted with one text (%s), cut to 511 characters.
std::wstring FormatModuleString(WORD id, const std::wstring& text);
}  // namespace hv::common
