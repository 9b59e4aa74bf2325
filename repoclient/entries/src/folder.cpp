/*
 * Gives a folder its own behaviour on top of the shared entry code: creation as a folder or a
 * series, default volume, filter, record flags, name suggestions and statistics. Values from a
 * reply enter through ReadProperty and are kept in fields that the getters hand out; setters
 * record a change or, for the volume of an identified entry, act at once. Listings, briefcase
 * import and record properties go through global hooks, and those members answer E_NOTIMPL while
 * their hook is null. Many members run in FolderMember, which clears the result before the body
 * starts.
 */
#include "entries/folder.h"

#include "entries/folder_stats.h"
#include "wire/com_errors.h"
#include "wire/multistatus.h"
#include "wire/path_names.h"
#include "wire/trace.h"

namespace repoclient {

namespace {
// Values of creationKind_ set by the two create members; with neither of them, GetEntryType falls
// back on the entry's flags.
constexpr LONG kCreatedFolder = 1;
constexpr LONG kCreatedSeries = 2;
constexpr HRESULT kHrNotRecordFolder = Hr(0x80040483u);
constexpr HRESULT kHrNotRecordSeries = Hr(0x80040484u);

// Common frame for members with an out pointer: traces, refuses a null pointer, clears the result,
// then runs the body under GuardComMethod. Bodies may therefore throw an HRESULT, and one that
// returns early leaves a null or zero result, not stale caller memory.
template <class T, class Body>
HRESULT FolderMember(CHVFolder& self, const char* name, T* result, Body&& body) {
  TraceA("CHVFolder::%s", name);
  if (result == nullptr) return E_POINTER;
  *result = T{};
  return GuardComMethod(IID_IHVFolder, std::forward<Body>(body));
}
}  // namespace

CHVFolder::CHVFolder() { TraceA("CHVFolder::CHVFolder"); }
CHVFolder::~CHVFolder() { TraceA("CHVFolder::~CHVFolder"); }

// The kind chosen by a create call wins over the flags. Otherwise the series flag decides, and an
// entry without it counts as a plain folder.
Entry_Type CHVFolder::GetEntryType() {
  if (creationKind_ == kCreatedFolder) return ENTRY_TYPE_FOLDER;
  if (creationKind_ == kCreatedSeries) return ENTRY_TYPE_SERIES;
  return (flags() & ENTRY_FLAG_RECSERIES) != 0 ? ENTRY_TYPE_SERIES : ENTRY_TYPE_FOLDER;
}

void CHVFolder::AddColumns(std::set<ULONG>& columns) {
  AddEntryColumns(columns);
  columns.insert(kIdColumnPropset);
  columns.insert(kIdColumnPropsetId);
  columns.insert(kIdColumnVolume);
}

// The base class sees each value first, so an id it accepts never reaches this switch. False means
// that neither level knows the id.
bool CHVFolder::ReadProperty(const PropVal& r) {
  if (IHVEntryImpl::ReadProperty(r)) return true;
  switch (r.id) {
    case kIdVolume: {
      // Emptied first, so a volume element without a usable name clears the default. The name may
      // come as a property or as a child; the child is looked at only when the property is
      // missing.
      defaultVolume_.Empty();
      size_t at = 0;
      if (r.FindProperty(kIdName, &at)) {
        const PropVal& name = (*r.properties)[at];
        if (name.value.vt == VT_BSTR) defaultVolume_ = name.value.bstrVal;
      } else if (r.FindChild(kIdName, &at)) {
        const PropVal& name = (*r.children)[at];
        if (name.value.vt == VT_BSTR) defaultVolume_ = name.value.bstrVal;
      }
      return true;
    }
    case kIdColumnVolume:
      // A listing column has a different id from the property it fills. Marking kIdVolume loaded
      // ties the two, since that is the id get_DefaultVolume asks for.
      MarkPropertyLoaded(kIdVolume);
      if (r.value.vt == VT_BSTR) {
        defaultVolume_ = r.value.bstrVal;
      } else {
        defaultVolume_.Empty();
      }
      return true;
    case kIdColumnInheritFilter:
      MarkPropertyLoaded(kIdInheritFilter);
      [[fallthrough]];
    case kIdInheritFilter:
      // A value that is not a VT_BOOL counts as inheriting.
      inheritFilter_ = r.value.vt == VT_BOOL ? r.value.boolVal : VARIANT_TRUE;
      return true;
    case kIdColumnFilterExpr:
      MarkPropertyLoaded(kIdFilterExpr);
      [[fallthrough]];
    case kIdFilterExpr:
      if (r.value.vt == VT_BSTR) {
        filterExpression_ = r.value.bstrVal;
      } else {
        filterExpression_.Empty();
      }
      return true;
    default:
      return false;
  }
}

HRESULT CHVFolder::Create(BSTR Name, IDispatch* ParentFolder, VARIANT_BOOL AutoRename) {
  TraceA("CHVFolder::Create");
  // Set before CreateEntry, so that GetEntryType already answers with the new kind while the entry
  // is being made.
  creationKind_ = kCreatedFolder;
  return CreateEntry(Name, ParentFolder, AutoRename);
}

HRESULT CHVFolder::CreateAsSeries(BSTR Name, BSTR Code, IDispatch* ParentFolder, VARIANT_BOOL AutoRename) {
  TraceA("CHVFolder::CreateAsSeries");
  // The code is checked and recorded ahead of CreateEntry. If either step fails, nothing is
  // created and creationKind_ keeps its value.
  HRESULT hr = GuardComMethod(IID_IHVFolder, [&]() -> HRESULT {
    ThrowIfFailed(ValidateEntryName(Code));
    ThrowIfFailed(SetBstrProperty(nullptr, Code, kIdCode, true));
    return S_OK;
  });
  if (FAILED(hr)) return hr;
  creationKind_ = kCreatedSeries;
  return CreateEntry(Name, ParentFolder, AutoRename);
}

// Asks the server for a name based on Name within this folder. The folder must be identified,
// because the request goes to the path held by its lock object.
HRESULT CHVFolder::GetNameSuggestion(BSTR Name, BSTR* pVal) {
  return FolderMember(*this, "GetNameSuggestion", pVal, [&]() -> HRESULT {
    if (SysStringLen(Name) == 0) throw kHrInvalidObjectName;
    if (!IsEntityIdentified()) throw kHrNotIdentified;
    CComBSTR lockPath;
    HRESULT hr = lockObject()->get_Path(&lockPath);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    std::wstring path(lockPath.m_str ? lockPath.m_str : L"");
    if (path.empty() || path.back() != L'\\') path += L'\\';
    path.append(Name, SysStringLen(Name));
    HttpUrlEntryPath url(path.c_str());
    url.AddQueryParam(L"op", L"namesuggestion");
    PropVal::List headers;
    RequestContext context;
    GetSession(false)->SendRequest(L"GET", url, headers, context, 0);
    // The tree now holds the reply. An error reported inside it is checked before the shape, so it
    // is not masked by kHrBadResponse.
    if (context.tree) CheckMultiStatusReply(*context.tree);
    if (!context.tree || context.tree->id != kIdName || context.tree->value.vt != VT_BSTR) throw kHrBadResponse;
    std::wstring text = SwapPathSeparators(context.tree->value.bstrVal);
    *pVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    // SysAllocStringLen reports failure only by returning null.
    if (*pVal == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
    return S_OK;
  });
}

// The statistics are read before the object is handed out, so a server failure shows up here and
// not in a later getter.
HRESULT CHVFolder::get_Stats(VARIANT_BOOL Recursive, IDispatch** pVal) {
  return FolderMember(*this, "get_Stats", pVal, [&]() -> HRESULT {
    *pVal = CHVFolderStats::CreateForDispatch(*this, Recursive).Detach();
    return S_OK;
  });
}

HRESULT CHVFolder::get_FilterExpression(BSTR* pVal) {
  TraceA("CHVFolder::get_FilterExpression");
  return GetBstrProperty(filterExpression_.m_str, pVal, kIdFilterExpr);
}

HRESULT CHVFolder::get_InheritFilter(VARIANT_BOOL* pVal) {
  TraceA("CHVFolder::get_InheritFilter");
  return GetBoolProperty(pVal, kIdInheritFilter, inheritFilter_);
}

// Sets expression and inheritance together. With Inherit false, "x" is stored as "x" and an
// omitted argument as empty text; with Inherit true, "x" is dropped and empty text is stored. The
// argument's type is checked in both cases, so a number fails even when inheriting.
HRESULT CHVFolder::SetFilterExpression(VARIANT_BOOL Inherit, VARIANT FilterExpr) {
  TraceA("CHVFolder::SetFilterExpression");
  return GuardComMethod(IID_IHVFolder, [&]() -> HRESULT {
    // COM passes a left-out optional argument as VT_ERROR with this code.
    bool omitted = FilterExpr.vt == VT_ERROR && FilterExpr.scode == DISP_E_PARAMNOTFOUND;
    if (!omitted && FilterExpr.vt != VT_BSTR) throw kHrUnknownError;
    CComBSTR stored;
    if (Inherit == VARIANT_FALSE) {
      if (omitted) {
        stored = L"";
      } else {
        stored = FilterExpr.bstrVal;
      }
    } else {
      stored = L"";
    }
    PropVal change(kIdFilterExpr, VT_BSTR);
    change.SetBstr(stored);
    PropVal inherit(kIdInheritFilter, VT_BOOL);
    inherit.SetBool(Inherit);
    // The inherit flag travels as a property of the expression, so both go out as one change under
    // kIdFilterExpr.
    change.AddProperty(std::move(inherit));
    filterExpression_ = stored;
    inheritFilter_ = Inherit;
    return RecordPropValChange(kIdFilterExpr, change);
  });
}

// True when any bit of mask is set. A failure of get_Flags is passed on and not read as "flag not
// set".
HRESULT CHVFolder::FlagTest(const char* name, LONG mask, VARIANT_BOOL* pVal) {
  return FolderMember(*this, name, pVal, [&]() -> HRESULT {
    LONG flags = 0;
    HRESULT hr = get_Flags(&flags);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    *pVal = (flags & mask) != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

HRESULT CHVFolder::get_IsRecordFolder(VARIANT_BOOL* pVal) {
  return FlagTest("get_IsRecordFolder", ENTRY_FLAG_RECFOLDER, pVal);
}

HRESULT CHVFolder::get_IsRecordSeries(VARIANT_BOOL* pVal) {
  return FlagTest("get_IsRecordSeries", ENTRY_FLAG_RECSERIES, pVal);
}

// ---- members of later subsystems ----

HRESULT CHVFolder::get_RecordSeriesProperties(IDispatch** pVal) {
  return FolderMember(*this, "get_RecordSeriesProperties", pVal, [&]() -> HRESULT {
    VARIANT_BOOL series = VARIANT_FALSE;
    HRESULT hr = get_IsRecordSeries(&series);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    // The kind is tested before the hook, so a folder that is no series gets this error whether or
    // not the hook is set.
    if (series == VARIANT_FALSE) throw kHrNotRecordSeries;
    if (g_folderRecordsObject == nullptr) return E_NOTIMPL;
    *pVal = g_folderRecordsObject(*this, true).Detach();
    return S_OK;
  });
}

HRESULT CHVFolder::get_RecordFolderProperties(IDispatch** pVal) {
  return FolderMember(*this, "get_RecordFolderProperties", pVal, [&]() -> HRESULT {
    VARIANT_BOOL folder = VARIANT_FALSE;
    HRESULT hr = get_IsRecordFolder(&folder);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    if (folder == VARIANT_FALSE) throw kHrNotRecordFolder;
    if (g_folderRecordsObject == nullptr) return E_NOTIMPL;
    *pVal = g_folderRecordsObject(*this, false).Detach();
    return S_OK;
  });
}

// Both hooks start null. The object a hook returns is detached into *pVal, which passes its
// reference to the caller. The series argument tells the two record members apart.
CComPtr<IDispatch> (*g_folderBriefcaseImporter)(CHVFolder& folder, IDispatch* targetVolume) = nullptr;
CComPtr<IDispatch> (*g_folderRecordsObject)(CHVFolder& folder, bool series) = nullptr;

HRESULT CHVFolder::ImportBriefcase(IDispatch* TargetVolume, IDispatch** pVal) {
  return FolderMember(*this, "ImportBriefcase", pVal, [&]() -> HRESULT {
    if (!IsEntityIdentified()) throw kHrNotIdentified;
    if (g_folderBriefcaseImporter == nullptr) return E_NOTIMPL;
    *pVal = g_folderBriefcaseImporter(*this, TargetVolume).Detach();
    return S_OK;
  });
}

// One set of listing hooks shared by all folders; GetChildren and GetEntryListing each test their
// own member, so one can work without the other.
FolderListingHooks g_folderListingHooks;

HRESULT CHVFolder::GetChildren(IDispatch** pVal) {
  return FolderMember(*this, "GetChildren", pVal, [&]() -> HRESULT {
    if (!IsEntityIdentified()) throw kHrNotIdentified;
    if (g_folderListingHooks.children == nullptr) return E_NOTIMPL;
    *pVal = g_folderListingHooks.children(*this).Detach();
    return S_OK;
  });
}

HRESULT CHVFolder::GetEntryListing(IDispatch* EntryListingParams, LONG RowsToPreload, IDispatch** pVal) {
  return FolderMember(*this, "GetEntryListing", pVal, [&]() -> HRESULT {
    if (!IsEntityIdentified()) throw kHrNotIdentified;
    if (g_folderListingHooks.entryListing == nullptr) return E_NOTIMPL;
    *pVal = g_folderListingHooks.entryListing(*this, EntryListingParams, RowsToPreload).Detach();
    return S_OK;
  });
}

// Success leaves *pVal null: the work is done by MigrateTo and there is no object to return. The
// scope passed is "infinite", where put_DefaultVolume passes "0".
HRESULT CHVFolder::Migrate(IDispatch* Volume, IDispatch** pVal) {
  return FolderMember(*this, "Migrate", pVal, [&]() -> HRESULT {
    if (!IsEntityIdentified()) throw kHrNotIdentified;
    MigrateTo(VolumeNameOf(Volume), L"infinite", false);
    return S_OK;
  });
}

HRESULT CHVFolder::get_DefaultVolume(IDispatch** pVal) {
  return FolderMember(*this, "get_DefaultVolume", pVal, [&]() -> HRESULT {
    EnsurePropertyLoaded(kIdVolume);
    // No default volume is not an error: S_OK with a null *pVal.
    if (SysStringLen(defaultVolume_) == 0) return S_OK;
    *pVal = VolumeObject(defaultVolume_).Detach();
    return S_OK;
  });
}

HRESULT CHVFolder::put_DefaultVolume(IDispatch* newVal) {
  TraceA("CHVFolder::put_DefaultVolume");
  return GuardComMethod(IID_IHVFolder, [&]() -> HRESULT {
    // Anything but a volume clears the default.
    std::wstring name;
    if (CComQIPtr<IHVVolume>(newVal)) name = VolumeNameOf(newVal);
    // An identified entry is changed at once through MigrateTo; one not yet identified only has
    // the change recorded.
    if (IsEntityIdentified()) {
      MigrateTo(name, L"0", false);
    } else {
      ThrowIfFailed(RecordStringChange(kIdVolume, name.c_str()));
    }
    // Reached only when the step above did not throw, so a failed change keeps the old default. An
    // empty name makes get_DefaultVolume return null.
    defaultVolume_ = CComBSTR(static_cast<int>(name.size()), name.data());
    return S_OK;
  });
}

OBJECT_ENTRY_AUTO(CLSID_HVFolder, CHVFolder)

}  // namespace repoclient
