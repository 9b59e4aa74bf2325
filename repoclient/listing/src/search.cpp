/*
 * Runs a search on the server and gives access to its outcome. BeginSearch sends the command with
 * its options and keeps the operation id from the reply; Poll uses that id to turn the server's
 * code and percentage into status_, lastError_ and totalHits_, and hits and statistics are
 * requested with the same id. The two counts start at -1, meaning not fetched, and their getters
 * fill them on demand. An object holds one operation at a time: Dispose or a new command ends it
 * on the server before BeginSearch is accepted again. A joined search starts from a given id
 * instead.
 */
#include "listing/search.h"

#include "operation_values.h"

#include "entries/entry_impl.h"
#include "wire/com_errors.h"
#include "wire/error_texts.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "protocol/reply_status.h"
#include "wire/trace.h"
#include "server/database.h"

namespace repoclient {

namespace {

constexpr ULONG kIdSearchRequest = 100816, kIdQuery = 100815, kIdWaitUntilFinished = 100838, kIdOpInfo = 100726,
                kIdOpId = 100720, kIdErrorCode = 100722, kIdOpStatus = 100719, kIdPercent = 100721,
                kIdFuzzySearch = 100813, kIdFuzzyPercentage = 100814, kIdFuzzyLetterNumber = 100828,
                kIdDateFormat = 100839, kIdIncludeShortcut = 100865, kIdHitCount = 100150,
                kIdSearchStats = 100822, kIdDocCount = 100118, kIdPropHits = 100873, kIdPropId = 100827;

constexpr HRESULT kHrCommandNotSet = Hr(0x80040380u);
constexpr HRESULT kHrSearchRunning = Hr(0x80040382u);

using operation::Child;
using operation::Int;
using operation::Text;

PropVal UInt(ULONG id, ULONG v) {
  PropVal value(id, static_cast<USHORT>(VT_UI4));
  value.value.vt = VT_UI4;
  value.value.ulVal = v;
  return value;
}

// VariantChangeType accepts whatever converts to a 32-bit number, so the text 42 gives 42;
// anything else, an overflow included, counts as a malformed reply.
LONG LongOf(const PropVal& record) {
  CComVariant number;
  if (FAILED(VariantChangeType(&number, const_cast<VARIANT*>(&record.value), 0, VT_I4))) throw kHrBadResponse;
  return number.lVal;
}

// The 64-bit form, used for sizes: 3221225472 fits here but would make LongOf throw.
LONGLONG LongLongOf(const PropVal& record) {
  CComVariant number;
  if (FAILED(VariantChangeType(&number, const_cast<VARIANT*>(&record.value), 0, VT_I8))) throw kHrBadResponse;
  return number.llVal;
}

// Gives the caller its own copy to free. A null field is no error: the result is a null BSTR and
// S_OK.
HRESULT CopyText(const CComBSTR& from, BSTR* to) {
  if (to == nullptr) return E_POINTER;
  *to = nullptr;
  if (from.m_str == nullptr) return S_OK;
  *to = from.Copy();
  return *to == nullptr ? E_OUTOFMEMORY : S_OK;
}

// The copy is complete before field is touched, so running out of memory leaves the old value.
// SysStringLen keeps embedded nulls, and a null value makes the field null.
void CopyInto(CComBSTR& field, BSTR value) {
  CComBSTR copy;
  if (value != nullptr && (copy.m_str = SysAllocStringLen(value, SysStringLen(value))) == nullptr)
    throw static_cast<HRESULT>(E_OUTOFMEMORY);
  field.Attach(copy.Detach());
}

}  // namespace

// The operation-relative GET of the search family: "<base><uuid>" with
// "docid" when given, the reply root checked.
std::shared_ptr<PropVal> SearchGet(IHVObjectImpl& object, const wchar_t* base, const CComBSTR& uuid,
                                   std::optional<LONG> docid, ULONG root) {
  HttpUrlHvso url(base);
  url.AppendSegment(std::wstring_view(uuid.m_str ? uuid.m_str : L"", uuid.Length()));
  // A docid of -1 is sent as such; only std::nullopt leaves the parameter out, as
  // CHVSearchStats::Fetch does.
  if (docid) url.AddQueryParam(L"docid", std::to_wstring(*docid));
  RequestContext context;
  object.GetSession(false)->Send(L"GET", url, context);
  // Runs ahead of the root test, so that an error carried in the reply surfaces as itself and not
  // as kHrBadResponse.
  if (context.tree) CheckMultiStatusReply(*context.tree);
  if (!context.tree || context.tree->id != root) throw kHrBadResponse;
  return context.tree;
}

CHVSearch::CHVSearch() {
  TraceA("CHVSearch::CHVSearch");
  ResetState();
}

CHVSearch::~CHVSearch() {
  TraceA("CHVSearch::~CHVSearch");
  // A held operation is ended on the server; a failure only leaves its
  // error object.
  Dispose();
}

// An empty id means that no operation is held. The command, the fuzzy settings and the date format
// stay, but IncludeShortcut falls back to false, so it must be set again after put_Command has
// replaced a held search.
void CHVSearch::ResetState() {
  operationId_ = L"";
  objectCount_ = -1;
  totalHits_ = -1;
  lastError_ = S_OK;
  includeShortcut_ = VARIANT_FALSE;
}

CComPtr<IDispatch> CHVSearch::CreateForDispatch(IHVObjectImpl& creator) {
  CComObject<CHVSearch>* object = nullptr;
  ThrowIfFailed(CComObject<CHVSearch>::CreateInstance(&object));
  // CreateInstance returns an object with no references; dispatch takes the first one here, so a
  // throw further down releases the object.
  CComPtr<IDispatch> dispatch(static_cast<IHVSearch*>(object));
  object->InheritConnection(creator);
  return dispatch;
}

CComPtr<IDispatch> CHVSearch::CreateForDispatch(IHVObjectImpl& creator, BSTR uuid) {
  CComObject<CHVSearch>* object = nullptr;
  ThrowIfFailed(CComObject<CHVSearch>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch(static_cast<IHVSearch*>(object));
  object->InheritConnection(creator);
  CopyInto(object->operationId_, uuid);
  // Keeps the id non-null, as get_UUID needs; Poll returns at once for the empty id.
  if (object->operationId_.m_str == nullptr) object->operationId_ = L"";
  object->status_ = SEARCH_STATUS_IN_PROGRESS;
  // Poll asks the server about the id before the object is handed out. On failure the id is
  // emptied, since the destructor's Dispose would otherwise post the end request for an operation
  // that this object did not start.
  try {
    object->Poll();
  } catch (...) {
    // The operation is the server's and stays: nothing is ended.
    object->operationId_ = L"";
    throw;
  }
  return dispatch;
}

HRESULT CHVSearch::Update() {
  TraceA("CHVSearch::Update");
  return GuardComMethod(IID_IHVSearch, [&]() -> HRESULT {
    GetSession(false);
    if (!IsIdentified()) throw kHrNotIdentified;
    return S_OK;
  });
}

HRESULT CHVSearch::get_Command(BSTR* pVal) { return CopyText(command_, pVal); }

HRESULT CHVSearch::put_Command(BSTR newVal) {
  TraceA("CHVSearch::put_Command");
  return GuardComMethod(IID_IHVSearch, [&]() -> HRESULT {
    // Copied first, so that a failed allocation neither ends the held operation nor loses the old
    // command.
    CComBSTR copy;
    CopyInto(copy, newVal);
    if (operationId_.Length() > 0) {
      // The running operation is ended, not left behind on the server.
      PostToOperation(L"/+HV/search/end/");
      ResetState();
    }
    command_.Attach(copy.Detach());
    return S_OK;
  });
}

HRESULT CHVSearch::BeginSearch(VARIANT_BOOL WaitUntilFinished) {
  TraceA("CHVSearch::BeginSearch");
  return GuardComMethod(IID_IHVSearch, [&]() -> HRESULT {
    // A finished search still holds its id, so Dispose or put_Command has to come before another
    // BeginSearch.
    if (operationId_.Length() > 0) throw kHrSearchRunning;
    if (command_.Length() == 0) throw kHrCommandNotSet;
    auto body = std::make_shared<PropVal>(kIdSearchRequest, static_cast<USHORT>(1));
    // The three fuzzy records go out in each case, in the same order, with a filler for the
    // setting not in use. A percentage of 30 is sent as 1, 30, 0 and a letter number of 2 as 2, 1,
    // 2; without fuzzy search it is 0, 1, 0.
    switch (fuzzy_) {
      case FUZZY_TYPE_BY_PERCENTAGE:
        body->AddChild(UInt(kIdFuzzySearch, 1));
        body->AddChild(Int(kIdFuzzyPercentage, fuzzyPercent_));
        body->AddChild(UInt(kIdFuzzyLetterNumber, 0));
        break;
      case FUZZY_TYPE_BY_LETTER_NUM:
        body->AddChild(UInt(kIdFuzzySearch, 2));
        body->AddChild(UInt(kIdFuzzyPercentage, 1));
        body->AddChild(Int(kIdFuzzyLetterNumber, fuzzyLetters_));
        break;
      default:
        body->AddChild(UInt(kIdFuzzySearch, 0));
        body->AddChild(UInt(kIdFuzzyPercentage, 1));
        body->AddChild(UInt(kIdFuzzyLetterNumber, 0));
        break;
    }
    body->AddChild(Text(kIdDateFormat, dateFormat_));
    body->AddChild(Text(kIdQuery, command_));
    body->AddChild(Int(kIdWaitUntilFinished, WaitUntilFinished != VARIANT_FALSE ? 1 : 0));
    body->AddChild(Int(kIdIncludeShortcut, includeShortcut_ != VARIANT_FALSE ? 1 : 0));
    CComPtr<IHVSession> session = GetSession(false);
    status_ = SEARCH_STATUS_IN_PROGRESS;
    RequestContext context;
    context.tree = body;
    try {
      session->Send(L"SEARCH", L"/+HV/search/execute", context);
    } catch (HRESULT code) {
      // No operation runs: the search failed, it is not in progress.
      status_ = SEARCH_STATUS_OTHER_ERROR;
      lastError_ = code;
      throw;
    } catch (...) {
      status_ = SEARCH_STATUS_OTHER_ERROR;
      throw;
    }
    const std::shared_ptr<PropVal>& reply = context.tree;
    const PropVal* id = reply && reply->id == kIdOpInfo ? Child(*reply, kIdOpId) : nullptr;
    if (id == nullptr) {
      status_ = SEARCH_STATUS_OTHER_ERROR;
      throw kHrBadResponse;
    }
    CComVariant text;
    if (FAILED(VariantChangeType(&text, const_cast<VARIANT*>(&id->value), 0, VT_BSTR))) {
      status_ = SEARCH_STATUS_OTHER_ERROR;
      throw kHrBadResponse;
    }
    // Stored before the error code is looked at, so an operation that the server created but
    // reports as failed can still be ended by Dispose.
    operationId_ = text.bstrVal != nullptr ? text.bstrVal : L"";
    if (operationId_.m_str == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
    LONG code = 0;
    try {
      code = RequiredChildLong(*reply, kIdErrorCode);
    } catch (HRESULT) {
      status_ = SEARCH_STATUS_OTHER_ERROR;
      throw;
    }
    // A failure HRESULT such as 0x80040380 is negative when read as a LONG. It is kept for
    // ThrowLastError.
    if (code < 0) {
      lastError_ = static_cast<HRESULT>(code);
      status_ = SEARCH_STATUS_OTHER_ERROR;
      throw lastError_;
    }
    // status_ is still in progress here, even when WaitUntilFinished was set; the next
    // UpdateSearchStatus settles it.
    return S_OK;
  });
}

// Turns one status reply into the object's state. The error code is tested before the percentage,
// so an operation that failed at 100 counts as an error. At 40 percent the status is in progress
// and totalHits_ becomes 0, not -1, so get_TotalHits answers 0 without a request until a later
// Poll sees 100. Without an operation nothing changes.
void CHVSearch::Poll() {
  if (operationId_.Length() == 0) return;
  HttpUrlHvso url(L"/+HV/op/");
  url.AppendSegment(std::wstring_view(operationId_.m_str, operationId_.Length()));
  RequestContext context;
  GetSession(false)->Send(L"GET", url, context);
  const std::shared_ptr<PropVal>& reply = context.tree;
  if (!reply || reply->id != kIdOpStatus) throw kHrBadResponse;
  const LONG code = RequiredChildLong(*reply, kIdErrorCode);
  const LONG percent = RequiredChildLong(*reply, kIdPercent);
  if (code < 0) {
    lastError_ = static_cast<HRESULT>(code);
    status_ = SEARCH_STATUS_OTHER_ERROR;
    totalHits_ = 0;
  } else if (percent == 100) {
    // Fetched before the status changes: if this throws, the search is not yet shown as finished.
    totalHits_ = FetchTotalHits();
    status_ = SEARCH_STATUS_FINISHED;
  } else {
    status_ = SEARCH_STATUS_IN_PROGRESS;
    totalHits_ = 0;
  }
}

LONG CHVSearch::FetchTotalHits() {
  std::shared_ptr<PropVal> reply = SearchGet(*this, L"/+HV/search/hitcount/", operationId_, -1, kIdHitCount);
  return LongOf(*reply);
}

HRESULT CHVSearch::UpdateSearchStatus(Search_Status* pVal) {
  TraceA("CHVSearch::UpdateSearchStatus");
  if (pVal == nullptr) return E_POINTER;
  return GuardComMethod(IID_IHVSearch, [&]() -> HRESULT {
    Poll();
    *pVal = status_;
    return S_OK;
  });
}

// Returns the state left by the last Poll without asking the server, so a caller waiting for the
// end has to use UpdateSearchStatus.
HRESULT CHVSearch::get_SearchStatus(Search_Status* pVal) {
  TraceA("CHVSearch::get_SearchStatus");
  if (pVal == nullptr) return E_POINTER;
  *pVal = status_;
  return S_OK;
}

HRESULT CHVSearch::get_NumObjectsFound(LONG* pVal) {
  TraceA("CHVSearch::get_NumObjectsFound");
  if (pVal == nullptr) return E_POINTER;
  return GuardComMethod(IID_IHVSearch, [&]() -> HRESULT {
    // Asked for once: the first number received is kept until the operation is disposed or
    // replaced.
    if (objectCount_ == -1) {
      if (operationId_.Length() == 0) {
        *pVal = 0;
        return S_OK;
      }
      std::shared_ptr<PropVal> reply =
          SearchGet(*this, L"/+HV/search/stats/", operationId_, -1, kIdSearchStats);
      const PropVal* count = Child(*reply, kIdDocCount);
      if (count == nullptr) throw kHrBadResponse;
      objectCount_ = LongOf(*count);
    }
    *pVal = objectCount_;
    return S_OK;
  });
}

HRESULT CHVSearch::get_TotalHits(LONG* pVal) {
  TraceA("CHVSearch::get_TotalHits");
  if (pVal == nullptr) return E_POINTER;
  return GuardComMethod(IID_IHVSearch, [&]() -> HRESULT {
    if (operationId_.Length() == 0) {
      *pVal = 0;
      return S_OK;
    }
    if (totalHits_ == -1) totalHits_ = FetchTotalHits();
    *pVal = totalHits_;
    return S_OK;
  });
}

void CHVSearch::PostToOperation(const wchar_t* base) {
  operation::PostToOperation(GetSession(false), base, operationId_);
}

HRESULT CHVSearch::Cancel() {
  TraceA("CHVSearch::Cancel");
  return GuardComMethod(IID_IHVSearch, [&]() -> HRESULT {
    // The id is kept, so the cancelled operation can still be polled and must still be disposed.
    if (operationId_.Length() > 0) PostToOperation(L"/+HV/cancelop/");
    return S_OK;
  });
}

HRESULT CHVSearch::Dispose() {
  TraceA("CHVSearch::Dispose");
  return GuardComMethod(IID_IHVSearch, [&]() -> HRESULT {
    if (operationId_.Length() == 0) return S_OK;
    // The id goes only after the post has succeeded; after a failure it stays and Dispose can be
    // called again. The command is kept, so BeginSearch can follow directly.
    PostToOperation(L"/+HV/search/end/");
    operationId_ = L"";
    // The counts were the ended operation's.
    objectCount_ = -1;
    totalHits_ = -1;
    return S_OK;
  });
}

HRESULT CHVSearch::ThrowLastError() {
  TraceA("CHVSearch::ThrowLastError");
  return GuardComMethod(IID_IHVSearch, [&]() -> HRESULT {
    // The stored code is not cleared, so repeated calls fail the same way until ResetState runs or
    // a later error replaces it.
    if (lastError_ < 0) throw lastError_;
    return S_OK;
  });
}

HRESULT CHVSearch::GetSearchHits(IDispatch** pVal) {
  TraceA("CHVSearch::GetSearchHits");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVSearch, [&]() -> HRESULT {
    CHVSearchHitCollection* object = CreateCollectionObject<CHVSearchHitCollection>();
    CComPtr<IDispatch> dispatch(static_cast<IHVCollection*>(object));
    object->Init(*this);
    *pVal = dispatch.Detach();
    return S_OK;
  });
}

HRESULT CHVSearch::GetSearchHit(IDispatch* Document, IDispatch** pVal) {
  TraceA("CHVSearch::GetSearchHit");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVSearch, [&]() -> HRESULT {
    CComQIPtr<IHVEntry> entry(Document);
    if (!entry) throw static_cast<HRESULT>(E_INVALIDARG);
    *pVal = CHVSearchHit::CreateForDispatch(this, operationId_, entry).Detach();
    return S_OK;
  });
}

HRESULT CHVSearch::GetSearchResultListing(IDispatch* SearchListingParams, LONG RowsToPreload, IDispatch** pVal) {
  TraceA("CHVSearch::GetSearchResultListing");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVSearch, [&]() -> HRESULT {
    *pVal = CHVSearchResultListing::CreateForDispatch(this, SearchListingParams, RowsToPreload).Detach();
    return S_OK;
  });
}

HRESULT CHVSearch::GetContextHitListing(LONG EntryID, LONG RowsToPreload, IDispatch** pVal) {
  TraceA("CHVSearch::GetContextHitListing");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVSearch, [&]() -> HRESULT {
    *pVal = CHVContextHitListing::CreateForDispatch(this, EntryID, RowsToPreload).Detach();
    return S_OK;
  });
}

HRESULT CHVSearch::get_Stats(IDispatch** pVal) {
  TraceA("CHVSearch::get_Stats");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVSearch, [&]() -> HRESULT {
    *pVal = CHVSearchStats::CreateForDispatch(*this).Detach();
    return S_OK;
  });
}

// Returns a zero-based VT_I4 array with one element per reply record, in reply order; a record
// that is not a kIdPropId gives 0. Property ids 5 and 9 with another record between them become
// {5, 0, 9}. A reply without records gives an array of length 0, not a null pointer. The caller
// destroys the array.
HRESULT CHVSearch::AllFieldHits(LONG ID, SAFEARRAY** pVal) {
  TraceA("CHVSearch::AllFieldHits");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVSearch, [&]() -> HRESULT {
    std::shared_ptr<PropVal> reply = SearchGet(*this, L"/+HV/search/prophit/", operationId_, ID, kIdPropHits);
    const size_t n = reply->GetChildCount();
    SAFEARRAYBOUND bound = {static_cast<ULONG>(n), 0};
    SAFEARRAY* array = SafeArrayCreate(VT_I4, 1, &bound);
    if (array == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
    try {
      for (LONG i = 0; i < static_cast<LONG>(n); ++i) {
        const PropVal& child = (*reply->children)[static_cast<size_t>(i)];
        LONG value = child.id == kIdPropId ? LongOf(child) : 0;
        ThrowIfFailed(SafeArrayPutElement(array, &i, &value));
      }
    } catch (...) {
      SafeArrayDestroy(array);
      throw;
    }
    *pVal = array;
    return S_OK;
  });
}

HRESULT CHVSearch::get_UUID(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = operationId_.Copy();
  return *pVal == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT CHVSearch::get_Fuzzy(Fuzzy_Type* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = fuzzy_;
  return S_OK;
}
// The fuzzy setters check nothing and send nothing; BeginSearch reads the values, so a search
// already started is not affected by a change.
HRESULT CHVSearch::put_Fuzzy(Fuzzy_Type newVal) {
  fuzzy_ = newVal;
  return S_OK;
}
HRESULT CHVSearch::get_FuzzyPercent(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = fuzzyPercent_;
  return S_OK;
}
HRESULT CHVSearch::put_FuzzyPercent(LONG newVal) {
  fuzzyPercent_ = newVal;
  return S_OK;
}
HRESULT CHVSearch::get_FuzzyLetterNum(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = fuzzyLetters_;
  return S_OK;
}
HRESULT CHVSearch::put_FuzzyLetterNum(LONG newVal) {
  fuzzyLetters_ = newVal;
  return S_OK;
}

HRESULT CHVSearch::get_DateFormat(BSTR* pVal) {
  TraceA("CHVSearch::get_DateFormat");
  return CopyText(dateFormat_, pVal);
}

HRESULT CHVSearch::put_DateFormat(BSTR newVal) {
  TraceA("CHVSearch::put_DateFormat");
  return GuardComMethod(IID_IHVSearch, [&]() -> HRESULT {
    CopyInto(dateFormat_, newVal);
    return S_OK;
  });
}

HRESULT CHVSearch::get_IncludeShortcut(VARIANT_BOOL* pVal) {
  TraceA("CHVSearch::get_IncludeShortcut");
  if (pVal == nullptr) return E_POINTER;
  *pVal = includeShortcut_;
  return S_OK;
}

HRESULT CHVSearch::put_IncludeShortcut(VARIANT_BOOL newVal) {
  TraceA("CHVSearch::put_IncludeShortcut");
  includeShortcut_ = newVal;
  return S_OK;
}

// ---- statistics ----

CHVSearchStats::CHVSearchStats() { TraceA("CHVSearchStats::CHVSearchStats"); }
CHVSearchStats::~CHVSearchStats() { TraceA("CHVSearchStats::~CHVSearchStats"); }

CComPtr<IDispatch> CHVSearchStats::CreateForDispatch(CHVSearch& search) {
  CComObject<CHVSearchStats>* object = nullptr;
  ThrowIfFailed(CComObject<CHVSearchStats>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch(static_cast<IHVSearchStats*>(object));
  object->InheritConnection(search);
  object->searchUuid_ = search.operationId();
  if (object->searchUuid_.m_str == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  // Needs the connection and the id set above. The numbers are read once, so the object is a
  // snapshot that does not follow the search.
  object->Fetch();
  return dispatch;
}

void CHVSearchStats::Fetch() {
  std::shared_ptr<PropVal> reply = SearchGet(*this, L"/+HV/search/stats/", searchUuid_, std::nullopt, kIdSearchStats);
  constexpr ULONG kPages = 100119, kImages = 100191, kTexts = 100192, kFiles = 100247, kFolders = 100248,
                  kShortcuts = 100249;
  // Missing records leave their fields as they were, and unknown ids are passed over.
  if (!reply->children) return;
  for (const PropVal& child : *reply->children) {
    switch (child.id) {
      case kPages: pages_ = LongLongOf(child); break;
      case kImages: imageSize_ = LongLongOf(child); break;
      case kTexts: textSize_ = LongLongOf(child); break;
      case kFiles: fileSize_ = LongLongOf(child); break;
      case kIdDocCount: documents_ = LongOf(child); break;
      case kFolders: folders_ = LongOf(child); break;
      case kShortcuts: shortcuts_ = LongOf(child); break;
      default: break;
    }
  }
}

// Registers both classes in ATL's object map. An object made through its CLSID has not inherited a
// connection; CreateForDispatch adds that step.
OBJECT_ENTRY_AUTO(CLSID_HVSearch, CHVSearch)
OBJECT_ENTRY_AUTO(CLSID_HVSearchStats, CHVSearchStats)

namespace {
// The repository object makes its searches here (it does not link this
// room).
const bool g_searchHooksSet = [] {
  // The variable exists to run this lambda while the module's statics are initialised; its value
  // carries no information.
  g_queryHooks.search = [](IHVObjectImpl& creator) { return CHVSearch::CreateForDispatch(creator); };
  g_queryHooks.joinSearch = [](IHVObjectImpl& creator, BSTR uuid) { return CHVSearch::CreateForDispatch(creator, uuid); };
  return true;
}();
}  // namespace

}  // namespace repoclient
