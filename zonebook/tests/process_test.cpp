// Objects of another process: a document of the test host, used through
// its proxy by vtable and by name, saved into this process's stream and
// loaded from one.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "host_ids.h"
#include "hvguid.h"
#include "hvtesting/temp_dir.h"
#include "winreg.h"
#include "zonebook_fixture.h"

namespace zonebook_test {
namespace {

// The proxies marshal from the interfaces' descriptions: link them in.
[[gnu::used]] const void* const kDescriptions[] = {&hv::idl::lib::KSINTERFACESLib};

class OtherProcess : public Zonebook {
 protected:
  void SetUp() override {
    Zonebook::SetUp();
    setenv("HV_RUNTIME_DIR", runtime_.path().c_str(), 1);
    std::wstring key = L"Software\\Classes\\CLSID\\" + hv::FormatGuid(kClsidHostDocument) + L"\\LocalServer32";
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    std::string host = ZONEBOOK_TEST_HOST;
    std::wstring path(host.begin(), host.end());
    RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                   static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(k);
  }
  void TearDown() override {
    std::ifstream pid_file(runtime_.path() / "zonebook_host.pid");
    int pid = 0;
    if (pid_file >> pid && pid > 0) kill(pid, SIGTERM);
    unsetenv("HV_RUNTIME_DIR");
    Zonebook::TearDown();
  }
  CComPtr<IKSDocument> Remote() {
    CComPtr<IKSDocument> doc;
    EXPECT_EQ(CoCreateInstance(kClsidHostDocument, nullptr, CLSCTX_LOCAL_SERVER, IID_IKSDocument,
                               reinterpret_cast<void**>(&doc)),
              S_OK);
    return doc;
  }
  hv::test::TempDir runtime_;
};

TEST_F(OtherProcess, AHostDocumentSavesIntoAndLoadsFromThisProcesssStream) {
  auto remote = Remote();
  ASSERT_TRUE(remote);
  ASSERT_EQ(remote->put_Name(CComBSTR(L"remote")), S_OK);
  remote->put_Field(CComBSTR(L"Author"), CComBSTR(L"Ann"));
  remote->put_Property(CComBSTR(L"count"), CComVariant(3));

  // By name through IDispatch, across the process boundary.
  CComQIPtr<IDispatch> late(remote);
  LPOLESTR member = const_cast<LPOLESTR>(L"PageCount");
  DISPID id = 0;
  ASSERT_EQ(late->GetIDsOfNames(IID_NULL, &member, 1, 0, &id), S_OK);
  DISPPARAMS none{};
  CComVariant count;
  ASSERT_EQ(late->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &count, nullptr, nullptr), S_OK);
  EXPECT_EQ(count.lVal, 0);

  // The host's object writes into this process's stream: the stream calls
  // are served while this process waits for the save.
  CComQIPtr<IPersistStream> persist(remote);
  ASSERT_TRUE(persist);
  CComPtr<IStream> stream = NewStream();
  ASSERT_EQ(OleSaveToStream(persist, stream), S_OK);
  Bytes saved = AllBytes(stream);
  ASSERT_GT(saved.size(), 16u);
  EXPECT_EQ(saved.substr(0, 16), Guid(CLSID_KSDocument));
  auto local = Make<IKSDocument>(L"zonebook.KSDocument");
  ASSERT_EQ(LoadInto(local, saved.substr(16)), S_OK);
  EXPECT_EQ(Saved(local), saved.substr(16));
  CComBSTR name;
  local->get_Name(&name);
  EXPECT_STREQ(name, L"remote");

  // And reads a stream of this process.
  local->put_Name(CComBSTR(L"sent"));
  auto fresh = Remote();
  CComQIPtr<IPersistStreamInit> fresh_persist(fresh);
  CComPtr<IStream> out = NewStream(Saved(local));
  ASSERT_EQ(fresh_persist->Load(out), S_OK);
  CComBSTR back;
  fresh->get_Name(&back);
  EXPECT_STREQ(back, L"sent");
  CComBSTR author;
  ASSERT_EQ(fresh->get_Field(CComBSTR(L"AUTHOR"), &author), S_OK);
  EXPECT_STREQ(author, L"Ann");

  // A failure crosses with its error object.
  CComPtr<IDispatch> page;
  EXPECT_EQ(fresh->get_Page(1, &page), static_cast<HRESULT>(0x80040067));
  EXPECT_EQ(ErrorDescription(), L"1 is an invalid page number.");
}

TEST_F(OtherProcess, AStoredObjectOfAnotherRegisteredClassLoadsThroughItsClassId) {
  // The test host's document class is registered here as a local server:
  // a data value naming it is made through the registry and loads itself
  // from this process's stream; the data's own name follows its bytes.
  auto sent = Make<IKSDocument>(L"zonebook.KSDocument");
  sent->put_Name(CComBSTR(L"stored"));
  sent->put_Field(CComBSTR(L"Author"), CComBSTR(L"Ann"));
  Bytes data = U32(4) + U16(VT_DISPATCH) + U16(VT_DISPATCH) + Guid(kClsidHostDocument) + Saved(sent) + Str(u"item");
  auto item = Make<IKSData>(L"zonebook.KSData");
  ASSERT_EQ(LoadInto(item, data), S_OK);
  CComBSTR item_name;
  item->get_Name(&item_name);
  EXPECT_STREQ(item_name, L"item");
  CComVariant value;
  item->get_Value(&value);
  ASSERT_EQ(value.vt, VT_DISPATCH);
  CComQIPtr<IKSDocument> loaded(value.pdispVal);
  ASSERT_TRUE(loaded);
  CComBSTR name, author;
  loaded->get_Name(&name);
  EXPECT_STREQ(name, L"stored");
  ASSERT_EQ(loaded->get_Field(CComBSTR(L"AUTHOR"), &author), S_OK);
  EXPECT_STREQ(author, L"Ann");

  // A class the registry does not know is still refused.
  const GUID unknown = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  Bytes foreign = U32(4) + U16(VT_DISPATCH) + U16(VT_DISPATCH) + Guid(unknown) + Saved(sent) + Str(u"item");
  EXPECT_EQ(LoadInto(Make<IKSData>(L"zonebook.KSData"), foreign), REGDB_E_CLASSNOTREG);
}

}  // namespace
}  // namespace zonebook_test
