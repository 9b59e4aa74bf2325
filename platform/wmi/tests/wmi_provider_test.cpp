#include "hvwmi.h"
#include "oleauto.h"

#include <gtest/gtest.h>

namespace {

struct Bstr {
  explicit Bstr(const wchar_t* s) : value(SysAllocString(s)) {}
  ~Bstr() { SysFreeString(value); }
  BSTR value;
};

class WmiProviderTest : public ::testing::Test {
 protected:
  void TearDown() override { hv::SetWmiProvider(nullptr); }
};

TEST_F(WmiProviderTest, DefaultProviderAnswersNotAvailable) {
  IWbemLocator* locator = reinterpret_cast<IWbemLocator*>(1);
  EXPECT_EQ(hv::CreateWbemLocator(&locator), WBEM_E_NOT_AVAILABLE);
  EXPECT_EQ(locator, nullptr);
}

TEST_F(WmiProviderTest, ScriptedNamespaceAnswersConnectClassAndQuery) {
  auto provider = std::make_shared<hv::ScriptedWmiProvider>();
  provider->SetNamespace(L"\\\\srv\\ROOT\\X", {S_OK, {L"Cls"}, S_OK, S_OK, WBEM_S_TIMEDOUT});
  hv::SetWmiProvider(provider);

  IWbemLocator* locator = nullptr;
  ASSERT_EQ(hv::CreateWbemLocator(&locator), S_OK);
  IWbemServices* services = nullptr;
  Bstr missing(L"\\\\srv\\ROOT\\Y");
  EXPECT_EQ(locator->ConnectServer(missing.value, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services),
            WBEM_E_INVALID_NAMESPACE);
  EXPECT_EQ(services, nullptr);
  Bstr path(L"\\\\srv\\ROOT\\X");
  ASSERT_EQ(locator->ConnectServer(path.value, nullptr, nullptr, nullptr, 0x80, nullptr, nullptr, &services), S_OK);
  locator->Release();

  IWbemClassObject* cls = nullptr;
  Bstr other(L"Other"), name(L"Cls");
  EXPECT_EQ(services->GetObject(other.value, 0, nullptr, &cls, nullptr), WBEM_E_NOT_FOUND);
  ASSERT_EQ(services->GetObject(name.value, 0, nullptr, &cls, nullptr), S_OK);
  IWbemClassObject* instance = nullptr;
  ASSERT_EQ(cls->SpawnInstance(0, &instance), S_OK);
  instance->Release();
  cls->Release();

  Bstr wql(L"WQL"), query(L"SELECT A FROM Cls");
  IEnumWbemClassObject* items = nullptr;
  ASSERT_EQ(services->ExecQuery(wql.value, query.value, 0x230, nullptr, &items), S_OK);
  IWbemClassObject* item = nullptr;
  ULONG got = 7;
  EXPECT_EQ(items->Next(1000, 1, &item, &got), WBEM_S_TIMEDOUT);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(item, nullptr);
  items->Release();
  services->Release();

  ASSERT_EQ(provider->Connections().size(), 2u);
  EXPECT_EQ(provider->Connections()[1].flags, 0x80);
  EXPECT_FALSE(provider->Connections()[1].withCredentials);
  ASSERT_EQ(provider->Queries().size(), 1u);
  EXPECT_EQ(provider->Queries()[0].text, L"SELECT A FROM Cls");
  EXPECT_EQ(provider->Queries()[0].flags, 0x230);
  EXPECT_EQ(provider->NextTimeouts(), std::vector<LONG>{1000});
}

TEST_F(WmiProviderTest, LocatorFailureIsScripted) {
  auto provider = std::make_shared<hv::ScriptedWmiProvider>();
  provider->SetLocatorResult(REGDB_E_CLASSNOTREG);
  hv::SetWmiProvider(provider);
  IWbemLocator* locator = nullptr;
  EXPECT_EQ(hv::CreateWbemLocator(&locator), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(locator, nullptr);
}

}  // namespace
