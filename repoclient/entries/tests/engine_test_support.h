// The local engine for the entry suites: a fresh repository folder, logins
// to it through the repository classes, and small helpers that make and
// load entries.
#pragma once

#include <gtest/gtest.h>

#include "../../server/tests/engine_folder.h"
#include "entries/document.h"
#include "entries/folder.h"
#include "hvtesting/run_tool.h"
#include "hvtesting/scoped_registry.h"
#include "wire/property_dictionary.h"

namespace repoclient::testing {

class EntriesAgainstEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    InitializePropertyMap();
    ASSERT_NO_FATAL_FAILURE(engine.Make());
    ASSERT_NO_FATAL_FAILURE(engine.List());
    first = LogIn();
    root = RootOf(first);
    ASSERT_TRUE(root);
  }

  // Adds an account to the folder while the engine serves it (the
  // engine's "adduser", its password on standard input).
  void AddAccount(const char* user, const char* password) {
    std::string out;
    std::string command = std::string("printf '") + password + "\\n' | '" + HV_LOCAL_ENGINE + "' adduser --dbpath '" +
                          engine.dir.path().string() + "' --user " + user + " 2>&1";
    ASSERT_EQ(hv::test::RunTool(command, &out), 0) << out;
  }
  // A new login to the folder's repository, and its repository object.
  CComPtr<IDispatch> LogIn() { return engine.NewSession(); }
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
  EngineFolder engine;
  CComPtr<IDispatch> first;
  CComPtr<IDispatch> root;
};

}  // namespace repoclient::testing
