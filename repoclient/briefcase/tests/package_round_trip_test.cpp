// Packages written by the package writer read back as the calls their
// content stands for, in every version: templates, objects, shortcuts,
// relations, data blocks, pages, chunks, annotations, electronic files and
// word locations; the part header's checks; the two passes over a chain
// of parts; the checksum and the choice texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "package_test_support.h"

namespace repoclient::test {
namespace {

using Calls = std::vector<std::string>;

// A wrong result code is a non-fatal failure, so the recorded calls still come back and the
// caller's comparison shows how far the reader got. `use` lets a test prepare a sink beforehand
// (renames, discards) or look into it afterwards. Its calls are returned as they stand, so a sink
// that was already used would bring its earlier lines along.
Calls Read(const std::string& bytes, HRESULT expected = S_OK, RecordingSink* use = nullptr) {
  RecordingSink own;
  RecordingSink& sink = use != nullptr ? *use : own;
  EXPECT_EQ(expected, ReadPackage(bytes, sink));
  return sink.calls;
}

// Takes `a` by value, so shared lists such as kScan and kLinkedPart are extended as copies and
// keep their contents for the other tests.
Calls Concat(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The lines have the text form RecordingSink gives them: a field is its name, type code and stored
// width. Due therefore shows 10, the width in the package, although its values are replayed with
// width 4. This list must stay above kLinkedPart, whose initializer copies it, because such
// objects are initialized in their order of definition within one source file.
const Calls kScan = {
    "LoadRepositoryTemplates",
    "AddTemplate 7 Invoice [Title 1 8] [Count 2 4] [Pages 3 2] [Due 5 10] [Kind 17 6 {a,b,c,} default b]",
    "AddTemplate -2 Negative",
    "MatchTemplates",
    "ApplyTemplateMatches",
};

// The first part of version 3 or 4 (both hold the same record kinds).
const Calls kLinkedPart = Concat(kScan, {
    "CreateEntry Folder A -> 100",
    "CreateEntry Doc B -> 101",  // the trailing space is trimmed
    "CreateEntry a_b B -> 102",
    "CreateEntry Scan C -> 103",
    "CreateShortcut 101 -> 500",
    // The top object's own relation is skipped; the shortcut gets its
    // package name.
    "MoveEntry 101 100 ''",
    "MoveEntry 102 100 ''",
    "MoveEntry 500 100 'Link'",
    // Text values keep their padding; the date takes 4 bytes.
    "SetEntryFields 101 7 'Q1\\0\\0\\0\\0\\0' u4:5 u2:9 date:36557 'b\\0\\0\\0\\0'",
    "OpenPages 101",
    "CreatePage 1",
    "OpenImageStream 1 4",
    "CloseStream 'IMG0'",
    "SetPageRotation 1 1",
    "OpenTextStream 1 5",
    "CloseStream 'text0'",
    "BeginAnnotations 1",
    "AddAnnotation ANN 'note'",
    "EndAnnotations",
    "CreatePage 2",
    "SetPageRotation 2 2",
    "BeginAnnotations 2",
    "EndAnnotations",
    "ClosePages",
    "OpenPages 102",
    "CreatePage 1",
    "OpenImageStream 1 4500",
    "CloseStream chunks 2000 2000 500",
    "SetPageRotation 1 0",
    "OpenTextStream 1 1",
    "CloseStream 't'",
    "BeginAnnotations 1",
    "EndAnnotations",
    "ClosePages",
    "CreateElectronicFile 103 pdf application/pdf 7",
    "CloseStream 'PDFDATA'",
    // The second record of object 2 is read, not replayed; its annotation
    // block still opens and closes.
    "BeginAnnotations 1",
    "EndAnnotations",
    "OpenPages 100",
    "ClosePages",
});

// Entry ids run from 100 and shortcut ids from 500, so object 2 ("Doc ") is 101 in the later lines
// and its shortcut is 500. A text value has one character less than its field's width: Title has
// width 8 and comes back as "Q1" and five NULs, seven characters.
TEST(PackageRoundTrip, LinkedVersionsReplayEveryRecordKind) {
  EXPECT_EQ(kLinkedPart, Read(BuildSamplePackage(4)));
  EXPECT_EQ(kLinkedPart, Read(BuildSamplePackage(3)));
}

// Without link ids the sample has neither the shortcut nor the electronic file, and its documents
// name no template, so no SetEntryFields line is expected. `common` stops after the first page's
// rotation because versions 1 and 2 go different ways from there.
TEST(PackageRoundTrip, OldVersionsUseStringsAndTheirPageLayout) {
  Calls common = Concat(kScan, {
      "CreateEntry Folder A -> 100",
      "CreateEntry Doc B -> 101",
      "CreateEntry a_b B -> 102",
      "MoveEntry 101 100 ''",
      "MoveEntry 102 100 ''",
      "OpenPages 101",
      "CreatePage 1",
      "OpenImageStream 1 4",
      "CloseStream 'IMG0'",
      "SetPageRotation 1 1",
  });
  // Page 2 is built with flags 2 but without an image, and comes back with rotation 0, while page
  // 1, which has an image, keeps its 1. The second record of object 2 leaves no line at all here,
  // since version 1 has no annotation block to open and close.
  Calls v1 = Concat(common, {
      "OpenTextStream 1 5",
      "CloseStream 'text0'",
      "CreatePage 2",
      "SetPageRotation 2 0",
      "ClosePages",
      "OpenPages 102",
      "CreatePage 1",
      "OpenImageStream 1 4500",
      "CloseStream chunks 2000 2000 500",
      "SetPageRotation 1 0",
      "OpenTextStream 1 1",
      "CloseStream 't'",
      "ClosePages",
      "OpenPages 100",
      "ClosePages",
  });
  EXPECT_EQ(v1, Read(BuildSamplePackage(1)));
  // Version 2 adds a length-framed annotation block before the text and
  // one after it.
  Calls v2 = Concat(common, {
      "BeginAnnotations 1",
      "AddAnnotation IMA 'mark'",
      "EndAnnotations",
      "OpenTextStream 1 5",
      "CloseStream 'text0'",
      "BeginAnnotations 1",
      "AddAnnotation ANN 'note'",
      "EndAnnotations",
      "CreatePage 2",
      "SetPageRotation 2 0",
      "BeginAnnotations 2",
      "EndAnnotations",
      "BeginAnnotations 2",
      "EndAnnotations",
      "ClosePages",
      "OpenPages 102",
      "CreatePage 1",
      "OpenImageStream 1 4500",
      "CloseStream chunks 2000 2000 500",
      "SetPageRotation 1 0",
      "BeginAnnotations 1",
      "EndAnnotations",
      "OpenTextStream 1 1",
      "CloseStream 't'",
      "BeginAnnotations 1",
      "EndAnnotations",
      "ClosePages",
      "BeginAnnotations 1",
      "EndAnnotations",
      "BeginAnnotations 1",
      "EndAnnotations",
      "OpenPages 100",
      "ClosePages",
  });
  // The two empty annotation pairs before "OpenPages 100" belong to the second record of object 2.
  // Its "IMA" and "ANN" annotations are in the package, but only the opening and closing of their
  // blocks may show.
  EXPECT_EQ(v2, Read(BuildSamplePackage(2)));
}

// Each package is the version 4 sample followed by one part of the case's version, so the expected
// list is kLinkedPart and what that part adds. Ids carry on across parts: the first part used 100
// to 103, so "Second" becomes 104, and its one shortcut took 500, so the next is 501.
TEST(PackageRoundTrip, LaterPartsContinueTheFirstPartsObjects) {
  struct Case {
    uint16_t version;
    Calls tail;
  } cases[] = {
      // Mode 0: a new entry, and a shortcut for this part's linked object
      // only (the first part's shortcut is not made again).
      {5,
       {"CreateEntry Second B -> 104", "CreateShortcut 101 -> 501", "MoveEntry 104 100 ''", "OpenPages 104",
        "CreatePage 1", "OpenImageStream 1 3", "CloseStream 'I10'", "SetPageRotation 1 0", "BeginAnnotations 1",
        "EndAnnotations", "ClosePages", "BeginAnnotations 1", "EndAnnotations"}},
      // Skipped as a whole.
      {6, {}},
      // Mode 1: no entries; an object no earlier part made has the target
      // -1, and a repeated record is replayed again.
      {7,
       {"OpenPages -1", "CreatePage 1", "OpenImageStream 1 3", "CloseStream 'I10'", "SetPageRotation 1 0",
        "BeginAnnotations 1", "EndAnnotations", "ClosePages", "OpenPages 101", "CreatePage 1",
        "SetPageRotation 1 0", "OpenTextStream 1 2", "CloseStream 'T2'", "BeginAnnotations 1", "EndAnnotations",
        "ClosePages"}},
      // Word locations; the first record ends before its page count, the
      // second one's object has no entry and its items are dropped.
      {8, {"OpenPages 101", "SetWordLocations 1 1,2,3,4 5,6,7,8", "ClosePages", "ClosePages"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Concat(kLinkedPart, c.tail), Read(BuildSamplePackage(c.version))) << c.version;
}

// `added` holds the templates as the scan offers them and must equal the source; `filled` holds
// the record that came with SetEntryFields, in which Due's width of 10 has become 4. Two records
// use template 7, yet `filled` has one element, because the second record of object 2 is not
// replayed.
TEST(PackageRoundTrip, TemplatesReadBackEqualAndDatesTakeFourBytes) {
  RecordingSink sink;
  Read(BuildSamplePackage(4), S_OK, &sink);
  EXPECT_EQ(SampleTemplates(), sink.added);
  ASSERT_EQ(1u, sink.filled.size());
  BriefcaseTemplateRecord expected = SampleTemplates()[0];
  expected.fields[3].dataWidth = 4;
  EXPECT_EQ(expected, sink.filled[0]);
}

// Zero and absence must stay apart: a short of 0 comes back as "u2:0", a missing one as "null".
// The memo field of width 3 holds two characters, so "ab" fills it, and an empty text comes back
// as two NULs, not as null.
TEST(PackageRoundTrip, ValuesOfEveryFieldTypeAndTheirAbsence) {
  BriefcaseTemplateRecord t{3, "T",
                            {{"n", package::kFieldNumber, 4, "", {}},
                             {"s", package::kFieldShort, 2, "", {}},
                             {"d", package::kFieldDate, 4, "", {}},
                             {"m", package::kFieldMemo, 3, "", {}}}};
  // Writes one document with `values`, one for each field of `t` in the same order, and returns
  // the first recorded line that starts with "Set". The document has no pages, so a
  // SetPageRotation line cannot be mistaken for the fields. An empty string means that no such
  // call was made.
  auto read = [&](std::vector<CComVariant> values) {
    MemoryPackageSink bytes;
    BriefcasePackageWriter w(bytes);
    w.BeginPart(3);
    w.WriteTemplates({t});
    w.WriteObjects({{1, "d", 'B', 1, 0}});
    w.WriteRelations(1, {});
    w.WriteDocument({1, 3, std::move(values), false, {}, {}}, 'B');
    w.EndBody();
    Calls calls = Read(bytes.Bytes());
    auto line = std::find_if(calls.begin(), calls.end(), [](const std::string& s) { return s.starts_with("Set"); });
    return line == calls.end() ? std::string() : *line;
  };
  CComVariant null;
  null.vt = VT_NULL;
  CComVariant n;
  n.vt = VT_UI4;
  n.ulVal = 0xFFFFFFFEu;
  CComVariant s;
  s.vt = VT_UI2;
  s.uiVal = 0;
  CComVariant d;
  d.vt = VT_DATE;
  d.date = 2;  // 1 January 1900
  EXPECT_EQ("SetEntryFields 100 3 u4:4294967294 u2:0 date:2 'ab'", read({n, s, d, CComVariant(L"ab")}));
  EXPECT_EQ("SetEntryFields 100 3 null null null '\\0\\0'", read({null, null, null, CComVariant(L"")}));
}

// The first entry gets id 100, so `discard` picks the only document. The flag leads to
// DeleteEntry, after which page "img" gives no CreatePage, and the location record in the later
// part gives neither OpenPages nor SetWordLocations.
TEST(PackageRoundTrip, DiscardedEntryIsDeletedAndItsLaterRecordsReplayNothing) {
  MemoryPackageSink bytes;
  BriefcasePackageWriter w(bytes);
  w.BeginPart(4);
  w.WriteTemplates({{1, "T", {{"n", package::kFieldNumber, 4, "", {}}}}});
  w.WriteObjects({{1, "d", 'B', 1, 0}});
  w.WriteRelations(1, {});
  CComVariant v;
  v.vt = VT_UI4;
  v.ulVal = 1;
  w.WriteDocument({1, 1, {v}, false, {}, {BriefcasePage{0, "img", "", {}, {}}}}, 'B');
  w.EndBody();
  w.BeginPart(8);
  w.WriteObjects({});
  w.WriteRelations(0, {});
  w.WriteLocation({1, 1, {{0, {{1, 1, 1, 1}}}}});
  w.EndBody();
  RecordingSink sink;
  sink.discard = {100};
  Calls calls = Read(bytes.Bytes(), S_OK, &sink);
  // Taking the end of the list leaves out the scan and the CreateEntry line. The annotation pair
  // comes from the discarded document's page, the last ClosePages from the location record.
  Calls tail(calls.end() - 5, calls.end());
  EXPECT_EQ((Calls{"SetEntryFields 100 1 u4:1", "DeleteEntry 100", "BeginAnnotations 1", "EndAnnotations",
                   "ClosePages"}),
            tail);
}

TEST(PackageRoundTrip, ElectronicFileWithEmptyTextsAndNoData) {
  // Empty texts are reads of nothing, which leave the record's checksum
  // running.
  MemoryPackageSink bytes;
  BriefcasePackageWriter w(bytes);
  w.BeginPart(3);
  w.WriteTemplates({});
  w.WriteObjects({{1, "f", 'B', 1, 0}});
  w.WriteRelations(1, {});
  BriefcaseDocument doc;
  doc.objectId = 1;
  doc.electronic = true;
  w.WriteDocument(doc, 'B');
  w.EndBody();
  Calls calls = Read(bytes.Bytes());
  // Three spaces stand in a row because both texts print as nothing between their separators. No
  // chunk arrives either, so CloseStream shows an empty quoted text.
  EXPECT_EQ((Calls{"CreateElectronicFile 100   0", "CloseStream ''"}), Calls(calls.end() - 2, calls.end()));
}

// MoveEntry gets an empty name as long as the entry kept the name it was created with, and the
// package's name once the repository changed it: "Report", stored as "Report (2)", is moved with
// the name "Report".
TEST(PackageRoundTrip, ObjectNamesAreTrimmedThenFixedAndRenamesGoBack) {
  struct Case {
    const char* name;
    const char* created;
    const char* renamedTo;  // what the repository calls the entry, or null
    const char* moveName;
  } cases[] = {
      {".", "_", nullptr, ""},
      {"..", "__", nullptr, ""},
      {"a\\b", "a_b", nullptr, ""},
      {". ", "_", nullptr, ""},  // trimmed before it is fixed
      {".. \t", "__", nullptr, ""},
      {"Report", "Report", "Report (2)", "Report"},
  };
  for (const Case& c : cases) {
    MemoryPackageSink bytes;
    BriefcasePackageWriter w(bytes);
    w.BeginPart(3);
    w.WriteTemplates({});
    w.WriteObjects({{1, "top", 'A', 1, 0}, {2, c.name, 'B', 2, 0}});
    w.WriteRelations(1, {{1, 2}});
    w.EndBody();
    RecordingSink sink;
    // The key is the name as the reader asks for it, already trimmed and fixed, not the raw name
    // in the package.
    if (c.renamedTo != nullptr) sink.renameTo[c.created] = c.renamedTo;
    Calls calls = Read(bytes.Bytes(), S_OK, &sink);
    // Six calls are three for a scan without templates, two entries and one move. The assertion is
    // fatal because the lines below index from the end.
    ASSERT_EQ(6u, calls.size()) << c.name;
    EXPECT_EQ(std::string("CreateEntry ") + c.created + " B -> 101", calls[calls.size() - 2]) << c.name;
    EXPECT_EQ(std::string("MoveEntry 101 100 '") + c.moveName + "'", calls.back()) << c.name;
  }
}

// Offsets count from the start of the part: the signature's five letters at 0 to 4, the 16-bit
// version at 5 with its low byte first, the filler from 7. One changed byte is enough for another
// version, as the high byte is 0 already.
TEST(PackageHeader, SignatureVersionAndFillerChecks) {
  std::string good = BuildSamplePackage(3);
  struct Case {
    const char* what;
    size_t offset;
    char byte;
    HRESULT expected;
  } cases[] = {
      {"lower-case signature", 0, 'h', S_OK},
      {"mixed case", 3, 'i', S_OK},
      {"another fifth letter", 4, 'M', kHrBriefcaseInvalid},
      {"version 0", 5, 0, kHrBriefcaseVersion},
      {"first part of version 5", 5, 5, kHrBriefcaseVersion},
      {"filler letter case", 7 + 10, 'n', kHrBriefcaseInvalid},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    bytes[c.offset] = c.byte;
    RecordingSink sink;
    EXPECT_EQ(c.expected, ReadPackage(bytes, sink)) << c.what;
    // A refused version must stop the reader before it calls the sink at all, even for
    // LoadRepositoryTemplates.
    if (c.expected == kHrBriefcaseVersion) {
      EXPECT_TRUE(sink.calls.empty()) << c.what;
    }
  }
}

TEST(PackageHeader, FurtherPartsTakeVersionsUpToEight) {
  std::string bytes = BuildSamplePackage(8);
  // The untouched package has to read with S_OK first, so that the later refusal can only come
  // from the changed byte.
  Read(bytes);
  // Searching from offset 5 passes over the first part's own signature at 0.
  size_t second = bytes.find("HVWIN", 5);
  ASSERT_NE(std::string::npos, second);
  bytes[second + 5] = 9;
  Calls calls = Read(bytes, kHrBriefcaseVersion);
  // Pass 1 meets it before anything is matched.
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "MatchTemplates"), calls.end());
}

// Both templates are offered before MatchTemplates, so matching sees those of the whole chain.
// During the replay the first part's template is not offered again, but the second part's is, just
// before that part's objects.
TEST(PackageParts, TwoTemplatePartsAreScannedFirstAndOfferedAgainInOrder) {
  MemoryPackageSink bytes;
  BriefcasePackageWriter w(bytes);
  for (int part = 1; part <= 2; ++part) {
    w.BeginPart(4);
    w.WriteTemplates({{static_cast<int32_t>(part), "T" + std::to_string(part), {}}});
    w.WriteObjects({{static_cast<uint32_t>(part), "o" + std::to_string(part), 'A', static_cast<uint32_t>(part), 0}});
    w.WriteRelations(0, {});
    w.EndBody();
  }
  EXPECT_EQ((Calls{"LoadRepositoryTemplates", "AddTemplate 1 T1", "AddTemplate 2 T2", "MatchTemplates",
                   "ApplyTemplateMatches", "CreateEntry o1 A -> 100", "AddTemplate 2 T2", "CreateEntry o2 A -> 101"}),
            Read(bytes.Bytes()));
}

// The garbage stands where the body of the version 6 part would begin. The reader must still
// return S_OK, so it has to stop at the version without trying to read a section.
TEST(PackageParts, PartOfVersionSixIsNeverRead) {
  MemoryPackageSink bytes;
  BriefcasePackageWriter w(bytes);
  w.BeginPart(4);
  w.WriteTemplates({});
  w.WriteObjects({});
  w.WriteRelations(0, {});
  w.EndBody();
  w.BeginPart(6);
  std::string package = bytes.Bytes() + "garbage that is no section";
  EXPECT_EQ((Calls{"LoadRepositoryTemplates", "MatchTemplates", "ApplyTemplateMatches"}), Read(package));
}

TEST(PackageParts, OldPartAfterAChainIsTheLast) {
  // A part of version 1 has no next-part field: the chain ends there
  // instead of following the part before's offset to itself again.
  MemoryPackageSink bytes;
  BriefcasePackageWriter w(bytes);
  w.BeginPart(4);
  w.WriteTemplates({});
  w.WriteObjects({});
  w.WriteRelations(0, {});
  w.EndBody();
  w.BeginPart(1);
  w.WriteTemplates({{5, "Old", {}}});
  w.WriteObjects({{1, "x", 'A', 1, 0}});
  w.WriteRelations(0, {});
  w.EndBody();
  // The old part's template is offered twice, once in the scan and once before its entry, as for
  // any later part with templates.
  EXPECT_EQ((Calls{"LoadRepositoryTemplates", "AddTemplate 5 Old", "MatchTemplates", "ApplyTemplateMatches",
                   "AddTemplate 5 Old", "CreateEntry x A -> 100"}),
            Read(bytes.Bytes()));
}

TEST(PackageLocations, PageWhoseIndexSpellsATagIsStillAPage) {
  // The page index 0x4F4C and the count 0x43 read as "LOC\0" where a
  // record's next tag would stand: only a stored checksum before them ends
  // the record.
  MemoryPackageSink bytes;
  BriefcasePackageWriter w(bytes);
  w.BeginPart(4);
  w.WriteTemplates({});
  w.WriteObjects({{1, "d", 'B', 1, 0}});
  w.WriteRelations(0, {});
  w.EndBody();
  w.BeginPart(8);
  w.WriteObjects({});
  w.WriteRelations(0, {});
  // With the low byte first, 0x4F4C is stored as 4C 4F, "LO", and 0x43 as 43 00, "C" and a NUL.
  // The count must therefore be exactly 0x43, which is 67 items.
  std::vector<BriefcaseWordLocation> many(0x43, BriefcaseWordLocation{1, 2, 3, 4});
  // The record announces three pages and holds two, so the count alone cannot tell the reader
  // where it ends. Index 0x4F4C is 20300 and is replayed as page 20301, since replayed pages count
  // from 1.
  w.WriteLocation({1, 3, {{0, {{7, 7, 7, 7}}}, {0x4F4C, many}}});
  w.EndBody();
  Calls calls = Read(bytes.Bytes());
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ("SetWordLocations 1 7,7,7,7", calls[calls.size() - 3]);
  EXPECT_TRUE(calls[calls.size() - 2].starts_with("SetWordLocations 20301 1,2,3,4")) << calls[calls.size() - 2];
  EXPECT_EQ("ClosePages", calls.back());
}

// The entries at powers of two move right by one bit each time: 0x48000000 at 1, 0x24000000 at 2
// and, five shifts later, 0x01200000 at 64. The value of "abc" checks how the entries are combined
// over several bytes.
TEST(PackageChecksum, TableAndKnownValue) {
  EXPECT_EQ(0x48000000u, package::kChecksumTable[1]);
  EXPECT_EQ(0x24000000u, package::kChecksumTable[2]);
  EXPECT_EQ(0x01200000u, package::kChecksumTable[64]);
  package::Checksum c;
  c.Add("abc");
  EXPECT_EQ(0x6F2FED80u, c.Value());
}

TEST(PackageChoices, SplitMarksTheDefaultAndJoinReadsBack) {
  // The explicit length of 14 keeps the NUL and the "d" behind it in the input. Neither may reach
  // the choices, because the text ends at the NUL. The "###" marks "b" as the default and is not
  // part of its name.
  BriefcaseFieldRecord field;
  package::SplitChoiceText(std::string_view("a\r\n###b\r\nc\r\n\0d", 14), field);
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), field.choices);
  EXPECT_EQ("b", field.defaultValue);
  BriefcaseFieldRecord back;
  package::SplitChoiceText(package::JoinChoiceText(field), back);
  EXPECT_EQ(field, back);
  // The default "z" is not among the choices. The joined text can mark a default only on a choice
  // line, so "z" becomes one, and the list reads back as "y", "z" instead of "y" alone.
  BriefcaseFieldRecord outside{"", 17, 1, "z", {"y"}};
  BriefcaseFieldRecord read;
  package::SplitChoiceText(package::JoinChoiceText(outside), read);
  EXPECT_EQ((std::vector<std::string>{"y", "z"}), read.choices);
  EXPECT_EQ("z", read.defaultValue);
}

TEST(PackageWriter, RefusesWhatTheFormatCannotHoldAndWritesNothing) {
  struct Case {
    const char* what;
    uint16_t version;
    std::function<void(BriefcasePackageWriter&)> write;
  } cases[] = {
      {"object name over 31", 3, [](auto& w) { w.WriteObjects({{1, std::string(32, 'n'), 'B', 1, 0}}); }},
      {"link id in version 1", 1, [](auto& w) { w.WriteObjects({{1, "a", 'B', 2, 0}}); }},
      {"templates in version 5", 5, [](auto& w) { w.WriteTemplates({}); }},
      {"unknown template", 3, [](auto& w) { w.WriteDocument({1, 9, {}, false, {}, {}}, 'B'); }},
      {"extension over 15", 3,
       [](auto& w) { w.WriteDocument({1, 0, {}, true, {std::string(16, 'e'), "", ""}, {}}, 'B'); }},
      {"file in mode 1", 7, [](auto& w) { w.WriteDocument({1, 0, {}, true, {}, {}}, 'B'); }},
  };
  for (const Case& c : cases) {
    MemoryPackageSink bytes;
    BriefcasePackageWriter w(bytes);
    // A part above version 4 cannot open a package, so such cases get a version 4 part in front.
    if (c.version > 4) w.BeginPart(4);
    w.BeginPart(c.version);
    // Taken after BeginPart, so the header does not count. An unchanged position afterwards shows
    // that the writer checks its arguments before it puts out the first byte of a section or
    // record.
    uint64_t before = bytes.Position();
    try {
      c.write(w);
      ADD_FAILURE() << c.what;
    } catch (HRESULT hr) {
      EXPECT_EQ(E_INVALIDARG, hr) << c.what;
    }
    EXPECT_EQ(before, bytes.Position()) << c.what;
  }
}

}  // namespace
}  // namespace repoclient::test
