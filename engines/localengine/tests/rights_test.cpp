// Access rights end to end over the wire: lists written with "ACL" as the
// client writes them, then every action by each account on each entry of
// a tree against the table of what each may do, the store unchanged
// wherever a request was refused; inheritance and its breaking; the rights
// the engine reports equal to those it enforces; field lists.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <map>

#include "engine_fixture.h"
#include "localengine/rights.h"
#include "wire/property_dictionary.h"
#include "wire/privileges.h"
#include "localengine/volumes.h"
#include "search/search_index.h"
#include "search/visibility.h"

namespace localengine::testing {
namespace {

namespace wf = repoclient::wireformat;
using namespace repoclient::wireformat::rights;

struct AceText {
  std::string trustee;  // a name, or a SID ("S-1-...")
  int scope;
  uint32_t allowed = 0, denied = 0;
};

std::string NameOf(ULONG element) {
  const repoclient::PropDef* def = repoclient::FindPropertyById(element);
  return def ? std::string(def->qualifiedName.begin(), def->qualifiedName.end()) : "?";
}

// The privilege elements of a mask; a composite alone as its own element.
std::string Privileges(uint32_t mask, int kind) {
  if (wf::IsComposite(mask)) return "<D:privilege><" + NameOf(wf::RightToPrivilege(mask, kind)) + "/></D:privilege>";
  std::string out;
  for (uint32_t bit = 1; bit != 0; bit <<= 1)
    if ((mask & bit) != 0 && wf::RightToPrivilege(bit, kind) != 0)
      out += "<D:privilege><" + NameOf(wf::RightToPrivilege(bit, kind)) + "/></D:privilege>";
  return out;
}

std::string Flags(int scope) {
  std::string out;
  const char* names[] = {"HV:no-propagate-inherit", "HV:container-inherit", "HV:inherit-only", "HV:object-inherit"};
  const uint32_t bits[] = {wf::kNoPropagate, wf::kContainerInherit, wf::kInheritOnly, wf::kObjectInherit};
  for (int i = 0; i < 4; ++i)
    if (wf::ScopeFlags(scope) & bits[i]) out += std::string("<") + names[i] + "/>";
  return out.empty() ? "" : "<HV:ace-flags>" + out + "</HV:ace-flags>";
}

// A D:acl body as the client writes it: deny elements first, then grants.
std::string AclBody(const std::vector<AceText>& aces, int kind, const char* inherits = nullptr) {
  std::string body = "<?xml version=\"1.0\"?><D:acl xmlns:D=\"DAV:\" xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\">";
  for (int pass = 0; pass < 2; ++pass)
    for (const AceText& ace : aces) {
      uint32_t mask = pass == 0 ? ace.denied : ace.allowed;
      if (mask == 0) continue;
      std::string href = ace.trustee.rfind("S-1-", 0) == 0 ? "/hv/sid/" + ace.trustee : "/hv/+HV/trustee/" + ace.trustee;
      body += "<D:ace><D:principal><D:href>http://127.0.0.1" + href + "</D:href></D:principal>";
      body += pass == 0 ? "<D:deny>" + Privileges(mask, kind) + "</D:deny>"
                        : "<D:grant>" + Privileges(mask, kind) + "</D:grant>";
      body += Flags(ace.scope) + "</D:ace>";
    }
  if (inherits) body += std::string("<HV:inherits-rights>") + inherits + "</HV:inherits-rights>";
  return body + "</D:acl>";
}

// Every privilege element of a reply, as the rights of `kind`.
uint32_t ReplyMask(const std::string& body, int kind) {
  uint32_t mask = 0;
  for (uint32_t bit = 1; bit != 0; bit <<= 1) {
    ULONG element = wf::RightToPrivilege(bit, kind);
    if (element == 0) continue;
    const std::string name = NameOf(element);
    if (body.find(name.substr(name.find(':')) + "/>") != std::string::npos) mask |= bit;
  }
  return mask;
}

class RightsTest : public AccountsEngineTest {
 public:
  RawReply Send(const std::string& cookie, const std::string& verb, const std::string& path,
                const std::string& headers = "", const std::string& body = "") {
    std::string type = body.rfind("<?xml", 0) == 0 ? "Content-Type: text/xml\r\n" : "";
    return Exchange(port, verb + " /hv" + path + " HTTP/1.1\r\nHost: x\r\nCookie: " + cookie + "\r\n" + headers + type +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  void Create(const std::string& path, const char* kind) {
    RawReply made = Send(admin, "LOCK", path, std::string("X-HV-CreateEntry: ") + kind + "\r\n");
    ASSERT_EQ(made.status, 200) << path << "\n" << made.head;
    ASSERT_EQ(Send(admin, "UNLOCK", path, "Lock-Token: " + made.Header("Lock-Token") + "\r\n").status, 200);
  }
  void SetAcl(const std::string& path, const std::vector<AceText>& aces, const char* inherits = nullptr,
              const std::string& headers = "") {
    RawReply r = Send(admin, "ACL", path, headers, AclBody(aces, wf::kEntryRights, inherits));
    ASSERT_EQ(r.status, 200) << path << "\n" << r.head << r.body;
  }
  uint32_t Effective(const std::string& cookie, const std::string& path) {
    RawReply r = Send(cookie, "PROPFIND", path, "Depth: 0\r\n",
                      "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop><D:current-user-privilege-set/>"
                      "</D:prop></D:propfind>");
    EXPECT_EQ(r.status, 207) << path << "\n" << r.head;
    return ReplyMask(r.body, wf::kEntryRights);
  }
  // What the store holds of the tree, its lists and values.
  std::string Snapshot() {
    return engine->store().WithDatabase([](sqlite3* db) {
      std::string out;
      for (const char* sql : {"SELECT id, ifnull(parent, 0), name, type, comment, ifnull(content, 0) FROM entries "
                              "ORDER BY id",
                              "SELECT * FROM entry_aces ORDER BY entry, position",
                              "SELECT * FROM entry_acls ORDER BY entry", "SELECT * FROM field_aces",
                              "SELECT * FROM template_aces", "SELECT * FROM volume_aces",
                              "SELECT * FROM entry_field_values"}) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
        while (sqlite3_step(s) == SQLITE_ROW) {
          for (int i = 0; i < sqlite3_column_count(s); ++i) {
            const unsigned char* t = sqlite3_column_text(s, i);
            out += t ? reinterpret_cast<const char*>(t) : "-";
            out += '|';
          }
          out += '\n';
        }
        sqlite3_finalize(s);
      }
      return out;
    });
  }
  // The tree of the matrix, below `top`:
  //   top/Shared          bob: the rights of an editor; carol: read; all the subtree
  //   top/Shared/Doc
  //   top/Shared/Sub      carol: read denied on the folder alone
  //   top/Shared/Sub/Inner
  //   top/Private         inherits nothing; bob: every right on the subtree
  //   top/Private/Secret
  // The root: everyone may browse the whole tree.
  void MakeTree(const std::string& top) {
    Create(top, "folder");
    Create(top + "/Shared", "folder");
    Create(top + "/Shared/Doc", "document");
    Create(top + "/Shared/Sub", "folder");
    Create(top + "/Shared/Sub/Inner", "document");
    Create(top + "/Private", "folder");
    Create(top + "/Private/Secret", "document");
    for (const char* doc : {"/Shared/Doc", "/Shared/Sub/Inner", "/Private/Secret"})
      ASSERT_EQ(Send(admin, "PUT", top + doc, "", "first").status, 200);
    SetAcl(top + "/Shared", {{"bob", 3, kEditor}, {"carol", 3, kRead}});
    SetAcl(top + "/Shared/Sub", {{"carol", 1, 0, kRead}});
    SetAcl(top + "/Private", {{bobSid(), 3, wf::AllRightsOf(wf::kEntryRights)}}, "0");
  }
  std::string bobSid() { return engine->AccountSid(bob.id); }
  // The first column of the first row of a query of the store; empty for none.
  std::string StoreValue(const std::string& sql) { return QueryText(engine->store(), sql); }

  static constexpr uint32_t kEditor = kBrowse | kRead | kWriteContent | kWriteProperties | kDelete | kRename |
                                      kCreateDocument | kCreateFolder | kReadAcl;
};

TEST_F(RightsTest, EachActionOfEachAccountOnEachEntry) {
  SetAcl("/", {{"S-1-1-0", 3, kBrowse}});
  MakeTree("/T");
  // An action: a request and, for those that change, what shows it changed.
  struct Action {
    char code;
    std::function<RawReply(RightsTest&, const std::string& cookie, const std::string& path)> send;
    std::function<void(RightsTest&, const std::string& cookie, const std::string& path)> undo;
  };
  const std::string valuesBody = "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\" "
                                 "xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\"><HV:hvprops/></D:propfind>";
  const std::string commentBody = "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" "
                                  "xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\"><D:set><D:prop>"
                                  "<D:comment>changed</D:comment></D:prop></D:set></D:propertyupdate>";
  const std::vector<Action> actions = {
      {'r', [](RightsTest& t, auto& c, auto& p) { return t.Send(c, "GET", p); }, nullptr},
      {'l', [](RightsTest& t, auto& c, auto& p) { return t.Send(c, "XREPORT", p); }, nullptr},
      {'f', [&](RightsTest& t, auto& c, auto& p) { return t.Send(c, "PROPFIND", p, "Depth: 0\r\n", valuesBody); },
       nullptr},
      {'p', [&](RightsTest& t, auto& c, auto& p) { return t.Send(c, "PROPPATCH", p, "", commentBody); }, nullptr},
      {'c', [](RightsTest& t, auto& c, auto& p) { return t.Send(c, "PUT", p, "", "second"); }, nullptr},
      {'k',
       [](RightsTest& t, auto& c, auto& p) { return t.Send(c, "LOCK", p); },
       nullptr},
      {'n',
       [](RightsTest& t, auto& c, auto& p) {
         return t.Send(c, "MOVE", p, "Destination: " + p + "-renamed\r\n");
       },
       [](RightsTest& t, auto&, auto& p) {
         ASSERT_EQ(t.Send(t.admin, "MOVE", p + "-renamed", "Destination: " + p + "\r\n").status, 200);
       }},
      {'a',
       [](RightsTest& t, auto& c, auto& p) {
         // The list the entry has: rewriting it leaves the rights as they were.
         std::vector<AceText> same;
         if (p == "/T/Private") same = {{t.bobSid(), 3, wf::AllRightsOf(wf::kEntryRights)}};
         return t.Send(c, "ACL", p, "", AclBody(same, wf::kEntryRights, p == "/T/Private" ? "0" : "1"));
       },
       nullptr},
      {'d', [](RightsTest& t, auto& c, auto& p) { return t.Send(c, "DELETE", p); }, nullptr},
  };
  // Allowed actions per account and entry (deepest first, so that the
  // deletes at the end take the leaves before their folders).
  struct Row {
    std::string entry;
    std::string bob, carol;
  };
  const std::vector<Row> table = {
      {"/T/Shared/Sub/Inner", "rlfpckn-d", "rlf------"},
      {"/T/Shared/Sub", "rlfpckn-d", "-l-------"},
      {"/T/Shared/Doc", "rlfpckn-d", "rlf------"},
      {"/T/Private/Secret", "rlfpcknad", "---------"},
      {"/T/Private", "rlfpcknad", "---------"},
      {"/T/Shared", "rlfpckn-d", "rlf------"},
  };
  const std::map<char, size_t> column = {{'r', 0}, {'l', 1}, {'f', 2}, {'p', 3}, {'c', 4},
                                         {'k', 5}, {'n', 6}, {'a', 7}, {'d', 8}};
  for (const Row& row : table) {
    for (const auto& [who, cookie, allowed] :
         {std::tuple{"carol", carol_, row.carol}, std::tuple{"bob", bob_, row.bob}}) {
      for (const Action& action : actions) {
        const bool expected = allowed[column.at(action.code)] == action.code;
        const std::string before = Snapshot();
        RawReply reply = action.send(*this, cookie, row.entry);
        const bool refused = reply.status == 403 && reply.Header("X-HV-ErrorCode") == "C0042335";
        EXPECT_EQ(!refused, expected) << who << " " << action.code << " " << row.entry << ": " << reply.status;
        if (refused) {
          EXPECT_EQ(Snapshot(), before) << who << " " << action.code << " " << row.entry;
          continue;
        }
        EXPECT_LT(reply.status, 500) << who << " " << action.code << " " << row.entry;
        if (action.code == 'k' && reply.status == 200) {
          EXPECT_EQ(Send(cookie, "UNLOCK", row.entry, "Lock-Token: " + reply.Header("Lock-Token") + "\r\n").status,
                    200);
        }
        if (action.code == 'p') {
          EXPECT_NE(Snapshot(), before) << who << " " << row.entry;
        }
        if (action.undo) action.undo(*this, cookie, row.entry);
      }
    }
  }
  // Bob's deletes took the entries, the folder above them stays.
  EXPECT_EQ(Send(admin, "GET", "/T/Private").status, 404);
  EXPECT_EQ(Send(admin, "GET", "/T/Shared").status, 404);
  EXPECT_EQ(Send(admin, "XREPORT", "/T").status, 200);
}

// A folder listing holds the rows its caller may browse, and only those:
// its count and every window (read plainly, or through a continuation
// and the windows it reads ahead) are those of a folder holding just the
// rows shown; a query finds no more.
TEST_F(RightsTest, ListingsHoldWhatTheCallerMayBrowse) {
  SetAcl("/", {{"S-1-1-0", 3, kBrowse | kRead}});
  Create("/T", "folder");
  std::vector<std::string> names, shown;
  for (int i = 0; i < 12; ++i) names.push_back("doc" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  for (int i = 0; i < 4; ++i) names.push_back("fold" + std::to_string(i));
  for (const std::string& name : names) Create("/T/" + name, name[0] == 'd' ? "document" : "folder");
  // Carol may not browse the documents of /T, but for two that let her;
  // one folder of its own hides itself from her, another has a list that
  // does not name her.
  SetAcl("/T", {{"carol", 6, 0, kBrowse}});
  SetAcl("/T/doc04", {{"carol", 1, kBrowse}});
  SetAcl("/T/doc08", {{"carol", 1, kBrowse}});
  SetAcl("/T/fold2", {{"carol", 1, 0, kBrowse}});
  SetAcl("/T/fold1", {{"bob", 1, kRead}});
  Create("/M", "folder");
  for (const char* name : {"doc04", "doc08", "fold0", "fold1", "fold3"})
    Create(std::string("/M/") + name, name[0] == 'd' ? "document" : "folder");
  auto list = [&](const std::string& cookie, const std::string& path, const char* sort, bool ascending, int first,
                  int last, std::string* continuation) {
    std::string query;
    if (continuation) query = continuation->empty() ? "?continue=T" : "?continuationguid=" + *continuation + "&continue=T";
    RawReply r = Send(cookie, "XREPORT", path + query, "",
                      std::string("<?xml version=\"1.0\"?><HV:browse xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\">"
                                  "<HV:columns><HV:column_displayname/></HV:columns><HV:sortby><") +
                          sort + "/></HV:sortby><HV:sortasc>" + (ascending ? "T" : "F") +
                          "</HV:sortasc><HV:window>" + std::to_string(first) + "," + std::to_string(last) +
                          "</HV:window><HV:depth>1</HV:depth></HV:browse>");
    EXPECT_EQ(r.status, 200) << path << "\n" << r.head;
    if (continuation && continuation->empty()) *continuation = r.Header("X-HV-ContinuationGUID");
    return r.body;
  };
  struct Order {
    const char* sort;
    bool ascending;
  } orders[] = {{"HV:column_displayname", true}, {"HV:column_displayname", false}, {"HV:column_id", true}};
  for (const Order& o : orders) {
    std::string continuation;
    for (int first : {0, 2, 4, 6}) {
      const std::string expected = list(admin, "/M", o.sort, o.ascending, first, first + 1, nullptr);
      EXPECT_EQ(list(carol_, "/T", o.sort, o.ascending, first, first + 1, nullptr), expected)
          << o.sort << " " << o.ascending << " at " << first;
      EXPECT_EQ(list(carol_, "/T", o.sort, o.ascending, first, first + 1, &continuation), expected)
          << o.sort << " " << o.ascending << " at " << first << " (continued)";
    }
    // Bob's list names him nowhere here: he sees every row, as the
    // administrator does.
    EXPECT_EQ(list(bob_, "/T", o.sort, o.ascending, 0, -1, nullptr),
              list(admin, "/T", o.sort, o.ascending, 0, -1, nullptr));
  }
  const std::string all = list(carol_, "/T", "HV:column_displayname", true, 0, -1, nullptr);
  for (const std::string& name : names) {
    const bool visible = name == "doc04" || name == "doc08" || name == "fold0" || name == "fold1" || name == "fold3";
    EXPECT_EQ(all.find(name) != std::string::npos, visible) << name;
  }
  // A query of hers finds the documents she may browse and no other.
  RawReply started = Send(carol_, "SEARCH", "/+HV/query/execute", "",
                          "<?xml version=\"1.0\"?><D:searchrequest xmlns:D=\"DAV:\" "
                          "xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\"><HV:query>SELECT NAME FROM DOCUMENTS"
                          "</HV:query></D:searchrequest>");
  ASSERT_EQ(started.status, 200) << started.head << started.body;
  const size_t open = started.body.find("<HV:opid>") + 9;
  const std::string op = started.body.substr(open, started.body.find('<', open) - open);
  RawReply rows = Send(carol_, "GET", "/+HV/query/result/" + op + "?num=100");
  ASSERT_EQ(rows.status, 200) << rows.head << rows.body;
  EXPECT_NE(rows.body.find("doc04"), std::string::npos) << rows.body;
  EXPECT_NE(rows.body.find("doc08"), std::string::npos) << rows.body;
  EXPECT_EQ(rows.body.find("doc00"), std::string::npos) << rows.body;
  EXPECT_EQ(rows.body.find("doc11"), std::string::npos) << rows.body;
}

// A search decides what each caller may see for all its results at once
// (the bin left out by its statement, the browse right once per folder
// and kind): entry by entry that is what MayListEntry says.
TEST_F(RightsTest, ASearchShowsWhatMayListEntryLetsEachCallerSee) {
  SetAcl("/", {{"S-1-1-0", 3, kBrowse}});
  MakeTree("/T");
  Create("/B", "folder");
  for (const char* name : {"item-doc0", "item-doc1", "item-doc2", "item-doc3"}) Create(std::string("/B/") + name, "document");
  for (const char* name : {"item-fold0", "item-fold1", "item-fold2"}) Create(std::string("/B/") + name, "folder");
  Create("/B/item-fold1/item-deep", "document");
  Create("/B/item-bin", "folder");
  Create("/B/item-bin/item-gone", "document");
  // Carol may not browse the documents of /B, but for one that lets her;
  // a folder hides itself from bob; a list that breaks inheritance.
  SetAcl("/B", {{"carol", 6, 0, kBrowse}});
  SetAcl("/B/item-doc2", {{"carol", 1, kBrowse}});
  SetAcl("/B/item-fold0", {{"bob", 1, 0, kBrowse}});
  SetAcl("/B/item-fold1", {{"bob", 3, kBrowse}}, "0");
  ASSERT_EQ(Send(admin, "DELETE", "/B/item-bin").status, 200);
  ASSERT_EQ(Send(admin, "DELETE", "/T/Shared/Sub").status, 200);
  auto trustee = [&](const Account& a, bool administrator) {
    Trustee who;
    who.sid = engine->AccountSid(a.id);
    for (char& c : who.sid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    who.name = a.name;
    who.administrator = administrator;
    return who;
  };
  const Trustee callers[] = {trustee(alice, true), trustee(bob, false), trustee(carol, false)};
  // A command of words (one pass over the index), one with NOT (a
  // statement for the entries), one for every entry.
  const char* commands[] = {"item OR inner OR secret OR doc", "item NOT doc1", "NOT zebra"};
  auto run = [&](const char* command, const Trustee* caller) {
    search::RunLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    limits.caller = caller;
    return engine->store().WithReader([&](sqlite3* db) {
      std::vector<int64_t> found;
      for (const search::Found& f :
           search::RunSearch(db, repository.id, *search::Parse(command, ""), {}, false, limits).found)
        found.push_back(f.entry);
      return found;
    });
  };
  for (const char* command : commands) {
    const std::vector<int64_t> everything = run(command, nullptr);
    ASSERT_GT(everything.size(), 5u) << command;
    for (const Trustee& caller : callers) {
      std::vector<int64_t> expected;
      engine->store().WithReader([&](sqlite3* db) {
        for (int64_t entry : everything)
          if (MayListEntry(caller, db, entry)) expected.push_back(entry);
        return 0;
      });
      // The bin's entries are out for everyone.
      EXPECT_LT(expected.size(), everything.size()) << command << " as " << caller.name;
      EXPECT_EQ(run(command, &caller), expected) << command << " as " << caller.name;
    }
  }
}

TEST_F(RightsTest, EffectiveRightsAreThoseEnforced) {
  SetAcl("/", {{"S-1-1-0", 3, kBrowse}});
  MakeTree("/T");
  const uint32_t all = wf::AllRightsOf(wf::kEntryRights);
  struct Case {
    const char* path;
    uint32_t bob, carol;
  } cases[] = {
      {"/T", kBrowse, kBrowse},
      {"/T/Shared", kEditor, kBrowse | kRead},
      {"/T/Shared/Sub", kEditor, kBrowse},
      {"/T/Shared/Sub/Inner", kEditor, kBrowse | kRead},
      {"/T/Private", all, 0},
      {"/T/Private/Secret", all, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Effective(bob_, c.path), c.bob) << c.path;
    EXPECT_EQ(Effective(carol_, c.path), c.carol) << c.path;
    EXPECT_EQ(Effective(admin, c.path), all) << c.path;
    // What a trustee holds, asked by name or by SID.
    for (const std::string& trustee : {std::string("carol"), engine->AccountSid(carol.id)}) {
      RawReply r = Send(admin, "XCALCACCESS", c.path, "X-HV-Trustee: " + trustee + "\r\n");
      EXPECT_EQ(r.status, 207);
      EXPECT_EQ(ReplyMask(r.body, wf::kEntryRights), c.carol) << c.path << " " << trustee;
    }
    // Reading what the engine says is held agrees with what it lets do.
    EXPECT_EQ(Send(carol_, "GET", c.path).status == 403, (c.carol & kRead) == 0) << c.path;
  }
}

TEST_F(RightsTest, ListsReadBackWithWhatTheyInherit) {
  SetAcl("/", {{"S-1-1-0", 3, kBrowse}});
  MakeTree("/T");
  const std::string body = "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop><D:acl/></D:prop></D:propfind>";
  RawReply sub = Send(admin, "PROPFIND", "/T/Shared/Sub", "Depth: 0\r\n", body);
  ASSERT_EQ(sub.status, 207) << sub.head;
  // Its own deny, then what it has from /T/Shared and the root.
  EXPECT_NE(sub.body.find("/hv/%2bHV/trustee/carol"), std::string::npos) << sub.body;
  EXPECT_NE(sub.body.find("/hv/T/Shared</D:href></D:inherited>"), std::string::npos) << sub.body;
  EXPECT_NE(sub.body.find("<D:href>/hv</D:href></D:inherited>"), std::string::npos) << sub.body;
  EXPECT_NE(sub.body.find(">1</HV:inherits-rights>"), std::string::npos) << sub.body;
  RawReply priv = Send(admin, "PROPFIND", "/T/Private", "Depth: 0\r\n", body);
  EXPECT_EQ(priv.body.find("D:inherited"), std::string::npos) << priv.body;
  EXPECT_NE(priv.body.find(">0</HV:inherits-rights>"), std::string::npos) << priv.body;
  EXPECT_NE(priv.body.find("/hv/sid/" + bobSid()), std::string::npos) << priv.body;
  // Reading a list needs its read right.
  EXPECT_EQ(Send(carol_, "PROPFIND", "/T/Shared", "Depth: 0\r\n", body).status, 403);
  EXPECT_EQ(Send(bob_, "PROPFIND", "/T/Shared", "Depth: 0\r\n", body).status, 207);
}

TEST_F(RightsTest, InheritanceBrokenAndRestored) {
  SetAcl("/", {{"S-1-1-0", 3, kBrowse | kRead}});
  Create("/A", "folder");
  Create("/A/B", "folder");
  Create("/A/B/Doc", "document");
  EXPECT_EQ(Effective(carol_, "/A/B/Doc"), kBrowse | kRead);
  // B stops inheriting: Doc below it has nothing left.
  SetAcl("/A/B", {}, "0");
  EXPECT_EQ(Effective(carol_, "/A/B/Doc"), 0u);
  EXPECT_EQ(Effective(carol_, "/A/B"), 0u);
  EXPECT_EQ(Effective(carol_, "/A"), kBrowse | kRead);
  // Scopes: the folder alone, its immediate children, documents only.
  struct Case {
    int scope;
    uint32_t onB, onDoc, onC, onCDoc;
  } cases[] = {
      {1, kWriteProperties, 0, 0, 0},
      {3, kWriteProperties, kWriteProperties, kWriteProperties, kWriteProperties},
      {7, kWriteProperties, kWriteProperties, kWriteProperties, 0},
      {4, 0, kWriteProperties, kWriteProperties, kWriteProperties},
      {5, 0, 0, kWriteProperties, 0},
      {6, 0, kWriteProperties, 0, kWriteProperties},
      {8, 0, kWriteProperties, kWriteProperties, 0},
      {9, 0, kWriteProperties, 0, 0},
  };
  Create("/A/B/C", "folder");
  Create("/A/B/C/Doc", "document");
  for (const Case& c : cases) {
    SetAcl("/A/B", {{"carol", c.scope, kWriteProperties}}, "0");
    EXPECT_EQ(Effective(carol_, "/A/B"), c.onB) << c.scope;
    EXPECT_EQ(Effective(carol_, "/A/B/Doc"), c.onDoc) << c.scope;
    EXPECT_EQ(Effective(carol_, "/A/B/C"), c.onC) << c.scope;
    EXPECT_EQ(Effective(carol_, "/A/B/C/Doc"), c.onCDoc) << c.scope;
  }
  // A nearer deny outweighs a farther grant; a grant on the entry itself
  // outweighs a deny it inherits.
  SetAcl("/A/B", {{"carol", 3, kWriteProperties | kRead}}, "1");
  SetAcl("/A/B/C", {{"carol", 3, 0, kRead}});
  SetAcl("/A/B/C/Doc", {{"carol", 1, kRead}});
  EXPECT_EQ(Effective(carol_, "/A/B/C") & kRead, 0u);
  EXPECT_EQ(Effective(carol_, "/A/B/C/Doc") & kRead, kRead);
  // Written again with "Depth" "Infinity", B's list replaces those below.
  SetAcl("/A/B", {{"carol", 3, kWriteProperties | kRead}}, "1", "Depth: Infinity\r\n");
  EXPECT_EQ(Effective(carol_, "/A/B/C") & kRead, kRead);
  EXPECT_EQ(Effective(carol_, "/A/B/C/Doc"), kBrowse | kRead | kWriteProperties);
}

// A composite read from the wire stands for its single rights: written
// back, a list grants what it granted and no more (the write-owner right
// shares the composites' bits).
TEST_F(RightsTest, CompositesGrantTheirSingleRightsOnly) {
  SetAcl("/", {{"S-1-1-0", 3, kObjectRead}});
  Create("/Doc", "document");
  const uint32_t mask = Effective(carol_, "/Doc");
  EXPECT_EQ(mask, kRead | kSeeAnnotations);
  EXPECT_EQ(mask & (kWriteOwner | kBrowse), 0u);
  SetAcl("/", {{"S-1-1-0", 3, kObjectWrite}});
  EXPECT_EQ(Effective(carol_, "/Doc"), kRead | kSeeAnnotations | kWriteContent | kAnnotate | kWriteProperties |
                                           kCreateFolder | kCreateDocument);
}

TEST_F(RightsTest, CreationMoveAndCopyNeedTheFoldersRights) {
  SetAcl("/", {{"S-1-1-0", 3, kBrowse | kRead}});
  Create("/In", "folder");
  Create("/Out", "folder");
  Create("/In/Doc", "document");
  SetAcl("/In", {{"carol", 3, kCreateDocument | kDelete}});
  struct Case {
    const char* what;
    std::string verb, path, headers;
    bool allowed;
  } cases[] = {
      {"a document where she may", "LOCK", "/In/New", "X-HV-CreateEntry: document\r\n", true},
      {"a folder where she may only make documents", "LOCK", "/In/Folder", "X-HV-CreateEntry: folder\r\n", false},
      {"a document elsewhere", "LOCK", "/Out/New", "X-HV-CreateEntry: document\r\n", false},
      {"a move out to where she may not create", "MOVE", "/In/Doc", "Destination: /Out/Doc\r\n", false},
      {"a rename without the rename right", "MOVE", "/In/Doc", "Destination: /In/Renamed\r\n", false},
      {"a copy in", "COPY", "/In/Doc", "Destination: /In/Copy\r\n", true},
      {"a copy out", "COPY", "/In/Doc", "Destination: /Out/Copy\r\n", false},
      {"a shortcut in", "XMKLINK", "/In/Link", "X-HV-Target: /hv/In/Doc\r\n", true},
      {"a shortcut out", "XMKLINK", "/Out/Link", "X-HV-Target: /hv/In/Doc\r\n", false},
  };
  for (const Case& c : cases) {
    const std::string before = Snapshot();
    RawReply r = Send(carol_, c.verb, c.path, c.headers);
    EXPECT_EQ(r.status != 403, c.allowed) << c.what << ": " << r.status << "\n" << r.head;
    if (!c.allowed) {
      EXPECT_EQ(Snapshot(), before) << c.what;
    }
    if (c.verb == "LOCK" && r.status == 200)
      Send(carol_, "UNLOCK", c.path, "Lock-Token: " + r.Header("Lock-Token") + "\r\n");
  }
  SetAcl("/Out", {{"carol", 3, kCreateDocument}});
  EXPECT_EQ(Send(carol_, "MOVE", "/In/Doc", "Destination: /Out/Doc\r\n").status, 200);
}

TEST_F(RightsTest, BadListsAreRefusedAndChangeNothing) {
  Create("/Doc", "document");
  const std::string head = "<?xml version=\"1.0\"?><D:acl xmlns:D=\"DAV:\" "
                           "xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\">";
  const std::string grant = "<D:grant><D:privilege><D:read/></D:privilege></D:grant>";
  const std::string flags = "<HV:ace-flags><HV:no-propagate-inherit/></HV:ace-flags>";
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"no trustee", head + "<D:ace>" + grant + flags + "</D:ace></D:acl>"},
      {"a trustee reference of neither form",
       head + "<D:ace><D:principal><D:href>/hv/users/x</D:href></D:principal>" + grant + flags + "</D:ace></D:acl>"},
      {"a trustee with a line break",
       head + "<D:ace><D:principal><D:href>/hv/+HV/trustee/a%0D%0AX-Evil:%201</D:href></D:principal>" + grant +
           flags + "</D:ace></D:acl>"},
      {"an entry without scope",
       head + "<D:ace><D:principal><D:href>/hv/+HV/trustee/bob</D:href></D:principal>" + grant + "</D:ace></D:acl>"},
      {"another root", "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"/>"},
  };
  for (const Case& c : cases) {
    const std::string before = Snapshot();
    RawReply r = Send(admin, "ACL", "/Doc", "", c.body);
    EXPECT_EQ(r.status, 400) << c.what << "\n" << r.head;
    EXPECT_EQ(Snapshot(), before) << c.what;
  }
  EXPECT_EQ(Send(admin, "XCALCACCESS", "/Doc", "X-HV-Trustee: \x01x\r\n").status, 400);
}

TEST_F(RightsTest, FieldListsGuardTheirOwnChanges) {
  ASSERT_EQ(Send(admin, "PUT", "/+HV/prop/Budget", "Overwrite: F\r\n",
                 "<?xml version=\"1.0\"?><HV:prop xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\">"
                 "<HV:name>Budget</HV:name><HV:type>S</HV:type></HV:prop>")
                .status / 100,
            2);
  const std::string read = "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop><D:acl/></D:prop></D:propfind>";
  // Never written, the default list lets everyone do everything.
  RawReply open = Send(carol_, "PROPFIND", "/+HV/prop/Budget", "Depth: 0\r\n", read);
  EXPECT_EQ(open.status, 207);
  EXPECT_NE(open.body.find("/hv/sid/S-1-1-0"), std::string::npos) << open.body;
  // The default list: bob reads; the field's own: carol may change it.
  EXPECT_EQ(Send(admin, "ACL", "/+HV/prop?id=default", "", AclBody({{"bob", 0, kFieldRead}}, wf::kFieldRights)).status,
            200);
  EXPECT_EQ(Send(carol_, "PROPFIND", "/+HV/prop/Budget", "Depth: 0\r\n", read).status, 403);
  EXPECT_EQ(Send(carol_, "ACL", "/+HV/prop/Budget", "", AclBody({}, wf::kFieldRights)).status, 403);
  EXPECT_EQ(Send(admin, "ACL", "/+HV/prop/Budget", "",
                 AclBody({{"carol", 0, kFieldRead | kReadAcl | kWriteAcl}}, wf::kFieldRights))
                .status,
            200);
  RawReply own = Send(carol_, "PROPFIND", "/+HV/prop/Budget", "Depth: 0\r\n", read);
  EXPECT_EQ(own.status, 207);
  EXPECT_NE(own.body.find("/hv/%2bHV/trustee/carol"), std::string::npos) << own.body;
  EXPECT_EQ(own.body.find("bob"), std::string::npos) << own.body;
  EXPECT_EQ(Send(bob_, "PROPFIND", "/+HV/prop/Budget", "Depth: 0\r\n", read).status, 403);
  // The field's values: read by whom its list lets read, written by none
  // of the two (carol reads only), so an update of hers stores nothing.
  Create("/Doc", "document");
  const std::string ns = " xmlns:D=\"DAV:\" xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\""
                         " xmlns:F=\"http://www.halvorn.com/namespaces/cr/fields/\"";
  auto write = [&](const std::string& cookie, const std::string& value) {
    return Send(cookie, "PROPPATCH", "/Doc", "",
                "<?xml version=\"1.0\"?><D:propertyupdate" + ns + "><D:set><D:prop><F:Budget><HV:v>" + value +
                    "</HV:v></F:Budget></D:prop></D:set></D:propertyupdate>");
  };
  auto values = [&](const std::string& cookie) {
    return Send(cookie, "PROPFIND", "/Doc", "Depth: 0\r\n",
                "<?xml version=\"1.0\"?><D:propfind" + ns + "><HV:hvprops/></D:propfind>")
        .body;
  };
  RawReply stored = write(admin, "seven");
  ASSERT_LT(stored.status, 300) << stored.head << stored.body;
  ASSERT_NE(values(admin).find("seven"), std::string::npos) << values(admin);
  const std::string before = Snapshot();
  RawReply refused = write(carol_, "eight");
  EXPECT_NE(refused.body.find("C0042335"), std::string::npos) << refused.head << refused.body;
  EXPECT_EQ(Snapshot(), before);
  EXPECT_NE(values(carol_).find("seven"), std::string::npos) << values(carol_);
  EXPECT_EQ(values(bob_).find("seven"), std::string::npos) << values(bob_);
  // A field list holds no scopes.
  EXPECT_EQ(Send(admin, "ACL", "/+HV/prop/Budget", "", AclBody({{"carol", 1, kFieldRead}}, wf::kFieldRights)).status,
            400);
}

// A link names its target: it is made only to an entry its maker may see
// (another is not found), and a listing shows only the links whose other
// end the caller may see.
TEST_F(RightsTest, LinksReachOnlyEntriesTheCallerMaySee) {
  SetAcl("/", {{"S-1-1-0", 3, kBrowse | kRead | kWriteProperties}});
  Create("/Open", "document");
  Create("/Seen", "document");
  Create("/Hidden", "document");
  SetAcl("/Hidden", {{"bob", 1, 0, kBrowse}});
  const std::string ns = " xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\"";
  ASSERT_EQ(Send(admin, "PUT", "/+HV/linktype", "Overwrite: F\r\n",
                 "<?xml version=\"1.0\"?><HV:linktype" + ns + "><HV:sourcelabel>cites</HV:sourcelabel>"
                 "<HV:targetlabel>cited by</HV:targetlabel></HV:linktype>")
                .status,
            200);
  auto id = [&](const char* sql) {
    return engine->store().WithDatabase([&](sqlite3* db) {
      sqlite3_stmt* s = nullptr;
      std::string value;
      if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
        value = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      sqlite3_finalize(s);
      return value;
    });
  };
  const std::string type = id("SELECT max(id) FROM link_types");
  const std::string seen = id("SELECT id FROM entries WHERE name = 'Seen'");
  const std::string hidden = id("SELECT id FROM entries WHERE name = 'Hidden'");
  auto link = [&](const std::string& cookie, const std::string& target) {
    return Send(cookie, "XLINK", "/Open", "",
                "<?xml version=\"1.0\"?><HV:linkoperations" + ns + "><HV:add><HV:linktypeid>" + type +
                    "</HV:linktypeid><HV:linkto>" + target + "</HV:linkto></HV:add></HV:linkoperations>");
  };
  auto listed = [&](const std::string& cookie) {
    RawReply r = Send(cookie, "GET", "/Open?links=src");
    EXPECT_EQ(r.status, 200) << r.head;
    return std::make_pair(r.body.find(">" + seen + "<") != std::string::npos,
                          r.body.find(">" + hidden + "<") != std::string::npos);
  };
  EXPECT_EQ(link(bob_, hidden).status, 404);
  EXPECT_EQ(id("SELECT count(*) FROM entry_links"), "0");
  ASSERT_EQ(link(bob_, seen).status, 200);
  ASSERT_EQ(link(admin, hidden).status, 200);
  EXPECT_EQ(listed(admin), std::make_pair(true, true));
  EXPECT_EQ(listed(bob_), std::make_pair(true, false));
  EXPECT_EQ(listed(carol_), std::make_pair(true, true));
}

// The lists of templates and volumes: the default list stands for a
// template without its own, a template's own list replaces it; reading a
// template needs the read right, its list the read-acl right, a change of
// it the write-acl right; a named trustee's rights are asked with
// XCALCACCESS; volume lists take volume rights and no scopes.
TEST_F(RightsTest, TemplateAndVolumeListsGuardTheirDefinitions) {
  ASSERT_EQ(Send(admin, "PUT", "/+HV/pset/Invoice", "Overwrite: F\r\n",
                 "<?xml version=\"1.0\"?><HV:pset xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\">"
                 "<HV:name>Invoice</HV:name></HV:pset>")
                .status / 100,
            2);
  const std::string read = "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop><D:acl/></D:prop></D:propfind>";
  // Never written, the lists let everyone do everything.
  EXPECT_EQ(Send(carol_, "GET", "/+HV/pset/Invoice").status, 200);
  EXPECT_EQ(Send(admin, "ACL", "/+HV/pset?id=default", "", AclBody({{"bob", 0, kTemplateRead}}, wf::kTemplateRights))
                .status,
            200);
  EXPECT_EQ(Send(carol_, "GET", "/+HV/pset/Invoice").status, 403);
  EXPECT_EQ(Send(bob_, "GET", "/+HV/pset/Invoice").status, 200);
  EXPECT_EQ(Send(admin, "ACL", "/+HV/pset/Invoice", "",
                 AclBody({{"carol", 0, kTemplateRead | kReadAcl}}, wf::kTemplateRights))
                .status,
            200);
  struct Case {
    const char* what;
    std::string cookie, verb, path, headers, body;
    int status;
  } cases[] = {
      {"carol reads the template her list lets her", carol_, "GET", "/+HV/pset/Invoice", "", "", 200},
      {"bob, whom the default no longer reaches", bob_, "GET", "/+HV/pset/Invoice", "", "", 403},
      {"carol reads the list", carol_, "PROPFIND", "/+HV/pset/Invoice", "Depth: 0\r\n", read, 207},
      {"bob may not read it", bob_, "PROPFIND", "/+HV/pset/Invoice", "Depth: 0\r\n", read, 403},
      {"carol may not change it", carol_, "ACL", "/+HV/pset/Invoice", "",
       AclBody({{"carol", 0, kTemplateRead | kTemplateModify | kWriteAcl}}, wf::kTemplateRights), 403},
      {"carol asks what bob holds", carol_, "XCALCACCESS", "/+HV/pset/Invoice", "X-HV-Trustee: bob\r\n", "", 207},
      {"bob may not ask", bob_, "XCALCACCESS", "/+HV/pset/Invoice", "X-HV-Trustee: carol\r\n", "", 403},
      {"a volume list with a scope", admin, "ACL", "/+HV/vol?id=default", "",
       AclBody({{"carol", 1, kVolumeRead}}, wf::kVolumeRights), 400},
  };
  for (const Case& c : cases) {
    const std::string before = Snapshot();
    RawReply r = Send(c.cookie, c.verb, c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.head << r.body;
    if (r.status >= 400) {
      EXPECT_EQ(Snapshot(), before) << c.what;
    }
    if (c.verb == "PROPFIND" && r.status == 207) {
      EXPECT_NE(r.body.find("/hv/%2bHV/trustee/carol"), std::string::npos) << r.body;
      EXPECT_EQ(r.body.find("bob"), std::string::npos) << r.body;
    }
    if (c.verb == "XCALCACCESS" && r.status == 207) {
      EXPECT_EQ(ReplyMask(r.body, wf::kTemplateRights), 0u) << r.body;
    }
  }
  // The default volume list: what the caller holds follows it.
  const std::string privileges = "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop>"
                                 "<D:current-user-privilege-set/></D:prop></D:propfind>";
  EXPECT_EQ(Send(admin, "ACL", "/+HV/vol?id=default", "",
                 AclBody({{"carol", 0, kVolumeRead | kVolumeAppend}}, wf::kVolumeRights))
                .status,
            200);
  RawReply held = Send(carol_, "PROPFIND", "/+HV/vol?id=default", "Depth: 0\r\n", privileges);
  EXPECT_EQ(held.status, 207);
  EXPECT_EQ(ReplyMask(held.body, wf::kVolumeRights), kVolumeRead | kVolumeAppend) << held.body;
  EXPECT_EQ(ReplyMask(Send(bob_, "PROPFIND", "/+HV/vol?id=default", "Depth: 0\r\n", privileges).body,
                      wf::kVolumeRights),
            0u);
}

// A list entry naming a group reaches its members wherever rights are
// decided: in a folder's listing (its browse filter) as on the entry
// itself.
TEST_F(RightsTest, AGroupsRightsReachItsMembersInListings) {
  Account editors = engine->store().AddAccount("editors", "unused-pw", false, "", 1000);
  engine->store().WithDatabase([&](sqlite3* db) {
    const std::string sql = "UPDATE accounts SET is_group = 1 WHERE id = " + std::to_string(editors.id) +
                            "; INSERT INTO group_members(grp, member) VALUES(" + std::to_string(editors.id) + ", " +
                            std::to_string(carol.id) + ")";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  });
  SetAcl("/", {{"S-1-1-0", 3, kBrowse | kRead}});
  Create("/G", "folder");
  Create("/G/Shared", "document");
  Create("/G/Closed", "document");
  SetAcl("/G", {{"S-1-1-0", 6, 0, kBrowse}});
  SetAcl("/G/Shared", {{"editors", 1, kBrowse}});
  auto listed = [&](const std::string& cookie) {
    RawReply r = Send(cookie, "XREPORT", "/G", "",
                      "<?xml version=\"1.0\"?><HV:browse xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\">"
                      "<HV:columns><HV:column_displayname/></HV:columns><HV:window>0,99</HV:window>"
                      "<HV:depth>1</HV:depth></HV:browse>");
    EXPECT_EQ(r.status, 200) << r.head;
    return std::make_pair(r.body.find("Shared") != std::string::npos, r.body.find("Closed") != std::string::npos);
  };
  EXPECT_EQ(listed(admin), std::make_pair(true, true));
  EXPECT_EQ(listed(carol_), std::make_pair(true, false));
  EXPECT_EQ(listed(bob_), std::make_pair(false, false));
}

// The versions of a document, its history and its version group are the
// document's: read with its read right, changed with the right a version's
// change needs; a group of members the caller may not read is not there for
// it.  Refused, nothing changes and no byte of the document goes out.
TEST_F(RightsTest, VersionsAndGroupsTakeTheRightsOfTheirDocuments) {
  Create("/Secret", "document");
  ASSERT_EQ(Send(admin, "PUT", "/Secret", "", "secret-bytes").status, 200);
  const std::string id = StoreValue("SELECT id FROM entries WHERE name = 'Secret'");
  ASSERT_EQ(Send(admin, "VERSION-CONTROL", "/+HV/entry/" + id).status, 200);
  const std::string member = "<?xml version=\"1.0\"?><HV:docversion xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\">"
                             "<HV:docversionnumber>1</HV:docversionnumber></HV:docversion>";
  ASSERT_EQ(Send(admin, "PUT", "/+HV/entry/" + id + "?vgroupid=0", "", member).status, 200);
  const std::string group = StoreValue("SELECT grp FROM version_group_members WHERE entry = " + id);
  ASSERT_FALSE(group.empty());
  SetAcl("/Secret", {{"bob", 1, 0, wf::AllRightsOf(wf::kEntryRights)}});
  const std::string label = "<?xml version=\"1.0\"?><D:label xmlns:D=\"DAV:\"><D:set><D:label-name>Final</D:label-name>"
                            "</D:set></D:label>";
  const std::string version = "/+HV/version/" + id + "/1";
  struct Case {
    std::string verb, path, body;
    int status;
  } cases[] = {
      {"GET", version, "", 403},
      {"PROPFIND", version, "", 403},
      {"LABEL", version, label, 403},
      {"PROPFIND", "/+HV/history/" + id, "", 403},
      {"GET", "/+HV/vergroup?id=" + group, "", 404},
      {"DELETE", "/+HV/vergroup?id=" + group, "", 403},
      {"GET", "/+HV/entry/" + id + "?vgroupid=" + group, "", 403},
      {"DELETE", "/+HV/entry/" + id + "?vgroupid=" + group, "", 403},
      {"PUT", "/+HV/entry/" + id + "?vgroupid=0", member, 403},
  };
  auto versioned = [&] {
    return StoreValue("SELECT (SELECT count(*) FROM version_groups) || '|' || (SELECT count(*) FROM "
                      "version_group_members) || '|' || (SELECT ifnull(group_concat(label), '') FROM versions)");
  };
  const std::string before = versioned();
  for (const Case& c : cases) {
    RawReply r = Send(bob_, c.verb, c.path, "", c.body);
    EXPECT_EQ(r.status, c.status) << c.verb << " " << c.path << "\n" << r.head;
    EXPECT_EQ(r.body.find("secret-bytes"), std::string::npos) << c.verb << " " << c.path;
    EXPECT_EQ(r.body.find("tocid"), std::string::npos) << c.verb << " " << c.path;
    EXPECT_EQ(versioned(), before) << c.verb << " " << c.path;
  }
  // Carol, whom the list leaves alone, reads and changes them.
  RawReply file = Send(carol_, "GET", version);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "secret-bytes");
  EXPECT_NE(Send(carol_, "GET", "/+HV/vergroup?id=" + group).body.find(id), std::string::npos);
  EXPECT_EQ(Send(carol_, "LABEL", version, "", label).status, 200);
  EXPECT_EQ(Send(carol_, "DELETE", "/+HV/vergroup?id=" + group).status, 200);
}

// The rights a walk down a tree finds (a delete's, a copy's) are those
// each entry's own walk up finds, whatever the scopes and the breaks of
// inheritance on the way.
TEST_F(RightsTest, RightsFoundDownATreeAreThoseFoundUpFromEachEntry) {
  SetAcl("/", {{"S-1-1-0", 3, kBrowse | kRead}, {"bob", 5, kWriteContent}, {"carol", 6, kDelete}});
  Create("/A", "folder");
  Create("/A/B", "folder");
  Create("/A/B/C", "folder");
  Create("/A/B/C/D", "document");
  Create("/A/B/Doc", "document");
  Create("/A/Doc", "document");
  Create("/A/B/C/E", "folder");
  Create("/A/B/C/E/F", "document");
  SetAcl("/A", {{"bob", 7, kRename}, {"carol", 8, kAddPage, kRead}, {"S-1-1-0", 9, kAnnotate}});
  SetAcl("/A/B", {{"bob", 4, kDelete}, {"carol", 2, 0, kBrowse}, {"bob", 1, 0, kRead}});
  SetAcl("/A/B/C", {{"carol", 3, kCreateDocument}}, "0");
  SetAcl("/A/B/C/E", {{"bob", 6, kRemovePage, kDelete}});
  for (const Account& account : {bob, carol}) {
    Trustee who;
    who.sid = engine->AccountSid(account.id);
    who.name = account.name;
    engine->store().WithDatabase([&](sqlite3* db) {
      TreeRights down(db, who);
      sqlite3_stmt* s = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT id, name FROM entries ORDER BY id", -1, &s, nullptr), SQLITE_OK);
      while (sqlite3_step(s) == SQLITE_ROW) {
        const int64_t id = sqlite3_column_int64(s, 0);
        EXPECT_EQ(down.Of(id), EntryRightsOf(db, id, who))
            << account.name << " on " << reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
      }
      sqlite3_finalize(s);
    });
  }
}

// A list written over a whole tree takes the lists below it off as a
// change of each of them: with the write-acl right on each, none of them
// frozen; refused, no list changes.
TEST_F(RightsTest, AListWrittenOverATreeChangesTheListsBelowAsTheirOwnChanges) {
  const uint32_t all = wf::AllRightsOf(wf::kEntryRights);
  for (const char* top : {"/Top", "/Held"}) {
    Create(top, "folder");
    Create(std::string(top) + "/Sub", "folder");
    Create(std::string(top) + "/Sub/Doc", "document");
    SetAcl(top, {{"bob", 3, all}});
  }
  SetAcl("/Top/Sub", {{"bob", 3, 0, all}});
  SetAcl("/Held/Sub", {{"carol", 3, kRead}});
  ASSERT_EQ(Send(admin, "XHVFREEZE", "/Held/Sub", "",
                 "<?xml version=\"1.0\"?><HV:freeze xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\">"
                 "<HV:reason>hold</HV:reason></HV:freeze>")
                .status,
            200);
  const std::string before = Snapshot();
  RawReply refused = Send(bob_, "ACL", "/Top", "Depth: Infinity\r\n", AclBody({{"bob", 3, all}}, wf::kEntryRights));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.Header("X-HV-ErrorCode"), "C0042335");
  RawReply frozen = Send(admin, "ACL", "/Held", "Depth: Infinity\r\n", AclBody({{"bob", 3, all}}, wf::kEntryRights));
  EXPECT_EQ(frozen.status, 403);
  EXPECT_EQ(frozen.Header("X-HV-ErrorCode"), "C00423D6");
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Send(bob_, "GET", "/Top/Sub/Doc").status, 403);
  // Once bob may write the list below, the tree's list takes it off.
  SetAcl("/Top/Sub", {{"bob", 3, kWriteAcl}});
  EXPECT_EQ(Send(bob_, "ACL", "/Top", "Depth: Infinity\r\n", AclBody({{"bob", 3, all}}, wf::kEntryRights)).status, 200);
  EXPECT_EQ(Send(bob_, "GET", "/Top/Sub/Doc").status, 200);
}

// A copy gives no more than its source gave: what the copier may not see
// below the source (a folder it may not browse, a document it may not read)
// is not copied, rather than copied with lists of its own, which the
// copier could rewrite on its own copy.
TEST_F(RightsTest, ACopyLeavesOutWhatItsCallerMayNotSee) {
  Create("/Team", "folder");
  Create("/Team/Note", "document");
  Create("/Team/Peek", "document");
  Create("/Team/Closed", "folder");
  Create("/Team/Closed/Plan", "document");
  Create("/Mine", "folder");
  for (const char* doc : {"/Team/Note", "/Team/Peek", "/Team/Closed/Plan"})
    ASSERT_EQ(Send(admin, "PUT", doc, "", std::string("secret of ") + doc).status, 200);
  SetAcl("/Team/Closed", {{"bob", 3, 0, wf::AllRightsOf(wf::kEntryRights)}});
  SetAcl("/Team/Peek", {{"bob", 1, 0, kRead}});
  RawReply copied = Send(bob_, "COPY", "/Team", "Destination: /Mine/Team\r\n");
  ASSERT_EQ(copied.status, 200) << copied.head;
  EXPECT_EQ(Send(bob_, "GET", "/Mine/Team/Note").body, "secret of /Team/Note");
  for (const char* missing : {"/Mine/Team/Closed", "/Mine/Team/Closed/Plan", "/Mine/Team/Peek"}) {
    RawReply r = Send(bob_, "GET", missing);
    EXPECT_EQ(r.status, 404) << missing;
    EXPECT_EQ(Send(admin, "XREPORT", missing).status, 404) << missing;
  }
  // An administrator's copy takes everything.
  ASSERT_EQ(Send(admin, "COPY", "/Team", "Destination: /Whole\r\n").status, 200);
  EXPECT_EQ(Send(admin, "GET", "/Whole/Closed/Plan").body, "secret of /Team/Closed/Plan");
}

// Pages go into a document only for a caller who may add pages to it (one
// it may not browse is answered as missing), and a move takes them only
// from a document it may remove pages from.
TEST_F(RightsTest, PagesGoIntoADocumentOnlyWithItsAddPageRight) {
  for (const char* doc : {"/Mine", "/Other", "/Shown"}) {
    Create(doc, "document");
    ASSERT_EQ(Send(admin, "POST", std::string(doc) + "?op=insertpg&pg=1").status, 200);
  }
  SetAcl("/Other", {{"bob", 1, 0, wf::AllRightsOf(wf::kEntryRights)}});
  SetAcl("/Shown", {{"bob", 1, 0, kAddPage | kRemovePage}});
  struct Case {
    const char* verb;
    std::string path, destination;
    int status;
  } cases[] = {
      {"XCOPYPAGE", "/Mine?pg=1", "/Other?pg=1", 404},
      {"XMOVEPAGE", "/Mine?pg=1", "/Other?pg=1", 404},
      {"XCOPYPAGE", "/Mine?pg=1", "/Shown?pg=1", 403},
      {"XMOVEPAGE", "/Shown?pg=1", "/Mine?pg=1", 403},
      {"XCOPYPAGE", "/Mine?pg=1", "/Nowhere?pg=1", 404},
  };
  const std::string pages = "SELECT group_concat(e.name || ':' || (SELECT count(*) FROM pages p WHERE p.entry = e.id)) "
                            "FROM entries e WHERE e.type = -2";
  const std::string before = StoreValue(pages);
  for (const Case& c : cases) {
    RawReply r = Send(bob_, c.verb, c.path, "Destination: " + c.destination + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.verb << " " << c.path << " " << c.destination;
    EXPECT_EQ(StoreValue(pages), before) << c.verb << " " << c.path << " " << c.destination;
  }
  EXPECT_EQ(Send(bob_, "XCOPYPAGE", "/Mine?pg=1", "Destination: /Mine?pg=1\r\n").status, 200);
}

// A shortcut to a name the caller may not browse answers as one to a
// missing name: the answer tells nothing a listing hides.
TEST_F(RightsTest, AShortcutToAHiddenNameAnswersAsAMissingOne) {
  Create("/Hidden", "folder");
  Create("/Hidden/Doc", "document");
  Create("/Open", "document");
  SetAcl("/Hidden", {{"bob", 3, 0, wf::AllRightsOf(wf::kEntryRights)}});
  RawReply hidden = Send(bob_, "XMKLINK", "/Link", "X-HV-Target: /Hidden/Doc\r\n");
  RawReply missing = Send(bob_, "XMKLINK", "/Link", "X-HV-Target: /Hidden/Nothing\r\n");
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(hidden.status, missing.status);
  EXPECT_EQ(hidden.Header("X-HV-ErrorCode"), missing.Header("X-HV-ErrorCode"));
  EXPECT_EQ(StoreValue("SELECT count(*) FROM entries WHERE name = 'Link'"), "0");
  EXPECT_EQ(Send(bob_, "XMKLINK", "/Link", "X-HV-Target: /Open\r\n").status, 200);
}

// A delete takes the whole tree: the deleter needs the delete right on
// every entry of it, as a freeze anywhere in it stops the delete; refused,
// nothing goes.
TEST_F(RightsTest, ATreeDeleteNeedsTheDeleteRightOnEveryEntry) {
  Create("/Shared2", "folder");
  Create("/Shared2/Sub", "folder");
  Create("/Shared2/Sub/Doc", "document");
  Create("/Open2", "folder");
  Create("/Open2/Doc", "document");
  SetAcl("/Shared2/Sub", {{"bob", 3, 0, wf::AllRightsOf(wf::kEntryRights)}});
  const std::string before = Snapshot();
  RawReply refused = Send(bob_, "DELETE", "/Shared2");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.Header("X-HV-ErrorCode"), "C0042335");
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(StoreValue("SELECT count(*) FROM recycle_bin"), "0");
  EXPECT_EQ(Send(bob_, "DELETE", "/Open2").status, 200);
}

// Records changes take the rights named for them: closing a folder the
// close right, its event dates the event-date right, its review date the
// review-date right; its other records properties write-properties.
TEST_F(RightsTest, RecordsChangesTakeTheRightsNamedForThem) {
  const std::string ns = " xmlns:D=\"DAV:\" xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\"";
  ASSERT_EQ(Send(admin, "XHVMKSERIES ", "/Series", "",
                 "<?xml version=\"1.0\"?><HV:newseries" + ns + "><HV:code>S1</HV:code></HV:newseries>")
                .status,
            200);
  Create("/Series/Folder", "folder");
  SetAcl("/Series/Folder", {{"bob", 1, kBrowse | kRead | kClose | kSetEventDate | kSetReviewDate},
                            {"carol", 1, kBrowse | kRead | kWriteProperties}},
         "0");
  auto patch = [&](const std::string& cookie, const std::string& prop) {
    return Send(cookie, "PROPPATCH", "/Series/Folder", "",
                "<?xml version=\"1.0\"?><D:propertyupdate" + ns + "><D:set><D:prop>" + prop +
                    "</D:prop></D:set></D:propertyupdate>");
  };
  const std::string events = "<?xml version=\"1.0\"?><HV:setevents" + ns + "/>";
  struct Case {
    const char* what;
    std::function<RawReply(const std::string&)> send;
    bool bob, carol;  // allowed to each
  } cases[] = {
      {"closing", [&](const std::string& c) { return patch(c, "<HV:isclosed>1</HV:isclosed>"); }, true, false},
      {"the review date",
       [&](const std::string& c) { return patch(c, "<HV:lastreviewdate>2026-01-02T00:00:00</HV:lastreviewdate>"); },
       true, false},
      {"the event dates", [&](const std::string& c) { return Send(c, "XHVSETEVENT", "/Series/Folder", "", events); },
       true, false},
      {"the authority", [&](const std::string& c) { return patch(c, "<HV:authority>A</HV:authority>"); }, false, true},
  };
  for (const Case& c : cases)
    for (const auto& [who, cookie, allowed] : {std::tuple{"bob", bob_, c.bob}, std::tuple{"carol", carol_, c.carol}}) {
      RawReply r = c.send(cookie);
      const bool refused = r.status == 403 && r.Header("X-HV-ErrorCode") == "C0042335";
      EXPECT_EQ(!refused, allowed) << c.what << " by " << who << ": " << r.status << "\n" << r.body;
      EXPECT_LT(r.status, 500) << c.what << " by " << who;
    }
}

// The activity log leaves out a row about an entry its reader could not
// browse when the change happened: a document made and deleted in a folder
// closed to the reader (in the recycle bin it hangs in no folder), one made
// there and moved out since.
TEST_F(RightsTest, ActivityRowsAboutWhatTheReaderCouldNotBrowseStayOut) {
  Create("/Closed", "folder");
  SetAcl("/Closed", {{"bob", 3, 0, kBrowse}});
  Create("/Closed/Gone", "document");
  ASSERT_EQ(Send(admin, "DELETE", "/Closed/Gone").status, 200);
  Create("/Closed/Memo", "document");
  ASSERT_EQ(Send(admin, "MOVE", "/Closed/Memo", "Destination: /Memo\r\n").status, 200);
  Create("/Seen", "document");
  RawReply log = Send(bob_, "GET", "/+HV/actlog?order=asc&maxresults=100&minasn=0");
  ASSERT_EQ(log.status, 200);
  EXPECT_NE(log.body.find("Seen"), std::string::npos) << log.body;
  for (const char* hidden : {"Gone", "Memo", "Closed"}) EXPECT_EQ(log.body.find(hidden), std::string::npos) << hidden;
  // Bob may browse the memo now, where it is: its rows still name where it
  // was.
  EXPECT_EQ(Send(bob_, "XREPORT", "/Memo").status, 200);
  EXPECT_NE(Send(admin, "GET", "/+HV/actlog?order=asc&maxresults=100&minasn=0").body.find("Gone"), std::string::npos);
}

}  // namespace

// The listings of templates and volumes hold what their caller may read:
// a definition's own list, else the default list, decides.
TEST_F(RightsTest, TemplateAndVolumeListingsHoldWhatTheCallerMayRead) {
  for (const char* name : {"Invoice", "Memo"})
    ASSERT_EQ(Send(admin, "PUT", std::string("/+HV/pset/") + name, "Overwrite: F\r\n",
                   std::string("<?xml version=\"1.0\"?><HV:pset xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\">"
                               "<HV:name>") + name + "</HV:name></HV:pset>")
                      .status / 100,
              2);
  {
    VolumeBook book(engine->store());
    book.Create(repository.id, "Vault", "vault", "", 0x26, 0);
    book.Create(repository.id, "Open", "open", "", 0x26, 0);
  }
  struct Lists {
    const char* path;
    const char* own;
    int kind;
    uint32_t read;
  } lists[] = {{"/+HV/pset", "/+HV/pset/Invoice", wf::kTemplateRights, kTemplateRead},
               {"/+HV/vol", "/+HV/vol/Vault", wf::kVolumeRights, kVolumeRead}};
  for (const Lists& l : lists) {
    SCOPED_TRACE(l.path);
    ASSERT_EQ(Send(admin, "ACL", std::string(l.path) + "?id=default", "", AclBody({{"bob", 0, l.read}}, l.kind)).status,
              200);
    ASSERT_EQ(Send(admin, "ACL", l.own, "", AclBody({{"carol", 0, l.read}}, l.kind)).status, 200);
    auto listed = [&](const std::string& cookie) {
      RawReply r = Send(cookie, "GET", l.path);
      EXPECT_EQ(r.status, 200) << r.head;
      std::string names;
      for (const char* name : {"Invoice", "Memo", "Vault", "Open"})
        if (r.body.find(std::string(">") + name + "<") != std::string::npos) names += std::string(name) + " ";
      return names;
    };
    const bool templates = l.kind == wf::kTemplateRights;
    EXPECT_EQ(listed(admin), templates ? "Invoice Memo " : "Vault Open ");
    EXPECT_EQ(listed(carol_), templates ? "Invoice " : "Vault ");
    EXPECT_EQ(listed(bob_), templates ? "Memo " : "Open ");
  }
}

}  // namespace localengine::testing
