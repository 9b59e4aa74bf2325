// What a reply stands for (ThrowServerError), the request header list
// (SetRequestHeaders) and the multistatus conversion.
#include <gtest/gtest.h>

#include "protocol/auth_record.h"
#include "protocol/header_records.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "wire/property_dictionary.h"
#include "protocol/reply_status.h"
#include "hvtesting/replies/tree_text.h"

namespace repoclient {
namespace {

class ReplyStatusTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so the call is repeated within one process and has to
  // bear that.
  void SetUp() override { InitializePropertyMap(); }
  static HttpReply Reply(std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> headers) {
    HttpReply r;
    for (auto& [n, v] : headers) r.headers[n] = v;
    return r;
  }
};

// The Server header is judged first: without it, or with a foreign one, even a 200 fails. An error
// code comes next and may be written with or without 0x, so a 200 with C0042335 fails with that
// code. Otherwise the status decides, as in the 403 row, whose code 40040001 has no failure bit. A
// 401 without a code gives S_OK here.
TEST_F(ReplyStatusTest, ResultOfStatusAndErrorCode) {
  const wchar_t* kServer = L"Halvorn/8.0";
  struct Case {
    uint32_t status;
    const wchar_t* server;
    const wchar_t* code;
    HRESULT expected;
  } cases[] = {
      {200, nullptr, nullptr, static_cast<HRESULT>(0x8004031Du)},
      {200, L"Apache/2", nullptr, static_cast<HRESULT>(0x8004031Du)},
      {200, kServer, nullptr, S_OK},
      {207, kServer, L"C004234F", S_OK},
      {200, kServer, L"C0042335", static_cast<HRESULT>(0xC0042335u)},
      {200, kServer, L"0xc0042335", static_cast<HRESULT>(0xC0042335u)},
      {403, kServer, L"40040001", static_cast<HRESULT>(0x80040312u)},
      {400, kServer, nullptr, static_cast<HRESULT>(0x80040311u)},
      {405, kServer, nullptr, static_cast<HRESULT>(0x80040311u)},
      {409, kServer, nullptr, static_cast<HRESULT>(0x80040311u)},
      {401, kServer, nullptr, S_OK},
      // A missing resource and a failing server are failures, not replies
      // to read as if they had succeeded.
      {404, kServer, nullptr, static_cast<HRESULT>(0xC0042329u)},
      {500, kServer, nullptr, static_cast<HRESULT>(0x8004030Du)},
      {503, kServer, nullptr, static_cast<HRESULT>(0x8004030Du)},
  };
  for (const auto& c : cases) {
    HttpReply r;
    if (c.server) r.headers[L"Server"] = c.server;
    if (c.code) r.headers[L"X-HV-ErrorCode"] = c.code;
    r.headers[L"Content-Type"] = L"application/xml";
    PropVal::List list;
    // Despite its name the function returns these results, so they are compared as values and not
    // caught.
    EXPECT_EQ(ThrowServerError(r, c.status, list, nullptr), c.expected) << c.status << " " << (c.code ? "code" : "");
    // A reply refused for its Server header hands over no headers. The other failures still do, so
    // a caller can read Content-Type even after a 404.
    if (c.expected == static_cast<HRESULT>(0x8004031Du)) {
      EXPECT_TRUE(list.empty());
    } else {
      EXPECT_NE(FindPropVal(list, kHeaderContentType), list.end());
    }
  }
}

TEST_F(ReplyStatusTest, SessionGoneMarksTheRecordLost) {
  for (const wchar_t* text : {L"C004236B", L"c004236b", L"0xC004236B"}) {
    HVAuthData record;
    // The header name is in lower case on purpose: the lookup must find it all the same.
    HttpReply r = Reply({{L"Server", L"Halvorn/8"}, {L"x-hv-errorcode", text}});
    EXPECT_TRUE(IsSessionGoneReply(r));
    PropVal::List list;
    // The result is a code of its own, not the C004236B that was sent. The record is marked as
    // well, so whoever holds it can see that the session is gone.
    EXPECT_EQ(ThrowServerError(r, 401, list, &record), static_cast<HRESULT>(0x80040316u));
    EXPECT_TRUE(record.sessionLost.load());
  }
  EXPECT_FALSE(IsSessionGoneReply(Reply({{L"Server", L"Halvorn/8"}})));
}

TEST_F(ReplyStatusTest, ReplyHeadersBecomeTypedRecords) {
  HttpReply r = Reply({{L"Server", L"Halvorn/8"},
                       {L"Date", L"Thu, 05 Mar 2009 08:04:09 GMT"},
                       {L"X-HV-Repository", L"Repo"},
                       {L"X-Unknown", L"x"},
                       {L"Destination", L""}});
  PropVal::List list;
  // Five headers go in and four records come out, because X-Unknown has no property id and is
  // dropped.
  ASSERT_EQ(ThrowServerError(r, 200, list, nullptr), S_OK);
  auto date = FindPropVal(list, 200002);
  ASSERT_NE(date, list.end());
  EXPECT_EQ(date->value.vt, VT_DATE);
  auto repo = FindPropVal(list, 200079);
  ASSERT_NE(repo, list.end());
  EXPECT_STREQ(repo->value.bstrVal, L"Repo");
  auto dest = FindPropVal(list, 200055);
  ASSERT_NE(dest, list.end());
  // An empty header value still gives a record, but one typed VT_ERROR instead of a string.
  EXPECT_EQ(dest->value.vt, VT_ERROR);
  EXPECT_EQ(list.size(), 4u);  // Server, Date, X-HV-Repository, Destination
}

TEST_F(ReplyStatusTest, RequestHeadersByKind) {
  HttpRequestSpec spec;
  // Left over from an earlier use: SetRequestHeaders must replace the whole set, not add to it.
  spec.headers[L"Old"] = L"dropped";
  PropVal::List list;
  PropVal flag(200050, kKindBool);
  flag.value.vt = VT_BOOL;
  flag.value.boolVal = VARIANT_TRUE;
  list.push_back(flag);
  PropVal trustee(200065, kKindText);
  trustee.SetString(L"J\u00f6rg");
  list.push_back(trustee);
  PropVal dest(200055, HttpUrlEntryPath(L"\\F\u00f6"));
  list.push_back(dest);
  // No header belongs to this id, so the record is skipped and four records make three headers.
  PropVal unknown(1, kKindText);
  list.push_back(unknown);
  SetRequestHeaders(spec, list);
  // Asked with count, since indexing a map would create the very entry that must be absent.
  EXPECT_EQ(spec.headers.count(L"Old"), 0u);
  // The letter U+00F6 is C3 B6 in UTF-8, and each byte is escaped with lower-case hex digits.
  EXPECT_EQ(spec.headers[L"X-HV-Trustee"], L"J%c3%b6rg");
  EXPECT_EQ(spec.headers[L"Destination"], dest.path->ToString());
  EXPECT_EQ(spec.headers[L"Overwrite"], L"T");
  EXPECT_EQ(spec.headers.size(), 3u);
}

// A multistatus tree as the XML reader gives it.
PropVal Text(ULONG id, const wchar_t* text) {
  PropVal p(id, 8);
  p.SetString(text);
  return p;
}

// Covers both places where a status can stand: inside a propstat, where it applies to the
// properties beside it, and directly in a response, where it applies to the whole resource.
TEST_F(ReplyStatusTest, MultiStatusBecomesRows) {
  auto tree = std::make_shared<PropVal>(kIdMultiStatus, 1);
  PropVal response(kIdResponse, 1);
  response.AddChild(Text(kIdHref, L"/a"));
  PropVal denied(kIdPropStat, 1);
  PropVal prop(kIdProp, 1);
  prop.AddChild(Text(10001, L"name"));
  denied.AddChild(prop);
  denied.AddChild(Text(kIdStatus, L"HTTP/1.1 403 Forbidden"));
  response.AddChild(denied);
  tree->AddChild(response);
  PropVal missing(kIdResponse, 1);
  missing.AddChild(Text(kIdHref, L"/b"));
  missing.AddChild(Text(kIdStatus, L"HTTP/1.1 404 Not Found"));
  tree->AddChild(missing);

  // This second pointer keeps the source tree shared, so the conversion has to copy from it; only
  // converted is set to the new tree.
  auto converted = tree;
  ConvertMultiStatus(converted);
  ASSERT_EQ(converted->GetChildCount(), 2u);
  const PropVal& row = (*converted->children)[0];
  EXPECT_EQ(row.id, kIdRow);
  ASSERT_EQ(row.GetChildCount(), 2u);
  // Child 0 comes from the href. Child 1 was the text "name", but the 403 of its propstat replaces
  // the value with an error.
  EXPECT_EQ((*row.children)[1].value.vt, VT_ERROR);
  EXPECT_EQ((*row.children)[1].value.scode, static_cast<HRESULT>(0xC0042335u));
  const PropVal& row2 = (*converted->children)[1];
  // This response has no propstat, so its 404 becomes the value of the row itself.
  EXPECT_EQ(row2.value.vt, VT_ERROR);
  EXPECT_EQ(row2.value.scode, static_cast<HRESULT>(0xC0042338u));
  // The reader's own tree is left as it was.
  EXPECT_EQ((*prop.children)[0].value.vt, VT_BSTR);
  // Converting only records the failures in the rows; this separate check is what turns them into
  // an exception.
  EXPECT_THROW(CheckMultiStatusReply(*converted), HRESULT);
}

// A tree that no one else holds is taken apart while it is converted; the
// rows must come out as those of a tree that is shared and copied from.
TEST_F(ReplyStatusTest, OwnedTreeConvertsAsSharedOne) {
  // Each call builds a fresh tree with the same content, so the two conversions below start from
  // equal input. The three responses cover a success, a refused propstat and a missing resource.
  auto build = [] {
    auto tree = std::make_shared<PropVal>(kIdMultiStatus, 1);
    for (const wchar_t* status : {L"HTTP/1.1 200 OK", L"HTTP/1.1 403 Forbidden"}) {
      PropVal response(kIdResponse, 1);
      response.AddChild(Text(kIdHref, L"/a"));
      PropVal propstat(kIdPropStat, 1);
      PropVal prop(kIdProp, 1);
      prop.AddChild(Text(10001, L"name"));
      prop.AddChild(Text(100415, L"uuid"));
      propstat.AddChild(std::move(prop));
      propstat.AddChild(Text(kIdStatus, status));
      response.AddChild(std::move(propstat));
      tree->AddChild(std::move(response));
    }
    PropVal missing(kIdResponse, 1);
    missing.AddChild(Text(kIdHref, L"/b"));
    missing.AddChild(Text(kIdStatus, L"HTTP/1.1 404 Not Found"));
    tree->AddChild(std::move(missing));
    return tree;
  };
  auto shared = build();
  // The extra holder forces the copying road; the tree built for owned has a single holder and may
  // be taken apart.
  auto keep = shared;
  // Taken before the conversion, to prove afterwards that the shared source did not change.
  const std::string source = hv::test::replies::TreeText(*keep);
  ConvertMultiStatus(shared);
  auto owned = build();
  ConvertMultiStatus(owned);
  EXPECT_EQ(hv::test::replies::TreeText(*owned), hv::test::replies::TreeText(*shared));
  EXPECT_EQ(hv::test::replies::TreeText(*keep), source);
  ASSERT_EQ(owned->GetChildCount(), 3u);
  // One href and two properties make three children.
  EXPECT_EQ((*owned->children)[0].GetChildCount(), 3u);
}

TEST_F(ReplyStatusTest, MalformedMultiStatusThrows) {
  // Each line breaks one rule: the wrong HTTP version, a status of two digits, and a status that
  // is not made of decimal digits.
  for (const wchar_t* status : {L"HTTP/1.0 200 OK", L"HTTP/1.1 20", L"HTTP/1.1 0x0"}) {
    auto tree = std::make_shared<PropVal>(kIdMultiStatus, 1);
    PropVal response(kIdResponse, 1);
    response.AddChild(Text(kIdStatus, status));
    tree->AddChild(response);
    auto before = tree;
    EXPECT_THROW(ConvertMultiStatus(tree), HRESULT) << status;
    // After a failure the caller's pointer still names the tree it passed in, not a half-converted
    // one.
    EXPECT_EQ(tree, before);
  }
  auto tree = std::make_shared<PropVal>(kIdMultiStatus, 1);
  tree->AddChild(Text(kIdHref, L"/not-a-response"));
  // A child of the root that is not a response is refused too, here with a tree that has no other
  // holder.
  EXPECT_THROW(ConvertMultiStatus(tree), HRESULT);
}

}  // namespace
}  // namespace repoclient
