// Acknowledged writes survive a kill: a writer process commits contents one
// after another and reports each; it is killed with SIGKILL at some point,
// and the store, opened again, passes SQLite's integrity check and holds
// every reported content with its exact bytes.  Three rounds on one store.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "hvtesting/temp_dir.h"
#include "localengine/password.h"
#include "localengine/store.h"

extern char** environ;

namespace localengine::testing {
namespace {

struct Ack {
  uint64_t id;
  uint64_t length;
  std::string digest;
};

std::string Sha256File(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string bytes = s.str();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return HexText(std::string(reinterpret_cast<char*>(digest), length));
}

// Runs the writer until it has reported `killAfter` writes, then kills it.
std::vector<Ack> WriteAndKill(const std::filesystem::path& folder, int killAfter) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string dir = folder.string();
  const char* argv[] = {HV_STORE_WRITER, dir.c_str(), "1000000", nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, HV_STORE_WRITER, &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::vector<Ack> acks;
  std::string pending;
  char buffer[4096];
  bool killed = false;
  for (;;) {
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::istringstream line(pending.substr(0, end));
      pending.erase(0, end + 1);
      std::string word;
      Ack a{};
      line >> word >> a.id >> a.length >> a.digest;
      if (word == "ack") acks.push_back(a);
    }
    if (!killed && static_cast<int>(acks.size()) >= killAfter) {
      ::kill(pid, SIGKILL);
      killed = true;  // go on reading what it reported before it died
    }
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  return acks;
}

TEST(Durability, EveryAcknowledgedWriteSurvivesAKill) {
  hv::test::TempDir dir("durability");
  { Store::Open(dir.path(), true)->AddRepository("Repo", "Repo"); }
  std::vector<Ack> all;
  for (int killAfter : {40, 7, 120}) {
    std::vector<Ack> acks = WriteAndKill(dir.path(), killAfter);
    ASSERT_GE(static_cast<int>(acks.size()), killAfter);
    all.insert(all.end(), acks.begin(), acks.end());

    auto store = Store::Open(dir.path(), false);
    ASSERT_EQ(store->IntegrityCheck(), "ok");
    for (const Ack& a : all) {
      std::optional<ContentRecord> r = store->FindContent(a.id);
      ASSERT_TRUE(r.has_value()) << "lost content " << a.id;
      EXPECT_EQ(r->length, a.length);
      EXPECT_EQ(r->digest, a.digest);
      EXPECT_EQ(Sha256File(store->ContentPath(a.id)), a.digest) << "content " << a.id;
    }
  }
}

}  // namespace
}  // namespace localengine::testing
