// The server-room classes against the local engine: a database folder made
// by the engine's init form, its repositories listed through the offline
// edition's start of the engine, one repository opened and read, the lists
// walked from C++ and by name through IDispatch.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>

#include "hvtesting/run_tool.h"
#include "hvtesting/scripted_server.h"
#include "hvtesting/test_certificate.h"
#include "hvwmi.h"
#include "hvtesting/temp_dir.h"
#include "wire/error_codes.h"
#include <fstream>
#include <iterator>

#include "entries/document.h"
#include "entries/folder.h"
#include "entries/shortcut.h"
#include "objbase.h"
#include "server/application.h"
#include "server/catalog.h"
#include "server/connection_record.h"
#include "server/connection.h"
#include "server/database.h"
#include "server/database_collection.h"
#include "server/server_object.h"
#include "engine_folder.h"
#include "server_test_support.h"

namespace repoclient::testing {
namespace {

// Runs the COM-style client classes against a real local engine, with a new database folder for
// each test. SetUp makes the folder and builds its repository list, so FirstRepository and LogIn
// work from the first line of a test on. Tests check results through the typed interfaces, and
// some repeat the same read through GetByName or Invoke, as a late-bound caller would. The two
// tests that need a known port or a certificate start a further engine on the same folder with
// ServedEngine and point the client's settings at it.
class EngineEndToEnd : public ServerRoomTest {
 protected:
  void SetUp() override {
    ServerRoomTest::SetUp();
    // A fatal assertion inside a helper returns only from that helper. The macro stops SetUp too,
    // so List never runs on a folder that init failed to make.
    ASSERT_NO_FATAL_FAILURE(folder.Make());
    ASSERT_NO_FATAL_FAILURE(folder.List());
  }

  // A property or a one-argument property of `object` read by name.
  static HRESULT GetByName(IDispatch* object, const wchar_t* name, VARIANT* result, VARIANT* argument = nullptr) {
    // Late binding takes two steps: the name is turned into a dispatch id, then the id is invoked.
    // An unknown name ends here with the lookup's own error, and Invoke is not reached.
    DISPID id = 0;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return hr;
    // The argument stays the caller's and is only pointed to. Without one the count is 0 and the
    // pointer null, so "Count" goes out as a plain property read and "Item" as a read with one
    // index.
    DISPPARAMS params{argument, nullptr, argument ? 1u : 0u, 0};
    return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &params, result, nullptr, nullptr);
  }

  // The list's first repository, and a connection of the folder's account
  // logged in to it.
  CComPtr<IDispatch> FirstRepository() { return folder.FirstRepository(); }
  // A failed login is recorded as a non-fatal failure and the connection is returned all the same,
  // so the caller's next fatal assertion is what ends the test. A null application leaves the
  // application name unset.
  CComPtr<IHVConnection> LogIn(IDispatch* repository, const wchar_t* application = nullptr) {
    CComPtr<IHVConnection> connection;
    EXPECT_EQ(EngineFolder::Connect(repository, L"admin", kEngineAdminPassword, connection, application), S_OK);
    return connection;
  }

  // Its members go in reverse order, so the connections, the repository and the list are released
  // before the temporary folder object is destroyed.
  EngineFolder folder;
};

TEST_F(EngineEndToEnd, OpensTheEnginesRepositoryAndReadsItsInformation) {
  CComQIPtr<IHVCollection> repositories(folder.list);
  LONG count = 0;
  ASSERT_EQ(repositories->get_Count(&count), S_OK);
  ASSERT_EQ(count, 1);
  CComVariant item;
  // Collection indexes start at 1, so with a count of 1 this is both the first and the last item.
  ASSERT_EQ(repositories->get_Item(1, &item), S_OK);
  CComQIPtr<IHVDatabase> database(item.pdispVal);
  CComBSTR name, path, dbms, guid;
  VARIANT_BOOL fromCD = VARIANT_FALSE, autoMount = VARIANT_FALSE;
  ASSERT_EQ(database->get_Name(&name), S_OK);
  EXPECT_STREQ(name, L"Main");
  ASSERT_EQ(database->get_IsFromCD(&fromCD), S_OK);
  EXPECT_EQ(fromCD, VARIANT_TRUE);
  ASSERT_EQ(database->get_Path(&path), S_OK);
  EXPECT_EQ(std::wstring(path), folder.dir.path().wstring());
  ASSERT_EQ(database->get_DBMSType(&dbms), S_OK);
  EXPECT_STREQ(dbms, L"SQLite");
  ASSERT_EQ(database->get_GUID(&guid), S_OK);
  // The text form without braces: 32 hexadecimal digits and 4 hyphens make 36 characters.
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
  // The engine's port is not fixed by the test, so only its being set can be checked.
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

// Each further session is a repository object of its own, logged in with
// a session of its own, all served by the folder's one engine.
TEST_F(EngineEndToEnd, EachNewSessionIsARepositoryOfItsOwn) {
  // Start builds the list again and takes the repository from the new one, then logs in, so the
  // list made in SetUp is replaced here.
  ASSERT_NO_FATAL_FAILURE(folder.Start());
  CComPtr<IDispatch> one = folder.NewSession(), two = folder.NewSession();
  ASSERT_TRUE(one && two);
  // The session pointers are only compared by address. The three repository objects stay
  // referenced for the whole test, so an address cannot be reused by a later session and make two
  // look equal.
  auto session = [](IDispatch* repository) { return CHVDatabase::FromDispatch(repository)->GetSession(false); };
  const IHVSession* sessions[] = {session(folder.repository), session(one), session(two)};
  EXPECT_NE(sessions[0], sessions[1]);
  EXPECT_NE(sessions[0], sessions[2]);
  EXPECT_NE(sessions[1], sessions[2]);
  EXPECT_NE(one.p, two.p);
  CComPtr<IDispatch> root;
  // Distinct pointers alone do not show a working login, so the last session also has to answer a
  // request.
  EXPECT_EQ(CComQIPtr<IHVDatabase>(two)->get_RootFolder(&root), S_OK);
}

TEST_F(EngineEndToEnd, TheListWalksFromCppAndThroughIDispatch) {
  CComQIPtr<IHVCollection> repositories(folder.list);
  CComPtr<IUnknown> unknown;
  ASSERT_EQ(repositories->get__NewEnum(&unknown), S_OK);
  CComQIPtr<IEnumVARIANT> walk(unknown);
  VARIANT got[2];
  ULONG fetched = 0;
  // Asking for two items from a list of one gives S_FALSE with a count of 1, which is the
  // enumerator's way to report a short read and not an error. Only got[0] is filled; got[1] stays
  // uninitialised and must not be read or cleared.
  EXPECT_EQ(walk->Next(2, got, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  CComBSTR name;
  CComQIPtr<IHVDatabase>(got[0].pdispVal)->get_Name(&name);
  EXPECT_STREQ(name, L"Main");
  // A plain VARIANT has no destructor, so the reference handed out by Next has to be released by
  // hand.
  VariantClear(&got[0]);

  CComVariant count, byIndex, enumerator, index(1L);
  ASSERT_EQ(GetByName(folder.list, L"Count", &count), S_OK);
  EXPECT_EQ(count.lVal, 1);
  ASSERT_EQ(GetByName(folder.list, L"Item", &byIndex, &index), S_OK);
  ASSERT_EQ(byIndex.vt, VT_DISPATCH);
  CComVariant nameByDispatch;
  ASSERT_EQ(GetByName(byIndex.pdispVal, L"Name", &nameByDispatch), S_OK);
  EXPECT_STREQ(nameByDispatch.bstrVal, L"Main");
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  // The enumerator has a reserved dispatch id, which is what a script's For Each invokes, so no
  // name lookup comes before it.
  ASSERT_EQ(folder.list->Invoke(DISPID_NEWENUM, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none,
                                &enumerator, nullptr, nullptr),
            S_OK);
  // Either type is valid for an enumerator. Both pointers share one place in the union and
  // IDispatch derives from IUnknown, so reading punkVal below works for both.
  ASSERT_TRUE(enumerator.vt == VT_UNKNOWN || enumerator.vt == VT_DISPATCH);
  CComQIPtr<IEnumVARIANT> byDispatch(enumerator.punkVal);
  ASSERT_TRUE(byDispatch);
  CComVariant one;
  // The fetched count may be null only because exactly one item is asked for.
  EXPECT_EQ(byDispatch->Next(1, &one, nullptr), S_OK);
  EXPECT_EQ(one.vt, VT_DISPATCH);
}

TEST_F(EngineEndToEnd, AConnectionLogsInAndReadsItsSessionBack) {
  CComPtr<IDispatch> repository = FirstRepository();
  // The application name is given so that its read-back below has a known value to match.
  CComPtr<IHVConnection> connection = LogIn(repository, L"EndToEnd");

  LONG id = 0;
  CComBSTR sid, name, host;
  ASSERT_EQ(connection->get_ID(&id), S_OK);
  EXPECT_GT(id, 0);
  ASSERT_EQ(connection->get_SID(&sid), S_OK);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test: any SID of revision 1 passes.
  EXPECT_EQ(std::wstring(sid).rfind(L"S-1-", 0), 0u);
  ASSERT_EQ(connection->get_UserName(&name), S_OK);
  EXPECT_STREQ(name, L"admin");
  ASSERT_EQ(connection->get_ApplicationName(&host), S_OK);
  EXPECT_STREQ(host, L"EndToEnd");

  // The repository shares the login and hands the connection out.
  CComQIPtr<IHVDatabase> database(repository);
  CComPtr<IDispatch> current;
  ASSERT_EQ(database->get_CurrentConnection(&current), S_OK);
  // IsEqualObject compares the objects' IUnknown identity. The two variables hold different
  // interfaces, so their raw pointers need not be equal even for one object.
  EXPECT_TRUE(current.IsEqualObject(connection));
  CComPtr<IDispatch> viaConnection;
  ASSERT_EQ(connection->get_Database(&viaConnection), S_OK);
  CComBSTR dbms;
  ASSERT_EQ(CComQIPtr<IHVDatabase>(viaConnection)->get_DBMSType(&dbms), S_OK);
  EXPECT_STREQ(dbms, L"SQLite");
  // The flag starts as the opposite of the expected value, so a getter that returned S_OK without
  // writing it would fail the test. The catalog test does the same with its flag.
  VARIANT_BOOL terminated = VARIANT_TRUE;
  ASSERT_EQ(connection->get_IsTerminated(&terminated), S_OK);
  EXPECT_EQ(terminated, VARIANT_FALSE);
  ASSERT_EQ(connection->Terminate(), S_OK);
  // Ending a connection is not repeatable: the second call finds no login and says so with its own
  // error.
  EXPECT_EQ(connection->Terminate(), kHrNotIdentified);
}

TEST_F(EngineEndToEnd, ASavedConnectionWorksInAnotherProcessAndNoSecretIsTraced) {
  hv::test::TempDir work;
  CComBSTR tracePath((work / "trace.txt").wstring().c_str());
  CComPtr<IHVApplication> application;
  ASSERT_EQ(CHVApplication::CreateInstance(&application), S_OK);
  // Tracing goes on before the login, so that the calls which handle the password fall inside the
  // traced stretch.
  ASSERT_EQ(application->EnableTracing(tracePath), S_OK);

  CComPtr<IHVConnection> connection = LogIn(FirstRepository());
  CComPtr<IUnknown> saved;
  ASSERT_EQ(connection->get_SerializedConnection(&saved), S_OK);
  CComQIPtr<IStream> stream(saved);
  // The record has a fixed size, and the buffer is made exactly that long. The read count is
  // checked as well, since a stream may return fewer bytes than asked for.
  std::string bytes(kSavedConnectionSize, '\0');
  ULONG read = 0;
  ASSERT_EQ(stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read), S_OK);
  ASSERT_EQ(read, kSavedConnectionSize);
  {
    // The inner scope closes the file and so flushes it before the other process opens it. Binary
    // mode and the string's own length keep zero bytes and line-end bytes unchanged.
    std::ofstream out(work / "record.bin", std::ios::binary);
    out << bytes;
  }
  LONG id = 0;
  connection->get_ID(&id);

  // Restored here too, on a connection of this process.
  CComPtr<IHVConnection> restored;
  ASSERT_EQ(CHVConnection::CreateInstance(&restored), S_OK);
  // The read above left the stream at the end of the record, so it has to be rewound before it can
  // be restored from.
  ASSERT_EQ(stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr), S_OK);
  ASSERT_EQ(restored->CloneFromSerializedConnection(stream), S_OK);
  LONG restoredId = 0;
  ASSERT_EQ(restored->get_ID(&restoredId), S_OK);
  EXPECT_EQ(restoredId, id);
  // An object that has already been restored must refuse a second restore with exactly this code.
  // The cast is needed because the literal is unsigned and HRESULT is signed.
  EXPECT_EQ(restored->CloneFromSerializedConnection(stream), static_cast<HRESULT>(0x80040309u));

  std::string out;
  // The quotes keep paths with spaces whole in the shell. The tool must exit with 0, and its
  // output is shown when it does not.
  ASSERT_EQ(hv::test::RunTool("'" + std::string(HV_RESTORE_CONNECTION) + "' '" + (work / "record.bin").string() + "'",
                              &out),
            0)
      << out;
  // The other process prints three lines: the connection id, the user and the database type. An id
  // of 7 gives "7", "admin" and "SQLite", so the same login was picked up and no new one made.
  EXPECT_EQ(out, std::to_string(id) + "\nadmin\nSQLite\n");

  ASSERT_EQ(application->DisableTracing(), S_OK);
  std::ifstream trace(work / "trace.txt");
  std::string traced((std::istreambuf_iterator<char>(trace)), std::istreambuf_iterator<char>());
  // This has to hold for the next check to mean anything: it shows that the login was traced, so
  // the password's absence is not just an empty file.
  EXPECT_NE(traced.find("CHVConnection::Create"), std::string::npos);
  EXPECT_EQ(traced.find("engine-test-pw"), std::string::npos);
}

TEST_F(EngineEndToEnd, TheCatalogRequests) {
  CComPtr<IDispatch> repository = FirstRepository();
  CComPtr<IHVConnection> connection = LogIn(repository);

  CComPtr<IHVCatalog> catalog;
  ASSERT_EQ(CHVCatalog::CreateInstance(&catalog), S_OK);
  ASSERT_EQ(catalog->SetDatabase(repository), S_OK);
  VARIANT_BOOL exists = VARIANT_TRUE;
  ASSERT_EQ(catalog->get_Exists(&exists), S_OK);
  EXPECT_EQ(exists, VARIANT_FALSE);
  ASSERT_EQ(catalog->Create(), S_OK);
  CComBSTR where(L"D:\\catalogs\\main");
  // The path is only text to this test: it is handed over and compared when read back, and the
  // test makes no such folder.
  ASSERT_EQ(catalog->Attach(where), S_OK);
  CComBSTR path;
  ASSERT_EQ(catalog->get_Path(&path), S_OK);
  EXPECT_STREQ(path, L"D:\\catalogs\\main");

  // A second object reads what the engine kept.
  CComPtr<IHVCatalog> again;
  ASSERT_EQ(CHVCatalog::CreateInstance(&again), S_OK);
  ASSERT_EQ(again->SetDatabase(repository), S_OK);
  ASSERT_EQ(again->get_Exists(&exists), S_OK);
  EXPECT_EQ(exists, VARIANT_TRUE);
  // The same object is asked again after the detach, so it may not go on answering from what it
  // read before.
  ASSERT_EQ(again->Detach(), S_OK);
  ASSERT_EQ(again->get_Exists(&exists), S_OK);
  EXPECT_EQ(exists, VARIANT_FALSE);
  CComBSTR name;
  // With no catalog attached the name is an empty string and the call still succeeds, so callers
  // cannot take S_OK as a sign that a catalog exists.
  ASSERT_EQ(again->get_Name(&name), S_OK);
  EXPECT_STREQ(name, L"");
}

TEST_F(EngineEndToEnd, TheApplicationListsAndConnectsInOneCall) {
  CComPtr<IHVApplication> application;
  ASSERT_EQ(CHVApplication::CreateInstance(&application), S_OK);
  CComBSTR path(folder.dir.path().wstring().c_str());
  CComPtr<IDispatch> pocket;
  // Listing the folder is needed first because it yields the server whose port the login below
  // uses.
  ASSERT_EQ(application->GetPocketDatabases(path, &pocket), S_OK);
  CComVariant item;
  ASSERT_EQ(CComQIPtr<IHVCollection>(pocket)->get_Item(1, &item), S_OK);
  CComPtr<IDispatch> serverDispatch;
  ASSERT_EQ(CComQIPtr<IHVDatabase>(item.pdispVal)->get_Server(&serverDispatch), S_OK);
  LONG port = 0;
  ASSERT_EQ(CComQIPtr<IHVServer>(serverDispatch)->get_ListeningPort(&port), S_OK);
  // The server name carries the port after a colon: port 40123 gives "localhost:40123".
  CComBSTR repository(L"Main"), server((L"localhost:" + std::to_wstring(port)).c_str()), user(L"admin"),
      password(L"engine-test-pw"), wrong(L"not-the-password");
  CComPtr<IDispatch> connected;
  ASSERT_EQ(application->ConnectToDatabase(repository, server, user, password, &connected), S_OK);
  CComPtr<IDispatch> current;
  ASSERT_EQ(CComQIPtr<IHVDatabase>(connected)->get_CurrentConnection(&current), S_OK);
  CComBSTR name;
  ASSERT_EQ(CComQIPtr<IHVConnection>(current)->get_UserName(&name), S_OK);
  EXPECT_STREQ(name, L"admin");
  CComPtr<IDispatch> refused;
  // A refused login must leave the output pointer null as well as return the error, so a caller
  // never gets a repository that is half connected.
  EXPECT_EQ(application->ConnectToDatabase(repository, server, user, wrong, &refused),
            static_cast<HRESULT>(0xC0042332u));
  EXPECT_EQ(refused, nullptr);
  ASSERT_EQ(application->ValidateServerName(server), S_OK);
}

}  // namespace
}  // namespace repoclient::testing

namespace repoclient::testing {
namespace {

// The entries of a small tree looked up through the repository each way,
// from C++ and by name through IDispatch.
TEST_F(EngineEndToEnd, LooksEntriesUpEachWay) {
  CComPtr<IDispatch> repository = FirstRepository();
  CComPtr<IHVConnection> connection = LogIn(repository);
  CComQIPtr<IHVDatabase> database(repository);
  CComPtr<IDispatch> root;
  ASSERT_EQ(database->get_RootFolder(&root), S_OK);
  ASSERT_TRUE(CComQIPtr<IHVFolder>(root));

  CComPtr<IHVFolder> users;
  ASSERT_EQ(CHVFolder::CreateInstance(&users), S_OK);
  ASSERT_EQ(users->Create(CComBSTR(L"Users"), root, VARIANT_FALSE), S_OK);
  CComPtr<IHVFolder> home;
  ASSERT_EQ(CHVFolder::CreateInstance(&home), S_OK);
  // The folder is named after the account that is logged in, which is what lets the $UserName$
  // lookup below arrive here.
  ASSERT_EQ(home->Create(CComBSTR(L"admin"), users, VARIANT_FALSE), S_OK);
  CComPtr<IHVDocument> doc;
  ASSERT_EQ(CHVDocument::CreateInstance(&doc), S_OK);
  ASSERT_EQ(doc->Create(CComBSTR(L"Notes"), home, nullptr, VARIANT_FALSE), S_OK);
  LONG id = 0;
  CComBSTR guid;
  ASSERT_EQ(CComQIPtr<IHVEntry>(doc)->get_ID(&id), S_OK);
  ASSERT_EQ(CComQIPtr<IHVEntry>(doc)->get_EntryGUID(&guid), S_OK);

  auto pathOf = [](IDispatch* entry) {
    CComBSTR path;
    CComQIPtr<IHVEntry> typed(entry);
    if (!typed || FAILED(typed->get_FullPath(&path))) return std::wstring(L"<none>");
    return std::wstring(path.m_str, path.Length());
  };
  CComPtr<IDispatch> byId, byGuid, byPath, byToken, byName;
  ASSERT_EQ(database->GetEntryByID(id, &byId), S_OK);
  ASSERT_EQ(database->GetEntryByGUID(guid, &byGuid), S_OK);
  // The path may start with the repository's name, and ".." cancels the part before it.
  // "Users\x\..\admin" becomes "Users\admin", although this test never makes a folder "x".
  ASSERT_EQ(database->GetEntryByPath(CComBSTR(L"Main\\Users\\x\\..\\admin\\Notes"), &byPath), S_OK);
  // The token is replaced by the logged-in user's name, so this asks for \Users\admin\Notes.
  ASSERT_EQ(database->GetEntryByPath(CComBSTR(L"\\Users\\$UserName$\\Notes"), &byToken), S_OK);
  ASSERT_EQ(database->GetEntryByNameAndParent(CComBSTR(L"Notes"), home, &byName), S_OK);
  for (IDispatch* entry : {byId.p, byGuid.p, byPath.p, byToken.p, byName.p}) {
    EXPECT_TRUE(CComQIPtr<IHVDocument>(entry));
    EXPECT_EQ(pathOf(entry), L"\\Users\\admin\\Notes");
  }

  // By name through IDispatch, and a path that is not there.
  DISPID dispid = 0;
  LPOLESTR member[] = {const_cast<LPOLESTR>(L"GetEntryByPath")};
  ASSERT_EQ(database->GetIDsOfNames(IID_NULL, member, 1, LOCALE_USER_DEFAULT, &dispid), S_OK);
  CComVariant argument(L"\\Users\\admin");
  DISPPARAMS params{&argument, nullptr, 1, 0};
  CComVariant result;
  ASSERT_EQ(database->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr,
                             nullptr),
            S_OK);
  ASSERT_EQ(result.vt, VT_DISPATCH);
  EXPECT_TRUE(CComQIPtr<IHVFolder>(result.pdispVal));
  EXPECT_EQ(pathOf(result.pdispVal), L"\\Users\\admin");
  CComPtr<IDispatch> missing;
  // An unknown path is an error, not a success with a null entry, and the output pointer stays
  // null.
  EXPECT_TRUE(FAILED(database->GetEntryByPath(CComBSTR(L"\\Users\\nobody"), &missing)));
  EXPECT_EQ(missing, nullptr);
}

}  // namespace
}  // namespace repoclient::testing

namespace repoclient::testing {
namespace {

// The engine serving on a port of its choosing, HTTPS with `cert` when one
// is given; ended with SIGTERM and reaped on destruction.
class ServedEngine {
 public:
  // Starts the engine with its standard output on a pipe and blocks until the first line arrives,
  // which names the port. On any failure port_ stays 0, so users must check port() before going
  // on.
  ServedEngine(const std::filesystem::path& folder, const hv::test::TestCertificate* cert) {
    std::filesystem::path certFile = files_.path() / "cert.pem", keyFile = files_.path() / "key.pem";
    std::string db = folder.string(), certPath = certFile.string(), keyPath = keyFile.string();
    // The vector holds bare pointers into the local strings above, so those strings must stay
    // alive and unchanged until the spawn call has returned.
    std::vector<const char*> argv = {HV_LOCAL_ENGINE, "serve", "--dbpath", db.c_str(), "--listen", "127.0.0.1:0",
                                     "--quiet"};
    if (cert != nullptr) {
      // Each stream is a temporary that closes at the end of its statement, so both files are
      // complete before the engine starts.
      std::ofstream(certFile) << cert->certificate_pem;
      std::ofstream(keyFile) << cert->private_key_pem;
      argv.insert(argv.end(), {"--tls-cert", certPath.c_str(), "--tls-key", keyPath.c_str()});
    }
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // The process id is not specified after a failed spawn, so it is put back to 0, which the
    // destructor takes as nothing to end.
    if (posix_spawn(&pid_, HV_LOCAL_ENGINE, &actions, nullptr, const_cast<char**>(argv.data()), environ) != 0)
      pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's copy of the write end is closed by now. An engine that exits without printing
    // therefore gives end of file here, where an open copy would make the read wait forever.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    // "port 40123" gives 40123, the number starting after the five characters of the prefix. Any
    // other line leaves the port at 0.
    if (line.rfind("port ", 0) == 0) port_ = std::stoi(line.substr(5));
  }
  // Waiting for the exit here matters because files_ is destroyed only after this body, so the key
  // and certificate files outlast the process that uses them.
  ~ServedEngine() {
    // Without this guard an id of 0 would send SIGTERM to the test's own process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  int port() const { return port_; }

 private:
  hv::test::TempDir files_;
  pid_t pid_ = 0;
  int port_ = 0;
};

// A connection logged in over HTTPS reads the engine's certificate; one
// that does not trust the certificate does not log in.
TEST_F(EngineEndToEnd, ASecureConnectionReadsTheEnginesCertificate) {
  hv::test::TestCertificate cert = hv::test::TestCertificate::Make({});
  ServedEngine engine(folder.dir.path(), &cert);
  ASSERT_GT(engine.port(), 0);
  // The host name below carries no port, so the client has to find the HTTPS port in the user's
  // settings.
  SetUserDword(kPortsKey, L"HTTPS", static_cast<DWORD>(engine.port()));
  CComBSTR name(L"Main"), host(L"localhost");
  // Each attempt gets a repository and a connection of its own, so the refused login leaves
  // nothing behind for the second one. Secure has to be set before Create, which is where the
  // login happens.
  auto logIn = [&](CComPtr<IHVConnection>& connection) {
    CComPtr<IDispatch> repository = CHVDatabase::CreateForDispatch(name, host, nullptr, nullptr, VARIANT_FALSE, nullptr);
    EXPECT_EQ(CHVConnection::CreateInstance(&connection), S_OK);
    connection->put_UserName(CComBSTR(L"admin"));
    connection->put_Password(CComBSTR(L"engine-test-pw"));
    connection->put_Secure(VARIANT_TRUE);
    return connection->Create(repository);
  };
  CComPtr<IHVConnection> untrusting;
  EXPECT_TRUE(FAILED(logIn(untrusting)));

  // Held in an optional so that the trust can be ended before the end of the scope.
  std::optional<hv::test::ScopedTrust> trust(cert);
  CComPtr<IHVConnection> connection;
  ASSERT_EQ(logIn(connection), S_OK);
  // Trust is needed only for the login; the certificate reads below run without it.
  trust.reset();
  CComPtr<IDispatch> first, second;
  ASSERT_EQ(connection->get_CertificateInfo(&first), S_OK);
  ASSERT_EQ(connection->get_CertificateInfo(&second), S_OK);
  // Each call hands out a new object, so callers must not compare certificates by identity.
  EXPECT_FALSE(first.IsEqualObject(second));
  CComQIPtr<IHVCertificateInfo> info(first);
  ASSERT_TRUE(info);
  CComBSTR subject, issuer, protocol, signature, encryption;
  ASSERT_EQ(info->get_SubjectInfo(&subject), S_OK);
  EXPECT_STREQ(subject, L"Halvorn Test\r\nlocalhost");
  ASSERT_EQ(info->get_IssuerInfo(&issuer), S_OK);
  EXPECT_STREQ(issuer, subject);  // self-signed
  ASSERT_EQ(info->get_ProtocolName(&protocol), S_OK);
  EXPECT_EQ(std::wstring(protocol).rfind(L"TLSv1.", 0), 0u);
  ASSERT_EQ(info->get_SignatureAlgName(&signature), S_OK);
  EXPECT_STREQ(signature, L"ecdsa-with-SHA256");
  ASSERT_EQ(info->get_EncryptionAlgName(&encryption), S_OK);
  EXPECT_GT(encryption.Length(), 0u);
  // The validity in UTC, as written into the certificate.
  DATE expiry = 0, start = 0;
  ASSERT_EQ(info->get_Expiry(&expiry), S_OK);
  ASSERT_EQ(info->get_StartDate(&start), S_OK);
  // A DATE counts days from 30 December 1899, and the Unix epoch is day 25569 of that count.
  // 1700000000 seconds are 19675.9259 days, which gives 45244.9259. The tolerance of 1e-6 day is
  // under a tenth of a second.
  EXPECT_NEAR(expiry, cert.not_after_unix / 86400.0 + 25569.0, 1e-6);
  EXPECT_NEAR(start, cert.not_before_unix / 86400.0 + 25569.0, 1e-6);
  LONG keySize = 0;
  ASSERT_EQ(info->get_KeySize(&keySize), S_OK);
  EXPECT_GE(keySize, 128);
  // The secure session works for requests after the login.
  CComBSTR user;
  ASSERT_EQ(connection->get_UserName(&user), S_OK);
  EXPECT_STREQ(user, L"admin");
}

}  // namespace
}  // namespace repoclient::testing

namespace repoclient::testing {
namespace {

// The full paths of a collection's items walked by _NewEnum, from C++ and
// through IDispatch (the enumerator and "Item" by name).
std::vector<std::wstring> PathsOf(IDispatch* collection, bool byDispatch) {
  // Problems are put into the result as marker strings, so a caller's comparison with the expected
  // paths fails and shows what went wrong.
  std::vector<std::wstring> paths;
  CComPtr<IEnumVARIANT> walk;
  if (byDispatch) {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    CComVariant enumerator;
    if (FAILED(collection->Invoke(DISPID_NEWENUM, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none,
                                  &enumerator, nullptr, nullptr)))
      return {L"<no enumerator>"};
    // The new pointer takes a reference of its own, which it needs because the variant releases
    // its reference at the end of this block.
    walk = CComQIPtr<IEnumVARIANT>(enumerator.punkVal);
  } else {
    CComPtr<IUnknown> unknown;
    if (FAILED(CComQIPtr<IHVCollection>(collection)->get__NewEnum(&unknown))) return {L"<no enumerator>"};
    walk = CComQIPtr<IEnumVARIANT>(unknown);
  }
  for (;;) {
    // Declared inside the loop so that each item is released before the next call, since Next
    // writes over the variant without clearing it.
    CComVariant item;
    ULONG fetched = 0;
    if (walk->Next(1, &item, &fetched) != S_OK || fetched != 1) break;
    CComBSTR path;
    if (item.vt != VT_DISPATCH || FAILED(CComQIPtr<IHVEntry>(item.pdispVal)->get_FullPath(&path))) {
      paths.push_back(L"<not an entry>");
      continue;
    }
    paths.emplace_back(path.m_str, path.Length());
  }
  return paths;
}

// The folders on an entry's path and the shortcuts to an entry, from the
// engine, walked each way.
TEST_F(EngineEndToEnd, EntryCollectionsWalkFromCppAndThroughIDispatch) {
  CComPtr<IDispatch> repository = FirstRepository();
  CComPtr<IHVConnection> connection = LogIn(repository);
  CComQIPtr<IHVDatabase> database(repository);
  CComPtr<IDispatch> root;
  ASSERT_EQ(database->get_RootFolder(&root), S_OK);
  CComPtr<IHVFolder> a, b;
  ASSERT_EQ(CHVFolder::CreateInstance(&a), S_OK);
  ASSERT_EQ(a->Create(CComBSTR(L"A"), root, VARIANT_FALSE), S_OK);
  ASSERT_EQ(CHVFolder::CreateInstance(&b), S_OK);
  ASSERT_EQ(b->Create(CComBSTR(L"B"), a, VARIANT_FALSE), S_OK);
  CComPtr<IHVDocument> doc;
  ASSERT_EQ(CHVDocument::CreateInstance(&doc), S_OK);
  ASSERT_EQ(doc->Create(CComBSTR(L"Doc"), b, nullptr, VARIANT_FALSE), S_OK);

  CComPtr<IDispatch> folders;
  ASSERT_EQ(database->GetPathEntries(doc, &folders), S_OK);
  // The folders come from the root downwards, and the document itself is not among them.
  const std::vector<std::wstring> expected = {L"\\", L"\\A", L"\\A\\B"};
  EXPECT_EQ(PathsOf(folders, false), expected);
  EXPECT_EQ(PathsOf(folders, true), expected);
  CComPtr<IDispatch> ofRoot;
  ASSERT_EQ(database->GetPathEntries(root, &ofRoot), S_OK);
  // The root is the exception: it has no folder above it, and its list holds the root itself
  // instead of being empty.
  EXPECT_EQ(PathsOf(ofRoot, false), std::vector<std::wstring>{L"\\"});

  // No shortcuts yet; then two, one in each folder.
  CComPtr<IDispatch> none;
  ASSERT_EQ(CComQIPtr<IHVEntry>(doc)->GetAllShortcuts(&none), S_OK);
  // Having no shortcuts is a success with an empty collection that can still be walked, not an
  // error or a null pointer.
  EXPECT_TRUE(PathsOf(none, false).empty());
  // Both shortcuts have the same name, which works because they sit in different folders. The
  // expected list below has them in the order they are made here.
  for (IHVFolder* parent : {a.p, b.p}) {
    CComPtr<IHVShortcut> link;
    ASSERT_EQ(CHVShortcut::CreateInstance(&link), S_OK);
    ASSERT_EQ(link->Create(CComBSTR(L"Link"), parent, doc, VARIANT_FALSE), S_OK);
  }
  CComPtr<IDispatch> shortcuts;
  ASSERT_EQ(CComQIPtr<IHVEntry>(doc)->GetAllShortcuts(&shortcuts), S_OK);
  const std::vector<std::wstring> links = {L"\\A\\Link", L"\\A\\B\\Link"};
  EXPECT_EQ(PathsOf(shortcuts, false), links);
  EXPECT_EQ(PathsOf(shortcuts, true), links);
  // By index through IDispatch, and each shortcut leads back to the document.
  CComVariant count, second, index(2L);
  ASSERT_EQ(GetByName(shortcuts, L"Count", &count), S_OK);
  EXPECT_EQ(count.lVal, 2);
  // Index 2 is the shortcut in \A\B. What it refers to is the document, so the path checked at the
  // end is the document's and not the shortcut's.
  ASSERT_EQ(GetByName(shortcuts, L"Item", &second, &index), S_OK);
  ASSERT_EQ(second.vt, VT_DISPATCH);
  CComPtr<IDispatch> target;
  ASSERT_EQ(CComQIPtr<IHVShortcut>(second.pdispVal)->get_EntryReferenced(&target), S_OK);
  CComBSTR targetPath;
  ASSERT_EQ(CComQIPtr<IHVEntry>(target)->get_FullPath(&targetPath), S_OK);
  EXPECT_STREQ(targetPath, L"\\A\\B\\Doc");
}

}  // namespace
}  // namespace repoclient::testing

namespace repoclient::testing {
namespace {

// A login to a server that answers on neither HTTP port takes the port
// the server's WMI settings name.
TEST_F(EngineEndToEnd, ALoginTakesThePortFromWmiWhenNeitherHttpPortAnswers) {
  ServedEngine engine(folder.dir.path(), nullptr);
  ASSERT_GT(engine.port(), 0);
  // Both configured ports must have nothing listening, or the login would never get as far as
  // asking WMI.
  PointPortsAt(hv::test::ScriptedServer::UnusedPort(), hv::test::ScriptedServer::UnusedPort());
  auto wmi = std::make_shared<hv::ScriptedWmiProvider>();
  hv::ScriptedWmiNamespace ns;
  ns.classes = {L"Hvcr_Instance"};
  // The scripted instance names the running engine's real port, so the login can succeed only by
  // using this value.
  ns.instances[L"Hvcr_Instance"] = {{{L"Version", L"8.0.0"}, {L"ListeningPort", engine.port()}}};
  wmi->SetNamespace(L"\\\\127.0.0.1\\ROOT\\HALVORN", ns);
  hv::SetWmiProvider(wmi);
  CComBSTR name(L"Main"), host(L"127.0.0.1");
  CComPtr<IDispatch> repository = CHVDatabase::CreateForDispatch(name, host, nullptr, nullptr, VARIANT_FALSE, nullptr);
  CComPtr<IHVConnection> connection;
  ASSERT_EQ(CHVConnection::CreateInstance(&connection), S_OK);
  connection->put_UserName(CComBSTR(L"admin"));
  connection->put_Password(CComBSTR(L"engine-test-pw"));
  HRESULT hr = connection->Create(repository);
  // The provider is shared by the whole process, so it is taken out before the result is asserted.
  // A failing assertion returns at once and would leave it in place for later tests.
  hv::SetWmiProvider(nullptr);
  ASSERT_EQ(hr, S_OK);
  // One query is enough for a login; a second would mean that the port was looked up again.
  EXPECT_EQ(wmi->Queries().size(), 1u);
  CComPtr<IDispatch> root;
  EXPECT_EQ(CComQIPtr<IHVDatabase>(repository)->get_RootFolder(&root), S_OK);
}

}  // namespace
}  // namespace repoclient::testing
