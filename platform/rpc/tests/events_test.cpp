// Connection points (ATL style) with events fired to dispatch sinks, and
// the persistence helpers over a memory stream.
#include <gtest/gtest.h>

#include <atomic>

#include "atlcom.h"
#include "hvtesting/scoped_registry.h"
#include "atlconnpt.h"
#include "ole2.h"
#include "probe_fixture.h"
#include "rpcprobe.h"
#include "windows.h"

namespace {

using probe_test::StackDispatch;

// Checks event delivery through an ATL connection point within one process, then class ids and
// objects saved to a memory stream. The first test advises sinks on the source's connection point;
// Fire wraps a text in a VARIANT, and the advised sinks get it through Invoke and record it. The
// cookie from Advise is what later ends that connection in Unadvise, and the reference counts show
// when the source has let a sink go. The stream test depends on the order of its writes and reads,
// since they share one seek position.
class CSource : public CComObjectRootEx<CComMultiThreadModel>,
                public IConnectionPointContainerImpl<CSource>,
                public IConnectionPointImpl<CSource, &IID_IProbeCallback> {
 public:
  BEGIN_COM_MAP(CSource)
    COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()
  BEGIN_CONNECTION_POINT_MAP(CSource)
    CONNECTION_POINT_ENTRY(IID_IProbeCallback)
  END_CONNECTION_POINT_MAP()

  HRESULT Fire(const wchar_t* text) {
    VARIANTARG arg;
    arg.vt = VT_BSTR;
    arg.bstrVal = SysAllocString(text);
    HRESULT hr = hv::atl::FireDispatchEvent(static_cast<IConnectionPointImpl<CSource, &IID_IProbeCallback>*>(this),
                                            1, &arg, 1);
    // Frees the string once the event has been fired, so a sink that wants the text afterwards
    // must copy it, as Sink does into last.
    VariantClear(&arg);
    return hr;
  }
};

class Sink final : public StackDispatch<IProbeCallback> {
 public:
  Sink() : StackDispatch(IID_IProbeCallback) {}
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
    if (id == 1 && p->cArgs == 1 && p->rgvarg[0].vt == VT_BSTR) last = p->rgvarg[0].bstrVal;
    // Counts a call even when its id or argument does not match and last is left alone.
    ++events;
    return S_OK;
  }
  HRESULT Notify(BSTR, BSTR*) override { return E_NOTIMPL; }
  int events = 0;
  std::wstring last;
};

// Answers for IUnknown alone, so Advise cannot get the callback interface from it and has to
// refuse it. The fixed counts suit an object on the stack, which no Release may delete.
class NoSinkInterface final : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    *ppv = nullptr;
    if (iid != IID_IUnknown) return E_NOINTERFACE;
    *ppv = this;
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
};

TEST(ConnectionPoints, AdviseFireUnadvise) {
  CComObject<CSource>* source = nullptr;
  ASSERT_EQ(CComObject<CSource>::CreateInstance(&source), S_OK);
  source->AddRef();
  IConnectionPointContainer* cpc = nullptr;
  ASSERT_EQ(source->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)), S_OK);
  IConnectionPoint* cp = nullptr;
  EXPECT_EQ(cpc->FindConnectionPoint(IID_IProbe, &cp), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(cp, nullptr);
  ASSERT_EQ(cpc->FindConnectionPoint(IID_IProbeCallback, &cp), S_OK);
  IID iid{};
  cp->GetConnectionInterface(&iid);
  EXPECT_EQ(iid, IID_IProbeCallback);
  IConnectionPointContainer* back = nullptr;
  ASSERT_EQ(cp->GetConnectionPointContainer(&back), S_OK);
  EXPECT_EQ(back, cpc);
  back->Release();
  IUnknown* unk = nullptr;
  ASSERT_EQ(cp->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
  EXPECT_EQ(unk, static_cast<IUnknown*>(cp));  // the point's own identity
  unk->Release();

  Sink a, b;
  NoSinkInterface wrong;
  // cw starts at 7 so that the zero checked below can only come from the failed Advise.
  DWORD ca = 0, cb = 0, cw = 7;
  ASSERT_EQ(cp->Advise(&a, &ca), S_OK);
  ASSERT_EQ(cp->Advise(&b, &cb), S_OK);
  EXPECT_EQ(cp->Advise(&wrong, &cw), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cw, 0u);
  EXPECT_NE(ca, cb);
  EXPECT_EQ(source->Fire(L"first"), S_OK);
  EXPECT_EQ(a.events, 1);
  EXPECT_EQ(b.last, L"first");

  IEnumConnections* e = nullptr;
  ASSERT_EQ(cp->EnumConnections(&e), S_OK);
  // Room for three while two sinks are advised: Next fills two entries and returns S_FALSE for the
  // shortfall.
  CONNECTDATA cd[3];
  ULONG got = 0;
  EXPECT_EQ(e->Next(3, cd, &got), S_FALSE);
  ASSERT_EQ(got, 2u);
  EXPECT_EQ(cd[0].dwCookie, ca);
  // Each pUnk comes with a reference of its own; if kept, a would stand at 2 instead of 1 after
  // its Unadvise.
  for (ULONG i = 0; i < got; ++i) cd[i].pUnk->Release();
  e->Release();

  EXPECT_EQ(cp->Unadvise(ca), S_OK);
  EXPECT_EQ(cp->Unadvise(ca), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(cp->Unadvise(999), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(a.refs.load(), 1u);
  source->Fire(L"second");
  EXPECT_EQ(a.events, 1);
  EXPECT_EQ(b.events, 2);

  IEnumConnectionPoints* points = nullptr;
  ASSERT_EQ(cpc->EnumConnectionPoints(&points), S_OK);
  IConnectionPoint* p = nullptr;
  ASSERT_EQ(points->Next(1, &p, nullptr), S_OK);
  EXPECT_EQ(p, cp);
  p->Release();
  points->Release();
  cp->Release();
  cpc->Release();
  source->Release();  // the sink still advised is released with the source
  EXPECT_EQ(b.refs.load(), 1u);
}

TEST(Persistence, ClassIdsAndObjectsInStreams) {
  hv::test::ScopedRegistry registry;
  IStream* stm = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stm), S_OK);
  ASSERT_EQ(WriteClassStm(stm, CLSID_Probe), S_OK);
  ASSERT_EQ(OleSaveToStream(nullptr, stm), S_OK);  // a null object: the null class id alone
  LARGE_INTEGER zero{};
  // Back to the start, where two 16-byte class ids lie: CLSID_Probe at 0 and the null id at 16.
  // The calls below read them in that order.
  stm->Seek(zero, STREAM_SEEK_SET, nullptr);
  CLSID read{};
  ASSERT_EQ(ReadClassStm(stm, &read), S_OK);
  EXPECT_EQ(read, CLSID_Probe);
  // A non-null filler that is not dereferenced here, so the null check below shows that the failed
  // load cleared it.
  IUnknown* obj = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(OleLoadFromStream(stm, IID_IUnknown, reinterpret_cast<void**>(&obj)), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(obj, nullptr);
  // The stream is used up: a short read.
  EXPECT_EQ(ReadClassStm(stm, &read), STG_E_READFAULT);
  // The first read left CLSID_Probe here, so the null id shows that a short read resets the
  // result.
  EXPECT_EQ(read, CLSID_NULL);
  EXPECT_EQ(OleRun(nullptr), E_INVALIDARG);
  EXPECT_EQ(OleRun(stm), S_OK);
  stm->Release();
}

}  // namespace
