// The local engine pipe against an in-process client and the engine's
// stand-in program; the 20 s read limit runs on the manual clock.
#include "protocol/local_engine_pipe.h"

#include "hvclock.h"
#include "hvtesting/temp_dir.h"
#include "hvutf16.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

namespace repoclient {
namespace {

// Builds a record as the engine sends it: the key in the first 64 bytes and the value in the next
// 512, both UTF-16LE. Unused bytes stay zero and so end a short text. Longer texts are cut at the
// field's end, which leaves them without a terminator.
std::string Record(const std::wstring& key, const std::wstring& value) {
  std::string record(LocalEnginePipe::kRecordSize, '\0');
  std::string k = hv::ToUtf16Le(key), v = hv::ToUtf16Le(value);
  std::memcpy(record.data(), k.data(), std::min<size_t>(k.size(), 64));
  std::memcpy(record.data() + 64, v.data(), std::min<size_t>(v.size(), 512));
  return record;
}

class LocalEnginePipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chmod(runtime_.path().c_str(), 0700);
    setenv("HV_RUNTIME_DIR", runtime_.path().c_str(), 1);
  }
  void TearDown() override {
    if (client_ != INVALID_HANDLE_VALUE) CloseHandle(client_);
    // Done for every test, so that a manual clock set by one cannot stall the timed waits of the
    // next.
    hv::UseRealClock();
    unsetenv("HV_RUNTIME_DIR");
  }
  // Connects an in-process client to the pipe.
  void ConnectClient(LocalEnginePipe& pipe) {
    std::wstring path = L"\\\\.\\pipe\\" + pipe.GetPipeName();
    client_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client_, INVALID_HANDLE_VALUE);
  }
  void Write(const std::string& bytes) {
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(client_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    ASSERT_EQ(written, bytes.size());
  }
  // Polls for up to 5 s (500 times 10 ms) in real time, independent of the manual clock.
  bool WaitForEngine(LocalEnginePipe& pipe) {
    for (int i = 0; i < 500; ++i) {
      if (pipe.HasData()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  hv::test::TempDir runtime_{"pipe"};
  HANDLE client_ = INVALID_HANDLE_VALUE;
};

TEST_F(LocalEnginePipeTest, EmptyNameBecomesAFreshGuidText) {
  LocalEnginePipe a(L""), b(L"");
  std::wstring name = a.GetPipeName();
  ASSERT_EQ(name.size(), 36u);
  // The dashes of a GUID's 8-4-4-4-12 form fall at 8, 13, 18 and 23. The digits must be lower
  // case, and the length of 36 rules out braces.
  for (size_t i = 0; i < name.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    EXPECT_TRUE(dash ? name[i] == L'-' : std::wstring(L"0123456789abcdef").find(name[i]) != std::wstring::npos) << i;
  }
  EXPECT_NE(a.GetPipeName(), b.GetPipeName());
  EXPECT_EQ(LocalEnginePipe(L"given").GetPipeName(), L"given");
}

TEST_F(LocalEnginePipeTest, ReadsTheStartedEnginesRecords) {
  LocalEnginePipe pipe(L"");
  std::wstring key;
  std::wstring value = L"stale";
  EXPECT_FALSE(pipe.ReadRecord(key, value));  // no pipe yet
  ASSERT_TRUE(pipe.Listen());
  EXPECT_FALSE(pipe.HasData());
  EXPECT_FALSE(pipe.ReadRecord(key, value));  // no engine yet: no read started

  // Together with its terminator this fills the value field exactly: 256 units of two bytes are
  // 512 bytes. The 31-character key below does the same for the 64-byte key field.
  std::wstring longValue(255, L'v');
  std::wstring fullKey(32, L'k');  // fills its field: cut at the field's end
  std::wstring commandLine = L"\"" HV_LOCAL_ENGINE_STUB L"\" " + pipe.GetPipeName() + L" port=8123 " +
                             std::wstring(31, L'x') + L"=" + longValue + L" " + fullKey + L"=v";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write to the command line, so it gets the string's own mutable buffer.
  ASSERT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                             &process));
  // The id exists only once the process does, and it has to be set before the first look at the
  // pipe, where the client is checked against it.
  pipe.SetEngineProcessId(process.dwProcessId);
  ASSERT_TRUE(WaitForEngine(pipe));

  ASSERT_TRUE(pipe.ReadRecord(key, value));
  EXPECT_EQ(key, L"port");
  EXPECT_EQ(value, L"8123");
  ASSERT_TRUE(pipe.ReadRecord(key, value));
  EXPECT_EQ(key, std::wstring(31, L'x'));
  EXPECT_EQ(value, longValue);
  ASSERT_TRUE(pipe.ReadRecord(key, value));
  EXPECT_EQ(key, fullKey);
  EXPECT_EQ(value, L"v");

  pipe.Listen();  // closes the engine's connection: the stand-in ends
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 10000), WAIT_OBJECT_0);
  // A start value other than 0 keeps a failed GetExitCodeProcess from looking like a clean exit.
  DWORD code = 99;
  GetExitCodeProcess(process.hProcess, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

TEST_F(LocalEnginePipeTest, AClientThatIsNotTheEngineIsDropped) {
  LocalEnginePipe pipe(L"");
  ASSERT_TRUE(pipe.Listen());
  // The client lives in this process, so any other id makes it a stranger. Its connection and
  // write still succeed; it is turned away when the pipe is read.
  pipe.SetEngineProcessId(GetCurrentProcessId() + 1);
  ConnectClient(pipe);
  Write(Record(L"port", L"1"));
  std::wstring key, value;
  EXPECT_FALSE(pipe.ReadRecord(key, value));
  EXPECT_FALSE(pipe.HasData());
  EXPECT_TRUE(key.empty() && value.empty());
}

TEST_F(LocalEnginePipeTest, TimedOutReadStaysPendingAndPiecesMakeOneRecord) {
  LocalEnginePipe pipe(L"");
  ASSERT_TRUE(pipe.Listen());
  pipe.SetEngineProcessId(GetCurrentProcessId());
  ConnectClient(pipe);
  // True here as soon as the client is connected, before it has written a byte.
  ASSERT_TRUE(WaitForEngine(pipe));
  hv::SetManualClock(1000, 0);

  std::wstring key, value;
  std::string record = Record(L"port", L"5050");
  // These 100 bytes cover the key field and 36 bytes of the value field, so "port" and "5050" have
  // both arrived in full. The read must still wait, because a record counts only when it is
  // complete.
  Write(record.substr(0, 100));  // part of a record: the read goes on for the rest
  auto first = std::async(std::launch::async, [&] { return pipe.ReadRecord(key, value); });
  ASSERT_TRUE(hv::WaitForTimedWaiters(1, 5000));
  // Let a wait for the first piece (if the piece was not there at once)
  // give way to the wait for the rest.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(hv::WaitForTimedWaiters(1, 5000));
  // One millisecond short of the 20 s limit the read must still be waiting; the next step of 1 ms
  // ends it.
  hv::AdvanceManualClock(19999);
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  hv::AdvanceManualClock(1);
  EXPECT_FALSE(first.get());

  // Started only after the first call has returned, as both write to the same key and value. It
  // carries on the pending read, so the 100 bytes already taken are kept and only the rest is
  // sent.
  auto second = std::async(std::launch::async, [&] { return pipe.ReadRecord(key, value); });
  ASSERT_TRUE(hv::WaitForTimedWaiters(1, 5000));
  Write(record.substr(100));
  ASSERT_TRUE(second.get());
  EXPECT_EQ(key, L"port");
  EXPECT_EQ(value, L"5050");
}

TEST_F(LocalEnginePipeTest, ListenAgainClosesTheFirstPipe) {
  LocalEnginePipe pipe(L"again");
  ASSERT_TRUE(pipe.Listen());
  ConnectClient(pipe);
  ASSERT_TRUE(pipe.Listen());  // the name can be served again only once the first pipe is gone
  char byte;
  DWORD got = 0;
  // The client still holds its end of the first pipe, so the broken pipe error shows that Listen
  // closed the server's end.
  EXPECT_FALSE(ReadFile(client_, &byte, 1, &got, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

}  // namespace
}  // namespace repoclient
