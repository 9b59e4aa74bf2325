// Streams, persistence, enumerators and server locks across the process
// boundary, against the real test server: the server's object saves into
// and loads from a stream of this process, this process reads and writes
// a stream of the server, enumerators hand back values and references, and
// a client's server lock keeps the server running until it is released or
// the client dies (also the module lock of a CAtlExeModuleT program).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "hvguid.h"
#include "hvregtext.h"
#include "hvutf16.h"
#include "probe_fixture.h"
#include "server/probe.h"
#include "ole2.h"
#include "rpcprobe.h"
#include "windows.h"

extern char** environ;

namespace {

[[gnu::used]] const void* const kDescriptions[] = {&hv::idl::lib::ProbeLib};

class CrossProcess : public probe_test::LocalServer {};
using probe_test::Callback;
using probe_test::WaitGone;

template <class T>
T* Query(IUnknown* p, REFIID iid) {
  T* out = nullptr;
  EXPECT_EQ(p->QueryInterface(iid, reinterpret_cast<void**>(&out)), S_OK);
  return out;
}

// The bytes a memory stream holds.
std::string Contents(IStream* stm) {
  HGLOBAL h = nullptr;
  EXPECT_EQ(GetHGlobalFromStream(stm, &h), S_OK);
  const char* data = static_cast<const char*>(GlobalLock(h));
  std::string bytes(data, GlobalSize(h));
  GlobalUnlock(h);
  return bytes;
}

void SeekTo(IStream* stm, LONGLONG pos) {
  LARGE_INTEGER at;
  at.QuadPart = pos;
  ASSERT_EQ(stm->Seek(at, STREAM_SEEK_SET, nullptr), S_OK);
}

std::wstring TextOf(IProbe* p) {
  BSTR b = nullptr;
  EXPECT_EQ(p->get_Text(&b), S_OK);
  std::wstring s = b ? b : L"";
  SysFreeString(b);
  return s;
}

void SetText(IProbe* p, const wchar_t* text) {
  BSTR b = SysAllocString(text);
  EXPECT_EQ(p->put_Text(b), S_OK);
  SysFreeString(b);
}

LONG PidOf(IProbe* p) {
  LONG pid = 0;
  EXPECT_EQ(p->get_ProcessId(&pid), S_OK);
  return pid;
}

// A memory stream of this process that answers Stat with a name.
class NamedStream final : public IStream {
 public:
  NamedStream() { CreateStreamOnHGlobal(nullptr, TRUE, &inner_); }
  ~NamedStream() { inner_->Release(); }
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    *ppv = nullptr;
    if (iid != IID_IUnknown && iid != IID_ISequentialStream && iid != IID_IStream) return E_NOINTERFACE;
    AddRef();
    *ppv = static_cast<IStream*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT Read(void* pv, ULONG cb, ULONG* got) override { return inner_->Read(pv, cb, got); }
  HRESULT Write(const void* pv, ULONG cb, ULONG* put) override { return inner_->Write(pv, cb, put); }
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* pos) override {
    return inner_->Seek(move, origin, pos);
  }
  HRESULT SetSize(ULARGE_INTEGER size) override { return inner_->SetSize(size); }
  HRESULT CopyTo(IStream* to, ULARGE_INTEGER cb, ULARGE_INTEGER* got, ULARGE_INTEGER* put) override {
    return inner_->CopyTo(to, cb, got, put);
  }
  HRESULT Commit(DWORD flags) override { return inner_->Commit(flags); }
  HRESULT Revert() override { return inner_->Revert(); }
  HRESULT LockRegion(ULARGE_INTEGER at, ULARGE_INTEGER cb, DWORD type) override {
    return inner_->LockRegion(at, cb, type);
  }
  HRESULT UnlockRegion(ULARGE_INTEGER at, ULARGE_INTEGER cb, DWORD type) override {
    return inner_->UnlockRegion(at, cb, type);
  }
  HRESULT Stat(STATSTG* st, DWORD flags) override {
    HRESULT hr = inner_->Stat(st, flags);
    if (SUCCEEDED(hr) && !(flags & STATFLAG_NONAME)) {
      const wchar_t name[] = L"caller's stream";
      st->pwcsName = static_cast<LPOLESTR>(CoTaskMemAlloc(sizeof name));
      std::memcpy(st->pwcsName, name, sizeof name);
    }
    return hr;
  }
  HRESULT Clone(IStream** out) override { return inner_->Clone(out); }
  std::atomic<ULONG> refs{1};

 private:
  IStream* inner_ = nullptr;
};

TEST_F(CrossProcess, RemoteObjectSavesIntoAndLoadsFromTheCallersStream) {
  IProbe* p = Create();
  ASSERT_NE(p, nullptr);
  const std::wstring text = L"state of the page \U0001F600";
  SetText(p, text.c_str());
  IPersistStreamInit* psi = Query<IPersistStreamInit>(p, IID_IPersistStreamInit);
  ASSERT_NE(psi, nullptr);
  CLSID clsid{};
  ASSERT_EQ(psi->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_Probe);
  EXPECT_EQ(psi->IsDirty(), S_OK);
  std::string utf16 = hv::ToUtf16Le(text);
  ULARGE_INTEGER max{};
  ASSERT_EQ(psi->GetSizeMax(&max), S_OK);
  EXPECT_EQ(max.QuadPart, 4 + utf16.size());

  // The server writes into this process's stream, seeking back to put the
  // count in front: every stream call is a nested call while Save waits.
  IStream* stm = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stm), S_OK);
  ASSERT_EQ(stm->Write("abc", 3, nullptr), S_OK);
  ASSERT_EQ(psi->Save(stm, TRUE), S_OK);
  EXPECT_EQ(psi->IsDirty(), S_FALSE);
  uint32_t n = static_cast<uint32_t>(utf16.size());
  std::string expected = "abc" + std::string(reinterpret_cast<const char*>(&n), 4) + utf16;
  EXPECT_EQ(Contents(stm), expected);
  ULARGE_INTEGER pos{};
  LARGE_INTEGER zero{};
  ASSERT_EQ(stm->Seek(zero, STREAM_SEEK_CUR, &pos), S_OK);
  EXPECT_EQ(pos.QuadPart, expected.size());  // left at the end of what it wrote

  // A second object of the server reads it back through IPersistStream.
  IProbe* q = Create();
  ASSERT_NE(q, nullptr);
  IPersistStream* ps = Query<IPersistStream>(q, IID_IPersistStream);
  ASSERT_NE(ps, nullptr);
  SeekTo(stm, 3);
  ASSERT_EQ(ps->Load(stm), S_OK);
  EXPECT_EQ(TextOf(q), text);

  // A count beyond the stream's end is refused by the object.
  SeekTo(stm, 0);
  ASSERT_EQ(ps->Load(stm), STG_E_READFAULT);
  EXPECT_EQ(TextOf(q), text);

  ASSERT_EQ(psi->InitNew(), S_OK);
  EXPECT_EQ(TextOf(p), L"");
  EXPECT_EQ(psi->IsDirty(), S_OK);
  stm->Release();
  ps->Release();
  q->Release();
  psi->Release();
  p->Release();
}

TEST_F(CrossProcess, OleSaveToStreamAndOleLoadFromStreamWithARemoteObject) {
  IProbe* p = Create();
  ASSERT_NE(p, nullptr);
  SetText(p, L"kept in a stream");
  IPersistStream* ps = Query<IPersistStream>(p, IID_IPersistStream);
  ASSERT_NE(ps, nullptr);
  IStream* stm = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stm), S_OK);
  ASSERT_EQ(OleSaveToStream(ps, stm), S_OK);
  EXPECT_EQ(Contents(stm).substr(0, 16), std::string(reinterpret_cast<const char*>(&CLSID_Probe), 16));

  SeekTo(stm, 0);
  IProbe* loaded = nullptr;
  ASSERT_EQ(OleLoadFromStream(stm, IID_IProbe, reinterpret_cast<void**>(&loaded)), S_OK);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(TextOf(loaded), L"kept in a stream");
  EXPECT_EQ(PidOf(loaded), PidOf(p));  // made by the server, not here
  loaded->Release();

  // A class nobody registered: no object.
  IStream* other = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &other), S_OK);
  ASSERT_EQ(WriteClassStm(other, IID_IProbe), S_OK);
  SeekTo(other, 0);
  IUnknown* none = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(OleLoadFromStream(other, IID_IUnknown, reinterpret_cast<void**>(&none)), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(none, nullptr);
  other->Release();
  stm->Release();
  ps->Release();
  p->Release();
}

TEST_F(CrossProcess, StreamsOfEitherSideAreReadWrittenSoughtAndStated) {
  IProbe* p = Create();
  ASSERT_NE(p, nullptr);
  BSTR b = SysAllocString(L"hello world");
  IUnknown* unk = nullptr;
  ASSERT_EQ(p->MakeStream(b, &unk), S_OK);
  SysFreeString(b);
  IStream* remote = Query<IStream>(unk, IID_IStream);
  unk->Release();
  ASSERT_NE(remote, nullptr);

  STATSTG st{};
  ASSERT_EQ(remote->Stat(&st, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(st.pwcsName, nullptr);
  EXPECT_EQ(st.type, static_cast<DWORD>(STGTY_STREAM));
  EXPECT_EQ(st.cbSize.QuadPart, 22u);

  char buf[64];
  std::memset(buf, 0x55, sizeof buf);
  ASSERT_EQ(remote->Read(buf, 10, nullptr), S_OK);  // no count wanted
  EXPECT_EQ(hv::FromUtf16Le(buf, 10), L"hello");
  EXPECT_EQ(buf[10], 0x55);  // nothing past what was asked for
  ULONG got = 99;
  ASSERT_EQ(remote->Read(buf, sizeof buf, &got), S_OK);  // fewer bytes were left
  EXPECT_EQ(got, 12u);
  EXPECT_EQ(hv::FromUtf16Le(buf, got), L" world");
  ASSERT_EQ(remote->Read(buf, sizeof buf, &got), S_OK);
  EXPECT_EQ(got, 0u);
  ASSERT_EQ(remote->Read(nullptr, 0, &got), S_OK);

  LARGE_INTEGER back;
  back.QuadPart = -10;  // a negative move in the 8-byte union
  ULARGE_INTEGER pos{};
  ASSERT_EQ(remote->Seek(back, STREAM_SEEK_END, &pos), S_OK);
  EXPECT_EQ(pos.QuadPart, 12u);
  std::string moon = hv::ToUtf16Le(L"moon!");
  ULONG put = 0;
  ASSERT_EQ(remote->Write(moon.data(), static_cast<ULONG>(moon.size()), &put), S_OK);
  EXPECT_EQ(put, 10u);
  back.QuadPart = -1;
  EXPECT_EQ(remote->Seek(back, STREAM_SEEK_SET, &pos), STG_E_INVALIDFUNCTION);
  ULARGE_INTEGER size;
  size.QuadPart = 24;
  ASSERT_EQ(remote->SetSize(size), S_OK);
  EXPECT_EQ(remote->Commit(STGC_DEFAULT), S_OK);
  EXPECT_EQ(remote->Revert(), S_OK);
  ULARGE_INTEGER at{}, len{};
  len.QuadPart = 4;
  EXPECT_EQ(remote->LockRegion(at, len, LOCK_WRITE), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(remote->UnlockRegion(at, len, LOCK_WRITE), STG_E_INVALIDFUNCTION);

  // A clone keeps the position; CopyTo writes into a stream of this
  // process from the server.
  SeekTo(remote, 12);
  IStream* clone = nullptr;
  ASSERT_EQ(remote->Clone(&clone), S_OK);
  ASSERT_NE(clone, nullptr);
  IStream* local = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &local), S_OK);
  ULARGE_INTEGER want, read{};
  want.QuadPart = 100;
  ASSERT_EQ(clone->CopyTo(local, want, &read, nullptr), S_OK);
  EXPECT_EQ(read.QuadPart, 12u);
  EXPECT_EQ(hv::FromUtf16Le(Contents(local).data(), 12), std::wstring(L"moon!") + L'\0');
  local->Release();
  clone->Release();
  remote->Release();

  // The server states a stream of this process: the name it gets was
  // allocated for it over there, and is left out when asked to.
  NamedStream mine;
  ASSERT_EQ(mine.Write("12345", 5, nullptr), S_OK);
  BSTR name = nullptr;
  LONG bytes = 0;
  ASSERT_EQ(p->StatStream(&mine, STATFLAG_DEFAULT, &name, &bytes), S_OK);
  EXPECT_STREQ(name, L"caller's stream");
  EXPECT_EQ(bytes, 5);
  SysFreeString(name);
  name = nullptr;
  ASSERT_EQ(p->StatStream(&mine, STATFLAG_NONAME, &name, &bytes), S_OK);
  EXPECT_EQ(name, nullptr);
  p->Release();
  for (int i = 0; i < 5000 && mine.refs.load() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(mine.refs.load(), 1u);
}

TEST_F(CrossProcess, EnumeratorOfARemoteCollection) {
  IProbe* p = Create();
  ASSERT_NE(p, nullptr);
  IUnknown* unk = nullptr;
  ASSERT_EQ(p->Items(5, &unk), S_OK);
  IEnumVARIANT* e = Query<IEnumVARIANT>(unk, IID_IEnumVARIANT);
  unk->Release();
  ASSERT_NE(e, nullptr);

  VARIANT v[4];
  for (VARIANT& x : v) VariantInit(&x);
  ULONG got = 0;
  ASSERT_EQ(e->Next(3, v, &got), S_OK);
  ASSERT_EQ(got, 3u);
  EXPECT_EQ(v[0].vt, VT_I4);
  EXPECT_EQ(v[0].lVal, 0);
  ASSERT_EQ(v[1].vt, VT_BSTR);
  EXPECT_STREQ(v[1].bstrVal, L"item1");
  ASSERT_EQ(v[2].vt, VT_DISPATCH);  // the collection's object, a reference to it
  IProbe* same = Query<IProbe>(v[2].pdispVal, IID_IProbe);
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(PidOf(same), PidOf(p));
  same->Release();
  for (VARIANT& x : v) VariantClear(&x);

  EXPECT_EQ(e->Skip(1), S_OK);
  ASSERT_EQ(e->Next(4, v, &got), S_FALSE);  // one was left
  ASSERT_EQ(got, 1u);
  EXPECT_EQ(v[0].vt, VT_I4);
  EXPECT_EQ(v[0].lVal, 40);
  EXPECT_EQ(v[1].vt, VT_EMPTY);
  VariantClear(&v[0]);
  EXPECT_EQ(e->Skip(1), S_FALSE);

  ASSERT_EQ(e->Reset(), S_OK);
  ASSERT_EQ(e->Next(1, v, nullptr), S_OK);  // no count wanted for one
  EXPECT_EQ(v[0].lVal, 0);
  IEnumVARIANT* c = nullptr;
  ASSERT_EQ(e->Clone(&c), S_OK);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->Next(1, v, &got), S_OK);
  EXPECT_STREQ(v[0].bstrVal, L"item1");  // where the original stood
  VariantClear(&v[0]);
  c->Release();
  e->Release();
  p->Release();
}

TEST_F(CrossProcess, ConnectionEnumeratorsCrossProcesses) {
  IProbe* p = Create();
  ASSERT_NE(p, nullptr);
  IConnectionPointContainer* cpc = Query<IConnectionPointContainer>(p, IID_IConnectionPointContainer);
  ASSERT_NE(cpc, nullptr);
  IEnumConnectionPoints* points = nullptr;
  ASSERT_EQ(cpc->EnumConnectionPoints(&points), S_OK);
  // The object's three points, in the order of its map.
  IConnectionPoint* cps[4] = {};
  ULONG got = 0;
  ASSERT_EQ(points->Next(4, cps, &got), S_FALSE);
  ASSERT_EQ(got, 3u);
  EXPECT_EQ(cps[3], nullptr);
  IID iid{};
  ASSERT_EQ(cps[1]->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, IID__IProbeEvents);
  cps[1]->Release();
  cps[2]->Release();
  IConnectionPoint* cp = cps[0];
  ASSERT_EQ(cp->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, IID_IProbeCallback);
  points->Release();

  Callback a, b;
  DWORD ca = 0, cb = 0;
  ASSERT_EQ(cp->Advise(&a, &ca), S_OK);
  ASSERT_EQ(cp->Advise(&b, &cb), S_OK);
  IEnumConnections* conns = nullptr;
  ASSERT_EQ(cp->EnumConnections(&conns), S_OK);
  CONNECTDATA cd[3] = {};
  ASSERT_EQ(conns->Next(3, cd, &got), S_FALSE);
  ASSERT_EQ(got, 2u);
  // The sinks come back as themselves, with their cookies.
  EXPECT_EQ(cd[0].dwCookie, ca);
  EXPECT_EQ(cd[1].dwCookie, cb);
  IUnknown* ua = nullptr;
  a.QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ua));
  EXPECT_EQ(cd[0].pUnk, ua);
  ua->Release();
  EXPECT_EQ(cd[2].pUnk, nullptr);
  for (ULONG i = 0; i < got; ++i) cd[i].pUnk->Release();
  ASSERT_EQ(conns->Reset(), S_OK);
  EXPECT_EQ(conns->Skip(2), S_OK);
  EXPECT_EQ(conns->Next(1, cd, nullptr), S_FALSE);
  conns->Release();
  ASSERT_EQ(cp->Unadvise(ca), S_OK);
  ASSERT_EQ(cp->Unadvise(cb), S_OK);
  cp->Release();
  cpc->Release();
  p->Release();
  for (int i = 0; i < 5000 && (a.refs.load() != 1 || b.refs.load() != 1); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(a.refs.load(), 1u);
  EXPECT_EQ(b.refs.load(), 1u);
}

TEST_F(CrossProcess, ServerLockKeepsTheServerPastItsLastObject) {
  IClassFactory* f = nullptr;
  ASSERT_EQ(CoGetClassObject(CLSID_Probe, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&f)),
            S_OK);
  ASSERT_EQ(f->LockServer(TRUE), S_OK);
  IProbe* p = nullptr;
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IProbe, reinterpret_cast<void**>(&p)), S_OK);
  LONG pid = PidOf(p);
  ASSERT_EQ(p->Release(), 0u);
  // Without the lock the server would end now; it serves the next object.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(kill(static_cast<pid_t>(pid), 0), 0);
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IProbe, reinterpret_cast<void**>(&p)), S_OK);
  EXPECT_EQ(PidOf(p), pid);
  p->Release();
  // Released through another class object than the one that took it.
  IClassFactory* g = nullptr;
  ASSERT_EQ(CoGetClassObject(CLSID_Probe, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&g)),
            S_OK);
  f->Release();
  ASSERT_EQ(g->LockServer(FALSE), S_OK);
  EXPECT_EQ(g->LockServer(FALSE), S_OK);  // no lock left: nothing happens
  g->Release();
  EXPECT_TRUE(WaitGone(static_cast<pid_t>(pid)));
}

TEST_F(CrossProcess, LockOfAClientThatDiesIsReleased) {
  IProbe* p = Create();
  ASSERT_NE(p, nullptr);
  LONG pid = PidOf(p);
  // Another client takes a server lock and dies holding it.
  pid_t client = 0;
  std::string program = HV_PROBE_SERVER;
  char arg[] = "-HoldLock";
  char* argv[] = {program.data(), arg, nullptr};
  ASSERT_EQ(posix_spawn(&client, program.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(client, &status, 0), client);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the client could not take the lock: " << WEXITSTATUS(status);
  // Our object was the last thing keeping the server.
  p->Release();
  EXPECT_TRUE(WaitGone(static_cast<pid_t>(pid)));
}

TEST_F(CrossProcess, ServerLockCountsInTheModuleOfAnAtlProgram) {
  RegisterAtlProbe();
  IClassFactory* f = nullptr;
  ASSERT_EQ(CoGetClassObject(probe::kClsidAtlProbe, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&f)),
            S_OK);
  ASSERT_EQ(f->LockServer(TRUE), S_OK);
  pid_t pid = AtlProbePid();
  ASSERT_GT(pid, 0);
  IPersist* obj = nullptr;
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IPersist, reinterpret_cast<void**>(&obj)), S_OK);
  CLSID clsid{};
  ASSERT_EQ(obj->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, probe::kClsidAtlProbe);
  obj->Release();
  // Past the module's time-out and pause (100 + 20 ms) with no object: the
  // lock alone keeps the program serving.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_FALSE(probe_test::Ended(pid));
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IPersist, reinterpret_cast<void**>(&obj)), S_OK);
  obj->Release();
  ASSERT_EQ(f->LockServer(FALSE), S_OK);
  f->Release();
  EXPECT_TRUE(WaitGone(pid));
}

}  // namespace
