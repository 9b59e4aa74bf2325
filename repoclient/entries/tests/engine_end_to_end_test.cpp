// The entry classes against the local engine: a tree built, moved, copied,
// renamed and deleted through the public objects, statistics read, a
// shortcut resolved, and a lock of one session refusing another's change.
#include <gtest/gtest.h>

#include "engine_test_support.h"
#include "entries/shortcut.h"

namespace repoclient::testing {
namespace {

TEST_F(EntriesAgainstEngine, BuildMoveCopyRenameDelete) {
  CComQIPtr<IHVFolder> a = NewFolder(root, L"A");
  CComQIPtr<IHVFolder> b = NewFolder(a, L"B");
  CComQIPtr<IHVDocument> doc = NewDocument(b, L"Report");
  LONG docId = 0;
  ASSERT_EQ(S_OK, doc->get_ID(&docId));
  EXPECT_NE(0, docId);

  // A second folder of the same name is refused; with AutoRename it gets
  // a free one.
  CComPtr<IHVFolder> twin;
  ASSERT_EQ(CHVFolder::CreateInstance(&twin), S_OK);
  EXPECT_EQ(static_cast<HRESULT>(0xC004232A), twin->Create(CComBSTR(L"B"), a, VARIANT_FALSE));
  ASSERT_EQ(S_OK, twin->Create(CComBSTR(L"B"), a, VARIANT_TRUE));
  CComBSTR twinName;
  twin->get_Name(&twinName);
  EXPECT_STREQ(L"B (2)", twinName.m_str);

  // Read back by path from the server.
  CComQIPtr<IHVDocument> again(Load(first, L"\\A\\B\\Report"));
  ASSERT_TRUE(again);
  LONG id = 0;
  ASSERT_EQ(S_OK, again->get_ID(&id));
  EXPECT_EQ(docId, id);

  ASSERT_EQ(S_OK, b->Move(root, VARIANT_FALSE));
  EXPECT_EQ(L"\\B", PathOf(b));
  EXPECT_TRUE(Load(first, L"\\B\\Report"));
  EXPECT_FALSE(Load(first, L"\\A\\B\\Report"));
  EXPECT_EQ(static_cast<HRESULT>(0xC0042329), lastError);

  CComPtr<IHVFolder> copy;
  ASSERT_EQ(CHVFolder::CreateInstance(&copy), S_OK);
  ASSERT_EQ(S_OK, copy->CreateCopyOf(b, CComBSTR(L"B copy"), a, VARIANT_FALSE));
  EXPECT_EQ(L"\\A\\B copy", PathOf(copy));
  CComQIPtr<IHVDocument> copied(Load(first, L"\\A\\B copy\\Report"));
  ASSERT_TRUE(copied);
  LONG copiedId = 0;
  copied->get_ID(&copiedId);
  EXPECT_NE(docId, copiedId);

  // The document object still holds its old path (its folder moved, not
  // it): the rename goes through an object read at the new place.
  CComQIPtr<IHVEntry> moved(Load(first, L"\\B\\Report"));
  ASSERT_TRUE(moved);
  ASSERT_EQ(S_OK, moved->put_Name(CComBSTR(L"Final")));
  EXPECT_EQ(L"\\B\\Final", PathOf(moved));
  EXPECT_TRUE(Load(first, L"\\B\\Final"));
  ASSERT_EQ(S_OK, moved->put_Comment(CComBSTR(L"checked")));
  ASSERT_EQ(S_OK, moved->Update());
  CComQIPtr<IHVEntry> reread(Load(first, L"\\B\\Final"));
  CComBSTR comment;
  ASSERT_EQ(S_OK, reread->get_Comment(&comment));
  EXPECT_STREQ(L"checked", comment.m_str);

  ASSERT_EQ(S_OK, b->Delete());
  EXPECT_FALSE(Load(first, L"\\B\\Final"));
  EXPECT_FALSE(Load(first, L"\\B"));
}

TEST_F(EntriesAgainstEngine, StatisticsAndShortcut) {
  CComQIPtr<IHVFolder> a = NewFolder(root, L"A");
  CComQIPtr<IHVFolder> sub = NewFolder(a, L"Sub");
  CComQIPtr<IHVDocument> d1 = NewDocument(a, L"One");
  CComQIPtr<IHVDocument> d2 = NewDocument(sub, L"Two");
  CComPtr<IHVShortcut> link;
  ASSERT_EQ(CHVShortcut::CreateInstance(&link), S_OK);
  ASSERT_EQ(S_OK, link->Create(CComBSTR(L"To Two"), a, d2, VARIANT_FALSE));

  ASSERT_EQ(S_OK, d1->Index());
  struct Case {
    VARIANT_BOOL recursive;
    LONG documents, folders, shortcuts, indexed;
  } cases[] = {{VARIANT_FALSE, 1, 1, 1, 1}, {VARIANT_TRUE, 2, 1, 1, 1}};
  for (const Case& c : cases) {
    CComPtr<IDispatch> dispatch;
    ASSERT_EQ(S_OK, a->get_Stats(c.recursive, &dispatch));
    CComQIPtr<IHVFolderStats> stats(dispatch);
    LONG documents = -1, folders = -1, shortcuts = -1, indexed = -1;
    stats->get_NumberOfIndexedEntries(&indexed);
    EXPECT_EQ(c.indexed, indexed) << c.recursive;
    stats->get_NumberOfDocuments(&documents);
    stats->get_NumberOfFolders(&folders);
    stats->get_NumberOfShortcuts(&shortcuts);
    EXPECT_EQ(c.documents, documents) << c.recursive;
    EXPECT_EQ(c.folders, folders) << c.recursive;
    EXPECT_EQ(c.shortcuts, shortcuts) << c.recursive;
  }

  CComQIPtr<IHVShortcut> loaded(Load(first, L"\\A\\To Two"));
  ASSERT_TRUE(loaded);
  CComPtr<IDispatch> target;
  ASSERT_EQ(S_OK, loaded->get_EntryReferenced(&target));
  CComQIPtr<IHVDocument> resolved(target);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(L"\\A\\Sub\\Two", PathOf(resolved));
}

TEST_F(EntriesAgainstEngine, LockOfOneSessionRefusesAnothersChange) {
  CComQIPtr<IHVDocument> mine = NewDocument(root, L"Shared");
  CComPtr<IDispatch> second = LogIn();
  CComQIPtr<IHVEntry> theirs(Load(second, L"\\Shared"));
  ASSERT_TRUE(theirs);

  // The creator still holds the write lock the creation took.
  ASSERT_EQ(S_OK, theirs->put_Comment(CComBSTR(L"theirs")));
  EXPECT_EQ(static_cast<HRESULT>(0xC0042336), theirs->Update());
  EXPECT_EQ(static_cast<HRESULT>(0xC0042336), theirs->LockObject(LOCK_TYPE_WRITE));
  EXPECT_EQ(static_cast<HRESULT>(0xC0042336), theirs->Delete());

  // Released by its owner, the entry can be locked and changed by the other.
  ASSERT_EQ(S_OK, mine->UnlockObject());
  ASSERT_EQ(S_OK, theirs->LockObject(LOCK_TYPE_WRITE));
  ASSERT_EQ(S_OK, theirs->Update());
  ASSERT_EQ(S_OK, mine->put_Comment(CComBSTR(L"mine")));
  EXPECT_EQ(static_cast<HRESULT>(0xC0042336), mine->Update());
  ASSERT_EQ(S_OK, theirs->UnlockObject());
  EXPECT_EQ(S_OK, mine->Update());
}

// A locked entry renamed or moved is still locked by its owner at the new
// place: another session can neither lock nor change it there, the owner
// can change it, and its release frees it.
TEST_F(EntriesAgainstEngine, LockFollowsARenameAndAMove) {
  CComQIPtr<IHVFolder> target = NewFolder(root, L"Target");
  struct Case {
    const wchar_t* name;
    bool move;
    const wchar_t* path;
  } cases[] = {{L"Renamed", false, L"\\Renamed"}, {L"Moved", true, L"\\Target\\Moved"}};
  CComPtr<IDispatch> second = LogIn();
  for (const Case& c : cases) {
    CComQIPtr<IHVDocument> mine = NewDocument(root, c.move ? c.name : L"Before");
    ASSERT_EQ(S_OK, c.move ? mine->Move(target, VARIANT_FALSE) : mine->put_Name(CComBSTR(c.name))) << c.name;
    ASSERT_EQ(c.path, PathOf(mine));
    CComPtr<IHVLock> lock;
    ASSERT_EQ(S_OK, mine->get_HVSOLock(&lock));
    Lock_Type type = LOCK_TYPE_NONE;
    lock->get_Type(&type);
    EXPECT_EQ(LOCK_TYPE_WRITE, type) << c.name;

    CComQIPtr<IHVEntry> theirs(Load(second, c.path));
    ASSERT_TRUE(theirs) << c.name;
    EXPECT_EQ(static_cast<HRESULT>(0xC0042336), theirs->LockObject(LOCK_TYPE_WRITE)) << c.name;
    ASSERT_EQ(S_OK, theirs->put_Comment(CComBSTR(L"theirs")));
    EXPECT_EQ(static_cast<HRESULT>(0xC0042336), theirs->Update()) << c.name;
    ASSERT_EQ(S_OK, mine->put_Comment(CComBSTR(L"mine")));
    EXPECT_EQ(S_OK, mine->Update()) << c.name;

    ASSERT_EQ(S_OK, mine->UnlockObject()) << c.name;
    EXPECT_EQ(S_OK, theirs->LockObject(LOCK_TYPE_WRITE)) << c.name;
    EXPECT_EQ(S_OK, theirs->UnlockObject()) << c.name;
  }
}

}  // namespace
}  // namespace repoclient::testing
