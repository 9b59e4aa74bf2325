/*
 * Exercises the enumerator that a collection hands out through get__NewEnum, and the texts of
 * error objects. The enumerator tests build a short list, take an IEnumVARIANT from it and drive
 * it through the helper Next, which turns one fetch into values that can be compared. The
 * enumerator keeps its own position, so each fetch depends on the calls before it and their order
 * within a test matters. The error object tests stand apart and use no collection.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/enum_var.h"
#include "server/error_object.h"
#include "server/object_collection.h"
#include "server/server_object.h"
#include "server/database_collection.h"

namespace repoclient {
namespace {

// A list of three server objects named a, b and c.
CComPtr<IDispatch> ThreeServers() {
  CComPtr<IDispatch> list = CHVServerCollection::CreateEmpty();
  for (const wchar_t* n : {L"a", L"b", L"c"}) {
    CComBSTR name(n);
    CHVServerCollection::FromDispatch(list)->AppendItem(CHVServer::CreateForDispatch(name, false));
  }
  return list;
}

// An item of another type becomes its type number in angle brackets, so VT_I4 gives <3>. The
// mismatch then shows up in the compared names, and pdispVal is not read from a variant that holds
// no pointer.
std::wstring NameOf(const VARIANT& v) {
  if (v.vt != VT_DISPATCH) return L"<" + std::to_wstring(v.vt) + L">";
  return CHVServer::FromDispatch(v.pdispVal)->StoredName();
}

// Next(count) as the names fetched, the result code and the fetched count.
struct Step {
  std::vector<std::wstring> names;
  HRESULT hr;
  ULONG fetched;
};
Step Next(IEnumVARIANT* e, ULONG count) {
  // The new elements are zeroed, which is VT_EMPTY, so a slot that the call leaves alone adds no
  // name below.
  std::vector<VARIANT> items(count);
  // No test here expects 99, so a call that fails to write the count is noticed.
  ULONG fetched = 99;
  // Braced initializers run from left to right, so fetched is copied into the step after Next has
  // written it.
  Step step{{}, e->Next(count, items.data(), &fetched), fetched};
  // Goes through all requested slots and not just the fetched ones, so an item left behind by a
  // failing call would appear in the names.
  for (ULONG i = 0; i < count; ++i) {
    if (items[i].vt != VT_EMPTY) step.names.push_back(NameOf(items[i]));
    VariantClear(&items[i]);
  }
  return step;
}

CComPtr<IEnumVARIANT> Enumerate(IDispatch* list) {
  CComQIPtr<IHVCollection> collection(list);
  CComPtr<IUnknown> unknown;
  EXPECT_EQ(collection->get__NewEnum(&unknown), S_OK);
  return CComQIPtr<IEnumVARIANT>(unknown);
}

TEST(Enumerator, WalksTheCollectionByItsItemMember) {
  CComPtr<IDispatch> list = ThreeServers();
  CComPtr<IEnumVARIANT> e = Enumerate(list);
  // The three fetches run in this order: a and b, then c alone, then nothing. The second asks for
  // two and gets one, hence S_FALSE with a count of 1.
  Step first = Next(e, 2), second = Next(e, 2), third = Next(e, 1);
  EXPECT_EQ(first.hr, S_OK);
  EXPECT_EQ(first.names, (std::vector<std::wstring>{L"a", L"b"}));
  EXPECT_EQ(second.hr, S_FALSE);
  EXPECT_EQ(second.fetched, 1u);
  EXPECT_EQ(second.names, std::vector<std::wstring>{L"c"});
  EXPECT_EQ(third.hr, S_FALSE);
  EXPECT_EQ(third.fetched, 0u);
  ASSERT_EQ(e->Reset(), S_OK);
  EXPECT_EQ(Next(e, 1).names, std::vector<std::wstring>{L"a"});
  // The position is behind a, so only b and c are left to skip. The short skip ends at the end of
  // the list, and the next fetch finds nothing.
  EXPECT_EQ(e->Skip(10), S_FALSE);
  EXPECT_EQ(Next(e, 1).fetched, 0u);
}

TEST(Enumerator, ClonesMoveIndependently) {
  CComPtr<IDispatch> list = ThreeServers();
  CComPtr<IEnumVARIANT> e = Enumerate(list);
  Next(e, 1);
  CComPtr<IEnumVARIANT> copy;
  ASSERT_EQ(e->Clone(&copy), S_OK);
  // The clone takes over the position behind a. Reading b and c from it must not move e, which
  // still gives b.
  EXPECT_EQ(Next(copy, 1).names, std::vector<std::wstring>{L"b"});
  EXPECT_EQ(Next(copy, 1).names, std::vector<std::wstring>{L"c"});
  EXPECT_EQ(Next(e, 1).names, std::vector<std::wstring>{L"b"});
}

TEST(Enumerator, AFailingItemLeavesNothingAndThePositionStays) {
  CComPtr<IDispatch> list = ThreeServers();
  HVEnumVar* raw = nullptr;
  list.p->AddRef();
  // One index more than the collection holds: its Item fails.
  ASSERT_EQ(HVEnumVar::CreateForCollection(list, 4, &raw), S_OK);
  CComPtr<IEnumVARIANT> e(raw);
  EXPECT_EQ(Next(e, 2).names.size(), 2u);
  // The position is 2. Index 3 would give c, but index 4 fails, so the call gives back no item at
  // all and the next fetch starts with c again.
  Step failed = Next(e, 3);
  EXPECT_EQ(failed.hr, kHrIndexOutOfRange);
  EXPECT_TRUE(failed.names.empty());
  EXPECT_EQ(failed.fetched, 0u);
  EXPECT_EQ(Next(e, 1).names, std::vector<std::wstring>{L"c"});
}

TEST(Enumerator, AnEmptyCollectionAndTheInterfaces) {
  CComPtr<IDispatch> list = CHVServerCollection::CreateEmpty();
  CComPtr<IEnumVARIANT> e = Enumerate(list);
  EXPECT_EQ(Next(e, 1).hr, S_FALSE);
  CComPtr<IDispatch> none;
  EXPECT_EQ(e->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&none)), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  CComQIPtr<IHVCollection> collection(list);
  CComVariant item;
  // Item counts from 1, so 0 lies before the first item and 1 lies behind the end of an empty
  // list.
  EXPECT_EQ(collection->get_Item(0, &item), kHrIndexOutOfRange);
  EXPECT_EQ(collection->get_Item(1, &item), kHrIndexOutOfRange);
}

TEST(ErrorObject, CarriesItsNameCodeAndFilledText) {
  CComPtr<IDispatch> object =
      CHVErrorObject::CreateForDispatch(SysAllocString(L"Amount"), static_cast<HRESULT>(0x80040410u), {L"x"});
  CComQIPtr<IHVErrorObject> error(object);
  CComBSTR name, text;
  LONG code = 0;
  ASSERT_EQ(error->get_ObjectName(&name), S_OK);
  ASSERT_EQ(error->get_ErrorCode(&code), S_OK);
  ASSERT_EQ(error->get_ErrorString(&text), S_OK);
  EXPECT_STREQ(name, L"Amount");
  EXPECT_EQ(code, static_cast<LONG>(0x80040410u));
  EXPECT_EQ(error->get_ErrorString(nullptr), E_POINTER);
  CComPtr<IDispatch> unknown = CHVErrorObject::CreateForDispatch(nullptr, static_cast<HRESULT>(0xC004FFF1u), {});
  CComBSTR empty;
  ASSERT_EQ(CComQIPtr<IHVErrorObject>(unknown)->get_ErrorString(&empty), S_OK);
  EXPECT_EQ(empty.Length(), 0u);
}

TEST(ErrorObject, PlaceholdersAreFilledInOrder) {
  // The server's text of this code holds the one placeholder [1].
  const HRESULT kDuplicateName = static_cast<HRESULT>(0xC00423BAu);
  std::wstring filled = FormatErrorObjectText(kDuplicateName, {L"T1", L"unused"});
  EXPECT_EQ(filled, L"A correlation name \"T1\" is specified multiple times in the FROM clause.");
  // Without a text to put in, the placeholder stays as it is; above, the second text has no
  // placeholder and is dropped.
  std::wstring bare = FormatErrorObjectText(kDuplicateName, {});
  EXPECT_NE(bare.find(L"[1]"), std::wstring::npos);
}

}  // namespace
}  // namespace repoclient
