// A WinHTTP request handle: one HTTP exchange driven through libcurl's multi
// interface on the calling thread.
//
// The request body is fed to curl from the caller's buffers while the
// caller waits in WinHttpSendRequest/WinHttpWriteData (nothing is copied
// beyond curl's own send buffer); a body below kWholeBodyLimit handed over
// whole in WinHttpSendRequest is copied once and leaves in one write with
// the head instead.  The reply body flows through a bounded
// buffer: when it holds kHighWater bytes the transfer is paused until the
// caller has read them, so a body of any size needs a few hundred KiB.
//
// Time-outs: curl enforces resolve+connect (its connect time-out); this
// class enforces the send and receive time-outs as the longest wait without
// progress inside one call.
//
// Thread safety: the public calls serialise on a call lock (one thread
// drives a request at a time); Cancel may be called from any thread.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connection.h"
#include "internet_object.h"
#include "peer_certificate.h"
#include "reply_head.h"
#include "request_headers.h"
#include "transfer_engine.h"

namespace hv::net {
class Request : public InternetObject {
 public:
  // `verb` and `target` are the bytes of the request line.
  Request(std::shared_ptr<Connection> connection, std::string verb, std::string target, bool secure, bool http10);
  ~Request() override;

  BOOL AddHeaders(std::wstring_view lines, DWORD modifiers);
  BOOL Send(std::wstring_view extra_headers, const void* optional, DWORD optional_length, DWORD total_length,
            DWORD_PTR context);
  BOOL Write(const void* data, DWORD length, DWORD* written);
  BOOL Receive();
  BOOL QueryHeaders(DWORD level, LPCWSTR name, void* buffer, DWORD* length, DWORD* index);
  BOOL QueryAvailable(DWORD* available);
  BOOL Read(void* buffer, DWORD length, DWORD* read);
  BOOL QueryCertificate(void* buffer, DWORD* length);
  BOOL DisableFeatures(DWORD features);

  void OnClose() override;

  // Reply bytes buffered before the transfer is paused.
  static constexpr size_t kHighWater = 256 * 1024;
  // Bodies below this size given whole to WinHttpSendRequest go out with
  // the head (the size up to which curl puts a POST body into the head's
  // buffer).
  static constexpr uint64_t kWholeBodyLimit = 64 * 1024;

 private:
  enum class State { kOpen, kSending, kSent, kReceived, kFailed };
  enum class Goal { kSent, kHead, kData, kWritten };

  static size_t OnRead(char* to, size_t size, size_t count, void* self);
  static size_t OnWrite(char* from, size_t size, size_t count, void* self);
  static size_t OnHeader(char* from, size_t size, size_t count, void* self);

  DWORD Start(const std::vector<RequestHeaders::Header>& extra, const void* optional, DWORD optional_length);
  DWORD Configure(TransferEngine& engine, const std::vector<RequestHeaders::Header>& extra, const void* optional,
                  DWORD optional_length);
  DWORD SetHeaderLines(TransferEngine& engine, const std::vector<RequestHeaders::Header>& extra);
  DWORD Pump(Goal goal);
  bool Reached(Goal goal) const;
  DWORD Finished(Goal goal) const;
  bool HeadSent() const;
  void Detach(bool premature);
  // Lets curl finish a transfer whose whole declared body the caller has
  // read, so that its connection is kept for the next request.
  void FinishReadTransfer();
  // One curl perform; notes the transfer's end and result.  False when
  // curl fails.
  bool Perform();
  void ResetExchange();
  DWORD Failed(DWORD error);
  DWORD MapResult() const;
  void Notify(DWORD status, void* info, DWORD info_length);
  size_t Buffered() const { return rx_.size() - rx_offset_; }
  void ResumeReceiving();

  const std::shared_ptr<Connection> connection_;
  const std::string verb_;
  const std::string target_;
  const bool secure_;
  const bool http10_;

  std::mutex call_mutex_;  // one call at a time
  RequestHeaders headers_;
  // This request among all requests of the process, and a count of the
  // changes to its header lines: what a transfer engine remembers to tell
  // whether its options still fit this request.
  const uint64_t serial_;
  uint64_t headers_generation_ = 0;
  DWORD disabled_ = 0;
  std::atomic<DWORD_PTR> context_{0};  // read by OnClose on any thread
  State state_ = State::kOpen;
  DWORD failure_ = 0;

  std::unique_ptr<TransferEngine> engine_;
  bool attached_ = false;  // the easy handle is in the multi handle
  char error_text_[CURL_ERROR_SIZE] = {};

  // Request body.
  uint64_t declared_ = 0;
  uint64_t written_ = 0;
  bool has_body_ = false;
  bool whole_body_ = false;  // sent with the head from the engine's copy
  const char* pending_ = nullptr;
  size_t pending_length_ = 0;
  bool send_paused_ = false;

  // Reply.
  ReplyHead head_;
  size_t length_lines_ = 0;  // Content-Length lines in the head so far
  bool head_done_ = false;
  std::vector<char> rx_;
  size_t rx_offset_ = 0;
  bool recv_paused_ = false;
  char* direct_ = nullptr;  // the caller's buffer while Read waits
  size_t direct_capacity_ = 0;
  size_t direct_length_ = 0;
  uint64_t received_ = 0;
  uint64_t body_received_ = 0;  // body bytes curl delivered
  bool done_ = false;
  bool performed_ = false;  // curl_multi_perform ran for this transfer
  bool request_sent_ = false;  // the transfer ended after the request had gone out
  // The last call into curl was a perform after which it waits for its
  // sockets: the next wait need not start with another perform.
  bool settled_ = false;
  CURLcode result_ = CURLE_OK;
  DWORD abort_error_ = 0;  // set by a callback that stops the transfer
  std::optional<PeerCertificate> certificate_;

  std::atomic<bool> cancelled_{false};
  std::mutex wake_mutex_;  // guards engine_ against Cancel's Wake
};
}  // namespace hv::net
