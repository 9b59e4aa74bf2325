// The full-page client over scripted hosts: the language table and host
// choice, the result files, restarts and retries, the hang monitor on the
// manual clock, persistence, and the object's threading.
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "fixture.h"
#include "hvclock.h"
#include "hvcommon/memory_stream.h"
#include "objidl_marshal.h"

namespace glyphclient::test {
namespace {

// The proxies marshal from the interfaces' descriptions: link them in.
[[gnu::used]] const void* const kLinked[] = {&hv::idl::lib::KSINTERFACESLib,
                                             reinterpret_cast<const void*>(&hv::rpc::QuitApartment)};

std::vector<std::wstring> Strings(const VARIANT& v) {
  std::vector<std::wstring> out;
  if (v.vt != (VT_ARRAY | VT_VARIANT)) return out;
  LONG lo = 0, hi = -1;
  SafeArrayGetLBound(v.parray, 1, &lo);
  SafeArrayGetUBound(v.parray, 1, &hi);
  for (LONG i = lo; i <= hi; ++i) {
    CComVariant e;
    SafeArrayGetElement(v.parray, &i, &e);
    out.push_back(e.vt == VT_BSTR ? e.bstrVal : L"(not text)");
  }
  return out;
}

TEST_F(ClientTest, LanguagesOfferedWithAndWithoutTheAsianHost) {
  for (bool east : {true, false}) {
    SCOPED_TRACE(east);
    RegisterFakeWest();
    if (east) RegisterFakeEast();
    else hv::RegWriteText(HKEY_CLASSES_ROOT, L"glypheast.KSProcess\\CLSID", nullptr, L"{00000000-0000-0000-0000-000000000001}");
    CComPtr<IKSProcess> client = MakeClient();
    ASSERT_TRUE(client);
    CComVariant list;
    ASSERT_EQ(client->get_Properties(CComBSTR(L"languagessupported"), &list), S_OK);
    std::vector<std::wstring> names = Strings(list);
    ASSERT_EQ(names.size(), east ? 123u : 119u);
    EXPECT_EQ(names[0], L"ENGLISH");
    EXPECT_EQ(names[29], L"SERBIAN(LATIN)");
    EXPECT_EQ(names[118], L"ZULU");
    if (east) {
      EXPECT_EQ(names[122], L"KOREAN");
    }
    CComVariant language;
    ASSERT_EQ(client->get_Properties(CComBSTR(L"Language"), &language), S_OK);
    EXPECT_EQ(std::wstring(language.bstrVal), L"English");
  }
}

struct ChoiceCase {
  const char* name;
  bool east;
  const wchar_t* language;
  const char* served_by;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class HostChoice : public ClientTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(HostChoice, PageGoesToTheHostOfTheLanguage) {
  const ChoiceCase& c = GetParam();
  RegisterFakeWest();
  if (c.east) RegisterFakeEast();
  CComPtr<IKSProcess> client = MakeClient();
  ASSERT_TRUE(client);
  ASSERT_EQ(client->put_Properties(CComBSTR(L"Language"), CComVariant(c.language)), S_OK);
  std::ofstream(Path("p1.tif")) << "image";
  ASSERT_EQ(client->ProcessPage(MakePage("p1.tif")), S_OK);
  const char* other = std::string(c.served_by) == "west" ? "east" : "west";
  EXPECT_EQ(Count(c.served_by, "page"), 1u);
  EXPECT_EQ(Count(other, "page"), 0u);
  // Both hosts that exist are told the language.
  EXPECT_EQ(Count("west", "put Language=" + Narrow(c.language)), 1u);
  EXPECT_EQ(Count("east", "put Language=" + Narrow(c.language)), c.east ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Languages, HostChoice,
                         ::testing::Values(ChoiceCase{"asian", true, L"japanese", "east"},
                                           ChoiceCase{"asianWithoutAsianHost", false, L"Korean", "west"},
                                           ChoiceCase{"western", true, L"German", "west"},
                                           ChoiceCase{"unknownName", true, L"Martian", "west"}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(ClientTest, RefusedLanguageIsReturnedAndKept) {
  RegisterFakeWest();
  CComPtr<IKSProcess> client = MakeClient();
  EXPECT_EQ(client->put_Properties(CComBSTR(L"Language"), CComVariant(L"Klingon")), H(0x80040FA7));
  CComVariant language;
  ASSERT_EQ(client->get_Properties(CComBSTR(L"LANGUAGE"), &language), S_OK);
  EXPECT_EQ(std::wstring(language.bstrVal), L"Klingon");
  EXPECT_EQ(Count("west", "start"), 1u);  // no restart for a refusal
  std::ofstream(Path("p.tif")) << "image";
  EXPECT_EQ(client->ProcessPage(MakePage("p.tif")), S_OK);
}

TEST_F(ClientTest, ResultNamesBesideTheImageNeverDeleteWhatIsThere) {
  RegisterFakeWest();
  CComPtr<IKSProcess> client = MakeClient();
  Script("west", {"fail 80070005", "fail 80070005", "fail 80070005"});
  // Free names beside the image are used as they are.
  CComPtr<IKSPage> page = MakePage("p1.tif");
  ASSERT_EQ(client->ProcessPage(page), E_ACCESSDENIED);
  EXPECT_EQ(ItemFile(page, L"TEXT"), Path("p1.txt"));
  EXPECT_EQ(ItemFile(page, L"LOCFILE"), Path("p1.loc"));
  // A file already beside the image keeps its bytes; the result goes to a
  // new name in the same folder.
  std::ofstream(Path("p2.txt")) << "the caller's";
  page = MakePage("p2.tif");
  ASSERT_EQ(client->ProcessPage(page), E_ACCESSDENIED);
  EXPECT_EQ(Bytes(Path("p2.txt")), "the caller's");
  std::string text = ItemFile(page, L"TEXT");
  EXPECT_NE(text, Path("p2.txt"));
  EXPECT_EQ(fs::path(text).parent_path(), dir_.path());
  EXPECT_EQ(fs::path(text).extension(), ".txt");
  EXPECT_EQ(ItemFile(page, L"LOCFILE"), Path("p2.loc"));
  // An image name without "." gets unique names in its folder.
  page = MakePage("scan");
  ASSERT_EQ(client->ProcessPage(page), E_ACCESSDENIED);
  for (const wchar_t* item : {L"TEXT", L"LOCFILE"}) {
    std::string name = ItemFile(page, item);
    EXPECT_EQ(fs::path(name).parent_path(), dir_.path()) << name;
    EXPECT_TRUE(fs::exists(name)) << name;
  }
}

TEST_F(ClientTest, AnItemHeldWithAnEmptyValueNamesNoFileBesideTheImage) {
  RegisterFakeWest();
  CComPtr<IKSProcess> client = MakeClient();
  Script("west", {"fail 80070005"});
  CComPtr<IKSPage> page = MakePage("p3.tif");
  CComVariant null;
  null.vt = VT_NULL;
  ASSERT_EQ(page->put_Data(CComBSTR(L"TEXT"), CComVariant()), S_OK);
  ASSERT_EQ(page->put_Data(CComBSTR(L"LOCFILE"), null), S_OK);
  ASSERT_EQ(client->ProcessPage(page), E_ACCESSDENIED);
  // The items are there, naming no file: the results go to unique names
  // in the image's folder, not to the names derived from the image.
  for (const auto& [item, extension] : {std::pair{L"TEXT", ".txt"}, std::pair{L"LOCFILE", ".loc"}}) {
    std::string name = ItemFile(page, item);
    EXPECT_EQ(fs::path(name).parent_path(), dir_.path()) << name;
    EXPECT_EQ(fs::path(name).extension(), extension) << name;
    EXPECT_NE(fs::path(name).stem(), "p3") << name;
    EXPECT_TRUE(fs::exists(name)) << name;
  }
  EXPECT_FALSE(fs::exists(Path("p3.txt")));
  EXPECT_FALSE(fs::exists(Path("p3.loc")));
}

struct RestartCase {
  const char* name;
  std::vector<std::string> script;
  HRESULT result;
  size_t starts;        // host processes started
  bool host_text;       // the text file is the host's ("ok"), else empty
  bool reported;        // "Failed to OCR the current image." in the error object
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class Restart : public ClientTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(Restart, RetriesOnceAndAlwaysLeavesBothFiles) {
  const RestartCase& c = GetParam();
  RegisterFakeWest();
  Script("west", c.script);
  CComPtr<IKSProcess> client = MakeClient();
  ASSERT_TRUE(client);
  ASSERT_EQ(client->put_Properties(CComBSTR(L"Dpi"), CComVariant(300)), S_OK);
  std::ofstream(Path("p1.tif")) << "image";
  HRESULT hr = client->ProcessPage(MakePage("p1.tif"));
  if (c.result == H(0x800706BE))
    EXPECT_TRUE(hr == H(0x800706BE) || hr == H(0x800706BA)) << std::hex << hr;
  else
    EXPECT_EQ(hr, c.result) << std::hex << hr;
  EXPECT_EQ(Count("west", "start"), c.starts);
  // Every restarted host was given the kept properties again.
  // (the kept names are upper-cased)
  EXPECT_EQ(Count("west", "put Dpi=300"), 1u);
  EXPECT_EQ(Count("west", "put DPI=300"), c.starts - 1);
  EXPECT_EQ(Count("west", "put LANGUAGE=English"), c.starts - 1);
  ASSERT_TRUE(fs::exists(Path("p1.txt")));
  ASSERT_TRUE(fs::exists(Path("p1.loc")));
  if (c.host_text) {
    EXPECT_EQ(Bytes(Path("p1.txt")), std::string("\xFF\xFEo\0k\0", 6));
  } else if (c.script[0] != "garbage") {
    EXPECT_EQ(fs::file_size(Path("p1.loc")), 0u);
  }
  if (c.reported) {
    EXPECT_EQ(ErrorText(), L"Failed to OCR the current image.");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, Restart,
    ::testing::Values(RestartCase{"crashAtFirstCall", {"crash"}, S_OK, 2, true, false},
                      RestartCase{"crashMidPage", {"midcrash"}, S_OK, 2, true, false},
                      RestartCase{"failOnce", {"fail 80004005"}, S_OK, 2, true, false},
                      RestartCase{"unexpectedOnce", {"fail 8000FFFF"}, S_OK, 2, true, false},
                      RestartCase{"notRestartable", {"fail 80070005"}, E_ACCESSDENIED, 1, false, false},
                      RestartCase{"callFailedTwice", {"fail 800706BE", "fail 800706BE"}, H(0x800706BE), 3, false, true},
                      RestartCase{"crashTwice", {"crash", "crash"}, H(0x800706BE), 3, false, true},
                      RestartCase{"garbage", {"garbage"}, H(0x0000BEEF), 1, false, false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(ClientTest, GarbageAnswerStillLeavesBothFiles) {
  RegisterFakeWest();
  Script("west", {"garbage"});
  CComPtr<IKSProcess> client = MakeClient();
  CComPtr<IKSPage> page = MakePage("g.tif");
  EXPECT_EQ(client->ProcessPage(page), H(0x0000BEEF));
  EXPECT_EQ(Bytes(Path("g.txt")), "\x01\x02\x03");  // the host's, untouched
  EXPECT_TRUE(fs::exists(Path("g.loc")));
  EXPECT_EQ(fs::file_size(Path("g.loc")), 0u);
}

TEST_F(ClientTest, RestartEndsOnlyTheHostThisClientIsConnectedTo) {
  RegisterFakeWest();
  Script("west", {"fail 80004005"});
  // Processes bearing the hosts' program names that the client did not reach.
  pid_t decoy_west = StartDecoy("glyphwest");
  pid_t decoy_fake = StartDecoy(fs::path(FAKE_WEST).filename().string());
  CComPtr<IKSProcess> client = MakeClient();
  LONG first = HostPid(client);
  ASSERT_GT(first, 0);
  std::ofstream(Path("p.tif")) << "image";
  ASSERT_EQ(client->ProcessPage(MakePage("p.tif")), S_OK);
  LONG second = HostPid(client);
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  for (int i = 0; i < 200 && Running(first); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(Running(first));
  EXPECT_TRUE(Running(decoy_west));
  EXPECT_TRUE(Running(decoy_fake));
}

TEST_F(ClientTest, RestartOfTheAsianHostLeavesTheWesternHostRunning) {
  RegisterFakeWest();
  RegisterFakeEast();
  Script("east", {"fail 80004005"});
  CComPtr<IKSProcess> client = MakeClient();
  LONG west = HostPid(client);
  ASSERT_EQ(client->put_Properties(CComBSTR(L"Language"), CComVariant(L"Korean")), S_OK);
  LONG east = HostPid(client);
  ASSERT_GT(west, 0);
  ASSERT_GT(east, 0);
  ASSERT_NE(west, east);
  std::ofstream(Path("p.tif")) << "image";
  ASSERT_EQ(client->ProcessPage(MakePage("p.tif")), S_OK);
  EXPECT_EQ(Count("east", "page"), 2u);
  LONG east_after = HostPid(client);
  EXPECT_NE(east_after, east);
  EXPECT_TRUE(Running(west));
  ASSERT_EQ(client->put_Properties(CComBSTR(L"Language"), CComVariant(L"English")), S_OK);
  EXPECT_EQ(HostPid(client), west);  // the same western process serves the new object
  EXPECT_EQ(Count("west", "start"), 1u);
}

// A page that hangs in the host (script "hang"): up to 30 whole minutes
// the host is left alone, at the next check it is ended and the page
// retried on a new host.
class HungHost : public ClientTest {
 protected:
  void ExpectAHungPageEndsItsHost(IKSProcess* client, LONG host);
};

void HungHost::ExpectAHungPageEndsItsHost(IKSProcess* client, LONG host) {
  std::ofstream(Path("p.tif")) << "image";
  CComPtr<IKSPage> page = MakePage("p.tif");
  std::atomic<bool> done{false};
  HRESULT result = E_PENDING;
  std::thread caller([&] {
    result = client->ProcessPage(page);
    done = true;
  });
  for (int i = 0; i < 1000 && !fs::exists(Path("west.hanging")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(Path("west.hanging")));
  auto tick = [] {
    ASSERT_TRUE(hv::WaitForTimedWaiters(1, 5000));
    hv::AdvanceManualClock(60000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  // 30 checks: up to 30 whole minutes the host is left alone.
  for (int i = 0; i < 30; ++i) tick();
  EXPECT_TRUE(Running(host));
  EXPECT_FALSE(done);
  tick();  // 31 minutes
  auto await_return = [&] {
    for (int i = 0; i < 1000 && !done; ++i) {
      hv::AdvanceManualClock(50);  // the restart's pause
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  await_return();
  EXPECT_TRUE(done) << "the monitor left the hung host running";
  if (!done) {
    kill(static_cast<pid_t>(host), SIGKILL);  // so that the call returns
    await_return();
  }
  caller.join();
  hv::UseRealClock();
  EXPECT_EQ(result, S_OK);
  EXPECT_FALSE(Running(host));
  EXPECT_EQ(Count("west", "start"), 2u);
  EXPECT_EQ(Bytes(Path("p.txt")), std::string("\xFF\xFEo\0k\0", 6));
}

TEST_F(HungHost, HungPageEndsTheHostAfterThirtyWholeMinutesThenRetries) {
  RegisterFakeWest();
  Script("west", {"hang"});
  hv::SetManualClock(10000000, 0);
  CComPtr<IKSProcess> client = MakeClient();
  ASSERT_TRUE(client);
  ExpectAHungPageEndsItsHost(client, HostPid(client));
}

// The client knows its host by the object it made, whatever other
// connections this process holds to processes of the host's program: here
// an object of the same host made before the client, and a connection to
// another process of that program.
TEST_F(HungHost, IsEndedBesideOtherConnectionsToItsProgram) {
  RegisterFakeWest();
  Script("west", {"hang"});
  CComPtr<IKSProcess> earlier;
  ASSERT_EQ(earlier.CoCreateInstance(L"glyphwest.KSProcess", nullptr, CLSCTX_LOCAL_SERVER), S_OK);
  // The other process: the same program serving a runtime directory of its
  // own (and logging elsewhere), quiet for ten minutes before it ends.
  const fs::path other = decoy_dir_.path() / "other";
  fs::create_directories(other / "files");
  std::ofstream(other / "files" / "west.idle") << "600000 100";
  fs::permissions(other, fs::perms::owner_all);
  std::vector<std::string> env = {"HV_RUNTIME_DIR=" + other.string(),
                                  "HV_FAKE_HOST_DIR=" + (other / "files").string()};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "HV_RUNTIME_DIR=", 15) != 0 && std::strncmp(*e, "HV_FAKE_HOST_DIR=", 17) != 0)
      env.push_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = FAKE_WEST;
  char* argv[] = {program.data(), nullptr};
  pid_t second = 0;
  ASSERT_EQ(posix_spawn(&second, FAKE_WEST, nullptr, nullptr, argv, envp.data()), 0);
  decoys_.push_back(second);
  fs::path endpoint;
  for (int i = 0; i < 2000 && endpoint.empty(); ++i) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(other / "com", ec)) endpoint = e.path();
    if (endpoint.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(endpoint.empty());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, endpoint.c_str(), sizeof address.sun_path - 1);
  // The endpoint's name is there from its bind, a moment before it listens:
  // until then a connection is refused.
  int fd = -1;
  for (int i = 0; i < 2000 && fd < 0; ++i) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
    close(fd);
    fd = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(fd, 0);

  hv::SetManualClock(10000000, 0);
  CComPtr<IKSProcess> client = MakeClient();
  ASSERT_TRUE(client);
  LONG host = HostPid(client);
  ASSERT_NE(host, second);
  ExpectAHungPageEndsItsHost(client, host);
  EXPECT_TRUE(Running(second));
  close(fd);
}

TEST_F(ClientTest, FinalReleaseSignalsAndJoinsTheMonitor) {
  RegisterFakeWest();
  // A host with no object left ends after a quiet while: an object of the
  // host's own keeps one host through the rounds, however long they take on
  // a loaded machine, so that the rounds differ only by their monitor.
  CComPtr<IKSProcess> keep;
  ASSERT_EQ(keep.CoCreateInstance(L"glyphwest.KSProcess", nullptr, CLSCTX_LOCAL_SERVER), S_OK);
  hv::SetManualClock(5000, 0);  // the monitor's period never passes
  auto threads = [] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) n += (void(e), 1);
    return n;
  };
  // A joined thread leaves the task list only as the system completes its
  // exit, a moment after the join has returned.
  auto fewer_than = [&](size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (threads() >= n && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return threads() < n;
  };
  for (int round = 0; round < 3; ++round) {
    CComPtr<IKSProcess> client = MakeClient();
    ASSERT_TRUE(client);
    ASSERT_TRUE(hv::WaitForTimedWaiters(1, 60000));
    size_t with = threads();
    client.Release();  // returns at once: the monitor's wait is signalled
    EXPECT_EQ(hv::TimedWaiterCount(), 0u);
    EXPECT_TRUE(fewer_than(with));
  }
  hv::UseRealClock();
}

TEST_F(ClientTest, AClientMadeWhileItsHostIsEndingGetsANewHost) {
  RegisterFakeWest();
  // The host revokes its class objects 50 ms after its last object went and
  // ends 3 s later; meanwhile it refuses new objects.
  std::ofstream(Path("west.idle")) << "50 3000";
  LONG first = 0;
  {
    CComPtr<IKSProcess> client = MakeClient();
    ASSERT_TRUE(client);
    first = HostPid(client);
  }
  ASSERT_NE(first, 0);
  // Revoking removes the classes' endpoints.
  const fs::path endpoints = runtime_.path() / "com";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::is_empty(endpoints) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(fs::is_empty(endpoints));
  CComPtr<IKSProcess> client = MakeClient();
  ASSERT_TRUE(client);
  EXPECT_NE(HostPid(client), first);
  EXPECT_FALSE(Running(first));
}

TEST_F(ClientTest, FreeThreadedObjectCountsReferencesFromEveryThread) {
  RegisterFakeWest();
  CComPtr<IKSProcess> client = MakeClient();
  CComPtr<IMarshal> marshal;
  EXPECT_EQ(client->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&marshal)), S_OK);
  marshal.Release();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        CComPtr<IDispatch> d;
        client->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d));
      }
    });
  for (auto& t : threads) t.join();
  // Exactly the test's reference is left.
  client.p->AddRef();
  EXPECT_EQ(client.p->Release(), 1u);
}

TEST_F(ClientTest, SavedPropertiesAndLanguageLoadIntoANewClient) {
  RegisterFakeWest();
  RegisterFakeEast();
  CComPtr<IStream> stream = hv::common::MemoryStream(std::string());
  {
    CComPtr<IKSProcess> client = MakeClient();
    ASSERT_EQ(client->put_Properties(CComBSTR(L"Language"), CComVariant(L"Japanese")), S_OK);
    ASSERT_EQ(client->put_Properties(CComBSTR(L"Dpi"), CComVariant(200)), S_OK);
    CComQIPtr<IPersistStreamInit> persist(client);
    ASSERT_TRUE(persist);
    ASSERT_EQ(persist->Save(stream, TRUE), S_OK);
  }
  LARGE_INTEGER zero{};
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  CComPtr<IKSProcess> client = MakeClient();
  CComQIPtr<IPersistStreamInit> persist(client);
  ASSERT_EQ(persist->Load(stream), S_OK);
  CComVariant language;
  ASSERT_EQ(client->get_Properties(CComBSTR(L"Language"), &language), S_OK);
  EXPECT_EQ(std::wstring(language.bstrVal), L"Japanese");
  EXPECT_EQ(Count("west", "load west"), 1u);
  EXPECT_EQ(Count("east", "load east"), 1u);
  std::ofstream(Path("p.tif")) << "image";
  ASSERT_EQ(client->ProcessPage(MakePage("p.tif")), S_OK);
  EXPECT_EQ(Count("east", "page"), 1u);
}

TEST_F(ClientTest, ConstructionFailsWithoutTheWesternHost) {
  HRESULT hr = S_OK;
  CComPtr<IKSProcess> client = MakeClient(&hr);
  EXPECT_FALSE(client);
  EXPECT_TRUE(FAILED(hr));
}

TEST_F(ClientTest, PageThatIsNoPageIsRefused) {
  RegisterFakeWest();
  CComPtr<IKSProcess> client = MakeClient();
  EXPECT_EQ(client->ProcessPage(nullptr), E_POINTER);
  EXPECT_EQ(client->ShowDialog(0), E_NOTIMPL);
  EXPECT_EQ(client->AddZone(nullptr), E_NOTIMPL);
  VARIANT_BOOL supported = VARIANT_TRUE;
  EXPECT_EQ(client->SupportsDialog(1, &supported), S_OK);  // the host's answer
  EXPECT_EQ(supported, VARIANT_FALSE);
}

}  // namespace
}  // namespace glyphclient::test
