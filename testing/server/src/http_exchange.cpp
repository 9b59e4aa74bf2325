/*
 * Turns bytes on a Wire into a RecordedRequest, and a scripted Response back into bytes.
 * ReadRequest parses the request line and fields itself, then hands a rewritten head to Beast,
 * which only frames the body; bytes beyond the request stay in carry, so the same string has to be
 * passed for the next request on that connection. WriteResponse works in a fixed order: delay,
 * faults that send nothing, head, body, then the faults that cut the body short. A false result
 * tells the caller that the connection is finished.
 */
#include "http_exchange.h"

// Beast's parser keeps an optional<uint64_t> that g++ 12, inlining it with
// sanitizers on, wrongly reports as maybe used uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <boost/beast/http.hpp>

#include <cstdio>
#include <limits>

#include "pattern.h"

namespace hv::test {
namespace {
namespace http = boost::beast::http;
constexpr size_t kMaxHead = 1024 * 1024;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes percent escapes; a '%' without two hex digits after it stays as it is, and '+' is not
// turned into a blank. "a%20b%4" gives "a b%4".
std::string Decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits at '&' before decoding, so an escaped %26 stays inside its value. "/a%20b?x=1&&y" leaves
// the path encoded as "/a%20b" and gives the pairs x="1" and y=""; the empty piece between the two
// '&' is dropped.
void SplitTarget(RecordedRequest& r) {
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q == std::string::npos) return;
  std::string_view rest = std::string_view(r.target).substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    r.query.emplace_back(Decode(pair.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : Decode(pair.substr(eq + 1)));
  }
}

const char* Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 207: return "Multi-Status";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 423: return "Locked";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Borrows RecordedRequest's lookup, so that a scripted "content-length" in any letter case
// suppresses the automatic field.
bool HasField(const Response& r, std::string_view name) {
  RecordedRequest probe;
  probe.headers = r.headers;
  return probe.Header(name).has_value();
}
}  // namespace

ReadResult ReadRequest(Wire& wire, std::string& carry, size_t record_limit, bool digest, RecordedRequest& out,
                       std::string& error) {
  char block[64 * 1024];
  size_t end;
  // Searches carry before reading: a pipelined request may already be complete there, and then the
  // wire is not touched for its head.
  while ((end = carry.find("\r\n\r\n")) == std::string::npos) {
    if (carry.size() > kMaxHead) {
      error = "request head too large";
      return ReadResult::kBad;
    }
    size_t n = wire.ReadSome(block, sizeof block);
    if (n == 0) {
      if (carry.empty()) return ReadResult::kClosed;
      error = "connection closed inside a request head";
      return ReadResult::kBad;
    }
    carry.append(block, n);
  }
  const std::string head = carry.substr(0, end + 4);
  carry.erase(0, end + 4);

  // Request line, read leniently so that any verb passes: the version is
  // after the last blank, the target after the one before it, and the verb
  // is everything in front (trailing blanks included).
  const size_t line_end = head.find("\r\n");
  const std::string_view line = std::string_view(head).substr(0, line_end);
  const size_t v = line.rfind(' ');
  // The v == 0 test keeps v - 1 from wrapping round to npos, which would make rfind search the
  // whole line again.
  const size_t t = v == std::string_view::npos || v == 0 ? std::string_view::npos : line.rfind(' ', v - 1);
  if (t == std::string_view::npos) {
    error = "bad request line: " + std::string(line);
    return ReadResult::kBad;
  }
  out.verb = std::string(line.substr(0, t));
  out.target = std::string(line.substr(t + 1, v - t - 1));
  out.version = std::string(line.substr(v + 1));
  SplitTarget(out);
  std::string_view fields = std::string_view(head).substr(line_end + 2);
  while (!fields.empty()) {
    size_t e = fields.find("\r\n");
    if (e == std::string_view::npos) break;
    std::string_view f = fields.substr(0, e);
    fields = fields.substr(e + 2);
    if (f.empty()) break;
    size_t colon = f.find(':');
    if (colon == std::string_view::npos) {
      error = "bad header line: " + std::string(f);
      return ReadResult::kBad;
    }
    out.headers.push_back({std::string(Trim(f.substr(0, colon))), std::string(Trim(f.substr(colon + 1)))});
  }

  // The body, framed by Beast's parser from a head it can always read.
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxHead + 1024));
  // Beast limits request bodies to 1 MB by default; large uploads are fine here, since only
  // record_limit bytes of them are kept.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.eager(true);
  // The verb and target are replaced by "GET /", so Beast does not refuse unusual ones, while the
  // version and the fields that decide the framing are passed on unchanged.
  const std::string synthetic = "GET / " + out.version + head.substr(line_end);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(synthetic), ec);
  if (ec || !parser.is_header_done()) {
    error = "bad request head: " + ec.message();
    return ReadResult::kBad;
  }
  out.body_digest = BodyDigest({});
  while (!parser.is_done()) {
    if (carry.empty()) {
      size_t n = wire.ReadSome(block, sizeof block);
      if (n == 0) {
        error = "connection closed inside a request body";
        return ReadResult::kBad;
      }
      carry.append(block, n);
    }
    char piece[64 * 1024];
    parser.get().body().data = piece;
    parser.get().body().size = sizeof piece;
    size_t used = parser.put(boost::asio::buffer(carry), ec);
    // Both codes only mean that piece is full or that carry ends early; the loop goes round with a
    // fresh piece or more input.
    if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
    if (ec) {
      error = "bad request body: " + ec.message();
      return ReadResult::kBad;
    }
    carry.erase(0, used);
    const size_t got = sizeof piece - parser.get().body().size;
    const std::string_view data(piece, got);
    // Each piece continues from the digest so far, so the result does not depend on how the body
    // was split.
    if (digest) out.body_digest = BodyDigest(data, out.body_digest);
    out.body_length += got;
    // With a limit of 10 and two pieces of 8 bytes, body keeps 8 and then 2, while body_length
    // reaches 16.
    if (out.body.size() < record_limit) out.body.append(data.substr(0, record_limit - out.body.size()));
    // No progress means that carry holds an incomplete element, such as half a chunk-size line;
    // without this read the loop would offer the same bytes for ever.
    if (used == 0 && got == 0 && !parser.is_done()) {
      size_t n = wire.ReadSome(block, sizeof block);
      if (n == 0) {
        error = "connection closed inside a request body";
        return ReadResult::kBad;
      }
      carry.append(block, n);
    }
  }
  return ReadResult::kRequest;
}

bool WriteResponse(Wire& wire, const Response& r, const std::string& verb, const Waiter& wait) {
  if (r.delay.count() > 0 && !wait(r.delay)) return false;
  switch (r.fault) {
    case Fault::kReset:
      wire.Close(true);
      return false;
    case Fault::kSilence:
      wait(std::chrono::milliseconds::max());
      return false;
    case Fault::kCloseWithoutReply:
      wire.Close(false);
      return false;
    default:
      break;
  }

  const uint64_t length = r.generated ? r.generated : r.body.size();
  std::string head;
  if (r.raw_head) {
    head = *r.raw_head;
  } else {
    head = "HTTP/1.1 " + std::to_string(r.status) + " " + (r.reason.empty() ? Reason(r.status) : r.reason) + "\r\n";
    for (const HttpField& f : r.headers) head += f.name + ": " + f.value + "\r\n";
    const bool bodiless = r.status == 204 || r.status == 304 || r.status < 200;
    if (r.framing == Framing::kContentLength && !bodiless && !HasField(r, "Content-Length"))
      head += "Content-Length: " + std::to_string(length) + "\r\n";
    if (r.framing == Framing::kChunked) head += "Transfer-Encoding: chunked\r\n";
    if ((r.close || r.framing == Framing::kUntilClose) && !HasField(r, "Connection")) head += "Connection: close\r\n";
    head += "\r\n";
  }
  if (!wire.WriteAll(head.data(), head.size())) return false;

  const bool has_body = verb != "HEAD" && r.status != 204 && r.status != 304;
  const bool cut =
      r.fault == Fault::kResetAfter || r.fault == Fault::kTruncateAfter || r.fault == Fault::kStallAfter;
  // The automatic Content-Length still announces the full length: with 1000 bytes and fault_after
  // 100 the client is promised 1000 and gets 100. A fault_after beyond the length sends the whole
  // body, and the fault follows.
  const uint64_t to_send = !has_body ? 0 : cut ? std::min(length, r.fault_after) : length;
  const size_t block = r.framing == Framing::kChunked ? r.chunk_size : 65536;
  uint64_t sent = 0;
  while (sent < to_send) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block, to_send - sent));
    // PatternRun may return less than n, as its runs stop at 65521 bytes; hence sent and the
    // chunk-size line go by data.size(). Without chunking, 100000 generated bytes go out as 65521
    // and 34479.
    std::string_view data = r.generated ? PatternRun(sent, n) : std::string_view(r.body).substr(sent, n);
    if (r.framing == Framing::kChunked) {
      char size_line[32];
      int k = std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
      if (!wire.WriteAll(size_line, static_cast<size_t>(k))) return false;
    }
    if (!wire.WriteAll(data.data(), data.size())) return false;
    if (r.framing == Framing::kChunked && !wire.WriteAll("\r\n", 2)) return false;
    sent += data.size();
  }
  // Comes before the closing chunk, so a cut chunked body is visibly incomplete even when all its
  // data bytes were sent.
  if (cut) {
    if (r.fault == Fault::kStallAfter)
      wait(std::chrono::milliseconds::max());
    else
      wire.Close(r.fault == Fault::kResetAfter);
    return false;
  }
  if (has_body && r.framing == Framing::kChunked && !wire.WriteAll("0\r\n\r\n", 5)) return false;
  if (r.close || r.framing == Framing::kUntilClose) {
    wire.Close(false);
    return false;
  }
  return true;
}
}  // namespace hv::test
