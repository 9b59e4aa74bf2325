#include "transfer_engine.h"

#include <charconv>
#include <mutex>
#include <new>

#include "request_headers.h"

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
  share_ = curl_share_init();
  if (!multi_ || !easy_ || !share_ || curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK) {
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    if (share_) curl_share_cleanup(share_);
    throw std::bad_alloc();
  }
  // One connection per session: the cache keeps only the latest one.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 1L);
}

TransferEngine::~TransferEngine() {
  curl_multi_cleanup(multi_);  // closes the kept connection
  curl_easy_cleanup(easy_);
  curl_share_cleanup(share_);  // after the handle that used it
  curl_slist_free_all(headers_);
  curl_url_cleanup(parsed_url_);
}

namespace {
bool SameSetting(const std::optional<std::string>& kept, const char* now) {
  return kept ? now && *kept == now : !now;
}
}  // namespace

bool TransferEngine::PrimedFor(const char* ca_file, const char* ca_dir) const {
  return primed_ && SameSetting(ca_file_, ca_file) && SameSetting(ca_dir_, ca_dir);
}

bool TransferEngine::UseOwnNameCache() { return curl_easy_setopt(easy_, CURLOPT_SHARE, share_) == CURLE_OK; }

void TransferEngine::Prime(const char* ca_file, const char* ca_dir) {
  ca_file_ = ca_file ? std::optional<std::string>(ca_file) : std::nullopt;
  ca_dir_ = ca_dir ? std::optional<std::string>(ca_dir) : std::nullopt;
  primed_ = true;
  // curl_easy_reset dropped what the requests set.
  url_.clear();
  verb_set_ = false;
  posting_ = false;
  shape_ = {};
  kept_count_ = 0;
  owner_ = nullptr;
  curl_slist_free_all(headers_);
  headers_ = nullptr;
}

bool TransferEngine::SetUrl(bool secure, std::string_view host, unsigned port, std::string_view target) {
  std::string& url = next_url_;
  url.assign(secure ? "https://" : "http://");
  const bool literal = host.find(':') != std::string_view::npos;
  if (literal) url += '[';
  url += host;
  if (literal) url += ']';
  char digits[8];
  url += ':';
  url.append(digits, std::to_chars(digits, digits + sizeof digits, port).ptr);
  url += target;
  if (url == url_) return true;
  url_.clear();
  if (!parsed_url_ && !(parsed_url_ = curl_url())) return false;
  // The flags curl parses CURLOPT_URL with: the target stays as written.
  const CURLUcode parsed =
      curl_url_set(parsed_url_, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (parsed == CURLUE_OUT_OF_MEMORY) return false;
  if (parsed == CURLUE_OK) {
    // The text URL cleared: curl sends to the handle's URL either way, and
    // without an older text it also reports that one as the URL.
    if (curl_easy_setopt(easy_, CURLOPT_URL, static_cast<char*>(nullptr)) != CURLE_OK ||
        curl_easy_setopt(easy_, CURLOPT_CURLU, parsed_url_) != CURLE_OK)
      return false;
  } else if (curl_easy_setopt(easy_, CURLOPT_CURLU, static_cast<CURLU*>(nullptr)) != CURLE_OK ||
             curl_easy_setopt(easy_, CURLOPT_URL, url.c_str()) != CURLE_OK) {
    return false;
  }
  url_.swap(url);
  return true;
}

bool TransferEngine::SetVerb(const std::string& verb) {
  if (verb_set_ && verb_ == verb) return true;
  verb_set_ = false;
  verb_ = verb;
  if (curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, verb_.c_str()) != CURLE_OK) return false;
  verb_set_ = true;
  return true;
}

namespace {
// Names of request headers that curl looks for in the list to decide what
// it sends itself (its own Host, Accept, Content-Type, Content-Length,
// Expect, chunked encoding, a time condition, ...) or whether to send the
// line.  It also looks for Cookie and User-Agent, but only for its cookie
// engine, its CURLOPT_COOKIE and CURLOPT_USERAGENT and redirects it
// follows, none of which this layer uses.
bool CurlReadsHeader(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "Accept",          "Accept-Encoding",   "Authorization",       "Connection",          "Content-Length",
      "Content-Range",   "Content-Type",      "Expect",              "Host",                "HTTP2-Settings",
      "If-Modified-Since", "If-Unmodified-Since", "Last-Modified",   "Proxy-Authorization", "Proxy-Connection",
      "Range",           "Referer",           "TE",                  "Transfer-Encoding",   "Upgrade"};
  // The lengths of those names: a name of any other length (most) is none.
  static constexpr uint32_t kLengths = [] {
    uint32_t bits = 0;
    for (std::string_view known : kNames) bits |= uint32_t{1} << known.size();
    return bits;
  }();
  if (name.size() >= 32 || ((kLengths >> name.size()) & 1) == 0) return false;
  for (std::string_view known : kNames)
    if (name.size() == known.size() && SameHeaderName(name, known)) return true;
  return false;
}

// Whether `value` holds more than blanks.
bool HasText(std::string_view value) {
  for (char c : value)
    if (c != ' ' && c != '\t') return true;
  return false;
}
}  // namespace

void TransferEngine::StartHeaders() {
  next_ = headers_;
  tail_ = &headers_;
  line_.clear();
  line_joinable_ = false;
}

bool TransferEngine::AddHeader(std::string_view name, std::string_view separator, std::string_view value) {
  // A blank value stays alone as well: curl leaves out a line whose value is
  // blank, which it can only see at the start of an entry.
  const bool joinable = HasText(value) && !CurlReadsHeader(name);
  if (joinable && line_joinable_) {
    line_.append("\r\n");
  } else {
    if (!PutLine()) return false;
  }
  line_.append(name);
  line_.append(separator);
  line_.append(value);
  line_joinable_ = joinable;
  return true;
}

bool TransferEngine::PutLine() {
  if (line_.empty()) return true;
  line_joinable_ = false;
  if (next_ && line_ == next_->data) {
    line_.clear();
    tail_ = &next_->next;
    next_ = next_->next;
    return true;
  }
  // From here on the list is new: drop the rest of the last one.
  curl_slist_free_all(next_);
  next_ = nullptr;
  *tail_ = nullptr;
  curl_slist* node = curl_slist_append(nullptr, line_.c_str());
  line_.clear();
  if (!node) return false;
  *tail_ = node;
  tail_ = &node->next;
  return true;
}

bool TransferEngine::FinishHeaders() {
  if (!PutLine()) return false;
  curl_slist_free_all(next_);  // lines the last request had beyond these
  next_ = nullptr;
  *tail_ = nullptr;
  return curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_) == CURLE_OK;
}

bool TransferEngine::Unchanged(CURLoption option, curl_off_t value) {
  for (size_t i = 0; i < kept_count_; ++i) {
    if (kept_[i].option != option) continue;
    if (kept_[i].value == value) return true;
    kept_[i].value = value;
    return false;
  }
  if (kept_count_ < kKeptSlots) kept_[kept_count_++] = {option, value};
  return false;
}

void TransferEngine::SetLong(CURLoption option, long value) {
  if (!Unchanged(option, value)) curl_easy_setopt(easy_, option, value);
}

void TransferEngine::SetSize(CURLoption option, curl_off_t value) {
  if (!Unchanged(option, value)) curl_easy_setopt(easy_, option, value);
}

void TransferEngine::SetOwner(void* owner, char* error_buffer) {
  if (owner == owner_) return;
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy_, CURLOPT_READDATA, owner);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, owner);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, owner);
  owner_ = owner;
}

bool TransferEngine::SetPostBody(const char* data, size_t length) {
  const char* const before = post_body_.data();
  const size_t before_length = post_body_.size();
  try {
    post_body_.assign(data, length);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The last request posted a body of this length from the same buffer:
  // curl already points at the new bytes, and nothing changed the method
  // since (every other body road clears posting_).
  if (posting_ && post_body_.data() == before && length == before_length) return true;
  // UPLOAD off first (it makes the method GET), then the body (POST); the
  // request's verb replaces the method name.
  curl_easy_setopt(easy_, CURLOPT_UPLOAD, 0L);
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, post_body_.data());
  posting_ = true;
  return true;
}

void TransferEngine::ClearPostBody() {
  if (!posting_) return;
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{-1});
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
  posting_ = false;
}
}  // namespace hv::net
