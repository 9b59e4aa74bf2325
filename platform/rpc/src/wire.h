// The wire encoding of cross-process calls: a byte writer and a
// bounds-checked reader, and the codec of automation values (BSTR,
// VARIANT, SAFEARRAY, records, interface references) driven by the
// parameter descriptions of the generated type information.
//
// Encoding: little-endian integers; a BSTR is a presence byte, a u32 byte
// count and that many bytes as the string stores them (4-byte wchar_t
// units, an odd byte count kept); a GUID is its 16 bytes in memory order.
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

}  // namespace hv::rpc
