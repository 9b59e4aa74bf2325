// The value codec against a peer's bytes: round trips of every value
// kind, and malformed or hostile input refused without over-reading,
// over-allocating or leaking.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../src/wire.h"
#include "oaidl_typeinfo.h"
#include "oleauto.h"
#include "rpcprobe.h"

namespace {

[[gnu::used]] const void* const kDescriptions[] = {&hv::idl::lib::ProbeLib};

// References carried as a bare pointer: enough for the codec's own tests.
class NoRefs : public hv::rpc::RefCodec {
 public:
  HRESULT WriteRef(hv::rpc::Writer& w, IUnknown* p, REFIID) override {
    if (p) return E_NOTIMPL;
    w.U8(0);
    return S_OK;
  }
  HRESULT ReadRef(hv::rpc::Reader& r, REFIID, IUnknown** out) override {
    *out = nullptr;
    uint8_t k;
    return r.U8(&k) && k == 0 ? S_OK : RPC_E_INVALID_DATA;
  }
};

std::vector<uint8_t> Encode(const VARIANT& v) {
  NoRefs refs;
  hv::rpc::Writer w;
  EXPECT_EQ(hv::rpc::WriteVariant(w, v, refs), S_OK);
  return w.bytes();
}

HRESULT Decode(const std::vector<uint8_t>& bytes, VARIANT* out) {
  NoRefs refs;
  hv::rpc::Reader r(bytes.data(), bytes.size());
  return hv::rpc::ReadVariant(r, out, refs);
}

TEST(Wire, EveryPrefixOfAValueIsRefused) {
  // A record in a VARIANT in an array of VARIANTs: every nesting the
  // codec has, cut at each byte.
  SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, 3);
  VARIANT* items = static_cast<VARIANT*>(sa->pvData);
  items[0].vt = VT_BSTR;
  items[0].bstrVal = SysAllocString(L"text");
  items[1].vt = VT_R8;
  items[1].dblVal = 2.5;
  IRecordInfo* info = hv::idl::RecordInfoOf(hv::idl::Described<Span>::desc);
  ASSERT_NE(info, nullptr);
  Span* span = static_cast<Span*>(info->RecordCreate());
  span->First = 4;
  span->Label = SysAllocString(L"label");
  items[2].vt = VT_RECORD;
  items[2].pvRecord = span;
  items[2].pRecInfo = info;
  VARIANT v;
  v.vt = VT_ARRAY | VT_VARIANT;
  v.parray = sa;
  std::vector<uint8_t> bytes = Encode(v);
  VARIANT back;
  ASSERT_EQ(Decode(bytes, &back), S_OK);
  ASSERT_EQ(back.vt, VT_ARRAY | VT_VARIANT);
  VARIANT* got = static_cast<VARIANT*>(back.parray->pvData);
  EXPECT_STREQ(got[0].bstrVal, L"text");
  EXPECT_EQ(got[1].dblVal, 2.5);
  ASSERT_EQ(got[2].vt, VT_RECORD);
  EXPECT_EQ(static_cast<Span*>(got[2].pvRecord)->First, 4);
  EXPECT_STREQ(static_cast<Span*>(got[2].pvRecord)->Label, L"label");
  VariantClear(&back);
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<long>(cut));
    VARIANT bad;
    EXPECT_EQ(Decode(part, &bad), RPC_E_INVALID_DATA) << "cut at " << cut;
    EXPECT_EQ(bad.vt, VT_EMPTY);
  }
  VariantClear(&v);
}

struct Hostile {
  const char* what;
  std::vector<uint8_t> bytes;
};

std::vector<uint8_t> U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Wire, HostileInputIsRefused) {
  const std::vector<uint8_t> bstr_tag = {VT_BSTR, 0};
  const std::vector<uint8_t> array_i4 = {VT_I4, VT_ARRAY >> 8};
  const Hostile cases[] = {
      {"a BSTR longer than the data", Cat({bstr_tag, {1}, U32(0xFFFFFFF0u), {1, 2, 3}})},
      {"a presence byte that is neither 0 nor 1", Cat({bstr_tag, {7}})},
      {"an unknown tag", {0x77, 0x00}},
      {"an array of 2^32 x 2^32 elements", Cat({array_i4, {1}, {VT_I4, 0}, U32(2), U32(0xFFFFFFFFu), U32(0),
                                               U32(0xFFFFFFFFu), U32(0)})},
      {"an array with no dimensions", Cat({array_i4, {1}, {VT_I4, 0}, U32(0)})},
      {"an array of another element type than its tag", Cat({array_i4, {1}, {VT_R8, 0}, U32(1), U32(1), U32(0),
                                                             {0, 0, 0, 0, 0, 0, 0, 0}})},
      {"a record of an unknown type", Cat({{VT_RECORD, 0}, std::vector<uint8_t>(36, 0x5A), {0}})},
  };
  for (const Hostile& c : cases) {
    VARIANT out;
    EXPECT_TRUE(FAILED(Decode(c.bytes, &out))) << c.what;
    EXPECT_EQ(out.vt, VT_EMPTY) << c.what;
  }
}

TEST(Wire, NestingIsBounded) {
  // VARIANTs of arrays of VARIANTs, deeper than any real value.
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> level = {VT_VARIANT, VT_ARRAY >> 8, 1, VT_VARIANT, 0};
    bytes.insert(bytes.end(), level.begin(), level.end());
    auto dims = Cat({U32(1), U32(1), U32(0)});
    bytes.insert(bytes.end(), dims.begin(), dims.end());
  }
  bytes.push_back(VT_EMPTY);
  bytes.push_back(0);
  VARIANT out;
  EXPECT_EQ(Decode(bytes, &out), RPC_E_INVALID_DATA);
  EXPECT_EQ(out.vt, VT_EMPTY);
}

}  // namespace
