// The module's classes as a caller meets them: registered by the module,
// made by ProgID through the registry and used by vtable and by name
// through IDispatch.
#include <gtest/gtest.h>

#include <string>

#include "atlbase.h"
#include "hvtesting/scoped_registry.h"
#include "objbase.h"
#include "repoclient.h"
#include "winbase.h"

namespace {

class Classes : public testing::Test {
 protected:
  void SetUp() override {
    std::string path = REPOCLIENT_MODULE;
    module_ = LoadLibraryW(std::wstring(path.begin(), path.end()).c_str());
    ASSERT_NE(module_, nullptr);
    auto registerServer = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module_, "DllRegisterServer"));
    ASSERT_EQ(registerServer(), S_OK);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  }
  void TearDown() override {
    CoUninitialize();
    if (module_) FreeLibrary(module_);
  }
  // A property read by name through IDispatch.
  static HRESULT GetByName(IDispatch* object, const wchar_t* name, VARIANT* result, EXCEPINFO* error = nullptr) {
    DISPID id = 0;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return hr;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, result, error, nullptr);
  }

  hv::test::ScopedRegistry registry_;
  HMODULE module_ = nullptr;
};

TEST_F(Classes, EachProgIdMakesItsClass) {
  struct Case {
    const wchar_t* progId;
    IID iid;
    CLSID clsid;
  } cases[] = {
      {L"repoclient.Database", IID_IHVDatabase, CLSID_HVDatabase},
      {L"repoclient.Database.1", IID_IHVObject, CLSID_HVDatabase},
      {L"repoclient.Server", IID_IHVServer, CLSID_HVServer},
      {L"repoclient.Server.1", IID_IHVServer, CLSID_HVServer},
      {L"repoclient.ErrorObject", IID_IHVErrorObject, CLSID_HVErrorObject},
      {L"repoclient.ErrorObject.1", IID_IHVErrorObject, CLSID_HVErrorObject},
      {L"repoclient.Connection", IID_IHVConnection, CLSID_HVConnection},
      {L"repoclient.Connection.1", IID_IHVObject, CLSID_HVConnection},
      {L"repoclient.Application", IID_IHVApplication, CLSID_HVApplication},
      {L"repoclient.Application.1", IID_IHVApplication, CLSID_HVApplication},
      {L"repoclient.Catalog", IID_IHVCatalog, CLSID_HVCatalog},
      {L"repoclient.Catalog.1", IID_IHVObject, CLSID_HVCatalog},
  };
  for (const Case& c : cases) {
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(c.progId, &clsid), S_OK) << c.progId;
    EXPECT_EQ(clsid, c.clsid);
    CComPtr<IUnknown> object;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, c.iid, reinterpret_cast<void**>(&object)), S_OK)
        << c.progId;
  }
}

TEST_F(Classes, AnEmptyRepositoryAnswersByName) {
  CComPtr<IDispatch> database;
  ASSERT_EQ(database.CoCreateInstance(L"repoclient.Database"), S_OK);
  CComVariant name;
  ASSERT_EQ(GetByName(database, L"Name", &name), S_OK);
  EXPECT_TRUE(name.vt == VT_BSTR || name.vt == VT_EMPTY);
  CComVariant path;
  EXCEPINFO error{};
  EXPECT_EQ(GetByName(database, L"Path", &path, &error), DISP_E_EXCEPTION);
  EXPECT_EQ(error.scode, static_cast<HRESULT>(0x80040304u));
  SysFreeString(error.bstrSource);
  SysFreeString(error.bstrDescription);
  SysFreeString(error.bstrHelpFile);
  CComQIPtr<ISupportErrorInfo> support(database);
  ASSERT_TRUE(support);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IHVDatabase), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IHVServer), S_FALSE);
}

TEST_F(Classes, AServerMadeByProgIdHasNoName) {
  CComPtr<IDispatch> server;
  ASSERT_EQ(server.CoCreateInstance(L"repoclient.Server"), S_OK);
  CComVariant standalone;
  ASSERT_EQ(GetByName(server, L"IsStandalone", &standalone), S_OK);
  EXPECT_EQ(standalone.vt, VT_BOOL);
  EXPECT_EQ(standalone.boolVal, VARIANT_FALSE);
}

TEST_F(Classes, TheApplicationAnswersByName) {
  CComPtr<IDispatch> application;
  ASSERT_EQ(application.CoCreateInstance(L"repoclient.Application"), S_OK);
  CComVariant xml;
  ASSERT_EQ(GetByName(application, L"UseXmlOnly", &xml), S_OK);
  EXPECT_EQ(xml.vt, VT_BOOL);
  CComVariant version;
  EXPECT_EQ(GetByName(application, L"Version", &version), E_NOTIMPL);
}

}  // namespace
