// The free-threaded marshaler aggregated into an object: pointers
// marshaled within the process come back as themselves; data that did not
// come from it, or comes twice, is refused.
#include <gtest/gtest.h>

#include "objbase.h"
#include "objidl_marshal.h"

namespace {

class Outer final : public IUnknown {
 public:
  Outer() { CoCreateFreeThreadedMarshaler(this, &ftm); }
  ~Outer() { ftm->Release(); }
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (iid == IID_IMarshal) return ftm->QueryInterface(iid, ppv);
    *ppv = nullptr;
    if (iid != IID_IUnknown) return E_NOINTERFACE;
    AddRef();
    *ppv = this;
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  IUnknown* ftm = nullptr;
  ULONG refs = 1;
};

TEST(FreeThreadedMarshaler, MarshalsWithinTheProcessOnly) {
  Outer o;
  ASSERT_NE(o.ftm, nullptr);
  IMarshal* m = nullptr;
  ASSERT_EQ(o.QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&m)), S_OK);
  EXPECT_EQ(o.refs, 2u);  // IUnknown of IMarshal is the outer object's
  CLSID cid{};
  EXPECT_EQ(m->GetUnmarshalClass(IID_IUnknown, &o, MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL, &cid), S_OK);
  EXPECT_EQ(cid, CLSID_InProcFreeMarshaler);
  IStream* stm = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stm), S_OK);
  EXPECT_EQ(m->MarshalInterface(stm, IID_IUnknown, &o, MSHCTX_LOCAL, nullptr, MSHLFLAGS_NORMAL), E_NOTIMPL);
  ASSERT_EQ(m->MarshalInterface(stm, IID_IUnknown, &o, MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL), S_OK);
  LARGE_INTEGER zero{};
  stm->Seek(zero, STREAM_SEEK_SET, nullptr);
  IUnknown* back = nullptr;
  ASSERT_EQ(m->UnmarshalInterface(stm, IID_IUnknown, reinterpret_cast<void**>(&back)), S_OK);
  EXPECT_EQ(back, static_cast<IUnknown*>(&o));
  back->Release();
  // Normal data is used once; bytes from elsewhere name nothing.
  stm->Seek(zero, STREAM_SEEK_SET, nullptr);
  EXPECT_EQ(m->UnmarshalInterface(stm, IID_IUnknown, reinterpret_cast<void**>(&back)), CO_E_OBJNOTCONNECTED);
  EXPECT_EQ(back, nullptr);
  stm->Seek(zero, STREAM_SEEK_SET, nullptr);
  const uint64_t forged = 0x1122334455667788ull;
  stm->Write(&forged, sizeof forged, nullptr);
  stm->Seek(zero, STREAM_SEEK_SET, nullptr);
  EXPECT_EQ(m->UnmarshalInterface(stm, IID_IUnknown, reinterpret_cast<void**>(&back)), CO_E_OBJNOTCONNECTED);
  // Marshaled and never unmarshaled: ReleaseMarshalData gives the reference back.
  stm->Seek(zero, STREAM_SEEK_SET, nullptr);
  ASSERT_EQ(m->MarshalInterface(stm, IID_IUnknown, &o, MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL), S_OK);
  EXPECT_EQ(o.refs, 3u);
  stm->Seek(zero, STREAM_SEEK_SET, nullptr);
  EXPECT_EQ(m->ReleaseMarshalData(stm), S_OK);
  EXPECT_EQ(o.refs, 2u);
  stm->Release();
  m->Release();
  EXPECT_EQ(o.refs, 1u);
}

}  // namespace
