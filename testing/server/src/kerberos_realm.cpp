/*
 * Runs a throwaway MIT Kerberos realm for tests, with its configuration, database, keytabs and
 * ticket cache in one folder. The constructor points the Kerberos variables of this process at
 * that folder, and the spawned tools and the KDC inherit them; the destructor stops the KDC and
 * puts the old values back. Start has to succeed before Kinit, which needs the user keytab and a
 * listening KDC. As the environment belongs to the whole process, construct and destroy the object
 * while no other thread uses it.
 */
#include "hvtesting/kerberos_realm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "hvtesting/scripted_server.h"

extern char** environ;

namespace hv::test {
namespace {
// A variable set by the constructor must be listed here, or the destructor cannot restore it.
const char* const kVariables[] = {"KRB5_CONFIG", "KRB5_KDC_PROFILE", "KRB5CCNAME", "KRB5_KTNAME", "KRB5RCACHETYPE"};

std::string Program(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    std::string path = std::string(dir) + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// Probes with a TCP connection, which works because kdc.conf sets kdc_tcp_ports to the same number
// as kdc_ports.
bool Accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}
}  // namespace

KerberosRealm::KerberosRealm() : dir_("hv-krb5") {
  for (const char* v : kVariables) {
    const char* old = std::getenv(v);
    saved_env_[v] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  const std::string d = dir_.path().string();
  setenv("KRB5_CONFIG", (d + "/krb5.conf").c_str(), 1);
  setenv("KRB5_KDC_PROFILE", (d + "/kdc.conf").c_str(), 1);
  setenv("KRB5CCNAME", ("FILE:" + d + "/ccache").c_str(), 1);
  setenv("KRB5_KTNAME", ("FILE:" + d + "/http.keytab").c_str(), 1);
  setenv("KRB5RCACHETYPE", "none", 1);  // no replay cache files outside the folder
  if (!available()) why_ = "the MIT Kerberos KDC (krb5kdc, kdb5_util, kadmin.local, kinit) is not installed";
}

KerberosRealm::~KerberosRealm() {
  // The test also rules out kill(-1, ...), which would signal every process this user may signal.
  // Waiting reaps the KDC before dir_ is destroyed, which happens after this body.
  if (kdc_ > 0) {
    kill(kdc_, SIGTERM);
    int status = 0;
    waitpid(kdc_, &status, 0);
  }
  for (const auto& [name, value] : saved_env_) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
}

bool KerberosRealm::available() const {
  for (const char* p : {"krb5kdc", "kdb5_util", "kadmin.local", "kinit", "kdestroy"})
    if (Program(p).empty()) return false;
  return true;
}

// Runs one tool to its end. argv[0] has to be a full path, since posix_spawn does not search PATH;
// on failure why_ holds the reason.
bool KerberosRealm::Run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string log = (dir_ / "tools.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With empty input, a tool that asks a question reads end of file instead of hanging the test.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    why_ = "cannot start " + argv[0];
    return false;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // Runs append to the same log, so why_ also shows the output of the tools before the failing
    // one.
    std::ifstream in(log);
    why_ = argv[0] + " failed: " + std::string(std::istreambuf_iterator<char>(in), {});
    return false;
  }
  return true;
}

bool KerberosRealm::Start() {
  if (!available()) return false;
  port_ = ScriptedServer::FreePort();
  const std::string d = dir_.path().string(), realm = kRealm, p = std::to_string(port_);
  // With DNS lookups and canonical names off, a client asking for localhost keeps to
  // HTTP/localhost, one of the principals made below.
  std::ofstream(dir_ / "krb5.conf") << "[libdefaults]\n"
                                    << "  default_realm = " << realm << "\n"
                                    << "  dns_lookup_kdc = false\n  dns_lookup_realm = false\n"
                                    << "  dns_canonicalize_hostname = false\n  rdns = false\n"
                                    << "[realms]\n  " << realm << " = {\n    kdc = 127.0.0.1:" << p << "\n  }\n"
                                    << "[domain_realm]\n  localhost = " << realm << "\n  127.0.0.1 = " << realm
                                    << "\n";
  std::ofstream(dir_ / "kdc.conf") << "[kdcdefaults]\n  kdc_ports = " << p << "\n  kdc_tcp_ports = " << p << "\n"
                                   << "[realms]\n  " << realm << " = {\n"
                                   << "    database_name = " << d << "/principal\n"
                                   << "    key_stash_file = " << d << "/stash\n"
                                   << "    acl_file = " << d << "/kadm5.acl\n"
                                   << "    kdc_ports = " << p << "\n    kdc_tcp_ports = " << p << "\n  }\n"
                                   << "[logging]\n  kdc = FILE:" << d << "/kdc.log\n";
  std::ofstream(dir_ / "kadm5.acl") << "";
  const std::string kadmin = Program("kadmin.local");
  auto admin = [&](const std::string& query) { return Run({kadmin, "-r", realm, "-q", query}); };
  // The order matters: the database comes before its principals, and those before the keytabs that
  // hold their keys. The stash file made by -s lets krb5kdc open the database without asking for
  // the master password. The first failing step ends the chain, with why_ set by Run.
  if (!Run({Program("kdb5_util"), "create", "-s", "-r", realm, "-P", "master-password"}) ||
      !admin("addprinc -randkey " + std::string(kUser) + "@" + realm) ||
      !admin("addprinc -randkey HTTP/localhost@" + realm) || !admin("addprinc -randkey HTTP/127.0.0.1@" + realm) ||
      !admin("ktadd -k " + d + "/http.keytab HTTP/localhost@" + realm + " HTTP/127.0.0.1@" + realm) ||
      !admin("ktadd -k " + d + "/user.keytab " + std::string(kUser) + "@" + realm))
    return false;

  const std::string kdc = Program("krb5kdc");
  // -n keeps krb5kdc in the foreground, so kdc_ stays the process that waitpid watches and the
  // destructor ends.
  std::vector<char*> args = {const_cast<char*>(kdc.c_str()), const_cast<char*>("-n"), const_cast<char*>("-r"),
                             const_cast<char*>(realm.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = d + "/kdc.stderr";
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = posix_spawn(&kdc_, kdc.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    kdc_ = -1;
    why_ = "cannot start krb5kdc";
    return false;
  }
  // Up to 500 tries 10 ms apart, about 5 seconds. After a timeout kdc_ stays set, so the
  // destructor still stops the process.
  for (int i = 0; i < 500; ++i) {
    if (Accepts(port_)) return true;
    int status = 0;
    if (waitpid(kdc_, &status, WNOHANG) == kdc_) {
      // waitpid has reaped the process, so its number may be reused; -1 keeps the destructor from
      // signalling a stranger.
      kdc_ = -1;
      std::ifstream in(log);
      why_ = "krb5kdc ended: " + std::string(std::istreambuf_iterator<char>(in), {});
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  why_ = "krb5kdc does not listen on port " + p;
  return false;
}

bool KerberosRealm::Kinit() {
  // Uses the key in the keytab instead of a password; the ticket lands in the cache named by
  // KRB5CCNAME.
  return Run({Program("kinit"), "-k", "-t", (dir_ / "user.keytab").string(), std::string(kUser) + "@" + kRealm});
}

void KerberosRealm::Kdestroy() { Run({Program("kdestroy")}); }
}  // namespace hv::test
