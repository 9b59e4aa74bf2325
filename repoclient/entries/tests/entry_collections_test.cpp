// The folders on a path and the shortcuts to an entry against the scripted
// session: the rows each collection makes, the requests its items send,
// the item cache and the index errors of the name-list collection.
#include <gtest/gtest.h>

#include "entries/document.h"
#include "entries/entry_collections.h"
#include "entry_test_support.h"
#include "wire/error_codes.h"

namespace repoclient::testing {
namespace {

using EntryCollections = EntryTest;

// A "HV:entry" row of a shortcut list, with its id attribute when id != 0.
PropVal ShortcutRow(LONG id, ULONG element = kIdEntry) {
  PropVal row(element, kKindElement);
  if (id != 0) row.AddProperty(I4(kIdTocId, id));
  return row;
}

// A one-response multistatus whose response holds "HV:shortcuts" with rows.
std::shared_ptr<PropVal> ShortcutsReply(std::initializer_list<PropVal> rows, size_t responses = 1) {
  PropVal list(kIdShortcuts, kKindElement);
  for (const PropVal& row : rows) list.AddChild(row);
  auto tree = std::make_shared<PropVal>(kIdMultiStatus, kKindElement);
  // The same list goes into each response, so two responses differ from a good reply in nothing
  // but their number.
  for (size_t i = 0; i < responses; ++i) {
    PropVal response(kIdReplyRow, kKindNone);
    response.AddChild(list);
    tree->AddChild(response);
  }
  return tree;
}

// Clears the variant first: the tests pass the same one again and again, and a COM out parameter
// is written without releasing what it held.
HRESULT ItemOf(IDispatch* collection, LONG index, CComVariant& item) {
  item.Clear();
  return CComQIPtr<IHVCollection>(collection)->get_Item(index, &item);
}

// The rows are cut from the path text alone, without a request. The last name is the entry itself
// and makes no row: \A\B\C gives \, \A and \A\B. Doubled separators count as one.
TEST_F(EntryCollections, FoldersOnAPathAreTheRootAndEachParent) {
  struct Case {
    const wchar_t* path;
    std::vector<std::wstring> rows;
  } cases[] = {
      {L"\\", {L"\\"}},
      {L"\\A", {L"\\"}},
      {L"\\A\\B\\C", {L"\\", L"\\A", L"\\A\\B"}},
      {L"\\\\A\\\\B", {L"\\", L"\\A"}},
  };
  for (const Case& c : cases) {
    CComPtr<IDispatch> list = CHVFolderCollection::CreateForDispatch(connection_, c.path);
    // The cast reaches the rows behind the interface; reading them through get_Item would load the
    // folders.
    auto rows = dynamic_cast<CHVFolderCollection*>(CComQIPtr<IHVCollection>(list).p)->GetRows();
    ASSERT_TRUE(rows);
    std::vector<std::wstring> got;
    for (const CComBSTR& row : *rows) got.emplace_back(row.m_str);
    EXPECT_EQ(got, c.rows) << c.path;
  }
  EXPECT_EQ(session_->RequestCount(), 0u);
}

// Items count from 1, so item 2 of \A\B\C is the second row, \A, and its load goes to /A.
TEST_F(EntryCollections, AFolderIsLoadedOnceOnItsFirstItem) {
  CComPtr<IDispatch> list = CHVFolderCollection::CreateForDispatch(connection_, L"\\A\\B\\C");
  LONG count = 0;
  ASSERT_EQ(CComQIPtr<IHVCollection>(list)->get_Count(&count), S_OK);
  EXPECT_EQ(count, 3);
  session_->AnswerTree(Listing({Row(ENTRY_TYPE_FOLDER, 5)}));
  CComVariant first, again;
  ASSERT_EQ(ItemOf(list, 2, first), S_OK);
  ASSERT_EQ(first.vt, VT_DISPATCH);
  ASSERT_EQ(ItemOf(list, 2, again), S_OK);
  // IsEqualObject compares COM identity: the second call must hand out the very object of the
  // first, not another one for the same folder.
  EXPECT_TRUE(CComPtr<IDispatch>(first.pdispVal).IsEqualObject(again.pdispVal));
  ASSERT_EQ(session_->RequestCount(), 1u);
  EXPECT_EQ(session_->Requests()[0].verb, L"XREPORT");
  EXPECT_EQ(session_->Requests()[0].target, L"/A");
  EXPECT_TRUE(CComQIPtr<IHVFolder>(first.pdispVal));

  CComVariant none;
  // With three rows the valid indexes are 1 to 3; these lie on both sides of that range.
  for (LONG index : {0, -1, 4}) EXPECT_EQ(ItemOf(list, index, none), kHrIndexOutOfRange) << index;
  // A failed load is the item's failure and leaves the slot empty.
  session_->AnswerError(Hr(0xC0042341u));
  EXPECT_EQ(ItemOf(list, 3, none), Hr(0xC0042341u));
  session_->AnswerTree(Listing({Row(ENTRY_TYPE_FOLDER, 6)}));
  EXPECT_EQ(ItemOf(list, 3, none), S_OK);
  EXPECT_EQ(CComQIPtr<IHVCollection>(list)->Dispose(), S_OK);
  // Item 1 was not read before, so it needs a load of its own, with an answer queued for it.
  session_->AnswerTree(Listing({Row(ENTRY_TYPE_FOLDER, 1)}));
  EXPECT_EQ(ItemOf(list, 1, none), S_OK);  // the collection still works
}

// One good row and two bad ones. The bad rows still count, giving 3, because a row is checked when
// its item is read and not when the list arrives.
TEST_F(EntryCollections, ShortcutsOfAnEntryComeFromOnePropfind) {
  CComQIPtr<IHVEntry> doc(Existing(L"\\A\\Doc", ENTRY_TYPE_DOCUMENT, 9));
  session_->AnswerTree(ShortcutsReply({ShortcutRow(12), ShortcutRow(0), ShortcutRow(14, kIdReplyRow)}));
  CComPtr<IDispatch> list;
  ASSERT_EQ(doc->GetAllShortcuts(&list), S_OK);
  auto request = session_->Requests().back();
  EXPECT_EQ(request.verb, L"PROPFIND");
  EXPECT_EQ(request.target, L"/A/Doc");
  EXPECT_EQ(HeaderText(request, kHeaderDepth), L"1");
  ASSERT_TRUE(request.body);
  EXPECT_EQ(request.body->id, kIdPropFind);
  EXPECT_TRUE((*request.body->children)[0].FindChild(kIdShortcuts, nullptr));

  LONG count = 0;
  ASSERT_EQ(CComQIPtr<IHVCollection>(list)->get_Count(&count), S_OK);
  EXPECT_EQ(count, 3);
  session_->AnswerTree(Listing({Row(ENTRY_TYPE_SHORTCUT, 12)}));
  CComVariant item;
  ASSERT_EQ(ItemOf(list, 1, item), S_OK);
  EXPECT_TRUE(CComQIPtr<IHVShortcut>(item.pdispVal));
  // The shortcut is loaded by the id in its row, 12, as the reply gives no path for it.
  EXPECT_EQ(session_->Requests().back().target, L"/%2bHV/entry/12");
  // Rows without the id, or of another element, are bad replies.
  size_t before = session_->RequestCount();
  EXPECT_EQ(ItemOf(list, 2, item), kHrBadResponse);
  EXPECT_EQ(ItemOf(list, 3, item), kHrBadResponse);
  EXPECT_EQ(session_->RequestCount(), before);
}

// An empty list is a valid answer with a count of 0. Two responses are refused although each of
// them alone would do, and a refused reply leaves the out pointer null.
TEST_F(EntryCollections, AShortcutReplyMustBeOneResponseWithTheList) {
  CComQIPtr<IHVEntry> doc(Existing(L"\\Doc", ENTRY_TYPE_DOCUMENT, 9));
  auto notAList = std::make_shared<PropVal>(kIdMultiStatus, kKindElement);
  notAList->AddChild(PropVal(kIdReplyRow, kKindNone));
  struct Case {
    const char* what;
    std::shared_ptr<PropVal> reply;
    HRESULT expected;
    LONG count;
  } cases[] = {
      {"empty list", ShortcutsReply({}), S_OK, 0},
      {"two responses", ShortcutsReply({ShortcutRow(3)}, 2), kHrBadResponse, 0},
      {"no list", notAList, kHrBadResponse, 0},
      {"not a multistatus", Listing({}), kHrBadResponse, 0},
  };
  for (const Case& c : cases) {
    session_->AnswerTree(c.reply);
    CComPtr<IDispatch> list;
    EXPECT_EQ(doc->GetAllShortcuts(&list), c.expected) << c.what;
    if (c.expected != S_OK) {
      EXPECT_EQ(list, nullptr) << c.what;
      continue;
    }
    LONG count = -1;
    ASSERT_EQ(CComQIPtr<IHVCollection>(list)->get_Count(&count), S_OK);
    EXPECT_EQ(count, c.count) << c.what;
    CComVariant item;
    EXPECT_EQ(ItemOf(list, 1, item), kHrIndexOutOfRange) << c.what;
  }
  // An entry known only by its path has no shortcuts to ask for.
  CComPtr<IDispatch> fresh = Fresh<CHVDocument>();
  CComPtr<IDispatch> list;
  size_t before = session_->RequestCount();
  EXPECT_EQ(CComQIPtr<IHVEntry>(fresh)->GetAllShortcuts(&list), kHrNotIdentified);
  EXPECT_EQ(session_->RequestCount(), before);
}

}  // namespace
}  // namespace repoclient::testing
