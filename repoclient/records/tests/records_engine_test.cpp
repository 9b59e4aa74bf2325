// Records management against the local engine, through the objects: a
// retention schedule with its transfer, a cutoff criterion on an event and
// a cycle are set up, a record series takes them, a record folder in it
// holds a record, an event is dated, and the folder's cutoff and the
// schedule's dates are read back; a freeze of the folder stops changes of
// its record until it is lifted.
#include <gtest/gtest.h>

#include "../../entries/tests/engine_test_support.h"
#include "records/definitions.h"
#include "records/freezes.h"
#include "records/record_mgr.h"
#include "records/record_properties.h"
#include "records/retention_schedule.h"

namespace repoclient::testing {
namespace {

// The result expected from every call that a freeze must refuse.
constexpr HRESULT kFrozen = static_cast<HRESULT>(0xC00423D6u);

// The time fields stay zero, so the result is a whole number of days and can be compared directly
// with other dates at midnight.
DATE Day(WORD year, WORD month, WORD day) {
  SYSTEMTIME t{};
  t.wYear = year;
  t.wMonth = month;
  t.wDay = day;
  DATE d = 0;
  SystemTimeToVariantTime(&t, &d);
  return d;
}

// Counts months from zero so that division and remainder carry over the year. For 30 June 2019
// plus 36, total is 2019 * 12 + 5 + 36 = 24269, which gives year 2022 and remainder 5, hence June.
// The day of the month is carried over unchanged.
DATE PlusMonths(DATE from, int months) {
  SYSTEMTIME t{};
  VariantTimeToSystemTime(from, &t);
  int total = t.wYear * 12 + (t.wMonth - 1) + months;
  return Day(static_cast<WORD>(total / 12), static_cast<WORD>(total % 12 + 1), t.wDay);
}

// DATE is a plain double, so building the variant directly from it would give VT_R8. The type is
// set by hand to make it a date.
CComVariant DateValue(DATE date) {
  CComVariant v;
  v.vt = VT_DATE;
  v.date = date;
  return v;
}

// Adds records helpers to the engine fixture. An override of SetUp has to call the base version
// itself, since gtest runs only the most derived one.
class RecordsAgainstEngine : public EntriesAgainstEngine {
 protected:
  void SetUp() override {
    EntriesAgainstEngine::SetUp();
    InstallRecordsHooks();
  }
  template <class Interface, class Class>
  CComPtr<Interface> Make() {
    // Uses EXPECT because ASSERT can only be used in functions returning void. On failure the test
    // records an error and the caller gets a null pointer.
    CComPtr<Interface> object;
    EXPECT_EQ(Class::CreateInstance(&object), S_OK);
    return object;
  }
  // A record series made through the folder object, as a client makes one.
  void MakeSeries(IDispatch* parent, const wchar_t* name, const wchar_t* code) {
    // The ASSERT lines leave only this helper when they fail, so the caller wraps the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    CComPtr<IHVFolder> series = Make<IHVFolder, CHVFolder>();
    ASSERT_TRUE(series);
    ASSERT_EQ(series->CreateAsSeries(CComBSTR(name), CComBSTR(code), parent, VARIANT_FALSE), S_OK) << name;
  }
  // Lets entries be compared by id, because two loads of one entry need not give the same object.
  static LONG IdOf(IDispatch* object) {
    CComQIPtr<IHVEntry> entry(object);
    LONG id = 0;
    EXPECT_EQ(entry->get_ID(&id), S_OK);
    return id;
  }
};

// The steps build on each other: definitions first, then the series that uses them, then the
// folder and its record, and only then cutoff and freeze. The retention figures checked later come
// from a hold of 12 months followed by 24 months at the archive, 36 in all.
TEST_F(RecordsAgainstEngine, AScheduleSetUpThroughTheObjectsGivesTheFolderItsCutoffAndDates) {
  CComQIPtr<IHVDatabase> repository(first);
  CComPtr<IDispatch> rootDispatch;
  ASSERT_EQ(repository->get_RecordMgrProperties(&rootDispatch), S_OK);
  CComQIPtr<IHVRecordMgrProperties> records(rootDispatch);
  ASSERT_TRUE(records);

  CComPtr<IHVEvent> closing = Make<IHVEvent, CHVEvent>();
  ASSERT_EQ(closing->put_Description(CComBSTR(L"the contract ends")), S_OK);
  ASSERT_EQ(closing->Create(first, CComBSTR(L"Closing")), S_OK);
  LONG closingId = 0;
  ASSERT_EQ(closing->get_ID(&closingId), S_OK);
  EXPECT_GT(closingId, 0);

  // The cycle is only created and read back by its code; the cutoff criterion below is given the
  // event alone.
  CComPtr<IHVCycle> year = Make<IHVCycle, CHVCycle>();
  ASSERT_EQ(year->AddMonthDefinition(DECEMBER, CComBSTR(L"year end")), S_OK);
  ASSERT_EQ(year->Create(first, CComBSTR(L"FY")), S_OK);

  CComPtr<IHVLocation> archive = Make<IHVLocation, CHVLocation>();
  ASSERT_EQ(archive->put_Address(CComBSTR(L"1 Vault Road")), S_OK);
  ASSERT_EQ(archive->Create(first, CComBSTR(L"Archive")), S_OK);

  CComPtr<IHVCutoffCriterion> atClosing = Make<IHVCutoffCriterion, CHVCutoffCriterion>();
  // The event is the criterion's only condition, so the folder's eligibility later turns on the
  // date given to this event.
  ASSERT_EQ(atClosing->AddEvent(closing), S_OK);
  ASSERT_EQ(atClosing->Create(first, CComBSTR(L"AtClosing")), S_OK);

  CComPtr<IHVRetentionSchedule> keep = Make<IHVRetentionSchedule, CHVRetentionSchedule>();
  ASSERT_EQ(keep->put_HoldDuration(12), S_OK);
  CComPtr<IDispatch> transferDispatch;
  // Index 1 on an empty list is the append position. The schedule has not been created yet, so the
  // transfer still has id 0 at this point.
  ASSERT_EQ(keep->AddTransfer(1, &transferDispatch), S_OK);
  CComQIPtr<IHVTransfer> transfer(transferDispatch);
  ASSERT_EQ(transfer->put_Location(archive), S_OK);
  ASSERT_EQ(transfer->put_Duration(24), S_OK);
  ASSERT_EQ(keep->put_FinalDispositionAction(DISPOSITION_ACTION_DESTROY), S_OK);
  // Sends the schedule together with its transfer, so the location and duration have to be set
  // before this call.
  ASSERT_EQ(keep->Create(first, CComBSTR(L"Keep3")), S_OK);
  LONG transferId = 0;
  // Asks the same object that AddTransfer returned, which shows that the reply updated it in place
  // and did not replace it.
  ASSERT_EQ(transfer->get_ID(&transferId), S_OK);
  EXPECT_GT(transferId, 0);  // the reply gave the new transfer its id
  LONG index = 0;
  // Can succeed only after Create, since the lookup needs a connected schedule and a transfer with
  // a positive id.
  EXPECT_EQ(keep->get_IndexOfTransfer(transfer, &index), S_OK);
  EXPECT_EQ(index, 1);

  // The vocabulary read back through the root.
  CComPtr<IDispatch> all;
  ASSERT_EQ(records->GetAllRetentionSchedules(&all), S_OK);
  LONG count = 0;
  ASSERT_EQ(CComQIPtr<IHVCollection>(all)->get_Count(&count), S_OK);
  EXPECT_EQ(count, 1);
  CComPtr<IDispatch> byName;
  ASSERT_EQ(records->GetCycleByCode(CComBSTR(L"FY"), &byName), S_OK);
  LONG periods = 0;
  ASSERT_EQ(CComQIPtr<IHVCycle>(byName)->get_Count(&periods), S_OK);
  EXPECT_EQ(periods, 1);
  CComPtr<IDispatch> criterion;
  ASSERT_EQ(records->GetCutoffCriterionByName(CComBSTR(L"AtClosing"), &criterion), S_OK);
  LONG events = 0;
  ASSERT_EQ(CComQIPtr<IHVCutoffCriterion>(criterion)->get_Count(&events), S_OK);
  EXPECT_EQ(events, 1);

  // A record series takes the schedule and the criterion.
  ASSERT_NO_FATAL_FAILURE(MakeSeries(root, L"Contracts", L"CON"));
  CComQIPtr<IHVFolder> seriesLoaded(Load(first, L"\\Contracts"));
  ASSERT_TRUE(seriesLoaded);
  CComPtr<IDispatch> seriesPropsDispatch;
  ASSERT_EQ(seriesLoaded->get_RecordSeriesProperties(&seriesPropsDispatch), S_OK);
  CComQIPtr<IHVRecordSeriesProperties> seriesProps(seriesPropsDispatch);
  CComBSTR code;
  ASSERT_EQ(seriesProps->get_Code(&code), S_OK);
  EXPECT_STREQ(code, L"CON");
  ASSERT_EQ(seriesProps->put_RetentionSchedule(keep), S_OK);
  ASSERT_EQ(seriesProps->put_CutoffCriterion(atClosing), S_OK);
  ASSERT_EQ(seriesProps->Update(), S_OK);

  // A record folder in the series, with a record in it.
  NewFolder(seriesLoaded, L"2019");
  CComQIPtr<IHVFolder> folder(Load(first, L"\\Contracts\\2019"));
  ASSERT_TRUE(folder);
  CComQIPtr<IHVDocument> made = NewDocument(folder, L"Contract A");
  ASSERT_TRUE(made);
  made->UnlockObject();
  CComQIPtr<IHVEntry> record(Load(first, L"\\Contracts\\2019\\Contract A"));
  ASSERT_TRUE(record);
  CComPtr<IDispatch> recordPropsDispatch;
  ASSERT_EQ(record->get_RecordProperties(&recordPropsDispatch), S_OK);
  CComQIPtr<IHVRecordProperties> recordProps(recordPropsDispatch);
  CComPtr<IDispatch> holder;
  ASSERT_EQ(recordProps->get_RecordFolder(&holder), S_OK);
  EXPECT_EQ(IdOf(holder), IdOf(folder));

  CComPtr<IDispatch> folderPropsDispatch;
  ASSERT_EQ(folder->get_RecordFolderProperties(&folderPropsDispatch), S_OK);
  CComQIPtr<IHVRecordFolderProperties> props(folderPropsDispatch);
  CComPtr<IDispatch> inherited;
  // The folder itself was never given a schedule, so the one returned here must come from the
  // series. The ids are compared because the object may be a different one.
  ASSERT_EQ(props->get_RetentionSchedule(&inherited), S_OK);
  LONG inheritedId = 0, keepId = 0;
  ASSERT_EQ(CComQIPtr<IHVRetentionSchedule>(inherited)->get_ID(&inheritedId), S_OK);
  ASSERT_EQ(keep->get_ID(&keepId), S_OK);
  EXPECT_EQ(inheritedId, keepId);
  // Starts at the opposite of the expected value, so the check can't pass merely because the call
  // left the variable alone. The same is done with moved further down.
  VARIANT_BOOL eligible = VARIANT_TRUE;
  ASSERT_EQ(props->get_IsEligibleForCutOff(&eligible), S_OK);
  EXPECT_EQ(eligible, VARIANT_FALSE);  // no event dated yet
  // Cutoff must be refused while the event has no date; the same call succeeds below once it has
  // one.
  EXPECT_EQ(props->Cutoff(), static_cast<HRESULT>(0xC00423E8u));

  // The event dated: the folder may be cut off from that day on.
  const DATE closed = Day(2019, 6, 30);
  ASSERT_EQ(props->put_EventDate(closing, DateValue(closed)), S_OK);
  ASSERT_EQ(props->Update(), S_OK);
  CComVariant eligibility;
  ASSERT_EQ(props->get_CutoffEligDate(&eligibility), S_OK);
  ASSERT_EQ(eligibility.vt, VT_DATE);
  // The eligible date equals the event date exactly, with no period added, as the criterion has no
  // cycle.
  EXPECT_DOUBLE_EQ(eligibility.date, closed);
  ASSERT_EQ(props->get_IsEligibleForCutOff(&eligible), S_OK);
  EXPECT_EQ(eligible, VARIANT_TRUE);
  CComVariant dated;
  ASSERT_EQ(props->get_EventDate(closing, &dated), S_OK);
  EXPECT_EQ(dated.vt, VT_DATE);

  ASSERT_EQ(props->Cutoff(), S_OK);
  VARIANT_BOOL cut = VARIANT_FALSE;
  ASSERT_EQ(props->get_IsCutoff(&cut), S_OK);
  EXPECT_EQ(cut, VARIANT_TRUE);
  Disposition_State state = DISPOSITION_STATE_OPEN;
  ASSERT_EQ(props->get_DispositionState(&state), S_OK);
  EXPECT_EQ(state, DISPOSITION_STATE_RETENTION);
  CComVariant cutoff, final;
  ASSERT_EQ(props->get_CutoffDate(&cutoff), S_OK);
  ASSERT_EQ(cutoff.vt, VT_DATE);
  ASSERT_EQ(props->get_FinalDispEligDate(&final), S_OK);
  ASSERT_EQ(final.vt, VT_DATE);
  // The cutoff date may carry a time of day as a fraction. The integer cast drops it, so 43646.75
  // becomes 43646, and the month arithmetic starts from midnight.
  const DATE cutoffDay = static_cast<DATE>(static_cast<int64_t>(cutoff.date));
  // Retention runs from the day of cutoff, not from the event date: 12 months of hold plus 24
  // months of transfer make 36.
  EXPECT_DOUBLE_EQ(static_cast<DATE>(static_cast<int64_t>(final.date)), PlusMonths(cutoffDay, 36));
  DATE due = 0;
  ASSERT_EQ(props->CalculateEligibilityDate(transfer, &due), S_OK);
  // The transfer falls due when the hold of 12 months ends; its own 24 months begin only then.
  EXPECT_DOUBLE_EQ(due, PlusMonths(cutoffDay, 12));
  // Within the hold the records stay where they are, then go to the archive.
  CComPtr<IDispatch> place;
  // Month 13 is one month past the hold and well within the 24 months of the transfer, so the
  // projected place is the archive.
  ASSERT_EQ(props->CalculateProjectedLocation(PlusMonths(cutoffDay, 13), &place), S_OK);
  ASSERT_TRUE(place);
  LONG placeId = 0, archiveId = 0;
  ASSERT_EQ(CComQIPtr<IHVLocation>(place)->get_ID(&placeId), S_OK);
  ASSERT_EQ(archive->get_ID(&archiveId), S_OK);
  EXPECT_EQ(placeId, archiveId);
  VARIANT_BOOL moved = VARIANT_TRUE;
  ASSERT_EQ(props->get_HasBeenTransferred(&moved), S_OK);
  EXPECT_EQ(moved, VARIANT_FALSE);
  // Not due yet: the transfer is refused.
  EXPECT_EQ(props->ConfirmTransfer(transfer), static_cast<HRESULT>(0xC0041D47u));

  // A freeze of the folder holds its record until it is lifted.
  CComPtr<IDispatch> freezesDispatch;
  ASSERT_EQ(props->get_FreezeData(&freezesDispatch), S_OK);
  CComQIPtr<IHVFreezeData> freezes(freezesDispatch);
  ASSERT_EQ(freezes->Freeze(CComBSTR(L"audit")), S_OK);
  LONG held = 0;
  ASSERT_EQ(freezes->get_Count(&held), S_OK);
  EXPECT_EQ(held, 1);
  CComPtr<IDispatch> recordFreezesDispatch;
  ASSERT_EQ(recordProps->get_FreezeData(&recordFreezesDispatch), S_OK);
  CComQIPtr<IHVFreezeData> recordFreezes(recordFreezesDispatch);
  CComPtr<IDispatch> own, onFolder;
  // The record has no freeze of its own, which is reported as S_OK with a null pointer. The freeze
  // that binds it is found by asking for the folder's entry.
  ASSERT_EQ(recordFreezes->RetrieveFreeze(&own), S_OK);
  EXPECT_FALSE(own);
  ASSERT_EQ(recordFreezes->RetrieveFreezeForEntry(folder, &onFolder), S_OK);
  ASSERT_TRUE(onFolder);
  CComBSTR reason;
  ASSERT_EQ(CComQIPtr<IHVFreeze>(onFolder)->get_Reason(&reason), S_OK);
  EXPECT_STREQ(reason, L"audit");

  // Renaming is refused at once, whereas setting the comment is accepted and the refusal comes
  // only from Update.
  EXPECT_EQ(record->put_Name(CComBSTR(L"Renamed")), kFrozen);
  EXPECT_EQ(record->put_Comment(CComBSTR(L"changed")), S_OK);
  EXPECT_EQ(record->Update(), kFrozen);
  EXPECT_EQ(record->Delete(), kFrozen);
  EXPECT_EQ(props->UnCutoff(), kFrozen);
  // Loads the record afresh to show that the refused Delete really left it in place.
  EXPECT_TRUE(Load(first, L"\\Contracts\\2019\\Contract A"));

  ASSERT_EQ(freezes->Unfreeze(), S_OK);
  ASSERT_EQ(freezes->get_Count(&held), S_OK);
  EXPECT_EQ(held, 0);
  // The calls refused above now succeed on the same object. Delete comes last because it removes
  // the record that the rename needs.
  EXPECT_EQ(record->put_Name(CComBSTR(L"Renamed")), S_OK);
  EXPECT_EQ(record->Delete(), S_OK);
}

}  // namespace
}  // namespace repoclient::testing
