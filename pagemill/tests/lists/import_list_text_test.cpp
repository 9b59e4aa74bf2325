// The import list as text: classification, line reading and its limit,
// the header test, keyword arguments, fields with quotes, paths, and the
// name tokens with the regional date and time forms.
#include <gtest/gtest.h>

#include "comdef.h"
#include "import_list.h"

namespace pagemill {
namespace {

// A keyword counts only in column one and in capitals, and for most of them only the beginning of
// the line matters, so STARTLIST2 and DOCUMENTS(x) still match. STARTFIELDS and the header are
// stricter: they must fill the line up to its line feed, so a trailing space or a missing line
// feed gives kLineOther.
TEST(ListLines, EachKeywordIsClassifiedByItsBeginning) {
  const struct {
    const wchar_t* line;
    int kind;
  } cases[] = {
      {L"STARTFIELDS\n", kLineStartFields}, {L"STARTFIELDS \n", kLineOther},  {L"STARTFIELDS", kLineOther},
      {L"STARTLIST\n", kLineStartList},     {L"STARTLIST2\n", kLineStartList}, {L"startlist\n", kLineOther},
      {L" STARTLIST\n", kLineOther},        {L"ENDLIST x\n", kLineEndList},    {L"DOCUMENTS(x)\n", kLineDocument},
      {L"ELECTRONIC(a)\n", kLineElectronic}, {L"BATCH(b)\n", kLineBatch},      {L"FOLDERS()\n", kLineFolders},
      {L"VOLUME(v)\n", kLineVolume},         {L"INDEX(1)\n", kLineIndex},      {L"OVERWRITE(1)\n", kLineExisting},
      {L"VERSION(0)\n", kLineExisting},      {L"TEMPLATEDIALOG(1)\n", kLineTemplateDialog},
      {L"BRIEFCASE(p)\n", kLineBriefcase},   {L"RENAME(a,b)\n", kLineRename},  {L";STARTLIST\n", kLineComment},
      {L"HALVORN IMPORT LIST\n", kLineHeader}, {L"HALVORN IMPORT LIST x\n", kLineOther},
      {L"a.tif,a.txt\n", kLineOther},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyListLine(c.line), c.kind) << std::wstring(c.line).c_str();
}

// Drains the reader until kEnd. A line over the limit leaves one placeholder in the result, so the
// count and order of the entries still match the lines of the text.
std::vector<std::wstring> AllLines(ListLineReader& reader, std::vector<int>* overlong = nullptr) {
  std::vector<std::wstring> out;
  std::wstring line;
  for (;;) {
    ListLineReader::Read r = reader.Next(&line);
    if (r == ListLineReader::Read::kEnd) break;
    if (r == ListLineReader::Read::kOverlong) {
      // The number is taken straight after Next, before another read moves it on, and so belongs
      // to the line just reported.
      if (overlong) overlong->push_back(reader.LineNumber());
      out.push_back(L"<overlong>");
    } else {
      out.push_back(line);
    }
  }
  return out;
}

TEST(ListLines, LinesKeepTheirLineFeedAndCrLfCountsAsOne) {
  // Only a carriage return directly before a line feed is dropped; the lone one in b\rc stays.
  // Bytes above 127 become the characters of the same value, and the last line, which has no line
  // feed, is returned without one.
  ListLineReader reader("a\r\nb\rc\n\n\xe9\xff last");
  EXPECT_EQ(AllLines(reader), (std::vector<std::wstring>{L"a\n", L"b\rc\n", L"\n", L"\xe9\xff last"}));
  EXPECT_TRUE(reader.AtEnd());
  // Rewinding must also undo the end state, hence the check of AtEnd after one more read.
  reader.Rewind();
  std::wstring line;
  ASSERT_EQ(reader.Next(&line), ListLineReader::Read::kLine);
  EXPECT_EQ(line, L"a\n");
  EXPECT_FALSE(reader.AtEnd());
}

TEST(ListLines, ALineOverTheLimitIsReportedWholeAndNotCutIntoLines) {
  // The limit counts the characters before the line feed: 4000 pass, 4001 do not, even on a last
  // line without a line feed.
  std::string text = std::string(4000, 'a') + "\n" + std::string(5000, 'b') + "\r\nnext\n" + std::string(4001, 'c');
  ListLineReader reader(text);
  std::vector<int> overlong;
  std::vector<std::wstring> lines = AllLines(reader, &overlong);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], std::wstring(4000, L'a') + L"\n");
  EXPECT_EQ(lines[1], L"<overlong>");
  EXPECT_EQ(lines[2], L"next\n");
  EXPECT_EQ(lines[3], L"<overlong>");
  EXPECT_EQ(overlong, (std::vector<int>{2, 4}));
}

// The header may come late: comments, other lines, overlong ones and whole field blocks before it
// are passed over, but a header inside a field block does not count. "STARTFIELDS " with a space
// opens no block, so the header after it is found. Text after the header words is allowed here,
// unlike in the classification, while a byte order mark before them is not.
TEST(ListLines, TheHeaderTest) {
  const struct {
    // Held as a std::string because one case contains zero bytes, which its explicit length of 8
    // keeps.
    std::string text;
    bool list;
  } cases[] = {
      {"HALVORN IMPORT LIST\r\nSTARTLIST\n", true},
      {"; one\n; two\nHALVORN IMPORT LIST\n", true},
      {"HALVORN IMPORT LIST with more", true},
      {"\xEF\xBB\xBFHALVORN IMPORT LIST\n", false},
      {std::string("\xFF\xFEH\0A\0L\0", 8), false},
      {"STARTFIELDS\nHALVORN IMPORT LIST\nENDFIELDS\n", false},
      {"STARTFIELDS\nx\nENDFIELDS\nHALVORN IMPORT LIST\n", true},
      {"STARTFIELDS \nHALVORN IMPORT LIST\n", true},
      {std::string(5000, 'x') + "\nHALVORN IMPORT LIST\n", true},
      {"", false},
  };
  for (const auto& c : cases) {
    ListLineReader reader(c.text);
    EXPECT_EQ(IsImportList(reader), c.list) << c.text.substr(0, 60);
    std::wstring line;
    // Rewound to the start.
    if (!c.text.empty()) {
      // Only the case that starts with 5000 x's is longer than 4001 bytes, so there the first line
      // must come back as overlong.
      EXPECT_EQ(reader.Next(&line), c.text.size() > 4001 ? ListLineReader::Read::kOverlong : ListLineReader::Read::kLine);
    }
  }
}

// Taking the last closing parenthesis lets an argument hold its own pairs, as in a,(b). Without a
// closing one the rest of the line is taken, line feed included; without an opening one the
// argument is empty.
TEST(ListArguments, TheTextBetweenTheFirstAndTheLastParenthesis) {
  const struct {
    const wchar_t* line;
    const wchar_t* argument;
  } cases[] = {
      {L"VOLUME(Main)\n", L"Main"}, {L"RENAME(a,(b))\n", L"a,(b)"}, {L"VOLUME\n", L""},
      {L"DOCUMENT(open\n", L"open\n"}, {L"DOCUMENT()\n", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractParenthesized(c.line), c.argument) << c.line;
}

// Two quotes inside a quoted field stand for one: "say ""hi""" gives say "hi". A quote that is not
// closed is an ordinary character, so "lone,b splits at its comma. Bare fields keep their blanks
// and end at a comma, a closing parenthesis or the line feed.
TEST(ListArguments, FieldsBareAndQuoted) {
  const struct {
    const wchar_t* text;
    std::vector<std::wstring> fields;
  } cases[] = {
      {L"a,b", {L"a", L"b"}},
      {L"a,,b", {L"a", L"", L"b"}},
      {L"\"x, y\",z", {L"x, y", L"z"}},
      {L"\"say \"\"hi\"\"\"", {L"say \"hi\""}},
      {L"\"a\"\"\",x", {L"a\"", L"x"}},
      {L"\"a\"\"\"\"b\"", {L"a\"\"b"}},
      {L"\"\"", {L""}},
      {L",b", {L"", L"b"}},
      {L"a)", {L"a"}},
      {L"a.tif,a.txt,90,a.loc\n", {L"a.tif", L"a.txt", L"90", L"a.loc"}},
      {L"\"lone,b", {L"\"lone", L"b"}},
      {L" a , b ", {L" a ", L" b "}},
  };
  for (const auto& c : cases) {
    std::vector<std::wstring> got;
    int32_t at = 0;
    // The field is read before the question whether more follow, so even an empty text yields one
    // field. The position must be handed on unchanged between the two calls.
    do {
      got.push_back(NextListField(c.text, &at));
    } while (MoreListFields(c.text, at));
    EXPECT_EQ(got, c.fields) << c.text;
  }
  // A position past the end is refused.
  int32_t at = 5;
  EXPECT_THROW(NextListField(L"abc", &at), _com_error);
  at = -1;
  EXPECT_THROW(NextListField(L"abc", &at), _com_error);
}

// Backslashes become slashes and the parts . and .. are folded: ../../p1.tif under /in/lists
// climbs two folders to /p1.tif. A leading slash or a drive letter makes the path absolute and the
// base is ignored. The name .hidden is no dot part.
TEST(ListPaths, RelativeNamesAreTakenUnderTheListsFolder) {
  const struct {
    const wchar_t* base;
    const wchar_t* path;
    const wchar_t* resolved;
  } cases[] = {
      {L"/in/lists", L"scan.tif", L"/in/lists/scan.tif"},
      {L"/in/lists", L".\\img\\p1.tif", L"/in/lists/img/p1.tif"},
      {L"/in/lists", L"..\\img\\p1.tif", L"/in/img/p1.tif"},
      {L"/in/lists", L"../../p1.tif", L"/p1.tif"},
      // A folder part not beginning with a dot is under the list's folder
      // too (it named a file of the working folder before).
      {L"/in/lists", L"img\\p1.tif", L"/in/lists/img/p1.tif"},
      {L"/in/lists", L"/abs/p1.tif", L"/abs/p1.tif"},
      {L"/in/lists", L"C:\\in\\p1.tif", L"C:/in/p1.tif"},
      {L"", L"img\\p1.tif", L"img/p1.tif"},
      {L"/in/lists", L".hidden", L"/in/lists/.hidden"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveListPath(c.base, c.path), c.resolved) << c.path;
  EXPECT_EQ(ListFolderOf(L"/in/batch.lst"), L"/in");
  EXPECT_EQ(ListFolderOf(L"batch.lst"), L"");
  EXPECT_EQ(FileTitleOf(L"C:\\in\\Report.DOC"), L"Report");
  EXPECT_EQ(LowerExtensionOf(L"C:\\in\\Report.DOC"), L"doc");
  // The dot belongs to the folder in.d and must not be taken for the start of an extension.
  EXPECT_EQ(LowerExtensionOf(L"/in.d/noext"), L"");
}

// The folder itself is not inside itself, /in/listsx shares only its first letters, and .. is
// folded before the comparison, so /in/lists/../a.tif is outside.
TEST(ListPaths, InsideAFolder) {
  const struct {
    const wchar_t* path;
    bool inside;
  } cases[] = {
      {L"/in/lists/a.tif", true}, {L"/in/lists/sub/a.tif", true},   {L"/in/lists", false},
      {L"/in/listsx/a.tif", false}, {L"/in/lists/../a.tif", false}, {L"/in/a.tif", false},
      {L"/in/lists/..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PathIsInside(c.path, L"/in/lists"), c.inside) << c.path;
  // An empty folder contains nothing, rather than being a beginning that every path shares.
  EXPECT_FALSE(PathIsInside(L"/a.tif", L""));
}

// The day of the week and the milliseconds stay zero, so the expected texts must not depend on
// them.
SYSTEMTIME At(int year, int month, int day, int hour, int minute, int second) {
  SYSTEMTIME t{};
  t.wYear = WORD(year), t.wMonth = WORD(month), t.wDay = WORD(day);
  t.wHour = WORD(hour), t.wMinute = WORD(minute), t.wSecond = WORD(second);
  return t;
}

TEST(ListTokens, DatesAndTimesInTheRegionalForms) {
  const struct {
    const wchar_t* pattern;
    SYSTEMTIME t;
    const wchar_t* text;
  } dates[] = {
      {L"dd.MM.yyyy", At(2007, 3, 5, 0, 0, 0), L"05.03.2007"}, {L"M/d/yy", At(2007, 3, 5, 0, 0, 0), L"3/5/07"},
      {L"M/D/YY", At(1999, 12, 31, 0, 0, 0), L"12/31/99"},      {L"y-M", At(2007, 3, 5, 0, 0, 0), L"073"},
      {L"d 'de' M y", At(2007, 3, 5, 0, 0, 0), L"5 5E 3 07"},
  };
  for (const auto& c : dates) {
    IntlSettings intl;
    intl.shortDate = c.pattern;
    EXPECT_EQ(ShortDateText(c.t, intl), c.text) << c.pattern;
  }
  // With time24 off, hour 13 becomes 1 while 0 and 12 stay as they are. The leading zero concerns
  // the hour alone; minutes and seconds have two digits in each case.
  const struct {
    int time24, leadingZero;
    SYSTEMTIME t;
    const wchar_t* text;
  } times[] = {
      {0, 0, At(2007, 1, 1, 0, 15, 9), L"0:15:09 AM"},
      {0, 0, At(2007, 1, 1, 13, 5, 0), L"1:05:00 PM"},
      {0, 0, At(2007, 1, 1, 12, 0, 0), L"12:00:00 PM"},
      {1, 0, At(2007, 1, 1, 9, 5, 0), L"9:05:00 PM"},
      {1, 1, At(2007, 1, 1, 9, 5, 0), L"09:05:00 PM"},
  };
  for (const auto& c : times) {
    IntlSettings intl;
    intl.time24 = c.time24;
    intl.leadingZero = c.leadingZero;
    EXPECT_EQ(ShortTimeText(c.t, intl), c.text) << c.text;
  }
}

// Tokens go by their first letter in either case, so $Count$ and $c$ both use the counter. For
// $C,5$ with counter 7 and length 3, the number is first filled with zeros to 007, then with
// blanks to the width of 5.
TEST(ListTokens, NameTokens) {
  const struct {
    const wchar_t* pattern;
    int32_t counter, length;
    bool parse, withDocument;
    const wchar_t* text;  // null: invalid
    // Each counter token advances the counter by one. With parse off, or when the pattern is
    // invalid, it keeps its value.
    int32_t counterAfter;
  } cases[] = {
      {L"Batch $C$", 7, 3, true, false, L"Batch 007", 8},
      {L"Batch $C,5$", 7, 3, true, false, L"Batch   007", 8},
      {L"Batch $Count$ $c$", 1, 1, true, false, L"Batch 1 2", 3},
      {L"Batch $C$", 7, 3, false, false, L"Batch $C$", 7},
      {L"$I,6$", 1, 1, true, true, L"000123", 1},
      {L"$I,6$", 1, 1, true, false, L"$Id$", 1},
      {L"$N$/$U,6$", 1, 1, true, true, L"Scan/  anna", 1},
      {L"$N$/$U$", 1, 1, true, false, L"$Name$/$user$", 1},
      {L"$D$ $T$", 1, 1, true, false, L"3/5/07 1:05:00 PM", 1},
      {L"Cost $$5", 1, 1, true, false, L"Cost $5", 1},
      {L"Cost $5", 1, 1, true, false, nullptr, 1},
      {L"$X$", 1, 1, true, false, nullptr, 1},
      {L"$C,5", 1, 1, true, false, nullptr, 1},
      {L"$C,$x", 1, 1, true, false, L"1x", 2},
      {L"$C,12$", -5, 3, true, false, L"         0-5", -4},
  };
  for (const auto& c : cases) {
    int32_t counter = c.counter;
    NameTokenContext context;
    context.parse = c.parse;
    context.counter = &counter;
    context.counterLength = c.length;
    context.now = [] { return At(2007, 3, 5, 13, 5, 0); };
    context.intl = [] { return IntlSettings{}; };
    if (c.withDocument) {
      // The comma operator stores the value and then returns true, which tells the expansion that
      // the value is known.
      context.id = [](long* id) { return *id = 123, true; };
      context.name = [](std::wstring* n) { return *n = L"Scan", true; };
      context.user = [](std::wstring* u) { return *u = L"anna", true; };
    } else {
      // Name and user stay unset here. Their tokens must then come out as $Name$ and $user$, just
      // as a refused id comes out as $Id$ without its width.
      context.id = [](long*) { return false; };
    }
    // The marker text shows that a failed expansion leaves the output alone.
    std::wstring out = L"untouched";
    bool ok = ExpandNameTokens(c.pattern, 256, context, &out);
    if (c.text) {
      EXPECT_TRUE(ok) << c.pattern;
      EXPECT_EQ(out, c.text) << c.pattern;
    } else {
      EXPECT_FALSE(ok) << c.pattern;
      EXPECT_EQ(out, L"untouched") << c.pattern;
    }
    EXPECT_EQ(counter, c.counterAfter) << c.pattern;
  }
  // The result is cut to the room given, widths too.
  int32_t counter = 1;
  NameTokenContext context;
  context.counter = &counter;
  std::wstring out;
  // Room for 5 yields 4 characters, so the cut falls inside abcdef.
  ASSERT_TRUE(ExpandNameTokens(L"abcdef$C,100000$", 5, context, &out));
  EXPECT_EQ(out, L"abcd");
  EXPECT_EQ(PadLeft(5, 3, L'0'), L"005");
  // The filling goes before the sign: -5 has two characters, so one zero is added in front.
  EXPECT_EQ(PadLeft(-5, 3, L'0'), L"0-5");
  // Widths are capped at the line limit, so a huge number in a list cannot ask for a billion
  // characters.
  EXPECT_EQ(PadLeft(5, 1 << 30, L'0').size(), kListLineLimit);
}

// The digits 1 to 3 count quarter turns, larger values are degrees, and 45 or an empty text means
// no rotation. In the entry line the quoted comma does not split, and a fifth field is dropped.
TEST(ListEntries, RotationsAndFields) {
  EXPECT_EQ(RotationOf(L"90"), 90);
  EXPECT_EQ(RotationOf(L"1"), 90);
  EXPECT_EQ(RotationOf(L"2"), 180);
  EXPECT_EQ(RotationOf(L"3"), 270);
  EXPECT_EQ(RotationOf(L"270"), 270);
  EXPECT_EQ(RotationOf(L"45"), 0);
  EXPECT_EQ(RotationOf(L""), 0);
  EntryLineFields f = SplitEntryLine(L"a.tif,\"b,c.txt\",90,d.loc,ignored\n");
  EXPECT_EQ(f.image, L"a.tif");
  EXPECT_EQ(f.text, L"b,c.txt");
  EXPECT_EQ(f.rotationText, L"90");
  EXPECT_EQ(f.location, L"d.loc");
}

}  // namespace
}  // namespace pagemill
