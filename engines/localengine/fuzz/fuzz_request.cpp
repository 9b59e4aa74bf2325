// libFuzzer target: request parsing and routing of the local engine, on an
// engine over a database folder made for the run.
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "hvtesting/temp_dir.h"
#include "request_input.h"

namespace {

struct FuzzSetup {
  std::unique_ptr<localengine::Engine> engine;
  std::string token;  // a live session of alice in Repo
};

FuzzSetup& Fuzz() {
  static hv::test::TempDir dir("engine-fuzz");
  static FuzzSetup setup = [] {
    localengine::Repository repository;
    localengine::Account alice;
    {
      auto store = localengine::Store::Open(dir.path(), true);
      store->SetMeta("sid-authority", "1-2-3");
      repository = store->AddRepository("Repo", "Repo");
      // A cheap hash, so that Basic logins do not dominate the run.
      alice = store->AddAccount("alice", "s3cret", true, "", 1);
    }
    localengine::EngineOptions options;
    options.folder = dir.path();
    options.maxHeadBytes = 16 * 1024;
    options.memoryBodyBytes = 64 * 1024;
    // Sessions outlive any run: its requests never meet an ended one.
    options.sessionTimeout = std::chrono::hours(24 * 30);
    FuzzSetup made;
    made.engine = std::make_unique<localengine::Engine>(options);
    made.token = made.engine->sessions().Create(alice.id, alice.name, repository.id, alice.administrator).token;
    return made;
  }();
  return setup;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSetup& setup = Fuzz();
  localengine::fuzz::RequestInput(*setup.engine, data, size, setup.token);
  return 0;
}
