/*
 * Carries values between COM types and standard C++ ones for the import code, and reports bad
 * arguments through the log or by raising. An array argument passes through ArrayArgument, which
 * accepts one dimension only, before ArrayBytes locks it for reading.
 */
#include "import_values.h"

#include <unistd.h>

#include <algorithm>

#include "errors.h"
#include "hvfile/file_path.h"
#include "log.h"

namespace pagemill {

HRESULT StoreText(BSTR* out, const std::wstring& text) {
  if (!out) return E_POINTER;
  *out = SysAllocStringLen(text.data(), UINT(text.size()));
  // A null result is a failure only for text that has characters; a null BSTR already stands for
  // the empty string.
  return *out || text.empty() ? S_OK : E_OUTOFMEMORY;
}

std::wstring TextOfBstr(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }

void LogLine(uint32_t level, uint32_t code, const std::wstring& text) { PagemillLog::Get().Write(level, code, text); }

void RaiseMessage(unsigned id) { RaiseWithDescription(MessageHresult(id), LoadMessage(id)); }

ArrayShape ArrayArgument(const VARIANT& v, SAFEARRAY** out) {
  *out = nullptr;
  if (!(v.vt & VT_ARRAY)) return ArrayShape::kNone;
  SAFEARRAY* array = (v.vt & VT_BYREF) ? (v.pparray ? *v.pparray : nullptr) : v.parray;
  if (!array) return ArrayShape::kNone;
  if (SafeArrayGetDim(array) != 1) return ArrayShape::kManyDimensions;
  *out = array;
  return ArrayShape::kOneDimension;
}

SAFEARRAY* ArrayArgumentLogged(const VARIANT& v, const wchar_t* name) {
  SAFEARRAY* array = nullptr;
  switch (ArrayArgument(v, &array)) {
    case ArrayShape::kNone: LogLine(kLogCritical, 0, FormatText(L"The %ls array was not set.", name)); break;
    case ArrayShape::kManyDimensions:
      LogLine(kLogCritical, 0, FormatText(L"The %ls array has more than 1 dimension.", name));
      break;
    case ArrayShape::kOneDimension: return array;
  }
  return nullptr;
}

ArrayBytes::ArrayBytes(SAFEARRAY* array) : array_(array) {
  LONG lower = 0, upper = -1;
  RaiseIfFailed(SafeArrayGetLBound(array, 1, &lower));
  RaiseIfFailed(SafeArrayGetUBound(array, 1, &upper));
  size_ = upper >= lower ? size_t(int64_t(upper) - lower + 1) : 0;
  void* data = nullptr;
  // Locking comes last: if a bound query raises, the destructor does not run, and no lock is left
  // behind. The array must outlive this object, which unlocks it at the end.
  RaiseIfFailed(SafeArrayAccessData(array, &data));
  data_ = static_cast<const uint8_t*>(data);
  // Elements are at least one byte each: the element count never reaches
  // past the data.
}

ArrayBytes::~ArrayBytes() { SafeArrayUnaccessData(array_); }

bool IsReadableFile(const std::wstring& path) {
  std::string name = hv::FileSystemPath(path.c_str());
  return !name.empty() && ::access(name.c_str(), R_OK) == 0;
}

std::vector<HVRectStruct> WordRectangles(const std::vector<uint8_t>& bytes) {
  std::vector<HVRectStruct> out(bytes.size() / 8);
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t* r = bytes.data() + i * 8;
    // Low byte first: 0x2C, 0x01 is 44 + 256 = 300. The record holds sizes, not corners, so left
    // 300 with width 50 gives Right 350.
    auto value = [r](int k) { return LONG(r[2 * k] | r[2 * k + 1] << 8); };
    out[i].Left = value(0);
    out[i].Top = value(1);
    out[i].Right = value(0) + value(2);
    out[i].Bottom = value(1) + value(3);
  }
  return out;
}

}  // namespace pagemill
