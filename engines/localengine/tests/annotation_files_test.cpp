// The files of attachment annotations, the repository's stamps and the
// revisions of sticky notes through the engine's requests: what they keep,
// whom they answer, and what they refuse without changing anything.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "engine_fixture.h"
#include "oleauto.h"
#include "wire/prop_val_reader.h"
#include "reply_trees.h"
#include "wire/annotation_wire.h"

namespace localengine::testing {
namespace {

using repoclient::PropVal;
using namespace repoclient::wireformat;

class AnnotationFilesTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    bob_ = Store::Open(dir.path(), false)->AddAccount("bob", "pw", false, "", 1001);
    Start();
    alice_ = "sesstoken=" + engine->sessions().Create(alice.id, alice.name, repository.id, true).token;
    bobCookie_ = "sesstoken=" + engine->sessions().Create(bob_.id, bob_.name, repository.id).token;
    ASSERT_NO_FATAL_FAILURE(MakeDocument(
        *engine, [&](const std::string& v, const std::string& p, const std::string& q) { return Make(v, p, q); },
        "/Doc"));
    Reply page = engine->Handle(Make("POST", "/Doc", "op=insertpg&pg=1"));
    ASSERT_EQ(200, page.status);
    key_ = std::string(page.Header("X-HV-PageID").value_or(""));
  }
  Request Make(const std::string& verb, const std::string& path, const std::string& query,
               const PropVal* body = nullptr, const std::string* cookie = nullptr) {
    Request r;
    r.verb = verb;
    r.path = path;
    r.query = query;
    r.target = "/hv" + path + (query.empty() ? "" : "?" + query);
    r.headers.push_back({"Cookie", cookie != nullptr ? *cookie : alice_});
    if (body != nullptr) {
      r.body = XmlDocument(*body);
      r.bodyLength = r.body.size();
      r.headers.push_back({"Content-Type", "text/xml"});
    }
    return r;
  }
  Request Raw(const std::string& verb, const std::string& query, const std::string& bytes) {
    Request r = Make(verb, "/Doc", query);
    r.body = bytes;
    r.bodyLength = bytes.size();
    r.headers.push_back({"Content-Type", "application/octet-stream"});
    return r;
  }
  static std::shared_ptr<PropVal> Tree(const Reply& reply) {
    repoclient::PropValReader reader;
    reader.Parse(reply.body.data(), reply.body.size());
    reader.Finish();
    return reader.GetResult();
  }
  static std::string Body(const Reply& reply) {
    if (reply.bodyFile.empty()) return reply.body;
    std::ifstream in(reply.bodyFile, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Makes `r` on the page; its id.
  int32_t Create(AnnotationRecord r) {
    PropVal col(annid::kCol);
    r.tempId = 1;
    col.AddChild(AnnotationRequestElement(r));
    Reply reply = engine->Handle(Make("POST", "/Doc", "op=createann&pgid=" + key_, &col));
    EXPECT_EQ(200, reply.status);
    std::shared_ptr<PropVal> tree = Tree(reply);
    size_t at = 0;
    if (!tree || !tree->children || !(*tree->children)[0].FindProperty(annid::kId, &at)) return 0;
    return (*(*tree->children)[0].properties)[at].value.lVal;
  }
  // The page's annotation `id` as the page reply gives it.
  AnnotationRecord Read(int32_t id) {
    Reply reply = engine->Handle(Make("XREPORT", "/Doc", "pgid=" + key_ + "&ann=all&l=0"));
    std::shared_ptr<PropVal> page = Tree(reply);
    size_t at = 0;
    AnnotationRecord found;
    if (page && page->FindChild(annid::kAnnotations, &at) && (*page->children)[at].children)
      for (const PropVal& e : *(*page->children)[at].children) {
        AnnotationRecord r;
        ReadAnnotation(e, AnnotationForm::kReply, r);
        if (r.id == id) found = r;
      }
    return found;
  }
  static PropVal StampBody(bool isPublic, int bitCount, const wchar_t* name = nullptr) {
    PropVal root = Element(isPublic ? L"HV:publicstamp" : L"HV:personalstamp");
    if (name != nullptr) root.AddProperty(TextProperty(L"HV:name", Utf8(name)));
    PropVal data = Element(L"HV:stampdata");
    data.value.vt = VT_ARRAY | VT_UI1;
    data.value.parray = SafeArrayCreateVector(VT_UI1, 0, 48);
    auto* bytes = static_cast<uint8_t*>(data.value.parray->pvData);
    std::fill(bytes, bytes + 48, 0);
    bytes[0] = 40;
    bytes[14] = static_cast<uint8_t>(bitCount);
    root.AddProperty(std::move(data));
    return root;
  }
  static int32_t IdOf(const Reply& reply) {
    std::shared_ptr<PropVal> tree = Tree(reply);
    size_t at = 0;
    if (!tree || !tree->FindProperty(10009, &at)) return 0;
    return (*tree->properties)[at].value.lVal;
  }

  Account bob_;
  std::string alice_, bobCookie_, key_;
};

TEST_F(AnnotationFilesTest, AnAttachmentsFileIsKeptUnderItsAnnotation) {
  AnnotationRecord a = DefaultAnnotation(ann::kAttachment);
  a.mimeType = L"text/plain";
  const int32_t id = Create(a);
  ASSERT_GT(id, 0);
  const std::string query = "pgid=" + key_ + "&ann=" + std::to_string(id) + "&l=1";
  Reply put = engine->Handle(Raw("PUT", query, "the file's bytes"));
  ASSERT_EQ(200, put.status);
  EXPECT_EQ(put.Header("X-HV-ID"), std::optional<std::string_view>(std::to_string(id)));
  EXPECT_EQ(Read(id).size, 16u);
  Reply got = engine->Handle(Make("GET", "/Doc", query));
  ASSERT_EQ(200, got.status);
  EXPECT_EQ(Body(got), "the file's bytes");
  EXPECT_EQ(got.Header("Content-Type"), std::optional<std::string_view>("text/plain"));

  // Without an annotation: one is made for the file.
  Reply made = engine->Handle(Raw("PUT", "pgid=" + key_ + "&ann=0&l=1", "xyz"));
  ASSERT_EQ(200, made.status);
  const int32_t newId = std::stoi(std::string(made.Header("X-HV-ID").value_or("0")));
  EXPECT_GT(newId, id);
  EXPECT_EQ(Read(newId).type, ann::kAttachment);
  EXPECT_EQ(Read(newId).size, 3u);

  // Refused, and nothing changes: another kind, an annotation the page
  // does not have, a caller without the right to annotate.
  const int32_t highlight = Create(DefaultAnnotation(ann::kHighlight));
  EXPECT_EQ(400, engine->Handle(Raw("PUT", "pgid=" + key_ + "&ann=" + std::to_string(highlight) + "&l=1", "x")).status);
  EXPECT_EQ(404, engine->Handle(Raw("PUT", "pgid=" + key_ + "&ann=999&l=1", "x")).status);
  EXPECT_EQ(404, engine->Handle(Make("GET", "/Doc", "pgid=nopage&ann=" + std::to_string(id) + "&l=1")).status);
  EXPECT_EQ(Body(engine->Handle(Make("GET", "/Doc", query))), "the file's bytes");
}

// The file's content type is the annotation's MIME type, which is the
// caller's text: one that would break the header line is not sent.
TEST_F(AnnotationFilesTest, AMimeTypeThatIsNoHeaderValueIsNotSent) {
  AnnotationRecord a = DefaultAnnotation(ann::kAttachment);
  a.mimeType = L"text/plain\r\nSet-Cookie: x=y";
  const int32_t id = Create(a);
  const std::string query = "pgid=" + key_ + "&ann=" + std::to_string(id) + "&l=1";
  ASSERT_EQ(200, engine->Handle(Raw("PUT", query, "bytes")).status);
  Reply got = engine->Handle(Make("GET", "/Doc", query));
  ASSERT_EQ(200, got.status);
  EXPECT_EQ(got.Header("Content-Type"), std::optional<std::string_view>("application/octet-stream"));
  EXPECT_FALSE(got.Header("Set-Cookie"));
}

TEST_F(AnnotationFilesTest, StampsBelongToTheirOwners) {
  PropVal body = StampBody(true, 1);
  // Public stamps are an administrator's to make.
  EXPECT_EQ(403, engine->Handle(Make("PUT", "/+HV/stamp/public/Seal", "", &body, &bobCookie_)).status);
  Reply made = engine->Handle(Make("PUT", "/+HV/stamp/public/Seal", "", &body));
  ASSERT_EQ(200, made.status);
  const int32_t seal = IdOf(made);
  EXPECT_EQ(412, engine->Handle(Make("PUT", "/+HV/stamp/public/Seal", "", &body)).status) << "a second of one name";
  PropVal eightBits = StampBody(false, 8);
  EXPECT_EQ(400, engine->Handle(Make("PUT", "/+HV/stamp/personal/Deep", "", &eightBits, &bobCookie_)).status);
  PropVal personal = StampBody(false, 1);
  Reply bobs = engine->Handle(Make("PUT", "/+HV/stamp/personal/Mine", "", &personal, &bobCookie_));
  ASSERT_EQ(200, bobs.status);
  const int32_t mine = IdOf(bobs);
  // Everyone sees the public one; only bob his own.
  EXPECT_EQ(200, engine->Handle(Make("GET", "/+HV/stamp", "id=" + std::to_string(seal), nullptr, &bobCookie_)).status);
  EXPECT_EQ(200, engine->Handle(Make("GET", "/+HV/stamp", "id=" + std::to_string(mine), nullptr, &bobCookie_)).status);
  EXPECT_EQ(404, engine->Handle(Make("GET", "/+HV/stamp", "id=" + std::to_string(mine))).status);
  EXPECT_EQ(404, engine->Handle(Make("GET", "/+HV/stamp/personal/Mine", "")).status);
  EXPECT_EQ(404, engine->Handle(Make("DELETE", "/+HV/stamp", "id=" + std::to_string(mine))).status);
  EXPECT_EQ(403, engine->Handle(Make("DELETE", "/+HV/stamp", "id=" + std::to_string(seal), nullptr, &bobCookie_)).status);
  PropVal rename = StampBody(false, 1, L"Renamed");
  EXPECT_EQ(200, engine->Handle(Make("PUT", "/+HV/stamp", "id=" + std::to_string(mine), &rename, &bobCookie_)).status);
  std::shared_ptr<PropVal> list = Tree(engine->Handle(Make("GET", "/+HV/stamp/personal", "", nullptr, &bobCookie_)));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->GetChildCount(), 1u);
  EXPECT_EQ(Tree(engine->Handle(Make("GET", "/+HV/stamp/personal", "")))->GetChildCount(), 0u);
  EXPECT_EQ(200, engine->Handle(Make("DELETE", "/+HV/stamp", "id=" + std::to_string(seal))).status);
  EXPECT_EQ(404, engine->Handle(Make("GET", "/+HV/stamp", "id=" + std::to_string(seal))).status);
}

}  // namespace
}  // namespace localengine::testing
