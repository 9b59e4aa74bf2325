// The audit trail end to end: the changes an account makes are written to
// the current audit log by the audit classes its own mask and its groups'
// masks hold, each in the change's own transaction; events a client
// reports are written alike.
#include <gtest/gtest.h>

#include <sstream>

#include "engine_fixture.h"

namespace localengine::testing {
namespace {

const std::string kNs = " xmlns:D=\"DAV:\" xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\"";

// Requests go over the port, while masks and links are set by SQL. The order within a test
// matters: set the masks, log on, make the changes, and read with Events last, because Events sets
// the masks of alice and her groups back to 0.
class AuditTrail : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Start();
  }
  void Sql(const std::string& sql) {
    engine->store().WithDatabase([&](sqlite3* db) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); });
  }
  void SetMask(int64_t account, uint32_t mask) {
    // An account that already has a settings row gets only its audit_mask replaced, so SetMask can
    // be called again and again for the same account.
    Sql("INSERT INTO trustee_settings(account, audit_mask) VALUES(" + std::to_string(account) + ", " +
        std::to_string(mask) + ") ON CONFLICT(account) DO UPDATE SET audit_mask = excluded.audit_mask");
  }
  // `headers` is raw text, so each header in it must end with its own "\r\n".
  RawReply Send(const std::string& cookie, const std::string& verb, const std::string& target,
                const std::string& headers = "", const std::string& body = "") {
    return SendWithCookie(port, cookie, verb, target, headers, body);
  }
  RawReply Xml(const std::string& cookie, const std::string& verb, const std::string& target, const std::string& body) {
    return Send(cookie, verb, target, "Content-Type: text/xml\r\n", "<?xml version=\"1.0\"?>" + body);
  }
  // The lines of a log (the current one by default) as "account action
  // detail", in order.
  std::vector<std::string> Events(const std::string& log = "GetCurrent", const std::string& verb = "GET") {
    // Logs on anew for the reading, with the masks cleared first. A test that wants more events
    // afterwards must call SetMask again.
    return Lines(Send(LoginCookieQuietly(), verb, "/hv/+HV/auditlog/" + log));
  }
  static std::vector<std::string> Lines(const RawReply& log) {
    EXPECT_EQ(log.status, 200);
    std::vector<std::string> out;
    std::istringstream lines(log.body);
    for (std::string line; std::getline(lines, line);) {
      // getline splits at "\n" only, so the "\r" of a "\r\n" line end is still there and would
      // spoil the comparison.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      // Drops what stands before the first tab and joins the rest with spaces. An event without
      // detail keeps its last separator, hence the trailing space in "alice 1 ".
      std::string rest = line.substr(tab + 1);
      for (char& c : rest)
        if (c == '\t') c = ' ';
      out.push_back(rest);
    }
    return out;
  }
  // The reader's own session: its logon is no event, as the reader's mask
  // is set back to 0 first.
  std::string LoginCookieQuietly() {
    SetMask(alice.id, 0);
    // A group's mask counts for its members too, so clearing alice's own would not be enough to
    // keep this logon out of the log.
    for (int64_t g : groups_) SetMask(g, 0);
    return LoginCookie(port, "YWxpY2U6czNjcmV0");
  }
  // AddAccount makes an ordinary account; the SQL then turns it into a group and puts alice in it.
  // Its id is kept in groups_ so that LoginCookieQuietly can clear its mask later.
  int64_t Group(const std::string& name) {
    int64_t id = engine->store().AddAccount(name, "unused-pass", false, "", 1000).id;
    Sql("UPDATE accounts SET is_group = 1 WHERE id = " + std::to_string(id));
    Sql("INSERT INTO group_members(grp, member) VALUES(" + std::to_string(id) + ", " + std::to_string(alice.id) + ")");
    groups_.push_back(id);
    return id;
  }
  std::vector<int64_t> groups_;
};

TEST_F(AuditTrail, EachChangeIsLoggedByTheClassesTheAccountAudits) {
  // The object class has separate bits for success and failure. The changes below all succeed, so
  // a mask with only 0x800 must leave the log empty.
  constexpr uint32_t kEverything = 0x0FFFFFFF, kObject = 0x400, kObjectFailureOnly = 0x800;
  struct Case {
    const char* what;
    uint32_t own;
    uint32_t group;
    bool full;  // every action's event is expected, else only the object class's
    bool none;
  };
  const Case cases[] = {
      {"auditing off", 0, 0, false, true},
      {"every class", kEverything, 0, true, false},
      {"the object class only", kObject, 0, false, false},
      {"only a failure bit", kObjectFailureOnly, 0, false, true},
      {"every class through a group", 0, kEverything, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the log, so that what earlier cases wrote cannot count towards this one.
    Sql("DELETE FROM audit_events");
    SetMask(alice.id, c.own);
    // The mask must be in place before the logon, since the logon is itself the first event
    // expected. The counter serves group and document names alike: the fifth case gets "auditors5"
    // and "/Doc6".
    if (c.group != 0) SetMask(Group("auditors" + std::to_string(++n)), c.group);
    const std::string cookie = LoginCookie(port, "YWxpY2U6czNjcmV0");
    ASSERT_FALSE(cookie.empty());
    const std::string doc = "/Doc" + std::to_string(++n);
    // This LOCK creates the document as well as locking it. Its reply gives the entry id for the
    // expected lines and the token the UNLOCK needs.
    RawReply made = Send(cookie, "LOCK", "/hv" + doc, "X-HV-CreateEntry: document\r\n");
    ASSERT_EQ(made.status, 200);
    const std::string id = made.Header("X-HV-ID");
    ASSERT_EQ(Send(cookie, "UNLOCK", "/hv" + doc, "Lock-Token: " + made.Header("Lock-Token") + "\r\n").status, 200);
    ASSERT_EQ(Xml(cookie, "PROPPATCH", "/hv" + doc,
                  "<D:propertyupdate" + kNs + "><D:set><D:prop><HV:commenttext>c</HV:commenttext></D:prop></D:set>"
                  "</D:propertyupdate>").status,
              200);
    ASSERT_EQ(Send(cookie, "PUT", "/hv" + doc, "Content-Type: text/plain\r\n", "bytes").status, 200);
    ASSERT_EQ(Xml(cookie, "ACL", "/hv" + doc, "<D:acl xmlns:D=\"DAV:\"/>").status, 200);
    // Destination is given without the "/hv" prefix. "/Doc1" is copied to "/Doc1c", and that copy
    // is then moved to "/Doc1m".
    RawReply copied = Send(cookie, "COPY", "/hv" + doc, "Destination: " + doc + "c\r\n");
    ASSERT_EQ(copied.status, 200);
    // The move keeps the entry's id, so the copy's id is expected in both the copy event and the
    // move event.
    const std::string copy = "entry=" + copied.Header("X-HV-ID");
    ASSERT_EQ(Send(cookie, "MOVE", "/hv" + doc + "c", "Destination: " + doc + "m\r\n").status, 200);
    ASSERT_EQ(Send(cookie, "DELETE", "/hv" + doc).status, 200);
    const std::string on = "entry=" + id;
    std::vector<std::string> expected;
    if (c.full) {
      // The order is that of the requests: logon 1, creation 22, comment 28, file 31, access list
      // 45, copy 26, move 25, deletion 24. The UNLOCK adds no line.
      expected = {"alice 1 ", "alice 22 " + on, "alice 28 " + on, "alice 31 " + on, "alice 45 " + on,
                  "alice 26 " + copy, "alice 25 " + copy, "alice 24 " + on};
    } else if (!c.none) {
      // The object class leaves out the logon, the comment change and the access list change, so
      // five of the eight remain.
      expected = {"alice 22 " + on, "alice 31 " + on, "alice 26 " + copy, "alice 25 " + copy, "alice 24 " + on};
    }
    EXPECT_EQ(Events(), expected);
  }
}

TEST_F(AuditTrail, RecordsChangesAreLoggedByTheRecordsClass) {
  // The second mask is the counter-check: the object class must not pick up a change to a record
  // type.
  for (uint32_t mask : {0x4000u, 0x400u}) {
    SCOPED_TRACE(mask);
    Sql("DELETE FROM audit_events");
    SetMask(alice.id, mask);
    const std::string cookie = LoginCookie(port, "YWxpY2U6czNjcmV0");
    // The mask in the name gives each round an event type of its own.
    const std::string name = "Closing" + std::to_string(mask);
    RawReply made = Xml(cookie, "POST", "/hv/+HV/event", "<HV:eventtype" + kNs + " HV:name=\"" + name + "\"/>");
    ASSERT_EQ(made.status, 200) << made.body;
    std::vector<std::string> events = Events();
    if (mask == 0x4000u) {
      ASSERT_EQ(events.size(), 1u);
      // rfind with position 0 tests for a prefix, so the detail behind the action is left open.
      EXPECT_EQ(events[0].rfind("alice 71 ", 0), 0u) << events[0];
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
}

TEST_F(AuditTrail, AWindowsAccountLinkedToTheAccountAuditsForIt) {
  SetMask(alice.id, 0);
  Sql("DELETE FROM audit_events");
  Sql("INSERT INTO domain_accounts(sid, audit_mask) VALUES('S-1-5-21-9-9-9-500', 1)");
  // The Windows account audits logons but is not linked yet, so this logon leaves nothing. Only
  // the link added next makes the difference.
  ASSERT_FALSE(LoginCookie(port, "YWxpY2U6czNjcmV0").empty());
  EXPECT_EQ(Events(), std::vector<std::string>{});
  Sql("INSERT INTO linked_accounts(account, sid) VALUES(" + std::to_string(alice.id) + ", 'S-1-5-21-9-9-9-500')");
  ASSERT_FALSE(LoginCookie(port, "YWxpY2U6czNjcmV0").empty());
  // The link has to go before Events: LoginCookieQuietly clears only the masks of alice and her
  // groups, so the reader's own logon would otherwise be audited through the link and add a second
  // line.
  Sql("DELETE FROM linked_accounts");
  EXPECT_EQ(Events(), std::vector<std::string>{"alice 1 "});
}

TEST_F(AuditTrail, AnArchivedLogIsReadByItsNameByAdministratorsOnly) {
  SetMask(alice.id, 0x1);
  ASSERT_FALSE(LoginCookie(port, "YWxpY2U6czNjcmV0").empty());
  // Taken after the audited logon, with the mask back at 0, so this session's logon does not
  // appear in the archived log.
  const std::string admin = LoginCookieQuietly();
  ASSERT_EQ(Send(admin, "POST", "/hv/+HV/auditlog?rollover=t").status, 204);
  RawReply listing = Send(admin, "GET", "/hv/+HV/auditlog");
  ASSERT_EQ(listing.status, 200);
  size_t at = listing.body.find("audit-");
  ASSERT_NE(at, std::string::npos) << listing.body;
  // Cuts the log's name out of the listing, from "audit-" up to the next tag.
  const std::string name = listing.body.substr(at, listing.body.find('<', at) - at);
  // The archived log holds the logon; the roll-over's own record opens the
  // new current log.
  for (const char* verb : {"get", "GET"}) EXPECT_EQ(Events(name, verb), std::vector<std::string>{"alice 1 "}) << verb;
  // The roll-over is recorded although the masks are 0 by now, so it does not depend on an audit
  // class.
  EXPECT_EQ(Events(), std::vector<std::string>{"alice audit-rollover " + name});
  EXPECT_EQ(Send(admin, "GET", "/hv/+HV/auditlog/no-such-log").status, 404);
  engine->store().AddAccount("bob", "b0bpass", false, "", 1000);
  const std::string bob = LoginCookie(port, "Ym9iOmIwYnBhc3M=");
  // The log exists, as the reads above have shown, so the 403 is about bob's rights and not about
  // the name.
  EXPECT_EQ(Send(bob, "GET", "/hv/+HV/auditlog/" + name).status, 403);
}

TEST_F(AuditTrail, AChangeThatFailsLeavesNoEvent) {
  SetMask(alice.id, 0x0FFFFFFF);
  const std::string cookie = LoginCookie(port, "YWxpY2U6czNjcmV0");
  RawReply made = Send(cookie, "LOCK", "/hv/Doc", "X-HV-CreateEntry: document\r\n");
  ASSERT_EQ(made.status, 200);
  ASSERT_EQ(Send(cookie, "UNLOCK", "/hv/Doc", "Lock-Token: " + made.Header("Lock-Token") + "\r\n").status, 200);
  // Removes the events of the logon and the creation, so that any line left at the end could only
  // come from the refused change.
  Sql("DELETE FROM audit_events");
  // The comment is written before the unknown template refuses the change:
  // both go back, and the event with them.
  EXPECT_EQ(Xml(cookie, "PROPPATCH", "/hv/Doc",
                "<D:propertyupdate" + kNs + "><D:set><D:prop><HV:commenttext>c</HV:commenttext>"
                "<HV:pset>NoSuchTemplate</HV:pset></D:prop></D:set></D:propertyupdate>").status,
            404);
  EXPECT_EQ(Events(), std::vector<std::string>{});
}

TEST_F(AuditTrail, ReportedEventsAreLoggedWithTheirReasonAndCheckedFirst) {
  SetMask(alice.id, 0x0FFFFFFF);
  const std::string cookie = LoginCookie(port, "YWxpY2U6czNjcmV0");
  RawReply made = Send(cookie, "LOCK", "/hv/Doc", "X-HV-CreateEntry: document\r\n");
  ASSERT_EQ(made.status, 200);
  const std::string id = made.Header("X-HV-ID");
  Sql("DELETE FROM audit_events");
  // The reason's number goes in the query, while the entry, the event type and the comment go in
  // the body.
  auto report = [&](const std::string& query, const std::string& children) {
    return Xml(cookie, "POST", "/hv/+HV/auditreason" + query, "<HV:auditreason" + kNs + ">" + children + "</HV:auditreason>");
  };
  struct Refused {
    const char* what;
    std::string query, children;
    int status;
  };
  const Refused refused[] = {
      {"no event type", "?id=7", "<HV:tocid>" + id + "</HV:tocid>", 400},
      {"event type 0", "?id=7", "<HV:tocid>" + id + "</HV:tocid><HV:aetype>0</HV:aetype>", 400},
      {"no entry", "?id=7", "<HV:aetype>33</HV:aetype>", 400},
      {"an unknown entry", "?id=7", "<HV:tocid>999999</HV:tocid><HV:aetype>33</HV:aetype>", 404},
      {"a reason that is no number", "?id=x", "<HV:tocid>" + id + "</HV:tocid><HV:aetype>33</HV:aetype>", 400},
  };
  // These run before the accepted report, so the single event counted afterwards also shows that
  // none of them was logged.
  for (const Refused& r : refused) EXPECT_EQ(report(r.query, r.children).status, r.status) << r.what;
  // A comment's tab and line end would split the log's line.
  ASSERT_EQ(report("?id=7", "<HV:commenttext>to\tthe&#10;board</HV:commenttext><HV:tocid>" + id +
                                "</HV:tocid><HV:aetype>33</HV:aetype><HV:pagerange>1-3</HV:pagerange>")
                .status,
            200);
  std::vector<std::string> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].rfind("alice 33 entry=" + id + " reason=7 pages=1-3 comment=to the ", 0), 0u) << events[0];
  // Had the line end survived, "board" would stand on a line of its own and be missing here.
  EXPECT_EQ(events[0].substr(events[0].size() - 5), "board");
}

}  // namespace
}  // namespace localengine::testing
