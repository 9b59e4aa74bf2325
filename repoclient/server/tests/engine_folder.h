// One local-engine folder for the end-to-end suites: made with the
// engine's "init" (repository "Main", administrator "admin"), its
// repository found through the folder's repository list (which starts the
// engine) and logged in; further sessions to it log in with connections of
// their own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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
  // The folder's repository list.
  void List() {
    list = CHVDatabaseCollection::CreateEmpty();
    CComBSTR path(dir.path().wstring().c_str());
    ASSERT_EQ(CHVDatabaseCollection::FromDispatch(list)->InitPath(path), S_OK);
  }
  // The repository, through the folder's list; then a login as `user`.
  void Start(const wchar_t* user = L"admin", const wchar_t* password = kEngineAdminPassword) {
    ASSERT_NO_FATAL_FAILURE(List());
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
    return Connect(repository, user, password, connection);
  }
  // The list's first repository object.
  CComPtr<IDispatch> FirstRepository() {
    CComVariant item;
    EXPECT_EQ(CComQIPtr<IHVCollection>(list)->get_Item(1, &item), S_OK);
    return item.pdispVal;
  }
  // Another session: a repository object of its own (the first of a new
  // list of the folder, served by the same engine) bound to a new
  // connection of `user`'s (kept in `sessions`).
  CComPtr<IDispatch> NewSession(const wchar_t* user = L"admin", const wchar_t* password = kEngineAdminPassword) {
    CComPtr<IDispatch> own = CHVDatabaseCollection::CreateEmpty();
    CComBSTR path(dir.path().wstring().c_str());
    EXPECT_EQ(CHVDatabaseCollection::FromDispatch(own)->InitPath(path), S_OK);
    CComVariant item;
    EXPECT_EQ(CComQIPtr<IHVCollection>(own)->get_Item(1, &item), S_OK);
    CComPtr<IDispatch> other = item.pdispVal;
    CComPtr<IHVConnection> made;
    EXPECT_EQ(Connect(other, user, password, made), S_OK);
    sessions.push_back(made);
    return other;
  }
  // A new connection in `made` (under the application name `application`
  // when one is given), logged in as `user`, that `target` is bound to.
  static HRESULT Connect(IDispatch* target, const wchar_t* user, const wchar_t* password,
                         CComPtr<IHVConnection>& made, const wchar_t* application = nullptr) {
    HRESULT hr = CHVConnection::CreateInstance(&made);
    if (FAILED(hr)) return hr;
    CComBSTR u(user), p(password);
    made->put_UserName(u);
    made->put_Password(p);
    if (application != nullptr) {
      CComBSTR app(application);
      made->put_ApplicationName(app);
    }
    return made->Create(target);
  }
  std::filesystem::path Root() const { return dir.path() / "content" / "volumes"; }

  hv::test::TempDir dir;
  CComPtr<IDispatch> list;
  CComPtr<IDispatch> repository;
  CComPtr<IHVConnection> connection;
  std::vector<CComPtr<IHVConnection>> sessions;
};

}  // namespace repoclient::testing
