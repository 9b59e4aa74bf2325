// The page collection, its pages, marks and page operations, and the page
// statistics against the scripted session.
#include "content/document_pages.h"
#include "content/elect_file.h"
#include "content/page.h"
#include "content/page_stats.h"
#include "content_test_support.h"

#include <functional>
#include <limits>

namespace repoclient::content::testing {
namespace {

std::wstring Key(LONG n) { return L"p" + std::to_wstring(n); }

// Child order matters here: the page id is child 0, the page number child 1, then the image, text,
// location and thumbnail-side parts at 2 to 5. Later tests reach into a page by these positions,
// for instance child 2 for the image part and child 3 for the text part, so a reordering would
// make them spoil the wrong value. The parts are empty elements, which the page reader accepts as
// a page without part data.
PropVal PageElement(LONG n) {
  PropVal page(kIdPage, kKindElement);
  page.AddChild(Text(kIdPageId, Key(n).c_str()));
  page.AddChild(I4(kIdPageNum, n));
  for (ULONG part : {kIdImgPart, kIdTxtPart, kIdLocPart, kIdHvtPart}) page.AddChild(PropVal(part, kKindElement));
  return page;
}

// "HV:doc-info" of a document of `count` pages carrying pages first..last.
std::shared_ptr<PropVal> DocInfo(LONG count, LONG first, LONG last) {
  // The page count becomes child 0 and the page list child 1; tests that alter a reply index the
  // tree by these positions.
  auto tree = std::make_shared<PropVal>(kIdDocInfo, kKindElement);
  tree->AddChild(I8(kIdPageCount, count));
  PropVal& info = tree->AddChild(PropVal(kIdPageInfo, kKindElement));
  // The run stops at whichever comes first, `last` or `count`. DocInfo(3, 1, 100) therefore
  // carries pages 1 to 3, while DocInfo(250, 1, 0) carries a count of 250 and no page at all.
  for (LONG n = first; n <= last && n <= count; ++n) info.AddChild(PageElement(n));
  return tree;
}

class PagesTest : public ContentTest {
 protected:
  // The reply is queued before get_Pages because the collection reads its first block while it is
  // being created. With a count above 100 only pages 1 to 100 are delivered, so a test that needs
  // a later page must queue another block itself.
  CComQIPtr<IHVDocumentPages> PagesOf(IDispatch* document, LONG count) {
    session_->AnswerTree(DocInfo(count, 1, 100));
    CComPtr<IDispatch> pages;
    EXPECT_EQ(S_OK, CComQIPtr<IHVDocument>(document)->get_Pages(&pages));
    return CComQIPtr<IHVDocumentPages>(pages);
  }
  // Reads the mark list straight from the implementation class, so the pointer passed in must
  // really be a CHVDocumentPages.
  static std::vector<LONG> Marks(IHVDocumentPages* pages) {
    return static_cast<CHVDocumentPages*>(pages)->marks();
  }
  // A failed lookup is reported with the page number but does not stop the test; the caller then
  // holds a null pointer.
  CComQIPtr<IHVPage> Item(IHVDocumentPages* pages, LONG n) {
    CComPtr<IDispatch> page;
    EXPECT_EQ(S_OK, pages->get_Item(n, &page)) << n;
    return CComQIPtr<IHVPage>(page);
  }
};

// A run grows only while the next mark is exactly one higher than the last. So 5,4 stays two
// entries, and 2,3,1,2 gives "2-3,1-2", with page 2 named twice because the text follows the marks
// and neither sorts nor merges them.
TEST(PageList, MarksBecomeRunsInMarkingOrder) {
  struct Case {
    std::vector<LONG> marks;
    const wchar_t* text;
  } cases[] = {
      {{3, 4, 5, 9, 1}, L"3-5,9,1"}, {{5, 4}, L"5,4"},     {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, L"1-10"},
      {{7, 8, 9, 2}, L"7-9,2"},      {{4}, L"4"},          {{}, L""},
      {{2, 3, 1, 2}, L"2-3,1-2"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, CHVDocumentPages::PageListText(c.marks));
}

TEST_F(PagesTest, FirstBlockAtCreationThenWindowsAroundThePageAskedFor) {
  CComPtr<IDispatch> doc = Document(L"\\Doc", 7);
  CComQIPtr<IHVDocumentPages> pages = PagesOf(doc, 250);
  ASSERT_TRUE(pages);
  EXPECT_EQ(L"XREPORT", Last().verb);
  EXPECT_EQ(L"/%2bHV/entry/7?l=1&op=pageinfo&pg=1-100", Last().target);
  // Requests are counted from here, after creation, so the checks below show which calls are
  // answered from the block already held.
  size_t before = session_->RequestCount();
  LONG count = 0;
  EXPECT_EQ(S_OK, pages->get_Count(&count));
  EXPECT_EQ(250, count);
  CComPtr<IDispatch> none;
  EXPECT_EQ(kHrIndexOutOfRange, pages->get_Item(0, &none));
  EXPECT_EQ(kHrIndexOutOfRange, pages->get_Item(-5, &none));
  // An index below 1 is turned down locally, without asking the server, unlike an index past the
  // count, which does cost a request further down.
  EXPECT_EQ(before, session_->RequestCount());
  CComQIPtr<IHVPage> first = Item(pages, 1);
  // Page 1 came with the first block, so fetching it sends nothing.
  EXPECT_EQ(before, session_->RequestCount());
  session_->AnswerTree(DocInfo(250, 101, 249));
  CComQIPtr<IHVPage> page = Item(pages, 150);
  ASSERT_TRUE(page);
  // The upper end is 150 + 99 = 249. The lower end is 101 because pages 1 to 100 are already held.
  // Creation addressed the document by its entry id, while this later read uses its path.
  EXPECT_EQ(L"/Doc?l=1&op=pageinfo&pg=101-249", Last().target);
  LONG n = 0;
  EXPECT_EQ(S_OK, page->get_PageNum(&n));
  EXPECT_EQ(150, n);
  CComBSTR id;
  EXPECT_EQ(S_OK, page->get_PageID(&id));
  EXPECT_STREQ(L"p150", id);
  // The same object while the count stays; ids compare case-sensitively.
  CComPtr<IDispatch> again;
  EXPECT_EQ(S_OK, pages->get_ItemByPageID(CComBSTR(L"p150"), &again));
  // Both lookups must yield one object, since a caller may compare pages by pointer. ItemByPageID
  // finds page 150 among the pages already loaded.
  EXPECT_EQ(CComPtr<IDispatch>(page).p, again.p);
  // Past the count: one window request, then out of range (the window
  // stops at the largest page number instead of running past it).
  struct Beyond {
    // For index 251 the window ends at 251 + 99 = 350 and starts at 250, just after the pages held
    // up to 249. For the largest LONG the end is capped at 2147483647, and the start lies 100
    // below it, at 2147483547.
    LONG index;
    const wchar_t* target;
  } beyond[] = {
      {251, L"/Doc?l=1&op=pageinfo&pg=250-350"},
      {std::numeric_limits<LONG>::max(), L"/Doc?l=1&op=pageinfo&pg=2147483547-2147483647"},
  };
  for (const Beyond& b : beyond) {
    size_t sent = session_->RequestCount();
    // The answer repeats the count of 250 and carries no pages. The held objects therefore stay
    // valid, and the only thing left for the call to report is that the index is out of range.
    session_->AnswerTree(DocInfo(250, 1, 0));
    CComPtr<IDispatch> past;
    EXPECT_EQ(kHrIndexOutOfRange, pages->get_Item(b.index, &past)) << b.index;
    EXPECT_EQ(sent + 1, session_->RequestCount()) << b.index;
    EXPECT_EQ(b.target, Last().target) << b.index;
  }
  // A block with another count drops the objects held so far.
  session_->AnswerTree(DocInfo(10, 1, 10));
  // The queued block says 10 pages where 250 were known, and this difference is what makes the
  // collection discard its objects.
  EXPECT_EQ(S_OK, pages->Signal());
  CComQIPtr<IHVPage> renewed = Item(pages, 1);
  // `first` still holds a reference to the old object, so its address cannot be reused and
  // differing pointers really mean differing objects.
  EXPECT_NE(first.p, renewed.p);
  EXPECT_EQ(S_OK, first->get_PageNum(&n));  // still alive for its holder
}

// Each case damages one page of an otherwise good reply and expects the whole get_Pages call to
// fail, so no half-filled collection is handed out.
TEST_F(PagesTest, MalformedBlocksAreRefused) {
  CComPtr<IDispatch> doc = Document(L"\\Doc", 7);
  struct Case {
    const char* what;
    // The lambdas rely on the child order of PageElement: the first child is the id, the second
    // the number.
    std::function<void(PropVal&)> spoil;
  } cases[] = {
      {"no page id", [](PropVal& p) { p.children->erase(p.children->begin()); }},
      {"page number 0", [](PropVal& p) { (*p.children)[1].value.lVal = 0; }},
      {"no child element", [](PropVal& p) { p.children->clear(); }},
  };
  for (const Case& c : cases) {
    auto tree = DocInfo(3, 1, 3);
    PropVal& info = (*tree->children)[1];
    // Index 1 is page 2 of 3, so a good page stands on either side of the bad one; checking only
    // the first or the last page would not pass.
    c.spoil((*info.children)[1]);
    session_->AnswerTree(tree);
    CComPtr<IDispatch> pages;
    // The same document is asked again for each case, and each queued reply is read afresh, so a
    // refused block must not leave a collection behind on the document.
    EXPECT_EQ(kHrBadResponse, CComQIPtr<IHVDocument>(doc)->get_Pages(&pages)) << c.what;
  }
  // A page count the client could not hold is refused, not allocated.
  for (LONGLONG count : {-1LL, 1LL << 30}) {
    // No page elements are included, so the count alone must cause the refusal. The values tried
    // are -1 and 1 << 30, which is 1,073,741,824.
    auto huge = DocInfo(0, 1, 0);
    (*huge->children)[0].value.llVal = count;
    session_->AnswerTree(huge);
    CComPtr<IDispatch> refused;
    EXPECT_EQ(kHrBadResponse, CComQIPtr<IHVDocument>(doc)->get_Pages(&refused)) << count;
  }
  // The root carries the id of the page list instead of that of the document info, so the reply is
  // refused by its root.
  auto wrongRoot = std::make_shared<PropVal>(kIdPageInfo, kKindElement);
  session_->AnswerTree(wrongRoot);
  CComPtr<IDispatch> pages;
  EXPECT_EQ(kHrBadResponse, CComQIPtr<IHVDocument>(doc)->get_Pages(&pages));
}

TEST_F(PagesTest, MarksKeepTheirOrderWithoutDuplicates) {
  CComPtr<IDispatch> doc = Document(L"\\Doc", 7);
  CComQIPtr<IHVDocumentPages> pages = PagesOf(doc, 9);
  for (LONG n : {5, 2, 5}) ASSERT_EQ(S_OK, pages->MarkPageByIndex(n));
  // Marking 5, 2, 5 ends as 2, 5: marking a page again moves it to the end instead of adding it
  // twice or leaving it where it was.
  EXPECT_EQ((std::vector<LONG>{2, 5}), Marks(pages));
  EXPECT_EQ(kHrIndexOutOfRange, pages->MarkPageByIndex(10));
  CComQIPtr<IHVPage> five = Item(pages, 5);
  VARIANT_BOOL marked = VARIANT_FALSE;
  EXPECT_EQ(S_OK, pages->get_IsPageMarked(five, &marked));
  EXPECT_EQ(VARIANT_TRUE, marked);
  EXPECT_EQ(S_OK, pages->MarkPage(Item(pages, 2)));
  // Marking through the page object follows the same rule as marking by index: 2 leaves the front
  // and goes behind 5.
  EXPECT_EQ((std::vector<LONG>{5, 2}), Marks(pages));
  // A page of another document object is refused.
  CComPtr<IDispatch> other = Document(L"\\Other", 8);
  CComQIPtr<IHVDocumentPages> otherPages = PagesOf(other, 3);
  // The page has a valid number, but it belongs to another document's collection; accepting it by
  // number would mark the wrong page here.
  EXPECT_EQ(kHrPageNotInDocument, pages->MarkPage(Item(otherPages, 1)));
  EXPECT_EQ(E_INVALIDARG, pages->MarkPage(nullptr));
  EXPECT_EQ(S_OK, pages->MarkAllPages());
  EXPECT_EQ(9u, Marks(pages).size());
  EXPECT_EQ(S_OK, pages->UnmarkAllPages());
  size_t before = session_->RequestCount();
  EXPECT_EQ(S_OK, pages->DeleteMarkedPages());  // no marks: nothing is sent
  EXPECT_EQ(before, session_->RequestCount());
}

TEST_F(PagesTest, DeleteSendsThePageListAndRetiresTheRemovedPages) {
  CComPtr<IDispatch> doc = Document(L"\\Doc", 7);
  LockDocument(doc, L"<d>");
  CComQIPtr<IHVDocumentPages> pages = PagesOf(doc, 10);
  CComQIPtr<IHVPage> eight = Item(pages, 8), one = Item(pages, 1);
  for (LONG n : {7, 8, 9, 2}) pages->MarkPageByIndex(n);
  // Answers are used in the order queued, and the delete sends two requests: the page deletion,
  // then a read of the first block. Swapping these lines would give the deletion the page list as
  // its reply.
  session_->AddAnswer({});                     // the delete
  session_->AnswerTree(DocInfo(6, 1, 6));      // the first block again
  ASSERT_EQ(S_OK, pages->DeleteMarkedPages());
  auto requests = session_->Requests();
  // The last request is the reload, so the deletion is the one before it.
  const auto& del = requests[requests.size() - 2];
  EXPECT_EQ(L"XDELPAGE", del.verb);
  // The list keeps marking order, 7-9 and then 2, and its comma is escaped as %2c in the query.
  EXPECT_EQ(L"/Doc?pg=7-9%2c2", del.target);
  // The lock token set up by LockDocument must travel in the If header together with the
  // document's path.
  EXPECT_EQ(L"</Doc>(<d>)", HeaderText(del, kHeaderIf));
  EXPECT_EQ(L"<none>", HeaderText(del, kHeaderDestination));
  EXPECT_TRUE(Marks(pages).empty());
  LONG n = 0;
  EXPECT_EQ(kHrNotIdentified, eight->get_PageNum(&n));  // removed: -1, no longer identified
  EXPECT_EQ(S_OK, one->get_PageNum(&n));
  LONG count = 0;
  pages->get_Count(&count);
  // Ten pages less the four deleted leaves 6, which is also the count in the reloaded block.
  EXPECT_EQ(6, count);
}

TEST_F(PagesTest, MoveWithinTheDocumentNamesItAsDestination) {
  CComPtr<IDispatch> doc = Document(L"\\Doc", 7);
  CComQIPtr<IHVDocumentPages> pages = PagesOf(doc, 5);
  CComQIPtr<IHVPage> three = Item(pages, 3);
  pages->MarkPageByIndex(3);
  pages->MarkPageByIndex(4);
  session_->AddAnswer({});
  session_->AnswerTree(DocInfo(5, 1, 5));
  // A null target document means the pages move within their own document, so the destination
  // header must name /Doc itself with position 1.
  ASSERT_EQ(S_OK, pages->MoveMarkedPages(1, nullptr));
  auto requests = session_->Requests();
  const auto& move = requests[requests.size() - 2];
  EXPECT_EQ(L"XMOVEPAGE", move.verb);
  EXPECT_EQ(L"/Doc?pg=3-4", move.target);
  std::wstring destination = HeaderText(move, kHeaderDestination);
  EXPECT_NE(std::wstring::npos, destination.find(L"/Doc?pg=1")) << destination;
  LONG n = 0;
  // The page object taken before the move survives it, because the count stays at 5 and the
  // reloaded block does not drop the objects.
  EXPECT_EQ(S_OK, three->get_PageNum(&n));  // moved within: keeps its old number
  EXPECT_EQ(3, n);
  // A copy whose position lies beyond the target's end + 1 sends nothing.
  pages->MarkPageByIndex(1);
  size_t before = session_->RequestCount();
  // With 5 pages the last position open to a copy is 5 + 1 = 6, so 7 is refused. A page is marked
  // beforehand because an empty mark list would also send nothing and hide the check.
  EXPECT_EQ(kHrIndexOutOfRange, pages->CopyMarkedPages(7, pages));
  EXPECT_EQ(before, session_->RequestCount());
}

TEST_F(PagesTest, NewPageShiftsThePagesAndMarksAfterIt) {
  CComPtr<IDispatch> doc = Document(L"\\Doc", 7);
  CComQIPtr<IHVDocumentPages> pages = PagesOf(doc, 3);
  CComQIPtr<IHVPage> three = Item(pages, 3);
  pages->MarkPageByIndex(1);
  pages->MarkPageByIndex(3);
  // The new page's id comes back in a reply header, not in a body, so the scripted answer carries
  // only that header.
  hv::test::ScriptedSession::Answer created;
  created.replyHeaders.push_back(Text(kHeaderPageId, L"new-1"));
  session_->AddAnswer(created);
  CComPtr<IDispatch> added;
  ASSERT_EQ(S_OK, pages->CreateNewPage(2, &added));
  EXPECT_EQ(L"POST", Last().verb);
  EXPECT_EQ(L"/Doc?op=insertpg&pg=2", Last().target);
  // Page 3 becomes page 4 when a page is inserted at 2, and its mark must follow it; page 1 lies
  // before the insertion and keeps its mark.
  EXPECT_EQ((std::vector<LONG>{1, 4}), Marks(pages));
  LONG n = 0, count = 0;
  // The object held since before the insertion is renumbered in place, so its holder sees 4
  // without fetching it again.
  three->get_PageNum(&n);
  EXPECT_EQ(4, n);
  pages->get_Count(&count);
  EXPECT_EQ(4, count);
  CComPtr<IDispatch> second;
  ASSERT_EQ(S_OK, pages->get_Item(2, &second));
  // The object returned by CreateNewPage is the one the collection now holds at position 2.
  EXPECT_EQ(added.p, second.p);
  CComBSTR id;
  CComQIPtr<IHVPage>(added)->get_PageID(&id);
  EXPECT_STREQ(L"new-1", id);
  // A reply without the new page's id is bad, and so is an index past the end.
  session_->AddAnswer({});
  CComPtr<IDispatch> none;
  EXPECT_EQ(kHrBadResponse, pages->CreateNewPage(1, &none));
  // The collection has 4 pages by now, so 6 lies beyond even the position just after the last
  // page.
  EXPECT_EQ(kHrIndexOutOfRange, pages->CreateNewPage(6, &none));
  EXPECT_EQ(kHrIndexOutOfRange, pages->CreateNewPage(0, &none));
}

TEST_F(PagesTest, VersionPagesAreReadOnlyAndReadTheVersionPath) {
  VersionDouble version(7, 2);
  session_->AnswerTree(DocInfo(2, 1, 2));
  // The collection is built directly over the version double, so its reads go to the version path
  // for entry 7, version 2.
  CComQIPtr<IHVDocumentPages> pages(DocumentPagesOf(connection_, &version, false));
  ASSERT_TRUE(pages);
  EXPECT_EQ(L"/%2bHV/version/7/2?l=1&op=pageinfo&pg=1-100", Last().target);
  pages->MarkPageByIndex(1);
  // A page is marked first, so the refusal comes from the version being read-only and not from an
  // empty mark list.
  EXPECT_EQ(kHrActionNotPermitted, pages->MoveMarkedPages(1, nullptr));
  EXPECT_EQ(kHrActionNotPermitted, pages->DeleteMarkedPages());
  CComQIPtr<IHVPage> page = Item(pages, 2);
  CComPtr<IDispatch> owner;
  ASSERT_EQ(S_OK, page->get_Document(&owner));
  // The owner handed out is the version object itself, not the document it belongs to.
  EXPECT_EQ(static_cast<IDispatch*>(&version), owner.p);
  EXPECT_EQ(kHrUnknownError, pages->MarkPage(page));  // marks of pages need a document
  // The page's own read: the version path with its page id.
  session_->AnswerTree(std::make_shared<PropVal>(PageElement(2)));
  // A single page's read expects the page element as the root of the reply, without the document
  // info around it, and asks by page id instead of a page range.
  EXPECT_EQ(S_OK, static_cast<CHVPage*>(page.p)->Read(0));
  EXPECT_EQ(L"/%2bHV/version/7/2?ann=all&l=0&pgid=p2", Last().target);
  EXPECT_EQ(L"XREPORT", Last().verb);
}

TEST_F(PagesTest, PartRecordsReadTheirValues) {
  CComPtr<IDispatch> doc = Document(L"\\Doc", 7);
  auto tree = DocInfo(2, 1, 2);
  PropVal& first = (*(*tree->children)[1].children)[0];
  // Child 2 is the image part. It gets a size, an etag and a file path together, because a part
  // with the first two but no path is refused below.
  PropVal& image = (*first.children)[2];
  image.AddChild(I8(kIdSize, 5'000'000'000LL));
  image.AddChild(Text(kIdEtag, L"e"));
  image.AddChild(Text(kIdFilePath, L"f"));
  for (ULONG id : {kIdWidth, kIdHeight, kIdXdpi, kIdYdpi, kIdBpp}) image.AddChild(I4(id, 1));
  session_->AnswerTree(tree);
  CComPtr<IDispatch> pagesDispatch;
  ASSERT_EQ(S_OK, CComQIPtr<IHVDocument>(doc)->get_Pages(&pagesDispatch));
  CComQIPtr<IHVDocumentPages> pages(pagesDispatch);
  LONG size = 0;
  EXPECT_EQ(S_OK, Item(pages, 1)->get_ImageSize(&size));
  // 5,000,000,000 - 4,294,967,296 = 705,032,704: the 64-bit size is cut to the LONG the property
  // returns, not refused or capped.
  EXPECT_EQ(705032704, size);  // the low 32 bits
  // A part with a size and an etag but no file path is refused.
  PropVal& second = (*(*tree->children)[1].children)[1];
  // The same tree is sent again with page 2's text part left incomplete. Page 1 is still good, so
  // the failure comes from this part alone.
  PropVal& text = (*second.children)[3];
  text.AddChild(I8(kIdSize, 5));
  text.AddChild(Text(kIdEtag, L"e"));
  session_->AnswerTree(tree);
  CComPtr<IDispatch> again;
  EXPECT_EQ(kHrBadResponse, CComQIPtr<IHVDocument>(doc)->get_Pages(&again));
}

TEST_F(PagesTest, StatisticsAreReadOnceAtCreation) {
  CComPtr<IDispatch> doc = Document(L"\\Doc", 7);
  // Builds a multi-status reply with one row of counts per response. Leaving out the location
  // count stands for a server that does not report it, and two rows make the reply ambiguous.
  auto reply = [](bool withLocations, int responses) {
    auto tree = std::make_shared<PropVal>(kIdMultiStatusRoot, kKindElement);
    for (int i = 0; i < responses; ++i) {
      PropVal row(kIdRow, kKindNone);
      PropVal& stats = row.AddChild(PropVal(kIdDocStats, kKindElement));
      stats.AddChild(I8(kIdPageCount, 3));
      stats.AddChild(I8(kIdImgCount, 3));
      stats.AddChild(I8(kIdTxtCount, 3));
      if (withLocations) stats.AddChild(I8(kIdLocCount, 0));
      stats.AddChild(I8(kIdHvtCount, 1));
      tree->AddChild(row);
    }
    return tree;
  };
  session_->AnswerTree(reply(true, 1));
  CComPtr<IDispatch> dispatch;
  ASSERT_EQ(S_OK, CComQIPtr<IHVDocument>(doc)->get_PageStats(&dispatch));
  EXPECT_EQ(L"PROPFIND", Last().verb);
  EXPECT_EQ(L"/Doc", Last().target);
  size_t before = session_->RequestCount();
  CComQIPtr<IHVDocumentPageStats> stats(dispatch);
  LONG pagesCount = 0, images = 0, texts = 0, thumbnails = 0;
  stats->get_PageCount(&pagesCount);
  stats->get_ImageCount(&images);
  stats->get_TextCount(&texts);
  stats->get_ThumbnailCount(&thumbnails);
  EXPECT_EQ((std::vector<LONG>{3, 3, 3, 1}), (std::vector<LONG>{pagesCount, images, texts, thumbnails}));
  // All four getters answer from the values read at creation, so the request count must not move.
  EXPECT_EQ(before, session_->RequestCount());

  session_->AnswerTree(reply(false, 1));
  CComPtr<IDispatch> partial;
  ASSERT_EQ(S_OK, CComQIPtr<IHVDocument>(doc)->get_PageStats(&partial));
  session_->AnswerTree(reply(false, 1));
  LONG locations = -1;
  // The missing count does not fail creation, only its own getter. A second answer without the
  // count is queued for the getter to read, after which the property is reported as unsupported
  // and the out value goes from -1 to 0.
  EXPECT_EQ(kHrUnsupportedProperty, CComQIPtr<IHVDocumentPageStats>(partial)->get_LocationCount(&locations));
  EXPECT_EQ(0, locations);

  session_->AnswerTree(reply(true, 2));
  CComPtr<IDispatch> twice;
  // Statistics for one document must come as exactly one row here; with two, neither is picked.
  EXPECT_EQ(kHrBadResponse, CComQIPtr<IHVDocument>(doc)->get_PageStats(&twice));

  CComPtr<IHVDocumentPageStats> bare;
  ASSERT_EQ(S_OK, CHVDocumentPageStats::CreateInstance(&bare));
  LONG zero = -1;
  // Unlike the page collection's count in the last test, the statistics object without an owner
  // succeeds and gives 0.
  EXPECT_EQ(S_OK, bare->get_PageCount(&zero));
  EXPECT_EQ(0, zero);
}

}  // namespace
}  // namespace repoclient::content::testing

namespace repoclient::content::testing {
namespace {

// Objects made through COM have no owner: every member that hands out an
// object fails and leaves the caller's out pointer null, whatever it held.
TEST(OutPointers, FailuresLeaveThemNull) {
  CComPtr<IHVDocumentPages> pages;
  ASSERT_EQ(S_OK, CHVDocumentPages::CreateInstance(&pages));
  CComPtr<IHVElectFile> file;
  ASSERT_EQ(S_OK, CHVElectFile::CreateInstance(&file));
  // A non-null value no object lives at. It shows that members overwrite the out pointer without
  // releasing what was there, since using this address would crash.
  IDispatch* const kJunk = reinterpret_cast<IDispatch*>(0x10);
  struct Case {
    const char* member;
    std::function<HRESULT(IDispatch**)> call;
  } cases[] = {
      {"Item", [&](IDispatch** p) { return pages->get_Item(1, p); }},
      {"Document", [&](IDispatch** p) { return pages->get_Document(p); }},
      {"MarkedPage", [&](IDispatch** p) { return pages->get_MarkedPage(1, p); }},
      {"CreateNewPage", [&](IDispatch** p) { return pages->CreateNewPage(1, p); }},
      {"ItemByPageID", [&](IDispatch** p) { return pages->get_ItemByPageID(CComBSTR(L"x"), p); }},
      {"ElectFile Document", [&](IDispatch** p) { return file->get_Document(p); }},
      {"ReadStream", [&](IDispatch** p) { return file->get_ReadStream(p); }},
      {"FileInfo", [&](IDispatch** p) { return file->get_FileInfo(p); }},
  };
  for (const Case& c : cases) {
    IDispatch* out = kJunk;
    EXPECT_TRUE(FAILED(c.call(&out))) << c.member;
    EXPECT_EQ(nullptr, out) << c.member;
    // A null out pointer is reported as E_POINTER, ahead of the failure caused by the missing
    // owner.
    EXPECT_EQ(E_POINTER, c.call(nullptr)) << c.member;
  }
  LONG count = 7;
  EXPECT_EQ(kHrNotIdentified, pages->get_Count(&count));
  // Number results follow the same rule as objects: the 7 is replaced by 0 even though the call
  // fails.
  EXPECT_EQ(0, count);
}

}  // namespace
}  // namespace repoclient::content::testing
