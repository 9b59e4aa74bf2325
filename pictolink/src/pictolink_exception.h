// The control's failure: a message id of its string table and the
// message's text.  Every member that fails with message N builds one with
// id N and returns ReportError's result, which fills the thread's COM error
// object (description the text, GUID the id of IPictolink, source the
// control's ProgID) and answers 0x80040000 + N.
//
// Thread safety: a value is one thread's; ReportError sets the calling
// thread's error object.
#pragma once

#include <string>

#include "wintypes.h"

namespace pictolink {

// The ids of the control's string table.
enum MessageId : WORD {
  kIdModuleName = 100,
  kIdClientKey = 101,
  kIdCurrentVersion = 102,
  kIdInstallPath = 103,
  kIdNoConnection = 104,
  kIdNoClient = 105,
  kIdNoInstallPath = 106,
  kIdGenericError = 107,
  kIdNoResult = 108,
  kIdNoFolderPane = 111,
  kIdNoPage = 112,
  kIdNoLogout = 113,
  kIdNoMatch = 114,
  kIdRepositoryNotFound = 7023,
};

constexpr HRESULT CodeOfId(WORD id) { return static_cast<HRESULT>(0x80040000u | id); }

// The text of string `id` of the control's module (empty without one).
std::wstring LoadMessage(WORD id);

class CPictolinkException {
 public:
  // The text is loaded from the string table.
  explicit CPictolinkException(WORD id) : id_(id), text_(LoadMessage(id)) {}
  // Sets the thread's error object and answers 0x80040000 + the id, also
  // when the error object cannot be made.
  HRESULT ReportError(REFGUID iid) const;

  WORD id() const { return id_; }
  const std::wstring& text() const { return text_; }

 private:
  WORD id_;
  std::wstring text_;
};

}  // namespace pictolink
