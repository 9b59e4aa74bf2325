// CHVBriefcaseExporter ("repoclient.BriefcaseExporter"): has the server
// build a briefcase package of entries, folders, search results and
// volumes ("XHVBEXPORT" on "/+HV/briefcase") and streams it back through
// the read-stream members (Open, ReadData or ReadToBuffer, Close, or
// Export to a file).  The server's operation is polled on "/+HV/op/<id>"
// (GetProgress) and deleted by Dispose.  The exporter never looks into
// the package.
//
// Thread safety: registered "Both"; no lock of its own (one caller at a
// time); the session registers its streamed request by handle.
#pragma once

#include <set>
#include <string>

#include "atlcom.h"
#include "content/read_stream.h"
#include "wire/error_codes.h"
#include "repoclient.h"

namespace repoclient {

// Gathers what to export as sets of ids and a group of option flags, has ExportRequest turn them
// into one request body, and hands the resulting package out as a read stream. The public stream
// members forward to the shared stream implementation, which this class supplies with its own
// StreamOpen, StreamRead and StreamClose. The state of a running export is the busy flag, the
// operation id and the request handle, which sit beside the options in the same object.
inline constexpr HRESULT kHrBriefcaseBusy = Hr(0x80040494u);  // "A briefcase operation is already in progress."

// IDispatch is reachable through three interface bases, so the COM map has to name one of them,
// IHVBriefcaseExporter, to answer for it; a plain entry would be an ambiguous cast. IHVObjectImpl
// is no direct base but comes in through IHVReadStreamImpl.
class CHVBriefcaseExporter : public CComObjectRootEx<CComMultiThreadModel>,
                             public CComCoClass<CHVBriefcaseExporter, &CLSID_HVBriefcaseExporter>,
                             public ISupportErrorInfoImpl<&IID_IHVBriefcaseExporter, &IID_IHVObject>,
                             public IDispatchImpl<IHVBriefcaseExporter>,
                             public IDispatchImpl<IHVReadStream>,
                             public IDispatchImpl<IHVObject>,
                             public content::IHVReadStreamImpl {
 public:
  DECLARE_REGISTRY_RESOURCEID(1005)

  BEGIN_COM_MAP(CHVBriefcaseExporter)
    COM_INTERFACE_ENTRY(IHVBriefcaseExporter)
    COM_INTERFACE_ENTRY(IHVReadStream)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVBriefcaseExporter)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVBriefcaseExporter();
  ~CHVBriefcaseExporter() override;

  // An exporter on the repository object's connection.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& repository);

  // The read-stream members, for both interfaces.
  HRESULT ReadData(LONG AmountRequested, VARIANT* Data) override { return IHVReadStreamImpl::ReadData(AmountRequested, Data); }
  // One override serves the member of the same signature in both interfaces. The qualified call
  // matters here and in its neighbours: without it the method would call itself without end.
  HRESULT ReadToBuffer(VARIANT* Buffer, LONG* AmountReturned) override {
    return IHVReadStreamImpl::ReadToBuffer(Buffer, AmountReturned);
  }
  HRESULT Open() override { return IHVReadStreamImpl::Open(); }
  HRESULT Close() override { return IHVReadStreamImpl::Close(); }
  HRESULT get_DataLength(LONGLONG* pVal) override { return IHVReadStreamImpl::get_DataLength(pVal); }
  HRESULT Export(BSTR pVal) override { return IHVReadStreamImpl::Export(pVal); }
  // IHVObject
  HRESULT get_Database(IDispatch** p) override { return IHVObjectImpl::get_Database(p); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }

  HRESULT AddEntry(IDispatch* Entry) override;
  HRESULT AddFolder(IDispatch* Folder) override;
  HRESULT GetProgress(LONG* pVal) override;
  HRESULT get_ExcludeImages(VARIANT_BOOL* pVal) override { return GetFlag(excludeImages_, pVal); }
  HRESULT put_ExcludeImages(VARIANT_BOOL newVal) override { return PutFlag(excludeImages_, newVal); }
  HRESULT get_ExcludeText(VARIANT_BOOL* pVal) override { return GetFlag(excludeText_, pVal); }
  HRESULT put_ExcludeText(VARIANT_BOOL newVal) override { return PutFlag(excludeText_, newVal); }
  HRESULT get_ExcludeElectFiles(VARIANT_BOOL* pVal) override { return GetFlag(excludeElectFiles_, pVal); }
  HRESULT put_ExcludeElectFiles(VARIANT_BOOL newVal) override { return PutFlag(excludeElectFiles_, newVal); }
  HRESULT get_ExcludeAnnotations(VARIANT_BOOL* pVal) override { return GetFlag(excludeAnnotations_, pVal); }
  HRESULT put_ExcludeAnnotations(VARIANT_BOOL newVal) override { return PutFlag(excludeAnnotations_, newVal); }
  HRESULT get_ExcludeDocuments(VARIANT_BOOL* pVal) override { return GetFlag(excludeDocuments_, pVal); }
  HRESULT put_ExcludeDocuments(VARIANT_BOOL newVal) override { return PutFlag(excludeDocuments_, newVal); }
  HRESULT get_RecurseSubfolders(VARIANT_BOOL* pVal) override { return GetFlag(recurseSubfolders_, pVal); }
  HRESULT put_RecurseSubfolders(VARIANT_BOOL newVal) override { return PutFlag(recurseSubfolders_, newVal); }
  HRESULT get_RedactFiles(VARIANT_BOOL* pVal) override { return GetFlag(redactFiles_, pVal); }
  HRESULT put_RedactFiles(VARIANT_BOOL newVal) override { return PutFlag(redactFiles_, newVal); }
  HRESULT Dispose() override;
  HRESULT get_BriefcaseName(BSTR* pVal) override;
  HRESULT put_BriefcaseName(BSTR newVal) override;
  HRESULT get_AuditReason(IDispatch** pVal) override;
  HRESULT put_AuditReason(IDispatch* newVal) override;
  HRESULT get_CommentText(BSTR* pVal) override;
  HRESULT put_CommentText(BSTR newVal) override;
  HRESULT get_ExcludeUsernames(VARIANT_BOOL* pVal) override { return GetFlag(excludeUsernames_, pVal); }
  // Not a bare PutFlag call in the class body like the setters above, so do not assume that a
  // change to PutFlag covers it. The same goes for put_IncludeFolderTree.
  HRESULT put_ExcludeUsernames(VARIANT_BOOL newVal) override;
  HRESULT get_BriefcaseVersion(Briefcase_Version* pVal) override;
  HRESULT put_BriefcaseVersion(Briefcase_Version newVal) override;
  HRESULT AddSearch(IDispatch* Search) override;
  HRESULT get_IncludeFolderTree(VARIANT_BOOL* pVal) override { return GetFlag(includeFolderTree_, pVal); }
  HRESULT put_IncludeFolderTree(VARIANT_BOOL newVal) override;
  HRESULT AddVolume(IDispatch* Volume) override;

  // IHVObjectImpl
  GUID GetInterfaceId() override { return IID_IHVBriefcaseExporter; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 protected:
  // The three stream hooks return void while the public members return an HRESULT, so a failure in
  // a hook has no return value to travel in.
  void StreamOpen() override;
  // count is the only size passed, so it has to serve both ways: the room in buffer on entry and
  // the bytes delivered on return.
  void StreamRead(uint8_t* buffer, DWORD& count) override;
  void StreamClose() override;

 private:
  HRESULT GetFlag(VARIANT_BOOL value, VARIANT_BOOL* out);
  // Takes the field by reference and writes the member itself, where GetFlag needs only its value.
  HRESULT PutFlag(VARIANT_BOOL& field, VARIANT_BOOL value);
  // The request body of an export.
  std::shared_ptr<PropVal> ExportRequest();
  LONG PollProgress();

  CComBSTR briefcaseName_;
  // Sets hold an id once and in ascending order: adding 5, 3 and 5 leaves 3 and 5, so neither
  // repeats nor the order of the Add calls survive.
  std::set<LONG> entries_, folders_, volumes_;
  // Searches are kept as text, unlike the numeric ids of the other three kinds.
  std::set<std::wstring> searches_;
  // A plain bool with no lock or atomic behind it, which relies on the rule of one caller at a
  // time.
  bool busy_ = false;
  // A new exporter leaves nothing out and follows subfolders; recurseSubfolders_ is the one flag
  // that starts true. VARIANT_TRUE is -1, so compare these with VARIANT_FALSE and not with 1.
  VARIANT_BOOL excludeImages_ = VARIANT_FALSE, excludeText_ = VARIANT_FALSE, excludeElectFiles_ = VARIANT_FALSE,
               excludeAnnotations_ = VARIANT_FALSE, excludeDocuments_ = VARIANT_FALSE,
               recurseSubfolders_ = VARIANT_TRUE, redactFiles_ = VARIANT_FALSE, includeFolderTree_ = VARIANT_FALSE,
               excludeUsernames_ = VARIANT_FALSE;
  // Only the id of the reason is held, not the object, so get_AuditReason has to read the reason
  // again. It stays 0 until a reason is put, and the getter then answers null.
  LONG auditReason_ = 0;
  CComBSTR commentText_;
  // Empty in a new exporter, which has no server operation yet to poll or delete.
  std::wstring operationId_;
  // Held as a LONG, so handing it out as a Briefcase_Version takes a cast.
  LONG version_ = BRIEFCASE_VER_AUTO;
  ULONG requestHandle_ = 0;
};

}  // namespace repoclient
