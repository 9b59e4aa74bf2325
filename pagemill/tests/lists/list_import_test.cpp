// Import lists end to end into the local engine: a table of lists (each
// keyword and section, quoting, entry lines, field blocks, folders,
// existing documents, electronic files, errors), each imported into a new
// repository whose entries are then compared one by one with what the list
// should have made; the import log's lines; the importer's properties and
// the reference scan.
#include <gtest/gtest.h>

#include <filesystem>

#include "list_importer_fixture.h"

namespace pagemill::test {
namespace {

// The sum is made unsigned and then cast, because the value lies above the range of a signed
// 32-bit number. Result(6441) is 0x80040000 + 0x1929 = 0x80041929, which is negative as an HRESULT
// and so a failure.
constexpr HRESULT Result(unsigned code) { return HRESULT(0x80040000u + code); }

// The files every list of the table may name, in the list folder.
class Lists : public ListImporterTest {
 protected:
  // Each rectangle in w.loc is four little-endian 16-bit numbers: left, top, width and height. The
  // first, 10, 20, 30, 40, is expected as w10,20,40,60, since right is 10 + 30 and bottom is 20 +
  // 40. A record of four 255s ends a page.
  void SetUp() override {
    // The base fixture goes first, because the repository that receives the templates and the list
    // folder that receives the files exist only after it. An ASSERT inside a helper leaves just
    // that helper, so the ASSERT_NO_FATAL_FAILURE wrappers are what stop the set-up when one
    // fails.
    ListImporterTest::SetUp();
    // Invoice has to stay the first template: a list that names an unknown template is expected to
    // get it. The default Nobody shows up in the entries whenever a list gives no second value.
    ASSERT_NO_FATAL_FAILURE(MakeTemplate(L"Invoice", {{L"Number", 6, L""}, {L"Customer", 0, L"Nobody"}}));
    ASSERT_NO_FATAL_FAILURE(MakeTemplate(L"Letter", {{L"Subject", 0, L""}}));
    // Page widths serve as page names in the expected entries, so each must stay unique: 301 and
    // 302 are the two pages of a.tif, 401 is c.tif and 501 is sub/p.tif.
    ASSERT_NO_FATAL_FAILURE(MakeTiff("a.tif", {301, 302}));
    ASSERT_NO_FATAL_FAILURE(MakeTiff("c.tif", {401}, 24));
    // The subfolder must exist before the next line writes an image into it.
    std::filesystem::create_directories(ListDir() / "sub");
    ASSERT_NO_FATAL_FAILURE(MakeTiff("sub/p.tif", {501}));
    // Bare line feeds on purpose: the expected page text has \r\n, so the table also checks that
    // the import converts them.
    MakeFile("t.txt", "alpha beta\ngamma\n");
    // The capital extension checks that a text file is recognised whatever the case of its
    // extension. When it stands in the image column, the failed image is logged and the text still
    // makes a page.
    MakeFile("notes.TXT", "note text\n");
    // Six bytes, which is the 6 at the end of the file= descriptions. Changing the content changes
    // those expected entries.
    MakeFile("doc.pdf", "%PDF-1");
    // The form feed splits this file into two pages. The byte \xe9 is not ASCII, so Narrow shows
    // it as a question mark: three?.
    MakeFile("crlf.txt", "one\r\ntwo\fthree\xe9");
    // Little-endian UTF-16 with its byte order mark: A, U+0401 and a line feed. The length is
    // given because the zero bytes would end a plain literal, and the literal is split so that the
    // A is not read as part of the hex escape before it. Expected as A?\r\n.
    MakeFile("le.txt", std::string("\xff\xfe" "A\0" "\x01\x04" "\n\0", 8));
    // The same in big-endian order, holding the single letter B.
    MakeFile("be.txt", std::string("\xfe\xff" "\0B", 4));
    // Two pages of word rectangles: one word, the end record, two words.
    MakeFile("w.loc", std::string("\x0a\x00\x14\x00\x1e\x00\x28\x00"
                                  "\xff\x00\xff\x00\xff\x00\xff\x00"
                                  "\x01\x00\x02\x00\x03\x00\x04\x00"
                                  "\x05\x00\x06\x00\x07\x00\x08\x00",
                                  32));
  }
};

// One row of the table. The list runs against a new repository and the fixture's files, so no row
// depends on another.
struct ListCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  // Settings last from one list to the next. After OVERWRITE(1) the unnamed lists add their pages
  // to Contract, and since "OVERWRITE( 0)" does not switch this off, c.tif is added too, giving
  // 301 302 501 401. Only OVERWRITE(0) ends it, so Fresh is a document of its own.
  std::string list;  // after the header line
  // A failed import gives Result(6441) whatever the cause; the cause itself is found in the log
  // line.
  HRESULT result;
  // The whole repository as Entries() describes it, so an entry too many fails as well. Names are
  // sorted by character code at each level, capitals first, which puts doc after Name. Folders end
  // in a slash and their contents are indented by two blanks.
  std::vector<std::string> entries;
  // Empty means that the log is not checked. LISTDIR stands for the list folder, whose path is
  // known only when the test runs.
  std::string logged = "";  // a line the import log must hold
};

// GoogleTest finds this by the namespace of ListCase; without it a failure would print the raw
// bytes of the structure.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds the parameter to a fixture that already derives from the test base;
// TestWithParam would bring in a second one.
class ListTable : public Lists, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ListTable, MakesTheEntriesTheListSays) {
  const ListCase& c = GetParam();
  // Logging is switched on before the import so that the lines checked below are written.
  ASSERT_EQ(importer_->put_LogImport(1), S_OK);
  ASSERT_NO_FATAL_FAILURE(WriteList("HALVORN IMPORT LIST\n" + c.list));
  EXPECT_EQ(Import(), c.result) << Narrow(Errors());
  // Compared after a failure too, because the table also fixes what a failed import keeps and what
  // it removes.
  EXPECT_EQ(Entries(), c.entries);
  if (!c.logged.empty()) {
    std::string logged = c.logged;
    // Only the first LISTDIR is replaced; the 7 is the length of that word.
    if (size_t at = logged.find("LISTDIR"); at != std::string::npos) logged.replace(at, 7, ListDir().string());
    // The added line feed ties the expected text to the end of a log line, while anything may
    // stand before it.
    EXPECT_NE(Log().find(std::wstring(logged.begin(), logged.end()) + L"\n"), std::wstring::npos) << Narrow(Log());
  }
}

// Tokens are counted across a whole list. In name_tokens_in_names_and_values the first field value
// takes 1, the name then takes 2 and becomes Scan 2, and the second document's value takes 3. Its
// name, Cost $5, is no valid pattern and is kept as written. When an import fails, documents
// finished earlier stay, and so does an existing document that was being overwritten, while a new
// one that was being filled goes. A list that merely lacks its ENDLIST is the exception: it fails,
// but its pages are kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListTable,
    ::testing::Values(
        ListCase{"the_example_list",
                 "; two invoices\nINDEX(1)\nSTARTFIELDS\nInvoice\n4711\nMain Street Hardware\nENDFIELDS\n"
                 "DOCUMENT(Invoice 4711)\nSTARTLIST\na.tif,t.txt,0,w.loc\nENDLIST\nELECTRONIC(doc.pdf,Mail 4711,pdf)\n",
                 S_OK,
                 {"Invoice 4711: pages=[301/t'alpha beta\\r\\ngamma\\r\\n'/w10,20,40,60 302] "
                  "tmpl=Invoice{4711|Main Street Hardware}",
                  "Mail 4711: pages=[] tmpl=Invoice{4711|Main Street Hardware} file=pdf,application/pdf,6"}},
        ListCase{"lists_without_a_name_take_the_list_file_name",
                 "STARTLIST\nsub\\p.tif\nENDLIST\nSTARTLIST\n.\\sub\\p.tif\nENDLIST\n", S_OK,
                 {"list.lst: pages=[501]", "list.lst (2): pages=[501]"}},
        ListCase{"quoted_names_and_rotations",
                 "DOCUMENT(Turned)\nSTARTLIST\n\"a.tif\",,1\nc.tif,,270\nsub/p.tif,,45\nENDLIST\n", S_OK,
                 {"Turned: pages=[301/r90 302/r90 401/r270 501]"}},
        ListCase{"text_files_on_new_pages",
                 "DOCUMENT(Notes)\nSTARTLIST\nnotes.TXT\n,t.txt\nnotes.TXT,180\nENDLIST\n", S_OK,
                 {"Notes: pages=[0/t'note text\\r\\n' 0/t'alpha beta\\r\\ngamma\\r\\n' 0/r180/t'note text\\r\\n']"},
                 "ListImport [Image file error] " + std::string("LISTDIR") + "/notes.TXT (error=6604)"},
        ListCase{"text_files_by_their_byte_order_marks",
                 "DOCUMENT(Texts)\nSTARTLIST\n,crlf.txt\n,le.txt\n,be.txt\nENDLIST\n", S_OK,
                 // A form feed starts a page; UTF-16 characters stay whole.
                 {"Texts: pages=[0/t'one\\r\\ntwo' 0/t'three?' 0/t'A?\\r\\n' 0/t'B']"}},
        ListCase{"a_missing_image_fails_and_the_document_goes",
                 "DOCUMENT(Done)\nSTARTLIST\na.tif\nENDLIST\nDOCUMENT(Gone)\nSTARTLIST\na.tif\nmissing.tif,t.txt\n"
                 "ENDLIST\n",
                 Result(6441), {"Done: pages=[301 302]"}, "ListImport [Exiting] Importing Failed (error=5)"},
        ListCase{"a_missing_text_file_is_logged_and_the_line_succeeds",
                 "DOCUMENT(Kept)\nSTARTLIST\na.tif,missing.txt\nENDLIST\n", S_OK, {"Kept: pages=[301 302]"}},
        ListCase{"folders_are_entered_made_and_left",
                 "FOLDERS(A)\nFOLDERS(B)\nDOCUMENT(in B)\nSTARTLIST\nsub/p.tif\nENDLIST\nFOLDERS()\n"
                 "DOCUMENT(in A)\nSTARTLIST\nsub/p.tif\nENDLIST\nFOLDERS()\nFOLDERS()\nFOLDERS(A)\n"
                 "DOCUMENT(in A too)\nSTARTLIST\nsub/p.tif\nENDLIST\n",
                 S_OK, {"A/", "  B/", "    in B: pages=[501]", "  in A: pages=[501]", "  in A too: pages=[501]"}},
        ListCase{"a_second_startlist_fails_the_import",
                 "DOCUMENT(Open)\nSTARTLIST\na.tif\nSTARTLIST\nENDLIST\n", Result(6441), {},
                 "ListImport [Exiting] Importing Failed (error=1)"},
        ListCase{"settings_lines_inside_a_list_fail_the_import",
                 "DOCUMENT(Open)\nSTARTLIST\na.tif\nFOLDERS(X)\nENDLIST\n", Result(6441), {}},
        ListCase{"a_field_block_inside_a_list_fails_the_import",
                 "DOCUMENT(Half)\nSTARTLIST\na.tif\nSTARTFIELDS\nLetter\nhello\nENDFIELDS\nsub/p.tif\nENDLIST\n",
                 Result(6441), {}},
        ListCase{"a_volume_line_inside_a_list_fails_the_import",
                 "DOCUMENT(Half)\nSTARTLIST\na.tif\nVOLUME(Main)\nsub/p.tif\nENDLIST\n", Result(6441), {}},
        ListCase{"comment_lines_inside_a_list_are_skipped",
                 "DOCUMENT(Commented)\nSTARTLIST\n; the scans\na.tif\nENDLIST\n", S_OK,
                 {"Commented: pages=[301 302]"}},
        ListCase{"a_list_without_endlist_keeps_its_pages",
                 "STARTFIELDS\nLetter\nhello\nENDFIELDS\nDOCUMENT(Unended)\nSTARTLIST\na.tif\n", Result(6441),
                 {"Unended: pages=[301 302] tmpl=Letter{hello}"}},
        ListCase{"keywords_are_case_sensitive",
                 "startlist\na.tif\nendlist\nDOCUMENTS(Prefix)\nSTARTLIST2\nsub/p.tif\nENDLIST\n", S_OK,
                 {"Prefix: pages=[501]"}},
        ListCase{"batch_documents_get_no_field_values",
                 "STARTFIELDS\nLetter\nhello\nENDFIELDS\nBATCH(Batch)\nSTARTLIST\nsub/p.tif\nENDLIST\n"
                 "DOCUMENT(Single)\nSTARTLIST\nsub/p.tif\nENDLIST\n",
                 S_OK, {"Batch: pages=[501]", "Single: pages=[501]"}},
        ListCase{"field_blocks_with_too_few_and_too_many_values",
                 "STARTFIELDS\nInvoice\n; a comment is no value\n12\nENDFIELDS\nDOCUMENT(Few)\nSTARTLIST\nENDLIST\n"
                 "STARTFIELDS\nLetter\none\ntwo\nDOCUMENT(Many)\nENDFIELDS\nSTARTLIST\nENDLIST\n",
                 S_OK, {"Few: pages=[] tmpl=Invoice{12|Nobody}", "Many: pages=[] tmpl=Letter{one}"}},
        ListCase{"an_unknown_template_takes_the_first_one",
                 "STARTFIELDS\nNo Such Template\nvalue\nENDFIELDS\nDOCUMENT(First)\nSTARTLIST\nENDLIST\n", S_OK,
                 {"First: pages=[] tmpl=Invoice{value|Nobody}"}},
        ListCase{"an_empty_template_line_reads_the_block_as_lines",
                 "STARTFIELDS\n\nDOCUMENT(Plain)\nENDFIELDS\nSTARTLIST\nENDLIST\n", S_OK, {"Plain: pages=[]"}},
        ListCase{"name_tokens_in_names_and_values",
                 "STARTFIELDS\nLetter\nNo. $C,3$ costs $$5\nENDFIELDS\nDOCUMENT(Scan $C$)\nSTARTLIST\na.tif\nENDLIST\n"
                 "DOCUMENT(Cost $5)\nSTARTLIST\na.tif\nENDLIST\n",
                 S_OK,
                 // The values are written before the name is expanded.
                 {"Cost $5: pages=[301 302] tmpl=Letter{No.   3 costs $5}",
                  "Scan 2: pages=[301 302] tmpl=Letter{No.   1 costs $5}"}},
        ListCase{"overwrite_adds_pages_to_the_document_of_that_name",
                 "DOCUMENT(Contract)\nSTARTLIST\na.tif\nENDLIST\nOVERWRITE(1)\nSTARTLIST\nsub/p.tif\nENDLIST\n"
                 "OVERWRITE( 0)\nSTARTLIST\nc.tif\nENDLIST\nOVERWRITE(0)\nDOCUMENT(Fresh)\nSTARTLIST\nc.tif\n"
                 "ENDLIST\n",
                 S_OK, {"Contract: pages=[301 302 501 401]", "Fresh: pages=[401]"}},
        ListCase{"a_failure_keeps_an_overwritten_document",
                 "DOCUMENT(Contract)\nSTARTLIST\na.tif\nENDLIST\nOVERWRITE(1)\nSTARTLIST\nmissing.tif\nENDLIST\n",
                 Result(6441), {"Contract: pages=[301 302]"}},
        ListCase{"version_makes_the_next_version_with_the_old_fields",
                 "STARTFIELDS\nLetter\nfirst\nENDFIELDS\nDOCUMENT(Contract)\nSTARTLIST\na.tif\nENDLIST\n"
                 "STARTFIELDS\nInvoice\n99\nENDFIELDS\nVERSION(1)\nSTARTLIST\nsub/p.tif\nENDLIST\nSTARTLIST\nc.tif\n"
                 "ENDLIST\n",
                 S_OK,
                 // The second version's name is the current name for the third.
                 {"Contract: pages=[301 302] tmpl=Letter{first} v=1", "Contract (2): pages=[501] tmpl=Letter{first} v=2",
                  "Contract (2) (2): pages=[401] tmpl=Letter{first} v=3"}},
        ListCase{"version_without_a_document_of_that_name_makes_a_first_one",
                 "VERSION(1)\nDOCUMENT(First)\nSTARTLIST\nsub/p.tif\nENDLIST\nVERSION(x)\nSTARTLIST\nENDLIST\n", S_OK,
                 {"First: pages=[501]", "First (2): pages=[]"}},
        ListCase{"rename_lines",
                 "DOCUMENT(Report 1)\nSTARTLIST\nsub/p.tif\nENDLIST\nRENAME( Report 1 , Report 2 )\n"
                 "RENAME(missing,new)\nRENAME(Report 2,Report 2)\n",
                 S_OK, {"Report 2: pages=[501]"},
                 "ListImport [RenameDoc] 'missing' not found in current folder. (error=9001)"},
        ListCase{"a_rename_without_a_new_name_is_refused_and_reading_goes_on",
                 "RENAME(a,)\nDOCUMENT(After)\nSTARTLIST\nsub/p.tif\nENDLIST\n", S_OK, {"After: pages=[501]"}},
        ListCase{"electronic_files_with_their_defaults",
                 "ELECTRONIC(doc.pdf)\nELECTRONIC( doc.pdf , Contract 7 , PDF , application/x-given )\n"
                 "ELECTRONIC(doc.pdf,Name,,text/plain)\n",
                 S_OK,
                 {"Contract 7: pages=[] file=PDF,application/x-given,6",
                  "Name: pages=[] file=text/plain,application/octet-stream,6", "doc: pages=[] file=pdf,application/pdf,6"}},
        ListCase{"a_list_after_an_electronic_line_adds_its_pages",
                 "ELECTRONIC(doc.pdf,Mixed)\nSTARTLIST\nsub/p.tif\nENDLIST\n", S_OK,
                 {"Mixed: pages=[501] file=pdf,application/pdf,6"}},
        ListCase{"an_electronic_line_without_arguments_fails", "ELECTRONIC()\n", Result(6441), {}},
        ListCase{"a_document_the_repository_refuses_fails_the_import",
                 "DOCUMENT(bad\\name)\nSTARTLIST\nENDLIST\n", Result(6441), {},
                 "ListImport [ILNewDocument] HVDocumentCreateElectronicDoc (error=9019)"},
        ListCase{"an_overlong_line_fails_the_import",
                 "DOCUMENT(Long)\nSTARTLIST\na.tif\n" + std::string(4001, 'x') + "\nsub/p.tif\nENDLIST\n",
                 Result(6441), {}},
        ListCase{"a_line_of_exactly_4000_characters_is_read_whole",
                 "DOCUMENT(" + std::string(3990, 'n') + ")\nDOCUMENT(Whole)\nSTARTLIST\nsub/p.tif\nENDLIST\n", S_OK,
                 {"Whole: pages=[501]"}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace pagemill::test
