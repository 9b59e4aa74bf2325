// The router's choice of a route: the path's own route, else the longest
// prefix route of the request's verb, a guarded route ahead of those when
// it accepts the request, and the interceptors of the verb first.
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace localengine::testing {
namespace {

// The text is captured by value, so the handler keeps its own copy after the call returns. The
// status is left at the Reply's default, which the route table expects to be 200.
Handler Answer(std::string text) {
  return [text](Call&) {
    Reply r;
    r.body = text;
    return r;
  };
}

// Each test gets a fresh engine, a live session and the same small set of overlapping routes. The
// overlaps are deliberate: each body names the registration that served, so a comparison of bodies
// shows which rule won.
class RouterTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    engine = std::make_unique<Engine>(Options());
    // The session lives in this engine's own table, so the engine must exist before the cookie is
    // made.
    cookie_ = "sesstoken=" + engine->sessions().Create(alice.id, alice.name, repository.id, true).token;
    router_.Add("GET", "/a/exact", Access::kSession, Answer("exact"));
    router_.AddPrefix("GET", "/a/", Needs(), Answer("a (first)"));
    router_.AddPrefix("GET", "/a/b/", Needs(), Answer("a/b"));
    router_.AddPrefix("PUT", "/a/b/c/", Needs(), Answer("put a/b/c"));
    // Added again: the later one serves.
    router_.AddPrefix("GET", "/A/", Needs(), Answer("a"));
    // The guarded prefix is shorter than /a/b/ and still wins when its condition holds:
    // /a/b/x?guarded answers "guarded a", not "a/b".
    router_.AddPrefixWhen(
        "GET", "/a/", Needs(), [](const Request& r, const repoclient::PropVal*) { return r.query == "guarded"; },
        Answer("guarded a"));
    // Returning nullopt lets the request go on to the routes. The prefix limits it too:
    // /a/x?intercept is outside /a/b/ and answers "a".
    router_.Intercept("GET", "/a/b/", [](Call& call) -> std::optional<Reply> {
      if (call.request.query != "intercept") return std::nullopt;
      Reply r;
      r.body = "intercepted a/b";
      return r;
    });
    // This one answers without looking at the call, so PUT /a/b/c/d never reaches the "put a/b/c"
    // route.
    router_.Intercept("PUT", "/a/", [](Call&) -> std::optional<Reply> {
      Reply r;
      r.body = "intercepted put";
      return r;
    });
  }

  // Passing false for `cookie` leaves the header out altogether, which makes the request one
  // without a session.
  Request Make(const std::string& verb, const std::string& path, const std::string& query = "", bool cookie = true) {
    Request r;
    r.verb = verb;
    r.path = path;
    r.query = query;
    if (cookie) r.headers.push_back({"Cookie", cookie_});
    return r;
  }

  Router router_;
  std::string cookie_;
};

TEST_F(RouterTest, TheRequestsVerbAndPathChooseTheRoute) {
  struct Case {
    const char* verb;
    const char* path;
    const char* query;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/a/exact", "", 200, "exact"},
      {"GET", "/a/x", "", 200, "a"},
      {"GET", "/a/b/x", "", 200, "a/b"},
      {"GET", "/A/B/x", "", 200, "a/b"},
      {"GET", "/a/b/x", "guarded", 200, "guarded a"},
      {"GET", "/a/b/x", "intercept", 200, "intercepted a/b"},
      {"GET", "/a/x", "intercept", 200, "a"},
      {"PUT", "/a/b/c/d", "", 200, "intercepted put"},
      {"GET", "/z", "", 404, ""},
      {"POST", "/a/b/x", "", 404, ""},
  };
  for (const Case& c : cases) {
    const Reply reply = router_.Route(*engine, Make(c.verb, c.path, c.query));
    EXPECT_EQ(reply.status, c.status) << c.verb << " " << c.path << "?" << c.query;
    // The body is compared for served requests only; the empty bodies in the 404 rows are
    // placeholders.
    if (c.status == 200) {
      EXPECT_EQ(reply.body, c.body) << c.verb << " " << c.path << "?" << c.query;
    }
  }
}

// Admit is asked without running a handler's answer: an empty refusal means the request may go on,
// otherwise the refusal is the reply to give.
TEST_F(RouterTest, TheHeadIsAdmittedWhereARouteOfItsVerbMayServeIt) {
  EXPECT_FALSE(router_.Admit(*engine, Make("GET", "/a/b/x")).refusal);
  EXPECT_FALSE(router_.Admit(*engine, Make("PUT", "/a/b/c/d")).refusal);
  // PUT /a/x lies under the PUT interceptor but under no PUT route, and an interceptor alone does
  // not admit. The GET without a cookie matches prefix routes, yet gets 404 rather than 401.
  for (const Request& refused : {Make("PUT", "/a/x"), Make("POST", "/a/b/x"), Make("GET", "/a/b/x", "", false)}) {
    const Admission admission = router_.Admit(*engine, refused);
    // ASSERT, not EXPECT, because the next line dereferences the refusal.
    ASSERT_TRUE(admission.refusal) << refused.verb << " " << refused.path;
    EXPECT_EQ(admission.refusal->status, 404) << refused.verb << " " << refused.path;
  }
  // Without a session a known path meets the session check.
  const Admission anonymous = router_.Admit(*engine, Make("GET", "/a/exact", "", false));
  ASSERT_TRUE(anonymous.refusal);
  EXPECT_EQ(anonymous.refusal->status, 401);
}

}  // namespace
}  // namespace localengine::testing
