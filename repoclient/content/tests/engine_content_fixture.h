// The content classes against the local engine: a database folder served
// by the engine, a connection logged in to its repository, and documents
// made in its root folder.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../server/tests/engine_folder.h"
#include "content/document_pages.h"
#include "entries/document.h"
#include "entries/entry_impl.h"
#include "entries/folder.h"
#include "hvtesting/scoped_registry.h"
#include "wire/property_dictionary.h"

namespace repoclient::content::testing {

// Opens an engine before a test and keeps its connection, repository and root folder as members
// for the helpers to use. SetUp fills them in that order, because root is looked up through
// repository. NewDocument creates documents under root, and Reload looks a document up again by
// path, so a test can compare what was stored with what its older objects hold. The static helpers
// lead from a document to its file or its pages.
class ContentAgainstEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    InitializePropertyMap();
    // A fatal assertion inside Open returns from Open alone; this macro ends SetUp as well, and
    // gtest then skips the test body.
    ASSERT_NO_FATAL_FAILURE(engine.Open());
    connection = engine.connection;
    repository = engine.repository;
    root = LoadEntryByPath(*CHVDatabase::FromDispatch(repository), L"\\");
    ASSERT_TRUE(root);
  }
  CComQIPtr<IHVDocument> NewDocument(const wchar_t* name) {
    CComPtr<IHVDocument> d;
    EXPECT_EQ(CHVDocument::CreateInstance(&d), S_OK);
    EXPECT_EQ(S_OK, d->Create(CComBSTR(name), root, nullptr, VARIANT_FALSE)) << name;
    return CComQIPtr<IHVDocument>(d);
  }
  CComQIPtr<IHVDocument> Reload(const wchar_t* path) {
    return CComQIPtr<IHVDocument>(LoadEntryByPath(*CHVDatabase::FromDispatch(repository), path));
  }
  static CComQIPtr<IHVElectFile> FileOf(IHVDocument* doc) {
    CComPtr<IDispatch> file;
    EXPECT_EQ(S_OK, doc->get_ElectFile(&file));
    return CComQIPtr<IHVElectFile>(file);
  }
  static CComQIPtr<IHVDocumentPages> PagesOf(IHVDocument* doc) {
    CComPtr<IDispatch> pages;
    EXPECT_EQ(S_OK, doc->get_Pages(&pages));
    return CComQIPtr<IHVDocumentPages>(pages);
  }
  // Every page id of the collection, walking it by index.
  static std::vector<std::wstring> PageIds(IHVDocumentPages* pages) {
    LONG count = 0;
    EXPECT_EQ(S_OK, pages->get_Count(&count));
    std::vector<std::wstring> ids;
    for (LONG i = 1; i <= count; ++i) {
      CComPtr<IDispatch> page;
      EXPECT_EQ(S_OK, pages->get_Item(i, &page)) << i;
      CComBSTR id;
      EXPECT_EQ(S_OK, CComQIPtr<IHVPage>(page)->get_PageID(&id));
      // A null BSTR stands for an empty string, but a wstring can't be built from a null pointer.
      ids.emplace_back(id.m_str ? id.m_str : L"");
    }
    return ids;
  }
  static void Mark(IHVDocumentPages* pages, std::initializer_list<LONG> numbers) {
    // A failed ASSERT leaves this helper, not the calling test, which goes on with fewer pages
    // marked.
    for (LONG n : numbers) ASSERT_EQ(S_OK, pages->MarkPageByIndex(n)) << n;
  }

  // Members are destroyed in reverse order: root, repository and connection are released before
  // the engine goes, and the registry goes last.
  hv::test::ScopedRegistry registry;
  repoclient::testing::EngineFolder engine;
  CComPtr<IHVConnection> connection;
  CComPtr<IDispatch> repository;
  CComPtr<IDispatch> root;
};

}  // namespace repoclient::content::testing
