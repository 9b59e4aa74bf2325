// duzezara.exe as people, scripts and the client run it: --help, init and
// adduser with the password on standard input, serve printing its port, and the client's
// form that reports the port on the named pipe and ends with the pipe.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "wire/package_writer.h"
#include "engine_fixture.h"
#include "hvtesting/run_tool.h"
#include "localengine/password.h"
#include "protocol/local_engine_pipe.h"
#include "winbase.h"

// POSIX has programs declare this themselves. Passing it to posix_spawnp hands the child the
// test's current environment, including the HV_RUNTIME_DIR that SetUp puts there.
extern char** environ;

namespace localengine::testing {
namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The input becomes printf's format inside single quotes, so a caller writes "pw-1\\n" and the
// shell's printf turns the backslash and n into a newline. A percent sign or a single quote in it
// would change the command. A pipeline's status is that of its last command, so the engine's exit
// code counts and printf's does not. Standard error is not redirected here: callers add 2>&1 to
// their arguments when they want to search it.
int RunEngine(const std::string& arguments, const std::string& input = "", std::string* out = nullptr) {
  std::string ignored;
  return hv::test::RunTool("printf '" + input + "' | '" HV_LOCAL_ENGINE "' " + arguments, out ? out : &ignored);
}

// A child ended by a signal has no exit code, so 128 stands for any signal and can never pass as
// the 0 the tests expect.
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128; }

// Waits for a child to end; false after about ten seconds.
bool Reap(pid_t pid, int* status) {
  // 1000 polls with 10 ms between them make the ten seconds. WNOHANG keeps a stuck child from
  // hanging the whole test run. A true result means that the child has been collected and its pid
  // must not be waited for or signalled again.
  for (int i = 0; i < 1000; ++i) {
    if (::waitpid(pid, status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Starts `argv` (its program looked up on PATH) with its standard output on
// a pipe; returns the first line it writes there.
std::string SpawnReadingFirstLine(const char* const argv[], pid_t* pid) {
  int out[2];
  if (::pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // posix_spawnp returns an error number, or 0 on success. After this the parent's copy of the
  // write end has to be closed: while it stayed open, a child that died without printing would
  // never bring the read loop to end of file.
  const bool started = posix_spawnp(pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // A failed start, and a child that ends without output, both give an empty line, so callers
  // recognise a good start by the text itself. The read end is closed on return, which means that
  // anything the child writes to its standard output later has no reader.
  std::string line;
  char c;
  while (started && ::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  return line;
}

// Each test gets a fresh database folder and a runtime directory of its own. Init has to run
// before Serve or LogInAndPing, since it makes the repository and the account they use. Serve
// hands the running child to the test, which must end and reap it.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chmod(runtime_.path().c_str(), 0700);
    setenv("HV_RUNTIME_DIR", runtime_.path().c_str(), 1);
    repoclient::IHVSession* first = repoclient::HVSession::Create();
    first->Initialize(L"program-test", nullptr);
    first->Release();
  }
  void TearDown() override { unsetenv("HV_RUNTIME_DIR"); }

  // Repository Repo, user bob and password pw-1 are repeated in LogInAndPing and, in Base64, in
  // the Basic credentials of later tests; they have to change together.
  void Init() { ASSERT_EQ(RunEngine("init --dbpath '" + folder() + "' --repository Repo --user bob", "pw-1\\n"), 0); }
  std::string folder() const { return (dir_ / "db").string(); }
  // The engine serving the folder, and the port it printed.
  void Serve(pid_t* pid, uint16_t* port) {
    // argv holds a bare pointer into db, so the string needs a name and must live until the child
    // has been spawned.
    std::string db = folder();
    const char* argv[] = {HV_LOCAL_ENGINE, "serve", "--dbpath", db.c_str(), "--quiet", nullptr};
    const std::string line = SpawnReadingFirstLine(argv, pid);
    // rfind with position 0 is a prefix test. For "port 40123", substr(5) leaves "40123". The
    // assertion returns from this helper alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // keep from going on with a port that was never set.
    ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
    *port = static_cast<uint16_t>(std::stoi(line.substr(5)));
  }

  void LogInAndPing(uint16_t port) {
    repoclient::IHVSession* s = repoclient::HVSession::Create();
    s->SetServerName(L"127.0.0.1");
    s->SetPort(port);
    s->SetRepositoryName(L"Repo");
    s->SetUserName(L"bob");
    s->SetPassword(L"pw-1");
    s->Initialize(L"program-test", nullptr);
    // Login and Send share one lambda, so a failed login skips the request and its result is the
    // one reported. The result is checked after Release, which lets the session go on failure too.
    HRESULT hr = Thrown([&] {
      s->Login();
      s->Send(L"OPTIONS", L"/");
    });
    s->Release();
    EXPECT_EQ(hr, S_OK);
  }

  hv::test::TempDir dir_{"program"};
  hv::test::TempDir runtime_{"runtime"};
};

TEST_F(ProgramTest, HelpAndUsage) {
  struct Case {
    const char* arguments;
    int exit;
    const char* says;
  } cases[] = {
      {"--help", 0, "init --dbpath"},
      {"serve --help", 0, "--tls-cert"},
      {"init --help", 0, "standard input"},
      {"", 2, "usage"},
      {"serve", 2, "--dbpath is required"},
      {"serve --dbpath x --bogus 1", 2, "unknown option"},
      {"init --dbpath x --user u", 2, "--repository is required"},
      {"adduser --help", 0, "standard input"},
      {"adduser --dbpath x", 2, "--user is required"},
      {"adduser --dbpath x --user u --repository r", 2, "unknown option"},
      {"-pipename", 2, "usage"},
  };
  // Help asked for exits with 0 and a usage error with 2, while the refusals in the tests below
  // exit with 1. Both output streams are searched, so the table does not fix which of them carries
  // the text.
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(RunEngine(std::string(c.arguments) + " 2>&1", "", &out), c.exit) << c.arguments;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.arguments << ": " << out;
  }
}

TEST_F(ProgramTest, InitMakesTheFolderTheClientReadsAndRefusesToRedoIt) {
  // No password: nothing is made.
  EXPECT_EQ(RunEngine("init --dbpath '" + folder() + "' --repository Repo --user bob 2>/dev/null", ""), 1);
  // The refusal must come before the database is created; the Init that follows then succeeds on
  // the same path.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "db" / "engine.db"));

  Init();
  EXPECT_NE(ReadFile(dir_ / "db" / "CD.ini").find("[DUZEZARA]\r\nVersion="), std::string::npos);
  // The line breaks on both sides make this match a whole line, not the tail of a longer file
  // name.
  EXPECT_NE(ReadFile(dir_ / "db" / "EngineFiles.txt").find("\r\nduzezara.exe\r\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "db" / "duzezara.exe"));
  // The password is kept only as a salted hash.
  EXPECT_EQ(ReadFile(dir_ / "db" / "engine.db").find("pw-1"), std::string::npos);

  // The second init names another repository and another user, so any part of it that took effect
  // would show: as a new write time, a second repository or an account for eve.
  const auto before = std::filesystem::last_write_time(dir_ / "db" / "engine.db");
  EXPECT_EQ(RunEngine("init --dbpath '" + folder() + "' --repository Other --user eve 2>/dev/null", "x\\n"), 1);
  EXPECT_EQ(std::filesystem::last_write_time(dir_ / "db" / "engine.db"), before);
  auto store = Store::Open(dir_ / "db", false);
  ASSERT_EQ(store->Repositories().size(), 1u);
  EXPECT_FALSE(store->FindAccount("eve").has_value());
}

TEST_F(ProgramTest, AddUserAddsAccountsAndRefusesATakenNameOrAMissingPassword) {
  std::string out;
  // Before Init there is no database, and adduser must say so and leave the folder unmade.
  EXPECT_EQ(RunEngine("adduser --dbpath '" + folder() + "' --user carol 2>&1", "pw-2\\n", &out), 1);
  EXPECT_NE(out.find("no engine database"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "db"));

  Init();
  const std::string add = "adduser --dbpath '" + folder() + "' --user ";
  EXPECT_EQ(RunEngine(add + "carol", "pw-2\\n"), 0);
  EXPECT_EQ(RunEngine(add + "dave --administrator", "pw-3\\n"), 0);
  EXPECT_EQ(RunEngine(add + "erin 2>/dev/null", ""), 1);             // no password
  EXPECT_EQ(RunEngine(add + "BOB 2>/dev/null", "taken\\n"), 1);      // bob's, in another case
  // Carol was added by adduser, bob by init: the check for a taken name in another case has to
  // cover accounts from both.
  EXPECT_EQ(RunEngine(add + "Carol 2>/dev/null", "taken\\n"), 1);

  auto store = Store::Open(dir_ / "db", false);
  // A missing account gives false here, because the optional is tested before its salt, hash and
  // iteration count are used.
  auto verifies = [&](const char* name, const std::string& password) {
    std::optional<Account> a = store->FindAccount(name);
    return a && VerifyPassword(password, PasswordHash{a->salt, a->hash, a->iterations});
  };
  // The refused attempts for BOB and Carol sent the password "taken". That the first passwords
  // still verify shows that a refusal does not overwrite the existing account.
  EXPECT_TRUE(verifies("bob", "pw-1"));
  EXPECT_TRUE(verifies("carol", "pw-2"));
  EXPECT_TRUE(verifies("dave", "pw-3"));
  EXPECT_FALSE(store->FindAccount("carol")->administrator);
  EXPECT_TRUE(store->FindAccount("dave")->administrator);
  EXPECT_FALSE(store->FindAccount("erin").has_value());
  // Passwords are kept only as salted hashes.
  store.reset();
  EXPECT_EQ(ReadFile(dir_ / "db" / "engine.db").find("pw-2"), std::string::npos);
}

TEST_F(ProgramTest, ServePrintsItsPortAndStopsOnSigterm) {
  Init();
  std::string db = folder();
  const char* argv[] = {HV_LOCAL_ENGINE, "serve", "--dbpath", db.c_str(), "--quiet", nullptr};
  pid_t pid = 0;
  const std::string line = SpawnReadingFirstLine(argv, &pid);
  ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
  LogInAndPing(static_cast<uint16_t>(std::stoi(line.substr(5))));
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_TRUE(Reap(pid, &status));
  // By default SIGTERM kills a process, which ExitCode would report as 128. A 0 therefore proves
  // that the engine caught the signal and shut down by itself.
  EXPECT_EQ(ExitCode(status), 0);
}

// The program reads XML bodies on many connections' threads at once from
// its first requests on: the XML library's own state is made before, so a
// sanitized run reports nothing and the program ends cleanly.
TEST_F(ProgramTest, XmlBodiesOnManyConnectionsRightAfterTheStart) {
  Init();
  pid_t pid = 0;
  uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(Serve(&pid, &port));
  const std::string body = "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:displayname/></D:prop></D:propfind>";
  std::vector<std::thread> clients;
  // The requests carry no credentials, so the status itself does not matter: any reply counts, and
  // a status of 0 means that none came. The counter is atomic because 16 threads raise it, and it
  // is read after all of them have been joined.
  std::atomic<int> answered{0};
  for (int i = 0; i < 16; ++i)
    clients.emplace_back([&] {
      RawReply r = Exchange(port, "PROPFIND /hv/ HTTP/1.1\r\nHost: x\r\nX-HV-Repository: Repo\r\n"
                                  "Content-Type: text/xml\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body);
      if (r.status != 0) ++answered;
    });
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(answered, 16);
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_TRUE(Reap(pid, &status));
  EXPECT_EQ(ExitCode(status), 0);
}

// An engine that can start no more threads (its address space used up)
// leaves the connections it cannot serve unanswered and goes on serving:
// a failed thread start never ends the process.  (The sanitizers reserve
// far more address space than any limit this test could set.)
TEST_F(ProgramTest, ConnectionsPastWhatThreadsCanServeDoNotEndTheEngine) {
  if (hv::test::kSanitizedBuild) GTEST_SKIP() << "the sanitizers' shadow memory needs the address space";
  Init();
  pid_t pid = 0;
  uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(Serve(&pid, &port));
  // Ends the engine on every way out of the test, including a failed ASSERT, which returns early.
  // SIGKILL cannot be caught or ignored, so the blocking waitpid comes back. It is declared after
  // Serve has succeeded because kill with pid 0 would signal the test's own process group.
  struct Ends {
    pid_t pid;
    ~Ends() {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } ends{pid};
  auto answers = [&] { return Exchange(port, "OPTIONS /hv/ HTTP/1.1\r\nHost: x\r\n\r\n").status != 0; };
  ASSERT_TRUE(answers());
  // Room for a few more thread stacks beside what the engine has mapped.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  uint64_t mapped = 0;
  // A line such as "VmSize:   200000 kB" loses its seven-character label; stoull skips the blanks
  // and stops before "kB". 200000 times 1024 gives 204800000 bytes, the unit that RLIMIT_AS takes.
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) mapped = std::stoull(line.substr(7)) * 1024;
  ASSERT_GT(mapped, 0u);
  // 48u << 20 is 48 MiB. With thread stacks of 8 MiB, for example, at most six more would fit, far
  // fewer than the 40 connections opened below. The limit has to be set from outside on the
  // running engine, since it depends on what the engine has already mapped.
  const rlimit limit{mapped + (48u << 20), mapped + (48u << 20)};
  ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &limit, nullptr), 0) << std::strerror(errno);
  // Each connection sends half a head, so that each holds its thread.
  std::vector<int> held;
  for (int i = 0; i < 40; ++i) {
    int fd = ConnectLoopback(port, 5);
    if (fd < 0) break;
    // The blank line that ends a request head is missing, so the engine has to go on waiting for
    // the rest.
    const std::string half = "OPTIONS /hv/ HTTP/1.1\r\n";
    // The engine may already have dropped this connection. Without MSG_NOSIGNAL, sending on it
    // could raise SIGPIPE and end the test program.
    EXPECT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
    held.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int ended = 0;
  // With WNOHANG, waitpid gives 0 while the child is still running and its pid once it has ended.
  // The half second before gives the engine time to take the connections and run into the limit.
  ASSERT_EQ(::waitpid(pid, &ended, WNOHANG), 0) << "the engine ended";
  for (int fd : held) ::close(fd);
  // Once the held connections are gone their threads serve again.
  bool answered = false;
  // Threads are released some time after their sockets close, so a first failure is no error: up
  // to 50 tries are made, with 100 ms after each failed one.
  for (int i = 0; i < 50 && !answered; ++i) {
    answered = answers();
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(::waitpid(pid, &ended, WNOHANG), 0) << "the engine ended";
}

TEST_F(ProgramTest, AnAuditRecordOfAnAcknowledgedChangeSurvivesAKill) {
  Init();
  {
    // The inner block closes the store before the engine opens the same database. The upsert sets
    // the mask whether or not bob already has a settings row.
    auto store = Store::Open(dir_ / "db", false);
    const int64_t bob = store->FindAccount("bob")->id;
    store->WithDatabase([&](sqlite3* handle) {
      const std::string sql = "INSERT INTO trustee_settings(account, audit_mask) VALUES(" + std::to_string(bob) +
                              ", 1024) ON CONFLICT(account) DO UPDATE SET audit_mask = 1024";
      return sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr);
    });
  }
  pid_t pid = 0;
  uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(Serve(&pid, &port));
  const std::string cookie = LoginCookie(port, "Ym9iOnB3LTE=");  // bob:pw-1
  // SIGKILL follows as soon as the reply is in, and no handler can run on it. A record the engine
  // had meant to write after answering would be lost, so the row found below must have been stored
  // by the time of the reply.
  RawReply made = SendWithCookie(port, cookie, "LOCK", "/hv/Doc", "X-HV-CreateEntry: document\r\n");
  ::kill(pid, SIGKILL);
  int status = 0;
  // The child is reaped before the reply's status is asserted, so a refused request does not leave
  // an engine running.
  ASSERT_TRUE(Reap(pid, &status));
  ASSERT_EQ(made.status, 200);
  auto store = Store::Open(dir_ / "db", false);
  // Each column is followed by a semicolon and the rows are run together. Comparing the whole text
  // therefore also proves that there is exactly one record.
  const std::string rows = store->WithDatabase([&](sqlite3* handle) {
    std::string out;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(handle, "SELECT account, action, detail FROM audit_events", -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW)
      for (int i = 0; i < 3; ++i) out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, i))) + ";";
    sqlite3_finalize(s);
    return out;
  });
  EXPECT_EQ(rows, "bob;22;entry=" + made.Header("X-HV-ID") + ";");
}

TEST_F(ProgramTest, ClientFormReportsThePortOnThePipeAndEndsWithIt) {
  Init();
  repoclient::LocalEnginePipe pipe(L"");
  ASSERT_TRUE(pipe.Listen());
  // The narrow HV_LOCAL_ENGINE literal becomes wide by standing next to wide ones. CreateProcessW
  // may write to its command line, so it gets the string's own buffer and not a constant.
  std::wstring commandLine = L"\"" HV_LOCAL_ENGINE L"\" -pipename " + pipe.GetPipeName() + L" -dbpath " +
                             std::filesystem::path(folder()).wstring();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                             &process));
  pipe.SetEngineProcessId(process.dwProcessId);
  bool connected = false;
  for (int i = 0; i < 1000 && !connected; ++i) {
    connected = pipe.HasData();
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(connected);
  std::wstring key, value;
  ASSERT_TRUE(pipe.ReadRecord(key, value));
  EXPECT_EQ(key, L"port");
  LogInAndPing(static_cast<uint16_t>(std::stoi(value)));

  pipe.Listen();  // drops the engine's connection: it ends
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 10000), WAIT_OBJECT_0);
  // A starting value other than 0 keeps a failed GetExitCodeProcess from looking like a clean
  // exit.
  DWORD code = 99;
  GetExitCodeProcess(process.hProcess, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

// On a file system of a few MiB of its own (a private mount, where the
// machine lets a test make one): uploads past the room get the server's
// storage error, the engine keeps serving, and deleting documents gives
// the room back.
TEST_F(ProgramTest, AFullDiskIsTheStoresErrorAndDeletingGivesRoomBack) {
  const std::filesystem::path mountPoint = dir_ / "small";
  std::filesystem::create_directories(mountPoint);
  // The shell mounts, runs init and then becomes the server through exec, so the spawned pid is
  // the engine's and SIGTERM reaches it directly. The output of init is thrown away because the
  // first line read must be the port. A refused mount exits with 77 before anything is printed.
  const std::string script = "mount -t tmpfs -o size=8m tmpfs '" + mountPoint.string() +
                             "' 2>/dev/null || exit 77; printf 'pw-1\\n' | '" HV_LOCAL_ENGINE "' init --dbpath '" +
                             mountPoint.string() + "/db' --repository Repo --user bob >/dev/null || exit 1; exec '" +
                             HV_LOCAL_ENGINE "' serve --dbpath '" + mountPoint.string() + "/db' --quiet";
  // unshare -r maps the user to root in a new user namespace, which can permit the mount, and -m
  // gives a private mount namespace, so the small disk is not seen outside and goes away with its
  // processes.
  const char* argv[] = {"unshare", "-rm", "sh", "-c", script.c_str(), nullptr};
  pid_t pid = 0;
  const std::string line = SpawnReadingFirstLine(argv, &pid);
  if (line.rfind("port ", 0) != 0) {
    int status = 0;
    if (pid != 0) Reap(pid, &status);
    GTEST_SKIP() << "no private file system here (unshare or mount refused)";
  }
  // Ended however the test ends: a server left running would hold the
  // test's output open.
  std::shared_ptr<void> stop(nullptr, [pid](void*) {
    ::kill(pid, SIGTERM);
    // A shared_ptr runs its deleter even for a null pointer, unlike a unique_ptr, which is what
    // makes it work as a scope guard here. The engine gets ten seconds to stop on SIGTERM before
    // it is killed.
    int status = 0;
    if (!Reap(pid, &status)) ::kill(pid, SIGKILL);
  });
  const uint16_t port = static_cast<uint16_t>(std::stoi(line.substr(5)));
  RawReply login = Exchange(port, "PROPFIND /hv/ HTTP/1.1\r\nHost: x\r\nX-HV-Repository: Repo\r\n"
                                  "Authorization: Basic Ym9iOnB3LTE=\r\n\r\n");
  ASSERT_EQ(login.status, 207);
  // Keeps the name=value part and cuts attributes such as "; Path=/". With no semicolon, find
  // gives npos and the whole header is kept.
  const std::string cookie = login.Header("Set-Cookie").substr(0, login.Header("Set-Cookie").find(';'));
  // Content-Length is sent even for an empty body, where it is 0. Each header passed in has to end
  // with its own CRLF, because the next header follows directly.
  auto send = [&](const std::string& verb, const std::string& path, const std::string& headers, const std::string& body) {
    return Exchange(port, verb + " /hv/" + path + " HTTP/1.1\r\nHost: x\r\nCookie: " + cookie + "\r\n" + headers +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  // Stored at full size, at most 27 pieces of 300 KiB fit in 8 MiB, so the limit of 60 documents
  // below stands well beyond a full disk.
  const std::string piece(300 * 1024, 'p');
  // Larger than the whole disk: refused, nothing kept.
  ASSERT_EQ(send("LOCK", "Big", "X-HV-CreateEntry: document\r\n", "").status, 200);
  // 9 << 20 is 9437184 bytes against the disk's 8388608, and the Content-Length announces it up
  // front.
  RawReply big = send("PUT", "Big", "", std::string(9 << 20, 'b'));
  EXPECT_EQ(big.status, 507) << big.head;
  EXPECT_EQ(big.Header("X-HV-ErrorCode"), "C0042330");
  // Of unknown length: the disk fills while it is read.
  std::string chunk = "40000\r\n" + std::string(0x40000, 'c') + "\r\n";
  // Chunk sizes are hexadecimal: 40000 is 262144 bytes, or 256 KiB. 24 << 20 is 24 MiB, three
  // times the disk. With no Content-Length, the engine cannot refuse by the announced size.
  RawReply chunked = Exchange(port, "PUT /hv/Big HTTP/1.1\r\nHost: x\r\nCookie: " + cookie +
                                        "\r\nTransfer-Encoding: chunked\r\n\r\n", 24 << 20, chunk);
  EXPECT_EQ(chunked.status, 507) << chunked.head;
  EXPECT_EQ(chunked.Header("X-HV-ErrorCode"), "C0042330");
  // Fill it with documents.
  int kept = 0;
  // Holds the reply that stopped the loop, whether it came from the LOCK or the PUT. The break
  // skips the increment, so kept counts the documents stored whole, D0 to D(kept - 1).
  RawReply full;
  for (; kept < 60; ++kept) {
    full = send("LOCK", "D" + std::to_string(kept), "X-HV-CreateEntry: document\r\n", "");
    if (full.status == 200) full = send("PUT", "D" + std::to_string(kept), "", piece);
    if (full.status != 200) break;
  }
  ASSERT_LT(kept, 60) << "the disk never filled";
  EXPECT_EQ(full.status, 507) << full.head;
  EXPECT_EQ(full.Header("X-HV-ErrorCode"), "C0042330");
  // Still serving; deleting and emptying the recycle bin gives the room
  // back (all of it but what the database's journal has grown to keep on
  // so small a disk).
  EXPECT_EQ(send("OPTIONS", "", "", "").status, 200);
  // At least four documents make kept / 2 at least two, so the refill below really stores
  // something. With 20 kept, for example, ten new ones of the same size must fit.
  ASSERT_GE(kept, 4);
  for (int i = 0; i < kept; ++i) {
    EXPECT_LT(send("DELETE", "D" + std::to_string(i), "", "").status, 300) << i;
    EXPECT_LT(send("DELETE", "+HV/recyclebin/all", "", "").status, 300) << i;
  }
  for (int i = 0; i < kept / 2; ++i) {
    ASSERT_EQ(send("LOCK", "E" + std::to_string(i), "X-HV-CreateEntry: document\r\n", "").status, 200);
    EXPECT_EQ(send("PUT", "E" + std::to_string(i), "", piece).status, 200) << i << " of " << kept;
  }
}


TEST_F(ProgramTest, ABriefcaseImportKilledMidwayLeavesNoHalfMadeEntry) {
  Init();
  // Folders of documents, each with an electronic file of its own bytes.
  constexpr uint32_t kFolders = 4, kDocuments = 240, kFileBytes = 96 * 1024;
  // 240 files of 96 KiB are 22.5 MiB, enough work for the import to be caught partway.
  repoclient::MemoryPackageSink sink;
  repoclient::BriefcasePackageWriter w(sink);
  w.BeginPart(4);
  w.WriteTemplates({});
  std::vector<repoclient::BriefcasePackageObject> objects;
  std::vector<repoclient::BriefcaseRelation> relations;
  for (uint32_t f = 1; f <= kFolders; ++f) objects.push_back({f, "Folder " + std::to_string(f), 'A', f, 0});
  // Folders have ids 1 to 4 and documents 100 to 339, so the two never collide. d % kFolders deals
  // the documents out evenly, 60 to a folder: document 5 goes to folder 2.
  for (uint32_t d = 0; d < kDocuments; ++d) {
    const uint32_t id = 100 + d;
    objects.push_back({id, "Doc " + std::to_string(d), 'B', id, 0});
    relations.push_back({1 + d % kFolders, id});
  }
  w.WriteObjects(objects);
  w.WriteRelations(0, relations);
  for (uint32_t d = 0; d < kDocuments; ++d) {
    repoclient::BriefcaseDocument doc;
    doc.objectId = 100 + d;
    doc.electronic = true;
    doc.file = {"bin", "application/octet-stream", std::string(kFileBytes, static_cast<char>('a' + d % 26))};
    w.WriteDocument(doc, 'B');
  }
  w.EndBody();
  // Five bytes replace five at the start, so every later offset in the package stays as it was
  // written.
  std::string package = sink.Bytes();
  package.replace(0, 5, "HVSRV");
  // The root is the entry without a parent, and its id goes into the import path below. The
  // temporary store is closed at the end of this statement, before the engine opens the database.
  const int64_t root = Store::Open(dir_ / "db", false)->WithDatabase([](sqlite3* handle) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(handle, "SELECT id FROM entries WHERE parent IS NULL", -1, &s, nullptr);
    int64_t id = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    sqlite3_finalize(s);
    return id;
  });

  pid_t pid = 0;
  uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(Serve(&pid, &port));
  const std::string cookie = LoginCookie(port, "Ym9iOnB3LTE=");  // bob:pw-1
  RawReply uploaded = SendWithCookie(port, cookie, "XHVBIMPORT", "/hv/+HV/briefcase",
                                     "Content-Type: application/octet-stream\r\n", package);
  ASSERT_EQ(200, uploaded.status);
  // The id from the upload ties the three requests together: query and execute both name it, and
  // the query has to succeed before the import is started.
  const std::string op = uploaded.Header("X-HV-OperationID");
  ASSERT_EQ(200, SendWithCookie(port, cookie, "XHVBIMPQUERY", "/hv/+HV/briefcase", "X-HV-OperationID: " + op + "\r\n")
                     .status);
  const std::string execute =
      "<?xml version=\"1.0\"?><HV:briefcaseexecute xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\">"
      "<HV:importpath>/+HV/entry/" + std::to_string(root) + "</HV:importpath><HV:onfoldconflict>U</HV:onfoldconflict>"
      "<HV:propmap/><HV:propsetmap/></HV:briefcaseexecute>";
  // Runs on its own thread so that the test can poll and kill the engine while the request is
  // pending. The reply is ignored, since a killed engine may never send one. The thread uses the
  // test's locals by reference and is joined before they go.
  std::thread importing([&] {
    SendWithCookie(port, cookie, "XHVBEXECUTE", "/hv/+HV/briefcase",
                   "X-HV-OperationID: " + op + "\r\nContent-Type: text/xml\r\n", execute);
  });
  // Killed once the import is under way (its operation reports progress).
  int percent = 0;
  for (int i = 0; i < 2000 && percent < 30; ++i) {
    RawReply status = SendWithCookie(port, cookie, "GET", "/hv/+HV/op/" + op);
    size_t at = status.body.find("percent");
    // Reads the number after the first '>' that follows "percent": for "percent>42<" atoi starts
    // at the 4 and stops at the '<'.
    if (at != std::string::npos) percent = std::atoi(status.body.c_str() + status.body.find('>', at) + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_TRUE(Reap(pid, &status));
  importing.join();
  // Shows that the kill came because of reported progress and not because the polling ran out.
  EXPECT_GE(percent, 30);

  auto store = Store::Open(dir_ / "db", false);
  EXPECT_EQ("ok", store->IntegrityCheck());
  // Every document there has its whole file; none is there without it.
  struct Counts {
    int documents = 0, whole = 0;
  };
  // The left joins keep a document whose content or file row is missing, and ifnull turns the gaps
  // into -1 and an empty text. Such a document is counted but not as whole, so it shows up as a
  // difference between the two counts.
  Counts counts = store->WithDatabase([&](sqlite3* handle) {
    Counts c;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(handle,
                       "SELECT e.name, ifnull(c.length, -1), ifnull(f.mimetype, '') FROM entries e "
                       "LEFT JOIN contents c ON c.id = e.content LEFT JOIN electronic_files f ON f.entry = e.id "
                       "WHERE e.type = -2",
                       -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) {
      ++c.documents;
      if (sqlite3_column_int64(s, 1) == kFileBytes &&
          std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 2))) == "application/octet-stream")
        ++c.whole;
    }
    sqlite3_finalize(s);
    return c;
  });
  // More than none keeps the equality below from holding trivially, and fewer than 240 proves that
  // the import was cut short.
  EXPECT_GT(counts.documents, 0);
  EXPECT_LT(counts.documents, static_cast<int>(kDocuments));
  EXPECT_EQ(counts.documents, counts.whole);
}

}  // namespace
}  // namespace localengine::testing
