// The local engine for the entry suites: a fresh repository folder, logins
// to it through the repository classes, and small helpers that make and
// load entries.
#pragma once

#include <gtest/gtest.h>

#include "entries/document.h"
#include "entries/folder.h"
#include "hvtesting/run_tool.h"
#include "hvtesting/scoped_registry.h"
#include "hvtesting/temp_dir.h"
#include "protocol/property_dictionary.h"
#include "server/connection.h"
#include "server/database.h"
#include "server/database_collection.h"

namespace repoclient::testing {

class EntriesAgainstEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    InitializePropertyMap();
    std::string out;
    std::string command = "printf 'entries-pw\\n' | '" + std::string(HV_LOCAL_ENGINE) + "' init --dbpath '" +
                          folder.path().string() + "' --repository Main --user admin 2>&1";
    ASSERT_EQ(hv::test::RunTool(command, &out), 0) << out;
    list = CHVDatabaseCollection::CreateEmpty();
    CComBSTR path(folder.path().wstring().c_str());
    ASSERT_EQ(CHVDatabaseCollection::FromDispatch(list)->InitPath(path), S_OK);
    first = LogIn();
    root = RootOf(first);
    ASSERT_TRUE(root);
  }

  // A new login to the folder's repository, and its repository object.
  CComPtr<IDispatch> LogIn() {
    CComVariant item;
    EXPECT_EQ(CComQIPtr<IHVCollection>(list)->get_Item(1, &item), S_OK);
    CComPtr<IHVConnection> connection;
    EXPECT_EQ(CHVConnection::CreateInstance(&connection), S_OK);
    connection->put_UserName(CComBSTR(L"admin"));
    connection->put_Password(CComBSTR(L"entries-pw"));
    EXPECT_EQ(connection->Create(item.pdispVal), S_OK);
    connections.push_back(connection);
    return item.pdispVal;
  }
  CComPtr<IDispatch> RootOf(IDispatch* repository) {
    return LoadEntryByPath(*CHVDatabase::FromDispatch(repository), L"\\");
  }
  // The entry of `path`, or null with the code in `lastError`.
  CComPtr<IDispatch> Load(IDispatch* repository, const wchar_t* path) {
    try {
      lastError = S_OK;
      return LoadEntryByPath(*CHVDatabase::FromDispatch(repository), path);
    } catch (HRESULT code) {
      lastError = code;
      return nullptr;
    }
  }
  HRESULT lastError = S_OK;
  CComQIPtr<IHVFolder> NewFolder(IDispatch* parent, const wchar_t* name) {
    CComPtr<IHVFolder> f;
    EXPECT_EQ(CHVFolder::CreateInstance(&f), S_OK);
    EXPECT_EQ(S_OK, f->Create(CComBSTR(name), parent, VARIANT_FALSE)) << name;
    return CComQIPtr<IHVFolder>(f);
  }
  CComQIPtr<IHVDocument> NewDocument(IDispatch* parent, const wchar_t* name) {
    CComPtr<IHVDocument> d;
    EXPECT_EQ(CHVDocument::CreateInstance(&d), S_OK);
    EXPECT_EQ(S_OK, d->Create(CComBSTR(name), parent, nullptr, VARIANT_FALSE)) << name;
    return CComQIPtr<IHVDocument>(d);
  }
  static std::wstring PathOf(IHVEntry* entry) {
    CComBSTR path;
    EXPECT_EQ(S_OK, entry->get_FullPath(&path));
    return path.m_str ? path.m_str : L"";
  }

  hv::test::ScopedRegistry registry;
  hv::test::TempDir folder;
  CComPtr<IDispatch> list;
  std::vector<CComPtr<IHVConnection>> connections;
  CComPtr<IDispatch> first;
  CComPtr<IDispatch> root;
};

}  // namespace repoclient::testing
