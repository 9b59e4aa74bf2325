// CKSProcessEx (glypheast.KSProcessEx): the Asian full-page recogniser for
// callers of IKSProcessEx.  Process recognises the batch page's image with
// the Asian OCR engine as CKSProcess::ProcessPage does, into the text file
// the page's text item names (or one beside the image), attaches that file
// to the page as a KSObjects.KSTextFile item and makes sure an empty
// word-location file exists (never attached).  Settings live in the batch
// property bag ("CanDecolumnize", "Decolumnize", "Language",
// "AutoOrientation", "FastOcr"); "Language" and "AutoOrientation" are read
// at every Process.  Everything else of IKSProcessEx is the framework's
// (hvcommon/process_ex_impl.h).
//
// Files of an earlier run at the paths the page's items name are moved
// aside while the page is recognised and put back when it fails, so a
// failed page never costs the caller its earlier results.
//
// Errors: reported for IID_IKSProcessEx; engine failures are 0x8004012D-
// 0x80040133 and 0x80040136; the result flag is always set true.
//
// Thread safety: the host calls every object on its main thread.
#pragma once

#include <string>
#include <vector>

#include "atlcom.h"
#include "glypheast_ids.h"
#include "hvcommon/process_ex_impl.h"
#include "ksinterfaces80.h"
#include "recognition.h"

#define IDR_GLYPHEAST_KSPROCESSEX 104

namespace glypheast {
inline constexpr char kProcessExName[] = "CLSID_KSProcessEx";
}

class CKSProcessEx : public CComObjectRootEx<CComMultiThreadModel>,
                     public CComCoClass<CKSProcessEx, &CLSID_KSProcessEx>,
                     public ISupportErrorInfoImpl<&IID_IKSProcessEx>,
                     public ProcessExImpl<&CLSID_KSProcessEx, glypheast::kProcessExName> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_GLYPHEAST_KSPROCESSEX)

  BEGIN_COM_MAP(CKSProcessEx)
    COM_INTERFACE_ENTRY(IKSProcessEx)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  HRESULT FinalConstruct() override;
  void FinalRelease() override {}
  HRESULT Process(IKSBatchPage* Page, VARIANT_BOOL* Result) override;
  HRESULT put_Mode(LONG mode) override;
  HRESULT put_ProcessType(LONG type) override;

  // What the engine was given by the last Process; for the tests.
  LONG LanguageIndex() const { return language_; }
  LONG OrientationValue() const { return orientation_; }

 private:
  HRESULT Recognise(IKSBatchPage* Page, std::vector<std::wstring>* reserved, glypheast::KeptFile* kept_text,
                    glypheast::KeptFile* kept_loc);

  LONG language_ = 3;
  LONG orientation_ = 1;
  std::vector<std::wstring> languages_;
};
