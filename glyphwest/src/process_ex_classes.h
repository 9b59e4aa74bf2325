// glyphwest's processes over IKSProcessEx, built on the framework
// templates: full-page OCR (KSOCRProcessEx, glyphwest.KSProcessEx.1, type
// 798), page rotation (KSGlyphturnEx, KSGlyphturn.KSProcessEx.1, type 702)
// and the zone process (KSZoneProcessEx, Glyphzone.KSProcessEx.1, type
// 701, with a zone manager and the marshaler).  Their settings live in the
// batch product's property bag; the batch page comes from the caller.
//
// Thread safety: the host's single-threaded apartment; the zone process
// may also be called from any thread of the host.
#pragma once

#include <cstdint>
#include <string>

#include "atlcom.h"
#include "glyphwest.h"
#include "hvcommon/process_ex_impl.h"
#include "upright_rotation.h"

#define IDR_KSOCRPROCESSEX 104
#define IDR_KSGLYPHTURNEX 204
#define IDR_KSZONEPROCESSEX 206

namespace glyphwest {

inline constexpr char kOCRProcessExName[] = "CLSID_KSOCRProcessEx";
inline constexpr char kGlyphturnExName[] = "CLSID_KSGlyphturnEx";
inline constexpr char kZoneProcessExName[] = "CLSID_KSZoneProcessEx";

class CKSOCRProcessEx : public CComObjectRootEx<CComSingleThreadModel>,
                        public CComCoClass<CKSOCRProcessEx, &CLSID_KSOCRProcessEx>,
                        public ISupportErrorInfoImpl<&IID_IKSProcessEx>,
                        public ProcessExImpl<&CLSID_KSOCRProcessEx, kOCRProcessExName> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_KSOCRPROCESSEX)
  BEGIN_COM_MAP(CKSOCRProcessEx)
    COM_INTERFACE_ENTRY(IKSProcessEx)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  HRESULT FinalConstruct() override;
  void FinalRelease() override {}
  HRESULT Process(IKSBatchPage* Page, VARIANT_BOOL* Result) override;

 private:
  void PrepareEngine();
  // The files a call leaves for its end to remove: the converted image, the
  // temporary results not moved to their place, and the files of an earlier
  // run that the page's items name, unless this run replaced them.
  struct Leftovers {
    std::wstring converted, temp_text, temp_loc, stale_text, stale_loc;
  };
  HRESULT Recognise(IKSBatchPage* Page, Leftovers& left);
  uint8_t delimiters_[256];
};

class CKSGlyphturnEx : public CComObjectRootEx<CComSingleThreadModel>,
                       public CComCoClass<CKSGlyphturnEx, &CLSID_KSGlyphturnEx>,
                       public ISupportErrorInfoImpl<&IID_IKSProcessEx>,
                       public ProcessExImpl<&CLSID_KSGlyphturnEx, kGlyphturnExName> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_KSGLYPHTURNEX)
  BEGIN_COM_MAP(CKSGlyphturnEx)
    COM_INTERFACE_ENTRY(IKSProcessEx)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  HRESULT FinalConstruct() override;
  void FinalRelease() override { ProcessExImpl::FinalRelease(); }
  HRESULT Process(IKSBatchPage* Page, VARIANT_BOOL* Result) override;

 private:
  CUprightRotation rotator_;
};

class CKSZoneProcessEx : public CComObjectRootEx<CComMultiThreadModel>,
                         public CComCoClass<CKSZoneProcessEx, &CLSID_KSZoneProcessEx>,
                         public ISupportErrorInfoImpl<&IID_IKSProcessEx>,
                         public ZoneProcessExImpl<&CLSID_KSZoneProcessEx, kZoneProcessExName>,
                         public MarshalerImpl<&IID_IKSProcessEx, &CLSID_KSZoneProcessEx> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_KSZONEPROCESSEX)
  BEGIN_COM_MAP(CKSZoneProcessEx)
    COM_INTERFACE_ENTRY(IKSProcessEx)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(IMarshal)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  HRESULT FinalConstruct() override;
  void FinalRelease() override;
  // Reads neither the page nor its zones and leaves the result as it is.
  HRESULT Process(IKSBatchPage*, VARIANT_BOOL*) override { return S_OK; }
};

}  // namespace glyphwest
