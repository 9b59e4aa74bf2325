// The engine on pages the tests draw: recognised text, word boxes and
// character records against what was drawn, orientation, the converter's
// XML, and the failures callers rely on.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "ocrtestpage/test_page.h"
#include "oleauto.h"
#include "recipro/recipro.h"
#include "state.h"
#include "hvtesting/temp_dir.h"

namespace {

using hv::ocrtest::PageKind;

// Widens byte by byte without decoding, so it suits only ASCII paths such as the ones built here.
std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string Narrow(const std::u16string& s) {
  std::string o;
  for (char16_t c : s) o.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return o;
}

// Reads a UTF-16LE file with its byte-order mark into ASCII (other
// characters become '?').
std::string ReadUtf16(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // These checks record a failure and go on, so an empty file yields empty text as well as the
  // failures.
  EXPECT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  std::u16string u;
  // Starts past the two mark bytes and takes the low byte first: 41 00 becomes 'A'. An odd byte at
  // the end is left out.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2)
    u.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                      (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  return Narrow(u);
}

struct Recognised {
  std::string text;
  std::vector<hv::ocrtest::WordBox> words;
  // Stays 1 when Run is not asked to turn the page, which is also the code PageCase gives unturned
  // pages.
  int orientation = 1;
};

// Loads the file, turns it upright when asked, recognises the whole page
// and reads the words back from the converter's plain text and the XML.
class EngineTest : public ::testing::Test {
 protected:
  // A document with the file loaded as its one page.
  static CRecDocument Open(const std::string& path) {
    // The engine and the image file are locals, so the returned document has to work after both
    // are gone. The caller closes it.
    CRecEngine engine;
    CRecDocument doc = engine.GetDocuments().Add();
    CRecImageFile file;
    file.SetFileName(W(path));
    doc.SetImageSource(CRecImageSource(file));
    doc.GetPages().Add();
    doc.GetActivePage().GetImage().Load(1);
    return doc;
  }
  // One recognition feeds both conversions, so the text and the boxes describe the same result.
  // With xml_boxes false, words stays empty.
  Recognised Run(const std::string& path, bool upright, bool xml_boxes = true) {
    CRecEngine engine;
    CRecDocument doc = engine.GetDocuments().Add();
    CRecImageFile file;
    file.SetFileName(W(path));
    doc.SetImageSource(CRecImageSource(file));
    doc.SetRMTradeoff(2);
    doc.GetPages().Add();
    CRecImage image = doc.GetActivePage().GetImage();
    image.Load(1);
    Recognised r;
    if (upright) {
      int slope = 0;
      // The detected code goes straight into Rotate, and both come before Recognize so that the
      // text and boxes belong to the upright page. The slope is received only because the call
      // returns it.
      image.DetectSkew(slope, r.orientation);
      image.Rotate(r.orientation);
    }
    doc.GetActivePage().Recognize();
    CRecConverter conv = doc.GetConverter();
    conv.SetFileFormat("Text");
    std::string txt = (dir_ / "out.txt").string();
    conv.Convert(W(txt), -1, -1, -1);
    r.text = ReadUtf16(txt);
    if (xml_boxes) {
      conv.SetFileFormat("XML");
      std::string xml = (dir_ / "out.xml").string();
      conv.Convert(W(xml), -1, -1, -1);
      // The XML gives positions in twips, so the image's own resolution is needed to get back to
      // the pixels the page was drawn in.
      r.words = WordsOfXml(ReadUtf16(xml), image.GetInfo().GetDPIX());
    }
    doc.Close();
    return r;
  }

  // "<wd l=.. t=.. r=.. b=..>text</wd>" lines, coordinates twips -> pixels.
  static std::vector<hv::ocrtest::WordBox> WordsOfXml(const std::string& xml, int dpi) {
    std::vector<hv::ocrtest::WordBox> out;
    size_t pos = 0;
    // Each pass resumes at the closing tag of the word just read. If that tag is missing, pos
    // becomes npos and the next search ends the loop.
    while ((pos = xml.find("<wd ", pos)) != std::string::npos) {
      int l, t, r, b;
      EXPECT_EQ(std::sscanf(xml.c_str() + pos, "<wd l=\"%d\" t=\"%d\" r=\"%d\" b=\"%d\">", &l, &t, &r, &b), 4);
      size_t start = xml.find('>', pos) + 1;
      size_t end = xml.find("</wd>", start);
      // An inch has 1440 twips, so at 300 dpi a pixel is 4.8 twips: 482 twips give 100.4, cut to
      // 100. ExpectBoxes' tolerance absorbs the fraction lost.
      auto px = [&](int v) { return static_cast<int>(v / (1440.0 / dpi)); };
      // The text is taken as it stands in the XML, with entities such as &amp; left escaped.
      out.push_back({xml.substr(start, end - start), px(l), px(t), px(r), px(b)});
      pos = end;
    }
    return out;
  }

  hv::test::TempDir dir_{"ocrwest"};
};

// Every drawn word is found, in order, with a box within 3 pixels.
void ExpectBoxes(const hv::ocrtest::RenderedPage& page, const std::vector<hv::ocrtest::WordBox>& got) {
  // next is the first recognised word not yet used up. It only moves forward, which is what
  // enforces the order of the words.
  size_t next = 0, matched = 0, total = 0;
  for (const auto& line : page.lines) {
    for (const auto& want : line) {
      ++total;
      // Looks at no more than four recognised words, so up to three stray ones may precede a
      // match. A drawn word that is not found leaves next where it was, and the words after it can
      // still match.
      for (size_t i = next; i < got.size() && i < next + 4; ++i) {
        if (got[i].text != want.text) continue;
        EXPECT_NEAR(got[i].left, want.left, 3) << want.text;
        EXPECT_NEAR(got[i].top, want.top, 3) << want.text;
        EXPECT_NEAR(got[i].right, want.right, 3) << want.text;
        EXPECT_NEAR(got[i].bottom, want.bottom, 3) << want.text;
        next = i + 1;
        ++matched;
        break;
      }
    }
  }
  // Allows a few missing words: of 200 drawn, 194 must match, since 193 * 100 is below 200 * 97.
  // The box checks above apply only to words that matched.
  EXPECT_GE(matched * 100, total * 97) << matched << " of " << total << " words found";
}

struct PageCase {
  const char* name;
  PageKind kind;
  int quads;  // clockwise quarter turns of the written page
  int code;   // orientation code that turns it back
};

class EnginePages : public EngineTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(EnginePages, TextAndBoxesAsDrawn) {
  const PageCase& c = GetParam();
  std::string path = (dir_ / (std::string(c.name) + (c.kind == PageKind::kBilevel ? ".tif" : ".png"))).string();
  // Both calls use the same path, so the turned page must be rendered last to be the file Run
  // reads. The first call supplies the upright text and boxes to compare with, because Run turns
  // the page back before recognising it.
  auto upright = hv::ocrtest::RenderPage(hv::ocrtest::SampleLines(), 2550, 3300, c.kind, path, 300, 0);
  hv::ocrtest::RenderPage(hv::ocrtest::SampleLines(), 2550, 3300, c.kind, path, 300, c.quads);
  // Only turned pages go through orientation detection; for the others the code compared below is
  // the default 1.
  Recognised r = Run(path, c.quads != 0);
  EXPECT_EQ(r.orientation, c.code);
  EXPECT_GE(hv::ocrtest::CharacterAccuracy(upright.text, r.text), 0.98) << r.text;
  ExpectBoxes(upright, r.words);
}

// The code is one more than the clockwise quarter turns still needed to stand upright. A page
// turned three quarters needs one more, code 2; one turned a single quarter needs three, code 4.
INSTANTIATE_TEST_SUITE_P(Kinds, EnginePages,
                         ::testing::Values(PageCase{"bilevel", PageKind::kBilevel, 0, 1},
                                           PageCase{"grey", PageKind::kGrey, 0, 1},
                                           PageCase{"colour", PageKind::kColour, 0, 1},
                                           PageCase{"turned_ccw", PageKind::kBilevel, 3, 2},
                                           PageCase{"turned_cw", PageKind::kGrey, 1, 4},
                                           PageCase{"upside_down", PageKind::kBilevel, 2, 3}),
                         [](const auto& p) { return std::string(p.param.name); });

// Checks the layout of the character array: one 36-byte record for each character, with none for
// the blanks between words.
TEST_F(EngineTest, CharacterRecordsFollowTheWords) {
  std::string path = (dir_ / "p.tif").string();
  hv::ocrtest::RenderPage({{200, 300, 14, "Total 42"}, {200, 450, 14, "paid"}}, 1200, 600, PageKind::kBilevel, path);
  CRecDocument doc = Open(path);
  doc.GetActivePage().Recognize();
  VARIANT v;
  doc.GetActivePage().GetCharacterArray(&v);
  ASSERT_EQ(v.vt, VT_ARRAY | VT_UI1);
  ASSERT_EQ(SafeArrayGetElemsize(v.parray), 36u);
  LONG ub = -1;
  SafeArrayGetUBound(v.parray, 1, &ub);
  // The upper bound is inclusive, so the count is one more: 5 + 2 + 4 characters.
  ASSERT_EQ(ub + 1, 11);  // "Total", "42", "paid"
  const uint8_t* p = static_cast<const uint8_t*>(v.parray->pvData);
  std::string chars, flags;
  for (int i = 0; i <= ub; ++i) {
    const uint8_t* r = p + 36 * i;
    // The character is a 16-bit code at bytes 12 and 13, low byte first.
    chars.push_back(static_cast<char>(r[12] | (r[13] << 8)));
    // Writes the low four bits of byte 31 as one character counted from '0', so the end marks can
    // be compared as a string. The final 'd' ends word, line and zone: 4 + 1 + 8 = 13, which is
    // '='.
    flags.push_back(static_cast<char>('0' + (r[31] & 0x0F)));
    EXPECT_LE(r[28], 100);
  }
  EXPECT_EQ(chars, "Total42paid");
  // end of word 4, end of line 1, end of zone 8
  EXPECT_EQ(flags, "0000405000=") << flags;
  // Frees the array that p and r point into; chars and flags are copies made before.
  VariantClear(&v);
  doc.Close();
}

TEST_F(EngineTest, ZonesLimitWhatIsRead) {
  std::string path = (dir_ / "z.png").string();
  hv::ocrtest::RenderPage({{100, 200, 14, "left"}, {900, 200, 14, "right"}}, 1400, 400, PageKind::kGrey, path);
  CRecDocument doc = Open(path);
  CRecImage image = doc.GetActivePage().GetImage();
  CRecZones zones = image.GetZones();
  // The zone spans x 800 to 1400 over the full height, so it takes in "right" at 900 and leaves
  // out "left" at 100.
  CRecZone z = zones.Add(-1);
  z.SetLeft(800);
  z.SetTop(0);
  z.SetWidth(600);
  z.SetHeight(400);
  z.Refresh();
  EXPECT_EQ(zones.GetCount(), 1);
  doc.GetActivePage().Recognize();
  CRecConverter conv = doc.GetConverter();
  conv.SetFileFormat("Text");
  conv.Convert(W((dir_ / "z.txt").string()), -1, -1, -1);
  EXPECT_EQ(ReadUtf16((dir_ / "z.txt").string()), "right\r\n");
  CRecZone outside = zones.Add(-1);
  // 1300 + 200 reaches 1500 on a page 1400 wide. The setters have to accept this, as the exception
  // is expected from Refresh alone.
  outside.SetLeft(1300);
  outside.SetWidth(200);
  outside.SetHeight(10);
  EXPECT_THROW(outside.Refresh(), CRecException);
  doc.Close();
}

TEST_F(EngineTest, KeepFramesOffJoinsColumnsThatShareABaseline) {
  std::string path = (dir_ / "c.tif").string();
  // Each line on the left shares its y with one on the right, 1300 pixels away. With frames off,
  // each pair must come out as one line joined by a single blank.
  hv::ocrtest::RenderPage({{100, 200, 14, "alpha beta"}, {100, 300, 14, "one two"}, {100, 400, 14, "red blue"},
                           {1400, 200, 14, "gamma"}, {1400, 300, 14, "delta"}, {1400, 400, 14, "green"}},
                          2200, 500, PageKind::kBilevel, path);
  CRecDocument doc = Open(path);
  doc.GetActivePage().Recognize();
  CRecConverter conv = doc.GetConverter();
  conv.SetFileFormat("Text");
  conv.SetKeepFrames(false);
  conv.Convert(W((dir_ / "c.txt").string()), -1, -1, -1);
  EXPECT_EQ(ReadUtf16((dir_ / "c.txt").string()), "alpha beta gamma\r\none two delta\r\nred blue green\r\n");
  doc.Close();
}

TEST_F(EngineTest, FailuresAreExceptions) {
  CRecEngine engine;
  CRecDocument doc = engine.GetDocuments().Add();
  CRecImageFile file;
  file.SetFileName(W((dir_ / "missing.tif").string()));
  doc.SetImageSource(CRecImageSource(file));
  doc.GetPages().Add();
  // A try block rather than EXPECT_THROW, because the error code is checked as well. FAIL leaves
  // the test at once.
  try {
    doc.GetActivePage().GetImage().Load(1);
    FAIL() << "a missing file loaded";
  } catch (const CRecException& e) {
    EXPECT_EQ(e.GetCode(), kRecErrorNoImage);
  }
  // The document already has its one page, even though loading the image failed.
  EXPECT_THROW(doc.GetPages().Add(), CRecException);
  // Nothing has been recognised yet, so there is nothing to convert.
  EXPECT_THROW(doc.GetConverter().Convert(W((dir_ / "x.xml").string()), -1, -1, -1), CRecException);
  std::string junk = (dir_ / "junk.tif").string();
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // Load opens it.
  std::ofstream(junk) << "II*\0garbage";
  file.SetFileName(W(junk));
  doc.SetImageSource(CRecImageSource(file));
  EXPECT_THROW(doc.GetActivePage().GetImage().Load(1), CRecException);
  doc.Close();
  try {
    doc.GetActivePage();
    FAIL() << "a closed document answered";
  } catch (const CRecException& e) {
    EXPECT_EQ(e.GetCode(), kRecErrorClosed);
  }
  doc.Close();  // twice is harmless
}

TEST_F(EngineTest, LanguagesAreThoseWithData) {
  CRecEngine engine;
  CRecDocument doc = engine.GetDocuments().Add();
  CRecRecognitionLanguages langs = doc.GetRecognitionLanguages();
  // Stops the test here if the list is too short, since langs[0] is read next and German must be
  // found besides it.
  ASSERT_GE(langs.GetCount(), 2);
  EXPECT_EQ(langs[0].GetID(), 0u);
  EXPECT_TRUE(langs[0].GetEnabled());
  bool german = false;
  for (int i = 0; i < langs.GetCount(); ++i) {
    // The id is an index into LanguageTable, whose last entry checked here is 118.
    EXPECT_LT(langs[i].GetID(), 119u);
    EXPECT_STRNE(recipro::LanguageTable()[langs[i].GetID()].code, "");
    if (langs[i].GetID() == 1) german = true;
    // Only the first language, id 0, starts out enabled.
    if (i > 0) {
      EXPECT_FALSE(langs[i].GetEnabled());
    }
  }
  EXPECT_TRUE(german);
  EXPECT_STREQ(recipro::LanguageTable()[118].name, "Zulu");
  doc.Close();
}

// The XML of a page whose words hold the characters XML text treats
// specially: quotes stand as they are (a quoted word is still a word),
// "&", "<" and ">" are escaped.
TEST(EngineXml, WordTextIsWrittenAsXmlTextNeedsIt) {
  hv::test::TempDir dir("ocrwestxml");
  recipro::DocumentState doc;
  // The state is filled in by hand, so WriteXml is tested without an image or a recognition.
  doc.dpix = doc.dpiy = 300;
  recipro::LineResult line{10, 10, 900, 40, 40, 0, {}};
  for (const char16_t* word : {u"\"yes\"", u"it's", u"'no'", u"a<b&c>d"})
    line.words.push_back({10, 10, 50, 40, word, 90, {}});
  // push_back copies the line, so its words have to be added before this.
  doc.lines.push_back(line);
  std::string path = (dir.path() / "page.xml").string();
  recipro::WriteXml(doc, path);
  std::string xml = ReadUtf16(path);
  // Each pattern runs from the '>' of the opening tag to the closing tag, so the whole text of the
  // word must match.
  for (const char* text : {">\"yes\"</wd>", ">it's</wd>", ">'no'</wd>", ">a&lt;b&amp;c&gt;d</wd>"})
    EXPECT_NE(xml.find(text), std::string::npos) << text << " in\n" << xml;
}

}  // namespace
