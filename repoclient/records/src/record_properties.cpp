/*
 * Exposes the records-management data of one repository entry as COM objects: one class for record
 * folders, one for records, one for record series, on a common base. CreateForDispatch builds an
 * object and Attach binds it to an entry, taking over its connection and lock and reading its
 * properties; the getters then answer from the cached fields. Most setters queue a change with
 * RecordPropValChange and update the field, and SendPropertiesToServer later sends the queue as a
 * PROPPATCH. Folder trigger and event dates wait in their own pending members, because they go out
 * under separate verbs. Folder steps such as cutoff or disposal go to the server at once and are
 * followed by a fresh read.
 */
#include "records/record_properties.h"

#include <cstdio>

#include "entries/entry_impl.h"
#include "wire/com_errors.h"
#include "wire/multistatus.h"
#include "protocol/self_dispatch.h"
#include "wire/trace.h"
#include "records/definitions.h"
#include "records/freezes.h"
#include "records/retention_schedule.h"

namespace repoclient {

namespace {

// One number space serves three uses. Some ids name properties that Describe lists and
// ReadProperty stores, some name elements of request bodies (kPropertyUpdate, kSet, kProp,
// kSetTrigger, kSetEvents, kSetEvent), and kIfHeader, kTransferIdHeader and kEligibilityHeader
// name values that travel as headers. A property added to a Describe list also needs a case in
// that class's ReadProperty.
constexpr ULONG kEventTypes = 210192, kLocationId = 210208, kDispSchedId = 210224, kAuthority = 210225,
                kReviewCycleId = 210226, kCoffCritId = 210227, kIsCutoff = 210228, kIsClosed = 210229,
                kRmState = 210230, kIsEligCutoff = 210231, kIsEligDisp = 210232, kActiveSchedId = 210233,
                kFilingDate = 210234, kCutoffElig = 210235, kCutoffDate = 210236, kFinalElig = 210237,
                kFinalDate = 210238, kTriggerDate = 210239, kEventDate = 210240, kIsDispositioned = 210241,
                kPermanent = 210251, kSetEvent = 210242, kSetEvents = 210249, kSetTrigger = 210281, kIsSet = 210250,
                kReviewer = 210217, kRecordFolderId = 210218, kLastReviewDate = 210219, kDisplayName = 210002,
                kCode = 210191, kIfHeader = 200053, kTransferIdHeader = 210243, kEligibilityHeader = 210244,
                kPropertyUpdate = 210033, kSet = 210034, kProp = 210015;
// Thrown by put_Code for an empty code or one with a forbidden character.
constexpr HRESULT kHrInvalidName = Hr(0xC004233Bu);

// Flags arrive as numbers, and every nonzero value counts as true.
bool IsTrue(const PropVal& record) { return RecordsLong(record) != 0; }

// Builds a date property by setting the VARIANT's type and payload directly. Both must be set
// together, since readers look at vt before they touch date.
PropVal DateValue(ULONG id, DATE date) {
  PropVal p(id, kKindLocalDate);
  p.value.vt = VT_DATE;
  p.value.date = date;
  return p;
}

// The caller's VARIANT, a by-reference one read through.
CComVariant TakeValue(const VARIANT& given) {
  // Script engines often pass a variable as VT_BYREF | VT_VARIANT. Copying the inner VARIANT gives
  // a value that no longer depends on the caller's variable, so it can be kept until the change is
  // sent.
  CComVariant value;
  if (given.vt == (VT_BYREF | VT_VARIANT) && given.pvarVal != nullptr) {
    ThrowIfFailed(VariantCopy(&value, given.pvarVal));
  } else {
    ThrowIfFailed(VariantCopy(&value, &given));
  }
  return value;
}

// Common frame for the folder methods: trace, then run the body under GuardComMethod, so a body
// may either return an HRESULT or throw one. A null name skips the trace.
template <class Body>
HRESULT Member(REFIID iid, const char* cls, const char* name, Body&& body) {
  if (name != nullptr) TraceA("%s::%s", cls, name);
  return GuardComMethod(iid, std::forward<Body>(body));
}

}  // namespace

// ---- the shared part ----

EntryRecordsBase::~EntryRecordsBase() = default;

// Binds a new object to its entry. The order matters: the connection and entry_ must be in place
// before Read, because the read takes its session from the one and its URL from the other.
void EntryRecordsBase::Attach(EntryRecordsBase& object, IDispatch* entry) {
  // The cast fixes the type of the thrown object to HRESULT. A catch clause matches on type, so
  // throwing the bare macro could miss it.
  if (entry == nullptr) throw static_cast<HRESULT>(E_INVALIDARG);
  IHVObjectImpl* source = EntryImplOf(entry);
  if (source == nullptr) throw static_cast<HRESULT>(E_INVALIDARG);
  object.InheritConnection(*source);
  object.entry_ = entry;
  CComQIPtr<IHVLockable> lockable(entry);
  if (!lockable) throw static_cast<HRESULT>(E_INVALIDARG);
  // The object shares the entry's lock, so IfHeaders can later present that lock's token when this
  // object writes.
  CComPtr<IHVLock> lock;
  HRESULT hr = lockable->get_HVSOLock(&lock);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  object.put_HVSOLock(lock);
  // The first read fills the cached fields. Several getters return their field without loading
  // anything, so they depend on this read having succeeded.
  hr = object.Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
}

// The URL is derived from the entry's ID on each call rather than stored. Without an entry there
// is no address, hence kHrNotIdentified.
HttpUrlHvso EntryRecordsBase::GetObjectUrl() {
  CComQIPtr<IHVEntry> entry(entry_);
  if (!entry) throw kHrNotIdentified;
  LONG id = 0;
  HRESULT hr = entry->get_ID(&id);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return RecordsEntryUrl(id);
}

ULONG EntryRecordsBase::GetElementId() { return kIdRow; }

// The reply is handed over in context.tree; the list parameter stays unused. properties_ limits
// the query to the ids the class has declared.
void EntryRecordsBase::GetPropertiesFromServer(PropVal::List&, RequestContext& context) {
  TraceA("%s::GetPropertiesFromServer", className_);
  context.tree = PropfindOneRow(*GetSession(false), GetObjectUrl(), properties_);
}

// Builds the condition header that proves ownership of the lock. With no lock, no entry or an
// empty token the list comes back empty and the request goes out unconditioned.
PropVal::List EntryRecordsBase::IfHeaders() {
  PropVal::List headers;
  IHVLock* lock = lockObject();
  if (lock == nullptr || !entry_) return headers;
  CComBSTR token;
  if (FAILED(lock->get_Token(&token)) || token.Length() == 0) return headers;
  // The entry's own condition is preferred. If it has none, the token is wrapped in parentheses,
  // so a token T becomes (T), the list form that the WebDAV If header uses.
  std::wstring condition = IHVEntryImpl::IfHeaderOf(entry_.p);
  if (condition.empty()) condition = L"(" + std::wstring(token.m_str, token.Length()) + L")";
  headers.emplace_back(kIfHeader, CComBSTR(condition.c_str()));
  return headers;
}

// Sends one PROPPATCH whose body nests as kPropertyUpdate, kSet, kProp, with the entries of both
// lists inside kProp. Either list may be null, and if neither has an entry no request is made.
void EntryRecordsBase::Patch(const ListPtr& first, const ListPtr& second, PropVal::List& pending) {
  if ((!first || first->empty()) && (!second || second->empty())) return;
  RequestContext context;
  context.tree = std::make_shared<PropVal>(kPropertyUpdate, kKindElement);
  // AddChild returns a reference to the node inside the tree, so prop is filled in place after it
  // has been attached.
  PropVal& set = context.tree->AddChild(PropVal(kSet, kKindElement));
  PropVal& prop = set.AddChild(PropVal(kProp, kKindElement));
  if (first)
    for (const PropVal& p : *first) prop.AddProperty(p);
  if (second)
    for (const PropVal& c : *second) prop.AddChild(c);
  // Works on a copy, so the If headers added here do not pile up in the caller's list.
  PropVal::List headers = pending;
  for (PropVal& h : IfHeaders()) headers.push_back(std::move(h));
  GetSession(false)->SendRequest(L"PROPPATCH", GetObjectUrl(), headers, context, 0);
  // The tree that carried the request body holds the reply after the call. A multistatus reply can
  // succeed as a whole and still report a failure for a single property, so it has to be examined
  // separately.
  if (context.tree) CheckMultiStatusReply(*context.tree);
}

// The default way to save: one PROPPATCH and nothing else. The folder class overrides it because
// its trigger and event dates need requests of their own.
void EntryRecordsBase::SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                                              std::shared_ptr<PropVal>&) {
  TraceA("%s::SendPropertiesToServer", className_);
  Patch(first, second, headers);
}

// Shared getter for VARIANT properties. The field comes in by reference, so a value that
// EnsurePropertyLoaded stores during this call is the one that gets copied out.
HRESULT EntryRecordsBase::GetVariant(const VARIANT& field, VARIANT* result, ULONG id) {
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    if (result == nullptr) return E_POINTER;
    // An out parameter may hold garbage, and VariantCopy clears its target first. Without
    // VariantInit it could try to free a random pointer.
    VariantInit(result);
    if (IsIdentified()) EnsurePropertyLoaded(id);
    return VariantCopy(result, &field);
  });
}

template <class Interface>
HRESULT EntryRecordsBase::PutReferenced(IDispatch* object, LONG& field, ULONG id) {
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    const LONG value = DefinitionIdOf<Interface>(object);
    // The change is queued before the field is touched, so a failure here leaves the cached value
    // as it was.
    ThrowIfFailed(RecordPropValChange(id, RecordsLongValue(id, value)));
    field = value;
    return S_OK;
  });
}

template <class Make>
HRESULT EntryRecordsBase::GetReferenced(LONG id, IDispatch** result, Make&& make) {
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    if (result == nullptr) return E_POINTER;
    *result = nullptr;
    if (!IsIdentified()) throw kHrNotIdentified;
    // Id 0 means that nothing is assigned, which is a success with a null result and not an error.
    if (id == 0) return S_OK;
    *result = make(id).Detach();
    return S_OK;
  });
}

HRESULT EntryRecordsBase::GetFreezeData(IDispatch** result) {
  TraceA("%s::get_FreezeData", className_);
  // Needs only the entry itself, so it tests entry_ where the other getters ask IsIdentified.
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    if (result == nullptr) return E_POINTER;
    *result = nullptr;
    if (!entry_) throw kHrNotIdentified;
    *result = CHVFreezeData::CreateForDispatch(entry_).Detach();
    return S_OK;
  });
}

// ---- record folders ----

#define FOLDER_IID IID_IHVRecordFolderProperties, "CHVRecordFolderProperties"

// FOLDER_IID expands to two arguments, the interface id and the class name, and so fills the first
// two parameters of Member.
CHVRecordFolderProperties::CHVRecordFolderProperties() {
  Describe("CHVRecordFolderProperties",
           {kEventTypes, kLocationId, kDispSchedId,  kAuthority,   kReviewCycleId, kCoffCritId,      kIsCutoff,
            kIsClosed,   kRmState,    kIsEligCutoff, kIsEligDisp,  kActiveSchedId, kFilingDate,      kCutoffElig,
            kCutoffDate, kFinalElig,  kFinalDate,    kTriggerDate, kEventDate,     kIsDispositioned, kPermanent});
  TraceA("CHVRecordFolderProperties::CHVRecordFolderProperties");
}
CHVRecordFolderProperties::~CHVRecordFolderProperties() {
  TraceA("CHVRecordFolderProperties::~CHVRecordFolderProperties");
}

// Returns a folder object that is already bound and loaded.
CComPtr<IDispatch> CHVRecordFolderProperties::CreateForDispatch(IDispatch* folder) {
  CComObject<CHVRecordFolderProperties>* object = nullptr;
  ThrowIfFailed(CComObject<CHVRecordFolderProperties>::CreateInstance(&object));
  // CreateInstance hands out an object with a reference count of zero. The reference is taken
  // before Attach, so that if Attach throws, the smart pointer releases the object and destroys
  // it.
  CComPtr<IDispatch> dispatch;
  ThrowIfFailed(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
  Attach(*object, folder);
  return dispatch;
}

LONG CHVRecordFolderProperties::FolderId() {
  CComQIPtr<IHVEntry> entry(entry_);
  if (!entry) throw kHrNotIdentified;
  LONG id = 0;
  HRESULT hr = entry->get_ID(&id);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return id;
}

// Stores one property from a server reply in its field. It returns false for an id this class does
// not keep, and throws when a value cannot be understood.
bool CHVRecordFolderProperties::ReadProperty(const PropVal& record) {
  switch (record.id) {
    // The row id is accepted but not stored, since the object takes its identity from entry_.
    case kIdRow:
      return true;
    case kReviewCycleId:
      reviewCycleId_ = RecordsLong(record);
      return true;
    case kLocationId:
      locationId_ = RecordsLong(record);
      return true;
    case kDispSchedId:
      scheduleId_ = RecordsLong(record);
      return true;
    case kActiveSchedId:
      activeScheduleId_ = RecordsLong(record);
      return true;
    case kCoffCritId:
      cutoffCriterionId_ = RecordsLong(record);
      return true;
    case kIsCutoff:
      isCutoff_ = IsTrue(record) ? VARIANT_TRUE : VARIANT_FALSE;
      return true;
    case kIsEligCutoff:
      eligibleCutoff_ = IsTrue(record) ? VARIANT_TRUE : VARIANT_FALSE;
      return true;
    case kIsEligDisp:
      eligibleDisposition_ = IsTrue(record) ? VARIANT_TRUE : VARIANT_FALSE;
      return true;
    case kIsClosed:
      isClosed_ = IsTrue(record) ? VARIANT_TRUE : VARIANT_FALSE;
      return true;
    case kPermanent:
      isPermanent_ = IsTrue(record) ? VARIANT_TRUE : VARIANT_FALSE;
      return true;
    case kIsDispositioned:
      // Kept as a LONG with -1 for true, the same number as VARIANT_TRUE, because
      // get_ProcessedInLastFinalDispAction returns it as a LONG.
      isDispositioned_ = IsTrue(record) ? -1 : 0;
      return true;
    case kAuthority:
      authority_ = RecordsText(record).c_str();
      return true;
    case kRmState: {
      // The position of a word is its state number, so the order must match the values of
      // Disposition_State, to which get_DispositionState casts it. For example "Retention" matches
      // index 2 and "finaldisp" index 6.
      static const wchar_t* const kWords[] = {L"open",     L"closed",      L"retention", L"transferred",
                                              L"eligdisp", L"partialdisp", L"finaldisp"};
      std::wstring word = RecordsText(record);
      for (LONG i = 0; i < 7; ++i) {
        // The comparison ignores case. It stops at the first null character, so the length test is
        // what rejects text with a null inside it.
        if (word.size() == std::wcslen(kWords[i]) && wcscasecmp(word.c_str(), kWords[i]) == 0) {
          state_ = i;
          return true;
        }
      }
      // An unknown word is treated as a bad reply, so state_ never silently keeps an outdated
      // value.
      throw kHrBadResponse;
    }
    case kFilingDate:
      // A reply without a date gives 0.0, because the getter returns a plain DATE and has no way
      // to say null. The other dates are kept as VARIANTs and can stay empty.
      filingDate_ = record.value.vt == VT_DATE ? record.value.date : 0.0;
      return true;
    case kCutoffElig:
      cutoffElig_ = record.value;
      return true;
    case kCutoffDate:
      cutoffDate_ = record.value;
      return true;
    case kFinalElig:
      finalElig_ = record.value;
      return true;
    case kFinalDate:
      finalDate_ = record.value;
      return true;
    case kTriggerDate:
      triggerDate_ = record.value;
      return true;
    case kEventDate:
      lastEventDate_ = record.value;
      return true;
    case kEventTypes:
      // The map is what this read reports (an event whose date the server
      // took away has none any more), with the caller's unsent dates.
      eventDates_.clear();
      if (record.children) {
        for (const PropVal& item : *record.children) {
          if (item.id != kSetEvent) continue;
          const PropVal* id = RecordsLast(item, records_ids::kId);
          const PropVal* date = RecordsLast(item, kEventDate);
          // An event without a date still gets an entry, holding an empty VARIANT, which
          // get_EventDate reports as null. An item without an id is filed under 0.
          eventDates_[id != nullptr ? RecordsLong(*id) : 0] =
              date != nullptr ? CComVariant(date->value) : CComVariant();
        }
      }
      // Unsent dates win over the server's. If the server reports events 3 and 5 and the caller
      // has set 5 but not saved, 3 shows the server's date and 5 the caller's.
      for (const auto& [id, value] : pendingEventDates_) eventDates_[id] = value;
      return true;
    default:
      return false;
  }
}

// Saves in up to three requests: the ordinary properties, then the trigger date, then the event
// dates. They are not one transaction, so a failure in a later request leaves the earlier ones in
// force.
void CHVRecordFolderProperties::SendPropertiesToServer(const ListPtr& first, const ListPtr& second,
                                                       PropVal::List& headers, std::shared_ptr<PropVal>&) {
  TraceA("CHVRecordFolderProperties::SendPropertiesToServer");
  Patch(first, second, headers);
  if (pendingTrigger_) {
    RequestContext context;
    context.tree = std::make_shared<PropVal>(kSetTrigger, kKindElement);
    // Anything but a date means that the trigger is to be removed: the body then carries kIsSet as
    // false and no date.
    const bool isDate = pendingTrigger_->vt == VT_DATE;
    context.tree->AddProperty(RecordsBoolValue(kIsSet, isDate));
    if (isDate) context.tree->AddProperty(DateValue(kTriggerDate, pendingTrigger_->date));
    PropVal::List ifHeaders = IfHeaders();
    GetSession(false)->SendRequest(L"XHVSETTRIGGER", GetObjectUrl(), ifHeaders, context, 0);
    // Dropped only once the request has returned. If it throws, the value stays pending for the
    // next save; if only the event request below throws, the trigger is not sent a second time.
    pendingTrigger_.reset();
  }
  if (!pendingEventDates_.empty()) {
    RequestContext context;
    context.tree = std::make_shared<PropVal>(kSetEvents, kKindElement);
    // All changed events share one body, each as an item with its id, a set flag and, when set,
    // its date. With event 3 dated and event 5 cleared, item 3 has a kEventDate and item 5 only a
    // false kIsSet.
    for (const auto& [id, value] : pendingEventDates_) {
      PropVal item(kSetEvent, kKindElement);
      item.AddProperty(RecordsLongValue(records_ids::kId, id));
      const bool isDate = value.vt == VT_DATE;
      item.AddProperty(RecordsBoolValue(kIsSet, isDate));
      if (isDate) item.AddProperty(DateValue(kEventDate, value.date));
      context.tree->AddChild(std::move(item));
    }
    PropVal::List ifHeaders = IfHeaders();
    GetSession(false)->SendRequest(L"XHVSETEVENT", GetObjectUrl(), ifHeaders, context, 0);
    // Must come before the Read below. ReadProperty lays pending dates over the server's, so dates
    // left here would go on hiding the server's values after they had been saved.
    pendingEventDates_.clear();
  }
  // Brings in whatever the server changed in response, such as eligibility flags and dates that
  // have no setter here.
  HRESULT hr = Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
}

// Runs one records action on the folder: a request that carries its verb and headers but no body,
// then a fresh read so that state and dates match the result.
HRESULT CHVRecordFolderProperties::Step(const char* trace, const wchar_t* verb, IDispatch* transfer) {
  return Member(FOLDER_IID, trace, [&]() -> HRESULT {
    PropVal::List headers;
    // The verb is tested as well as the pointer, so ConfirmTransfer with a null transfer goes into
    // this branch and ends in E_INVALIDARG instead of sending a transfer request without its id.
    if (transfer != nullptr || std::wcscmp(verb, L"XHVTRANSFER") == 0) {
      CComQIPtr<IHVTransfer> typed(transfer);
      if (!typed) throw static_cast<HRESULT>(E_INVALIDARG);
      LONG id = 0;
      ThrowIfFailed(typed->get_ID(&id));
      headers.push_back(RecordsLongValue(kTransferIdHeader, id));
    }
    for (PropVal& h : IfHeaders()) headers.push_back(std::move(h));
    RequestContext context;
    GetSession(false)->SendRequest(verb, GetObjectUrl(), headers, context, 0);
    HRESULT hr = Read(0);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    return S_OK;
  });
}

HRESULT CHVRecordFolderProperties::ConfirmTransfer(IDispatch* Transfer) {
  return Step("ConfirmTransfer", L"XHVTRANSFER", Transfer);
}
HRESULT CHVRecordFolderProperties::ConfirmFinalDisposition() {
  return Step("ConfirmFinalDisposition", L"XHVDISPOSE", nullptr);
}
HRESULT CHVRecordFolderProperties::Cutoff() { return Step("Cutoff", L"XHVCUTOFF", nullptr); }
HRESULT CHVRecordFolderProperties::UnCutoff() { return Step("UnCutoff", L"XHVUNCUTOFF", nullptr); }

// Returns the state from the last read without asking the server. The null test needs no guard, as
// nothing here can throw.
HRESULT
CHVRecordFolderProperties::get_DispositionState(Disposition_State* pVal) {
  TraceA("CHVRecordFolderProperties::get_DispositionState");
  if (pVal == nullptr) return E_POINTER;
  *pVal = static_cast<Disposition_State>(state_);
  return S_OK;
}

HRESULT CHVRecordFolderProperties::get_ReviewCycle(IDispatch** pVal) {
  TraceA("CHVRecordFolderProperties::get_ReviewCycle");
  return GetReferenced(reviewCycleId_, pVal, [&](LONG id) { return CHVCycle::CreateForDispatch(*this, id); });
}
HRESULT CHVRecordFolderProperties::put_ReviewCycle(IDispatch* newVal) {
  TraceA("CHVRecordFolderProperties::put_ReviewCycle");
  return PutReferenced<IHVCycle>(newVal, reviewCycleId_, kReviewCycleId);
}

// Looks only in eventDates_, so a date set through put_EventDate is visible before it is saved. An
// unknown event and an event without a date both give VT_NULL.
HRESULT CHVRecordFolderProperties::get_EventDate(IDispatch* Event, VARIANT* pVal) {
  return Member(FOLDER_IID, "get_EventDate", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    VariantInit(pVal);
    if (Event == nullptr) throw static_cast<HRESULT>(E_INVALIDARG);
    const LONG id = DefinitionIdOf<IHVEvent>(Event);
    auto it = eventDates_.find(id);
    if (it == eventDates_.end() || it->second.vt == VT_EMPTY) {
      pVal->vt = VT_NULL;
      return S_OK;
    }
    return VariantCopy(pVal, &it->second);
  });
}

HRESULT CHVRecordFolderProperties::put_EventDate(IDispatch* Event, VARIANT newVal) {
  return Member(FOLDER_IID, "put_EventDate", [&]() -> HRESULT {
    if (Event == nullptr) throw static_cast<HRESULT>(E_INVALIDARG);
    const LONG id = DefinitionIdOf<IHVEvent>(Event);
    CComVariant value = TakeValue(newVal);
    // Every value that is not a date is reduced to VT_NULL, the mark for clearing the event. The
    // save then sends a false kIsSet for it.
    if (value.vt != VT_DATE) {
      value.Clear();
      value.vt = VT_NULL;
    }
    // The first map serves get_EventDate, the second holds what must be sent and what has to
    // survive a read in between.
    eventDates_[id] = value;
    pendingEventDates_[id] = value;
    return S_OK;
  });
}

HRESULT CHVRecordFolderProperties::get_TriggerDate(VARIANT* pVal) {
  return GetVariant(triggerDate_, pVal, kTriggerDate);
}

// Bypasses RecordPropValChange, because the trigger date is not part of the PROPPATCH. The value
// is stored as given, and whether it is a date is decided only when it is sent.
HRESULT CHVRecordFolderProperties::put_TriggerDate(VARIANT newVal) {
  return Member(FOLDER_IID, "put_TriggerDate", [&]() -> HRESULT {
    CComVariant value = TakeValue(newVal);
    triggerDate_ = value;
    pendingTrigger_ = value;
    return S_OK;
  });
}

HRESULT
CHVRecordFolderProperties::get_RetroRetentionSchedule(IDispatch** pVal) {
  TraceA("CHVRecordFolderProperties::get_RetroRetentionSchedule");
  // The assigned schedule is reported only while it differs from the active one. With 7 assigned
  // and 4 active the result is schedule 7; with 4 and 4 the id becomes 0 and the result is null.
  const LONG id = scheduleId_ != activeScheduleId_ ? scheduleId_ : 0;
  return GetReferenced(id, pVal, [&](LONG s) { return CHVRetentionSchedule::CreateForDispatch(*this, s); });
}

HRESULT CHVRecordFolderProperties::get_RecordFolder(IDispatch** pVal) {
  // The null name leaves this getter out of the trace.
  return Member(FOLDER_IID, nullptr, [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    if (!IsIdentified()) throw kHrNotIdentified;
    return getParent(pVal, entry_);
  });
}

// Asks the server where the folder would be on a given day. This is a plain query that changes
// neither the folder nor the cached fields.
HRESULT CHVRecordFolderProperties::CalculateProjectedLocation(DATE Date, IDispatch** ProjectedLocation) {
  return Member(FOLDER_IID, "CalculateProjectedLocation", [&]() -> HRESULT {
    if (ProjectedLocation == nullptr) return E_POINTER;
    *ProjectedLocation = nullptr;
    if (!entry_) throw kHrNotIdentified;
    const LONG folder = FolderId();
    SYSTEMTIME day{};
    VariantTimeToSystemTime(Date, &day);
    wchar_t text[16];
    // The server gets the day as eight digits without separators, so 5 March 2024 becomes
    // 20240305. The time of day is dropped.
    std::swprintf(text, 16, L"%04d%02d%02d", day.wYear, day.wMonth, day.wDay);
    HttpUrlHvso url(L"/+HV/calclocation");
    url.AddQueryParam(L"entryID", std::to_wstring(folder));
    url.AddQueryParam(L"date", text);
    RequestContext context;
    PropVal::List headers;
    GetSession(false)->SendRequest(L"GET", url, headers, context, 0);
    // A reply that names no location is a valid answer: the caller gets S_OK and a null object.
    if (!context.tree || context.tree->id != records_ids::kLocation) return S_OK;
    const PropVal* id = RecordsAttribute(*context.tree, records_ids::kId);
    if (id == nullptr) return S_OK;
    // The location is created from the database object and not from this folder, unlike schedules
    // and cycles, which take *this.
    CComPtr<IDispatch> database;
    ThrowIfFailed(get_Database(&database));
    *ProjectedLocation = CHVLocation::CreateForDispatch(database, RecordsLong(*id)).Detach();
    return S_OK;
  });
}

// Asks the server when the folder becomes eligible for the given transfer. Both ids go into the
// query string, and the answer comes back in a header, not in the body.
HRESULT
CHVRecordFolderProperties::CalculateEligibilityDate(IDispatch* Transfer, DATE* EligibilityDate) {
  return Member(FOLDER_IID, "CalculateEligibilityDate", [&]() -> HRESULT {
    if (EligibilityDate == nullptr) return E_POINTER;
    *EligibilityDate = 0.0;
    if (!entry_) throw kHrNotIdentified;
    CComQIPtr<IHVTransfer> transfer(Transfer);
    if (!transfer) throw static_cast<HRESULT>(E_INVALIDARG);
    const LONG folder = FolderId();
    LONG transferId = 0;
    ThrowIfFailed(transfer->get_ID(&transferId));
    HttpUrlHvso url(L"/+HV/xferelig");
    url.AddQueryParam(L"entryID", std::to_wstring(folder));
    url.AddQueryParam(L"xferID", std::to_wstring(transferId));
    RequestContext context;
    PropVal::List headers;
    GetSession(false)->SendRequest(L"GET", url, headers, context, 0);
    bool found = false;
    // SendRequest uses the same list for both directions: it goes in empty and is searched
    // afterwards for the reply's headers. If several match, the last one counts.
    for (const PropVal& h : headers) {
      if (h.id == kEligibilityHeader && h.value.vt == VT_DATE) {
        *EligibilityDate = h.value.date;
        found = true;
      }
    }
    // Without the header there is no date to return, and the 0.0 set above would look like a real
    // day, so the call fails instead.
    if (!found) throw kHrBadResponse;
    return S_OK;
  });
}

HRESULT CHVRecordFolderProperties::get_Location(IDispatch** pVal) {
  TraceA("CHVRecordFolderProperties::get_Location");
  return GetReferenced(locationId_, pVal, [&](LONG id) {
    CComPtr<IDispatch> database;
    ThrowIfFailed(get_Database(&database));
    return CHVLocation::CreateForDispatch(database, id);
  });
}

HRESULT CHVRecordFolderProperties::get_IsEligibleForCutOff(VARIANT_BOOL* pVal) {
  return GetBoolProperty(pVal, kIsEligCutoff, eligibleCutoff_);
}
HRESULT CHVRecordFolderProperties::get_IsCutoff(VARIANT_BOOL* pVal) {
  return GetBoolProperty(pVal, kIsCutoff, isCutoff_);
}
HRESULT CHVRecordFolderProperties::get_IsClosed(VARIANT_BOOL* pVal) {
  return GetBoolProperty(pVal, kIsClosed, isClosed_);
}
HRESULT CHVRecordFolderProperties::put_IsClosed(VARIANT_BOOL newVal) {
  return SetBoolProperty(&isClosed_, kIsClosed, newVal, false);
}
HRESULT CHVRecordFolderProperties::get_IsEligibleForFinalDisposition(VARIANT_BOOL* pVal) {
  return GetBoolProperty(pVal, kIsEligDisp, eligibleDisposition_);
}
HRESULT CHVRecordFolderProperties::get_IsPermanent(VARIANT_BOOL* pVal) {
  return GetBoolProperty(pVal, kPermanent, isPermanent_);
}
HRESULT CHVRecordFolderProperties::put_IsPermanent(VARIANT_BOOL newVal) {
  return SetBoolProperty(&isPermanent_, kPermanent, newVal, false);
}

// Finds the transfer that corresponds to the folder's present location by walking the active
// schedule's transfers.
HRESULT CHVRecordFolderProperties::get_LastTransfer(IDispatch** pVal) {
  return Member(FOLDER_IID, "get_LastTransfer", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    if (!IsIdentified()) throw kHrNotIdentified;
    // Location 1 is the one that get_HasBeenTransferred treats as not transferred. There, or
    // without an active schedule, the answer is null with S_OK.
    if (locationId_ == 1 || activeScheduleId_ == 0) return S_OK;
    CComQIPtr<IHVRetentionSchedule> schedule(CHVRetentionSchedule::CreateForDispatch(*this, activeScheduleId_));
    if (!schedule) throw static_cast<HRESULT>(E_NOINTERFACE);
    LONG count = 0;
    ThrowIfFailed(schedule->get_TransferCount(&count));
    // Transfers are numbered from 1, and the first one whose location matches is returned. For a
    // folder at location 5 and transfers leading to 3, 5 and 8, that is the second. Without a
    // match the result stays null.
    for (LONG i = 1; i <= count; ++i) {
      CComPtr<IDispatch> item;
      ThrowIfFailed(schedule->get_Transfer(i, &item));
      CComQIPtr<IHVTransfer> transfer(item);
      if (!transfer) continue;
      CComPtr<IDispatch> place;
      ThrowIfFailed(transfer->get_Location(&place));
      CComQIPtr<IHVLocation> location(place);
      LONG id = 0;
      if (location) ThrowIfFailed(location->get_ID(&id));
      if (location && id == locationId_) {
        *pVal = item.Detach();
        return S_OK;
      }
    }
    return S_OK;
  });
}

// Reads the active schedule, whereas put_RetentionSchedule writes the assigned one. After a put
// this getter therefore keeps its old answer until a read reports a new active schedule; meanwhile
// get_RetroRetentionSchedule shows the assigned one.
HRESULT CHVRecordFolderProperties::get_RetentionSchedule(IDispatch** pVal) {
  TraceA("CHVRecordFolderProperties::get_RetentionSchedule");
  return GetReferenced(activeScheduleId_, pVal,
                       [&](LONG id) { return CHVRetentionSchedule::CreateForDispatch(*this, id); });
}
HRESULT CHVRecordFolderProperties::put_RetentionSchedule(IDispatch* newVal) {
  TraceA("CHVRecordFolderProperties::put_RetentionSchedule");
  return PutReferenced<IHVRetentionSchedule>(newVal, scheduleId_, kDispSchedId);
}
HRESULT CHVRecordFolderProperties::get_CutoffCriterion(IDispatch** pVal) {
  TraceA("CHVRecordFolderProperties::get_CutoffCriterion");
  return GetReferenced(cutoffCriterionId_, pVal,
                       [&](LONG id) { return CHVCutoffCriterion::CreateForDispatch(*this, id); });
}
HRESULT CHVRecordFolderProperties::put_CutoffCriterion(IDispatch* newVal) {
  TraceA("CHVRecordFolderProperties::put_CutoffCriterion");
  return PutReferenced<IHVCutoffCriterion>(newVal, cutoffCriterionId_, kCoffCritId);
}

HRESULT CHVRecordFolderProperties::get_FilingDate(DATE* pVal) {
  return GetDateProperty(pVal, kFilingDate, filingDate_);
}
// The change is queued first and the field set afterwards, so the getter does not show a date that
// could not be recorded.
HRESULT CHVRecordFolderProperties::put_FilingDate(DATE newVal) {
  return GuardComMethod(IID_IHVRecordFolderProperties, [&]() -> HRESULT {
    ThrowIfFailed(RecordPropValChange(kFilingDate, DateValue(kFilingDate, newVal)));
    filingDate_ = newVal;
    return S_OK;
  });
}
HRESULT CHVRecordFolderProperties::get_CutoffEligDate(VARIANT* pVal) {
  return GetVariant(cutoffElig_, pVal, kCutoffElig);
}
HRESULT CHVRecordFolderProperties::get_CutoffDate(VARIANT* pVal) { return GetVariant(cutoffDate_, pVal, kCutoffDate); }
HRESULT CHVRecordFolderProperties::get_FinalDispEligDate(VARIANT* pVal) {
  return GetVariant(finalElig_, pVal, kFinalElig);
}
HRESULT CHVRecordFolderProperties::get_FinalDispDate(VARIANT* pVal) { return GetVariant(finalDate_, pVal, kFinalDate); }
HRESULT CHVRecordFolderProperties::get_LastEventDate(VARIANT* pVal) {
  return GetVariant(lastEventDate_, pVal, kEventDate);
}
HRESULT CHVRecordFolderProperties::get_FreezeData(IDispatch** pVal) { return GetFreezeData(pVal); }

HRESULT CHVRecordFolderProperties::get_Authority(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  // CopyTo allocates a new string, which the caller has to free; the cached one stays with the
  // object.
  return authority_.CopyTo(pVal);
}
HRESULT CHVRecordFolderProperties::put_Authority(BSTR newVal) {
  return SetBstrProperty(&authority_.m_str, newVal, kAuthority, false);
}
// Derived from the location instead of a flag of its own: every location other than 1 counts as
// transferred.
HRESULT CHVRecordFolderProperties::get_HasBeenTransferred(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = locationId_ != 1 ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}
HRESULT
CHVRecordFolderProperties::get_ProcessedInLastFinalDispAction(LONG* pVal) {
  TraceA("CHVRecordFolderProperties::get_ProcessedInLastFinalDispAction");
  if (pVal == nullptr) return E_POINTER;
  *pVal = isDispositioned_;
  return S_OK;
}

// ---- records ----

CHVRecordProperties::CHVRecordProperties() {
  // Records carry far fewer properties than folders. They use the base class's save, so a change
  // goes out as a PROPPATCH without a read afterwards.
  Describe("CHVRecordProperties", {kLocationId, kReviewer, kRecordFolderId, kLastReviewDate});
  TraceA("CHVRecordProperties::CHVRecordProperties");
}
CHVRecordProperties::~CHVRecordProperties() { TraceA("CHVRecordProperties::~CHVRecordProperties"); }

CComPtr<IDispatch> CHVRecordProperties::CreateForDispatch(IDispatch* entry) {
  CComObject<CHVRecordProperties>* object = nullptr;
  ThrowIfFailed(CComObject<CHVRecordProperties>::CreateInstance(&object));
  // As for folders, this reference keeps the object alive during Attach and frees it if Attach
  // throws.
  CComPtr<IDispatch> dispatch;
  ThrowIfFailed(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
  Attach(*object, entry);
  return dispatch;
}

bool CHVRecordProperties::ReadProperty(const PropVal& record) {
  switch (record.id) {
    case kIdRow:
      return true;
    case kLastReviewDate: {
      HRESULT hr = VariantCopy(&lastReviewDate_, &record.value);
      if (FAILED(hr)) {
        // After a failed copy the field is marked VT_ERROR, so it cannot pass for a valid or an
        // empty date. The error then goes on to whoever started the read.
        lastReviewDate_.Clear();
        lastReviewDate_.vt = VT_ERROR;
        throw hr;
      }
      return true;
    }
    case kReviewer:
      reviewer_ = RecordsText(record).c_str();
      return true;
    case kRecordFolderId:
      recordFolderId_ = RecordsLong(record);
      return true;
    case kLocationId:
      locationId_ = RecordsLong(record);
      return true;
    default:
      return false;
  }
}

HRESULT CHVRecordProperties::get_LastReviewDate(VARIANT* pVal) {
  TraceA("CHVRecordProperties::get_LastReviewDate");
  if (pVal == nullptr) return E_POINTER;
  VariantInit(pVal);
  return VariantCopy(pVal, &lastReviewDate_);
}

// Accepts any VARIANT, not only a date, and sends it with the local date kind. The field changes
// only after the change has been queued.
HRESULT CHVRecordProperties::put_LastReviewDate(VARIANT newVal) {
  TraceA("CHVRecordProperties::put_LastReviewDate");
  return GuardComMethod(IID_IHVRecordProperties, [&]() -> HRESULT {
    CComVariant value = TakeValue(newVal);
    PropVal change(kLastReviewDate, kKindLocalDate);
    ThrowIfFailed(VariantCopy(&change.value, &value));
    ThrowIfFailed(RecordPropValChange(kLastReviewDate, change));
    lastReviewDate_ = value;
    return S_OK;
  });
}

HRESULT CHVRecordProperties::get_RecordFolder(IDispatch** pVal) {
  TraceA("CHVRecordProperties::get_RecordFolder");
  return GuardComMethod(IID_IHVRecordProperties, [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    if (!IsIdentified()) throw kHrNotIdentified;
    *pVal = LoadEntryByID(*this, recordFolderId_, nullptr).Detach();
    return S_OK;
  });
}

HRESULT CHVRecordProperties::get_Record(IDispatch** pVal) {
  TraceA("CHVRecordProperties::get_Record");
  // The result comes from getParent with entry_, the entry this object was attached to, so no id
  // lookup is needed.
  return GuardComMethod(IID_IHVRecordProperties, [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    if (!IsIdentified()) throw kHrNotIdentified;
    return getParent(pVal, entry_);
  });
}

HRESULT CHVRecordProperties::get_Reviewer(BSTR* pVal) {
  TraceA("CHVRecordProperties::get_Reviewer");
  if (pVal == nullptr) return E_POINTER;
  return reviewer_.CopyTo(pVal);
}

HRESULT CHVRecordProperties::get_Location(IDispatch** pVal) {
  TraceA("CHVRecordProperties::get_Location");
  return GetReferenced(locationId_, pVal, [&](LONG id) {
    CComPtr<IDispatch> database;
    ThrowIfFailed(get_Database(&database));
    return CHVLocation::CreateForDispatch(database, id);
  });
}

HRESULT CHVRecordProperties::get_FreezeData(IDispatch** pVal) { return GetFreezeData(pVal); }

// ---- record series ----

CHVRecordSeriesProperties::CHVRecordSeriesProperties() {
  // A series has a name and a code of its own and holds only settings: no state, location or
  // calculated dates appear in this list.
  Describe("CHVRecordSeriesProperties",
           {kDisplayName, kCode, kDispSchedId, kAuthority, kReviewCycleId, kCoffCritId, kPermanent});
  TraceA("CHVRecordSeriesProperties::CHVRecordSeriesProperties");
}
CHVRecordSeriesProperties::~CHVRecordSeriesProperties() {
  TraceA("CHVRecordSeriesProperties::~CHVRecordSeriesProperties");
}

CComPtr<IDispatch> CHVRecordSeriesProperties::CreateForDispatch(IDispatch* folder) {
  CComObject<CHVRecordSeriesProperties>* object = nullptr;
  ThrowIfFailed(CComObject<CHVRecordSeriesProperties>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch;
  ThrowIfFailed(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
  Attach(*object, folder);
  return dispatch;
}

// Same contract as in the folder class: true for an id that is kept, false for one that is not.
bool CHVRecordSeriesProperties::ReadProperty(const PropVal& record) {
  switch (record.id) {
    case kIdRow:
      return true;
    case kDisplayName:
      name_ = RecordsText(record).c_str();
      return true;
    case kCode:
      code_ = RecordsText(record).c_str();
      return true;
    case kAuthority:
      authority_ = RecordsText(record).c_str();
      return true;
    case kReviewCycleId:
      reviewCycleId_ = RecordsLong(record);
      return true;
    case kDispSchedId:
      scheduleId_ = RecordsLong(record);
      return true;
    case kCoffCritId:
      cutoffCriterionId_ = RecordsLong(record);
      return true;
    case kPermanent:
      isPermanent_ = IsTrue(record) ? VARIANT_TRUE : VARIANT_FALSE;
      return true;
    default:
      return false;
  }
}

HRESULT CHVRecordSeriesProperties::get_RecordSeriesFolder(IDispatch** pVal) {
  return GuardComMethod(IID_IHVRecordSeriesProperties, [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    if (!IsIdentified()) throw kHrNotIdentified;
    return getParent(pVal, entry_);
  });
}

HRESULT CHVRecordSeriesProperties::get_ReviewCycle(IDispatch** pVal) {
  TraceA("CHVRecordSeriesProperties::get_ReviewCycle");
  return GetReferenced(reviewCycleId_, pVal, [&](LONG id) { return CHVCycle::CreateForDispatch(*this, id); });
}
HRESULT CHVRecordSeriesProperties::put_ReviewCycle(IDispatch* newVal) {
  TraceA("CHVRecordSeriesProperties::put_ReviewCycle");
  return PutReferenced<IHVCycle>(newVal, reviewCycleId_, kReviewCycleId);
}

HRESULT CHVRecordSeriesProperties::get_Code(BSTR* pVal) {
  HRESULT hr = GetBstrProperty(code_.m_str, pVal, kCode);
  return hr;
}

// Checks the code locally, before a change is queued, so a rejected code leaves both the field and
// the queue untouched.
HRESULT CHVRecordSeriesProperties::put_Code(BSTR newVal) {
  return GuardComMethod(IID_IHVRecordSeriesProperties, [&]() -> HRESULT {
    // SysStringLen gives 0 for a null BSTR as well as for an empty one, so both are rejected here
    // and the loop never reads through a null pointer.
    const UINT length = SysStringLen(newVal);
    if (length == 0) throw kHrInvalidName;
    // Backslash, the control characters below 0x20 and 0x7F are refused. HR-01 passes, while a
    // code with a tab in it fails at the tab. The loop goes by the BSTR's stored length, so an
    // embedded null is found too.
    for (UINT i = 0; i < length; ++i)
      if (newVal[i] == L'\\' || newVal[i] < 0x20 || newVal[i] == 0x7F) throw kHrInvalidName;
    return SetBstrProperty(&code_.m_str, newVal, kCode, false);
  });
}

// For a series, the getter and the setter use the same scheduleId_, so a newly assigned schedule
// is visible at once. Folders keep assigned and active schedules apart.
HRESULT CHVRecordSeriesProperties::get_RetentionSchedule(IDispatch** pVal) {
  TraceA("CHVRecordSeriesProperties::get_RetentionSchedule");
  return GetReferenced(scheduleId_, pVal, [&](LONG id) { return CHVRetentionSchedule::CreateForDispatch(*this, id); });
}
HRESULT CHVRecordSeriesProperties::put_RetentionSchedule(IDispatch* newVal) {
  TraceA("CHVRecordSeriesProperties::put_RetentionSchedule");
  return PutReferenced<IHVRetentionSchedule>(newVal, scheduleId_, kDispSchedId);
}
HRESULT CHVRecordSeriesProperties::get_CutoffCriterion(IDispatch** pVal) {
  TraceA("CHVRecordSeriesProperties::get_CutoffCriterion");
  return GetReferenced(cutoffCriterionId_, pVal,
                       [&](LONG id) { return CHVCutoffCriterion::CreateForDispatch(*this, id); });
}
HRESULT CHVRecordSeriesProperties::put_CutoffCriterion(IDispatch* newVal) {
  TraceA("CHVRecordSeriesProperties::put_CutoffCriterion");
  return PutReferenced<IHVCutoffCriterion>(newVal, cutoffCriterionId_, kCoffCritId);
}
// Returns the cached text as it is, while get_Name and get_Code go through GetBstrProperty with
// their property id.
HRESULT CHVRecordSeriesProperties::get_Authority(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return authority_.CopyTo(pVal);
}
HRESULT CHVRecordSeriesProperties::put_Authority(BSTR newVal) {
  return SetBstrProperty(&authority_.m_str, newVal, kAuthority, false);
}
HRESULT CHVRecordSeriesProperties::get_Name(BSTR* pVal) { return GetBstrProperty(name_.m_str, pVal, kDisplayName); }
HRESULT CHVRecordSeriesProperties::get_FreezeData(IDispatch** pVal) { return GetFreezeData(pVal); }
HRESULT CHVRecordSeriesProperties::get_IsPermanent(VARIANT_BOOL* pVal) {
  return GetBoolProperty(pVal, kPermanent, isPermanent_);
}
HRESULT CHVRecordSeriesProperties::put_IsPermanent(VARIANT_BOOL newVal) {
  return SetBoolProperty(&isPermanent_, kPermanent, newVal, false);
}

// These entries put the classes into ATL's object map, so they can also be created by CLSID. Such
// an object has not been through Attach, and calls that need an entry fail with kHrNotIdentified.
OBJECT_ENTRY_AUTO(CLSID_HVRecordFolderProperties, CHVRecordFolderProperties)
OBJECT_ENTRY_AUTO(CLSID_HVRecordProperties, CHVRecordProperties)
OBJECT_ENTRY_AUTO(CLSID_HVRecordSeriesProperties, CHVRecordSeriesProperties)

}  // namespace repoclient
