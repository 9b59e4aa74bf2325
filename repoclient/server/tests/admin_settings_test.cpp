// The repository's settings objects (index configuration, index flag,
// index status, stop words, options, SQL description, extensions) against
// a scripted session: the exact requests, how replies are read, and what a
// failed write leaves behind.
#include <gtest/gtest.h>

#include <thread>

#include "hvtesting/scripted_session.h"
#include "wire/error_codes.h"
#include "server/database.h"
#include "server/index_settings.h"
#include "server/object_collection.h"
#include "server/options.h"
#include "server/server_object.h"
#include "server/stop_words.h"
#include "scripted_repository.h"
#include "server_test_support.h"

namespace repoclient::testing {
namespace {

using hv::test::ScriptedSession;

// Any failing HRESULT would do here. The tests check that exactly this value comes back from a
// failed write, so it differs from the codes the settings objects return themselves. The cast is
// needed because the number does not fit a signed HRESULT.
constexpr HRESULT kServerFailure = static_cast<HRESULT>(0xC0042330u);

// The ids of a body's children, in order.
std::vector<ULONG> ChildIds(const PropVal& p) {
  std::vector<ULONG> ids;
  // A body without a children list gives an empty result here, the same as a list with no entries,
  // so comparing with an empty vector accepts both forms.
  if (p.children)
    for (const PropVal& c : *p.children) ids.push_back(c.id);
  return ids;
}

// Builds the reply bodies that more than one test needs. Replies are queued on the session before
// the call that consumes them, and the requests are read back by position, so a test that gains or
// loses a request shifts the indexes used further down.
class Settings : public ScriptedRepositoryTest {
 protected:
  std::shared_ptr<PropVal> Configuration(bool autoIndex) {
    return Tree(index_ids::kConfiguration, {BoolValue(index_ids::kAutoIndex, autoIndex)});
  }
  // Builds three levels: the configuration root, one list child, and one text item per word. An
  // empty vector still gives a list child, which is how a server with no stop words is played.
  std::shared_ptr<PropVal> Words(std::vector<const wchar_t*> words) {
    std::vector<PropVal> items;
    for (const wchar_t* w : words) items.push_back(TextValue(stopword_ids::kWord, w));
    return Tree(stopword_ids::kConfiguration, {Nested(stopword_ids::kList, std::move(items))});
  }
};

// ---- index configuration ----

TEST_F(Settings, IndexConfigurationReadsOnceSendsChangesAndResets) {
  // The reply has to be queued first because get_IndexConfiguration itself sends the GET. The
  // later get_AutoIndex is answered from what was read, so the request count stays at 1.
  session->AnswerTree(Configuration(false));
  CComPtr<IDispatch> made;
  ASSERT_EQ(Repository()->get_IndexConfiguration(&made), S_OK);
  CComQIPtr<IHVIndexConfiguration> config(made);
  // Starts as the opposite of the scripted reply, so the check below can only pass if the getter
  // really wrote the value.
  VARIANT_BOOL value = VARIANT_TRUE;
  ASSERT_EQ(config->get_AutoIndex(&value), S_OK);
  EXPECT_EQ(value, VARIANT_FALSE);
  ASSERT_EQ(session->RequestCount(), 1u);
  EXPECT_EQ(Line(session->Requests()[0]), L"GET /%2bHV/idxconfig");

  // Nothing changed: nothing sent.
  ASSERT_EQ(config->Update(), S_OK);
  EXPECT_EQ(session->RequestCount(), 1u);

  // The server said false, so putting true is a real change and the next Update has something to
  // send. The PUT carries just the changed setting under the configuration root.
  ASSERT_EQ(config->put_AutoIndex(VARIANT_TRUE), S_OK);
  session->AnswerTree(Configuration(true));
  ASSERT_EQ(config->Update(), S_OK);
  ScriptedSession::Request put = session->Requests()[1];
  EXPECT_EQ(Line(put), L"PUT /%2bHV/idxconfig");
  ASSERT_TRUE(put.body);
  EXPECT_EQ(put.body->id, index_ids::kConfiguration);
  EXPECT_EQ(ChildIds(*put.body), std::vector<ULONG>{index_ids::kAutoIndex});

  // An unsent change is dropped by the reset, which sends only the reset
  // and then reads the server's default.
  ASSERT_EQ(config->put_AutoIndex(VARIANT_FALSE), S_OK);
  // A reset takes two replies in this order: one for the PUT that asks for the reset, and one for
  // the GET that fetches the resulting values. The first holds no settings, so the true read at
  // the end can only come from the second.
  session->AnswerTree(Tree(index_ids::kConfiguration));
  session->AnswerTree(Configuration(true));
  ASSERT_EQ(config->ResetToDefault(), S_OK);
  auto requests = session->Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(Line(requests[2]), L"PUT /%2bHV/idxconfig");
  // The pending false must not appear here. If AutoIndex travelled along with the reset, the list
  // would hold two ids instead of one.
  EXPECT_EQ(ChildIds(*requests[2].body), std::vector<ULONG>{index_ids::kResetIndex});
  EXPECT_EQ(Line(requests[3]), L"GET /%2bHV/idxconfig");
  ASSERT_EQ(config->get_AutoIndex(&value), S_OK);
  EXPECT_EQ(value, VARIANT_TRUE);
}

TEST_F(Settings, IndexConfigurationRefusesOtherRootsAndStopsAtAnotherChild) {
  // The reply is well formed but has the status root instead of the configuration root. The call
  // must fail and leave the out pointer empty, which also lets the same variable be used again
  // below.
  session->AnswerTree(Tree(index_ids::kStatusInfo));
  CComPtr<IDispatch> made;
  EXPECT_EQ(Repository()->get_IndexConfiguration(&made), kHrBadResponse);
  EXPECT_FALSE(made);

  // The setting after a child of another kind is not read.
  session->AnswerTree(Tree(index_ids::kConfiguration, {TextValue(10001, L"x"), BoolValue(index_ids::kAutoIndex, true)}));
  ASSERT_EQ(Repository()->get_IndexConfiguration(&made), S_OK);
  // The same reply is queued once more before the getter runs, so a second read would again meet
  // the foreign child first. The value stays unknown and the getter reports an unsupported
  // property rather than a default.
  session->AnswerTree(Tree(index_ids::kConfiguration, {TextValue(10001, L"x"), BoolValue(index_ids::kAutoIndex, true)}));
  VARIANT_BOOL value;
  EXPECT_EQ(CComQIPtr<IHVIndexConfiguration>(made)->get_AutoIndex(&value), kHrUnsupportedProperty);
}

// ---- index flag ----

TEST_F(Settings, IndexFlagSendsIdsInOrderAndKeepsThemUntilTheServerTookThem) {
  // Unlike the index configuration, the flag object is made without a request. It only collects
  // ids locally, and the first traffic comes from an Update with something pending.
  CComPtr<IDispatch> made;
  ASSERT_EQ(Repository()->get_IndexFlag(&made), S_OK);
  EXPECT_EQ(session->RequestCount(), 0u);
  CComQIPtr<IHVIndexFlag> flag(made);
  ASSERT_EQ(flag->Update(), S_OK);  // nothing pending
  EXPECT_EQ(session->RequestCount(), 0u);

  ASSERT_EQ(flag->AddEntry(5), S_OK);
  ASSERT_EQ(flag->AddEntry(7), S_OK);
  // A duplicate is refused when it is added and not at Update, so the count stays at 2 and the
  // list sent later holds 5 only once.
  EXPECT_EQ(flag->AddEntry(5), static_cast<HRESULT>(0x80040412u));
  LONG count = 0;
  flag->get_Count(&count);
  EXPECT_EQ(count, 2);

  // A failed write loses nothing: the ids stay listed and go again.
  session->AnswerError(kServerFailure);
  EXPECT_EQ(flag->Update(), kServerFailure);
  flag->get_Count(&count);
  EXPECT_EQ(count, 2);
  // After the accepted write the pending list is emptied, which the count of 0 shows. The reply
  // must have the flag configuration root to count as accepted; the next test covers another root.
  session->AnswerTree(Tree(index_ids::kFlagConfiguration));
  ASSERT_EQ(flag->Update(), S_OK);
  flag->get_Count(&count);
  EXPECT_EQ(count, 0);

  auto requests = session->Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The failed PUT and the repeated one are held to the same checks, which proves that the retry
  // sends the same ids in the same order, 5 before 7, and not a shortened list.
  for (const auto& put : requests) {
    EXPECT_EQ(Line(put), L"PUT /%2bHV/indexflag");
    ASSERT_TRUE(put.body);
    EXPECT_EQ(put.body->id, index_ids::kFlagConfiguration);
    ASSERT_EQ(ChildIds(*put.body), std::vector<ULONG>{index_ids::kFlag});
    // The ids sit one level below the body: the root has a single list child, and that child has
    // one entry per id.
    const PropVal& list = (*put.body->children)[0];
    ASSERT_EQ(ChildIds(list), (std::vector<ULONG>{index_ids::kFlagId, index_ids::kFlagId}));
    EXPECT_EQ((*list.children)[0].value.lVal, 5);
    EXPECT_EQ((*list.children)[1].value.lVal, 7);
  }
}

TEST_F(Settings, IndexFlagRemoveAndClear) {
  CComPtr<IDispatch> made;
  ASSERT_EQ(Repository()->get_IndexFlag(&made), S_OK);
  CComQIPtr<IHVIndexFlag> flag(made);
  // Removing an id that is not listed is an error with its own code, next to the one for
  // duplicates. It must not count as a change either.
  EXPECT_EQ(flag->RemoveEntry(3), static_cast<HRESULT>(0x80040411u));

  // Removing the last id still sends an empty list.
  flag->AddEntry(5);
  // Adding and then removing 5 leaves no ids, yet Update still sends. Whether there is something
  // to send depends on a change having been made, not on the list being non-empty.
  ASSERT_EQ(flag->RemoveEntry(5), S_OK);
  session->AnswerTree(Tree(index_ids::kFlagConfiguration));
  ASSERT_EQ(flag->Update(), S_OK);
  ASSERT_EQ(session->RequestCount(), 1u);
  EXPECT_EQ(ChildIds((*session->Requests()[0].body->children)[0]), std::vector<ULONG>{});

  // Cleared: nothing to send, also after a failed write left a change.
  flag->AddEntry(9);
  session->AnswerError(kServerFailure);
  EXPECT_EQ(flag->Update(), kServerFailure);
  // ClearEntry drops the ids and the pending change together, unlike RemoveEntry. The count of 2
  // below is made up of the empty list sent earlier and the failed write of 9; the last Update
  // adds nothing.
  ASSERT_EQ(flag->ClearEntry(), S_OK);
  ASSERT_EQ(flag->Update(), S_OK);
  EXPECT_EQ(session->RequestCount(), 2u);

  // A reply of another root fails the write.
  flag->AddEntry(1);
  session->AnswerTree(Tree(index_ids::kStatusInfo));
  EXPECT_EQ(flag->Update(), kHrBadResponse);
}

// ---- index status ----

TEST_F(Settings, IndexStatusTexts) {
  struct Case {
    const wchar_t* text;
    Index_Status status;
  } cases[] = {{L"indexing", INDEX_STATUS_INDEXING}, {L"PAUSED", INDEX_STATUS_UNKNOWN}, {L"1", INDEX_STATUS_PAUSED},
               {L"0", INDEX_STATUS_NORMAL},          {L"", INDEX_STATUS_UNKNOWN},      {L"down", INDEX_STATUS_DOWN}};
  // The words are matched with case, so PAUSED is unknown while the digits 0 and 1 stand for
  // normal and paused. Empty text is unknown as well and does not fall back to normal.
  for (const Case& c : cases) EXPECT_EQ(IndexStatusFromText(c.text), c.status) << c.text;
  // A number outside the known states gives a text too, so the result can be printed without a
  // check.
  EXPECT_STREQ(IndexStatusText(7), L"unknown");
  EXPECT_STREQ(IndexStatusText(INDEX_STATUS_PAUSED), L"paused");
}

TEST_F(Settings, IndexStatusReadsOnceAndSteersTheIndexer) {
  CComPtr<IDispatch> made;
  ASSERT_EQ(Repository()->get_IndexStatus(&made), S_OK);
  EXPECT_EQ(session->RequestCount(), 0u);
  CComQIPtr<IHVIndexStatus> status(made);

  // One reply serves both get_Status calls below, since the second is answered from the state
  // already read.
  session->AnswerTree(Tree(index_ids::kStatusInfo, {TextValue(index_ids::kStatus, L"indexing")}));
  Index_Status state = INDEX_STATUS_UNKNOWN;
  ASSERT_EQ(status->get_Status(&state), S_OK);
  ASSERT_EQ(status->get_Status(&state), S_OK);
  EXPECT_EQ(state, INDEX_STATUS_INDEXING);

  // This reply to a queue length request carries a status and no length. The length becomes 0
  // instead of staying at the preset -1, and the status it brings replaces the remembered one.
  session->AnswerTree(Tree(index_ids::kStatusInfo, {TextValue(index_ids::kStatus, L"paused")}));
  LONG length = -1;
  ASSERT_EQ(status->GetQueueLength(&length), S_OK);
  EXPECT_EQ(length, 0);  // no queue length in the reply
  session->AnswerTree(Tree(index_ids::kStatusInfo, {LongValue(index_ids::kQueueLength, 12)}));
  ASSERT_EQ(status->GetQueueLength(&length), S_OK);
  EXPECT_EQ(length, 12);
  // No request is sent here. The state is paused because the first queue length reply said so, and
  // the second reply, which has no status, did not wipe it.
  ASSERT_EQ(status->get_Status(&state), S_OK);
  EXPECT_EQ(state, INDEX_STATUS_PAUSED);

  // No reply is queued for these three calls, and the scripted session lets them succeed. Only the
  // requests matter: pausing and resuming post a status text, clearing the queue is a DELETE on
  // the same path.
  ASSERT_EQ(status->Pause(), S_OK);
  ASSERT_EQ(status->Resume(), S_OK);
  ASSERT_EQ(status->ClearQueue(), S_OK);
  auto requests = session->Requests();
  // The six are one status read, two queue length reads, two posts and one delete, which is why
  // the steering requests start at index 3.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(Line(requests[0]), L"GET /%2bHV/indexstatus");
  EXPECT_EQ(Line(requests[1]), L"GET /%2bHV/indexlength");
  EXPECT_EQ(Line(requests[3]), L"POST /%2bHV/indexstatus");
  EXPECT_EQ(TextOf((*requests[3].body->children)[0]), L"paused");
  EXPECT_EQ(TextOf((*requests[4].body->children)[0]), L"normal");
  EXPECT_EQ(Line(requests[5]), L"DELETE /%2bHV/indexstatus");
}

// Objects made straight through CreateInstance have no repository behind them. Two codes are told
// apart: a read of the status, flag count or stop words says the object is not identified, while
// writing flags, resetting stop words and using options says no connection is set.
TEST_F(Settings, ObjectsWithoutAConnectionRefuse) {
  CComPtr<IHVIndexStatus> status;
  ASSERT_EQ(CHVIndexStatus::CreateInstance(&status), S_OK);
  Index_Status state;
  EXPECT_EQ(status->get_Status(&state), kHrNotIdentified);
  EXPECT_EQ(status->Pause(), kHrNotIdentified);
  CComPtr<IHVIndexFlag> flag;
  ASSERT_EQ(CHVIndexFlag::CreateInstance(&flag), S_OK);
  LONG count;
  EXPECT_EQ(flag->get_Count(&count), kHrNotIdentified);
  // Adding an id works without a connection because it is purely local. It is also needed here:
  // with nothing pending, Update would have no reason to reach for the connection.
  EXPECT_EQ(flag->AddEntry(1), S_OK);
  EXPECT_EQ(flag->Update(), kHrNoConnectionSet);
  CComPtr<IHVStopwordConfiguration> words;
  ASSERT_EQ(CHVStopwordConfiguration::CreateInstance(&words), S_OK);
  EXPECT_EQ(words->get_StopwordCount(&count), kHrNotIdentified);
  EXPECT_EQ(words->ResetToDefault(), kHrNoConnectionSet);
  CComPtr<IHVDatabaseOptions> options;
  ASSERT_EQ(CHVDatabaseOptions::CreateInstance(&options), S_OK);
  EXPECT_EQ(options->get_RecycleBinDays(&count), kHrNoConnectionSet);
  EXPECT_EQ(options->put_RecycleBinDays(3), kHrNoConnectionSet);
}

// ---- stop words ----

TEST_F(Settings, StopwordsCompareWithoutCaseAndSendTheWholeList) {
  // The words keep the case in which the server sent them. The edits below use other cases on
  // purpose, so THE collides with the first word and AND removes the second.
  session->AnswerTree(Words({L"the", L"And"}));
  CComPtr<IDispatch> made;
  ASSERT_EQ(Repository()->get_StopwordConfiguration(&made), S_OK);
  CComQIPtr<IHVStopwordConfiguration> words(made);
  CComBSTR word;
  ASSERT_EQ(words->get_Stopword(1, &word), S_OK);
  EXPECT_STREQ(word, L"the");
  // Positions count from 1. With two words, 0 and 3 are the nearest values outside the range on
  // either side.
  for (LONG bad : {0, 3}) {
    CComBSTR none;
    EXPECT_EQ(words->get_Stopword(bad, &none), kHrIndexOutOfRange) << bad;
  }
  EXPECT_EQ(words->AddStopword(CComBSTR(L"THE")), static_cast<HRESULT>(0x80040412u));
  EXPECT_EQ(words->RemoveStopword(CComBSTR(L"nope")), static_cast<HRESULT>(0x80040411u));
  ASSERT_EQ(words->RemoveStopword(CComBSTR(L"AND")), S_OK);
  ASSERT_EQ(words->AddStopword(CComBSTR(L"Of")), S_OK);

  // The reply mirrors the list expected after the edits: And was removed and Of added at the end,
  // which leaves the, Of.
  session->AnswerTree(Words({L"the", L"Of"}));
  ASSERT_EQ(words->Update(), S_OK);
  // One GET and one PUT. Reading words, the refused edits and the accepted ones were all handled
  // locally.
  ASSERT_EQ(session->RequestCount(), 2u);
  ScriptedSession::Request put = session->Requests()[1];
  EXPECT_EQ(Line(put), L"PUT /%2bHV/stopword");
  EXPECT_EQ(put.body->id, stopword_ids::kConfiguration);
  const PropVal& list = (*put.body->children)[0];
  EXPECT_EQ(list.id, stopword_ids::kList);
  ASSERT_EQ(list.GetChildCount(), 2u);
  EXPECT_EQ(TextOf((*list.children)[0]), L"the");
  EXPECT_EQ(TextOf((*list.children)[1]), L"Of");
  // The list node itself is typed as an array of strings, besides having the words as children. A
  // plain nested node would not pass.
  EXPECT_EQ(list.value.vt, VT_ARRAY | VT_BSTR);

  // Nothing edited: nothing sent; cleared: an empty list.
  ASSERT_EQ(words->Update(), S_OK);
  EXPECT_EQ(session->RequestCount(), 2u);
  // Clearing counts as an edit, so Update sends a list with no words. Leaving the list out would
  // not tell the server to empty it.
  ASSERT_EQ(words->ClearStopwords(), S_OK);
  session->AnswerTree(Words({}));
  ASSERT_EQ(words->Update(), S_OK);
  EXPECT_EQ((*session->Requests()[2].body->children)[0].GetChildCount(), 0u);
}

TEST_F(Settings, StopwordEditsSurviveAFailedWriteAndGoWithAReset) {
  session->AnswerTree(Words({L"the"}));
  CComPtr<IDispatch> made;
  ASSERT_EQ(Repository()->get_StopwordConfiguration(&made), S_OK);
  CComQIPtr<IHVStopwordConfiguration> words(made);
  ASSERT_EQ(words->AddStopword(CComBSTR(L"new")), S_OK);
  session->AnswerError(kServerFailure);
  EXPECT_EQ(words->Update(), kServerFailure);
  LONG count = 0;
  words->get_StopwordCount(&count);
  // The count is the loaded word plus the pending one. Readers see edits before the server has
  // taken them, and the failed write must not roll them back.
  EXPECT_EQ(count, 2);
  CComBSTR last;
  words->get_Stopword(2, &last);
  EXPECT_STREQ(last, L"new");

  // The edit and the reset travel in one request, then the list is read.
  session->AnswerTree(Words({L"a"}));
  // The list read after the reset differs from the reply to the PUT, one word against two. The
  // count of 2 below therefore shows that the later GET has the last word.
  session->AnswerTree(Words({L"a", L"an"}));
  ASSERT_EQ(words->ResetToDefault(), S_OK);
  auto requests = session->Requests();
  // In order: the first read, the failed PUT, the PUT with list and reset, and the read that
  // follows it.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(ChildIds(*requests[2].body), (std::vector<ULONG>{stopword_ids::kList, stopword_ids::kReset}));
  EXPECT_EQ(Line(requests[3]), L"GET /%2bHV/stopword");
  words->get_StopwordCount(&count);
  EXPECT_EQ(count, 2);

  // A reply whose first child is no list leaves the words as they were.
  ASSERT_EQ(words->ClearStopwords(), S_OK);
  session->AnswerTree(Tree(stopword_ids::kConfiguration, {TextValue(10001, L"x"), Nested(stopword_ids::kList, {})}));
  ASSERT_EQ(words->Update(), S_OK);
  words->get_StopwordCount(&count);
  // Still the two words read after the reset, although an empty list had been written. The list in
  // the second place of the reply is not searched for, so nothing replaces the known words.
  EXPECT_EQ(count, 2);
}

// ---- options ----

std::shared_ptr<PropVal> OptionList(std::vector<std::pair<const wchar_t*, const wchar_t*>> options) {
  auto root = Tree(100609);
  // The children list is set even when no options are given, so the reply then has an empty list.
  root->children = std::make_shared<PropVal::List>();
  for (auto [name, value] : options) {
    // An option carries its value as the node's own value and its name as a property of that node,
    // not as a child. The parser and the requests checked below use the same form.
    PropVal o = TextValue(210109, value);
    o.AddProperty(TextValue(10001, name));
    root->AddChild(std::move(o));
  }
  return root;
}

TEST_F(Settings, OptionTextsAsNumbersAndFlags) {
  struct Case {
    const wchar_t* text;
    LONG number;
  } cases[] = {{L"12abc", 12}, {L"", 0}, {L"abc", 0}, {L"  -7", -7}, {L"+3", 3}, {L"true", 0},
               {L"99999999999", 2147483647}, {L"-99999999999", static_cast<LONG>(-2147483647 - 1)}};
  // Leading blanks and a sign are accepted and reading stops at the first character that is no
  // digit, so 12abc gives 12 and text without digits gives 0. Numbers too large are held at the
  // ends of the 32-bit range instead of wrapping.
  for (const Case& c : cases) EXPECT_EQ(OptionTextToLong(c.text), c.number) << c.text;
  // Five numbers must follow the fixed start. The same text with four is refused, as are an
  // account SID with another authority, a plain name and empty text.
  EXPECT_TRUE(IsRepositorySidString(L"S-1-9-12246189-1-2-3-4-5"));
  for (const wchar_t* other : {L"S-1-5-21-1-2-3-500", L"S-1-9-12246189-1-2-3-4", L"admin", L""})
    EXPECT_FALSE(IsRepositorySidString(other)) << other;
}

TEST_F(Settings, OptionsLoadOnceAndShowOnlyWhatTheServerTook) {
  // All three getters below are served from this one reply. Audit is given as -1 to show that a
  // value other than 1 also counts as true.
  session->AnswerTree(OptionList({{L"UseRecycleBin", L"1"}, {L"RecycleBinDays", L"2"}, {L"Audit", L"-1"}}));
  CComPtr<IDispatch> made;
  ASSERT_EQ(Repository()->get_DatabaseOptions(&made), S_OK);
  CComQIPtr<IHVDatabaseOptions> options(made);
  VARIANT_BOOL flag = VARIANT_FALSE;
  LONG days = 0;
  ASSERT_EQ(options->get_UseRecycleBin(&flag), S_OK);
  ASSERT_EQ(options->get_RecycleBinDays(&days), S_OK);
  // The same variable is filled a second time, so the check that follows is about auditing and not
  // about the recycle bin.
  ASSERT_EQ(options->get_AuditingEnabled(&flag), S_OK);
  EXPECT_EQ(flag, VARIANT_TRUE);
  EXPECT_EQ(days, 2);
  ASSERT_EQ(session->RequestCount(), 1u);
  EXPECT_EQ(Line(session->Requests()[0]), L"GET /%2bHV/dboptions");

  // Written first, cached after: a refused write keeps the old value.
  session->AnswerError(kServerFailure);
  EXPECT_EQ(options->put_RecycleBinDays(9), kServerFailure);
  ASSERT_EQ(options->get_RecycleBinDays(&days), S_OK);
  EXPECT_EQ(days, 2);
  // No reply is queued, so the session accepts the write. The new value then comes from the cache
  // without another GET, and a negative number passes through unchanged.
  ASSERT_EQ(options->put_RecycleBinDays(-5), S_OK);
  ASSERT_EQ(options->get_RecycleBinDays(&days), S_OK);
  EXPECT_EQ(days, -5);
  // 7 is neither of the two VARIANT_BOOL values. The setter must reduce it to a flag, so the text
  // sent is 1 and not 7.
  ASSERT_EQ(options->put_UseRecycleBin(static_cast<VARIANT_BOOL>(7)), S_OK);
  auto requests = session->Requests();
  // Index 0 is the load, 1 the refused write of 9, 2 the write of -5 and 3 the recycle bin flag.
  ASSERT_EQ(requests.size(), 4u);
  const ScriptedSession::Request& set = requests[3];
  EXPECT_EQ(Line(set), L"POST /%2bHV/dboptions");
  EXPECT_EQ(set.body->id, 210109u);
  EXPECT_EQ(TextOf(*set.body), L"1");
  ASSERT_EQ(set.body->GetPropertyCount(), 1u);
  EXPECT_EQ(TextOf((*set.body->properties)[0]), L"UseRecycleBin");
  EXPECT_EQ(TextOf(*requests[2].body), L"-5");

  // A name the server does not list loads again, then fails.
  session->AnswerTree(OptionList({{L"UseRecycleBin", L"1"}}));
  EXPECT_EQ(options->get_WipePasses(&days), kHrBadResponse);
  EXPECT_EQ(session->RequestCount(), 5u);
}

TEST_F(Settings, OptionPuttersCheckBeforeSending) {
  CComPtr<IDispatch> made;
  ASSERT_EQ(Repository()->get_DatabaseOptions(&made), S_OK);
  CComQIPtr<IHVDatabaseOptions> options(made);
  // The number of passes runs from 0 to 4. The values tried are both ends of the range and their
  // neighbours, and a value outside it is refused without a request.
  for (LONG bad : {-1, 5}) EXPECT_EQ(options->put_WipePasses(bad), static_cast<HRESULT>(0x80040501u)) << bad;
  for (LONG good : {0, 4}) EXPECT_EQ(options->put_WipePasses(good), S_OK) << good;
  for (const wchar_t* sent : {L"C:\\Logs", L"\\\\server\\share", L"logs\\audit", L""})
    EXPECT_EQ(options->put_AuditLog(CComBSTR(sent)), S_OK) << sent;
  // A colon is accepted only after a single leading drive letter. These have it after a longer
  // word, after a digit, or behind a device prefix. The drive path, share, relative path and empty
  // text above all pass.
  for (const wchar_t* refused : {L"abc:def", L"1:\\x", L"\\\\?\\c:\\x"})
    EXPECT_EQ(options->put_AuditLogArchiveDir(CComBSTR(refused)), static_cast<HRESULT>(0xC0041B5Cu)) << refused;
  // Two wipe counts and four log paths were sent, which makes 6. Every refused value stopped
  // before the session.
  EXPECT_EQ(session->RequestCount(), 6u);

  CComBSTR value;
  // A missing name and an empty one are both refused before anything is sent, for reading and for
  // writing alike.
  EXPECT_EQ(options->GetOptionByName(nullptr, &value), E_INVALIDARG);
  EXPECT_EQ(options->SetOptionByName(CComBSTR(L""), CComBSTR(L"x")), E_INVALIDARG);
  EXPECT_EQ(session->RequestCount(), 6u);

  // One option past the cache; a reply of another form is refused.
  auto one = std::make_shared<PropVal>(TextValue(210109, L"30"));
  one->AddProperty(TextValue(10001, L"Whatever"));
  // The name inside the reply differs from the one asked for and is still accepted, so only the
  // form is checked. The blank in the requested name goes percent-encoded in the path.
  session->AnswerTree(one);
  ASSERT_EQ(options->GetOptionByName(CComBSTR(L"Recycle Bin"), &value), S_OK);
  EXPECT_STREQ(value, L"30");
  EXPECT_EQ(Line(session->Requests()[6]), L"GET /%2bHV/dboption/Recycle%20Bin");
  // The same value without its name property is no valid option reply and must fail.
  session->AnswerTree(std::make_shared<PropVal>(TextValue(210109, L"30")));
  CComBSTR other;
  EXPECT_EQ(options->GetOptionByName(CComBSTR(L"x"), &other), kHrBadResponse);

  // Owner: nothing stored gives no object; an object without a SID is refused.
  session->AnswerTree(OptionList({{L"DefaultEntryOwner", L""}}));
  CComPtr<IDispatch> owner;
  ASSERT_EQ(options->get_DefaultEntryOwner(&owner), S_OK);
  EXPECT_FALSE(owner);
  // The repository object stands in for an object that offers no SID. Passing null is different:
  // it is a valid way to remove the owner and sends empty text.
  EXPECT_EQ(options->put_DefaultEntryOwner(repository), E_INVALIDARG);
  ASSERT_EQ(options->put_DefaultEntryOwner(nullptr), S_OK);
  EXPECT_EQ(TextOf(*session->Requests().back().body), L"");
}

// ---- SQL description, extensions ----

TEST_F(Settings, SqlDescriptionAndExtensions) {
  // The reply leaves out the user and ends with a child of an id the object does not know. The
  // absent text must read as empty and the unknown child must be passed over without an error.
  session->AnswerTree(Tree(210333, {TextValue(210334, L"srv"), TextValue(210336, L"drv"), BoolValue(210338, true), TextValue(1, L"x")}));
  CComPtr<IDispatch> made;
  ASSERT_EQ(Repository()->get_SQLDatabase(&made), S_OK);
  CComQIPtr<IHVSQLDatabase> sql(made);
  CComBSTR source, user;
  VARIANT_BOOL trusted = VARIANT_FALSE;
  sql->get_DataSource(&source);
  sql->get_UserID(&user);
  sql->get_IsTrustedAuth(&trusted);
  EXPECT_STREQ(source, L"srv");
  EXPECT_STREQ(user, L"");
  EXPECT_EQ(trusted, VARIANT_TRUE);
  EXPECT_EQ(Line(session->Requests()[0]), L"GET /%2bHV/sqldatabase");
  // The same child id now holds text where a Boolean is expected. A wrong type fails the whole
  // read instead of being converted, and no object is handed out.
  session->AnswerTree(Tree(210333, {TextValue(210338, L"true")}));
  CComPtr<IDispatch> refused;
  EXPECT_EQ(Repository()->get_SQLDatabase(&refused), kHrBadResponse);
  EXPECT_FALSE(refused);

  auto extension = [](const wchar_t* name) { return Nested(100086, {TextValue(10001, name)}); };
  // The repeated name is meant: the collection keeps duplicates and the server's order, so the
  // count is 3 and position 3 gives pdf again.
  session->AnswerTree(Tree(100332, {extension(L"pdf"), extension(L"doc"), extension(L"pdf")}));
  CComPtr<IDispatch> list;
  ASSERT_EQ(Repository()->GetAllExtensions(&list), S_OK);
  EXPECT_EQ(Line(session->Requests()[2]), L"XREPORT /%2bHV/extensions");
  CComQIPtr<IHVCollection> extensions(list);
  LONG count = 0;
  extensions->get_Count(&count);
  EXPECT_EQ(count, 3);
  CComVariant third, outside;
  ASSERT_EQ(extensions->get_Item(3, &third), S_OK);
  EXPECT_EQ(third.vt, VT_BSTR);
  EXPECT_STREQ(third.bstrVal, L"pdf");
  EXPECT_EQ(extensions->get_Item(0, &outside), kHrIndexOutOfRange);
  // One child of another kind spoils the whole listing, even though the first entry is good.
  session->AnswerTree(Tree(100332, {extension(L"pdf"), Nested(100505, {TextValue(10001, L"x")})}));
  CComPtr<IDispatch> bad;
  EXPECT_EQ(Repository()->GetAllExtensions(&bad), kHrBadResponse);
}

// ---- one object, several threads ----

TEST_F(Settings, EditsFromSeveralThreadsAreAllKept) {
  // Only the stop words read from the server when they are made; the flag object sends nothing.
  // One reply is therefore enough, and its empty list makes the final count come from the threads
  // alone.
  session->AnswerTree(Words({}));
  CComPtr<IDispatch> flagMade, wordsMade;
  ASSERT_EQ(Repository()->get_IndexFlag(&flagMade), S_OK);
  ASSERT_EQ(Repository()->get_StopwordConfiguration(&wordsMade), S_OK);
  CComQIPtr<IHVIndexFlag> flag(flagMade);
  CComQIPtr<IHVStopwordConfiguration> words(wordsMade);
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while earlier threads
    // run. The objects are shared by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread has its own block of 50 numbers, such as 50 to 99 for thread 1. No two
        // threads add the same entry, so no addition is refused as a duplicate and a missing one
        // can only be a lost edit.
        flag->AddEntry(t * kEach + i);
        words->AddStopword(CComBSTR(std::to_wstring(t * kEach + i).c_str()));
        // Reading between the edits makes readers and writers overlap on the same list.
        LONG ignored = 0;
        words->get_StopwordCount(&ignored);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  LONG flags = 0, count = 0;
  flag->get_Count(&flags);
  words->get_StopwordCount(&count);
  // Four threads with 50 additions each give 200. The counts are read after the join, so no edit
  // is still under way.
  EXPECT_EQ(flags, kThreads * kEach);
  EXPECT_EQ(count, kThreads * kEach);
}

}  // namespace
}  // namespace repoclient::testing
