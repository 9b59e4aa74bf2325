// What glypheast's two full-page processes share: the result names beside
// the page image, the conversion of the image for the engine, and one
// recognition run through the Asian OCR engine.
//
// Errors: CKSException with the string ids of the engine steps (301-307,
// 310), _com_error for failed file operations.
//
// Thread safety: the host's main thread only (the engine-start flags are
// plain flags of the callers).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "wintypes.h"

namespace glypheast {

bool FileExists(const std::wstring& path);

// Raises the thread's last Win32 error as a failed COM call.
[[noreturn]] void RaiseLastError();

// Creates an empty file unless one exists (exclusively, no sharing).
// False when one existed; other failures raise a COM error.
bool CreateEmptyFile(const std::wstring& path);

// A new empty file in `folder` named `prefix`, a random number and
// ".`ext`", created exclusively so that no one else can take the name.
std::wstring ReserveUniqueName(const std::wstring& folder, const std::wstring& prefix, const std::wstring& ext);

// The position of `name` (case ignored) among the first four entries of
// `languages`; 3 when it matches none.
LONG LanguagePosition(const std::vector<std::wstring>& languages, const std::wstring& name);

// A result file of an earlier run moved aside while a page is recognised:
// put back when the page fails, removed when it succeeds.
class KeptFile {
 public:
  KeptFile() = default;
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;
  ~KeptFile() { Restore(); }
  // Moves the file at `path` to a new name in its folder.
  void MoveAside(const std::wstring& path);
  void Restore();
  void Drop();

 private:
  std::wstring path_, aside_;
};

// One page through the engine: the image (converted first when it is a
// TIFF with JPEG compression), recognised with `language` and
// `orientation` into `text`; then `recognised` runs while the engine still
// holds the page, the text file is made empty when the engine wrote none,
// the page is released and, when the engine gives it back, an empty
// location file is made at `loc`.  `started` is the caller's
// once-per-process engine-start flag.  A location file that cannot be made
// because the engine kept the page is dropped from `reserved` and removed.
void RecognisePage(const std::wstring& image, const std::wstring& text, const std::wstring& loc, LONG language,
                   LONG orientation, bool* started, std::vector<std::wstring>* reserved,
                   const std::function<void()>& recognised = {});

}  // namespace glypheast
