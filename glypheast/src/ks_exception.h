// CKSException: the error object glypheast's operations throw and its COM
// methods turn into the thread's COM error object and an HRESULT.
//
// Codes made from a string id are 0x80040000 with the id in the low 16
// bits; the text of such a code is the string of that id in the program's
// string table.  Thrown by value, caught by reference.  Not shared between
// threads.
#pragma once

#include <string>

#include "comdef.h"
#include "wintypes.h"

class CKSException {
 public:
  // 0x80040000 | id, with the string of that id.
  explicit CKSException(WORD id);
  // The code and text as given (a null text is an empty one).
  CKSException(HRESULT code, const wchar_t* text);
  // The COM error's code; for a FACILITY_ITF code the description of the
  // error object that came with it, else (or when that is empty) the
  // system's text for the code.
  explicit CKSException(const _com_error& error);
  // The code alone: for FACILITY_ITF, the description of the thread's
  // current error object when there is one (taking it off the thread);
  // otherwise the system's text for the code, empty when it has none.
  explicit CKSException(HRESULT code);
  virtual ~CKSException() = default;

  CKSException(const CKSException&) = default;
  CKSException& operator=(const CKSException&) = default;
  CKSException& operator=(const _com_error& error) { return *this = CKSException(error); }

  // Makes the thread's error object: the message (from the string table
  // by the code's low 16 bits when it is empty) and `iid`; the source is
  // the ProgID registered for `iid` taken as a class id, when there is one.
  // Returns the code; never throws.
  HRESULT ReportError(REFIID iid);

  HRESULT Code() const { return code_; }
  const std::wstring& Message() const { return message_; }

 private:
  HRESULT code_;
  std::wstring message_;
};

namespace glypheast {
// The string `id` of the program's table (at most 511 characters); empty
// when the table has none.
std::wstring LoadProgramString(WORD id);
// The string `id` with its one "%s" replaced by `insert`.
std::wstring FormatProgramString(WORD id, const std::wstring& insert);
}  // namespace glypheast
