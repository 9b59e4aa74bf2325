// The error object of the page-object library.  Every COM method of the
// library catches it and returns ReportError with its own interface id,
// which sets the thread's error information and answers the code.
//
// The message is narrow text in the ANSI code page; the library's string
// table supplies it by id (the id is the low 16 bits of the code).
//
// Thread safety: a value is one thread's; ReportError sets the calling
// thread's error information.
#pragma once

#include <string>

#include "comdef.h"
#include "wintypes.h"

namespace zonebook {

// The string ids of the library's table.
enum StringId : WORD {
  kIdNoProperty = 101,
  kIdNoField = 102,
  kIdBadPageNumber = 103,
  kIdNoDataMember = 104,
  kIdInsertProperty = 105,
  kIdInsertField = 106,
  kIdInsertData = 107,
  kIdFileNotFound = 111,
  kIdOutOfMemory = 112,
  kIdBadFormat = 113,
  kIdDiskFull = 114,
  kIdInternal = 115,
};

// 0x80040000 with the string id in the low 16 bits.
constexpr HRESULT CodeOfId(WORD id) { return static_cast<HRESULT>(0x80040000u | id); }

class CKSException {
 public:
  struct FromId {
    WORD id;
  };
  // The code of the id and the id's text.
  explicit CKSException(FromId id);
  // A code alone: for FACILITY_ITF codes the description of the thread's
  // current error information (taken off the thread; empty without one),
  // for others the system's text for the code (empty when it has none).
  explicit CKSException(HRESULT code);
  CKSException(HRESULT code, std::string message) : code_(code), message_(std::move(message)) {}
  explicit CKSException(const _com_error& error);
  virtual ~CKSException() = default;
  virtual CKSException& Assign(const CKSException& other);
  // Sets the thread's error information (description, interface `iid`,
  // source = the ProgID registered for `iid` taken as a class id) and
  // answers the code.  An empty message is first loaded from the string
  // table by the code's low 16 bits.
  virtual HRESULT ReportError(REFIID iid);

  HRESULT code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  HRESULT code_;
  std::string message_;
};

// Entry `id` of the library's string table in the ANSI code page (at most
// 511 bytes), empty when missing.
std::string LoadAnsiString(WORD id);
// Entry `id` formatted with one ANSI text or an unsigned number, cut to
// 511 bytes.
std::string FormatIdWithText(WORD id, const std::wstring& text);
std::string FormatIdWithNumber(WORD id, unsigned long number);

}  // namespace zonebook
