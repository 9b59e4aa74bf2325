// HVImage_FixPDFDimensions on files of the engine's PDF layout, written
// here object by object.
#include <cstdio>

#include "rasterkit_test_support.h"

namespace rk_test {
namespace {

// A PDF of the engine's layout: objects 1 .. n, one xref subsection.
struct LayoutPdf {
  // Each string holds the whole text of an object, from its number to "endobj", plus whatever a
  // test puts behind that. The index is one less than the object number: objects[3] is object 4.
  std::vector<std::string> objects;  // objects[0] is object 1
  std::string tail = "\r\n%%EOF\r\n";
  // Writes the objects in order, then the xref table, the trailer and the tail. The offsets are
  // computed from the text as it stands, so a test may replace an object before the call and still
  // get a correct table.
  std::string Build(long* xrefAt = nullptr) const {
    std::string out = "%PDF-1.4\r\n";
    std::vector<size_t> offsets;
    // The offset is taken before the object is appended, so it points at the first digit of the
    // object number.
    for (const auto& o : objects) offsets.push_back(out.size()), out += o;
    size_t xref = out.size();
    // The table counts one entry more than there are objects, because entry 0 is the head of the
    // free list. Entry n therefore describes object n.
    out += "xref\r\n0 " + std::to_string(objects.size() + 1) + "\r\n0000000000 65535 f\r\n";
    for (size_t off : offsets) {
      char e[32];
      // Ten digits, five digits, a letter and CR LF make the 20 bytes that a PDF asks of every
      // xref entry.
      std::snprintf(e, sizeof e, "%010zu 00000 n\r\n", off);
      out += e;
    }
    out += "trailer\r\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\r\nstartxref\r\n" +
           std::to_string(xref) + tail;
    // Tests that alter the number behind startxref need this value to find it in the text.
    if (xrefAt) *xrefAt = long(xref);
    return out;
  }
};

// The body must end with its own line end, since "endobj" follows it directly.
std::string Obj(int n, const std::string& body) { return std::to_string(n) + " 0 obj\r\n" + body + "endobj\r\n"; }

// P pages whose page objects carry the MediaBox behind "endobj" (or inside
// when `inside`), seven objects per page from 4.
LayoutPdf Pages(int pages, bool inside = false) {
  LayoutPdf pdf;
  pdf.objects.push_back(Obj(1, "<<\r\n/Type /Catalog\r\n/Pages 3 0 R\r\n>>\r\n"));
  pdf.objects.push_back(Obj(2, "<<\r\n>>\r\n"));
  pdf.objects.push_back(Obj(3, "<<\r\n/Type /Pages\r\n/Count " + std::to_string(pages) + "\r\n/Kids [ ]\r\n>>\r\n"));
  for (int p = 0; p < pages; ++p) {
    // Pages start at objects 4, 11, 18 and so on; three pages make 3 + 7 * 3 = 24 objects.
    int base = 4 + 7 * p;
    // The height differs from page to page (700, 701, 702), so a box can be traced to the page it
    // belongs to.
    std::string box = "/MediaBox [ 0 0 612 " + std::to_string(700 + p) + " ]\r\n";
    if (inside) {
      pdf.objects.push_back(Obj(base, "<<\r\n/Type /Page\r\n" + box + ">>\r\n"));
    } else {
      // The dictionary is closed and the object ended before the box, and a second ">>" follows
      // the box. This is the damage the repair has to undo.
      pdf.objects.push_back(Obj(base, "<<\r\n/Type /Page\r\n>>\r\n") + box + ">>\r\n");
    }
    // Six fillers keep the distance of seven objects between one page object and the next.
    for (int k = 1; k < 7; ++k) pdf.objects.push_back(Obj(base + k, "null\r\n"));
  }
  return pdf;
}

class PdfRepair : public ::testing::Test {
 protected:
  // The name is the same for every call, so a later Put replaces the file of an earlier one, and
  // Content reads whichever was written or repaired last.
  std::wstring Put(const std::string& content) {
    std::vector<uint8_t> bytes(content.begin(), content.end());
    WriteAll(dir_ / "f.pdf", bytes);
    return Wide(dir_ / "f.pdf");
  }
  std::string Content() {
    std::vector<uint8_t> b = ReadAll(dir_ / "f.pdf");
    return std::string(b.begin(), b.end());
  }
  hv::test::TempDir dir_{"rasterkit-pdf"};
};

// The page object at entry e of a file built from `pdf` as it is now.
std::string PageText(const std::string& file, int e) {
  // The line feed in front keeps a search for "4 0 obj" from stopping at "14 0 obj".
  std::string head = "\n" + std::to_string(e) + " 0 obj";
  size_t at = file.find(head);
  // The text runs up to the next " 0 obj", so it takes in what stands behind "endobj" and also the
  // number of the following object. Without a following object it runs to the end of the file.
  return at == std::string::npos ? std::string() : file.substr(at + 1, file.find(" 0 obj", at + head.size()) - at);
}

TEST_F(PdfRepair, EveryPageButTheLastGetsItsMediaBoxBack) {
  std::string before = Pages(3).Build();
  std::wstring p = Put(before);
  ASSERT_EQ(HVImage_FixPDFDimensions(p.c_str()), 0);
  std::string after = Content();
  EXPECT_EQ(after.size(), before.size());  // repaired in place
  for (int e : {4, 11}) {
    std::string page = PageText(after, e);
    size_t box = page.find("/MediaBox"), end = page.find("endobj");
    ASSERT_NE(box, std::string::npos) << e;
    EXPECT_LT(box, end) << e;
  }
  // The box now stands before the closing ">>", and "endobj" comes after both. The height 700
  // shows that the first page got its own box.
  EXPECT_NE(after.find("/MediaBox [ 0 0 612 700 ]\r\n>>\r\nendobj\r\n"), std::string::npos);
  std::string last = PageText(after, 18);
  EXPECT_GT(last.find("/MediaBox"), last.find("endobj"));  // only entries 4 and 11 are examined
  // From the table on, nothing may differ. The size is unchanged and the text only moves within an
  // object, so the old offsets still hold.
  EXPECT_EQ(after.substr(after.find("xref")), before.substr(before.find("xref")));
}

TEST_F(PdfRepair, FilesThatNeedNoRepairStayAsTheyAre) {
  struct Case {
    const char* name;
    // The single page does have its box behind "endobj", but it is also the last page, and the
    // last page is not examined. In the second file the boxes are already in place.
    std::string content;
  } cases[] = {{"one page", Pages(1).Build()}, {"boxes inside", Pages(3, true).Build()}};
  for (const Case& c : cases) {
    std::wstring p = Put(c.content);
    EXPECT_EQ(HVImage_FixPDFDimensions(p.c_str()), 0) << c.name;
    EXPECT_EQ(Content(), c.content) << c.name;
  }
}

TEST_F(PdfRepair, AMediaBoxOfTheNextObjectIsNotTaken) {
  // Two pages are needed: only then is entry 4 not the last page, and so examined.
  LayoutPdf pdf = Pages(2, true);
  // Page 1 has no MediaBox at all; the next object happens to carry one.
  pdf.objects[3] = Obj(4, "<<\r\n/Type /Page\r\n>>\r\n");
  // A search running on past the end of object 4 would find this box and move it into the wrong
  // object. The file must come back unchanged, with 0 as the answer.
  pdf.objects[4] = Obj(5, "<<\r\n/MediaBox [ 0 0 1 1 ]\r\n>>\r\n");
  std::string before = pdf.Build();
  std::wstring p = Put(before);
  EXPECT_EQ(HVImage_FixPDFDimensions(p.c_str()), 0);
  EXPECT_EQ(Content(), before);
}

TEST_F(PdfRepair, BrokenLayoutsFailWithTheirMessage) {
  LayoutPdf wrongTail = Pages(2);
  wrongTail.tail = "\r\n%%EOF";  // no final line end
  long xref = 0;
  std::string elevenDigits = Pages(2).Build(&xref);
  std::string digits = std::to_string(xref);
  // Zeros in front make the number eleven digits long without changing its value, so it is the
  // length that is refused. rfind picks the number behind startxref, and since that stands after
  // the table, no offset shifts.
  elevenDigits.replace(elevenDigits.rfind(digits), digits.size(), std::string(11 - digits.size(), '0') + digits);
  std::string beyond = Pages(2).Build(&xref);
  // The number has eight digits and is well formed, but lies far behind the end of this small
  // file.
  beyond.replace(beyond.rfind(std::to_string(xref)), std::to_string(xref).size(), "99999999");
  LayoutPdf few;
  // Two objects and the free entry make three entries.
  few.objects = {Obj(1, "<<\r\n>>\r\n"), Obj(2, "<<\r\n>>\r\n")};
  LayoutPdf noCount = Pages(2);
  noCount.objects[2] = Obj(3, "<<\r\n/Type /Pages\r\n/Kids [ ]\r\n>>\r\n");
  LayoutPdf tooManyPages = Pages(2);
  // Two pages give 3 + 7 * 2 = 17 objects, but a count of 5 asks for the pages at 4, 11, 18 and
  // 25, and entry 18 is already outside the table.
  tooManyPages.objects[2] = Obj(3, "<<\r\n/Type /Pages\r\n/Count 5\r\n>>\r\n");
  struct Case {
    const char* name;
    std::string content;
    const wchar_t* message;  // null: 3030 without a line
  } cases[] = {
      {"tail", wrongTail.Build(), nullptr},
      {"eleven digits", elevenDigits, L"RASTERKIT: HVImage_FixPDFDimensions -- buffer too small"},
      {"offset beyond the end", beyond, L"RASTERKIT: HVImage_FixPDFDimensions -- error finding ' '"},
      {"fewer than four entries", few.Build(), nullptr},
      {"no page count", noCount.Build(),
       L"RASTERKIT: HVImage_FixPDFDimensions -- could not determine page count -- not enough space between intEnd "
       L"and intPos"},
      {"more pages than entries", tooManyPages.Build(), L"RASTERKIT: HVImage_FixPDFDimensions -- aobjref too small"},
      {"tiny", "%%EOF", L"RASTERKIT: HVImage_FixPDFDimensions -- error seeking from end of file"},
  };
  for (const Case& c : cases) {
    std::wstring p = Put(c.content);
    // The capture has to exist before the call. Each case gets a new one.
    LogCapture log;
    EXPECT_EQ(HVImage_FixPDFDimensions(p.c_str()), HVIMAGE_E_ENGINE_FAILED) << c.name;
    if (c.message) {
      EXPECT_TRUE(log.Has(c.message)) << c.name;
    }
  }
  // A file that does not exist gives the same line as one of five bytes, so the two cannot be told
  // apart by the log.
  LogCapture log;
  EXPECT_EQ(HVImage_FixPDFDimensions(Wide(dir_ / "missing.pdf").c_str()), HVIMAGE_E_ENGINE_FAILED);
  EXPECT_TRUE(log.Has(L"RASTERKIT: HVImage_FixPDFDimensions -- error seeking from end of file"));
}

TEST_F(PdfRepair, TheEnginesOwnOutputIsLeftUnchanged) {
  std::wstring p = Wide(dir_ / "f.pdf");
  // Flag 1 appends, so the file ends up with three pages. With a single page the test would prove
  // little, as the last page is not examined anyway.
  for (int i = 0; i < 3; ++i) {
    int h = HandleOf(hv::test::PackedDib(50, 70, 1));
    ASSERT_EQ(HVImage_WriteFile(h, p.c_str(), HVIMAGE_FORMAT_PDF, 1, 0), 0);
    HVImage_Destroy(h);
  }
  std::string before = Content();
  ASSERT_EQ(HVImage_FixPDFDimensions(p.c_str()), 0);
  EXPECT_EQ(Content(), before);
}

}  // namespace
}  // namespace rk_test
