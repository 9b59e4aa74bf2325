// The repository object's administration members: the index objects, the
// extension list, reindexing, exported-volume checks, the audit-log
// requests and exports, the server's drive and folder listing, the SQL
// description and the options object.  Each checks the repository's
// session (0x80040304 without one) before it sends or makes anything.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "hvutf8.h"
#include "wire/com_errors.h"
#include "wire/date_text.h"
#include "wire/error_codes.h"
#include "wire/multistatus.h"
#include "protocol/object_helpers.h"
#include "protocol/session_process.h"
#include "wire/trace.h"
#include "server/admin_members.h"
#include "server/database.h"
#include "server/extension_collection.h"
#include "server/index_settings.h"
#include "server/options.h"
#include "server/sql_info.h"
#include "server/stop_words.h"
#include "server/volume_members.h"
#include "winbase.h"

namespace repoclient {

namespace {
constexpr ULONG kList = 100332;        // HV:col
constexpr ULONG kName = 10001;         // HV:name
constexpr ULONG kFolderPath = 210325;  // HV:folderpath
constexpr ULONG kDirFilter = 210329;   // HV:dirfilter
constexpr ULONG kAttachPath = 100725;  // HV:attachpath
constexpr ULONG kVolumeInfo = 100731;  // HV:volinfo
constexpr ULONG kAuditLog = 100513;    // HV:auditlog
constexpr ULONG kIsIndexedHeader = 200073;  // X-HV-IsIndexed
// The one server code that ValidateExportedVolumePath turns into an answer of false instead of a
// failure.
constexpr HRESULT kHrVolumeNotFound = Hr(0xC004232Eu);
// Covers the local side of a download: DownloadToFile throws it when the partial file cannot be
// opened, written, closed or renamed.
constexpr HRESULT kHrFileWrite = Hr(0x80040488u);

// The frame of a member without a result: trace, session check, body.
template <class Body>
HRESULT AdminAction(CHVDatabase& repository, const char* trace, Body&& body) {
  TraceA("%s", trace);
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    // The test comes before the body runs, so a body can take its session by reference and builds
    // no request without one.
    if (!repository.GetSession(true)) throw kHrNotIdentified;
    body(*repository.GetSession(false));
    return S_OK;
  });
}

// A null BSTR has length 0, so it gives an empty string and the loop never touches the pointer.
std::string Utf8Path(BSTR path) {
  std::string out;
  for (UINT i = 0; i < SysStringLen(path); ++i) hv::AppendUtf8(out, static_cast<uint32_t>(path[i]));
  return out;
}

// The listing reply: an HV:col whose every child names itself in HV:name.
SAFEARRAY* NamesOf(const std::shared_ptr<PropVal>& reply) {
  // No tree, or a tree with another root, is a bad response. An HV:col without children is a valid
  // listing with no names in it.
  if (!reply || reply->id != kList) throw kHrBadResponse;
  std::vector<std::wstring> names;
  if (reply->children) {
    for (const PropVal& child : *reply->children) {
      size_t at = 0;
      const PropVal* name = nullptr;
      // The name may come as a child element or as a property, and the child wins when both are
      // there. The index in at belongs to whichever list the successful search went through.
      if (child.FindChild(kName, &at)) name = &(*child.children)[at];
      else if (child.FindProperty(kName, &at)) name = &(*child.properties)[at];
      // One entry without a text name rejects the whole listing, so the caller does not get a
      // shortened list that looks complete.
      if (name == nullptr || name->value.vt != VT_BSTR) throw kHrBadResponse;
      // A BSTR may be null and still mean empty text, so the pointer is swapped for an empty
      // literal while SysStringLen supplies the matching length of 0.
      names.emplace_back(name->value.bstrVal == nullptr ? L"" : name->value.bstrVal, SysStringLen(name->value.bstrVal));
    }
  }
  // The array is made only after the last entry has passed, so a bad entry throws while there is
  // no SAFEARRAY to free. The caller takes over the array.
  SAFEARRAY* array = nullptr;
  StringListToSafeArray(names, &array);
  return array;
}

// A DATE taken as the calling computer's local time, as UTC.
FILETIME LocalDateToUtc(DATE date, const TIME_ZONE_INFORMATION& zone) {
  SYSTEMTIME local{}, utc{};
  if (!VariantTimeToSystemTime(date, &local)) throw kHrUnknownError;
  // The daylight rule applied is the one in force on the date itself, not today's. With a bias of
  // -60 minutes and no daylight time, 12:00 local becomes 11:00 UTC.
  if (!TzSpecificLocalTimeToSystemTime(&zone, &local, &utc)) throw kHrUnknownError;
  FILETIME out{};
  if (!SystemTimeToFileTime(&utc, &out)) throw kHrUnknownError;
  return out;
}

std::wstring HttpDate(const FILETIME& time) {
  wchar_t text[64];
  int n = FormatFileTime(text, std::size(text), kDateRfc1123, true, time);
  // The returned count, not a terminator, sets the length of the string, so zero or less must be
  // ruled out before the cast to size_t.
  if (n <= 0) throw kHrUnknownError;
  return std::wstring(text, static_cast<size_t>(n));
}
}  // namespace

// Tells whether a caught failure stands for the given server code, either directly or through the
// thread's error object. For 0xC004232E the text looked for is "[-1073470674]", the same 32 bits
// read as a signed number.
bool IsServerCode(HRESULT thrown, HRESULT code) {
  if (thrown == code) return true;
  if (thrown != kHrDescriptionSet) return false;
  // The code travels in the description's "[<signed decimal>] " prefix.
  CComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, &info) != S_OK || !info) return false;
  CComBSTR description;
  info->GetDescription(&description);
  // GetErrorInfo takes the error object off the thread, so it is put back here. A caller that
  // rethrows after a false answer still has the description to report.
  SetErrorInfo(0, info);
  std::wstring prefix = L"[" + std::to_wstring(static_cast<int32_t>(code)) + L"]";
  // The length is compared first because the view reads prefix.size() characters, and a null
  // description has length 0. The closing bracket in the prefix keeps a longer number that starts
  // with the same digits from matching.
  return description.Length() >= prefix.size() && std::wstring_view(description.m_str, prefix.size()) == prefix;
}

// Keeps the low five bits and moves them up by two: 0x0A becomes 0x28, and 0x21 loses its high bit
// and becomes 0x04. Compared with DriveKindOf in admin_server.cpp, where drive type 3 is the value
// 2, the result here is 8, which is bit 3.
LONG DriveTypesToServerMask(LONG driveTypes) { return (driveTypes & 0x1F) << 2; }

// Streams the reply into a neighbour of the destination with ".part" added to its name, then
// renames it into place. It reports failure by throwing, and an existing destination keeps its old
// content until the rename.
void DownloadToFile(IHVSession& session, const HttpUrlHvso& url, BSTR destination) {
  namespace fs = std::filesystem;
  fs::path target(Utf8Path(destination));
  fs::path partial = target;
  partial += ".part";
  PropVal::List headers;
  USHORT status = 0;
  ULONG request = 0;
  RequestContext context;
  // Stands outside the try block: if it throws, no partial file has been made yet and the handler
  // must not end a request that was not begun.
  session.BeginRequest(L"get", url, headers, status, request, 0, &context);
  bool ended = false;
  try {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) throw kHrFileWrite;
    std::vector<uint8_t> block(0x20000);
    for (;;) {
      // The count goes in as the room in the block and comes back as the bytes read, so it has to
      // be set again on each pass. A count of zero marks the end of the data.
      DWORD count = static_cast<DWORD>(block.size());
      session.ReadData(request, block.data(), count);
      if (count == 0) break;
      out.write(reinterpret_cast<const char*>(block.data()), count);
      if (!out) throw kHrFileWrite;
    }
    // Closing writes out what the stream still buffers, so a full disk may show up only here,
    // hence the second test. The file also has to be closed before it can be renamed.
    out.close();
    if (!out) throw kHrFileWrite;
    // Set before the call, not after it: if EndRequest itself throws, the handler must not end the
    // same request a second time.
    ended = true;
    // Comes before the rename, so a failure reported at the end of the request still leaves the
    // destination as it was.
    session.EndRequest(request, headers, context);
    // The file is replaced only by a whole copy.
    std::error_code error;
    fs::rename(partial, target, error);
    if (error) throw kHrFileWrite;
  } catch (...) {
    std::error_code ignored;
    // The stream was destroyed when the try block unwound, so the file is closed by now. The
    // error_code form does not throw, which keeps the first failure as the one rethrown below.
    fs::remove(partial, ignored);
    if (!ended) {
      // A further failure while ending the request is swallowed for the same reason: the caller
      // should see what went wrong first.
      try {
        session.EndRequest(request, headers, context);
      } catch (...) {
      }
    }
    throw;
  }
}

// ---- the index objects and the extension list ----

HRESULT CHVDatabase::get_IndexFlag(IDispatch** pVal) {
  // The object is made inside a lambda, so VolumeMember decides when, and whether, it is created.
  // The next four members differ only in the class they make.
  return VolumeMember(*this, "CHVDatabase::get_IndexFlag", pVal, [&] { return CHVIndexFlag::CreateForDispatch(*this); });
}

HRESULT CHVDatabase::get_IndexStatus(IDispatch** pVal) {
  return VolumeMember(*this, "CHVDatabase::get_IndexStatus", pVal,
                      [&] { return CHVIndexStatus::CreateForDispatch(*this); });
}

HRESULT CHVDatabase::get_IndexConfiguration(IDispatch** pVal) {
  return VolumeMember(*this, "CHVDatabase::get_IndexConfiguration", pVal,
                      [&] { return CHVIndexConfiguration::CreateForDispatch(*this); });
}

HRESULT CHVDatabase::get_StopwordConfiguration(IDispatch** pVal) {
  return VolumeMember(*this, "CHVDatabase::get_StopwordConfiguration", pVal,
                      [&] { return CHVStopwordConfiguration::CreateForDispatch(*this); });
}

HRESULT CHVDatabase::GetAllExtensions(IDispatch** pVal) {
  return VolumeMember(*this, "CHVDatabase::GetAllExtensions", pVal,
                      [&] { return CHVExtensionCollection::CreateForDispatch(*this); });
}

// ---- requests of their own ----

HRESULT CHVDatabase::ReindexSearchbase(VARIANT_BOOL IndexAll) {
  return AdminAction(*this, "CHVDatabase::ReindexSearchbase", [&](IHVSession& session) {
    HttpUrlHvso url(L"/+HV/index/");
    url.AppendSegment(L"rep");
    // Tests against zero, so a caller that passes 1 instead of VARIANT_TRUE (-1) also sends "1".
    url.AddQueryParam(L"indexall", IndexAll != 0 ? L"1" : L"0");
    PropVal::List headers;
    RequestContext context;
    session.SendRequest(L"POST", url, headers, context, 0);
  });
}

HRESULT CHVDatabase::MarkAllNotIndexed() {
  return AdminAction(*this, "CHVDatabase::MarkAllNotIndexed", [&](IHVSession& session) {
    PropVal::List headers;
    // The new state travels as a request header holding false; the context carries no body tree.
    PropVal flag(kIsIndexedHeader, static_cast<USHORT>(VT_BOOL));
    flag.SetBool(VARIANT_FALSE);
    headers.push_back(std::move(flag));
    RequestContext context;
    session.SendRequest(L"XMARKINDEXED", HttpUrlHvso(L"/+HV/entry/all"), headers, context, 0);
  });
}

// Turns the outcome of a lookup into a Boolean: an HV:volinfo reply is true and the
// volume-not-found code is false. Other failures are passed on, and *pVal is then left unwritten,
// so the HRESULT has to be looked at first.
HRESULT CHVDatabase::ValidateExportedVolumePath(BSTR Path, VARIANT_BOOL* pVal) {
  TraceA("CHVDatabase::ValidateExportedVolumePath");
  if (pVal == nullptr) return E_POINTER;
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    if (!GetSession(true)) throw kHrNotIdentified;
    VARIANT_BOOL exists = VARIANT_TRUE;
    try {
      PropVal body(kAttachPath, static_cast<USHORT>(VT_BSTR));
      body.SetString(Path == nullptr ? L"" : Path);
      RequestContext context;
      // The tree carries the request body in and the reply out, which is why it is tested for null
      // again after the send.
      context.tree = std::make_shared<PropVal>(body);
      PropVal::List headers;
      GetSession(false)->SendRequest(L"GET", HttpUrlHvso(L"/+HV/volxmlquery"), headers, context, 0);
      // Runs before the root is compared, so that an error inside a multistatus reply can surface
      // under its own code, which the handler below looks for, and not as a bad response.
      if (context.tree) CheckMultiStatusReply(*context.tree);
      if (!context.tree || context.tree->id != kVolumeInfo) throw kHrBadResponse;
    } catch (HRESULT hr) {
      if (!IsServerCode(hr, kHrVolumeNotFound)) throw;
      // IsServerCode has put the error object back on the thread. It is cleared because this call
      // now succeeds and should not leave a description behind.
      SetErrorInfo(0, nullptr);
      exists = VARIANT_FALSE;
    }
    *pVal = exists;
    return S_OK;
  });
}

// ---- audit logs ----

HRESULT CHVDatabase::PurgeAuditLogByName(BSTR Name) {
  return AdminAction(*this, "CHVDatabase::PurgeAuditLogByName", [&](IHVSession& session) {
    RequestContext context;
    context.tree = std::make_shared<PropVal>(kAuditLog, static_cast<USHORT>(1));
    // A null name sends HV:auditlog without a name child, while an empty but non-null BSTR still
    // adds the child.
    if (Name != nullptr) {
      PropVal name(kName, static_cast<USHORT>(VT_BSTR));
      name.SetBstr(Name);
      context.tree->AddChild(std::move(name));
    }
    PropVal::List headers;
    session.SendRequest(L"DELETE", HttpUrlHvso(L"/+HV/auditlog"), headers, context, 0);
  });
}

HRESULT CHVDatabase::RollOverCurrentAuditLog() {
  return AdminAction(*this, "CHVDatabase::RollOverCurrentAuditLog", [&](IHVSession& session) {
    // The same path as the purge above; the verb and the rollover query are what tell the two
    // requests apart.
    HttpUrlHvso url(L"/+HV/auditlog");
    url.AddQueryParam(L"rollover", L"t");
    PropVal::List headers;
    RequestContext context;
    session.SendRequest(L"POST", url, headers, context, 0);
  });
}

HRESULT CHVDatabase::ExportCurrentAuditLog(BSTR Destination) {
  return AdminAction(*this, "CHVDatabase::ExportCurrentAuditLog", [&](IHVSession& session) {
    HttpUrlHvso url(L"/+HV/auditlog/GetCurrent");
    url.AddQueryParam(L"current", L"true");
    DownloadToFile(session, url, Destination);
  });
}

HRESULT CHVDatabase::ExportAuditLogByDateRange(BSTR Destination, DATE Start, DATE End, VARIANT_BOOL AttemptRecovery) {
  return AdminAction(*this, "CHVDatabase::ExportAuditLogByDateRange", [&](IHVSession& session) {
    // Both bounds are converted before anything is sent.
    TIME_ZONE_INFORMATION zone{};
    // Read once, so both bounds are converted under the same zone rules. TIME_ZONE_ID_UNKNOWN is
    // not a failure: it is the answer for a zone without daylight time.
    if (GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) throw kHrUnknownError;
    FILETIME start = LocalDateToUtc(Start, zone);
    FILETIME end = LocalDateToUtc(End, zone);
    HttpUrlHvso url(L"/+HV/auditlog/DateRange");
    url.AddQueryParam(L"startdate", HttpDate(start));
    url.AddQueryParam(L"enddate", HttpDate(end));
    url.AddQueryParam(L"attemptRecovery", AttemptRecovery == VARIANT_TRUE ? L"t" : L"f");
    DownloadToFile(session, url, Destination);
  });
}

// ---- the server's drives and folders ----

HRESULT CHVDatabase::GetDriveListing(LONG DriveTypes, SAFEARRAY** pVal) {
  TraceA("CHVDatabase::GetDriveListing");
  // The result is tested and cleared before the guarded part, so a failure further down leaves the
  // caller with a null array.
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    if (!GetSession(true)) throw kHrNotIdentified;
    HttpUrlHvso url(L"/+HV/drives");
    url.AddQueryParam(L"types", std::to_wstring(DriveTypesToServerMask(DriveTypes)));
    PropVal::List headers;
    RequestContext context;
    // In XML-only mode the standard GET verb takes the place of XREPORT; the URL and the reading
    // of the reply stay the same.
    GetSession(false)->SendRequest(IsXmlOnly() ? L"GET" : L"XREPORT", url, headers, context, 0);
    *pVal = NamesOf(context.tree);
    return S_OK;
  });
}

HRESULT CHVDatabase::GetDirectoryListing(BSTR Parent, SAFEARRAY** pVal) {
  TraceA("CHVDatabase::GetDirectoryListing");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    if (!GetSession(true)) throw kHrNotIdentified;
    // Two characters are the least that can name a drive, as in "D:". A null BSTR has length 0 and
    // is refused as well, before anything is sent.
    if (SysStringLen(Parent) < 2) throw E_INVALIDARG;
    RequestContext context;
    context.tree = std::make_shared<PropVal>(kList, static_cast<USHORT>(1));
    PropVal folder(kFolderPath, static_cast<USHORT>(VT_BSTR));
    folder.SetBstr(Parent);
    context.tree->AddChild(std::move(folder));
    PropVal filter(kDirFilter, static_cast<USHORT>(VT_BSTR));
    filter.SetString(L"D");
    context.tree->AddChild(std::move(filter));
    PropVal::List headers;
    GetSession(false)->SendRequest(IsXmlOnly() ? L"GET" : L"XREPORT", HttpUrlHvso(L"/+HV/dir"), headers, context,
                                   0);
    *pVal = NamesOf(context.tree);
    return S_OK;
  });
}

// ---- the SQL description and the options ----

// Neither asks for a session first: the object made reports a missing one.
HRESULT CHVDatabase::get_SQLDatabase(IDispatch** pVal) {
  TraceA("CHVDatabase::get_SQLDatabase");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  // Detach gives the caller the one reference the temporary pointer holds; without it the object
  // would be released at the end of the statement.
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    *pVal = CHVSQLDatabase::CreateForDispatch(*this).Detach();
    return S_OK;
  });
}

HRESULT CHVDatabase::get_DatabaseOptions(IDispatch** pVal) {
  TraceA("CHVDatabase::get_DatabaseOptions");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    *pVal = CHVDatabaseOptions::CreateForDispatch(*this).Detach();
    return S_OK;
  });
}

}  // namespace repoclient
