// The fixture of the annotation suites that work on one page: a document
// "/Doc" with one page, the administrator alice and the plain account bob,
// requests of either made and handled in the process.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "engine_fixture.h"
#include "oleauto.h"
#include "reply_trees.h"
#include "wire/annotation_wire.h"
#include "wire/prop_val_reader.h"

namespace localengine::testing {

using repoclient::PropVal;
using namespace repoclient::wireformat;

// Runs an engine over a store holding one document with one page, and lets a suite build requests
// and hand them straight to its Handle, with no socket between. SetUp leaves two session cookies
// and the page's key behind; Make puts one of the cookies on each request, and Create and Read
// name the page by that key. Annotations travel as XML both ways: a PropVal tree is written as the
// request's body, and Tree parses the reply's body back into one for the helpers to search.
class PageAnnotationsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    bob_ = Store::Open(dir.path(), false)->AddAccount("bob", "pw", false, "", 1001);
    Start();
    alice_ = "sesstoken=" + engine->sessions().Create(alice.id, alice.name, repository.id, true).token;
    bobCookie_ = "sesstoken=" + engine->sessions().Create(bob_.id, bob_.name, repository.id).token;
    // A fatal assertion inside a called function ends only that function, so the wrapper is what
    // stops SetUp when the document was not made.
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
    // With the query "op=insertpg&pg=1" on "/Doc" this is "/hv/Doc?op=insertpg&pg=1"; an empty
    // query leaves out the question mark too.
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
    // A reply carries its bytes either in memory or in a file it names, so comparing reply.body
    // alone would miss the second kind.
    if (reply.bodyFile.empty()) return reply.body;
    std::ifstream in(reply.bodyFile, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Makes `r` on the page (as the account of `cookie`, else alice); its id.
  int32_t Create(AnnotationRecord r, const std::string* cookie = nullptr) {
    PropVal col(annid::kCol);
    // The record came by value, so the caller's copy keeps its own tempId.
    r.tempId = 1;
    col.AddChild(AnnotationRequestElement(r));
    Reply reply = engine->Handle(Make("POST", "/Doc", "op=createann&pgid=" + key_, &col, cookie));
    EXPECT_EQ(200, reply.status);
    std::shared_ptr<PropVal> tree = Tree(reply);
    size_t at = 0;
    // 0 stands for no id: the reply gave no tree, no children, or a first child without the
    // property.
    if (!tree || !tree->children || !(*tree->children)[0].FindProperty(annid::kId, &at)) return 0;
    return (*(*tree->children)[0].properties)[at].value.lVal;
  }
  // The page's annotation `id` as the page reply gives it.
  AnnotationRecord Read(int32_t id) {
    Reply reply = engine->Handle(Make("XREPORT", "/Doc", "pgid=" + key_ + "&ann=all&l=0"));
    std::shared_ptr<PropVal> page = Tree(reply);
    size_t at = 0;
    // An id that is not on the page gives back a default record, so a caller should check the id
    // before trusting the other fields.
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
    // Only the low eight bits of bitCount are kept; the other bytes stay zero, except the first.
    bytes[14] = static_cast<uint8_t>(bitCount);
    root.AddProperty(std::move(data));
    return root;
  }
  static int32_t IdOf(const Reply& reply) {
    std::shared_ptr<PropVal> tree = Tree(reply);
    size_t at = 0;
    // Looks on the root element itself, where Create looks on its first child.
    if (!tree || !tree->FindProperty(10009, &at)) return 0;
    return (*tree->properties)[at].value.lVal;
  }

  Account bob_;
  std::string alice_, bobCookie_, key_;
};

}  // namespace localengine::testing
