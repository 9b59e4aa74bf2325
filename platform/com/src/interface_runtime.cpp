/*
 * Turns the static description of an interface into lookup tables and answers name queries from
 * them. The constructor flattens the base chain, groups members by dispid, hashes the groups, and
 * indexes them again by lower-case name. It then fills a table of direct calls and publishes its
 * address in the interface's runtime slot; the destructor points that slot back at the unbuilt
 * table. GetIDsOfNames reaches the tables through RuntimeOf and FindName, then matches further
 * names against the found member's parameters.
 */
#include "interface_runtime.h"

#include <cctype>
#include <unordered_map>

namespace hv::idl {
namespace {

// FNV-1a of a folded name: cheap for the short names members have.
uint64_t HashName(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  // The tables index by the low bits, so higher bits are folded down into them.
  return h ^ (h >> 29);
}

bool PlainValue(const TypeRef& t, uint8_t pointers) {
  if (t.pointers != pointers) return false;
  if (t.kind == Kind::kEnum) return true;
  return t.kind == Kind::kValue && t.vt != VT_VARIANT && t.vt != VT_DECIMAL && t.vt != VT_ERROR &&
         t.vt <= DirectEntry::kLargestPlain;
}

// Whether `m` has a direct call: the interface compiler's invoker, for a
// member that needs no binding.
bool DirectlyCallable(const MemberDesc& m) {
  if (!m.direct || !m.thunk || m.param_count > DirectEntry::kParams || (m.flags & kMemberVararg) ||
      m.invkind == INVOKE_PROPERTYPUT || m.invkind == INVOKE_PROPERTYPUTREF)
    return false;
  for (uint16_t i = 0; i < m.param_count; ++i) {
    const ParamDesc& p = m.params[i];
    bool last = i + 1 == m.param_count;
    if (p.flags == kParamIn && PlainValue(*p.type, 0)) continue;
    if (last && p.flags == (kParamOut | kParamRetval) && PlainValue(*p.type, 1)) continue;
    return false;
  }
  return true;
}

// The flags (their low four bits) for which Invoke's rules pick a member
// of kind `kind` of `e`: a put never; a method when asked for; a property
// get when asked for and no method of the entry is asked for as well.
uint16_t AcceptedFlags(const DispidEntry& e, INVOKEKIND kind) {
  // Bit f of the result stands for flags value f. With method 1 and property get 2, a method
  // accepts 1 and 3, giving 0x0A; a get accepts 2 and 3, giving 0x0C, or just 2, giving 0x04, when
  // the entry also has a method. The result is never zero, so the constructor can use zero for an
  // empty slot.
  uint16_t accept = 0;
  for (unsigned f = 0; f < 16; ++f) {
    if (f & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) continue;
    bool picked = kind == INVOKE_FUNC ? (f & DISPATCH_METHOD) != 0
                                      : (f & DISPATCH_PROPERTYGET) && !(e.func && (f & DISPATCH_METHOD));
    if (picked) accept |= static_cast<uint16_t>(1u << f);
  }
  return accept;
}

void Collect(const InterfaceDesc& itf, std::vector<const MemberDesc*>* out) {
  if (itf.base) Collect(*itf.base, out);
  for (uint32_t i = 0; i < itf.member_count; ++i) out->push_back(&itf.members[i]);
}

}  // namespace

// A name of exactly `cap` characters fits, because no terminator is written; `*len` is set only on
// success.
bool FoldName(const OLECHAR* name, char* out, size_t cap, size_t* len) {
  size_t n = 0;
  for (; name[n]; ++n) {
    if (n >= cap || name[n] > 0x7F) return false;
    out[n] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[n])));
  }
  *len = n;
  return true;
}

InterfaceRuntime::InterfaceRuntime(const InterfaceDesc& itf) {
  Collect(itf, &members_);
  std::vector<DispidEntry> entries;
  std::unordered_map<DISPID, uint32_t> index;
  for (const MemberDesc* m : members_) {
    auto [it, added] = index.emplace(m->dispid, static_cast<uint32_t>(entries.size()));
    if (added) entries.push_back(DispidEntry{m->dispid, true});
    DispidEntry& e = entries[it->second];
    // Bases come first in members_, so a derived member with the same dispid and kind replaces the
    // base's.
    switch (m->invkind) {
      case INVOKE_FUNC: e.func = m; break;
      case INVOKE_PROPERTYGET: e.get = m; break;
      case INVOKE_PROPERTYPUT: e.put = m; break;
      case INVOKE_PROPERTYPUTREF: e.putref = m; break;
    }
  }
  // Twice as many slots as entries leaves empty ones, which end the probe loops here and in the
  // lookups. Five entries need 10, so size 16, mask 15 and shift 28.
  uint32_t size = 8, bits = 3;
  while (size < entries.size() * 2) {
    size *= 2;
    ++bits;
  }
  mask_ = size - 1;
  shift_ = 32 - bits;
  slots_.assign(size, DispidEntry{});
  names_.assign(size, std::string());
  by_name_.assign(size, {0, -1});
  for (DispidEntry& e : entries) {
    uint32_t h = SlotOf(e.id);
    while (slots_[h].used) h = (h + 1) & mask_;
    slots_[h] = e;
    std::string& lower = names_[h];
    lower = e.any()->name;
    // Must fold as FoldName does, since FindName compares its folded text with this string.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    uint64_t hash = HashName(lower);
    uint32_t n = static_cast<uint32_t>(hash) & mask_;
    while (by_name_[n].second >= 0) n = (n + 1) & mask_;
    by_name_[n] = {hash, static_cast<int32_t>(h)};
  }
  // The direct calls: each entry's method where it has one that needs no
  // binding, else its property get.  The table grows (to a bound) until no
  // two of them share a slot; an empty slot binds.
  DirectEntry empty{0, 0, 0, &itf, &InvokeEntryBound};
  std::vector<DirectEntry> direct;
  for (const DispidEntry& e : entries) {
    DirectEntry d = empty;
    if (e.func && DirectlyCallable(*e.func)) {
      d.accept = AcceptedFlags(e, INVOKE_FUNC);
      d.invoke = e.func->direct;
    } else if (e.get && DirectlyCallable(*e.get)) {
      d.accept = AcceptedFlags(e, INVOKE_PROPERTYGET);
      d.invoke = e.get->direct;
    } else {
      continue;
    }
    d.id = e.id;
    direct.push_back(d);
  }
  uint32_t directSize = 8;
  while (directSize < direct.size() * 2) directSize *= 2;
  // Allows four doublings. Dispids 1 and 9 share slot 1 of 8 but part at size 16. If a collision
  // remains at the bound, the first entry keeps the slot and later ones are bound.
  for (const uint32_t bound = directSize * 16;; directSize *= 2) {
    empty.mask = directSize - 1;
    direct_.assign(directSize, empty);
    bool collided = false;
    for (DirectEntry d : direct) {
      DirectEntry& slot = direct_[static_cast<uint32_t>(d.id) & empty.mask];
      if (slot.accept != 0) {
        collided = true;
        continue;
      }
      d.mask = empty.mask;
      slot = d;
    }
    if (!collided || directSize >= bound) break;
  }
  slot_ = itf.runtime;
  // Release order makes the filled table visible to a thread that acquires the pointer; direct_
  // must not be resized from here on.
  std::atomic_ref<const DirectEntry*>(slot_->direct).store(direct_.data(), std::memory_order_release);
  type_info_ = MakeInterfaceTypeInfo(itf);
}

InterfaceRuntime::~InterfaceRuntime() {
  // Runs before direct_ is destroyed, so the slot is not left pointing at freed memory.
  std::atomic_ref<const DirectEntry*>(slot_->direct).store(slot_->unbuilt, std::memory_order_release);
}

const DispidEntry* InterfaceRuntime::FindName(const OLECHAR* name) const {
  char buf[256];
  size_t len = 0;
  if (!FoldName(name, buf, sizeof buf, &len)) return nullptr;
  std::string_view name_view(buf, len);
  uint64_t hash = HashName(name_view);
  for (uint32_t h = static_cast<uint32_t>(hash) & mask_;; h = (h + 1) & mask_) {
    const auto& [have, index] = by_name_[h];
    if (index < 0) return nullptr;
    if (have == hash && names_[index] == name_view) return &slots_[index];
  }
}

HRESULT GetIDsOfNames(const InterfaceDesc& itf, LPOLESTR* names, UINT count, DISPID* ids) {
  if (!ids) return E_INVALIDARG;
  for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  if (!names || count == 0) return E_INVALIDARG;
  for (UINT i = 0; i < count; ++i)
    if (!names[i]) return E_INVALIDARG;
  const DispidEntry* e = RuntimeOf(itf).FindName(names[0]);
  if (!e) return DISP_E_UNKNOWNNAME;
  ids[0] = e->id;
  HRESULT hr = S_OK;
  const MemberDesc* m = e->any();
  for (UINT i = 1; i < count; ++i) {
    char buf[256];
    size_t len = 0;
    bool found = false;
    if (FoldName(names[i], buf, sizeof buf, &len)) {
      std::string_view want(buf, len);
      for (uint16_t p = 0; p < m->param_count && !found; ++p) {
        std::string_view have = m->params[p].name;
        if (have.size() != want.size()) continue;
        bool same = true;
        for (size_t k = 0; k < have.size() && same; ++k)
          same = std::tolower(static_cast<unsigned char>(have[k])) == want[k];
        if (same) {
          ids[i] = p;
          found = true;
        }
      }
    }
    // An unknown parameter does not stop the loop. If the second of three names is unknown and the
    // third is parameter 1, the ids are the member's dispid, DISPID_UNKNOWN and 1, with
    // DISP_E_UNKNOWNNAME returned.
    if (!found) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

}  // namespace hv::idl
