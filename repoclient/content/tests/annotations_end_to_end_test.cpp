// Annotations of every kind through the page objects against the local
// engine: written, read back equal, changed, deleted, copied and deleted
// with their pages, listed for the document, and changed by two sessions
// under the document's lock.
#include <gtest/gtest.h>

#include <map>

#include "content/annotation.h"
#include "content/page.h"
#include "engine_content_fixture.h"
#include "wire/annotation_wire.h"

namespace repoclient::content::testing {
namespace {

namespace ann = wireformat::ann;

// Kind values for a kind, different for each `seed`.
AnnotationRecord KindValues(int32_t type, int seed) {
  // Fills fields of many kinds whatever `type` is; KindPart later drops those the kind does not
  // carry. The seed shifts colours, coordinates and opacity, so two seeds give records that
  // differ: the line's finish is {300, 401} for seed 1 and {300, 406} for seed 6.
  AnnotationRecord r = wireformat::DefaultAnnotation(type);
  r.color = 0x102030u + static_cast<uint32_t>(seed);
  r.fillColor = 0x405060u + static_cast<uint32_t>(seed);
  r.lineColor = 0x708090u;
  r.endColor = type == ann::kLine ? 0xA0B0C0u : 0;
  if (type == ann::kBlackout) r.color = 0xFFFFFF;
  r.rects = {{1, 2, 30 + seed, 40}, {5, 6, 70, 80}};
  r.points = {{1, 1}, {2 + seed, 3}, {-1, -1}, {4, 5}};
  r.start = 2;
  r.end = 9 + seed;
  r.position = {10 + seed, 20};
  r.begin = {1, 2};
  r.finish = {300, 400 + seed};
  r.focus = {50, 60};
  r.rect = {5, 6, 70 + seed, 80};
  // The line break and the letter outside ASCII have to survive the trip through the engine along
  // with the plain text.
  r.text = L"text of kind " + std::to_wstring(type) + L"\r\n\u00e9";
  // Odd seeds switch it on: true for seed 1, false for seed 6.
  r.keepHistory = seed % 2 == 1;
  r.filename = L"file.pdf";
  r.mimeType = L"application/pdf";
  r.bitmap = {0x42, 0x4D, static_cast<uint8_t>(seed), 0xFF};
  r.lineStyle = 2;
  r.boxStyle = 1;
  r.beginStyle = 1;
  r.endStyle = 3;
  r.focusStyle = 2;
  r.rotation = 90;
  r.textSize = 14;
  r.stampId = 0;
  r.thickness = 3;
  r.opacity = 70 + seed;
  return r;
}

// Only the values of the kind, as a fresh record of that kind reads them.
AnnotationRecord KindPart(const AnnotationRecord& values) {
  // Writes the values as a reply element and reads that into a fresh record. A field the kind does
  // not put on the wire keeps its initial value, so two records compare equal when the kind's own
  // values agree.
  wireformat::AnnotationRecord element = values;
  // Id and creator are filled in before the element is built, because the reply form reads them as
  // common values; both are cleared again below.
  element.id = 1;
  element.creatorSid = L"";
  AnnotationRecord back;
  wireformat::ReadAnnotation(wireformat::AnnotationReplyElement(element), wireformat::AnnotationForm::kReply, back);
  // From here the common values are wiped, since ids, dates, comment and flags differ between a
  // record just made and one read back. The kind itself stays in the comparison.
  back.id = 0;
  back.creatorSid.reset();
  back.created = back.lastModified = 0;
  back.tempId = 0;
  back.isProtected = back.isPrivate = false;
  back.comment.reset();
  return back;
}

// Fourteen kinds, and the test below adds one annotation of each. Its expected totals are taken
// from the size of this array, so a kind added here is covered without changing the numbers.
constexpr int32_t kKinds[] = {ann::kHighlight, ann::kBlackout, ann::kStrikeout, ann::kUnderline,
                              ann::kStickyNote, ann::kAttachment, ann::kTextbox, ann::kBitmap,
                              ann::kLine,       ann::kRectangle,  ann::kPolygon,  ann::kCallout,
                              ann::kStamp,      ann::kFreehand};

// Helpers for tests that write through one page object and read through another. Checking through
// a newly loaded document is what shows that a change reached the engine and is not just held in
// the object that made it.
class AnnotationsAgainstEngine : public ContentAgainstEngine {
 protected:
  CComQIPtr<IHVPage> PageOf(IHVDocument* doc, LONG n) {
    CComPtr<IDispatch> page;
    EXPECT_EQ(S_OK, PagesOf(doc)->get_Item(n, &page)) << n;
    return CComQIPtr<IHVPage>(page);
  }
  CComQIPtr<IHVDocument> WithPages(const wchar_t* name, LONG count) {
    CComQIPtr<IHVDocument> doc = NewDocument(name);
    CComQIPtr<IHVDocumentPages> pages = PagesOf(doc);
    // Page positions count from 1, and each new page goes in behind the one before.
    for (LONG i = 1; i <= count; ++i) {
      CComPtr<IDispatch> page;
      EXPECT_EQ(S_OK, pages->CreateNewPage(i, &page)) << i;
    }
    return doc;
  }
  static IHVAnnotationImpl* Generic(IUnknown* a) { return AnnotationImplOf(a); }
  // Every annotation of the page by id.
  static std::map<LONG, AnnotationRecord> ById(IHVPage* page) {
    // Walks the list over all kinds by its index from 1 and copies the records out, so the map
    // stays usable after the page object is gone. Two annotations with the same id would fall
    // together and show as a map that is too small.
    std::map<LONG, AnnotationRecord> all;
    LONG count = 0;
    EXPECT_EQ(S_OK, page->get_AnnotationCount(ANN_UNKNOWN, &count));
    for (LONG i = 1; i <= count; ++i) {
      CComPtr<IDispatch> a;
      EXPECT_EQ(S_OK, page->get_Annotation(ANN_UNKNOWN, i, &a));
      AnnotationRecord r = AnnotationImplOf(a)->Values();
      all[r.id] = r;
    }
    return all;
  }
  static LONG ListedRows(IHVDocument* doc, LONG type) {
    CComPtr<IDispatch> listing;
    EXPECT_EQ(S_OK, doc->GetAllAnnotations(type, &listing));
    // A count of -1 after a failed call cannot be taken for an empty listing.
    LONG rows = -1;
    EXPECT_EQ(S_OK, CComQIPtr<IHVAnnotationListing>(listing)->get_RowCount(&rows));
    return rows;
  }
};

TEST_F(AnnotationsAgainstEngine, EveryKindIsWrittenReadBackChangedAndDeleted) {
  CComQIPtr<IHVDocument> doc = WithPages(L"Annotated", 2);
  CComQIPtr<IHVPage> page = PageOf(doc, 2);
  std::map<int32_t, AnnotationRecord> written;
  std::vector<CComPtr<IDispatch>> added;
  for (int32_t type : kKinds) {
    CComPtr<IDispatch> a;
    ASSERT_EQ(S_OK, page->AddAnnotation(static_cast<Annotation_Type>(type), &a)) << type;
    AnnotationRecord values = KindValues(type, 1);
    // Changes the object in memory; the engine gets the values with the one Update() after the
    // loop.
    Generic(a)->SetKindValues(values);
    ASSERT_EQ(S_OK, CComQIPtr<IHVAnnotation>(a)->put_Comment(CComBSTR((L"on " + std::to_wstring(type)).c_str())));
    // Kinds with an even number become private and the odd ones do not, so both states are written
    // and the check after reading can work out which to expect.
    CComQIPtr<IHVAnnotation>(a)->put_IsPrivate(type % 2 == 0 ? VARIANT_TRUE : VARIANT_FALSE);
    // Kept from the values that were set, not from the annotation object, so the later comparison
    // covers the way in as well as the way out.
    written[type] = KindPart(values);
    added.push_back(a);
  }
  ASSERT_EQ(S_OK, page->Update());
  std::map<int32_t, LONG> idOf;
  for (const CComPtr<IDispatch>& a : added) {
    // The objects added above are still the same ones; the update has given them their ids, which
    // lead to the annotations in every later step.
    AnnotationRecord r = AnnotationImplOf(a)->Values();
    EXPECT_GT(r.id, 0) << r.type;
    idOf[r.type] = r.id;
  }

  // Read back by a fresh page object.
  CComQIPtr<IHVPage> fresh = PageOf(Reload(L"\\Annotated"), 2);
  std::map<LONG, AnnotationRecord> read = ById(fresh);
  ASSERT_EQ(read.size(), std::size(kKinds));
  for (int32_t type : kKinds) {
    const AnnotationRecord& r = read[idOf[type]];
    EXPECT_EQ(r.type, type);
    EXPECT_EQ(KindPart(r), written[type]) << "kind " << type;
    EXPECT_EQ(r.comment, std::optional<std::wstring>(L"on " + std::to_wstring(type)));
    EXPECT_EQ(r.isPrivate, type % 2 == 0);
    // The engine supplies the creator. Its account depends on where the test runs, so just the
    // start that SID texts share is compared.
    EXPECT_TRUE(r.creatorSid && r.creatorSid->compare(0, 4, L"S-1-") == 0);
    EXPECT_GT(r.created, 0.0);
    LONG pageNum = 0;
    CComPtr<IDispatch> a;
    ASSERT_EQ(S_OK, fresh->GetAnnotationByID(idOf[type], &a));
    CComQIPtr<IHVAnnotation>(a)->get_PageNum(&pageNum);
    EXPECT_EQ(pageNum, 2);
  }
  // The annotations went to page 2, and page 1 must not show them.
  LONG onFirst = -1;
  EXPECT_EQ(S_OK, PageOf(Reload(L"\\Annotated"), 1)->get_AnnotationCount(ANN_UNKNOWN, &onFirst));
  EXPECT_EQ(onFirst, 0);
  EXPECT_EQ(ListedRows(doc, ANN_UNKNOWN), static_cast<LONG>(std::size(kKinds)));
  EXPECT_EQ(ListedRows(doc, ANN_LINE), 1);

  // Change two, delete two.
  CComPtr<IDispatch> line, note, stamp, rectangle;
  ASSERT_EQ(S_OK, fresh->GetAnnotationByID(idOf[ann::kLine], &line));
  ASSERT_EQ(S_OK, fresh->GetAnnotationByID(idOf[ann::kStickyNote], &note));
  ASSERT_EQ(S_OK, fresh->GetAnnotationByID(idOf[ann::kStamp], &stamp));
  ASSERT_EQ(S_OK, fresh->GetAnnotationByID(idOf[ann::kRectangle], &rectangle));
  // Seed 6 instead of 1 moves the end of the line, so the old and the new values cannot be
  // mistaken for each other.
  AnnotationRecord lineValues = KindValues(ann::kLine, 6);
  Generic(line)->SetKindValues(lineValues);
  CComQIPtr<IHVAnnotation>(note)->put_Comment(CComBSTR(L"changed"));
  ASSERT_EQ(S_OK, fresh->RemoveAnnotation(stamp));
  ASSERT_EQ(S_OK, fresh->RemoveAnnotation(rectangle));
  // Two changes and two removals wait in the page object and go out with this single update.
  ASSERT_EQ(S_OK, fresh->Update());

  std::map<LONG, AnnotationRecord> after = ById(PageOf(Reload(L"\\Annotated"), 2));
  EXPECT_EQ(after.size(), std::size(kKinds) - 2);
  EXPECT_EQ(after.count(idOf[ann::kStamp]), 0u);
  EXPECT_EQ(after.count(idOf[ann::kRectangle]), 0u);
  EXPECT_EQ(KindPart(after[idOf[ann::kLine]]), KindPart(lineValues));
  EXPECT_EQ(after[idOf[ann::kStickyNote]].comment, std::optional<std::wstring>(L"changed"));
  // Changing the comment must leave the values of the note's own kind as they were first written.
  EXPECT_EQ(KindPart(after[idOf[ann::kStickyNote]]), written[ann::kStickyNote]);
  // Fourteen written and two removed leave twelve rows.
  EXPECT_EQ(ListedRows(doc, ANN_UNKNOWN), static_cast<LONG>(std::size(kKinds)) - 2);
}

// Page 1 gets one highlight, page 2 none and page 3 three. The counts differ, so they tell which
// page's annotations were copied, moved or deleted.
TEST_F(AnnotationsAgainstEngine, AnnotationsGoWithTheirPages) {
  CComQIPtr<IHVDocument> doc = WithPages(L"Source", 3);
  for (LONG n : {1, 3}) {
    CComQIPtr<IHVPage> page = PageOf(doc, n);
    for (int i = 0; i < static_cast<int>(n); ++i) {
      CComPtr<IDispatch> a;
      ASSERT_EQ(S_OK, page->AddAnnotation(ANN_HIGHLIGHT, &a));
      Generic(a)->SetKindValues(KindValues(ann::kHighlight, i));
    }
    ASSERT_EQ(S_OK, page->Update());
  }
  // Copied with the page into another document.
  CComQIPtr<IHVDocument> target = WithPages(L"Target", 1);
  CComQIPtr<IHVDocumentPages> pages = PagesOf(Reload(L"\\Source"));
  Mark(pages, {3});
  ASSERT_EQ(S_OK, pages->CopyMarkedPages(1, PagesOf(target)));
  // The target's own page had no annotations, so the three rows are those of the copied page.
  EXPECT_EQ(ListedRows(Reload(L"\\Target"), ANN_UNKNOWN), 3);
  LONG count = 0;
  PageOf(Reload(L"\\Target"), 1)->get_AnnotationCount(ANN_HIGHLIGHT, &count);
  EXPECT_EQ(count, 3);
  // Moved within the document: page 3 becomes page 1 and keeps its own.
  pages = PagesOf(Reload(L"\\Source"));
  Mark(pages, {3});
  ASSERT_EQ(S_OK, pages->MoveMarkedPages(1, nullptr));
  PageOf(Reload(L"\\Source"), 1)->get_AnnotationCount(ANN_HIGHLIGHT, &count);
  EXPECT_EQ(count, 3);
  // Deleted with the page; the copies stay.
  pages = PagesOf(Reload(L"\\Source"));
  Mark(pages, {1});
  ASSERT_EQ(S_OK, pages->DeleteMarkedPages());
  // The three went with the page; what is left is the single highlight of the page that was first
  // before the move.
  EXPECT_EQ(ListedRows(Reload(L"\\Source"), ANN_UNKNOWN), 1);
  EXPECT_EQ(ListedRows(Reload(L"\\Target"), ANN_UNKNOWN), 3);
}

TEST_F(AnnotationsAgainstEngine, TwoSessionsChangeOnePageUnderTheDocumentsLock) {
  CComQIPtr<IHVDocument> doc = WithPages(L"Shared", 1);
  // A new document stays locked by its creator: let go of that first.
  ASSERT_EQ(S_OK, doc->UnlockObject());
  // A second session on the same engine, with its own objects for the same document. A change made
  // by one side is seen by the other only through the engine.
  CComPtr<IDispatch> otherRepository = engine.NewSession();
  CComQIPtr<IHVDocument> theirs(LoadEntryByPath(*CHVDatabase::FromDispatch(otherRepository), L"\\Shared"));
  ASSERT_TRUE(theirs);
  CComQIPtr<IHVPage> ourPage = PageOf(doc, 1), theirPage = PageOf(theirs, 1);

  // While this session holds the document's lock the other's change is
  // refused, and kept.
  ASSERT_EQ(S_OK, doc->LockObject(LOCK_TYPE_WRITE));
  CComPtr<IDispatch> theirNote;
  ASSERT_EQ(S_OK, theirPage->AddAnnotation(ANN_STICKYNOTE, &theirNote));
  // The refusal leaves the note pending in the page object. The same Update() succeeds further
  // down once the lock is released, without the note being added again.
  EXPECT_NE(S_OK, theirPage->Update());
  CComPtr<IDispatch> ourLine;
  ASSERT_EQ(S_OK, ourPage->AddAnnotation(ANN_LINE, &ourLine));
  ASSERT_EQ(S_OK, ourPage->Update());
  ASSERT_EQ(S_OK, doc->UnlockObject());
  ASSERT_EQ(S_OK, theirPage->Update());
  // An id above 0 is given when the annotation is stored, so the retried update did send the note.
  EXPECT_GT(AnnotationImplOf(theirNote)->id(), 0);

  // Both are on the page for either session.
  CComQIPtr<IHVDocument> ours = Reload(L"\\Shared");
  // One line from this session and one note from the other make two, whichever session asks.
  for (IHVDocument* d : {ours.p, theirs.p}) {
    CComQIPtr<IHVPage> page = PageOf(d, 1);
    LONG count = 0;
    EXPECT_EQ(S_OK, page->get_AnnotationCount(ANN_UNKNOWN, &count));
    EXPECT_EQ(count, 2);
  }

  // One session removes what the other changes: the change is refused
  // (the annotation is gone) and the page still reads.
  CComQIPtr<IHVPage> mine = PageOf(Reload(L"\\Shared"), 1);
  CComQIPtr<IHVPage> yours = PageOf(theirs, 1);
  CComPtr<IDispatch> a, b;
  ASSERT_EQ(S_OK, mine->get_Annotation(ANN_LINE, 1, &a));
  // Both sides must hold the line before it is removed; fetched after the removal it would not be
  // there to change.
  ASSERT_EQ(S_OK, yours->get_Annotation(ANN_LINE, 1, &b));
  ASSERT_EQ(S_OK, mine->RemoveAnnotation(a));
  ASSERT_EQ(S_OK, mine->Update());
  CComQIPtr<IHVAnnotation>(b)->put_Comment(CComBSTR(L"late"));
  EXPECT_NE(S_OK, yours->Update());
  LONG count = 0;
  EXPECT_EQ(S_OK, PageOf(theirs, 1)->get_AnnotationCount(ANN_UNKNOWN, &count));
  // Of the line and the note, the note remains; the refused change does not bring the line back.
  EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace repoclient::content::testing
