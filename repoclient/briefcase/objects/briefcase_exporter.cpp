/*
 * Collects entries, folders, searches and volumes together with export options, turns them into
 * one request tree and streams the server's reply back in pieces. ExportRequest builds the tree
 * from the collected ids and flags; StreamOpen sends it, StreamRead passes on the body, and
 * StreamClose ends the request and polls the operation once. StreamOpen sets busy_ and StreamClose
 * clears it, and the setters that test it refuse changes in between. The operation id read in
 * StreamOpen outlives the stream: PollProgress needs it, and Dispose uses it to delete the
 * operation on the server.
 */
#include "briefcase/briefcase_exporter.h"

#include "briefcase/briefcase_operation.h"
#include "wire/com_errors.h"
#include "wire/http_url.h"
#include "wire/prop_kinds.h"
#include "protocol/self_dispatch.h"
#include "wire/trace.h"
#include "server/audit_factory.h"
#include "winbase.h"

namespace repoclient {

namespace {

constexpr ULONG kExportBriefcase = 210069;
constexpr ULONG kExportVersion = 100742;
constexpr ULONG kBriefcaseName = 210088;
constexpr ULONG kIncludeImages = 100236;
constexpr ULONG kIncludeText = 100237;
constexpr ULONG kIncludeElectFiles = 100238;
constexpr ULONG kIncludeAnnotations = 100239;
constexpr ULONG kIncludeDocuments = 210179;
constexpr ULONG kRedactFiles = 100242;
constexpr ULONG kIncludeHierarchy = 210068;
constexpr ULONG kIncludeUsernames = 210089;
constexpr ULONG kId = 10009;
constexpr ULONG kCommentText = 100170;
constexpr ULONG kAuditEventType = 100200;
constexpr ULONG kEntries = 210070;
constexpr ULONG kEntry = 100505;
constexpr ULONG kEntryUri = 210071;
constexpr ULONG kRecursion = 210072;
constexpr ULONG kSearchResult = 210313;
constexpr ULONG kSearchOpId = 210312;
constexpr ULONG kVolume = 100501;
constexpr ULONG kVolumeId = 210324;
// The ids above name records; this one is a value, sent under kAuditEventType.
constexpr ULONG kAuditEventExportDocument = 32;

// A null text becomes an empty one, so an unset name or comment still yields a record.
// SysAllocString returns a string even for empty text, so a null copy means that memory ran out.
PropVal Text(ULONG id, const wchar_t* text) {
  CComBSTR copy(text == nullptr ? L"" : text);
  if (copy.m_str == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  return PropVal(id, copy);
}

PropVal Bool(ULONG id, bool value) {
  PropVal v(id, kKindBool);
  v.SetBool(value ? VARIANT_TRUE : VARIANT_FALSE);
  return v;
}

// VT_UI4 is also written through lVal: the members of a VARIANT share storage, so a non-negative
// number reads the same through ulVal.
PropVal Number(ULONG id, USHORT kind, VARTYPE vt, LONG value) {
  PropVal v(id, kind);
  v.value.vt = vt;
  v.value.lVal = value;
  return v;
}

// Entries and folders are both addressed by entry path: id 42 becomes /+HV/entry/42. Without
// recursion the depth is 1 here, while a search in ExportRequest gets 0.
PropVal EntryItem(LONG id, bool recurse) {
  PropVal entry(kEntry, kKindElement);
  entry.AddChild(PropVal(kEntryUri, HttpUrlHvso((L"/+HV/entry/" + std::to_wstring(id)).c_str())));
  entry.AddChild(Text(kRecursion, recurse ? L"infinity" : L"1"));
  return entry;
}

}  // namespace

CHVBriefcaseExporter::CHVBriefcaseExporter() { TraceA("CHVBriefcaseExporter::CHVBriefcaseExporter"); }

CHVBriefcaseExporter::~CHVBriefcaseExporter() {
  TraceA("CHVBriefcaseExporter::~CHVBriefcaseExporter");
  Dispose();
}

CComPtr<IDispatch> CHVBriefcaseExporter::GetSelfDispatch() {
  return SelfDispatch(static_cast<IHVBriefcaseExporter*>(this));
}

CComPtr<IDispatch> CHVBriefcaseExporter::CreateForDispatch(IHVObjectImpl& repository) {
  CComObject<CHVBriefcaseExporter>* object = nullptr;
  ThrowIfFailed(CComObject<CHVBriefcaseExporter>::CreateInstance(&object));
  // CreateInstance hands out an object whose reference count is zero, so this pointer must take
  // the first reference before anything can throw. If InheritConnection fails, releasing the
  // pointer destroys the object.
  CComPtr<IDispatch> dispatch = object->GetSelfDispatch();
  object->InheritConnection(repository);
  return dispatch;
}

HRESULT CHVBriefcaseExporter::GetFlag(VARIANT_BOOL value, VARIANT_BOOL* out) {
  if (out == nullptr) return E_POINTER;
  *out = value;
  return S_OK;
}

HRESULT CHVBriefcaseExporter::PutFlag(VARIANT_BOOL& field, VARIANT_BOOL value) {
  // busy_ is tested before the write, so a refused change leaves the field as it was.
  return GuardComMethod(IID_IHVBriefcaseExporter, [&]() -> HRESULT {
    if (busy_) throw kHrBriefcaseBusy;
    field = value;
    return S_OK;
  });
}

HRESULT CHVBriefcaseExporter::put_ExcludeUsernames(VARIANT_BOOL newVal) { return PutFlag(excludeUsernames_, newVal); }
HRESULT CHVBriefcaseExporter::put_IncludeFolderTree(VARIANT_BOOL newVal) { return PutFlag(includeFolderTree_, newVal); }

HRESULT CHVBriefcaseExporter::get_BriefcaseName(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return briefcaseName_.CopyTo(pVal);
}

HRESULT CHVBriefcaseExporter::put_BriefcaseName(BSTR newVal) {
  return GuardComMethod(IID_IHVBriefcaseExporter, [&]() -> HRESULT {
    if (busy_) throw kHrBriefcaseBusy;
    briefcaseName_ = newVal;
    return S_OK;
  });
}

HRESULT CHVBriefcaseExporter::get_CommentText(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return commentText_.CopyTo(pVal);
}

HRESULT CHVBriefcaseExporter::put_CommentText(BSTR newVal) {
  return GuardComMethod(IID_IHVBriefcaseExporter, [&]() -> HRESULT {
    if (busy_) throw kHrBriefcaseBusy;
    commentText_ = newVal;
    return S_OK;
  });
}

HRESULT CHVBriefcaseExporter::get_BriefcaseVersion(Briefcase_Version* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = static_cast<Briefcase_Version>(version_);
  return S_OK;
}

HRESULT CHVBriefcaseExporter::put_BriefcaseVersion(Briefcase_Version newVal) {
  return GuardComMethod(IID_IHVBriefcaseExporter, [&]() -> HRESULT {
    if (busy_) throw kHrBriefcaseBusy;
    version_ = newVal;
    return S_OK;
  });
}

// The library has no audit-reason objects: no argument is one, so the
// reason stays none.
HRESULT CHVBriefcaseExporter::get_AuditReason(IDispatch** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  // Zero stands for no reason and is answered with success and a null object, without asking the
  // server.
  if (auditReason_ == 0) return S_OK;
  return GuardComMethod(IID_IHVBriefcaseExporter, [&]() -> HRESULT {
    // The reason, read anew from the server.
    if (AuditMakers().reasonById == nullptr) return E_NOTIMPL;
    *pVal = AuditMakers().reasonById(*this, auditReason_).Detach();
    return S_OK;
  });
}

HRESULT CHVBriefcaseExporter::put_AuditReason(IDispatch* newVal) {
  return GuardComMethod(IID_IHVBriefcaseExporter, [&]() -> HRESULT {
    // Only the id is kept, not the object. A null argument, or one without IHVAuditReason, leaves
    // id at 0 and so clears an earlier reason; a failing get_ID throws before the stored id
    // changes.
    CComQIPtr<IHVAuditReason> reason(newVal);
    LONG id = 0;
    if (reason) {
      HRESULT hr = reason->get_ID(&id);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    }
    auditReason_ = id;
    return S_OK;
  });
}

HRESULT CHVBriefcaseExporter::AddEntry(IDispatch* Entry) {
  TraceA("CHVBriefcaseExporter::AddEntry");
  return GuardComMethod(IID_IHVBriefcaseExporter, [&]() -> HRESULT {
    CComQIPtr<IHVEntry> entry(Entry);
    // Null or an object of another kind is passed over with success, not reported as an error.
    // AddFolder, AddSearch and AddVolume do the same.
    if (!entry) return S_OK;
    LONG id = 0;
    HRESULT hr = entry->get_ID(&id);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    entries_.insert(id);
    return S_OK;
  });
}

HRESULT CHVBriefcaseExporter::AddFolder(IDispatch* Folder) {
  TraceA("CHVBriefcaseExporter::AddFolder");
  return GuardComMethod(IID_IHVBriefcaseExporter, [&]() -> HRESULT {
    CComQIPtr<IHVFolder> folder(Folder);
    if (!folder) return S_OK;
    LONG id = 0;
    // A folder is recorded by its entry id, because EntryItem puts that id into an entry path.
    HRESULT hr = CComQIPtr<IHVEntry>(folder)->get_ID(&id);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    folders_.insert(id);
    return S_OK;
  });
}

HRESULT CHVBriefcaseExporter::AddSearch(IDispatch* Search) {
  TraceA("CHVBriefcaseExporter::AddSearch");
  return GuardComMethod(IID_IHVBriefcaseExporter, [&]() -> HRESULT {
    if (busy_) throw kHrBriefcaseBusy;
    CComQIPtr<IHVSearch> search(Search);
    if (!search) return S_OK;
    CComBSTR uuid;
    HRESULT hr = search->get_UUID(&uuid);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    // A search without a UUID could not be named in the request, so it is skipped while the call
    // still succeeds. AddVolume treats an id of 0 the same way.
    if (uuid.Length() > 0) searches_.emplace(uuid.m_str, uuid.Length());
    return S_OK;
  });
}

HRESULT CHVBriefcaseExporter::AddVolume(IDispatch* Volume) {
  TraceA("CHVBriefcaseExporter::AddVolume");
  return GuardComMethod(IID_IHVBriefcaseExporter, [&]() -> HRESULT {
    if (busy_) throw kHrBriefcaseBusy;
    CComQIPtr<IHVVolume> volume(Volume);
    if (!volume) return S_OK;
    LONG id = 0;
    HRESULT hr = volume->get_ID(&id);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    if (id != 0) volumes_.insert(id);
    return S_OK;
  });
}

std::shared_ptr<PropVal> CHVBriefcaseExporter::ExportRequest() {
  auto body = std::make_shared<PropVal>(kExportBriefcase, kKindElement);
  // A version other than the two tested here is sent as 8.0.
  const wchar_t* version = version_ == BRIEFCASE_VER_70 ? L"7.0" : version_ == BRIEFCASE_VER_72 ? L"7.2" : L"8.0";
  body->AddChild(Text(kExportVersion, version));
  body->AddChild(Text(kBriefcaseName, briefcaseName_));
  // The fields say what to leave out and the records say what to include, so the exclude flags are
  // inverted: VARIANT_TRUE in excludeImages_ sends false.
  body->AddChild(Bool(kIncludeImages, excludeImages_ == 0));
  body->AddChild(Bool(kIncludeText, excludeText_ == 0));
  body->AddChild(Bool(kIncludeElectFiles, excludeElectFiles_ == 0));
  body->AddChild(Bool(kIncludeAnnotations, excludeAnnotations_ == 0));
  body->AddChild(Bool(kIncludeDocuments, excludeDocuments_ == 0));
  // This flag and includeFolderTree_ already have the sense of their records, so the stored
  // VARIANT_BOOL goes in without the inversion used above.
  PropVal redact(kRedactFiles, kKindBool);
  redact.value.vt = VT_BOOL;
  redact.value.boolVal = redactFiles_;
  body->AddChild(std::move(redact));
  PropVal hierarchy(kIncludeHierarchy, kKindBool);
  hierarchy.value.vt = VT_BOOL;
  hierarchy.value.boolVal = includeFolderTree_;
  body->AddChild(std::move(hierarchy));
  body->AddChild(Bool(kIncludeUsernames, excludeUsernames_ == 0));
  // The record is sent even when no reason is set; its value is then 0.
  body->AddChild(Number(kId, kKindI4, VT_I4, auditReason_));
  body->AddChild(Text(kCommentText, commentText_));
  body->AddChild(Number(kAuditEventType, kKindUI4, VT_UI4, kAuditEventExportDocument));
  PropVal entries(kEntries, kKindElement);
  const bool recurse = recurseSubfolders_ != 0;
  for (LONG id : entries_) entries.AddChild(EntryItem(id, recurse));
  for (LONG id : folders_) entries.AddChild(EntryItem(id, recurse));
  for (const std::wstring& uuid : searches_) {
    PropVal search(kSearchResult, kKindElement);
    search.AddChild(Text(kSearchOpId, uuid.c_str()));
    search.AddChild(Text(kRecursion, recurse ? L"infinity" : L"0"));
    entries.AddChild(std::move(search));
  }
  // Volumes ignore recurseSubfolders_: their depth is 0 either way, unlike that of entries,
  // folders and searches.
  for (LONG id : volumes_) {
    PropVal volume(kVolume, kKindElement);
    volume.AddChild(Number(kVolumeId, kKindI4, VT_I4, id));
    volume.AddChild(Text(kRecursion, L"0"));
    entries.AddChild(std::move(volume));
  }
  body->AddChild(std::move(entries));
  return body;
}

void CHVBriefcaseExporter::StreamOpen() {
  CComPtr<IHVSession> session = GetSession(false);
  PropVal::List headers;
  RequestContext context;
  context.tree = ExportRequest();
  USHORT status = 0;
  ULONG handle = 0;
  session->BeginRequest(L"XHVBEXPORT", HttpUrlHvso(L"/+HV/briefcase"), headers, status, handle, 0, &context);
  // requestHandle_, operationId_ and busy_ are set only once the request is open and its operation
  // id has been read, so a failure at either step leaves them as they were.
  std::wstring id;
  try {
    id = briefcase_operation::OperationIdOf(headers);
  } catch (...) {
    // The request is open but its handle is not stored yet, so StreamClose could not end it later;
    // it has to be ended here. An error from EndRequest is dropped so that the caller gets the
    // first one, rethrown below.
    PropVal::List ignored;
    RequestContext ended;
    try {
      session->EndRequest(handle, ignored, ended);
    } catch (...) {
      // The reply is refused already.
    }
    throw;
  }
  requestHandle_ = handle;
  operationId_ = std::move(id);
  busy_ = true;
}

void CHVBriefcaseExporter::StreamRead(uint8_t* buffer, DWORD& count) {
  // count goes in as the room in the buffer and comes back as the number of bytes received. A
  // number above the one asked for cannot be valid, so the reply is refused.
  const DWORD asked = count;
  GetSession(false)->ReadData(requestHandle_, buffer, count);
  if (count > asked) throw kHrBadResponse;
}

void CHVBriefcaseExporter::StreamClose() {
  if (requestHandle_ == 0) return;
  ULONG handle = requestHandle_;
  // Cleared before EndRequest, which may throw: a second call then returns at once instead of
  // ending the same handle again. operationId_ stays, for later progress queries and for Dispose.
  requestHandle_ = 0;
  busy_ = false;
  PropVal::List headers;
  RequestContext context;
  GetSession(false)->EndRequest(handle, headers, context);
  PollProgress();
}

LONG CHVBriefcaseExporter::PollProgress() {
  if (operationId_.empty()) throw Hr(0x80040367u);
  // Spaces out the requests of a caller that asks in a loop. StreamClose polls too, so closing
  // also takes this pause.
  Sleep(100);
  return briefcase_operation::Poll(*GetSession(false), operationId_);
}

HRESULT CHVBriefcaseExporter::GetProgress(LONG* pVal) {
  TraceA("CHVBriefcaseExporter::GetProgress");
  if (pVal == nullptr) return E_POINTER;
  return GuardComMethod(IID_IHVBriefcaseExporter, [&]() -> HRESULT {
    *pVal = PollProgress();
    return S_OK;
  });
}

HRESULT CHVBriefcaseExporter::Dispose() {
  TraceA("CHVBriefcaseExporter::Dispose");
  return GuardComMethod(IID_IHVBriefcaseExporter, [&]() -> HRESULT {
    // The stream is closed before its operation is deleted, and the result is ignored so that a
    // failed close does not keep the DELETE from being sent.
    if (busy_) {
      HRESULT hr = Close();
      (void)hr;
    }
    if (operationId_.empty()) return S_OK;
    std::wstring path = L"/+HV/op/" + operationId_;
    // Cleared before the request goes out, so a repeated Dispose, such as the destructor's after
    // an explicit call, sends no second DELETE even if this one fails.
    operationId_.clear();
    GetSession(false)->Send(L"DELETE", path.c_str());
    return S_OK;
  });
}

OBJECT_ENTRY_AUTO(CLSID_HVBriefcaseExporter, CHVBriefcaseExporter)

}  // namespace repoclient
