// Damaged packages: cut anywhere, checksums that differ, part chains that
// lead back, fields larger than what holds them, counts and sizes that do
// not add up, objects that were never introduced.  Each ends the reader
// with its code, without an over-read, a loop or a crash.
#include <gtest/gtest.h>

#include <functional>

#include "package_test_support.h"

namespace repoclient::test {
namespace {

// Raw package bytes for what the writer refuses to write; every byte
// enters the running checksum, which Sum appends.
struct Raw {
  std::string out;
  package::Checksum sum;
  Raw& Bytes(std::string_view b) {
    out += b;
    sum.Add(b);
    return *this;
  }
  Raw& U8(uint8_t v) { return Bytes(std::string(1, static_cast<char>(v))); }
  Raw& U16(uint16_t v) { return U8(static_cast<uint8_t>(v)).U8(static_cast<uint8_t>(v >> 8)); }
  Raw& U32(uint32_t v) { return U16(static_cast<uint16_t>(v)).U16(static_cast<uint16_t>(v >> 16)); }
  Raw& Fixed(std::string_view text, size_t n) {
    std::string field(text);
    field.resize(n, '\0');
    return Bytes(field);
  }
  Raw& Begin(std::string_view tag = {}) {
    sum.Reset();
    return Bytes(tag);
  }
  Raw& Sum() {
    uint32_t v = sum.Value();
    return U32(v);
  }
};

// A package whose first part the writer starts (header, templates,
// objects, relations as `prefix` writes them) and `raw` ends.
std::string Package(uint16_t version, const std::function<void(BriefcasePackageWriter&)>& prefix,
                    const std::function<void(Raw&)>& raw) {
  MemoryPackageSink sink;
  BriefcasePackageWriter w(sink);
  w.BeginPart(version);
  prefix(w);
  Raw r;
  raw(r);
  return sink.Bytes() + r.out;
}

// Templates (`fields` for template 1), object 1 of `kind` and no relations.
std::function<void(BriefcasePackageWriter&)> Prefix(std::vector<BriefcaseFieldRecord> fields = {},
                                                    uint8_t kind = 'B') {
  return [fields, kind](BriefcasePackageWriter& w) {
    w.WriteTemplates({{1, "T", fields}});
    w.WriteObjects({{1, "o", kind, 1, 0}});
    w.WriteRelations(0, {});
  };
}

// A "DOC" record of object 1 whose content `body` writes, then "DONE".
std::function<void(Raw&)> Doc(uint16_t pages, const std::function<void(Raw&)>& body, uint32_t object = 1) {
  return [=](Raw& r) {
    r.Begin("DOC").U32(object).U16(pages);
    body(r);
    r.Sum().Bytes("DONE");
  };
}

// One page of version 3 and later with no image and no text, whose
// annotation block `annotations` writes.
std::function<void(Raw&)> PageWith(const std::function<void(Raw&)>& annotations) {
  return [=](Raw& r) {
    r.U16(0);  // template id
    r.Bytes("PAGE").U16(0).U32(0).U32(0).U32(0);
    annotations(r);
  };
}

TEST(PackageDamage, OversizeFieldsCountsAndValues) {
  auto none = [](BriefcasePackageWriter&) {};
  struct Case {
    const char* what;
    std::string package;
    HRESULT expected;
  } cases[] = {
      {"object name without NUL", Package(3, [](auto& w) { w.WriteTemplates({}); },
                                          [](Raw& r) {
                                            r.Begin("OBJECTS").U32(1).U32(1).Bytes(std::string(32, 'n'));
                                            r.U8('B').U32(1).U32(0).Sum();
                                          }),
       kHrBriefcaseInvalid},
      {"old object name over 31", Package(1, [](auto& w) { w.WriteTemplates({}); },
                                          [](Raw& r) { r.U32(1).U32(1).Bytes(std::string(32, 'n')).U8(0).U8('B'); }),
       kHrBriefcaseInvalid},
      {"old template name over 31", Package(1, none,
                                            [](Raw& r) { r.U32(1).U16(1).Bytes(std::string(32, 't')).U8(0).U32(0); }),
       kHrBriefcaseInvalid},
      {"old field name over 63", Package(2, none,
                                         [](Raw& r) {
                                           r.U32(1).U16(1).Bytes("t").U8(0).U32(1);
                                           r.Bytes(std::string(64, 'f')).U8(0).U16(4).U8(2);
                                         }),
       kHrBriefcaseInvalid},
      {"field name without NUL", Package(3, none,
                                         [](Raw& r) {
                                           r.Begin().U32(1).U16(1).Fixed("t", 31).U32(1);
                                           r.Bytes(std::string(64, 'f')).U16(4).U8(2).Sum();
                                         }),
       kHrBriefcaseInvalid},
      {"extension over 15", Package(3, Prefix(), Doc(0xFFFF, [](Raw& r) {
                                      r.U16(0).U32(16).Bytes(std::string(16, 'e')).U32(0).U32(0);
                                    })),
       kHrBriefcaseInvalid},
      {"MIME type over 63", Package(3, Prefix(), Doc(0xFFFF, [](Raw& r) {
                                      r.U16(0).U32(0).U32(64).Bytes(std::string(64, 'm')).U32(0);
                                    })),
       kHrBriefcaseInvalid},
      {"annotation record over 10000",
       Package(3, Prefix(), Doc(1, PageWith([](Raw& r) { r.U32(10001).Bytes(std::string(10001, 'a')).U32(0); }))),
       kHrBriefcaseInvalid},
      {"annotation record shorter than its header",
       Package(3, Prefix(), Doc(1, PageWith([](Raw& r) { r.U32(3).Bytes("abc").U32(0); }))), kHrBriefcaseInvalid},
      {"text field of width 0",
       Package(3, Prefix({{"t", package::kFieldText, 0, "", {}}}), Doc(0, [](Raw& r) { r.U16(1).U16(1).U8(0); })),
       kHrBriefcaseInvalid},
      {"field running past its block",
       Package(3, Prefix({{"n", package::kFieldNumber, 4, "", {}}}), Doc(0, [](Raw& r) { r.U16(1).U16(2).U16(7); })),
       kHrBriefcaseInvalid},
      {"number narrower than its value",
       Package(3, Prefix({{"n", package::kFieldNumber, 2, "", {}}}), Doc(0, [](Raw& r) { r.U16(1).U16(4).U32(7); })),
       kHrBriefcaseInvalid},
      {"type code without a value form",
       Package(3, Prefix({{"x", 9, 2, "", {}}}), Doc(0, [](Raw& r) { r.U16(1).U16(2).U16(7); })),
       kHrBriefcaseInvalid},
      {"record of an unknown object", Package(3, Prefix(), Doc(0, [](Raw& r) { r.U16(0); }, 42)),
       kHrBriefcaseInvalid},
      {"relation of an unknown object", Package(3, [](auto& w) {
                                                  w.WriteTemplates({});
                                                  w.WriteObjects({{1, "o", 'B', 1, 0}});
                                                },
                                                [](Raw& r) { r.Begin("RELATIONS").U32(1).U32(0).U32(9).U32(1).Sum(); }),
       kHrBriefcaseInvalid},
      {"old record with a template id", Package(1, [](auto& w) {
                                                  w.WriteTemplates({});
                                                  w.WriteObjects({{1, "o", 'B', 1, 0}});
                                                  w.WriteRelations(0, {});
                                                },
                                                [](Raw& r) { r.U32(1).U16(0).U16(3).U16(0).Bytes("DONE"); }),
       kHrBriefcaseInvalid},
  };
  for (const Case& c : cases) {
    RecordingSink sink;
    EXPECT_EQ(c.expected, ReadPackage(c.package, sink)) << c.what;
  }
}

// Version 2 annotation blocks: a record of size 0 used to be read again
// and again; one shorter than its header or longer than its block has no
// body to read.
TEST(PackageDamage, OldAnnotationBlocksThatDoNotAddUp) {
  auto package = [](uint32_t blockLength, uint32_t size) {
    return Package(2, [](auto& w) {
      w.WriteTemplates({});
      w.WriteObjects({{1, "o", 'A', 1, 0}});
      w.WriteRelations(0, {});
    },
                   [=](Raw& r) {
                     r.U32(1).U16(1).U32(0);  // object, one page, no image
                     r.U32(blockLength).U32(0).U32(size).Bytes("ANN").Bytes(std::string(20, 'b'));
                   });
  };
  for (uint32_t size : {0u, 5u, 40u}) {
    RecordingSink sink;
    EXPECT_EQ(kHrBriefcaseInvalid, ReadPackage(package(31, size), sink)) << size;
  }
}

TEST(PackageDamage, ChecksumsOfEverySectionAndSkippedRecords) {
  std::string good = BuildSamplePackage(8);
  size_t second = good.find("HVWIN", 5);
  struct Case {
    const char* what;
    size_t at;  // offset of the stored checksum
  } cases[] = {
      {"template section", good.find("OBJECTS") - 4},
      {"OBJECTS", good.find("RELATIONS") - 4},
      {"RELATIONS", good.find("DOC") - 4},
      {"DOC", good.find("DOC", good.find("DOC") + 1) - 4},
      // The second record of object 2, which is read but not replayed.
      {"skipped DOC", good.rfind("DOC", good.find("HVWIN", 5)) - 4},
      {"LOC", good.find("LOC", good.find("LOC", second) + 1) - 4},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    bytes[c.at] ^= 0x01;
    RecordingSink sink;
    EXPECT_EQ(kHrBriefcaseInvalid, ReadPackage(bytes, sink)) << c.what;
  }
}

TEST(PackageDamage, PartChainsThatLeadBack) {
  MemoryPackageSink sink;
  BriefcasePackageWriter w(sink);
  std::vector<size_t> parts;
  for (uint16_t v : {4, 5, 5}) {
    parts.push_back(sink.Bytes().size());
    w.BeginPart(v);
    if (v == 4) w.WriteTemplates({});
    w.WriteObjects({});
    w.WriteRelations(0, {});
    w.EndBody();
  }
  auto pointing = [&](size_t part, size_t to) {
    std::string bytes = sink.Bytes();
    for (int i = 0; i < 4; ++i) bytes[parts[part] + 55 + i] = static_cast<char>(to >> (8 * i));
    return bytes;
  };
  struct Case {
    const char* what;
    std::string package;
    HRESULT expected;
  } cases[] = {
      {"as written", sink.Bytes(), S_OK},
      {"a part naming itself", pointing(1, parts[1]), kHrBriefcaseInvalid},
      {"a part naming the part before", pointing(2, parts[1]), kHrBriefcaseInvalid},
      {"a part inside its own header", pointing(0, 30), kHrBriefcaseInvalid},
  };
  for (const Case& c : cases) {
    RecordingSink reader;
    EXPECT_EQ(c.expected, ReadPackage(c.package, reader)) << c.what;
  }
}

// Records the writer does not write but a package may hold.
TEST(PackageRecords, UnknownTemplatesAndDatesThatDoNotConvert) {
  auto last = [](const std::string& package) {
    RecordingSink sink;
    EXPECT_EQ(S_OK, ReadPackage(package, sink));
    std::string lines;
    for (size_t i = 4; i < sink.calls.size(); ++i) lines += sink.calls[i] + "; ";
    return lines;
  };
  std::vector<BriefcaseFieldRecord> date = {{"d", package::kFieldDate, 4, "", {}}};
  // A template id no template has (32768 and above never match, the
  // records' ids being signed): the data block is read, neither fields
  // nor pages are replayed.
  for (uint16_t id : {9, 32769}) {
    EXPECT_EQ("CreateEntry o B -> 100; BeginAnnotations 1; EndAnnotations; ",
              last(Package(3, Prefix(date), Doc(1, [id](Raw& r) {
                r.U16(id).U16(4).U32(0x07D00201);
                r.Bytes("PAGE").U16(0).U32(0).U32(2).Bytes("im").U32(0).U32(0);
              }))))
        << id;
  }
  // The 13th month gives the date value 0.
  EXPECT_EQ("CreateEntry o B -> 100; SetEntryFields 100 1 date:0; OpenPages 100; ClosePages; ",
            last(Package(3, Prefix(date), Doc(0, [](Raw& r) { r.U16(1).U16(4).U8(1).U8(13).U16(2000); }))));
}

TEST(PackageRecords, OldEmptyNameIsOneByte) {
  std::string package = Package(1, [](auto& w) { w.WriteTemplates({}); },
                                [](Raw& r) { r.U32(2).U32(1).U8(0).U8('A').U32(2).Bytes("x").U8(0).U8('B'); });
  RecordingSink sink;
  EXPECT_EQ(kHrBriefcaseEnd, ReadPackage(package, sink));  // ends before the relations
  ASSERT_EQ(5u, sink.calls.size());
  EXPECT_EQ("CreateEntry  A -> 100", sink.calls[3]);
  EXPECT_EQ("CreateEntry x B -> 101", sink.calls[4]);
}

// One test a version, so that the versions' cuts run side by side (under
// the sanitizers each takes seconds).
class PackageCut : public ::testing::TestWithParam<uint16_t> {};

TEST_P(PackageCut, AtEveryByte) {
  const uint16_t version = GetParam();
  std::string good = BuildSamplePackage(version);
  for (size_t cut = 0; cut < good.size(); ++cut) {
    RecordingSink sink;
    HRESULT hr = ReadPackage(good.substr(0, cut), sink);
    if (version <= 4) {
      // Only the signature and the version field are read outside the
      // checked reads.
      ASSERT_EQ(cut < 7 ? kHrBriefcaseInvalid : kHrBriefcaseEnd, hr) << version << " cut at " << cut;
    } else {
      // Pass 1 reads the further part's header wherever the cut lies.
      ASSERT_TRUE(hr == kHrBriefcaseInvalid || hr == kHrBriefcaseEnd) << version << " cut at " << cut;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, PackageCut, ::testing::Range<uint16_t>(1, 9));

}  // namespace
}  // namespace repoclient::test
