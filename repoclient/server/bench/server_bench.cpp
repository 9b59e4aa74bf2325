// Benchmarks of the servers-and-repositories classes:
//   Discovery/256   the profile list with 256 directory servers on loopback,
//                   half of them answering and half stalling (no reply)
//   OpenRepository  a repository of the local engine's list opened and its
//                   information read (the engine started once, then reused)
//   Login, Clone    a connection's login to the local engine, and a second
//                   handle on a logged-in session
//   RecordRoundTrip the saved-connection record written and read back
// Run: repoclient_server_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "hvtesting/run_tool.h"
#include "hvtesting/scoped_registry.h"
#include "hvtesting/scripted_server.h"
#include "hvtesting/temp_dir.h"
#include "wire/property_dictionary.h"
#include "server/connection.h"
#include "server/connection_record.h"
#include "server/database.h"
#include "server/database_collection.h"
#include "server/directory_provider.h"

namespace {

using namespace repoclient;
using hv::test::Response;
using hv::test::ScriptedServer;

// Answers every search with the same rows and ignores the query text, so discovery sees exactly
// what the benchmark filled in.
class Directory : public DirectoryProvider {
 public:
  HRESULT SearchServicePoints(const std::wstring&, std::vector<DirectoryServicePoint>& out) override {
    out = rows;
    return S_OK;
  }
  std::vector<DirectoryServicePoint> rows;
};

// The Discovery handler searches this text for ">R<" to number the repository; if the marker were
// missing, find would return npos and replace would throw.
const std::string kListing =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><HV:col xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\">"
    "<HV:repository><HV:name>R</HV:name></HV:repository></HV:col>";

void Discovery(benchmark::State& state) {
  hv::test::ScopedRegistry registry;
  InitializePropertyMap();
  const int probes = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<ScriptedServer>> servers;
  auto directory = std::make_shared<Directory>();
  for (int i = 0; i < probes; ++i) {
    ScriptedServer::Options options;
    options.keep_requests = false;
    servers.push_back(std::make_unique<ScriptedServer>(options));
    // Odd indexes stall: of 256 servers, 128 answer and 128 accept a request but stay silent.
    bool stall = i % 2 == 1;
    int n = i;
    // The handler runs after this loop pass has ended, so it captures its values by copy; a
    // reference to stall or n would dangle.
    servers.back()->SetFallback([stall, n](const hv::test::RecordedRequest&) {
      if (stall) return Response::Status(200).Silence();
      std::string body = kListing;
      // Gives each answering server its own repository name: server 4 turns ">R<" into ">R4<".
      body.replace(body.find(">R<"), 3, ">R" + std::to_string(n) + "<");
      return Response::Status(200).Header("Server", "Halvorn/8.0.1").Header("Content-Type", "application/xml").Body(body);
    });
    DirectoryServicePoint point;
    point.serviceClassName = L"HalvornServer";
    point.serviceDnsName = L"127.0.0.1";
    // The port goes into the binding text between "HTTP=" and a comma, so port 8080 would read
    // "HTTP=8080,".
    point.serviceBindingInformation = L"HTTP=" + std::to_wstring(servers.back()->port()) + L",";
    directory->rows.push_back(point);
  }
  // Installed only once the rows are complete, and outside the timed loop, so server set-up is not
  // measured.
  SetDirectoryProvider(directory);
  LONG found = 0;
  for (auto _ : state) {
    CComPtr<IDispatch> list = CHVDatabaseCollection::CreateEmpty();
    CHVDatabaseCollection::FromDispatch(list)->Init();
    found = CHVDatabaseCollection::FromDispatch(list)->ItemCount();
  }
  state.counters["repositories"] = static_cast<double>(found);
  // The provider is set for the whole process; clearing it keeps later benchmarks from searching
  // this directory, whose servers end with this function.
  SetDirectoryProvider(nullptr);
}
// A single pass, measured by wall clock, because the time goes mostly into waiting for replies
// rather than into CPU work.
BENCHMARK(Discovery)->Arg(256)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A database folder of the local engine, made once for the engine benchmarks.
struct EngineFolder {
  EngineFolder() {
    InitializePropertyMap();
    std::string out;
    // The password is piped to the tool's standard input, and the folder is quoted for the shell.
    // User and password must match those LoggedIn uses.
    hv::test::RunTool("printf 'bench-pw\\n' | '" + std::string(HV_LOCAL_ENGINE) + "' init --dbpath '" +
                          dir.path().string() + "' --repository Main --user admin 2>&1",
                      &out);
  }
  // Builds a new list on each call and returns its first item (indexes start at 1), the repository
  // Main. The returned pointer takes its own reference before the variant releases the one it
  // holds.
  CComPtr<IDispatch> Repository() {
    CComPtr<IDispatch> list = CHVDatabaseCollection::CreateEmpty();
    CComBSTR path(dir.path().wstring().c_str());
    CHVDatabaseCollection::FromDispatch(list)->InitPath(path);
    CComVariant item;
    CComQIPtr<IHVCollection>(list)->get_Item(1, &item);
    return item.pdispVal;
  }
  hv::test::ScopedRegistry registry;
  hv::test::TempDir dir;
};

EngineFolder& Folder() {
  // Made on first use and never deleted, so the folder and registry scope last until the process
  // ends and the engine benchmarks share them.
  static EngineFolder* folder = new EngineFolder;
  return *folder;
}

void OpenRepository(benchmark::State& state) {
  EngineFolder& folder = Folder();
  for (auto _ : state) {
    CComQIPtr<IHVDatabase> database(folder.Repository());
    CComBSTR dbms;
    // Reading the DBMS type makes the pass include fetching the repository's information, not just
    // listing it.
    if (!database || FAILED(database->get_DBMSType(&dbms))) state.SkipWithError("open failed");
  }
}
BENCHMARK(OpenRepository)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The credentials must be set before Create, which logs in and makes the repository share the
// session. Returns null when the login fails.
CComPtr<IHVConnection> LoggedIn(IDispatch* repository) {
  CComPtr<IHVConnection> connection;
  CHVConnection::CreateInstance(&connection);
  CComBSTR user(L"admin"), password(L"bench-pw");
  connection->put_UserName(user);
  connection->put_Password(password);
  if (FAILED(connection->Create(repository))) return nullptr;
  return connection;
}

void Login(benchmark::State& state) {
  CComPtr<IDispatch> repository = Folder().Repository();
  for (auto _ : state) {
    // A login ties its repository to the session, so each pass takes a new one; the time therefore
    // includes opening the list as well.
    CComPtr<IDispatch> fresh = Folder().Repository();
    if (!LoggedIn(fresh)) state.SkipWithError("login failed");
  }
}
BENCHMARK(Login)->UseRealTime()->Unit(benchmark::kMicrosecond);

void Clone(benchmark::State& state) {
  CComPtr<IDispatch> repository = Folder().Repository();
  // One login before the timed loop; the source stays alive throughout, so only making and cloning
  // handles is measured.
  CComPtr<IHVConnection> source = LoggedIn(repository);
  if (!source) {
    state.SkipWithError("login failed");
    return;
  }
  for (auto _ : state) {
    CComPtr<IHVConnection> copy;
    CHVConnection::CreateInstance(&copy);
    if (FAILED(copy->Clone(CComQIPtr<IDispatch>(source)))) state.SkipWithError("clone failed");
  }
}
BENCHMARK(Clone)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The saved-connection record written and read back (both ciphers).
void RecordRoundTrip(benchmark::State& state) {
  // In place before the first record is made, since the cipher constant can come from the registry
  // and writing and reading must use the same one.
  hv::test::ScopedRegistry registry;
  SavedConnection saved;
  saved.userName = L"alice";
  saved.repositoryName = L"Main";
  saved.serverName = L"localhost";
  saved.baseUrl = L"http://localhost:8080/hv/Main/";
  // Token and password are both non-empty so that both get enciphered. These 32 characters take 64
  // bytes as UTF-16LE, well within the 256-byte field.
  saved.token = L"0123456789abcdef0123456789abcdef";
  saved.password = L"s3cret";
  saved.port = 8080;
  for (auto _ : state) {
    SavedConnection back = ReadSavedConnection(WriteSavedConnection(saved));
    // Uses the result, so the compiler cannot drop the round trip as dead code.
    benchmark::DoNotOptimize(back.token.size());
  }
}
BENCHMARK(RecordRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
