// A page's annotations through the engine's requests: made, listed with
// the page, changed and deleted; bodies and names it refuses change
// nothing; the document's listing by kind.
#include <gtest/gtest.h>

#include <string>

#include "engine_fixture.h"
#include "wire/prop_val_reader.h"
#include "reply_trees.h"
#include "wire/annotation_wire.h"

namespace localengine::testing {
namespace {

using repoclient::PropVal;
using namespace repoclient::wireformat;

// The tests hand requests straight to the engine's Handle, with no socket between. Make builds a
// request and Tree parses a reply. Create, Change and OnPage turn AnnotationRecords into request
// elements and back, so a test can write records, read the page again and compare.
class AnnotationRequestsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Start();
    // The cookie has to be set before MakeDocument runs: the lambda passed there calls Make, which
    // copies cookie_ into each request it builds.
    cookie_ = "sesstoken=" + engine->sessions().Create(alice.id, alice.name, repository.id).token;
    // A fatal assertion inside a helper only returns from that helper; the wrapper makes it end
    // SetUp as well.
    ASSERT_NO_FATAL_FAILURE(MakeDocument(
        *engine, [&](const std::string& v, const std::string& p, const std::string& q) { return Make(v, p, q); },
        "/Doc"));
    for (const char* n : {"1", "2"}) {
      Reply page = engine->Handle(Make("POST", "/Doc", std::string("op=insertpg&pg=") + n));
      ASSERT_EQ(200, page.status);
      // Later requests name a page by this key and not by its number, so keys_[0] belongs to page
      // 1 and keys_[1] to page 2.
      keys_.emplace_back(page.Header("X-HV-PageID").value_or(""));
    }
  }
  // A null `body` sends neither a body nor a Content-Type; otherwise the tree is written out as
  // XML.
  Request Make(const std::string& verb, const std::string& path, const std::string& query,
               const PropVal* body = nullptr) {
    Request r;
    r.verb = verb;
    r.path = path;
    r.query = query;
    // The path goes without the "/hv" prefix and the target with it: "/Doc" and "op=insertpg&pg=1"
    // give "/hv/Doc?op=insertpg&pg=1".
    r.target = "/hv" + path + (query.empty() ? "" : "?" + query);
    r.headers.push_back({"Cookie", cookie_});
    if (body != nullptr) {
      r.body = XmlDocument(*body);
      r.bodyLength = r.body.size();
      r.headers.push_back({"Content-Type", "text/xml"});
    }
    return r;
  }
  static std::shared_ptr<PropVal> Tree(const Reply& reply) {
    repoclient::PropValReader reader;
    reader.Parse(reply.body.data(), reply.body.size());
    reader.Finish();
    return reader.GetResult();
  }
  // The annotations of page `n` (1-based), as the page's reply gives them.
  std::vector<AnnotationRecord> OnPage(size_t n) {
    Reply reply = engine->Handle(Make("XREPORT", "/Doc", "pgid=" + keys_[n - 1] + "&ann=all&l=0"));
    EXPECT_EQ(200, reply.status);
    std::vector<AnnotationRecord> all;
    std::shared_ptr<PropVal> page = Tree(reply);
    size_t at = 0;
    // A page reply without an annotations element counts as a page with none, which is how an
    // untouched page 2 yields size 0.
    if (!page || !page->FindChild(annid::kAnnotations, &at)) return all;
    const PropVal& list = (*page->children)[at];
    if (list.children)
      for (const PropVal& e : *list.children) {
        AnnotationRecord r;
        ReadAnnotation(e, AnnotationForm::kReply, r);
        all.push_back(r);
      }
    return all;
  }
  // Creates `records` on page `n`; their ids, in order.
  std::vector<int32_t> Create(size_t n, std::vector<AnnotationRecord> records, int* status = nullptr) {
    // New annotations travel under a kCol root, while Change uses kAnnotations; the engine refuses
    // the one in place of the other.
    PropVal col(annid::kCol);
    for (AnnotationRecord& r : records) col.AddChild(AnnotationRequestElement(r));
    Reply reply = engine->Handle(Make("POST", "/Doc", "op=createann&pgid=" + keys_[n - 1], &col));
    if (status != nullptr) *status = reply.status;
    std::vector<int32_t> ids;
    // On a refusal the list stays empty and the code is only to be had through `status`.
    if (reply.status != 200) return ids;
    std::shared_ptr<PropVal> tree = Tree(reply);
    // The reply has the request's shape: a kCol root with one child for each annotation made,
    // carrying the id the engine gave it.
    EXPECT_EQ(tree->id, annid::kCol);
    for (const PropVal& e : *tree->children) {
      size_t at = 0;
      EXPECT_TRUE(e.FindProperty(annid::kId, &at));
      ids.push_back((*e.properties)[at].value.lVal);
    }
    return ids;
  }
  // All records go in one PUT, so the status speaks for the whole list. What was really stored has
  // to be read back with OnPage.
  int Change(size_t n, const std::vector<AnnotationRecord>& records) {
    PropVal list(annid::kAnnotations);
    for (const AnnotationRecord& r : records) list.AddChild(AnnotationRequestElement(r));
    return engine->Handle(Make("PUT", "/Doc", "ann=mult&l=0&pgid=" + keys_[n - 1], &list)).status;
  }
  std::string cookie_;
  std::vector<std::string> keys_;
};

// Starts from the defaults of the kind, so that every value the wire form needs is there. A null
// comment leaves the default one in place.
AnnotationRecord New(int32_t type, int32_t tempId, const wchar_t* comment) {
  AnnotationRecord r = DefaultAnnotation(type);
  r.tempId = tempId;
  if (comment != nullptr) r.comment = comment;
  r.rect = {1, 2, 3, 4};
  r.text = L"t";
  return r;
}

TEST_F(AnnotationRequestsTest, MadeChangedAndDeletedOnTheirPage) {
  std::vector<int32_t> ids = Create(1, {New(ann::kTextbox, 1, L"a"), New(ann::kStamp, 2, L"b")});
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  std::vector<AnnotationRecord> page = OnPage(1);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].id, ids[0]);
  EXPECT_EQ(page[0].comment, std::optional<std::wstring>(L"a"));
  // The session behind cookie_ is alice's, so the engine must have entered her SID itself; New
  // sets none.
  EXPECT_EQ(page[0].creatorSid, std::optional<std::wstring>(Wide(engine->AccountSid(alice.id))));
  EXPECT_EQ(OnPage(2).size(), 0u);

  // The record as read back is the base, so id, kind and dates return unchanged and only the
  // comment and the rectangle differ.
  AnnotationRecord changed = page[1];
  changed.comment = L"changed";
  changed.rect = {9, 9, 20, 20};
  ASSERT_EQ(200, Change(1, {changed}));
  page = OnPage(1);
  EXPECT_EQ(page[1].comment, std::optional<std::wstring>(L"changed"));
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas into
  // further macro arguments.
  EXPECT_EQ(page[1].rect, (AnnotationRect{9, 9, 20, 20}));
  // Both annotations came from one request and page[0] was not touched, so equal dates show that
  // the change did not set a new one.
  EXPECT_EQ(page[1].created, page[0].created) << "the creation date stays";

  EXPECT_EQ(404, engine->Handle(Make("DELETE", "/Doc", "ann=" + std::to_string(ids[0]) + "&l=0&pgid=" + keys_[1])).status)
      << "not on that page";
  // The same id with its own page's key succeeds, so the 404 before came from the page and not
  // from the id.
  ASSERT_EQ(200, engine->Handle(Make("DELETE", "/Doc", "ann=" + std::to_string(ids[0]) + "&l=0&pgid=" + keys_[0])).status);
  page = OnPage(1);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].id, ids[1]);
}

TEST_F(AnnotationRequestsTest, RefusedRequestsChangeNothing) {
  std::vector<int32_t> ids = Create(1, {New(ann::kRectangle, 1, L"kept")});
  ASSERT_EQ(ids.size(), 1u);
  // This snapshot is compared with the page after all the refusals, so a change made by any of
  // them would show at the end.
  const std::vector<AnnotationRecord> before = OnPage(1);

  // A change naming an annotation of another page, or none, refuses the
  // whole request: the valid change beside it is not made either.
  AnnotationRecord valid = before[0];
  valid.comment = L"not made";
  AnnotationRecord stranger = valid;
  stranger.id = ids[0] + 100;
  // The valid record stands first: an engine that stored records one by one would have changed it
  // before it met the stranger.
  EXPECT_EQ(404, Change(1, {valid, stranger}));
  EXPECT_EQ(404, Change(2, {valid}));
  // Another kind than the stored one.
  AnnotationRecord otherKind = DefaultAnnotation(ann::kLine);
  otherKind.id = ids[0];
  EXPECT_EQ(400, Change(1, {otherKind}));
  // Bodies that do not read: a missing value, a kind without a class, the
  // wrong root.
  PropVal broken(annid::kAnnotations);
  PropVal missing = AnnotationRequestElement(valid);
  PropVal cut(annid::kAnn);
  // Copies each property but the fill colour, so the element is complete except for that one
  // value.
  for (const PropVal& p : *missing.properties)
    if (p.id != annid::kFillColor) cut.AddProperty(p);
  broken.AddChild(cut);
  EXPECT_EQ(400, engine->Handle(Make("PUT", "/Doc", "ann=mult&l=0&pgid=" + keys_[0], &broken)).status);
  int status = 0;
  AnnotationRecord skipped = New(ann::kRectangle, 3, L"x");
  // The kind is overwritten only after New has filled in a whole rectangle, which leaves the kind
  // as the sole thing wrong.
  skipped.type = 3;
  // Here too a good annotation comes first, and it must not be made when the second is refused.
  EXPECT_TRUE(Create(1, {New(ann::kRectangle, 2, L"x"), skipped}, &status).empty());
  EXPECT_EQ(status, 400);
  PropVal wrongRoot(annid::kAnnotations);
  wrongRoot.AddChild(AnnotationRequestElement(New(ann::kRectangle, 1, L"x")));
  EXPECT_EQ(400, engine->Handle(Make("POST", "/Doc", "op=createann&pgid=" + keys_[0], &wrongRoot)).status);
  // An annotation id that is no number is a bad request (400), while a well-formed one on an
  // unknown page key is not found (404).
  EXPECT_EQ(400, engine->Handle(Make("DELETE", "/Doc", "ann=x&pgid=" + keys_[0])).status);
  EXPECT_EQ(404, engine->Handle(Make("DELETE", "/Doc", "ann=1&pgid=nope")).status);

  EXPECT_EQ(OnPage(1), before);
  EXPECT_EQ(OnPage(2).size(), 0u);
}

TEST_F(AnnotationRequestsTest, TheDocumentsListingByKind) {
  // The null comment matters: the listing below must still give that row a comment property.
  Create(1, {New(ann::kTextbox, 1, nullptr), New(ann::kLine, 2, L"l")});
  Create(2, {New(ann::kTextbox, 1, L"t")});
  std::optional<int64_t> id;
  // The listing is addressed by entry id, which the test takes from the database. Without a
  // matching row `id` stays empty and the assertion below stops the test.
  engine->store().WithDatabase([&](sqlite3* db) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT id FROM entries WHERE name = 'Doc'", -1, &s, nullptr);
    if (sqlite3_step(s) == SQLITE_ROW) id = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
  });
  ASSERT_TRUE(id);
  // Reduces the listing to pairs of kind and page number; the page here is the number 1 or 2, not
  // the page key.
  auto rows = [&](const std::string& query) {
    Reply reply = engine->Handle(Make("XREPORT", "/+HV/entry/" + std::to_string(*id), query));
    EXPECT_EQ(reply.status, 200) << query;
    std::vector<std::pair<int32_t, int32_t>> kindAndPage;
    std::shared_ptr<PropVal> tree = Tree(reply);
    EXPECT_EQ(tree->id, annid::kAnnotations);
    if (tree->children)
      for (const PropVal& e : *tree->children) {
        size_t type = 0, page = 0, comment = 0;
        EXPECT_TRUE(e.FindProperty(annid::kType, &type) && e.FindProperty(annid::kPageNum, &page));
        EXPECT_TRUE(e.FindProperty(annid::kComment, &comment)) << "every row has its comment";
        kindAndPage.emplace_back((*e.properties)[type].value.lVal, (*e.properties)[page].value.lVal);
      }
    return kindAndPage;
  };
  using Rows = std::vector<std::pair<int32_t, int32_t>>;
  EXPECT_EQ(rows("ann=all&l=0"), (Rows{{ann::kTextbox, 1}, {ann::kLine, 1}, {ann::kTextbox, 2}}));
  // Of the three annotations the filter drops the line and keeps the text box of each page.
  EXPECT_EQ(rows("ann=all&l=0&type=10"), (Rows{{ann::kTextbox, 1}, {ann::kTextbox, 2}}));
  // A kind that no annotation has is no error: `rows` still expects 200, with an empty list.
  EXPECT_EQ(rows("ann=all&l=0&type=8"), Rows{});
  EXPECT_EQ(404, engine->Handle(Make("XREPORT", "/+HV/entry/999999", "ann=all&l=0")).status);
  EXPECT_EQ(400, engine->Handle(Make("XREPORT", "/+HV/entry/" + std::to_string(*id), "ann=all&type=x")).status);
}

}  // namespace
}  // namespace localengine::testing
