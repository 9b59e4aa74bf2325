// The annotation kinds' own members against the scripted session: the
// save-time rules of their geometry, the limits applied at an update, the
// point and rectangle lists, the attachment's streams and the stamp's
// stored-stamp members.
#include <gtest/gtest.h>

#include "annotation_test_support.h"
#include "content/annotation_kinds.h"
#include "content/attachment.h"
#include "content/common_stamp.h"
#include "content/page_text.h"

namespace repoclient::content::testing {
namespace {

// Reply header that carries the id given to an uploaded attachment. The upload test sets it to 57
// and expects the annotation to answer 57 as its ID.
constexpr ULONG kHeaderAnnotationId = 200070;

// Returns a zero-based, one-dimensional byte array in the form the interfaces take for icons,
// bitmaps and stream data. The variant owns the array and frees it when it goes out of scope.
CComVariant Bytes(std::initializer_list<uint8_t> bytes) {
  CComVariant v;
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), static_cast<uint8_t*>(v.parray->pvData));
  return v;
}

// Adds two helpers to the shared fixture: one puts a new annotation on a page, the other catches
// what an update sends for it.
class KindsTest : public AnnotationsTest {
 protected:
  // The result is null when the kind does not implement I. A failed add is only reported, it does
  // not stop the test, so use a kind that matches the interface.
  template <class I>
  CComQIPtr<I> Added(IHVPage* page, Annotation_Type type) {
    CComPtr<IDispatch> a;
    EXPECT_EQ(S_OK, page->AddAnnotation(type, &a)) << type;
    return CComQIPtr<I>(a);
  }
  // The values the page's next update sends for its one annotation.
  AnnotationRecord Sent(IHVPage* page) {
    // The count is taken before the update so that Since can cut off the requests made earlier in
    // the test.
    const size_t before = session_->RequestCount();
    // The reply has to be scripted before Update, which needs it while it runs.
    session_->AnswerTree(CreationReply({{1, 90}}));
    EXPECT_EQ(S_OK, page->Update());
    auto sent = Since(before);
    AnnotationRecord r;
    // An update that sent nothing yields a default record, so the caller's comparisons fail
    // instead of this helper reading a missing child.
    if (sent.empty() || !sent.back().body || sent.back().body->GetChildCount() == 0) return r;
    // Only the first child of the last request is read, so the page should have just one
    // annotation to send.
    ReadAnnotation((*sent.back().body->children)[0], wireformat::AnnotationForm::kRequest, r);
    return r;
  }
};

// Each case gets a page of its own, so a refused annotation cannot disturb the update of the next
// case.
TEST_F(KindsTest, EachKindChecksItsGeometryBeforeAnythingIsSent) {
  // Left, top, right, bottom of the one rectangle; whether the kind saves.
  const struct {
    Annotation_Type type;
    HVRectStruct rect;
    // Bitmap and stamp save with right and bottom at 0, and the bitmap also with no width (10 to
    // 10). The rectangle needs some extent: 10 to 10 is refused, 10 to 11 is enough. A stamp whose
    // right, 50, lies left of its left, 100, is refused.
    bool saves;
  } cases[] = {
      {ANN_BITMAP, {10, 10, 0, 0}, true},       {ANN_CALLOUT, {10, 10, 0, 0}, false},
      {ANN_BITMAP, {10, 10, 10, 20}, true},     {ANN_RECTANGLE, {10, 10, 10, 20}, false},
      {ANN_RECTANGLE, {10, 10, 11, 11}, true},  {ANN_TEXTBOX, {0, 0, 0, 0}, false},
      {ANN_STAMP, {100, 100, 0, 0}, true},      {ANN_STAMP, {100, 100, 50, 150}, false},
      {ANN_STAMP, {0, 0, 0, 0}, true},          {ANN_TEXTBOX, {1, 2, 3, 4}, true},
  };
  for (const auto& c : cases) {
    CComQIPtr<IHVPage> page = Page(PageWith({}));
    CComPtr<IDispatch> a;
    ASSERT_EQ(S_OK, page->AddAnnotation(c.type, &a));
    // The values are copied, changed and put back as a whole, so the kind fields not named here
    // keep what the new annotation started with.
    AnnotationRecord v = Generic(a)->Values();
    v.rect = {c.rect.Left, c.rect.Top, c.rect.Right, c.rect.Bottom};
    // A valid focus makes sure that a callout can only fail on its rectangle, which the expected
    // error code relies on.
    v.focus = {1, 1};
    Generic(a)->SetKindValues(v);
    session_->AnswerTree(CreationReply({{1, 90}}));
    EXPECT_EQ(c.saves ? S_OK : kHrInvalidRectangle, page->Update()) << c.type << " " << c.rect.Right;
  }
  // Points read with a negative coordinate: the callout's focus and a
  // vector's point refuse, the line's ends do not.
  for (Annotation_Type type : {ANN_CALLOUT, ANN_POLYGON, ANN_LINE}) {
    // One record serves all three kinds, each of which looks at its own fields: the callout at
    // focus, the polygon at points, the line at begin. The point {3, -2} is a bad coordinate and
    // not a break, which is sent as {-1, -1}.
    AnnotationRecord r = Stored(type, 5);
    r.rect = {1, 1, 9, 9};
    r.focus = {-1, 4};
    r.points = {{3, -2}};
    r.begin = {-3, 0};
    CComQIPtr<IHVPage> page = Page(PageWith({AnnotationReplyElement(r)}));
    CComQIPtr<IHVAnnotation> a = At(page, type, 1);
    // An unchanged stored annotation is not sent, so without this change the update would succeed
    // without showing the geometry check.
    a->put_Comment(CComBSTR(L"x"));
    session_->AddAnswer({});
    EXPECT_EQ(type == ANN_LINE ? S_OK : kHrInvalidPoint, page->Update()) << type;
  }
}

// The setters store what they are given. The update brings the values into the kind's range, sends
// them, and leaves the limited values in the object, so a getter answers differently before and
// after.
TEST_F(KindsTest, LimitsApplyWhenAnUpdateCollectsTheValuesAndStay) {
  CComQIPtr<IHVPage> page = Page(PageWith({}));
  CComQIPtr<IHVLineAnnotation> line = Added<IHVLineAnnotation>(page, ANN_LINE);
  ASSERT_EQ(S_OK, line->put_Thickness(0));
  ASSERT_EQ(S_OK, line->put_Opacity(150));
  SHORT value = 0;
  line->get_Thickness(&value);
  EXPECT_EQ(value, 0) << "stored as given until the update";
  AnnotationRecord sent = Sent(page);
  // A line's thickness has a lower limit of 1, while the callout below may keep 0.
  EXPECT_EQ(sent.thickness, 1);
  EXPECT_EQ(sent.opacity, 100);
  line->get_Thickness(&value);
  EXPECT_EQ(value, 1);

  // A new page leaves the line behind, so that the next update carries the callout alone.
  page = Page(PageWith({}));
  CComQIPtr<IHVCalloutAnnotation> callout = Added<IHVCalloutAnnotation>(page, ANN_CALLOUT);
  CComPtr<IDispatch> rect;
  callout->get_Rectangle(&rect);
  // The rectangle object writes through to its annotation. It must be set here because a callout
  // without a proper rectangle is refused and nothing would be sent.
  ASSERT_EQ(S_OK, CComQIPtr<IHVRectangle>(rect)->put_Dimensions({1, 1, 20, 20}));
  callout->put_Thickness(0);
  callout->put_Opacity(-5);
  callout->put_TextSize(5000);
  sent = Sent(page);
  EXPECT_EQ(sent.thickness, 0);
  EXPECT_EQ(sent.opacity, 0);
  // Text size is limited at both ends: 5000 becomes 1638 here, and -3 becomes 1 for the text box
  // below.
  EXPECT_EQ(sent.textSize, 1638);
  LONG size = 0;
  callout->get_TextSize(&size);
  EXPECT_EQ(size, 1638);

  page = Page(PageWith({}));
  CComQIPtr<IHVTextboxAnnotation> box = Added<IHVTextboxAnnotation>(page, ANN_TEXTBOX);
  CComPtr<IDispatch> boxRect;
  box->get_Rectangle(&boxRect);
  CComQIPtr<IHVRectangle>(boxRect)->put_Dimensions({2, 2, 40, 40});
  box->put_TextSize(-3);
  box->put_Thickness(-1);
  sent = Sent(page);
  EXPECT_EQ(sent.textSize, 1);
  EXPECT_EQ(sent.thickness, 0);
  // The dimensions set through the separate rectangle object arrive in the request, which shows
  // that the object is no detached copy.
  EXPECT_EQ(sent.rect, (wireformat::AnnotationRect{2, 2, 40, 40}));
}

// Point objects handed out by an annotation mark it as changed when they are written. The update
// then sends the full record, not just the coordinate that moved.
TEST_F(KindsTest, AChangeThroughAGeometryObjectSendsTheWholeKind) {
  AnnotationRecord stored = Stored(ann::kStickyNote, 33);
  stored.text = L"kept";
  stored.position = {5, 6};
  CComQIPtr<IHVPage> page = Page(PageWith({AnnotationReplyElement(stored)}));
  CComQIPtr<IHVStickyNote> note(At(page, ann::kStickyNote, 1));
  const size_t before = session_->RequestCount();
  // The first update sends nothing and so leaves this answer unused; it serves the second update,
  // for which no other is scripted.
  session_->AddAnswer({});
  ASSERT_EQ(S_OK, page->Update());
  EXPECT_EQ(Since(before).size(), 0u) << "an unchanged stored note sends nothing";
  CComPtr<IDispatch> position;
  ASSERT_EQ(S_OK, note->get_Position(&position));
  ASSERT_EQ(S_OK, CComQIPtr<IHVPoint>(position)->put_x(50));
  // A point object checks at once, unlike the limits on thickness or size. The refused -1 leaves y
  // at 6, which is why {50, 6} is expected below.
  EXPECT_EQ(E_INVALIDARG, CComQIPtr<IHVPoint>(position)->put_y(-1));
  ASSERT_EQ(S_OK, page->Update());
  auto sent = Since(before);
  ASSERT_EQ(sent.size(), 1u);
  AnnotationRecord r;
  ReadAnnotation((*sent[0].body->children)[0], wireformat::AnnotationForm::kRequest, r);
  EXPECT_EQ(r.position, (wireformat::AnnotationPoint{50, 6}));
  // Text and colour were not touched but must be in the request too.
  EXPECT_EQ(r.text, std::optional<std::wstring>(L"kept"));
  EXPECT_EQ(r.color, stored.color);
}

// A vector keeps points and breaks in one list, so a break takes an index and counts: point,
// break, point gives 3.
TEST_F(KindsTest, VectorPointsBreaksAndTranslation) {
  CComQIPtr<IHVPage> page = Page(PageWith({}));
  CComQIPtr<IHVVectorAnnotation> v = Added<IHVVectorAnnotation>(page, ANN_FREEHAND);
  CComPtr<IDispatch> first, last;
  ASSERT_EQ(S_OK, v->AddPoint(&first));
  ASSERT_EQ(S_OK, v->AddBreak());
  ASSERT_EQ(S_OK, v->AddPoint(&last));
  CComQIPtr<IHVPoint>(first)->put_Coordinates({20, 3});
  CComQIPtr<IHVPoint>(last)->put_Coordinates({5, 4});
  LONG count = 0;
  v->get_Count(&count);
  EXPECT_EQ(count, 3);
  CComPtr<IDispatch> item;
  // Indexes start at 1, so 2 is the break. It succeeds with a null object, which callers must
  // check before use; 0 and 4 lie outside the list.
  EXPECT_EQ(S_OK, v->get_Item(2, &item));
  EXPECT_FALSE(item) << "a break";
  EXPECT_EQ(kHrIndexOutOfRange, v->get_Item(0, &item));
  EXPECT_EQ(kHrIndexOutOfRange, v->get_Item(4, &item));
  // Points are moved in list order and the call stops at the first one that would go negative. The
  // first goes from 20 to 10 and stays there; the last would go from 5 to -5 and keeps 5. A failed
  // call can therefore leave part of the vector moved.
  EXPECT_EQ(E_INVALIDARG, v->Translate(-10, 0)) << "the last point would leave the page";
  HVPointStruct p{};
  CComQIPtr<IHVPoint>(first)->get_Coordinates(&p);
  EXPECT_EQ(p.x, 10);
  CComQIPtr<IHVPoint>(last)->get_Coordinates(&p);
  EXPECT_EQ(p.x, 5);
  AnnotationRecord sent = Sent(page);
  // In the request a break is the point {-1, -1}, so no real point may have that value.
  EXPECT_EQ(sent.points, (std::vector<wireformat::AnnotationPoint>{{10, 3}, {-1, -1}, {5, 4}}));
  EXPECT_EQ(sent.thickness, 1);
}

// A break enumerates as Item answers it: a null object (a script's
// "Is Nothing"), not an empty value.
TEST_F(KindsTest, AVectorsEnumeratorAnswersABreakAsItemDoes) {
  CComQIPtr<IHVPage> page = Page(PageWith({}));
  CComQIPtr<IHVVectorAnnotation> v = Added<IHVVectorAnnotation>(page, ANN_FREEHAND);
  CComPtr<IDispatch> point;
  ASSERT_EQ(S_OK, v->AddPoint(&point));
  ASSERT_EQ(S_OK, v->AddBreak());
  CComPtr<IUnknown> unknown;
  ASSERT_EQ(S_OK, v->get__NewEnum(&unknown));
  CComQIPtr<IEnumVARIANT> items(unknown);
  ASSERT_TRUE(items);
  std::vector<std::pair<VARTYPE, bool>> seen;
  // The variant is declared inside the loop so that each item is released before the next fetch.
  // The loop ends on a result other than S_OK or when nothing was fetched.
  for (;;) {
    CComVariant item;
    ULONG got = 0;
    if (items->Next(1, &item, &got) != S_OK || got == 0) break;
    // Type and null state are recorded separately, since a null object and an empty value would
    // look alike if only the pointer were tested.
    seen.emplace_back(item.vt, item.vt == VT_DISPATCH && item.pdispVal != nullptr);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<VARTYPE, bool>>{{VT_DISPATCH, true}, {VT_DISPATCH, false}}));
}

// Bytes never set read as nothing (VT_EMPTY), not as an empty array; set
// ones read back as they were set.
TEST_F(KindsTest, AnIconOrBitmapNeverSetReadsEmpty) {
  CComQIPtr<IHVPage> page = Page(PageWith({}));
  CComQIPtr<IHVAttachmentAnnotation> attachment = Added<IHVAttachmentAnnotation>(page, ANN_ATTACHMENT);
  CComQIPtr<IHVBitmapAnnotation> bitmap = Added<IHVBitmapAnnotation>(page, ANN_BITMAP);
  CComVariant icon, bits;
  ASSERT_EQ(S_OK, attachment->get_Icon(&icon));
  // Reading unset bytes is a success, so callers must look at the variant's type before touching
  // its array.
  ASSERT_EQ(S_OK, bitmap->get_Bitmap(&bits));
  EXPECT_EQ(icon.vt, VT_EMPTY);
  EXPECT_EQ(bits.vt, VT_EMPTY);
  ASSERT_EQ(S_OK, attachment->put_Icon(Bytes({1, 2})));
  icon.Clear();
  ASSERT_EQ(S_OK, attachment->get_Icon(&icon));
  ASSERT_EQ(icon.vt, VT_ARRAY | VT_UI1);
  EXPECT_EQ(icon.parray->rgsabound[0].cElements, 2u);
}

// The enumerator of a linked annotation walks its rectangles: it used to
// be the collections' one, which fetches through a member "Item" the
// interface does not have.
TEST_F(KindsTest, ALinkedAnnotationEnumeratesItsRectangles) {
  AnnotationRecord stored = Stored(ann::kUnderline, 8);
  stored.rects = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  CComQIPtr<IHVPage> page = Page(PageWith({AnnotationReplyElement(stored)}));
  CComQIPtr<IHVLinkedAnnotation> linked(At(page, ann::kUnderline, 1));
  CComPtr<IUnknown> unknown;
  ASSERT_EQ(S_OK, linked->get__NewEnum(&unknown));
  CComQIPtr<IEnumVARIANT> items(unknown);
  ASSERT_TRUE(items);
  std::vector<LONG> lefts;
  for (;;) {
    CComVariant v;
    ULONG got = 0;
    if (items->Next(1, &v, &got) != S_OK || got == 0) break;
    CComQIPtr<IHVRectangle> r(v.pdispVal);
    // Stops the test if an item is no rectangle, as the next call would go through a null pointer.
    ASSERT_TRUE(r);
    LONG left = -1;
    r->get_Left(&left);
    lefts.push_back(left);
  }
  EXPECT_EQ(lefts, (std::vector<LONG>{1, 5}));
  CComPtr<IDispatch> second;
  ASSERT_EQ(S_OK, linked->get_Rectangle(2, &second));
  // Removal goes by the object itself, not by an index, so the object handed out by get_Rectangle
  // must be passed back.
  ASSERT_EQ(S_OK, linked->RemoveRectangle(second));
  CComPtr<IDispatch> stranger;
  ASSERT_EQ(S_OK, linked->AddRectangle(&stranger));
  ASSERT_EQ(S_OK, linked->RemoveRectangle(page)) << "not one of its rectangles: no error";
  LONG count = 0;
  linked->get_RectangleCount(&count);
  // Two stored, one removed, one added makes 2; passing the page removed nothing.
  EXPECT_EQ(count, 2);
  CComPtr<IDispatch> none;
  EXPECT_EQ(kHrIndexOutOfRange, linked->get_Rectangle(0, &none));
}

TEST_F(KindsTest, LinkedRectanglesMergeIntoLines) {
  using Rects = std::vector<HVRectStruct>;
  // The rectangles are compared field by field. The sizes are checked first because this form of
  // std::equal trusts the second range to be as long as the first.
  auto same = [](const Rects& a, const Rects& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
             return x.Left == y.Left && x.Top == y.Top && x.Right == y.Right && x.Bottom == y.Bottom;
           });
  };
  const struct {
    // A gap of 10 joins words and a gap of 80 does not. Tops of 100 and 105 still count as one
    // line, whose box grows to bottom 125, while a top of 130 below a bottom of 120 starts a new
    // one. A joined line takes the right edge of its last word: 120 followed by 60 gives 60.
    Rects words, lines;
  } cases[] = {
      {{{10, 100, 50, 120}, {60, 100, 120, 120}, {200, 100, 260, 120}},
       {{10, 100, 120, 120}, {200, 100, 260, 120}}},
      {{{10, 100, 120, 120}, {130, 105, 180, 125}}, {{10, 100, 180, 125}}},
      {{{10, 100, 120, 120}, {10, 130, 60, 150}}, {{10, 100, 120, 120}, {10, 130, 60, 150}}},
      {{{10, 100, 120, 120}, {10, 108, 60, 128}}, {{10, 100, 60, 128}}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_TRUE(same(CHVLinkedAnnotation::MergeIntoLines(c.words), c.lines));

  CComQIPtr<IHVPage> page = Page(PageWith({}));
  CComQIPtr<IHVLinkedAnnotation> linked = Added<IHVLinkedAnnotation>(page, ANN_HIGHLIGHT);
  // The text range is checked before the text argument, so a null text still gets the position
  // error here. Only with the range 0 to 3 does the null, or an object that is no text, become the
  // reported fault.
  EXPECT_EQ(kHrNoTextPosition, linked->LinkRectangles(nullptr)) << "End -1";
  linked->put_Start(5);
  linked->put_End(4);
  EXPECT_EQ(kHrNoTextPosition, linked->LinkRectangles(nullptr));
  linked->put_Start(0);
  linked->put_End(3);
  EXPECT_EQ(E_INVALIDARG, linked->LinkRectangles(nullptr));
  EXPECT_EQ(E_INVALIDARG, linked->LinkRectangles(page));
}

// A word counts as soon as the range touches one of its characters, and its whole rectangle is
// taken; the chosen words are then merged into lines. The range 2 to 6 touches "abc" only at its
// last letter, yet the result starts at 10 and runs to 120.
TEST_F(KindsTest, LinkingTakesTheWordsOfTheTextRange) {
  CComQIPtr<IHVPage> page = Page(PageWith({}));
  CComPtr<IDispatch> textObject;
  ASSERT_EQ(S_OK, page->get_Text(&textObject));
  CComQIPtr<IHVText> text(textObject);
  ASSERT_TRUE(text);
  // "abc def ghi": the words at 0-2, 4-6 and 8-10.
  ASSERT_EQ(S_OK, text->AppendWord(CHVWord::CreateForDispatch({10, 100, 50, 120}, L"abc", L" ")));
  ASSERT_EQ(S_OK, text->AppendWord(CHVWord::CreateForDispatch({60, 100, 120, 120}, L"def", L" ")));
  ASSERT_EQ(S_OK, text->AppendWord(CHVWord::CreateForDispatch({200, 100, 260, 120}, L"ghi", L"")));
  CComQIPtr<IHVLinkedAnnotation> linked = Added<IHVLinkedAnnotation>(page, ANN_UNDERLINE);
  const struct {
    LONG start, end;
    std::vector<HVRectStruct> rects;
  } cases[] = {
      {0, 3, {{10, 100, 50, 120}}},
      {2, 6, {{10, 100, 120, 120}}},
      {3, 6, {{60, 100, 120, 120}}},
      {4, 11, {{60, 100, 120, 120}, {200, 100, 260, 120}}},
      {20, 30, {}},
  };
  for (const auto& c : cases) {
    linked->put_Start(c.start);
    linked->put_End(c.end);
    // The same annotation is linked again for each case, so every call has to replace the earlier
    // rectangles. The last range lies past the text and must leave none of the two from the case
    // before.
    ASSERT_EQ(S_OK, linked->LinkRectangles(text)) << c.start;
    LONG count = -1;
    linked->get_RectangleCount(&count);
    // The count has to match before the loop asks for rectangles by index.
    ASSERT_EQ(count, static_cast<LONG>(c.rects.size())) << c.start << "-" << c.end;
    for (size_t i = 0; i < c.rects.size(); ++i) {
      CComPtr<IDispatch> r;
      linked->get_Rectangle(static_cast<LONG>(i) + 1, &r);
      HVRectStruct got{};
      CComQIPtr<IHVRectangle>(r)->get_Dimensions(&got);
      // Left and right are enough to tell the results apart, as all words share top 100 and bottom
      // 120.
      EXPECT_EQ(got.Left, c.rects[i].Left) << c.start;
      EXPECT_EQ(got.Right, c.rects[i].Right) << c.start;
    }
  }
}

TEST_F(KindsTest, ValueGettersRefuseANullOutPointer) {
  CComQIPtr<IHVPage> page = Page(PageWith({}));
  CComQIPtr<IHVBitmapAnnotation> bitmap = Added<IHVBitmapAnnotation>(page, ANN_BITMAP);
  CComQIPtr<IHVCalloutAnnotation> callout = Added<IHVCalloutAnnotation>(page, ANN_CALLOUT);
  CComQIPtr<IHVLineAnnotation> line = Added<IHVLineAnnotation>(page, ANN_LINE);
  CComQIPtr<IHVLinkedAnnotation> linked = Added<IHVLinkedAnnotation>(page, ANN_BLACKOUT);
  CComQIPtr<IHVVectorAnnotation> vector = Added<IHVVectorAnnotation>(page, ANN_POLYGON);
  // Each getter is wrapped in a call without arguments so that one loop can check them all. The
  // lambdas refer to the pointers above, which must outlive the array.
  const std::function<HRESULT()> getters[] = {
      [&] { return bitmap->get_Bitmap(nullptr); },   [&] { return bitmap->get_Opacity(nullptr); },
      [&] { return bitmap->get_Rotation(nullptr); }, [&] { return callout->get_Text(nullptr); },
      [&] { return callout->get_TextSize(nullptr); }, [&] { return callout->get_FocusStyle(nullptr); },
      [&] { return line->get_Color(nullptr); },       [&] { return line->get_EndColor(nullptr); },
      [&] { return line->get_BeginStyle(nullptr); },  [&] { return linked->get_RectangleCount(nullptr); },
      [&] { return linked->get_Color(nullptr); },     [&] { return vector->get_Count(nullptr); },
  };
  for (size_t i = 0; i < std::size(getters); ++i) EXPECT_EQ(E_POINTER, getters[i]()) << i;
}

// An upload's id becomes the annotation's (ID answered 0 before, and a
// second stream named annotation 0); closing a stream that never opened
// leaves the size (it was set to 0).
TEST_F(KindsTest, AnAttachmentTakesItsUploadsIdAndKeepsItsSize) {
  AnnotationRecord stored = Stored(ann::kAttachment, 40);
  stored.size = 1234;
  CComQIPtr<IHVPage> page = Page(PageWith({AnnotationReplyElement(stored)}));
  CComQIPtr<IHVAttachmentAnnotation> kept(At(page, ann::kAttachment, 1));
  CComPtr<IDispatch> unopened;
  ASSERT_EQ(S_OK, kept->get_WriteStream(&unopened));
  // Closing without an Open succeeds, and the stored size of 1234 must survive it.
  EXPECT_EQ(S_OK, CComQIPtr<IHVAttachmentWriteStream>(unopened)->Close());
  LONG size = 0;
  kept->get_Size(&size);
  EXPECT_EQ(size, 1234);

  CComQIPtr<IHVAttachmentAnnotation> fresh = Added<IHVAttachmentAnnotation>(page, ANN_ATTACHMENT);
  ASSERT_EQ(S_OK, fresh->put_MimeType(CComBSTR(L"text/plain")));
  CComPtr<IDispatch> up;
  ASSERT_EQ(S_OK, fresh->get_WriteStream(&up));
  CComQIPtr<IHVAttachmentWriteStream> stream(up);
  hv::test::ScriptedSession::Answer answer;
  // The id comes back in a reply header as a 32-bit integer, not in a body.
  PropVal header(kHeaderAnnotationId);
  header.value.vt = VT_I4;
  header.value.lVal = 57;
  answer.replyHeaders.push_back(header);
  session_->AddAnswer(answer);
  const size_t before = session_->RequestCount();
  // Open is given the total length, which matches the three bytes written. The whole sequence of
  // open, write and close makes one request.
  ASSERT_EQ(S_OK, stream->Open(3));
  ASSERT_EQ(S_OK, stream->Write(Bytes({1, 2, 3})));
  ASSERT_EQ(S_OK, stream->Close());
  auto sent = Since(before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].verb, L"PUT");
  // The annotation has no id yet, so the upload names 0. The stream opened after it must name 57.
  EXPECT_EQ(sent[0].target, L"/Doc?ann=0&l=1&pgid=p1");
  EXPECT_EQ(sent[0].upload, std::string("\x01\x02\x03", 3));
  LONG id = 0;
  CComQIPtr<IHVAnnotation>(fresh)->get_ID(&id);
  EXPECT_EQ(id, 57);
  fresh->get_Size(&size);
  EXPECT_EQ(size, 3);
  CComPtr<IDispatch> again;
  ASSERT_EQ(S_OK, fresh->get_WriteStream(&again));
  session_->AddAnswer({});
  ASSERT_EQ(S_OK, CComQIPtr<IHVAttachmentWriteStream>(again)->Open(0));
  EXPECT_EQ(session_->Requests().back().target, L"/Doc?ann=57&l=1&pgid=p1");
  ASSERT_EQ(S_OK, CComQIPtr<IHVAttachmentWriteStream>(again)->Close());
  // The next update sends it as the stored annotation it now is.
  const size_t later = session_->RequestCount();
  session_->AddAnswer({});
  ASSERT_EQ(S_OK, page->Update());
  sent = Since(later);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, L"/Doc?ann=mult&l=0&pgid=p1");
  AnnotationRecord r;
  ReadAnnotation((*sent[0].body->children)[0], wireformat::AnnotationForm::kRequest, r);
  // The stored attachment was not changed and is left out, so the first child is the uploaded one,
  // already under its new id.
  EXPECT_EQ(r.id, 57);
  EXPECT_EQ(r.mimeType, L"text/plain");
}

TEST_F(KindsTest, AStoredAttachmentWithoutDataHasNoReadStream) {
  CComQIPtr<IHVPage> page = Page(PageWith({AnnotationReplyElement(Stored(ann::kAttachment, 41))}));
  CComQIPtr<IHVAttachmentAnnotation> stored(At(page, ann::kAttachment, 1));
  CComPtr<IDispatch> stream;
  // The refusal leaves the pointer null, so it can be passed again below. A stored attachment
  // without data is an error, whereas one just added gives a stream of length 0.
  EXPECT_EQ(kHrNoAttachmentData, stored->get_ReadStream(&stream));
  CComQIPtr<IHVAttachmentAnnotation> fresh = Added<IHVAttachmentAnnotation>(page, ANN_ATTACHMENT);
  ASSERT_EQ(S_OK, fresh->get_ReadStream(&stream));
  CComQIPtr<IHVAttachmentReadStream> read(stream);
  LONGLONG length = -1;
  read->get_DataLength(&length);
  EXPECT_EQ(length, 0);
  CComPtr<IDispatch> none;
  EXPECT_EQ(E_NOTIMPL, read->get_Page(&none));
  EXPECT_FALSE(none);
}

TEST_F(KindsTest, AStampTakesAStoredStampByIdOrRefusesTheReply) {
  CComQIPtr<IHVPage> page = Page(PageWith({}));
  CComQIPtr<IHVStampAnnotation> stamp = Added<IHVStampAnnotation>(page, ANN_STAMP);
  const size_t before = session_->RequestCount();
  // Ids of 0 and below are refused locally, and the unchanged request count proves that the
  // session was not asked.
  EXPECT_EQ(E_INVALIDARG, stamp->put_StampID(0));
  EXPECT_EQ(E_INVALIDARG, stamp->put_StampID(-5));
  EXPECT_EQ(session_->RequestCount(), before);
  // A reply without the stamp's bitmap changes nothing.
  session_->AnswerTree(std::make_shared<PropVal>(kIdPublicStamp, kKindElement));
  EXPECT_EQ(kHrBadResponse, stamp->put_StampID(7));
  LONG id = -1;
  stamp->get_StampID(&id);
  // The refused reply must not leave id 7 behind without a bitmap to go with it.
  EXPECT_EQ(id, 0);
  auto reply = std::make_shared<PropVal>(kIdPersonalStamp, kKindElement);
  PropVal data(kIdStampData);
  CComVariant bitmap = Bytes({9, 8, 7});
  // The copy gives the reply its own array, so both variants can free theirs.
  VariantCopy(&data.value, &bitmap);
  reply->AddProperty(std::move(data));
  session_->AnswerTree(reply);
  ASSERT_EQ(S_OK, stamp->put_StampID(7));
  EXPECT_EQ(session_->Requests().back().target, L"/%2bHV/stamp?id=7&l=1");
  // The flag starts with the opposite of the expected answer, so a getter that wrote nothing would
  // be noticed. The reply's root element, a personal stamp, decides that it is not public.
  VARIANT_BOOL flag = VARIANT_TRUE;
  stamp->get_IsPublic(&flag);
  EXPECT_EQ(flag, VARIANT_FALSE);
  stamp->get_IsCommon(&flag);
  EXPECT_EQ(flag, VARIANT_TRUE);
  CComVariant got;
  stamp->get_Data(&got);
  EXPECT_EQ(got.parray->rgsabound[0].cElements, 3u);
  EXPECT_EQ(E_INVALIDARG, stamp->put_Stamp(page)) << "not a stored stamp";
}

// Bitmap data can be set on a stamp that is not yet bound to a stored one, but its id and name
// cannot be used until then.
TEST_F(KindsTest, AStoredStampChecksItsBitmapAndItsKind) {
  CComPtr<IHVCommonStamp> stamp;
  ASSERT_EQ(S_OK, CHVCommonStamp::CreateInstance(&stamp));
  std::vector<uint8_t> dib(40, 0);
  // The byte at offset 14 holds the low part of the bit count in a bitmap info header. Only 1 bit
  // per pixel is accepted, so 8 is refused and the same buffer passes once this byte is 1.
  dib[14] = 8;
  CComVariant v;
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = SafeArrayCreateVector(VT_UI1, 0, 40);
  std::copy(dib.begin(), dib.end(), static_cast<uint8_t*>(v.parray->pvData));
  EXPECT_EQ(kHrNotMonochromeBitmap, stamp->put_Data(v));
  static_cast<uint8_t*>(v.parray->pvData)[14] = 1;
  EXPECT_EQ(S_OK, stamp->put_Data(v));
  EXPECT_EQ(E_INVALIDARG, stamp->put_Data(CComVariant(7L)));
  CComVariant byReference;
  // A variant that points to another variant must be followed to the array inside. This one only
  // borrows v, and clearing it does not free the array.
  byReference.vt = VT_VARIANT | VT_BYREF;
  byReference.pvarVal = &v;
  EXPECT_EQ(S_OK, stamp->put_Data(byReference));
  LONG id = 0;
  EXPECT_EQ(kHrNotIdentified, stamp->get_ID(&id)) << "not bound";
  CComBSTR name;
  EXPECT_EQ(kHrNotIdentified, stamp->put_Name(CComBSTR(L"x")));
}

// The root element says whether the stamp is public or personal, and the reply carries its id and
// name. It has no bitmap, which the stored stamp accepts here.
std::shared_ptr<PropVal> StampReply(ULONG root, LONG id) {
  auto reply = std::make_shared<PropVal>(root, kKindElement);
  reply->AddProperty(I4(10009, id));
  reply->AddProperty(Text(10001, L"Seal"));
  return reply;
}

TEST_F(KindsTest, AStoredStampSendsOnlyWhatChanged) {
  CComPtr<IHVCommonStamp> stamp;
  ASSERT_EQ(S_OK, CHVCommonStamp::CreateInstance(&stamp));
  CComVariant bitmap = Bytes({40, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 1, 0, 0x80, 0});
  // The bitmap is set before Create because it travels in the creating request.
  ASSERT_EQ(S_OK, stamp->put_Data(bitmap));
  session_->AnswerTree(StampReply(kIdPublicStamp, 12));
  ASSERT_EQ(S_OK, stamp->Create(hub_.AsDispatch(), CComBSTR(L"Seal"), VARIANT_TRUE));
  hv::test::ScriptedSession::Request made = Last();
  EXPECT_EQ(made.verb, L"PUT");
  EXPECT_EQ(made.target, L"/%2bHV/stamp/public/Seal");
  ASSERT_TRUE(made.body);
  EXPECT_EQ(made.body->id, kIdPublicStamp);
  size_t at = 0;
  EXPECT_TRUE(made.body->FindProperty(kIdStampData, &at));
  EXPECT_NE(FindPropVal(made.headers, 200050), made.headers.end()) << "Overwrite: F";
  LONG id = 0;
  ASSERT_EQ(S_OK, stamp->get_ID(&id));
  EXPECT_EQ(id, 12);
  // The same bitmap again: nothing to send.
  const size_t before = session_->RequestCount();
  // Setting data marks a change only when the bytes differ from those already stored on the
  // server, so this update succeeds without a request.
  ASSERT_EQ(S_OK, stamp->put_Data(bitmap));
  ASSERT_EQ(S_OK, stamp->Update());
  EXPECT_EQ(session_->RequestCount(), before);
  // One byte more differs: sent to the stamp's id.
  CComVariant other = Bytes({40, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 1, 0, 0x80, 1});
  ASSERT_EQ(S_OK, stamp->put_Data(other));
  session_->AnswerTree(StampReply(kIdPublicStamp, 12));
  ASSERT_EQ(S_OK, stamp->Update());
  EXPECT_EQ(Last().target, L"/%2bHV/stamp?id=12");
  // A reply of the other kind is refused.
  ASSERT_EQ(S_OK, stamp->put_Name(CComBSTR(L"Other")));
  session_->AnswerTree(StampReply(kIdPersonalStamp, 12));
  // The new name gives the update something to send. The reply is then checked against the kind
  // the stamp was created with.
  EXPECT_EQ(kHrStampOfOtherKind, stamp->Update());
  // A stored stamp, deleted, is no longer bound.
  session_->AnswerTree(StampReply(kIdPublicStamp, 14));
  // The stamp is fetched while the object is being made, so its reply must already be scripted.
  // The last argument asks for a public stamp.
  CComQIPtr<IHVCommonStamp> stored(CHVCommonStamp::CreateForDispatch(connection_, 14, true));
  ASSERT_TRUE(stored);
  EXPECT_EQ(Last().target, L"/%2bHV/stamp?id=14&l=1");
  session_->AddAnswer({});
  ASSERT_EQ(S_OK, stored->Delete());
  EXPECT_EQ(Last().verb, L"DELETE");
  CComBSTR name;
  EXPECT_EQ(S_OK, stored->get_Name(&name));
  // After deletion the name reads as a null string with success, while the data getter and Update
  // refuse.
  EXPECT_FALSE(name);
  CComVariant data;
  EXPECT_EQ(kHrNotIdentified, stored->get_Data(&data));
  EXPECT_EQ(kHrNotIdentified, stored->Update());
  // Asked for as a personal stamp, a public one is refused.
  session_->AnswerTree(StampReply(kIdPublicStamp, 14));
  // The factory returns an object, not a result code, so it reports the wrong kind by throwing the
  // HRESULT. Callers have to catch it.
  EXPECT_THROW(CHVCommonStamp::CreateForDispatch(connection_, 14, false), HRESULT);
}

}  // namespace
}  // namespace repoclient::content::testing
