/*
 * Fetches what a search found from the server and hands it out as COM objects: found documents,
 * words to highlight on a page, and lines of context around matches. CHVSearchHitCollection::Init
 * loads the rows of found entries, and instantiateChild turns a row into a CHVSearchHit with its
 * own hit count. From a hit, callers reach the word and context-hit collections, which copy each
 * reply record into a plain value object. Those requests use the hit's connection, search UUID and
 * entry, so CreateForDispatch has to set them first. The collection loads check for a multistatus
 * reply before they test the root element.
 */
#include "entries/entry_impl.h"
#include "listing/search.h"
#include "wire/com_errors.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "protocol/reply_status.h"
#include "wire/trace.h"

namespace repoclient {

// Declared by hand here, so the signature has to stay in step with the definition. The hit count
// request passes an entry id as docid, while FindNextWordFound passes std::nullopt; root is the id
// of the element the caller goes on to read.
std::shared_ptr<PropVal> SearchGet(IHVObjectImpl& object, const wchar_t* base, const CComBSTR& uuid,
                                   std::optional<LONG> docid, ULONG root);

namespace {

// Several of these ids are repeated in search_listings.cpp under other names or as bare numbers,
// for example 100360 as kIdBrowse and 100107 as the first entry of kFieldIds, so a changed id has
// to be changed there too.
constexpr ULONG kIdHitCount = 100150, kIdBrowseBody = 100360, kIdColumnList = 100361, kIdWindowText = 100362,
                kIdListingRoot = 100608, kIdIdColumn = 100365, kIdWordFounds = 100096, kIdWordFound = 100821,
                kIdLeft = 100097, kIdTop = 100098, kIdRight = 100099, kIdBottom = 1000100, kIdOffset = 1000101,
                kIdLength = 1000102, kIdStickyNote = 100324, kIdAnnotationId = 100325, kIdHitType = 100864,
                kIdContextHits = 100109, kIdContextHit = 100817, kIdOffset1 = 100107,
                kIdLength1 = 100105, kIdOffset2 = 100108, kIdLength2 = 100106, kIdPageNum = 100104,
                kIdOutputLine = 100103, kIdHitWidth = 100877, kIdIndexes = 100818, kIdIndexInDocument = 100819, kIdIndexInPage = 100820;

// The sixteen standard entry columns of a search's hit collection, in
// ascending property-id order.
constexpr ULONG kHitColumns[] = {100365, 100372, 100373, 100374, 100377, 100378, 100384, 100388,
                                 100389, 100395, 100403, 100404, 210248, 210295, 210318, 210319};

// Lets the automation library convert whatever type the value arrived in, so a string "12" gives
// 12. A value that can't be converted gives 0, which callers can't tell from a real 0. The result
// goes to a separate variant, so the const record stays unchanged despite the cast.
LONG LongOf(const PropVal& record) {
  CComVariant number;
  if (FAILED(VariantChangeType(&number, const_cast<VARIANT*>(&record.value), 0, VT_I4))) return 0;
  return number.lVal;
}

// Same conversion as LongOf, with false for a value that can't be converted. The test is against
// VARIANT_FALSE because a true VARIANT_BOOL is -1, not 1.
bool BoolOf(const PropVal& record) {
  CComVariant flag;
  if (FAILED(VariantChangeType(&flag, const_cast<VARIANT*>(&record.value), 0, VT_BOOL))) return false;
  return flag.boolVal != VARIANT_FALSE;
}

// Runs a COM call and turns a failure code into a C++ exception. Success codes other than S_OK,
// such as S_FALSE, pass as success.
template <class Getter>
void ThrowOnFailure(Getter&& getter) {
  HRESULT hr = getter();
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
}

}  // namespace

// The values of one "HV:context-hit" record (its properties); 0, null and
// false where it has none.
CHVContextHit::Values ContextHitValues(const PropVal& record) {
  // Context hits carry their fields as properties, whereas word-found records carry them as child
  // elements. If an id occurs twice, the later value wins; unknown ids are ignored.
  CHVContextHit::Values v;
  if (!record.properties) return v;
  for (const PropVal& p : *record.properties) {
    switch (p.id) {
      case kIdOffset1: v.offset1 = LongOf(p); break;
      case kIdLength1: v.length1 = LongOf(p); break;
      case kIdOffset2: v.offset2 = LongOf(p); break;
      case kIdLength2: v.length2 = LongOf(p); break;
      case kIdOffset: v.lineOffset = LongOf(p); break;
      case kIdPageNum: v.pageNumber = LongOf(p); break;
      // The text is taken only when it arrived as a string and is not converted from other types;
      // otherwise the line stays null, which get_Outputline reports as a null string with S_OK.
      case kIdOutputLine: v.line = p.value.vt == VT_BSTR ? p.value.bstrVal : nullptr; break;
      case kIdStickyNote: v.stickyNote = BoolOf(p) ? VARIANT_TRUE : VARIANT_FALSE; break;
      case kIdAnnotationId: v.annotationId = LongOf(p); break;
      case kIdHitType: v.hitType = LongOf(p); break;
      case kIdHitWidth: v.width = LongOf(p); break;
      default: break;
    }
  }
  return v;
}

// ---- search hit ----

CHVSearchHit::CHVSearchHit() { TraceA("CHVSearchHit::CHVSearchHit"); }
CHVSearchHit::~CHVSearchHit() { TraceA("CHVSearchHit::~CHVSearchHit"); }

// The new object starts with a reference count of zero, so dispatch takes the first reference at
// once and frees the object if a later step throws. Connection, entry and UUID are set before
// SearchGet, because the request is made through the object and EntryId() reads entry_. The hit
// count is fetched here, so creating a hit costs a server request.
CComPtr<IDispatch> CHVSearchHit::CreateForDispatch(IHVSearch* search, BSTR uuid, IHVEntry* entry) {
  CComObject<CHVSearchHit>* object = nullptr;
  ThrowIfFailed(CComObject<CHVSearchHit>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch(static_cast<IHVSearchHit*>(object));
  ThrowIfFailed(object->put_Connection(search));
  object->search_ = search;
  object->entry_ = entry;
  object->searchUuid_ = uuid != nullptr ? uuid : L"";
  std::shared_ptr<PropVal> reply =
      SearchGet(*object, L"/+HV/search/hitcount/", object->searchUuid_, object->EntryId(), kIdHitCount);
  object->hitCount_ = LongOf(*reply);
  return dispatch;
}

// Asks the entry for its id on each call instead of keeping a copy. Throws kHrNotIdentified when
// no entry was attached, so callers need a surrounding handler such as GuardComMethod.
LONG CHVSearchHit::EntryId() {
  LONG id = 0;
  if (!entry_) throw kHrNotIdentified;
  ThrowOnFailure([&] { return entry_->get_ID(&id); });
  return id;
}

HRESULT CHVSearchHit::get_Entry(IDispatch** pVal) {
  TraceA("CHVSearchHit::get_Entry");
  if (pVal == nullptr) return E_POINTER;
  return getParent(pVal, entry_);
}

HRESULT CHVSearchHit::get_Search(IDispatch** pVal) {
  TraceA("CHVSearchHit::get_Search");
  if (pVal == nullptr) return E_POINTER;
  return getParent(pVal, search_);
}

HRESULT CHVSearchHit::get_HitCount(LONG* pVal) {
  // Returns the count read when the hit was created; the server is not asked again.
  if (pVal == nullptr) return E_POINTER;
  *pVal = hitCount_;
  return S_OK;
}

HRESULT CHVSearchHit::GetWordsFound(IDispatch* Page, IDispatch** pVal) {
  TraceA("CHVSearchHit::GetWordsFound");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  // A null Page and an object that doesn't offer IHVPage both leave the smart pointer empty and
  // end in E_INVALIDARG.
  return GuardComMethod(IID_IHVSearchHit, [&]() -> HRESULT {
    CComQIPtr<IHVPage> page(Page);
    if (!page) throw static_cast<HRESULT>(E_INVALIDARG);
    LONG number = 0;
    ThrowOnFailure([&] { return page->get_PageNum(&number); });
    CHVWordFoundCollection* object = CreateCollectionObject<CHVWordFoundCollection>();
    CComPtr<IDispatch> dispatch(static_cast<IHVCollection*>(object));
    // Start 1 with count -1 asks for all words on the page. The pointer is detached only after
    // Load succeeds, so a failed load releases the collection and the caller keeps the null set
    // above.
    object->Load(*this, searchUuid_, EntryId(), number, 1, -1);
    *pVal = dispatch.Detach();
    return S_OK;
  });
}

HRESULT CHVSearchHit::GetContextHits(IDispatch** pVal) {
  TraceA("CHVSearchHit::GetContextHits");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVSearchHit, [&]() -> HRESULT {
    CHVContextHitCollection* object = CreateCollectionObject<CHVContextHitCollection>();
    CComPtr<IDispatch> dispatch(static_cast<IHVCollection*>(object));
    object->Load(*this, searchUuid_, EntryId());
    *pVal = dispatch.Detach();
    return S_OK;
  });
}

// Finds the position after the current word, looks up which page that hit lies on, then loads just
// that one word from the page. Returns S_OK with a null result when there is no further hit.
HRESULT CHVSearchHit::FindNextWordFound(IHVWordFound* word, IDispatch** next) {
  TraceA("CHVSearchHit::FindNextWordFound");
  if (next == nullptr) return E_POINTER;
  *next = nullptr;
  return GuardComMethod(IID_IHVSearchHit, [&]() -> HRESULT {
    if (word == nullptr) throw static_cast<HRESULT>(E_INVALIDARG);
    LONG page = 0;
    ThrowOnFailure([&] { return word->get_PageNumber(&page); });
    std::shared_ptr<PropVal> reply = SearchGet(*this, L"/+HV/search/wordfoundindex/", searchUuid_, std::nullopt, kIdIndexes);
    // The reply's indexes count from 0 and become positions that count from 1. With index 4 in the
    // document, index 1 on the page and 10 hits, inDocument is 5 and inPage is 2, so the next hit
    // is row 6 of the listing.
    const LONG inDocument = RequiredChildLong(*reply, kIdIndexInDocument) + 1;
    const LONG inPage = RequiredChildLong(*reply, kIdIndexInPage) + 1;
    const LONG hits = RequiredChildLong(*reply, kIdHitCount);
    // The current word is the last one, so *next stays null. Without this exit the code would ask
    // for a row past the end.
    if (inDocument == hits) return S_OK;
    CComQIPtr<IHVContextHitListing> listing(CHVContextHitListing::CreateForDispatch(search_, EntryId(), 0));
    CComPtr<IDispatch> hitDispatch;
    ThrowOnFailure([&] { return listing->get_ContextHit(inDocument + 1, &hitDispatch); });
    CComQIPtr<IHVContextHit> hit(hitDispatch);
    LONG nextPage = 0;
    ThrowOnFailure([&] { return hit->get_PageNumber(&nextPage); });
    // On the same page the next word follows the current one, so inPage 2 gives 3. On another page
    // the next hit is that page's first word, hence 1.
    const LONG first = nextPage == page ? inPage + 1 : 1;
    CHVWordFoundCollection* object = CreateCollectionObject<CHVWordFoundCollection>();
    CComPtr<IDispatch> dispatch(static_cast<IHVCollection*>(object));
    object->Load(*this, searchUuid_, EntryId(), nextPage, first, 1);
    CComVariant item;
    ThrowOnFailure([&] { return object->get_Item(1, &item); });
    // The variant drops its own reference when it goes out of scope, so the caller's pointer needs
    // the AddRef below.
    if (item.vt == VT_DISPATCH && item.pdispVal != nullptr) {
      *next = item.pdispVal;
      (*next)->AddRef();
    }
    return S_OK;
  });
}

HRESULT CHVSearchHit::FindPreviousWordFound(IHVWordFound*, IDispatch**) {
  TraceA("CHVSearchHit::FindPreviousWordFound");
  return E_NOTIMPL;
}

// ---- the found documents ----

CHVSearchHitCollection::CHVSearchHitCollection() { TraceA("CHVSearchHitCollection::CHVSearchHitCollection"); }
CHVSearchHitCollection::~CHVSearchHitCollection() { TraceA("CHVSearchHitCollection::~CHVSearchHitCollection"); }

// Loads the rows of the result in one request and keeps them as raw property records;
// instantiateChild builds the hit object from a record. The connection is inherited first because
// GetSession is called on this object.
void CHVSearchHitCollection::Init(CHVSearch& search) {
  TraceA("CHVSearchHitCollection::Init");
  InheritConnection(search);
  search_ = static_cast<IHVSearch*>(&search);
  searchUuid_ = search.operationId();
  RequestContext context;
  context.tree = std::make_shared<PropVal>(kIdBrowseBody, kKindElement);
  PropVal& columns = context.tree->AddChild(PropVal(kIdColumnList, kKindElement));
  for (ULONG id : kHitColumns) columns.AddChild(PropVal(id, kKindElement));
  PropVal window(kIdWindowText, kKindText);
  window.SetString(L"0,-1");  // every row
  context.tree->AddChild(std::move(window));
  HttpUrlHvso url(L"/+HV/search/result/");
  if (searchUuid_.Length() > 0) url.AppendSegment(std::wstring_view(searchUuid_.m_str, searchUuid_.Length()));
  GetSession(false)->Send(L"XREPORT", url, context);
  // The same context.tree carries the request body out and the reply back. The multistatus check
  // comes before the root test so that an error it raises isn't hidden behind the general
  // kHrBadResponse.
  if (context.tree) CheckMultiStatusReply(*context.tree);
  if (!context.tree || context.tree->id != kIdListingRoot) throw kHrBadResponse;
  // A reply without rows yields an empty list instead of a null pointer, so an empty result is a
  // valid collection.
  SetRows(context.tree->children ? context.tree->children : std::make_shared<PropVal::List>());
}

// Resolves the row's id column to an entry and builds the hit from it. A row with no cells, no
// usable id or no entry behind the id raises kHrBadResponse. CreateForDispatch adds a hit count
// request for each row built.
CComPtr<IDispatch> CHVSearchHitCollection::instantiateChild(const PropVal& row, LONG) {
  TraceA("CHVSearchHitCollection::instantiateChild");
  if (row.GetChildCount() == 0) throw kHrBadResponse;
  const PropVal* id = nullptr;
  for (const PropVal& cell : *row.children)
    if (cell.id == kIdIdColumn) id = &cell;
  // Signed and unsigned 32-bit ids are both accepted; they share the same storage in the variant,
  // so reading lVal works for either.
  if (id == nullptr || (id->value.vt != VT_I4 && id->value.vt != VT_UI4)) throw kHrBadResponse;
  CComQIPtr<IHVEntry> entry(LoadEntryByID(*this, id->value.lVal, nullptr));
  if (!entry) throw kHrBadResponse;
  return CHVSearchHit::CreateForDispatch(search_, searchUuid_, entry);
}

// ---- words found ----

CComPtr<IDispatch> CHVWordFound::CreateForDispatch(const Values& values) {
  // As in the other factories, dispatch holds the first reference before the values are copied, so
  // an exception can't leak the object.
  CComObject<CHVWordFound>* object = nullptr;
  ThrowIfFailed(CComObject<CHVWordFound>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch(static_cast<IHVWordFound*>(object));
  object->values_ = values;
  return dispatch;
}

CHVWordFoundCollection::CHVWordFoundCollection() { TraceA("CHVWordFoundCollection::CHVWordFoundCollection"); }
CHVWordFoundCollection::~CHVWordFoundCollection() { TraceA("CHVWordFoundCollection::~CHVWordFoundCollection"); }

// Loads words of one page: start counts from 1, and a negative count means all of them. Children
// that are not word-found elements are skipped, and fields missing from a record keep the defaults
// of Values.
void CHVWordFoundCollection::Load(IHVObjectImpl& hit, BSTR searchUuid, LONG entryId, LONG page, LONG start,
                                  LONG count) {
  InheritConnection(hit);
  HttpUrlHvso url(L"/+HV/search/words/");
  url.AppendSegment(std::wstring_view(searchUuid ? searchUuid : L"", SysStringLen(searchUuid)));
  url.AddQueryParam(L"docid", std::to_wstring(entryId));
  url.AddQueryParam(L"pagenum", std::to_wstring(page));
  // The server counts from 0, so start 3 with count 1 is sent as start=2 and count=1. With a
  // negative count the given start is ignored and -1 is sent.
  url.AddQueryParam(L"start", count < 0 ? std::wstring(L"-1") : std::to_wstring(start - 1));
  url.AddQueryParam(L"count", std::to_wstring(count));
  RequestContext context;
  GetSession(false)->Send(L"GET", url, context);
  if (context.tree) CheckMultiStatusReply(*context.tree);
  if (!context.tree || context.tree->id != kIdWordFounds) throw kHrBadResponse;
  // With no children there is nothing to walk, and SetRows is not called.
  if (context.tree->GetChildCount() == 0) return;
  auto words = std::make_shared<std::vector<CComPtr<IDispatch>>>();
  for (const PropVal& element : *context.tree->children) {
    if (element.id != kIdWordFound) continue;
    CHVWordFound::Values v;
    // The page comes from the argument, not from the record, since the request covers one page
    // only.
    v.pageNumber = page;
    if (element.children) {
      for (const PropVal& c : *element.children) {
        switch (c.id) {
          case kIdLeft: v.rectangle.Left = LongOf(c); break;
          case kIdTop: v.rectangle.Top = LongOf(c); break;
          case kIdRight: v.rectangle.Right = LongOf(c); break;
          case kIdBottom: v.rectangle.Bottom = LongOf(c); break;
          case kIdOffset: v.offset = LongOf(c); break;
          case kIdLength: v.length = LongOf(c); break;
          case kIdAnnotationId: v.annotationId = LongOf(c); break;
          case kIdHitType: v.hitType = static_cast<Hit_Type>(LongOf(c)); break;
          case kIdStickyNote: v.stickyNote = BoolOf(c) ? VARIANT_TRUE : VARIANT_FALSE; break;
          default: break;
        }
      }
    }
    words->push_back(CHVWordFound::CreateForDispatch(v));
  }
  SetRows(words);
}

// ---- context hits ----

CHVContextHit::CHVContextHit() { TraceA("CHVContextHit::CHVContextHit"); }
CHVContextHit::~CHVContextHit() { TraceA("CHVContextHit::~CHVContextHit"); }

// Copies the values one by one so that the result of copying the string can be checked before the
// object is handed out.
CComPtr<IDispatch> CHVContextHit::CreateForDispatch(const Values& values) {
  CComObject<CHVContextHit>* object = nullptr;
  ThrowIfFailed(CComObject<CHVContextHit>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch(static_cast<IHVContextHit*>(object));
  object->values_.offset1 = values.offset1;
  object->values_.length1 = values.length1;
  object->values_.offset2 = values.offset2;
  object->values_.length2 = values.length2;
  object->values_.lineOffset = values.lineOffset;
  object->values_.pageNumber = values.pageNumber;
  object->values_.line = values.line;
  // A null copy of a non-null line means the allocation failed. A line that was null to begin with
  // is legal and passes.
  if (values.line.m_str != nullptr && object->values_.line.m_str == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  object->values_.stickyNote = values.stickyNote;
  object->values_.annotationId = values.annotationId;
  object->values_.hitType = values.hitType;
  object->values_.width = values.width;
  return dispatch;
}

// Generates the getters for plain values. The cast matters for HitType, which is stored as a LONG
// but returned as the Hit_Type enum; the text line needs its own getter because the caller must
// receive a separate string.
#define HV_CONTEXT_HIT_GETTER(Member, Type, field)  \
  HRESULT CHVContextHit::get_##Member(Type* pVal) { \
    TraceA("CHVContextHit::get_" #Member);           \
    if (pVal == nullptr) return E_POINTER;          \
    *pVal = static_cast<Type>(values_.field);       \
    return S_OK;                                    \
  }
HV_CONTEXT_HIT_GETTER(OffsetOfFirstHighlightWithinLine, LONG, offset1)
HV_CONTEXT_HIT_GETTER(OffsetOfSecondHighlightWithinLine, LONG, offset2)
HV_CONTEXT_HIT_GETTER(LengthOfFirstHighlight, LONG, length1)
HV_CONTEXT_HIT_GETTER(LengthOfSecondHighlight, LONG, length2)
HV_CONTEXT_HIT_GETTER(PageNumber, LONG, pageNumber)
HV_CONTEXT_HIT_GETTER(OffsetOfOutputLineWithinPage, LONG, lineOffset)
HV_CONTEXT_HIT_GETTER(IsStickyNoteHit, VARIANT_BOOL, stickyNote)
HV_CONTEXT_HIT_GETTER(AnnotationID, LONG, annotationId)
HV_CONTEXT_HIT_GETTER(HitType, Hit_Type, hitType)
HV_CONTEXT_HIT_GETTER(Width, LONG, width)
#undef HV_CONTEXT_HIT_GETTER

HRESULT CHVContextHit::get_Outputline(BSTR* pVal) {
  TraceA("CHVContextHit::get_Outputline");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  // A hit without a text line is not an error. After this test, a null result from Copy can only
  // mean that memory ran out.
  if (values_.line.m_str == nullptr) return S_OK;
  *pVal = values_.line.Copy();
  return *pVal == nullptr ? E_OUTOFMEMORY : S_OK;
}

CHVContextHitCollection::CHVContextHitCollection() { TraceA("CHVContextHitCollection::CHVContextHitCollection"); }
CHVContextHitCollection::~CHVContextHitCollection() {
  TraceA("CHVContextHitCollection::~CHVContextHitCollection");
}

// Loads the context hits of one document in a single request, with -1 for both num and start
// instead of a range. CHVContextHitListing reads the same resource in blocks.
void CHVContextHitCollection::Load(IHVObjectImpl& hit, BSTR searchUuid, LONG entryId) {
  TraceA("CHVContextHitCollection::Init");
  InheritConnection(hit);
  TraceA("CHVContextHitCollection::GetPropertiesFromServer");
  HttpUrlHvso url(L"/+HV/search/contexthit");
  url.AppendSegment(std::wstring_view(searchUuid ? searchUuid : L"", SysStringLen(searchUuid)));
  url.AddQueryParam(L"num", L"-1");
  url.AddQueryParam(L"start", L"-1");
  url.AddQueryParam(L"docid", std::to_wstring(entryId));
  RequestContext context;
  GetSession(false)->Send(L"GET", url, context);
  if (context.tree) CheckMultiStatusReply(*context.tree);
  if (!context.tree || context.tree->id != kIdContextHits) throw kHrBadResponse;
  // Created before the children are looked at, so a reply without hits still sets an empty row
  // list.
  auto hits = std::make_shared<std::vector<CComPtr<IDispatch>>>();
  if (context.tree->children)
    for (const PropVal& element : *context.tree->children)
      if (element.id == kIdContextHit)
        hits->push_back(CHVContextHit::CreateForDispatch(ContextHitValues(element)));
  SetRows(hits);
}

// Enters the classes in ATL's object map under their CLSIDs. Hits made by the code above come from
// CreateForDispatch, which also fills in their state.
OBJECT_ENTRY_AUTO(CLSID_HVSearchHit, CHVSearchHit)
OBJECT_ENTRY_AUTO(CLSID_HVContextHit, CHVContextHit)

}  // namespace repoclient
