/*
 * Builds scripted replies by chaining: the setters change the object and return it, and
 * WriteResponse later acts on the fields. A reply has one framing and one fault, so of several
 * such calls the last wins, whereas Header adds a field on each call and keeps duplicates.
 */
#include "hvtesting/scripted_server.h"

namespace hv::test {
Response Response::Status(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::Ok(std::string body, std::string content_type) {
  Response r;
  r.headers.push_back({"Content-Type", std::move(content_type)});
  r.body = std::move(body);
  return r;
}

Response& Response::Header(std::string name, std::string value) {
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

Response& Response::Body(std::string b) {
  body = std::move(b);
  // WriteResponse prefers a non-zero generated length over body, so an earlier one has to be
  // cleared.
  generated = 0;
  return *this;
}

Response& Response::Generated(uint64_t length) {
  generated = length;
  body.clear();
  return *this;
}

Response& Response::Chunked(size_t size) {
  framing = Framing::kChunked;
  // With a chunk size of 0 WriteResponse would never advance through the body, so 0 becomes 1.
  chunk_size = size ? size : 1;
  return *this;
}

Response& Response::UntilClose() {
  framing = Framing::kUntilClose;
  return *this;
}

Response& Response::Delay(std::chrono::milliseconds d) {
  delay = d;
  return *this;
}

Response& Response::Reset() {
  fault = Fault::kReset;
  return *this;
}

Response& Response::ResetAfter(uint64_t body_bytes) {
  fault = Fault::kResetAfter;
  fault_after = body_bytes;
  return *this;
}

Response& Response::TruncateAfter(uint64_t body_bytes) {
  fault = Fault::kTruncateAfter;
  fault_after = body_bytes;
  return *this;
}

Response& Response::StallAfter(uint64_t body_bytes) {
  fault = Fault::kStallAfter;
  fault_after = body_bytes;
  return *this;
}

Response& Response::Silence() {
  fault = Fault::kSilence;
  return *this;
}

Response& Response::CloseWithoutReply() {
  fault = Fault::kCloseWithoutReply;
  return *this;
}

Response& Response::CloseAfter() {
  close = true;
  return *this;
}

// Replaces the status line and all fields, so the text must bring its own closing blank line; the
// body still follows it.
Response& Response::RawHead(std::string head) {
  raw_head = std::move(head);
  return *this;
}
}  // namespace hv::test
