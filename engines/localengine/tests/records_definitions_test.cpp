// The records vocabulary over the wire: administrators keep it, references
// to definitions that do not exist and duplicate names are refused, and a
// definition something refers to is not removed.
#include <gtest/gtest.h>

#include <string>

#include "engine_fixture.h"

namespace localengine::testing {
namespace {

// Runs one long scenario over HTTP against a started engine, with every step working on the same
// store. The event created first has three uses: its name is the duplicate that gets refused, its
// id is what the criterion refers to, and that reference is what blocks its removal. Xml sends the
// definition bodies and IdOf takes the id out of a reply for the requests that follow. A second
// account comes in last and must leave the criterion in place. The namespace text starts with a
// space so that it can follow an element name directly.
const std::string kNs = " xmlns:D=\"DAV:\" xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\"";

class RecordsDefinitionsTest : public EngineTest {
 protected:
  // The engine has to be started before the login, which needs its port. A fatal failure here
  // keeps the test body from running, so the tests can rely on a usable cookie.
  void SetUp() override {
    EngineTest::SetUp();
    Start();
    admin_ = LoginCookie(port, "YWxpY2U6czNjcmV0");  // alice:s3cret
    ASSERT_FALSE(admin_.empty());
  }
  RawReply Xml(const std::string& cookie, const std::string& verb, const std::string& target, const std::string& body) {
    return SendWithCookie(port, cookie, verb, target, "Content-Type: text/xml\r\n", "<?xml version=\"1.0\"?>" + body);
  }
  // The id a definition's reply carries (its first id attribute).
  static std::string IdOf(const RawReply& reply) {
    // The space before id keeps a prefixed attribute such as HV:id from matching. The five
    // characters skipped are the space, the name, the equals sign and the quote, so ` id="42"`
    // gives 42.
    size_t at = reply.body.find(" id=\"");
    if (at == std::string::npos) return {};
    at += 5;
    return reply.body.substr(at, reply.body.find('"', at) - at);
  }
  std::string admin_;
};

TEST_F(RecordsDefinitionsTest, AdministratorsKeepTheVocabularyAndItsReferencesHold) {
  RawReply event = Xml(admin_, "POST", "/hv/+HV/event", "<HV:eventtype" + kNs + " HV:name=\"Closing\"/>");
  ASSERT_EQ(event.status, 200) << event.head;
  const std::string eventId = IdOf(event);
  ASSERT_FALSE(eventId.empty()) << event.body;

  struct Case {
    const char* what;
    std::string verb, target, body;
    int status;
    std::string code;
  } cases[] = {
      {"a name taken", "POST", "/hv/+HV/event", "<HV:eventtype" + kNs + " HV:name=\"Closing\"/>", 412, "C004232A"},
      {"no name", "POST", "/hv/+HV/event", "<HV:eventtype" + kNs + "/>", 400, "C0042328"},
      {"an event that does not exist", "POST", "/hv/+HV/coffcrit",
       "<HV:coffcrit" + kNs +
           " HV:name=\"K\" HV:type=\"E\" HV:cycle=\"0\"><HV:eventtypes><HV:eventref HV:id=\"999\"/>"
           "</HV:eventtypes></HV:coffcrit>",
       409, "C0041F01"},
      {"a type word without meaning", "POST", "/hv/+HV/coffcrit",
       "<HV:coffcrit" + kNs + " HV:name=\"K\" HV:type=\"Z\" HV:cycle=\"0\"/>", 409, "C0041EF0"},
      {"a negative hold duration", "POST", "/hv/+HV/dispsched",
       "<HV:dispsched" + kNs + " HV:id=\"0\" HV:name=\"S\" HV:retention=\"-1\"/>", 409, "C0041F39"},
      {"a change of a schedule that does not exist", "PUT", "/hv/+HV/dispsched?id=77",
       "<HV:dispsched" + kNs + " HV:id=\"77\" HV:name=\"S\"/>", 404, "C00423F6"},
  };
  // The refused cases run after "Closing" was stored, or the taken name would be accepted.
  for (const Case& c : cases) {
    RawReply r = Xml(admin_, c.verb, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.head;
    EXPECT_EQ(r.Header("X-HV-ErrorCode"), c.code) << c.what;
  }
  // This has the same shape as the refused criterion with event 999, but it names an event that
  // exists.
  RawReply criterion = Xml(admin_, "POST", "/hv/+HV/coffcrit",
                           "<HV:coffcrit" + kNs +
                               " HV:name=\"AtClosing\" HV:type=\"E\" HV:cycle=\"0\"><HV:eventtypes>"
                               "<HV:eventref HV:id=\"" +
                               eventId + "\"/></HV:eventtypes></HV:coffcrit>");
  ASSERT_EQ(criterion.status, 200) << criterion.head;
  // The event is in use: it stays.
  RawReply removal = SendWithCookie(port, admin_, "DELETE", "/hv/+HV/event?id=" + eventId);
  EXPECT_EQ(removal.status, 409);
  EXPECT_EQ(SendWithCookie(port, admin_, "GET", "/hv/+HV/event/Closing").status, 200);
  RawReply list = SendWithCookie(port, admin_, "GET", "/hv/+HV/location");
  EXPECT_NE(list.body.find("Current File Area"), std::string::npos) << list.body;

  // A plain account reads the vocabulary and changes none of it.
  engine->store().AddAccount("bob", "b0b-pw", false, "", 1000);
  const std::string bob = LoginCookie(port, "Ym9iOmIwYi1wdw==");  // bob:b0b-pw
  ASSERT_FALSE(bob.empty());
  EXPECT_EQ(SendWithCookie(port, bob, "GET", "/hv/+HV/coffcrit").status, 200);
  // "Mine" is a free name, so the refusal can't come from a name clash, which answers 412.
  EXPECT_EQ(Xml(bob, "POST", "/hv/+HV/event", "<HV:eventtype" + kNs + " HV:name=\"Mine\"/>").status, 403);
  EXPECT_EQ(SendWithCookie(port, bob, "DELETE", "/hv/+HV/coffcrit/AtClosing").status, 403);
  // The administrator still finds the criterion, so the refused delete removed nothing.
  EXPECT_EQ(SendWithCookie(port, admin_, "GET", "/hv/+HV/coffcrit/AtClosing").status, 200);
}

}  // namespace
}  // namespace localengine::testing
