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
  MemoryPackageSink sink;
  BriefcasePackageWriter w(sink);
  w.BeginPart(4);
  w.WriteTemplates(templates);
  w.WriteObjects(objects);
  w.WriteRelations(0, relations);
  for (const BriefcasePackageObject& o : objects) {
    if (o.kind == 'A' || o.linkId != o.id) continue;
    BriefcaseDocument d;
    d.objectId = o.id;
    d.electronic = true;
    d.file = {"txt", "text/plain", "body of " + o.name};
    if (templateId != 0) {
      d.templateId = templateId;
      d.values = {CComVariant(L"a value")};
    }
    w.WriteDocument(d, 'B');
  }
  w.EndBody();
  std::string bytes = sink.Bytes();
  bytes.replace(0, 5, "HVSRV");
  return bytes;
}

class BriefcaseImportTest : public AccountsEngineTest {
 protected:
  void SetUp() override {
    AccountsEngineTest::SetUp();
    root = Query("SELECT id FROM entries WHERE parent IS NULL");
  }
  std::string Query(const std::string& sql) {
    return engine->store().WithDatabase([&](sqlite3* db) {
      std::string out;
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
      while (sqlite3_step(s) == SQLITE_ROW) {
        if (!out.empty()) out += ";";
        const unsigned char* text = sqlite3_column_text(s, 0);
        out += text ? reinterpret_cast<const char*>(text) : "";
      }
      sqlite3_finalize(s);
      return out;
    });
  }
  // The uploaded package's operation id (empty when refused).
  std::string Upload(const std::string& cookie, const std::string& package) {
    RawReply r = SendWithCookie(port, cookie, "XHVBIMPORT", "/hv/+HV/briefcase",
                                "Content-Type: application/octet-stream\r\n", package);
    return r.status == 200 ? r.Header("X-HV-OperationID") : std::string();
  }
  RawReply Describe(const std::string& cookie, const std::string& op) {
    return SendWithCookie(port, cookie, "XHVBIMPQUERY", "/hv/+HV/briefcase", "X-HV-OperationID: " + op + "\r\n");
  }
  RawReply Execute(const std::string& cookie, const std::string& op, const std::string& folder,
                   const std::string& mappings = "<HV:propmap/><HV:propsetmap/>") {
    return SendWithCookie(port, cookie, "XHVBEXECUTE", "/hv/+HV/briefcase",
                          "X-HV-OperationID: " + op + "\r\nContent-Type: text/xml\r\n",
                          "<?xml version=\"1.0\"?><HV:briefcaseexecute" + kNs + "><HV:importpath>/+HV/entry/" + folder +
                              "</HV:importpath>" + mappings + "</HV:briefcaseexecute>");
  }
  // The root's list: `allowed` for everyone over the whole tree.
  void SetRootRights(uint32_t allowed) {
    engine->store().WithDatabase([&](sqlite3* db) {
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
    if (at == std::string::npos) return "(none)";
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
  EXPECT_EQ(200, Execute(bob_, op, root).status);
  EXPECT_EQ("0", ErrorOf(bob_, op));
  EXPECT_EQ(400, Execute(bob_, op, root).status);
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
  invoice.id = 1;
  invoice.name = "Invoice";
  invoice.fields = {{"Customer", 1, 21, "", {}}};
  const std::string package = Package({{1, "Bill", 'B', 1, 0}}, {}, {invoice}, 1);
  // The described template, offered for creation: bob's execute fails
  // before any entry is made.
  const std::string bobs = Upload(bob_, package);
  RawReply described = Describe(bob_, bobs);
  ASSERT_EQ(200, described.status);
  EXPECT_NE(std::string::npos, described.body.find("createprop")) << described.body;
  EXPECT_EQ(200, Execute(bob_, bobs, root).status);
  EXPECT_EQ(std::to_string(static_cast<int32_t>(codes::kAccessDenied)), ErrorOf(bob_, bobs));
  EXPECT_EQ("0", Query("SELECT count(*) FROM entries WHERE type = -2"));
  EXPECT_EQ("0", Query("SELECT count(*) FROM templates"));
  // The administrator's makes the template and its field, and the value.
  const std::string admins = Upload(admin, package);
  ASSERT_EQ(200, Describe(admin, admins).status);
  EXPECT_EQ(200, Execute(admin, admins, root).status);
  EXPECT_EQ("0", ErrorOf(admin, admins));
  EXPECT_EQ("Invoice", Query("SELECT name FROM templates"));
  EXPECT_EQ("a value", Query("SELECT value FROM entry_field_values"));

  // A template bob may not read is neither offered nor taken as his match.
  const std::string invoiceId = Query("SELECT id FROM templates");
  engine->store().WithDatabase([&](sqlite3* db) {
    const std::string r = std::to_string(repository.id);
    const std::string sql = "INSERT INTO template_acls(repository, template) VALUES(" + r + ", " + invoiceId +
                            "); INSERT INTO template_aces(repository, template, position, trustee, scope, allowed, "
                            "denied) VALUES(" + r + ", " + invoiceId + ", 0, 'alice', 0, " +
                            std::to_string(kTemplateRead) + ", 0)";
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr)) << sqlite3_errmsg(db);
  });
  const std::string offered = Upload(admin, package);
  described = Describe(admin, offered);
  EXPECT_NE(std::string::npos, described.body.find("HV:matchingpsets><HV:pset")) << described.body;
  const std::string again = Upload(bob_, package);
  described = Describe(bob_, again);
  EXPECT_EQ(std::string::npos, described.body.find("HV:matchingpsets><HV:pset")) << described.body;
  EXPECT_EQ(200, Execute(bob_, again, root,
                         "<HV:propmap/><HV:propsetmap><HV:mapping HV:briefcaseid=\"1\" HV:action=\"match\" "
                         "HV:realid=\"" + invoiceId + "\"/></HV:propsetmap>")
                     .status);
  EXPECT_EQ(std::to_string(static_cast<int32_t>(codes::kAccessDenied)), ErrorOf(bob_, again));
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
  EXPECT_NE("0", ErrorOf(admin, op));
  EXPECT_EQ("Kept", Query("SELECT name FROM entries WHERE type = -2"));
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
  EXPECT_EQ("HVWIN", exported.body.substr(0, 5));
  EXPECT_NE(std::string::npos, exported.body.find("body of Exported"));
  auto kept = [&] {
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "briefcase")) files += entry.is_regular_file();
    return files;
  };
  EXPECT_EQ(1u, kept());  // the export's: an import's package goes once it was imported
  EXPECT_EQ(204, SendWithCookie(port, admin, "DELETE", "/hv/+HV/op/" + exported.Header("X-HV-OperationID")).status);
  EXPECT_EQ(204, SendWithCookie(port, admin, "DELETE", "/hv/+HV/op/" + op).status);
  EXPECT_EQ(0u, kept());
}

}  // namespace
}  // namespace localengine::testing
