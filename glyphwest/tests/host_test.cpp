// The host program as its callers reach it: registered in a private
// registry, started by COM from this process, the full-page process called
// across the process boundary on pages the test draws, its result files
// read back, and the host killed in the middle of a page.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "atlcom.h"
#include "command_line.h"
#include "file_page.h"
#include "glyphwest.h"
#include "hvrpc.h"
#include "hvutf8.h"
#include "hvtesting/scoped_registry.h"
#include "hvtesting/temp_dir.h"
#include "ksinterfaces.h"
#include "ocrtestpage/test_page.h"
#include "windows.h"

namespace {

namespace fs = std::filesystem;
using hv::ocrtest::PageKind;

// The proxies marshal from the interfaces' descriptions, and local
// activation comes with the cross-process layer: link both in.
[[gnu::used]] const void* const kLinked[] = {&hv::idl::lib::KSINTERFACESLib,
                                             reinterpret_cast<const void*>(&hv::rpc::QuitApartment)};

// One word of a location file, its 16-bit fields widened to int so that edges can be subtracted
// without wrapping.
struct Rec {
  int left, top, width, height;
};

// A file that cannot be opened gives the empty string, the same as an empty file. HostPid relies
// on this for processes whose environment it may not read.
std::string Bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each record is 8 bytes: left, top, width and height, low byte first. The bytes 96 00 2C 01 at
// the start give left 150 and top 300. A size that is no multiple of 8 fails the test, and the
// incomplete tail is left out.
std::vector<Rec> Records(const fs::path& p) {
  std::string b = Bytes(p);
  EXPECT_EQ(b.size() % 8, 0u);
  auto at = [&](size_t i) {
    // char may be signed, so each byte goes through unsigned char; otherwise 0x96 would widen to a
    // negative number and spoil the high byte.
    return static_cast<int>(static_cast<uint16_t>(static_cast<unsigned char>(b[i]) |
                                                  (static_cast<unsigned char>(b[i + 1]) << 8)));
  };
  std::vector<Rec> out;
  for (size_t i = 0; i + 8 <= b.size(); i += 8) out.push_back({at(i), at(i + 2), at(i + 4), at(i + 6)});
  return out;
}

// ASCII of a UTF-16LE text file with one byte-order mark; tabs, blanks and
// line ends kept.
std::string Text(const fs::path& p) {
  std::string b = Bytes(p);
  EXPECT_GE(b.size(), 2u);
  EXPECT_EQ(b.substr(0, 2), "\xFF\xFE");
  std::string out;
  for (size_t i = 2; i + 1 < b.size(); i += 2) {
    unsigned u = static_cast<unsigned char>(b[i]) | (static_cast<unsigned char>(b[i + 1]) << 8);
    // The mark belongs at the start alone; a second one would show that text was appended as if to
    // a new file.
    EXPECT_NE(u, 0xFEFFu);
    // A character outside ASCII becomes a question mark, so it counts as a misread character in
    // the accuracy and does not stop the test.
    out.push_back(u < 0x80 ? static_cast<char>(u) : '?');
  }
  return out;
}

// The drawn words that have a record within 3 pixels, against all drawn.
void ExpectRecordsAsDrawn(const hv::ocrtest::RenderedPage& page, const std::vector<Rec>& recs) {
  // Words are counted from the drawn side: surplus records go unnoticed, and one record may serve
  // two words. A record holds a width and height, so its right and bottom edges are worked out
  // before they are compared.
  size_t total = 0, found = 0;
  for (const auto& line : page.lines) {
    for (const auto& w : line) {
      ++total;
      for (const Rec& r : recs) {
        if (std::abs(r.left - w.left) <= 3 && std::abs(r.top - w.top) <= 3 &&
            std::abs(r.left + r.width - w.right) <= 3 && std::abs(r.top + r.height - w.bottom) <= 3) {
          ++found;
          // One match is enough; going on could count the same word twice and push found above
          // total.
          break;
        }
      }
    }
  }
  // Multiplying keeps the 97 percent test in whole numbers: of 200 words, 194 must be placed. A
  // page with no words passes.
  EXPECT_GE(found * 100, total * 97) << found << " of " << total << " words placed";
}

// Gives each test its own registry, runtime directory and page folder, so its host is apart from
// the hosts of other tests. The members are built before SetUp runs, so the registration there
// already meets the private registry.
class Host : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before any child process starts: the registering run and the host inherit it, and
    // HostPid later knows the host by it.
    setenv("HV_RUNTIME_DIR", runtime_.path().c_str(), 1);
    ASSERT_EQ(std::system((std::string(HV_GLYPHWEST) + " -RegServer").c_str()), 0);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  }
  void TearDown() override {
    // The tests keep their COM pointers in local variables, which are released before this runs; a
    // proxy released after CoUninitialize would be used without its apartment.
    CoUninitialize();
    unsetenv("HV_RUNTIME_DIR");
  }

  // Asks for a local server only, so the object lives in another process and calls cross the
  // boundary. The checks here do not stop the test: on failure the pointer comes back null.
  CComPtr<IKSProcess> Create() {
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(L"glyphwest.KSProcess.1", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_CKSProcess);
    CComPtr<IKSProcess> p;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IKSProcess, reinterpret_cast<void**>(&p)),
              S_OK);
    return p;
  }

  // The host of this test: the glyphwest process whose environment names
  // this test's runtime directory.
  pid_t HostPid() {
    std::string want = "HV_RUNTIME_DIR=" + runtime_.path().string();
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      // Only the all-digit names under /proc are processes.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      fs::path exe = fs::read_symlink(e.path() / "exe", ec);
      // The link of a process that has ended or belongs to another user may be unreadable; such a
      // process is passed over.
      if (ec || exe != fs::path(HV_GLYPHWEST)) continue;
      std::string env = Bytes(e.path() / "environ");
      size_t at = 0;
      while (at < env.size()) {
        size_t end = env.find('\0', at);
        // The environment is a run of strings separated by zero bytes, and a whole string must
        // match. A plain search would also accept a directory whose path merely begins with this
        // one.
        if (env.compare(at, end - at, want) == 0) return static_cast<pid_t>(std::stoi(name));
        if (end == std::string::npos) break;
        at = end + 1;
      }
    }
    return 0;
  }

  hv::test::ScopedRegistry registry_;
  hv::test::TempDir runtime_{"gwrun"};
  // Kept apart from the runtime directory because tests count the files in here, and the host's
  // runtime files would upset the count.
  hv::test::TempDir dir_{"gwpage"};
};

// One drawn page and the way it is read; the cases with nonzero quads also turn auto_orientation
// on.
struct HostCase {
  const char* name;
  PageKind kind;
  int quads;
  bool auto_orientation;
};

class HostPages : public Host, public ::testing::WithParamInterface<HostCase> {};

TEST_P(HostPages, WritesTextAndLocationsOfTheDrawnPage) {
  const HostCase& c = GetParam();
  fs::path image = dir_ / (c.kind == PageKind::kBilevel || c.kind == PageKind::kGreyTiffJpeg ? "p1.tif" : "p1.png");
  // Two drawings serve two checks. The text is compared with the upright page, whose lines are in
  // reading order; the locations are compared with the page as handed to the host, so for a turned
  // page they must be in the coordinates of the turned image.
  auto upright = hv::ocrtest::RenderPage(hv::ocrtest::SampleLines(), 2550, 3300, c.kind, (dir_ / "u.png").string());
  auto page = hv::ocrtest::RenderPage(hv::ocrtest::SampleLines(), 2550, 3300, c.kind, image.string(), 300, c.quads);
  CComPtr<IKSProcess> p = Create();
  ASSERT_TRUE(p);
  if (c.auto_orientation) {
    CComVariant on(true);
    // The property has to be set before ProcessPage, and only in the turned cases, so the other
    // cases run with the default.
    ASSERT_EQ(p->put_Properties(CComBSTR(L"AutoOrientation"), on), S_OK);
  }
  glyphwest::FilePage tp;
  tp.file = image.wstring();
  tp.data[L"TEXT"] = (dir_ / "out.txt").wstring();
  tp.data[L"LOCFILE"] = (dir_ / "out.loc").wstring();
  ASSERT_EQ(p->ProcessPage(&tp), S_OK);
  std::string text = Text(dir_ / "out.txt");
  EXPECT_GE(hv::ocrtest::CharacterAccuracy(upright.text, text), 0.98) << text;
  ExpectRecordsAsDrawn(page, Records(dir_ / "out.loc"));
  // Nothing of the host's is left beside the page.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 4u);  // the two images and the two results
}

INSTANTIATE_TEST_SUITE_P(Pages, HostPages,
                         ::testing::Values(HostCase{"bilevel", PageKind::kBilevel, 0, false},
                                           HostCase{"colour", PageKind::kColour, 0, false},
                                           HostCase{"tiffJpeg", PageKind::kGreyTiffJpeg, 0, false},
                                           HostCase{"turned", PageKind::kBilevel, 3, true},
                                           HostCase{"turnedBack", PageKind::kGrey, 1, true}),
                         [](const auto& i) { return std::string(i.param.name); });

// A page in another script: language is the value put into the Language property, and the lines
// hold UTF-8 text.
struct ScriptPage {
  const char* name;
  const wchar_t* language;
  std::vector<hv::ocrtest::LineSpec> lines;
};

// GoogleTest finds this function by the argument's type and prints the case by name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const ScriptPage& c, std::ostream* os) { *os << c.name; }

class ScriptPages : public Host, public ::testing::WithParamInterface<ScriptPage> {};

// UTF-8 of a UTF-16LE text file after its byte-order mark.
std::string Utf8Text(const fs::path& p) {
  std::string b = Bytes(p), out;
  for (size_t i = 2; i + 1 < b.size(); i += 2) {
    uint32_t u = static_cast<unsigned char>(b[i]) | (static_cast<unsigned char>(b[i + 1]) << 8);
    char bytes[4];
    // Surrogate halves are dropped, as each unit is encoded alone. The rest need at most three
    // bytes, so the buffer of four suffices: 0x041C becomes D0 9C.
    if (u < 0xD800 || u > 0xDFFF) out.append(bytes, hv::EncodeUtf8(u, bytes));
  }
  return out;
}

// Pages of other scripts come back as read: their words are words of the
// text file and of the location file.
TEST_P(ScriptPages, LettersOfTheirScriptAreWords) {
  const ScriptPage& c = GetParam();
  fs::path image = dir_ / "p.tif";
  auto drawn = hv::ocrtest::RenderPage(c.lines, 2550, 900, PageKind::kBilevel, image.string());
  CComPtr<IKSProcess> p = Create();
  ASSERT_EQ(p->put_Properties(CComBSTR(L"Language"), CComVariant(c.language)), S_OK);
  glyphwest::FilePage tp(image.wstring(), (dir_ / "p.txt").wstring(), (dir_ / "p.loc").wstring());
  ASSERT_EQ(p->ProcessPage(&tp), S_OK);
  std::string text = Utf8Text(dir_ / "p.txt");
  // The limit is looser than the 0.98 asked of the English pages.
  EXPECT_GE(hv::ocrtest::CharacterAccuracy(drawn.text, text), 0.9) << text;
  ExpectRecordsAsDrawn(drawn, Records(dir_ / "p.loc"));
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, ScriptPages,
    ::testing::Values(ScriptPage{"russian",
                                 L"Russian",
                                 {{150, 300, 20, "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 "
                                                 "\xD0\xB1\xD0\xBE\xD0\xBB\xD1\x8C\xD1\x88\xD0\xBE\xD0\xB9 "
                                                 "\xD0\xB3\xD0\xBE\xD1\x80\xD0\xBE\xD0\xB4"},
                                  {150, 500, 20, "\xD0\xA1\xD0\xB5\xD0\xB3\xD0\xBE\xD0\xB4\xD0\xBD\xD1\x8F "
                                                 "\xD1\x85\xD0\xBE\xD1\x80\xD0\xBE\xD1\x88\xD0\xB0\xD1\x8F "
                                                 "\xD0\xBF\xD0\xBE\xD0\xB3\xD0\xBE\xD0\xB4\xD0\xB0"}}},
                      ScriptPage{"greek",
                                 L"Greek",
                                 {{150, 300, 20, "\xCE\x97 \xCE\xB8\xCE\xAC\xCE\xBB\xCE\xB1\xCF\x83\xCF\x83\xCE\xB1 "
                                                 "\xCE\xB5\xCE\xAF\xCE\xBD\xCE\xB1\xCE\xB9 "
                                                 "\xCE\xAE\xCF\x81\xCE\xB5\xCE\xBC\xCE\xB7"}}}),
    [](const auto& i) { return std::string(i.param.name); });

// With no TEXT or LOCFILE item on the page, the host names the result files after the image:
// scan.tif gives scan.txt.
TEST_F(Host, PathsNextToTheImageWithoutItems) {
  fs::path image = dir_ / "scan.tif";
  hv::ocrtest::RenderPage({{200, 300, 14, "Hello there"}}, 1200, 600, PageKind::kBilevel, image.string());
  std::ofstream(dir_ / "scan.loc") << "old";
  CComPtr<IKSProcess> p = Create();
  glyphwest::FilePage tp;
  tp.file = image.wstring();
  ASSERT_EQ(p->ProcessPage(&tp), S_OK);
  EXPECT_NE(Text(dir_ / "scan.txt").find("Hello there"), std::string::npos);
  // scan.loc existed: the records went to a free name in the same folder.
  EXPECT_EQ(Bytes(dir_ / "scan.loc"), "old");
  size_t locs = 0;
  for (const auto& e : fs::directory_iterator(dir_.path()))
    if (e.path().extension() == ".loc" && e.path().filename() != "scan.loc") {
      ++locs;
      // "Hello there" is two words, hence two records.
      EXPECT_EQ(Records(e.path()).size(), 2u);
    }
  EXPECT_EQ(locs, 1u);
}

// An item that is present but empty means no file is wanted, unlike a missing item, for which a
// name is made up. Both forms are tried on the same object: an empty value and an empty string.
TEST_F(Host, ItemsNamingTheEmptyPathGetNoFiles) {
  fs::path image = dir_ / "scan.tif";
  hv::ocrtest::RenderPage({{200, 300, 14, "Hello there"}}, 1200, 600, PageKind::kBilevel, image.string());
  CComPtr<IKSProcess> p = Create();
  for (bool empty_value : {true, false}) {
    SCOPED_TRACE(empty_value ? "empty value" : "empty string");
    glyphwest::FilePage tp;
    tp.file = image.wstring();
    for (const wchar_t* item : {L"TEXT", L"LOCFILE"}) {
      if (empty_value)
        tp.empty.insert(item);
      else
        tp.data[item] = L"";
    }
    ASSERT_EQ(p->ProcessPage(&tp), S_OK);
    // Nothing is made beside the image, nor anywhere else in its folder.
    for (const auto& e : fs::directory_iterator(dir_.path())) EXPECT_EQ(e.path(), image);
  }
}

TEST_F(Host, ElectronicPageIsLeftAlone) {
  CComPtr<IKSProcess> p = Create();
  glyphwest::FilePage tp;
  // No such image is made, so success here also shows that the page is passed over before its file
  // is opened.
  tp.file = (dir_ / "e.tif").wstring();
  tp.type = L"ELECTRONIC";
  tp.data[L"TEXT"] = (dir_ / "e.txt").wstring();
  ASSERT_EQ(p->ProcessPage(&tp), S_OK);
  EXPECT_FALSE(fs::exists(dir_ / "e.txt"));
}

// An image that cannot be read counts as a blank page: the call succeeds and the stale text is
// replaced by nothing.
TEST_F(Host, UnreadableImageGivesBlankFilesAndSuccess) {
  std::ofstream(dir_ / "bad.tif") << "not an image";
  std::ofstream(dir_ / "old.txt") << "stale";
  CComPtr<IKSProcess> p = Create();
  glyphwest::FilePage tp;
  tp.file = (dir_ / "bad.tif").wstring();
  tp.data[L"TEXT"] = (dir_ / "old.txt").wstring();
  tp.data[L"LOCFILE"] = (dir_ / "bad.loc").wstring();
  ASSERT_EQ(p->ProcessPage(&tp), S_OK);
  // A blank result has no byte-order mark either, so it is read with Bytes; Text would fail on it.
  EXPECT_EQ(Bytes(dir_ / "old.txt"), "");
  EXPECT_EQ(Bytes(dir_ / "bad.loc"), "");
}

TEST_F(Host, UnwritableResultIsAnErrorNotAnEmptyPage) {
  fs::path image = dir_ / "w.tif";
  hv::ocrtest::RenderPage({{200, 300, 14, "Hello"}}, 1200, 600, PageKind::kBilevel, image.string());
  CComPtr<IKSProcess> p = Create();
  glyphwest::FilePage tp;
  tp.file = image.wstring();
  tp.data[L"TEXT"] = (dir_ / "w.txt").wstring();
  tp.data[L"LOCFILE"] = (dir_ / "no-such-folder" / "w.loc").wstring();
  // The missing folder makes the location file unwritable. Unlike an unreadable image this must
  // reach the caller, and as the exact code, carried across the process boundary.
  EXPECT_EQ(p->ProcessPage(&tp), HRESULT_FROM_WIN32(ERROR_WRITE_FAULT));
}

TEST_F(Host, Properties) {
  CComPtr<IKSProcess> p = Create();
  CComVariant v;
  // Names are matched without regard to case: language, FASTOCR and FastOcr all find their
  // property.
  ASSERT_EQ(p->get_Properties(CComBSTR(L"language"), &v), S_OK);
  ASSERT_EQ(v.vt, VT_BSTR);
  EXPECT_STREQ(v.bstrVal, L"English");
  v.Clear();
  // The full-page process has no such property, unlike the zone process. The low word 0x0FA2 is
  // 4002 in decimal, and 0x0FA7 for the failed put below is 4007.
  EXPECT_EQ(p->get_Properties(CComBSTR(L"Orientation"), &v), static_cast<HRESULT>(0x80040FA2));
  CComPtr<IErrorInfo> info;
  // Has to come before the next COM call: reading the error object takes it from the thread, and a
  // later call could replace it.
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  CComBSTR desc;
  info->GetDescription(&desc);
  // The name was asked for in mixed case but is reported in upper case, the form in which it is
  // looked up.
  EXPECT_NE(std::wstring(desc).find(L"ORIENTATION"), std::wstring::npos);
  EXPECT_EQ(p->put_Properties(CComBSTR(L"FASTOCR"), CComVariant(true)), S_OK);
  ASSERT_EQ(p->get_Properties(CComBSTR(L"FastOcr"), &v), S_OK);
  EXPECT_EQ(v.boolVal, VARIANT_TRUE);
  EXPECT_EQ(p->put_Properties(CComBSTR(L"NoSuch"), CComVariant(1)), static_cast<HRESULT>(0x80040FA7));
  EXPECT_EQ(p->put_Properties(CComBSTR(L"INITONCE"), CComVariant(1)), S_OK);
  EXPECT_EQ(p->put_Properties(CComBSTR(L"LanguagesSupported"), CComVariant(1)), static_cast<HRESULT>(0x800400CA));

  auto array = [](LONG count, BYTE value) {
    CComVariant a;
    a.vt = VT_ARRAY | VT_VARIANT;
    a.parray = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(count));
    for (LONG i = 0; i < count; ++i) {
      CComVariant e;
      e.vt = VT_UI1;
      e.bVal = value;
      // The array stores a copy of the element, so e may go out of scope at once.
      SafeArrayPutElement(a.parray, &i, &e);
    }
    return a;
  };
  EXPECT_EQ(p->put_Properties(CComBSTR(L"DELIMITERLIST"), array(300, 7)), S_OK);  // too long: nothing stored
  // Ten entries replace only the first ten of the 256. Entry 10 stays 0, where a stored part of
  // the 300 sevens would show as 7, and the entry for the digit 0 keeps its 1.
  EXPECT_EQ(p->put_Properties(CComBSTR(L"DELIMITERLIST"), array(10, 9)), S_OK);
  v.Clear();
  ASSERT_EQ(p->get_Properties(CComBSTR(L"DELIMITERLIST"), &v), S_OK);
  ASSERT_EQ(v.vt, VT_ARRAY | VT_VARIANT);
  std::vector<int> got;
  for (LONG i = 0; i < 256; ++i) {
    CComVariant e;
    SafeArrayGetElement(v.parray, &i, &e);
    got.push_back(e.bVal);
  }
  EXPECT_EQ(got[0], 9);
  EXPECT_EQ(got[9], 9);
  EXPECT_EQ(got[10], 0);
  EXPECT_EQ(got['0'], 1);
  EXPECT_EQ(got[0xD7], 0);

  v.Clear();
  ASSERT_EQ(p->get_Properties(CComBSTR(L"LanguagesSupported"), &v), S_OK);
  ASSERT_EQ(v.vt, VT_ARRAY | VT_VARIANT);
  LONG ub = -1;
  SafeArrayGetUBound(v.parray, 1, &ub);
  // An upper bound of 1 means at least two languages; the first must be English.
  ASSERT_GE(ub, 1);
  CComVariant first;
  LONG zero = 0;
  SafeArrayGetElement(v.parray, &zero, &first);
  EXPECT_STREQ(first.bstrVal, L"English");

  // Starts as true, so the check proves that the call wrote the answer.
  VARIANT_BOOL dialog = VARIANT_TRUE;
  EXPECT_EQ(p->SupportsDialog(2, &dialog), S_OK);
  EXPECT_EQ(dialog, VARIANT_FALSE);
  EXPECT_EQ(p->ShowDialog(0), E_NOTIMPL);
  EXPECT_EQ(p->AddZone(nullptr), E_NOTIMPL);
}

// Default Language is English, so German in the second object can only have come through the
// stream.
TEST_F(Host, SettingsTravelInAStream) {
  CComPtr<IKSProcess> p = Create();
  ASSERT_EQ(p->put_Properties(CComBSTR(L"Language"), CComVariant(L"German")), S_OK);
  CComQIPtr<IPersistStreamInit> persist(p);
  ASSERT_TRUE(persist);
  CComPtr<IStream> stream;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
  ASSERT_EQ(persist->Save(stream, TRUE), S_OK);
  LARGE_INTEGER zero{};
  // Saving leaves the position at the end; without going back, Load would find nothing to read.
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  CComPtr<IKSProcess> q = Create();
  CComQIPtr<IPersistStreamInit> other(q);
  ASSERT_EQ(other->Load(stream), S_OK);
  CComVariant v;
  ASSERT_EQ(q->get_Properties(CComBSTR(L"LANGUAGE"), &v), S_OK);
  EXPECT_STREQ(v.bstrVal, L"German");
  CComPtr<IStream> junk;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &junk), S_OK);
  ULONG written = 0;
  // Low byte first, these four bytes are 0x701, just one above the limit.
  junk->Write("\x01\x07\x00\x00", 4, &written);  // a version above 0x700
  junk->Seek(zero, STREAM_SEEK_SET, nullptr);
  EXPECT_EQ(other->Load(junk), E_FAIL);
}

TEST_F(Host, KilledMidPageGivesTheRpcCodeAndNoHalfFile) {
  // The host takes its environment when it starts, so the variable is needed only around Create.
  // Watching this folder then shows when the host is at work.
  setenv("TMPDIR", dir_.path().c_str(), 1);  // the host's private folder appears here
  fs::path pages = dir_ / "pages";
  fs::create_directory(pages);
  fs::path image = pages / "long.tif";
  std::vector<hv::ocrtest::LineSpec> lines;
  // Forty lines keep recognition busy long enough to be interrupted; the last starts at 200 + 80 *
  // 39 = 3320, still on the page of 3500.
  for (int i = 0; i < 40; ++i) lines.push_back({150, 200 + 80 * i, 12, "Many words fill this line of the page again"});
  hv::ocrtest::RenderPage(lines, 2550, 3500, PageKind::kGrey, image.string());
  CComPtr<IKSProcess> p = Create();
  unsetenv("TMPDIR");
  ASSERT_TRUE(p);
  pid_t pid = HostPid();
  ASSERT_GT(pid, 0);
  glyphwest::FilePage tp;
  tp.file = image.wstring();
  tp.data[L"TEXT"] = (pages / "long.txt").wstring();
  tp.data[L"LOCFILE"] = (pages / "long.loc").wstring();
  std::atomic<HRESULT> result{S_OK};
  // The call blocks until the host answers or dies, so it runs on its own thread. The pointer may
  // be used there because SetUp chose the multithreaded apartment. result is read only after the
  // join.
  std::thread call([&] { result = p->ProcessPage(&tp); });
  // Recognition begins once the host has named its first temporary file.
  bool started = false;
  // Waits up to 3000 times 5 milliseconds, about 15 seconds, for the host's folder to appear.
  for (int i = 0; i < 3000 && !started; ++i) {
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().filename().string().rfind("glyphwest-", 0) == 0) started = true;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(started);
  // SIGKILL cannot be caught, so the host has no chance to tidy up: a result file begun under its
  // final name would stay behind and be found below.
  kill(pid, SIGKILL);
  call.join();
  // The code depends on the moment of death: 0x800706BE when the call was cut off under way,
  // 0x800706BA when the server could no longer be reached.
  EXPECT_TRUE(result == static_cast<HRESULT>(0x800706BE) || result == static_cast<HRESULT>(0x800706BA))
      << std::hex << result;
  EXPECT_FALSE(fs::exists(pages / "long.txt"));
  EXPECT_FALSE(fs::exists(pages / "long.loc"));
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(pages)) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

// True when the process is gone or is a zombie, which has ended but still has its entry because
// its parent has not collected it. The state letter stands two places after the closing
// parenthesis of the program name; the last one is searched for, since the name may itself contain
// parentheses.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls for about 10 seconds, 2000 times 5 milliseconds, and gives false if the process is still
// running then.
bool WaitEnded(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    if (Ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST_F(Host, EndsWhenTheLastObjectIsGone) {
  CComPtr<IKSProcess> p = Create();
  ASSERT_TRUE(p);
  pid_t pid = HostPid();
  ASSERT_GT(pid, 0);
  // A second object while the first lives: one host serves both.
  CComPtr<IKSProcess> q = Create();
  // An unchanged process id shows that the second object did not start a host of its own.
  EXPECT_EQ(HostPid(), pid);
  q.Release();
  p.Release();
  EXPECT_TRUE(WaitEnded(pid));
}

// A host serves 100 pages and electronic ones count too, which keeps the test quick. Call 101
// fails with E_FAIL and the host ends although p still holds its object, so later calls get the
// codes of a lost server.
TEST_F(Host, HundredPagesPerHost) {
  CComPtr<IKSProcess> p = Create();
  ASSERT_TRUE(p);
  pid_t pid = HostPid();
  glyphwest::FilePage tp;
  tp.type = L"ELECTRONIC";  // counted, not recognised
  for (int i = 0; i < 100; ++i) ASSERT_EQ(p->ProcessPage(&tp), S_OK) << i;
  EXPECT_EQ(p->ProcessPage(&tp), E_FAIL);
  EXPECT_TRUE(WaitEnded(pid));
  HRESULT after = p->ProcessPage(&tp);
  EXPECT_TRUE(after == static_cast<HRESULT>(0x800706BA) || after == static_cast<HRESULT>(0x800706BE)) << std::hex << after;
}

// Case does not matter and both the dash and the slash start a switch. A dash inside a word, as in
// a-b, does not keep the switch after it from being seen, while -RegServer followed by /s serves
// instead of registering.
TEST(CommandLine, SwitchesAsTheHostReadsThem) {
  struct Case {
    const wchar_t* line;
    glyphwest::Switch want;
  } cases[] = {
      {L"/regserver", glyphwest::Switch::kRegister},   {L"-REGSERVER", glyphwest::Switch::kRegister},
      {L"-UnregServer", glyphwest::Switch::kUnregister}, {L"-RegServer /s", glyphwest::Switch::kServe},
      {L"", glyphwest::Switch::kServe},                  {L"-Embedding", glyphwest::Switch::kServe},
      {L"x -y /Automation", glyphwest::Switch::kServe},  {L"a-b /RegServer", glyphwest::Switch::kRegister},
  };
  // The message narrows each wide character to a char, which suits these lines because they are
  // plain ASCII.
  for (const Case& c : cases) EXPECT_EQ(glyphwest::ScanCommandLine(c.line), c.want) << std::string(c.line, c.line + wcslen(c.line));
}

}  // namespace
