// Server administration over WMI against the scripted provider: the
// repository methods with their parameters, the password kept off a
// connection without packet privacy, methods that report a failure, the
// drive and folder listing, the administrators list and the access check.
#include <gtest/gtest.h>

#include <atomic>

#include "hvwmi.h"
#include "wire/error_codes.h"
#include "server/server_object.h"
#include "scripted_repository.h"
#include "server_test_support.h"

namespace repoclient::testing {
namespace {

using hv::WmiProperties;
using hv::WmiValue;

// The scripted provider is set up under the full namespace path, server name included. That name
// has to match the one the fixture gives its server object, or the connection would not find the
// scripted content.
const std::wstring kServerNamespace = L"\\\\srv\\ROOT\\HALVORN";
const std::wstring kCimNamespace = L"\\\\srv\\root\\cimv2";

// One account object of an Hvcr_Instance's "Administrators".
class Account : public IWbemClassObject {
 public:
  // Only the pointers are kept, so the texts must outlive the object. The tests pass string
  // literals. A null text stands for a property the account does not have.
  Account(const wchar_t* domain, const wchar_t* name) : domain_(domain), name_(name) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    // Answers only for the two interfaces it implements. For others the out pointer is cleared
    // before failing, as COM demands.
    if (riid == IID_IUnknown || riid == hv_uuidof<IWbemClassObject>()) {
      *ppv = static_cast<IWbemClassObject*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The new count is kept in a local variable because the object, and refs_ with it, is gone
    // after the delete.
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT SpawnInstance(LONG, IWbemClassObject**) override { return E_NOTIMPL; }
  HRESULT Get(LPCWSTR name, LONG, VARIANT* value, CIMTYPE*, LONG*) override {
    // A name other than these two gives a null text, and so does a property set to null. Both end
    // as not found, so a reader of the list has to cope with an account that lacks a domain.
    const wchar_t* text = std::wstring_view(name) == L"Domain" ? domain_ : std::wstring_view(name) == L"Name" ? name_
                                                                                                            : nullptr;
    if (text == nullptr) return WBEM_E_NOT_FOUND;
    VariantInit(value);
    value->vt = VT_BSTR;
    // The string is a fresh allocation that the caller frees by clearing the variant.
    value->bstrVal = SysAllocString(text);
    return S_OK;
  }
  HRESULT Put(LPCWSTR, LONG, VARIANT*, CIMTYPE) override { return E_NOTIMPL; }
  HRESULT GetMethod(LPCWSTR, LONG, IWbemClassObject**, IWbemClassObject**) override { return E_NOTIMPL; }

 private:
  // The private destructor keeps the object off the stack and out of a plain delete elsewhere;
  // Release is the way to end it.
  virtual ~Account() = default;
  const wchar_t* domain_;
  const wchar_t* name_;
  // Starts at 1, so whoever creates the object already holds a reference and must give it back.
  std::atomic<ULONG> refs_{1};
};

// Builds the property value as WMI delivers it: an array of interface pointers wrapped in a
// variant, with the accounts in the order given.
WmiValue Administrators(std::vector<std::pair<const wchar_t*, const wchar_t*>> accounts) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_UNKNOWN, 0, static_cast<ULONG>(accounts.size()));
  for (LONG i = 0; i < static_cast<LONG>(accounts.size()); ++i) {
    auto* account = new Account(accounts[static_cast<size_t>(i)].first, accounts[static_cast<size_t>(i)].second);
    // For interface pointers the element is the pointer itself, not its address. The array takes
    // its own reference, so the Release below leaves the array as the only owner.
    SafeArrayPutElement(array, &i, static_cast<IUnknown*>(account));
    account->Release();
  }
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_UNKNOWN;
  v.parray = array;
  WmiValue value(v);
  // The variant owns the array, so clearing it destroys the array and gives back the reference
  // held on each account.
  VariantClear(&v);
  return value;
}

// Installs the scripted provider for the whole process before the server object is used and takes
// it out again after each test. Tests describe a namespace by value, change the description and
// hand it to the provider again when the server should behave differently.
class AdminWmi : public ServerRoomTest {
 protected:
  void SetUp() override {
    ServerRoomTest::SetUp();
    hv::SetWmiProvider(provider);
    CComBSTR name(L"srv");
    server = CHVServer::CreateForDispatchWithPortSpec(name, 1);
  }
  void TearDown() override { hv::SetWmiProvider(nullptr); }
  // The temporary smart pointer gives up its reference on return. The result is borrowed and stays
  // usable because the member server keeps the object alive.
  IHVServer* Server() { return CComQIPtr<IHVServer>(server).p; }
  hv::ScriptedWmiNamespace RepositoryNamespace() {
    hv::ScriptedWmiNamespace ns;
    ns.classes = {L"Hvcr_Repository", L"Hvcr_Instance"};
    ns.methods = {L"Hvcr_Repository.Create", L"Hvcr_Repository.Attach", L"Hvcr_Repository.Detach",
                  L"Hvcr_Repository.Delete", L"Hvcr_Instance.AddAdministrator",
                  L"Hvcr_Instance.RemoveAdministrator"};
    return ns;
  }
  // Fills in fixed values for everything the tests do not vary, so positions in the recorded call
  // can be checked. The Oracle driver is passed as null to show what becomes of a missing text.
  HRESULT Create(DBMS_Type dbms, BSTR password, VARIANT_BOOL create = 1) {
    CComBSTR repo(L"Repo"), source(L"sqlhost"), db(L"repodb"), user(L"sa"), path(L"D:\\repo"), url(L"http://s"),
        dir(L"D:\\search"), volume(L"Vol"), volumePath(L"D:\\vol");
    return Server()->CreateDatabase(repo, dbms, source, db, user, password, path, nullptr, url, 8080, dir, volume,
                                    volumePath, create);
  }

  std::shared_ptr<hv::ScriptedWmiProvider> provider = std::make_shared<hv::ScriptedWmiProvider>();
  // Declared after the provider, so it is destroyed first and the provider outlives it.
  CComPtr<IDispatch> server;
};

TEST_F(AdminWmi, CreateSendsEveryParameterInOrderOverAPrivateConnection) {
  provider->SetNamespace(kServerNamespace, RepositoryNamespace());
  CComBSTR password(L"s3cret");
  // The flag is passed as 2 on purpose: the call must carry a proper VARIANT_TRUE in the last
  // parameter, not the raw number.
  ASSERT_EQ(Create(DBMS_TYPE_MSSQL, password, 2), S_OK);
  auto calls = provider->MethodCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].objectPath, L"Hvcr_Repository");
  EXPECT_EQ(calls[0].method, L"Create");
  std::vector<std::wstring> names;
  for (const auto& [name, value] : calls[0].in) names.push_back(name);
  // The order checked is that of the call to WMI, which differs from the argument order of
  // CreateDatabase: the database kind is second there and third here. The indexes used below refer
  // to this list.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"repName", L"dbName", L"dbms", L"dsName", L"repPath", L"volPath",
                                               L"volName", L"oraDriver", L"oraName", L"oraPass", L"searchURL",
                                               L"searchPort", L"searchDir", L"createDb"}));
  EXPECT_EQ(calls[0].in[2].second.text(), L"MSSQL");
  EXPECT_EQ(calls[0].in[7].second.get().vt, VT_BSTR);  // a null text goes as an empty one
  EXPECT_EQ(calls[0].in[7].second.text(), L"");
  // The port is declared as a number but sent as a 16-bit integer, whereas the create flag goes as
  // a real Boolean.
  EXPECT_EQ(calls[0].in[11].second.get().vt, VT_I2);
  EXPECT_EQ(calls[0].in[11].second.get().iVal, 8080);
  EXPECT_EQ(calls[0].in[13].second.get().vt, VT_BOOL);
  EXPECT_EQ(calls[0].in[13].second.get().boolVal, VARIANT_TRUE);
  auto levels = provider->SecurityLevels();
  // Other levels may be recorded too, so the test looks for packet privacy among them instead of
  // comparing the whole list.
  EXPECT_NE(std::find(levels.begin(), levels.end(), static_cast<DWORD>(RPC_C_AUTHN_LEVEL_PKT_PRIVACY)), levels.end());
}

TEST_F(AdminWmi, APasswordIsNeverSentWithoutPacketPrivacy) {
  auto ns = RepositoryNamespace();
  // Makes the step up to packet privacy fail. With a password in the call that error is returned
  // as it stands, and the method is never reached.
  ns.privacy = E_ACCESSDENIED;
  provider->SetNamespace(kServerNamespace, ns);
  CComBSTR password(L"s3cret");
  EXPECT_EQ(Create(DBMS_TYPE_ORACLE, password), E_ACCESSDENIED);
  CComBSTR repo(L"Repo");
  EXPECT_EQ(Server()->AttachDatabase(repo, DBMS_TYPE_MSDE, nullptr, nullptr, nullptr, password, nullptr, nullptr,
                                     nullptr, 0, nullptr),
            E_ACCESSDENIED);
  EXPECT_TRUE(provider->MethodCalls().empty());
  // Without a password nothing needs hiding.
  ASSERT_EQ(Server()->AttachDatabase(repo, DBMS_TYPE_MSDE, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, 0, nullptr),
            S_OK);
  ASSERT_EQ(provider->MethodCalls().size(), 1u);
  // Each of the eleven arguments becomes a parameter, including the null ones, so a missing text
  // is sent and not skipped.
  EXPECT_EQ(provider->MethodCalls()[0].in.size(), 11u);
}

TEST_F(AdminWmi, RepositoryMethodsThatCannotRunOrReportAFailure) {
  auto ns = RepositoryNamespace();
  provider->SetNamespace(kServerNamespace, ns);
  // An unknown kind is refused after the connection, before any call.
  EXPECT_EQ(Create(DBMS_TYPE_PERVASIVE, nullptr), E_INVALIDARG);
  EXPECT_EQ(provider->Connections().size(), 2u);  // the probe and the connection
  EXPECT_TRUE(provider->MethodCalls().empty());

  CComBSTR repo(L"Repo");
  ASSERT_EQ(Server()->DetachDatabase(repo), S_OK);
  ASSERT_EQ(Server()->DeleteDatabase(repo), S_OK);
  for (const auto& call : provider->MethodCalls()) {
    ASSERT_EQ(call.in.size(), 2u);
    EXPECT_EQ(call.in[1].first, L"forceUnmount");
    EXPECT_EQ(call.in[1].second.get().vt, VT_I2);
    // The forced unmount goes as a 16-bit integer holding -1, not as a Boolean. Detach and delete
    // share this form.
    EXPECT_EQ(call.in[1].second.get().iVal, -1);
  }

  struct Case {
    LONG returned;
    // A method can run and still report a failure in its return value. 5 is not a failing HRESULT,
    // so handing it on would look like success; it becomes E_FAIL. A value that already is a
    // failing HRESULT passes through.
    HRESULT result;
  } cases[] = {{5, E_FAIL}, {static_cast<LONG>(0x80041003u), static_cast<HRESULT>(0x80041003u)}};
  for (const Case& c : cases) {
    ns.returnValue = c.returned;
    provider->SetNamespace(kServerNamespace, ns);
    EXPECT_EQ(Server()->DeleteDatabase(repo), c.result) << c.returned;
  }
  ns.returnValue = 0;
  // With no methods in the namespace the call cannot even be prepared.
  ns.methods.clear();
  provider->SetNamespace(kServerNamespace, ns);
  // The failed deletions before this may have left an error object on the thread. It is cleared so
  // that the check below sees only what the detach does.
  SetErrorInfo(0, nullptr);
  EXPECT_EQ(Server()->DetachDatabase(repo), E_FAIL);
  CComPtr<IErrorInfo> info;
  EXPECT_NE(GetErrorInfo(0, &info), S_OK);  // no error object for a method that could not be prepared
}

TEST_F(AdminWmi, DrivesOfTheKindsAskedForAndFoldersOfOneFolder) {
  hv::ScriptedWmiNamespace cim;
  cim.classes = {L"Win32_LogicalDisk", L"Win32_Directory"};
  // One drive per type number. The types are single numbers while the caller asks with a set of
  // bits, so each must be mapped to its bit: 3 is fixed and 4 is remote in the cases below.
  cim.instances[L"Win32_LogicalDisk"] = {{{L"DeviceID", L"C:"}, {L"DriveType", 3}},
                                         {{L"DeviceID", L"E:"}, {L"DriveType", 5}},
                                         {{L"DeviceID", L"Z:"}, {L"DriveType", 4}}};
  cim.instances[L"Win32_Directory"] = {
      {{L"Drive", L"C:"}, {L"Path", L"\\a\\"}, {L"FileName", L"b"}, {L"Extension", L""}},
      {{L"Drive", L"C:"}, {L"Path", L"\\a\\"}, {L"FileName", L"x"}, {L"Extension", L"y"}},
      {{L"Drive", L"C:"}, {L"Path", L"\\other\\"}, {L"FileName", L"no"}, {L"Extension", L""}},
      {{L"Drive", L"C:"}, {L"Path", L"\\it's\\"}, {L"FileName", L"q"}, {L"Extension", L""}}};
  provider->SetNamespace(kCimNamespace, cim);
  struct Case {
    LONG kinds;
    std::vector<std::wstring> letters;
  } cases[] = {{DRIVE_TYPE_FIXED, {L"C"}},
               {DRIVE_TYPE_FIXED | DRIVE_TYPE_REMOTE, {L"C", L"Z"}},
               {31, {L"C", L"E", L"Z"}},
               {0, {}}};
  for (const Case& c : cases) {
    SAFEARRAY* drives = nullptr;
    ASSERT_EQ(Server()->GetDriveListing(c.kinds, &drives), S_OK) << c.kinds;
    EXPECT_EQ(TakeNames(drives), c.letters) << c.kinds;
  }

  SAFEARRAY* folders = nullptr;
  // A drive letter alone is no folder path and is refused.
  EXPECT_EQ(Server()->GetDirectoryListing(CComBSTR(L"C"), &folders), E_INVALIDARG);
  ASSERT_EQ(Server()->GetDirectoryListing(CComBSTR(L"C:\\a\\"), &folders), S_OK);
  // The extension is joined with a dot only when there is one, so the results are b and x.y. The
  // row below another folder does not appear.
  EXPECT_EQ(TakeNames(folders), (std::vector<std::wstring>{L"b", L"x.y"}));
  ASSERT_EQ(Server()->GetDirectoryListing(CComBSTR(L"C:\\it's\\"), &folders), S_OK);
  EXPECT_EQ(TakeNames(folders), std::vector<std::wstring>{L"q"});
  EXPECT_EQ(provider->Queries().back().text,
            L"SELECT FileName, Extension FROM Win32_Directory WHERE Drive = 'C:' AND Path = '\\\\it\\'s\\\\'");
}

TEST_F(AdminWmi, Administrators) {
  auto ns = RepositoryNamespace();
  // The second account has no domain. Its entry still gets the separator, so the text starts with
  // a backslash.
  ns.instances[L"Hvcr_Instance"] = {{{L"Administrators", Administrators({{L"DOM", L"alice"}, {nullptr, L"bob"}})}}};
  provider->SetNamespace(kServerNamespace, ns);
  CComPtr<IDispatch> made;
  ASSERT_EQ(Server()->GetAdministrators(&made), S_OK);
  CComQIPtr<IHVServerAdminCollection> admins(made);
  LONG count = 0;
  admins->get_Count(&count);
  EXPECT_EQ(count, 2);
  CComBSTR first, second, outside;
  admins->get_Item(1, &first);
  admins->get_Item(2, &second);
  EXPECT_STREQ(first, L"DOM\\alice");
  EXPECT_STREQ(second, L"\\bob");
  // Positions count from 1, so 0 and 3 lie just outside the two accounts.
  for (LONG bad : {0, 3}) EXPECT_EQ(admins->get_Item(bad, &outside), kHrIndexOutOfRange) << bad;

  CComPtr<IUnknown> before;
  ASSERT_EQ(admins->get__NewEnum(&before), S_OK);
  // Names are compared without case. A duplicate, an unknown account and an empty name are settled
  // locally, each with its own code, and none reaches the server.
  EXPECT_EQ(admins->AddAccount(CComBSTR(L"dom\\ALICE")), kHrAlreadyInCollection);
  EXPECT_EQ(admins->RemoveAccount(CComBSTR(L"DOM\\nobody")), kHrNotInCollection);
  EXPECT_EQ(admins->AddAccount(CComBSTR(L"")), static_cast<HRESULT>(0x80040460u));
  EXPECT_TRUE(provider->MethodCalls().empty());
  ASSERT_EQ(admins->AddAccount(CComBSTR(L"DOM\\carol")), S_OK);
  auto calls = provider->MethodCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, L"AddAdministrator");
  EXPECT_EQ(calls[0].objectPath, L"Hvcr_Instance");
  ASSERT_EQ(calls[0].in.size(), 1u);
  EXPECT_EQ(calls[0].in[0].first, L"trustee");
  EXPECT_EQ(calls[0].in[0].second.text(), L"DOM\\carol");
  admins->get_Count(&count);
  // The new account is listed once the server has accepted it.
  EXPECT_EQ(count, 3);

  // The enumerator made before stops at the old count.
  CComQIPtr<IEnumVARIANT> items(before);
  VARIANT item[4];
  ULONG fetched = 0;
  // All four are initialised because only two are filled. Clearing the untouched ones afterwards
  // is then harmless.
  for (VARIANT& v : item) VariantInit(&v);
  items->Next(4, item, &fetched);
  EXPECT_EQ(fetched, 2u);
  for (VARIANT& v : item) VariantClear(&v);

  // A change the server refuses leaves the list as it was.
  ns.execMethod = WBEM_E_ACCESS_DENIED;
  provider->SetNamespace(kServerNamespace, ns);
  // The name differs in case from the stored one but must be found, otherwise the result would be
  // the not-in-collection code instead of the server's refusal.
  EXPECT_EQ(admins->RemoveAccount(CComBSTR(L"dom\\Carol")), WBEM_E_ACCESS_DENIED);
  admins->get_Count(&count);
  EXPECT_EQ(count, 3);
}

TEST_F(AdminWmi, AdministratorsOfAServerWithoutItsInstance) {
  auto ns = RepositoryNamespace();
  // The query works but its first step already reports the end, so there is no instance to read
  // the list from. That is an error, not an empty collection.
  ns.next = WBEM_S_FALSE;
  provider->SetNamespace(kServerNamespace, ns);
  CComPtr<IDispatch> made;
  EXPECT_EQ(Server()->GetAdministrators(&made), kHrNoResponse);
  EXPECT_FALSE(made);
  // A server object with an empty name has no machine to ask. Both calls refuse with the same
  // code, which differs from the one for a silent server.
  CComPtr<IDispatch> unnamed = CHVServer::CreateForDispatchWithPortSpec(CComBSTR(L""), 0);
  EXPECT_EQ(CComQIPtr<IHVServer>(unnamed)->GetAdministrators(&made), static_cast<HRESULT>(0x80040314u));
  EXPECT_EQ(CComQIPtr<IHVServer>(unnamed)->GetAllConnections(&made), static_cast<HRESULT>(0x80040314u));
}

TEST_F(AdminWmi, AccessCheckOfAServerWithoutWmiAndOfNoServer) {
  // Takes out the provider that SetUp installed.
  hv::SetWmiProvider(nullptr);  // WMI is not available at all
  // Preset to true so that the false below must have been written by the call.
  VARIANT_BOOL admin = VARIANT_TRUE;
  // Not being able to ask is answered with success and no access, so a caller must look at the
  // value and not only at the result. A server without a name is an error instead.
  ASSERT_EQ(Server()->CheckAdminAccess(&admin), S_OK);
  EXPECT_EQ(admin, VARIANT_FALSE);
  CComPtr<IDispatch> unnamed = CHVServer::CreateForDispatchWithPortSpec(CComBSTR(L""), 0);
  EXPECT_EQ(CComQIPtr<IHVServer>(unnamed)->CheckAdminAccess(&admin), kHrNotIdentified);
}

}  // namespace
}  // namespace repoclient::testing
