// The arguments of one call as the proxy sends them and the stub hands
// them to the object, read from the member's parameter descriptions
// (hvtypeinfo.h): values, [out] storage, [unique] [out] pointers the
// caller may pass as null, and [size_is]/[length_is] arrays.
//
// On the wire a call carries the [in] values in declaration order (an
// [in] array as its element count and elements), the reply the [out]
// values in declaration order (an [out] array as the count the callee
// filled and those elements).  The stub allocates [out] arrays from the
// call's size argument, never above kMaxArrayBytes; the proxy takes no
// more elements than its caller's array holds, and refuses a reply whose
// array count and [length_is] value disagree.
//
// Thread safety: StubArgs is a single-threaded value; the functions keep
// no state.
#pragma once

#include <memory>
#include <vector>

#include "hvtypeinfo.h"
#include "wire.h"

namespace hv::rpc {

// Whether the caller passes parameter `p` as a pointer (an [out] value,
// an array, a pointer to an [in] value), so that the argument itself is
// that pointer.
bool PassedByPointer(const idl::ParamDesc& p);

// Proxy side.  where[i] is the caller's parameter i: the pointer it
// passed (PassedByPointer), else the address of the value.  Checks the
// pointers (E_POINTER), empties [out]-only storage, writes the [in]
// values.
HRESULT WriteCallArgs(const idl::MemberDesc& m, void* const* where, Writer& w, RefCodec& refs);
// Reads a successful reply's [out] values into the caller's storage; on
// failure every [out] value is left empty.
HRESULT ReadReplyArgs(const idl::MemberDesc& m, void* const* where, Reader& r, RefCodec& refs);

// Stub side: the VARIANTARG form the thunks take, with storage for every
// parameter, freed with the object.
class StubArgs {
 public:
  explicit StubArgs(const idl::MemberDesc& m);
  ~StubArgs();
  StubArgs(const StubArgs&) = delete;
  StubArgs& operator=(const StubArgs&) = delete;

  // The call's [in] values; every byte must be used.
  HRESULT Read(Reader& r, RefCodec& refs);
  VARIANTARG* args() { return args_.data(); }
  // The [out] values after a successful call.
  HRESULT Write(Writer& w, RefCodec& refs);

 private:
  const idl::MemberDesc& m_;
  std::vector<VARIANTARG> args_;
  std::vector<void*> storage_;     // null: nothing set up (yet)
  std::vector<uint32_t> counts_;   // arrays: elements in the storage
  std::vector<std::unique_ptr<uint8_t[]>> owned_;
};

}  // namespace hv::rpc
