// One local-engine folder for the end-to-end suites: made with the
// engine's "init" (repository "Main", administrator "admin"), its
// repository found through the folder's repository list (which starts the
// engine) and logged in.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "hvtesting/run_tool.h"
#include "hvtesting/temp_dir.h"
#include "server/connection.h"
#include "server/database.h"
#include "server/database_collection.h"

namespace repoclient::testing {

inline constexpr wchar_t kEngineAdminPassword[] = L"engine-test-pw";

struct EngineFolder {
  // The folder alone (the engine does not run yet).
  void Make() {
    std::string out;
    std::string command = "printf 'engine-test-pw\\n' | '" + std::string(HV_LOCAL_ENGINE) + "' init --dbpath '" +
                          dir.path().string() + "' --repository Main --user admin 2>&1";
    ASSERT_EQ(hv::test::RunTool(command, &out), 0) << out;
  }
  // The repository, through the folder's list; then a login as `user`.
  void Start(const wchar_t* user = L"admin", const wchar_t* password = kEngineAdminPassword) {
    list = CHVDatabaseCollection::CreateEmpty();
    CComBSTR path(dir.path().wstring().c_str());
    ASSERT_EQ(CHVDatabaseCollection::FromDispatch(list)->InitPath(path), S_OK);
    CComVariant item;
    ASSERT_EQ(CComQIPtr<IHVCollection>(list)->get_Item(1, &item), S_OK);
    repository = item.pdispVal;
    ASSERT_EQ(Login(user, password), S_OK);
  }
  void Open() {
    ASSERT_NO_FATAL_FAILURE(Make());
    ASSERT_NO_FATAL_FAILURE(Start());
  }
  // A new connection (a session of its own) that the repository is bound to.
  HRESULT Login(const wchar_t* user, const wchar_t* password) {
    connection.Release();
    HRESULT hr = CHVConnection::CreateInstance(&connection);
    if (FAILED(hr)) return hr;
    CComBSTR u(user), p(password);
    connection->put_UserName(u);
    connection->put_Password(p);
    return connection->Create(repository);
  }
  std::filesystem::path Root() const { return dir.path() / "content" / "volumes"; }

  hv::test::TempDir dir;
  CComPtr<IDispatch> list;
  CComPtr<IDispatch> repository;
  CComPtr<IHVConnection> connection;
};

}  // namespace repoclient::testing
