// The wire encoding of cross-process calls: a byte writer and a
// bounds-checked reader, and the codec of automation values (BSTR,
// VARIANT, SAFEARRAY, records, interface references) driven by the
// parameter descriptions of the generated type information.
//
// Encoding: little-endian integers; a BSTR is a presence byte, a u32 byte
// count and that many bytes as the string stores them (4-byte wchar_t
// units, an odd byte count kept); a CoTaskMemAlloc'd string (VT_LPWSTR)
// the same, its characters without the terminator; a GUID is its 16 bytes
// in memory order; an array parameter a u32 element count and the
// elements.
// Everything read from a peer is outside input: every count is checked
// against the bytes left before anything is allocated, nesting is bounded,
// and a failed read frees what it made and leaves an empty value.
//
// Thread safety: Writer and Reader are single-threaded values; the codec
// functions keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "hvrpc.h"
#include "hvtypeinfo.h"
#include "oaidl.h"

namespace hv::rpc {

class Writer {
 public:
  void U8(uint8_t v) { buf_.push_back(v); }
  void U16(uint16_t v) { Raw(&v, 2); }
  void U32(uint32_t v) { Raw(&v, 4); }
  void U64(uint64_t v) { Raw(&v, 8); }
  void Guid(const GUID& g) { Raw(&g, 16); }
  void Raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    buf_.insert(buf_.end(), b, b + n);
  }
  void Bstr(BSTR s);
  // A present string of `bytes` bytes.
  void Chars(const void* p, uint32_t bytes) {
    U8(1);
    U32(bytes);
    Raw(p, bytes);
  }
  std::vector<uint8_t>& bytes() { return buf_; }

 private:
  std::vector<uint8_t> buf_;
};

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  bool Raw(void* out, size_t n) {
    if (n > n_ - pos_) return false;
    if (n) std::memcpy(out, p_ + pos_, n);
    pos_ += n;
    return true;
  }
  bool U8(uint8_t* v) { return Raw(v, 1); }
  bool U16(uint16_t* v) { return Raw(v, 2); }
  bool U32(uint32_t* v) { return Raw(v, 4); }
  bool U64(uint64_t* v) { return Raw(v, 8); }
  bool Guid(GUID* g) { return Raw(g, 16); }
  // *out is a new BSTR (null for a null one).
  bool Bstr(BSTR* out);
  // *out is a new CoTaskMemAlloc'd string (null for a null one).
  bool TaskString(wchar_t** out);
  size_t left() const { return n_ - pos_; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

// Carries interface pointers: the connection turns a pointer into an
// object reference and back.
class RefCodec {
 public:
  virtual ~RefCodec() = default;
  virtual HRESULT WriteRef(Writer& w, IUnknown* p, REFIID iid) = 0;
  // *out holds one reference (null for a null reference).
  virtual HRESULT ReadRef(Reader& r, REFIID iid, IUnknown** out) = 0;
};

HRESULT WriteVariant(Writer& w, const VARIANT& v, RefCodec& refs, int depth = 0);
// *out must be empty; it stays VT_EMPTY on failure.
HRESULT ReadVariant(Reader& r, VARIANT* out, RefCodec& refs, int depth = 0);

// The byte size of a fixed-size scalar type (VT_I4, VT_R8, VT_CY, ...);
// 0 for any other.
size_t ScalarByteSize(VARTYPE vt);

// The storage of a parameter's base type (the declared type with the
// [out] pointer taken off): its size, and its codec.  `storage` points at
// a BSTR, a LONG, a VARIANT, a SAFEARRAY*, an interface pointer, a record.
size_t StorageSize(const idl::TypeRef& t);
HRESULT WriteTyped(Writer& w, const idl::TypeRef& t, const void* storage, RefCodec& refs);
// `storage` is zeroed storage of StorageSize(t) bytes; it is left zeroed
// (nothing owned) on failure.
HRESULT ReadTyped(Reader& r, const idl::TypeRef& t, void* storage, RefCodec& refs);
// Frees what a value in `storage` owns and zeroes it.
void FreeTyped(const idl::TypeRef& t, void* storage);

// Arrays ([size_is] parameters) of elements of `t`'s storage, `count` of
// them from `first`.  No array may take more storage than this: the stub
// allocates an [out] array from the caller's count alone, so the bound is
// what a peer can make this process allocate per argument (a stream call
// or an enumerator's Next carries up to 64 MiB).
constexpr size_t kMaxArrayBytes = 64u << 20;
HRESULT WriteElements(Writer& w, const idl::TypeRef& t, const void* first, uint32_t count, RefCodec& refs);
// The count of an array: refused when above `max`, above what
// kMaxArrayBytes allows, or above what the bytes left could hold.
HRESULT ReadCount(Reader& r, const idl::TypeRef& t, uint32_t max, uint32_t* count);
// Into zeroed storage of `count` elements; left zeroed on failure.
HRESULT ReadElements(Reader& r, const idl::TypeRef& t, void* first, uint32_t count, RefCodec& refs);
void FreeElements(const idl::TypeRef& t, void* first, uint32_t count);

}  // namespace hv::rpc
