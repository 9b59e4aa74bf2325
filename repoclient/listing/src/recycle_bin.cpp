/*
 * Reads, purges and restores a user's deleted entries over HTTP and hands the results out as COM
 * objects. A bin is first read for its headers alone: the server's date becomes the cut-off for a
 * whole purge, and the row count is passed on to its listing. GetListing makes a listing on demand
 * and keeps it under listingLock_ until another sort order is asked for or the whole bin is
 * purged. Purging or restoring one entry goes to the server first, and only after a good reply are
 * the matching rows of the kept listing marked. The trustee collection loads its names and SIDs
 * once and opens a bin for one of them by its 1-based index.
 */
#include "listing/recycle_bin.h"

#include <cwctype>

#include "entries/version_ids.h"
#include "entries/wire_ids.h"
#include "oleauto.h"
#include "wire/com_errors.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "wire/trace.h"
#include "sddl.h"
#include "winbase.h"
#include "security/sid_strings.h"
#include "server/database.h"

namespace repoclient {

namespace {

constexpr HRESULT kHrInvalidSid = static_cast<HRESULT>(0x80040461u);  // "Invalid textual SID."
constexpr ULONG kHeaderDate = 200002;                                  // "Date"
constexpr ULONG kIdTrustee = 100500;                                   // "HV:trustee"

// A GUID of 8-4-4-4-12 hexadecimal digits, without braces.
bool IsGuidText(BSTR text) {
  // The length test comes first, so that no index up to 35 reads past the text. Eight digits put
  // the first hyphen at 8, and each group of four puts the next one five further on: 13, 18 and
  // 23.
  if (text == nullptr || SysStringLen(text) != 36) return false;
  for (UINT i = 0; i < 36; ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != L'-' : !std::iswxdigit(static_cast<wint_t>(text[i]))) return false;
  }
  return true;
}

// A reply's date value as FILETIME units (UTC); 0 when it converts to none.
uint64_t FileTimeOf(DATE date) {
  // The result 0 doubles as "no date": GetPropertiesFromServer then leaves cutoff_ as it was, and
  // PurgeAll sends no cut-off while that is 0.
  SYSTEMTIME system{};
  FILETIME file{};
  if (!VariantTimeToSystemTime(date, &system) || !SystemTimeToFileTime(&system, &file)) return 0;
  return (static_cast<uint64_t>(file.dwHighDateTime) << 32) | file.dwLowDateTime;
}

// Writes FILETIME units (100 ns each, from 1601) as UTC text in whole seconds, dropping any
// fraction: 10,000,000 units give 1601-01-01T00:00:01Z. Throws E_INVALIDARG for a value the system
// can't convert.
std::wstring CutoffText(uint64_t fileTime) {
  FILETIME file{static_cast<DWORD>(fileTime & 0xFFFFFFFFu), static_cast<DWORD>(fileTime >> 32)};
  SYSTEMTIME t{};
  if (!FileTimeToSystemTime(&file, &t)) throw static_cast<HRESULT>(E_INVALIDARG);
  wchar_t text[32];
  swprintf(text, 32, L"%d-%02d-%02dT%02d:%02d:%02dZ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
  return text;
}

// The one segment after the bin's path selects what a request acts on: "all", the decimal digits
// of an ID, or the text of a GUID.
HttpUrlHvso BinUrl(const std::wstring& segment) {
  HttpUrlHvso url(L"/+HV/recyclebin");
  url.AppendSegment(segment);
  return url;
}

}  // namespace

// ---- CHVRecycleBin ----

CHVRecycleBin::CHVRecycleBin() { TraceA("CHVRecycleBin::CHVRecycleBin"); }
CHVRecycleBin::~CHVRecycleBin() { TraceA("CHVRecycleBin::~CHVRecycleBin"); }

CComPtr<IDispatch> CHVRecycleBin::GetSelfDispatch() { return CComPtr<IDispatch>(static_cast<IHVRecycleBin*>(this)); }

// CreateInstance returns an object without a reference, so `dispatch` takes the first one before
// anything below can throw; on a failure its release destroys the object. Connection and SID are
// set before Read because the request in GetPropertiesFromServer is built from both.
CComPtr<IDispatch> CHVRecycleBin::CreateForDispatch(IHVObjectImpl& creator, BSTR sid) {
  TraceA("CHVRecycleBin::CreateForDispatch");
  CComObject<CHVRecycleBin>* object = nullptr;
  ThrowIfFailed(CComObject<CHVRecycleBin>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch(static_cast<IHVRecycleBin*>(object));
  object->InheritConnection(creator);
  object->SetSid(sid);
  HRESULT hr = object->Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

// A null or empty SID is accepted and leaves sid_ unset, and the requests then carry no sid
// parameter. For other texts the conversion serves as a check alone: the binary SID is freed at
// once and the text itself is kept for the requests.
void CHVRecycleBin::SetSid(BSTR sid) {
  if (SysStringLen(sid) == 0) return;
  PSID binary = nullptr;
  if (!IsSidString(sid) || !ConvertStringSidToSidW(sid, &binary)) throw kHrInvalidSid;
  LocalFree(binary);
  sid_.assign(sid, SysStringLen(sid));
}

// Asks with a count of 0, since the answer is wanted for its headers and not for rows. The reply's
// status is checked before any member changes, so a failed read leaves the former cut-off and
// count in place.
void CHVRecycleBin::GetPropertiesFromServer(PropVal::List&, RequestContext& context) {
  HttpUrlHvso url(L"/+HV/recyclebin");
  if (!sid_.empty()) url.AddQueryParam(L"sid", sid_);
  url.AddQueryParam(L"count", L"0");
  PropVal::List headers;
  GetSession(false)->SendRequest(L"XREPORT", url, headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
  // The cut-off is the server's time of the read: what the server counts
  // as deleted before it, whatever this machine's clock says.
  auto date = FindPropVal(headers, kHeaderDate);
  // A missing or unusable date header keeps the cut-off of an earlier read.
  if (date != headers.end() && date->value.vt == VT_DATE) {
    if (uint64_t at = FileTimeOf(date->value.date)) cutoff_ = at;
  }
  auto count = FindPropVal(headers, kHeaderRowCount);
  // The value -1 means that the count is unknown; a listing made from this bin then takes the
  // total from its own first reply instead.
  serverRowCount_ = count != headers.end() ? Integer64Of(*count, -1) : -1;
  // The body is not used.
  context.tree.reset();
}

// Returns the kept listing while column and direction stay the same, so RowsToPreload counts only
// when a listing is made. The lock is held while it is made, so that two callers at once share one
// listing.
HRESULT CHVRecycleBin::GetListing(LONG RowsToPreload, Recycle_Bin_Column SortColumn, Sort_Direction SortDir,
                                  IDispatch** pVal) {
  TraceA("CHVRecycleBin::GetListing");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVRecycleBin, [&]() -> HRESULT {
    std::lock_guard<std::mutex> hold(listingLock_);
    if (!listing_ || SortColumn != listingColumn_ || SortDir != listingDirection_) {
      // The members change only after the creation has succeeded; if it throws, the former listing
      // and its sort order still belong together.
      CComPtr<IDispatch> made = CHVRecycleBinListing::CreateForDispatch(*this, RowsToPreload, SortColumn, SortDir);
      listing_ = made;
      listingColumn_ = SortColumn;
      listingDirection_ = SortDir;
    }
    *pVal = CComPtr<IDispatch>(listing_).Detach();
    return S_OK;
  });
}

HRESULT CHVRecycleBin::PurgeAll() {
  TraceA("CHVRecycleBin::PurgeAll");
  return GuardComMethod(IID_IHVRecycleBin, [&]() -> HRESULT {
    // A purge of the whole bin is narrowed by the same SID as the read, and by the cut-off when
    // one is known.
    HttpUrlHvso url = BinUrl(L"all");
    if (!sid_.empty()) url.AddQueryParam(L"sid", sid_);
    if (cutoff_ != 0) url.AddQueryParam(L"cutoff", CutoffText(cutoff_));
    RequestContext context;
    GetSession(false)->Send(L"DELETE", url, context);
    if (context.tree) CheckMultiStatusReply(*context.tree);
    // Its rows named entries that are gone: the next GetListing reads the
    // bin again.
    CComPtr<IDispatch> stale;
    {
      // The reference moves to `stale`, declared outside this block, so that the listing's
      // release, and perhaps its destruction, happens after listingLock_ is free again.
      std::lock_guard<std::mutex> hold(listingLock_);
      stale.Attach(listing_.Detach());
    }
    return S_OK;
  });
}

// Takes either an ID or a GUID: a non-null `id` decides, otherwise `guid` must not be null. The
// lock covers only the copying of the pointer; the marking takes the listing's own cache lock, and
// the two are not held together here. Without a kept listing there is nothing to mark.
void CHVRecycleBin::MarkRemoved(const LONG* id, const wchar_t* guid) {
  CComPtr<IDispatch> listing;
  {
    std::lock_guard<std::mutex> hold(listingLock_);
    listing = listing_;
  }
  CComQIPtr<IHVRecycleBinListing> typed(listing);
  if (!typed) return;
  // The downcast from the interface relies on listing_ being filled only by
  // CHVRecycleBinListing::CreateForDispatch.
  auto* object = static_cast<CHVRecycleBinListing*>(typed.p);
  if (id != nullptr) object->MarkRowsByID(*id);
  else object->MarkRowsByGUID(guid);
}

// The order matters: a refused request throws before MarkRemoved, so the listing keeps showing an
// entry that is still in the bin.
HRESULT CHVRecycleBin::PurgeByID(LONG ID) {
  TraceA("CHVRecycleBin::PurgeByID");
  return GuardComMethod(IID_IHVRecycleBin, [&]() -> HRESULT {
    RequestContext context;
    GetSession(false)->Send(L"DELETE", BinUrl(std::to_wstring(ID)), context);
    if (context.tree) CheckMultiStatusReply(*context.tree);
    MarkRemoved(&ID, nullptr);
    return S_OK;
  });
}

HRESULT CHVRecycleBin::PurgeByGUID(BSTR Path) {
  TraceA("CHVRecycleBin::PurgeByGUID");
  return GuardComMethod(IID_IHVRecycleBin, [&]() -> HRESULT {
    // Checked before anything is sent, because the text becomes part of the URL. Its letter case
    // goes to the server as given; the listing ignores case when it looks for the row.
    if (!IsGuidText(Path)) return E_INVALIDARG;
    const std::wstring guid(Path, SysStringLen(Path));
    RequestContext context;
    GetSession(false)->Send(L"DELETE", BinUrl(guid), context);
    if (context.tree) CheckMultiStatusReply(*context.tree);
    MarkRemoved(nullptr, guid.c_str());
    return S_OK;
  });
}

// Moves one entry out of the bin to the path in the Destination header; a null path is handled as
// an empty one. Marking the rows is left to the callers, which do it once this has returned
// without throwing.
void CHVRecycleBin::Restore(const std::wstring& segment, BSTR path) {
  PropVal::List headers;
  headers.emplace_back(kHeaderDestination, HttpUrlEntryPath(path != nullptr ? path : L""));
  RequestContext context;
  GetSession(false)->SendRequest(L"MOVE", BinUrl(segment), headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
}

HRESULT CHVRecycleBin::RestoreByID(LONG ID, BSTR Path) {
  TraceA("CHVRecycleBin::RestoreByID");
  return GuardComMethod(IID_IHVRecycleBin, [&]() -> HRESULT {
    Restore(std::to_wstring(ID), Path);
    MarkRemoved(&ID, nullptr);
    return S_OK;
  });
}

HRESULT CHVRecycleBin::RestoreByGUID(BSTR EntryGUID, BSTR Path) {
  TraceA("CHVRecycleBin::RestoreByGUID");
  return GuardComMethod(IID_IHVRecycleBin, [&]() -> HRESULT {
    if (!IsGuidText(EntryGUID)) return E_INVALIDARG;
    const std::wstring guid(EntryGUID, SysStringLen(EntryGUID));
    Restore(guid, Path);
    MarkRemoved(nullptr, guid.c_str());
    return S_OK;
  });
}

OBJECT_ENTRY_AUTO(CLSID_HVRecycleBin, CHVRecycleBin)

// ---- CHVRecycleBinTrusteeCollection ----

CHVRecycleBinTrusteeCollection::CHVRecycleBinTrusteeCollection() {
  TraceA("CHVRecycleBinTrusteeCollection::CHVRecycleBinTrusteeCollection");
}
CHVRecycleBinTrusteeCollection::~CHVRecycleBinTrusteeCollection() {
  TraceA("CHVRecycleBinTrusteeCollection::~CHVRecycleBinTrusteeCollection");
}

CComPtr<IDispatch> CHVRecycleBinTrusteeCollection::GetSelfDispatch() {
  return CComPtr<IDispatch>(static_cast<IHVRecycleBinTrusteeCollection*>(this));
}

CComPtr<IDispatch> CHVRecycleBinTrusteeCollection::CreateForDispatch(IHVObjectImpl& creator) {
  CComObject<CHVRecycleBinTrusteeCollection>* object = nullptr;
  ThrowIfFailed(CComObject<CHVRecycleBinTrusteeCollection>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch(static_cast<IHVRecycleBinTrusteeCollection*>(object));
  object->Init(creator);
  return dispatch;
}

// Fills the two lists from one reply. A root of another kind is a bad response, while a root
// without children is simply an empty collection.
void CHVRecycleBinTrusteeCollection::Init(IHVObjectImpl& creator) {
  TraceA("CHVRecycleBinTrusteeCollection::Init");
  InheritConnection(creator);
  RequestContext context;
  GetSession(false)->Send(L"GET", HttpUrlHvso(L"/+HV/recyclebintrustees"), context);
  if (context.tree) CheckMultiStatusReply(*context.tree);
  if (!context.tree || context.tree->id != kIdCol) throw kHrBadResponse;
  if (!context.tree->children) return;
  CComPtr<IHVDatabase> database = GetDatabase();
  for (const PropVal& record : *context.tree->children) {
    if (record.id != kIdTrustee) throw kHrBadResponse;
    // Looks for the text among the record's properties first and then among its child elements. A
    // value that isn't a string counts as absent, and the result is then an empty text.
    auto text = [&](ULONG id) {
      size_t at = 0;
      if (record.FindProperty(id, &at) && (*record.properties)[at].value.vt == VT_BSTR)
        return CComBSTR((*record.properties)[at].value.bstrVal);
      if (record.FindChild(id, &at) && (*record.children)[at].value.vt == VT_BSTR)
        return CComBSTR((*record.children)[at].value.bstrVal);
      return CComBSTR();
    };
    CComBSTR name = text(kIdName), sid = text(kIdSid);
    // Records with neither name nor SID get no index, so the collection's count can be lower than
    // the number of records.
    if (name.Length() == 0 && sid.Length() == 0) continue;
    if (name.Length() == 0 && database) {
      CComBSTR looked;
      // A failed lookup is no error: the trustee stays in the collection under its SID, with an
      // empty name.
      if (SUCCEEDED(database->GetTrusteeNameFromSID(sid, &looked))) name = looked;
    }
    // Both lists grow together, so one index means the same trustee in each; GetRecycleBin and
    // get_TrusteeName depend on it.
    names_.push_back(name);
    sids_.push_back(sid);
  }
}

HRESULT CHVRecycleBinTrusteeCollection::get_Count(LONG* pVal) {
  TraceA("CHVRecycleBinTrusteeCollection::get_Count");
  if (pVal == nullptr) return E_POINTER;
  *pVal = static_cast<LONG>(names_.size());
  return S_OK;
}

namespace {
// Serves both text getters. Indexes start at 1, so index 1 reads list[0]; 0, negative values and
// anything above the size give kHrIndexOutOfRange. An empty text is returned as an allocated
// string of length 0.
HRESULT CopyAt(const std::vector<CComBSTR>& list, LONG index, BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVRecycleBinTrusteeCollection, [&]() -> HRESULT {
    if (index < 1 || static_cast<size_t>(index) > list.size()) throw kHrIndexOutOfRange;
    const CComBSTR& text = list[static_cast<size_t>(index) - 1];
    *pVal = SysAllocStringLen(text.m_str ? text.m_str : L"", text.Length());
    return *pVal == nullptr ? E_OUTOFMEMORY : S_OK;
  });
}
}  // namespace

HRESULT CHVRecycleBinTrusteeCollection::get_TrusteeName(LONG Index, BSTR* pVal) {
  TraceA("CHVRecycleBinTrusteeCollection::get_TrusteeName");
  return CopyAt(names_, Index, pVal);
}

HRESULT CHVRecycleBinTrusteeCollection::get_TrusteeSID(LONG Index, BSTR* pVal) {
  TraceA("CHVRecycleBinTrusteeCollection::get_TrusteeSID");
  return CopyAt(sids_, Index, pVal);
}

HRESULT CHVRecycleBinTrusteeCollection::GetRecycleBin(LONG Index, IDispatch** pVal) {
  TraceA("CHVRecycleBinTrusteeCollection::GetRecycleBin");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVRecycleBinTrusteeCollection, [&]() -> HRESULT {
    // Each call makes and reads a new bin; the collection keeps none of them.
    if (Index < 1 || static_cast<size_t>(Index) > sids_.size()) throw kHrIndexOutOfRange;
    *pVal = CHVRecycleBin::CreateForDispatch(*this, sids_[static_cast<size_t>(Index) - 1]).Detach();
    return S_OK;
  });
}

// The collection has no Item for the collections' enumerator to walk: it
// enumerates its trustees' names, in the collection's order.
HRESULT CHVRecycleBinTrusteeCollection::get__NewEnum(IUnknown** pVal) {
  TraceA("CHVRecycleBinTrusteeCollection::get__NewEnum");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVRecycleBinTrusteeCollection, [&]() -> HRESULT {
    using Enum = CComObject<CComEnum<IEnumVARIANT, &IID_IEnumVARIANT, VARIANT, _Copy<VARIANT>>>;
    // Plain VARIANTs are used because they only borrow the strings of names_ and must not free
    // them. AtlFlagCopy gives the enumerator its own copies, so it can outlive the collection.
    std::vector<VARIANT> items(names_.size());
    for (size_t i = 0; i < names_.size(); ++i) {
      items[i].vt = VT_BSTR;
      items[i].bstrVal = names_[i].m_str;  // copied by the enumerator
    }
    Enum* enumerator = nullptr;
    ThrowIfFailed(Enum::CreateInstance(&enumerator));
    CComPtr<IEnumVARIANT> hold(enumerator);
    ThrowIfFailed(enumerator->Init(items.data(), items.data() + items.size(), nullptr, AtlFlagCopy));
    *pVal = hold.Detach();
    return S_OK;
  });
}

OBJECT_ENTRY_AUTO(CLSID_HVRecycleBinTrusteeCollection, CHVRecycleBinTrusteeCollection)

namespace {
// Runs during static initialisation and fills the hooks through which bins and trustee collections
// can be created without naming these classes. Code that runs earlier in the initialisation can't
// count on them being set.
const bool kRecycleBinHooksSet = [] {
  g_recycleBinHooks.bin = [](IHVObjectImpl& creator, BSTR sid) { return CHVRecycleBin::CreateForDispatch(creator, sid); };
  g_recycleBinHooks.trustees = [](IHVObjectImpl& creator) {
    return CHVRecycleBinTrusteeCollection::CreateForDispatch(creator);
  };
  return true;
}();
}  // namespace

}  // namespace repoclient
