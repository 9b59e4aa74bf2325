// A local engine for the listing tests and the benchmark: a new database
// folder with one repository, a logged-in connection, and a way to fill
// a folder with many entries directly in the engine's database (beside the
// running engine), so that large folders are quick to make.
#pragma once

#include <sqlite3.h>

#include <string>

#include "entries/folder.h"
#include "hvtesting/run_tool.h"
#include "hvtesting/scoped_registry.h"
#include "hvtesting/temp_dir.h"
#include "wire/property_dictionary.h"
#include "server/connection.h"
#include "server/database.h"
#include "server/database_collection.h"

namespace repoclient::testing {

struct EngineWorld {
  hv::test::ScopedRegistry registry;
  hv::test::TempDir folder;
  CComPtr<IDispatch> list;
  CComPtr<IHVConnection> connection;
  CComPtr<IDispatch> repository;
  CComPtr<IDispatch> root;

  // Initialises the folder with `program` (the folder's engine from then
  // on), logs in and reads the root; false on failure (`out` holds the
  // engine's words).
  bool Start(std::string* out, const std::string& program = HV_LOCAL_ENGINE) {
    InitializePropertyMap();
    std::string command = "printf 'listing-pw\\n' | '" + program + "' init --dbpath '" +
                          folder.path().string() + "' --repository Main --user admin 2>&1";
    if (hv::test::RunTool(command, out) != 0) return false;
    list = CHVDatabaseCollection::CreateEmpty();
    if (CHVDatabaseCollection::FromDispatch(list)->InitPath(CComBSTR(folder.path().wstring().c_str())) != S_OK)
      return false;
    CComVariant item;
    if (CComQIPtr<IHVCollection>(list)->get_Item(1, &item) != S_OK) return false;
    CHVConnection::CreateInstance(&connection);
    connection->put_UserName(CComBSTR(L"admin"));
    connection->put_Password(CComBSTR(L"listing-pw"));
    if (connection->Create(item.pdispVal) != S_OK) return false;
    repository = item.pdispVal;
    root = LoadEntryByPath(*CHVDatabase::FromDispatch(repository), L"\\");
    return root != nullptr;
  }

  CComQIPtr<IHVFolder> NewFolder(IDispatch* parent, const wchar_t* name) {
    CComPtr<IHVFolder> f;
    CHVFolder::CreateInstance(&f);
    if (f->Create(CComBSTR(name), parent, VARIANT_FALSE) != S_OK) return CComQIPtr<IHVFolder>();
    return CComQIPtr<IHVFolder>(f);
  }

  // Runs SQL on the engine's own database; the error text, empty on success.
  std::string Sql(const std::string& sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open((folder.path() / "engine.db").c_str(), &db) != SQLITE_OK) return "cannot open";
    sqlite3_busy_timeout(db, 10000);
    char* error = nullptr;
    std::string failure;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) failure = error ? error : "failed";
    sqlite3_free(error);
    sqlite3_close(db);
    return failure;
  }

  // `count` documents "e000001"... in `parent`, created at second i.
  std::string Fill(IHVFolder* parent, int count) {
    LONG id = 0;
    CComQIPtr<IHVEntry>(parent)->get_ID(&id);
    return Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
               ") INSERT INTO entries(repository, parent, name, type, guid, created, modified) "
               "SELECT repository, " + std::to_string(id) + ", printf('e%06d', i), -2, printf('g-%d', i), i, i "
               "FROM n, (SELECT repository FROM entries WHERE id = " + std::to_string(id) + ")");
  }
};

}  // namespace repoclient::testing
