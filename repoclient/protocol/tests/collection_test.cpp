/*
 * Tests the collection template through two small row types, and the subobject list through a
 * plain COM object. IdCollection makes a child collection per row and counts how often it does so,
 * which shows whether Item answered from its cache. NamedRows makes no children and serves the
 * tests of adding and deleting rows. The tests reach a collection both through IHVCollection, as a
 * client would, and through a bare object pointer for calls such as SetRows.
 */
#include "protocol/collection.h"

#include <gtest/gtest.h>

#include "hvwchar.h"

#include <string>
#include <thread>
#include <vector>

namespace repoclient {
namespace {

// Rows that compare by name without regard to letter case, as tag rows do.
struct NamedRow {
  std::wstring name;
};
bool SameChildRow(const NamedRow& a, const NamedRow& b) {
  return _wcsicmp(a.name.c_str(), b.name.c_str()) == 0;
}

// A collection of ids whose child of a row is a new collection holding
// that one id; rows 0 make no child.
class IdCollection : public CHVCollection<long> {
 public:
  // The returned dispatch pointer carries the reference; object receives a bare pointer, which may
  // be used only while some reference keeps the collection alive.
  static CComPtr<IDispatch> Make(std::vector<long> ids, IdCollection** object = nullptr) {
    IdCollection* c = CreateCollectionObject<IdCollection>();
    CComPtr<IDispatch> dispatch = c->GetSelfDispatch();
    c->SetRows(std::make_shared<std::vector<long>>(std::move(ids)));
    if (object != nullptr) *object = c;
    return dispatch;
  }
  int made = 0;

 protected:
  CComPtr<IDispatch> instantiateChild(const long& row, LONG) override {
    ++made;
    if (row == 0) return nullptr;
    return Make({row});
  }
};

class NamedRows : public CHVCollection<NamedRow> {
 protected:
  CComPtr<IDispatch> instantiateChild(const NamedRow&, LONG) override { return nullptr; }
};

// The returned CComPtr takes its own reference from .p before the temporary CComQIPtr releases the
// one it queried.
CComPtr<IHVCollection> AsCollection(IDispatch* d) { return CComQIPtr<IHVCollection>(d).p; }

TEST(Collection, ItemIndexesOutsideTheRowsAndUnsetRows) {
  IdCollection* object = nullptr;
  CComPtr<IHVCollection> c = AsCollection(IdCollection::Make({5, 6, 7}, &object));
  LONG count = -1;
  ASSERT_EQ(c->get_Count(&count), S_OK);
  EXPECT_EQ(count, 3);
  // Items count from 1, so with three rows 0 and 4 are the nearest indexes outside.
  for (LONG index : {0L, -1L, 4L}) {
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(c->get_Item(index, &v), kHrIndexOutOfRange) << index;
    EXPECT_EQ(v.vt, VT_EMPTY);
  }
  EXPECT_EQ(c->get_Count(nullptr), E_POINTER);

  object->SetRows(nullptr);
  ASSERT_EQ(c->get_Count(&count), S_OK);
  EXPECT_EQ(count, 0);
  VARIANT v;
  VariantInit(&v);
  // A null row list counts as 0 rows but fails Item with a code of its own; the empty list set
  // next fails as an index out of range.
  EXPECT_EQ(c->get_Item(1, &v), kHrUnknownError);
  object->SetRows(std::make_shared<std::vector<long>>());
  EXPECT_EQ(c->get_Item(1, &v), kHrIndexOutOfRange);
  EXPECT_EQ(c->Dispose(), S_OK);
}

TEST(Collection, ChildIsMadeOnceAndKeptUntilTheRowsChange) {
  IdCollection* object = nullptr;
  CComPtr<IHVCollection> c = AsCollection(IdCollection::Make({5, 0, 7}, &object));
  CComVariant first, again;
  ASSERT_EQ(c->get_Item(3, &first), S_OK);
  ASSERT_EQ(c->get_Item(3, &again), S_OK);
  ASSERT_EQ(first.vt, VT_DISPATCH);
  // IsEqualObject compares the IUnknown of both sides, which is how COM defines identity; other
  // interface pointers of one object may differ.
  EXPECT_TRUE(CComPtr<IUnknown>(first.pdispVal).IsEqualObject(again.pdispVal));
  EXPECT_EQ(object->made, 1);

  CComVariant none;
  ASSERT_EQ(c->get_Item(2, &none), S_OK);
  // A row without a child is still a success: the result is a VT_DISPATCH holding null, not
  // VT_EMPTY.
  EXPECT_EQ(none.vt, VT_DISPATCH);
  EXPECT_EQ(none.pdispVal, nullptr);

  // The ids are the same as before, so a new child can only come from SetRows dropping the cache.
  // Since first still holds the old child, its address cannot be reused and the comparison stays
  // meaningful.
  object->SetRows(std::make_shared<std::vector<long>>(std::vector<long>{5, 0, 7}));
  CComVariant fresh;
  ASSERT_EQ(c->get_Item(3, &fresh), S_OK);
  EXPECT_FALSE(CComPtr<IUnknown>(first.pdispVal).IsEqualObject(fresh.pdispVal));
  // The first child still works for its holder.
  LONG count = 0;
  EXPECT_EQ(AsCollection(first.pdispVal)->get_Count(&count), S_OK);
  EXPECT_EQ(count, 1);
}

TEST(Collection, EnumerationWalksItemInOrder) {
  CComPtr<IHVCollection> c = AsCollection(IdCollection::Make({5, 6, 7}));
  CComPtr<IUnknown> unknown;
  ASSERT_EQ(c->get__NewEnum(&unknown), S_OK);
  CComQIPtr<IEnumVARIANT> e(unknown);
  ASSERT_TRUE(e);
  VARIANT items[4];
  for (VARIANT& v : items) VariantInit(&v);
  ULONG fetched = 0;
  // Asking for four of three items fills three and answers S_FALSE, the enumerator's sign that
  // fewer came than were asked for.
  EXPECT_EQ(e->Next(4, items, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 3u);
  for (ULONG i = 0; i < fetched; ++i) {
    CComVariant item;
    ASSERT_EQ(c->get_Item(static_cast<LONG>(i) + 1, &item), S_OK);
    EXPECT_EQ(items[i].pdispVal, item.pdispVal) << "the enumerator answers the cached child";
    // Next handed over a reference in each filled VARIANT, and a plain VARIANT does not release it
    // by itself.
    VariantClear(&items[i]);
  }
  EXPECT_EQ(e->Next(1, items, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
}

TEST(Collection, EditingTheRows) {
  NamedRows* rows = CreateCollectionObject<NamedRows>();
  // Keeps the object alive for the whole test, as rows is a bare pointer.
  CComPtr<IDispatch> hold = rows->GetSelfDispatch();
  EXPECT_FALSE(rows->IsModified());
  EXPECT_EQ(rows->addChild({L"Alpha"}), S_OK);
  EXPECT_EQ(rows->addChild({L"Beta"}), S_OK);
  EXPECT_TRUE(rows->IsModified());
  // SameChildRow ignores case, so "ALPHA" collides with "Alpha"; by the same comparison "beta"
  // deletes "Beta" below, leaving one row.
  EXPECT_THROW(rows->addChild({L"ALPHA"}), HRESULT);
  EXPECT_THROW(rows->deleteChildRow({L"gamma"}), HRESULT);
  EXPECT_EQ(rows->deleteChildRow({L"beta"}), S_OK);
  EXPECT_EQ(rows->RowCount(), 1);
  EXPECT_EQ(rows->deleteChild(1), S_OK);
  try {
    // Row 1 was deleted just before, so the same index now lies outside the rows and the HRESULT
    // arrives as an exception.
    rows->deleteChild(1);
    FAIL();
  } catch (HRESULT hr) {
    EXPECT_EQ(hr, kHrIndexOutOfRange);
  }
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(AsCollection(hold)->get_Item(1, &v), kHrIndexOutOfRange) << "rows are still set";
}

TEST(Collection, ConcurrentItemsShareOneChild) {
  IdCollection* object = nullptr;
  CComPtr<IHVCollection> c = AsCollection(IdCollection::Make(std::vector<long>(64, 9), &object));
  std::vector<std::vector<IUnknown*>> seen(4);
  std::vector<std::thread> threads;
  for (auto& list : seen)
    threads.emplace_back([&c, &list] {
      for (LONG i = 1; i <= 64; ++i) {
        CComVariant v;
        // Only the address is noted, because v drops its reference at the end of the pass. The
        // collection's cache keeps the child alive, so the address still stands for the same child
        // when the lists are compared.
        if (c->get_Item(i, &v) == S_OK) list.push_back(v.pdispVal);
      }
    });
  for (std::thread& t : threads) t.join();
  for (auto& list : seen) {
    // A failed get_Item adds nothing to its list, so a full length also proves that no call
    // failed.
    ASSERT_EQ(list.size(), 64u);
    // All 64 rows hold the id 9, yet children belong to positions: the lists must agree entry by
    // entry.
    EXPECT_EQ(list, seen[0]);
  }
}

// A plain COM object to hold in a subobject list.
class Leaf : public CComObjectRootEx<CComMultiThreadModel>, public IDispatchImpl<IHVObject>, public IHVObjectImpl {
 public:
  BEGIN_COM_MAP(Leaf)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT get_Database(IDispatch** result) override { return IHVObjectImpl::get_Database(result); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  GUID GetInterfaceId() override { return IID_IHVObject; }
  CComPtr<IDispatch> GetSelfDispatch() override { return SelfDispatch(static_cast<IHVObject*>(this)); }
};

TEST(Subobjects, ItemsHoldTheirReferencesAndNullEntries) {
  CComObject<Leaf>* leaf = nullptr;
  ASSERT_EQ(CComObject<Leaf>::CreateInstance(&leaf), S_OK);
  // CreateInstance returns an object with a reference count of 0, so this pointer takes the first
  // reference.
  CComPtr<IHVObject> mine(leaf);
  {
    // The inner block destroys the list and the fetched pointers before the reference count is
    // looked at.
    HVHasSubobjects<CComObject<Leaf>> list;
    list.AddSubobject(leaf);
    // A null entry keeps its place: index 2 answers null without an exception, and index 3 is the
    // first one past the end.
    list.AddSubobject(nullptr);
    CComPtr<IDispatch> item;
    list.GetItemDispatch(1, &item);
    EXPECT_TRUE(CComPtr<IUnknown>(item).IsEqualObject(mine));
    CComPtr<IDispatch> none;
    list.GetItemDispatch(2, &none);
    EXPECT_EQ(none, nullptr);
    EXPECT_THROW(list.GetItemDispatch(1, nullptr), HRESULT);
    for (LONG index : {0L, 3L}) {
      CComPtr<IDispatch> out;
      EXPECT_THROW(list.GetItemDispatch(index, &out), HRESULT) << index;
    }
  }
  // The list released its reference: ours is the last.
  IHVObject* raw = mine.Detach();
  // Detach gave up the pointer without releasing it, so this Release is the final one and its
  // result shows whether a reference was left over.
  EXPECT_EQ(raw->Release(), 0u);
}

}  // namespace
}  // namespace repoclient
