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

// The members that share one dispid: at most one of each kind.
struct DispidEntry {
  DISPID id = 0;
  bool used = false;  // false: an empty slot of the dispid table
  const MemberDesc* func = nullptr;
  const MemberDesc* get = nullptr;
  const MemberDesc* put = nullptr;
  const MemberDesc* putref = nullptr;

  // The member whose parameters name the entry's parameters.
  const MemberDesc* any() const { return func ? func : get ? get : put ? put : putref; }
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
  // The direct calls by the dispid's low bits (DirectSlot), published in
  // the interface's slot.
  std::vector<DirectEntry> direct_;
  RuntimeSlot* slot_;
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
