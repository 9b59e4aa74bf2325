#include "transfer_engine.h"

#include <mutex>
#include <new>

namespace hv::net {
namespace {
void GlobalInit() {
  static std::once_flag once;
  // Process-wide and never undone: curl_global_cleanup while another thread
  // may still use curl would be unsafe, and the process end frees it all.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}
}  // namespace

TransferEngine::TransferEngine() {
  GlobalInit();
  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
  if (!multi_ || !easy_) {
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    throw std::bad_alloc();
  }
  // One connection per session: the cache keeps only the latest one.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 1L);
}

TransferEngine::~TransferEngine() {
  curl_multi_cleanup(multi_);  // closes the kept connection
  curl_easy_cleanup(easy_);
}
}  // namespace hv::net
