// Records management against the scripted session: the exact requests the
// definitions, the records properties and the freezes send, what their
// replies give them, and the failures that send nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "entries/lock.h"
#include "hvtesting/scoped_registry.h"
#include "hvtesting/scripted_session.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "wire/property_dictionary.h"
#include "records/definitions.h"
#include "records/freezes.h"
#include "records/record_mgr.h"
#include "records/record_properties.h"
#include "records/retention_schedule.h"
#include "server/database.h"
#include "server/server_object.h"

namespace repoclient::testing {
namespace {

using namespace records_ids;

// Drives the records COM objects through a repository whose session is a script, then compares the
// HRESULT, the recorded request and the values read back. A reply has to be queued before the call
// that is to read it, since the call sends and parses in one step. The session's request count
// ties the steps together: taken before a call, it is the index of the request that call sends,
// and unchanged afterwards it proves a refusal happened locally. Request bodies are compared as
// ordered id lists, so a reordered or extra member fails as surely as a missing one.
constexpr ULONG kSetEvent = 210242, kEventDate = 210240, kIsSet = 210250, kRmState = 210230;

PropVal Long(ULONG id, LONG value) { return RecordsLongValue(id, value); }
PropVal Text(ULONG id, const wchar_t* text) { return RecordsTextValue(id, text); }

// GoogleTest builds a new fixture for each test, so queued replies and request counts never carry
// over from one test to the next.
class RecordsWireTest : public ::testing::Test {
 protected:
  RecordsWireTest() : session_(hv::test::ScriptedSession::Create()) {
    InitializePropertyMap();
    CComBSTR name(L"Repo"), serverName(L"127.0.0.1");
    CComPtr<IDispatch> server = CHVServer::CreateForDispatchWithPortSpec(serverName, 80);
    repository_ = CHVDatabase::CreateForDispatch(name, serverName, server, nullptr, VARIANT_FALSE, nullptr);
    // The scripted session takes the place of a real connection, so everything sent through this
    // repository object is recorded instead of going out.
    CHVDatabase::FromDispatch(repository_)->SetSession(session_);
    root_ = CComQIPtr<IHVRecordMgrProperties>(
        CHVRecordMgrProperties::CreateForDispatch(*CHVDatabase::FromDispatch(repository_)));
  }
  ~RecordsWireTest() override {
    // Members are destroyed only after this body has run, so the two smart pointers are let go by
    // hand. Otherwise the record manager and the repository would still be held when the fixture
    // gives up its own session reference.
    root_.Release();
    repository_.Release();
    // session_ is a raw pointer, so the reference got from Create has to be given back here.
    session_->Release();
  }
  void Answer(PropVal tree) { session_->AnswerTree(std::make_shared<PropVal>(std::move(tree))); }
  // A converted multistatus of one row holding `properties`.
  void AnswerRow(std::vector<PropVal> properties) {
    PropVal row(kIdRow, kKindElement);
    for (PropVal& p : properties) row.AddChild(std::move(p));
    PropVal multistatus(kIdMultiStatus, kKindElement);
    multistatus.AddChild(std::move(row));
    Answer(std::move(multistatus));
  }
  // An index past the last request gives "(none)", so a request that was never sent shows up as a
  // readable mismatch instead of a read out of bounds.
  std::wstring Sent(size_t i) {
    auto requests = session_->Requests();
    return i < requests.size() ? requests[i].verb + L" " + requests[i].target : L"(none)";
  }
  // Keeps the element's own order, so callers check sequence as well as presence. An absent child
  // list counts as an empty one.
  static std::vector<ULONG> ChildIds(const PropVal& p) {
    std::vector<ULONG> ids;
    if (p.children)
      for (const PropVal& c : *p.children) ids.push_back(c.id);
    return ids;
  }
  // The same for the property list, which an element holds apart from its children: a value sent
  // in the wrong one of the two fails the comparison.
  static std::vector<ULONG> PropertyIds(const PropVal& p) {
    std::vector<ULONG> ids;
    if (p.properties)
      for (const PropVal& c : *p.properties) ids.push_back(c.id);
    return ids;
  }
  // Makes an object with no repository behind it, in the state a client gets before Create. The
  // check is an EXPECT because GoogleTest's ASSERT macros return without a value and so cannot be
  // used in a function that returns one; after a failure the test runs on.
  template <class Interface, class Class>
  CComPtr<Interface> Make() {
    CComPtr<Interface> object;
    EXPECT_EQ(Class::CreateInstance(&object), S_OK);
    return object;
  }
  // Gets an event that already has an id by queueing its element and reading it through the record
  // manager. This costs one request, so a test that counts requests must take its count after
  // calling this.
  CComPtr<IDispatch> EventWithId(LONG id) {
    PropVal e(kEventType, kKindElement);
    e.AddProperty(Long(kId, id));
    Answer(std::move(e));
    CComPtr<IDispatch> event;
    EXPECT_EQ(root_->GetEventByID(id, &event), S_OK);
    return event;
  }

  // Members are built in this order and destroyed in reverse, so the scoped registry is in place
  // before the session is created and outlasts the COM pointers below.
  hv::test::ScopedRegistry registry_;
  hv::test::ScriptedSession* session_;
  CComPtr<IDispatch> repository_;
  CComQIPtr<IHVRecordMgrProperties> root_;
};

// An id travels as a query ("?id=12") and a key text as a path segment. A slash in the key is the
// special case: in a cycle's code it becomes an escaped backslash (%5c), in an event's name it
// stays an escaped slash (%2f).
TEST_F(RecordsWireTest, EachKindIsReadFromItsOwnUrlByIdOrKeyText) {
  struct Case {
    const char* what;
    std::function<HRESULT(IDispatch**)> find;
    ULONG element;
    std::wstring target;
  } cases[] = {
      {"a cycle by id", [&](IDispatch** p) { return root_->GetCycleByID(12, p); }, kCalCycle,
       L"GET /%2bHV/calcycle?id=12"},
      {"a cycle by a code with a slash", [&](IDispatch** p) { return root_->GetCycleByCode(CComBSTR(L"A/B"), p); },
       kCalCycle, L"GET /%2bHV/calcycle/A%5cB"},
      {"an event by a name with a slash", [&](IDispatch** p) { return root_->GetEventByName(CComBSTR(L"A/B"), p); },
       kEventType, L"GET /%2bHV/event/A%2fB"},
      {"a cutoff criterion", [&](IDispatch** p) { return root_->GetCutoffCriterionByName(CComBSTR(L"C"), p); },
       kCoffCrit, L"GET /%2bHV/coffcrit/C"},
      {"a location", [&](IDispatch** p) { return root_->GetLocationByID(3, p); }, kLocation,
       L"GET /%2bHV/location?id=3"},
      {"a schedule", [&](IDispatch** p) { return root_->GetRetentionScheduleByID(4, p); }, kDispSched,
       L"GET /%2bHV/dispsched?id=4"},
  };
  for (const Case& c : cases) {
    PropVal e(c.element, kKindElement);
    // Every reply carries id 9 whatever was asked for. The cycle asked for as 12 is still
    // accepted, so a lookup does not compare the returned id with the requested one.
    e.AddProperty(Long(kId, 9));
    Answer(std::move(e));
    // The count before the call is the index of the request the call is about to send, which Sent
    // then looks up.
    const size_t before = session_->RequestCount();
    CComPtr<IDispatch> found;
    EXPECT_EQ(c.find(&found), S_OK) << c.what;
    EXPECT_TRUE(found) << c.what;
    std::wstring sent = Sent(before);
    // Both sides are lower-cased because the hex digits of an escape may be written in either
    // case: %2B and %2b are the same character. Differences in letter case elsewhere in the target
    // therefore go unnoticed here.
    for (wchar_t& ch : sent) ch = static_cast<wchar_t>(std::towlower(ch));
    std::wstring want = c.target;
    for (wchar_t& ch : want) ch = static_cast<wchar_t>(std::towlower(ch));
    EXPECT_EQ(sent, want) << c.what;
  }
  // Without an id or a key text nothing is sent.
  const size_t before = session_->RequestCount();
  CComPtr<IDispatch> none;
  EXPECT_EQ(root_->GetCycleByID(0, &none), kHrNotIdentified);
  EXPECT_EQ(root_->GetEventByName(CComBSTR(L""), &none), kHrNotIdentified);
  // A null result pointer is refused before any request, so the count below covers this call too.
  EXPECT_EQ(root_->GetAllCycles(nullptr), E_POINTER);
  EXPECT_EQ(session_->RequestCount(), before);
}

TEST_F(RecordsWireTest, ACreateWhoseReplyNamesNoIdFailsForEveryKindTheEventToo) {
  struct Case {
    const char* what;
    std::function<HRESULT()> create;
  } cases[] = {
      {"an event", [&] { return Make<IHVEvent, CHVEvent>()->Create(repository_, CComBSTR(L"E")); }},
      {"a cycle", [&] { return Make<IHVCycle, CHVCycle>()->Create(repository_, CComBSTR(L"C")); }},
      {"a location", [&] { return Make<IHVLocation, CHVLocation>()->Create(repository_, CComBSTR(L"L")); }},
      {"a cutoff criterion",
       [&] { return Make<IHVCutoffCriterion, CHVCutoffCriterion>()->Create(repository_, CComBSTR(L"K")); }},
      {"a schedule",
       [&] { return Make<IHVRetentionSchedule, CHVRetentionSchedule>()->Create(repository_, CComBSTR(L"S")); }},
  };
  for (const Case& c : cases) {
    // The reply arrives, but without an id the new object could not be addressed later, so Create
    // has to report a bad response instead of success.
    Answer(PropVal(kCol, kKindElement));  // a reply without the definition's id
    EXPECT_EQ(c.create(), kHrBadResponse) << c.what;
  }
  // With the id the event is stored and can be sent again.
  CComPtr<IHVEvent> event = Make<IHVEvent, CHVEvent>();
  PropVal reply(kEventType, kKindElement);
  reply.AddProperty(Long(kId, 31));
  Answer(std::move(reply));
  ASSERT_EQ(event->Create(repository_, CComBSTR(L"Closing")), S_OK);
  auto sent = session_->Requests().back();
  EXPECT_EQ(sent.verb, L"POST");
  ASSERT_TRUE(sent.body);
  EXPECT_EQ(sent.body->id, kEventType);
  EXPECT_EQ(PropertyIds(*sent.body), (std::vector<ULONG>{kName}));  // no HV:id while new
  // The description goes out as a child even though none was set.
  EXPECT_EQ(ChildIds(*sent.body), (std::vector<ULONG>{kDescrip}));
  LONG id = 0;
  EXPECT_EQ(event->get_ID(&id), S_OK);
  EXPECT_EQ(id, 31);
  // Create is for new objects only: the id 31 taken from the reply marks this one as stored, and a
  // second call is refused.
  EXPECT_EQ(event->Create(repository_, CComBSTR(L"Again")), kHrAlreadyStored);
}

// Deleting drops the id, and a name set afterwards must not become a substitute address. Falling
// back to it could overwrite a different definition that now has that name.
TEST_F(RecordsWireTest, ADeletedDefinitionGivenANameAgainIsNotSentToThatNamesUrl) {
  PropVal found(kLocation, kKindElement);
  found.AddProperty(Long(kId, 7));
  found.AddProperty(Text(kName, L"Vault"));
  Answer(std::move(found));
  CComPtr<IDispatch> dispatch;
  ASSERT_EQ(root_->GetLocationByName(CComBSTR(L"Vault"), &dispatch), S_OK);
  CComQIPtr<IHVLocation> location(dispatch);
  ASSERT_EQ(location->Delete(), S_OK);
  // The location was found by name, yet the delete goes by the id 7 its reply carried: once known,
  // the id is the address used.
  EXPECT_EQ(Sent(session_->RequestCount() - 1), L"DELETE /%2bHV/location?id=7");
  // Another location may carry the name by now: the update is refused.
  ASSERT_EQ(location->put_Name(CComBSTR(L"Other")), S_OK);
  // Taken before the refused update and compared only at the end. The schedule's two requests
  // account for the whole difference, which shows that the location's Update sent nothing.
  const size_t before = session_->RequestCount();
  EXPECT_EQ(location->Update(), kHrNotIdentified);
  CComPtr<IDispatch> schedule;
  PropVal s(kDispSched, kKindElement);
  s.AddProperty(Long(kId, 8));
  Answer(std::move(s));
  ASSERT_EQ(root_->GetRetentionScheduleByID(8, &schedule), S_OK);
  CComQIPtr<IHVRetentionSchedule> typed(schedule);
  ASSERT_EQ(typed->Delete(), S_OK);
  ASSERT_EQ(typed->put_Name(CComBSTR(L"Other")), S_OK);
  const size_t afterDelete = session_->RequestCount();
  EXPECT_EQ(typed->Update(), kHrNotIdentified);
  EXPECT_EQ(session_->RequestCount(), afterDelete);
  EXPECT_EQ(before + 2, afterDelete);  // the schedule's read and delete only
}

TEST_F(RecordsWireTest, ACycleSendsItsWholeElementAndReadsItsPeriods) {
  CComPtr<IHVCycle> cycle = Make<IHVCycle, CHVCycle>();
  // A new cycle is annual, so it takes months and refuses weekdays.
  EXPECT_EQ(cycle->AddDayDefinition(MONDAY, CComBSTR(L"x")), kHrWrongCycleType);
  ASSERT_EQ(cycle->AddMonthDefinition(MARCH, CComBSTR(L"spring")), S_OK);
  // The same month may be defined twice; both entries are kept and both are sent below.
  ASSERT_EQ(cycle->AddMonthDefinition(MARCH, CComBSTR(L"again")), S_OK);
  ASSERT_EQ(cycle->ChangeMonthDescription(MARCH, CComBSTR(L"first")), S_OK);
  // Only two periods exist, so 3 matches none. Indexes start at 1, which is why get_Item refuses 0
  // just below, with a different code.
  EXPECT_EQ(cycle->ChangeDescriptionByIndex(3, CComBSTR(L"x")), kHrPeriodNotFound);
  CComPtr<IDispatch> item;
  EXPECT_EQ(cycle->get_Item(0, &item), kHrIndexOutOfRange);
  ASSERT_EQ(cycle->get_Item(1, &item), S_OK);
  CComBSTR text;
  ASSERT_EQ(CComQIPtr<IHVAnnualCycleDef>(item)->get_Description(&text), S_OK);
  EXPECT_STREQ(text, L"first");

  PropVal reply(kCalCycle, kKindElement);
  reply.AddProperty(Long(kId, 4));
  // The reply contradicts the local state on purpose: weekly instead of annual, and one period
  // instead of two. The checks after Create then show which side wins.
  reply.AddProperty(Text(kType, L"w"));
  PropVal periods(kCalPeriods, kKindElement);
  PropVal period(kCalPeriod, kKindElement);
  period.AddProperty(Long(kOrd, 5));
  period.AddChild(Text(kDescrip, L"friday"));
  periods.AddChild(std::move(period));
  reply.AddChild(std::move(periods));
  Answer(std::move(reply));
  ASSERT_EQ(cycle->Create(repository_, CComBSTR(L"A/B")), S_OK);
  auto sent = session_->Requests().back();
  // The code "A/B" is not in the target of a create; it travels in the body as kCode, so no
  // escaping is involved.
  EXPECT_EQ(sent.verb + L" " + sent.target, L"POST /%2bHV/calcycle");
  ASSERT_TRUE(sent.body);
  EXPECT_EQ(PropertyIds(*sent.body), (std::vector<ULONG>{kCode, kType}));
  EXPECT_EQ(ChildIds(*sent.body), (std::vector<ULONG>{kDescrip, kCalPeriods}));
  // Both March entries are in the request.
  EXPECT_EQ((*sent.body->children)[1].GetChildCount(), 2u);
  // Starts at the value that must not come back, so a getter that writes nothing fails the check.
  Cycle_Type type = CYCLE_TYPE_ANNUAL;
  ASSERT_EQ(cycle->get_Type(&type), S_OK);
  EXPECT_EQ(type, CYCLE_TYPE_WEEKLY);  // a lower-case letter reads as its capital
  LONG count = 0;
  ASSERT_EQ(cycle->get_Count(&count), S_OK);
  // Two periods were sent and one came back: the reply replaces the local list, it is not merged
  // into it.
  EXPECT_EQ(count, 1);

  // An unknown letter, or a period without a number, is a bad reply.
  for (int bad = 0; bad < 2; ++bad) {
    PropVal wrong(kCalCycle, kKindElement);
    // The id is present in both rounds, so the failure comes from the type letter or the period
    // alone. A missing type is no fault either, since a cycle with just an id reads well in the
    // first test.
    wrong.AddProperty(Long(kId, 5));
    if (bad == 0) {
      wrong.AddProperty(Text(kType, L"Q"));
    } else {
      PropVal list(kCalPeriods, kKindElement);
      PropVal p(kCalPeriod, kKindElement);
      p.AddChild(Text(kDescrip, L"no number"));
      list.AddChild(std::move(p));
      wrong.AddChild(std::move(list));
    }
    Answer(std::move(wrong));
    CComPtr<IDispatch> read;
    EXPECT_EQ(root_->GetCycleByID(5, &read), kHrBadResponse) << bad;
  }
}

TEST_F(RecordsWireTest, ACutoffCriterionKeepsItsEventIdsAndItsTypeRules) {
  CComPtr<IHVCutoffCriterion> criterion = Make<IHVCutoffCriterion, CHVCutoffCriterion>();
  LONG id = 0;
  // Asking a new criterion for its id is an error, not a zero answer.
  EXPECT_EQ(criterion->get_ID(&id), kHrNotIdentified);
  CComPtr<IDispatch> event = EventWithId(5);
  ASSERT_EQ(criterion->AddEvent(event), S_OK);
  // Adding the same event again is refused and leaves the list as it was; the count of 1 below
  // confirms it.
  EXPECT_EQ(criterion->AddEvent(event), kHrAlreadyInCollection);
  CComPtr<IDispatch> other = EventWithId(6);
  EXPECT_EQ(criterion->RemoveEvent(other), kHrNotInCollection);
  EXPECT_EQ(criterion->AddEvent(repository_), E_INVALIDARG);  // not an event
  LONG count = 0;
  ASSERT_EQ(criterion->get_Count(&count), S_OK);
  EXPECT_EQ(count, 1);
  ASSERT_EQ(criterion->put_Type(DISPOSITION_TYPE_TIME_EVENT), S_OK);
  // The setter takes any number. The type is checked when the request is built, so the error
  // appears at Create, before anything is sent.
  ASSERT_EQ(criterion->put_Type(static_cast<Disposition_Type>(9)), S_OK);
  const size_t before = session_->RequestCount();
  EXPECT_EQ(criterion->Create(repository_, CComBSTR(L"K")), E_FAIL);
  EXPECT_EQ(session_->RequestCount(), before);
  ASSERT_EQ(criterion->put_Type(DISPOSITION_TYPE_EVENT), S_OK);
  PropVal reply(kCoffCrit, kKindElement);
  reply.AddProperty(Long(kId, 3));
  Answer(std::move(reply));
  ASSERT_EQ(criterion->Create(repository_, CComBSTR(L"K")), S_OK);
  auto sent = session_->Requests().back();
  ASSERT_TRUE(sent.body);
  // No id while the criterion is new, but the cycle property is present even though no cycle was
  // set.
  EXPECT_EQ(PropertyIds(*sent.body), (std::vector<ULONG>{kName, kType, kCycle}));
  // The event list is the second child, and the refused additions have left no trace in it.
  const PropVal& events = (*sent.body->children)[1];
  EXPECT_EQ(events.id, kEventTypes);
  EXPECT_EQ(events.GetChildCount(), 1u);
}

TEST_F(RecordsWireTest, AScheduleSendsItsIdAlwaysAndRefusesValuesWithoutAWireForm) {
  CComPtr<IHVRetentionSchedule> schedule = Make<IHVRetentionSchedule, CHVRetentionSchedule>();
  // Without a repository there is nowhere to send to, and that is reported as a missing
  // connection.
  EXPECT_EQ(schedule->Update(), kHrNoConnectionSet);
  CComPtr<IDispatch> transfer;
  // Positions start at 1, so 0 is refused even on an empty schedule while 1 adds the first
  // transfer.
  EXPECT_EQ(schedule->AddTransfer(0, &transfer), kHrIndexOutOfRange);
  ASSERT_EQ(schedule->AddTransfer(1, &transfer), S_OK);
  // As with a criterion's type, the setter accepts a value that has no wire form and Create is the
  // call that fails.
  ASSERT_EQ(schedule->put_FinalDispositionAction(static_cast<Disposition_Action>(7)), S_OK);
  const size_t before = session_->RequestCount();
  EXPECT_EQ(schedule->Create(repository_, CComBSTR(L"S")), E_FAIL);
  EXPECT_EQ(session_->RequestCount(), before);
  // The failed Create left the schedule new, so correcting the action is enough to try again with
  // the same object.
  ASSERT_EQ(schedule->put_FinalDispositionAction(DISPOSITION_ACTION_NONE), S_OK);
  PropVal reply(kDispSched, kKindElement);
  reply.AddProperty(Long(kId, 11));
  PropVal transfers(210206, kKindElement);
  PropVal one(210207, kKindElement);
  // The schedule holds one transfer, added before Create, and the reply describes one with id 70.
  one.AddProperty(Long(kId, 70));
  transfers.AddChild(std::move(one));
  reply.AddChild(std::move(transfers));
  Answer(std::move(reply));
  ASSERT_EQ(schedule->Create(repository_, CComBSTR(L"S")), S_OK);
  auto sent = session_->Requests().back();
  ASSERT_TRUE(sent.body);
  // Unlike a new event or criterion, a new schedule sends its id property as well.
  EXPECT_EQ(PropertyIds(*sent.body), (std::vector<ULONG>{kId, kName, kCode, 210205, 210215}));
  EXPECT_EQ(ChildIds(*sent.body), (std::vector<ULONG>{kDescrip, 210206, 210209}));  // no HV:altsched
  const PropVal& final = (*sent.body->children)[2];
  // "N" is the letter for DISPOSITION_ACTION_NONE. The second property is sent with an empty text,
  // while a location that was not set is left out altogether.
  EXPECT_EQ(RecordsText((*final.properties)[0]), L"N");
  EXPECT_EQ(RecordsText((*final.properties)[1]), L"");
  EXPECT_EQ(final.GetPropertyCount(), 2u);  // no location
  LONG index = 0;
  // The transfer pointer was handed out before Create and must still be found in the schedule
  // after the reply has been read.
  EXPECT_EQ(schedule->get_IndexOfTransfer(transfer, &index), S_OK);  // the reply gave the transfer its id
  EXPECT_EQ(index, 1);
}

TEST_F(RecordsWireTest, ARecordFoldersEventDatesAreWhatTheLastReadReports) {
  CComPtr<IDispatch> event = EventWithId(5);
  CComPtr<IDispatch> later = EventWithId(9);
  // ATL's CreateInstance on a CComObject returns a raw pointer with a reference count of zero. The
  // smart pointer below takes the first reference; without it, a passing AddRef and Release inside
  // a call would delete the object.
  CComObject<CHVRecordFolderProperties>* made = nullptr;
  ASSERT_EQ(CComObject<CHVRecordFolderProperties>::CreateInstance(&made), S_OK);
  CComPtr<IHVRecordFolderProperties> props(made);
  // A folder's object reads through its entry; the scripted one stands in.
  made->InheritConnection(*CHVDatabase::FromDispatch(repository_));
  CComPtr<IHVLock> lock;
  ASSERT_EQ(CHVLock::CreateInstance(&lock), S_OK);
  ASSERT_EQ(made->put_HVSOLock(lock), S_OK);

  PropVal dated(kEventTypes, kKindElement);
  PropVal item(kSetEvent, kKindElement);
  // The id 5 is what ties this date to the event fetched above.
  item.AddProperty(Long(kId, 5));
  PropVal date(kEventDate, kKindLocalDate);
  date.value.vt = VT_DATE;
  // The checks look at the variant's type and not at its value, so any day count would do.
  date.value.date = 43646.0;
  item.AddProperty(date);
  dated.AddChild(std::move(item));
  ASSERT_EQ(made->Read(dated), S_OK);
  CComVariant value;
  ASSERT_EQ(props->get_EventDate(event, &value), S_OK);
  EXPECT_EQ(value.vt, VT_DATE);
  // A later read without the date: the server took it away.
  ASSERT_EQ(made->Read(PropVal(kEventTypes, kKindElement)), S_OK);
  // Emptied between reads so that a value left by the previous call cannot pass for an answer. An
  // event without a date gives S_OK and VT_NULL, not an error.
  value.Clear();
  ASSERT_EQ(props->get_EventDate(event, &value), S_OK);
  EXPECT_EQ(value.vt, VT_NULL);
  // A date put and not yet sent survives a read.
  CComVariant mine;
  mine.vt = VT_DATE;
  mine.date = 44000.0;
  // Uses the other event, with id 9, so the date removed for event 5 cannot affect the result. A
  // read discards dates the server no longer reports but has to keep one the caller has set and
  // not yet sent.
  ASSERT_EQ(props->put_EventDate(later, mine), S_OK);
  ASSERT_EQ(made->Read(PropVal(kEventTypes, kKindElement)), S_OK);
  value.Clear();
  ASSERT_EQ(props->get_EventDate(later, &value), S_OK);
  EXPECT_EQ(value.vt, VT_DATE);
}

TEST_F(RecordsWireTest, RecordsObjectsMadeWithoutAnEntryFailTheirCheckedMembersAndSendNothing) {
  CComPtr<IHVRecordFolderProperties> folder = Make<IHVRecordFolderProperties, CHVRecordFolderProperties>();
  CComPtr<IHVRecordSeriesProperties> series = Make<IHVRecordSeriesProperties, CHVRecordSeriesProperties>();
  CComPtr<IHVRecordProperties> record = Make<IHVRecordProperties, CHVRecordProperties>();
  // Starts at a state other than the expected one, so the getter has to write OPEN itself. Plain
  // values like this answer with their defaults even when there is no entry behind the object.
  Disposition_State state = DISPOSITION_STATE_FINAL;
  EXPECT_EQ(folder->get_DispositionState(&state), S_OK);
  EXPECT_EQ(state, DISPOSITION_STATE_OPEN);
  CComBSTR authority;
  EXPECT_EQ(series->get_Authority(&authority), S_OK);
  // A null BSTR counts as an empty string in COM, so an authority that was never set comes back as
  // null with S_OK.
  EXPECT_EQ(authority.m_str, nullptr);
  // Shared by the cases below. This works because they all fail and leave it null; ATL's CComPtr
  // asserts in debug builds when the address of a non-null pointer is taken.
  CComPtr<IDispatch> out;
  DATE date = 0;
  struct Case {
    const char* what;
    std::function<HRESULT()> call;
    HRESULT code;
  } cases[] = {
      {"a folder's review cycle", [&] { return folder->get_ReviewCycle(&out); }, kHrNotIdentified},
      {"a folder's last transfer", [&] { return folder->get_LastTransfer(&out); }, kHrNotIdentified},
      {"a folder's projected location", [&] { return folder->CalculateProjectedLocation(40000.0, &out); },
       kHrNotIdentified},
      {"a folder's eligibility date", [&] { return folder->CalculateEligibilityDate(nullptr, &date); },
       kHrNotIdentified},
      {"a folder's freezes", [&] { return folder->get_FreezeData(&out); }, kHrNotIdentified},
      {"a series' cutoff criterion", [&] { return series->get_CutoffCriterion(&out); }, kHrNotIdentified},
      {"a series' empty code", [&] { return series->put_Code(CComBSTR(L"")); }, kHrServerInvalidObjectName},
      {"a series' code with a backslash", [&] { return series->put_Code(CComBSTR(L"A\\B")); },
       kHrServerInvalidObjectName},
      {"a series' update", [&] { return series->Update(); }, kHrNoConnectionSet},
      {"a record's folder", [&] { return record->get_RecordFolder(&out); }, kHrNotIdentified},
      {"a record's freezes", [&] { return record->get_FreezeData(&out); }, kHrNotIdentified},
      {"a folder's cycle that is no cycle", [&] { return folder->put_ReviewCycle(repository_); }, E_INVALIDARG},
  };
  // The two refused codes report an invalid name although the series has no connection either, so
  // put_Code checks the text first. Update has no text to check and reports the connection.
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.code) << c.what;
  // Compared with zero instead of an earlier count, so this also shows that setting up the fixture
  // sends nothing.
  EXPECT_EQ(session_->RequestCount(), 0u);
}

}  // namespace
}  // namespace repoclient::testing
