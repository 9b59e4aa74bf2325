// libFuzzer target: request parsing and routing of the local engine, on an
// engine over a database folder made for the run.
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "hvtesting/temp_dir.h"
#include "request_input.h"

namespace {

localengine::Engine& FuzzEngine() {
  static hv::test::TempDir dir("engine-fuzz");
  static std::unique_ptr<localengine::Engine> engine = [] {
    {
      auto store = localengine::Store::Open(dir.path(), true);
      store->SetMeta("sid-authority", "1-2-3");
      store->AddRepository("Repo", "Repo");
      // A cheap hash, so that Basic logins do not dominate the run.
      store->AddAccount("alice", "s3cret", true, "", 1);
    }
    localengine::EngineOptions options;
    options.folder = dir.path();
    options.maxHeadBytes = 16 * 1024;
    options.memoryBodyBytes = 64 * 1024;
    return std::make_unique<localengine::Engine>(options);
  }();
  return *engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  localengine::fuzz::RequestInput(FuzzEngine(), data, size);
  return 0;
}
