// A page's annotations against the scripted session: the lists the reply
// fills, the members that count, fetch, find, add and remove, the update's
// requests and what a failed update keeps, the protection of stored
// annotations, the factories and bitmap files, and the document's listing.
#include <fstream>

#include "content/annotation.h"
#include "content/annotation_listing.h"
#include "content/page.h"
#include "annotation_test_support.h"
#include "content_test_support.h"
#include "hvtesting/temp_dir.h"
#include "wire/annotation_wire.h"

namespace repoclient::content::testing {
namespace {

using namespace wireformat::annid;
namespace ann = wireformat::ann;
using wireformat::DefaultAnnotation;

// The reply lists 30, 10, 11, 12. The page sorts by kind and keeps the order of the reply within a
// kind, which gives 10, 12, 11, 30 when walking over all kinds.
TEST_F(AnnotationsTest, TheReplyFillsTheListsByKindInTheWalkOrder) {
  CComQIPtr<IHVPage> page = Page(PageWith({
      AnnotationReplyElement(Stored(ann::kStamp, 30)),
      AnnotationReplyElement(Stored(ann::kHighlight, 10)),
      AnnotationReplyElement(Stored(ann::kBlackout, 11)),
      AnnotationReplyElement(Stored(ann::kHighlight, 12)),
  }));
  // As a filter kUnknown stands for all kinds together: two highlights, one blackout and one
  // stamp.
  EXPECT_EQ(Count(page, ann::kUnknown), 4);
  EXPECT_EQ(Count(page, ann::kHighlight), 2);
  EXPECT_EQ(Count(page, ann::kBlackout), 1);
  EXPECT_EQ(Count(page, ann::kStrikeout), 0);
  // Over all kinds: highlights, then blackouts, ..., stamps last.
  std::vector<LONG> ids;
  for (LONG i = 1; i <= 4; ++i) {
    LONG id = 0;
    At(page, ann::kUnknown, i)->get_ID(&id);
    ids.push_back(id);
  }
  EXPECT_EQ(ids, (std::vector<LONG>{10, 12, 11, 30}));
  CComPtr<IDispatch> none;
  // Indexes run from 1 to the count. With four annotations 5 and 0 are refused, and so is 3 among
  // the two highlights.
  EXPECT_EQ(kHrIndexOutOfRange, page->get_Annotation(ANN_UNKNOWN, 5, &none));
  EXPECT_EQ(kHrIndexOutOfRange, page->get_Annotation(ANN_UNKNOWN, 0, &none));
  EXPECT_EQ(kHrIndexOutOfRange, page->get_Annotation(ANN_HIGHLIGHT, 3, &none));
  // Numbers that are no usable kind are refused by counting, fetching and adding alike, and not
  // answered with an empty list.
  for (LONG bad : {1L, 3L, 19L, -1L}) {
    LONG n = 0;
    EXPECT_EQ(kHrUnknownAnnotationType, page->get_AnnotationCount(static_cast<Annotation_Type>(bad), &n)) << bad;
    EXPECT_EQ(kHrUnknownAnnotationType, page->get_Annotation(static_cast<Annotation_Type>(bad), 1, &none));
    EXPECT_EQ(kHrUnknownAnnotationType, page->AddAnnotation(static_cast<Annotation_Type>(bad), &none));
  }
  // The value for all kinds is good for counting and fetching, but a new annotation needs a kind
  // of its own.
  EXPECT_EQ(kHrUnknownAnnotationType, page->AddAnnotation(ANN_UNKNOWN, &none));
  // Found by id; an id nobody has or not above 0 is not.
  CComPtr<IDispatch> found;
  // The lookup goes by id over all lists; 11 is the blackout, not the eleventh entry.
  EXPECT_EQ(S_OK, page->GetAnnotationByID(11, &found));
  Annotation_Type type{};
  CComQIPtr<IHVAnnotation>(found)->get_Type(&type);
  EXPECT_EQ(type, ANN_BLACKOUT);
  EXPECT_EQ(kHrAnnotationNotFound, page->GetAnnotationByID(99, &none));
  EXPECT_EQ(kHrIndexOutOfRange, page->GetAnnotationByID(0, &none));
  // Common values as the reply gave them.
  CComBSTR sid;
  At(page, ann::kStamp, 1)->get_CreatorSID(&sid);
  EXPECT_STREQ(sid, L"S-1-5-21-10-20-30-1000");
  LONG pageNum = 0;
  At(page, ann::kStamp, 1)->get_PageNum(&pageNum);
  EXPECT_EQ(pageNum, 1);
  // The member is not implemented, and calling it must leave the four annotations in place.
  EXPECT_EQ(E_NOTIMPL, page->DeleteAll());
  EXPECT_EQ(Count(page, ann::kUnknown), 4);
}

TEST_F(AnnotationsTest, AKindWithoutAClassIsPassedOverAndTheRestRead) {
  // The skipped element carries nothing but its kind: before, its missing
  // common values failed the whole read and dropped what followed.
  CComQIPtr<IHVPage> page = Page(PageWith({
      AnnotationReplyElement(Stored(ann::kHighlight, 1)),
      OnlyType(3),
      AnnotationReplyElement(Stored(ann::kLine, 2)),
      OnlyType(7),
  }));
  // The highlight before the first skipped element and the line after it are both there.
  EXPECT_EQ(Count(page, ann::kUnknown), 2);
  EXPECT_EQ(Count(page, ann::kLine), 1);
}

TEST_F(AnnotationsTest, ABadKindStopsTheReadKeepingWhatCameBefore) {
  // Built as a valid element and then spoilt in its first property, so the kind is the one thing
  // wrong with it. Unlike 3 and 7 in the test above, 18 is not passed over but fails the load.
  PropVal bad = AnnotationReplyElement(Stored(ann::kHighlight, 2));
  (*bad.properties)[0].value.lVal = 18;  // HV:anntype
  CComQIPtr<IHVPage> page = Page(PageWith({AnnotationReplyElement(Stored(ann::kHighlight, 1)), bad,
                                           AnnotationReplyElement(Stored(ann::kHighlight, 3))}));
  LONG n = 0;
  EXPECT_EQ(kHrBadResponse, page->get_AnnotationCount(ANN_UNKNOWN, &n));
  // The load is tried again by the next call.
  session_->AnswerTree(std::make_shared<PropVal>(PageWith({AnnotationReplyElement(Stored(ann::kLine, 9))})));
  // One is the line of the second reply. The highlight that was read before the failure is not
  // counted on top of it.
  EXPECT_EQ(Count(page, ann::kUnknown), 1);
}

// A text that does not convert to a SID makes the setter throw kHrBadResponse. The cases cover a
// missing remainder, a wrong first letter, a part that is no number and a revision other than 1.
TEST_F(AnnotationsTest, SidTextsAreCheckedByTheSystemsConversion) {
  const struct {
    const wchar_t* sid;
    bool accepted;
  } cases[] = {
      {L"S-1-5-21-1-2-3-500", true}, {L"S-1-15-21-1-2", true},  {L"S-1-123456-1", true},
      {L"S-1-", false},              {L"X-1-5-21", false},      {L"S-1-5-zz", false},
      {L"S-2-5-21", false},
  };
  for (const auto& c : cases) {
    // A fresh annotation for each text, so that an accepted SID cannot linger and stand in for the
    // next one.
    MadeAnnotation a = CreateAnnotation(Stored(ann::kHighlight, 1));
    bool accepted = true;
    try {
      a.impl->SetCommonAnnotationValues(std::nullopt, false, nullptr, 0, 0, c.sid, L"", false);
    } catch (HRESULT hr) {
      EXPECT_EQ(hr, kHrBadResponse) << c.sid;
      accepted = false;
    }
    EXPECT_EQ(accepted, c.accepted) << c.sid;
    if (accepted) {
      // The text is kept as it was given, not rewritten into another form.
      EXPECT_EQ(a.impl->Values().creatorSid.value_or(L""), c.sid);
    }
  }
}

// Protection counts when the annotation is stored, that is, has an id other than 0, and is marked
// protected. It then refuses changes unless the user is known to be entitled; creator and owner
// both empty is no exception.
TEST_F(AnnotationsTest, AProtectedAnnotationWithoutKnownSidsRefusesChanges) {
  // The scripted session's user has no SID that matches anybody.
  const struct {
    const wchar_t* creator;
    const wchar_t* owner;
    bool isProtected;
    LONG id;
    bool allowed;
  } cases[] = {
      {L"", L"", true, 5, false},                       // nobody is known: refused (was let through)
      {L"S-1-5-21-1-2-3-4", L"", true, 5, false},       // another user's
      {L"", L"S-1-5-21-1-2-3-9", true, 5, false},
      {L"S-1-5-21-1-2-3-4", L"S-1-5-21-1-2-3-9", false, 5, true},  // not protected
      {L"", L"", true, 0, true},                        // not stored yet
  };
  for (const auto& c : cases) {
    MadeAnnotation a = CreateAnnotation(Stored(ann::kHighlight, c.id));
    a.impl->SetId(c.id);
    SetAnnotationConnection(*a.impl, nullptr, nullptr, session_);
    // Sets the protection together with the SIDs, after the annotation has been made unprotected,
    // and so puts it into the state the members below are tested against.
    a.impl->SetCommonAnnotationValues(std::nullopt, false, nullptr, 0, 0, c.creator, c.owner, c.isProtected);
    CComQIPtr<IHVAnnotation> i(a.object);
    const HRESULT expected = c.allowed ? S_OK : kHrProtectedAnnotation;
    EXPECT_EQ(expected, i->put_Comment(CComBSTR(L"x"))) << c.creator << "/" << c.owner;
    EXPECT_EQ(expected, i->put_IsPrivate(VARIANT_TRUE));
    // Lifting the protection is itself a change, so someone who is kept out cannot first switch it
    // off and then edit.
    EXPECT_EQ(expected, i->put_Protected(VARIANT_FALSE));
    // The geometry of an annotation the user may not change is locked too.
    AnnotationRecord moved = a.impl->Values();
    moved.rects = {{2, 2, 9, 9}};
    // SetKindValues reports a refusal by throwing the HRESULT, where the interface members above
    // return it.
    bool refused = false;
    try {
      Generic(a.object)->SetKindValues(moved);
    } catch (HRESULT hr) {
      refused = hr == kHrProtectedAnnotation;
    }
    EXPECT_EQ(refused, !c.allowed);
  }
}

// A new annotation is known by a temporary id until the creation reply pairs that with its real
// one. The numbers 1, 2, 3 follow the order of adding, while the request lists the annotations in
// walk order.
TEST_F(AnnotationsTest, AddedAnnotationsGetTemporaryIdsAndTheCreationReplyTheirIds) {
  CComQIPtr<IHVPage> page = Page(PageWith({AnnotationReplyElement(Stored(ann::kHighlight, 40))}));
  CComPtr<IDispatch> a, b, c;
  ASSERT_EQ(S_OK, page->AddAnnotation(ANN_STAMP, &a));
  ASSERT_EQ(S_OK, page->AddAnnotation(ANN_BLACKOUT, &b));
  ASSERT_EQ(S_OK, page->AddAnnotation(ANN_STICKYNOTE, &c));
  EXPECT_EQ(AnnotationImplOf(a)->tempId(), 1);
  EXPECT_EQ(AnnotationImplOf(b)->tempId(), 2);
  EXPECT_EQ(AnnotationImplOf(c)->tempId(), 3);
  // New annotations count at once, before any update; the stored highlight is still the only one
  // of its kind.
  EXPECT_EQ(Count(page, ann::kBlackout), 1);
  EXPECT_EQ(Count(page, ann::kHighlight), 1);
  // New: ID 0, no dates, no creator, found by no id.
  LONG id = -1;
  // Id and date start with values other than the expected 0, so the checks below show that the
  // members wrote them.
  DATE created = 1;
  CComBSTR sid, name, comment;
  CComQIPtr<IHVAnnotation> note(c);
  note->get_ID(&id);
  note->get_Created(&created);
  note->get_CreatorSID(&sid);
  note->get_CreatorName(&name);
  note->get_Comment(&comment);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(created, 0.0);
  // A value that is absent comes back as a null string, as creator and comment do here, while the
  // name is an empty string that exists.
  EXPECT_FALSE(sid);
  EXPECT_STREQ(name, L"");
  EXPECT_FALSE(comment);
  // A sticky note starts with a text that is present but empty; the text box in the factory test
  // starts with none.
  EXPECT_EQ(Generic(c)->Values().text, std::optional<std::wstring>(L""));

  // One creation with the three in walk order (blackout, sticky note, stamp).
  const size_t before = session_->RequestCount();
  // Ids are matched by temporary id and not by the order of adding: 2 is the blackout and gets 71,
  // 3 the note with 72, 1 the stamp with 73.
  session_->AnswerTree(CreationReply({{2, 71}, {3, 72}, {1, 73}}));
  ASSERT_EQ(S_OK, page->Update());
  auto sent = Since(before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].verb, L"POST");
  EXPECT_EQ(sent[0].target, L"/Doc?op=createann&pgid=p1");
  // The token comes from the lock the fixture put on the document.
  EXPECT_EQ(HeaderText(sent[0], kHeaderIf), L"(<tok>)");
  ASSERT_TRUE(sent[0].body);
  ASSERT_EQ(sent[0].body->GetChildCount(), 3u);
  std::vector<int32_t> types;
  // Reads the sent elements back in the request form to learn their kinds in the order they were
  // sent.
  for (const PropVal& e : *sent[0].body->children) {
    AnnotationRecord r;
    ReadAnnotation(e, wireformat::AnnotationForm::kRequest, r);
    types.push_back(r.type);
  }
  EXPECT_EQ(types, (std::vector<int32_t>{ann::kBlackout, ann::kStickyNote, ann::kStamp}));
  EXPECT_EQ(AnnotationImplOf(a)->id(), 73);
  EXPECT_EQ(AnnotationImplOf(b)->id(), 71);
  EXPECT_EQ(AnnotationImplOf(c)->id(), 72);
  // Nothing left: a second update sends nothing.
  EXPECT_FALSE(static_cast<CHVPage*>(page.p)->HasPendingChanges());
  ASSERT_EQ(S_OK, page->Update());
  EXPECT_EQ(Since(before).size(), 1u);
}

TEST_F(AnnotationsTest, ACreationReplyOfAnotherSizeKeepsTheNewAnnotationsForTheNextUpdate) {
  CComQIPtr<IHVPage> page = Page(PageWith({}));
  CComPtr<IDispatch> a, b;
  page->AddAnnotation(ANN_LINE, &a);
  page->AddAnnotation(ANN_LINE, &b);
  session_->AnswerTree(CreationReply({{1, 5}}));
  EXPECT_EQ(kHrBadResponse, page->Update());
  // The reply does name temporary id 1, yet this line stays without an id too: nothing is taken
  // over from a reply whose size does not match.
  EXPECT_EQ(AnnotationImplOf(a)->id(), 0);
  EXPECT_EQ(AnnotationImplOf(b)->id(), 0);
  const size_t before = session_->RequestCount();
  // The result of this update does not matter. The error merely answers the request, so that its
  // body can be looked at, and leaves both lines pending for the next step.
  session_->AnswerError(kHrBadResponse);
  page->Update();
  auto sent = Since(before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body->GetChildCount(), 2u);
  // A reply naming a temporary id nobody has.
  session_->AnswerTree(CreationReply({{9, 5}, {1, 6}}));
  // Two entries for two annotations, so the size is right this time; the update fails because 9
  // belongs to none of them.
  EXPECT_EQ(kHrBadResponse, page->Update());
}

// Whatever the order of the calls, the update sends deletions first, then one request with the
// changes, then one with the new annotations.
TEST_F(AnnotationsTest, RemovalsChangesAndCreationsGoInThatOrder) {
  CComQIPtr<IHVPage> page = Page(PageWith({AnnotationReplyElement(Stored(ann::kHighlight, 12)),
                                           AnnotationReplyElement(Stored(ann::kHighlight, 7)),
                                           AnnotationReplyElement(Stored(ann::kRectangle, 20))}));
  // Both are fetched before anything is removed, as a removal shifts the indexes of those behind
  // it. Within the kind the reply's order holds, so index 1 is 12 and index 2 is 7.
  CComQIPtr<IHVAnnotation> twelve = At(page, ann::kHighlight, 1), seven = At(page, ann::kHighlight, 2);
  ASSERT_EQ(S_OK, page->RemoveAnnotation(twelve));
  ASSERT_EQ(S_OK, page->RemoveAnnotation(seven));
  EXPECT_EQ(S_OK, page->RemoveAnnotation(seven)) << "a second time: nothing";
  CComPtr<IDispatch> added;
  page->AddAnnotation(ANN_UNDERLINE, &added);
  CComPtr<IDispatch> dropped;
  page->AddAnnotation(ANN_UNDERLINE, &dropped);
  EXPECT_EQ(S_OK, page->RemoveAnnotation(dropped)) << "never stored: nothing to delete";
  ASSERT_EQ(S_OK, At(page, ann::kRectangle, 1)->put_Comment(CComBSTR(L"changed")));
  EXPECT_EQ(E_INVALIDARG, page->RemoveAnnotation(nullptr));
  // The document is a valid object but no annotation, and is refused like a null pointer.
  EXPECT_EQ(E_INVALIDARG, page->RemoveAnnotation(doc_));

  const size_t before = session_->RequestCount();
  // One answer for each request in the order they are sent: two deletions, the changes, the
  // creation.
  session_->AddAnswer({});
  session_->AddAnswer({});
  session_->AddAnswer({});
  session_->AnswerTree(CreationReply({{1, 50}}));
  ASSERT_EQ(S_OK, page->Update());
  auto sent = Since(before);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].verb, L"DELETE");
  // 12 was removed first, but the deletions go out by ascending id, one request for each.
  EXPECT_EQ(sent[0].target, L"/Doc?ann=7&l=0&pgid=p1");
  EXPECT_EQ(sent[1].target, L"/Doc?ann=12&l=0&pgid=p1");
  EXPECT_EQ(sent[2].verb, L"PUT");
  // Changes share a single PUT whose body lists the changed annotations; the ids are in the
  // elements and not in the address.
  EXPECT_EQ(sent[2].target, L"/Doc?ann=mult&l=0&pgid=p1");
  ASSERT_TRUE(sent[2].body);
  EXPECT_EQ(sent[2].body->id, kAnnotations);
  ASSERT_EQ(sent[2].body->GetChildCount(), 1u);
  AnnotationRecord changed;
  ReadAnnotation((*sent[2].body->children)[0], wireformat::AnnotationForm::kRequest, changed);
  EXPECT_EQ(changed.id, 20);
  EXPECT_EQ(changed.comment, std::optional<std::wstring>(L"changed"));
  EXPECT_EQ(sent[3].verb, L"POST");
  // Two underlines were added and one was taken back before the update, so a single element is
  // left.
  EXPECT_EQ(sent[3].body->GetChildCount(), 1u);
  ASSERT_EQ(S_OK, page->Update());
  EXPECT_EQ(Since(before).size(), 4u) << "nothing left to send";
}

// A change stays pending until a request carrying it has succeeded. The same annotation is never
// listed twice, and the values sent are those it has at the time of the update.
TEST_F(AnnotationsTest, AFailedUpdateKeepsItsChangesForTheNextOne) {
  CComQIPtr<IHVPage> page = Page(PageWith({AnnotationReplyElement(Stored(ann::kRectangle, 20)),
                                           AnnotationReplyElement(Stored(ann::kLine, 21))}));
  ASSERT_EQ(S_OK, At(page, ann::kRectangle, 1)->put_Comment(CComBSTR(L"first")));
  session_->AnswerError(Hr(0xC0042336u));  // the change refused
  EXPECT_NE(S_OK, page->Update());
  // Nothing changed since: the change is sent again (it was lost before).
  size_t before = session_->RequestCount();
  session_->AddAnswer({});
  ASSERT_EQ(S_OK, page->Update());
  auto sent = Since(before);
  // One request with one element: the untouched line is not sent along.
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].body->GetChildCount(), 1u);
  AnnotationRecord r;
  ReadAnnotation((*sent[0].body->children)[0], wireformat::AnnotationForm::kRequest, r);
  EXPECT_EQ(r.comment, std::optional<std::wstring>(L"first"));

  // A failure, then a further change of the same annotation and one of
  // another: one element each, the newer values.
  At(page, ann::kRectangle, 1)->put_Comment(CComBSTR(L"second"));
  session_->AnswerError(Hr(0xC0042336u));
  EXPECT_NE(S_OK, page->Update());
  At(page, ann::kRectangle, 1)->put_Comment(CComBSTR(L"third"));
  At(page, ann::kLine, 1)->put_IsPrivate(VARIANT_TRUE);
  before = session_->RequestCount();
  session_->AddAnswer({});
  ASSERT_EQ(S_OK, page->Update());
  sent = Since(before);
  ASSERT_EQ(sent.size(), 1u);
  // The rectangle's failed change and its newer one make one element, the line's change the other.
  ASSERT_EQ(sent[0].body->GetChildCount(), 2u);
  // Collected by id, so the test does not depend on the order of the two elements.
  std::map<int32_t, AnnotationRecord> byId;
  for (const PropVal& e : *sent[0].body->children) {
    AnnotationRecord x;
    ReadAnnotation(e, wireformat::AnnotationForm::kRequest, x);
    byId[x.id] = x;
  }
  EXPECT_EQ(byId[20].comment, std::optional<std::wstring>(L"third"));
  EXPECT_TRUE(byId[21].isPrivate);

  // A refused deletion is tried again too.
  ASSERT_EQ(S_OK, page->RemoveAnnotation(At(page, ann::kLine, 1)));
  session_->AnswerError(Hr(0xC0042336u));
  EXPECT_NE(S_OK, page->Update());
  before = session_->RequestCount();
  session_->AddAnswer({});
  ASSERT_EQ(S_OK, page->Update());
  sent = Since(before);
  // The earlier changes were accepted by the last successful update, so the deletion is the one
  // thing left to send.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].verb, L"DELETE");
}

TEST_F(AnnotationsTest, AnInvalidAnnotationStopsTheUpdateBeforeAnythingIsSent) {
  CComQIPtr<IHVPage> page = Page(PageWith({AnnotationReplyElement(Stored(ann::kHighlight, 3))}));
  // A valid change that is waiting when the new annotation fails its check. Changes are sent
  // before creations, so without a check up front this one would already be out.
  At(page, ann::kHighlight, 1)->put_Comment(CComBSTR(L"kept"));
  CComPtr<IDispatch> added;
  page->AddAnnotation(ANN_HIGHLIGHT, &added);
  AnnotationRecord bad = Generic(added)->Values();
  // Left and top lie at 5, right and bottom at 1, which turns the rectangle inside out.
  bad.rects = {{5, 5, 1, 1}};
  Generic(added)->SetKindValues(bad);
  const size_t before = session_->RequestCount();
  EXPECT_EQ(kHrInvalidRectangle, page->Update());
  bad.rects = {{1, 1, 5, 5}};
  // The rectangle is good again, but the text range now runs backwards from 9 to 2, which has an
  // error code of its own.
  bad.start = 9;
  bad.end = 2;
  Generic(added)->SetKindValues(bad);
  EXPECT_EQ(kHrInvalidTextPosition, page->Update());
  // Neither of the two attempts sent anything, not even the valid comment change.
  EXPECT_EQ(Since(before).size(), 0u);
  // The range 9 to 12 is in order, so the same annotation now passes and the update goes through.
  bad.end = 12;
  Generic(added)->SetKindValues(bad);
  session_->AddAnswer({});
  session_->AnswerTree(CreationReply({{1, 8}}));
  ASSERT_EQ(S_OK, page->Update());
  auto sent = Since(before);
  ASSERT_EQ(sent.size(), 2u) << "the kept change and the creation";
}

TEST_F(AnnotationsTest, FactoriesTakeOnlyTheirKindsAndGiveTheirDefaults) {
  for (int32_t bad : {1, 3, 5, 7, 18, -1}) {
    // The factory throws an HRESULT for a number it has no class for, where AddAnnotation returns
    // an error code.
    EXPECT_THROW(CreateDefaultAnnotation(bad, 1), HRESULT) << bad;
  }
  MadeAnnotation strikeout = CreateDefaultAnnotation(ann::kStrikeout, 4);
  AnnotationRecord v = strikeout.impl->Values();
  EXPECT_EQ(v.type, ann::kStrikeout);
  EXPECT_EQ(v.color, 0xFFFFu);
  // Start and end are both -1 until a text position is set.
  EXPECT_EQ(v.start, -1);
  EXPECT_EQ(v.end, -1);
  EXPECT_EQ(v.tempId, 4);
  EXPECT_EQ(v.id, 0);
  // No text at all, as opposed to the empty one a sticky note starts with.
  EXPECT_FALSE(CreateDefaultAnnotation(ann::kTextbox, 1).impl->Values().text);
  EXPECT_EQ(CreateDefaultAnnotation(ann::kLine, 1).impl->Values().thickness, 1);
  EXPECT_EQ(CreateDefaultAnnotation(ann::kBitmap, 1).impl->Values().opacity, 100);
}

// With `skip` the first 14 bytes, the size of a bitmap file's header, are left out: 1000 bytes
// give 986 and 65537 give 65523. The sizes 65536 and 65537 lie on either side of a 64 KB boundary.
TEST(BitmapFile, TheFileOrItsBitmapAfterTheHeader) {
  hv::test::TempDir dir;
  auto write = [&](const char* name, size_t size) {
    std::string bytes(size, '\0');
    // The bytes differ by position so that the first byte loaded tells where reading began: it is
    // 0 from the start of the file and 14 * 7 = 98 after the header.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7);
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before its path is returned.
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    return (dir.path() / name).wstring();
  };
  const struct {
    size_t size;
    bool skip;
    size_t expected;
  } cases[] = {{1000, true, 986}, {1000, false, 1000}, {65536, false, 65536}, {65537, true, 65523},
               {14, true, 0},     {0, false, 0}};
  for (const auto& c : cases) {
    std::wstring path = write(("f" + std::to_string(c.size)).c_str(), c.size);
    CComVariant v;
    LoadBitmapFile(path.c_str(), v, c.skip);
    // An empty result is still a byte array, with no elements; the 14 byte file with its header
    // skipped and the file of 0 bytes both end this way.
    ASSERT_EQ(v.vt, VT_ARRAY | VT_UI1);
    EXPECT_EQ(v.parray->rgsabound[0].cElements, c.expected) << c.size;
    if (c.expected > 0) {
      const uint8_t* data = static_cast<const uint8_t*>(v.parray->pvData);
      EXPECT_EQ(data[0], static_cast<uint8_t>((c.skip ? 14 : 0) * 7));
    }
  }
  CComVariant v;
  EXPECT_THROW(LoadBitmapFile((dir.path() / "missing").wstring().c_str(), v, false), HRESULT);
  // Ten bytes are fewer than the header to be skipped. That is an error, while exactly 14 bytes
  // gave an empty array above.
  std::wstring tiny = write("tiny", 10);
  try {
    LoadBitmapFile(tiny.c_str(), v, true);
    ADD_FAILURE();
  } catch (HRESULT hr) {
    EXPECT_EQ(hr, kHrNotMonochromeBitmap);
  }
}

// ---- the document's listing ----

class ListingTest : public ContentTest {
 protected:
  // Each call makes a new document and keeps the result code in last_ instead of checking it, so
  // that a test can also look at a listing that fails.
  CComPtr<IDispatch> Listing(LONG type, std::shared_ptr<PropVal> reply) {
    doc_ = Document(L"\\Doc", 7);
    session_->AnswerTree(std::move(reply));
    CComPtr<IDispatch> listing;
    last_ = CComQIPtr<IHVDocument>(doc_)->GetAllAnnotations(type, &listing);
    return listing;
  }
  CComPtr<IDispatch> doc_;
  HRESULT last_ = S_OK;
};

// The root must be kAnnotations for the listing to accept the reply; the rows keep the order
// given, and the listing numbers them from 1.
std::shared_ptr<PropVal> Rows(std::initializer_list<PropVal> rows) {
  auto tree = std::make_shared<PropVal>(kAnnotations, kKindElement);
  for (const PropVal& r : rows) tree->AddChild(r);
  return tree;
}

TEST_F(ListingTest, TheRequestNamesTheKindUnlessAllAreAsked) {
  Listing(ANN_UNKNOWN, Rows({}));
  // The document is addressed by its entry id 7 and not by its path, and without a kind the `type`
  // part is left out.
  EXPECT_EQ(session_->Requests().back().target, L"/%2bHV/entry/7?ann=all&l=0");
  Listing(ANN_STICKYNOTE, Rows({}));
  EXPECT_EQ(session_->Requests().back().target, L"/%2bHV/entry/7?ann=all&l=0&type=8");
  EXPECT_EQ(session_->Requests().back().verb, L"XREPORT");
  // The same empty reply under another root element: the call fails instead of giving a listing
  // without rows.
  CComPtr<IDispatch> listing = Listing(ANN_UNKNOWN, std::make_shared<PropVal>(kCol, kKindElement));
  EXPECT_EQ(last_, kHrBadResponse);
}

TEST_F(ListingTest, ColumnsComeFromTheRowsValues) {
  // Each row has what another lacks: the attachment a MIME type, the text box a fill colour and
  // words, the highlight no comment.
  AnnotationRecord note = Stored(ann::kAttachment, 5);
  note.mimeType = L"text/plain";
  note.comment = L"c";
  AnnotationRecord box = Stored(ann::kTextbox, 6);
  box.fillColor = 0xFF00;
  box.text = L"words";
  PropVal noComment = AnnotationReplyElement(Stored(ann::kHighlight, 7), 3);
  CComQIPtr<IHVAnnotationListing> listing(Listing(ANN_UNKNOWN, Rows({AnnotationReplyElement(note, 1),
                                                                     AnnotationReplyElement(box, 2), noComment})));
  ASSERT_TRUE(listing);
  LONG rows = 0;
  EXPECT_EQ(S_OK, listing->get_RowCount(&rows));
  EXPECT_EQ(rows, 3);
  auto datum = [&](LONG row, LONG column, VARIANT& out) {
    return listing->get_DatumByColType(row, static_cast<Annotation_Column>(column), &out);
  };
  CComVariant v;
  EXPECT_EQ(S_OK, datum(1, ANNOTATION_COLUMN_MIME_TYPE, v));
  EXPECT_STREQ(v.bstrVal, L"text/plain");
  EXPECT_EQ(S_OK, datum(1, ANNOTATION_COLUMN_PAGE_NUM, v));
  EXPECT_EQ(v.lVal, 1);
  // The item id is the annotation's own id, 5, and not the number of its row.
  EXPECT_EQ(S_OK, datum(1, ANNOTATION_COLUMN_ITEM_ID, v));
  EXPECT_EQ(v.lVal, 5);
  EXPECT_EQ(S_OK, datum(2, ANNOTATION_COLUMN_COLOR, v));
  EXPECT_EQ(v.vt, VT_I4);
  // For a text box the colour column gives its fill colour, as a signed 32 bit number.
  EXPECT_EQ(v.lVal, 0xFF00);
  EXPECT_EQ(S_OK, datum(2, ANNOTATION_COLUMN_TEXT, v));
  EXPECT_STREQ(v.bstrVal, L"words");
  // A column the kind does not carry is empty, not the caller's value.
  v = 42L;
  EXPECT_EQ(S_OK, datum(2, ANNOTATION_COLUMN_MIME_TYPE, v));
  EXPECT_EQ(v.vt, VT_EMPTY);
  // A required column missing, a row or column out of range.
  v = 42L;
  // The highlight was built without a comment. A column each row must have is then a bad response,
  // whereas the MIME type a text box does not carry was a success with an empty value.
  EXPECT_EQ(kHrBadResponse, datum(3, ANNOTATION_COLUMN_COMMENT, v));
  // Rows count from 1 to 3, so 0 and 4 fall outside.
  EXPECT_EQ(kHrIndexOutOfRange, datum(0, ANNOTATION_COLUMN_TYPE, v));
  EXPECT_EQ(kHrIndexOutOfRange, datum(4, ANNOTATION_COLUMN_TYPE, v));
  v = 42L;
  EXPECT_EQ(E_INVALIDARG, datum(1, 13, v)) << "an unknown column (was answered as a success)";
  // After an unknown column the caller's variant is untouched, unlike the empty value given for a
  // known column that the kind does not carry.
  EXPECT_EQ(v.lVal, 42);
}

// An object made directly, without GetAllAnnotations, has no rows behind it. Its members then
// return an error and do not act like an empty listing.
TEST(ListingWithoutDocument, MembersFailUnbound) {
  CComObject<CHVAnnotationListing>* object = nullptr;
  ASSERT_EQ(S_OK, CComObject<CHVAnnotationListing>::CreateInstance(&object));
  // CreateInstance hands out the object with a reference count of 0; this pointer takes the first
  // reference and frees the object at the end of the test.
  CComPtr<IHVAnnotationListing> listing(object);
  LONG rows = 0;
  EXPECT_EQ(kHrNotIdentified, listing->get_RowCount(&rows));
  CComVariant v;
  EXPECT_EQ(kHrNotIdentified, listing->get_DatumByColType(1, ANNOTATION_COLUMN_TYPE, &v));
}

}  // namespace
}  // namespace repoclient::content::testing
