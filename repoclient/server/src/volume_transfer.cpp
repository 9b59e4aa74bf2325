// The volume's long-running operations: export to a folder of the server,
// attach from such a folder, their progress polls and their cancelling.
//
// An operation runs on the server under the id its start request returned;
// each progress call is one poll.  The polls are bounded: an operation that
// reports the same unfinished percent for VolumeProgressPacing()
// .maxUnchangedPolls polls in a row, or a percent outside 0..100, does not
// keep its caller polling for ever (see PollProgress).
#include <thread>

#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "protocol/object_helpers.h"
#include "wire/path_names.h"
#include "protocol/reply_status.h"
#include "wire/trace.h"
#include "server/volume_object.h"

namespace repoclient {

using namespace volume_ids;

namespace {

constexpr ULONG kImportPath = 100729;
constexpr ULONG kOnFolderConflict = 100728;
constexpr ULONG kOnDocumentConflict = 100727;
constexpr ULONG kIndexOptions = 100264;
constexpr ULONG kMatchTemplateNames = 100126;
constexpr ULONG kPropMap = 100736;
constexpr ULONG kPropSetMap = 100737;
constexpr ULONG kExportVol = 100724;
constexpr ULONG kExportPath = 100718;
constexpr ULONG kCopyFiles = 100723;
constexpr ULONG kExportVersion = 100742;
constexpr ULONG kOpInfo = 100726;
constexpr ULONG kOpId = 100720;
constexpr ULONG kOpStatus = 100719;
constexpr ULONG kErrorCode = 100722;
constexpr ULONG kPercent = 100721;

// A null text becomes an empty string, so the child still goes out with a VT_BSTR value instead of
// a null one.
PropVal Text(ULONG id, const wchar_t* text) {
  PropVal value(id, static_cast<USHORT>(VT_BSTR));
  value.SetString(text == nullptr ? L"" : text);
  return value;
}

// The address of a running operation: the id is the server's text and
// goes in as one path segment, whatever it holds ("/", "?", "..").
HttpUrlHvso OperationUrl(const wchar_t* base, const CComBSTR& operation) {
  HttpUrlHvso url(base);
  url.AppendSegment(std::wstring_view(operation.m_str, operation.Length()));
  return url;
}

// The operation id of a start reply (HV:opinfo holding HV:opid).
CComBSTR OperationId(const std::shared_ptr<PropVal>& reply) {
  // A reply with no tree, or with another root element, is treated as malformed rather than as an
  // operation without an id.
  if (!reply || reply->id != kOpInfo) throw kHrBadResponse;
  size_t at = 0;
  if (!reply->FindChild(kOpId, &at)) throw kHrBadResponse;
  const VARIANT& value = (*reply->children)[at].value;
  CComBSTR id;
  if (value.vt == VT_BSTR) {
    // The id may arrive as text or as another variant type. A VT_I4 of 42 is converted to "42"
    // below, because the id is later used as text in a URL.
    id = value.bstrVal;
  } else {
    CComVariant text;
    ThrowIfFailed(VariantChangeType(&text, &value, 0, VT_BSTR));
    id = text.bstrVal;
  }
  if (id.m_str == nullptr) throw E_OUTOFMEMORY;
  return id;
}

// Turns the conflict option into the letter the server expects. An option that is not listed
// throws E_INVALIDARG, which Attach meets while it is still recording changes, before
// attachPending_ is set.
const wchar_t* FolderConflictCode(LONG option) {
  switch (option) {
    case FOLDER_CONFLICT_MERGE: return L"M";
    case FOLDER_CONFLICT_NEWNAME: return L"U";
    default: throw E_INVALIDARG;
  }
}

const wchar_t* DocumentConflictCode(LONG option) {
  switch (option) {
    case DOCUMENT_CONFLICT_FAIL: return L"F";
    case DOCUMENT_CONFLICT_OVERWRITE: return L"O";
    case DOCUMENT_CONFLICT_SKIP_EXISTING: return L"S";
    case DOCUMENT_CONFLICT_NEWNAME: return L"U";
    default: throw E_INVALIDARG;
  }
}

// Accepts the enum constant and the plain version number alike, so EXPORT_VERSION_7 and 7 both
// give "7". Other values throw.
const wchar_t* ExportVersionText(LONG version) {
  switch (version) {
    case EXPORT_VERSION_8: case 8: return L"8";
    case EXPORT_VERSION_7: case 7: return L"7";
    case EXPORT_VERSION_6: case 6: return L"6";
    default: throw E_INVALIDARG;
  }
}

// The mapping lists of an attach from a volume definition object.  The
// definitions of its fields and templates are matched by the template
// subsystem's definition objects; an entry that answers none of their
// interfaces is skipped, so the lists hold what those objects match.
void AddDefinitionMappings(IDispatch* definition, BSTR exportPath, PropVal& body) {
  CComQIPtr<IHVVolumeDefinition> typed(definition);
  if (!typed) throw kHrBadVolumeDefinition;
  CComBSTR path;
  ThrowIfFailed(typed->get_Path(&path));
  // The definition may hold a null path where the caller passes an empty one, or the other way
  // round. Both count as the same empty path, so the comparison is skipped for them.
  bool bothEmpty = path.Length() == 0 && SysStringLen(exportPath) == 0;
  if (!bothEmpty && !CompareBstr(path.m_str == nullptr ? L"" : path.m_str, exportPath)) throw kHrVolumePathsDiffer;
  PropVal fieldMap(kPropMap, static_cast<USHORT>(1));
  PropVal templateMap(kPropSetMap, static_cast<USHORT>(1));
  LONG fields = 0, templates = 0;
  ThrowIfFailed(typed->get_FieldCount(&fields));
  for (LONG i = 1; i <= fields; ++i) {
    CComPtr<IDispatch> field;
    ThrowIfFailed(typed->get_Field(i, &field));
  }
  ThrowIfFailed(typed->get_TemplateCount(&templates));
  for (LONG i = 1; i <= templates; ++i) {
    CComPtr<IDispatch> entry;
    ThrowIfFailed(typed->get_Template(i, &entry));
  }
  body.AddChild(fieldMap);
  body.AddChild(templateMap);
}

}  // namespace

// Collects the arguments as recorded property changes on this object, turns those changes into the
// request body and starts the operation on the server. The call returns as soon as the server has
// given an operation id; the outcome is learned through GetAttachProgress.
HRESULT CHVVolume::Attach(IDispatch* Database, BSTR Name, BSTR ParentFolderForVolume, BSTR ExportPath,
                          VARIANT_BOOL MatchTemplateNames, Folder_Conflict_Action FolderConflictOption,
                          Document_Conflict_Action DocumentConflictOption, LONG IndexOption,
                          IDispatch* VolumeDefinition) {
  TraceA("CHVVolume::Attach");
  return GuardComMethod(IID_IHVVolume, [&]() -> HRESULT {
    // An object that already stands for a volume on the server cannot be attached again.
    if (HasServerObject()) throw kHrAlreadyExists;
    // Checked before put_Connection, so a refused path leaves the object without a new connection
    // or recorded changes.
    if (ExportPath == nullptr || !IsUncOrRelativePath(ExportPath)) throw kHrInvalidVolumePath;
    ThrowIfFailed(put_Connection(Database));
    // The parent folder is optional: with a null or empty one no import path is recorded by this
    // call.
    if (SysStringLen(ParentFolderForVolume) > 0)
      ThrowIfFailed(RecordStringChange(kImportPath, SwapPathSeparators(ParentFolderForVolume).c_str()));
    ThrowIfFailed(RecordStringChange(kAttachPath, ExportPath));
    ThrowIfFailed(RecordStringChange(kOnFolderConflict, FolderConflictCode(FolderConflictOption)));
    ThrowIfFailed(RecordStringChange(kOnDocumentConflict, DocumentConflictCode(DocumentConflictOption)));
    // Must run before flags_ is recorded on the next line, or the request would carry the flags as
    // they were before the decision.
    DecideStorageFlags();
    ThrowIfFailed(RecordULongProperty(kFlags, flags_));
    ThrowIfFailed(RecordULongProperty(kIndexOptions, static_cast<ULONG>(IndexOption)));
    PropVal match(kMatchTemplateNames, static_cast<USHORT>(VT_BOOL));
    // Callers may pass 1 for true. It is normalised to VARIANT_TRUE, which is -1.
    match.SetBool(MatchTemplateNames != VARIANT_FALSE ? VARIANT_TRUE : VARIANT_FALSE);
    ThrowIfFailed(RecordPropValChange(kMatchTemplateNames, match));
    attachPending_ = true;
    // Kept so the old name can come back, both when the start request fails below and when a later
    // poll ends the attach as failed.
    nameBeforeAttach_ = name_;
    CComBSTR name(Name == nullptr ? L"" : Name);
    ThrowIfFailed(SetBstrProperty(&name_.m_str, name, kName, true));

    ListPtr first, second;
    BuildChangeList(first, second);
    auto body = std::make_shared<PropVal>(kVolume, static_cast<USHORT>(1));
    // The list is copied, so mappings added to the body do not end up in the list that
    // BuildChangeList returned.
    if (second) body->children = std::make_shared<PropVal::List>(*second);
    try {
      if (VolumeDefinition != nullptr) AddDefinitionMappings(VolumeDefinition, ExportPath, *body);
      HttpUrlHvso url(L"/+HV/vol");
      // The name is appended as one segment, for the same reason as the operation id in
      // OperationUrl.
      url.AppendSegment(std::wstring_view(name.m_str, name.Length()));
      PropVal::List headers;
      RequestContext context;
      // The tree carries the request body out and the reply back: OperationId reads the same field
      // after the send.
      context.tree = body;
      GetSession(false)->SendRequest(L"XVOLATTACH", url, headers, context, 0);
      attachOperationId_ = OperationId(context.tree);
    } catch (...) {
      // No operation runs on the server: the object is new again and can
      // attach again (its recorded changes stay).
      attachPending_ = false;
      name_ = nameBeforeAttach_;
      throw;
    }
    // No valid percent equals -1, so a first poll that reports 0 counts as progress and not as an
    // unchanged poll.
    lastAttachPercent_ = -1;
    unchangedAttachPolls_ = 0;
    ClearPropertyCache();
    return S_OK;
  });
}

// Starts an export and returns once the server has given its operation id. GetExportProgress then
// has to be polled, since that is where the id is cleared again.
HRESULT CHVVolume::Export(BSTR ExportPath, VARIANT_BOOL CopyFiles, Export_Version ExportVersion) {
  TraceA("CHVVolume::Export");
  return GuardComMethod(IID_IHVVolume, [&]() -> HRESULT {
    // Resolved first, so an unknown version is refused before the object's state is looked at or a
    // request is sent.
    const wchar_t* version = ExportVersionText(ExportVersion);
    RequireSettledServerObject();
    // One export at a time for each object. The id goes away when a poll sees 100 percent, a
    // negative error code or too many unchanged polls; CancelExport leaves it in place.
    if (exportOperationId_.Length() > 0) throw kHrExportRunning;
    if (ExportPath == nullptr || !IsUncOrRelativePath(ExportPath)) throw kHrInvalidVolumePath;
    auto body = std::make_shared<PropVal>(kExportVol, static_cast<USHORT>(1));
    body->AddChild(Text(kExportPath, ExportPath));
    PropVal copy(kCopyFiles, static_cast<USHORT>(VT_BOOL));
    copy.SetBool(CopyFiles != VARIANT_FALSE ? VARIANT_TRUE : VARIANT_FALSE);
    body->AddChild(copy);
    body->AddChild(Text(kExportVersion, version));
    PropVal::List headers;
    RequestContext context;
    context.tree = body;
    GetSession(false)->SendRequest(L"XVOLEXPORT", GetObjectUrl(), headers, context, 0);
    // If the reply holds no usable id, this throws before the assignment, and the object stays
    // free to start another export.
    exportOperationId_ = OperationId(context.tree);
    lastExportPercent_ = -1;
    unchangedExportPolls_ = 0;
    return S_OK;
  });
}

// One poll, shared by attach and export. It waits, asks for the status and updates the counters of
// the operation it was given. *result is written just on success, so a caller must not read it
// after a failure.
HRESULT CHVVolume::PollProgress(CComBSTR& operation, HRESULT notRunning, LONG* result, const char* trace) {
  TraceA("%s", trace);
  if (result == nullptr) return E_POINTER;
  return GuardComMethod(IID_IHVVolume, [&]() -> HRESULT {
    if (!HasServerObject()) throw kHrNotIdentified;
    if (operation.Length() == 0) throw notRunning;
    // The kind of operation is told by the address, not the text. Callers have to pass the member
    // itself, because a copy of the attach id would be handled as an export.
    bool attach = &operation == &attachOperationId_;
    LONG& last = attach ? lastAttachPercent_ : lastExportPercent_;
    int& unchanged = attach ? unchangedAttachPolls_ : unchangedExportPolls_;
    // The end of an operation on the client side; a failed attach leaves
    // no volume to wait for.
    auto finish = [&](bool failed) {
      operation.Empty();
      last = -1;
      unchanged = 0;
      // An attach that reached 100 percent keeps its pending flag and its new name here; a failed
      // one gets both put back.
      if (attach && failed) {
        attachPending_ = false;
        name_ = nameBeforeAttach_;
      }
    };
    ProgressPacing& pacing = VolumeProgressPacing();
    // The wait comes before the request, so a caller can poll in a plain loop without flooding the
    // server. A sleep function set in the pacing replaces the real wait.
    if (pacing.sleep) {
      pacing.sleep(std::chrono::milliseconds(100));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    PropVal::List headers;
    RequestContext context;
    // If the request or the reading of its reply throws, the id and the counters stay as they
    // were, and the caller can poll the same operation again.
    GetSession(false)->SendRequest(L"GET", OperationUrl(L"/+HV/op", operation), headers, context, 0);
    if (!context.tree || context.tree->id != kOpStatus) throw kHrBadResponse;
    LONG code = RequiredChildLong(*context.tree, kErrorCode);
    LONG percent = RequiredChildLong(*context.tree, kPercent);
    // Tested before the percent range, so a failed operation reports its own error even when its
    // percent makes no sense.
    if (code < 0) {
      finish(true);
      throw static_cast<HRESULT>(code);
    }
    if (percent < 0 || percent > 100) throw kHrBadResponse;
    if (percent == 100) {
      // The id is cleared at 100, so this poll returns 100 and the next one reports that nothing
      // is running.
      finish(false);
    } else if (percent == last) {
      // With a limit of 3, the replies 40, 40, 40, 40 go as follows: the first stores 40, the next
      // two raise the count to 1 and 2, and the fourth reaches 3 and ends the operation here. A
      // stalled attach is undone like a failed one.
      if (++unchanged >= pacing.maxUnchangedPolls) {
        finish(true);
        throw kHrNoResponse;
      }
    } else {
      // A percent that differs from the last one restarts the count, even if it went down.
      last = percent;
      unchanged = 0;
    }
    *result = percent;
    return S_OK;
  });
}

HRESULT CHVVolume::GetAttachProgress(LONG* pVal) {
  return PollProgress(attachOperationId_, kHrAttachNotRunning, pVal, "CHVVolume::GetAttachProgress");
}

HRESULT CHVVolume::GetExportProgress(LONG* pVal) {
  return PollProgress(exportOperationId_, kHrExportNotRunning, pVal, "CHVVolume::GetExportProgress");
}

HRESULT CHVVolume::CancelOperation(CComBSTR& operation, HRESULT notRunning, const char* trace) {
  TraceA("%s", trace);
  return GuardComMethod(IID_IHVVolume, [&]() -> HRESULT {
    if (!HasServerObject()) throw kHrNotIdentified;
    if (operation.Length() == 0) throw notRunning;
    PropVal::List headers;
    RequestContext context;
    GetSession(false)->SendRequest(L"POST", OperationUrl(L"/+HV/cancelop", operation), headers, context, 0);
    // The id and counters are not touched: a successful cancel request does not end the operation
    // on the client side. That is left to a later PollProgress.
    return S_OK;
  });
}

HRESULT CHVVolume::CancelAttach() {
  return CancelOperation(attachOperationId_, kHrAttachNotRunning, "CHVVolume::CancelAttach");
}

HRESULT CHVVolume::CancelExport() {
  return CancelOperation(exportOperationId_, kHrExportNotRunning, "CHVVolume::CancelExport");
}

}  // namespace repoclient
