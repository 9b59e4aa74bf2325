// What a caller must be to reach a route, decided before the body is read:
// the router's table of routes and their needs, walked as a plain account
// and as an administrator, and requests that are refused from their head.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "engine_fixture.h"
#include "localengine/rights.h"

namespace localengine::testing {
namespace {

class AccessTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    bob = Store::Open(dir.path(), false)->AddAccount("bob", "pl4in", false, "", 1000);
    Start();
    plain = "sesstoken=" + engine->sessions().Create(bob.id, bob.name, repository.id, false).token;
    admin = "sesstoken=" + engine->sessions().Create(alice.id, alice.name, repository.id, true).token;
  }
  Reply Handle(const std::string& verb, const std::string& path, const std::string& cookie) {
    Request request;
    request.verb = verb;
    request.target = "/hv" + path;
    request.path = path;
    request.headers.push_back({"Cookie", cookie});
    return engine->Handle(request);
  }
  // Files below the folder's tmp/ (request bodies being read).
  size_t TemporaryFiles() {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir / "tmp", ec); !ec && it != decltype(it)(); ++it) ++n;
    return n;
  }
  Account bob;
  std::string plain, admin;
};

// A path the row serves: its own, or one below its prefix.
std::string PathOf(const RouteRow& row) {
  if (row.kind == RouteRow::Kind::kPath) return row.path;
  return row.path + (row.path.back() == '/' ? "" : "/") + "x";
}

TEST_F(AccessTest, EveryAdministratorsRouteRefusesAPlainAccount) {
  const std::vector<RouteRow> table = engine->router().Table();
  // What only an administrator may change or read stands in the table as
  // such (a route registered with a lesser need fails here).
  std::set<std::pair<std::string, std::string>> administrators;
  for (const RouteRow& row : table)
    if (row.needs.access == Access::kAdministrator) administrators.insert({row.verb, row.path});
  for (auto [verb, path] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/+hv/vol/"}, {"DELETE", "/+hv/vol/"}, {"XVOLATTACH", "/+hv/vol/"}, {"XVOLEXPORT", "/+hv/vol/"},
           {"PUT", "/+hv/catalog"}, {"DELETE", "/+hv/catalog"}, {"POST", "/+hv/catalog/attach"},
           {"POST", "/+hv/catalog/detach"}, {"PUT", "/+hv/prop/"}, {"DELETE", "/+hv/prop/"},
           {"XHVPROPMERGE", "/+hv/prop/"}, {"PUT", "/+hv/pset/"}, {"DELETE", "/+hv/pset/"},
           {"PUT", "/+hv/linktype"}, {"DELETE", "/+hv/linktype"}, {"GET", "/+hv/auditlog"},
           {"GET", "/+hv/auditlog/getcurrent"}, {"GET", "/+hv/auditlog/daterange"}, {"GET", "/+hv/sqldatabase"},
           {"POST", "/+hv/dboptions"}, {"PUT", "/+hv/tag/"}, {"DELETE", "/+hv/tag/"}})
    EXPECT_EQ(administrators.count({verb, path}), 1u) << verb << " " << path;

  size_t walked = 0;
  for (const RouteRow& row : table) {
    const std::string path = PathOf(row);
    Reply asPlain = Handle(row.verb, path, plain);
    const bool refused = asPlain.status == 403 && asPlain.Header("X-HV-ErrorCode") == std::string_view("C0042335");
    if (row.needs.access == Access::kAdministrator) {
      ++walked;
      EXPECT_TRUE(refused) << row.verb << " " << path << ": " << asPlain.status;
      // A route of its own path is refused from the head alone.
      if (row.kind == RouteRow::Kind::kPath) {
        Request head;
        head.verb = row.verb;
        head.path = path;
        head.headers.push_back({"Cookie", plain});
        Admission admission = engine->Admit(head);
        ASSERT_TRUE(admission.refusal.has_value()) << row.verb << " " << path;
        EXPECT_EQ(admission.refusal->status, 403) << row.verb << " " << path;
      }
      Reply asAdmin = Handle(row.verb, path, admin);
      EXPECT_FALSE(asAdmin.status == 403 && asAdmin.Header("X-HV-ErrorCode") == std::string_view("C0042335"))
          << row.verb << " " << path;
    } else if (row.needs.access == Access::kSession && row.kind == RouteRow::Kind::kPath) {
      EXPECT_FALSE(refused) << row.verb << " " << path;
    }
  }
  EXPECT_GE(walked, 30u);
  // The plain account's walk changed nothing only an administrator may.
  EXPECT_EQ(Handle("GET", "/+HV/catalog", admin).status, 200);
  EXPECT_TRUE(engine->store().FindAccount("bob").has_value());
}

// Every route on entry paths says what it needs of the caller's rights on
// the entry (or leaves the read right as its need): walked by an account
// that holds no right at all, each is refused and changes nothing.
TEST_F(AccessTest, EveryEntryRouteNeedsRightsOnItsEntry) {
  namespace wf = repoclient::wireformat;
  using namespace repoclient::wireformat::rights;
  const std::map<std::pair<std::string, std::string>, uint32_t> expected = {
      {{"GET", "/"}, kRead},          {{"PUT", "/"}, kWriteContent}, {{"PROPPATCH", "/"}, kWriteProperties},
      {{"DELETE", "/"}, kDelete},     {{"MOVE", "/"}, kDelete},      {{"COPY", "/"}, kRead},
      {{"LOCK", "/"}, kWriteProperties}, {{"XREPORT", "/"}, kBrowse}, {{"ACL", "/"}, kWriteAcl},
      {{"XCALCACCESS", "/"}, kReadAcl}, {{"XDELPAGE", "/"}, kRemovePage}, {{"POST", "/"}, kAddPage},
  };
  std::map<std::pair<std::string, std::string>, uint32_t> found;
  for (const RouteRow& row : engine->router().Table()) {
    if (row.needs.access != Access::kSession || row.kind == RouteRow::Kind::kPath) continue;
    if (row.path != "/" && row.path != "/+hv/entry/") continue;
    const EntryNeeds& r = row.needs.rights;
    const bool needsNothing = r.NeedsNothing();
    // Only what names no entry's content may need nothing: a lock's release
    // and the caller's own rights.
    if (needsNothing) {
      EXPECT_TRUE(row.verb == "UNLOCK" || (row.verb == "PROPFIND" && row.kind == RouteRow::Kind::kGuarded))
          << row.verb << " " << row.path;
    }
    if (row.kind == RouteRow::Kind::kPrefix && row.path == "/") found[{row.verb, row.path}] = r.entry;
  }
  for (const auto& [route, rights] : expected) EXPECT_EQ(found[route], rights) << route.first;

  // An account without any right on the tree.
  Request acl;
  acl.verb = "ACL";
  acl.path = "/";
  acl.headers = {{"Cookie", admin}, {"Content-Type", "text/xml"}};
  acl.body = "<?xml version=\"1.0\"?><D:acl xmlns:D=\"DAV:\"/>";
  acl.bodyLength = acl.body.size();
  ASSERT_EQ(engine->Handle(acl).status, 200);
  Request make;
  make.verb = "LOCK";
  make.path = "/Doc";
  make.headers = {{"Cookie", admin}, {"X-HV-CreateEntry", "document"}};
  Reply made = engine->Handle(make);
  ASSERT_EQ(made.status, 200);
  const std::string id(made.Header("X-HV-ID").value_or(""));
  Request unlock = make;
  unlock.verb = "UNLOCK";
  unlock.headers = {{"Cookie", admin}, {"Lock-Token", std::string(made.Header("Lock-Token").value_or(""))}};
  ASSERT_EQ(engine->Handle(unlock).status, 200);
  for (const RouteRow& row : engine->router().Table()) {
    if (row.needs.access != Access::kSession || row.kind != RouteRow::Kind::kPrefix) continue;
    const EntryNeeds& r = row.needs.rights;
    if (r.NeedsNothing()) continue;
    std::string path;
    if (row.path == "/") path = "/Doc";
    else if (row.path == "/+hv/entry/") path = "/+HV/entry/" + id;
    else continue;
    Reply reply = Handle(row.verb, path, plain);
    EXPECT_EQ(reply.status, 403) << row.verb << " " << path;
    EXPECT_EQ(reply.Header("X-HV-ErrorCode"), std::string_view("C0042335")) << row.verb << " " << path;
  }
  EXPECT_EQ(Handle("GET", "/Doc", admin).status, 200);
  (void)wf::kEntryRights;
}

TEST_F(AccessTest, RequestsAreRefusedBeforeTheirBodyIsRead) {
  const std::string big = "Content-Length: 3000000\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string code;
  } cases[] = {
      {"no cookie, waiting to continue",
       "PUT /hv/+HV/linktype HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nCookie: other=1\r\n" + big + "\r\n", 401,
       ""},
      {"no cookie on an entry's path", "PUT /hv/Doc HTTP/1.1\r\nHost: x\r\n" + big + "\r\n", 404, "C0042329"},
      {"a session the engine does not know",
       "PROPFIND /hv/Doc HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nCookie: sesstoken=00\r\n" + big + "\r\n",
       401, ""},
      {"a plain account on an administrator's route",
       "PUT /hv/+HV/stopword HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Type: text/xml\r\nCookie: " +
           plain + "\r\n" + big + "\r\n",
       403, "C0042335"},
      {"an XML body past the route's bound",
       "PROPFIND /hv/Doc HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Type: text/xml\r\nCookie: " + admin +
           "\r\n" + big + "\r\n",
       413, "C004233C"},
      {"a login's body past the bound of requests without a session",
       "PROPFIND /hv/ HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nX-HV-Repository: Repo\r\n" + big + "\r\n", 413,
       "C004233C"},
      {"an endless body of an unknown path", "POST /hv/+HV/nothing HTTP/1.1\r\nHost: x\r\n" + big + "\r\n", 404,
       "C0042329"},
  };
  for (const Case& c : cases) {
    // Some of the body follows at once: it is not waited for, nor stored.
    RawReply reply = Exchange(port, c.request + std::string(65536, 'x'));
    EXPECT_EQ(reply.status, c.status) << c.what << "\n" << reply.head;
    EXPECT_EQ(reply.Header("X-HV-ErrorCode"), c.code) << c.what;
    EXPECT_EQ(reply.head.find("100 Continue"), std::string::npos) << c.what;
    EXPECT_EQ(reply.Header("Connection"), "close") << c.what;
    EXPECT_EQ(TemporaryFiles(), 0u) << c.what;
  }
  // An admitted request is told to continue.
  RawReply admitted = Exchange(port, "PUT /hv/+HV/stopword HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                     "Content-Type: text/xml\r\nCookie: " + admin + "\r\nContent-Length: 5\r\n\r\n");
  EXPECT_NE(admitted.head.find("100 Continue"), std::string::npos) << admitted.head;
  EXPECT_EQ(Exchange(port, "OPTIONS /hv/ HTTP/1.1\r\nHost: x\r\nCookie: " + plain + "\r\n\r\n").status, 200);
}

}  // namespace
}  // namespace localengine::testing
