// COCRKSProcess (glyphclient.KSProcess): full-page recognition for a caller
// in its own process, through the process objects of the host programs
// glyphwest (western languages) and glypheast (Asian languages), which COM
// starts as local servers.  The object chooses the host by the language,
// keeps every property it was given for a restarted host, names the result
// files on the page before each recognition, restarts a host that fails
// and retries once, and leaves empty result files when the retry fails.
//
// Host supervision: a host is ended only through the process this object
// is connected to (host_process.h).  A monitor thread per object ends the
// host in use when one page has been in recognition for more than 30
// minutes (GetTickCount64, the injectable clock); it waits on an event,
// and final release signals it and joins it.
//
// Thread safety: interlocked reference count and the free-threaded
// marshaler, so callers of every thread use it directly; one call at a
// time per object is the caller's duty.  The monitor shares only atomics
// and the locked process handles with the caller's thread.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "atlcom.h"
#include "glyphclient.h"
#include "host_process.h"
#include "hvcommon/process_property_store.h"
#include "ks_client_base.h"
#include "ksinterfaces.h"
#include "objidl.h"
#include "objidl_marshal.h"

#define IDR_GLYPHCLIENT_KSPROCESS 102

class COCRKSProcess : public CComObjectRootEx<CComMultiThreadModel>,
                      public CComCoClass<COCRKSProcess, &CLSID_KSProcess>,
                      public glyphclient::KSClientBase<IKSProcess, &IID_IKSProcess, &CLSID_KSProcess> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_GLYPHCLIENT_KSPROCESS)
  DECLARE_NOT_AGGREGATABLE(COCRKSProcess)
  DECLARE_PROTECT_FINAL_CONSTRUCT()

  BEGIN_COM_MAP(COCRKSProcess)
    KS_CLIENT_COM_ENTRIES(IKSProcess)
  END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT ProcessPage(IDispatch* Page) override;
  // Asked of the host in use.
  HRESULT SupportsDialog(LONG Kind, VARIANT_BOOL* Supported) override;
  HRESULT get_Properties(BSTR Name, VARIANT* pVal) override;
  HRESULT put_Properties(BSTR Name, VARIANT newVal) override;
  HRESULT get_Zones(VARIANT*) override { return E_NOTIMPL; }
  HRESULT AddZone(IDispatch*) override { return E_NOTIMPL; }
  HRESULT RemoveZone(BSTR) override { return E_NOTIMPL; }

  HRESULT Load(IStream* pStm) override;
  HRESULT Save(IStream* pStm, BOOL fClearDirty) override;

  // The hang limit: a page in recognition for more than this many whole
  // minutes has its host ended.
  static constexpr uint64_t kHangMinutes = 30;
  static constexpr DWORD kMonitorPeriodMs = 60000;

  // What the tests look at.
  DWORD WesternHostPid() const { return western_process_.pid(); }
  DWORD AsianHostPid() const { return asian_process_.pid(); }
  bool AsianInUse() const { return asian_in_use_.load(); }

 private:
  IKSProcess* GetWesternOCRProcess();
  IKSProcess* GetGlypheastProcess();
  void SetLanguage(std::wstring language);
  bool CurrentIsAsian() const;
  static bool IsRestartableError(HRESULT hr);
  HRESULT RestoreProcess(bool report);
  void RestoreProperties();
  HRESULT CallHost(IKSProcess* host, IDispatch* page);
  void Monitor();

  CComPtr<IUnknown> marshaler_;
  CComPtr<IKSProcess> current_;
  CComPtr<IKSProcess> western_;
  CComPtr<IKSProcess> asian_;
  ProcessPropertyStore kept_;
  std::vector<std::wstring> languages_;
  std::wstring default_language_;
  bool asian_available_ = true;

  glyphclient::HostProcess western_process_;
  glyphclient::HostProcess asian_process_;
  std::atomic<bool> asian_in_use_{false};
  // GetTickCount64 + 1 when the host's ProcessPage began; 0 while none runs.
  std::atomic<uint64_t> call_start_{0};
  HANDLE stop_ = nullptr;
  std::thread monitor_;
};
