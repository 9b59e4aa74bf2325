// A body streamed to a file takes its SHA-256 on the way: the digest must
// be the one the store took by reading the file back, for every way the
// bytes can arrive (sized or chunked, cut anywhere), and an upload that
// breaks off leaves neither a file nor a content behind.
// g++ under the sanitizers sees boost::optional's storage in Beast's parser
// as maybe uninitialised (it is set before use); not an error here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "engine_fixture.h"
#include "localengine/content_store.h"
#include "localengine/password.h"
#include "streamed_body.h"

// After the fixture's headers: with fcntl.h first, its LOCK_ macros would
// stand for the COM headers' enumerators.
#include <fcntl.h>
#include <unistd.h>

namespace localengine::testing {
namespace {

namespace http = boost::beast::http;

std::string Body(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  return body;
}

// The request as sent: sized, or chunked in pieces of `chunk` bytes.
std::string Message(const std::string& body, size_t chunk) {
  std::string head = "PUT /hv/Doc HTTP/1.1\r\nHost: x\r\n";
  if (chunk == 0) return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string out = head + "Transfer-Encoding: chunked\r\n\r\n";
  char size[32];
  for (size_t at = 0; at < body.size(); at += chunk) {
    const size_t n = std::min(chunk, body.size() - at);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size + body.substr(at, n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string FileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Framing {
  const char* what;
  size_t size;   // of the body
  size_t chunk;  // 0: sized
};

TEST(StreamedBody, DigestTakenOnTheWayIsTheOneReadBack) {
  hv::test::TempDir dir("streamed-body");
  const Framing framings[] = {
      {"one byte, sized", 1, 0},
      {"sized", 300, 0},
      {"chunked in one piece", 300, 300},
      {"chunked in pieces", 300, 64},
      {"chunked byte by byte", 40, 1},
  };
  for (const Framing& f : framings) {
    const std::string body = Body(f.size);
    const std::string message = Message(body, f.chunk);
    // The message cut in two at every place: a read ends anywhere in a
    // chunk's size, its data or its end.
    for (size_t cut = 1; cut < message.size(); ++cut) {
      SCOPED_TRACE(std::string(f.what) + ", cut at " + std::to_string(cut));
      std::filesystem::path file;
      const int fd = ContentStore(dir.path()).CreateTemporary(file);
      {
        http::request_parser<StreamedFileBody> parser;
        parser.eager(true);
        parser.get().body().Attach(fd);
        boost::beast::error_code ec;
        size_t used = parser.put(boost::asio::buffer(message.data(), cut), ec);
        if (ec == http::error::need_more) ec = {};
        ASSERT_FALSE(ec) << ec.message();
        // What the parser did not take comes again with the rest.
        while (!parser.is_done()) {
          const size_t n = parser.put(boost::asio::buffer(message.data() + used, message.size() - used), ec);
          ASSERT_FALSE(ec) << ec.message();
          ASSERT_GT(n, 0u);
          used += n;
        }
        ASSERT_EQ(used, message.size());
        StreamedFileBody::value_type& streamed = parser.get().body();
        streamed.Close();
        EXPECT_EQ(streamed.length(), body.size());
        uint64_t length = 0;
        const std::string readBack = FileDigest(file, length);
        EXPECT_EQ(streamed.DigestText(), readBack);
        EXPECT_EQ(readBack, Sha256Text(body));
        EXPECT_EQ(length, body.size());
      }
      EXPECT_EQ(FileText(file), body);
      std::filesystem::remove(file);
    }
  }
}

TEST(StreamedBody, AFileThatCannotBeWrittenEndsTheParseWithTheSystemsError) {
  hv::test::TempDir dir("streamed-body");
  std::filesystem::path file;
  const int fd = ContentStore(dir.path()).CreateTemporary(file);
  const int readOnly = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ::close(fd);
  http::request_parser<StreamedFileBody> parser;
  parser.eager(true);
  parser.get().body().Attach(readOnly);
  const std::string message = Message(Body(100), 0);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(message), ec);
  EXPECT_EQ(ec, boost::beast::error_code(EBADF, boost::system::system_category()));
}

// Over the socket: a document's file larger than what is kept in memory,
// sized and chunked, sent in pieces that end at every kind of boundary.
class StreamedUploadTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    EngineOptions o = Options();
    o.maxBodyBytes = 16 << 20;
    Start(std::move(o));
    cookie_ = "sesstoken=" + engine->sessions().Create(alice.id, alice.name, repository.id, true).token;
  }

  // Sends `request` in pieces of `piece` bytes; the reply's status.
  int Send(const std::string& request, size_t piece) {
    int fd = ConnectLoopback(port, 60);
    for (size_t at = 0; at < request.size(); at += piece) {
      const size_t n = std::min(piece, request.size() - at);
      if (::send(fd, request.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
    }
    char reply[4096];
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    ::close(fd);
    return n > 12 ? std::atoi(reply + 9) : 0;
  }

  // Makes the document `name` and returns the request that puts `body` as
  // its file (sized, or chunked in pieces of `chunk` bytes).
  std::string NewDocumentsPut(const std::string& name, const std::string& body, size_t chunk) {
    const std::string path = "/hv/" + name;
    EXPECT_EQ(Send("LOCK " + path + " HTTP/1.1\r\nHost: x\r\nCookie: " + cookie_ +
                       "\r\nX-HV-CreateEntry: document\r\n\r\n",
                   4096),
              200);
    std::string request = Message(body, chunk);
    request.replace(0, std::string("PUT /hv/Doc HTTP/1.1\r\n").size(),
                    "PUT " + path + " HTTP/1.1\r\nCookie: " + cookie_ + "\r\n");
    return request;
  }

  // The recorded length and digest of the document's file.
  std::optional<ContentRecord> ContentOf(const std::string& name) {
    const int64_t id = engine->store().WithDatabase([&](sqlite3* db) {
      sqlite3_stmt* s = nullptr;
      int64_t content = 0;
      if (sqlite3_prepare_v2(db, "SELECT content FROM entries WHERE name = ?", -1, &s, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(s) == SQLITE_ROW) content = sqlite3_column_int64(s, 0);
      }
      sqlite3_finalize(s);
      return content;
    });
    if (id == 0) return std::nullopt;
    return engine->store().FindContent(static_cast<uint64_t>(id));
  }

  // Whether the engine's folder for bodies being read holds a file, after
  // waiting up to a bound for it to hold one (`wanted`) or none.
  bool WaitForTmp(bool wanted) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      std::error_code ec;
      const bool holds = std::filesystem::exists(dir / "tmp", ec) && !std::filesystem::is_empty(dir / "tmp", ec);
      if (holds == wanted || std::chrono::steady_clock::now() >= until) return holds;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void ExpectNothingLeftInTmp() {
    // The engine removes a broken-off body's file once it sees the
    // connection end, on the connection's own thread.
    WaitForTmp(false);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "tmp", ec))
      ADD_FAILURE() << "left behind: " << entry.path();
  }

  std::string cookie_;
};

TEST_F(StreamedUploadTest, RecordedDigestIsTheBodysForEveryFraming) {
  struct Case {
    const char* what;
    size_t size, chunk, piece;
  } cases[] = {
      {"sized, one send", 200 * 1024 + 3, 0, 1 << 20},
      {"sized, odd pieces", 200 * 1024 + 3, 0, 4093},
      {"chunked, pieces across chunk ends", 200 * 1024 + 3, 65536, 65537},
      {"chunked, small chunks, small pieces", 100 * 1024 + 1, 1000, 999},
      // Past the size at which the file's write-out is started early.
      {"sized, larger than a hand-off", 9 * 1024 * 1024 + 5, 0, 1 << 20},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "Doc" + std::to_string(n++);
    const std::string body = Body(c.size);
    const std::string request = NewDocumentsPut(name, body, c.chunk);
    const int status = Send(request, c.piece);
    EXPECT_TRUE(status == 200 || status == 201 || status == 204) << status;
    std::optional<ContentRecord> stored = ContentOf(name);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->length, body.size());
    EXPECT_EQ(stored->digest, Sha256Text(body));
    EXPECT_EQ(FileText(engine->store().ContentPath(stored->id)), body);
  }
  ExpectNothingLeftInTmp();
}

// A request that follows a body on the same connection, in the same
// send, is read after the body and answered: the body's reads (large ones
// for a sized body bound for a file) leave it whole.
TEST_F(StreamedUploadTest, ARequestRightBehindABodyIsAnsweredToo) {
  struct Case {
    const char* what;
    size_t size, chunk;
  } cases[] = {
      {"sized, kept in memory", 300, 0},
      {"sized, to a file in several reads", 3 * 1024 * 1024 + 7, 0},
      {"chunked, to a file", 200 * 1024 + 3, 4096},
  };
  const std::string ping = "OPTIONS /hv/ HTTP/1.1\r\nHost: x\r\nCookie: " + cookie_ + "\r\n\r\n";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "Behind" + std::to_string(n++);
    const std::string body = Body(c.size);
    const std::string request = NewDocumentsPut(name, body, c.chunk) + ping;
    int fd = ConnectLoopback(port, 60);
    for (size_t at = 0; at < request.size();) {
      const ssize_t sent = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
      ASSERT_GT(sent, 0);
      at += static_cast<size_t>(sent);
    }
    // Two replies, each a head and its Content-Length body.
    std::string pending;
    std::vector<int> statuses;
    char buffer[4096];
    while (statuses.size() < 2) {
      const size_t end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        RawReply reply;
        reply.head = pending.substr(0, end + 2);
        const size_t length = std::strtoull(reply.Header("Content-Length").c_str(), nullptr, 10);
        if (pending.size() >= end + 4 + length) {
          statuses.push_back(std::atoi(pending.c_str() + 9));
          pending.erase(0, end + 4 + length);
          continue;
        }
      }
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      pending.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_TRUE(statuses[0] == 200 || statuses[0] == 201 || statuses[0] == 204) << statuses[0];
    EXPECT_EQ(statuses[1], 200);
    std::optional<ContentRecord> stored = ContentOf(name);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->digest, Sha256Text(body));
    EXPECT_EQ(FileText(engine->store().ContentPath(stored->id)), body);
  }
}

TEST_F(StreamedUploadTest, BrokenOffUploadLeavesNoFileAndNoContent) {
  ASSERT_EQ(Send("LOCK /hv/Doc HTTP/1.1\r\nHost: x\r\nCookie: " + cookie_ + "\r\nX-HV-CreateEntry: document\r\n\r\n",
                 4096),
            200);
  for (size_t chunk : {size_t{0}, size_t{4096}}) {
    std::string request = Message(Body(300 * 1024), chunk);
    request.replace(0, std::string("PUT /hv/Doc HTTP/1.1\r\n").size(),
                    "PUT /hv/Doc HTTP/1.1\r\nCookie: " + cookie_ + "\r\n");
    int fd = ConnectLoopback(port, 60);
    const size_t half = request.size() / 2;
    ASSERT_EQ(::send(fd, request.data(), half, MSG_NOSIGNAL), static_cast<ssize_t>(half));
    // The body is on its way to a file when the client goes.
    ASSERT_TRUE(WaitForTmp(true));
    ::close(fd);
    ExpectNothingLeftInTmp();
  }
  EXPECT_FALSE(ContentOf("Doc").has_value());
}

}  // namespace
}  // namespace localengine::testing

#pragma GCC diagnostic pop
