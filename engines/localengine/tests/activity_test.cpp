// The activity log and audit reasons over HTTP: every change of the tree
// leaves one row, whatever the audit masks, read back in either order, by
// entry, one at a time or page by page; and the reasons an administrator
// keeps for an owner, read by that owner's key and by the session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fixture.h"

namespace localengine::testing {
namespace {

const std::string kNs = " xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\"";

class ActivityLog : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Start();
    cookie_ = LoginCookie(port, "YWxpY2U6czNjcmV0");
    ASSERT_FALSE(cookie_.empty());
  }
  RawReply Send(const std::string& verb, const std::string& target, const std::string& headers = "",
                const std::string& body = "", const std::string& cookie = "") {
    return SendWithCookie(port, cookie.empty() ? cookie_ : cookie, verb, target, headers, body);
  }
  RawReply Xml(const std::string& verb, const std::string& target, const std::string& body,
               const std::string& cookie = "") {
    return Send(verb, target, "Content-Type: text/xml\r\n", "<?xml version=\"1.0\"?>" + body, cookie);
  }
  std::string Create(const std::string& path, const std::string& kind) {
    RawReply made = Send("LOCK", "/hv" + path, "X-HV-CreateEntry: " + kind + "\r\n");
    EXPECT_EQ(made.status, 200);
    EXPECT_EQ(Send("UNLOCK", "/hv" + path, "Lock-Token: " + made.Header("Lock-Token") + "\r\n").status, 200);
    return made.Header("X-HV-ID");
  }
  // The values of element `name` in a reply body, in order.
  static std::vector<std::string> All(const std::string& body, const std::string& name) {
    std::vector<std::string> out;
    const std::string open = "<HV:" + name;
    for (size_t at = body.find(open); at != std::string::npos; at = body.find(open, at + 1)) {
      const size_t end = body.find('>', at);
      const char next = at + open.size() < body.size() ? body[at + open.size()] : '\0';
      if (end == std::string::npos || (next != '>' && next != ' ' && next != '/')) continue;
      out.push_back(body[end - 1] == '/' ? std::string() : body.substr(end + 1, body.find('<', end) - end - 1));
    }
    return out;
  }
  RawReply Log(const std::string& query, const std::string& cookie = "") {
    return Send("XREPORT", "/hv/+HV/actlog?" + query, "", "", cookie);
  }

  std::string cookie_;
};

TEST_F(ActivityLog, EachChangeOfTheTreeLeavesOneRowReadInEitherOrder) {
  const std::string folder = Create("/F", "folder");
  const std::string doc = Create("/F/Doc", "document");
  RawReply copied = Send("COPY", "/hv/F/Doc", "Destination: /F/Copy\r\n");
  ASSERT_EQ(copied.status, 200);
  ASSERT_EQ(Send("MOVE", "/hv/F/Copy", "Destination: /Moved\r\n").status, 200);
  ASSERT_EQ(Send("DELETE", "/hv/Moved").status, 200);
  // A change that is refused leaves no row.
  ASSERT_EQ(Send("DELETE", "/hv/NoSuchEntry").status, 404);

  RawReply up = Log("order=asc&maxresults=100&minasn=0");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(All(up.body, "event"), (std::vector<std::string>{"1", "1", "3", "4", "2"}));
  // Paths travel in the URL form the client turns into its own.
  EXPECT_EQ(All(up.body, "path"), (std::vector<std::string>{"/F", "/F/Doc", "/F/Copy", "/Moved", "/Moved"}));
  EXPECT_EQ(All(up.body, "srcpath"), std::vector<std::string>{"/F/Doc"});
  EXPECT_EQ(All(up.body, "destpath"), std::vector<std::string>{"/F/Copy"});
  EXPECT_EQ(All(up.body, "destid"), std::vector<std::string>{copied.Header("X-HV-ID")});
  const std::vector<std::string> asns = All(up.body, "asn");
  ASSERT_EQ(asns.size(), 5u);

  RawReply down = Log("order=desc&maxresults=2&maxasn=" + asns[3]);
  EXPECT_EQ(All(down.body, "asn"), (std::vector<std::string>{asns[3], asns[2]}));
  RawReply one = Log("order=asc&maxresults=100&asn=" + asns[1]);
  EXPECT_EQ(All(one.body, "event"), std::vector<std::string>{"1"});
  EXPECT_EQ(All(one.body, "tocid"), std::vector<std::string>{doc});
  // By entry: the document's creation and its copy (the source), in its GUID.
  const std::string guid = All(one.body, "uuid").at(0);
  RawReply mine = Log("order=asc&maxresults=100&minasn=0&uuid=" + guid);
  EXPECT_EQ(All(mine.body, "event"), (std::vector<std::string>{"1", "3"}));
  // Bad bounds are refused; a page is never longer than 100 rows.
  for (const char* bad : {"order=sideways", "order=asc&maxresults=0", "order=asc&minasn=x"})
    EXPECT_EQ(Log(bad).status, 400) << bad;
  EXPECT_EQ(All(Log("order=asc&maxresults=100000&minasn=0").body, "asn").size(), 5u);

  // Another account reads the rows about entries it may browse (both
  // entries of a copy or move) and those it caused: once the folder shuts it
  // out, the rows about the folder and its document (the copy's source) are
  // not its to read.
  engine->store().AddAccount("bob", "b0bpass", false, "", 1000);
  const std::string bob = LoginCookie(port, "Ym9iOmIwYnBhc3M=");
  EXPECT_EQ(All(Log("order=asc&maxresults=100&minasn=0", bob).body, "event").size(), 5u);
  engine->store().WithDatabase([&](sqlite3* db) {
    return sqlite3_exec(db, ("INSERT INTO entry_acls(entry, inherits) VALUES(" + folder + ", 0)").c_str(), nullptr,
                        nullptr, nullptr);
  });
  EXPECT_EQ(All(Log("order=asc&maxresults=100&minasn=0", bob).body, "event"),
            (std::vector<std::string>{"4", "2"}));
}

// The bounds of a read take the whole signed 64-bit range: the newest end
// a client asks for is INT64_MAX, and a number past the range is refused.
TEST_F(ActivityLog, ABoundMayBeAnyNumberOfTheSigned64BitRange) {
  Create("/F", "folder");
  Create("/F/Doc", "document");
  struct Case {
    std::string query;
    int status;
    size_t rows;
  } cases[] = {
      {"order=desc&maxresults=100&maxasn=9223372036854775807", 200, 2},
      {"order=asc&maxresults=100&minasn=-9223372036854775808", 200, 2},
      {"order=desc&maxresults=100&maxasn=-1", 200, 0},
      {"asn=-5", 200, 0},
      {"order=desc&maxresults=100&maxasn=9223372036854775808", 400, 0},
      {"order=asc&maxresults=100&minasn=-9223372036854775809", 400, 0},
      {"order=asc&maxresults=100&minasn=--1", 400, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    RawReply r = Log(c.query);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.rows, All(r.body, "asn").size());
  }
}

TEST_F(ActivityLog, ReasonsAreKeptForAnOwnerAndOfferedToItsSession) {
  const int64_t bob = engine->store().AddAccount("bob", "b0bpass", false, "", 1000).id;
  auto put = [&](const std::string& query, const std::string& children, const std::string& cookie = "") {
    return Xml("PUT", "/hv/+HV/auditreason" + query, "<HV:auditreason" + kNs + ">" + children + "</HV:auditreason>",
               cookie);
  };
  RawReply made = put("?trusteeid=" + std::to_string(bob), "<HV:aetype>33</HV:aetype><HV:reasontext>Court order</HV:reasontext>");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::vector<std::string> ids = All(made.body, "id");
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_EQ(put("?trusteeid=" + std::to_string(bob), "<HV:aetype>34</HV:aetype><HV:reasontext>Training</HV:reasontext>").status, 200);
  ASSERT_EQ(put("?sid=s-1-5-21-9-9-9-500", "<HV:aetype>33</HV:aetype><HV:reasontext>Windows</HV:reasontext>").status, 200);
  // Owners without a key, or with a key that names nobody, are refused.
  for (const char* query : {"?sid=", "?trusteeid=", "?trusteeid=0", "?trusteeid=99999", "?sid=nobody", ""})
    EXPECT_EQ(put(query, "<HV:aetype>33</HV:aetype>").status, 400) << query;
  EXPECT_EQ(put("?trusteeid=" + std::to_string(bob), "<HV:aetype>0</HV:aetype>").status, 400);

  RawReply listed = Send("GET", "/hv/+HV/auditreason?trusteeid=" + std::to_string(bob) + "&auditevent=33");
  EXPECT_EQ(All(listed.body, "reasontext"), std::vector<std::string>{"Court order"});
  RawReply windows = Send("GET", "/hv/+HV/auditreason?sid=S-1-5-21-9-9-9-500&auditevent=33");
  EXPECT_EQ(All(windows.body, "sid"), std::vector<std::string>{"S-1-5-21-9-9-9-500"});
  EXPECT_EQ(Send("GET", "/hv/+HV/auditreason?sid=&auditevent=33").status, 400);

  ASSERT_EQ(put("?id=" + ids[0], "<HV:reasontext>Subpoena</HV:reasontext>").status, 200);
  RawReply one = Send("GET", "/hv/+HV/auditreason?id=" + ids[0]);
  EXPECT_EQ(All(one.body, "reasontext"), std::vector<std::string>{"Subpoena"});
  EXPECT_EQ(All(one.body, "aetype"), std::vector<std::string>{"33"});

  // Bob's session is offered his own reasons; he may not change any.
  const std::string bobCookie = LoginCookie(port, "Ym9iOmIwYnBhc3M=");
  RawReply offered = Send("GET", "/hv/+HV/sess/cur?fields=auditreasons", "", "", bobCookie);
  EXPECT_EQ(All(offered.body, "reasontext"), (std::vector<std::string>{"Subpoena", "Training"}));
  EXPECT_EQ(put("?id=" + ids[0], "<HV:reasontext>Mine</HV:reasontext>", bobCookie).status, 403);
  EXPECT_EQ(Send("DELETE", "/hv/+HV/auditreason?id=" + ids[0], "", "", bobCookie).status, 403);
  EXPECT_EQ(Send("DELETE", "/hv/+HV/auditreason?id=" + ids[0]).status, 200);
  EXPECT_EQ(Send("GET", "/hv/+HV/auditreason?id=" + ids[0]).status, 404);
  EXPECT_EQ(Send("DELETE", "/hv/+HV/auditreason?id=" + ids[0]).status, 404);
}

}  // namespace
}  // namespace localengine::testing
