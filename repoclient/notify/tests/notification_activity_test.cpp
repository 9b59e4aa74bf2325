// A notification's activity from records as either body form fills them:
// each kind's class with the record's values where that class keeps them.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "audit/activity.h"
#include "notify/notification.h"

namespace repoclient {
namespace {

// Callers pass the getter call and its out string in one argument list, such as
// Text(a->get_Name(&name), name). That works because `text` is a reference, read only after both
// arguments have been evaluated. A failed call gives "<failed>" and a null string gives an empty
// one, so the two can be told apart in a failure message.
std::wstring Text(HRESULT hr, const CComBSTR& text) {
  return FAILED(hr) ? L"<failed>" : std::wstring(text.m_str ? text.m_str : L"");
}

// Takes the same route a caller takes: the record is wrapped in a notification, which is then
// asked for its activity. The result may be null even with S_OK, as the last case of the table
// expects. The check is an EXPECT since gtest's ASSERT macros cannot be used in a function that
// returns a value.
CComPtr<IDispatch> ActivityOf(const NotificationRecord& record) {
  CComPtr<IDispatch> notification = CHVNotification::Create(record, nullptr, nullptr);
  CComPtr<IDispatch> activity;
  EXPECT_EQ(CComQIPtr<IHVNotification>(notification)->get_Activity(&activity), S_OK);
  return activity;
}

TEST(NotificationActivity, EachKindGetsItsClassWithTheRecordsValues) {
  InstallNotificationActivity();
  // `fill` sets what is particular to the kind, on top of the sequence number and SID the loop has
  // already set. `check` borrows the object for the length of the call. Both return void, so an
  // ASSERT inside `check` leaves only that lambda and the later cases still run.
  struct Case {
    const char* name;
    std::function<void(NotificationRecord&)> fill;
    std::function<void(IDispatch*)> check;
  };
  const Case cases[] = {
      {"move as the XML form gives it: the entry as the source only",
       [](NotificationRecord& r) {
         r.Type = ACTIVITY_TYPE_MOVE_ENTRY;
         r.SourcePath = L"\\A\\B";
         r.DestPath = L"\\C\\B";
         r.SourceGUID = L"0c5e1a4b-2d3f-4e6a-8b9c-0d1e2f3a4b5c";
         // Only the source side has an id and GUID here. The activity's single entry id must
         // therefore come from the source: 77, not the unset DestID.
         r.SourceID = 77;
         r.EntryType = ENTRY_TYPE_DOCUMENT;
       },
       [](IDispatch* made) {
         CComQIPtr<IHVMoveEntryActivity> a(made);
         ASSERT_TRUE(a);
         CComBSTR guid, source, dest;
         EXPECT_EQ(Text(a->get_EntryGUID(&guid), guid), L"0c5e1a4b-2d3f-4e6a-8b9c-0d1e2f3a4b5c");
         EXPECT_EQ(Text(a->get_SourceEntryPath(&source), source), L"\\A\\B");
         EXPECT_EQ(Text(a->get_DestEntryPath(&dest), dest), L"\\C\\B");
         LONG id = 0;
         EXPECT_EQ(a->get_EntryID(&id), S_OK);
         EXPECT_EQ(id, 77);
       }},
      {"deleted shortcut: its target",
       [](NotificationRecord& r) {
         r.Type = ACTIVITY_TYPE_DELETE_ENTRY;
         r.SourcePath = L"\\S";
         r.SourceGUID = L"00000000-0000-4000-8000-000000000001";
         r.SourceID = 5;
         r.EntryType = ENTRY_TYPE_SHORTCUT;
         // The target's GUID and id differ from the entry's own (9 against 5), so a mix-up of the
         // two would show.
         r.TargetGUID = L"00000000-0000-4000-8000-000000000009";
         r.TargetID = 9;
       },
       [](IDispatch* made) {
         CComQIPtr<IHVDeleteEntryActivity> a(made);
         ASSERT_TRUE(a);
         CComBSTR target, guid;
         EXPECT_EQ(Text(a->get_TargetGUID(&target), target), L"00000000-0000-4000-8000-000000000009");
         EXPECT_EQ(Text(a->get_EntryGUID(&guid), guid), L"00000000-0000-4000-8000-000000000001");
         LONG id = 0;
         EXPECT_EQ(a->get_TargetID(&id), S_OK);
         EXPECT_EQ(id, 9);
       }},
      {"deleted template field",
       [](NotificationRecord& r) {
         r.Type = ACTIVITY_TYPE_DELETE_TEMPLATE_FIELD;
         // A deleted field has its name in SourcePath and its id in SourceID; the changed field in
         // the next case has them on the Dest side. The two classes must read opposite sides of
         // the record.
         r.SourcePath = L"Old field";
         r.SourceID = 12;
       },
       [](IDispatch* made) {
         CComQIPtr<IHVDeleteTemplateFieldActivity> a(made);
         ASSERT_TRUE(a);
         CComBSTR name;
         EXPECT_EQ(Text(a->get_Name(&name), name), L"Old field");
         LONG id = 0;
         EXPECT_EQ(a->get_ID(&id), S_OK);
         EXPECT_EQ(id, 12);
       }},
      {"changed template field",
       [](NotificationRecord& r) {
         r.Type = ACTIVITY_TYPE_MODIFY_TEMPLATE_FIELD;
         r.DestPath = L"Field";
         r.DestID = 13;
       },
       [](IDispatch* made) {
         CComQIPtr<IHVModifyTemplateFieldActivity> a(made);
         ASSERT_TRUE(a);
         CComBSTR name;
         EXPECT_EQ(Text(a->get_Name(&name), name), L"Field");
         LONG id = 0;
         EXPECT_EQ(a->get_ID(&id), S_OK);
         EXPECT_EQ(id, 13);
       }},
      {"repository option",
       [](NotificationRecord& r) {
         r.Type = ACTIVITY_TYPE_MODIFY_DATABASE_OPTION;
         // No id is set for an option, so only the name is checked.
         r.DestPath = L"Option";
       },
       [](IDispatch* made) {
         CComQIPtr<IHVModifyDatabaseOptionActivity> a(made);
         ASSERT_TRUE(a);
         CComBSTR name;
         EXPECT_EQ(Text(a->get_Name(&name), name), L"Option");
       }},
      {"release",
       [](NotificationRecord& r) {
         r.Type = ACTIVITY_TYPE_RELEASE_ENTRY;
         r.DestPath = L"\\R";
         r.DestGUID = L"00000000-0000-4000-8000-000000000003";
         r.DestID = 3;
         r.EntryType = ENTRY_TYPE_FOLDER;
         // One high and one low bit are set, so a mask cut to 16 bits would come back as 1 and
         // fail.
         r.Activities = 0x800001;
       },
       [](IDispatch* made) {
         CComQIPtr<IHVReleaseEntryActivity> a(made);
         ASSERT_TRUE(a);
         CComBSTR path;
         EXPECT_EQ(Text(a->get_EntryPath(&path), path), L"\\R");
         ActivityMask mask = 0;
         EXPECT_EQ(a->get_Activities(&mask), S_OK);
         EXPECT_EQ(mask, 0x800001u);
         // Starts at a value other than the expected one, so a getter that returned S_OK without
         // writing would be caught.
         Entry_Type type = ENTRY_TYPE_DOCUMENT;
         EXPECT_EQ(a->get_EntryType(&type), S_OK);
         EXPECT_EQ(type, ENTRY_TYPE_FOLDER);
       }},
      {"restore",
       [](NotificationRecord& r) {
         r.Type = ACTIVITY_TYPE_RESTORE_ENTRY;
         r.DestPath = L"\\R";
         r.DestID = 3;
         r.EntryType = ENTRY_TYPE_SHORTCUT;
       },
       [](IDispatch* made) {
         CComQIPtr<IHVRestoreEntryActivity> a(made);
         ASSERT_TRUE(a);
         Entry_Type type = ENTRY_TYPE_DOCUMENT;
         EXPECT_EQ(a->get_EntryType(&type), S_OK);
         EXPECT_EQ(type, ENTRY_TYPE_SHORTCUT);
         LONG id = 0;
         EXPECT_EQ(a->get_EntryID(&id), S_OK);
         EXPECT_EQ(id, 3);
       }},
      {"a kind without a class: no object", [](NotificationRecord& r) { r.Type = ACTIVITY_TYPE_WRITE_PAGE; },
       [](IDispatch* made) { EXPECT_EQ(made, nullptr); }},
  };
  // A new record for each case keeps one kind's values from leaking into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NotificationRecord record;
    record.SequenceNumber = 42;
    record.SID = L"S-1-5-21-11-22-33-1001";
    c.fill(record);
    CComPtr<IDispatch> made = ActivityOf(record);
    // Runs before the null test below, so that a kind without a class is still checked for giving
    // null, and a missing object in another case is reported by its own ASSERT_TRUE.
    c.check(made);
    if (!made) continue;
    LONGLONG asn = 0;
    CComBSTR sid;
    // Sequence number and SID are read through the interface shared by the kinds, whatever class
    // was made.
    ASSERT_EQ(CComQIPtr<IHVActivity>(made)->get_SequenceNumber(&asn), S_OK);
    EXPECT_EQ(asn, 42);
    EXPECT_EQ(Text(CComQIPtr<IHVActivity>(made)->get_SID(&sid), sid), L"S-1-5-21-11-22-33-1001");
  }
  // A null out pointer is answered with E_POINTER, here on a record left at its defaults.
  CComPtr<IDispatch> notification = CHVNotification::Create(NotificationRecord(), nullptr, nullptr);
  EXPECT_EQ(CComQIPtr<IHVNotification>(notification)->get_Activity(nullptr), E_POINTER);
}

}  // namespace
}  // namespace repoclient
