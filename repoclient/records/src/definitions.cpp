/*
 * Holds the COM objects for cycles, events, cutoff criteria and locations, which a client can
 * create, load by id or by key, edit and delete. Property setters change fields in memory;
 * BuildElement turns the fields into a property tree, and ReadProperty takes a reply apart record
 * by record into the same fields, so the two must agree on ids and letters. Identity, key and
 * description are handled with help from DefinitionBase. A cycle keeps its periods as number and
 * text pairs, while a cutoff criterion keeps ids of events and of one cycle and makes the objects
 * on request.
 */
#include "records/definitions.h"

#include <cwctype>

#include "wire/com_errors.h"
#include "protocol/enum_var.h"
#include "protocol/self_dispatch.h"
#include "wire/trace.h"

namespace repoclient {

using namespace records_ids;

namespace {

// The one-letter word of a reply, upper-cased; 0 for another text.
wchar_t Letter(const PropVal& record) {
  // Exactly one character is required, so "w" gives L'W' while "WK" gives 0. The callers switch on
  // the result, and 0 falls into their default branch, which throws kHrBadResponse.
  std::wstring text = RecordsText(record);
  if (text.size() != 1) return 0;
  return static_cast<wchar_t>(std::towupper(text[0]));
}

// Traces the call, then runs the body under the guard for the given interface. The bodies report
// errors by throwing an HRESULT, so code that throws belongs inside the body and not before this
// call.
template <class Body>
HRESULT Member(REFIID iid, const char* name, Body&& body) {
  TraceA("%s", name);
  return GuardComMethod(iid, std::forward<Body>(body));
}

}  // namespace

// ---- cycles ----

CHVCycle::CHVCycle() : DefinitionBase(L"/+HV/calcycle", kCalCycle, true, false) { TraceA("CHVCycle::CHVCycle"); }
CHVCycle::~CHVCycle() { TraceA("CHVCycle::~CHVCycle"); }

CComPtr<IDispatch> CHVCycle::CreateForDispatch(IHVObjectImpl& parent, LONG id) {
  return CreateDefinitionForDispatch<CHVCycle>(parent, id, nullptr);
}
CComPtr<IDispatch> CHVCycle::CreateForDispatch(IHVObjectImpl& parent, const std::wstring& code) {
  return CreateDefinitionForDispatch<CHVCycle>(parent, 0, &code);
}

CComPtr<IDispatch> CHVCycle::GetSelfDispatch() { return SelfDispatch(static_cast<IHVCycle*>(this)); }

HRESULT CHVCycle::get__NewEnum(IUnknown** pVal) {
  return GuardComMethod(IID_IHVCycle, [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    return HVEnumVar::NewEnum(GetSelfDispatch(), static_cast<LONG>(periods_.size()), pVal);
  });
}

HRESULT CHVCycle::get_ID(LONG* pVal) {
  TraceA("CHVCycle::get_ID");
  if (pVal == nullptr) return E_POINTER;
  *pVal = id_;
  return S_OK;
}

HRESULT CHVCycle::get_Code(BSTR* pVal) {
  TraceA("CHVCycle::get_Code");
  return RecordsGetText(key_, pVal);
}

HRESULT CHVCycle::put_Code(BSTR newVal) {
  TraceA("CHVCycle::put_Code");
  key_ = RecordsArg(newVal);
  return S_OK;
}

HRESULT CHVCycle::get_Type(Cycle_Type* pVal) {
  TraceA("CHVCycle::get_Type");
  if (pVal == nullptr) return E_POINTER;
  *pVal = static_cast<Cycle_Type>(type_);
  return S_OK;
}

// The numbers in the list are months in an annual cycle and days in a weekly one, so they lose
// their meaning when the type changes and the whole list is dropped. Setting the type the cycle
// already has returns early and keeps the periods.
HRESULT CHVCycle::put_Type(Cycle_Type newVal) {
  return Member(IID_IHVCycle, "CHVCycle::put_Type", [&]() -> HRESULT {
    if (static_cast<LONG>(newVal) == type_) return S_OK;
    type_ = static_cast<LONG>(newVal);
    ThrowIfFailed(ClearCycleDefinitions());
    return S_OK;
  });
}

HRESULT CHVCycle::get_Description(BSTR* pVal) {
  TraceA("CHVCycle::get_Description");
  return RecordsGetText(description_, pVal);
}

HRESULT CHVCycle::put_Description(BSTR newVal) {
  TraceA("CHVCycle::put_Description");
  description_ = RecordsArg(newVal);
  return S_OK;
}

HRESULT CHVCycle::get_Count(LONG* pVal) {
  TraceA("CHVCycle::get_Count");
  if (pVal == nullptr) return E_POINTER;
  *pVal = static_cast<LONG>(periods_.size());
  return S_OK;
}

HRESULT CHVCycle::get_Item(LONG Index, IDispatch** pVal) {
  return Member(IID_IHVCycle, "CHVCycle::get_Item", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    // Index is 1-based: with three periods, 1 to 3 are accepted and map to slots 0 to 2, while 0
    // and 4 are rejected.
    if (Index < 1 || Index > static_cast<LONG>(periods_.size())) throw kHrIndexOutOfRange;
    const auto& period = periods_[static_cast<size_t>(Index - 1)];
    // The cycle type picks the class of the item handed out. A type that is neither annual nor
    // weekly has no such class and ends in the E_FAIL below.
    if (type_ == CYCLE_TYPE_ANNUAL) {
      CComObject<CHVAnnualCycleDef>* made = nullptr;
      // CreateInstance gives an object with a reference count of zero. The QueryInterface at the
      // end takes the first reference, and that one belongs to the caller, so there is nothing to
      // release here.
      ThrowIfFailed(CComObject<CHVAnnualCycleDef>::CreateInstance(&made));
      made->number = period.first;
      made->description = period.second;
      return made->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(pVal));
    }
    if (type_ == CYCLE_TYPE_WEEKLY) {
      CComObject<CHVWeeklyCycleDef>* made = nullptr;
      ThrowIfFailed(CComObject<CHVWeeklyCycleDef>::CreateInstance(&made));
      made->number = period.first;
      made->description = period.second;
      return made->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(pVal));
    }
    throw static_cast<HRESULT>(E_FAIL);
  });
}

// Appends a period after checking that its kind fits the cycle: adding a month to a weekly cycle
// throws kHrWrongCycleType and leaves the list as it was. Numbers are not compared with those
// already held, so adding the same month twice gives two entries.
HRESULT CHVCycle::AddDefinition(const char* trace, LONG type, LONG number, BSTR description) {
  return Member(IID_IHVCycle, trace, [&]() -> HRESULT {
    if (type_ != type) throw kHrWrongCycleType;
    periods_.emplace_back(number, RecordsArg(description));
    return S_OK;
  });
}

HRESULT CHVCycle::AddMonthDefinition(HVMonth Mon, BSTR Description) {
  return AddDefinition("CHVCycle::AddMonthDefinition", CYCLE_TYPE_ANNUAL, Mon, Description);
}

HRESULT CHVCycle::AddDayDefinition(HVDayOfWeek Day, BSTR Description) {
  return AddDefinition("CHVCycle::AddDayDefinition", CYCLE_TYPE_WEEKLY, Day, Description);
}

// Empties the list but keeps the type, so periods of the same kind can be added again straight
// away. put_Type also relies on it when the type changes.
HRESULT CHVCycle::ClearCycleDefinitions() {
  TraceA("CHVCycle::ClearCycleDefinitions");
  periods_.clear();
  return S_OK;
}

// Searches by month or day number, not by position, and changes the first match only. With periods
// (3, "a") and (3, "b"), a change for number 3 rewrites "a" and leaves "b". A number that is not
// in the list throws kHrPeriodNotFound.
HRESULT CHVCycle::ChangeByNumber(const char* trace, LONG number, BSTR description) {
  return Member(IID_IHVCycle, trace, [&]() -> HRESULT {
    for (auto& period : periods_) {
      if (period.first == number) {
        period.second = RecordsArg(description);
        return S_OK;
      }
    }
    throw kHrPeriodNotFound;
  });
}

HRESULT CHVCycle::ChangeMonthDescription(HVMonth Mon, BSTR Description) {
  return ChangeByNumber("CHVCycle::ChangeMonthDescription", Mon, Description);
}

HRESULT CHVCycle::ChangeDayDescription(HVDayOfWeek Day, BSTR Description) {
  return ChangeByNumber("CHVCycle::ChangeDayDescription", Day, Description);
}

HRESULT CHVCycle::ChangeDescriptionByIndex(LONG Index, BSTR Description) {
  return Member(IID_IHVCycle, "CHVCycle::ChangeDescriptionByIndex", [&]() -> HRESULT {
    if (Index < 1 || Index > static_cast<LONG>(periods_.size())) throw kHrPeriodNotFound;
    periods_[static_cast<size_t>(Index - 1)].second = RecordsArg(Description);
    return S_OK;
  });
}

HRESULT CHVCycle::Create(IDispatch* Database, BSTR Code) {
  return Member(IID_IHVCycle, "CHVCycle::Create", [&]() -> HRESULT {
    CreateDefinition(Database, Code);
    return S_OK;
  });
}

HRESULT CHVCycle::Delete() {
  return Member(IID_IHVCycle, "CHVCycle::Delete", [&]() -> HRESULT {
    DeleteDefinition();
    return S_OK;
  });
}

// Builds the shape that ReadProperty parses: W or Y for the type, and a kCalPeriod for each period
// with its number as a property and its text as a child. Periods go out in list order, which is
// the order they were added or read.
PropVal CHVCycle::BuildElement() {
  PropVal element(kCalCycle, kKindElement);
  AddIdAndKey(element, kCode);
  // Must come before the type is written, because the choice below has just two outcomes and would
  // turn an unset type into Y.
  if (type_ != CYCLE_TYPE_WEEKLY && type_ != CYCLE_TYPE_ANNUAL) throw static_cast<HRESULT>(E_FAIL);
  element.AddProperty(RecordsTextValue(kType, type_ == CYCLE_TYPE_WEEKLY ? L"W" : L"Y"));
  element.AddChild(RecordsTextValue(kDescrip, description_));
  PropVal periods(kCalPeriods, kKindElement);
  for (const auto& [number, text] : periods_) {
    PropVal period(kCalPeriod, kKindElement);
    period.AddProperty(RecordsLongValue(kOrd, number));
    period.AddChild(RecordsTextValue(kDescrip, text));
    periods.AddChild(std::move(period));
  }
  element.AddChild(std::move(periods));
  return element;
}

// Returns true for a record that is understood here and false for one that is not. The element's
// own id is accepted without setting a field.
bool CHVCycle::ReadProperty(const PropVal& record) {
  if (record.id == kCalCycle) return true;
  if (ReadCommon(record, kCode)) return true;
  if (record.id == kType) {
    // Sets type_ directly instead of calling put_Type, which would clear the periods. The list is
    // replaced when kCalPeriods is read, so the type and the periods may come in either order.
    switch (Letter(record)) {
      case L'W':
        type_ = CYCLE_TYPE_WEEKLY;
        return true;
      case L'Y':
        type_ = CYCLE_TYPE_ANNUAL;
        return true;
      default:
        throw kHrBadResponse;
    }
  }
  if (record.id != kCalPeriods) return false;
  // The reply replaces the list, so reading the same cycle twice does not double its periods. A
  // kCalPeriods record without children leaves the list empty.
  periods_.clear();
  if (record.children) {
    for (const PropVal& period : *record.children) {
      // A period needs at least one child, which is also what makes the dereference of
      // period.children below valid.
      if (period.id != kCalPeriod || period.GetChildCount() == 0) throw kHrBadResponse;
      const PropVal* ord = RecordsLast(period, kOrd);
      // A missing number becomes 0 and is rejected below, so 0 cannot serve as a period number. If
      // there are several description children, the last one wins.
      const LONG number = ord != nullptr ? RecordsLong(*ord) : 0;
      std::wstring text;
      for (const PropVal& child : *period.children)
        if (child.id == kDescrip) text = RecordsText(child);
      if (number == 0) throw kHrBadResponse;
      periods_.emplace_back(number, std::move(text));
    }
  }
  return true;
}

// ---- events ----

CHVEvent::CHVEvent() : DefinitionBase(L"/+HV/event", kEventType, false, false) { TraceA("CHVEvent::CHVEvent"); }
CHVEvent::~CHVEvent() { TraceA("CHVEvent::~CHVEvent"); }

CComPtr<IDispatch> CHVEvent::CreateForDispatch(IHVObjectImpl& parent, LONG id) {
  return CreateDefinitionForDispatch<CHVEvent>(parent, id, nullptr);
}
CComPtr<IDispatch> CHVEvent::CreateForDispatch(IHVObjectImpl& parent, const std::wstring& name) {
  return CreateDefinitionForDispatch<CHVEvent>(parent, 0, &name);
}

CComPtr<IDispatch> CHVEvent::GetSelfDispatch() { return SelfDispatch(static_cast<IHVEvent*>(this)); }

HRESULT CHVEvent::get_ID(LONG* pVal) {
  TraceA("CHVEvent::get_ID");
  if (pVal == nullptr) return E_POINTER;
  *pVal = id_;
  return S_OK;
}

HRESULT CHVEvent::get_Name(BSTR* pVal) {
  TraceA("CHVEvent::get_Name");
  return RecordsGetText(key_, pVal);
}

HRESULT CHVEvent::put_Name(BSTR newVal) {
  TraceA("CHVEvent::put_Name");
  key_ = RecordsArg(newVal);
  return S_OK;
}

HRESULT CHVEvent::get_Description(BSTR* pVal) {
  TraceA("CHVEvent::get_Description");
  return RecordsGetText(description_, pVal);
}

HRESULT CHVEvent::put_Description(BSTR newVal) {
  TraceA("CHVEvent::put_Description");
  description_ = RecordsArg(newVal);
  return S_OK;
}

HRESULT CHVEvent::Create(IDispatch* Database, BSTR Name) {
  return Member(IID_IHVEvent, "CHVEvent::Create", [&]() -> HRESULT {
    CreateDefinition(Database, Name);
    return S_OK;
  });
}

HRESULT CHVEvent::Delete() {
  return Member(IID_IHVEvent, "CHVEvent::Delete", [&]() -> HRESULT {
    DeleteDefinition();
    return S_OK;
  });
}

// An event has no data beyond its id, name and description. ReadProperty therefore has no field of
// its own to fill and leaves everything but the element id to ReadCommon.
PropVal CHVEvent::BuildElement() {
  PropVal element(kEventType, kKindElement);
  AddIdAndKey(element, kName);
  element.AddChild(RecordsTextValue(kDescrip, description_));
  return element;
}

bool CHVEvent::ReadProperty(const PropVal& record) { return record.id == kEventType || ReadCommon(record, kName); }

// ---- cutoff criteria ----

CHVCutoffCriterion::CHVCutoffCriterion() : DefinitionBase(L"/+HV/coffcrit", kCoffCrit, false, true) {
  TraceA("CHVCutoffCriterion::CHVCutoffCriterion");
}
CHVCutoffCriterion::~CHVCutoffCriterion() { TraceA("CHVCutoffCriterion::~CHVCutoffCriterion"); }

CComPtr<IDispatch> CHVCutoffCriterion::CreateForDispatch(IHVObjectImpl& parent, LONG id) {
  return CreateDefinitionForDispatch<CHVCutoffCriterion>(parent, id, nullptr);
}
CComPtr<IDispatch> CHVCutoffCriterion::CreateForDispatch(IHVObjectImpl& parent, const std::wstring& name) {
  return CreateDefinitionForDispatch<CHVCutoffCriterion>(parent, 0, &name);
}

CComPtr<IDispatch> CHVCutoffCriterion::GetSelfDispatch() {
  return SelfDispatch(static_cast<IHVCutoffCriterion*>(this));
}

// The rows of a criterion are event ids, so a child is made by asking for the event with that id,
// with this object as its parent. The second argument has no use here and stays unnamed.
CComPtr<IDispatch> CHVCutoffCriterion::instantiateChild(const long& id, LONG) {
  return CHVEvent::CreateForDispatch(*this, id);
}

HRESULT CHVCutoffCriterion::get__NewEnum(IUnknown** pVal) {
  return GuardComMethod(IID_IHVCutoffCriterion, [&] { return NewEnumOverRows(pVal); });
}

HRESULT CHVCutoffCriterion::get_Name(BSTR* pVal) {
  TraceA("CHVCutoffCriterion::get_Name");
  return RecordsGetText(key_, pVal);
}

HRESULT CHVCutoffCriterion::put_Name(BSTR newVal) {
  TraceA("CHVCutoffCriterion::put_Name");
  key_ = RecordsArg(newVal);
  return S_OK;
}

HRESULT CHVCutoffCriterion::get_Description(BSTR* pVal) {
  TraceA("CHVCutoffCriterion::get_Description");
  return RecordsGetText(description_, pVal);
}

HRESULT CHVCutoffCriterion::put_Description(BSTR newVal) {
  TraceA("CHVCutoffCriterion::put_Description");
  description_ = RecordsArg(newVal);
  return S_OK;
}

// Needs an identified criterion, even though the cycle id is held in memory. An id of 0 means no
// cycle and gives S_OK with a null pointer, so callers must test the pointer as well as the
// result.
HRESULT CHVCutoffCriterion::get_Cycle(IDispatch** pVal) {
  return Member(IID_IHVCutoffCriterion, "CHVCutoffCriterion::get_Cycle", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    if (!IsIdentified()) throw kHrNotIdentified;
    if (cycleId_ == 0) return S_OK;
    *pVal = CHVCycle::CreateForDispatch(*this, cycleId_).Detach();
    return S_OK;
  });
}

// Keeps the id of the cycle and not a reference to the object, so get_Cycle later returns a newly
// made object, not the one passed in here.
HRESULT CHVCutoffCriterion::put_Cycle(IDispatch* newVal) {
  return Member(IID_IHVCutoffCriterion, "CHVCutoffCriterion::put_Cycle", [&]() -> HRESULT {
    cycleId_ = DefinitionIdOf<IHVCycle>(newVal);
    return S_OK;
  });
}

HRESULT CHVCutoffCriterion::get_Type(Disposition_Type* pVal) {
  TraceA("CHVCutoffCriterion::get_Type");
  if (pVal == nullptr) return E_POINTER;
  *pVal = static_cast<Disposition_Type>(type_);
  return S_OK;
}

// Choosing the event type also hands null to put_Cycle, because such a criterion does not depend
// on a cycle. The other types leave the cycle alone, and the list of events is not touched by a
// change of type.
HRESULT CHVCutoffCriterion::put_Type(Disposition_Type newVal) {
  return Member(IID_IHVCutoffCriterion, "CHVCutoffCriterion::put_Type", [&]() -> HRESULT {
    type_ = static_cast<LONG>(newVal);
    if (type_ == DISPOSITION_TYPE_EVENT) ThrowIfFailed(static_cast<IHVCutoffCriterion*>(this)->put_Cycle(nullptr));
    return S_OK;
  });
}

HRESULT CHVCutoffCriterion::Create(IDispatch* Database, BSTR Name) {
  return Member(IID_IHVCutoffCriterion, "CHVCutoffCriterion::Create", [&]() -> HRESULT {
    CreateDefinition(Database, Name);
    return S_OK;
  });
}

HRESULT CHVCutoffCriterion::Delete() {
  return Member(IID_IHVCutoffCriterion, "CHVCutoffCriterion::Delete", [&]() -> HRESULT {
    DeleteDefinition();
    return S_OK;
  });
}

// Stricter than get_ID of the other classes here: without an identity it fails with
// kHrNotIdentified and leaves 0 in the output, where they return S_OK with the stored id.
HRESULT CHVCutoffCriterion::get_ID(LONG* pVal) {
  return Member(IID_IHVCutoffCriterion, "CHVCutoffCriterion::get_ID", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = 0;
    if (!IsIdentified()) throw kHrNotIdentified;
    *pVal = id_;
    return S_OK;
  });
}

HRESULT CHVCutoffCriterion::get_Count(LONG* pVal) {
  return Member(IID_IHVCutoffCriterion, "CHVCutoffCriterion::get_Count", [&] { return getCount(pVal); });
}

HRESULT CHVCutoffCriterion::get_Item(LONG Index, IDispatch** pVal) {
  return Member(IID_IHVCutoffCriterion, "CHVCutoffCriterion::get_Item", [&] { return getItem(Index, pVal); });
}

HRESULT CHVCutoffCriterion::AddEvent(IDispatch* Event) {
  return Member(IID_IHVCutoffCriterion, "CHVCutoffCriterion::AddEvent", [&]() -> HRESULT {
    if (Event == nullptr) throw static_cast<HRESULT>(E_INVALIDARG);
    return addChild(DefinitionIdOf<IHVEvent>(Event));
  });
}

// Removal goes by id, so the object passed in need not be the one that was added; another object
// for the same event will do.
HRESULT CHVCutoffCriterion::RemoveEvent(IDispatch* Event) {
  return Member(IID_IHVCutoffCriterion, "CHVCutoffCriterion::RemoveEvent", [&]() -> HRESULT {
    if (Event == nullptr) throw static_cast<HRESULT>(E_INVALIDARG);
    return deleteChildRow(DefinitionIdOf<IHVEvent>(Event));
  });
}

HRESULT CHVCutoffCriterion::RemoveAllEvents() {
  return Member(IID_IHVCutoffCriterion, "CHVCutoffCriterion::RemoveAllEvents", [&] { return removeAllChildren(); });
}

// Writes the type as a letter, the cycle id as a property even when it is 0, and one kEventRef for
// each row. A null row list and an empty one both give a kEventTypes element without children.
PropVal CHVCutoffCriterion::BuildElement() {
  PropVal element(kCoffCrit, kKindElement);
  AddIdAndKey(element, kName);
  const wchar_t* letter = type_ == DISPOSITION_TYPE_EVENT        ? L"E"
                          : type_ == DISPOSITION_TYPE_TIME       ? L"T"
                          : type_ == DISPOSITION_TYPE_TIME_EVENT ? L"N"
                                                                 : nullptr;
  // A type outside the three has no letter, and throwing here stops the build before an element
  // without a valid type can be returned.
  if (letter == nullptr) throw static_cast<HRESULT>(E_FAIL);
  element.AddProperty(RecordsTextValue(kType, letter));
  element.AddProperty(RecordsLongValue(kCycle, cycleId_));
  element.AddChild(RecordsTextValue(kDescrip, description_));
  PropVal events(kEventTypes, kKindElement);
  if (auto rows = GetRows()) {
    for (long id : *rows) {
      PropVal ref(kEventRef, kKindElement);
      ref.AddProperty(RecordsLongValue(kId, static_cast<LONG>(id)));
      events.AddChild(std::move(ref));
    }
  }
  element.AddChild(std::move(events));
  return element;
}

bool CHVCutoffCriterion::ReadProperty(const PropVal& record) {
  if (record.id == kCoffCrit) return true;
  if (ReadCommon(record, kName)) return true;
  switch (record.id) {
    case kType:
      switch (Letter(record)) {
        case L'T':
          type_ = DISPOSITION_TYPE_TIME;
          return true;
        case L'E':
          type_ = DISPOSITION_TYPE_EVENT;
          return true;
        case L'N':
          type_ = DISPOSITION_TYPE_TIME_EVENT;
          return true;
        default:
          throw kHrBadResponse;
      }
    case kCycle:
      cycleId_ = RecordsLong(record);
      return true;
    case kEventTypes:
      // The old rows go first, so the ids read below replace them instead of being added to them.
      removeAllChildren();
      // An empty list read back is a list all the same.
      if (!GetRows()) SetRows(std::make_shared<Rows>());
      if (!record.children) return true;
      for (const PropVal& ref : *record.children) {
        if (ref.id != kEventRef) throw kHrBadResponse;
        // If the id property occurs more than once, the last one counts. A missing id becomes 0
        // and is refused, so 0 cannot name an event in the list.
        const PropVal* id = nullptr;
        if (ref.properties)
          for (const PropVal& p : *ref.properties)
            if (p.id == kId) id = &p;
        const LONG value = id != nullptr ? RecordsLong(*id) : 0;
        if (value == 0) throw kHrBadResponse;
        addChild(value);
      }
      return true;
    default:
      return false;
  }
}

// ---- locations ----

CHVLocation::CHVLocation() : DefinitionBase(L"/+HV/location", kLocation, false, false) {
  TraceA("CHVLocation::CHVLocation");
}
CHVLocation::~CHVLocation() { TraceA("CHVLocation::~CHVLocation"); }

// Creates, connects, identifies and loads a location, in that order, since Read needs both the
// connection and the id or name. A non-null name takes precedence over the id. A failed step
// throws, so the caller does not receive a location that could not be loaded.
CComPtr<IDispatch> CHVLocation::Make(IDispatch* database, LONG id, const std::wstring* name) {
  CComObject<CHVLocation>* object = nullptr;
  ThrowIfFailed(CComObject<CHVLocation>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch;
  // From here on the smart pointer owns the object, so a throw in a later step releases it.
  ThrowIfFailed(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
  HRESULT hr = object->put_Connection(database);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  if (name != nullptr) {
    object->SetKey(*name);
  } else {
    object->SetId(id);
  }
  hr = object->Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

CComPtr<IDispatch> CHVLocation::CreateForDispatch(IDispatch* database, LONG id) { return Make(database, id, nullptr); }
CComPtr<IDispatch> CHVLocation::CreateForDispatch(IDispatch* database, const std::wstring& name) {
  return Make(database, 0, &name);
}

CComPtr<IDispatch> CHVLocation::GetSelfDispatch() { return SelfDispatch(static_cast<IHVLocation*>(this)); }

HRESULT CHVLocation::Get(const char* member, const std::wstring& field, BSTR* pVal) {
  TraceA("CHVLocation::%s", member);
  return RecordsGetText(field, pVal);
}

HRESULT CHVLocation::Put(const char* member, std::wstring& field, BSTR value) {
  TraceA("CHVLocation::%s", member);
  field = RecordsArg(value);
  return S_OK;
}

HRESULT CHVLocation::get_ID(LONG* pVal) {
  TraceA("CHVLocation::get_ID");
  if (pVal == nullptr) return E_POINTER;
  *pVal = id_;
  return S_OK;
}

HRESULT CHVLocation::Create(IDispatch* pDatabase, BSTR Name) {
  return Member(IID_IHVLocation, "CHVLocation::Create", [&]() -> HRESULT {
    CreateDefinition(pDatabase, Name);
    return S_OK;
  });
}

HRESULT CHVLocation::Delete() {
  return Member(IID_IHVLocation, "CHVLocation::Delete", [&]() -> HRESULT {
    DeleteDefinition();
    return S_OK;
  });
}

PropVal CHVLocation::BuildElement() {
  PropVal element(kLocation, kKindElement);
  AddIdAndKey(element, kName);
  // Pairs a property id with the field it carries. ReadProperty holds the same mapping in reverse,
  // except for kDescrip, which it leaves to ReadCommon, so an id added or changed here has to
  // change there too.
  const std::pair<ULONG, const std::wstring*> children[] = {
      {210198, &address_}, {kDescrip, &description_}, {210282, &email1_},   {210283, &email2_},  {210199, &phone1_},
      {210200, &phone2_},  {210201, &fax_},           {210202, &contact1_}, {210203, &contact2_}};
  for (const auto& [id, field] : children) element.AddChild(RecordsTextValue(id, *field));
  return element;
}

bool CHVLocation::ReadProperty(const PropVal& record) {
  if (ReadCommon(record, kName)) return true;
  std::wstring* field = nullptr;
  switch (record.id) {
    case 210198:
      field = &address_;
      break;
    case 210282:
      field = &email1_;
      break;
    case 210283:
      field = &email2_;
      break;
    case 210199:
      field = &phone1_;
      break;
    case 210200:
      field = &phone2_;
      break;
    case 210201:
      field = &fax_;
      break;
    case 210202:
      field = &contact1_;
      break;
    case 210203:
      field = &contact2_;
      break;
    default:
      return false;
  }
  *field = RecordsText(record);
  return true;
}

// Enters the classes in ATL's object map, through which COM can create them by CLSID. An object
// made that way has not gone through the factories above and starts without the id or key they
// set.
OBJECT_ENTRY_AUTO(CLSID_HVCycle, CHVCycle)
OBJECT_ENTRY_AUTO(CLSID_HVAnnualCycleDef, CHVAnnualCycleDef)
OBJECT_ENTRY_AUTO(CLSID_HVWeeklyCycleDef, CHVWeeklyCycleDef)
OBJECT_ENTRY_AUTO(CLSID_HVEvent, CHVEvent)
OBJECT_ENTRY_AUTO(CLSID_HVCutoffCriterion, CHVCutoffCriterion)
OBJECT_ENTRY_AUTO(CLSID_HVLocation, CHVLocation)

}  // namespace repoclient
