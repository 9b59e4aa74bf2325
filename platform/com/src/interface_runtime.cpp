#include "interface_runtime.h"

#include <cctype>
#include <unordered_map>

namespace hv::idl {
namespace {

// FNV-1a of a folded name: cheap for the short names members have.
uint64_t HashName(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  return h ^ (h >> 29);
}

bool PlainValue(const TypeRef& t, uint8_t pointers) {
  if (t.pointers != pointers) return false;
  if (t.kind == Kind::kEnum) return true;
  return t.kind == Kind::kValue && t.vt != VT_VARIANT && t.vt != VT_DECIMAL && t.vt != VT_ERROR;
}

DirectCall DirectCallOf(const MemberDesc& m) {
  DirectCall c;
  if (!m.thunk || m.param_count > DirectCall::kParams || (m.flags & kMemberVararg) ||
      m.invkind == INVOKE_PROPERTYPUT || m.invkind == INVOKE_PROPERTYPUTREF)
    return c;
  for (uint16_t i = 0; i < m.param_count; ++i) {
    const ParamDesc& p = m.params[i];
    bool last = i + 1 == m.param_count;
    if (p.flags == kParamIn && PlainValue(*p.type, 0)) {
      c.in[c.inputs++] = ValueVt(*p.type);
    } else if (last && p.flags == (kParamOut | kParamRetval) && PlainValue(*p.type, 1)) {
      c.retval = ValueVt(*p.type);
    } else {
      return DirectCall{};
    }
  }
  c.thunk = m.thunk;
  return c;
}

void Collect(const InterfaceDesc& itf, std::vector<const MemberDesc*>* out) {
  if (itf.base) Collect(*itf.base, out);
  for (uint32_t i = 0; i < itf.member_count; ++i) out->push_back(&itf.members[i]);
}

}  // namespace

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
    switch (m->invkind) {
      case INVOKE_FUNC:
        e.func = m;
        e.func_call = DirectCallOf(*m);
        break;
      case INVOKE_PROPERTYGET:
        e.get = m;
        e.get_call = DirectCallOf(*m);
        break;
      case INVOKE_PROPERTYPUT: e.put = m; break;
      case INVOKE_PROPERTYPUTREF: e.putref = m; break;
    }
  }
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
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    uint64_t hash = HashName(lower);
    uint32_t n = static_cast<uint32_t>(hash) & mask_;
    while (by_name_[n].second >= 0) n = (n + 1) & mask_;
    by_name_[n] = {hash, static_cast<int32_t>(h)};
  }
  type_info_ = MakeInterfaceTypeInfo(itf);
}

InterfaceRuntime::~InterfaceRuntime() = default;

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
    if (!found) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

}  // namespace hv::idl
