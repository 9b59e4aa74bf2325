/*
 * Gives clients one object from which to fetch the records definitions of a repository, as whole
 * collections or one at a time by id, name or code. The lookups run through a shared helper that
 * checks the output pointer, runs a factory and hands over the result. The object keeps no data of
 * its own here; its inherited connection is what it passes on to the objects it makes. At load
 * time the file also fills three global hooks, through which other code can obtain records
 * objects.
 */
#include "records/record_mgr.h"

#include "entries/entry_impl.h"
#include "entries/folder.h"
#include "wire/com_errors.h"
#include "protocol/self_dispatch.h"
#include "wire/trace.h"
#include "records/definitions.h"
#include "records/record_properties.h"
#include "records/retention_schedule.h"
#include "server/database.h"

namespace repoclient {

CComPtr<IDispatch> CHVRecordMgrProperties::CreateForDispatch(IHVObjectImpl& repository) {
  CComObject<CHVRecordMgrProperties>* object = nullptr;
  ThrowIfFailed(CComObject<CHVRecordMgrProperties>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch;
  ThrowIfFailed(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
  // Takes over the repository's connection. Unlike the definition factories, this one does no
  // read, so making the object does not contact the server for properties.
  object->InheritConnection(repository);
  return dispatch;
}

CComPtr<IDispatch> CHVRecordMgrProperties::GetSelfDispatch() {
  return SelfDispatch(static_cast<IHVRecordMgrProperties*>(this));
}

// Sets the output to null before the factory runs, so a failed lookup leaves null and not an old
// pointer. A null pVal returns E_POINTER without running the factory at all. Detach passes the
// reference on to the caller, who must release it.
template <class Make>
HRESULT CHVRecordMgrProperties::Hand(const char* member, IDispatch** pVal, Make&& make) {
  TraceA("CHVRecordMgrProperties::%s", member);
  return GuardComMethod(IID_IHVRecordMgrProperties, [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    *pVal = make().Detach();
    return S_OK;
  });
}

HRESULT CHVRecordMgrProperties::GetAllCycles(IDispatch** pVal) {
  return Hand("GetAllCycles", pVal, [&] { return CHVCycleCollection::CreateFilled(*this); });
}
HRESULT CHVRecordMgrProperties::GetCycleByID(LONG ID, IDispatch** pVal) {
  return Hand("GetCycleByID", pVal, [&] { return CHVCycle::CreateForDispatch(*this, ID); });
}
HRESULT CHVRecordMgrProperties::GetCycleByCode(BSTR Code, IDispatch** pVal) {
  return Hand("GetCycleByCode", pVal, [&] { return CHVCycle::CreateForDispatch(*this, RecordsArg(Code)); });
}
HRESULT CHVRecordMgrProperties::GetAllLocations(IDispatch** pVal) {
  return Hand("GetAllLocations", pVal, [&] { return CHVLocationCollection::CreateFilled(*this); });
}
HRESULT CHVRecordMgrProperties::GetLocationByID(LONG ID, IDispatch** pVal) {
  // Locations are made from a database dispatch, while the other definitions take this object as
  // their parent, so the database has to be fetched first. A failure there throws inside the guard
  // set up by Hand.
  return Hand("GetLocationByID", pVal, [&] {
    CComPtr<IDispatch> database;
    ThrowIfFailed(get_Database(&database));
    return CHVLocation::CreateForDispatch(database, ID);
  });
}
HRESULT CHVRecordMgrProperties::GetLocationByName(BSTR Name, IDispatch** pVal) {
  return Hand("GetLocationByName", pVal, [&] {
    CComPtr<IDispatch> database;
    ThrowIfFailed(get_Database(&database));
    return CHVLocation::CreateForDispatch(database, RecordsArg(Name));
  });
}
HRESULT CHVRecordMgrProperties::GetAllCutoffCriteria(IDispatch** pVal) {
  return Hand("GetAllCutoffCriteria", pVal, [&] { return CHVCoffCritCollection::CreateFilled(*this); });
}
HRESULT CHVRecordMgrProperties::GetCutoffCriterionByID(LONG ID, IDispatch** pVal) {
  return Hand("GetCutoffCriterionByID", pVal, [&] { return CHVCutoffCriterion::CreateForDispatch(*this, ID); });
}
HRESULT CHVRecordMgrProperties::GetCutoffCriterionByName(BSTR Name, IDispatch** pVal) {
  return Hand("GetCutoffCriterionByName", pVal,
              [&] { return CHVCutoffCriterion::CreateForDispatch(*this, RecordsArg(Name)); });
}
HRESULT CHVRecordMgrProperties::GetAllRetentionSchedules(IDispatch** pVal) {
  return Hand("GetAllRetentionSchedules", pVal, [&] { return CHVRetSchedCollection::CreateFilled(*this); });
}
HRESULT CHVRecordMgrProperties::GetRetentionScheduleByID(LONG ID, IDispatch** pVal) {
  return Hand("GetRetentionScheduleByID", pVal, [&] { return CHVRetentionSchedule::CreateForDispatch(*this, ID); });
}
HRESULT CHVRecordMgrProperties::GetRetentionScheduleByName(BSTR Name, IDispatch** pVal) {
  return Hand("GetRetentionScheduleByName", pVal,
              [&] { return CHVRetentionSchedule::CreateForDispatch(*this, RecordsArg(Name)); });
}
HRESULT CHVRecordMgrProperties::GetAllEvents(IDispatch** pVal) {
  return Hand("GetAllEvents", pVal, [&] { return CHVEventCollection::CreateFilled(*this); });
}
HRESULT CHVRecordMgrProperties::GetEventByID(LONG ID, IDispatch** pVal) {
  return Hand("GetEventByID", pVal, [&] { return CHVEvent::CreateForDispatch(*this, ID); });
}
HRESULT CHVRecordMgrProperties::GetEventByName(BSTR Name, IDispatch** pVal) {
  return Hand("GetEventByName", pVal, [&] { return CHVEvent::CreateForDispatch(*this, RecordsArg(Name)); });
}

OBJECT_ENTRY_AUTO(CLSID_HVRecordMgrProperties, CHVRecordMgrProperties)

void InstallRecordsHooks() {
  // The hooks take their input as arguments and capture nothing, so installing them a second time
  // merely assigns equivalent functions again.
  g_recordMgrProperties = [](CHVDatabase& database) { return CHVRecordMgrProperties::CreateForDispatch(database); };
  // The series flag picks the class: true gives the properties of a record series, false those of
  // a record folder. Both are built from the folder's own dispatch.
  g_folderRecordsObject = [](CHVFolder& folder, bool series) {
    CComPtr<IDispatch> self = folder.GetSelfDispatch();
    return series ? CHVRecordSeriesProperties::CreateForDispatch(self)
                  : CHVRecordFolderProperties::CreateForDispatch(self);
  };
  g_entryRecordProperties = [](IHVEntryImpl& entry) {
    return CHVRecordProperties::CreateForDispatch(entry.GetSelfDispatch());
  };
}

namespace {
// The value itself is not the point: initialising this constant runs InstallRecordsHooks while the
// module's static objects are set up, without an explicit call. Removing it as unused would leave
// the hooks unset unless something else calls that function.
const bool g_recordsHooksSet = [] {
  InstallRecordsHooks();
  return true;
}();
}  // namespace

}  // namespace repoclient
