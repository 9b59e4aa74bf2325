// The error object (CreateErrorInfo) and the calling thread's error slot
// (SetErrorInfo / GetErrorInfo).
#include <atomic>
#include <mutex>
#include <new>
#include <string>

#include "oleauto.h"

namespace {
// Holds the error fields behind two interfaces: ICreateErrorInfo fills them and IErrorInfo reads
// them back. One reference count covers both, and mu_ guards the fields.
class ErrorObject final : public ICreateErrorInfo, public IErrorInfo {
 public:
  // IUnknown (both bases share one identity: the ICreateErrorInfo base).
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // The two bases sit at different addresses, so each cast picks the matching one. IUnknown must
    // give the same pointer whichever interface is asked, because COM compares it for identity.
    if (riid == IID_IUnknown || riid == IID_ICreateErrorInfo) {
      *ppv = static_cast<ICreateErrorInfo*>(this);
    } else if (riid == IID_IErrorInfo) {
      *ppv = static_cast<IErrorInfo*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is kept in a local because no member may be touched once the object has deleted
    // itself.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  // ICreateErrorInfo
  HRESULT SetGUID(REFGUID rguid) override {
    std::lock_guard lock(mu_);
    guid_ = rguid;
    return S_OK;
  }
  HRESULT SetSource(LPOLESTR s) override { return Set(source_, s); }
  HRESULT SetDescription(LPOLESTR s) override { return Set(description_, s); }
  HRESULT SetHelpFile(LPOLESTR s) override { return Set(helpFile_, s); }
  HRESULT SetHelpContext(DWORD c) override {
    std::lock_guard lock(mu_);
    helpContext_ = c;
    return S_OK;
  }

  // IErrorInfo
  HRESULT GetGUID(GUID* g) override {
    if (!g) return E_INVALIDARG;
    std::lock_guard lock(mu_);
    *g = guid_;
    return S_OK;
  }
  HRESULT GetSource(BSTR* b) override { return Get(source_, b); }
  HRESULT GetDescription(BSTR* b) override { return Get(description_, b); }
  HRESULT GetHelpFile(BSTR* b) override { return Get(helpFile_, b); }
  HRESULT GetHelpContext(DWORD* c) override {
    if (!c) return E_INVALIDARG;
    std::lock_guard lock(mu_);
    *c = helpContext_;
    return S_OK;
  }

 private:
  // An unset (or null) text reads back as a null BSTR.
  struct Text {
    // Tells null from empty text: setting L"" leaves this true and goes through AllocBstr on
    // reading, while setting null reads back as a null BSTR.
    bool set = false;
    std::wstring value;
  };
  HRESULT Set(Text& t, LPCOLESTR s) {
    std::lock_guard lock(mu_);
    t.set = s != nullptr;
    t.value = s ? s : L"";
    return S_OK;
  }
  HRESULT Get(const Text& t, BSTR* out) {
    if (!out) return E_INVALIDARG;
    std::lock_guard lock(mu_);
    *out = nullptr;
    // Unset text is a success with a null result, so only a failed allocation of text that was set
    // reports E_OUTOFMEMORY.
    if (!t.set) return S_OK;
    *out = hv::AllocBstr(t.value);
    return *out ? S_OK : E_OUTOFMEMORY;
  }

  // Starts at 1, the reference that CreateErrorInfo hands to its caller.
  std::atomic<ULONG> refs_{1};
  std::mutex mu_;
  GUID guid_{};
  Text source_, description_, helpFile_;
  DWORD helpContext_ = 0;
};

// The thread's error object; released when the thread ends.
struct ThreadErrorSlot {
  IErrorInfo* info = nullptr;
  ~ThreadErrorSlot() {
    if (info) info->Release();
  }
};
thread_local ThreadErrorSlot t_error;
}  // namespace

extern "C" HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo) {
  if (!pperrinfo) return E_INVALIDARG;
  *pperrinfo = new (std::nothrow) ErrorObject();
  return *pperrinfo ? S_OK : E_OUTOFMEMORY;
}

extern "C" HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo) {
  if (dwReserved != 0) return E_INVALIDARG;
  // The new object gains its reference before the old one loses its own, so setting the object
  // already in the slot cannot destroy it. A null argument just clears the slot.
  if (perrinfo) perrinfo->AddRef();
  IErrorInfo* old = t_error.info;
  t_error.info = perrinfo;
  if (old) old->Release();
  return S_OK;
}

extern "C" HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo) {
  if (!pperrinfo) return E_INVALIDARG;
  *pperrinfo = nullptr;
  if (dwReserved != 0) return E_INVALIDARG;
  *pperrinfo = t_error.info;
  // The slot's reference passes to the caller without an AddRef, so a second call finds the slot
  // empty and returns S_FALSE.
  t_error.info = nullptr;
  return *pperrinfo ? S_OK : S_FALSE;
}
