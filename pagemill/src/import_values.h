// Small helpers of the import classes: COM strings in and out, the log,
// array arguments (a VARIANT holding a SAFEARRAY, possibly by reference)
// and the read-access test of a file.
//
// Thread safety: reentrant.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "repoclient.h"

#include "oleauto.h"
#include "wintypes.h"

namespace pagemill {

// Messages of the string table that the import and OCR classes raise.
enum ImportMessage : unsigned {
  kMsgNoDocument = 2101,
  kMsgBadLinesPerPage = 2102,
  kMsgBadPageIndex = 2103,
  kMsgBadLanguageList = 2104,
  kMsgNoPages = 2105,
  kMsgNoImage = 2106,
  kMsgNoImageLibrary = 2107,
  kMsgCancelled = 6010,
  kMsgNotConvertible = 6384,
  kMsgBadLanguage = 6387,
  kMsgErrorOpeningFile = 6410,
  kMsgCannotFindFile = 6721,
};

HRESULT StoreText(BSTR* out, const std::wstring& text);
std::wstring TextOfBstr(BSTR b);
void LogLine(uint32_t level, uint32_t code, const std::wstring& text);
// Raises message `id` of the string table with its own text as the
// description (an error object a repository call left on the thread
// earlier does not describe it).
[[noreturn]] void RaiseMessage(unsigned id);

enum class ArrayShape { kNone, kOneDimension, kManyDimensions };
// The array a VARIANT holds (VT_ARRAY, possibly by reference; a null
// array counts as none).
ArrayShape ArrayArgument(const VARIANT& v, SAFEARRAY** out);

// The one-dimensional array argument `name` ("ImageData", ...), or null
// after logging why there is none.
SAFEARRAY* ArrayArgumentLogged(const VARIANT& v, const wchar_t* name);

// The data of a one-dimensional array, locked while the object lives; its
// size is the element count (the elements' bytes for byte arrays).
class ArrayBytes {
 public:
  explicit ArrayBytes(SAFEARRAY* array);
  ~ArrayBytes();
  ArrayBytes(const ArrayBytes&) = delete;
  ArrayBytes& operator=(const ArrayBytes&) = delete;
  const uint8_t* bytes() const { return data_; }
  size_t size() const { return size_; }

 private:
  SAFEARRAY* array_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Whether the file can be opened for reading (its name and rights).
bool IsReadableFile(const std::wstring& path);

// The word-location records of a file's bytes (8 bytes each: left, top,
// width, height, 16-bit little-endian) as rectangles; a rest is ignored.
std::vector<HVRectStruct> WordRectangles(const std::vector<uint8_t>& bytes);

}  // namespace pagemill
