/*
 * Checks the process-wide tables that translate between numeric ids and names for properties and
 * headers. InitializePropertyMap has to run before any lookup, and the fixture does that once for
 * the suite. The tests then compare the id and name maps with each other, spot-check single rows,
 * and probe how strict the lookups are. The last test alters the tables and rebuilds them, which
 * must bring back the same content.
 */
#include "wire/property_dictionary.h"

#include <gtest/gtest.h>

#include <set>

#include "wire/prop_kinds.h"

namespace repoclient {
namespace {

// Setup runs once per suite and not before each test, so a test that registers something has to
// rebuild the tables itself or the others will see its changes.
class PropertyDictionary : public testing::Test {
 protected:
  static void SetUpTestSuite() { InitializePropertyMap(); }
};

TEST_F(PropertyDictionary, HoldsEveryPropertyAndHeaderBothWays) {
  // Equal sizes for the id map and the name map mean that no two rows share an id or a name.
  // Adding or removing a row means updating these totals.
  ASSERT_EQ(PropertyIdMap().size(), 707u);
  ASSERT_EQ(PropertyNameMap().size(), 707u);
  ASSERT_EQ(HeaderIdMap().size(), 43u);
  ASSERT_EQ(HeaderNameMap().size(), 43u);
  size_t lists = 0, elementLists = 0, textLists = 0, davNames = 0;
  for (const auto& [id, def] : PropertyIdMap()) {
    EXPECT_EQ(def->id, id);
    const PropDef* byName = FindPropertyByName(def->qualifiedName);
    ASSERT_NE(byName, nullptr) << def->qualifiedName;
    // Compares pointers, not contents: both maps must lead to the same definition object, so a row
    // cannot differ depending on how it was found.
    EXPECT_EQ(byName, def.get());
    EXPECT_EQ(def->prefix + L":" + def->localName, def->qualifiedName);
    EXPECT_TRUE(def->prefix == L"D" || def->prefix == L"HV");
    if (def->prefix == L"D") ++davNames;
    // Kinds combine as flags, and these tests use equality, so a list of elements is not counted
    // as a plain list too. The totals 7, 17 and 3 make 27 list rows in all.
    if (def->kind == kKindList) ++lists;
    if (def->kind == (kKindList | kKindElement)) ++elementLists;
    if (def->kind == (kKindList | kKindText)) ++textLists;
  }
  // With the prefix limited to D or HV, 58 D names out of 707 leave 649 under HV.
  EXPECT_EQ(davNames, 58u);
  EXPECT_EQ(lists, 7u);
  EXPECT_EQ(elementLists, 17u);
  EXPECT_EQ(textLists, 3u);
  for (const auto& [id, def] : HeaderIdMap()) {
    EXPECT_EQ(def->id, id);
    EXPECT_EQ(FindHeaderByName(def->name), def.get()) << def->name;
  }
}

TEST_F(PropertyDictionary, TellingRows) {
  // Rows whose kind can't be guessed from the name. HV:errorcode is a number but HV:hverrorcode is
  // text, HV:date is a local date but HV:lastmodified a plain one, and HV:size is unsigned where
  // D:getcontentlength is signed.
  struct Case {
    ULONG id;
    const wchar_t* name;
    USHORT kind;
  } cases[] = {
      {10001, L"HV:name", kKindText},
      {10003, L"HV:lastmodified", kKindDate},
      {10007, L"HV:linkto", kKindI4},
      {10008, L"HV:entrytype", kKindI4},
      {10009, L"HV:id", kKindI4},
      {21073, L"HV:checked-out-by", kKindText},
      {100407, L"HV:templatefield", kKindElement},
      {100417, L"HV:v", kKindText},
      {100419, L"HV:sessid", kKindI4},
      {210107, L"HV:cursid", kKindText},
      {210108, L"HV:sesstimeout", kKindUI4},
      {210306, L"HV:repositoryguid", kKindText},
      {100607, L"D:multistatus", kKindList},
      {210012, L"D:href", kKindHref},
      {210016, L"D:acl", kKindList | kKindElement},
      {210002, L"D:displayname", kKindName},
      {100722, L"HV:errorcode", kKindI4},
      {100800, L"HV:hverrorcode", kKindText},
      {210316, L"HV:errorstring", kKindText},
      {100874, L"HV:errorstrings", kKindText},
      {220000, L"HV:unknown", kKindElement},
      {1000100, L"HV:bottom", kKindI4},
      {1000101, L"HV:offset", kKindI4},
      {1000102, L"HV:length", kKindI4},
      {100480, L"HV:members", kKindList | kKindElement},
      {100609, L"HV:dboptions", kKindList | kKindText},
      {100440, L"HV:mask", kKindUInt},
      {100710, L"HV:blob", kKindBytes},
      {210098, L"HV:docversionnumber", kKindI2},
      {100190, L"HV:size", kKindUI8},
      {100227, L"HV:date", kKindLocalDate},
      {100385, L"HV:column_path", kKindPath},
      {100366, L"HV:column_name", kKindName},
      {100365, L"HV:column_id", kKindElement},
      {100608, L"HV:entrylisting", kKindList},
      {210004, L"D:getcontentlength", kKindI8},
  };
  for (const auto& c : cases) {
    const PropDef* def = FindPropertyById(c.id);
    // The definition is dereferenced next, so a missing id ends the whole test here and the rows
    // after it go unchecked.
    ASSERT_NE(def, nullptr) << c.id;
    EXPECT_EQ(def->qualifiedName, c.name);
    EXPECT_EQ(def->kind, c.kind) << c.name;
  }
}

TEST_F(PropertyDictionary, HeadersCarryKindAndRawFlag) {
  // The raw flag does not follow from the kind: If and Content-Type are both text, yet only If is
  // raw.
  struct Case {
    ULONG id;
    const wchar_t* name;
    USHORT kind;
    bool raw;
  } cases[] = {
      {200000, L"Content-Type", kKindText, false}, {200002, L"Date", kKindDate, false},
      {200031, L"X-HV-ErrorCode", kKindI4, false}, {200053, L"If", kKindText, true},
      {200055, L"Destination", kKindPath, true},   {200060, L"X-HV-Columns", kKindUI8, false},
      {200067, L"X-HV-RowCount", kKindI8, false},  {200080, L"X-HV-HostID", kKindText, false},
      {210244, L"X-HV-EligibilityDate", kKindLocalDate, false},
      {210302, L"X-HV-HeaderOnly", kKindBool, false},
  };
  for (const auto& c : cases) {
    const HeaderDef* def = FindHeaderById(c.id);
    ASSERT_NE(def, nullptr) << c.id;
    EXPECT_EQ(def->name, c.name);
    EXPECT_EQ(def->kind, c.kind);
    EXPECT_EQ(def->raw, c.raw);
  }
}

// Names match only with the same case and with their prefix. That holds for headers as well,
// although HTTP treats header names as case-insensitive, so a caller with another spelling gets
// null.
TEST_F(PropertyDictionary, LookupsAreExact) {
  EXPECT_NE(FindPropertyByName(L"HV:name"), nullptr);
  EXPECT_EQ(FindPropertyByName(L"HV:Name"), nullptr);
  EXPECT_EQ(FindPropertyByName(L"hv:name"), nullptr);
  EXPECT_EQ(FindPropertyByName(L"name"), nullptr);
  EXPECT_EQ(FindPropertyById(0), nullptr);
  EXPECT_EQ(FindPropertyById(200000), nullptr);  // a header id, not a property
  EXPECT_EQ(FindHeaderByName(L"content-type"), nullptr);
}

TEST_F(PropertyDictionary, RebuildingGivesTheSameTable) {
  // Holds copies of the ids and names rather than pointers to definitions, so the comparison does
  // not depend on objects that a rebuild may replace.
  std::set<std::pair<ULONG, std::wstring>> before;
  for (const auto& [id, def] : PropertyIdMap()) before.emplace(id, def->qualifiedName);
  RegisterProperty(10001, L"HV:renamed", kKindText);  // replaces by id; the old name stays
  EXPECT_EQ(FindPropertyById(10001)->qualifiedName, L"HV:renamed");
  // A registration can be refused, and the caller learns of it only from the returned false.
  EXPECT_FALSE(RegisterListProperty(999999, 999998, L"HV:nolist"));
  InitializePropertyMap();
  std::set<std::pair<ULONG, std::wstring>> after;
  for (const auto& [id, def] : PropertyIdMap()) after.emplace(id, def->qualifiedName);
  EXPECT_EQ(before, after);
  // The sets above come from the id map alone. This count covers the name map, where a name left
  // over from the rename would make it 708.
  EXPECT_EQ(PropertyNameMap().size(), 707u);
}

}  // namespace
}  // namespace repoclient
