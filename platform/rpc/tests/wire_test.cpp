// The value codec and the call arguments against a peer's bytes: round
// trips of every value kind, and malformed or hostile input (values,
// array arguments of calls and of replies, remote Invoke requests and
// replies) refused without over-reading, over-allocating or leaking.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../src/builtin_interfaces.h"
#include "../src/call_args.h"
#include "../src/channel.h"
#include "../src/remote_dispatch.h"
#include "../src/wire.h"
#include "oaidl_typeinfo.h"
#include "objbase.h"
#include "oleauto.h"
#include "rpcprobe.h"
#include "server/probe.h"

namespace {

// Drives the codec with hand-built bytes and checks both the HRESULT and what is left in the
// output. Encode and Decode take whole VARIANTs through the codec; ReadCall plays the server side
// of a call, ProxyCall the client side, and Serve hands a raw request to the IDispatch path. U32,
// Cat, Bytes, InvokeHead and StatReply spell out the wire layout independently of the argument
// code under test, so changing the wire format means changing them too. Most tables hold
// well-formed entries or are followed by one, which shows that a refusal comes from the defect and
// not from the test's own bytes. The array below refers to the probe type library, whose Span
// record and interface descriptions the tests use.
[[gnu::used]] const void* const kDescriptions[] = {&hv::idl::lib::ProbeLib};

// References carried as a bare pointer: enough for the codec's own tests.
class NoRefs : public hv::rpc::RefCodec {
 public:
  // Can carry a null reference only, as a single zero byte. A non-null pointer gives E_NOTIMPL, so
  // a test that puts a real object into a value fails here instead of sending something
  // unreadable.
  HRESULT WriteRef(hv::rpc::Writer& w, IUnknown* p, REFIID) override {
    if (p) return E_NOTIMPL;
    w.U8(0);
    return S_OK;
  }
  // Accepts exactly what WriteRef produces: one byte equal to 0. A missing byte and a nonzero one
  // give the same RPC_E_INVALID_DATA, and the output is nulled before anything is read.
  HRESULT ReadRef(hv::rpc::Reader& r, REFIID, IUnknown** out) override {
    *out = nullptr;
    uint8_t k;
    return r.U8(&k) && k == 0 ? S_OK : RPC_E_INVALID_DATA;
  }
};

// EXPECT is used because ASSERT cannot return from a function that has a value; after a failed
// write the caller still gets whatever bytes were produced.
std::vector<uint8_t> Encode(const VARIANT& v) {
  NoRefs refs;
  hv::rpc::Writer w;
  EXPECT_EQ(hv::rpc::WriteVariant(w, v, refs), S_OK);
  return w.bytes();
}

// The Reader works over the vector's own storage, so `bytes` has to outlive the call. `out` may
// hold anything beforehand: the tests pass variables they have not set and rely on ReadVariant to
// leave VT_EMPTY on failure.
HRESULT Decode(const std::vector<uint8_t>& bytes, VARIANT* out) {
  NoRefs refs;
  hv::rpc::Reader r(bytes.data(), bytes.size());
  return hv::rpc::ReadVariant(r, out, refs);
}

TEST(Wire, EveryPrefixOfAValueIsRefused) {
  // A record in a VARIANT in an array of VARIANTs: every nesting the
  // codec has, cut at each byte.
  SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, 3);
  // The elements are written straight into the array's storage, which hands the strings and the
  // record over to the array. Clearing `v` at the end therefore frees them all, and none may be
  // freed separately.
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
  // `back` has its own copies of the strings and the record, so it is cleared apart from `v`.
  VariantClear(&back);
  // The bound excludes the full length, because that one decodes. Cut 0 is the empty input; later
  // cuts fall inside tags, lengths, text and the record, after earlier elements have already been
  // built and must be undone.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<long>(cut));
    VARIANT bad;
    EXPECT_EQ(Decode(part, &bad), RPC_E_INVALID_DATA) << "cut at " << cut;
    // The caller may clear the output without looking at the HRESULT, so a partly built array must
    // not be left in it.
    EXPECT_EQ(bad.vt, VT_EMPTY);
  }
  VariantClear(&v);
}

struct Hostile {
  const char* what;
  std::vector<uint8_t> bytes;
};

// Least significant byte first whatever the host's order: U32(1000) gives E8 03 00 00.
std::vector<uint8_t> U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Joins the fields of a message in the order given, with no padding or lengths between them, so
// each test states its own lengths and can make them lie.
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Wire, HostileInputIsRefused) {
  const std::vector<uint8_t> bstr_tag = {VT_BSTR, 0};
  // A tag is the 16-bit VARTYPE, low byte first. VT_ARRAY is 0x2000, so shifted right by 8 it is
  // the high byte 0x20 and the low byte keeps the element type.
  const std::vector<uint8_t> array_i4 = {VT_I4, VT_ARRAY >> 8};
  // An array is its tag, a presence byte, the element type, the number of dimensions, a count and
  // lower bound for each, then the elements. With two counts of 0xFFFFFFFF the product taken in 32
  // bits is 1, so a wrapped size would look like a one-element array. The mismatched array does
  // supply the 8 bytes of one R8, which leaves the type as its sole defect.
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
    // Any failure code will do here, unlike in the prefix test, which pins RPC_E_INVALID_DATA.
    EXPECT_TRUE(FAILED(Decode(c.bytes, &out))) << c.what;
    EXPECT_EQ(out.vt, VT_EMPTY) << c.what;
  }
}

TEST(Wire, NestingIsBounded) {
  // VARIANTs of arrays of VARIANTs, deeper than any real value.
  std::vector<uint8_t> bytes;
  // Each level is 17 bytes: 5 for the tag, presence byte and element type, 12 for one dimension of
  // one element from 0. That element is the next level, and the VT_EMPTY after the loop is the
  // innermost value. The 3402 bytes are thus complete and consistent, so depth is the one reason
  // to refuse them.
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

// ---- array arguments --------------------------------------------------------------------

// A member of the layer's own description of `iid`.
const hv::idl::MemberDesc& Member(REFIID iid, uint16_t slot) {
  // Slots count from the start of the vtable, where IUnknown takes 0 to 2. An interface's own
  // methods start at 3, and IStream's follow the two of ISequentialStream, which puts Stat at 12.
  const hv::idl::MemberDesc* m = hv::rpc::MemberAtSlot(hv::rpc::FindInterface(iid), slot);
  EXPECT_NE(m, nullptr);
  return *m;
}
const hv::idl::MemberDesc& StreamRead() { return Member(IID_ISequentialStream, 3); }
const hv::idl::MemberDesc& StreamWrite() { return Member(IID_ISequentialStream, 4); }
const hv::idl::MemberDesc& StreamStat() { return Member(IID_IStream, 12); }
const hv::idl::MemberDesc& EnumNext() { return Member(IID_IEnumVARIANT, 3); }

// Leaves out the terminating zero, as the byte arrays on the wire have none. Text with an embedded
// zero would be cut short there.
std::vector<uint8_t> Bytes(const char* text) { return std::vector<uint8_t>(text, text + std::strlen(text)); }

// Stops after the arguments are read: no object is called, so the result speaks for the argument
// checks alone.
HRESULT ReadCall(const hv::idl::MemberDesc& m, const std::vector<uint8_t>& bytes) {
  NoRefs refs;
  hv::rpc::Reader r(bytes.data(), bytes.size());
  hv::rpc::StubArgs args(m);
  return args.Read(r, refs);
}

TEST(Wire, HostileArrayArgumentsOfACallAreRefused) {
  // Write(pv [in, size_is(cb)], cb, pcbWritten): the bytes, then cb.
  // Read(pv [out, size_is(cb)], cb, pcbRead) and Next(celt, rgelt, pceltFetched): the count only.
  const struct {
    const char* what;
    const hv::idl::MemberDesc& m;
    std::vector<uint8_t> bytes;
    // The three S_OK entries for Write and the single ones for Read and Next would catch checks
    // that refuse too much. For Write the count in front of the bytes and cb have to agree: 4
    // bytes with a cb of 5 is refused although the frame is complete. The huge counts for Read and
    // Next come with no data at all, so the count itself has to be limited before it sizes a
    // buffer.
    HRESULT hr;
  } cases[] = {
      {"Write of 5 bytes", StreamWrite(), Cat({U32(5), Bytes("hello"), U32(5)}), S_OK},
      {"Write of nothing", StreamWrite(), Cat({U32(0), U32(0)}), S_OK},
      {"a byte count beyond the frame", StreamWrite(), Cat({U32(1000), Bytes("hello"), U32(1000)}),
       RPC_E_INVALID_DATA},
      {"a byte count of 4 GiB", StreamWrite(), Cat({U32(0xFFFFFFFFu), Bytes("hello"), U32(0xFFFFFFFFu)}),
       RPC_E_INVALID_DATA},
      {"bytes that are not cb of them", StreamWrite(), Cat({U32(4), Bytes("hell"), U32(5)}), RPC_E_INVALID_DATA},
      {"cb missing", StreamWrite(), Cat({U32(4), Bytes("hell")}), RPC_E_INVALID_DATA},
      {"bytes after the arguments", StreamWrite(), Cat({U32(2), Bytes("he"), U32(2), {0}}), RPC_E_INVALID_DATA},
      {"Read of 100 bytes", StreamRead(), U32(100), S_OK},
      {"Read of 4 GiB", StreamRead(), U32(0xFFFFFFFFu), RPC_E_INVALID_DATA},
      {"Read with a cut count", StreamRead(), {100, 0}, RPC_E_INVALID_DATA},
      {"Next of 3", EnumNext(), U32(3), S_OK},
      {"Next of 2^32 - 1", EnumNext(), U32(0xFFFFFFFFu), RPC_E_INVALID_DATA},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadCall(c.m, c.bytes), c.hr) << c.what;
}

TEST(Wire, StubHandsTheArraysToTheObject) {
  NoRefs refs;
  std::vector<uint8_t> call = Cat({U32(5), Bytes("hello"), U32(5)});
  hv::rpc::Reader r(call.data(), call.size());
  hv::rpc::StubArgs write(StreamWrite());
  // The order is fixed: Read fills the argument slots, the thunk calls the object with them, and
  // Write then sends back the [out] values that the call left there.
  ASSERT_EQ(write.Read(r, refs), S_OK);
  IStream* stm = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stm), S_OK);
  ASSERT_EQ(StreamWrite().thunk(stm, write.args()), S_OK);
  hv::rpc::Writer reply;
  ASSERT_EQ(write.Write(reply, refs), S_OK);
  EXPECT_EQ(reply.bytes(), U32(5));  // pcbWritten

  // Read of 8 from the start: only the 5 bytes there come back.
  LARGE_INTEGER zero{};
  // The write left the position at 5; without going back, the read would find nothing.
  stm->Seek(zero, STREAM_SEEK_SET, nullptr);
  call = U32(8);
  hv::rpc::Reader r2(call.data(), call.size());
  hv::rpc::StubArgs read(StreamRead());
  ASSERT_EQ(read.Read(r2, refs), S_OK);
  ASSERT_EQ(StreamRead().thunk(stm, read.args()), S_OK);
  hv::rpc::Writer reply2;
  ASSERT_EQ(read.Write(reply2, refs), S_OK);
  // The array is cut to *pcbRead, not sent at the cb of 8. The first 5 counts the bytes that
  // follow, the last is pcbRead itself.
  EXPECT_EQ(reply2.bytes(), Cat({U32(5), Bytes("hello"), U32(5)}));
  stm->Release();
}

// The proxy's side of a call, where[i] as the trampoline finds it: the
// call is written (which empties the [out] storage), then `bytes` are
// read as its reply.
struct ProxyCall {
  // One entry for each parameter, in order. A by-value argument is given as the address of a
  // 64-bit slot, which is why the tests declare cb, celt and flags as uint64_t; a pointer argument
  // is the caller's pointer itself and may be null.
  std::vector<void*> where;
  HRESULT ReadReply(const hv::idl::MemberDesc& m, const std::vector<uint8_t>& bytes) {
    NoRefs refs;
    hv::rpc::Writer call;
    // Has to come before the reply is read, since it resets the [out] storage. If it fails, its
    // error is returned and `bytes` is not looked at.
    HRESULT hr = hv::rpc::WriteCallArgs(m, where.data(), call, refs);
    if (FAILED(hr)) return hr;
    hv::rpc::Reader r(bytes.data(), bytes.size());
    return hv::rpc::ReadReplyArgs(m, where.data(), r, refs);
  }
};

TEST(Wire, HostileRepliesToReadAreRefused) {
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    HRESULT hr;
    // What *pcbRead must hold afterwards, 0 for a refused reply. In the entry with 8 bytes both
    // counts agree and the data is there, so only the caller's cb of 4 rules it out.
    ULONG got;
  } cases[] = {
      {"3 bytes read", Cat({U32(3), Bytes("abc"), U32(3)}), S_OK, 3},
      {"more bytes than asked for", Cat({U32(8), Bytes("abcdefgh"), U32(8)}), RPC_E_INVALID_DATA, 0},
      {"a count of 4 GiB", Cat({U32(0xFFFFFFFFu), Bytes("abcd"), U32(4)}), RPC_E_INVALID_DATA, 0},
      {"a count other than *pcbRead", Cat({U32(2), Bytes("ab"), U32(3)}), RPC_E_INVALID_DATA, 0},
      {"*pcbRead above cb", Cat({U32(4), Bytes("abcd"), U32(9)}), RPC_E_INVALID_DATA, 0},
      {"fewer bytes than the count", Cat({U32(4), Bytes("ab")}), RPC_E_INVALID_DATA, 0},
      {"*pcbRead missing", Cat({U32(2), Bytes("ab")}), RPC_E_INVALID_DATA, 0},
  };
  for (const auto& c : cases) {
    // Four bytes to be filled and a terminator that serves as a guard: a fifth byte written would
    // change buf[4].
    char buf[5] = "....";
    // A value that no entry expects, so that an untouched count shows up as a failure.
    ULONG got = 77;
    uint64_t cb = 4;
    ProxyCall call{{buf, &cb, &got}};
    EXPECT_EQ(call.ReadReply(StreamRead(), c.bytes), c.hr) << c.what;
    EXPECT_EQ(got, c.got) << c.what;
    if (c.hr == S_OK) {
      EXPECT_EQ(std::string(buf, c.got), "abc") << c.what;
    }
    // Nothing lands past the caller's buffer.
    EXPECT_EQ(buf[4], '\0') << c.what;
  }
  // A null pcbRead: the count is checked and dropped.
  char buf[4];
  uint64_t cb = 4;
  ProxyCall call{{buf, &cb, nullptr}};
  EXPECT_EQ(call.ReadReply(StreamRead(), Cat({U32(2), Bytes("ab"), U32(2)})), S_OK);
  // Without a place to store it, the count is still compared with the array's: 2 bytes and a count
  // of 1 do not match.
  EXPECT_EQ(call.ReadReply(StreamRead(), Cat({U32(2), Bytes("ab"), U32(1)})), RPC_E_INVALID_DATA);
}

TEST(Wire, ProxyRefusesWhatCannotBeSent) {
  NoRefs refs;
  uint64_t cb = 4;
  ULONG got = 0;
  hv::rpc::Writer w;
  // Holds the address of cb, so the assignments to cb below change what the same array describes.
  void* null_buffer[] = {nullptr, &cb, &got};
  EXPECT_EQ(hv::rpc::WriteCallArgs(StreamRead(), null_buffer, w, refs), E_POINTER);
  cb = 0;  // no bytes: no buffer needed
  EXPECT_EQ(hv::rpc::WriteCallArgs(StreamRead(), null_buffer, w, refs), S_OK);
  cb = 0xFFFFFFFFu;  // 4 GiB could never come back in one reply
  char buf[4];
  void* huge[] = {buf, &cb, &got};
  EXPECT_EQ(hv::rpc::WriteCallArgs(StreamRead(), huge, w, refs), E_OUTOFMEMORY);
  // [out] VARIANTs are emptied before the call goes out.
  VARIANT v[2];
  // A type other than VT_EMPTY, to show that the call resets both elements and not just the first.
  v[0].vt = VT_I4;
  v[1].vt = VT_I4;
  uint64_t celt = 2;
  void* next[] = {&celt, v, nullptr};
  hv::rpc::Writer w2;
  EXPECT_EQ(hv::rpc::WriteCallArgs(EnumNext(), next, w2, refs), S_OK);
  EXPECT_EQ(v[0].vt, VT_EMPTY);
  EXPECT_EQ(v[1].vt, VT_EMPTY);
  // Of the three parameters only celt travels; the [out] items and the count add nothing to the
  // request.
  EXPECT_EQ(w2.bytes(), U32(2));
}

TEST(Wire, HostileRepliesToNextAreRefused) {
  // Two BSTR items and their count, cut at every byte.
  hv::rpc::Writer w;
  // The layout of a reply to Next: how many items follow, each item as a tag and its value, then
  // *pceltFetched.
  w.U32(2);
  for (const wchar_t* text : {L"first", L"second"}) {
    BSTR b = SysAllocString(text);
    w.U16(VT_BSTR);
    w.Bstr(b);
    SysFreeString(b);
  }
  w.U32(2);
  std::vector<uint8_t> good = w.bytes();
  // The bound includes the full length, so the last pass reads the whole reply and must succeed.
  for (size_t cut = 0; cut <= good.size(); ++cut) {
    VARIANT v[2] = {};
    ULONG fetched = 9;
    uint64_t celt = 2;
    ProxyCall call{{&celt, v, &fetched}};
    std::vector<uint8_t> part(good.begin(), good.begin() + static_cast<long>(cut));
    HRESULT hr = call.ReadReply(EnumNext(), part);
    if (cut == good.size()) {
      ASSERT_EQ(hr, S_OK);
      EXPECT_EQ(fetched, 2u);
      EXPECT_STREQ(v[1].bstrVal, L"second");
      VariantClear(&v[0]);
      VariantClear(&v[1]);
      continue;
    }
    EXPECT_EQ(hr, RPC_E_INVALID_DATA) << "cut at " << cut;
    // Holds also for cuts past the end of the first item: a string that was already decoded has to
    // be freed again, not handed out next to a failure.
    EXPECT_EQ(v[0].vt, VT_EMPTY) << "cut at " << cut;
    EXPECT_EQ(v[1].vt, VT_EMPTY) << "cut at " << cut;
    EXPECT_EQ(fetched, 0u) << "cut at " << cut;
  }
  // More fetched than asked for.
  VARIANT v[2] = {};
  ULONG fetched = 0;
  uint64_t celt = 2;
  ProxyCall call{{&celt, v, &fetched}};
  // Three VT_EMPTY items of 2 bytes each and matching counts: the reply is consistent in itself,
  // but the third item would land past the two elements of `v`.
  EXPECT_EQ(call.ReadReply(EnumNext(), Cat({U32(3), {0, 0, 0, 0, 0, 0}, U32(3)})), RPC_E_INVALID_DATA);
  EXPECT_EQ(fetched, 0u);
}

// Builds a Stat reply with the fields of STATSTG in order: name, type, a size of 22, three zero
// times, mode, locks, class, state bits and the reserved word. The name goes in raw, presence byte
// and length included, so that a test can damage it while the rest stays valid.
std::vector<uint8_t> StatReply(const std::vector<uint8_t>& name) {
  hv::rpc::Writer w;
  w.Raw(name.data(), name.size());
  w.U32(STGTY_STREAM);
  w.U64(22);
  for (int i = 0; i < 3; ++i) w.U64(0);
  w.U32(STGM_READWRITE);
  w.U32(0);
  w.Guid(CLSID_Probe);
  w.U32(0);
  w.U32(0);
  return w.bytes();
}

TEST(Wire, StatNamesAreAllocatedForTheCallerAndChecked) {
  const wchar_t kName[] = L"name";
  // Four characters without the terminator. The reader has to add one, or the string comparison
  // below would run on.
  std::vector<uint8_t> chars(reinterpret_cast<const uint8_t*>(kName),
                             reinterpret_cast<const uint8_t*>(kName) + 4 * sizeof(wchar_t));
  const struct {
    const char* what;
    std::vector<uint8_t> name;
    // A name's length is in bytes and must be a whole number of characters. 3 is not, while 4000
    // is with a 4-byte wchar_t, so that entry fails because the frame ends first.
    HRESULT hr;
  } cases[] = {
      {"a name", Cat({{1}, U32(static_cast<uint32_t>(chars.size())), chars}), S_OK},
      {"no name", {0}, S_OK},
      {"a name of a partial character", Cat({{1}, U32(3), {'a', 'b', 'c'}}), RPC_E_INVALID_DATA},
      {"a name longer than the frame", Cat({{1}, U32(4000), chars}), RPC_E_INVALID_DATA},
      {"a presence byte of 2", Cat({{2}, U32(0)}), RPC_E_INVALID_DATA},
  };
  for (const auto& c : cases) {
    STATSTG st;
    // Fills the struct, the name pointer included, with junk. If a refused reply left it that way,
    // a caller freeing the name would free a wild pointer.
    std::memset(&st, 0x5A, sizeof st);
    uint64_t flags = 0;
    ProxyCall call{{&st, &flags}};
    std::vector<uint8_t> reply = StatReply(c.name);
    ASSERT_EQ(call.ReadReply(StreamStat(), reply), c.hr) << c.what;
    if (FAILED(c.hr)) {
      EXPECT_EQ(st.pwcsName, nullptr) << c.what;
      EXPECT_EQ(st.cbSize.QuadPart, 0u) << c.what;
      continue;
    }
    EXPECT_EQ(st.cbSize.QuadPart, 22u) << c.what;
    EXPECT_EQ(st.clsid, CLSID_Probe) << c.what;
    // A bare presence byte of 0 is the entry without a name; the other one that succeeds has a
    // length and characters after it.
    if (c.name.size() > 1) {
      EXPECT_STREQ(st.pwcsName, L"name") << c.what;
    } else {
      EXPECT_EQ(st.pwcsName, nullptr) << c.what;
    }
    // The name belongs to the caller once the reply is read. For the entry without one this frees
    // null, which does nothing.
    CoTaskMemFree(st.pwcsName);
  }
}

// ---- remote Invoke ---------------------------------------------------------------------

// A callee that counts its calls: a refused request never reaches it.
class CountingDispatch final : public IDispatch {
 public:
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    *ppv = nullptr;
    if (iid != IID_IUnknown && iid != IID_IDispatch) return E_NOINTERFACE;
    *ppv = static_cast<IDispatch*>(this);
    return S_OK;
  }
  // Fixed counts, because the object lives on the test's stack: no Release may delete it, and
  // QueryInterface has no count to raise.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    // Name lookups count as well as Invoke, since the table below has malformed requests for both.
    ++calls;
    return S_OK;
  }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    ++calls;
    return S_OK;
  }
  int calls = 0;
};

// The start of an Invoke request: dispid 1, IID_NULL, lcid 0, a method
// call wanting a result, then the counts.
std::vector<uint8_t> InvokeHead(uint32_t args, uint32_t named, uint8_t wants = 1) {
  // With `named` above 0 the dispids of the named arguments come next, then the arguments, each
  // starting with a mode byte. The counts are written as given, whether or not anything follows to
  // match them.
  return Cat({U32(1), std::vector<uint8_t>(16, 0), U32(0), {DISPATCH_METHOD, 0}, {wants}, U32(args), U32(named)});
}

// Returns only the verdict; the reply is dropped. A request that is accepted calls `d` before this
// returns.
HRESULT Serve(IDispatch* d, uint16_t slot, const std::vector<uint8_t>& request) {
  NoRefs refs;
  hv::rpc::Reader r(request.data(), request.size());
  hv::rpc::Writer reply;
  return hv::rpc::ServeDispatchCall(d, IID_IDispatch, slot, r, reply, refs);
}

TEST(RemoteInvoke, MalformedRequestsNeverReachTheCallee) {
  // Seven bytes: the mode, the tag and the value 1. Next to a head that announces 1000 arguments,
  // it leaves 999 without any data.
  const std::vector<uint8_t> i4_arg = {0 /* by value */, VT_I4, 0, 1, 0, 0, 0};
  struct Case {
    const char* what;
    uint16_t slot;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"more arguments than the limit", hv::rpc::kSlotInvoke, InvokeHead(0xFFFFFFFFu, 0)},
      {"more arguments than the bytes hold", hv::rpc::kSlotInvoke, Cat({InvokeHead(1000, 0), i4_arg})},
      {"more named arguments than arguments", hv::rpc::kSlotInvoke, Cat({InvokeHead(1, 2), U32(0), U32(1), i4_arg})},
      {"an unknown argument mode", hv::rpc::kSlotInvoke, Cat({InvokeHead(1, 0), {7, VT_EMPTY, 0}})},
      {"a reference to no value", hv::rpc::kSlotInvoke, Cat({InvokeHead(1, 0), {1, VT_EMPTY, 0}})},
      {"unknown wants", hv::rpc::kSlotInvoke, InvokeHead(0, 0, 4)},
      {"a byte after the arguments", hv::rpc::kSlotInvoke, Cat({InvokeHead(1, 0), i4_arg, {0}})},
      {"more names than the bytes hold", hv::rpc::kSlotGetIDsOfNames,
       Cat({std::vector<uint8_t>(16, 0), U32(0), U32(500), {1}})},
      {"a null name", hv::rpc::kSlotGetIDsOfNames, Cat({std::vector<uint8_t>(16, 0), U32(0), U32(1), {0}})},
      {"a slot of IDispatch that does not cross", 3, {}},
  };
  CountingDispatch callee;
  for (const Case& c : cases) {
    EXPECT_EQ(Serve(&callee, c.slot, c.bytes), RPC_E_INVALID_DATA) << c.what;
    // The counter is not reset between entries, so the first one that gets through fails its own
    // check and those after it.
    EXPECT_EQ(callee.calls, 0) << c.what;
  }

  // A well-formed request with named and by-reference arguments, cut at
  // every byte.
  NoRefs refs;
  LONG number = 5;
  VARIANT any;
  any.vt = VT_BSTR;
  any.bstrVal = SysAllocString(L"text");
  VARIANTARG args[3];
  // The arguments point at `number` and `any` without owning them, so only `any` is cleared at the
  // end.
  args[0].vt = VT_BYREF | VT_I4;
  args[0].plVal = &number;
  args[1].vt = VT_BYREF | VT_VARIANT;
  args[1].pvarVal = &any;
  args[2].vt = VT_R8;
  args[2].dblVal = 0.5;
  // Named dispids belong to the first arguments: args[0] is the value being put, args[1] is the
  // parameter with dispid 0, and args[2] is positional.
  DISPID named[2] = {DISPID_PROPERTYPUT, 0};
  DISPPARAMS dp{args, named, 3, 2};
  hv::rpc::Writer w;
  ASSERT_EQ(hv::rpc::WriteInvokeRequest(w, 7, IID_NULL, 0, DISPATCH_PROPERTYPUT, dp, false, true, refs), S_OK);
  std::vector<uint8_t> request = w.bytes();
  // A cut request may already contain complete arguments, but the callee must not run until the
  // last one is read.
  for (size_t cut = 0; cut < request.size(); ++cut) {
    std::vector<uint8_t> part(request.begin(), request.begin() + static_cast<long>(cut));
    EXPECT_EQ(Serve(&callee, hv::rpc::kSlotInvoke, part), RPC_E_INVALID_DATA) << "cut at " << cut;
  }
  EXPECT_EQ(callee.calls, 0);
  // The uncut request reaches the callee exactly once, so the refusals above were due to the cuts.
  EXPECT_EQ(Serve(&callee, hv::rpc::kSlotInvoke, request), S_OK);
  EXPECT_EQ(callee.calls, 1);
  VariantClear(&any);
}

TEST(RemoteInvoke, RepliesAreCheckedBeforeTheCallerSeesThem) {
  NoRefs refs;
  BSTR text = SysAllocString(L"ab");
  VARIANTARG arg;
  arg.vt = VT_BYREF | VT_BSTR;
  // The argument refers to the variable `text`, so an accepted reply replaces the string there.
  // That makes `text` the place to look for changes that come too early.
  arg.pbstrVal = &text;
  DISPPARAMS dp{&arg, nullptr, 1, 0};
  // The reply of a real callee (Twice doubles the text in place).
  hv::rpc::Writer request;
  ASSERT_EQ(hv::rpc::WriteInvokeRequest(request, 4, IID_NULL, 0, DISPATCH_METHOD, dp, true, false, refs), S_OK);
  auto* calc = new probe::Calculator(false);
  hv::rpc::Reader rr(request.bytes().data(), request.bytes().size());
  hv::rpc::Writer served;
  ASSERT_EQ(hv::rpc::ServeInvoke(calc, rr, served, refs), S_OK);
  calc->Release();
  // A copy of the served bytes, which the cut entries and the final read are made from.
  const std::vector<uint8_t> reply = served.bytes();
  // The reader gets the caller's own `dp`, as it is the caller's arguments that say which
  // by-reference values to expect and where they go.
  auto read = [&](const std::vector<uint8_t>& bytes, VARIANT* result) {
    hv::rpc::Reader r(bytes.data(), bytes.size());
    return hv::rpc::ReadInvokeReply(r, dp, result, nullptr, nullptr, refs);
  };

  // The start of a reply that reports success with an empty result. The by-reference values come
  // next, then the presence byte of the exception information.
  const std::vector<uint8_t> ok_empty = Cat({U32(0), U32(0), {VT_EMPTY, 0}});
  // A valid replacement for `text`: 8 bytes are two characters of 4 bytes each. Entries that use
  // it go wrong only after this value has been read.
  const std::vector<uint8_t> bstr_xy = Cat({{VT_BSTR, 0, 1}, U32(8), {'x', 0, 0, 0, 'y', 0, 0, 0}});
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"a by-reference value of another type", Cat({ok_empty, {VT_I4, 0, 9, 0, 0, 0}, {0}})},
      {"exception information with a success", Cat({ok_empty, bstr_xy, {1}, {0, 0}, {0}, {0}, {0}, U32(0), U32(0)})},
      {"a presence byte that is neither 0 nor 1", Cat({ok_empty, bstr_xy, {2}})},
      {"a byte after the reply", Cat({reply, {0}})},
  };
  for (size_t cut = 0; cut < reply.size(); ++cut)
    cases.push_back({"a cut reply", std::vector<uint8_t>(reply.begin(), reply.begin() + static_cast<long>(cut))});
  // `text` must still be "ab" even where a good "xy" came before the defect, so new values have to
  // be held back until the whole reply has passed. Storing each one as it is read would break
  // this.
  for (const Case& c : cases) {
    VARIANT result;
    VariantInit(&result);
    // The size is printed because the cut entries share one description, and it tells which cut
    // failed.
    EXPECT_EQ(read(c.bytes, &result), RPC_E_INVALID_DATA) << c.what << " " << c.bytes.size();
    // Nothing of a refused reply reaches the caller.
    EXPECT_STREQ(text, L"ab") << c.what;
    EXPECT_EQ(result.vt, VT_EMPTY) << c.what;
  }
  VARIANT result;
  VariantInit(&result);
  // Comes last because it succeeds and changes `text`; the checks above depend on it still being
  // "ab".
  EXPECT_EQ(read(reply, &result), S_OK);
  EXPECT_STREQ(text, L"abab");
  // Frees the string that the reply put there, no longer the one allocated at the top.
  SysFreeString(text);
}

}  // namespace
