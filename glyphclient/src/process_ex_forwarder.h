// What glyphclient's clients over IKSProcessEx share: every IKSProcessEx
// call is passed on to a process object in a host program (made through
// COM, which starts the program), and a call that ends with a code of a
// dead host (0x800706BA, 0x800706BE, 0x80004005, 0x8000FFFF) gets a new
// host object, which is given the settings the client kept, and is made
// once more.  The client keeps the host's saved form after each successful
// LoadProperties (the snapshot) and every property it was given (the
// record, one entry per name; names that differ in case are different
// entries, kept in the order of VarBstrCmp with the user's locale).
//
//   ProcessExForwarder   the operations and the forwarding rule; the class
//                        supplies Host(), RestartHost() and Process.
//   SingleHostForwarder  one host of a fixed ProgID, made by the first
//                        call that needs it; after a failed repetition of
//                        Process the host is replaced once more and the
//                        class's message is reported.
//
// Errors: every operation turns what it throws into its HRESULT and the
// thread's error information for IID_IKSProcessEx; an unknown failure is
// 0x800407D1 "Unknown error in <class>::<operation>.".
//
// Thread safety: no locks; calls on one object must not overlap (the
// caller's duty).  The objects are free threaded.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "atlbase.h"
#include "atlcom.h"
#include "host_process.h"
#include "hvcommon/process_ex_impl.h"
#include "ksinterfaces80.h"

namespace glyphclient {

// Raises a failure code as a COM error.
void ComCheck(HRESULT hr);

struct VarBstrLess {
  bool operator()(const CComBSTR& a, const CComBSTR& b) const;
};

class ProcessExForwarder : public IDispatchImpl<IKSProcessEx> {
 public:
  virtual ~ProcessExForwarder() = default;

  HRESULT LoadProperties(IKSXMLMarkup* Markup) override;
  HRESULT SaveProperties(IKSXMLMarkup* Markup) override;
  HRESULT get_XML(BSTR* Text) override;
  HRESULT get_Properties(BSTR Name, VARIANT* pVal) override;
  HRESULT put_Properties(BSTR Name, VARIANT newVal) override;
  HRESULT GetPropertyNames(VARIANT* Names) override;
  HRESULT get_Name(BSTR* pVal) override;
  HRESULT put_Name(BSTR newVal) override;
  HRESULT put_Mode(LONG newVal) override;
  HRESULT get_Mode(LONG* pVal) override;
  HRESULT GetZoneManager(IKSZoneManager** Manager) override;
  HRESULT put_ProcessType(LONG newVal) override;
  HRESULT get_ProcessType(LONG* pVal) override;
  HRESULT GetPageRange(IKSPageRange** Range) override;

 protected:
  // The class's name in error texts ("COCRKSProcessEx").
  virtual const char* ClassName() const = 0;
  // The host the next call goes to, made when none is held; null when
  // none can be had.
  virtual CComPtr<IKSProcessEx> Host() = 0;
  // Replaces the host (snapshot, then record); with `report` the class's
  // final-failure error is set and its code returned.
  virtual HRESULT RestartHost(bool report) = 0;

  template <class F>
  HRESULT Guarded(const char* operation, F&& body) {
    return hv::common::ProcessExGuard(std::string(ClassName()) + "::" + operation, std::forward<F>(body));
  }
  // The forwarding rule for `call(host)`.
  template <class F>
  HRESULT ForwardCall(F&& call) {
    CComPtr<IKSProcessEx> host = Host();
    if (!host) ComCheck(E_POINTER);
    HRESULT hr = call(host.p);
    if (!IsRestartableCode(hr)) return hr;
    host.Release();
    HRESULT restart = RestartHost(false);
    if (FAILED(restart)) return restart;
    host = Host();
    if (!host) ComCheck(E_POINTER);
    return call(host.p);
  }
  template <class F>
  HRESULT Forward(const char* operation, F&& call) {
    return Guarded(operation, [&] { return ForwardCall(call); });
  }

  // Records the property; a failure is ignored.
  void Record(BSTR name, const VARIANT& value);
  // Gives every recorded property to `host`, in key order; the codes are
  // not looked at.
  void Replay(IKSProcessEx* host);
  // The snapshot := the host's saved form (empty when it gives none).
  void TakeSnapshot(IKSProcessEx* host);
  // Loads the snapshot into `host`: the code of its LoadProperties; with
  // `strict` a failing SetDocument ends it with that code.
  HRESULT LoadSnapshot(IKSProcessEx* host, bool strict);

  CComBSTR snapshot_;
  std::map<CComBSTR, CComVariant, VarBstrLess> record_;
};

class SingleHostForwarder : public ProcessExForwarder {
 public:
  HRESULT Process(IKSBatchPage* Page, VARIANT_BOOL* Result) override;

 protected:
  virtual const wchar_t* HostProgID() const = 0;
  // The string of the final failure of Process.
  virtual WORD FinalFailure() const = 0;
  // What the class does with the page before the host gets it.
  virtual void BeforeProcess(IKSBatchPage*) {}

  // Raises CKSException with the code of the failing step when no host
  // can be made.
  CComPtr<IKSProcessEx> Host() override;
  HRESULT RestartHost(bool report) override;

  CComPtr<IKSProcessEx> host_;
};

}  // namespace glyphclient
