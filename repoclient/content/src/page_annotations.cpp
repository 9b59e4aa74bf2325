// The annotation half of CHVPage: the fourteen lists, the annotation
// members of IHVPage, the reader of the page's "HV:annotations", and the
// update: validation, collection and the three kinds of requests.
#include <algorithm>

#include "content/content_ids.h"
#include "content/page.h"
#include "entries/version_ids.h"
#include "wire/com_errors.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "wire/trace.h"

namespace repoclient::content {

using namespace wireformat::annid;
namespace ann = wireformat::ann;

namespace {

// The kinds in the walk order; a list's index is its kind's place here.
constexpr std::array<LONG, 14> kWalkOrder = {ann::kHighlight, ann::kBlackout,  ann::kStrikeout, ann::kUnderline,
                                             ann::kStickyNote, ann::kAttachment, ann::kTextbox,  ann::kBitmap,
                                             ann::kLine,      ann::kRectangle,  ann::kPolygon,   ann::kFreehand,
                                             ann::kCallout,   ann::kStamp};

// Maps a kind to its slot in annotations_, or to -1 for a kind that is not in the table.
// Reordering the table changes both the slots and the numbering that get_Annotation uses across
// all kinds.
int ListIndex(LONG type) {
  for (size_t i = 0; i < kWalkOrder.size(); ++i)
    if (kWalkOrder[i] == type) return static_cast<int>(i);
  return -1;
}

// COM gives an object one IUnknown pointer for identity, while its other interface pointers may
// differ. Comparing a and b directly could therefore miss a match.
bool IsSameObject(IUnknown* a, IUnknown* b) {
  CComPtr<IUnknown> ua, ub;
  if (a == nullptr || b == nullptr) return false;
  if (FAILED(a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ua)))) return false;
  if (FAILED(b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ub)))) return false;
  return ua == ub;
}

bool HasIdProperty(const PropVal& element) {
  size_t at = 0;
  return element.FindProperty(kId, &at);
}

LONG IdOf(const PropVal& element) {
  size_t at = 0;
  return element.FindProperty(kId, &at) ? IntegerOf((*element.properties)[at]) : 0;
}

}  // namespace

// Null for a kind without a list; callers decide whether that is an error or, for kUnknown, means
// all kinds.
std::vector<MadeAnnotation>* CHVPage::ListOf(LONG type) {
  const int i = ListIndex(type);
  return i < 0 ? nullptr : &annotations_[static_cast<size_t>(i)];
}

// Returns copies of the entries in walk order, but their impl pointers lead to the same annotation
// objects, so SetId on a copy reaches the page's own annotation.
std::vector<MadeAnnotation> CHVPage::CollectAnnotations() const {
  std::vector<MadeAnnotation> all;
  for (const auto& list : annotations_) all.insert(all.end(), list.begin(), list.end());
  return all;
}

void CHVPage::ReleaseAnnotations() {
  for (auto& list : annotations_) list.clear();
}

void CHVPage::HandOut(const MadeAnnotation& a, IDispatch** pVal) { GetDispatchOrThrow(a.object, pVal); }

// Once the flag is set no further load is made from here; a failed Read throws before that, so the
// next call tries again.
void CHVPage::EnsureAnnotationsLoaded() {
  if (annotationsLoaded_) return;
  if (IsIdentified()) {
    HRESULT hr = Read(0);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  }
  annotationsLoaded_ = true;
}

void CHVPage::ReadAnnotations(const PropVal& element) {
  // Rebuilds the lists from the reply, so entries held before, even ones not yet sent, are
  // dropped. An element without children leaves the page with none.
  ReleaseAnnotations();
  if (element.GetChildCount() == 0) return;
  CComPtr<IHVLock> lock;
  get_HVSOLock(&lock);
  CComPtr<IHVDatabase> database = GetDatabase();
  CComPtr<IHVSession> session = GetSession(true);
  std::wstring ownerSid;
  for (const PropVal& child : *element.children) {
    // The owner's SID is fetched when the first child needs it and reused after that; for a
    // version there is no document to ask and it stays empty.
    if (ownerSid.empty() && owner_.document() != nullptr) {
      CComBSTR sid;
      if (SUCCEEDED(owner_.document()->get_OwnerSID(&sid)) && sid) ownerSid.assign(sid.m_str, sid.Length());
    }
    AnnotationRecord values;
    if (wireformat::ReadAnnotation(child, wireformat::AnnotationForm::kReply, values) ==
        wireformat::AnnotationRead::kSkipped) {
      // A kind this library has no class for: passed over, the others read.
      TraceA("CHVPage::ReadAnnotations: an annotation of a kind without a class passed over");
      continue;
    }
    MadeAnnotation made = CreateAnnotation(values);
    // The server's id is what marks the annotation as stored: HasPendingChanges and
    // ReadUpdatedProperty take id 0 to mean new.
    made.impl->SetId(values.id);
    made.impl->SetTempId(0);
    SetAnnotationConnection(*made.impl, database, lock, session);
    made.impl->SetPage(pageNum_, pageId_);
    made.impl->SetCommonAnnotationValues(values.comment, values.isPrivate, nullptr, values.created,
                                         values.lastModified, values.creatorSid.value_or(L""), ownerSid,
                                         values.isProtected);
    ListOf(values.type)->push_back(std::move(made));
  }
}

bool CHVPage::ReadUpdatedProperty(const PropVal& r) {
  if (r.id != kCol || r.GetChildCount() == 0) return false;
  std::vector<MadeAnnotation> all = CollectAnnotations();
  for (const PropVal& child : *r.children) {
    if (child.GetPropertyCount() + child.GetChildCount() == 0) continue;
    const PropVal* temp = FindValue(child, kTempId);
    const PropVal* id = FindValue(child, kId);
    const LONG tempId = temp != nullptr ? IntegerOf(*temp) : 0;
    const LONG newId = id != nullptr ? IntegerOf(*id) : 0;
    // Only a new annotation takes an id from the reply.
    auto match = std::find_if(all.begin(), all.end(), [&](const MadeAnnotation& a) {
      return a.impl->id() == 0 && a.impl->tempId() == tempId;
    });
    // Each answer must fit a waiting annotation. With temp ids 1 and 2 waiting, an answer for 2
    // with id 502 stores 502 in the second; an answer for 3 is a bad reply.
    if (match == all.end()) throw kHrBadResponse;
    match->impl->SetId(newId);
  }
  return true;
}

// ---- the update ----

bool CHVPage::HasPendingChanges() {
  // Kept deletions and changes count too: they come from a removal or from a request that failed
  // earlier.
  if (IHVObjectImpl::HasPendingChanges() || !deletedAnnotationIds_.empty() || !changedAnnotations_.empty())
    return true;
  for (const MadeAnnotation& a : CollectAnnotations())
    if (a.impl->id() == 0 || a.impl->dirty()) return true;
  return false;
}

void CHVPage::PrepareUpdate(std::map<ULONG, PendingChange>&, PropVal::List&) {
  TraceA("CHVPage::PrepareChangesForUpdate");
  std::vector<MadeAnnotation> all = CollectAnnotations();
  for (const MadeAnnotation& a : all) {
    // All annotations are checked before anything is collected, so one bad shape stops the update
    // with the pending lists untouched.
    if (a.impl->HasInvalidRectangle()) throw kHrInvalidRectangle;
    if (a.impl->HasInvalidPoint()) throw kHrInvalidPoint;
    if (a.impl->HasInvalidTextPosition()) throw kHrInvalidTextPosition;
  }
  // Refilled below from the page's annotations, so leftovers of a failed attempt would otherwise
  // be sent twice.
  newAnnotations_.clear();
  // Changes whose request failed before are kept; an annotation removed
  // since is deleted instead.
  std::erase_if(changedAnnotations_,
                [&](const PropVal& e) { return deletedAnnotationIds_.count(IdOf(e)) != 0; });
  for (const MadeAnnotation& a : all) {
    PropVal element(kAnn, kKindElement);
    bool changed = false, isNew = false;
    a.impl->CollectChanges(element, changed, isNew);
    if (isNew) {
      newAnnotations_.push_back(element);
    } else if (changed) {
      // A stored annotation sends all of its values when it changed, so a
      // new element replaces a kept one of the same annotation.
      const LONG id = IdOf(element);
      auto kept = std::find_if(changedAnnotations_.begin(), changedAnnotations_.end(),
                               [&](const PropVal& e) { return IdOf(e) == id; });
      if (kept != changedAnnotations_.end()) {
        *kept = element;
      } else {
        changedAnnotations_.push_back(element);
      }
    }
  }
}

// Sends one DELETE for each removed annotation, then a single PUT for the changed and a single
// POST for the new ones. What has been sent is cleared after its request succeeded, so a throw
// midway leaves the rest for a retry; new annotations are collected again by PrepareUpdate.
void CHVPage::SendPropertiesToServer(const ListPtr&, const ListPtr&, PropVal::List&,
                                     std::shared_ptr<PropVal>& reply) {
  TraceA("CHVPage::SendPropertiesToServer");
  const HttpUrlHvso url = GetObjectUrl();
  PropVal::List headers;
  AddLockTokenHeader(lockObject(), headers);
  CComPtr<IHVSession> session;
  auto send = [&](const wchar_t* verb, const HttpUrlHvso& target, std::shared_ptr<PropVal> body) {
    // The session is not asked for until a request is due, so an update with nothing to send needs
    // none.
    if (!session) session = GetSession(false);
    RequestContext context;
    context.tree = std::move(body);
    // A copy, so that each request starts from the lock token header alone.
    PropVal::List sent = headers;
    session->SendRequest(verb, target, sent, context, 0);
    if (context.tree) CheckMultiStatusReply(*context.tree);
    return context.tree;
  };
  while (!deletedAnnotationIds_.empty()) {
    const LONG id = *deletedAnnotationIds_.begin();
    HttpUrlHvso target = url;
    target.AddQueryParam(L"l", L"0");
    target.AddQueryParam(L"ann", std::to_wstring(id).c_str());
    send(L"DELETE", target, nullptr);
    // Taken out one by one: if 7 went through and 9 failed, 9 stays for the next update and 7 is
    // not sent again.
    deletedAnnotationIds_.erase(id);
  }
  if (!changedAnnotations_.empty()) {
    auto body = std::make_shared<PropVal>(kAnnotations, kKindElement);
    for (const PropVal& e : changedAnnotations_)
      if (HasIdProperty(e)) body->AddChild(e);
    if (body->GetChildCount() > 0) {
      HttpUrlHvso target = url;
      target.AddQueryParam(L"ann", L"mult");
      target.AddQueryParam(L"l", L"0");
      send(L"PUT", target, body);
    }
    changedAnnotations_.clear();
  }
  if (!newAnnotations_.empty()) {
    auto body = std::make_shared<PropVal>(kCol, kKindElement);
    for (const PropVal& e : newAnnotations_) body->AddChild(PropVal(e));
    HttpUrlHvso target = url;
    target.AddQueryParam(L"op", L"createann");
    std::shared_ptr<PropVal> answer = send(L"POST", target, body);
    // The count must match, as ReadUpdatedProperty gives out ids from this answer; three elements
    // sent and two returned would leave an annotation without one.
    if (!answer || answer->id != kCol || answer->GetChildCount() != newAnnotations_.size()) throw kHrBadResponse;
    reply = std::move(answer);
    newAnnotations_.clear();
  }
}

// ---- IHVPage ----

HRESULT CHVPage::RemoveAnnotation(IDispatch* Annotation) {
  TraceA("CHVPage::RemoveAnnotation");
  return GuardComMethod(IID_IHVPage, [&]() -> HRESULT {
    CComQIPtr<IHVAnnotation> annotation(Annotation);
    if (!annotation) throw static_cast<HRESULT>(E_INVALIDARG);
    Annotation_Type type{};
    HRESULT hr = annotation->get_Type(&type);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    std::vector<MadeAnnotation>* list = ListOf(type);
    if (list == nullptr) throw static_cast<HRESULT>(E_INVALIDARG);
    CheckWritable();
    auto found = std::find_if(list->begin(), list->end(),
                              [&](const MadeAnnotation& a) { return IsSameObject(a.object, annotation); });
    // An annotation that is not on this page, or was already removed, is no error.
    if (found == list->end()) return S_OK;
    // Comes before any change, so a throw here leaves the page as it was.
    found->impl->CheckAnnotationProtection();
    LONG id = 0;
    hr = annotation->get_ID(&id);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    // An annotation with id 0 was never stored, so dropping it from the list is enough; a stored
    // one is remembered for a DELETE.
    if (id != 0) deletedAnnotationIds_.insert(id);
    list->erase(found);
    return S_OK;
  });
}

HRESULT CHVPage::DeleteAll() {
  TraceA("CHVPage::DeleteAll");
  return E_NOTIMPL;
}

HRESULT CHVPage::GetAnnotationByID(LONG ID, IDispatch** pVal) {
  TraceA("CHVPage::GetAnnotationByID");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVPage, [&]() -> HRESULT {
    // New annotations have id 0 and so cannot be looked up this way.
    if (ID <= 0) throw kHrIndexOutOfRange;
    EnsureAnnotationsLoaded();
    for (const MadeAnnotation& a : CollectAnnotations()) {
      if (a.impl->id() == ID) {
        HandOut(a, pVal);
        return S_OK;
      }
    }
    throw kHrAnnotationNotFound;
  });
}

HRESULT CHVPage::HasAnnotations(VARIANT_BOOL* pVal) {
  TraceA("CHVPage::HasAnnotations");
  if (pVal == nullptr) return E_POINTER;
  *pVal = VARIANT_FALSE;
  return GuardComMethod(IID_IHVPage, [&]() -> HRESULT {
    // The answer reflects the lists as they stand, with unsent additions and without removed ones.
    EnsureAnnotationsLoaded();
    *pVal = CollectAnnotations().empty() ? VARIANT_FALSE : VARIANT_TRUE;
    return S_OK;
  });
}

HRESULT CHVPage::get_AnnotationCount(Annotation_Type Type, LONG* pVal) {
  TraceA("CHVPage::get_AnnotationCount");
  if (pVal == nullptr) return E_POINTER;
  *pVal = 0;
  return GuardComMethod(IID_IHVPage, [&]() -> HRESULT {
    std::vector<MadeAnnotation>* list = ListOf(Type);
    if (list == nullptr && Type != ann::kUnknown) throw kHrUnknownAnnotationType;
    // The list pointer stays valid over the load, as ReadAnnotations refills the lists in place.
    // Checking the kind first spares an unknown one the request.
    EnsureAnnotationsLoaded();
    *pVal = static_cast<LONG>(list != nullptr ? list->size() : CollectAnnotations().size());
    return S_OK;
  });
}

HRESULT CHVPage::get_Annotation(Annotation_Type Type, LONG Index, IDispatch** pVal) {
  TraceA("CHVPage::get_Annotation");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVPage, [&]() -> HRESULT {
    std::vector<MadeAnnotation>* list = ListOf(Type);
    if (list == nullptr && Type != ann::kUnknown) throw kHrUnknownAnnotationType;
    EnsureAnnotationsLoaded();
    // For kUnknown the index runs over all lists in walk order: with two highlights and one
    // blackout, Index 3 is the blackout. Index starts at 1, hence the subtraction below.
    const std::vector<MadeAnnotation> all = list != nullptr ? *list : CollectAnnotations();
    if (Index < 1 || static_cast<size_t>(Index) > all.size()) throw kHrIndexOutOfRange;
    HandOut(all[static_cast<size_t>(Index) - 1], pVal);
    return S_OK;
  });
}

HRESULT CHVPage::AddAnnotation(Annotation_Type Type, IDispatch** pVal) {
  TraceA("CHVPage::AddAnnotation");
  return GuardComMethod(IID_IHVPage, [&]() -> HRESULT {
    std::vector<MadeAnnotation>* list = ListOf(Type);
    if (list == nullptr) throw kHrUnknownAnnotationType;
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    CheckWritable();
    // Loading has to come first: a load after the insertion would run ReadAnnotations, which
    // clears the lists and with them the new annotation.
    EnsureAnnotationsLoaded();
    // The temp id pairs this annotation with its answer after creation; the counter moves on with
    // each call, so waiting annotations do not share one.
    const LONG tempId = nextTempId_++;
    MadeAnnotation made = CreateDefaultAnnotation(Type, tempId);
    CComPtr<IHVLock> lock;
    get_HVSOLock(&lock);
    CComPtr<IHVSession> session = GetSession(false);
    SetAnnotationConnection(*made.impl, GetDatabase(), lock, session);
    made.impl->SetPage(pageNum_, pageId_);
    // Handed out before the list takes it, since the move gives up the contents of made; a failing
    // hand-out also leaves the list unchanged.
    HandOut(made, pVal);
    list->push_back(std::move(made));
    return S_OK;
  });
}

}  // namespace repoclient::content
