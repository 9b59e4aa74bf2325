/*
 * Keeps the page list of a document or version, filled on demand from the server, and carries out
 * copy, move, delete and insert on marked pages. The list has one slot per page number, and a slot
 * stays empty until a page info reply brings that page. Replies go through ReadProperty, which
 * sets the count and fills or refreshes slots, while EnsurePageLoaded asks for a window around a
 * missing page. Marks are page numbers kept in the order they were set. UpdatePages sends them to
 * the server, then discards the local list and reads it again, after which its callers clear the
 * marks.
 */
#include "content/document_pages.h"

#include <algorithm>
#include <limits>

#include "content/content_ids.h"
#include "content/elect_file.h"
#include "entries/version_ids.h"
#include "wire/com_errors.h"
#include "wire/multistatus.h"
#include "wire/path_names.h"
#include "wire/prop_kinds.h"
#include "protocol/session_process.h"
#include "wire/trace.h"
#include "protocol/enum_var.h"

namespace repoclient::content {

namespace {

// A page count or number beyond this is not a document the client can
// hold: such a reply is refused instead of sizing the page list by it.
constexpr LONG kMaxPages = 1 << 24;

// Limits of the window EnsurePageLoaded builds: up to 100 pages before the wanted one and 99 after
// it, so at most 200 in one request.
constexpr LONG kWindowBack = 100;
constexpr LONG kWindowAhead = 99;

std::shared_ptr<PropVal> SendPageInfo(HttpUrlHvso url, IHVSession* session, const std::wstring& range) {
  url.AddQueryParam(L"op", L"pageinfo");
  url.AddQueryParam(L"l", L"1");
  url.AddQueryParam(L"pg", range);
  RequestContext context;
  session->Send(IsXmlOnly() ? L"GET" : L"XREPORT", url, context);
  // A multistatus reply is checked first so that its own error surfaces; after that, anything but
  // a document info tree is refused, and callers can rely on a non-null result.
  if (context.tree) CheckMultiStatusReply(*context.tree);
  if (!context.tree || context.tree->id != kIdDocInfo) throw kHrBadResponse;
  return context.tree;
}

// "<url of path>(token)", "(token)" for an empty path, "" without a token.
std::wstring LockIfValue(IHVLock* lock, const std::wstring& path) {
  if (lock == nullptr) return {};
  CComBSTR token;
  HRESULT hr = lock->get_Token(&token);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  // A lock without a token adds nothing to the header, whereas a failed read of the token stops
  // the operation.
  if (token.Length() == 0) return {};
  std::wstring tail = L"(" + std::wstring(token.m_str) + L")";
  if (path.empty()) return tail;
  HttpUrlHvso url(SwapPathSeparators(std::wstring_view(path)).c_str());
  return L"<" + url.ToString() + L">" + tail;
}

// Whether two interface pointers lead to one object (by their IUnknown).
bool SameObject(IUnknown* a, IUnknown* b) {
  if (a == nullptr || b == nullptr) return a == b;
  // COM only promises a stable pointer for IUnknown; other interface pointers of one object may
  // differ, so comparing a and b directly could miss a match.
  CComPtr<IUnknown> ua, ub;
  a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ua));
  b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ub));
  return ua == ub;
}

std::wstring PathOf(IHVLock* lock) {
  CComBSTR path;
  HRESULT hr = lock->get_Path(&path);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return path.m_str ? std::wstring(path.m_str) : std::wstring();
}

}  // namespace

CHVDocumentPages::CHVDocumentPages() { TraceA("CHVDocumentPages::CHVDocumentPages"); }
CHVDocumentPages::~CHVDocumentPages() { TraceA("CHVDocumentPages::~CHVDocumentPages"); }

// Joins neighbours that rise by one into ranges and keeps the order of the marks: 3,4,5,9 gives
// "3-5,9", while 5,4 stays "5,4". An empty list gives an empty text.
std::wstring CHVDocumentPages::PageListText(const std::vector<LONG>& marks) {
  std::wstring text;
  size_t i = 0;
  while (i < marks.size()) {
    size_t end = i;
    while (end + 1 < marks.size() && marks[end + 1] == marks[end] + 1) ++end;
    if (!text.empty()) text += L',';
    text += std::to_wstring(marks[i]);
    if (end > i) text += L'-' + std::to_wstring(marks[end]);
    i = end + 1;
  }
  return text;
}

// Asks for the first hundred pages only; later ones are fetched by EnsurePageLoaded when they are
// needed.
std::shared_ptr<PropVal> CHVDocumentPages::GetPageInfo(const HttpUrlHvso& url, IHVSession* session) {
  return SendPageInfo(url, session, L"1-100");
}

CComPtr<IDispatch> CHVDocumentPages::CreateForDispatch(IHVObjectImpl& creator, IDispatch* owner,
                                                       const PropVal& tree) {
  TraceA("CHVDocumentPages::CreateForDispatch");
  CComPtr<IDispatch> dispatch;
  auto* object = MakeOwnedObject<CHVDocumentPages, IHVDocumentPages>(creator, owner, dispatch);
  HRESULT hr = object->Read(tree);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

CComPtr<IDispatch> DocumentPagesOf(IHVObjectImpl& creator, IDispatch* owner, bool fresh) {
  ContentOwner o;
  o.Set(owner);
  std::shared_ptr<PropVal> tree;
  // A fresh document gets a locally built tree with a count of 0 and an empty page info element,
  // so no request is made. A version takes the other branch even when fresh is set.
  if (fresh && o.document()) {
    tree = std::make_shared<PropVal>(kIdDocInfo, kKindElement);
    PropVal count(kIdPageCount, kKindI4);
    count.value.vt = VT_I4;
    count.value.lVal = 0;
    tree->AddChild(std::move(count));
    tree->AddChild(PropVal(kIdPageInfo, kKindElement));
  } else {
    // A document is addressed by its entry id rather than by the path that Url would use; a
    // version uses its version URL.
    HttpUrlHvso url = o.document() ? HttpUrlHvso((L"/+HV/entry/" + std::to_wstring(o.EntryId())).c_str()) : o.Url();
    tree = CHVDocumentPages::GetPageInfo(url, creator.GetSession(false));
  }
  if (!tree) throw static_cast<HRESULT>(E_FAIL);
  return CHVDocumentPages::CreateForDispatch(creator, owner, *tree);
}

// A version is enough by itself; otherwise a lock object must be present. The marking calls and
// CopyMarkedPages test this before they do anything else.
bool CHVDocumentPages::IsIdentified() { return owner_.isVersion() || lockObject() != nullptr; }

void CHVDocumentPages::CheckWritable() {
  if (owner_.isVersion()) throw kHrActionNotPermitted;
}

ULONG CHVDocumentPages::GetElementId() { return kIdDocInfo; }

// The list of wanted properties is ignored: whatever is asked for, the reply is the page info of
// the first window.
void CHVDocumentPages::GetPropertiesFromServer(PropVal::List&, RequestContext& context) {
  TraceA("CHVDocumentPages::GetPropertiesFromServer");
  context.tree = GetPageInfo(GetObjectUrl(), GetSession(false));
}

// Empties the slots but keeps their number, so the list still matches the page count.
void CHVDocumentPages::DropPages() { pages_.assign(pages_.size(), PagePtr()); }

bool CHVDocumentPages::ReadProperty(const PropVal& r) {
  switch (r.id) {
    case kIdDocInfo:
    case kIdHref:
      return true;
    case kIdPageCount: {
      LONG n = IntegerOf(r);
      if (n < 0 || n > kMaxPages) throw kHrBadResponse;
      // Page objects held under another count may now stand at the wrong number, so they are
      // dropped and loaded again on demand. A previous count of 0 is no change, since Signal and
      // UpdatePages set it to 0 after or before clearing the list.
      if (pageCount_ != 0 && pageCount_ != n) DropPages();
      pageCount_ = n;
      pages_.resize(static_cast<size_t>(n));
      return true;
    }
    case kIdPageInfo: {
      // An empty page info element is valid: it is what DocumentPagesOf builds for a fresh
      // document.
      if (r.GetChildCount() == 0) return true;
      for (const PropVal& e : *r.children) {
        const PropVal* id = FindValue(e, kIdPageId);
        const PropVal* number = FindValue(e, kIdPageNum);
        if (e.GetChildCount() == 0 || id == nullptr || number == nullptr) throw kHrBadResponse;
        LONG n = IntegerOf(*number);
        // Page numbers start at 1 and slots at 0. The upper limit matters because the number may
        // size the list a few lines below.
        if (n < 1 || n > kMaxPages) throw kHrBadResponse;
        size_t slot = static_cast<size_t>(n) - 1;
        // A page that is already there is read again in place, so pointers handed out earlier stay
        // attached to the list and see the new values.
        if (slot < pages_.size() && pages_[slot]) {
          HRESULT hr = pages_[slot]->Read(e);
          if (FAILED(hr)) ThrowWithCurrentDescription(hr);
          continue;
        }
        // A page past the known end extends the list: number 5 arriving in a list of 3 makes it 5
        // long, sets the count to 5 and fills slot 4, leaving slot 3 empty.
        if (static_cast<size_t>(n) >= pages_.size()) {
          pages_.resize(static_cast<size_t>(n));
          pageCount_ = n;
        }
        pages_[slot] = CHVPage::Create(*this, this, e);
      }
      return true;
    }
    default:
      return false;
  }
}

// False both for a number outside the list and for an empty slot, which lets EnsurePageLoaded
// probe beyond either end.
bool CHVDocumentPages::IsLoaded(LONG n) const {
  return n >= 1 && static_cast<size_t>(n) <= pages_.size() && pages_[static_cast<size_t>(n) - 1];
}

// Both ends are 1-based and inclusive. The reply is read into this object, so it can refresh
// pages, fill slots or change the count.
void CHVDocumentPages::LoadPageInfoRange(LONG first, LONG last) {
  if (first < 1 || last < first) throw kHrIndexOutOfRange;
  std::shared_ptr<PropVal> tree =
      SendPageInfo(GetObjectUrl(), GetSession(false), std::to_wstring(first) + L"-" + std::to_wstring(last));
  std::wstring message;
  ReadPropertyTree(*tree, message, false);
}

void CHVDocumentPages::EnsurePageLoaded(LONG n) {
  if (IsLoaded(n)) {
    // A loaded page with pending changes is requested again, by itself and without a window.
    if (pages_[static_cast<size_t>(n) - 1]->HasPendingChanges()) LoadPageInfoRange(n, n);
    return;
  }
  // Grows the range outwards until it meets a loaded page or a limit. With nothing loaded, page
  // 250 asks for 150-349; with 1-100 loaded, page 101 asks for 101-200. The upper end is not cut
  // at the page count, so it can name pages that do not exist.
  LONG first = n, last = n;
  for (int i = 0; i < kWindowBack && first > 1 && !IsLoaded(first - 1); ++i) --first;
  // The window ends at the largest page number a request can name.
  for (int i = 0; i < kWindowAhead && last < std::numeric_limits<LONG>::max() && !IsLoaded(last + 1); ++i) ++last;
  LoadPageInfoRange(first, last);
}

CComPtr<IDispatch> CHVDocumentPages::GetPageDispatch(LONG n) {
  if (n < 1 || static_cast<size_t>(n) > pages_.size()) throw kHrIndexOutOfRange;
  const PagePtr& page = pages_[static_cast<size_t>(n) - 1];
  // The number is valid but the server sent no such page: the caller gets a null pointer, not an
  // error.
  if (!page) return nullptr;
  return page->GetSelfDispatch();
}

HRESULT CHVDocumentPages::get_Item(LONG Index, IDispatch** pVal) {
  TraceA("CHVDocumentPages::get_Item");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  // C++ exceptions must not cross a COM boundary, so code that throws HRESULTs runs inside
  // GuardComMethod.
  return GuardComMethod(IID_IHVDocumentPages, [&]() -> HRESULT {
    // Loading comes before the range check in GetPageDispatch, because a reply may extend the list
    // to include this index.
    EnsurePageLoaded(Index);
    *pVal = GetPageDispatch(Index).Detach();
    return S_OK;
  });
}

HRESULT CHVDocumentPages::get_Count(LONG* pVal) {
  TraceA("CHVDocumentPages::get_Count");
  if (pVal == nullptr) return E_POINTER;
  *pVal = 0;
  return GuardComMethod(IID_IHVDocumentPages, [&]() -> HRESULT {
    EnsurePropertyLoaded(kIdPageCount);
    *pVal = pageCount_;
    return S_OK;
  });
}

HRESULT CHVDocumentPages::get_ItemByPageID(BSTR PageID, IDispatch** pVal) {
  TraceA("CHVDocumentPages::get_ItemByPageID");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVDocumentPages, [&]() -> HRESULT {
    // Searches in page order and loads as it goes. Since each miss fetches a window, 250 unloaded
    // pages take about three requests rather than 250, provided the replies contain them.
    for (LONG i = 1; static_cast<size_t>(i) <= pages_.size(); ++i) {
      EnsurePageLoaded(i);
      const PagePtr& page = pages_[static_cast<size_t>(i) - 1];
      if (!page) continue;
      CComBSTR id;
      HRESULT hr = page->get_PageID(&id);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      if (VarBstrCmp(id, PageID, LOCALE_USER_DEFAULT, 0) == VARCMP_EQ) {
        *pVal = GetPageDispatch(i).Detach();
        return S_OK;
      }
    }
    throw kHrIndexOutOfRange;
  });
}

HRESULT CHVDocumentPages::get__NewEnum(IUnknown** pVal) {
  TraceA("CHVDocumentPages::get__NewEnum");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return HVEnumVar::NewEnum(GetSelfDispatch(), static_cast<LONG>(pages_.size()), pVal);
}

HRESULT CHVDocumentPages::get_Document(IDispatch** pVal) {
  TraceA("CHVDocumentPages::get_Document");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVDocumentPages, [&]() -> HRESULT {
    if (owner_.empty()) throw kHrNotIdentified;
    return getParent(pVal, owner_.dispatch());
  });
}

HRESULT CHVDocumentPages::Signal() {
  TraceA("CHVDocumentPages::Signal");
  // Forgets everything known about the pages and reads again. UpdatePages changes pages on the
  // server, so CopyMarkedPages and MoveMarkedPages call this on a target list other than their
  // own.
  pageCount_ = 0;
  pages_.clear();
  return Read(0);
}

// ---- marks ----

void CHVDocumentPages::Mark(LONG n) {
  // A number is held once, and marking it again moves it to the end: 2,5,7 becomes 5,7,2 after
  // marking 2. The order matters, as it is the order sent to the server.
  marks_.erase(std::remove(marks_.begin(), marks_.end(), n), marks_.end());
  marks_.push_back(n);
}

HRESULT CHVDocumentPages::MarkPage(IDispatch* Page) {
  TraceA("CHVDocumentPages::MarkPage");
  return GuardComMethod(IID_IHVDocumentPages, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    CComQIPtr<IHVPage> page(Page);
    if (!page) throw static_cast<HRESULT>(E_INVALIDARG);
    CComPtr<IDispatch> pageOwner, ownOwner;
    HRESULT hr = page->get_Document(&pageOwner);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    hr = get_Document(&ownOwner);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    CComQIPtr<IHVDocument> pageDocument(pageOwner), ownDocument(ownOwner);
    if (!ownDocument) throw kHrUnknownError;
    if (!pageDocument) throw static_cast<HRESULT>(E_INVALIDARG);
    // The page must come from the same document object, because only its number is stored and that
    // number would mean a different page in another document.
    if (!SameObject(pageDocument, ownDocument)) throw kHrPageNotInDocument;
    LONG n = 0;
    hr = page->get_PageNum(&n);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    Mark(n);
    return S_OK;
  });
}

HRESULT CHVDocumentPages::MarkPageByIndex(LONG Index) {
  TraceA("CHVDocumentPages::MarkPageByIndex");
  return GuardComMethod(IID_IHVDocumentPages, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    // Only the slot has to exist. The page need not be loaded, since a mark is just its number.
    if (Index < 1 || static_cast<size_t>(Index) > pages_.size()) throw kHrIndexOutOfRange;
    Mark(Index);
    return S_OK;
  });
}

HRESULT CHVDocumentPages::MarkAllPages() {
  TraceA("CHVDocumentPages::MarkAllPages");
  return GuardComMethod(IID_IHVDocumentPages, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    marks_.clear();
    // Ascending numbers let PageListText send the whole document as one range, such as "1-40".
    for (LONG n = 1; static_cast<size_t>(n) <= pages_.size(); ++n) marks_.push_back(n);
    return S_OK;
  });
}

HRESULT CHVDocumentPages::UnmarkAllPages() {
  TraceA("CHVDocumentPages::UnmarkAllPages");
  marks_.clear();
  return S_OK;
}

HRESULT CHVDocumentPages::get_IsPageMarked(IDispatch* Page, VARIANT_BOOL* pVal) {
  TraceA("CHVDocumentPages::get_IsPageMarked");
  if (pVal == nullptr) return E_POINTER;
  *pVal = VARIANT_FALSE;
  return GuardComMethod(IID_IHVDocumentPages, [&]() -> HRESULT {
    CComQIPtr<IHVPage> page(Page);
    if (!page) throw static_cast<HRESULT>(E_INVALIDARG);
    LONG n = 0;
    HRESULT hr = page->get_PageNum(&n);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    *pVal = std::find(marks_.begin(), marks_.end(), n) != marks_.end() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

HRESULT CHVDocumentPages::get_IsPageAtIndexMarked(LONG Index, VARIANT_BOOL* pVal) {
  TraceA("CHVDocumentPages::get_IsPageAtIndexMarked");
  if (pVal == nullptr) return E_POINTER;
  *pVal = VARIANT_FALSE;
  return GuardComMethod(IID_IHVDocumentPages, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    if (Index < 1 || static_cast<size_t>(Index) > pages_.size()) throw kHrIndexOutOfRange;
    EnsurePageLoaded(Index);
    // A page the server left out keeps its slot empty: its number is the
    // index it stands at.
    const PagePtr& page = pages_[static_cast<size_t>(Index) - 1];
    LONG n = page ? page->pageNum() : Index;
    *pVal = std::find(marks_.begin(), marks_.end(), n) != marks_.end() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

HRESULT CHVDocumentPages::get_MarkedPage(LONG Index, IDispatch** pVal) {
  TraceA("CHVDocumentPages::get_MarkedPage");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  // Index is a position among the marks, not a page number: with marks 7,2, index 1 gives page 7.
  if (Index < 1 || static_cast<size_t>(Index) > marks_.size())
    return GuardComMethod(IID_IHVDocumentPages, []() -> HRESULT { throw kHrIndexOutOfRange; });
  return get_Item(marks_[static_cast<size_t>(Index) - 1], pVal);
}

HRESULT CHVDocumentPages::get_MarkedPageCount(LONG* pVal) {
  TraceA("CHVDocumentPages::get_MarkedPageCount");
  if (pVal == nullptr) return E_POINTER;
  *pVal = static_cast<LONG>(marks_.size());
  return S_OK;
}

// ---- page operations ----

bool CHVDocumentPages::UpdatePages(Operation operation, LONG targetIndex, IHVDocumentPages* target) {
  // Shared by copy, move and delete. Returns true when the target is this very list, which has
  // then already been read again; on false the caller must signal the target. The marks are left
  // for the caller to clear.
  TraceA("CHVDocumentPages::UpdatePages");
  // With nothing marked no request is sent, and the result is false even when no target was given.
  if (marks_.empty()) return false;
  CComPtr<IHVDocumentPages> self(this);
  if (target == nullptr) target = self;
  bool toSelf = SameObject(target, self);
  LONG targetCount = 0;
  HRESULT hr = target->get_Count(&targetCount);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  // One past the last page is allowed, so that pages can be appended: with 10 pages, 11 is the
  // highest index. Delete passes 0, which gets through.
  if (targetIndex > targetCount + 1) throw kHrIndexOutOfRange;
  CComPtr<IHVLock> targetLock;
  hr = target->get_HVSOLock(&targetLock);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  if (!targetLock) throw kHrUnknownError;

  // The If value is built in up to two parts, first the lock of the source document and then that
  // of the target, each tied to its URL. Delete has no destination and sends only the first part.
  std::wstring ifValue;
  if (owner_.document()) {
    CComBSTR path;
    hr = owner_.document()->get_FullPath(&path);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    if (path.Length() > 0) ifValue = LockIfValue(owner_.DocumentLock(), path.m_str);
  }
  PropVal::List headers;
  if (operation != kDelete) {
    std::wstring targetPath = PathOf(targetLock);
    HttpUrlEntryPath destination(targetPath.c_str());
    destination.AddQueryParam(L"pg", std::to_wstring(targetIndex));
    headers.emplace_back(kHeaderDestination, destination);
    ifValue += LockIfValue(targetLock, targetPath);
  }
  HttpUrlHvso url = GetObjectUrl();
  // The pages go out in mark order, not sorted.
  url.AddQueryParam(L"pg", PageListText(marks_));
  const wchar_t* verb = operation == kCopy ? L"XCOPYPAGE" : operation == kMove ? L"XMOVEPAGE" : L"XDELPAGE";
  RequestContext context;
  context.timeout = static_cast<ULONG>(-1);
  context.timeoutSet = 1;
  if (!ifValue.empty()) headers.emplace_back(kHeaderIf, CComBSTR(ifValue.c_str()));
  GetSession(false)->SendRequest(verb, url, headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);

  // Local state changes only from here on. If the request or its reply check throws, the pages and
  // marks are still as they were.
  ResetState();
  // Callers may still hold objects for pages that have left this document, so these get the number
  // -1. This has to come before the list is cleared, while the objects can still be found by their
  // old numbers.
  if (operation == kDelete || (operation == kMove && !toSelf)) {
    for (const PagePtr& page : pages_)
      if (page && std::find(marks_.begin(), marks_.end(), page->pageNum()) != marks_.end()) page->SetPageNum(-1);
  }
  // Page numbers may have shifted on the server, so no old object is kept; Read builds the list
  // anew.
  pages_.clear();
  pageCount_ = 0;
  hr = Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return toSelf;
}

HRESULT CHVDocumentPages::CopyMarkedPages(LONG TargetIndex, IDispatch* TargetDocumentPages) {
  TraceA("CHVDocumentPages::CopyMarkedPages");
  return GuardComMethod(IID_IHVDocumentPages, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    CComQIPtr<IHVDocumentPages> target(TargetDocumentPages);
    // A target is required here, unlike in MoveMarkedPages, where null stands for this list. A
    // version may be the source, since copying does not call CheckWritable.
    if (!target) throw static_cast<HRESULT>(E_INVALIDARG);
    bool toSelf = UpdatePages(kCopy, TargetIndex, target);
    // Reached only on success; after a failure the marks remain and the call can be repeated.
    marks_.clear();
    if (!toSelf) {
      HRESULT hr = target->Signal();
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    }
    return S_OK;
  });
}

HRESULT CHVDocumentPages::MoveMarkedPages(LONG TargetIndex, IDispatch* TargetDocumentPages) {
  TraceA("CHVDocumentPages::MoveMarkedPages");
  return GuardComMethod(IID_IHVDocumentPages, [&]() -> HRESULT {
    CheckWritable();
    CComQIPtr<IHVDocumentPages> target;
    if (TargetDocumentPages != nullptr) {
      target = TargetDocumentPages;
      if (!target) throw static_cast<HRESULT>(E_INVALIDARG);
    }
    bool toSelf = UpdatePages(kMove, TargetIndex, target);
    marks_.clear();
    // Both tests are needed: with no marks UpdatePages returns false, and target is null if the
    // caller passed none.
    if (!toSelf && target) {
      HRESULT hr = target->Signal();
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    }
    return S_OK;
  });
}

HRESULT CHVDocumentPages::DeleteMarkedPages() {
  TraceA("CHVDocumentPages::DeleteMarkedPages");
  return GuardComMethod(IID_IHVDocumentPages, [&]() -> HRESULT {
    CheckWritable();
    UpdatePages(kDelete, 0, nullptr);
    marks_.clear();
    return S_OK;
  });
}

HRESULT CHVDocumentPages::CreateNewPage(LONG Index, IDispatch** pVal) {
  TraceA("CHVDocumentPages::CreateNewPage");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVDocumentPages, [&]() -> HRESULT {
    CheckWritable();
    // Index may be one past the end, which appends the page.
    if (Index < 1 || static_cast<size_t>(Index) > pages_.size() + 1) throw kHrIndexOutOfRange;
    PropVal::List headers;
    if (lockObject() != nullptr) {
      CComBSTR token;
      // The lock token is optional: without one the request goes out with no If header.
      if (SUCCEEDED(lockObject()->get_Token(&token)) && token.Length() > 0) {
        std::wstring value = L"(" + std::wstring(token.m_str) + L")";
        headers.emplace_back(kHeaderIf, CComBSTR(value.c_str()));
      }
    }
    HttpUrlHvso url = GetObjectUrl();
    url.AddQueryParam(L"op", L"insertpg");
    url.AddQueryParam(L"pg", std::to_wstring(Index));
    RequestContext context;
    GetSession(false)->SendRequest(L"POST", url, headers, context, 0);
    if (context.tree) CheckMultiStatusReply(*context.tree);
    // The new page's id is looked up in the same header list that was passed to the request;
    // without it the page cannot be identified and the call fails.
    auto id = FindPropVal(headers, kHeaderPageId);
    if (id == headers.end()) throw kHrBadResponse;
    // Builds the element a page info reply would hold, so the new page can be created without
    // asking the server again.
    PropVal element(kIdPage, kKindElement);
    PropVal pageId(kIdPageId, kKindText);
    pageId.SetString(id->value.vt == VT_BSTR && id->value.bstrVal ? id->value.bstrVal : L"");
    element.AddProperty(std::move(pageId));
    PropVal number(kIdPageNum, kKindI4);
    number.value.vt = VT_I4;
    number.value.lVal = Index;
    element.AddProperty(std::move(number));
    element.AddProperty(PropVal(kIdFlags, kKindUI4));
    for (ULONG part : {kIdTxtPart, kIdImgPart, kIdHvtPart, kIdLocPart}) element.AddChild(PropVal(part, kKindElement));
    // Created before any renumbering, so a failure here leaves the local numbers and marks
    // unchanged.
    PagePtr page = CHVPage::Create(*this, this, element);
    // Pages from Index on move up by one before the new one goes in, so that it is not shifted
    // itself. Inserting at 3 in a list of 5 turns pages 3,4,5 into 4,5,6 and marks 2,3 into 2,4;
    // the new page takes slot 2 and the count becomes 6.
    for (size_t i = static_cast<size_t>(Index) - 1; i < pages_.size(); ++i)
      if (pages_[i]) pages_[i]->SetPageNum(pages_[i]->pageNum() + 1);
    for (LONG& mark : marks_)
      if (mark >= Index) ++mark;
    pages_.insert(pages_.begin() + (Index - 1), page);
    pageCount_ = static_cast<LONG>(pages_.size());
    *pVal = page->GetSelfDispatch().Detach();
    return S_OK;
  });
}

// Enters the class in ATL's object map under its CLSID.
OBJECT_ENTRY_AUTO(CLSID_HVDocumentPages, CHVDocumentPages)

}  // namespace repoclient::content
