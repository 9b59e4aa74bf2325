// CHVBriefcaseImporter ("repoclient.BriefcaseImporter"): brings a
// briefcase package into a folder by a pull protocol.  The caller holds
// the package; every importer call answers the last request and returns
// the next one (CHVBriefcaseRequest): bytes to deliver, a seek, the read
// position, template matching, a wait, or the end.
//
// The first five bytes choose the road: "HVWIN" (any letter case) is the
// library's own format, read here on a thread of its own (BriefcaseThread)
// and replayed into the folder through the library's objects
// (HVBriefcaseReplay); anything else is streamed to the server
// ("XHVBIMPORT"), described by it ("XHVBIMPQUERY"), matched by the caller
// and carried out there ("XHVBEXECUTE"), its progress polled on
// "/+HV/op/<id>".
//
// The importer keeps no copy of the package: a server import's bytes go
// straight into the open request, a local one's are read from the caller's
// array while the call lasts.
//
// Thread safety: registered "Both"; one thread at a time may call one
// importer.  The reader's thread runs only while the caller's thread is
// inside an importer call.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "atlcom.h"
#include "briefcase/briefcase_replay.h"
#include "briefcase/briefcase_templates.h"
#include "protocol/object_base.h"
#include "repoclient.h"

namespace repoclient {

inline constexpr HRESULT kHrImporterNotInitialized = Hr(0x80040491u);
inline constexpr HRESULT kHrBriefcaseNotInProgress = Hr(0x80040496u);
inline constexpr HRESULT kHrStreamNotOpen = Hr(0x80040367u);

// Starts the reader's thread of a local import; a failure is thrown.  Tests
// replace it to see the importer meet a thread that cannot be started.
using ReaderThreadStarter = void (*)(BriefcaseThread& thread);
ReaderThreadStarter& BriefcaseReaderThreadStarter();

class CHVBriefcaseImporter : public CComObjectRootEx<CComMultiThreadModel>,
                             public CComCoClass<CHVBriefcaseImporter, &CLSID_HVBriefcaseImporter>,
                             public ISupportErrorInfoImpl<&IID_IHVBriefcaseImporter, &IID_IHVObject>,
                             public IDispatchImpl<IHVBriefcaseImporter>,
                             public IDispatchImpl<IHVObject>,
                             public IHVObjectImpl {
 public:
  DECLARE_REGISTRY_RESOURCEID(1004)

  BEGIN_COM_MAP(CHVBriefcaseImporter)
    COM_INTERFACE_ENTRY(IHVBriefcaseImporter)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVBriefcaseImporter)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVBriefcaseImporter();
  ~CHVBriefcaseImporter() override;

  // The importer of `folder` (an identified folder, whose connection it
  // takes) into `volume` (may be null).  Throws.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& creator, IDispatch* folder, IDispatch* volume);

  // IHVBriefcaseImporter
  HRESULT get_Database(IDispatch** p) override { return IHVObjectImpl::get_Database(p); }
  HRESULT Update() override;
  HRESULT FinishedSeek(IDispatch** pVal) override;
  HRESULT WriteData(VARIANT BriefcaseData, IDispatch** pVal) override;
  HRESULT TellLocation(LONGLONG Location, IDispatch** pVal) override;
  HRESULT SetMatchTemplates(IDispatch** pVal) override;
  HRESULT get_Folder(IDispatch** pVal) override;
  HRESULT put_Folder(IDispatch* newVal) override;
  HRESULT Cancel() override;
  HRESULT get_Volume(IDispatch** pVal) override;
  HRESULT put_Volume(IDispatch* newVal) override;
  HRESULT Start(IDispatch** pVal) override;
  HRESULT FinishedWait(IDispatch** pVal) override;
  HRESULT get_LastError(LONG* pVal) override;
  HRESULT get_AllowCancel(VARIANT_BOOL* pVal) override;
  HRESULT Dispose() override;
  HRESULT get_BriefcaseName(BSTR* pVal) override;
  HRESULT put_BriefcaseName(BSTR newVal) override;
  HRESULT get_FolderConflictOption(Folder_Conflict_Action* pVal) override;
  HRESULT put_FolderConflictOption(Folder_Conflict_Action newVal) override;

  // IHVObjectImpl
  bool IsIdentified() override { return folder_ && volume_; }
  GUID GetInterfaceId() override { return IID_IHVBriefcaseImporter; }
  CComPtr<IDispatch> GetSelfDispatch() override;

  // TellLocation with a signed decimal text.
  HRESULT TellLocationText(BSTR location, IDispatch** request);

 private:
  enum Mode { kUndecided = 0, kLocal = 1, kServer = 2 };

  // The body of an answering call: the ended test, then `body`, whose
  // request is made into the object handed out.
  template <class Body>
  HRESULT Answering(const char* trace, IDispatch** result, Body&& body);
  // The request object of `record` after the progress update.
  void Hand(BriefcaseRequestRecord& record, IDispatch** result, bool update = true);
  void UpdateProgress(BriefcaseRequestRecord& record);
  // The reader's next request after `answer` ran; the exchange's failure
  // is thrown.
  template <class Answer>
  void LocalAnswer(BriefcaseRequestRecord& record, Answer&& answer);
  void HeaderCheck(const uint8_t* bytes, ULONG count, BriefcaseRequestRecord& record);
  void StartLocalImport(BriefcaseRequestRecord& record);
  void EndUpload(BriefcaseRequestRecord& record, IDispatch** result);
  void ReadPackageDescription(const PropVal& info);
  void SendMatches();
  // One poll of the server's operation; hands out WAIT or FINISHED.
  void Poll(IDispatch** result);
  HRESULT CancelExchange();

  CComBSTR briefcaseName_;
  CComPtr<IHVFolder> folder_;
  CComPtr<IHVVolume> volume_;
  LONG folderConflictOption_ = FOLDER_CONFLICT_NEWNAME;
  std::unique_ptr<HVBriefcaseReplay> input_;
  LONG mode_ = kUndecided;
  bool headerPending_ = false;
  bool awaitingEndSeek_ = false;
  bool awaitingStartSeek_ = false;
  VARIANT_BOOL allowCancel_ = VARIANT_FALSE;
  LONG progress_ = 0;
  LONGLONG totalLength_ = 0;
  LONGLONG position_ = 0;
  LONG phase_ = 0;
  std::vector<CComVariant> templates_;
  std::vector<CComVariant> fields_;
  std::wstring operationId_;
  bool ended_ = false;
  bool uploadOpen_ = false;
  ULONG uploadHandle_ = 0;
};

}  // namespace repoclient
