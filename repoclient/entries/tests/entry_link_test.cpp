// Entry links against the scripted session: the creation and removal
// requests, the read (a GET with a body naming the link), note changes,
// and the rows of a document's link listing.
#include <gtest/gtest.h>

#include "entries/entry_link.h"
#include "entries/link_type.h"
#include "entry_test_support.h"

namespace repoclient::testing {
namespace {

PropVal LinkTypeRow(LONG id) {
  PropVal row(kIdLinkType, kKindElement);
  row.AddChild(I4(kIdObjectId, id));
  return row;
}

// The read's reply: the link with its note.
hv::test::ScriptedSession::Answer LinkRead(const wchar_t* note) {
  hv::test::ScriptedSession::Answer answer;
  answer.tree = std::make_shared<PropVal>(kIdEntryLink, kKindElement);
  answer.tree->AddChild(Text(kIdLinkComment, note));
  return answer;
}

// The one child `id` of a request body element (null when absent).
const PropVal* ChildOf(const PropVal& element, ULONG id) {
  // Children are searched before properties, so a test need not know in which of the two lists a
  // request puts a value. The pointer aims into the element and holds only as long as that element
  // does.
  size_t at = 0;
  if (element.FindChild(id, &at)) return &(*element.children)[at];
  if (element.FindProperty(id, &at)) return &(*element.properties)[at];
  return nullptr;
}

// Gives each test a source document with id 11, a target with id 12 and a link type with id 3,
// without sending a request. The tests recognise the three by these numbers in bodies and
// addresses.
class EntryLinkTest : public EntryTest {
 protected:
  EntryLinkTest() {
    source_ = Existing(L"\\F\\Source", ENTRY_TYPE_DOCUMENT, 11);
    target_ = Existing(L"\\F\\Target", ENTRY_TYPE_DOCUMENT, 12);
    type_ = CHVLinkType::CreateForDispatch(connection_, LinkTypeRow(3));
  }
  CComQIPtr<IHVEntryLink> NewLink() { return CComQIPtr<IHVEntryLink>(Fresh<CHVEntryLink>()); }

  CComPtr<IDispatch> source_, target_, type_;
};

// A note that was never set and a note set to the empty text give the same request: the body has
// no note element at all.
TEST_F(EntryLinkTest, CreateSendsTheLinkAndItsNote) {
  struct Case {
    const wchar_t* note;
    bool sendsNote;
  } cases[] = {{L"see also", true}, {L"", false}, {nullptr, false}};
  for (const Case& c : cases) {
    CComQIPtr<IHVEntryLink> link = NewLink();
    if (c.note != nullptr) {
      ASSERT_EQ(S_OK, link->put_Notes(CComBSTR(c.note)));
    }
    // An empty answer is enough for success, since the creation needs nothing back from the
    // server.
    session_->AddAnswer({});
    ASSERT_EQ(S_OK, link->Create(source_, target_, type_));
    auto request = session_->Requests().back();
    EXPECT_EQ(L"XLINK", request.verb);
    // The creation goes to the path of the source; the later requests for the link name the source
    // by its id, 11.
    EXPECT_EQ(L"/F/Source", request.target);
    EXPECT_EQ(L"F", HeaderText(request, kHeaderOverwrite));
    ASSERT_TRUE(request.body);
    ASSERT_EQ(kIdLinkOperations, request.body->id);
    const PropVal* add = ChildOf(*request.body, kIdLinkAdd);
    ASSERT_NE(nullptr, add);
    EXPECT_EQ(3, ChildOf(*add, kIdLinkTypeId)->value.lVal);
    EXPECT_EQ(12, ChildOf(*add, kIdLinkTo)->value.lVal);
    const PropVal* note = ChildOf(*add, kIdLinkComment);
    EXPECT_EQ(c.sendsNote, note != nullptr);
    if (note != nullptr) {
      EXPECT_STREQ(c.note, note->value.bstrVal);
    }
    // Made once only.
    const size_t sent = session_->RequestCount();
    // Refused from the state of the object, before the arguments lead to a request.
    EXPECT_EQ(kHrAlreadyExists, link->Create(source_, target_, type_));
    EXPECT_EQ(sent, session_->RequestCount());
  }
}

TEST_F(EntryLinkTest, UnsuitableArgumentsAndAnUnidentifiedLink) {
  CComQIPtr<IHVEntryLink> link = NewLink();
  EXPECT_EQ(E_INVALIDARG, link->Create(source_, target_, nullptr));
  // A link type is passed as IDispatch just like an entry, so only a look at the object behind the
  // pointer can refuse it as a target.
  EXPECT_EQ(E_INVALIDARG, link->Create(source_, type_, type_));
  EXPECT_EQ(0u, session_->RequestCount());
  CComPtr<IDispatch> out;
  EXPECT_EQ(kHrNotIdentified, link->get_Source(&out));
  EXPECT_EQ(kHrNotIdentified, link->get_LinkType(&out));
  EXPECT_EQ(kHrNotIdentified, link->Delete());
  EXPECT_EQ(E_NOTIMPL, link->get_SourceAsListing(nullptr, &out));
  // The answer is the same with a listing argument of null and with a real object.
  EXPECT_EQ(E_NOTIMPL, link->get_TargetAsListing(source_, &out));
  EXPECT_EQ(0u, session_->RequestCount());
}

// One link goes through reading, changing and removal. Each step builds on the state the last one
// left, so the steps and their queued answers must keep this order.
TEST_F(EntryLinkTest, DeleteReadAndNoteChanges) {
  CComQIPtr<IHVEntryLink> link = NewLink();
  session_->AddAnswer({});
  ASSERT_EQ(S_OK, link->Create(source_, target_, type_));

  // The note is read from the source's resource with a body naming the link.
  session_->AddAnswer(LinkRead(L"stored"));
  CComBSTR note;
  // The link was created without a note, and the getter still asks the server instead of answering
  // with an empty text.
  ASSERT_EQ(S_OK, link->get_Notes(&note));
  EXPECT_STREQ(L"stored", note);
  auto read = session_->Requests().back();
  EXPECT_EQ(L"GET", read.verb);
  EXPECT_EQ(L"/%2bHV/entry/11?notes=1", read.target);
  ASSERT_TRUE(read.body);
  EXPECT_EQ(kIdEntryLink, read.body->id);
  // The address names only the source, so the link type and the target in the body are what pick
  // one link among those of the source.
  EXPECT_EQ(3, ChildOf(*read.body, kIdLinkTypeId)->value.lVal);
  EXPECT_EQ(12, ChildOf(*read.body, kIdLinkTo)->value.lVal);

  // No change: nothing sent.
  size_t sent = session_->RequestCount();
  // Having read the note does not count as a change to it.
  ASSERT_EQ(S_OK, link->Update());
  EXPECT_EQ(sent, session_->RequestCount());
  ASSERT_EQ(S_OK, link->put_Notes(CComBSTR(L"changed")));
  session_->AddAnswer({});
  ASSERT_EQ(S_OK, link->Update());
  auto put = session_->Requests().back();
  EXPECT_EQ(L"PUT", put.verb);
  EXPECT_EQ(L"/%2bHV/entry/11?notes=1", put.target);
  ASSERT_TRUE(put.body);
  EXPECT_STREQ(L"changed", ChildOf(*put.body, kIdLinkComment)->value.bstrVal);
  EXPECT_EQ(12, ChildOf(*put.body, kIdLinkTo)->value.lVal);

  // Removal; the object stays as it was, so it can be sent again.
  for (int i = 0; i < 2; ++i) {
    session_->AddAnswer({});
    ASSERT_EQ(S_OK, link->Delete());
    auto removal = session_->Requests().back();
    EXPECT_EQ(L"XLINK", removal.verb);
    EXPECT_EQ(L"/%2bHV/entry/11", removal.target);
    const PropVal* remove = ChildOf(*removal.body, kIdLinkRemove);
    ASSERT_NE(nullptr, remove);
    EXPECT_EQ(12, ChildOf(*remove, kIdLinkTo)->value.lVal);
    // The note plays no part in naming the link to remove.
    EXPECT_EQ(nullptr, ChildOf(*remove, kIdLinkComment));
  }
  // The failure comes inside a multistatus reply, and Delete must return the code found there.
  session_->AnswerMultiStatusFailure(static_cast<HRESULT>(0xC0042329u));
  EXPECT_EQ(static_cast<HRESULT>(0xC0042329u), link->Delete());
}

// The three rows name their source by id 11, by address, and by an id of 0, which counts as no
// source. All three are counted; the last one fails when its item is read, before a request.
TEST_F(EntryLinkTest, TheRowsOfADocumentsLinks) {
  hv::test::ScriptedSession::Answer listing;
  listing.tree = std::make_shared<PropVal>(kIdCol, kKindList);
  PropVal byId(kIdEntry, kKindElement);
  byId.AddChild(I4(kIdObjectId, 11));
  byId.AddChild(I4(kIdLinkTo, 12));
  byId.AddChild(I4(kIdLinkTypeId, 3));
  PropVal byPath(kIdEntry, kKindElement);
  byPath.AddChild(PropVal(kIdHrefProp, HttpUrlHvso(L"/F/Other")));
  byPath.AddChild(I4(kIdLinkTo, 12));
  byPath.AddChild(I4(kIdLinkTypeId, 3));
  PropVal noSource(kIdEntry, kKindElement);
  noSource.AddChild(I4(kIdObjectId, 0));
  noSource.AddChild(I4(kIdLinkTo, 12));
  noSource.AddChild(I4(kIdLinkTypeId, 3));
  listing.tree->AddChild(byId);
  listing.tree->AddChild(byPath);
  listing.tree->AddChild(noSource);
  session_->AddAnswer(listing);
  CComQIPtr<IHVDocument> document(source_);
  CComPtr<IDispatch> object;
  ASSERT_EQ(S_OK, document->FindLinks(&object));
  // The %2c is an escaped comma: the query asks for links in both directions, src and dest.
  EXPECT_EQ(L"/F/Source?links=src%2cdest", session_->Requests().back().target);
  EXPECT_EQ(L"GET", session_->Requests().back().verb);
  CComQIPtr<IHVCollection> links(object);
  LONG count = 0;
  links->get_Count(&count);
  EXPECT_EQ(3, count);

  // Taking an item reads the link at once, so an answer must be queued before get_Item and not
  // before the first getter.
  session_->AddAnswer(LinkRead(L"first"));
  CComVariant first;
  ASSERT_EQ(S_OK, links->get_Item(1, &first));
  EXPECT_EQ(L"/%2bHV/entry/11?notes=1", session_->Requests().back().target);

  // A row that names its source by address: read there; not identified.
  session_->AddAnswer(LinkRead(L"second"));
  CComVariant second;
  ASSERT_EQ(S_OK, links->get_Item(2, &second));
  EXPECT_EQ(L"/F/Other?notes=1", session_->Requests().back().target);
  CComQIPtr<IHVEntryLink> byAddress(second.pdispVal);
  CComBSTR note;
  // No answer is queued here: the note came with the read that get_Item made.
  ASSERT_EQ(S_OK, byAddress->get_Notes(&note));
  EXPECT_STREQ(L"second", note);
  CComPtr<IDispatch> out;
  // An address is enough to read the link, but the row gave no source id, so the link still counts
  // as not identified.
  EXPECT_EQ(kHrNotIdentified, byAddress->get_Source(&out));

  const size_t sent = session_->RequestCount();
  CComVariant third;
  EXPECT_EQ(kHrBadResponse, links->get_Item(3, &third));
  EXPECT_EQ(sent, session_->RequestCount());

  // A listing that is no collection.
  session_->AddAnswer(LinkRead(L"x"));
  CComPtr<IDispatch> none;
  EXPECT_EQ(kHrBadResponse, document->FindLinks(&none));
}

}  // namespace
}  // namespace repoclient::testing
