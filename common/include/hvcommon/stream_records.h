// The byte records the page objects and the process property store write
// to a caller's IStream, and their bounded readers.
//
// All integers are little-endian.  A counted string is a 4-byte byte count
// (0 for a null string, else the UTF-16LE bytes plus 2 for the closing
// zero) and that many bytes.  An object record is a class id in the stored
// GUID layout (16 bytes) followed by the object's own stream; a null
// reference is the null class id alone.
//
// Reading from outside input: every count is checked against the bytes
// the stream has left before anything is allocated for it; a record that
// runs past the end fails with E_FAIL; objects are created only for
// classes the caller makes itself or the registry knows, and nested object
// records are limited in depth, so a stream cannot make the reader take an
// unknown class's bytes for its parent's, or recurse without end.
//
// Thread safety: a reader or writer is one thread's at a time; the object
// depth limit is counted per thread.
#pragma once

#include <cstdint>
#include <span>

#include "objidl.h"
#include "oleauto.h"

namespace hv::common {

// A class whose objects the reader's caller makes itself (null: through
// the registry, as every other class).
struct ObjectClass {
  CLSID clsid;
  HRESULT (*create)(REFIID iid, void** out);
};

// Nested object records a load may open before it fails.
constexpr int kMaxObjectNesting = 32;

class StreamReader {
 public:
  // Learns how many bytes `stream` has left from its position; a stream
  // that cannot tell is read without that bound (reads still fail at its end).
  explicit StreamReader(IStream* stream);

  // Exactly `count` bytes: S_OK, the stream's failure, or E_FAIL when the
  // stream ends first.
  HRESULT Bytes(void* out, ULONG count);
  HRESULT U16(uint16_t* value);
  HRESULT U32(uint32_t* value);
  HRESULT I32(int32_t* value) { return U32(reinterpret_cast<uint32_t*>(value)); }
  HRESULT U64(uint64_t* value);
  // A count of records that take at least `least_bytes` each: E_FAIL when
  // the count cannot be read or more records than bytes are left.
  HRESULT Count(uint32_t* count, uint32_t least_bytes);
  // A counted string; *out is null for the count 0.  An odd count, a count
  // of 1, or one beyond the bytes left fails with E_FAIL after stepping
  // the stream back over the count; *out stays null on failure.
  HRESULT CountedString(BSTR* out);
  HRESULT ClassId(CLSID* out);
  // Asks the stream again where it stands (after a child object read from
  // it through its own reader).
  void Resync();

  IStream* stream() const { return stream_; }
  uint64_t left() const { return left_; }

 private:
  IStream* stream_;
  uint64_t left_ = UINT64_MAX;
};

class StreamWriter {
 public:
  explicit StreamWriter(IStream* stream) : stream_(stream) {}
  // S_OK, the stream's failure, or STG_E_MEDIUMFULL for a short write.
  HRESULT Bytes(const void* data, ULONG count);
  HRESULT U16(uint16_t value);
  HRESULT U32(uint32_t value);
  HRESULT I32(int32_t value) { return U32(static_cast<uint32_t>(value)); }
  HRESULT U64(uint64_t value);
  HRESULT CountedString(BSTR text);
  HRESULT ClassId(const CLSID& clsid);
  IStream* stream() const { return stream_; }

 private:
  IStream* stream_;
};

// Writes `object` as an object record through its IPersistStream, else its
// IPersistStreamInit (Save with the clear-dirty flag); an object with
// neither fails with that query's result; null writes the null class id.
HRESULT WriteObjectRecord(StreamWriter& w, IUnknown* object);

// Reads an object record.  The null class id gives a null *out and S_OK.
// Another class id is made by its entry in `own`, else through the
// registry (CoCreateInstance, any server context), and loaded through its
// IPersistStream (else IPersistStreamInit); a class the registry does not
// know fails with REGDB_E_CLASSNOTREG, since its bytes cannot be told from
// the rest of the stream.  *out receives `iid`.
HRESULT ReadObjectRecord(StreamReader& r, std::span<const ObjectClass> own, REFIID iid, void** out);

// The bytes after a value's type tag, for every type that is not an array:
// 1, 2, 4 or 8 bytes for the fixed-size types, an object record for
// VT_DISPATCH and VT_UNKNOWN, and for every other type the value converted
// to a string (VT_NULL, which has none, as the null string) as a counted string.
// `value` must not be VT_BYREF (see ValueOf).
HRESULT WriteValueBody(StreamWriter& w, const VARIANT& value);
// Reads what WriteValueBody wrote for `tag` into *out (VariantInit'd by
// the caller; cleared and set only on success).
HRESULT ReadValueBody(StreamReader& r, VARTYPE tag, std::span<const ObjectClass> own, VARIANT* out);

// `value` with a VT_BYREF indirection taken away, copied into *out.
HRESULT ValueOf(const VARIANT& value, VARIANT* out);

// The number of elements of `array` over all its dimensions (0 for null);
// false when it does not fit 32 bits.
bool ArrayElementCount(SAFEARRAY* array, ULONG* count);
// Element `index` of `array`, counted in storage order (dimension 1
// fastest), as a VARIANT of the element's own type: each element is read
// at its own width, whatever the array holds (a VARIANT element is copied
// with its indirection taken away).  Records and other element types
// without a VARIANT form fail with DISP_E_BADVARTYPE.
HRESULT ArrayElementAt(SAFEARRAY* array, ULONG index, VARIANT* out);

// The fixed byte width of a scalar tag, 0 for the others.
ULONG FixedWidthOf(VARTYPE tag);

}  // namespace hv::common
