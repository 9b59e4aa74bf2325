// The server-room classes against the local engine: a database folder made
// by the engine's init form, its repositories listed through the offline
// edition's start of the engine, one repository opened and read, the lists
// walked from C++ and by name through IDispatch.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "hvtesting/run_tool.h"
#include "hvtesting/temp_dir.h"
#include "server/database.h"
#include "server/database_collection.h"
#include "server/server_object.h"
#include "server_test_support.h"

namespace repoclient::testing {
namespace {

class EngineEndToEnd : public ServerRoomTest {
 protected:
  void SetUp() override {
    ServerRoomTest::SetUp();
    std::string out;
    std::string command = "printf 'engine-test-pw\\n' | '" + std::string(HV_LOCAL_ENGINE) + "' init --dbpath '" +
                          folder.path().string() + "' --repository Main --user admin 2>&1";
    ASSERT_EQ(hv::test::RunTool(command, &out), 0) << out;
    list = CHVDatabaseCollection::CreateEmpty();
    CComBSTR path(folder.path().wstring().c_str());
    ASSERT_EQ(CHVDatabaseCollection::FromDispatch(list)->InitPath(path), S_OK);
  }

  // A property or a one-argument property of `object` read by name.
  static HRESULT GetByName(IDispatch* object, const wchar_t* name, VARIANT* result, VARIANT* argument = nullptr) {
    DISPID id = 0;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return hr;
    DISPPARAMS params{argument, nullptr, argument ? 1u : 0u, 0};
    return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &params, result, nullptr, nullptr);
  }

  hv::test::TempDir folder;
  CComPtr<IDispatch> list;
};

TEST_F(EngineEndToEnd, OpensTheEnginesRepositoryAndReadsItsInformation) {
  CComQIPtr<IHVCollection> repositories(list);
  LONG count = 0;
  ASSERT_EQ(repositories->get_Count(&count), S_OK);
  ASSERT_EQ(count, 1);
  CComVariant item;
  ASSERT_EQ(repositories->get_Item(1, &item), S_OK);
  CComQIPtr<IHVDatabase> database(item.pdispVal);
  CComBSTR name, path, dbms, guid;
  VARIANT_BOOL fromCD = VARIANT_FALSE, autoMount = VARIANT_FALSE;
  ASSERT_EQ(database->get_Name(&name), S_OK);
  EXPECT_STREQ(name, L"Main");
  ASSERT_EQ(database->get_IsFromCD(&fromCD), S_OK);
  EXPECT_EQ(fromCD, VARIANT_TRUE);
  ASSERT_EQ(database->get_Path(&path), S_OK);
  EXPECT_EQ(std::wstring(path), folder.path().wstring());
  ASSERT_EQ(database->get_DBMSType(&dbms), S_OK);
  EXPECT_STREQ(dbms, L"SQLite");
  ASSERT_EQ(database->get_GUID(&guid), S_OK);
  EXPECT_EQ(guid.Length(), 36u);
  ASSERT_EQ(database->get_AutoMount(&autoMount), S_OK);
  EXPECT_EQ(autoMount, VARIANT_TRUE);

  CComPtr<IDispatch> serverDispatch;
  ASSERT_EQ(database->get_Server(&serverDispatch), S_OK);
  CComQIPtr<IHVServer> server(serverDispatch);
  CComBSTR host, version;
  LONG port = 0;
  ASSERT_EQ(server->get_Name(&host), S_OK);
  EXPECT_STREQ(host, L"localhost");
  ASSERT_EQ(server->get_ListeningPort(&port), S_OK);
  EXPECT_GT(port, 0);
  ASSERT_EQ(server->get_Version(&version), S_OK);
  EXPECT_STREQ(version, L"8.0.0");

  // The server lists the same repository by itself.
  CComPtr<IDispatch> again;
  ASSERT_EQ(server->GetAllDatabases(&again), S_OK);
  CComVariant first;
  ASSERT_EQ(CComQIPtr<IHVCollection>(again)->get_Item(1, &first), S_OK);
  CComBSTR sameName;
  CComQIPtr<IHVDatabase>(first.pdispVal)->get_Name(&sameName);
  EXPECT_STREQ(sameName, L"Main");
}

TEST_F(EngineEndToEnd, TheListWalksFromCppAndThroughIDispatch) {
  CComQIPtr<IHVCollection> repositories(list);
  CComPtr<IUnknown> unknown;
  ASSERT_EQ(repositories->get__NewEnum(&unknown), S_OK);
  CComQIPtr<IEnumVARIANT> walk(unknown);
  VARIANT got[2];
  ULONG fetched = 0;
  EXPECT_EQ(walk->Next(2, got, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  CComBSTR name;
  CComQIPtr<IHVDatabase>(got[0].pdispVal)->get_Name(&name);
  EXPECT_STREQ(name, L"Main");
  VariantClear(&got[0]);

  CComVariant count, byIndex, enumerator, index(1L);
  ASSERT_EQ(GetByName(list, L"Count", &count), S_OK);
  EXPECT_EQ(count.lVal, 1);
  ASSERT_EQ(GetByName(list, L"Item", &byIndex, &index), S_OK);
  ASSERT_EQ(byIndex.vt, VT_DISPATCH);
  CComVariant nameByDispatch;
  ASSERT_EQ(GetByName(byIndex.pdispVal, L"Name", &nameByDispatch), S_OK);
  EXPECT_STREQ(nameByDispatch.bstrVal, L"Main");
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  ASSERT_EQ(list->Invoke(DISPID_NEWENUM, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &enumerator,
                         nullptr, nullptr),
            S_OK);
  ASSERT_TRUE(enumerator.vt == VT_UNKNOWN || enumerator.vt == VT_DISPATCH);
  CComQIPtr<IEnumVARIANT> byDispatch(enumerator.punkVal);
  ASSERT_TRUE(byDispatch);
  CComVariant one;
  EXPECT_EQ(byDispatch->Next(1, &one, nullptr), S_OK);
  EXPECT_EQ(one.vt, VT_DISPATCH);
}

}  // namespace
}  // namespace repoclient::testing
