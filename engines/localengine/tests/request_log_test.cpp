// The request log's lines: time stamp, verb, path, status, body sizes and
// the time taken, with bytes that could forge a line shown as '?'.
#include <gtest/gtest.h>

#include <sstream>

#include "engine_fixture.h"

namespace localengine::testing {
namespace {

class RequestLogTest : public EngineTest {};

// A UTC stamp and a space ("2026-12-28T14:05:09Z ") begins the line.
bool Stamped(std::string_view line) {
  constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:ddZ ";
  if (line.size() < kForm.size()) return false;
  for (size_t i = 0; i < kForm.size(); ++i)
    if (kForm[i] == 'd' ? line[i] < '0' || line[i] > '9' : line[i] != kForm[i]) return false;
  return true;
}

TEST_F(RequestLogTest, ALineNamesTheRequestAndItsAnswer) {
  engine = std::make_unique<Engine>(Options());
  struct Case {
    const char* verb;
    std::string path;
    int status;
    uint64_t in, out;
    int64_t micros;
    const char* line;  // after the stamp
  } cases[] = {
      {"OPTIONS", "/", 200, 0, 0, 1234, "OPTIONS / 200 0 0 1.234ms"},
      {"XHVMKSERIES ", "/a b", 201, 12, 3456789, 2000000, "XHVMKSERIES? /a?b 201 12 3456789 2000ms"},
      {"GET", "", 404, 0, 0, 1234567, "GET - 404 0 0 1234.57ms"},
      {"PUT", "/x\r\n2026-12-28T00:00:00Z FORGED", 400, 5, 0, 0, "PUT /x??2026-12-28T00:00:00Z?FORGED 400 5 0 0ms"},
      {"GET", "/" + std::string(300, 'p'), 200, 0, 1, 7, nullptr},
  };
  std::string expected;
  for (const Case& c : cases) {
    Request request;
    request.verb = c.verb;
    request.path = c.path;
    request.bodyLength = c.in;
    Reply reply;
    reply.status = c.status;
    engine->LogRequest(request, reply, std::chrono::microseconds(c.micros), c.out);
    expected += c.line ? c.line : ("GET /" + std::string(199, 'p') + "... 200 0 1 0.007ms");
    expected += '\n';
  }
  std::string lines;
  std::istringstream in(Log());
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(Stamped(line)) << line;
    lines += line.substr(line.find(' ') + 1) + '\n';
  }
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace localengine::testing
