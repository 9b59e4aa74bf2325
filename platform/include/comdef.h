// _com_error: the exception type of HRESULT-checking wrappers, carrying
// the failed HRESULT and the error object that came with it.  Code catches
// it apart from HRESULTs and standard exceptions.
//
// Thread safety: a value is one thread's at a time; the error object it
// holds is reference-counted.
#pragma once

#include "oaidl.h"
#include "wintypes.h"

class _com_error {
 public:
  // Takes over one reference of `info` when fAddRef is false (as
  // _com_issue_errorex does), adds one otherwise.
  explicit _com_error(HRESULT hr, IErrorInfo* info = nullptr, bool fAddRef = false) noexcept;
  _com_error(const _com_error& other) noexcept;
  _com_error& operator=(const _com_error& other) noexcept;
  virtual ~_com_error();

  HRESULT Error() const noexcept { return hr_; }
  // The low word of a FACILITY_ITF code in 0x0200..0xFFFF, as WCode() on Windows.
  WORD WCode() const noexcept;
  IErrorInfo* ErrorInfo() const noexcept;  // with a reference for the caller; may be null
  // The error object's texts (null when there is none); the caller frees them.
  BSTR Description() const;
  BSTR Source() const;
  // The system's text for the code ("Unknown error 0x%08X" for codes it does not know).
  const wchar_t* ErrorMessage() const;

 private:
  HRESULT hr_;
  IErrorInfo* info_;
  mutable wchar_t* message_ = nullptr;
};

// Throws _com_error(hr) with the thread's error object.
[[noreturn]] void _com_issue_error(HRESULT hr);
[[noreturn]] void _com_issue_errorex(HRESULT hr, IUnknown* object, REFIID iid);
