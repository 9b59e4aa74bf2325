// What the four classes of the library share: the COM map entries every
// object answers besides its own interface (IDispatch through the
// interface library's type information, IPersistStreamInit and
// IPersistStream, ISupportErrorInfo, IObjectSafety, and IMarshal from the
// aggregated free-threaded marshaler), creation (also aggregated) and the
// turning of stream-form failures into error objects.
//
// T provides LoadForm(hv::common::StreamReader&) and
// SaveForm(hv::common::StreamWriter&), each answering an HRESULT, and
// ReleaseContents() for its clean-up before the marshaler goes.
//
// Thread safety: reference counts are atomic (the free-threaded marshaler
// lets any thread of the process call the object); the objects' own
// fields follow each class's rules.
#pragma once

#include <atomic>

#include "atlcom.h"
#include "hvcommon/stream_records.h"
#include "ks_exception.h"
#include "ksinterfaces.h"
#include "object_safety.h"
#include "objidl_marshal.h"
#include "zonebook.h"

namespace zonebook {

// The classes whose objects a stream may name: only the library's own.
std::span<const hv::common::ObjectClass> OwnClasses();

// Options an object lets a container enable.  The objects take file paths
// and run image and file operations for any caller, so they do not claim
// to be safe for untrusted callers; their stream forms are read with
// every count and class checked, so they are safe for untrusted data.
constexpr DWORD kSupportedSafety = INTERFACESAFE_FOR_UNTRUSTED_DATA;

template <class T, class Itf, const CLSID* pclsid>
class ObjectFrame : public CComObjectRootEx<CComMultiThreadModel>,
                    public CComCoClass<T, pclsid>,
                    public IDispatchImpl<Itf, &hv::InterfaceId<Itf>::value, &LIBID_KSINTERFACESLib, 1, 0>,
                    public IPersistStreamInit,
                    public IPersistStream,
                    public ISupportErrorInfo,
                    public IObjectSafety {
 public:
  BEGIN_COM_MAP(ObjectFrame)
    COM_INTERFACE_ENTRY(Itf)
    COM_INTERFACE_ENTRY2(IDispatch, Itf)
    COM_INTERFACE_ENTRY(IPersistStreamInit)
    COM_INTERFACE_ENTRY(IPersistStream)
    COM_INTERFACE_ENTRY2(IPersist, IPersistStreamInit)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    COM_INTERFACE_ENTRY(IObjectSafety)
    COM_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, marshaler_)
  END_COM_MAP()

  HRESULT FinalConstruct() {
    IUnknown* controlling = nullptr;
    if (auto* contained = dynamic_cast<CComContainedObject<T>*>(this))
      controlling = contained->GetControllingUnknown();
    else
      controlling = this->_GetRawUnknown();
    return CoCreateFreeThreadedMarshaler(controlling, &marshaler_);
  }
  void FinalRelease() {
    static_cast<T*>(this)->ReleaseContents();
    if (marshaler_) marshaler_->Release();
    marshaler_ = nullptr;
  }

  // ISupportErrorInfo
  HRESULT InterfaceSupportsErrorInfo(REFIID riid) override {
    return riid == hv::InterfaceId<Itf>::value ? S_OK : S_FALSE;
  }

  // IObjectSafety
  HRESULT GetInterfaceSafetyOptions(REFIID riid, DWORD* supported, DWORD* enabled) override {
    if (!supported || !enabled) return E_POINTER;
    IUnknown* probe = nullptr;
    HRESULT hr = this->_InternalQueryInterface(riid, reinterpret_cast<void**>(&probe));
    if (FAILED(hr)) {
      *supported = 0;
      *enabled = 0;
      return hr;
    }
    probe->Release();
    *supported = kSupportedSafety;
    *enabled = safety_;
    return S_OK;
  }
  HRESULT SetInterfaceSafetyOptions(REFIID riid, DWORD mask, DWORD options) override {
    IUnknown* probe = nullptr;
    if (FAILED(this->_InternalQueryInterface(riid, reinterpret_cast<void**>(&probe)))) return E_NOINTERFACE;
    probe->Release();
    if (mask & ~(INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA)) return E_FAIL;
    // A claim the object does not support is refused.
    if (mask & options & ~kSupportedSafety) return E_FAIL;
    safety_ = (safety_ & ~mask) | (options & mask);
    return S_OK;
  }

  // IPersist, IPersistStreamInit, IPersistStream (one implementation)
  HRESULT GetClassID(CLSID* clsid) override {
    if (!clsid) return E_POINTER;
    *clsid = *pclsid;
    return S_OK;
  }
  HRESULT IsDirty() override { return dirty_ ? S_OK : S_FALSE; }
  HRESULT InitNew() override {
    dirty_ = true;
    return S_OK;
  }
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override {
    if (!size) return E_POINTER;
    size->QuadPart = 0;
    return E_NOTIMPL;
  }
  HRESULT Load(IStream* stream) override {
    if (!stream) return E_POINTER;
    return StreamCall([&] {
      hv::common::StreamReader reader(stream);
      return static_cast<T*>(this)->LoadForm(reader);
    });
  }
  HRESULT Save(IStream* stream, BOOL) override {
    if (!stream) return E_POINTER;
    // An object that holds itself, directly or through its children, would
    // be written without end: the inner save is refused.
    if (saving_.exchange(true))
      return CKSException(E_UNEXPECTED, "An object that holds itself cannot be saved.")
          .ReportError(hv::InterfaceId<Itf>::value);
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag = false; }
    } done{saving_};
    return StreamCall([&] {
      hv::common::StreamWriter writer(stream);
      return static_cast<T*>(this)->SaveForm(writer);
    });
  }

 protected:
  // A load or save: every failure becomes an error object reported against
  // the class's interface.
  template <class F>
  static HRESULT StreamCall(F&& body) {
    try {
      HRESULT hr = body();
      return FAILED(hr) ? CKSException(hr).ReportError(hv::InterfaceId<Itf>::value) : S_OK;
    } catch (CKSException& e) {
      return e.ReportError(hv::InterfaceId<Itf>::value);
    } catch (const _com_error& e) {
      return CKSException(e).ReportError(hv::InterfaceId<Itf>::value);
    } catch (...) {
      return E_FAIL;
    }
  }

  // Error convention of the methods: the code of an error object, after
  // reporting it against the class's interface.
  static HRESULT Report(CKSException& e) { return e.ReportError(hv::InterfaceId<Itf>::value); }

  IUnknown* marshaler_ = nullptr;

 private:
  bool dirty_ = false;
  DWORD safety_ = 0;
  std::atomic<bool> saving_{false};
};

}  // namespace zonebook
