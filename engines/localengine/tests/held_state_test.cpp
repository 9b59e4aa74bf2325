// What the engine keeps for its clients between requests is bounded by
// what they can still ask for: the searches and queries of a session that
// logged out or timed out go once the next one starts, with their
// results; the sessions that ended are remembered up to a bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fixture.h"
#include "handlers/query.h"
#include "handlers/search.h"

namespace localengine::testing {
namespace {

class HeldStateTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Start();
  }
  std::string NewSession() { return engine->sessions().Create(alice.id, alice.name, repository.id, true).token; }
  Reply Send(const std::string& token, const std::string& verb, const std::string& path, const std::string& body) {
    Request r;
    r.verb = verb;
    r.path = path;
    r.target = "/hv" + path;
    r.headers.push_back({"Cookie", "sesstoken=" + token});
    r.headers.push_back({"Content-Type", "text/xml"});
    r.body = body;
    r.bodyLength = body.size();
    return engine->Handle(r);
  }
};

TEST_F(HeldStateTest, TheOperationsOfAnEndedSessionGoWhenTheNextStarts) {
  const std::string request = "<?xml version=\"1.0\"?><D:searchrequest xmlns:D=\"DAV:\" "
                              "xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\"><HV:query>";
  const struct {
    const char* kind;
    const char* path;
    std::string body;
    size_t (*kept)(Engine&);
  } kinds[] = {
      {"search", "/+HV/search/execute",
       request + "orchard</HV:query><HV:wait-until-finished>1</HV:wait-until-finished></D:searchrequest>",
       KeptSearches},
      {"query", "/+HV/query/execute", request + "SELECT ID, NAME FROM ENTRIES</HV:query></D:searchrequest>",
       KeptQueries},
  };
  for (const auto& k : kinds) {
    auto begin = [&](const std::string& token, int times) {
      for (int i = 0; i < times; ++i) ASSERT_EQ(Send(token, "SEARCH", k.path, k.body).status, 200) << k.kind;
    };
    // One session left unused past the time-out, one logged out, one
    // that goes on.
    const std::string idle = NewSession();
    ASSERT_NO_FATAL_FAILURE(begin(idle, 3));
    Advance(std::chrono::seconds(40));
    const std::string gone = NewSession(), live = NewSession();
    ASSERT_NO_FATAL_FAILURE(begin(gone, 3));
    ASSERT_NO_FATAL_FAILURE(begin(live, 3));
    EXPECT_EQ(k.kept(*engine), 9u) << k.kind;
    engine->sessions().End(gone);
    Advance(std::chrono::seconds(30));
    ASSERT_NO_FATAL_FAILURE(begin(live, 1));
    EXPECT_EQ(k.kept(*engine), 4u) << k.kind << ": the live session's alone";
  }
}

// Logins and logouts all day long: past the bound the sessions that ended
// first are forgotten, the later ones are still told apart from tokens
// never issued, and a live one stays.
TEST(SessionTableBound, EndedSessionsPastTheBoundAreForgottenFirstEndedFirst) {
  std::chrono::steady_clock::time_point now{};
  SessionTable table([&] { return now; }, std::chrono::seconds(900));
  std::vector<std::string> tokens;
  for (size_t i = 0; i < SessionTable::kMostEnded + 200; ++i) {
    now += std::chrono::milliseconds(10);
    tokens.push_back(table.Create(1, "alice", 1).token);
    table.End(tokens.back());
  }
  const std::string live = table.Create(1, "alice", 1).token;
  EXPECT_EQ(table.Touch(tokens.front(), nullptr), SessionTable::Found::kUnknown);
  EXPECT_EQ(table.Touch(tokens[tokens.size() - SessionTable::kMostEnded], nullptr), SessionTable::Found::kGone);
  EXPECT_EQ(table.Touch(tokens.back(), nullptr), SessionTable::Found::kGone);
  EXPECT_EQ(table.Touch(live, nullptr), SessionTable::Found::kLive);
}

}  // namespace
}  // namespace localengine::testing
