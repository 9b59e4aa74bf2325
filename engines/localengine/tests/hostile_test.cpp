// Requests no client of the engine should send: each gets the server's
// error reply (status and "X-HV-ErrorCode"), the engine keeps serving and
// nothing in the folder is lost or left behind.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "engine_fixture.h"

namespace localengine::testing {
namespace {

// Sends raw requests to a live engine over loopback, mostly from tables of cases, and compares
// status and error code with what each row expects. The base fixture starts the engine, and its
// test covers malformed, oversized and unauthenticated requests. The derived fixture logs in and
// keeps the cookie that its Send puts on each request; its tests cover names, page lists, property
// updates, check-outs and the series verb. Rows of a table share one engine, so a row that wrongly
// succeeds can disturb the ones after it. After the refusals the tests turn to the store, the
// temporary directory or further requests to see what was left.
class HostileTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Start();
  }
};

// One chunk of the HTTP/1.1 chunked coding: the size in hex, CRLF, the data, CRLF. Chunk(65536)
// starts with "10000". A size of 0 would give the chunk that ends a body, which the endless case
// must not contain.
std::string Chunk(size_t size) {
  char length[16];
  std::snprintf(length, sizeof length, "%zx\r\n", size);
  return length + std::string(size, 'c') + "\r\n";
}

TEST_F(HostileTest, AnsweredWithTheServersErrorReply) {
  // Names a repository but carries no Authorization. The rows built on it still expect 400 or 413
  // and not 401, so the body has to be judged before the missing credentials are.
  const std::string xmlHead = "PROPFIND /hv/ HTTP/1.1\r\nHost: x\r\nX-HV-Repository: Repo\r\nContent-Type: text/xml\r\n";
  // The declared length is taken from the body itself, so the framing is right and the fault of
  // such a row lies in the XML alone.
  auto withBody = [&](const std::string& body) {
    return xmlHead + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  struct Case {
    const char* what;
    std::string request;
    int status;
    // An empty code is compared like the others, so the rows that expect none fail if the reply
    // does carry one.
    std::string code;  // empty: none expected
    // Used by the endless chunked row: 64ull << 20 is 67,108,864, with a 65,536-byte chunk as
    // filler. Nothing in that row ends the body with a zero-size chunk, so the 413 has to come
    // without the body's end being seen.
    uint64_t extra = 0;
    std::string filler = std::string(65536, 'x');
  } cases[] = {
      {"unknown verb", "FROB /hv/ HTTP/1.1\r\nHost: x\r\n\r\n", 405, "C0042328"},
      {"unknown path", "XREPORT /hv/%2bHV/nothing HTTP/1.1\r\nHost: x\r\n\r\n", 404, "C0042329"},
      {"outside /hv", "GET /etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", 404, "C0042329"},
      {"dot segments", "GET /hv/../engine.db HTTP/1.1\r\nHost: x\r\n\r\n", 400, "C004233B"},
      {"escaped dot segments", "GET /hv/%2e%2e/%2e%2e/engine.db HTTP/1.1\r\nHost: x\r\n\r\n", 400, "C004233B"},
      {"content path", "GET /hv/content/01/0000000000000001 HTTP/1.1\r\nHost: x\r\n\r\n", 404, "C0042329"},
      {"bad escape", "GET /hv/%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, "C0042328"},
      {"escaped NUL", "GET /hv/a%00b HTTP/1.1\r\nHost: x\r\n\r\n", 400, "C004233B"},
      {"escaped slash below /hv", "GET /hv%2F..%2Fengine.db HTTP/1.1\r\nHost: x\r\n\r\n", 400, "C004233B"},
      {"garbage request line", "GARBAGE\r\n\r\n", 400, "C0042328"},
      {"huge head", "GET /hv/ HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n", 431,
       "C004233C"},
      {"huge declared body", "PROPFIND /hv/ HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000000\r\n\r\n", 413,
       "C004233C"},
      {"endless chunked body", "PROPFIND /hv/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 413,
       "C004233C", 64ull << 20, Chunk(65536)},
      {"bad XML", withBody("<D:propfind xmlns:D=\"DAV:\"><D:prop>"), 400, "C0042328"},
      {"XML with a DOCTYPE",
       withBody("<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY e \"x\">]><D:propfind xmlns:D=\"DAV:\">&e;</D:propfind>"),
       400, "C0042328"},
      {"XML that is not UTF-8", withBody("<D:propfind xmlns:D=\"DAV:\"><D:prop>\xC3\x28</D:prop></D:propfind>"), 400,
       "C0042328"},
      {"XML with a NUL reference", withBody("<D:propfind xmlns:D=\"DAV:\"><D:prop>&#0;</D:prop></D:propfind>"), 400,
       "C0042328"},
      // Past what a login reads: refused before it is parsed.
      {"deeply nested XML", withBody([] {
         // Each turn adds three bytes of opening and four of closing tag, so 100,000 turns give
         // 700,000 bytes inside the propfind. The XML is well-formed, and the row expects the size
         // refusal, 413, where the malformed bodies above get 400.
         std::string open, close;
         for (int i = 0; i < 100000; ++i) open += "<a>", close += "</a>";
         return "<D:propfind xmlns:D=\"DAV:\">" + open + close + "</D:propfind>";
       }()),
       413, "C004233C"},
      // The body's end is unknown: it must not be read as the next request.
      {"a coding after chunked",
       "OPTIONS /hv/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"
       "GET /hv/+HV/serverinfo HTTP/1.1\r\nHost: x\r\n\r\n",
       400, "C0042328"},
      {"a coding alone", "OPTIONS /hv/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc", 400, "C0042328"},
      {"session route without a cookie", "OPTIONS /hv/ HTTP/1.1\r\nHost: x\r\n\r\n", 401, ""},
      {"cookie of no session", "OPTIONS /hv/ HTTP/1.1\r\nHost: x\r\nCookie: sesstoken=0123abcd\r\n\r\n", 401, ""},
      {"login without a repository", "PROPFIND /hv/ HTTP/1.1\r\nHost: x\r\n\r\n", 404, "C0042356"},
      {"Basic without a colon",
       "PROPFIND /hv/ HTTP/1.1\r\nHost: x\r\nX-HV-Repository: Repo\r\nAuthorization: Basic YWxpY2U=\r\n\r\n", 401,
       "C0042332"},
      {"Basic that is not Base64",
       "PROPFIND /hv/ HTTP/1.1\r\nHost: x\r\nX-HV-Repository: Repo\r\nAuthorization: Basic ***\r\n\r\n", 401,
       "C0042332"},
      {"Negotiate without a keytab",
       "PROPFIND /hv/ HTTP/1.1\r\nHost: x\r\nX-HV-Repository: Repo\r\nAuthorization: Negotiate YWJjZA==\r\n\r\n", 401,
       "C0042332"},
  };
  for (const Case& c : cases) {
    RawReply reply = Exchange(port, c.request, c.extra, c.filler);
    EXPECT_EQ(reply.status, c.status) << c.what << "\n" << reply.head;
    EXPECT_EQ(reply.Header("X-HV-ErrorCode"), c.code) << c.what;
    // Checked on each row, so even a request refused for its first line, such as the garbage one,
    // must be answered with the engine's own headers.
    EXPECT_NE(reply.Header("Server").find("Halvorn/"), std::string::npos) << c.what;
  }

  // Still serving, nothing lost, no body file left behind.
  repoclient::IHVSession* s = Session();
  s->Login();
  s->Send(L"OPTIONS", L"/");
  EXPECT_EQ(engine->store().IntegrityCheck(), "ok");
  EXPECT_TRUE(engine->store().FindAccount("alice").has_value());
  // With an error_code the iterator does not throw: if the tmp directory was never made, the range
  // is empty, which counts as nothing left behind.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "tmp", ec))
    ADD_FAILURE() << "left behind: " << entry.path();
}

// Requests of a logged-in caller, sent raw.
class LoggedInHostileTest : public HostileTest {
 protected:
  // The login needs the engine that the base SetUp starts. Login returns an empty text on failure,
  // which fails the prefix check and keeps the test body from running.
  void SetUp() override {
    HostileTest::SetUp();
    cookie_ = Login();
    ASSERT_EQ(cookie_.rfind("sesstoken=", 0), 0u) << cookie_;
  }
  // A new session's cookie ("sesstoken=..."), or empty.
  std::string Login() {
    // A login is a PROPFIND, so success is 207. The cut at the first ';' drops the cookie's
    // attributes, which do not belong in a Cookie header; without a ';' the whole value is kept.
    // The result is returned and cookie_ left alone, so a test can open a second session beside
    // the first.
    RawReply login = Exchange(port, "PROPFIND /hv/ HTTP/1.1\r\nHost: x\r\nX-HV-Repository: Repo\r\n"
                                    "Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n");
    if (login.status != 207) return {};
    std::string cookie = login.Header("Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
  }
  // Closes the head with an empty line after the given headers. A caller with a body puts the
  // empty line and the body into that text itself, with a Content-Length; the CRLF added here then
  // falls after the counted bytes.
  RawReply Send(const std::string& verb, const std::string& target, const std::string& headers = "") {
    return Exchange(port, verb + " " + target + " HTTP/1.1\r\nHost: x\r\nCookie: " + cookie_ + "\r\n" + headers +
                              "\r\n");
  }
  // The entry comes from a LOCK on a free path, and the reply carries its id in X-HV-ID, which the
  // check-out test reads.
  RawReply Create(const std::string& target, const char* kind = "document") {
    return Send("LOCK", target, std::string("X-HV-CreateEntry: ") + kind + "\r\n");
  }
  std::string cookie_;
};

TEST_F(LoggedInHostileTest, LargeXmlBodyIsStreamedThroughAFileAndRead) {
  // Over the in-memory limit: the body goes to a temporary file, is read as
  // XML from there, and the file is gone afterwards.
  std::string body = "<D:propfind xmlns:D=\"DAV:\"><D:prop>";
  while (body.size() < 200 * 1024) body += "<D:href/>";
  // Each filler element is nine bytes long, so the loop stops just past 204,800 bytes.
  body += "</D:prop></D:propfind>";
  RawReply reply = Send("PROPPATCH", "/hv/Nothing",
                        "Content-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  // Well-formed, so it reaches the route, which finds no such entry.
  EXPECT_EQ(reply.status, 404) << reply.head;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "tmp", ec))
    ADD_FAILURE() << "left behind: " << entry.path();
}

TEST_F(LoggedInHostileTest, NamesThatCannotBeAddressedAgainAreRefused) {
  ASSERT_EQ(Create("/hv/Doc").status, 200);
  ASSERT_EQ(Create("/hv/Folder", "folder").status, 200);
  // These three entries are what the escaped slashes would reach if a path were unescaped before
  // it is split: "/hv/Folder%2FInner" would then name this entry, and the DELETE row would remove
  // it.
  ASSERT_EQ(Create("/hv/Folder/Inner").status, 200);
  // The escapes cover different faults. %2E%2E is ".." once unescaped; %FF occurs nowhere in
  // UTF-8; %ED%A0%80 is the surrogate U+D800, which UTF-8 does not allow; %C3 starts a two-byte
  // character whose second byte never comes; %0A is a line feed. They are tried both in the
  // request's own path and in the headers that name a second path, since each of these takes a
  // name from the client.
  struct Case {
    const char* what;
    std::string verb, target, headers;
  } cases[] = {
      {"created as ..", "LOCK", "/hv/Folder/%2E%2E", "X-HV-CreateEntry: folder\r\n"},
      {"created as .", "LOCK", "/hv/Folder/.", "X-HV-CreateEntry: document\r\n"},
      {"created with bad UTF-8", "LOCK", "/hv/Folder/a%FFb", "X-HV-CreateEntry: document\r\n"},
      {"created with an encoded surrogate", "LOCK", "/hv/Folder/a%ED%A0%80", "X-HV-CreateEntry: document\r\n"},
      {"moved to a NUL", "MOVE", "/hv/Doc", "Destination: /Folder/a%00b\r\n"},
      {"moved to a control byte", "MOVE", "/hv/Doc", "Destination: http://x/Folder/a%0Ab\r\n"},
      {"moved to ..", "MOVE", "/hv/Doc", "Destination: /Folder/..\r\n"},
      {"copied to bad UTF-8", "COPY", "/hv/Doc", "Destination: /Folder/%C3\r\n"},
      {"linked as ..", "XMKLINK", "/hv/Folder/..", "X-HV-Target: /Doc\r\n"},
      // An escaped "/" stays inside its segment: no entry has such a name.
      {"read through an escaped slash", "XREPORT", "/hv/Folder%2FInner", ""},
      {"deleted through an escaped slash", "DELETE", "/hv/Folder%2fInner", ""},
      {"created through an escaped slash", "LOCK", "/hv/Folder%2FNew", "X-HV-CreateEntry: folder\r\n"},
      {"moved through an escaped slash", "MOVE", "/hv/Doc", "Destination: /Folder%2FMoved\r\n"},
      {"copied through an escaped slash", "COPY", "/hv/Doc", "Destination: http://x/Folder%2FCopied\r\n"},
      {"linked through an escaped slash", "XMKLINK", "/hv/Link", "X-HV-Target: /Folder%2FInner\r\n"},
      {"pages copied through an escaped slash", "XCOPYPAGE", "/hv/Doc?pg=1", "Destination: /Folder%2FInner?pg=1\r\n"},
  };
  for (const Case& c : cases) {
    RawReply reply = Send(c.verb, c.target, c.headers);
    EXPECT_EQ(reply.status, 400) << c.what << "\n" << reply.head;
    EXPECT_EQ(reply.Header("X-HV-ErrorCode"), "C004233B") << c.what;
  }
  // Names the client itself refuses, with the client's codes.
  std::string wide256;
  // Each of these characters takes four bytes in UTF-8 and two units in UTF-16. A count of
  // characters would see 128 and let the name through; counted in UTF-16 units it is 256, one past
  // the 255 accepted further down.
  for (int i = 0; i < 128; ++i) wide256 += "%F0%9F%98%80";  // 128 characters past the BMP: 256 in UTF-16
  // The code is a column here because the rows differ: a name with a forbidden form gets C004233B
  // and one that is too long C004233C. Both come with status 400, unlike the 413 and 431 for
  // oversized bodies and heads.
  struct Refused {
    const char* what;
    std::string verb, target, headers, code;
  } refused[] = {
      {"a backslash", "LOCK", "/hv/Folder/a%5Cb", "X-HV-CreateEntry: document\r\n", "C004233B"},
      {"a trailing blank", "LOCK", "/hv/Folder/ab%20", "X-HV-CreateEntry: folder\r\n", "C004233B"},
      {"moved to a trailing blank", "MOVE", "/hv/Doc", "Destination: /Folder/ab%20\r\n", "C004233B"},
      {"256 characters", "LOCK", "/hv/Folder/" + std::string(256, 'n'), "X-HV-CreateEntry: document\r\n", "C004233C"},
      {"256 UTF-16 characters", "LOCK", "/hv/Folder/" + wide256, "X-HV-CreateEntry: document\r\n", "C004233C"},
      {"60,000 bytes", "LOCK", "/hv/Folder/" + std::string(15000, 'x'), "X-HV-CreateEntry: document\r\n",
       "C004233C"},
      {"copied to 256 characters", "COPY", "/hv/Doc", "Destination: /Folder/" + std::string(256, 'n') + "\r\n",
       "C004233C"},
  };
  for (const Refused& c : refused) {
    RawReply reply = Send(c.verb, c.target, c.headers);
    EXPECT_EQ(reply.status, 400) << c.what << "\n" << reply.head;
    EXPECT_EQ(reply.Header("X-HV-ErrorCode"), c.code) << c.what;
  }
  // The other side of the limit: 255 characters pass where 256 were refused, so a limit that moved
  // by one in either direction fails the test.
  EXPECT_EQ(Create("/hv/Folder/" + std::string(255, 'n')).status, 200);
  // Nothing was made, moved or removed; names in other scripts still are.
  EXPECT_EQ(Send("XREPORT", "/hv/Doc").status, 200);
  // Would be 404 if the DELETE through the escaped slash had reached the entry.
  EXPECT_EQ(Send("XREPORT", "/hv/Folder/Inner").status, 200);
  // The names that the create, move, copy and link rows would have made had one of them gone
  // through.
  for (const char* gone : {"/hv/Folder/New", "/hv/Folder/Moved", "/hv/Folder/Copied", "/hv/Link"})
    EXPECT_EQ(Send("XREPORT", gone).status, 404) << gone;
  // The escapes are a two-byte character, a blank and a three-byte character. A blank inside a
  // name is accepted; the refused ones stood at its end.
  EXPECT_EQ(Create("/hv/Folder/Caf%C3%A9%20%E6%96%87").status, 200);
  // A dot within a name is fine, since "." and ".." are refused as whole segments. The move also
  // shows that the document can still be moved after all the refused attempts.
  EXPECT_EQ(Send("MOVE", "/hv/Doc", "Destination: /Folder/a.b\r\n").status, 200);
}

TEST_F(LoggedInHostileTest, PageListsAreBoundedInTotal) {
  ASSERT_EQ(Create("/hv/Doc").status, 200);
  ASSERT_EQ(Send("POST", "/hv/Doc?op=insertpg&pg=1").status, 200);
  // Each run is short enough; together they would name millions of pages.
  std::string runs;
  // Forty runs of 999,999 pages name 39,999,960 in total. A single run of 1,000,000 is accepted
  // below, even though the document has one page, so it is the sum over the runs that must be
  // refused and not the length of one of them.
  for (int i = 0; i < 40; ++i) runs += (runs.empty() ? "" : ",") + std::string("1-999999");
  struct Case {
    const char* what;
    std::string verb, query;
    int status;
  } cases[] = {
      {"page info of one page", "XREPORT", "op=pageinfo&pg=1", 200},
      {"page info of a long run", "XREPORT", "op=pageinfo&pg=1-1000000", 200},
      {"page info of many runs", "XREPORT", "op=pageinfo&pg=" + runs, 400},
      {"deletion of many runs", "XDELPAGE", "pg=" + runs, 400},
  };
  for (const Case& c : cases) {
    RawReply reply = Send(c.verb, "/hv/Doc?" + c.query);
    EXPECT_EQ(reply.status, c.status) << c.what << "\n" << reply.head;
  }
  EXPECT_EQ(Send("XREPORT", "/hv/Doc?op=pageinfo&pg=1").status, 200);
}

TEST_F(LoggedInHostileTest, PropertyUpdatesInAnyOrderChangeOnlyWhatTheyName) {
  ASSERT_EQ(Create("/hv/Doc").status, 200);
  auto patch = [&](const std::string& inner) {
    std::string body = "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\">" + inner +
                       "</D:propertyupdate>";
    return Send("PROPPATCH", "/hv/Doc",
                "Content-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  // The one set that has to take effect in the first three rows, whatever stands before it in the
  // update.
  const std::string set = "<D:set><D:prop><D:comment>kept</D:comment></D:prop></D:set>";
  struct Case {
    const char* what;
    std::string inner;
    int status;
  } cases[] = {
      {"a removal before the set", "<D:remove><D:prop/></D:remove>" + set, 200},
      {"an empty removal before the set", "<D:remove/>" + set, 200},
      {"a set with no prop before the set", "<D:set/>" + set, 200},
      {"no set at all", "<D:remove><D:prop/></D:remove>", 400},
  };
  for (const Case& c : cases) {
    // Puts the comment back to "old" before each row. Without this, "kept" could be left over from
    // the row before, and the refused row could not show that it changed nothing.
    ASSERT_EQ(patch("<D:set><D:prop><D:comment>old</D:comment></D:prop></D:set>").status, 200);
    RawReply reply = patch(c.inner);
    EXPECT_EQ(reply.status, c.status) << c.what << "\n" << reply.head;
    EXPECT_EQ(EntryComment(engine->store(), "Doc"), c.status == 200 ? "kept" : "old") << c.what;
  }
  EXPECT_EQ(Send("OPTIONS", "/hv/").status, 200);
}

TEST_F(LoggedInHostileTest, ACheckOutKeepsNoSessionTokenInTheStore) {
  RawReply made = Create("/hv/Doc");
  ASSERT_EQ(made.status, 200);
  const std::string entry = "/hv/+HV/entry/" + made.Header("X-HV-ID");
  ASSERT_EQ(Send("VERSION-CONTROL", entry).status, 200);
  ASSERT_EQ(Send("CHECKOUT", entry).status, 200);
  // The bare token, without the cookie's name: the stored text is searched for this value, and
  // with the "sesstoken=" prefix the search could miss it.
  const std::string token = cookie_.substr(std::string("sesstoken=").size());
  // Read from the table directly, since the point is what the database file holds and not what a
  // reply shows.
  std::string kept = engine->store().WithDatabase([](sqlite3* db) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT holder_session FROM version_control", -1, &s, nullptr);
    std::string text = sqlite3_step(s) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(s, 0)) : "";
    sqlite3_finalize(s);
    return text;
  });
  // This check gives the next one its meaning: searching an empty text for the token finds
  // nothing, so the test would pass even if no holder had been recorded.
  EXPECT_FALSE(kept.empty());
  EXPECT_EQ(kept.find(token), std::string::npos);
  // The holder is still told from the account's other sessions.
  const std::string holder = cookie_;
  // Send takes its session from cookie_, so the test changes sessions by swapping that member. The
  // holder's cookie is saved first and put back for the check-in that must succeed.
  cookie_ = Login();
  ASSERT_FALSE(cookie_.empty());
  EXPECT_EQ(Send("CHECKIN", entry).status, 423);
  cookie_ = holder;
  EXPECT_EQ(Send("CHECKIN", entry).status, 200);
}

TEST_F(LoggedInHostileTest, AFieldNamedTwiceInOneUpdateIsRefusedWhole) {
  ASSERT_EQ(Create("/hv/Doc").status, 200);
  // The third prefix is the namespace in which a field's own name is the element name, so F:Title
  // addresses the field defined as Title just below.
  const std::string ns = " xmlns:D=\"DAV:\" xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\""
                         " xmlns:F=\"http://www.halvorn.com/namespaces/cr/fields/\"";
  auto send = [&](const std::string& verb, const std::string& target, const std::string& body) {
    return Send(verb, target,
                "Content-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  // The definitions must exist before an update can name the fields. Title is left at its defaults
  // and Tags gets propflags 1, which gives the cases one single-valued and one multi-valued field.
  ASSERT_EQ(send("PUT", "/hv/+HV/prop/Title", "<HV:prop" + ns + "/>").status, 201);
  ASSERT_EQ(send("PUT", "/hv/+HV/prop/Tags", "<HV:prop" + ns + "><HV:propflags>1</HV:propflags></HV:prop>").status,
            201);
  auto update = [&](const std::string& parts) {
    return send("PROPPATCH", "/hv/Doc", "<D:propertyupdate" + ns + ">" + parts + "</D:propertyupdate>");
  };
  // Joins the stored values of all entries; that is enough here because the document is the one
  // entry given any. With no rows group_concat yields NULL, which the check on the column turns
  // into an empty text.
  auto values = [&] {
    return engine->store().WithDatabase([](sqlite3* db) {
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(db, "SELECT group_concat(value, '|') FROM entry_field_values", -1, &s, nullptr);
      std::string text;
      if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0) != nullptr)
        text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      sqlite3_finalize(s);
      return text;
    });
  };
  ASSERT_EQ(update("<D:set><D:prop><F:Title>first</F:Title></D:prop></D:set>").status, 207);
  // Fixes the starting value that each case must leave untouched.
  ASSERT_EQ(values(), "first");
  struct Case {
    const char* what;
    std::string parts;
  } cases[] = {
      {"a single-valued field set twice",
       "<D:set><D:prop><F:Title>a</F:Title><F:Title>b</F:Title></D:prop></D:set>"},
      {"a multi-valued field set twice",
       "<D:set><D:prop><F:Tags><HV:v>x</HV:v></F:Tags><F:Tags><HV:v>y</HV:v></F:Tags></D:prop></D:set>"},
      {"a field set and removed",
       "<D:set><D:prop><F:Title>a</F:Title></D:prop></D:set><D:remove><D:prop><F:Title/></D:prop></D:remove>"},
  };
  for (const Case& c : cases) {
    RawReply reply = update(c.parts);
    // A refused update is answered 207 just as the successful one above was, so the status cannot
    // tell them apart and the stored values have to.
    EXPECT_EQ(reply.status, 207) << c.what << "\n" << reply.head;
    // Shows that nothing was applied in part: "a" or "b" would mean that one of the two settings
    // won, an added "x" or "y" that the multi-valued field was written, and an empty text that the
    // removal went through.
    EXPECT_EQ(values(), "first") << c.what;
  }
}

// The record-series verb is "XHVMKSERIES " with its space, so the client's
// request line has two spaces after it: that line, whole or in pieces,
// makes a series; request lines with other stray spaces are refused as
// any malformed line is.
TEST_F(LoggedInHostileTest, SeriesVerbWithItsTrailingSpaceMakesASeries) {
  const std::string body =
      "<HV:newseries xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\"><HV:code>C1</HV:code></HV:newseries>";
  // Takes the start line whole, so that a case controls each space in it, while the rest of the
  // request stays valid and cannot be the cause of a refusal.
  auto request = [&](const std::string& line) {
    return line + "\r\nHost: x\r\nCookie: " + cookie_ + "\r\nContent-Type: text/xml\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // Reads the type from the store, because a 200 alone would not show that the entry is a series.
  // A failed prepare gives -100 like a missing entry, and sqlite3_finalize accepts the null
  // statement it leaves.
  auto typeOf = [&](const std::string& name) {
    return engine->store().WithReader([&](sqlite3* db) {
      sqlite3_stmt* s = nullptr;
      int type = -100;  // no such entry
      if (sqlite3_prepare_v2(db, "SELECT type FROM entries WHERE name = ?", -1, &s, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(s) == SQLITE_ROW) type = sqlite3_column_int(s, 0);
      }
      sqlite3_finalize(s);
      return type;
    });
  };
  constexpr int kSeries = 1, kNone = -100;

  RawReply made = Exchange(port, request("XHVMKSERIES  /hv/Whole HTTP/1.1"));
  EXPECT_EQ(made.status, 200) << made.head;
  EXPECT_EQ(typeOf("Whole"), kSeries);

  // The start line arriving in pieces is settled once it is whole.
  int fd = ConnectLoopback(port, 60);
  ASSERT_GE(fd, 0);
  const std::string pieced = request("XHVMKSERIES  /hv/Pieces HTTP/1.1");
  // The verb is eleven letters long, so the first cut, after 12 bytes, falls between the two
  // spaces, and the second, after 21, falls inside the path, behind "/hv/Piec". An engine that
  // judged the line from its first piece would see a single space after the verb.
  for (const std::string& piece : {pieced.substr(0, 12), pieced.substr(12, 9), pieced.substr(21)}) {
    // MSG_NOSIGNAL turns a connection the engine has already closed into a failed assertion;
    // otherwise the SIGPIPE could end the whole test program.
    ASSERT_EQ(::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL), static_cast<ssize_t>(piece.size()));
    // The pause gives each piece time to arrive on its own; sent back to back, they could be read
    // as one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  char status[64] = {};
  // "HTTP/1.1 200" is twelve characters long, so more than twelve bytes must arrive for the
  // comparison to have its text. Reading one byte less than the buffer holds keeps the terminating
  // zero.
  ASSERT_GT(::recv(fd, status, sizeof status - 1, 0), 12);
  ::close(fd);
  EXPECT_EQ(std::string(status).rfind("HTTP/1.1 200", 0), 0u) << status;
  EXPECT_EQ(typeOf("Pieces"), kSeries);

  // The lines that have a path all use /hv/Bad, so one look at the store after the loop covers
  // them together.
  const char* refused[] = {
      "XHVMKSERIES   /hv/Bad HTTP/1.1",   // three spaces
      " XHVMKSERIES /hv/Bad HTTP/1.1",    // one before the method
      "XHVMKSERIES /hv/Bad  HTTP/1.1",    // two before the version
      "XHVMKSERIES  /hv/Bad  HTTP/1.1",   // two after the method and two before the version
      "XHVMKSERIES \t/hv/Bad HTTP/1.1",   // a space and a tab
      "XHVMKSERIES  ",                    // two spaces and nothing after
  };
  for (const char* line : refused) {
    RawReply reply = Exchange(port, request(line));
    EXPECT_EQ(reply.status, 400) << line << "\n" << reply.head;
    EXPECT_EQ(reply.Header("X-HV-ErrorCode"), "C0042328") << line;
  }
  // A line that was refused in its reply but still carried out would show up here as an entry.
  EXPECT_EQ(typeOf("Bad"), kNone);
}

}  // namespace
}  // namespace localengine::testing
