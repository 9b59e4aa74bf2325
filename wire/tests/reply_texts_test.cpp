// A reply's texts stay its UTF-8 bytes until a caller reaches their list;
// whatever road a caller takes, it finds the values the reader would have
// made at once.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "../src/pending_text.h"
#include "hvtesting/replies/tree_text.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "wire/prop_val_reader.h"
#include "reply_test_support.h"

namespace repoclient {
namespace {

using hv::test::replies::TreeText;

std::wstring TextOf(const PropVal& record) {
  EXPECT_EQ(record.value.vt, VT_BSTR) << record.id;
  if (record.value.vt != VT_BSTR || record.value.bstrVal == nullptr) return L"(none)";
  return std::wstring(hv::BstrView(record.value.bstrVal));
}

// Each kind of text kept pending, made when its list is reached, against
// the value made at once; NULs, non-ASCII, line feeds and long texts.
TEST_F(ReplyTest, PendingTextsBecomeTheValuesMadeAtOnce) {
  const std::string longText(70000, 'x');
  struct Case {
    ULONG id;
    std::string text;
  } cases[] = {
      {10001, "plain"},
      {10001, std::string("nul\0inside", 10)},
      {10001, "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80"},
      {10001, "line\ntwo\r\nthree\n"},
      {10001, ""},
      {10001, longText},
      {210191, "a/b\\c"},                        // a name: separators exchanged
      {210191, "\xC3\xA9/x"},
      {100500, "element text \xC3\xA9"},         // an element: its name record
      {210012, "http://srv/hv/Folder/a%20b.txt"},  // plain hrefs
      {210012, "/hv/Folder/Doc"},
      {100795, "http://srv/hv/Folder/Sub"},        // a plain path
      {210012, "not a url"},                       // hrefs of no plain form
      {210012, "http://srv/hv/a%2Fb"},
      {100795, "::no path"},                       // a path that does not parse
      {100795, ""},
      {100700, "Wed, 06 Mar 2009 06:00:00 GMT"},   // dates: UTC made local
      {100700, "Wed, 06 Mar 2009 06:00:00"},       // local already
      {100700, "2009-03-06T06:00:00Z"},
      {100700, "2009-03-06 06:00"},
      {100700, "06.03.2009"},                      // malformed
      {100700, ""},                                // null
  };
  TextBlock* block = TextBlock::Create();
  UrlOriginCache origins;
  for (const Case& c : cases) {
    const PropDef* def = FindPropertyById(c.id);
    ASSERT_NE(def, nullptr) << c.id;
    PropVal made(0, kKindNone);
    SetValueFromText(c.text, made, *def, nullptr, &origins);
    PropListRef list = PropListRef::Make();
    PropVal& kept = list.raw()->emplace_back(0, kKindNone);
    SetValueFromText(c.text, kept, *def, nullptr, &origins, block);
    if (IsPendingText(kept.value)) NotePending(*list.raw(), kept);
    EXPECT_EQ(TreeText((*list)[0]), TreeText(made)) << c.id << " " << c.text.substr(0, 40);
  }
  block->Release();  // the lists keep what they still need
}

// A listing as the session reads it; its reader is gone before any text
// is reached.
std::shared_ptr<PropVal> ReadRows(const std::string& xml) {
  PropValReader reader;
  reader.ConvertMultiStatusRows();
  reader.Parse(xml.data(), xml.size());
  reader.Finish();
  return reader.TakeResult();
}

const char kRows[] =
    "<D:multistatus xmlns:D=\"DAV:\" xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\">"
    "<D:response><D:href>http://srv/hv/Folder/Caf%C3%A9.tif</D:href><D:propstat><D:prop>"
    "<HV:name>Caf\xC3\xA9.tif</HV:name><HV:uuid>6b29fc40</HV:uuid><HV:id>7</HV:id>"
    "<HV:trustee HV:name=\"Gr\xC3\xBC\xC3\x9F" "e\"/>"
    "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>";

TEST_F(ReplyTest, ReplyTextsReadAlikeByEveryRoad) {
  const std::wstring name = L"Caf\u00e9.tif";
  // Each road reaches the row's name record (id 10001) its own way.
  using Road = std::function<std::wstring(const PropVal& row)>;
  const std::pair<const char*, Road> roads[] = {
      {"->", [](const PropVal& row) { return TextOf(row.children->at(1)); }},
      {"*", [](const PropVal& row) { return TextOf((*row.children)[1]); }},
      {"get()", [](const PropVal& row) { return TextOf(row.children.get()->at(1)); }},
      {"shared_ptr",
       [](const PropVal& row) {
         std::shared_ptr<PropVal::List> list = row.children;
         return TextOf((*list)[1]);
       }},
      {"range-for",
       [](const PropVal& row) {
         for (const PropVal& record : *row.children)
           if (record.id == 10001) return TextOf(record);
         return std::wstring();
       }},
      {"FindChild",
       [](const PropVal& row) {
         size_t at = 0;
         EXPECT_TRUE(row.FindChild(10001, &at));
         return TextOf((*row.children)[at]);
       }},
      {"GetRequiredChild", [](const PropVal& row) { return TextOf(row.GetRequiredChild(10001)); }},
      {"copy of the row",
       [](const PropVal& row) {
         PropVal copy = row;
         return TextOf(copy.GetRequiredChild(10001));
       }},
      {"copy of the record",
       [](const PropVal& row) {
         PropVal copy = (*row.children.raw())[1];  // still pending where it stands
         return TextOf(copy);
       }},
      {"copy of the list",
       [](const PropVal& row) {
         PropVal::List copy = *row.children.raw();
         return TextOf(copy[1]);
       }},
  };
  for (const auto& [label, road] : roads) {
    std::shared_ptr<PropVal> tree = ReadRows(kRows);
    ASSERT_EQ(tree->GetChildCount(), 1u);
    const PropVal& row = (*tree->children)[0];
    EXPECT_EQ(road(row), name) << label;
    // The rest of the row reads as well, after whichever road went first.
    const PropVal& href = row.GetRequiredChild(kIdHref);
    EXPECT_EQ(TextOf(href), L"/hv/Folder/Caf\u00e9.tif") << label;
    EXPECT_EQ(href.href->ToString(), L"http://srv/hv/Folder/Caf%c3%a9%2etif") << label;
    EXPECT_EQ(TextOf(row.GetRequiredChild(100415)), L"6b29fc40") << label;
    EXPECT_EQ(TextOf(row.GetRequiredChild(100500).GetRequiredProperty(10001)), L"Gr\u00fc\u00dfe") << label;
  }
  // The rows hold the texts the tree's conversion gives.
  std::shared_ptr<PropVal> converted;
  {
    PropValReader reader;
    reader.Parse(kRows, sizeof kRows - 1);
    reader.Finish();
    converted = reader.TakeResult();
  }
  ConvertMultiStatus(converted);
  EXPECT_EQ(TreeText(*ReadRows(kRows)), TreeText(*converted));
}

// A list placed in a reply's block behaves as any other: it grows past its
// room, shares, counts its owners, lives on as a shared_ptr after the block's
// other owners are gone, and gives its slot back for the next list.
TEST_F(ReplyTest, ListsInTheReplysBlockAreOrdinaryLists) {
  TextBlock* block = TextBlock::Create();
  PropListRef list = PropListRef::MakeIn(block, 2);
  for (ULONG id = 1; id <= 40; ++id) list->push_back(PropVal(id, kKindI4));
  PropListRef copy = list;
  EXPECT_EQ(list.use_count(), 2);
  std::shared_ptr<PropList> shared = copy;
  EXPECT_EQ(list.use_count(), 3);
  list.reset();
  copy.reset();
  block->Release();  // the list keeps the block
  ASSERT_EQ(shared->size(), 40u);
  EXPECT_EQ((*shared)[39].id, 40u);
  PropVal holder(0, kKindNone);
  holder.children = shared;
  shared.reset();
  EXPECT_EQ(holder.children.use_count(), 1);
  EXPECT_EQ(holder.GetChildCount(), 40u);

  block = TextBlock::Create();
  PropList* first = PropListRef::MakeIn(block, 0).raw();  // gone at once
  PropListRef next = PropListRef::MakeIn(block, 0);
  EXPECT_EQ(next.raw(), first);
  block->Release();
}

// Records placed in the block live as long as the list they were moved
// to, after every other owner of the block is gone; records asked for
// after the read go to the heap.
TEST_F(ReplyTest, RecordsInTheReplysBlockLiveAsLongAsTheirList) {
  TextBlock* block = TextBlock::Create();
  PropList moved;
  {
    PropListRef list = PropListRef::MakeIn(block, 3);
    list.raw()->emplace_back(1, kKindI4);
    moved = std::move(*list.raw());
  }
  block->Close();
  block->Release();
  for (ULONG id = 2; id <= 40; ++id) moved.emplace_back(id, kKindI4);
  ASSERT_EQ(moved.size(), 40u);
  EXPECT_EQ(moved[0].id, 1u);
  EXPECT_EQ(moved[39].id, 40u);
  PropList copy = moved;
  moved.clear();
  moved.shrink_to_fit();
  moved.emplace_back(41, kKindI4);
  EXPECT_EQ(copy[39].id, 40u);
}

// Whatever still holds a part of a released reply tree keeps that part
// whole: its records, their texts not yet made and the block they stand
// in outlive the root, the reader and the rest of the tree, and the part
// grows and copies as any list does.
TEST_F(ReplyTest, PartsOfAReleasedTreeOutliveIt) {
  // Each road keeps the attributes of the row's trustee element (a list
  // holding no list of its own) its own way and hands back a reader of
  // what it kept.
  using Kept = std::function<PropVal::List&()>;
  using Road = std::function<Kept(PropVal& trustee)>;
  const std::pair<const char*, Road> roads[] = {
      {"list handle",
       [](PropVal& trustee) {
         auto kept = std::make_shared<PropListRef>(trustee.properties);
         return Kept([kept]() -> PropVal::List& { return **kept; });
       }},
      {"record copy",
       [](PropVal& trustee) {
         auto kept = std::make_shared<PropVal>(trustee);
         return Kept([kept]() -> PropVal::List& { return *kept->properties; });
       }},
      {"records moved out",
       [](PropVal& trustee) {
         auto kept = std::make_shared<PropVal::List>(std::move(*trustee.properties));
         return Kept([kept]() -> PropVal::List& { return *kept; });
       }},
      {"records swapped out",
       [](PropVal& trustee) {
         auto kept = std::make_shared<PropVal::List>();
         trustee.properties->swap(*kept);
         return Kept([kept]() -> PropVal::List& { return *kept; });
       }},
  };
  for (const auto& [label, road] : roads) {
    Kept kept;
    {
      PropValReader reader;
      reader.Parse(kRows, sizeof kRows - 1);
      reader.Finish();
      std::shared_ptr<PropVal> tree = reader.TakeResult();
      PropVal& propstat = tree->GetRequiredChild(kIdResponse).GetRequiredChild(kIdPropStat);
      kept = road((*(*propstat.children.raw())[0].children.raw())[3]);
    }
    PropVal::List& list = kept();
    ASSERT_EQ(list.size(), 1u) << label;
    EXPECT_EQ(TextOf(list[0]), L"Gr\u00fc\u00dfe") << label;
    for (ULONG id = 1; id <= 40; ++id) list.emplace_back(id, kKindI4);
    PropVal::List copy = list;
    EXPECT_EQ(TextOf(copy[0]), L"Gr\u00fc\u00dfe") << label;
    EXPECT_EQ(copy[40].id, 40u) << label;
  }
}

// A tree whose lists stand in two blocks by turns, nested far deeper than
// a recursive release could go, goes with both blocks; a list kept from
// its middle keeps its block, its pending texts and everything below it.
TEST_F(ReplyTest, DeepTreeOverTwoBlocksGoesWithoutRecursion) {
  constexpr int kDepth = 200000;
  TextBlock* blocks[2] = {TextBlock::Create(), TextBlock::Create()};
  PropListRef middle;
  {
    PropVal root(1, kKindElement);
    PropVal* at = &root;
    for (int depth = 0; depth < kDepth; ++depth) {
      TextBlock* block = blocks[depth % 2];
      at->children = PropListRef::MakeIn(block, 2);
      PropList& list = *at->children.raw();
      PropVal& text = list.emplace_back(10001, kKindText);
      SetPendingText(text.value, "level", PendingForm::kText, block);
      NotePending(list, text);
      if (depth == kDepth / 2 + 1) middle = at->children;
      at = &list.emplace_back(2, kKindElement);
    }
    for (TextBlock* block : blocks) {
      block->Close();
      block->Release();
    }
  }
  ASSERT_TRUE(middle);
  int below = 0;
  for (PropListRef at = middle; at; at = (*at)[1].children) {
    ASSERT_EQ(TextOf((*at)[0]), L"level") << below;
    ++below;
  }
  EXPECT_EQ(below, kDepth / 2 - 1);
}

// A reply whose texts are never reached is released with its bytes; the
// root's own value is made before the reader hands the root out.
TEST_F(ReplyTest, UnreachedTextsGoWithTheTreeAndTheRootIsReady) {
  { std::shared_ptr<PropVal> tree = ReadRows(kRows); }
  PropValReader reader;
  const std::string xml = "<D:status xmlns:D=\"DAV:\">HTTP/1.1 200 OK</D:status>";
  reader.Parse(xml.data(), xml.size());
  reader.Finish();
  std::shared_ptr<PropVal> root = reader.TakeResult();
  EXPECT_EQ(TextOf(*root), L"HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace repoclient
