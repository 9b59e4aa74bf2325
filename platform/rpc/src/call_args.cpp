// Call arguments on the proxy and the stub side (call_args.h).
#include "call_args.h"

#include <cstring>
#include <limits>

namespace hv::rpc {
namespace {

// A parameter with neither flag counts as [in], and one with both is read from the call as well as
// written to the reply. OutOnly is true just for an explicit [out] without [in], the storage that
// holds no value before the call.
bool IsOut(const idl::ParamDesc& p) { return p.flags & idl::kParamOut; }
bool IsIn(const idl::ParamDesc& p) { return (p.flags & idl::kParamIn) || !IsOut(p); }
bool OutOnly(const idl::ParamDesc& p) { return IsOut(p) && !(p.flags & idl::kParamIn); }

// Accepts the same types that CountAt can read, by value only. The two switches have to stay in
// step: a type added only here would make CountAt fail for every call.
bool IsCountType(const idl::TypeRef& t) {
  if (t.kind != idl::Kind::kValue || t.pointers) return false;
  switch (t.vt) {
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4:
    case VT_INT: case VT_UINT: case VT_I8: case VT_UI8: return true;
    default: return false;
  }
}

// The value of an integer parameter at `v` as an element count; false
// for a negative one or one beyond 32 bits.
bool CountAt(const idl::TypeRef& t, const void* v, uint32_t* count) {
  *count = 0;
  int64_t x = 0;
  switch (t.vt) {
    case VT_I1: { int8_t y; std::memcpy(&y, v, 1); x = y; break; }
    case VT_UI1: { uint8_t y; std::memcpy(&y, v, 1); x = y; break; }
    case VT_I2: { int16_t y; std::memcpy(&y, v, 2); x = y; break; }
    case VT_UI2: { uint16_t y; std::memcpy(&y, v, 2); x = y; break; }
    case VT_I4: case VT_INT: { int32_t y; std::memcpy(&y, v, 4); x = y; break; }
    case VT_UI4: case VT_UINT: { uint32_t y; std::memcpy(&y, v, 4); x = y; break; }
    case VT_I8: std::memcpy(&x, v, 8); break;
    // The range test comes before the cast, so the conversion to a signed 64-bit value cannot
    // change it.
    case VT_UI8: {
      uint64_t y;
      std::memcpy(&y, v, 8);
      if (y > std::numeric_limits<uint32_t>::max()) return false;
      x = static_cast<int64_t>(y);
      break;
    }
    default: return false;
  }
  // A VT_I4 of -1 is refused here instead of turning into 4294967295, while a VT_UI4 of 4294967295
  // still passes.
  if (x < 0 || x > int64_t{std::numeric_limits<uint32_t>::max()}) return false;
  *count = static_cast<uint32_t>(x);
  return true;
}

// Whether an array parameter's description is one of the forms.
bool ValidArray(const idl::MemberDesc& m, const idl::ParamDesc& p) {
  // size_is and length_is are one-based, with 0 for none: a size_is of 2 names params[1]. Callers
  // test size_is for non-zero first, since the next line subtracts 1 from it. An array is either
  // [in] or [out], not both.
  if (((p.flags & idl::kParamIn) && IsOut(p)) || p.size_is > m.param_count) return false;
  const idl::ParamDesc& n = m.params[p.size_is - 1];
  // The size has to be a plain [in] integer because [out] storage is allocated or cleared from it
  // before the object runs.
  if (n.size_is || IsOut(n) || !IsCountType(*n.type)) return false;
  if (!p.length_is) return true;
  if (!IsOut(p) || p.length_is > m.param_count) return false;
  const idl::ParamDesc& l = m.params[p.length_is - 1];
  // Demanding a VT_UI4 behind one pointer is what lets ReadReplyArgs and StubArgs::Write copy
  // exactly 4 bytes from the length's storage.
  return !l.size_is && IsOut(l) && l.type->kind == idl::Kind::kValue && l.type->vt == VT_UI4 && l.type->pointers == 1;
}

void FreeValue(const idl::ParamDesc& p, void* storage, uint32_t count) {
  if (p.size_is)
    FreeElements(*p.type, storage, count);
  else
    FreeTyped(*p.type, storage);
}

}  // namespace

bool PassedByPointer(const idl::ParamDesc& p) { return IsOut(p) || p.type->pointers || p.size_is; }

HRESULT WriteCallArgs(const idl::MemberDesc& m, void* const* where, Writer& w, RefCodec& refs) {
  std::vector<uint32_t> counts(m.param_count);
  // Every argument is checked before anything of the caller's changes.
  for (uint16_t i = 0; i < m.param_count; ++i) {
    const idl::ParamDesc& p = m.params[i];
    if (p.size_is) {
      if (!ValidArray(m, p)) return E_UNEXPECTED;
      // ValidArray has ruled out a size passed by pointer, so this where entry is the address of
      // the integer itself.
      if (!CountAt(*m.params[p.size_is - 1].type, where[p.size_is - 1], &counts[i])) return E_INVALIDARG;
      // Widening to size_t first keeps the product from wrapping at 32 bits: 0x20000000 elements
      // of 8 bytes would otherwise come to 0 and pass.
      if (size_t{counts[i]} * StorageSize(*p.type) > kMaxArrayBytes) return E_OUTOFMEMORY;
      // A null array is accepted when its count is zero.
      if (!where[i] && counts[i]) return E_POINTER;
    } else if (PassedByPointer(p) && !where[i] && !((p.flags & idl::kParamUnique) && OutOnly(p))) {
      return E_POINTER;
    }
  }
  // [out]-only storage holds nothing yet: it gets an empty value so that a
  // failure leaves it defined.
  for (uint16_t i = 0; i < m.param_count; ++i) {
    const idl::ParamDesc& p = m.params[i];
    if (OutOnly(p) && where[i]) std::memset(where[i], 0, (p.size_is ? counts[i] : 1) * StorageSize(*p.type));
  }
  for (uint16_t i = 0; i < m.param_count; ++i) {
    const idl::ParamDesc& p = m.params[i];
    if (!IsIn(p)) continue;
    HRESULT hr = p.size_is ? WriteElements(w, *p.type, where[i], counts[i], refs) : WriteTyped(w, *p.type, where[i], refs);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// Expects a successful WriteCallArgs with the same member and pointers, as the array descriptions
// and null pointers are not checked again. Reading stops at the first failure, and the last loop
// then frees what was reached.
HRESULT ReadReplyArgs(const idl::MemberDesc& m, void* const* where, Reader& r, RefCodec& refs) {
  std::vector<void*> at(m.param_count, nullptr);  // where each [out] value went
  std::vector<uint32_t> filled(m.param_count);
  // [out] values the caller did not want ([unique], passed as null).
  std::vector<std::unique_ptr<uint64_t[]>> dropped(m.param_count);
  HRESULT hr = S_OK;
  for (uint16_t i = 0; i < m.param_count && SUCCEEDED(hr); ++i) {
    const idl::ParamDesc& p = m.params[i];
    if (!IsOut(p)) continue;
    const idl::TypeRef& t = *p.type;
    if (p.size_is) {
      uint32_t max = 0;
      CountAt(*m.params[p.size_is - 1].type, where[p.size_is - 1], &max);
      hr = ReadCount(r, t, max, &filled[i]);
      if (SUCCEEDED(hr)) hr = ReadElements(r, t, where[i], filled[i], refs);
      if (FAILED(hr)) filled[i] = 0;
      at[i] = where[i];
      continue;
    }
    void* dst = where[i];
    if (!dst) {
      // Even an unwanted value has to be read, or the next one would start at the wrong byte. The
      // size is rounded up to whole 8-byte words, so 12 bytes take two, which also aligns the
      // storage.
      dropped[i].reset(new uint64_t[(StorageSize(t) + 7) / 8]());
      dst = dropped[i].get();
    } else if (p.flags & idl::kParamIn) {
      // The caller's old [in, out] value is freed before the new one overwrites it, or whatever it
      // owns would leak.
      FreeTyped(t, dst);
    }
    // Recorded before the read, so that the final loop also covers a value whose read fails.
    at[i] = dst;
    hr = ReadTyped(r, t, dst, refs);
  }
  // The count an array came with is the count its [length_is] value tells.
  for (uint16_t i = 0; i < m.param_count && SUCCEEDED(hr); ++i) {
    const idl::ParamDesc& p = m.params[i];
    if (!p.size_is || !p.length_is) continue;
    uint32_t told;
    // With no failure so far, each [out] parameter has its entry in `at`, even one the caller
    // passed as null. An array that came with 3 elements and a length of 4 is refused.
    std::memcpy(&told, at[p.length_is - 1], 4);
    if (told != filled[i]) hr = RPC_E_INVALID_DATA;
  }
  // After success only the dropped values are freed, since the others now belong to the caller.
  for (uint16_t i = 0; i < m.param_count; ++i)
    if (at[i] && (FAILED(hr) || dropped[i])) FreeValue(m.params[i], at[i], filled[i]);
  return hr;
}

// The member description is kept by reference and must outlive this object. args_ gets its final
// size here because Read stores pointers into its elements.
StubArgs::StubArgs(const idl::MemberDesc& m)
    : m_(m), args_(m.param_count), storage_(m.param_count, nullptr), counts_(m.param_count, 0) {
  for (VARIANTARG& a : args_) std::memset(&a, 0, sizeof a);
}

// This frees what the values own; the blocks holding them go afterwards, when owned_ is destroyed.
StubArgs::~StubArgs() {
  for (uint16_t i = 0; i < m_.param_count; ++i)
    if (storage_[i]) FreeValue(m_.params[i], storage_[i], counts_[i]);
}

HRESULT StubArgs::Read(Reader& r, RefCodec& refs) {
  // Blocks are zeroed, so [out] storage starts out empty, and they keep their address when owned_
  // grows because only the owning pointers move.
  auto own = [this](size_t bytes) {
    owned_.emplace_back(new uint8_t[bytes ? bytes : 1]());
    return static_cast<void*>(owned_.back().get());
  };
  for (uint16_t i = 0; i < m_.param_count; ++i) {
    const idl::ParamDesc& p = m_.params[i];
    const idl::TypeRef& t = *p.type;
    VARIANTARG& a = args_[i];
    if (p.size_is) {
      if (!ValidArray(m_, p)) return E_UNEXPECTED;
      if (!IsIn(p)) continue;  // made once its count is known
      uint32_t n;
      // The size argument may be declared after the array and not be read yet, so the count is
      // only compared with it in the second loop.
      HRESULT hr = ReadCount(r, t, std::numeric_limits<uint32_t>::max(), &n);
      if (FAILED(hr)) return hr;
      void* s = own(size_t{n} * StorageSize(t));
      hr = ReadElements(r, t, s, n, refs);
      if (FAILED(hr)) return hr;
      storage_[i] = s;
      counts_[i] = n;
      a.byref = s;
      a.vt = VT_BYREF;
      continue;
    }
    void* storage;
    // [out] values and records live in a block of their own and the argument points to it; other
    // values are read straight into the VARIANTARG.
    if (IsOut(p) || t.kind == idl::Kind::kRecord) {
      storage = own(StorageSize(t));
      a.byref = storage;  // pvRecord shares the slot
      a.vt = VT_BYREF;
    } else if (t.kind == idl::Kind::kValue && t.vt == VT_VARIANT) {
      storage = &a;
    } else if (t.kind == idl::Kind::kValue && t.vt == VT_DECIMAL) {
      // A DECIMAL overlays the whole VARIANTARG, including vt, so no type tag can be kept beside
      // it.
      storage = &a.decVal;
    } else {
      storage = &a.llVal;
    }
    if (IsIn(p)) {
      HRESULT hr = ReadTyped(r, t, storage, refs);
      if (FAILED(hr)) return hr;
    }
    // Set only after a successful read; the destructor skips a parameter whose entry is still
    // null.
    storage_[i] = storage;
  }
  // The arrays against their size arguments, now that every one is read.
  for (uint16_t i = 0; i < m_.param_count; ++i) {
    const idl::ParamDesc& p = m_.params[i];
    if (!p.size_is) continue;
    uint32_t n;
    if (!CountAt(*m_.params[p.size_is - 1].type, storage_[p.size_is - 1], &n)) return RPC_E_INVALID_DATA;
    if (IsIn(p)) {
      // A size argument of 5 with an array of 4 elements is refused, so the object cannot be told
      // of more elements than it was given.
      if (n != counts_[i]) return RPC_E_INVALID_DATA;
      continue;
    }
    size_t bytes = size_t{n} * StorageSize(*p.type);
    if (bytes > kMaxArrayBytes) return RPC_E_INVALID_DATA;
    // The limit is tested before this allocation because the size comes from the peer.
    storage_[i] = own(bytes);
    counts_[i] = n;
    args_[i].byref = storage_[i];
    args_[i].vt = VT_BYREF;
  }
  return r.left() ? RPC_E_INVALID_DATA : S_OK;
}

HRESULT StubArgs::Write(Writer& w, RefCodec& refs) {
  for (uint16_t i = 0; i < m_.param_count; ++i) {
    const idl::ParamDesc& p = m_.params[i];
    if (!IsOut(p)) continue;
    HRESULT hr;
    if (p.size_is) {
      uint32_t n = counts_[i];
      if (p.length_is) {
        uint32_t told;
        std::memcpy(&told, storage_[p.length_is - 1], 4);
        // An object that claims more than it was given room for.
        if (told > n) return E_UNEXPECTED;
        // With room for 10 elements and a told length of 3, only 3 are sent. counts_ stays at 10,
        // so the destructor still goes over the whole array.
        n = told;
      }
      hr = WriteElements(w, *p.type, storage_[i], n, refs);
    } else {
      hr = WriteTyped(w, *p.type, storage_[i], refs);
    }
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

}  // namespace hv::rpc
