// Every input in the request fuzz target's corpus, replayed on an engine:
// the seeds and every input that ever failed the target.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../fuzz/request_input.h"
#include "engine_fixture.h"

namespace localengine::testing {
namespace {

class FuzzReplay : public EngineTest {};

TEST_F(FuzzReplay, CorpusInputsAreAnswered) {
  EngineOptions o = Options();
  o.log = nullptr;
  Engine local(o);
  // The session the inputs' "sesstoken=fuzz" stands for, as in the target.
  const std::string token = local.sessions().Create(alice.id, alice.name, repository.id, alice.administrator).token;
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(HV_REQUEST_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string bytes = s.str();
    fuzz::RequestInput(local, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), token);
    ++count;
  }
  EXPECT_GT(count, 0u);
  // The login seed made a session beside the stand-in's.
  EXPECT_EQ(local.sessions().LiveCount(), 2u);
  // The session seeds reached the handlers: the entry seed's document has
  // the comment its update set, and the store holds together.
  EXPECT_EQ(EntryComment(local.store(), "Doc"), "c");
  EXPECT_EQ(local.store().IntegrityCheck(), "ok");
}

}  // namespace
}  // namespace localengine::testing
