// What the type information layer keeps per generated interface, built on
// first use: every member reachable through the interface (its project
// bases' first, in vtable order), a hash of dispids and a hash of
// case-folded names, and the interface's ITypeInfo object.
//
// Thread safety: built once (RuntimeSlot), immutable afterwards.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hvtypeinfo.h"
#include "oaidl_typeinfo.h"
#include "runtime_state.h"

namespace hv::idl {

// Deletes the type information objects of type_info.cpp.
struct TypeInfoDeleter {
  void operator()(ITypeInfo* p) const;
};
using TypeInfoPtr = std::unique_ptr<ITypeInfo, TypeInfoDeleter>;

// The VARTYPE a parameter's value travels as.
inline VARTYPE ValueVt(const TypeRef& t) { return t.kind == Kind::kEnum ? VARTYPE(VT_I4) : t.vt; }

// A member Invoke can call without binding or converting anything: [in]
// values of plain types (no VARIANT, DECIMAL or SCODE; nothing by
// reference) and at most a trailing [retval] of such a type, up to
// kParams parameters.  It applies when the caller passes every argument by
// position with exactly its declared VARTYPE; the arguments are then
// copied into the thunk's frame as they are.
struct DirectCall {
  static constexpr uint16_t kParams = 8;
  Thunk thunk = nullptr;       // null: the member needs the general path
  uint8_t inputs = 0;          // [in] parameters, all before the [retval]
  VARTYPE retval = VT_EMPTY;   // the [retval]'s VARTYPE; VT_EMPTY when there is none
  VARTYPE in[kParams] = {};    // each [in]'s VARTYPE, in declaration order

  // Copies the arguments of `dp` (no named arguments) into `args` in
  // declaration order; false unless they are exactly the declared ones.
  [[gnu::always_inline]] bool Gather(const DISPPARAMS& dp, VARIANTARG* args) const {
    if (!thunk || dp.cArgs != inputs) return false;
    switch (inputs) {  // unrolled for each count
      case 0: return true;
      case 1: return GatherN<1>(dp.rgvarg, args);
      case 2: return GatherN<2>(dp.rgvarg, args);
      case 3: return GatherN<3>(dp.rgvarg, args);
      case 4: return GatherN<4>(dp.rgvarg, args);
      case 5: return GatherN<5>(dp.rgvarg, args);
      case 6: return GatherN<6>(dp.rgvarg, args);
      case 7: return GatherN<7>(dp.rgvarg, args);
      case 8: return GatherN<8>(dp.rgvarg, args);
      default: return false;
    }
  }

 private:
  // A plain value is at most 8 bytes at offset 8: the tag, the reserved
  // words and the value are the VARIANT's first 16 bytes, all a thunk
  // reads of such an argument.  Copying just those saves a store each.
  static constexpr size_t kPlainBytes = 16;
  static_assert(offsetof(VARIANT, llVal) + sizeof(LONGLONG) == kPlainBytes);

  template <UINT N>
  bool GatherN(const VARIANTARG* rgvarg, VARIANTARG* args) const {
    if (!rgvarg) return false;
    for (UINT k = 0; k < N; ++k) {
      const VARIANTARG& src = rgvarg[N - 1 - k];
      if (src.vt != in[k]) return false;
      std::memcpy(static_cast<void*>(&args[k]), &src, kPlainBytes);
    }
    return true;
  }
};

// The members that share one dispid: at most one of each kind.
struct DispidEntry {
  DISPID id = 0;
  bool used = false;  // false: an empty slot of the dispid table
  const MemberDesc* func = nullptr;
  const MemberDesc* get = nullptr;
  const MemberDesc* put = nullptr;
  const MemberDesc* putref = nullptr;
  DirectCall func_call;  // of `func` (thunk null when it has none or needs binding)
  DirectCall get_call;   // of `get`

  // The member whose parameters name the entry's parameters.
  const MemberDesc* any() const { return func ? func : get ? get : put ? put : putref; }
  // The direct call of the member Invoke picks for `flags`, or null (a
  // put, or no member of the kinds asked for).  The same choice as the
  // general path's.
  const DirectCall* direct(WORD flags) const {
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) return nullptr;
    if ((flags & DISPATCH_METHOD) && func) return &func_call;
    if ((flags & DISPATCH_PROPERTYGET) && get) return &get_call;
    return nullptr;
  }
};

class InterfaceRuntime : public RuntimeState {
 public:
  explicit InterfaceRuntime(const InterfaceDesc& itf);
  ~InterfaceRuntime() override;

  // The entry of `id`, or null.  Open addressing over the entries
  // themselves, so that a hit costs one load past the table pointer; no
  // allocation.  Inline: Invoke asks on every call.
  const DispidEntry* Find(DISPID id) const {
    for (uint32_t h = SlotOf(id);; h = (h + 1) & mask_) {
      const DispidEntry& e = slots_[h];
      if (e.id == id) return e.used ? &e : nullptr;
      if (!e.used) return nullptr;
    }
  }
  // The entry of a member name (ASCII, any case), or null.  No allocation
  // for names up to 255 characters.
  const DispidEntry* FindName(const OLECHAR* name) const;

  // Members of the interface and its project bases, bases first.
  const std::vector<const MemberDesc*>& members() const { return members_; }
  ITypeInfo* type_info() const { return type_info_.get(); }

 private:
  // Multiplicative hashing, the product's top bits: ids that differ only
  // in their high bits spread as well as consecutive ones.
  uint32_t SlotOf(DISPID id) const { return (static_cast<uint32_t>(id) * 0x9E3779B1u) >> shift_; }

  std::vector<const MemberDesc*> members_;
  // Power-of-two open-addressing table of the entries, at most half full.
  std::vector<DispidEntry> slots_;
  uint32_t mask_ = 0;
  uint32_t shift_ = 0;  // 32 - log2(slots_.size())
  std::vector<std::string> names_;  // lower-case name of the entry in each slot
  // Open addressing by name hash (same size as slots_): (hash, slot), slot -1 empty.
  std::vector<std::pair<uint64_t, int32_t>> by_name_;
  TypeInfoPtr type_info_;
};

// The runtime of `itf`, built on first use.
inline const InterfaceRuntime& RuntimeOf(const InterfaceDesc& itf) {
  return StateOf<InterfaceRuntime>(*itf.runtime, [&] { return new InterfaceRuntime(itf); });
}

// Folds an ASCII name to lower case into `out` (size `cap`); false when the
// name is longer or holds a character outside ASCII (no member has one).
bool FoldName(const OLECHAR* name, char* out, size_t cap, size_t* len);

// Made in type_info.cpp.
TypeInfoPtr MakeInterfaceTypeInfo(const InterfaceDesc& itf);

}  // namespace hv::idl
