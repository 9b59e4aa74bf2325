// Two programs of the client's form on one database folder: they report
// one engine, whose locks both meet and whose notices reach both, and it
// serves until the last of their clients has gone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <thread>

#include "engine_fixture.h"
#include "hrnp/hrnp.h"
#include "hvtesting/run_tool.h"
#include "protocol/local_engine_pipe.h"
#include "winbase.h"

namespace localengine::testing {
namespace {

using namespace repoclient;

// A client-form program for `folder` and the pipe it reports on.
struct ClientForm {
  ClientForm() : pipe(L"") {}
  // Starts the program; false when it reported no port.
  bool Start(const std::string& folder) {
    if (!pipe.Listen()) return false;
    std::wstring commandLine = L"\"" HV_LOCAL_ENGINE L"\" -pipename " + pipe.GetPipeName() + L" -dbpath " +
                               std::filesystem::path(folder).wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
      return false;
    started = true;
    pipe.SetEngineProcessId(process.dwProcessId);
    bool connected = false;
    for (int i = 0; i < 2000 && !connected; ++i) {
      connected = pipe.HasData();
      if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::wstring key, value;
    if (!connected || !pipe.ReadRecord(key, value) || key != L"port") return false;
    port = static_cast<uint16_t>(std::stoi(value));
    return true;
  }
  // Closes the client's end of the pipe.
  void Leave() { pipe.Listen(); }
  // Whether the program has ended (within `ms`), with status 0.
  bool Ended(DWORD ms) {
    if (WaitForSingleObject(process.hProcess, ms) != WAIT_OBJECT_0) return false;
    DWORD code = 99;
    GetExitCodeProcess(process.hProcess, &code);
    return code == 0;
  }
  ~ClientForm() {
    if (!started) return;
    Leave();
    WaitForSingleObject(process.hProcess, 20000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  repoclient::LocalEnginePipe pipe;
  PROCESS_INFORMATION process{};
  bool started = false;
  uint16_t port = 0;
};

class SharedFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chmod(runtime_.path().c_str(), 0700);
    setenv("HV_RUNTIME_DIR", runtime_.path().c_str(), 1);
    repoclient::IHVSession* first = repoclient::HVSession::Create();
    first->Initialize(L"shared-folder-test", nullptr);
    first->Release();
    std::string out;
    ASSERT_EQ(hv::test::RunTool("printf 'pw-1\\n' | '" HV_LOCAL_ENGINE "' init --dbpath '" + folder() +
                                    "' --repository Repo --user bob 2>&1",
                                &out),
              0)
        << out;
  }
  void TearDown() override { unsetenv("HV_RUNTIME_DIR"); }
  std::string folder() const { return (dir_ / "db").string(); }

  hv::test::TempDir dir_{"shared"};
  hv::test::TempDir runtime_{"runtime"};
};

TEST_F(SharedFolderTest, TwoProgramsOnOneFolderShareOneEngine) {
  auto first = std::make_unique<ClientForm>(), second = std::make_unique<ClientForm>();
  ASSERT_TRUE(first->Start(folder()));
  ASSERT_TRUE(second->Start(folder()));
  EXPECT_EQ(second->port, first->port);

  // The second client's lock meets the first one's.
  const std::string one = LoginCookie(first->port, "Ym9iOnB3LTE="), two = LoginCookie(second->port, "Ym9iOnB3LTE=");
  ASSERT_FALSE(one.empty());
  ASSERT_FALSE(two.empty());
  RawReply made = SendWithCookie(first->port, one, "LOCK", "/hv/K", "X-HV-CreateEntry: document\r\n");
  ASSERT_EQ(made.status, 200) << made.head;
  EXPECT_EQ(SendWithCookie(second->port, two, "LOCK", "/hv/K").status, 423);

  // A document the second client makes reaches the first one's
  // subscription.
  const std::string info = Exchange(first->port, "GET /hv/+HV/serverinfo HTTP/1.1\r\nHost: x\r\n\r\n").body;
  const size_t at = info.find("notificationport>");
  ASSERT_NE(at, std::string::npos) << info;
  const int notifications = std::atoi(info.c_str() + at + std::strlen("notificationport>"));
  HrnpClient* watcher = HrnpClientCreate();
  watcher->replyTimeoutMs = 10000;
  HRESULT status = 0;
  int32_t subscription = 0;
  ASSERT_EQ(HrnpClientConnect(watcher, "127.0.0.1", static_cast<uint16_t>(notifications), "test-host", one.c_str(),
                              &status),
            kHrnpOk);
  ASSERT_EQ(HrnpSubscribe(watcher, 0, 0x1, "", 0, &status, &subscription), kHrnpOk);
  RawReply other = SendWithCookie(second->port, two, "LOCK", "/hv/N", "X-HV-CreateEntry: document\r\n");
  ASSERT_EQ(other.status, 200) << other.head;
  HrnpMessage* notice = nullptr;
  ASSERT_EQ(HrnpReceiveMessage(watcher, 20000, &notice), kHrnpOk) << "the notice did not arrive";
  EXPECT_NE(std::string(notice->Body()).find("CREATE"), std::string::npos) << notice->Body();
  HrnpFreeMessage(notice);
  HrnpClientDisconnect(watcher);
  HrnpClientDestroy(watcher);

  // The first client goes: the engine serves the second one still.
  first->Leave();
  EXPECT_FALSE(first->Ended(500)) << "the serving program ended under its second client";
  EXPECT_EQ(SendWithCookie(second->port, two, "OPTIONS", "/hv/").status, 200);
  second->Leave();
  EXPECT_TRUE(second->Ended(20000));
  EXPECT_TRUE(first->Ended(20000));

  // A program started afterwards serves the folder again.
  ClientForm third;
  ASSERT_TRUE(third.Start(folder()));
  EXPECT_FALSE(LoginCookie(third.port, "Ym9iOnB3LTE=").empty());
}

}  // namespace
}  // namespace localengine::testing
