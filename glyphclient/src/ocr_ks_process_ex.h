// COCRKSProcessEx (glyphclientEx.KSProcessEx): full-page recognition over
// IKSProcessEx through two hosts, glyphwest.KSProcessEx (western
// languages) and glypheast.KSProcessEx (Japanese, Chinese Simplified and
// Traditional, Korean), both made at construction.  "Language" chooses the
// host: put_Properties of it switches either way, a loaded Asian language
// switches to the Asian host.  Process names the page's text and
// word-location files before the host runs (the page's items, or names
// beside the image: a name that is taken gives a new unguessable file
// there, nothing is deleted) and makes sure both exist afterwards; when
// the repetition after a restart fails too, the items are taken off the
// page, the files this call named are removed and 0x8004006A "Failed to
// OCR the current image." is reported.  Forwarding, snapshot and record:
// process_ex_forwarder.h; a restart makes only the host the language
// selects.
//
// Thread safety: free threaded, no locks; calls on one object must not
// overlap.
#pragma once

#include <string>
#include <vector>

#include "process_ex_clients.h"

#define IDR_GLYPHCLIENT_KSPROCESSEX 107

namespace glyphclient {

class COCRKSProcessEx : public ProcessExClient<COCRKSProcessEx, &CLSID_OCRKSProcessEx, ProcessExForwarder> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_GLYPHCLIENT_KSPROCESSEX)

  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT LoadProperties(IKSXMLMarkup* Markup) override;
  HRESULT put_Properties(BSTR Name, VARIANT newVal) override;
  HRESULT Process(IKSBatchPage* Page, VARIANT_BOOL* Result) override;

  // What the tests look at.
  bool AsianSelected() const { return asian_; }
  size_t LanguageCount() const { return languages_.size(); }

 protected:
  const char* ClassName() const override { return "COCRKSProcessEx"; }
  CComPtr<IKSProcessEx> Host() override { return SelectHostProcess(); }
  HRESULT RestartHost(bool report) override;

 private:
  CComPtr<IKSProcessEx> GetWesternHostProcess();
  CComPtr<IKSProcessEx> GetAsianHostProcess();
  CComPtr<IKSProcessEx> SelectHostProcess();
  bool IsAsianLanguage(const VARIANT& value) const;

  std::wstring default_language_;
  bool asian_ = false;
  std::vector<std::wstring> languages_;
  CComPtr<IKSProcessEx> western_;
  CComPtr<IKSProcessEx> asian_host_;
};

}  // namespace glyphclient
