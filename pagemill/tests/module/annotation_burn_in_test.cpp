// The annotations of repository pages burnt into exported images: every
// kind the exporter draws, made through the page and set by its members'
// names, read back by the exporter through the same names and drawn.
#include <gtest/gtest.h>

#include <fstream>

#include "hvtesting/packed_dib.h"
#include "module_fixture.h"
#include "page_images.h"
#include "rasterkit.h"

namespace pagemill::test {
namespace {

// Sets a property through IDispatch, by name. A failure is recorded without stopping, so that one
// run shows the other names that fail too.
void Put(IDispatch* object, const wchar_t* name, CComVariant value) {
  EXPECT_EQ(Call(object, name, DISPATCH_PROPERTYPUT, {value}, nullptr), S_OK) << name;
}

// The rectangle is changed in place and not assigned back, so the annotation has to hand out the
// object that it keeps.
void PlaceRect(IDispatch* annotation, LONG left, LONG top, LONG right, LONG bottom) {
  CComPtr<IDispatch> r = Object(annotation, L"Rectangle");
  ASSERT_TRUE(r);
  Put(r, L"Left", CComVariant(left));
  Put(r, L"Top", CComVariant(top));
  Put(r, L"Right", CComVariant(right));
  Put(r, L"Bottom", CComVariant(bottom));
}

// Callers pass the point as a temporary smart pointer, which lives until this call returns. A null
// point ends the function before it is used.
void PlacePoint(IDispatch* point, LONG x, LONG y) {
  ASSERT_TRUE(point);
  Put(point, L"x", CComVariant(x));
  Put(point, L"y", CComVariant(y));
}

// A one-bit picture: a chequer of both colours.
CComVariant Picture() {
  hv::test::PackedDib dib(16, 16, 1);
  // Neighbouring pixels differ, (0,0) being 0 and (1,0) being 1, so whichever of the two colours
  // is drawn or left clear, part of the picture shows.
  dib.Fill([](int x, int y) { return static_cast<uint32_t>((x + y) % 2); });
  return ByteArray(dib.data(), dib.size());
}

// Lambdas without captures convert to this plain function pointer, so a kind's settings can stand
// in the table beside its type.
struct KindCase {
  Annotation_Type type;
  void (*fill)(IDispatch* annotation);
};

// The coordinates stay within the 400 by 300 page that the test adds; a mark outside it would
// change no pixel and look like a kind that is not drawn. Thickness is passed as a short and
// colours and positions as longs.
const KindCase kCases[] = {
    {ANN_HIGHLIGHT,
     [](IDispatch* a) {
       Put(a, L"Color", CComVariant(0x00FF00L));
       // A highlight takes its rectangles one by one through AddRectangle, so PlaceRect, which
       // asks for "Rectangle", does not serve here.
       CComPtr<IDispatch> r = Object(a, L"AddRectangle");
       Put(r, L"Left", CComVariant(20L));
       Put(r, L"Top", CComVariant(20L));
       Put(r, L"Right", CComVariant(200L));
       Put(r, L"Bottom", CComVariant(60L));
     }},
    {ANN_STAMP,
     [](IDispatch* a) {
       Put(a, L"Data", Picture());
       Put(a, L"Color", CComVariant(0x0000FFL));
       PlaceRect(a, 30, 30, 130, 130);
     }},
    {ANN_RECTANGLE,
     [](IDispatch* a) {
       Put(a, L"FillColor", CComVariant(0xFF0000L));
       Put(a, L"Thickness", CComVariant(short{3}));
       PlaceRect(a, 40, 40, 240, 140);
     }},
    {ANN_FREEHAND,
     [](IDispatch* a) {
       Put(a, L"Thickness", CComVariant(short{4}));
       PlacePoint(Object(a, L"AddPoint"), 10, 10);
       PlacePoint(Object(a, L"AddPoint"), 300, 200);
     }},
    {ANN_TEXTBOX,
     [](IDispatch* a) {
       Put(a, L"Text", CComVariant(L"burnt in"));
       Put(a, L"FillColor", CComVariant(0x00FFFFL));
       PlaceRect(a, 50, 50, 250, 120);
     }},
    {ANN_CALLOUT,
     [](IDispatch* a) {
       Put(a, L"Text", CComVariant(L"look"));
       Put(a, L"FillColor", CComVariant(0xFFFF00L));
       PlaceRect(a, 100, 100, 250, 160);
       // The focus lies outside the callout's box (100 to 250 across, 100 to 160 down).
       PlacePoint(Object(a, L"FocusPosition"), 20, 250);
     }},
    {ANN_LINE,
     [](IDispatch* a) {
       Put(a, L"Color", CComVariant(0x0000FFL));
       Put(a, L"Thickness", CComVariant(short{5}));
       PlacePoint(Object(a, L"BeginPosition"), 10, 280);
       PlacePoint(Object(a, L"EndPosition"), 380, 20);
     }},
    {ANN_BITMAP,
     [](IDispatch* a) {
       Put(a, L"Bitmap", Picture());
       PlaceRect(a, 60, 60, 160, 160);
     }},
};

class AnnotationBurnIn : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(OpenRepository());
  }
  // A new exporter is made for each call, so two exports of a document differ in the annotation
  // switch alone. The checks are EXPECTs because ASSERT cannot be used in a function that returns
  // a value.
  std::vector<uint8_t> Exported(IHVDocument* document, bool annotate) {
    CComPtr<IDocumentExporter> exporter = NewExporter();
    EXPECT_EQ(exporter->put_SourceDocument(CComQIPtr<IDispatch>(document)), S_OK);
    exporter->put_Format(DOCUMENT_FORMAT_BMP);
    exporter->put_Annotate(annotate ? VARIANT_TRUE : VARIANT_FALSE);
    CComVariant out;
    EXPECT_EQ(exporter->Export(&out), S_OK) << ErrorDescription();
    return HeldBytes(out);
  }
};

TEST_F(AnnotationBurnIn, EveryDrawnKindIsReadByNameAndDrawn) {
  int n = 0;
  for (const KindCase& c : kCases) {
    // Each kind gets its own document, numbered from "burn 0", so a mark left by one kind cannot
    // make the next one pass.
    CComPtr<IHVDocument> document = NewDocument((L"burn " + std::to_wstring(n++)).c_str());
    CComPtr<IHVPage> page = AddPage(document, PageFile(400, 300, 24, 100, 21));
    // The plain export is taken before the annotation exists and is the picture to compare with.
    const std::vector<uint8_t> plain = Exported(document, false);
    CComPtr<IDispatch> annotation;
    ASSERT_EQ(page->AddAnnotation(c.type, &annotation), S_OK) << c.type;
    c.fill(annotation);
    // Update stores the annotation with the page; the exporter then reads it back from the
    // document.
    ASSERT_EQ(page->Update(), S_OK) << c.type << " " << ErrorDescription();
    const std::vector<uint8_t> marked = Exported(document, true);
    // Equal sizes come first, so that the difference found next lies in the content and not in a
    // changed page size or depth.
    ASSERT_EQ(marked.size(), plain.size()) << c.type;
    EXPECT_NE(marked, plain) << "kind " << c.type << " left the page as it was";
  }
}

}  // namespace
}  // namespace pagemill::test
