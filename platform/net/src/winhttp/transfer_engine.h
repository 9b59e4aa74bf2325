// One curl multi handle with one easy handle in it: what a request drives
// on the calling thread.  The multi handle owns the connection cache, so an
// engine handed from one request to the next keeps its connection alive.
//
// Thread safety: used by one request at a time; Wake may be called from any
// thread.
#pragma once

#include <curl/curl.h>

#include <string>

namespace hv::net {
class TransferEngine {
 public:
  TransferEngine();  // throws std::bad_alloc when curl cannot set up
  ~TransferEngine();
  TransferEngine(const TransferEngine&) = delete;
  TransferEngine& operator=(const TransferEngine&) = delete;

  CURLM* multi() const { return multi_; }
  CURL* easy() const { return easy_; }

  // Interrupts a wait of the thread that drives this engine.
  void Wake() { curl_multi_wakeup(multi_); }

  // The settings every request of the engine shares were made for this
  // trust store (SSL_CERT_FILE and SSL_CERT_DIR); empty before the first
  // request.  Requests set only what differs between them, which saves a
  // curl_easy_reset and its re-initialisation per request.
  std::string& primed_for() { return primed_for_; }

 private:
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  std::string primed_for_;
};
}  // namespace hv::net
