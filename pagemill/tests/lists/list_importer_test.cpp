// The list importer's object and what lies around a list's lines: the
// properties and their checks, the class by ProgID, the reference scan, the
// import log and error string at each level, the results before any line
// is read (no list, no header, no volume, a read-only one), volumes named
// by a list, text cut into pages with the word locations of each page,
// pages that cannot be read, field writes the repository refuses, and what
// AutoDelete removes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "wire/package_writer.h"
#include "list_importer.h"
#include "list_importer_fixture.h"
#include "page_images.h"

namespace pagemill::test {
namespace {

// The tests give codes in decimal, and they land in the low word of a failure HRESULT: 6440 is
// 0x1928, so Result(6440) is 0x80041928. The top bit is set, which is what FAILED() looks at in
// BeforeReading.
constexpr HRESULT Result(unsigned code) { return HRESULT(0x80040000u + code); }

// Unpacks a VARIANT holding an array of BSTRs for comparison. For another type it records a
// failure and returns an empty vector before touching parray, which would not be such an array
// then.
std::vector<std::wstring> Strings(const VARIANT& v) {
  std::vector<std::wstring> out;
  EXPECT_EQ(v.vt, VT_ARRAY | VT_BSTR);
  if (v.vt != (VT_ARRAY | VT_BSTR)) return out;
  // The upper bound starts at -1 so that the loop runs zero times both for an empty array (bounds
  // 0 and -1) and when the bounds cannot be read.
  LONG lo = 0, hi = -1;
  SafeArrayGetLBound(v.parray, 1, &lo);
  SafeArrayGetUBound(v.parray, 1, &hi);
  EXPECT_EQ(lo, 0);
  for (LONG i = lo; i <= hi; ++i) {
    BSTR b = nullptr;
    // SafeArrayGetElement hands out a copy of the string, so it is freed here once its text is
    // kept. A null BSTR is a valid empty string, but a std::wstring must not be built from a null
    // pointer, hence the test on the next line.
    SafeArrayGetElement(v.parray, &i, &b);
    out.emplace_back(b ? b : L"");
    SysFreeString(b);
  }
  return out;
}

// Works on an importer made here, since the fixture's already has the root folder as its target
// and would not show the unset state.
TEST_F(ListImporterTest, ThePropertiesKeepWhatTheyAreGivenAndCheckTheirObjects) {
  CComPtr<IListImporter> made;
  ASSERT_EQ(made.CoCreateInstance(L"pagemill.ListImporter", nullptr, CLSCTX_INPROC_SERVER), S_OK);
  VARIANT_BOOL flag = VARIANT_FALSE;
  LONG number = 0;
  EXPECT_EQ(made->get_Index(&flag), S_OK);
  EXPECT_EQ(flag, VARIANT_TRUE);
  EXPECT_EQ(made->put_Index(VARIANT_FALSE), S_OK);
  EXPECT_EQ(made->get_Index(&flag), S_OK);
  EXPECT_EQ(flag, VARIANT_FALSE);
  // A flag given as 5 reads back as VARIANT_TRUE (-1): the setter keeps the truth value and not
  // the number, so callers can compare with VARIANT_TRUE.
  EXPECT_EQ(made->put_AutoDelete(VARIANT_BOOL(5)), S_OK);
  EXPECT_EQ(made->get_AutoDelete(&flag), S_OK);
  EXPECT_EQ(flag, VARIANT_TRUE);
  EXPECT_EQ(made->get_AutonameCounter(&number), S_OK);
  EXPECT_EQ(number, 1);
  EXPECT_EQ(made->get_AutonameCounter(nullptr), E_INVALIDARG);
  CComPtr<IDispatch> object;
  // An object property that was not set answers E_POINTER, while a null handed in is E_INVALIDARG,
  // so a missing value can be told from a bad argument.
  EXPECT_EQ(made->get_Folder(&object), E_POINTER);
  EXPECT_EQ(made->get_Volume(&object), E_POINTER);
  EXPECT_EQ(made->put_Folder(nullptr), E_INVALIDARG);
  // A document is no folder.
  CComPtr<IHVDocument> doc = NewDocument(L"not a folder");
  EXPECT_EQ(made->put_Folder(CComQIPtr<IDispatch>(doc)), E_INVALIDARG);
  // The refused document must not have been kept: the folder still reads as unset.
  EXPECT_EQ(made->get_Folder(&object), E_POINTER);
  EXPECT_EQ(made->put_Volume(CComQIPtr<IDispatch>(doc)), E_INVALIDARG);
  EXPECT_EQ(made->put_Folder(Root()), S_OK);
  EXPECT_EQ(made->get_Folder(&object), S_OK);
  EXPECT_TRUE(object);
  // Without a volume the list is not read.
  ASSERT_NO_FATAL_FAILURE(WriteList("HALVORN IMPORT LIST\nDOCUMENT(x)\n"));
  // The path is set so that the empty string read back after Dispose shows that Dispose cleared
  // it.
  EXPECT_EQ(made->put_ListFile(CComBSTR((ListDir() / "list.lst").wstring().c_str())), S_OK);
  EXPECT_EQ(made->Dispose(), S_OK);
  CComBSTR listFile;
  EXPECT_EQ(made->get_ListFile(&listFile), S_OK);
  EXPECT_EQ(listFile.Length(), 0u);
}

// One row of the table below: the list's content, the volume prepared for it, and what Import and
// the error string must give. The content is a std::string so that it can hold NUL bytes, which
// the UTF-16 row needs.
struct BeforeCase {
  const char* name;
  std::string bytes;
  int volume;  // 0 the fixture's, 1 none set and none writable, 2 a read-only one set
  HRESULT result;
  std::wstring errors;  // at LogImport 2
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name in a failure, not a
// dump of the struct.
void PrintTo(const BeforeCase& c, std::ostream* os) { *os << c.name; }

class BeforeReading : public ListImporterTest, public ::testing::WithParamInterface<BeforeCase> {};

// Prepares the row's volume, writes the list, imports it and compares the result and the error
// string. The volume comes before WriteList because that step may replace importer_, and WriteList
// points whichever importer is there at the list.
TEST_P(BeforeReading, TheListIsTestedBeforeAnythingIsMade) {
  const BeforeCase& c = GetParam();
  ASSERT_EQ(importer_->put_LogImport(2), S_OK);
  if (c.volume == 2) {
    CComPtr<IHVVolume> archive = MakeVolume(L"Archive", true);
    ASSERT_EQ(importer_->put_Volume(CComQIPtr<IDispatch>(archive)), S_OK);
  }
  if (c.volume == 1) {
    // A second importer with no folder (so no repository) and no volume.
    CComObject<CListImporter>* object = nullptr;
    // CreateInstance returns an object without a reference; assigning it to importer_ takes the
    // first one and releases the fixture's importer. The LogImport level set above stays with the
    // released object, so this one runs at its default.
    ASSERT_EQ(CComObject<CListImporter>::CreateInstance(&object), S_OK);
    importer_ = object;
  }
  ASSERT_NO_FATAL_FAILURE(WriteList(c.bytes));
  EXPECT_EQ(Import(), c.result);
  EXPECT_EQ(Errors(), c.errors);
  // A refused list must leave the root folder empty. The row that succeeds is not held to this.
  if (FAILED(c.result) && c.volume != 1) {
    EXPECT_EQ(Entries(), std::vector<std::string>{});
  }
}

// The header has to start a line as plain bytes: a byte order mark before it, UTF-16 or a place
// inside a field block gives 6440, while comment lines before it and text after it are accepted.
// In the last row the two " [error=0]" lines stand for STARTLIST and ENDLIST, whose messages are
// empty. The UTF-16 row passes its length, 2 + 7 * 2 = 16, since a plain literal would end at its
// first NUL. The lambda turns row names into test names, so they must be unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, BeforeReading,
    ::testing::Values(
        BeforeCase{"no_header", "DOCUMENT(x)\nSTARTLIST\nENDLIST\n", 0, Result(6440),
                   L"Not an import list file. [error=0]\n"},
        BeforeCase{"a_header_after_a_byte_order_mark", "\xEF\xBB\xBFHALVORN IMPORT LIST\nSTARTLIST\nENDLIST\n", 0,
                   Result(6440), L"Not an import list file. [error=0]\n"},
        BeforeCase{"a_header_in_utf16", std::string("\xFF\xFEH\0A\0L\0V\0O\0R\0N\0", 16), 0, Result(6440),
                   L"Not an import list file. [error=0]\n"},
        BeforeCase{"a_header_only_inside_a_field_block", "STARTFIELDS\nHALVORN IMPORT LIST\nENDFIELDS\n", 0,
                   Result(6440), L"Not an import list file. [error=0]\n"},
        BeforeCase{"no_volume", "HALVORN IMPORT LIST\nSTARTLIST\nENDLIST\n", 1, Result(6568), L""},
        BeforeCase{"a_read_only_volume", "HALVORN IMPORT LIST\nSTARTLIST\nENDLIST\n", 2, Result(6567), L""},
        BeforeCase{"a_header_on_the_third_line_with_crlf",
                   "; made by hand\r\n; two lines\r\nHALVORN IMPORT LIST trailing\r\nSTARTLIST\r\nENDLIST\r\n", 0,
                   S_OK, L" [error=0]\n [error=0]\n"}),
    [](const auto& p) { return std::string(p.param.name); });

// The import and both reference scans open the list themselves, so a path that does not exist
// gives the same 6410 from all three.
TEST_F(ListImporterTest, AMissingListIsAnErrorOpeningFile) {
  ASSERT_EQ(importer_->put_ListFile(CComBSTR((ListDir() / "none.lst").wstring().c_str())), S_OK);
  EXPECT_EQ(Import(), Result(6410));
  VARIANT_BOOL all = VARIANT_TRUE;
  EXPECT_EQ(importer_->AllReferencedFilesExist(&all), Result(6410));
  CComVariant files;
  EXPECT_EQ(importer_->GetAllReferencedFiles(&files), Result(6410));
}

TEST_F(ListImporterTest, TheLogAndTheErrorStringAtEachLevel) {
  // A rename that fails: nothing at level 0, the log at 1, both at 2.
  const std::string list = "HALVORN IMPORT LIST\nRENAME(missing,new)\n";
  ASSERT_NO_FATAL_FAILURE(WriteList(list));
  ASSERT_EQ(Import(), S_OK);
  EXPECT_EQ(Log(), L"");
  EXPECT_EQ(Errors(), L"");
  ASSERT_EQ(importer_->put_LogImport(1), S_OK);
  ASSERT_EQ(Import(), S_OK);
  EXPECT_EQ(Log(), L"ListImport [RenameDoc] 'missing' not found in current folder. (error=9001)\n");
  EXPECT_EQ(Errors(), L"");
  ASSERT_EQ(importer_->put_LogImport(2), S_OK);
  // The second list repeats the failing rename and adds a document, so that lines with an error
  // and lines without one appear in the same strings.
  ASSERT_NO_FATAL_FAILURE(WriteList(list + "DOCUMENT(Named)\nSTARTLIST\nENDLIST\n"));
  ASSERT_EQ(Import(), S_OK);
  // Three imports failed to rename, yet the log has the line twice, from the imports at levels 1
  // and 2, and the error string has it once, from level 2. The log adds "(error=...)" to the
  // failure alone, while the error string ends its successful lines with "[error=0]" too.
  EXPECT_EQ(Log(),
            L"ListImport [RenameDoc] 'missing' not found in current folder. (error=9001)\n"
            L"ListImport [RenameDoc] 'missing' not found in current folder. (error=9001)\n"
            L"ListImport [DOCUMENTNAME] Named\nListImport [STARTLIST]\nListImport [ENDLIST]\n");
  EXPECT_EQ(Errors(), L"'missing' not found in current folder. [error=9001]\nNamed [error=0]\n [error=0]\n [error=0]\n");
  // Both strings grow from import to import; Dispose empties them.
  EXPECT_EQ(importer_->Dispose(), S_OK);
  EXPECT_EQ(Errors(), L"");
  EXPECT_EQ(Log(), L"");
}

// The files hold a single byte because the scan asks for names and existence and does not read
// pages.
TEST_F(ListImporterTest, TheReferencedFilesInTheListsOrder) {
  MakeFile("a.tif", "x");
  MakeFile("a.txt", "x");
  MakeFile("a.loc", "x");
  // This list packs the scan's rules together. Keywords match in either case; the rotation (90) in
  // the third column is no file; the line of bare commas adds nothing; quotes keep the comma in
  // "q,1.tif". The c.tif line stands outside a page block and is skipped, and of ELECTRONIC's
  // arguments just the first is a file.
  ASSERT_NO_FATAL_FAILURE(WriteList(
      "HALVORN IMPORT LIST\nstartlist\n; a comment\na.tif,a.txt,90,a.loc\nsub\\b.tif\n,,,\n\"q,1.tif\"\nEndList\n"
      "c.tif,never,read\nELECTRONIC(doc.pdf,Doc)\nBRIEFCASE(pkg.bin)\nSTARTLIST\n/abs/d.tif\nENDLIST\n"));
  std::wstring in = ListDir().wstring() + L"/";
  CComVariant files;
  ASSERT_EQ(importer_->GetAllReferencedFiles(&files), S_OK);
  // Relative names are resolved against the list's folder, with backslashes turned into slashes,
  // and /abs/d.tif stays as written. Order and missing files are kept: the scan reports what the
  // list names, not what is on the disk.
  EXPECT_EQ(Strings(files), (std::vector<std::wstring>{in + L"a.tif", in + L"a.txt", in + L"a.loc", in + L"sub/b.tif",
                                                       in + L"q,1.tif", in + L"doc.pdf", in + L"pkg.bin", L"/abs/d.tif"}));
  VARIANT_BOOL all = VARIANT_TRUE;
  ASSERT_EQ(importer_->AllReferencedFilesExist(&all), S_OK);
  EXPECT_EQ(all, VARIANT_FALSE);
  // The same three files that were made above, now without the missing ones, turn the answer to
  // true.
  ASSERT_NO_FATAL_FAILURE(WriteList("HALVORN IMPORT LIST\nSTARTLIST\na.tif,a.txt,0,a.loc\nENDLIST\n"));
  ASSERT_EQ(importer_->AllReferencedFilesExist(&all), S_OK);
  EXPECT_EQ(all, VARIANT_TRUE);
  // A list that names nothing.
  ASSERT_NO_FATAL_FAILURE(WriteList("HALVORN IMPORT LIST\nDOCUMENT(x)\n"));
  CComVariant none;
  ASSERT_EQ(importer_->GetAllReferencedFiles(&none), S_OK);
  EXPECT_EQ(Strings(none), std::vector<std::wstring>{});
  // An overlong line fails the scan rather than end it short.
  ASSERT_NO_FATAL_FAILURE(
      WriteList("HALVORN IMPORT LIST\nSTARTLIST\na.tif\n" + std::string(4001, 'x') + "\nmissing.tif\nENDLIST\n"));
  // The call must return an error here. Had the scan ended quietly at the 4001-character line, it
  // would have seen just a.tif, which exists, and answered true without reaching missing.tif.
  EXPECT_EQ(importer_->AllReferencedFilesExist(&all), Result(6440));
}

// An empty and an unknown volume name do not fail the import. A read-only volume named by a line
// does not stop it either, unlike one set through put_Volume beforehand, which BeforeReading
// expects to be refused with 6567.
TEST_F(ListImporterTest, VolumeLinesChooseTheVolume) {
  CComPtr<IHVVolume> archive = MakeVolume(L"Archive", true);
  MakeVolume(L"Second", false);
  ASSERT_NO_FATAL_FAILURE(
      WriteList("HALVORN IMPORT LIST\nVOLUME()\nVOLUME(Second)\nDOCUMENT(On second)\nSTARTLIST\nENDLIST\n"
                "VOLUME(Unknown)\nVOLUME(Archive)\nDOCUMENT(Still)\nSTARTLIST\nENDLIST\n"));
  EXPECT_EQ(Import(), S_OK) << Narrow(Errors());
  // The list's choice is written to the importer's own Volume property, so it is still there after
  // the import.
  CComPtr<IDispatch> chosen;
  ASSERT_EQ(importer_->get_Volume(&chosen), S_OK);
  CComBSTR name;
  ASSERT_EQ(CComQIPtr<IHVVolume>(chosen)->get_Name(&name), S_OK);
  // A read-only volume stays chosen; the documents after it still go.
  EXPECT_EQ(std::wstring(name), L"Archive");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"On second: pages=[]", "Still: pages=[]"}));
}

TEST_F(ListImporterTest, TextCutIntoPagesWithTheLocationsOfEachPage) {
  std::string text;
  // Ten lines at a break of 4 give pages of 4, 4 and 2 lines.
  for (int i = 1; i <= 10; ++i) text += "w" + std::to_string(i) + "\n";
  MakeFile("ten.txt", text);
  // Page one's rectangles, the end record, page two's.
  MakeFile("ten.loc", std::string("\x01\x00\x02\x00\x03\x00\x04\x00"
                                  "\xff\x00\xff\x00\xff\x00\xff\x00"
                                  "\x0a\x00\x14\x00\x1e\x00\x28\x00",
                                  24));
  ASSERT_EQ(importer_->put_ImportBreak(4), S_OK);
  // The second document has the same text with 2 in the rotation column, which turns its pages by
  // 180 degrees, and no location file.
  ASSERT_NO_FATAL_FAILURE(WriteList("HALVORN IMPORT LIST\nDOCUMENT(Cut)\nSTARTLIST\n,ten.txt,,ten.loc\nENDLIST\n"
                                    "DOCUMENT(After)\nSTARTLIST\n,ten.txt,2\nENDLIST\n"));
  EXPECT_EQ(Import(), S_OK) << Narrow(Errors());
  // After stands before Cut because entries come in name order, not in the list's. Line ends
  // written as \n are stored as \r\n.
  EXPECT_EQ(Entries(), (std::vector<std::string>{
                           "After: pages=[0/r180/t'w1\\r\\nw2\\r\\nw3\\r\\nw4\\r\\n' 0/r180/t'w5\\r\\nw6\\r\\nw7\\r\\nw8\\r\\n' "
                           "0/r180/t'w9\\r\\nw10\\r\\n']",
                           "Cut: pages=[0/t'w1\\r\\nw2\\r\\nw3\\r\\nw4\\r\\n'/w1,2,4,6 "
                           "0/t'w5\\r\\nw6\\r\\nw7\\r\\nw8\\r\\n'/w10,20,40,60 0/t'w9\\r\\nw10\\r\\n']"}));
}

// The page is kept without word locations and the import succeeds; the log line with 6410 is the
// sign that a file was missing.
TEST_F(ListImporterTest, AMissingLocationFileLeavesPlainText) {
  MakeFile("t.txt", "plain\n");
  ASSERT_EQ(importer_->put_LogImport(1), S_OK);
  ASSERT_NO_FATAL_FAILURE(WriteList("HALVORN IMPORT LIST\nDOCUMENT(Plain)\nSTARTLIST\n,t.txt,,gone.loc\nENDLIST\n"));
  EXPECT_EQ(Import(), S_OK) << Narrow(Errors());
  EXPECT_EQ(Entries(), std::vector<std::string>{"Plain: pages=[0/t'plain\\r\\n']"});
  std::wstring line = L"ListImport [ImportLocFile] Unable to open loc file: " + ListDir().wstring() +
                      L"/gone.loc (error=6410)\n";
  // The line is searched for, not compared with the whole log, so other lines may stand around it.
  EXPECT_NE(Log().find(line), std::wstring::npos) << Narrow(Log());
}

// A two-page TIFF whose second page has a compression no reader knows.
void MakeUnreadableSecondPage(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::vector<uint8_t> b = FileBytes(from);
  // A TIFF header takes 8 bytes, and "I" marks little-endian order, the one order the two readers
  // below understand. The assertions stop a file of another kind from being patched at wrong
  // offsets.
  ASSERT_GT(b.size(), 8u);
  ASSERT_EQ(b[0], 'I');
  auto u16 = [&](size_t at) { return size_t(b.at(at) | (b.at(at + 1) << 8)); };
  auto u32 = [&](size_t at) { return u16(at) | (u16(at + 2) << 16); };
  // The header's bytes 4 to 7 hold the offset of the first page's directory. A directory is a
  // 2-byte count, 12 bytes per entry and then the offset of the next directory, so with 10 entries
  // that offset lies 122 bytes in. Zero would mean that there is no second page.
  size_t ifd = u32(4);
  ifd = u32(ifd + 2 + 12 * u16(ifd));
  ASSERT_NE(ifd, 0u);
  for (size_t e = 0, n = u16(ifd); e < n; ++e) {
    size_t entry = ifd + 2 + 12 * e;
    // Tag 259 is the compression, and its 16-bit value lies in the entry itself, 8 bytes in. The
    // first page's directory is not touched, so that page stays readable.
    if (u16(entry) == 259) b[entry + 8] = 0x77, b[entry + 9] = 0x77;
  }
  std::ofstream(to, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// The first page can be read, but the line fails as a whole and the document Short must not remain
// with one page. Pages are counted from 1 in the message.
TEST_F(ListImporterTest, APageThatCannotBeReadFailsItsLine) {
  ASSERT_NO_FATAL_FAILURE(MakeTiff("two.tif", {301, 302}));
  ASSERT_NO_FATAL_FAILURE(MakeUnreadableSecondPage(ListDir() / "two.tif", ListDir() / "half.tif"));
  ASSERT_NO_FATAL_FAILURE(WriteList("HALVORN IMPORT LIST\nDOCUMENT(Short)\nSTARTLIST\nhalf.tif\nENDLIST\n"));
  EXPECT_EQ(Import(), Result(6441));
  EXPECT_EQ(Entries(), std::vector<std::string>{});
  std::wstring errors = Errors();
  EXPECT_NE(errors.find(L"Page 2 of '" + ListDir().wstring() + L"/half.tif' could not be read."), std::wstring::npos)
      << Narrow(errors);
}

TEST_F(ListImporterTest, AFieldWriteTheRepositoryRefusesAtTheEndFailsTheImport) {
  // Written at creation as 123459 (six characters fit), at the end of the
  // list as 1234510, which the field's width refuses.
  ASSERT_NO_FATAL_FAILURE(MakeTemplate(L"Invoice", {{L"Number", 6, L""}}));
  // With the counter at 9 the value has exactly six characters at creation and seven once the
  // counter reaches 10, so the refusal comes at the end, when the document already exists and has
  // to be removed again.
  ASSERT_EQ(importer_->put_AutonameCounter(9), S_OK);
  ASSERT_NO_FATAL_FAILURE(WriteList(
      "HALVORN IMPORT LIST\nSTARTFIELDS\nInvoice\n12345$C$\nENDFIELDS\nDOCUMENT(Refused)\nSTARTLIST\nENDLIST\n"));
  EXPECT_EQ(Import(), Result(6441));
  // The refusal's number reaches the error string although LogImport was not raised.
  EXPECT_EQ(Errors(), L"9020\n");
  EXPECT_EQ(Entries(), std::vector<std::string>{});
  // A document the list reuses stays when its end fails so.
  ASSERT_NO_FATAL_FAILURE(WriteList("HALVORN IMPORT LIST\nDOCUMENT(Kept)\nSTARTLIST\nENDLIST\nSTARTFIELDS\nInvoice\n"
                                    "12345$C$\nENDFIELDS\nOVERWRITE(1)\nSTARTLIST\nENDLIST\n"));
  // From 10 on the counter has at least two digits, so the value is too wide from the start. The
  // reused document keeps its new template with an empty field, which is what the entry below
  // shows.
  ASSERT_EQ(importer_->put_AutonameCounter(10), S_OK);
  EXPECT_EQ(Import(), Result(6441));
  EXPECT_EQ(Entries(), std::vector<std::string>{"Kept: pages=[] tmpl=Invoice{}"});
}

TEST_F(ListImporterTest, LongValuesAreCutToTheFieldsWidthOnlyWhenAsked) {
  ASSERT_NO_FATAL_FAILURE(MakeTemplate(L"Invoice", {{L"Number", 6, L""}, {L"Customer", 0, L"Nobody"}}));
  // Two values follow the template's name: seven digits for a field of six characters, and an
  // empty line, which leaves Customer at its default, Nobody.
  const std::string list =
      "HALVORN IMPORT LIST\nSTARTFIELDS\nInvoice\n1234567\n\nENDFIELDS\nDOCUMENT(Wide)\nSTARTLIST\nENDLIST\n";
  ASSERT_NO_FATAL_FAILURE(WriteList(list));
  EXPECT_EQ(Import(), Result(6441));
  EXPECT_EQ(Errors(), L"9020\n");
  // The same list is imported again with the switch on, and 1234567 becomes 123456. A single Wide
  // in the entries also shows that the failed attempt left no document behind.
  ASSERT_EQ(importer_->put_TruncateLongValues(VARIANT_TRUE), S_OK);
  EXPECT_EQ(Import(), S_OK) << Narrow(Errors());
  EXPECT_EQ(Entries(), std::vector<std::string>{"Wide: pages=[] tmpl=Invoice{123456|Nobody}"});
}

// INDEX( 0) turns indexing off despite the space. The bare INDEX and the two TEMPLATEDIALOG lines
// neither fail the import nor turn it on again.
TEST_F(ListImporterTest, SettingsLinesAndTokensTakenLiterally) {
  ASSERT_NO_FATAL_FAILURE(WriteList("HALVORN IMPORT LIST\nINDEX( 0)\nTEMPLATEDIALOG()\nTEMPLATEDIALOG(x)\nINDEX\n"
                                    "DOCUMENT(Scan $I$)\nSTARTLIST\nENDLIST\n"));
  EXPECT_EQ(Import(), S_OK) << Narrow(Errors());
  VARIANT_BOOL index = VARIANT_TRUE;
  ASSERT_EQ(importer_->get_Index(&index), S_OK);
  EXPECT_EQ(index, VARIANT_FALSE);
  std::vector<std::string> entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  // The document's own id.
  LONG id = 0;
  // The entry's last 10 characters are ": pages=[]"; without them it is the document's name, and a
  // backslash in front makes it a path. The id read from the document can then be compared with
  // the one that replaced $I$ in its name.
  CComPtr<IHVDocument> doc = DocumentAt(std::wstring(entries[0].begin(), entries[0].end() - 10).insert(0, L"\\").c_str());
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->get_ID(&id), S_OK);
  EXPECT_EQ(entries[0], "Scan " + std::to_string(id) + ": pages=[]");
  // With name parsing off, $C$ stays in the name as written and the counter is not used up: it
  // still reads 1 below.
  ASSERT_EQ(importer_->put_AutonameParseName(VARIANT_FALSE), S_OK);
  ASSERT_NO_FATAL_FAILURE(WriteList("HALVORN IMPORT LIST\nDOCUMENT(Literal $C$)\nSTARTLIST\nENDLIST\n"));
  EXPECT_EQ(Import(), S_OK) << Narrow(Errors());
  EXPECT_EQ(Entries().back(), "Scan " + std::to_string(id) + ": pages=[]");
  EXPECT_EQ(Entries().front(), "Literal $C$: pages=[]");
  LONG counter = 0;
  ASSERT_EQ(importer_->get_AutonameCounter(&counter), S_OK);
  EXPECT_EQ(counter, 1);
}

// A missing electronic file ends the import, unlike a missing briefcase package, after which the
// list goes on. The searched line stops at "error=" so that the test does not depend on the
// number.
TEST_F(ListImporterTest, AnElectronicFileThatCannotBeStoredFailsTheList) {
  ASSERT_EQ(importer_->put_LogImport(1), S_OK);
  ASSERT_NO_FATAL_FAILURE(WriteList("HALVORN IMPORT LIST\nELECTRONIC(gone.pdf)\nDOCUMENT(Never)\nSTARTLIST\nENDLIST\n"));
  EXPECT_EQ(Import(), Result(6441));
  std::wstring line = L"ListImport [Image file error] " + ListDir().wstring() + L"/gone.pdf (error=";
  EXPECT_NE(Log().find(line), std::wstring::npos) << Narrow(Log());
  EXPECT_EQ(Log().find(L"Never"), std::wstring::npos);
}

TEST_F(ListImporterTest, AutoDeleteRemovesOnlyTheListsOwnFiles) {
  ASSERT_NO_FATAL_FAILURE(MakeTiff("a.tif", {301}));
  MakeFile("a.txt", "text\n");
  // Eight bytes of 1 make four numbers of 0x0101, or 257, so the rectangle's far corner is 257 +
  // 257 = 514, as in the entry expected below.
  MakeFile("a.loc", std::string(8, '\x01'));
  std::filesystem::path outside = dir_ / "outside.tif";
  // The copies are taken before the import, which deletes a.tif. Both lie one level above the list
  // folder; the list reaches one by a relative path and the other by an absolute one.
  std::filesystem::copy_file(ListDir() / "a.tif", outside);
  std::filesystem::copy_file(ListDir() / "a.tif", dir_ / "elsewhere.tif");
  std::filesystem::create_directories(ListDir() / "list");
  ASSERT_EQ(importer_->put_AutoDelete(VARIANT_TRUE), S_OK);
  ASSERT_NO_FATAL_FAILURE(WriteList("HALVORN IMPORT LIST\nDOCUMENT(Deleting)\nSTARTLIST\na.tif,a.txt,0,a.loc\n"
                                    "..\\outside.tif\n" +
                                    (dir_ / "elsewhere.tif").string() + "\nENDLIST\n"));
  EXPECT_EQ(Import(), S_OK) << Narrow(Errors());
  // Three pages of width 301 show that the two outside files were imported, so their survival
  // below is a matter of where they lie and not of being skipped.
  EXPECT_EQ(Entries(), std::vector<std::string>{"Deleting: pages=[301/t'text\\r\\n'/w257,257,514,514 301 301]"});
  EXPECT_FALSE(std::filesystem::exists(ListDir() / "a.tif"));
  EXPECT_FALSE(std::filesystem::exists(ListDir() / "a.txt"));
  EXPECT_FALSE(std::filesystem::exists(ListDir() / "a.loc"));
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "elsewhere.tif"));
  // The list's empty companion folder goes after a successful import.
  EXPECT_FALSE(std::filesystem::exists(ListDir() / "list"));
}

TEST_F(ListImporterTest, TheCompanionFolderIsTheListFilesOwn) {
  // A list without an extension in a folder with a dot: no companion
  // folder, and the folder named like the part before that dot stays.
  std::filesystem::create_directories(ListDir() / "batch");
  std::filesystem::create_directories(ListDir() / "batch.d");
  ASSERT_EQ(importer_->put_AutoDelete(VARIANT_TRUE), S_OK);
  // Cutting "batch.d/list" at its last dot would give "batch". That folder is empty and could be
  // removed without an error, so its survival shows that the dot was looked for in the file's name
  // alone.
  ASSERT_NO_FATAL_FAILURE(WriteList("HALVORN IMPORT LIST\n", "batch.d/list"));
  EXPECT_EQ(Import(), S_OK);
  EXPECT_TRUE(std::filesystem::exists(ListDir() / "batch"));
}

// A package of a folder Top with a document Letter of one Group 4 page.
std::string LetterPackage() {
  // The width 321 is what the importing test finds again as "pages=[321]".
  std::vector<uint8_t> page = PageFile(321, 120, 1, 300, 28);
  repoclient::MemoryPackageSink sink;
  repoclient::BriefcasePackageWriter w(sink);
  w.BeginPart(4);
  w.WriteTemplates({});
  // Id 2 ties the parts together: the object row, the relation that puts Letter under Top, and the
  // page data written for objectId 2. Change them together, along with the kind 'B', which the row
  // and WriteDocument both give.
  w.WriteObjects({{1, "Top", 'A', 1, 0}, {2, "Letter", 'B', 2, 0}});
  w.WriteRelations(1, {{1, 2}});
  repoclient::BriefcaseDocument letter;
  letter.objectId = 2;
  repoclient::BriefcasePage first;
  first.image.assign(page.begin(), page.end());
  letter.pages = {first};
  w.WriteDocument(letter, 'B');
  w.EndBody();
  return sink.Bytes();
}

TEST_F(ListImporterTest, BriefcaseLinesImportTheirPackagesAndTheListGoesOn) {
  MakeFile("pkg.bin", LetterPackage());
  CComPtr<IHVFolder> target;
  ASSERT_EQ(target.CoCreateInstance(L"repoclient.Folder", nullptr, CLSCTX_INPROC_SERVER), S_OK);
  ASSERT_EQ(target->Create(CComBSTR(L"Target"), Root(), VARIANT_FALSE), S_OK) << ErrorDescription();
  // The package must land in the importer's folder, so this is set to Target, below the root,
  // where it can be told from both the root and the list's current folder.
  ASSERT_EQ(importer_->put_Folder(CComQIPtr<IDispatch>(target)), S_OK);
  // FOLDERS(Sub) stands before the second package on purpose: Sub is the current folder when
  // pkg.bin is read, yet Top appears beside Sub, and just the document After goes into it.
  ASSERT_NO_FATAL_FAILURE(WriteList("HALVORN IMPORT LIST\nBRIEFCASE(missing.bin)\nFOLDERS(Sub)\nBRIEFCASE(pkg.bin)\n"
                                    "DOCUMENT(After)\nSTARTLIST\nENDLIST\n"));
  EXPECT_EQ(Import(), S_OK);
  // The missing package is reported; the other goes to the importer's
  // folder (not the list's current one).
  EXPECT_EQ(Errors(), L"The briefcase failed to import properly. (6410)\n");
  std::vector<std::string> entries = Entries();
  EXPECT_EQ(entries, (std::vector<std::string>{"Target/", "  Sub/", "    After: pages=[]", "  Top/",
                                               "    Letter: pages=[321]"}));
}

}  // namespace
}  // namespace pagemill::test
