#include "interface_runtime.h"

#include <cctype>

namespace hv::idl {
namespace {

uint32_t HashDispid(DISPID id) { return static_cast<uint32_t>(id) * 0x9E3779B1u; }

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
  std::unordered_map<DISPID, uint32_t> index;
  for (const MemberDesc* m : members_) {
    auto [it, added] = index.emplace(m->dispid, static_cast<uint32_t>(entries_.size()));
    if (added) entries_.push_back(DispidEntry{m->dispid});
    DispidEntry& e = entries_[it->second];
    switch (m->invkind) {
      case INVOKE_FUNC: e.func = m; break;
      case INVOKE_PROPERTYGET: e.get = m; break;
      case INVOKE_PROPERTYPUT: e.put = m; break;
      case INVOKE_PROPERTYPUTREF: e.putref = m; break;
    }
  }
  uint32_t size = 8;
  while (size < entries_.size() * 2) size *= 2;
  mask_ = size - 1;
  table_.assign(size, -1);
  for (uint32_t i = 0; i < entries_.size(); ++i) {
    uint32_t h = HashDispid(entries_[i].id) & mask_;
    while (table_[h] >= 0) h = (h + 1) & mask_;
    table_[h] = static_cast<int32_t>(i);
  }
  names_.reserve(entries_.size());
  for (uint32_t i = 0; i < entries_.size(); ++i) {
    std::string lower = entries_[i].any()->name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names_.push_back(std::move(lower));
  }
  by_name_.reserve(entries_.size());
  for (uint32_t i = 0; i < entries_.size(); ++i) by_name_.emplace(names_[i], i);
  type_info_ = MakeInterfaceTypeInfo(itf);
}

InterfaceRuntime::~InterfaceRuntime() = default;

const DispidEntry* InterfaceRuntime::Find(DISPID id) const {
  uint32_t h = HashDispid(id) & mask_;
  for (;;) {
    int32_t i = table_[h];
    if (i < 0) return nullptr;
    if (entries_[i].id == id) return &entries_[i];
    h = (h + 1) & mask_;
  }
}

const DispidEntry* InterfaceRuntime::FindName(const OLECHAR* name) const {
  char buf[256];
  size_t len = 0;
  if (!FoldName(name, buf, sizeof buf, &len)) return nullptr;
  auto it = by_name_.find(std::string_view(buf, len));
  return it == by_name_.end() ? nullptr : &entries_[it->second];
}

const InterfaceRuntime& RuntimeOf(const InterfaceDesc& itf) {
  return StateOf<InterfaceRuntime>(*itf.runtime, [&] { return new InterfaceRuntime(itf); });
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
