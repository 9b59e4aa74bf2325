// Every route of the router's table, walked as a plain account against a
// document denied to it and against a frozen one it may otherwise change:
// the denied one is refused (or answered as missing) wherever it is named,
// and no reply tells its name, its bytes or its GUID; the frozen one never
// changes.  The walk reads the table itself, so a route added without a
// check (or without the marker of a route that needs none, NoEntryRights)
// fails here until it is given one and a way to reach it below.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "localengine/rights.h"

namespace localengine::testing {
namespace {

const std::string kNs = " xmlns:D=\"DAV:\" xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\"";

std::string Xml(const std::string& body) { return "<?xml version=\"1.0\"?>" + body; }

// One request of the walk; "{doc}", "{id}", "{guid}", "{folder}", "{page}",
// "{group}", "{tag}" and "{linktype}" stand for the document walked
// against.
struct Shape {
  std::string path;  // with its query
  std::string headers;  // "Name: value" lines
  std::string body;
  bool answers = false;  // a reply that holds only what the caller may see
  bool freezes = false;  // a whole change: refused by the freeze with its code
};

// What the walk sends for the routes of a verb and path ("kind:verb path"
// as the table has it); the plain prefix routes of entry paths have shapes
// of their own made from their verb.
const std::map<std::string, std::vector<Shape>>& Shapes() {
  static const std::map<std::string, std::vector<Shape>> shapes = {
      {"guarded:PROPFIND /", {{"{doc}", "", "<D:propfind" + kNs + "><D:prop><D:acl/></D:prop></D:propfind>"},
                              {"{doc}", "", "<D:propfind" + kNs + "><D:prop><HV:authority/></D:prop></D:propfind>"},
                              {"{doc}", "", "<D:propfind" + kNs + "><HV:hvprops/></D:propfind>"}}},
      {"guarded:PROPPATCH /",
       {{"{doc}", "",
         "<D:propertyupdate" + kNs + "><D:set><D:prop><HV:authority>A</HV:authority></D:prop></D:set></D:propertyupdate>",
         false, true},
        {"{doc}", "", "<D:propertyupdate" + kNs + "><D:set><D:prop><HV:pset>None</HV:pset></D:prop></D:set></D:propertyupdate>",
         false, true},
        {"{doc}?pgid={page}", "", "<D:propertyupdate" + kNs + "><D:set><D:prop/></D:set></D:propertyupdate>"}}},
      {"guarded:GET /",
       {{"{doc}?pgid={page}&ppart=image"},
        {"{doc}?pgid={page}&ann=1&l=1"},
        {"{doc}?pgid={page}&ann=1&op=history"},
        {"{doc}?tagid=all"},
        {"{doc}?links=src,dest"},
        {"{doc}?notes=1", "", "<HV:entrylink" + kNs + "><HV:linktypeid>{linktype}</HV:linktypeid><HV:linkto>{id}</HV:linkto></HV:entrylink>"}}},
      {"guarded:PUT /",
       {{"{doc}?pgid={page}&ppart=image", "", "x"},
        {"{doc}?pgid={page}&ann=1", "", "<HV:col" + kNs + "/>"},
        {"{doc}?pgid={page}&ann=1&l=1", "", "x"},
        {"{doc}?tagid={tag}", "", "<HV:tagapp" + kNs + "><HV:comment>x</HV:comment></HV:tagapp>", false, true},
        {"{doc}?notes=1", "",
         "<HV:entrylink" + kNs + "><HV:linktypeid>{linktype}</HV:linktypeid><HV:linkto>{id}</HV:linkto>"
         "<HV:comment>x</HV:comment></HV:entrylink>"}}},
      {"guarded:POST /",
       {{"{doc}?op=createann&pgid={page}", "",
         "<HV:col" + kNs + "><HV:annotation><HV:type>1</HV:type></HV:annotation></HV:col>", false, true}}},
      {"guarded:DELETE /", {{"{doc}?pgid={page}&ann=1"}, {"{doc}?tagid={tag}"}}},
      {"guarded:XREPORT /+hv/entry/", {{"/+HV/entry/{id}?ann=all"}}},
      {"guarded:GET /+hv/entry/", {{"/+HV/entry/{id}?ann=all"}, {"/+HV/entry/{id}?vgroupid={group}"}}},
      {"guarded:PUT /+hv/entry/",
       {{"/+HV/entry/{id}?vgroupid={group}", "", "<HV:docversion" + kNs + "><HV:notes>x</HV:notes></HV:docversion>",
         false, true},
        {"/+HV/entry/{id}?vgroupid=0", "",
         "<HV:docversion" + kNs + "><HV:docversionnumber>3</HV:docversionnumber></HV:docversion>", false, true}}},
      {"guarded:DELETE /+hv/entry/", {{"/+HV/entry/{id}?vgroupid={group}", "", "", false, true}}},
      {"prefix:PROPFIND /+hv/history/", {{"/+HV/history/{id}"}}},
      {"prefix:PROPFIND /+hv/version/", {{"/+HV/version/{id}/1"}}},
      {"prefix:GET /+hv/version/", {{"/+HV/version/{id}/1"}}},
      {"prefix:LABEL /+hv/version/",
       {{"/+HV/version/{id}/1", "", "<D:label" + kNs + "><D:set><D:label-name>L</D:label-name></D:set></D:label>",
         false, true}}},
      {"prefix:GET /+hv/plock/", {{"/+HV/plock/{id}"}}},
      {"prefix:XREPORT /+hv/plock/", {{"/+HV/plock/{id}"}}},
      {"path:GET /+hv/vergroup", {{"/+HV/vergroup?id={group}"}}},
      {"path:DELETE /+hv/vergroup", {{"/+HV/vergroup?id={group}", "", "", false, true}}},
      {"path:POST /+hv/index/doc", {{"/+HV/index/doc?id={id}"}}},
      {"path:GET /+hv/actlog", {{"/+HV/actlog?order=asc&maxresults=100&minasn=0&uuid={guid}", "", "", true}}},
      {"path:XREPORT /+hv/actlog", {{"/+HV/actlog?order=asc&maxresults=100&minasn=0&uuid={guid}", "", "", true}}},
      // A record folder's dates: the document is none, which is all they
      // answer of it.
      {"path:GET /+hv/calclocation", {{"/+HV/calclocation?entryID={id}&date=20260101", "", "", true}}},
      {"path:GET /+hv/xferelig", {{"/+HV/xferelig?entryID={id}&xferID=1", "", "", true}}},
      // The caller's own user areas.
      {"path:GET /+hv/uarea", {{"/+HV/uarea", "", "", true}}},
      {"path:XREPORT /+hv/uarea", {{"/+HV/uarea", "", "", true}}},
      {"path:POST /+hv/uarea", {{"/+HV/uarea", "", "", true}}},
      {"path:DELETE /+hv/uarea", {{"/+HV/uarea", "", "", true}}},
  };
  return shapes;
}

// The further shapes of plain prefix routes on entry paths: the entry named
// by a header (a destination, a target) rather than by the path.
const std::map<std::string, std::vector<Shape>>& HeaderShapes() {
  static const std::map<std::string, std::vector<Shape>> shapes = {
      {"XCOPYPAGE", {{"/Mine/Own?pg=1", "Destination: {doc}?pg=1", "", false, true}}},
      {"XMOVEPAGE", {{"/Mine/Own?pg=1", "Destination: {doc}?pg=1", "", false, true}}},
      {"XMKLINK", {{"/Mine/Link", "X-HV-Target: {doc}"}}},
      {"COPY", {{"/Mine/Own", "Destination: {folder}/Copied"}}},
      {"MOVE", {{"/Mine/Spare", "Destination: {folder}/Moved"}}},
      {"LOCK", {{"{folder}/Made", "X-HV-CreateEntry: document"}}},
  };
  return shapes;
}

class RouteWalkTest : public AccountsEngineTest {
 protected:
  Reply Handle(const std::string& cookie, const std::string& verb, const std::string& target,
               const std::string& headers = "", const std::string& body = "") {
    Request request;
    request.verb = verb;
    request.target = "/hv" + target;
    const size_t query = target.find('?');
    request.path = target.substr(0, query);
    if (query != std::string::npos) request.query = target.substr(query + 1);
    request.headers.push_back({"Cookie", cookie});
    for (size_t at = 0; at < headers.size();) {
      size_t end = headers.find('\n', at);
      if (end == std::string::npos) end = headers.size();
      const std::string line = headers.substr(at, end - at);
      const size_t colon = line.find(':');
      request.headers.push_back({line.substr(0, colon), line.substr(colon + 2)});
      at = end + 1;
    }
    if (!body.empty()) {
      request.body = body.front() == '<' ? Xml(body) : body;
      request.bodyLength = request.body.size();
      if (body.front() == '<') request.headers.push_back({"Content-Type", "text/xml"});
    }
    return engine->Handle(request);
  }
  // A document with content, a page, a version, a version group, a tag and
  // a link, in its own folder; its values for the shapes.
  std::map<std::string, std::string> MakeDocument(const std::string& folder, const std::string& name) {
    std::map<std::string, std::string> v;
    v["{folder}"] = folder;
    v["{doc}"] = folder + "/" + name;
    for (const auto& [path, kind] : {std::pair{folder, "folder"}, std::pair{v["{doc}"], "document"}}) {
      Reply made = Handle(admin, "LOCK", path, std::string("X-HV-CreateEntry: ") + kind);
      EXPECT_EQ(made.status, 200) << path;
      EXPECT_EQ(Handle(admin, "UNLOCK", path, "Lock-Token: " + std::string(made.Header("Lock-Token").value_or("")))
                    .status,
                200);
      v["{id}"] = std::string(made.Header("X-HV-ID").value_or(""));
    }
    EXPECT_EQ(Handle(admin, "PUT", v["{doc}"], "", "secret-ledger-bytes").status, 200);
    EXPECT_EQ(Handle(admin, "POST", v["{doc}"] + "?op=insertpg&pg=1").status, 200);
    EXPECT_EQ(Handle(admin, "VERSION-CONTROL", "/+HV/entry/" + v["{id}"]).status, 200);
    EXPECT_EQ(Handle(admin, "PUT", "/+HV/entry/" + v["{id}"] + "?vgroupid=0", "",
                     "<HV:docversion" + kNs + "><HV:docversionnumber>1</HV:docversionnumber></HV:docversion>")
                  .status,
              200);
    EXPECT_EQ(Handle(admin, "PUT", v["{doc}"] + "?tagid=" + tag_, "", "<HV:tagapp" + kNs + "><HV:comment>t</HV:comment></HV:tagapp>")
                  .status / 100,
              2);
    EXPECT_EQ(Handle(admin, "XLINK", v["{doc}"], "",
                     "<HV:linkoperations" + kNs + "><HV:add><HV:linktypeid>" + linkType_ +
                         "</HV:linktypeid><HV:linkto>" + own_ + "</HV:linkto></HV:add></HV:linkoperations>")
                  .status,
              200);
    v["{guid}"] = Text("SELECT guid FROM entries WHERE id = " + v["{id}"]);
    v["{page}"] = Text("SELECT page_key FROM pages WHERE entry = " + v["{id}"]);
    v["{group}"] = Text("SELECT grp FROM version_group_members WHERE entry = " + v["{id}"]);
    v["{tag}"] = tag_;
    v["{linktype}"] = linkType_;
    return v;
  }
  std::string Text(const std::string& sql) { return QueryText(engine->store(), sql); }
  // What a change of the document could alter, and what a change could
  // make or take elsewhere.
  std::string Snapshot(const std::string& id, bool elsewhere = true) {
    return Text("SELECT name || '|' || parent || '|' || comment || '|' || color || '|' || ifnull(content, 0) || '|' || "
                "(SELECT count(*) FROM pages WHERE entry = e.id) || '|' || "
                "(SELECT count(*) FROM annotations a JOIN pages p ON p.id = a.page WHERE p.entry = e.id) || '|' || "
                "(SELECT count(*) FROM entry_aces WHERE entry = e.id) || '|' || "
                "(SELECT count(*) FROM versions WHERE entry = e.id) || '|' || "
                "(SELECT ifnull(group_concat(label), '') FROM versions WHERE entry = e.id) || '|' || "
                "(SELECT group_concat(comment) FROM tag_assignments WHERE entry = e.id) || '|' || "
                "(SELECT group_concat(comment) FROM entry_links WHERE source = e.id) || '|' || "
                "(SELECT group_concat(grp || ':' || version || ':' || notes) FROM version_group_members "
                "WHERE entry = e.id) || '|' || (SELECT count(*) FROM entry_field_values WHERE entry = e.id) || '|' || "
                "(SELECT count(*) FROM rm_entries WHERE entry = e.id)" +
                (elsewhere ? std::string(" || '|' || (SELECT count(*) FROM entries) || '|' || "
                                         "(SELECT count(*) FROM version_groups) || '|' || (SELECT count(*) FROM pages)")
                           : std::string()) +
                " FROM entries e WHERE id = " + id);
  }
  static std::string Filled(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [key, value] : values)
      for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
  }

  std::string tag_, linkType_, own_;
};

TEST_F(RouteWalkTest, EveryRouteChecksTheRightsAndTheFreezeOfWhatItNames) {
  namespace wf = repoclient::wireformat;
  // Bob's own document, a tag and a link type for the documents walked.
  for (const auto& [path, kind] :
       {std::pair{"/Mine", "folder"}, std::pair{"/Mine/Spare", "document"}, std::pair{"/Mine/Own", "document"}}) {
    Reply made = Handle(admin, "LOCK", path, std::string("X-HV-CreateEntry: ") + kind);
    ASSERT_EQ(made.status, 200);
    ASSERT_EQ(Handle(admin, "UNLOCK", path, "Lock-Token: " + std::string(made.Header("Lock-Token").value_or(""))).status,
              200);
    own_ = std::string(made.Header("X-HV-ID").value_or(""));
  }
  ASSERT_EQ(Handle(admin, "POST", "/Mine/Own?op=insertpg&pg=1").status, 200);
  ASSERT_EQ(Handle(admin, "PUT", "/+HV/tag/Hold", "", "<HV:tag" + kNs + "><HV:name>Hold</HV:name></HV:tag>").status, 200);
  tag_ = Text("SELECT id FROM tags WHERE name = 'Hold'");
  ASSERT_EQ(Handle(admin, "PUT", "/+HV/linktype", "",
                   "<HV:linktype" + kNs + "><HV:sourcelabel>a</HV:sourcelabel><HV:targetlabel>b</HV:targetlabel>"
                   "</HV:linktype>")
                .status,
            200);
  linkType_ = Text("SELECT max(id) FROM link_types");
  const std::map<std::string, std::string> denied = MakeDocument("/Vault7", "Ledger9");
  const std::map<std::string, std::string> frozen = MakeDocument("/Frozen", "Record");
  // Bob may do nothing in the folder of the denied document.
  engine->store().WithDatabase([&](sqlite3* db) {
    const std::string folder = "(SELECT id FROM entries WHERE name = 'Vault7')";
    const std::string sql = "INSERT INTO entry_acls(entry, inherits) VALUES(" + folder +
                            ", 1); INSERT INTO entry_aces(entry, position, trustee, scope, allowed, denied) VALUES(" +
                            folder + ", 0, 'bob', 3, 0, " + std::to_string(wf::AllRightsOf(wf::kEntryRights)) + ")";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  });
  ASSERT_EQ(Handle(bob_, "GET", denied.at("{doc}")).status, 403);
  // Checked out by bob's session, so that only the freeze stands in the way
  // of its changes.
  ASSERT_EQ(Handle(bob_, "CHECKOUT", "/+HV/entry/" + frozen.at("{id}")).status, 200);
  ASSERT_EQ(Handle(admin, "XHVFREEZE", "/Frozen", "", "<HV:freeze" + kNs + "><HV:reason>hold</HV:reason></HV:freeze>")
                .status,
            200);

  size_t walked = 0;
  for (const RouteRow& row : engine->router().Table()) {
    if (row.needs.access != Access::kSession) continue;  // no session, or an administrator's alone
    if (row.needs.rights.stated && row.needs.rights.NeedsNothing()) continue;  // marked as needing no check
    const char* kinds[] = {"path", "prefix", "guarded"};
    const std::string key = std::string(kinds[static_cast<int>(row.kind)]) + ":" + row.verb + " " + row.path;
    std::vector<Shape> shapes;
    if (auto found = Shapes().find(key); found != Shapes().end()) {
      shapes = found->second;
    } else if (row.kind == RouteRow::Kind::kPrefix && (row.path == "/" || row.path == "/+hv/entry/")) {
      shapes.push_back({row.path == "/" ? "{doc}" : "/+HV/entry/{id}"});
      if (auto more = HeaderShapes().find(row.verb); more != HeaderShapes().end() && row.path == "/")
        shapes.insert(shapes.end(), more->second.begin(), more->second.end());
    } else {
      ADD_FAILURE() << key << ": a route without the no-check marker that the walk cannot reach; give it its check "
                              "and a shape here, or mark it Needs().NoEntryRights() if it names no entry";
      continue;
    }
    for (const Shape& shape : shapes) {
      ++walked;
      const std::string what = key + " as " + shape.path + " " + shape.headers;
      // Denied: refused or not there, and nothing of it in the answer.
      const std::string before = Snapshot(denied.at("{id}"));
      Reply reply = Handle(bob_, row.verb, Filled(shape.path, denied), Filled(shape.headers, denied),
                           Filled(shape.body, denied));
      if (!shape.answers) {
        EXPECT_TRUE(reply.status == 403 || reply.status == 404) << what << ": " << reply.status;
      }
      for (const char* secret : {"Ledger9", "Vault7", "secret-ledger-bytes"})
        EXPECT_EQ(reply.body.find(secret), std::string::npos) << what << " tells " << secret;
      EXPECT_EQ(reply.body.find(denied.at("{guid}")), std::string::npos) << what;
      EXPECT_TRUE(reply.bodyFile.empty()) << what;
      EXPECT_EQ(Snapshot(denied.at("{id}")), before) << what;
      // Frozen: never changed; a whole change is told so.
      const std::string held = Snapshot(frozen.at("{id}"), false);
      Reply change = Handle(bob_, row.verb, Filled(shape.path, frozen), Filled(shape.headers, frozen),
                            Filled(shape.body, frozen));
      EXPECT_EQ(Snapshot(frozen.at("{id}"), false), held) << what << " changed a frozen record: " << change.status;
      if (shape.freezes) {
        EXPECT_EQ(change.status, 403) << what;
        EXPECT_EQ(change.Header("X-HV-ErrorCode"), std::string_view("C00423D6")) << what;
      }
    }
  }
  EXPECT_GE(walked, 60u);
}

}  // namespace
}  // namespace localengine::testing
