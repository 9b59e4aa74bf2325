// What the type information layer keeps per generated interface, built on
// first use: every member reachable through the interface (its project
// bases' first, in vtable order), a hash of dispids and a hash of
// case-folded names, and the interface's ITypeInfo object.
//
// Thread safety: built once (RuntimeSlot), immutable afterwards.
#pragma once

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

// The members that share one dispid: at most one of each kind.
struct DispidEntry {
  DISPID id;
  const MemberDesc* func = nullptr;
  const MemberDesc* get = nullptr;
  const MemberDesc* put = nullptr;
  const MemberDesc* putref = nullptr;

  // Members whose call Invoke can make without conversions when the caller
  // passes every argument by position with its declared type: [in] values
  // and at most a [retval] value, up to kSimpleParams parameters (bits by
  // invoke kind).
  uint8_t simple = 0;
  static constexpr uint16_t kSimpleParams = 8;

  // The member whose parameters name the entry's parameters.
  const MemberDesc* any() const { return func ? func : get ? get : put ? put : putref; }
  bool is_simple(const MemberDesc* m) const { return simple & m->invkind; }
};

class InterfaceRuntime : public RuntimeState {
 public:
  explicit InterfaceRuntime(const InterfaceDesc& itf);
  ~InterfaceRuntime() override;

  // The entry of `id`, or null.  Open addressing; no allocation.  Inline:
  // Invoke asks on every call.
  const DispidEntry* Find(DISPID id) const {
    uint32_t h = (static_cast<uint32_t>(id) * 0x9E3779B1u) & mask_;
    for (;;) {
      int32_t i = table_[h];
      if (i < 0) return nullptr;
      if (entries_[i].id == id) return &entries_[i];
      h = (h + 1) & mask_;
    }
  }
  // The entry of a member name (ASCII, any case), or null.  No allocation
  // for names up to 255 characters.
  const DispidEntry* FindName(const OLECHAR* name) const;

  // Members of the interface and its project bases, bases first.
  const std::vector<const MemberDesc*>& members() const { return members_; }
  ITypeInfo* type_info() const { return type_info_.get(); }

 private:
  std::vector<const MemberDesc*> members_;
  std::vector<DispidEntry> entries_;
  std::vector<int32_t> table_;  // power-of-two open-addressing table of entry indexes, -1 empty
  uint32_t mask_ = 0;
  std::vector<std::string> names_;  // lower-case name of each entry
  // Open addressing by name hash (power of two, same size as table_):
  // (hash, entry index), index -1 empty.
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
