// The local road of an import: a package in the library's own format read
// on the importer's thread and replayed into a folder through the
// library's objects, against a local engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "wire/package_format.h"
#include "wire/package_writer.h"
#include "module_engine.h"

namespace repoclient::briefcase_test {
namespace {

std::string Le16(uint32_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)}; }
std::string Le32(uint32_t v) { return Le16(v & 0xFFFF) + Le16(v >> 16); }

BriefcaseAnnotation Annotation(uint8_t kind, std::string body) {
  BriefcaseAnnotation a;
  a.tag = std::string("AN") + static_cast<char>(kind);
  a.body = std::move(body);
  return a;
}

// A highlight or blackout by rectangles (kinds 3 and 4).
std::string RectanglesBody(uint32_t colour, std::vector<std::array<uint16_t, 4>> rects) {
  std::string body = Le32(colour) + Le16(0) + Le16(static_cast<uint32_t>(rects.size()));
  for (const auto& r : rects)
    for (uint16_t v : r) body += Le16(v);
  return body;
}

std::string StickyBody(uint16_t x, uint16_t y, const std::string& text) {
  return Le16(x) + Le16(y) + text + std::string(1, '\0');
}

BriefcaseTemplateRecord InvoiceTemplate() {
  BriefcaseTemplateRecord t;
  t.id = 1;
  t.name = "Invoice";
  t.fields = {{"Customer", 1, 21, "", {}},
              {"Amount", 2, 4, "", {}},
              {"Quantity", 3, 2, "", {}},
              {"Due", 5, 4, "", {}},
              {"State", 17, 11, "open", {"open", "paid"}}};
  return t;
}

struct Sample {
  std::string package;
  std::string tiff, png, jpeg;
};

// A folder tree with a document of three pages (three image formats,
// text, a rotation, annotations, word locations and field data), a
// document with an electronic file, and a shortcut; `blackoutBody`
// replaces the body of the third page's blackout.
Sample SamplePackage(std::string blackoutBody = RectanglesBody(0, {{5, 5, 40, 20}}), bool locations = true) {
  Sample s;
  s.tiff = TiffImage(1);
  s.png = PngImage(2);
  s.jpeg = JpegImage(3);
  MemoryPackageSink sink;
  BriefcasePackageWriter w(sink);
  w.BeginPart(4);
  w.WriteTemplates({InvoiceTemplate()});
  w.WriteObjects({{1, "Top", 'A', 1, 0},
                  {2, "Sub", 'A', 2, 0},
                  {3, "Letter", 'B', 3, 0},
                  {4, "Manual", 'B', 4, 0},
                  {5, "Letter link", 'B', 3, 0}});
  w.WriteRelations(1, {{1, 2}, {2, 3}, {1, 4}, {1, 5}});
  BriefcaseDocument letter;
  letter.objectId = 3;
  letter.templateId = 1;
  SYSTEMTIME due{};
  due.wYear = 2026;
  due.wMonth = 12;
  due.wDay = 24;
  double date = 0;
  SystemTimeToVariantTime(&due, &date);
  CComVariant when;
  when.vt = VT_DATE;
  when.date = date;
  letter.values = {CComVariant(L"ACME"), CComVariant(static_cast<LONG>(1200)), CComVariant(), when,
                   CComVariant(L"paid")};
  letter.values[2].vt = VT_UI2;
  letter.values[2].uiVal = 7;
  BriefcasePage first;
  first.image = s.tiff;
  first.text = "hello world";
  first.annotations = {Annotation(3, RectanglesBody(0xFF00, {{10, 10, 60, 30}, {0, 0, 0, 0}})),
                       Annotation(1, StickyBody(20, 30, "see me"))};
  BriefcasePage second;
  second.flags = 2;
  second.image = s.png;
  BriefcasePage third;
  third.image = s.jpeg;
  third.annotations = {Annotation(4, std::move(blackoutBody))};
  letter.pages = {first, second, third};
  w.WriteDocument(letter, 'B');
  BriefcaseDocument manual;
  manual.objectId = 4;
  manual.electronic = true;
  manual.file = {"pdf", "application/pdf", std::string("%PDF-1.4 briefcase\n\0\x01\x02", 22)};
  w.WriteDocument(manual, 'B');
  w.EndBody();
  if (!locations) {
    s.package = sink.Bytes();
    return s;
  }
  w.BeginPart(8);
  w.WriteObjects({});
  w.WriteRelations(0, {});
  w.WriteLocation({3, 3, {{0, {{10, 20, 30, 8}, {65535, 2, 1, 1}}}}});
  w.EndBody();
  s.package = sink.Bytes();
  return s;
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The tree SamplePackage describes, as DescribeTree shows it.
std::vector<std::string> SampleTree(const Sample& s) {
  return {
      "\\Top folder",
      "\\Top\\Letter link shortcut to \\Top\\Sub\\Letter",
      "\\Top\\Manual document file=pdf,application/pdf," + Hex(std::string("%PDF-1.4 briefcase\n\0\x01\x02", 22)),
      "\\Top\\Sub folder",
      "\\Top\\Sub\\Letter document template=Invoice Customer=ACME Amount=1200 Quantity=7 Due=12/24/2026 State=paid"
      " | page 1 rotation=0 image=" + Hex(s.tiff) + " text=hello world word=10,20,40,28 word=65535,2,65536,3"
      " | page 2 rotation=180 image=" + Hex(s.png) + " | page 3 rotation=0 image=" + Hex(s.jpeg) +
          " ann=0/1//65280/ ann=2/3//0/ ann=8/1/see me/65535/",
  };
}

class LocalImport : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(target.Open()); }

  ImportOutcome Import(const std::string& package) {
    CComPtr<IHVBriefcaseImporter> importer = ImporterOf(target.Root());
    EXPECT_TRUE(importer);
    ImportOutcome outcome = DriveImport(importer, package);
    importer->Dispose();
    return outcome;
  }
  std::vector<std::string> Tree() { return DescribeTree(target.database, target.Root()); }
  LONG TemplateCount() {
    CComPtr<IDispatch> all;
    EXPECT_EQ(S_OK, target.database->GetAllTemplates(&all));
    LONG count = 0;
    if (all) CComQIPtr<IHVCollection>(all)->get_Count(&count);
    return count;
  }
  // The sample with a byte of its electronic file changed: that record
  // fails its checksum after its bytes were sent.  What an import of it
  // keeps: the letter before it whole, the manual not at all, and no word
  // locations (they stand in the part after the damage).
  std::string DamagedSample(std::vector<std::string>& kept) {
    Sample s = SamplePackage();
    std::string package = s.package;
    size_t at = package.find("%PDF-1.4 briefcase");
    EXPECT_NE(std::string::npos, at);
    package[at + 3] ^= 0x20;
    kept = SampleTree(s);
    kept.erase(kept.begin() + 2);
    std::string& letter = kept.back();
    letter.erase(letter.find(" word="), std::string(" word=10,20,40,28 word=65535,2,65536,3").size());
    return package;
  }

  Module module;
  Repository target;
};

TEST_F(LocalImport, ReplaysTheTreeWithItsContent) {
  Sample s = SamplePackage();
  ImportOutcome outcome = Import(s.package);
  ASSERT_EQ(S_OK, outcome.result) << outcome.failure;
  EXPECT_EQ(0, outcome.lastError);
  EXPECT_EQ(SampleTree(s), Tree());
  // Pass 1 reports 0 to 10 per cent, pass 2 10 to 100.
  ASSERT_FALSE(outcome.progress.empty());
  for (LONG p : outcome.progress) EXPECT_TRUE(p >= 0 && p <= 100) << p;
  EXPECT_EQ(100, outcome.progress.back());
}

TEST_F(LocalImport, ASecondImportOfTheSamePackageGetsFreeNames) {
  Sample s = SamplePackage();
  ASSERT_EQ(S_OK, Import(s.package).result);
  ASSERT_EQ(S_OK, Import(s.package).result);
  std::vector<std::string> tree = Tree();
  EXPECT_EQ(10u, tree.size());
  // The template is matched by name the second time, not made again.
  EXPECT_EQ(1, TemplateCount());
}

TEST_F(LocalImport, AnEntryThatCannotBeMadeTakesNoStepOfAnother) {
  // The second document's name is refused by the repository: its pages
  // must not land on the document made before it.
  MemoryPackageSink sink;
  BriefcasePackageWriter w(sink);
  w.BeginPart(4);
  w.WriteTemplates({});
  w.WriteObjects({{1, "Good", 'B', 1, 0}, {2, "\x01Refused", 'B', 2, 0}, {3, "After", 'B', 3, 0}});
  w.WriteRelations(0, {});
  std::string first = PngImage(4), second = PngImage(5), third = PngImage(6);
  BriefcaseDocument good, refused, after;
  good.objectId = 1;
  good.pages.resize(1);
  good.pages[0].image = first;
  refused.objectId = 2;
  refused.pages.resize(1);
  refused.pages[0].image = second;
  refused.pages[0].text = "refused text";
  after.objectId = 3;
  after.pages.resize(1);
  after.pages[0].image = third;
  w.WriteDocument(good, 'B');
  w.WriteDocument(refused, 'B');
  w.WriteDocument(after, 'B');
  w.EndBody();
  ImportOutcome outcome = Import(sink.Bytes());
  EXPECT_TRUE(FAILED(outcome.result));  // the refusal is reported at the end
  EXPECT_EQ(outcome.result, outcome.lastError);
  EXPECT_EQ((std::vector<std::string>{"\\After document | page 1 rotation=0 image=" + Hex(third),
                                      "\\Good document | page 1 rotation=0 image=" + Hex(first)}),
            Tree());
}

TEST_F(LocalImport, ADocumentWhoseBlackoutCannotBeMadeIsDiscarded) {
  // A blackout whose rectangle count runs past its record, and one whose
  // package ends inside its page's annotations: neither document may stay
  // with an unredacted page.  A sticky note cut short is only skipped.
  struct Case {
    const char* name;
    bool cutAfterBlackout;
    std::string body;
  } cases[] = {
      {"count past the record", false, RectanglesBody(0, {{5, 5, 40, 20}}).substr(0, 6) + Le16(5) + "12345678"},
      {"package ends before the page is stored", true, RectanglesBody(0, {{5, 5, 40, 20}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repository repository;
    ASSERT_NO_FATAL_FAILURE(repository.Open());
    // One part only: a cut package keeps its first part's chain.
    Sample s = SamplePackage(c.body, !c.cutAfterBlackout);
    std::string package = s.package;
    if (c.cutAfterBlackout) {
      size_t at = package.find(std::string("AN") + '\x04');
      ASSERT_NE(std::string::npos, at);
      package.resize(at + 3 + c.body.size());
    }
    CComPtr<IHVBriefcaseImporter> importer = ImporterOf(repository.Root());
    ImportOutcome outcome = DriveImport(importer, package);
    importer->Dispose();
    EXPECT_TRUE(FAILED(outcome.result));
    std::vector<std::string> tree = DescribeTree(repository.database, repository.Root());
    for (const std::string& line : tree) EXPECT_EQ(std::string::npos, line.find("Letter document")) << line;
    EXPECT_NE(std::find(tree.begin(), tree.end(), "\\Top\\Sub folder"), tree.end());
  }
}

TEST_F(LocalImport, AnnotationRecordsShorterThanTheirValuesAreSkipped) {
  Sample s = SamplePackage();
  MemoryPackageSink sink;
  BriefcasePackageWriter w(sink);
  w.BeginPart(4);
  w.WriteTemplates({});
  w.WriteObjects({{1, "Notes", 'B', 1, 0}});
  w.WriteRelations(0, {});
  BriefcaseDocument notes;
  notes.objectId = 1;
  notes.pages.resize(1);
  notes.pages[0].image = s.png;
  notes.pages[0].annotations = {Annotation(1, "ab"),                       // a note without its position
                                Annotation(5, std::string(8, '\0')),       // a text range without its colour
                                Annotation(7, std::string(58, '\0')),      // a stamp without its length
                                Annotation(21, std::string(57, '\0') + Le16(0x8000)),  // a negative length
                                Annotation(3, RectanglesBody(0x10, {{1, 1, 9, 9}}))};
  w.WriteDocument(notes, 'B');
  w.EndBody();
  ImportOutcome outcome = Import(sink.Bytes());
  EXPECT_EQ(kHrBriefcaseInvalid, outcome.result);
  EXPECT_EQ((std::vector<std::string>{"\\Notes document | page 1 rotation=0 image=" + Hex(s.png) + " ann=0/1//16/"}),
            Tree());
}

TEST_F(LocalImport, APackageDamagedMidwayKeepsWhatCameBeforeAndReportsTheRest) {
  std::vector<std::string> expected;
  ImportOutcome outcome = Import(DamagedSample(expected));
  EXPECT_EQ(kHrBriefcaseInvalid, outcome.result) << outcome.failure;
  EXPECT_EQ(expected, Tree());
}

}  // namespace
}  // namespace repoclient::briefcase_test

namespace repoclient::briefcase_test {
namespace {

TEST_F(LocalImport, AnImportCancelledAtAnyRequestLeavesNoHalfWrittenDocument) {
  Sample s = SamplePackage();
  std::vector<std::string> whole = SampleTree(s);
  CComPtr<IHVBriefcaseImporter> counting = ImporterOf(target.Root());
  const size_t requests = DriveImport(counting, s.package).progress.size();
  counting->Dispose();
  ASSERT_GT(requests, 20u);
  for (size_t stop = 10; stop < requests; stop += requests / 12) {
    SCOPED_TRACE(stop);
    CComPtr<IHVFolder> into = target.NewFolder(target.Root(), (L"Cut " + std::to_wstring(stop)).c_str());
    CComPtr<IHVBriefcaseImporter> importer = ImporterOf(into);
    DriveImport(importer, s.package, nullptr, static_cast<int>(stop));
    EXPECT_EQ(S_OK, importer->Cancel());
    importer->Dispose();
    // A document is there whole (its word locations come last, in a part
    // of their own), or without any content.
    for (const std::string& line : DescribeTree(target.database, into)) {
      if (line.find(" file=") != std::string::npos) {
        EXPECT_EQ(whole[2], line);
      }
      if (line.find(" document") == std::string::npos || line.find(" | page") == std::string::npos) continue;
      std::string withoutWords = whole[4];
      withoutWords.erase(withoutWords.find(" word="), std::string(" word=10,20,40,28 word=65535,2,65536,3").size());
      EXPECT_TRUE(line == whole[4] || line == withoutWords) << line.substr(0, 200);
    }
  }
}

class EngineExport : public LocalImport {
 protected:
  // The sample tree replayed into a repository of its own (every kind of
  // content, fields of every type, a shortcut), as DescribeTree shows it,
  // and its top folder exported by the engine.
  void ExportSample(std::vector<std::string>& expected, std::string& package) {
    Repository source;
    ASSERT_NO_FATAL_FAILURE(source.Open());
    Sample s = SamplePackage();
    CComPtr<IHVBriefcaseImporter> seed = ImporterOf(source.Root());
    ASSERT_EQ(S_OK, DriveImport(seed, s.package).result);
    seed->Dispose();
    expected = DescribeTree(source.database, source.Root());
    ASSERT_EQ(SampleTree(s), expected);
    CComPtr<IDispatch> top;
    ASSERT_EQ(S_OK, source.database->GetEntryByPath(CComBSTR(L"\\Top"), &top));
    package = ExportPackage(source.database, {CComQIPtr<IHVFolder>(top)});
    ASSERT_GT(package.size(), s.tiff.size() + s.png.size() + s.jpeg.size());
  }
};

TEST_F(EngineExport, ATreeExportedAndImportedElsewhereIsEqualEntryByEntryAndByteByByte) {
  std::vector<std::string> expected;
  std::string package;
  ASSERT_NO_FATAL_FAILURE(ExportSample(expected, package));

  ImportOutcome outcome = Import(package);
  ASSERT_EQ(S_OK, outcome.result) << outcome.failure;
  EXPECT_EQ(expected, Tree());
}

}  // namespace
}  // namespace repoclient::briefcase_test

namespace repoclient::briefcase_test {
namespace {

// The server road: a package that does not begin with the library's own
// signature is uploaded to the engine, which describes it, takes the
// caller's matches and imports it.  The engine's own form carries "HVSRV"
// in place of "HVWIN".
std::string ServerForm(std::string package) {
  package.replace(0, 5, "HVSRV");
  return package;
}

class ServerRoad : public EngineExport {};

TEST_F(ServerRoad, ATreeExportedAndImportedThroughTheEngineIsEqualEntryByEntryAndByteByByte) {
  std::vector<std::string> expected;
  std::string package;
  ASSERT_NO_FATAL_FAILURE(ExportSample(expected, package));

  // The package's template and fields are offered for matching.
  LONG offeredTemplates = 0, offeredFields = 0;
  CComPtr<IHVBriefcaseImporter> importer = ImporterOf(target.Root());
  ImportOutcome outcome = DriveImport(importer, ServerForm(package), [&](IHVBriefcaseRequest* request) {
    CComPtr<IDispatch> templates, fields;
    request->get_MatchTemplates(&templates);
    request->get_MatchFields(&fields);
    CComQIPtr<IHVCollection>(templates)->get_Count(&offeredTemplates);
    CComQIPtr<IHVCollection>(fields)->get_Count(&offeredFields);
  });
  importer->Dispose();
  ASSERT_EQ(S_OK, outcome.result) << outcome.failure;
  EXPECT_EQ(1, offeredTemplates);
  EXPECT_EQ(5, offeredFields);
  EXPECT_EQ(100, outcome.progress.back());
  EXPECT_EQ(expected, Tree());

  // A second import matches the template by name and makes free names.
  importer = ImporterOf(target.Root());
  ASSERT_EQ(S_OK, DriveImport(importer, ServerForm(package)).result);
  importer->Dispose();
  EXPECT_EQ(10u, Tree().size());
  EXPECT_EQ(1, TemplateCount());
}

TEST_F(ServerRoad, APackageDamagedMidwayKeepsWhatCameBeforeAndReportsTheRest) {
  std::vector<std::string> expected;
  ImportOutcome outcome = Import(ServerForm(DamagedSample(expected)));
  EXPECT_EQ(kHrBriefcaseInvalid, outcome.result) << outcome.failure;
  EXPECT_EQ(expected, Tree());
}

TEST_F(ServerRoad, IgnoredTemplatesAndBlackoutsThatCannotBeReadLeaveNoDocument) {
  // The template's documents left out by the caller's choice; then a
  // blackout whose rectangles run past its record: that document is not
  // kept with an unredacted page.
  Sample s = SamplePackage();
  CComPtr<IHVBriefcaseImporter> importer = ImporterOf(target.Root());
  ImportOutcome outcome = DriveImport(importer, ServerForm(s.package), [](IHVBriefcaseRequest* request) {
    CComPtr<IDispatch> templates;
    request->get_MatchTemplates(&templates);
    CComVariant first;
    CComQIPtr<IHVCollection>(templates)->get_Item(1, &first);
    CComQIPtr<IHVBriefcaseTemplate>(first.pdispVal)->put_Action(BRIEFCASE_PROPERTY_IGNORE_ENTRY);
  });
  importer->Dispose();
  ASSERT_EQ(S_OK, outcome.result) << outcome.failure;
  std::vector<std::string> tree = Tree();
  for (const std::string& line : tree) EXPECT_EQ(std::string::npos, line.find("Letter document")) << line;
  EXPECT_NE(std::find(tree.begin(), tree.end(), SampleTree(s)[2]), tree.end());

  Repository other;
  ASSERT_NO_FATAL_FAILURE(other.Open());
  Sample bad = SamplePackage(RectanglesBody(0, {{5, 5, 40, 20}}).substr(0, 6) + Le16(5) + "12345678", false);
  importer = ImporterOf(other.Root());
  outcome = DriveImport(importer, ServerForm(bad.package));
  importer->Dispose();
  EXPECT_EQ(kHrBriefcaseInvalid, outcome.result);
  tree = DescribeTree(other.database, other.Root());
  for (const std::string& line : tree) EXPECT_EQ(std::string::npos, line.find("Letter document")) << line;
  EXPECT_NE(std::find(tree.begin(), tree.end(), "\\Top\\Sub folder"), tree.end());
}

}  // namespace
}  // namespace repoclient::briefcase_test
