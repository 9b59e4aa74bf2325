// HttpTransport: the library's one wrapper around WinHTTP.  It owns a
// WinHTTP session handle, turns an HttpRequestSpec (verb, host, port, path,
// headers, body) into one synchronous request and reads the reply's
// status, headers and body into an HttpReply or into a body sink.
//
// Every session owns one transport for its ordinary requests; each
// streamed request, keep-alive ping and lock renewal uses one of its own.
// Operations answer false and append a line to ErrorText() on failure; the
// calling thread's last error then holds the WinHTTP code, which callers
// map with MapWinHttpError (reply_status.h).
//
// Calling order for one request: fill Spec(), Send(), optionally
// WinHttpWriteData for Spec().lengthToWrite bytes, then ReceiveReply() (or
// ReadHeaders() after WinHttpReceiveResponse, then ReadRaw()), then Close().
//
// Thread safety: a transport is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "winhttp.h"
#include "wintypes.h"
#include "wire/lazy_spool_buf.h"
#include "wire/prop_val_xml_memo.h"
#include "wire/reply_limits.h"

namespace repoclient {

// Header names compare without regard to ASCII letter case: below zero,
// zero or above zero as `a` sorts before, with or after `b`.
int CompareHeaderNames(std::wstring_view a, std::wstring_view b);
struct HeaderNameLess {
  bool operator()(std::wstring_view a, std::wstring_view b) const;
};

// Header name -> text, one entry a name (names compare as HeaderNameLess
// does), kept in name order.  The entries live in one vector whose slots
// outlast clear(): a map filled again with headers of the same sizes, as
// each request and reply of a session is, allocates nothing.
class HeaderMap {
 public:
  using value_type = std::pair<std::wstring, std::wstring>;
  using iterator = value_type*;
  using const_iterator = const value_type*;

  iterator begin() { return slots_.data(); }
  iterator end() { return slots_.data() + size_; }
  const_iterator begin() const { return slots_.data(); }
  const_iterator end() const { return slots_.data() + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Forgets the entries, keeping their slots for the next ones.
  void clear() { size_ = 0; }
  iterator find(std::wstring_view name);
  const_iterator find(std::wstring_view name) const;
  size_t count(std::wstring_view name) const { return find(name) != end() ? 1 : 0; }
  // The text of `name`, a new empty one in its place when there is none.
  std::wstring& operator[](std::wstring_view name);
  // A new entry behind all others, for a caller that adds names in
  // ascending order (as HeaderNameLess orders them), each name once.
  std::wstring& AppendInOrder(std::wstring_view name);
  void erase(iterator entry);

 private:
  // The entry named `name` (*found true), else the first one whose name
  // is above it.
  size_t Search(std::wstring_view name, bool* found) const;

  std::vector<value_type> slots_;  // [0, size_) in use, the rest spare
  size_t size_ = 0;
};

// The text of header `name` in `map`, or null.
const std::wstring* FindHeader(const HeaderMap& map, const wchar_t* name);

// Percent-encodes one byte for a header value: 0x1F..0x7E other than '%'
// as itself, anything else as "%xx" (lower-case hex).
void PercentEncodeByte(uint8_t byte, std::wstring& out);
// UTF-16-style encoding of `text` into UTF-8 and then PercentEncodeByte.
// A lone surrogate stops the conversion: `out` keeps what came before and
// the result is false.  (wchar_t code points above U+FFFF count as a pair.)
bool EncodeHeaderValue(const wchar_t* text, std::wstring& out);

struct HttpRequestSpec {
  std::wstring verb;     // at most 20 characters, sent upper-cased; empty: GET
  std::wstring fullUrl;  // used as it stands when not empty
  std::wstring host;
  std::wstring path;     // begins with "/"
  uint16_t port = 0;     // 0: the scheme's default
  HeaderMap headers;
  const uint8_t* body = nullptr;  // not owned
  uint64_t bodyLength = 0;
  uint64_t lengthToWrite = 0;     // written by the caller after Send
  bool secure = false;

  // raw: the value as it is; otherwise EncodeHeaderValue.
  void SetHeader(const std::wstring& name, const std::wstring& value, bool raw = false);
  // Appends the encoded value to an existing header, else sets it.
  void AppendHeader(const std::wstring& name, const std::wstring& value);
  void ClearHeaders() { headers.clear(); }
  void SetBody(const uint8_t* bytes, uint64_t length, uint64_t toWrite);
};

struct HttpReply {
  uint32_t status = 0;         // 0 until a reply head was read
  int64_t contentLength = -2;  // -1 without Content-Length, -2 before a head
  HeaderMap headers;
  std::vector<uint8_t> body;   // collected only without a sink
};

// Header lines a caller encoded once for many requests (a session's own
// headers), with the text of what they were made from.
struct PreparedHeaders {
  std::wstring source;
  HeaderMap headers;
  std::wstring lines;      // `headers` as the request's header lines
  std::wstring candidate;  // the next request's source, built here to compare
};

// Appends "Name: value" and CR LF for each header of `headers` (a value
// that begins with ':' has it written "%3a", which WinHTTP would otherwise
// take for the end of the name).
void AppendHeaderLines(const HeaderMap& headers, std::wstring& lines);

class HttpTransport {
 public:
  enum State : uint32_t { kSent = 1, kReceiving = 3, kHeadRead = 4, kReadingBody = 5, kClosed = 6 };
  // Receives the body block by block; the result is not looked at.
  using Sink = std::function<bool(const uint8_t* bytes, size_t count)>;

  HttpTransport() = default;
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;
  // Closes the request, the connection and the session handle.
  ~HttpTransport();

  HINTERNET& SessionHandle() { return session_; }
  HttpRequestSpec& Spec() { return spec_; }
  PreparedHeaders& Prepared() { return prepared_; }
  // The XML body of this transport's last request tree, for the next.
  PropValXmlMemo& BodyMemo() { return bodyMemo_; }
  const HttpReply& Reply() const { return reply_; }
  HttpReply& MutableReply() { return reply_; }
  HINTERNET RequestHandle() const { return request_; }
  uint32_t GetState() const { return state_; }
  void SetState(uint32_t state) { state_ = state; }
  const std::wstring& ErrorText() const { return errorText_; }
  void SetSink(Sink sink) { sink_ = std::move(sink); }
  // Has ReceiveReply read the body straight into `spool` (no copy between
  // WinHTTP and the spool), each piece charged to `budget` as it comes;
  // instead of a sink, until the exchange ends.
  void SetTarget(LazySpoolBuf* spool, BodyBudget* budget) {
    target_ = spool;
    targetBudget_ = budget;
  }

  // Sends the request as set up through the accessor above; `prepared`
  // lines, when given, go out before the request's own headers, and a
  // request header of the same name is left out.
  bool Send(const PreparedHeaders* prepared = nullptr);
  bool ReadHeaders();
  // Receives the head when still needed, then the whole body.  A body that
  // ends before its declared length (or a reset) fails.
  bool ReceiveReply();
  // Reads up to *count body bytes into buffer; *count := bytes read.
  bool ReadRaw(void* buffer, DWORD* count);
  // Closes the request and connect handles and forgets the sink.
  bool Close();
  // Ends an exchange whose reply was read whole, keeping the request and
  // connect handles: the next Send to the same URL with the same verb and
  // header lines sends the same request handle again instead of opening
  // and filling a new one (any other Send opens a new request handle, on
  // the kept connect handle when it goes to the same host and port).  An
  // exchange not read whole is closed.
  void EndExchange();
  // Appends one formatted line (at most 1023 characters) to ErrorText().
  void SetError(const wchar_t* format, ...);

 private:
  void CloseRequestHandle();
  bool OpenRequest(const std::wstring& url, const std::wstring& verb, const std::wstring& lines);

  HINTERNET session_ = nullptr;
  HINTERNET connect_ = nullptr;
  // The server connect_ was made for: requests to it share the handle.
  std::wstring connectHost_;
  INTERNET_PORT connectPort_ = 0;
  HINTERNET request_ = nullptr;
  HttpRequestSpec spec_;
  PreparedHeaders prepared_;
  PropValXmlMemo bodyMemo_;
  HttpReply reply_;
  uint32_t state_ = kClosed;
  std::wstring errorText_;
  Sink sink_;
  LazySpoolBuf* target_ = nullptr;
  BodyBudget* targetBudget_ = nullptr;
  bool replyComplete_ = false;  // ReceiveReply read the whole body
  bool keepHandles_ = false;    // EndExchange kept the handles
  // What the open request handle was made for.
  std::wstring openUrl_, openVerb_, openLines_;
  // Kept from one request to the next for their capacity.
  std::wstring url_, verb_;
  std::wstring headerLines_;
  HeaderMap ownHeaders_;  // a request's headers beside prepared ones
  std::vector<wchar_t> rawHead_;
  // A reply head's header lines as name and text, in rawHead_.
  struct HeadField {
    std::wstring_view name, text;
  };
  std::vector<HeadField> headFields_;
  static constexpr size_t kRawHeadStart = 2048;  // characters
  std::vector<uint8_t> block_;  // body bytes between WinHTTP and the sink
  static constexpr size_t kKeptBlock = 64 * 1024;
};

// Opens a synchronous WinHTTP session into *slot.  False when the slot
// already holds a handle, a proxy is asked for, or WinHttpOpen fails.
bool InitializeWinHttp(const std::wstring& userAgent, const wchar_t* proxy, const wchar_t* bypass, HINTERNET* slot);
// Closes and clears the handle; false when the slot is empty.
bool CloseWinHttp(HINTERNET* slot);
// Sets resolve, connect, send and receive time-outs (ms) on a session.
bool SetWinHttpTimeouts(HINTERNET session, int resolve, int connect, int send, int receive);

// The connect, send and receive time-outs of one request: with `set`, the
// caller's `timeout` for all three, passed on bit for bit (0xFFFFFFFF, which
// copies, deletes and moves to another volume use, is WinHTTP's -1: no
// limit); otherwise 5000, 45000 and 900000 ms.
struct RequestTimeouts {
  int connect, send, receive;
  bool operator==(const RequestTimeouts&) const = default;
};
RequestTimeouts RequestTimeoutsFor(bool set, ULONG timeout);

}  // namespace repoclient
