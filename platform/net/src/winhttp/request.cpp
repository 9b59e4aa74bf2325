#include "request.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "../ansi_text.h"
#include "../last_error.h"

namespace hv::net {
namespace {
// A reply head larger than this is not a head this layer's callers could
// use; it is refused as an invalid reply instead of growing without bound.
constexpr size_t kMaxHeadBytes = 256 * 1024;
// Size of curl's receive buffer: large enough for loopback throughput.
constexpr long kReceiveBufferBytes = 64 * 1024;

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

uint64_t NextSerial() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Whether a reply header line names `name` (ASCII case ignored).
bool NamesHeader(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || !SameHeaderName(line.substr(0, name.size()), name)) return false;
  std::string_view rest = line.substr(name.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  return !rest.empty() && rest.front() == ':';
}
}  // namespace

Request::Request(std::shared_ptr<Connection> connection, std::string verb, std::string target, bool secure,
                 bool http10)
    : InternetObject(HandleKind::kRequest),
      connection_(std::move(connection)),
      verb_(std::move(verb)),
      target_(std::move(target)),
      secure_(secure),
      http10_(http10),
      serial_(NextSerial()) {
  set_timeouts(connection_->session()->timeouts());
  StatusCallback cb = connection_->callback();
  if (!cb.function) cb = connection_->session()->callback();
  SetCallback(cb);
}

Request::~Request() {
  FinishReadTransfer();
  Detach(true);
}

void Request::OnClose() {
  const DWORD_PTR context = context_.load();
  StatusCallback cb = callback();
  if (cb.function && (cb.flags & WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING)) {
    HINTERNET h = handle();
    cb.function(h, context, WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, &h, sizeof h);
  }
  cancelled_.store(true);
  std::lock_guard lock(wake_mutex_);
  if (engine_) engine_->Wake();
}

void Request::Notify(DWORD status, void* info, DWORD info_length) {
  if (!NotifiesAny(status)) return;
  StatusCallback cb = callback();
  if (cb.function && (cb.flags & status)) cb.function(handle(), context_.load(), status, info, info_length);
}

BOOL Request::AddHeaders(std::wstring_view lines, DWORD modifiers) {
  std::lock_guard call(call_mutex_);
  if (state_ != State::kOpen) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  DWORD error = headers_.Apply(lines, modifiers);
  ++headers_generation_;  // also after a failure: Apply checks first, but counting costs nothing
  return error ? Fail(error) : TRUE;
}

BOOL Request::DisableFeatures(DWORD features) {
  std::lock_guard call(call_mutex_);
  if (features & ~(WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION |
                   WINHTTP_DISABLE_KEEP_ALIVE))
    return Fail(ERROR_INVALID_PARAMETER);
  disabled_ |= features;
  return TRUE;
}

// ---- sending --------------------------------------------------------------

BOOL Request::Send(std::wstring_view extra_headers, const void* optional, DWORD optional_length, DWORD total_length,
                   DWORD_PTR context) {
  std::lock_guard call(call_mutex_);
  if (cancelled_.load()) return Fail(ERROR_WINHTTP_OPERATION_CANCELLED);
  if (optional_length && !optional) return Fail(ERROR_INVALID_PARAMETER);
  // The extra lines are added for this sending only: the request's own
  // lines stay as they are for a later WinHttpSendRequest.
  std::vector<RequestHeaders::Header> extra;
  if (!extra_headers.empty()) {
    if (DWORD error = RequestHeaders::Parse(extra_headers, extra)) return Fail(error);
  }
  DWORD error = 0;
  std::optional<uint64_t> declared = DeclaredLength(headers_.headers(), error);
  if (!error) {
    std::optional<uint64_t> more = DeclaredLength(extra, error);
    if (!error && more) {
      if (declared && *declared != *more) error = ERROR_WINHTTP_INVALID_HEADER;
      declared = more;
    }
  }
  if (error) return Fail(error);
  const uint64_t length = declared ? *declared : std::max<uint64_t>(total_length, optional_length);
  if (optional_length > length) return Fail(ERROR_INVALID_PARAMETER);

  ResetExchange();
  context_ = context;
  declared_ = length;
  has_body_ = declared.has_value() || length > 0;

  DWORD sent = 0;
  Notify(WINHTTP_CALLBACK_STATUS_SENDING_REQUEST, nullptr, 0);
  if (DWORD e = Start(extra, optional, optional_length)) return Fail(Failed(e));
  state_ = written_ < declared_ ? State::kSending : State::kSent;
  sent = static_cast<DWORD>(std::min<uint64_t>(written_, UINT32_MAX));
  Notify(WINHTTP_CALLBACK_STATUS_REQUEST_SENT, &sent, sizeof sent);
  return TRUE;
}

DWORD Request::Start(const std::vector<RequestHeaders::Header>& extra, const void* optional, DWORD optional_length) {
  std::unique_ptr<TransferEngine> engine;
  try {
    engine = connection_->session()->TakeEngine();
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  {
    std::lock_guard lock(wake_mutex_);
    engine_ = std::move(engine);
  }
  if (DWORD e = Configure(*engine_, extra, optional, optional_length)) return e;
  if (whole_body_) {
    written_ = declared_;  // curl has its own copy
  } else {
    pending_ = static_cast<const char*>(optional);
    pending_length_ = optional_length;
  }
  if (curl_multi_add_handle(engine_->multi(), engine_->easy()) != CURLM_OK) return ERROR_WINHTTP_INTERNAL_ERROR;
  attached_ = true;
  DWORD e = Pump(Goal::kSent);
  pending_ = nullptr;
  return e;
}

DWORD Request::Configure(TransferEngine& engine, const std::vector<RequestHeaders::Header>& extra,
                         const void* optional, DWORD optional_length) {
  CURL* e = engine.easy();
  const Connection& c = *connection_;
  // The trusted roots are OpenSSL's default store, as OpenSSL itself reads
  // it: the variables SSL_CERT_FILE and SSL_CERT_DIR replace the bundle.
  // Only a secure request reads them; a plain one takes the engine as it
  // was set up last.
  const char* ca_file = nullptr;
  const char* ca_dir = nullptr;
  bool prime = !engine.primed();
  if (secure_ || prime) {
    ca_file = std::getenv("SSL_CERT_FILE");
    ca_dir = std::getenv("SSL_CERT_DIR");
    prime = prime || !engine.PrimedFor(ca_file, ca_dir);
  }
  if (prime) {
    curl_easy_reset(e);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);  // the target goes out as the caller wrote it
    curl_easy_setopt(e, CURLOPT_PROXY, "");       // no proxy, also none from the environment
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");     // so no_proxy is not looked up every transfer
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Request::OnRead);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Request::OnWrite);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Request::OnHeader);
    if (!engine.UseOwnNameCache()) return ERROR_NOT_ENOUGH_MEMORY;
    if ((ca_file && curl_easy_setopt(e, CURLOPT_CAINFO, ca_file) != CURLE_OK) ||
        (ca_dir && curl_easy_setopt(e, CURLOPT_CAPATH, ca_dir) != CURLE_OK))
      return ERROR_NOT_ENOUGH_MEMORY;
    engine.Prime(ca_file, ca_dir);
  }

  const Timeouts t = timeouts();
  long connect_ms = 0x7FFFFFFF;  // curl's "none" would be its 300 s default
  if (t.connect > 0) connect_ms = t.connect + (t.resolve > 0 ? t.resolve : 0);

  // A small body the caller handed over whole goes out in the same write as
  // the head (curl copies a POST body below 64 KiB into the head's buffer);
  // any other body is fed through the read callback as the caller writes it.
  const bool head = verb_ == "HEAD";
  whole_body_ = has_body_ && !head && declared_ > 0 && declared_ == optional_length && declared_ < kWholeBodyLimit;
  // Method: UPLOAD, POSTFIELDS and NOBODY each change it, the custom verb
  // comes last.
  if (whole_body_) {
    if (!engine.SetPostBody(static_cast<const char*>(optional), optional_length)) return ERROR_NOT_ENOUGH_MEMORY;
  } else {
    engine.ClearPostBody();
    curl_easy_setopt(e, CURLOPT_UPLOAD, has_body_ ? 1L : 0L);
  }
  curl_easy_setopt(e, CURLOPT_NOBODY, head ? 1L : 0L);

  // URL, verb and header lines: this request sent again on the engine that
  // sent it last, with the same lines and kind of body, finds them set.
  const TransferEngine::Shape shape{extra.empty() ? serial_ : 0, headers_generation_, whole_body_,
                                    has_body_ && !whole_body_};
  if (!engine.Holds(shape)) {
    engine.Forget();
    const unsigned port = c.port() ? c.port() : (secure_ ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
    if (!engine.SetUrl(secure_, c.host(), port, target_) || !engine.SetVerb(verb_)) return ERROR_NOT_ENOUGH_MEMORY;
    if (DWORD error = SetHeaderLines(engine, extra)) return error;
    engine.Keep(shape);
  }

  engine.SetSize(CURLOPT_INFILESIZE_LARGE,
                 has_body_ && !whole_body_ ? static_cast<curl_off_t>(declared_) : curl_off_t{-1});
  engine.SetLong(CURLOPT_HTTP_VERSION, http10_ ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
  engine.SetLong(CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  engine.SetLong(CURLOPT_FORBID_REUSE, (disabled_ & WINHTTP_DISABLE_KEEP_ALIVE) ? 1L : 0L);
  engine.SetOwner(this, error_text_);
  return 0;
}

DWORD Request::SetHeaderLines(TransferEngine& engine, const std::vector<RequestHeaders::Header>& extra) {
  // The header list curl sends: the session's user agent first (a line of
  // the caller's replaces it), none of curl's own extras (Accept, Expect, a
  // form Content-Type for a POST body), the caller's lines in order,
  // Content-Length left to curl (it writes the declared length once).  The
  // agent travels as a line of the list rather than as curl's option,
  // which curl would format into a new line for every transfer.
  const std::vector<RequestHeaders::Header>* const sources[] = {&headers_.headers(), &extra};
  bool has_accept = false, has_type = false, has_agent = false, has_host = false;
  for (const std::vector<RequestHeaders::Header>* lines : sources) {
    for (const RequestHeaders::Header& h : *lines) {
      has_accept = has_accept || SameHeaderName(h.first, "Accept");
      has_type = has_type || SameHeaderName(h.first, "Content-Type");
      has_agent = has_agent || SameHeaderName(h.first, "User-Agent");
      has_host = has_host || SameHeaderName(h.first, "Host");
    }
  }
  engine.StartHeaders();
  const std::string& agent = connection_->session()->user_agent();
  if (!has_agent && !agent.empty() && !engine.AddHeader("User-Agent", ": ", agent)) return ERROR_NOT_ENOUGH_MEMORY;
  // Host lines go last in the list: curl writes the Host line itself right
  // after the request line, wherever it stands in the list, and the lines
  // around it then reach curl as one entry (see TransferEngine::AddHeader).
  for (const bool host : {false, true}) {
    if (host && !has_host) break;
    for (const std::vector<RequestHeaders::Header>* lines : sources) {
      for (const RequestHeaders::Header& h : *lines) {
        if (SameHeaderName(h.first, "Host") != host || SameHeaderName(h.first, "Content-Length")) continue;
        // curl reads "Name:" as "drop this header"; "Name;" sends it empty.
        if (!engine.AddHeader(h.first, h.second.empty() ? ";" : ": ", h.second)) return ERROR_NOT_ENOUGH_MEMORY;
      }
    }
  }
  // curl asks for 100-continue only for a body it reads through the
  // callback; a line fewer is less for curl to scan on every transfer.
  const bool streamed = has_body_ && !whole_body_;
  if ((!has_accept && !engine.AddHeader("Accept", ":", {})) || (streamed && !engine.AddHeader("Expect", ":", {})) ||
      (whole_body_ && !has_type && !engine.AddHeader("Content-Type", ":", {})) || !engine.FinishHeaders())
    return ERROR_NOT_ENOUGH_MEMORY;
  return 0;
}

BOOL Request::Write(const void* data, DWORD length, DWORD* written) {
  if (!written) return Fail(ERROR_INVALID_PARAMETER);
  *written = 0;
  std::lock_guard call(call_mutex_);
  if (state_ == State::kFailed) return Fail(failure_);
  if (state_ != State::kSending) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  if (length == 0) return TRUE;
  if (!data || length > declared_ - written_) return Fail(ERROR_INVALID_PARAMETER);
  const uint64_t before = written_;
  pending_ = static_cast<const char*>(data);
  pending_length_ = length;
  if (send_paused_ && attached_) {
    send_paused_ = false;
    settled_ = false;
    curl_easy_pause(engine_->easy(), recv_paused_ ? CURLPAUSE_RECV : CURLPAUSE_CONT);
  }
  DWORD e = Pump(Goal::kWritten);
  pending_ = nullptr;
  pending_length_ = 0;
  if (e) return Fail(Failed(e));
  *written = static_cast<DWORD>(written_ - before);
  if (written_ == declared_) state_ = State::kSent;
  return TRUE;
}

// ---- receiving ------------------------------------------------------------

BOOL Request::Receive() {
  std::lock_guard call(call_mutex_);
  if (state_ == State::kFailed) return Fail(failure_);
  if (state_ == State::kReceived) return TRUE;
  if (state_ != State::kSent) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  Notify(WINHTTP_CALLBACK_STATUS_RECEIVING_RESPONSE, nullptr, 0);
  if (DWORD e = Pump(Goal::kHead)) return Fail(Failed(e));
  state_ = State::kReceived;
  DWORD size = static_cast<DWORD>(head_.bytes());
  Notify(WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED, &size, sizeof size);
  return TRUE;
}

void Request::ResumeReceiving() {
  if (recv_paused_ && attached_) {
    recv_paused_ = false;
    settled_ = false;
    // May hand the data curl held back to OnWrite right here.
    curl_easy_pause(engine_->easy(), send_paused_ ? CURLPAUSE_SEND : CURLPAUSE_CONT);
  }
}

BOOL Request::QueryAvailable(DWORD* available) {
  if (!available) return Fail(ERROR_INVALID_PARAMETER);
  *available = 0;
  std::lock_guard call(call_mutex_);
  if (state_ == State::kFailed) return Fail(failure_);
  if (state_ != State::kReceived) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  if (Buffered() == 0) {
    ResumeReceiving();
    if (DWORD e = Pump(Goal::kData)) return Fail(Failed(e));
  }
  *available = static_cast<DWORD>(std::min<size_t>(Buffered(), UINT32_MAX));
  return TRUE;
}

BOOL Request::Read(void* buffer, DWORD length, DWORD* read) {
  if (!read) return Fail(ERROR_INVALID_PARAMETER);
  *read = 0;
  std::lock_guard call(call_mutex_);
  if (state_ == State::kFailed) return Fail(failure_);
  if (state_ != State::kReceived) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  if (length == 0) return TRUE;
  if (!buffer) return Fail(ERROR_INVALID_PARAMETER);
  if (Buffered() == 0) {
    // Nothing buffered: let curl write straight into the caller's buffer.
    direct_ = static_cast<char*>(buffer);
    direct_capacity_ = length;
    direct_length_ = 0;
    ResumeReceiving();
    DWORD e = Pump(Goal::kData);
    const size_t got = direct_length_;
    direct_ = nullptr;
    direct_capacity_ = direct_length_ = 0;
    if (got > 0) {
      *read = static_cast<DWORD>(got);
      return TRUE;
    }
    if (e) return Fail(Failed(e));
  }
  const size_t n = std::min<size_t>(length, Buffered());
  if (n == 0) return TRUE;  // the body has ended (*read stays 0)
  std::memcpy(buffer, rx_.data() + rx_offset_, n);
  rx_offset_ += n;
  if (rx_offset_ == rx_.size()) {
    rx_.clear();
    rx_offset_ = 0;
  }
  *read = static_cast<DWORD>(n);
  return TRUE;
}

// ---- the transfer loop ----------------------------------------------------

bool Request::HeadSent() const {
  // curl counts the request head's bytes once it has sent them; the count
  // restarts at 0 in the first perform of a transfer (before it, it still
  // holds the last transfer's).
  long bytes = 0;
  return attached_ && performed_ && curl_easy_getinfo(engine_->easy(), CURLINFO_REQUEST_SIZE, &bytes) == CURLE_OK && bytes > 0;
}

bool Request::Reached(Goal goal) const {
  switch (goal) {
    case Goal::kSent:
      return head_done_ || (pending_length_ == 0 && (request_sent_ || HeadSent()));
    case Goal::kWritten:
      return pending_length_ == 0;
    case Goal::kHead:
      return head_done_;
    case Goal::kData:
      return Buffered() > 0 || direct_length_ > 0;
  }
  return false;
}

DWORD Request::Finished(Goal goal) const {
  if (DWORD e = MapResult()) return e;
  switch (goal) {
    case Goal::kHead:
      return head_done_ ? 0 : ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    case Goal::kWritten:
      // The server ended the exchange before taking the whole body.
      return pending_length_ == 0 ? 0 : ERROR_WINHTTP_CONNECTION_ERROR;
    default:
      return 0;
  }
}

DWORD Request::Pump(Goal goal) {
  using Clock = std::chrono::steady_clock;
  const Timeouts t = timeouts();
  Clock::time_point last = Clock::now();
  uint64_t seen = written_ + received_;
  for (;;) {
    if (Reached(goal)) return 0;
    if (done_) return Finished(goal);
    if (cancelled_.load()) {
      Detach(true);
      return ERROR_WINHTTP_OPERATION_CANCELLED;
    }
    // Right after a perform that left curl waiting for its sockets (the
    // last call ended there), another perform would find nothing to do:
    // the wait comes first.
    if (!settled_) {
      if (!Perform()) {
        Detach(true);
        return ERROR_WINHTTP_INTERNAL_ERROR;
      }
      performed_ = true;
      if (done_) {
        // A transfer that ended after the whole request went out (the
        // server reset or closed without a reply) is the reply's fault: it
        // shows when the reply is asked for, not at the send.
        request_sent_ = HeadSent();
        Detach(false);
        continue;
      }
      settled_ = true;
      if (Reached(goal)) return 0;
    }

    // The time-out of this wait: receiving waits for reply bytes, sending
    // for the server to take request bytes (connecting is curl's).
    int limit = 0;
    if (goal == Goal::kHead || goal == Goal::kData)
      limit = t.receive;
    else if (goal == Goal::kWritten || HeadSent())
      limit = t.send;
    const Clock::time_point now = Clock::now();
    if (written_ + received_ != seen) {
      seen = written_ + received_;
      last = now;
    }
    int wait_ms = 1000;
    if (limit > 0) {
      const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
      if (idle >= limit) {
        Detach(true);
        return ERROR_WINHTTP_TIMEOUT;
      }
      wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, limit - idle));
    }
    curl_multi_poll(engine_->multi(), nullptr, 0, wait_ms, nullptr);
    settled_ = false;
  }
}

void Request::Detach(bool premature) {
  std::unique_ptr<TransferEngine> engine;
  {
    std::lock_guard lock(wake_mutex_);
    engine = std::move(engine_);
  }
  if (!engine) return;
  if (attached_) {
    // Removing an unfinished transfer makes curl close its connection, so a
    // half-read reply never reaches the next request.
    curl_multi_remove_handle(engine->multi(), engine->easy());
    attached_ = false;
  }
  if (premature) done_ = true;
  send_paused_ = recv_paused_ = settled_ = false;
  connection_->session()->ReturnEngine(std::move(engine));
}

void Request::FinishReadTransfer() {
  if (!attached_ || done_ || !head_done_ || Buffered() != 0 || recv_paused_) return;
  curl_off_t declared = -1;
  if (curl_easy_getinfo(engine_->easy(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) != CURLE_OK || declared < 0 ||
      body_received_ != static_cast<uint64_t>(declared))
    return;
  // Every byte is in: curl only has to see that the transfer is complete
  // (bytes it handed over while unpausing end it at its next perform).
  for (int round = 0; round < 20 && !done_; ++round) {
    if (!Perform()) return;
    if (!done_) curl_multi_poll(engine_->multi(), nullptr, 0, 5, nullptr);
  }
  if (done_) Detach(false);
}

bool Request::Perform() {
  int running = 0;
  if (curl_multi_perform(engine_->multi(), &running) != CURLM_OK) return false;
  int queued = 0;
  while (CURLMsg* m = curl_multi_info_read(engine_->multi(), &queued)) {
    if (m->msg == CURLMSG_DONE && m->easy_handle == engine_->easy()) {
      done_ = true;
      result_ = m->data.result;
    }
  }
  return true;
}

void Request::ResetExchange() {
  FinishReadTransfer();
  Detach(true);
  state_ = State::kOpen;
  failure_ = 0;
  declared_ = written_ = 0;
  pending_ = nullptr;
  pending_length_ = 0;
  head_.Clear();
  length_lines_ = 0;
  head_done_ = false;
  rx_.clear();
  rx_offset_ = 0;
  received_ = 0;
  body_received_ = 0;
  done_ = false;
  performed_ = false;
  request_sent_ = false;
  result_ = CURLE_OK;
  abort_error_ = 0;
  certificate_.reset();
}

DWORD Request::Failed(DWORD error) {
  Detach(true);
  state_ = State::kFailed;
  failure_ = error;
  return error;
}

DWORD Request::MapResult() const {
  if (abort_error_) return abort_error_;
  switch (result_) {
    case CURLE_OK:
      return 0;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
      return ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
      return ERROR_WINHTTP_TIMEOUT;
    case CURLE_URL_MALFORMAT:
      return ERROR_WINHTTP_INVALID_URL;
    case CURLE_UNSUPPORTED_PROTOCOL:  // an HTTP/0.9 or otherwise unknown reply
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
    case CURLE_BAD_CONTENT_ENCODING:
      return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_OUT_OF_MEMORY:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:  // resets, bodies cut short, failed sends
      return ERROR_WINHTTP_CONNECTION_ERROR;
  }
}

// ---- curl callbacks -------------------------------------------------------

size_t Request::OnRead(char* to, size_t size, size_t count, void* self) {
  auto* r = static_cast<Request*>(self);
  if (r->pending_length_ == 0) {
    if (r->written_ >= r->declared_) return 0;
    r->send_paused_ = true;
    return CURL_READFUNC_PAUSE;
  }
  const size_t n = std::min(size * count, r->pending_length_);
  std::memcpy(to, r->pending_, n);
  r->pending_ += n;
  r->pending_length_ -= n;
  r->written_ += n;
  return n;
}

size_t Request::OnWrite(char* from, size_t size, size_t count, void* self) {
  auto* r = static_cast<Request*>(self);
  const size_t n = size * count;
  if (r->abort_error_) return 0;
  size_t taken = 0;
  if (r->direct_ && r->direct_length_ == r->direct_capacity_) {
    // The waiting Read has what it asked for: hold the transfer here rather
    // than copy more into the buffer (curl keeps this block for later).
    r->recv_paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (r->direct_ && r->Buffered() == 0) {
    taken = std::min(n, r->direct_capacity_ - r->direct_length_);
    std::memcpy(r->direct_ + r->direct_length_, from, taken);
    r->direct_length_ += taken;
  } else if (r->Buffered() >= kHighWater) {
    r->recv_paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  try {
    r->rx_.insert(r->rx_.end(), from + taken, from + n);
  } catch (const std::bad_alloc&) {
    r->abort_error_ = ERROR_NOT_ENOUGH_MEMORY;
    return 0;
  }
  r->received_ += n;
  r->body_received_ += n;
  return n;
}

size_t Request::OnHeader(char* from, size_t size, size_t count, void* self) {
  auto* r = static_cast<Request*>(self);
  const size_t n = size * count;
  if (r->head_done_) return n;  // trailers of a chunked body
  r->received_ += n;
  if (r->head_.bytes() + n > kMaxHeadBytes) {
    r->abort_error_ = ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    return 0;
  }
  std::string_view line(from, n);
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  try {
    if (!r->head_.started()) {
      if (!StartsWith(line, "HTTP/")) return n;
      r->head_.Start(line);
      r->length_lines_ = 0;
      if (r->secure_ && !r->certificate_) r->certificate_ = PeerCertificate::Capture(r->engine_->easy());
    } else if (line.empty()) {
      if (r->head_.status() >= 200) {
        // Two lengths that disagree leave the body's end to a guess (and
        // are how replies get smuggled past a proxy): the reply is refused.
        // A head with one length line (nearly all) needs no comparing.
        std::optional<std::string> first;
        if (r->length_lines_ > 1) first = r->head_.Find("Content-Length", 0);
        for (size_t i = 1; first; ++i) {
          std::optional<std::string> other = r->head_.Find("Content-Length", i);
          if (!other) break;
          if (*other != *first) {
            r->abort_error_ = ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
            return 0;
          }
        }
        r->head_done_ = true;
      } else
        r->head_.Clear();  // an interim 1xx reply; the real one follows
    } else {
      r->head_.Add(line);
      if (NamesHeader(line, "Content-Length")) ++r->length_lines_;
    }
  } catch (const std::bad_alloc&) {
    r->abort_error_ = ERROR_NOT_ENOUGH_MEMORY;
    return 0;
  }
  return n;
}

// ---- queries --------------------------------------------------------------

BOOL Request::QueryHeaders(DWORD level, LPCWSTR name, void* buffer, DWORD* length, DWORD* index) {
  if (!length) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard call(call_mutex_);
  if (state_ != State::kReceived) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  const DWORD modifiers = level & 0xFFFF0000u;
  const DWORD info = level & 0xFFFFu;
  if (modifiers & ~(WINHTTP_QUERY_FLAG_NUMBER | WINHTTP_QUERY_FLAG_NUMBER64) ||
      (modifiers & WINHTTP_QUERY_FLAG_NUMBER && modifiers & WINHTTP_QUERY_FLAG_NUMBER64))
    return Fail(ERROR_WINHTTP_INVALID_QUERY_REQUEST);

  const size_t occurrence = index ? *index : 0;
  bool by_name = false;
  std::string value;
  const char* header = nullptr;
  switch (info) {
    case WINHTTP_QUERY_RAW_HEADERS: {
      // Written straight into the caller's buffer: each line and its NUL,
      // then the NUL that ends the text.
      const size_t chars = head_.bytes() + head_.line_count();
      const size_t need = (chars + 1) * sizeof(wchar_t);
      if (modifiers) return Fail(ERROR_INVALID_DATA);
      if (need > UINT32_MAX) return Fail(ERROR_NOT_ENOUGH_MEMORY);
      if (!buffer || *length < need) {
        *length = static_cast<DWORD>(need);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
      }
      wchar_t* out = static_cast<wchar_t*>(buffer);
      for (size_t i = 0; i < head_.line_count(); ++i) {
        out = WidenAnsiInto(head_.line(i), out);
        *out++ = L'\0';
      }
      *out = L'\0';
      *length = static_cast<DWORD>(chars * sizeof(wchar_t));
      return TRUE;
    }
    case WINHTTP_QUERY_RAW_HEADERS_CRLF:
      value.reserve(head_.bytes() + 2 * head_.line_count() + 2);
      for (size_t i = 0; i < head_.line_count(); ++i) {
        value += head_.line(i);
        value += "\r\n";
      }
      value += "\r\n";
      break;
    case WINHTTP_QUERY_STATUS_CODE:
      value = std::to_string(head_.status());
      break;
    case WINHTTP_QUERY_STATUS_TEXT:
      value = head_.reason();
      break;
    case WINHTTP_QUERY_VERSION:
      value = head_.version();
      break;
    case WINHTTP_QUERY_CUSTOM:
      by_name = true;
      break;
    case WINHTTP_QUERY_CONTENT_TYPE: header = "Content-Type"; break;
    case WINHTTP_QUERY_CONTENT_LENGTH: header = "Content-Length"; break;
    case WINHTTP_QUERY_CONNECTION: header = "Connection"; break;
    case WINHTTP_QUERY_LOCATION: header = "Location"; break;
    case WINHTTP_QUERY_SERVER: header = "Server"; break;
    case WINHTTP_QUERY_WWW_AUTHENTICATE: header = "WWW-Authenticate"; break;
    case WINHTTP_QUERY_SET_COOKIE: header = "Set-Cookie"; break;
    case WINHTTP_QUERY_TRANSFER_ENCODING: header = "Transfer-Encoding"; break;
    default:
      return Fail(ERROR_WINHTTP_INVALID_QUERY_REQUEST);
  }
  if (by_name || header) {
    std::string wanted;
    if (by_name) {
      if (!name) return Fail(ERROR_INVALID_PARAMETER);
      std::optional<std::string> n = NarrowAnsi(name);
      if (!n) return Fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
      wanted = std::move(*n);
    } else {
      wanted = header;
    }
    std::optional<std::string> found = head_.Find(wanted, occurrence);
    if (!found) return Fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
    value = std::move(*found);
  }

  if (modifiers) {
    const bool wide = modifiers & WINHTTP_QUERY_FLAG_NUMBER64;
    uint64_t n = 0;
    bool ok = !value.empty() && value.size() <= 20;
    for (char c : value) {
      if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) ok = false;
      if (!ok) break;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!ok || (!wide && n > UINT32_MAX)) return Fail(ERROR_INVALID_DATA);
    const DWORD need = wide ? sizeof(uint64_t) : sizeof(DWORD);
    if (!buffer || *length < need) {
      *length = need;
      return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    if (wide) {
      const uint64_t v = n;
      std::memcpy(buffer, &v, sizeof v);
    } else {
      const DWORD v = static_cast<DWORD>(n);
      std::memcpy(buffer, &v, sizeof v);
    }
    *length = need;
  } else {
    const size_t need = (value.size() + 1) * sizeof(wchar_t);
    if (need > UINT32_MAX) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    if (!buffer || *length < need) {
      *length = static_cast<DWORD>(need);
      return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    *WidenAnsiInto(value, static_cast<wchar_t*>(buffer)) = L'\0';
    *length = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  }
  if (index && (by_name || header)) *index = static_cast<DWORD>(occurrence + 1);
  return TRUE;
}

BOOL Request::QueryCertificate(void* buffer, DWORD* length) {
  if (!length) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard call(call_mutex_);
  if (!certificate_) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  if (!buffer || *length < sizeof(WINHTTP_CERTIFICATE_INFO)) {
    *length = sizeof(WINHTTP_CERTIFICATE_INFO);
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  WINHTTP_CERTIFICATE_INFO info;
  if (!certificate_->Export(info)) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(buffer, &info, sizeof info);
  *length = sizeof info;
  return TRUE;
}
}  // namespace hv::net
