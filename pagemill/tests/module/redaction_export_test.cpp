// Blacked-out words through the repository client against the local
// engine: a blackout burnt into the exported page keeps the words it
// covers out of the PDF's text layer and out of the text export, whoever
// exports (the administrator or a plain account), for a blackout over a
// text range and for one of rectangles alone.  The PDF is read back the
// ways a reader would find the words: pdftotext, the raw bytes, and qpdf's
// uncompressed rewrite.
#include <gtest/gtest.h>

#include "hvtesting/run_tool.h"
#include "module_fixture.h"
#include "page_images.h"
#include "rasterkit.h"

namespace pagemill::test {
namespace {

void Put(IDispatch* object, const wchar_t* name, CComVariant value) {
  EXPECT_EQ(Call(object, name, DISPATCH_PROPERTYPUT, {value}, nullptr), S_OK) << name;
}

std::string RunChecked(const std::string& command) {
  std::string out;
  EXPECT_EQ(hv::test::RunTool(command + " 2>&1", &out), 0) << command << "\n" << out;
  return out;
}

// "alpha secret omega": "secret" is characters 6 to 11.
const std::vector<HVRectStruct> kBoxes = {{300, 300, 600, 350}, {650, 300, 950, 350}, {1000, 300, 1300, 350}};

struct BlackoutCase {
  const wchar_t* name;
  LONG start, end;
  HVRectStruct rect;
};

class RedactionExport : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(OpenRepository());
  }

  void MakeDocument(const BlackoutCase& c) {
    CComPtr<IHVDocument> doc = NewDocument(c.name);
    CComPtr<IHVPage> page = AddPage(doc, PageFile(2550, 3300, 1, 300, HVIMAGE_FORMAT_TIFF_G4));
    ASSERT_NO_FATAL_FAILURE(PutText(page, L"alpha secret omega", kBoxes));
    CComPtr<IDispatch> blackout;
    ASSERT_EQ(page->AddAnnotation(ANN_BLACKOUT, &blackout), S_OK) << ErrorDescription();
    Put(blackout, L"Color", CComVariant(0L));
    Put(blackout, L"Start", CComVariant(c.start));
    Put(blackout, L"End", CComVariant(c.end));
    CComPtr<IDispatch> r = Object(blackout, L"AddRectangle");
    ASSERT_TRUE(r);
    Put(r, L"Left", CComVariant(c.rect.Left));
    Put(r, L"Top", CComVariant(c.rect.Top));
    Put(r, L"Right", CComVariant(c.rect.Right));
    Put(r, L"Bottom", CComVariant(c.rect.Bottom));
    ASSERT_EQ(page->Update(), S_OK) << ErrorDescription();
  }

  // The document as `repository`'s user exports it, with the blackouts
  // burnt in: the PDF's file and the text export.
  void Export(IDispatch* repository, const wchar_t* name, const std::filesystem::path& pdf, std::wstring* text) {
    CComVariant stored;
    ASSERT_EQ(Call(repository, L"GetEntryByPath", DISPATCH_METHOD, {CComVariant((std::wstring(L"\\") + name).c_str())},
                   &stored),
              S_OK)
        << ErrorDescription();
    ASSERT_EQ(stored.vt, VT_DISPATCH);
    CComPtr<IDocumentExporter> exporter = NewExporter();
    ASSERT_EQ(exporter->put_SourceDocument(stored.pdispVal), S_OK);
    exporter->put_BlackoutRedactions(VARIANT_TRUE);
    exporter->put_Format(DOCUMENT_FORMAT_PDF);
    ASSERT_EQ(exporter->ExportToFile(CComBSTR(pdf.wstring().c_str())), S_OK) << ErrorDescription();
    exporter->put_Format(DOCUMENT_FORMAT_TEXT);
    CComVariant out;
    ASSERT_EQ(exporter->Export(&out), S_OK) << ErrorDescription();
    ASSERT_EQ(out.vt, VT_BSTR);
    *text = std::wstring(out.bstrVal, SysStringLen(out.bstrVal));
  }
};

TEST_F(RedactionExport, BlackedOutWordLeavesEveryTextOfThePdfWhoeverExports) {
  const BlackoutCase cases[] = {
      {L"Ranged blackout", 6, 11, kBoxes[1]},
      // No text range: the rectangle alone says which word it hides.
      {L"Rectangle blackout", 0, 0, {700, 310, 900, 340}},
  };
  for (const BlackoutCase& c : cases) ASSERT_NO_FATAL_FAILURE(MakeDocument(c));
  CComPtr<IDispatch> plain = LogInAsNewUser(L"reader");
  ASSERT_TRUE(plain);
  struct Exporter {
    const char* who;
    IDispatch* repository;
  } exporters[] = {{"administrator", repository_}, {"plain user", plain}};
  for (const Exporter& e : exporters) {
    for (const BlackoutCase& c : cases) {
      SCOPED_TRACE(std::string(e.who) + " " + std::string(c.name, c.name + std::wcslen(c.name)));
      std::filesystem::path pdf = dir_ / "redacted.pdf";
      std::wstring text;
      ASSERT_NO_FATAL_FAILURE(Export(e.repository, c.name, pdf, &text));
      std::string layer = RunChecked("pdftotext '" + pdf.string() + "' -");
      EXPECT_NE(layer.find("alpha"), std::string::npos) << layer;
      EXPECT_NE(layer.find("omega"), std::string::npos) << layer;
      EXPECT_EQ(layer.find("secret"), std::string::npos) << layer;
      EXPECT_EQ(RunChecked("strings '" + pdf.string() + "'").find("secret"), std::string::npos);
      std::filesystem::path qdf = dir_ / "redacted.qdf";
      RunChecked("qpdf --qdf --object-streams=disable '" + pdf.string() + "' '" + qdf.string() + "'");
      std::vector<uint8_t> bytes = FileBytes(qdf);
      std::string raw(bytes.begin(), bytes.end());
      EXPECT_NE(raw.find("(alpha)"), std::string::npos);
      EXPECT_EQ(raw.find("secret"), std::string::npos);
      EXPECT_EQ(text, L"alpha XXXXXX omega");
    }
  }
}

}  // namespace
}  // namespace pagemill::test
