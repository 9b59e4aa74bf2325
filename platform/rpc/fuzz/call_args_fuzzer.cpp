// Feeds arbitrary bytes as the arguments of a call (the stub's side) and
// as the reply to one (the proxy's side) of every member the layer
// describes itself: each must be refused or read in full, without
// over-reading, over-writing the caller's storage or leaking; what the
// stub reads must write back out.
//
// Input: byte 0 picks the member, byte 1 the side, bytes 2..5 the value
// of every integer argument on the proxy's side (taken modulo 64, the
// caller's array sizes), the rest is the frame body.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "../src/builtin_interfaces.h"
#include "../src/call_args.h"
#include "../src/channel.h"
#include "objidl.h"
#include "ocidl.h"

namespace {

// Object references: only the null one.
class NullRefs : public hv::rpc::RefCodec {
 public:
  HRESULT WriteRef(hv::rpc::Writer& w, IUnknown* p, REFIID) override {
    if (p) std::abort();  // nothing here hands out an object
    w.U8(0);
    return S_OK;
  }
  HRESULT ReadRef(hv::rpc::Reader& r, REFIID, IUnknown** out) override {
    *out = nullptr;
    uint8_t kind;
    return r.U8(&kind) && kind == 0 ? S_OK : RPC_E_INVALID_DATA;
  }
};

std::vector<const hv::idl::MemberDesc*> Members() {
  std::vector<const hv::idl::MemberDesc*> all;
  for (const IID* iid : {&IID_IConnectionPointContainer, &IID_IConnectionPoint, &IID_IStream, &IID_IPersistStream,
                         &IID_IPersistStreamInit, &IID_IEnumVARIANT, &IID_IEnumUnknown, &IID_IEnumConnections,
                         &IID_IEnumConnectionPoints})
    for (uint16_t slot = 3; slot < 32; ++slot)
      if (const hv::idl::MemberDesc* m = hv::rpc::MemberAtSlot(hv::rpc::FindInterface(*iid), slot)) all.push_back(m);
  return all;
}

void Stub(const hv::idl::MemberDesc& m, const uint8_t* data, size_t size) {
  NullRefs refs;
  hv::rpc::Reader r(data, size);
  hv::rpc::StubArgs args(m);
  if (FAILED(args.Read(r, refs))) return;
  // As if the object answered with what it was given.
  hv::rpc::Writer reply;
  args.Write(reply, refs);
}

void Proxy(const hv::idl::MemberDesc& m, uint32_t count, const uint8_t* data, size_t size) {
  NullRefs refs;
  std::vector<uint64_t> values(m.param_count, 0);
  std::vector<std::unique_ptr<uint8_t[]>> storage;
  std::vector<size_t> sizes(m.param_count, 0);
  std::vector<void*> where(m.param_count, nullptr);
  for (uint16_t i = 0; i < m.param_count; ++i) {
    const hv::idl::ParamDesc& p = m.params[i];
    if (!hv::rpc::PassedByPointer(p)) {
      // Integers get the count; references and the rest stay null.
      if (p.type->kind == hv::idl::Kind::kValue && p.type->vt != VT_VARIANT && p.type->vt != VT_DECIMAL)
        values[i] = count;
      where[i] = &values[i];
      continue;
    }
    sizes[i] = hv::rpc::StorageSize(*p.type) * (p.size_is ? count : 1);
    // One guard byte past the caller's storage.
    storage.emplace_back(new uint8_t[sizes[i] + 1]());
    storage.back()[sizes[i]] = 0xA5;
    where[i] = storage.back().get();
  }
  hv::rpc::Writer call;
  if (FAILED(hv::rpc::WriteCallArgs(m, where.data(), call, refs))) return;
  hv::rpc::Reader r(data, size);
  HRESULT hr = hv::rpc::ReadReplyArgs(m, where.data(), r, refs);
  for (uint16_t i = 0; i < m.param_count; ++i) {
    if (!sizes[i] && !hv::rpc::PassedByPointer(m.params[i])) continue;
    const auto* s = static_cast<const uint8_t*>(where[i]);
    if (s[sizes[i]] != 0xA5) std::abort();
    if (FAILED(hr) && (m.params[i].flags & hv::idl::kParamOut))
      for (size_t k = 0; k < sizes[i]; ++k)
        if (s[k]) std::abort();  // a refused reply leaves every [out] empty
  }
  if (SUCCEEDED(hr))
    for (uint16_t i = 0; i < m.param_count; ++i) {
      const hv::idl::ParamDesc& p = m.params[i];
      if (!(p.flags & hv::idl::kParamOut)) continue;
      if (p.size_is)
        hv::rpc::FreeElements(*p.type, where[i], count);
      else
        hv::rpc::FreeTyped(*p.type, where[i]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<const hv::idl::MemberDesc*> members = Members();
  if (size < 6) return 0;
  const hv::idl::MemberDesc& m = *members[data[0] % members.size()];
  uint32_t count;
  std::memcpy(&count, data + 2, 4);
  if (data[1] & 1)
    Proxy(m, count % 64, data + 6, size - 6);
  else
    Stub(m, data + 6, size - 6);
  return 0;
}
