// The host's error object: an HRESULT and a description, thrown by value
// and turned into the thread's COM error object by ReportError.  Codes made
// from a string id are 0x80040000 | id; the texts are the host's.
//
// Thread safety: objects are not shared between threads.
#pragma once

#include <string>

#include "wintypes.h"

namespace glyphwest {

class CKSException {
 public:
  explicit CKSException(unsigned short id);  // code and text of string id
  CKSException(HRESULT code, std::wstring message) : code_(code), message_(std::move(message)) {}
  HRESULT Code() const { return code_; }
  const std::wstring& Message() const { return message_; }
  // Sets the thread's error object (description, interface id) and
  // returns the code; never throws.
  HRESULT ReportError(const GUID& iid) const;

 private:
  HRESULT code_;
  std::wstring message_;
};

// The host's string table: the texts of the ids it raises and the language
// names (ids 204 to 322, "English" ... "Zulu"); empty for other ids.
std::wstring LoadHostString(unsigned id);

}  // namespace glyphwest
