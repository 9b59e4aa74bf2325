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
#include <unordered_map>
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

  // The member whose parameters name the entry's parameters.
  const MemberDesc* any() const { return func ? func : get ? get : put ? put : putref; }
};

class InterfaceRuntime : public RuntimeState {
 public:
  explicit InterfaceRuntime(const InterfaceDesc& itf);
  ~InterfaceRuntime() override;

  // The entry of `id`, or null.  Open addressing; no allocation.
  const DispidEntry* Find(DISPID id) const;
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
  std::vector<std::string> names_;  // lower-case names, keys of by_name_
  std::unordered_map<std::string_view, uint32_t> by_name_;
  TypeInfoPtr type_info_;
};

// The runtime of `itf`, built on first use.
const InterfaceRuntime& RuntimeOf(const InterfaceDesc& itf);

// Folds an ASCII name to lower case into `out` (size `cap`); false when the
// name is longer or holds a character outside ASCII (no member has one).
bool FoldName(const OLECHAR* name, char* out, size_t cap, size_t* len);

// Made in type_info.cpp.
TypeInfoPtr MakeInterfaceTypeInfo(const InterfaceDesc& itf);

}  // namespace hv::idl
