// The single-host clients over IKSProcessEx (process_ex_forwarder.h):
//
//   COCRKSExtractionProcessEx (GlyphzoneWrapperEx.KSProcessEx): the zone
//     process Glyphzone.KSProcessEx; a missing page is passed on as none;
//     final failure 0x8004006B "Failed to Zone OCR the current image.".
//   CGlyphturnEx (GlyphturnWrapperEx.KSProcessEx): the rotation process
//     KSGlyphturn.KSProcessEx; Process needs a page and first sets its
//     image's flag; final failure 0x80040065 "Failed to create rotate
//     process.".
//
// Both aggregate the free-threaded marshaler (hvcommon's MarshalerImpl
// names the class itself only within this process).
//
// Thread safety: free threaded, no locks; calls on one object must not
// overlap.
#pragma once

#include "atlcom.h"
#include "glyphclient.h"
#include "hvcommon/process_ex_impl.h"
#include "process_ex_forwarder.h"

#define IDR_GLYPHCLIENT_KSEXTRACTIONPROCESSEX 105
#define IDR_GLYPHCLIENT_GLYPHTURNEX 106

namespace glyphclient {

// The parts of a client class over IKSProcessEx that are the same for all
// three: the marshaler made at construction and released at the end.
template <class T, const CLSID* pclsid, class Base>
class ProcessExClient : public CComObjectRootEx<CComMultiThreadModel>,
                        public CComCoClass<T, pclsid>,
                        public ISupportErrorInfoImpl<&IID_IKSProcessEx>,
                        public Base,
                        public MarshalerImpl<&IID_IKSProcessEx, pclsid> {
 public:
  DECLARE_NOT_AGGREGATABLE(T)
  DECLARE_PROTECT_FINAL_CONSTRUCT()

  BEGIN_COM_MAP(ProcessExClient)
    COM_INTERFACE_ENTRY(IKSProcessEx)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    COM_INTERFACE_ENTRY(IMarshal)
  END_COM_MAP()

 protected:
  // Creates the free-threaded marshaler on the object.
  HRESULT CreateMarshaler() {
    IUnknown* self = static_cast<IKSProcessEx*>(this);
    HRESULT hr = CoCreateFreeThreadedMarshaler(self, &this->m_pInnerMarshaler);
    if (SUCCEEDED(hr)) this->m_pOwner = self;
    return hr;
  }
  void ReleaseMarshaler() {
    this->m_pInnerMarshaler.Release();
    this->m_pOwner = nullptr;
  }
};

template <class T, const CLSID* pclsid>
class SingleHostClient : public ProcessExClient<T, pclsid, SingleHostForwarder> {
 public:
  HRESULT FinalConstruct() {
    return this->Guarded("FinalConstruct", [&] {
      HRESULT hr = this->CreateMarshaler();
      if (FAILED(hr)) throw CKSException::FromCode(hr);
      return hr;
    });
  }
  void FinalRelease() {
    this->host_.Release();
    this->ReleaseMarshaler();
  }
};

class COCRKSExtractionProcessEx
    : public SingleHostClient<COCRKSExtractionProcessEx, &CLSID_OCRKSExtractionProcessEx> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_GLYPHCLIENT_KSEXTRACTIONPROCESSEX)

 protected:
  const char* ClassName() const override { return "COCRKSExtractionProcessEx"; }
  const wchar_t* HostProgID() const override { return L"Glyphzone.KSProcessEx"; }
  WORD FinalFailure() const override { return 107; }
};

class CGlyphturnEx : public SingleHostClient<CGlyphturnEx, &CLSID_GlyphturnEx> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_GLYPHCLIENT_GLYPHTURNEX)

 protected:
  const char* ClassName() const override { return "CGlyphturnEx"; }
  const wchar_t* HostProgID() const override { return L"KSGlyphturn.KSProcessEx"; }
  WORD FinalFailure() const override { return 101; }
  void BeforeProcess(IKSBatchPage* page) override;
};

}  // namespace glyphclient
