// The engine's import of uploaded briefcase packages: what each step
// refuses (another session's operation, a folder the caller may not fill,
// a template only an administrator may make, a second execute, a body that
// is no package), and packages whose relations or names the repository
// cannot take, which end cleanly with what could be made.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "wire/package_writer.h"
#include "engine_fixture.h"
#include "localengine/rights.h"
#include "wire/privileges.h"

namespace localengine::testing {
namespace {

using namespace repoclient::wireformat::rights;

using repoclient::BriefcaseDocument;
using repoclient::BriefcasePackageObject;
using repoclient::BriefcasePackageWriter;
using repoclient::BriefcaseRelation;
using repoclient::BriefcaseTemplateRecord;
using repoclient::MemoryPackageSink;

const std::string kNs = " xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\"";

// A package of `objects` and `relations` whose documents hold one small
// electronic file each; `templates` and a template id for every document.
std::string Package(const std::vector<BriefcasePackageObject>& objects, const std::vector<BriefcaseRelation>& relations,
                    const std::vector<BriefcaseTemplateRecord>& templates = {}, uint16_t templateId = 0) {
  // The package is built in memory, with templates, objects and relations first and then one
  // document record for each object that has a body.
  MemoryPackageSink sink;
  BriefcasePackageWriter w(sink);
  w.BeginPart(4);
  w.WriteTemplates(templates);
  w.WriteObjects(objects);
  w.WriteRelations(0, relations);
  for (const BriefcasePackageObject& o : objects) {
    // Folders carry no file, and neither does an object whose linkId names another object than
    // itself.
    if (o.kind == 'A' || o.linkId != o.id) continue;
    BriefcaseDocument d;
    d.objectId = o.id;
    d.electronic = true;
    // The name is part of the body, so a test can look for "body of Searched" in an export and
    // know which document went in.
    d.file = {"txt", "text/plain", "body of " + o.name};
    // Template id 0 means a document without a template. Otherwise there is exactly one value,
    // which fits a template of one field.
    if (templateId != 0) {
      d.templateId = templateId;
      d.values = {CComVariant(L"a value")};
    }
    w.WriteDocument(d, 'B');
  }
  w.EndBody();
  std::string bytes = sink.Bytes();
  // Uploads here start with "HVSRV", while an exported package starts with "HVWIN". Five bytes
  // replace five, so nothing behind them moves.
  bytes.replace(0, 5, "HVSRV");
  return bytes;
}

// An import takes several requests tied together by an operation id: Upload returns it, Describe
// reads the package, Execute imports it into a folder, and ErrorOf fetches the result. Execute can
// answer 200 for an import that failed, so its status alone proves nothing about the entries; the
// tests ask ErrorOf and the database.
class BriefcaseImportTest : public AccountsEngineTest {
 protected:
  void SetUp() override {
    AccountsEngineTest::SetUp();
    // Only one entry is without a parent at this point. A test that adds a repository gets a
    // second root and has to select by repository.
    root = Query("SELECT id FROM entries WHERE parent IS NULL");
  }
  // Returns the result as text, several rows joined with ";" as in "Loop A;Loop B". The tests also
  // use it to run INSERT, UPDATE and DELETE statements.
  std::string Query(const std::string& sql) { return QueryValues(engine->store(), sql); }
  // The uploaded package's operation id (empty when refused).
  std::string Upload(const std::string& cookie, const std::string& package) {
    RawReply r = SendWithCookie(port, cookie, "XHVBIMPORT", "/hv/+HV/briefcase",
                                "Content-Type: application/octet-stream\r\n", package);
    return r.status == 200 ? r.Header("X-HV-OperationID") : std::string();
  }
  RawReply Describe(const std::string& cookie, const std::string& op) {
    return SendWithCookie(port, cookie, "XHVBIMPQUERY", "/hv/+HV/briefcase", "X-HV-OperationID: " + op + "\r\n");
  }
  // The default mappings are empty elements, so the caller makes no choice of its own for the
  // package's fields and templates.
  RawReply Execute(const std::string& cookie, const std::string& op, const std::string& folder,
                   const std::string& mappings = "<HV:propmap/><HV:propsetmap/>") {
    // The target folder is named by entry id and not by its path.
    return SendWithCookie(port, cookie, "XHVBEXECUTE", "/hv/+HV/briefcase",
                          "X-HV-OperationID: " + op + "\r\nContent-Type: text/xml\r\n",
                          "<?xml version=\"1.0\"?><HV:briefcaseexecute" + kNs + "><HV:importpath>/+HV/entry/" + folder +
                              "</HV:importpath>" + mappings + "</HV:briefcaseexecute>");
  }
  // The root's list: `allowed` for everyone over the whole tree.
  void SetRootRights(uint32_t allowed) {
    // The lambda returns nothing because ASSERT_EQ can only be used in a function that returns
    // void.
    engine->store().WithDatabase([&](sqlite3* db) {
      // Replaces the whole list: the old entries go, the root stops inheriting, and a single entry
      // for S-1-1-0, the SID of Everyone, takes their place. sqlite3_exec runs the statements in
      // order and stops at the first that fails.
      const std::string sql = "DELETE FROM entry_aces WHERE entry = " + root +
                              "; INSERT OR REPLACE INTO entry_acls(entry, inherits) VALUES(" + root +
                              ", 0); INSERT INTO entry_aces(entry, position, trustee, scope, allowed, denied) VALUES(" +
                              root + ", 0, 'S-1-1-0', 3, " + std::to_string(allowed) + ", 0)";
      ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr)) << sqlite3_errmsg(db);
    });
  }
  // The operation's HV:errorcode.
  std::string ErrorOf(const std::string& cookie, const std::string& op) {
    RawReply r = SendWithCookie(port, cookie, "GET", "/hv/+HV/op/" + op);
    size_t at = r.body.find("errorcode");
    // A reply without the element gives "(none)", which cannot be mistaken for the "0" of a
    // successful import.
    if (at == std::string::npos) return "(none)";
    // Takes the text between the end of the opening tag and the next "<":
    // "<HV:errorcode>0</HV:errorcode>" gives "0".
    size_t start = r.body.find('>', at) + 1;
    return r.body.substr(start, r.body.find('<', start) - start);
  }

  std::string root;
};

TEST_F(BriefcaseImportTest, EachStepRefusesWhatItMayNotDo) {
  const std::string package = Package({{1, "Report", 'B', 1, 0}}, {});
  const std::string op = Upload(bob_, package);
  ASSERT_FALSE(op.empty());
  // An operation is its session's own.
  EXPECT_EQ(404, Describe(carol_, op).status);
  EXPECT_EQ(404, Execute(carol_, op, root).status);
  EXPECT_EQ(404, Describe(bob_, "b999999").status);
  // A folder bob may not create in: refused before anything is read.
  SetRootRights(kBrowse | kRead);
  EXPECT_EQ(403, Execute(bob_, op, root).status);
  EXPECT_EQ("0", Query("SELECT count(*) FROM entries WHERE parent IS NOT NULL"));
  // Once allowed, the package is imported once.
  SetRootRights(0xFFFFFFFF);
  EXPECT_EQ(200, Describe(bob_, op).status);
  // The same operation id works now: the 403 before did not use up the package.
  EXPECT_EQ(200, Execute(bob_, op, root).status);
  EXPECT_EQ("0", ErrorOf(bob_, op));
  EXPECT_EQ(400, Execute(bob_, op, root).status);
  // Type -2 selects the documents. A second import would show here as "Report" twice or as another
  // name beside it.
  EXPECT_EQ("Report", Query("SELECT name FROM entries WHERE type = -2"));
  // Deleted, the operation is gone with its package.
  EXPECT_EQ(204, SendWithCookie(port, bob_, "DELETE", "/hv/+HV/op/" + op).status);
  EXPECT_EQ(404, Describe(bob_, op).status);

  // A body that is no package is refused when it is described.
  const std::string junk = Upload(bob_, "HVSRVnot a package at all");
  EXPECT_EQ(400, Describe(bob_, junk).status);
}

TEST_F(BriefcaseImportTest, OnlyAnAdministratorsImportMakesTemplates) {
  BriefcaseTemplateRecord invoice;
  // This id is the package's own number for the template; the document refers to it through the
  // last argument of Package. The repository gives the template an id of its own.
  invoice.id = 1;
  invoice.name = "Invoice";
  invoice.fields = {{"Customer", 1, 21, "", {}}};
  const std::string package = Package({{1, "Bill", 'B', 1, 0}}, {}, {invoice}, 1);
  // The described template, offered for creation: bob's execute fails
  // before any entry is made.
  const std::string bobs = Upload(bob_, package);
  RawReply described = Describe(bob_, bobs);
  ASSERT_EQ(200, described.status);
  // Describing is open to bob and offers the template for creation; only the execute enforces who
  // may make one.
  EXPECT_NE(std::string::npos, described.body.find("createprop")) << described.body;
  EXPECT_EQ(200, Execute(bob_, bobs, root).status);
  // The error code is sent as a signed decimal number, so the constant is cast to int32_t before
  // it is turned into text.
  EXPECT_EQ(std::to_string(static_cast<int32_t>(codes::kAccessDenied)), ErrorOf(bob_, bobs));
  // With the template refused the document must not be made without it, so both counts stay at 0.
  EXPECT_EQ("0", Query("SELECT count(*) FROM entries WHERE type = -2"));
  EXPECT_EQ("0", Query("SELECT count(*) FROM templates"));
  // The administrator's makes the template and its field, and the value.
  const std::string admins = Upload(admin, package);
  ASSERT_EQ(200, Describe(admin, admins).status);
  EXPECT_EQ(200, Execute(admin, admins, root).status);
  EXPECT_EQ("0", ErrorOf(admin, admins));
  EXPECT_EQ("Invoice", Query("SELECT name FROM templates"));
  // The value comes from the document record in the package, so this shows that the field was made
  // and filled as well.
  EXPECT_EQ("a value", Query("SELECT value FROM entry_field_values"));

  // A template bob may not read is neither offered nor taken as his match.
  const std::string invoiceId = Query("SELECT id FROM templates");
  engine->store().WithDatabase([&](sqlite3* db) {
    const std::string r = std::to_string(repository.id);
    // Gives the template a list whose only entry lets alice read. Bob is not named in it and so
    // loses sight of the template.
    const std::string sql = "INSERT INTO template_acls(repository, template) VALUES(" + r + ", " + invoiceId +
                            "); INSERT INTO template_aces(repository, template, position, trustee, scope, allowed, "
                            "denied) VALUES(" + r + ", " + invoiceId + ", 0, 'alice', 0, " +
                            std::to_string(kTemplateRead) + ", 0)";
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr)) << sqlite3_errmsg(db);
  });
  const std::string offered = Upload(admin, package);
  described = Describe(admin, offered);
  // The text matches only if the first child follows directly on the opening tag, that is, if at
  // least one matching template is offered. The template from the administrator's import is that
  // match.
  EXPECT_NE(std::string::npos, described.body.find("HV:matchingpsets><HV:pset")) << described.body;
  const std::string again = Upload(bob_, package);
  described = Describe(bob_, again);
  EXPECT_EQ(std::string::npos, described.body.find("HV:matchingpsets><HV:pset")) << described.body;
  // Bob names the template's real id himself although it was not offered to him. Execute has to
  // check the right again and cannot rely on the mapping being one that Describe proposed.
  EXPECT_EQ(200, Execute(bob_, again, root,
                         "<HV:propmap/><HV:propsetmap><HV:mapping HV:briefcaseid=\"1\" HV:action=\"match\" "
                         "HV:realid=\"" + invoiceId + "\"/></HV:propsetmap>")
                     .status);
  EXPECT_EQ(std::to_string(static_cast<int32_t>(codes::kAccessDenied)), ErrorOf(bob_, again));
  // The one document is the administrator's from before; bob's second attempt added none.
  EXPECT_EQ("1", Query("SELECT count(*) FROM entries WHERE type = -2"));
}

TEST_F(BriefcaseImportTest, RelationsAndNamesTheRepositoryCannotTakeEndCleanly) {
  // Two folders each placed in the other, a name the repository refuses,
  // and a document after them.
  const std::string package = Package(
      {{1, "Loop A", 'A', 1, 0}, {2, "Loop B", 'A', 2, 0}, {3, "\x01Refused", 'B', 3, 0}, {4, "Kept", 'B', 4, 0}},
      {{1, 2}, {2, 1}, {1, 4}});
  const std::string op = Upload(admin, package);
  ASSERT_EQ(200, Describe(admin, op).status);
  EXPECT_EQ(200, Execute(admin, op, root).status);
  // The import reports an error, yet what could be made stays. It is not undone as a whole.
  EXPECT_NE("0", ErrorOf(admin, op));
  // Kept comes after the refused name in the package, so its presence shows that the import went
  // on past the failure.
  EXPECT_EQ("Kept", Query("SELECT name FROM entries WHERE type = -2"));
  // Both folders exist and both have a parent, so neither was lost or left hanging by the circle.
  EXPECT_EQ("Loop A;Loop B", Query("SELECT name FROM entries WHERE type = 0 AND parent IS NOT NULL ORDER BY name"));
  EXPECT_EQ("ok", engine->store().IntegrityCheck());
}


TEST_F(BriefcaseImportTest, AnExportIsSentFromAFileThatGoesWithItsOperation) {
  const std::string op = Upload(admin, Package({{1, "Exported", 'B', 1, 0}}, {}));
  ASSERT_EQ(200, Describe(admin, op).status);
  ASSERT_EQ(200, Execute(admin, op, root).status);
  const std::string id = Query("SELECT id FROM entries WHERE name = 'Exported'");
  RawReply exported = SendWithCookie(port, admin, "XHVBEXPORT", "/hv/+HV/briefcase", "Content-Type: text/xml\r\n",
                                     "<?xml version=\"1.0\"?><HV:exportbriefcase" + kNs + "><HV:entries><HV:entry>"
                                     "<HV:entryuri>/+HV/entry/" + id + "</HV:entryuri><HV:recursion>1</HV:recursion>"
                                     "</HV:entry></HV:entries></HV:exportbriefcase>");
  ASSERT_EQ(200, exported.status);
  // An export is marked differently from an upload, so a test that imports one again has to change
  // these five letters first.
  EXPECT_EQ("HVWIN", exported.body.substr(0, 5));
  EXPECT_NE(std::string::npos, exported.body.find("body of Exported"));
  // Counts the files in the engine's briefcase folder; is_regular_file adds 1 for a file and 0 for
  // anything else.
  auto kept = [&] {
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "briefcase")) files += entry.is_regular_file();
    return files;
  };
  EXPECT_EQ(1u, kept());  // the export's: an import's package goes once it was imported
  EXPECT_EQ(204, SendWithCookie(port, admin, "DELETE", "/hv/+HV/op/" + exported.Header("X-HV-OperationID")).status);
  // The import's operation is deleted as well, so that nothing either of them kept can be left for
  // the count of 0.
  EXPECT_EQ(204, SendWithCookie(port, admin, "DELETE", "/hv/+HV/op/" + op).status);
  EXPECT_EQ(0u, kept());
}

// What an export's items name goes into the package: an entry, the found
// entries of a finished search, the documents whose bodies lie on a volume;
// an item the engine cannot export fails the export instead of being left
// out.
TEST_F(BriefcaseImportTest, AnExportTakesEveryItemItNamesOrFails) {
  const std::string op = Upload(admin, Package({{1, "Searched", 'B', 1, 0}, {2, "Shelved", 'B', 2, 0}}, {}));
  ASSERT_EQ(200, Describe(admin, op).status);
  ASSERT_EQ(200, Execute(admin, op, root).status);
  // A volume holds contents and not entries, so the test needs the id of the document's body and
  // ties that to the volume.
  const std::string shelved = Query("SELECT content FROM entries WHERE name = 'Shelved'");
  Query("INSERT INTO volumes(repository, name, folder, flags, localid, created, modified) VALUES(" +
        std::to_string(repository.id) + ", 'Shelf', 'shelf', 38, 'v1', 0, 0)");
  const std::string volume = Query("SELECT id FROM volumes WHERE name = 'Shelf'");
  Query("INSERT INTO volume_contents(content, volume) VALUES(" + shelved + ", " + volume + ")");
  // Asks the engine to answer only when the search has finished, so the export below finds a
  // complete result. The query "searched" is meant to match the document's name.
  RawReply search = SendWithCookie(port, admin, "SEARCH", "/hv/+HV/search/execute", "Content-Type: text/xml\r\n",
                                   "<?xml version=\"1.0\"?><D:searchrequest xmlns:D=\"DAV:\"" + kNs +
                                       "><HV:query>searched</HV:query><HV:wait-until-finished>1</HV:wait-until-finished>"
                                       "</D:searchrequest>");
  ASSERT_EQ(200, search.status);
  // The 9 is the length of "<HV:opid>", so `at` points to the first character of the id.
  const size_t at = search.body.find("<HV:opid>") + 9;
  const std::string searchId = search.body.substr(at, search.body.find('<', at) - at);
  auto exported = [&](const std::string& items) {
    return SendWithCookie(port, admin, "XHVBEXPORT", "/hv/+HV/briefcase", "Content-Type: text/xml\r\n",
                          "<?xml version=\"1.0\"?><HV:exportbriefcase" + kNs + "><HV:entries>" + items +
                              "</HV:entries></HV:exportbriefcase>");
  };
  const std::string ofSearch = "<HV:searchresult><HV:searchopid>" + searchId +
                               "</HV:searchopid><HV:recursion>0</HV:recursion></HV:searchresult>";
  RawReply bySearch = exported(ofSearch);
  ASSERT_EQ(200, bySearch.status);
  EXPECT_NE(std::string::npos, bySearch.body.find("body of Searched"));
  // The other document lies in the same folder, so its absence shows that the export kept to what
  // the search found.
  EXPECT_EQ(std::string::npos, bySearch.body.find("body of Shelved"));
  RawReply byVolume = exported("<HV:volume><HV:volumeid>" + volume + "</HV:volumeid><HV:recursion>0</HV:recursion></HV:volume>");
  ASSERT_EQ(200, byVolume.status);
  // Only Shelved had its content put on the volume, so here the two documents change roles.
  EXPECT_NE(std::string::npos, byVolume.body.find("body of Shelved"));
  EXPECT_EQ(std::string::npos, byVolume.body.find("body of Searched"));
  struct Case {
    const char* what;
    std::string item;
    int status;
    const char* code;
  } refused[] = {
      {"a search the session does not have", "<HV:searchresult><HV:searchopid>nosuch</HV:searchopid></HV:searchresult>",
       404, "C0042329"},
      {"a volume the repository does not have", "<HV:volume><HV:volumeid>999</HV:volumeid></HV:volume>", 404, "C004232E"},
      {"an entry that is not there", "<HV:entry><HV:entryuri>/+HV/entry/99999</HV:entryuri></HV:entry>", 404, "C0042329"},
      {"an item of another kind", "<HV:folder/>", 400, "C0042328"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    // A good item stands before each bad one. An engine that skipped what it cannot export would
    // answer 200 with the found document, so a refusal shows that the whole export failed.
    RawReply r = exported(ofSearch + c.item);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.code, r.Header("X-HV-ErrorCode"));
  }
}

// A page text is exported without its byte-order mark.
TEST_F(BriefcaseImportTest, AnExportedPageTextLeavesItsByteOrderMarkOut) {
  const std::string op = Upload(admin, Package({{1, "Paged", 'B', 1, 0}}, {}));
  ASSERT_EQ(200, Describe(admin, op).status);
  ASSERT_EQ(200, Execute(admin, op, root).status);
  const std::string id = Query("SELECT id FROM entries WHERE name = 'Paged'");
  // The lengths are given because the text contains zero bytes, at which a plain string literal
  // would end. The first two bytes are the mark for UTF-16 with the low byte first; the 16 after
  // it are the eight characters of "Page one".
  const std::string units = std::string("\xFF\xFE", 2) + std::string("P\0a\0g\0e\0 \0o\0n\0e\0", 16);
  const ContentRecord text = engine->store().AddContent(repository.id, units);
  // Takes the electronic file away, so the document's only text is that of the page added below.
  Query("DELETE FROM electronic_files WHERE entry = " + id);
  Query("UPDATE entries SET content = NULL WHERE id = " + id);
  Query("INSERT INTO pages(entry, position, page_key, text) VALUES(" + id + ", 1, 'pk-paged', " +
        std::to_string(text.id) + ")");
  RawReply exported = SendWithCookie(port, admin, "XHVBEXPORT", "/hv/+HV/briefcase", "Content-Type: text/xml\r\n",
                                     "<?xml version=\"1.0\"?><HV:exportbriefcase" + kNs + "><HV:entries><HV:entry>"
                                     "<HV:entryuri>/+HV/entry/" + id + "</HV:entryuri></HV:entry></HV:entries>"
                                     "</HV:exportbriefcase>");
  ASSERT_EQ(200, exported.status);
  // The text is found with one byte to a character, so the export has converted it from its stored
  // two-byte form.
  const size_t at = exported.body.find("Page one");
  ASSERT_NE(std::string::npos, at);
  // A mark carried into the conversion could turn into a "?" right in front of the text. There is
  // always a character to look at, since the package's own first letters come before it.
  EXPECT_NE('?', exported.body[at - 1]);
}

// A document's field values survive an export imported again, into the
// repository it came from (its template the same) and into a fresh one:
// each type goes as the package carries it, the others as their whole
// wire text.
TEST_F(BriefcaseImportTest, AnExportsFieldValuesComeBackAsTheyWere) {
  const std::string repo = std::to_string(repository.id);
  const std::string op = Upload(admin, Package({{1, "Valued", 'B', 1, 0}}, {}));
  ASSERT_EQ(200, Describe(admin, op).status);
  ASSERT_EQ(200, Execute(admin, op, root).status);
  const std::string doc = Query("SELECT id FROM entries WHERE name = 'Valued'");
  // One field for each type tested, with its value in the text form the database holds. The string
  // fills its 10 characters exactly, and "beta" is one of the entries of the list field.
  struct Field {
    const char* name;
    const char* type;
    int size;
    const char* value;
  } fields[] = {
      {"fI", "I", 0, "42"},        {"fH", "H", 0, "7"},
      {"fD", "D", 0, "Tue, 01 Feb 2000"},
      {"fS", "S", 10, "ten chars!"}, {"fL", "L", 8, "beta"},
      {"fN", "N", 0, "13.75"},     {"fA", "A", 0, "Tue, 01 Feb 2000 13:45:00 GMT"},
      {"fT", "T", 0, "13:45:00"},
  };
  Query("INSERT INTO templates(repository, name) VALUES(" + repo + ", 'Case')");
  int position = 0;
  for (const Field& f : fields) {
    // Only the list field gets choices, "alpha" and "beta", separated by a line end; the others
    // get an empty list.
    Query("INSERT INTO fields(repository, name, type, maxlength, list) VALUES(" + repo + ", '" + f.name + "', '" +
          f.type + "', " + std::to_string(f.size) + ", " + (f.type[0] == 'L' ? "'alpha\nbeta'" : "''") + ")");
    // Each round also places the field in the template, at positions 0 to 7, and gives the
    // document its value, so template and values cover the same fields.
    Query("INSERT INTO template_fields(template, position, field) SELECT t.id, " + std::to_string(position++) +
          ", f.id FROM templates t, fields f WHERE t.name = 'Case' AND f.name = '" + f.name + "'");
    Query("INSERT INTO entry_field_values(entry, field, position, value) SELECT " + doc + ", id, 0, '" + f.value +
          "' FROM fields WHERE name = '" + f.name + "'");
  }
  // The values alone do not tie the document to the template; this row does.
  Query("INSERT INTO entry_templates(entry, template) SELECT " + doc + ", id FROM templates WHERE name = 'Case'");
  RawReply exported = SendWithCookie(port, admin, "XHVBEXPORT", "/hv/+HV/briefcase", "Content-Type: text/xml\r\n",
                                     "<?xml version=\"1.0\"?><HV:exportbriefcase" + kNs + "><HV:entries><HV:entry>"
                                     "<HV:entryuri>/+HV/entry/" + doc + "</HV:entryuri></HV:entry></HV:entries>"
                                     "</HV:exportbriefcase>");
  ASSERT_EQ(200, exported.status);
  std::string package = exported.body;
  package.replace(0, 5, "HVSRV");
  auto valuesOf = [&](const std::string& entry) {
    // Lists the values as "name=value", sorted by field name. No ids are included, so the texts
    // can be compared between repositories whose field ids differ.
    return Query("SELECT f.name || '=' || v.value FROM entry_field_values v JOIN fields f ON f.id = v.field "
                 "WHERE v.entry = " + entry + " ORDER BY f.name");
  };
  // Taken before anything is imported again, as the yardstick for both copies.
  const std::string source = valuesOf(doc);
  // Into the source repository: the same template and the same values.
  Query("INSERT INTO entries(repository, parent, name, type, guid, created, modified) VALUES(" + repo + ", " + root +
        ", 'Back', 0, 'g-back', 0, 0)");
  // The folder keeps the copy apart from its source, as both are called "Valued" and only the
  // parent tells them apart.
  const std::string back = Query("SELECT id FROM entries WHERE name = 'Back'");
  const std::string again = Upload(admin, package);
  ASSERT_EQ(200, Describe(admin, again).status);
  ASSERT_EQ(200, Execute(admin, again, back).status);
  const std::string copy = Query("SELECT id FROM entries WHERE parent = " + back + " AND name = 'Valued'");
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(source, valuesOf(copy));
  // The copy has the very same template id, so the import matched the existing template instead of
  // making another.
  EXPECT_EQ(Query("SELECT template FROM entry_templates WHERE entry = " + doc),
            Query("SELECT template FROM entry_templates WHERE entry = " + copy));
  // A second template, even of the same name, would make this "Case,Case".
  EXPECT_EQ("Case", Query("SELECT group_concat(name) FROM templates"));
  // Into a fresh repository: the same values.
  const Repository fresh = engine->store().AddRepository("Fresh", "Fresh");
  // The session is bound to the fresh repository, and its cookie alone directs the upload and the
  // import there; the request paths stay the same.
  const std::string other = "sesstoken=" + engine->sessions().Create(alice.id, alice.name, fresh.id, true).token;
  // With two repositories there are two entries without a parent, so `root` cannot be used here.
  const std::string freshRoot =
      Query("SELECT id FROM entries WHERE parent IS NULL AND repository = " + std::to_string(fresh.id));
  const std::string there = Upload(other, package);
  ASSERT_EQ(200, Describe(other, there).status);
  ASSERT_EQ(200, Execute(other, there, freshRoot).status);
  const std::string made = Query("SELECT id FROM entries WHERE parent = " + freshRoot + " AND name = 'Valued'");
  ASSERT_FALSE(made.empty());
  // The fresh repository had neither the template nor its fields, so equal text means that the
  // import made the fields under the same names and lost nothing of the values.
  EXPECT_EQ(source, valuesOf(made));
}

}  // namespace
}  // namespace localengine::testing
