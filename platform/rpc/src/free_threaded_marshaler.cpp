// The free-threaded marshaler (objidl_marshal.h).
#include <atomic>
#include <cstdint>
#include <new>
#include <map>
#include <mutex>
#include <random>

#include "objidl_marshal.h"
#include "winerror.h"

namespace {

// Pointers marshaled in this process and not yet unmarshaled or released:
// token -> (AddRef'd pointer, table marshaling).
struct Entry {
  // The table owns this reference, the one MarshalInterface's QueryInterface returned, until the
  // entry is erased.
  IUnknown* object;
  bool table;
};

// `mu` guards both the entries and the generator, so a token is drawn and entered under one lock.
struct MarshalTable {
  std::mutex mu;
  std::map<uint64_t, Entry> entries;
  std::mt19937_64 random{std::random_device{}()};
};

// The table is never destroyed, so a marshaler still used while the process exits finds it intact.
MarshalTable& Table() {
  static MarshalTable* t = new MarshalTable;
  return *t;
}

// A short read that the stream reports as success still fails, since part of a token names no
// entry.
HRESULT ReadToken(IStream* stm, uint64_t* token) {
  *token = 0;
  if (!stm) return E_INVALIDARG;
  ULONG got = 0;
  HRESULT hr = stm->Read(token, sizeof *token, &got);
  if (FAILED(hr)) return hr;
  return got == sizeof *token ? S_OK : STG_E_READFAULT;
}

class FreeThreadedMarshaler final : public IMarshal {
 public:
  // `outer` is kept without an AddRef: it holds the inner object, and a reference back would keep
  // both alive for good. Without an outer, IMarshal's IUnknown calls end at `inner_`.
  explicit FreeThreadedMarshaler(IUnknown* outer) : inner_(this), outer_(outer ? outer : &inner_) {}

  // IMarshal: IUnknown goes to the controlling object.
  HRESULT QueryInterface(REFIID iid, void** ppv) override { return outer_->QueryInterface(iid, ppv); }
  ULONG AddRef() override { return outer_->AddRef(); }
  ULONG Release() override { return outer_->Release(); }

  HRESULT GetUnmarshalClass(REFIID, void*, DWORD context, void*, DWORD, CLSID* cid) override {
    if (!cid) return E_POINTER;
    *cid = CLSID_InProcFreeMarshaler;
    return InProcess(context) ? S_OK : E_NOTIMPL;
  }
  HRESULT GetMarshalSizeMax(REFIID, void*, DWORD context, void*, DWORD, DWORD* size) override {
    if (!size) return E_POINTER;
    *size = sizeof(uint64_t);
    return InProcess(context) ? S_OK : E_NOTIMPL;
  }
  HRESULT MarshalInterface(IStream* stm, REFIID iid, void* pv, DWORD context, void*, DWORD flags) override {
    if (!stm || !pv) return E_INVALIDARG;
    if (!InProcess(context)) return E_NOTIMPL;
    IUnknown* object = nullptr;
    HRESULT hr = static_cast<IUnknown*>(pv)->QueryInterface(iid, reinterpret_cast<void**>(&object));
    if (FAILED(hr)) return hr;
    MarshalTable& t = Table();
    uint64_t token;
    {
      std::lock_guard<std::mutex> lock(t.mu);
      // Zero and tokens still in the table are drawn again, so a new token never replaces a live
      // entry and its reference.
      do token = t.random(); while (!token || t.entries.count(token));
      t.entries[token] = {object, (flags & (MSHLFLAGS_TABLESTRONG | MSHLFLAGS_TABLEWEAK)) != 0};
    }
    ULONG written = 0;
    hr = stm->Write(&token, sizeof token, &written);
    // Without its token in the stream nobody could claim the entry, so it is taken back along with
    // its reference.
    if (FAILED(hr) || written != sizeof token) {
      Forget(token);
      return FAILED(hr) ? hr : STG_E_MEDIUMFULL;
    }
    return S_OK;
  }
  HRESULT UnmarshalInterface(IStream* stm, REFIID iid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    uint64_t token;
    HRESULT hr = ReadToken(stm, &token);
    if (FAILED(hr)) return hr;
    MarshalTable& t = Table();
    IUnknown* object = nullptr;
    {
      // The lookup and the AddRef or erase share one lock: a concurrent Forget cannot release the
      // object in between, and of two threads unmarshaling the same normal data one gets the
      // object, the other CO_E_OBJNOTCONNECTED.
      std::lock_guard<std::mutex> lock(t.mu);
      auto it = t.entries.find(token);
      if (it == t.entries.end()) return CO_E_OBJNOTCONNECTED;
      object = it->second.object;
      if (it->second.table) {
        object->AddRef();  // table data stays for further unmarshals
      } else {
        t.entries.erase(it);  // normal data is used once
      }
    }
    // `iid` may differ from the interface marshaled. The Release drops the reference just added
    // (table data) or taken over from the entry (normal data), also when the query fails.
    hr = object->QueryInterface(iid, ppv);
    object->Release();
    return hr;
  }
  // This is what ends table data; normal data already unmarshaled gives CO_E_OBJNOTCONNECTED.
  HRESULT ReleaseMarshalData(IStream* stm) override {
    uint64_t token;
    HRESULT hr = ReadToken(stm, &token);
    if (FAILED(hr)) return hr;
    return Forget(token) ? S_OK : CO_E_OBJNOTCONNECTED;
  }
  HRESULT DisconnectObject(DWORD) override { return S_OK; }

  // The non-delegating IUnknown the outer object holds.
  class Inner final : public IUnknown {
   public:
    explicit Inner(FreeThreadedMarshaler* owner) : owner_(owner) {}
    HRESULT QueryInterface(REFIID iid, void** ppv) override {
      if (!ppv) return E_POINTER;
      *ppv = nullptr;
      if (iid == IID_IUnknown) {
        *ppv = static_cast<IUnknown*>(this);
      } else if (iid == IID_IMarshal) {
        *ppv = static_cast<IMarshal*>(Owner());
      } else {
        return E_NOINTERFACE;
      }
      // Counted through the pointer handed out: IUnknown counts here, IMarshal on the controlling
      // object.
      static_cast<IUnknown*>(*ppv)->AddRef();
      return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
      ULONG n = --refs_;
      // This object is a member of its owner and goes with it, so the count to return is in a
      // local.
      if (!n) delete Owner();
      return n;
    }

   private:
    FreeThreadedMarshaler* Owner() { return owner_; }
    FreeThreadedMarshaler* owner_;
    std::atomic<ULONG> refs_{1};
  };

  Inner inner_;

 private:
  // Marshaling through this object is for the same process only; across
  // processes the layer's standard marshaling applies.
  static bool InProcess(DWORD context) { return context == MSHCTX_INPROC || context == MSHCTX_CROSSCTX; }

  static bool Forget(uint64_t token) {
    MarshalTable& t = Table();
    IUnknown* object = nullptr;
    {
      std::lock_guard<std::mutex> lock(t.mu);
      auto it = t.entries.find(token);
      if (it == t.entries.end()) return false;
      object = it->second.object;
      t.entries.erase(it);
    }
    // Released after the lock is gone: a last Release runs the object's destructor, which could
    // come back to this table and its non-recursive mutex.
    object->Release();
    return true;
  }

  IUnknown* outer_;
};

}  // namespace

// The caller gets the non-delegating IUnknown with its initial count of one, also when `outer` is
// null.
extern "C" HRESULT CoCreateFreeThreadedMarshaler(LPUNKNOWN outer, LPUNKNOWN* out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  auto* m = new (std::nothrow) FreeThreadedMarshaler(outer);
  if (!m) return E_OUTOFMEMORY;
  *out = &m->inner_;
  return S_OK;
}
