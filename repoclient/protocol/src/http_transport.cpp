#include "protocol/http_transport.h"

#include <algorithm>
#include <cstdarg>
#include <cwchar>
#include <cwctype>

#include "wire/text_convert.h"
#include "winbase.h"
#include "winnls.h"

namespace repoclient {

namespace {

wchar_t AsciiLower(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c; }

}  // namespace

// Three-way comparison of header names, ASCII letter case ignored: a code
// unit is folded only where the two differ as they stand.
int CompareHeaderNames(std::wstring_view a, std::wstring_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  const wchar_t* x = a.data();
  const wchar_t* y = b.data();
  for (size_t i = 0; i < n; ++i) {
    if (x[i] == y[i]) continue;
    wchar_t p = AsciiLower(x[i]), q = AsciiLower(y[i]);
    if (p != q) return p < q ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

bool HeaderNameLess::operator()(std::wstring_view a, std::wstring_view b) const {
  return CompareHeaderNames(a, b) < 0;
}

size_t HeaderMap::Search(std::wstring_view name, bool* found) const {
  size_t low = 0, high = size_;
  while (low < high) {
    size_t mid = low + (high - low) / 2;
    int order = CompareHeaderNames(slots_[mid].first, name);
    if (order < 0) {
      low = mid + 1;
    } else if (order > 0) {
      high = mid;
    } else {
      *found = true;
      return mid;
    }
  }
  *found = false;
  return low;
}

HeaderMap::const_iterator HeaderMap::find(std::wstring_view name) const {
  bool found;
  size_t at = Search(name, &found);
  return found ? begin() + at : end();
}

HeaderMap::iterator HeaderMap::find(std::wstring_view name) {
  return begin() + (static_cast<const HeaderMap*>(this)->find(name) - static_cast<const HeaderMap*>(this)->begin());
}

std::wstring& HeaderMap::AppendInOrder(std::wstring_view name) {
  if (size_ == slots_.size()) slots_.emplace_back();
  value_type& slot = slots_[size_++];
  slot.first.assign(name);
  slot.second.clear();
  return slot.second;
}

std::wstring& HeaderMap::operator[](std::wstring_view name) {
  bool found;
  size_t at = Search(name, &found);
  if (found) return slots_[at].second;
  if (size_ == slots_.size()) slots_.emplace_back();
  // The spare slot behind the entries moves to its place (its strings keep
  // their capacity), the entries from there on one up.
  std::rotate(slots_.begin() + static_cast<ptrdiff_t>(at), slots_.begin() + static_cast<ptrdiff_t>(size_),
              slots_.begin() + static_cast<ptrdiff_t>(size_) + 1);
  ++size_;
  slots_[at].first.assign(name);
  slots_[at].second.clear();
  return slots_[at].second;
}

void HeaderMap::erase(iterator entry) {
  size_t at = static_cast<size_t>(entry - begin());
  if (at >= size_) return;
  std::rotate(slots_.begin() + static_cast<ptrdiff_t>(at), slots_.begin() + static_cast<ptrdiff_t>(at) + 1,
              slots_.begin() + static_cast<ptrdiff_t>(size_));
  --size_;
}

const std::wstring* FindHeader(const HeaderMap& map, const wchar_t* name) {
  auto it = map.find(name);
  return it == map.end() ? nullptr : &it->second;
}

void PercentEncodeByte(uint8_t byte, std::wstring& out) {
  if (byte >= 0x1F && byte <= 0x7E && byte != '%') {
    out.push_back(static_cast<wchar_t>(byte));
    return;
  }
  static const wchar_t kHex[] = L"0123456789abcdef";
  out.push_back(L'%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 15]);
}

namespace {

// A character that goes out as it stands (PercentEncodeByte's own range).
bool PlainHeaderChar(wchar_t c) { return c >= 0x1F && c <= 0x7E && c != L'%'; }

}  // namespace

bool EncodeHeaderValue(const wchar_t* text, std::wstring& out) {
  out.clear();
  if (text == nullptr) return true;
  for (const wchar_t* p = text; *p; ++p) {
    // A run of characters sent as they are is copied in one piece (most
    // values are nothing else).
    if (PlainHeaderChar(*p)) {
      const wchar_t* run = p;
      while (PlainHeaderChar(p[1])) ++p;
      out.append(run, static_cast<size_t>(p - run) + 1);
      continue;
    }
    uint32_t c = static_cast<uint32_t>(*p);
    if (c >= 0xD800 && c <= 0xDBFF) {
      uint32_t low = static_cast<uint32_t>(p[1]);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++p;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    if (c > 0x10FFFF) return false;
    if (c < 0x80) {
      PercentEncodeByte(static_cast<uint8_t>(c), out);
    } else if (c < 0x800) {
      PercentEncodeByte(static_cast<uint8_t>(0xC0 | (c >> 6)), out);
      PercentEncodeByte(static_cast<uint8_t>(0x80 | (c & 0x3F)), out);
    } else if (c < 0x10000) {
      PercentEncodeByte(static_cast<uint8_t>(0xE0 | (c >> 12)), out);
      PercentEncodeByte(static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)), out);
      PercentEncodeByte(static_cast<uint8_t>(0x80 | (c & 0x3F)), out);
    } else {
      PercentEncodeByte(static_cast<uint8_t>(0xF0 | (c >> 18)), out);
      PercentEncodeByte(static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F)), out);
      PercentEncodeByte(static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)), out);
      PercentEncodeByte(static_cast<uint8_t>(0x80 | (c & 0x3F)), out);
    }
  }
  return true;
}

void HttpRequestSpec::SetHeader(const std::wstring& name, const std::wstring& value, bool raw) {
  if (raw) {
    headers[name] = value;
    return;
  }
  EncodeHeaderValue(value.c_str(), headers[name]);  // a partial text is still sent
}

void HttpRequestSpec::AppendHeader(const std::wstring& name, const std::wstring& value) {
  auto it = headers.find(name);
  if (it == headers.end()) {
    SetHeader(name, value);
    return;
  }
  std::wstring encoded;
  EncodeHeaderValue(value.c_str(), encoded);
  it->second += encoded;
}

void HttpRequestSpec::SetBody(const uint8_t* bytes, uint64_t length, uint64_t toWrite) {
  body = bytes;
  bodyLength = length;
  lengthToWrite = toWrite;
}

HttpTransport::~HttpTransport() {
  Close();
  CloseWinHttp(&session_);
}

void HttpTransport::SetError(const wchar_t* format, ...) {
  wchar_t line[1024];
  va_list args;
  va_start(args, format);
  int n = vswprintf(line, 1024, format, args);
  va_end(args);
  if (n < 0 || n >= 1024) return;  // a text that does not fit is dropped
  errorText_.append(line, static_cast<size_t>(n));
  errorText_.push_back(L'\n');
}

void HttpTransport::CloseRequestHandle() {
  if (request_ == nullptr) return;
  WinHttpSetStatusCallback(request_, nullptr, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
  if (!WinHttpCloseHandle(request_)) SetError(L"Error %u in WinHttpCloseHandle(m_hRequest).", GetLastError());
  request_ = nullptr;
}

void AppendHeaderLines(const HeaderMap& headers, std::wstring& lines) {
  for (const auto& [name, value] : headers) {
    lines += name;
    lines += L": ";
    if (!value.empty() && value[0] == L':') {
      lines += L"%3a";
      lines.append(value, 1);
    } else {
      lines += value;
    }
    lines += L"\r\n";
  }
}

bool HttpTransport::Send(const PreparedHeaders* prepared) {
  if (session_ == nullptr) return false;
  reply_.status = 0;
  reply_.contentLength = -2;
  reply_.headers.clear();
  reply_.body.clear();
  replyComplete_ = false;
  target_ = nullptr;  // a spool is named for one exchange
  targetBudget_ = nullptr;
  errorText_.clear();
  const bool kept = keepHandles_;
  keepHandles_ = false;

  std::wstring& url = url_;
  if (!spec_.fullUrl.empty()) {
    url = spec_.fullUrl;
  } else {
    if (spec_.host.empty() || spec_.path.empty()) {
      SetError(L"Invalid host or relative path");
      return false;
    }
    if (spec_.path[0] != L'/') {
      SetError(L"Relative path must begin with a forward slash");
      return false;
    }
    url.assign(spec_.secure ? L"https://" : L"http://");
    url += spec_.host;
    if (spec_.port != 0) {
      // The digits written by hand: std::to_wstring formats through
      // swprintf, a thousand instructions for every request.
      wchar_t digits[5];
      size_t n = 0;
      for (unsigned port = spec_.port; port != 0; port /= 10) digits[n++] = static_cast<wchar_t>(L'0' + port % 10);
      url += L':';
      while (n != 0) url += digits[--n];
    }
    url += spec_.path;
  }
  if (spec_.verb.size() > 20) {
    SetError(L"Invalid verb.");
    return false;
  }
  std::wstring& verb = verb_;
  verb.assign(spec_.verb);
  for (auto& c : verb) {
    if (c >= L'a' && c <= L'z') {
      c = static_cast<wchar_t>(c - 32);
    } else if (static_cast<uint32_t>(c) >= 0x80) {
      c = static_cast<wchar_t>(std::towupper(c));
    }
  }
  std::wstring& lines = headerLines_;
  if (prepared == nullptr || prepared->headers.empty()) {
    lines.clear();
    AppendHeaderLines(spec_.headers, lines);
  } else {
    lines.assign(prepared->lines);
    if (!spec_.headers.empty()) {
      HeaderMap& own = ownHeaders_;
      own.clear();
      for (const auto& [name, value] : spec_.headers)
        if (prepared->headers.find(name) == prepared->headers.end()) own[name] = value;
      AppendHeaderLines(own, lines);
    }
  }

  // The request the last exchange left open serves again when it went to
  // the same URL with the same verb and header lines: WinHTTP sends a
  // request handle as often as it is asked to.
  if (!(kept && request_ != nullptr && url == openUrl_ && verb == openVerb_ && lines == openLines_)) {
    // What the last exchange kept does not fit this one: a new request
    // handle (the connect handle serves on while the server is the same).
    if (!OpenRequest(url, verb, lines)) return false;
  }
  state_ = kSent;
  uint64_t total = spec_.bodyLength + spec_.lengthToWrite;
  BOOL sent;
  if (total < (uint64_t{1} << 32)) {
    sent = WinHttpSendRequest(request_, WINHTTP_NO_ADDITIONAL_HEADERS, 0, const_cast<uint8_t*>(spec_.body),
                              static_cast<DWORD>(spec_.bodyLength), static_cast<DWORD>(total),
                              reinterpret_cast<DWORD_PTR>(this));
  } else {
    std::wstring extra = L"Content-Length: " + std::to_wstring(total) + L"\r\n";
    sent = WinHttpSendRequest(request_, extra.c_str(), static_cast<DWORD>(extra.size()), nullptr, 0, 0,
                              reinterpret_cast<DWORD_PTR>(this));
  }
  if (!sent) {
    SetError(L"Error %u in WinHttpSendRequest.", GetLastError());
    return false;
  }
  return true;
}

bool HttpTransport::OpenRequest(const std::wstring& url, const std::wstring& verb, const std::wstring& lines) {
  openUrl_.clear();
  wchar_t host[256], path[2048], scheme[8];
  URL_COMPONENTS parts = {};
  parts.dwStructSize = sizeof(parts);
  parts.lpszHostName = host;
  parts.dwHostNameLength = 256;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = 2048;
  parts.lpszScheme = scheme;
  parts.dwSchemeLength = 8;
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) {
    SetError(L"Error %u in WinHttpCrackUrl.", GetLastError());
    return false;
  }
  bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  INTERNET_PORT port = parts.nPort != 0 ? parts.nPort : (spec_.secure ? 443 : 80);
  if (connect_ != nullptr && (port != connectPort_ || connectHost_ != host)) {
    CloseRequestHandle();
    if (!WinHttpCloseHandle(connect_)) SetError(L"Error %u in WinHttpCloseHandle(m_hConnect).", GetLastError());
    connect_ = nullptr;
  }
  if (connect_ == nullptr) {
    connect_ = WinHttpConnect(session_, host, port, 0);
    if (connect_ == nullptr) {
      SetError(L"Error %u in WinHttpConnect.", GetLastError());
      return false;
    }
    connectHost_.assign(host);
    connectPort_ = port;
  }
  CloseRequestHandle();
  request_ = WinHttpOpenRequest(connect_, verb.empty() ? nullptr : verb.c_str(), path, nullptr, WINHTTP_NO_REFERER,
                                WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
  if (request_ == nullptr) {
    SetError(L"Error %u in WinHttpOpenRequest.", GetLastError());
    return false;
  }
  DWORD feature = WINHTTP_DISABLE_AUTHENTICATION;
  if (!WinHttpSetOption(request_, WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof(feature))) {
    SetError(L"Error %u in WinHttpSetOption.", GetLastError());
    return false;
  }
  // All lines in one call: WinHTTP checks every line before it adds any.
  if (!lines.empty() &&
      !WinHttpAddRequestHeaders(request_, lines.c_str(), static_cast<DWORD>(lines.size()), WINHTTP_ADDREQ_FLAG_ADD)) {
    SetError(L"Error %u in WinHttpAddRequestHeaders.", GetLastError());
    return false;
  }
  openUrl_ = url;
  openVerb_ = verb;
  openLines_ = lines;
  return true;
}

namespace {

// The status code of a status line ("HTTP/1.1 207 Multi-Status"): the three
// digits after the version, else 0.
uint32_t StatusOfLine(std::wstring_view line) {
  size_t at = line.find(L' ');
  if (at == std::wstring_view::npos) return 0;
  while (at < line.size() && line[at] == L' ') ++at;
  uint32_t code = 0;
  for (size_t i = 0; i < 3; ++i, ++at) {
    if (at >= line.size() || line[at] < L'0' || line[at] > L'9') return 0;
    code = code * 10 + static_cast<uint32_t>(line[at] - L'0');
  }
  return code;
}

// A Content-Length text: one decimal number of at most 20 digits (blanks
// around it allowed) that fits 64 bits.
bool ParseLength(std::wstring_view text, int64_t& length) {
  while (!text.empty() && (text.back() == L' ' || text.back() == L'\t')) text.remove_suffix(1);
  if (text.empty() || text.size() > 20) return false;
  uint64_t n = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9' || n > (UINT64_MAX - 9) / 10) return false;
    n = n * 10 + static_cast<uint64_t>(c - L'0');
  }
  if (n > static_cast<uint64_t>(INT64_MAX)) return false;
  length = static_cast<int64_t>(n);
  return true;
}

}  // namespace

bool HttpTransport::ReadHeaders() {
  state_ = kHeadRead;
  // One query for the whole head, into the buffer the last reply left (most
  // heads fit it; a larger one is asked for again at the size WinHTTP
  // names): the status comes from its first line, the length from its
  // Content-Length line.
  std::vector<wchar_t>& raw = rawHead_;
  if (raw.size() < kRawHeadStart) raw.resize(kRawHeadStart);
  DWORD rawSize = static_cast<DWORD>(raw.size() * sizeof(wchar_t));
  while (!WinHttpQueryHeaders(request_, WINHTTP_QUERY_RAW_HEADERS, nullptr, raw.data(), &rawSize, nullptr)) {
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || rawSize <= raw.size() * sizeof(wchar_t)) {
      SetError(L"Error %d encountered in WinHttpQueryHeaders.", static_cast<int>(GetLastError()));
      return false;
    }
    raw.resize(rawSize / sizeof(wchar_t) + 1);
    rawSize = static_cast<DWORD>(raw.size() * sizeof(wchar_t));
  }
  reply_.headers.clear();
  std::vector<HeadField>& fields = headFields_;
  fields.clear();
  size_t count = rawSize / sizeof(wchar_t);
  size_t start = 0;
  uint32_t status = 0;
  int64_t declared = -1;
  bool first = true, lengthSeen = false;
  std::string bytes;
  while (start < count) {
    const wchar_t* nul = std::wmemchr(raw.data() + start, L'\0', count - start);
    size_t end = nul != nullptr ? static_cast<size_t>(nul - raw.data()) : count;
    std::wstring_view line(raw.data() + start, end - start);
    start = end + 1;
    if (first) {
      first = false;
      status = StatusOfLine(line);
      continue;
    }
    size_t colon = line.find(L':');
    if (line.empty() || colon == std::wstring_view::npos) continue;
    // The value starts after the colon and the blanks behind it; a header
    // written without a blank keeps its first character.
    size_t from = colon + 1;
    while (from < line.size() && (line[from] == L' ' || line[from] == L'\t')) ++from;
    std::wstring_view text = line.substr(from);
    std::wstring_view name = line.substr(0, colon);
    // The first length counts (the layer refuses a head whose lengths
    // disagree); one that is not a number fails the reply.
    if (!lengthSeen && name.size() == 14 && CompareHeaderNames(name, L"Content-Length") == 0) {
      lengthSeen = true;
      if (!ParseLength(text, declared)) {
        SetLastError(ERROR_INVALID_DATA);
        SetError(L"Error %d encountered in WinHttpQueryHeaders.", static_cast<int>(ERROR_INVALID_DATA));
        return false;
      }
    }
    fields.push_back({name, text});
  }
  // The fields in name order (equal names in the order they came), then
  // into the map's slots one after the other: no slot is moved to make
  // room and no name searched for.  A name given twice keeps its first
  // spelling and its last text.
  auto before = [](const HeadField& a, const HeadField& b) { return CompareHeaderNames(a.name, b.name) < 0; };
  if (fields.size() > 16) {
    std::stable_sort(fields.begin(), fields.end(), before);
  } else {
    for (size_t i = 1; i < fields.size(); ++i) {
      HeadField field = fields[i];
      size_t j = i;
      for (; j > 0 && before(field, fields[j - 1]); --j) fields[j] = fields[j - 1];
      fields[j] = field;
    }
  }
  for (size_t i = 0; i < fields.size();) {
    size_t last = i;
    while (last + 1 < fields.size() && CompareHeaderNames(fields[last + 1].name, fields[i].name) == 0) ++last;
    std::wstring& value = reply_.headers.AppendInOrder(fields[i].name);
    std::wstring_view text = fields[last].text;
    i = last + 1;
    // Each character is one wire byte (windows-1252); the bytes are UTF-8.
    // ASCII text reads as it stands.
    uint32_t bits = 0;
    for (wchar_t c : text) bits |= static_cast<uint32_t>(c);
    if (bits < 0x80) {
      value.assign(text);
    } else {
      int n = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
      if (n <= 0) return false;
      bytes.resize(static_cast<size_t>(n));
      WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n, nullptr, nullptr);
      if (!Utf8ToWide(std::string_view(bytes), value)) return false;
    }
  }
  reply_.status = status;
  reply_.contentLength = declared;
  return true;
}

bool HttpTransport::ReceiveReply() {
  if (state_ < kReceiving) {
    state_ = kReceiving;
    if (!WinHttpReceiveResponse(request_, nullptr)) {
      SetError(L"Error %u in WinHttpReceiveResponse.", GetLastError());
      return false;
    }
  }
  if (state_ < kHeadRead && !ReadHeaders()) return false;
  std::vector<uint8_t> body;
  std::vector<uint8_t>& block = block_;
  uint64_t received = 0;
  const bool declared = reply_.contentLength >= 0;
  for (;;) {
    // A body read to its declared length is whole: no call to learn that
    // nothing follows.
    DWORD wanted = 0;
    if (declared) {
      const uint64_t left = static_cast<uint64_t>(reply_.contentLength) - received;
      if (left == 0) break;
      // What is left of a declared body is read without asking first how
      // much is there: the read waits for the next bytes itself, and a body
      // cut short fails it as it would fail the query.
      wanted = static_cast<DWORD>(std::min<uint64_t>(left, kKeptBlock));
    } else {
      if (!WinHttpQueryDataAvailable(request_, &wanted)) {
        // A body cut short or a reset: the reply is incomplete, so the
        // exchange failed (the last error keeps the WinHTTP code).
        SetError(L"Error %d encountered.", static_cast<int>(GetLastError()));
        return false;
      }
      if (wanted == 0) break;
    }
    state_ = kReadingBody;
    DWORD read = 0;
    if (target_ != nullptr) {
      const auto [room, size] = target_->WriteRoom();
      if (room == nullptr) return false;
      if (!WinHttpReadData(request_, room, static_cast<DWORD>(std::min<size_t>(wanted, size)), &read)) {
        SetError(L"Error %d encountered in WinHttpReadData.", static_cast<int>(GetLastError()));
        return false;
      }
      if (read == 0) break;
      received += read;
      if (targetBudget_ != nullptr) targetBudget_->Charge(read);
      target_->Wrote(read);
      continue;
    }
    if (block.size() < wanted) block.resize(wanted);
    if (!WinHttpReadData(request_, block.data(), wanted, &read)) {
      SetError(L"Error %d encountered in WinHttpReadData.", static_cast<int>(GetLastError()));
      return false;
    }
    if (read == 0) break;  // nothing more came (the layer fails a body cut short)
    received += read;
    if (sink_) {
      sink_(block.data(), read);
    } else {
      body.insert(body.end(), block.begin(), block.begin() + read);
    }
  }
  if (block.size() > kKeptBlock) {
    block.clear();
    block.shrink_to_fit();
  }
  reply_.body = std::move(body);
  replyComplete_ = true;
  return true;
}

bool HttpTransport::ReadRaw(void* buffer, DWORD* count) {
  DWORD wanted = *count, done = 0;
  *count = 0;
  while (done < wanted) {
    DWORD read = 0;
    if (!WinHttpReadData(request_, static_cast<uint8_t*>(buffer) + done, wanted - done, &read)) {
      SetError(L"Error %d encountered in WinHttpReadData.", static_cast<int>(GetLastError()));
      *count = done;
      return false;
    }
    if (read == 0) break;
    done += read;
  }
  *count = done;
  return true;
}

void HttpTransport::EndExchange() {
  if (!replyComplete_ || request_ == nullptr) {
    Close();
    return;
  }
  state_ = kClosed;
  sink_ = nullptr;
  target_ = nullptr;
  targetBudget_ = nullptr;
  keepHandles_ = true;
}

bool HttpTransport::Close() {
  state_ = kClosed;
  keepHandles_ = false;
  CloseRequestHandle();
  if (connect_ != nullptr) {
    if (!WinHttpCloseHandle(connect_)) SetError(L"Error %u in WinHttpCloseHandle(m_hConnect).", GetLastError());
    connect_ = nullptr;
  }
  sink_ = nullptr;
  target_ = nullptr;
  targetBudget_ = nullptr;
  return true;
}

bool InitializeWinHttp(const std::wstring& userAgent, const wchar_t* proxy, const wchar_t* bypass, HINTERNET* slot) {
  if (*slot != nullptr) return false;
  if ((proxy && *proxy) || (bypass && *bypass)) return false;
  if (!WinHttpCheckPlatform()) return false;
  HINTERNET h = WinHttpOpen(userAgent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
  if (h == nullptr) return false;
  *slot = h;
  return true;
}

bool CloseWinHttp(HINTERNET* slot) {
  if (*slot == nullptr) return false;
  WinHttpCloseHandle(*slot);
  *slot = nullptr;
  return true;
}

bool SetWinHttpTimeouts(HINTERNET session, int resolve, int connect, int send, int receive) {
  return WinHttpSetTimeouts(session, resolve, connect, send, receive) != FALSE;
}

RequestTimeouts RequestTimeoutsFor(bool set, ULONG timeout) {
  if (!set) return {5000, 45000, 900000};
  int ms = static_cast<int>(timeout);
  return {ms, ms, ms};
}

}  // namespace repoclient
