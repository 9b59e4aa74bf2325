/*
 * Implements the COM objects for a retention schedule and its ordered transfers, and translates
 * between them and trees of PropVal records. Property setters change only fields in memory;
 * BuildElement turns the whole state into one element, ReadProperty fills the state from records,
 * and ReadUpdatedProperty merges records into the transfer objects already held, matching them by
 * position. Locations, events and alternate schedules are kept as numeric ids with 0 for none, and
 * getters build an object for them on demand. Helpers report failure by throwing an HRESULT, so
 * code that can throw runs inside GuardComMethod.
 */
#include "records/retention_schedule.h"

#include <cwctype>

#include "wire/com_errors.h"
#include "protocol/self_dispatch.h"
#include "wire/trace.h"
#include "records/definitions.h"

namespace repoclient {

using namespace records_ids;

namespace {

// Several ids are reused at different depths, so a record's meaning depends on its parent.
// kRetention is the hold duration on the schedule but the duration on a transfer row, and
// kDispAction and kLocationId occur both on transfer rows and in the final disposition element.
constexpr ULONG kRetention = 210205, kRequireSuperseded = 210215, kFinalDisp = 210209, kDispAction = 210211,
                kDispType = 210210, kLocationId = 210208, kAltSched = 210212, kSchedId = 210213, kEventTypeId = 210214,
                kTransfers = 210206, kTransfer = 210207;

// The property setter stores whatever value it is given, so an action outside these three is first
// rejected here, when BuildElement runs. ReadAction is the inverse and must be changed together
// with this table.
const wchar_t* ActionLetter(LONG action) {
  switch (action) {
    case DISPOSITION_ACTION_ACCESSION:
      return L"A";
    case DISPOSITION_ACTION_DESTROY:
      return L"D";
    case DISPOSITION_ACTION_NONE:
      return L"N";
    default:
      throw static_cast<HRESULT>(E_FAIL);
  }
}

// The letter of an instruction; empty for RETENTION_INSTRUCTION_NULL.
const wchar_t* InstructionLetter(LONG instruction) {
  // The letters overlap with those of ActionLetter: D is delete record here and destroy there. The
  // two tables must therefore not be swapped, since the wrong one would still accept D.
  switch (instruction) {
    case RETENTION_INSTRUCTION_KEEP_METADATA_ONLY:
      return L"K";
    case RETENTION_INSTRUCTION_DELETE_RECORD:
      return L"D";
    case RETENTION_INSTRUCTION_RETAIN_ALL_DATA:
      return L"P";
    case RETENTION_INSTRUCTION_NULL:
      return L"";
    default:
      throw static_cast<HRESULT>(E_FAIL);
  }
}

// Reduces a text to one upper-case letter so that the readers accept either case: "k" gives K.
// Empty text gives 0, which each caller judges for itself, and two or more characters count as a
// bad response.
wchar_t UpperLetter(const PropVal& record) {
  std::wstring text = RecordsText(record);
  if (text.empty()) return 0;
  if (text.size() != 1) throw kHrBadResponse;
  return static_cast<wchar_t>(std::towupper(text[0]));
}

// Has no case for 0, so an empty action text is refused, unlike an empty instruction in
// ReadInstruction.
LONG ReadAction(const PropVal& record) {
  switch (UpperLetter(record)) {
    case L'A':
      return DISPOSITION_ACTION_ACCESSION;
    case L'D':
      return DISPOSITION_ACTION_DESTROY;
    case L'N':
      return DISPOSITION_ACTION_NONE;
    default:
      throw kHrBadResponse;
  }
}

// An empty text is the null instruction (the form the element sends).
LONG ReadInstruction(const PropVal& record) {
  switch (UpperLetter(record)) {
    case L'K':
      return RETENTION_INSTRUCTION_KEEP_METADATA_ONLY;
    case L'D':
      return RETENTION_INSTRUCTION_DELETE_RECORD;
    case L'P':
      return RETENTION_INSTRUCTION_RETAIN_ALL_DATA;
    case 0:
      return RETENTION_INSTRUCTION_NULL;
    default:
      throw kHrBadResponse;
  }
}

// Plain values of one transfer element, parsed before any transfer object is touched. A property
// missing from the element leaves its default here: 0 for the numbers and the null instruction,
// which matches BuildElement leaving that property out.
struct TransferRow {
  LONG id = 0, locationId = 0, duration = 0, instructions = RETENTION_INSTRUCTION_NULL;
  CComBSTR description;
};

// Unknown property ids are skipped, while an instruction letter that can't be read throws out of
// the whole parse.
TransferRow ReadTransferRow(const PropVal& element) {
  TransferRow row;
  if (element.properties) {
    for (const PropVal& p : *element.properties) {
      if (p.id == kId)
        row.id = RecordsLong(p);
      else if (p.id == kLocationId)
        row.locationId = RecordsLong(p);
      else if (p.id == kRetention)
        row.duration = RecordsLong(p);
      else if (p.id == kDispAction)
        row.instructions = ReadInstruction(p);
    }
  }
  // The description travels as a child record rather than a property, so it needs its own loop.
  // The CComBSTR copies the characters before the temporary string is destroyed.
  if (element.children)
    for (const PropVal& c : *element.children)
      if (c.id == kDescrip) row.description = RecordsText(c).c_str();
  return row;
}

}  // namespace

// ---- transfers ----

CHVTransfer::CHVTransfer() { TraceA("CHVTransfer::CHVTransfer"); }
CHVTransfer::~CHVTransfer() { TraceA("CHVTransfer::~CHVTransfer"); }

// Returns a raw pointer that carries one reference owned by the caller. Take it with Attach, as
// AddTransfer and ReadProperty do; assigning it to a CComPtr would add a second reference and leak
// the object.
CHVTransfer* CHVTransfer::CreateForDispatch(IHVDatabase* database) {
  CComObject<CHVTransfer>* object = nullptr;
  ThrowIfFailed(CComObject<CHVTransfer>::CreateInstance(&object));
  // CreateInstance hands back an object with a reference count of zero, so this AddRef creates the
  // reference that is passed to the caller.
  object->AddRef();
  object->database = database;
  return object;
}

HRESULT CHVTransfer::get_Location(IDispatch** pVal) {
  TraceA("CHVTransfer::get_Location");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVTransfer, [&]() -> HRESULT {
    // Tested before the database, so a transfer without a location answers S_OK and a null pointer
    // even when it has no database yet. BuildElement relies on this for transfers that have no
    // location.
    if (locationId == 0) return S_OK;
    if (!database) throw kHrNoConnectionSet;
    CComQIPtr<IDispatch> repository(database);
    *pVal = CHVLocation::CreateForDispatch(repository, locationId).Detach();
    return S_OK;
  });
}

// Keeps only the id of the location, not the object. Null clears the location, and an object that
// isn't an IHVLocation is refused with E_INVALIDARG.
HRESULT CHVTransfer::put_Location(IDispatch* newVal) {
  TraceA("CHVTransfer::put_Location");
  return GuardComMethod(IID_IHVTransfer, [&]() -> HRESULT {
    if (newVal == nullptr) {
      locationId = 0;
      return S_OK;
    }
    CComQIPtr<IHVLocation> location(newVal);
    if (!location) throw static_cast<HRESULT>(E_INVALIDARG);
    LONG id = 0;
    ThrowIfFailed(location->get_ID(&id));
    // A transfer can exist before it knows a database, for example when it is made through its
    // class factory. It then adopts the location's database, without which get_Location could not
    // build the location again. A database already set is left alone.
    if (!database) {
      CComPtr<IDispatch> repository;
      ThrowIfFailed(location->get_Database(&repository));
      database = CComQIPtr<IHVDatabase>(repository);
    }
    // Assigned last, so a failure in any call above leaves the previous location in place.
    locationId = id;
    return S_OK;
  });
}

HRESULT CHVTransfer::get_Duration(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = duration;
  return S_OK;
}
HRESULT CHVTransfer::put_Duration(LONG newVal) {
  duration = newVal;
  return S_OK;
}
HRESULT CHVTransfer::get_RetentionInstructions(Retention_Instruction* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = static_cast<Retention_Instruction>(instructions);
  return S_OK;
}
HRESULT CHVTransfer::put_RetentionInstructions(Retention_Instruction newVal) {
  instructions = newVal;
  return S_OK;
}
HRESULT CHVTransfer::get_ID(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = id;
  return S_OK;
}
HRESULT CHVTransfer::get_Description(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  // Gives the caller a separate copy to free; the transfer keeps its own string.
  return description.CopyTo(pVal);
}
HRESULT CHVTransfer::put_Description(BSTR newVal) {
  description = newVal;
  return S_OK;
}

// ---- retention schedules ----

CHVRetentionSchedule::CHVRetentionSchedule() : DefinitionBase(L"/+HV/dispsched", kDispSched, false, true) {
  TraceA("CHVRetentionSchedule::CHVRetentionSchedule");
}
CHVRetentionSchedule::~CHVRetentionSchedule() { TraceA("CHVRetentionSchedule::~CHVRetentionSchedule"); }

// The two overloads look a definition up by id or by name. The id form passes a null name, and the
// name form passes id 0 along with a pointer to the caller's string.
CComPtr<IDispatch> CHVRetentionSchedule::CreateForDispatch(IHVObjectImpl& parent, LONG id) {
  return CreateDefinitionForDispatch<CHVRetentionSchedule>(parent, id, nullptr);
}
CComPtr<IDispatch> CHVRetentionSchedule::CreateForDispatch(IHVObjectImpl& parent, const std::wstring& name) {
  return CreateDefinitionForDispatch<CHVRetentionSchedule>(parent, 0, &name);
}

// The cast names one interface explicitly, so that the dispatch pointer comes from
// IHVRetentionSchedule and not from another base of the class.
CComPtr<IDispatch> CHVRetentionSchedule::GetSelfDispatch() {
  return SelfDispatch(static_cast<IHVRetentionSchedule*>(this));
}

CComPtr<IHVDatabase> CHVRetentionSchedule::Repository() { return GetDatabase(); }

#define SCHEDULE_TRACE(member) TraceA("CHVRetentionSchedule::" member)

HRESULT CHVRetentionSchedule::get_Code(BSTR* pVal) {
  SCHEDULE_TRACE("get_Code");
  return RecordsGetText(code_, pVal);
}
HRESULT CHVRetentionSchedule::put_Code(BSTR newVal) {
  SCHEDULE_TRACE("put_Code");
  code_ = RecordsArg(newVal);
  return S_OK;
}
HRESULT CHVRetentionSchedule::get_Name(BSTR* pVal) {
  SCHEDULE_TRACE("get_Name");
  // The name is held in key_, the field that BuildElement writes as kName.
  return RecordsGetText(key_, pVal);
}
HRESULT CHVRetentionSchedule::put_Name(BSTR newVal) {
  SCHEDULE_TRACE("put_Name");
  key_ = RecordsArg(newVal);
  return S_OK;
}
HRESULT CHVRetentionSchedule::get_Description(BSTR* pVal) {
  SCHEDULE_TRACE("get_Description");
  return RecordsGetText(description_, pVal);
}
HRESULT CHVRetentionSchedule::put_Description(BSTR newVal) {
  SCHEDULE_TRACE("put_Description");
  description_ = RecordsArg(newVal);
  return S_OK;
}
HRESULT CHVRetentionSchedule::get_HoldDuration(LONG* pVal) {
  SCHEDULE_TRACE("get_HoldDuration");
  if (pVal == nullptr) return E_POINTER;
  *pVal = holdDuration_;
  return S_OK;
}
HRESULT CHVRetentionSchedule::put_HoldDuration(LONG newVal) {
  SCHEDULE_TRACE("put_HoldDuration");
  holdDuration_ = newVal;
  return S_OK;
}
HRESULT CHVRetentionSchedule::get_TransferCount(LONG* pVal) {
  SCHEDULE_TRACE("get_TransferCount");
  if (pVal == nullptr) return E_POINTER;
  *pVal = static_cast<LONG>(transfers_.size());
  return S_OK;
}

// Index counts from 1. The subtraction is done in unsigned 32-bit arithmetic, so a single
// comparison rejects both ends: Index 0 becomes 4294967295 and Index -1 becomes 4294967294, both
// beyond the list.
HRESULT CHVRetentionSchedule::get_Transfer(LONG Index, IDispatch** pVal) {
  SCHEDULE_TRACE("get_Transfer");
  return GuardComMethod(IID_IHVRetentionSchedule, [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    const size_t at = static_cast<ULONG>(Index) - 1u;
    if (at >= transfers_.size()) throw kHrIndexOutOfRange;
    // QueryInterface adds the reference that the caller must release; the list keeps its own.
    return static_cast<IHVTransfer*>(transfers_[at].p)->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(pVal));
  });
}

// Finds a transfer by id and not by pointer, so another object with the same id also matches. The
// result counts from 1 and stays 0 on failure.
HRESULT CHVRetentionSchedule::get_IndexOfTransfer(IDispatch* Transfer, LONG* pVal) {
  SCHEDULE_TRACE("get_IndexOfTransfer");
  return GuardComMethod(IID_IHVRetentionSchedule, [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = 0;
    if (!IsConnected()) throw kHrNotIdentified;
    CComQIPtr<IHVTransfer> transfer(Transfer);
    if (!transfer) throw static_cast<HRESULT>(E_INVALIDARG);
    LONG id = 0;
    ThrowIfFailed(transfer->get_ID(&id));
    for (size_t i = 0; i < transfers_.size(); ++i) {
      // Transfers not yet stored all have id 0. Without the test for a positive id, any new
      // transfer would match the first other new one.
      if (transfers_[i]->id > 0 && transfers_[i]->id == id) {
        *pVal = static_cast<LONG>(i) + 1;
        return S_OK;
      }
    }
    throw kHrNotInCollection;
  });
}

// Inserts an empty transfer before position Index and returns it. The list and the caller share
// the same object, so values set on it afterwards are the ones BuildElement sends.
HRESULT CHVRetentionSchedule::AddTransfer(LONG Index, IDispatch** Transfer) {
  SCHEDULE_TRACE("AddTransfer");
  return GuardComMethod(IID_IHVRetentionSchedule, [&]() -> HRESULT {
    if (Transfer == nullptr) return E_POINTER;
    *Transfer = nullptr;
    CComPtr<CHVTransfer> made;
    made.Attach(CHVTransfer::CreateForDispatch(Repository()));
    const size_t at = static_cast<ULONG>(Index) - 1u;
    // One position past the end is allowed here and means append. With two transfers, Index 3
    // gives at = 2 and appends, while Index 4 gives 3 and is refused; the CComPtr then releases
    // the unused object.
    if (at > transfers_.size()) throw kHrIndexOutOfRange;
    transfers_.insert(transfers_.begin() + static_cast<std::ptrdiff_t>(at), made);
    return static_cast<IHVTransfer*>(made.p)->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(Transfer));
  });
}

// Drops the list's reference only, so a caller still holding the transfer can go on using it.
// Later transfers move down by one, which makes indexes fetched earlier stale.
HRESULT CHVRetentionSchedule::RemoveTransfer(LONG Index) {
  SCHEDULE_TRACE("RemoveTransfer");
  return GuardComMethod(IID_IHVRetentionSchedule, [&]() -> HRESULT {
    const size_t at = static_cast<ULONG>(Index) - 1u;
    if (at >= transfers_.size()) throw kHrIndexOutOfRange;
    transfers_.erase(transfers_.begin() + static_cast<std::ptrdiff_t>(at));
    return S_OK;
  });
}

// Shared body of the getters that return another definition. An unset reference (id 0) gives S_OK
// with a null pointer, but only on a connected schedule; otherwise the call fails with
// kHrNotIdentified. The make callback supplies the object, and Detach passes its reference to the
// caller. If make throws, the result stays null.
template <class Make>
HRESULT CHVRetentionSchedule::GetReferenced(const char* trace, LONG id, IDispatch** pVal, Make&& make) {
  TraceA("CHVRetentionSchedule::%s", trace);
  return GuardComMethod(IID_IHVRetentionSchedule, [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    if (!IsConnected()) throw kHrNotIdentified;
    if (id == 0) return S_OK;
    *pVal = make(id).Detach();
    return S_OK;
  });
}

HRESULT CHVRetentionSchedule::get_FinalDispositionLocation(IDispatch** pVal) {
  return GetReferenced("get_FinalDispositionLocation", finalLocationId_, pVal, [&](LONG id) {
    CComPtr<IDispatch> database;
    ThrowIfFailed(get_Database(&database));
    return CHVLocation::CreateForDispatch(database, id);
  });
}
HRESULT CHVRetentionSchedule::put_FinalDispositionLocation(IDispatch* newVal) {
  SCHEDULE_TRACE("put_FinalDispositionLocation");
  return GuardComMethod(IID_IHVRetentionSchedule, [&]() -> HRESULT {
    finalLocationId_ = DefinitionIdOf<IHVLocation>(newVal);
    return S_OK;
  });
}
HRESULT CHVRetentionSchedule::get_TriggerEvent(IDispatch** pVal) {
  // Passes triggerEventId_ by value, and the schedule itself serves as the parent of the event
  // object.
  return GetReferenced("get_TriggerEvent", triggerEventId_, pVal,
                       [&](LONG id) { return CHVEvent::CreateForDispatch(*this, id); });
}
HRESULT CHVRetentionSchedule::put_TriggerEvent(IDispatch* newVal) {
  SCHEDULE_TRACE("put_TriggerEvent");
  return GuardComMethod(IID_IHVRetentionSchedule, [&]() -> HRESULT {
    triggerEventId_ = DefinitionIdOf<IHVEvent>(newVal);
    return S_OK;
  });
}
HRESULT CHVRetentionSchedule::get_AltRetentionSchedule(IDispatch** pVal) {
  return GetReferenced("get_AltRetentionSchedule", altScheduleId_, pVal,
                       [&](LONG id) { return CHVRetentionSchedule::CreateForDispatch(*this, id); });
}
// Stores only the id, so later changes to the object passed in are not tracked through this
// schedule.
HRESULT CHVRetentionSchedule::put_AltRetentionSchedule(IDispatch* newVal) {
  SCHEDULE_TRACE("put_AltRetentionSchedule");
  return GuardComMethod(IID_IHVRetentionSchedule, [&]() -> HRESULT {
    altScheduleId_ = DefinitionIdOf<IHVRetentionSchedule>(newVal);
    return S_OK;
  });
}

HRESULT
CHVRetentionSchedule::get_FinalDispositionAction(Disposition_Action* pVal) {
  SCHEDULE_TRACE("get_FinalDispositionAction");
  if (pVal == nullptr) return E_POINTER;
  *pVal = static_cast<Disposition_Action>(finalAction_);
  return S_OK;
}
HRESULT
CHVRetentionSchedule::put_FinalDispositionAction(Disposition_Action newVal) {
  SCHEDULE_TRACE("put_FinalDispositionAction");
  finalAction_ = newVal;
  return S_OK;
}
HRESULT CHVRetentionSchedule::get_KeepMetadata(Retention_Instruction* pVal) {
  SCHEDULE_TRACE("get_KeepMetadata");
  if (pVal == nullptr) return E_POINTER;
  *pVal = static_cast<Retention_Instruction>(keepMetadata_);
  return S_OK;
}
HRESULT CHVRetentionSchedule::put_KeepMetadata(Retention_Instruction newVal) {
  SCHEDULE_TRACE("put_KeepMetadata");
  keepMetadata_ = newVal;
  return S_OK;
}
HRESULT CHVRetentionSchedule::get_ID(LONG* pVal) {
  SCHEDULE_TRACE("get_ID");
  if (pVal == nullptr) return E_POINTER;
  *pVal = id_;
  return S_OK;
}
HRESULT CHVRetentionSchedule::get_RequireSuperseded(VARIANT_BOOL* pVal) {
  SCHEDULE_TRACE("get_RequireSuperseded");
  if (pVal == nullptr) return E_POINTER;
  *pVal = requireSuperseded_;
  return S_OK;
}
HRESULT CHVRetentionSchedule::put_RequireSuperseded(VARIANT_BOOL newVal) {
  SCHEDULE_TRACE("put_RequireSuperseded");
  // Reduces any nonzero input to VARIANT_TRUE, which is -1. A caller that passes 1 therefore reads
  // back -1, and comparisons with VARIANT_TRUE hold.
  requireSuperseded_ = newVal != VARIANT_FALSE ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CHVRetentionSchedule::Create(IDispatch* Database, BSTR Name) {
  SCHEDULE_TRACE("Create");
  return GuardComMethod(IID_IHVRetentionSchedule, [&]() -> HRESULT {
    CreateDefinition(Database, Name);
    return S_OK;
  });
}

HRESULT CHVRetentionSchedule::Delete() {
  SCHEDULE_TRACE("Delete");
  return GuardComMethod(IID_IHVRetentionSchedule, [&]() -> HRESULT {
    DeleteDefinition();
    return S_OK;
  });
}

// Builds the complete element from the current fields, whatever has changed. Transfers are written
// in list order, and ReadUpdatedProperty depends on that order to pair rows with objects. An
// action or instruction outside the known values throws, and so does any transfer getter that
// fails.
PropVal CHVRetentionSchedule::BuildElement() {
  PropVal element(kDispSched, kKindElement);
  element.AddProperty(RecordsLongValue(kId, id_));
  element.AddProperty(RecordsTextValue(kName, key_));
  element.AddProperty(RecordsTextValue(kCode, code_));
  element.AddProperty(RecordsLongValue(kRetention, holdDuration_));
  element.AddProperty(RecordsBoolValue(kRequireSuperseded, requireSuperseded_ != VARIANT_FALSE));
  element.AddChild(RecordsTextValue(kDescrip, description_));
  PropVal transfers(kTransfers, kKindElement);
  for (const CComPtr<CHVTransfer>& transfer : transfers_) {
    IHVTransfer* asked = transfer;
    LONG id = 0, locationId = 0, duration = 0;
    Retention_Instruction instructions = RETENTION_INSTRUCTION_NULL;
    CComBSTR description;
    // Declared inside the loop so that each pass starts with an empty pointer; the address
    // operator of CComPtr expects one.
    CComPtr<IDispatch> location;
    ThrowIfFailed(asked->get_ID(&id));
    ThrowIfFailed(asked->get_Location(&location));
    // Goes from the location object back to its id. When the transfer has no location, locationId
    // keeps its 0, and the property is still written below.
    if (location) locationId = DefinitionIdOf<IHVLocation>(location);
    ThrowIfFailed(asked->get_Duration(&duration));
    ThrowIfFailed(asked->get_RetentionInstructions(&instructions));
    ThrowIfFailed(asked->get_Description(&description));
    PropVal row(kTransfer, kKindElement);
    row.AddProperty(RecordsLongValue(kId, id));
    row.AddProperty(RecordsLongValue(kLocationId, locationId));
    row.AddProperty(RecordsLongValue(kRetention, duration));
    const wchar_t* letter = InstructionLetter(instructions);
    // The null instruction is expressed by leaving the property out, which ReadTransferRow turns
    // back into the null instruction through its default.
    if (*letter != 0) row.AddProperty(RecordsTextValue(kDispAction, letter));
    PropVal text(kDescrip, kKindText);
    text.SetBstr(description);
    row.AddChild(std::move(text));
    transfers.AddChild(std::move(row));
  }
  element.AddChild(std::move(transfers));
  // The word final is special to C++ only in certain positions, so it is a valid variable name
  // here. Unlike a transfer row, this element writes its instruction even when it is null, as an
  // empty text that ReadInstruction accepts.
  PropVal final(kFinalDisp, kKindElement);
  final.AddProperty(RecordsTextValue(kDispType, ActionLetter(finalAction_)));
  final.AddProperty(RecordsTextValue(kDispAction, InstructionLetter(keepMetadata_)));
  if (finalLocationId_ != 0) final.AddProperty(RecordsLongValue(kLocationId, finalLocationId_));
  element.AddChild(std::move(final));
  // The trigger event id travels inside the alternate schedule element, so it is written only when
  // an alternate schedule is set.
  if (altScheduleId_ != 0) {
    PropVal alt(kAltSched, kKindElement);
    alt.AddProperty(RecordsLongValue(kSchedId, altScheduleId_));
    alt.AddProperty(RecordsLongValue(kEventTypeId, triggerEventId_));
    element.AddChild(std::move(alt));
  }
  return element;
}

// Takes one record and returns true when it was consumed, false when the id is unknown here.
// ReadCommon gets the record before the switch does, so an id it handles never reaches the cases
// below.
bool CHVRetentionSchedule::ReadProperty(const PropVal& record) {
  if (record.id == kDispSched) return true;
  if (ReadCommon(record, kName)) return true;
  switch (record.id) {
    case kCode:
      code_ = RecordsText(record);
      return true;
    case kRetention:
      holdDuration_ = RecordsLong(record);
      return true;
    case kRequireSuperseded:
      requireSuperseded_ = RecordsLong(record) != 0 ? VARIANT_TRUE : VARIANT_FALSE;
      return true;
    // Each nested property sets its own field, and one that is absent leaves the current value as
    // it was.
    case kFinalDisp:
      if (record.properties) {
        for (const PropVal& p : *record.properties) {
          if (p.id == kLocationId)
            finalLocationId_ = RecordsLong(p);
          else if (p.id == kDispType)
            finalAction_ = ReadAction(p);
          else if (p.id == kDispAction)
            keepMetadata_ = ReadInstruction(p);
        }
      }
      return true;
    case kAltSched:
      if (record.properties) {
        for (const PropVal& p : *record.properties) {
          if (p.id == kSchedId)
            altScheduleId_ = RecordsLong(p);
          else if (p.id == kEventTypeId)
            triggerEventId_ = RecordsLong(p);
        }
      }
      return true;
    case kTransfers: {
      // The new list is built aside and swapped in at the end. If a row throws halfway, for
      // instance on an unknown instruction letter, the schedule keeps its old transfers.
      std::vector<CComPtr<CHVTransfer>> rebuilt;
      if (record.children) {
        for (const PropVal& element : *record.children) {
          TransferRow row = ReadTransferRow(element);
          CComPtr<CHVTransfer> transfer;
          transfer.Attach(CHVTransfer::CreateForDispatch(Repository()));
          transfer->id = row.id;
          transfer->locationId = row.locationId;
          transfer->duration = row.duration;
          transfer->instructions = row.instructions;
          transfer->description = row.description;
          rebuilt.push_back(transfer);
        }
      }
      // Replaces the objects as well as the values: a transfer a caller obtained earlier is no
      // longer part of this schedule afterwards.
      transfers_.swap(rebuilt);
      return true;
    }
    default:
      return false;
  }
}

// Differs from ReadProperty only for the transfers. It updates the existing objects in place, so
// pointers handed out by AddTransfer stay valid members of the list and receive their new ids.
bool CHVRetentionSchedule::ReadUpdatedProperty(const PropVal& record) {
  if (record.id != kTransfers) return ReadProperty(record);
  const size_t count = record.children ? record.children->size() : 0;
  // Rows are paired with objects by position, so a different number of rows can't be matched. A
  // record without children counts as zero rows and fits an empty list.
  if (count != transfers_.size()) throw kHrBadResponse;
  for (size_t i = 0; i < count; ++i) {
    TransferRow row = ReadTransferRow((*record.children)[i]);
    CHVTransfer& transfer = *transfers_[i];
    // Id 0 marks a transfer that has no id yet and takes the one in its row. Otherwise the ids
    // must agree: held ids 7, 0 with rows 7, 9 give the second transfer id 9, while rows 9, 7 fail
    // at the first.
    if (transfer.id == 0) {
      transfer.id = row.id;
    } else if (transfer.id != row.id) {
      throw kHrBadResponse;
    }
    transfer.locationId = row.locationId;
    transfer.instructions = row.instructions;
    transfer.description = row.description;
  }
  return true;
}

// Enters both classes in ATL's object map, so each can be created by its CLSID. A transfer created
// that way doesn't pass through CreateForDispatch and so starts without a database.
OBJECT_ENTRY_AUTO(CLSID_HVRetentionSchedule, CHVRetentionSchedule)
OBJECT_ENTRY_AUTO(CLSID_HVTransfer, CHVTransfer)

}  // namespace repoclient
