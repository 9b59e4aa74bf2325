// A fresh local engine folder with one repository, a connection logged in
// to it and its repository object, for the tests of tags and field data
// against the engine; and a VARIANT array builder they share with the wire
// tests.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>

#include "entries/entry_impl.h"
#include "hvtesting/run_tool.h"
#include "hvtesting/scoped_registry.h"
#include "hvtesting/temp_dir.h"
#include "metadata/factories.h"
#include "metadata/field_data.h"
#include "metadata/tag.h"
#include "protocol/property_dictionary.h"
#include "server/connection.h"
#include "server/database.h"
#include "server/database_collection.h"

namespace repoclient::testing {

// A one-dimensional VARIANT array (lower bound 0) of texts; null gives an
// empty element.
inline CComVariant VariantArray(std::initializer_list<const wchar_t*> items) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(items.size()));
  LONG i = 0;
  for (const wchar_t* item : items) {
    CComVariant v;
    if (item != nullptr) v = item;
    SafeArrayPutElement(array, &i, &v);
    ++i;
  }
  CComVariant out;
  out.vt = VT_ARRAY | VT_VARIANT;
  out.parray = array;
  return out;
}

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    InitializePropertyMap();
    InstallMetadataFactories();
    InstallFieldDataFactory();
    InstallTagFactories();
    std::string out;
    std::string command = "printf 'engine-pw\\n' | '" + std::string(HV_LOCAL_ENGINE) + "' init --dbpath '" +
                          folder.path().string() + "' --repository Main --user admin 2>&1";
    ASSERT_EQ(hv::test::RunTool(command, &out), 0) << out;
    list = CHVDatabaseCollection::CreateEmpty();
    CComBSTR path(folder.path().wstring().c_str());
    ASSERT_EQ(CHVDatabaseCollection::FromDispatch(list)->InitPath(path), S_OK);
    CComVariant item;
    ASSERT_EQ(CComQIPtr<IHVCollection>(list)->get_Item(1, &item), S_OK);
    ASSERT_EQ(CHVConnection::CreateInstance(&connection), S_OK);
    connection->put_UserName(CComBSTR(L"admin"));
    connection->put_Password(CComBSTR(L"engine-pw"));
    ASSERT_EQ(connection->Create(item.pdispVal), S_OK);
    repository = item.pdispVal;
    ASSERT_TRUE(repository);
    root = LoadEntryByPath(*CHVDatabase::FromDispatch(repository), L"\\");
  }

  hv::test::ScopedRegistry registry;
  hv::test::TempDir folder;
  CComPtr<IDispatch> list;
  CComPtr<IHVConnection> connection;
  CComQIPtr<IHVDatabase> repository;
  CComPtr<IDispatch> root;
};

}  // namespace repoclient::testing
