/*
 * Drives a scripted WMI provider through the COM interfaces a client would use and checks both the
 * answers and what the provider recorded. Each test that needs a script fills in a namespace or a
 * locator result, installs the provider, creates a locator and, where that succeeds, connects to
 * get a services pointer. Classes, queries, writes and method calls then go through that pointer.
 * The installed provider is shared by the whole process, so the fixture removes it after each
 * test.
 */
#include "hvwmi.h"
#include "oleauto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Owns one BSTR for the length of a scope. It must not be copied, as both copies would free the
// same string.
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
  // Starts as a non-null junk pointer so that the null check below proves the call cleared it.
  IWbemLocator* locator = reinterpret_cast<IWbemLocator*>(1);
  EXPECT_EQ(hv::CreateWbemLocator(&locator), WBEM_E_NOT_AVAILABLE);
  EXPECT_EQ(locator, nullptr);
}

TEST_F(WmiProviderTest, ScriptedNamespaceAnswersConnectClassAndQuery) {
  auto provider = std::make_shared<hv::ScriptedWmiProvider>();
  // Cls is the only class here, and the last code is the one Next returns further down, standing
  // for an enumeration that times out.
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
  // The services pointer is used long after this release, so it must not depend on the locator
  // staying alive.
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
  // Starts at 7 so that the zero expected below can only come from Next writing it.
  ULONG got = 7;
  EXPECT_EQ(items->Next(1000, 1, &item, &got), WBEM_S_TIMEDOUT);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(item, nullptr);
  items->Release();
  services->Release();

  // The refused connection to Y is recorded too, so the successful one, with flag 0x80, is at
  // index 1.
  ASSERT_EQ(provider->Connections().size(), 2u);
  EXPECT_EQ(provider->Connections()[1].flags, 0x80);
  EXPECT_FALSE(provider->Connections()[1].withCredentials);
  ASSERT_EQ(provider->Queries().size(), 1u);
  EXPECT_EQ(provider->Queries()[0].text, L"SELECT A FROM Cls");
  EXPECT_EQ(provider->Queries()[0].flags, 0x230);
  EXPECT_EQ(provider->NextTimeouts(), std::vector<LONG>{1000});
}

// A connected services pointer for a namespace of the provider.
IWbemServices* Connect(const wchar_t* path) {
  // Returns null when either the locator or the connection fails; otherwise the caller must
  // release the result.
  IWbemLocator* locator = nullptr;
  if (hv::CreateWbemLocator(&locator) != S_OK) return nullptr;
  IWbemServices* services = nullptr;
  Bstr resource(path);
  locator->ConnectServer(resource.value, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
  locator->Release();
  return services;
}

// The objects of a query, fetched in batches of `batch`, as their "Name"
// texts; *last is the code of the last Next.
std::vector<std::wstring> Names(IWbemServices* services, const wchar_t* wql, ULONG batch, HRESULT* last,
                                size_t* calls = nullptr) {
  Bstr language(L"WQL"), text(wql);
  IEnumWbemClassObject* items = nullptr;
  std::vector<std::wstring> names;
  *last = services->ExecQuery(language.value, text.value, 0x30, nullptr, &items);
  // A refused query, such as the one with the unclosed quote, ends here with its code in *last and
  // no enumerator to release.
  if (FAILED(*last)) return names;
  std::vector<IWbemClassObject*> got(batch);
  for (;;) {
    ULONG returned = 0;
    *last = items->Next(WBEM_INFINITE, batch, got.data(), &returned);
    if (calls != nullptr) ++*calls;
    // The objects are taken before the code is looked at, because the last, short batch comes with
    // WBEM_S_FALSE and would otherwise be lost. With three objects and a batch of 2, the first
    // call gives two and S_OK, the second gives one and WBEM_S_FALSE.
    for (ULONG i = 0; i < returned; ++i) {
      VARIANT v;
      CIMTYPE type = -1;
      // The lower-case name finds the property stored as "Name", so this also checks that property
      // lookup ignores case.
      EXPECT_EQ(got[i]->Get(L"name", 0, &v, &type, nullptr), S_OK);
      EXPECT_EQ(type, CIM_STRING);
      names.emplace_back(v.bstrVal);
      VariantClear(&v);
      got[i]->Release();
    }
    if (*last != S_OK || returned == 0) break;
  }
  items->Release();
  return names;
}

TEST_F(WmiProviderTest, InstancesAreQueriedFilteredWrittenAndReadBack) {
  auto provider = std::make_shared<hv::ScriptedWmiProvider>();
  hv::ScriptedWmiNamespace ns;
  ns.classes = {L"Repo"};
  ns.instances[L"Repo"] = {{{L"Name", L"A"}, {L"Path", L"c:\\a"}, {L"AutoMount", true}},
                           {{L"Name", L"B'x"}, {L"Size", 7}},
                           {{L"Name", L"C"}}};
  provider->SetNamespace(L"\\\\srv\\ROOT\\X", ns);
  hv::SetWmiProvider(provider);
  IWbemServices* services = Connect(L"\\\\srv\\ROOT\\X");
  ASSERT_NE(services, nullptr);

  // The third query checks several things at once: a lower-case keyword and class name, a value
  // matched without regard to case, a quote escaped with a backslash (b\'x finds B'x), and a batch
  // larger than the result.
  struct Case {
    const wchar_t* query;
    ULONG batch;
    std::vector<std::wstring> names;
    HRESULT last;
  } cases[] = {
      {L"SELECT Name FROM Repo", 1, {L"A", L"B'x", L"C"}, WBEM_S_FALSE},
      {L"SELECT Name FROM Repo", 2, {L"A", L"B'x", L"C"}, WBEM_S_FALSE},
      {L"SELECT Name from repo WHERE Name = 'b\\'x'", 5, {L"B'x"}, WBEM_S_FALSE},
      {L"SELECT Name FROM Repo WHERE Size = 7", 1, {L"B'x"}, WBEM_S_FALSE},
      {L"SELECT Name FROM Repo WHERE Name = 'none'", 1, {}, WBEM_S_FALSE},
      {L"SELECT Name FROM Repo WHERE Name = 'open", 1, {}, WBEM_E_INVALID_QUERY},
      {L"DELETE Repo", 1, {}, WBEM_E_INVALID_QUERY},
  };
  for (const Case& c : cases) {
    HRESULT last = S_OK;
    EXPECT_EQ(Names(services, c.query, c.batch, &last), c.names) << c.query;
    EXPECT_EQ(last, c.last) << c.query;
  }

  // Typed values, a missing property and the class name.
  IWbemClassObject* cls = nullptr;
  Bstr repo(L"Repo");
  ASSERT_EQ(services->GetObject(repo.value, 0, nullptr, &cls, nullptr), S_OK);
  IWbemClassObject* instance = nullptr;
  ASSERT_EQ(cls->SpawnInstance(0, &instance), S_OK);
  VARIANT v;
  // A fresh instance has no Name yet. The VARIANT was never initialised, so the VT_EMPTY check
  // shows that a failed Get still sets it.
  EXPECT_EQ(instance->Get(L"Name", 0, &v, nullptr, nullptr), WBEM_E_NOT_FOUND);
  EXPECT_EQ(v.vt, VT_EMPTY);
  ASSERT_EQ(instance->Get(L"__CLASS", 0, &v, nullptr, nullptr), S_OK);
  EXPECT_STREQ(v.bstrVal, L"Repo");
  VariantClear(&v);

  // A write updates the instance of the same name and adds a new one.
  for (const wchar_t* name : {L"a", L"D"}) {
    // Names are matched without regard to case: "a" overwrites the stored "A", while "D" matches
    // nothing and is appended, making four. One instance object serves both writes, its Name and
    // Path being replaced each round.
    VARIANT value;
    value.vt = VT_BSTR;
    value.bstrVal = SysAllocString(name);
    EXPECT_EQ(instance->Put(L"Name", 0, &value, 0), S_OK);
    VariantClear(&value);
    value.vt = VT_BSTR;
    value.bstrVal = SysAllocString(L"e:\\new");
    EXPECT_EQ(instance->Put(L"Path", 0, &value, CIM_STRING), S_OK);
    VariantClear(&value);
    EXPECT_EQ(services->PutInstance(instance, 0, nullptr, nullptr), S_OK);
  }
  auto stored = provider->Instances(L"\\\\srv\\ROOT\\X", L"Repo");
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[0][0].second.text(), L"a");
  EXPECT_EQ(stored[0][1].second.text(), L"e:\\new");
  // AutoMount was not set on the written instance, yet it survives: a write merges its properties
  // into the stored ones and does not replace the whole object.
  EXPECT_EQ(stored[0][2].second.get().boolVal, VARIANT_TRUE);
  EXPECT_EQ(stored[3][0].second.text(), L"D");
  ASSERT_EQ(provider->Writes().size(), 2u);
  EXPECT_EQ(provider->Writes()[1].className, L"Repo");

  // A refused write stores nothing but is recorded.
  ns.putInstance = WBEM_E_ACCESS_DENIED;
  // The local script still holds its three original instances, so they are cleared to let the
  // empty result below prove that nothing was stored. The open services pointer sees the new
  // script without reconnecting, and the record of writes carries on from two to three.
  ns.instances.clear();
  provider->SetNamespace(L"\\\\srv\\ROOT\\X", ns);
  EXPECT_EQ(services->PutInstance(instance, 0, nullptr, nullptr), WBEM_E_ACCESS_DENIED);
  EXPECT_TRUE(provider->Instances(L"\\\\srv\\ROOT\\X", L"Repo").empty());
  EXPECT_EQ(provider->Writes().size(), 3u);
  instance->Release();
  cls->Release();
  services->Release();
}

TEST_F(WmiProviderTest, MethodsTakeTheirParametersAndAnswerAsScripted) {
  auto provider = std::make_shared<hv::ScriptedWmiProvider>();
  hv::ScriptedWmiNamespace ns;
  ns.classes = {L"Inst"};
  // Methods are scripted as class and method name joined by a dot; Remove is left out so that both
  // ways of reaching it can fail.
  ns.methods = {L"Inst.Add"};
  provider->SetNamespace(L"ns", ns);
  hv::SetWmiProvider(provider);
  IWbemServices* services = Connect(L"ns");
  ASSERT_NE(services, nullptr);
  IWbemClassObject* cls = nullptr;
  Bstr inst(L"Inst"), add(L"Add"), remove(L"Remove");
  ASSERT_EQ(services->GetObject(inst.value, 0, nullptr, &cls, nullptr), S_OK);
  IWbemClassObject* in = nullptr;
  EXPECT_EQ(cls->GetMethod(L"Remove", 0, &in, nullptr), WBEM_E_NOT_FOUND);
  EXPECT_EQ(in, nullptr);
  ASSERT_EQ(cls->GetMethod(L"Add", 0, &in, nullptr), S_OK);
  IWbemClassObject* parameters = nullptr;
  // GetMethod gives the definition of the input parameters; the values go into an instance spawned
  // from it.
  ASSERT_EQ(in->SpawnInstance(0, &parameters), S_OK);
  VARIANT trustee;
  trustee.vt = VT_BSTR;
  trustee.bstrVal = SysAllocString(L"DOM\\u");
  EXPECT_EQ(parameters->Put(L"trustee", 0, &trustee, 0), S_OK);
  // Freed before the call, yet the recorded value is still readable at the end, so Put must keep
  // its own copy.
  VariantClear(&trustee);
  EXPECT_EQ(services->ExecMethod(inst.value, add.value, 0, nullptr, parameters, nullptr, nullptr), S_OK);
  // The same unknown method gives a different code here than from GetMethod above, which answers
  // WBEM_E_NOT_FOUND.
  EXPECT_EQ(services->ExecMethod(inst.value, remove.value, 0, nullptr, parameters, nullptr, nullptr),
            WBEM_E_INVALID_METHOD);
  // A method on one instance: the key must name one.
  ns.instances[L"Inst"] = {{{L"Id", 7}}};
  // Changing the local script has no effect until it is set again.
  provider->SetNamespace(L"ns", ns);
  Bstr seven(L"Inst.Id=7"), eight(L"Inst.Id=8");
  EXPECT_EQ(services->ExecMethod(seven.value, add.value, 0, nullptr, parameters, nullptr, nullptr), S_OK);
  EXPECT_EQ(services->ExecMethod(eight.value, add.value, 0, nullptr, parameters, nullptr, nullptr), WBEM_E_NOT_FOUND);
  ns.execMethod = WBEM_E_ACCESS_DENIED;
  provider->SetNamespace(L"ns", ns);
  EXPECT_EQ(services->ExecMethod(inst.value, add.value, 0, nullptr, parameters, nullptr, nullptr),
            WBEM_E_ACCESS_DENIED);
  auto calls = provider->MethodCalls();
  // Failed calls are recorded as well: Add, Remove, Id=7, Id=8 and the denied Add make five, which
  // puts Id=7 at index 2.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[2].objectPath, L"Inst.Id=7");
  EXPECT_EQ(calls[0].method, L"Add");
  ASSERT_EQ(calls[0].in.size(), 1u);
  EXPECT_EQ(calls[0].in[0].first, L"trustee");
  EXPECT_EQ(calls[0].in[0].second.text(), L"DOM\\u");
  parameters->Release();
  in->Release();
  cls->Release();
  services->Release();
}

TEST_F(WmiProviderTest, LocatorFailureIsScripted) {
  auto provider = std::make_shared<hv::ScriptedWmiProvider>();
  provider->SetLocatorResult(REGDB_E_CLASSNOTREG);
  hv::SetWmiProvider(provider);
  IWbemLocator* locator = nullptr;
  // The scripted failure code must come through CreateWbemLocator unchanged, not turned into the
  // default WBEM_E_NOT_AVAILABLE.
  EXPECT_EQ(hv::CreateWbemLocator(&locator), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(locator, nullptr);
}

}  // namespace
