// duzezara.exe: the local engine program.
//
//   duzezara.exe -pipename NAME -dbpath DIR
//       The form the client starts: serves DIR on a free loopback port,
//       reports the port as the "port" record on the client's named pipe
//       and serves until the client closes the pipe.  One engine serves a
//       folder: a program started for a folder that a live engine serves
//       reports that engine's port and waits for its own client's pipe to
//       close; the serving engine stops once no client of either kind is
//       left (engine.lock, engine.users in the folder: see ClaimFolder).
//   duzezara.exe serve --dbpath DIR [--listen ADDR:PORT] [--tls-cert F --tls-key F]
//                      [--keytab F] [--session-timeout SECONDS] [--browse-roots DIR[:DIR...]]
//                      [--quiet]
//       Serves on its own: prints "port N" as its first line of standard
//       output, logs requests to standard error, serves until SIGTERM or
//       SIGINT.
//   duzezara.exe init --dbpath DIR --repository NAME --user NAME [--principal P]
//       Makes a database folder: the engine database with one repository
//       and its first administrator, whose password is read from standard
//       input (one line), and the files the client looks for (CD.ini,
//       EngineFiles.txt and the program's name).
//   duzezara.exe adduser --dbpath DIR --user NAME [--administrator] [--principal P]
//       Adds an account to a database folder that init made; its password
//       is read from standard input (one line), never from the command
//       line.  Without --administrator the account may read and change
//       entries but not the repository's settings.
//
// Exit status: 0 done, 1 failure (a line on standard error), 2 bad usage.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hvutf16.h"
#include "localengine/engine.h"
#include "localengine/password.h"
#include "reply_trees.h"
#include "wire/xml_names.h"
#include "winbase.h"

namespace {

using localengine::Engine;
using localengine::EngineOptions;

constexpr const char* kProgram = "duzezara.exe";
constexpr const char* kVersion = "8.0.0";

const char* const kUsage =
    "usage:\n"
    "  duzezara.exe -pipename NAME -dbpath DIR\n"
    "  duzezara.exe serve --dbpath DIR [--listen ADDR:PORT] [--tls-cert FILE --tls-key FILE]\n"
    "                     [--keytab FILE] [--session-timeout SECONDS] [--browse-roots DIRS] [--quiet]\n"
    "  duzezara.exe init --dbpath DIR --repository NAME --user NAME [--principal PRINCIPAL]\n"
    "  duzezara.exe adduser --dbpath DIR --user NAME [--administrator] [--principal PRINCIPAL]\n"
    "  duzezara.exe [serve|init|adduser] --help\n";

const char* const kServeHelp =
    "duzezara.exe serve: serves a database folder over HTTP.\n"
    "  --dbpath DIR             the database folder (made by init)\n"
    "  --listen ADDR:PORT       where to listen (default 127.0.0.1:0, a free loopback port)\n"
    "  --tls-cert FILE          PEM certificate chain: serve HTTPS (with --tls-key)\n"
    "  --tls-key FILE           PEM private key of the certificate\n"
    "  --keytab FILE            accept Negotiate (Kerberos) logins with these service keys\n"
    "  --session-timeout SECS   end sessions unused this long (default 900)\n"
    "  --browse-roots DIRS      the folders (separated by ':') the drive listing shows; default:\n"
    "                           the database's \"browse-roots\" setting, else none\n"
    "  --quiet                  no request log on standard error\n"
    "Prints \"port N\" as its first line, then serves until SIGTERM or SIGINT.\n";

const char* const kInitHelp =
    "duzezara.exe init: makes a database folder.\n"
    "  --dbpath DIR             the folder to make (it may exist, but must hold no engine database)\n"
    "  --repository NAME        the name of its repository\n"
    "  --user NAME              the first administrator's account name\n"
    "  --principal PRINCIPAL    the account's Kerberos principal, for Negotiate logins\n"
    "The administrator's password is read from standard input (one line).\n";

const char* const kAddUserHelp =
    "duzezara.exe adduser: adds an account to a database folder.\n"
    "  --dbpath DIR             the database folder (made by init)\n"
    "  --user NAME              the new account's name (not one the folder has, in any letter case)\n"
    "  --administrator          the account may also change the repository's settings\n"
    "  --principal PRINCIPAL    the account's Kerberos principal, for Negotiate logins\n"
    "The account's password is read from standard input (one line).\n";

int Usage(const char* text = kUsage) {
  std::cerr << text;
  return 2;
}

// "--name value" pairs; false on a stray argument or a missing value.
bool ParseOptions(int argc, char** argv, int first, const std::vector<std::string>& flags,
                  std::map<std::string, std::string>& out) {
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      out["help"] = "1";
      continue;
    }
    if (a.rfind("--", 0) != 0) return false;
    a = a.substr(2);
    bool isFlag = std::find(flags.begin(), flags.end(), a) != flags.end();
    if (isFlag) {
      out[a] = "1";
      continue;
    }
    if (i + 1 >= argc) return false;
    out[a] = argv[++i];
  }
  return true;
}

bool Known(const std::map<std::string, std::string>& options, std::initializer_list<const char*> names) {
  for (const auto& [name, value] : options) {
    bool known = name == "help";
    for (const char* n : names) known = known || name == n;
    if (!known) {
      std::cerr << "duzezara.exe: unknown option --" << name << "\n";
      return false;
    }
  }
  return true;
}

std::string ReadPassword() {
  const bool terminal = ::isatty(STDIN_FILENO);
  termios saved{};
  if (terminal) {
    std::cerr << "password: " << std::flush;
    ::tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  std::getline(std::cin, line);
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::cerr << "\n";
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void WriteTextFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

int Init(const std::map<std::string, std::string>& options) {
  if (options.count("help")) return std::cout << kInitHelp, 0;
  if (!Known(options, {"dbpath", "repository", "user", "principal"})) return 2;
  for (const char* required : {"dbpath", "repository", "user"})
    if (!options.count(required) || options.at(required).empty()) {
      std::cerr << "duzezara.exe init: --" << required << " is required\n";
      return 2;
    }
  const std::filesystem::path folder = options.at("dbpath");
  const std::string repository = options.at("repository");
  const std::string user = options.at("user");
  std::wstring wideName = localengine::Wide(repository), ascii;
  if (FAILED(repoclient::IdnToAscii(wideName, ascii))) {
    std::cerr << "duzezara.exe init: \"" << repository << "\" cannot be a repository name\n";
    return 1;
  }
  std::error_code ec;
  if (std::filesystem::exists(folder / "engine.db", ec)) {
    std::cerr << "duzezara.exe init: " << folder.string() << " holds an engine database already\n";
    return 1;
  }
  std::string password = ReadPassword();
  if (password.empty()) {
    std::cerr << "duzezara.exe init: no password on standard input\n";
    return 1;
  }
  std::filesystem::create_directories(folder);
  auto store = localengine::Store::Open(folder, true);
  store->SetMeta("database-guid", localengine::HexText(localengine::RandomBytes(16)));
  std::string authority;
  for (int i = 0; i < 3; ++i) {
    std::string r = localengine::RandomBytes(4);
    uint32_t v = 0;
    std::memcpy(&v, r.data(), 4);
    authority += (i ? "-" : "") + std::to_string(v);
  }
  store->SetMeta("sid-authority", authority);
  store->SetMeta("version", kVersion);
  store->AddRepository(repository, localengine::Utf8(ascii));
  store->AddAccount(user, password, true, options.count("principal") ? options.at("principal") : std::string());
  std::fill(password.begin(), password.end(), '\0');

  // What the client's local edition reads in the folder: the version in
  // CD.ini and the engine's file list, which names the program beside it.
  WriteTextFile(folder / "CD.ini", std::string("[DUZEZARA]\r\nVersion=") + kVersion + "\r\n");
  WriteTextFile(folder / "EngineFiles.txt", std::string("# files of the local engine\r\n") + kProgram + "\r\n");
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && !std::filesystem::exists(folder / kProgram, ec))
    std::filesystem::create_symlink(self, folder / kProgram, ec);
  std::cout << "database folder " << folder.string() << ": repository \"" << repository << "\", administrator \""
            << user << "\"\n";
  return 0;
}

int AddUser(const std::map<std::string, std::string>& options) {
  if (options.count("help")) return std::cout << kAddUserHelp, 0;
  if (!Known(options, {"dbpath", "user", "administrator", "principal"})) return 2;
  for (const char* required : {"dbpath", "user"})
    if (!options.count(required) || options.at(required).empty()) {
      std::cerr << "duzezara.exe adduser: --" << required << " is required\n";
      return 2;
    }
  const std::filesystem::path folder = options.at("dbpath");
  const std::string user = options.at("user");
  const std::string principal = options.count("principal") ? options.at("principal") : std::string();
  const bool administrator = options.count("administrator") > 0;
  std::error_code ec;
  if (!std::filesystem::exists(folder / "engine.db", ec)) {
    std::cerr << "duzezara.exe adduser: " << folder.string() << " holds no engine database (make it with init)\n";
    return 1;
  }
  auto store = localengine::Store::Open(folder, false);
  // Refused before the password is asked for.
  if (store->FindAccount(user)) {
    std::cerr << "duzezara.exe adduser: an account named \"" << user << "\" exists already\n";
    return 1;
  }
  if (!principal.empty() && store->FindAccountByPrincipal(principal)) {
    std::cerr << "duzezara.exe adduser: the principal \"" << principal << "\" belongs to another account\n";
    return 1;
  }
  std::string password = ReadPassword();
  if (password.empty()) {
    std::cerr << "duzezara.exe adduser: no password on standard input\n";
    return 1;
  }
  store->AddAccount(user, password, administrator, principal);
  std::fill(password.begin(), password.end(), '\0');
  std::cout << "database folder " << folder.string() << ": " << (administrator ? "administrator" : "account")
            << " \"" << user << "\" added\n";
  return 0;
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

int Serve(const std::map<std::string, std::string>& options) {
  if (options.count("help")) return std::cout << kServeHelp, 0;
  if (!Known(options, {"dbpath", "listen", "tls-cert", "tls-key", "keytab", "session-timeout", "browse-roots", "quiet"}))
    return 2;
  if (!options.count("dbpath")) {
    std::cerr << "duzezara.exe serve: --dbpath is required\n";
    return 2;
  }
  if (options.count("tls-cert") != options.count("tls-key")) {
    std::cerr << "duzezara.exe serve: --tls-cert and --tls-key go together\n";
    return 2;
  }
  EngineOptions o;
  o.folder = options.at("dbpath");
  if (options.count("listen")) o.listen = options.at("listen");
  if (options.count("tls-cert")) o.tlsCertificate = options.at("tls-cert");
  if (options.count("tls-key")) o.tlsKey = options.at("tls-key");
  if (options.count("keytab")) o.keytab = options.at("keytab");
  if (options.count("session-timeout")) {
    long seconds = std::strtol(options.at("session-timeout").c_str(), nullptr, 10);
    if (seconds <= 0) return Usage(kServeHelp);
    o.sessionTimeout = std::chrono::seconds(seconds);
  }
  if (options.count("browse-roots")) {
    std::string list = options.at("browse-roots");
    for (size_t at = 0; at <= list.size();) {
      size_t end = std::min(list.find(':', at), list.size());
      if (end > at) o.browseRoots.emplace_back(list.substr(at, end - at));
      at = end + 1;
    }
  }
  if (!options.count("quiet")) o.log = &std::cerr;
  // The serving threads inherit the blocked stop signals; only sigwait
  // below takes them.
  sigset_t stop = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  Engine engine(o);
  uint16_t port = engine.Start();
  std::cout << "port " << port << std::endl;
  int signal = 0;
  sigwait(&stop, &signal);
  engine.Stop();
  return 0;
}

// The engine a client-form program gives its client.  The program that
// serves the folder holds an exclusive lock on "engine.lock" and keeps its
// port there; every program whose client is attached (serving or not)
// holds a shared lock on "engine.users".  A program finding the folder
// served takes its shared lock first (which waits while a serving engine
// ends) and then reads the port; the serving engine, once its own client
// left, ends only when it gets the exclusive lock on "engine.users", so no
// client that was given its port loses it.  Locks go with the process,
// so a killed engine leaves none behind.
class FolderClaim {
 public:
  explicit FolderClaim(const std::filesystem::path& folder)
      : serving_(::open((folder / "engine.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)),
        users_(::open((folder / "engine.users").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {}
  ~FolderClaim() {
    // The port goes before the lock, so nobody reads a stale one.
    if (serves_) Publish(0);
    if (serving_ >= 0) ::close(serving_);
    if (users_ >= 0) ::close(users_);
  }
  FolderClaim(const FolderClaim&) = delete;
  FolderClaim& operator=(const FolderClaim&) = delete;

  // The port of the folder's engine: `start`'s (then this program serves)
  // or the live engine's; 0 when neither could be had.
  uint16_t Join(const std::function<uint16_t()>& start) {
    if (serving_ < 0 || users_ < 0) return 0;
    for (int attempt = 0; attempt < 400; ++attempt) {
      if (::flock(serving_, LOCK_EX | LOCK_NB) == 0) return Serve(start);
      if (::flock(users_, LOCK_SH) != 0) return 0;
      if (::flock(serving_, LOCK_EX | LOCK_NB) == 0) return Serve(start);
      if (uint16_t port = Published()) return port;
      // The serving engine has not written its port yet.
      ::flock(users_, LOCK_UN);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }
  bool serves() const { return serves_; }
  // This program's client has gone: lets go of the engine, and for the
  // serving program waits until no other program's client is attached.
  void Leave() {
    ::flock(users_, LOCK_UN);
    if (!serves_) return;
    while (::flock(users_, LOCK_EX | LOCK_NB) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

 private:
  uint16_t Serve(const std::function<uint16_t()>& start) {
    serves_ = true;
    const uint16_t port = start();
    Publish(port);
    ::flock(users_, LOCK_SH);
    return port;
  }
  void Publish(uint16_t port) {
    const std::string text = port == 0 ? std::string() : std::to_string(port) + "\n";
    if (::ftruncate(serving_, 0) != 0) return;
    if (!text.empty() && ::pwrite(serving_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
      (void)::ftruncate(serving_, 0);
  }
  uint16_t Published() const {
    char text[16] = {};
    const ssize_t n = ::pread(serving_, text, sizeof text - 1, 0);
    if (n <= 1 || text[n - 1] != '\n') return 0;
    const long port = std::strtol(text, nullptr, 10);
    return port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
  }

  int serving_, users_;
  bool serves_ = false;
};

// The client's form: "-pipename NAME -dbpath DIR" (switches also with '/',
// any letter case).
int ServeForClient(int argc, char** argv) {
  std::string pipe, dbpath;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string s = argv[i];
    if (s.empty() || (s[0] != '-' && s[0] != '/')) return Usage();
    s = s.substr(1);
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (s == "pipename") {
      pipe = argv[i + 1];
    } else if (s == "dbpath") {
      dbpath = argv[i + 1];
    } else {
      std::cerr << "duzezara.exe: unknown switch \"" << argv[i] << "\"\n";
      return Usage();
    }
  }
  if (argc % 2 == 0 || pipe.empty() || dbpath.empty()) return Usage();

  sigset_t stop = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  EngineOptions o;
  o.folder = dbpath;
  std::unique_ptr<Engine> engine;
  FolderClaim claim(o.folder);
  const uint16_t port = claim.Join([&] {
    engine = std::make_unique<Engine>(o);
    return engine->Start();
  });
  if (port == 0) {
    std::cerr << "duzezara.exe: cannot claim the database folder " << dbpath << "\n";
    return 1;
  }
  // Ends this program's part: its client's claim, and for the serving
  // program the engine, once no other program's client uses it.
  auto leave = [&] {
    claim.Leave();
    if (engine) engine->Stop();
  };

  const std::wstring path = L"\\\\.\\pipe\\" + localengine::Wide(pipe);
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    std::cerr << "duzezara.exe: cannot open the pipe " << pipe << "\n";
    leave();
    return 1;
  }
  // The "port" record: key and value as UTF-16LE texts ended by a 0
  // character, in fields of 64 and 512 bytes.
  unsigned char record[576] = {};
  const std::string key = hv::ToUtf16Le(L"port");
  const std::string value = hv::ToUtf16Le(std::to_wstring(port));
  std::memcpy(record, key.data(), key.size());
  std::memcpy(record + 64, value.data(), value.size());
  DWORD written = 0;
  if (!WriteFile(handle, record, sizeof record, &written, nullptr) || written != sizeof record) {
    std::cerr << "duzezara.exe: cannot write the port record\n";
    CloseHandle(handle);
    leave();
    return 1;
  }
  // Serve until the client closes its end.
  char byte;
  DWORD got = 0;
  while (ReadFile(handle, &byte, 1, &got, nullptr) && got > 0) {
  }
  CloseHandle(handle);
  leave();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // glibc gives each thread that allocates an arena of its own (up to
  // eight a core), and the engine runs a thread for each connection and
  // each search: what one arena frees the others do not reuse, and it
  // stays resident, so the engine grew with every client that came and
  // went.  Two arenas keep it flat under many clients, at no cost in the
  // rate of requests (each thread's own cache serves small allocations);
  // bench/memory_bench.cpp measures both.
  mallopt(M_ARENA_MAX, 2);
  try {
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
      std::cout << kUsage;
      return 0;
    }
    if (command == "serve" || command == "init" || command == "adduser") {
      const char* help = command == "serve" ? kServeHelp : command == "init" ? kInitHelp : kAddUserHelp;
      std::map<std::string, std::string> options;
      if (!ParseOptions(argc, argv, 2, {"quiet", "administrator"}, options)) return Usage(help);
      if (command == "serve") return Serve(options);
      return command == "init" ? Init(options) : AddUser(options);
    }
    if (command.empty() || (command[0] != '-' && command[0] != '/')) {
      std::cerr << "duzezara.exe: unknown command \"" << command << "\"\n";
      return Usage();
    }
    return ServeForClient(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "duzezara.exe: " << e.what() << "\n";
    return 1;
  }
}
