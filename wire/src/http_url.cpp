/*
 * Parses, edits and prints HTTP URLs, which live in one of two forms. A plain ASCII text that
 * passes ScanPlainText is kept whole in deferred_ and split into scheme, host and segments only
 * when a reader needs them; other input goes through the state machine of ParseBytes, which fills
 * the parts at once. Editing methods first call Settle, which moves a deferred text into the
 * parts, and then drop the cached texts. Const readers may run side by side: split_ and the state
 * of each cached text let one of them build while the rest wait. A URL that was reset, or whose
 * parsing failed, prints as "*".
 */
#include "wire/http_url.h"

#include <stdexcept>
#include <thread>

#include "wire/path_names.h"
#include "wire/text_convert.h"
#include "wire/url_codec.h"

namespace repoclient {
namespace {

// Sort key of one code point in UTF-16 order: supplementary characters
// (lead surrogates D800-DBFF) come before U+E000-U+FFFF.
constexpr uint32_t Utf16OrderKey(wchar_t c) {
  // 0x200000 lies above the last code point, 0x10FFFF, so the moved range sorts last: U+1F600
  // keeps 0x1F600 and comes before U+FF01, whose key is 0x20FF01.
  auto u = static_cast<uint32_t>(c);
  return u >= 0xE000 && u <= 0xFFFF ? u + 0x200000 : u;
}

// "." is left out on purpose. Parsing code adds it by hand, while AppendEscapedPlainSegment relies
// on its absence and writes "a.b" as "a%2eb".
constexpr bool IsUnreservedByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '~';
}

constexpr bool IsSubDelimiter(unsigned char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// The bytes a plain path segment may hold as they stand, by byte value
// (every URL a reply names is checked byte by byte).
struct PlainSegmentBytes {
  // Filled at compile time with an entry for every byte value, so an unsigned char index is always
  // in range. "%" and "/" are not plain; ScanPlainText handles both before it looks here.
  bool plain[256] = {};
  constexpr PlainSegmentBytes() {
    for (int c = 0; c < 256; ++c) {
      auto u = static_cast<unsigned char>(c);
      plain[c] = IsUnreservedByte(u) || u == '.' || IsSubDelimiter(u) || u == ':' || u == '@';
    }
  }
};
constexpr PlainSegmentBytes kPlainSegmentBytes;

bool EqualsNoCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The checks of HttpUrl::IsPlainAscii (p[0] is "/" or a letter of the
// scheme; n > 1).  With `kWrite`, the path text is written to `out` in the
// same pass (the length returned; -1 for a text not of the form) and an
// escaped "/", which would split its segment in the path text, is refused.
template <bool kWrite>
long ScanPlainText(const char* p, size_t n, bool repositoryForm, size_t* pathStart, wchar_t* out) {
  if (n < 2) return -1;
  size_t i = 0;
  if (p[0] != '/') {
    while (i < n && ((p[i] >= 'a' && p[i] <= 'z') || (p[i] >= 'A' && p[i] <= 'Z'))) ++i;
    // Asks for "://" and at least one byte behind it, which also keeps the three reads within the
    // text.
    if (n - i < 4 || p[i] != ':' || p[i + 1] != '/' || p[i + 2] != '/') return -1;
    std::string_view scheme(p, i);
    if (!EqualsNoCaseAscii(scheme, "http") && !EqualsNoCaseAscii(scheme, "https")) return -1;
    const size_t hostStart = i + 3;
    // The host run refuses "%", "?" and "#", so a URL with an escaped host, or a query right
    // behind the host, is left to the state machine in ParseBytes.
    for (i = hostStart; i < n && p[i] != '/'; ++i) {
      auto c = static_cast<unsigned char>(p[i]);
      if (!IsUnreservedByte(c) && c != '.' && !IsSubDelimiter(c) && c != ':' && c != '@' && c != '[' && c != ']')
        return -1;
    }
    if (i == hostStart) return -1;
  }
  *pathStart = i;
  const wchar_t separator = repositoryForm ? L'\\' : L'/';
  long length = 0;
  // `start` stands on a "/" at every turn, because the scan before it stops only at a "/" or at
  // the end.
  for (size_t start = i; start < n;) {
    size_t end = start + 1;
    // The separator is written only when a segment follows, so empty ones vanish: "/a//b/" becomes
    // "/a/b".
    if (kWrite && end < n && p[end] != '/') out[length++] = separator;
    for (; end < n && p[end] != '/'; ++end) {
      auto c = static_cast<unsigned char>(p[end]);
      if (c == '%') {
        if (n - end < 3) return -1;
        int hi = HexDigitValue(static_cast<unsigned char>(p[end + 1]));
        int lo = HexDigitValue(static_cast<unsigned char>(p[end + 2]));
        // Only escapes of 01 to 7F pass, so each stands for exactly one character and needs no
        // UTF-8 decoding later. "%C3%A9" is refused here and decoded by ParseBytes instead.
        if (hi < 0 || lo < 0 || hi > 7 || (hi == 0 && lo == 0)) return -1;
        c = static_cast<unsigned char>(hi * 16 + lo);
        if (kWrite && c == '/') return -1;
        end += 2;
      } else if (!kPlainSegmentBytes.plain[c]) {
        return -1;
      }
      // In the repository form the two separators trade places, so a decoded backslash becomes
      // "/": "/a%5Cb" gives `\a/b`.
      if (kWrite) out[length++] = repositoryForm && c == '\\' ? L'/' : static_cast<wchar_t>(c);
    }
    std::string_view raw(p + start + 1, end - start - 1);
    // Dot segments change the segments before them, which only the state machine in ParseBytes
    // works out. The raw bytes are compared, so "%2E" passes as an ordinary segment named ".".
    if (raw == "." || raw == "..") return -1;
    start = end;
  }
  // "/", "//" and a bare host have no segment; their path text is a single separator.
  if (kWrite && length == 0) out[length++] = separator;
  return length;
}

// The path text of a plain text (HttpUrl::IsPlainAscii): "/" and the
// decoded non-empty segments joined by "/", or "/" alone.
std::wstring DeferredPathText(std::string_view p) {
  size_t i = 0;
  if (p[0] != '/') {
    // The first ":" ends the scheme and "://" is three bytes long. A later ":" before a port is
    // not mistaken for it.
    i = p.find('/', p.find(':') + 3);
    if (i == std::string_view::npos) return L"/";
  }
  // Sized for the raw path, since decoding can only shorten it; the tail is cut off at the end.
  // The escapes need no checks, as ScanPlainText has already accepted the text.
  std::wstring text(p.size() - i, L'\0');
  wchar_t* out = text.data();
  for (; i < p.size(); ++i) {
    if (p[i] == '/') {
      // A "/" that is doubled or last is dropped, so "/a//b/" gives "/a/b", the same as joining
      // the split segments.
      if (i + 1 < p.size() && p[i + 1] != '/') *out++ = L'/';
    } else if (p[i] == '%') {
      *out++ = static_cast<wchar_t>(HexDigitValue(static_cast<unsigned char>(p[i + 1])) * 16 +
                                    HexDigitValue(static_cast<unsigned char>(p[i + 2])));
      i += 2;
    } else {
      *out++ = static_cast<wchar_t>(p[i]);
    }
  }
  if (out == text.data()) *out++ = L'/';
  text.resize(static_cast<size_t>(out - text.data()));
  return text;
}

// One segment of a plain text (HttpUrl::IsPlainAscii), its escapes
// decoded, into `out`.
void DecodePlainSegment(std::string_view raw, std::wstring& out) {
  out.resize(raw.size());
  wchar_t* w = out.data();
  for (size_t k = 0; k < raw.size(); ++k) {
    if (raw[k] == '%') {
      *w++ = static_cast<wchar_t>(HexDigitValue(static_cast<unsigned char>(raw[k + 1])) * 16 +
                                  HexDigitValue(static_cast<unsigned char>(raw[k + 2])));
      k += 2;
    } else {
      *w++ = static_cast<wchar_t>(raw[k]);
    }
  }
  out.resize(static_cast<size_t>(w - out.data()));
}

// One segment of a plain text (HttpUrl::IsPlainAscii) escaped straight
// from its bytes: each byte or escape stands for one ASCII character other
// than NUL, so this writes what decoding it and AppendEscapedUrlComponent
// would, without the decoded copy.
void AppendEscapedPlainSegment(std::string_view raw, std::wstring& out) {
  static constexpr wchar_t kHex[] = L"0123456789abcdef";
  const size_t at = out.size();
  // Room for the worst case, in which each byte grows to a three-character escape; the resize at
  // the end removes what was not used.
  out.resize(at + raw.size() * 3);
  wchar_t* w = out.data() + at;
  for (size_t k = 0; k < raw.size(); ++k) {
    auto c = static_cast<unsigned char>(raw[k]);
    if (c == '%') {
      // Escapes are decoded before the test below, so equal URLs print alike: "%41" comes out as
      // "A", and "%2F" as "%2f".
      c = static_cast<unsigned char>(HexDigitValue(static_cast<unsigned char>(raw[k + 1])) * 16 +
                                     HexDigitValue(static_cast<unsigned char>(raw[k + 2])));
      k += 2;
    }
    if (IsUnreservedByte(c)) {
      *w++ = static_cast<wchar_t>(c);
    } else {
      *w++ = L'%';
      *w++ = kHex[c >> 4];
      *w++ = kHex[c & 15];
    }
  }
  out.resize(static_cast<size_t>(w - out.data()));
}

// For a value built once by its first reader: true when the caller is to
// build it (`state` is then `building`), false once another has built it
// (`state` is `built`).  A builder that fails sets `state` back to
// `unbuilt`, and one of those waiting takes over.
bool ClaimToBuild(std::atomic<uint8_t>& state, uint8_t unbuilt, uint8_t building, uint8_t built) {
  for (;;) {
    // The acquire pairs with the builder's release store of `built`, so a caller that gets false
    // also sees everything the builder wrote.
    uint8_t seen = state.load(std::memory_order_acquire);
    if (seen == built) return false;
    // The weak exchange may fail without a rival; the loop then simply tries again. When a rival
    // did win, `seen` now holds its state and the check below yields.
    if (seen == unbuilt && state.compare_exchange_weak(seen, building, std::memory_order_acquire)) return true;
    // Another reader builds it, which takes microseconds.
    if (seen == building) std::this_thread::yield();
  }
}

void AppendEscapedOrThrow(std::wstring_view text, std::wstring& out, const char* failure) {
  if (!AppendEscapedUrlComponent(text, out)) throw std::runtime_error(failure);
}

}  // namespace

bool Utf16OrdinalLess::operator()(const std::wstring& a, const std::wstring& b) const {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  // Compares by UTF-16 order key, not by the wchar_t value; when one text is the start of the
  // other, the shorter one comes first.
  for (size_t i = 0; i < n; ++i) {
    uint32_t x = Utf16OrderKey(a[i]), y = Utf16OrderKey(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

HttpUrl::HttpUrl() = default;

HttpUrl::HttpUrl(const std::wstring& text) {
  if (!Parse(text)) throw std::runtime_error("parse URL failed");
}

// Takes a path, not a URL: nothing is unescaped, and "?" or "#" would be part of a segment. Null
// gives the empty path, which prints as "/".
HttpUrl::HttpUrl(const wchar_t* path) {
  asterisk_ = false;
  SetPath(path == nullptr ? std::wstring_view() : std::wstring_view(path));
}

HttpUrl::HttpUrl(const HttpUrl& other)
    : fullText_(other.fullText_),
      pathText_(other.pathText_),
      deferred_(other.deferred_),
      query_(other.query_),
      fragment_(other.fragment_),
      asterisk_(other.asterisk_) {
  // The split parts can't be copied in the initializer list, since another reader may be writing
  // them in `other`; CopySplit looks at the state first.
  CopySplit(other);
}

HttpUrl& HttpUrl::operator=(const HttpUrl& other) {
  if (this == &other) return *this;
  fullText_ = other.fullText_;
  pathText_ = other.pathText_;
  deferred_ = other.deferred_;
  query_ = other.query_;
  fragment_ = other.fragment_;
  asterisk_ = other.asterisk_;
  CopySplit(other);
  return *this;
}

HttpUrl::~HttpUrl() = default;

bool HttpUrl::OnceText::Claim() const { return ClaimToBuild(state_, kEmpty, kBuilding, kBuilt); }

void HttpUrl::OnceText::CopyFrom(const OnceText& other) {
  // Only a finished text is taken over. When `other` has none, or is still building it, nothing is
  // copied and this object builds its own on demand.
  if (const std::wstring* text = other.Find()) {
    text_ = *text;
    state_.store(kBuilt, std::memory_order_relaxed);
  }
}

void HttpUrl::CopySplit(const HttpUrl& other) {
  // Acquire makes the parts written by the splitting thread visible before they are copied.
  if (other.split_.load(std::memory_order_acquire) == kSplit) {
    scheme_ = other.scheme_;
    host_ = other.host_;
    segments_ = other.segments_;
    split_.store(kSplit, std::memory_order_relaxed);
    return;
  }
  // Not split yet (or being split by another reader): the copy splits its
  // own text when asked.  Only a text of a path alone leaves the scheme
  // and host to the URL, and its split never writes them.
  segments_.clear();
  // Both callers copy deferred_ before they call this, so the test is on the copy's own text.
  if (deferred_[0] == '/') {
    scheme_ = other.scheme_;
    host_ = other.host_;
  } else {
    scheme_.clear();
    host_.clear();
  }
  split_.store(kDeferred, std::memory_order_relaxed);
}

void HttpUrl::InvalidateCache() {
  fullText_.Reset();
  pathText_.Reset();
}

// Must run before any change to the parts. AppendText and BuildPathText prefer deferred_ while it
// is not empty, so a segment added beside it would not show up in their output.
void HttpUrl::Settle() {
  if (deferred_.empty()) return;
  Expand();
  // The swap also gives back the storage, which clear would keep.
  std::string().swap(deferred_);
}

void HttpUrl::SetPath(std::wstring_view path) {
  // Settling first saves the scheme and host of a deferred full URL; only then may its text be
  // replaced by the new path.
  Settle();
  InvalidateCache();
  asterisk_ = false;
  segments_.clear();
  // A path of plain characters (no escape, no "." or ".." segment) is kept
  // as its text, split only when asked for, as a parsed one is.
  if (path.size() > 1 && path[0] == L'/') {
    std::string narrow(path.size(), '\0');
    size_t i = 0;
    // Stops at "%" because in this argument it is a literal character, while IsPlainAscii would
    // take it for an escape: "/a%41" must not turn into "/aA".
    for (; i < path.size() && static_cast<uint32_t>(path[i]) < 0x80 && path[i] != L'%'; ++i) narrow[i] = static_cast<char>(path[i]);
    if (i == path.size() && IsPlainAscii(narrow.data(), narrow.size())) {
      deferred_ = std::move(narrow);
      split_.store(kDeferred, std::memory_order_relaxed);
      return;
    }
  }
  // Counts the starts of non-empty segments, so that the vector is allocated once.
  size_t count = 0;
  for (size_t k = 0; k < path.size(); ++k)
    if (path[k] != L'/' && (k == 0 || path[k - 1] == L'/')) ++count;
  if (count > 0) segments_.reserve(count);
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find(L'/', i);
    if (end == std::wstring_view::npos) end = path.size();
    // Empty segments are skipped, but "." and ".." are kept as ordinary names here; unlike
    // ParseBytes, this method does not resolve them.
    if (end > i) segments_.emplace_back(path.substr(i, end - i));
    i = end + 1;
  }
}

void HttpUrl::AppendSegment(std::wstring_view segment) {
  Settle();
  InvalidateCache();
  asterisk_ = false;
  // The segment is stored whole: a "/" inside it does not split it, and an empty one is added as
  // well.
  segments_.emplace_back(segment);
}

void HttpUrl::AppendRepositorySegment(std::wstring_view text) { AppendSegment(SwapPathSeparators(text)); }

void HttpUrl::SetRepositoryPath(std::wstring_view repositoryPath) { SetPath(SwapPathSeparators(repositoryPath)); }

std::wstring HttpUrl::GetPathSegment(uint32_t index) const {
  Expand();
  // An index past the end gives an empty text, not an error.
  return index < segments_.size() ? SwapPathSeparators(segments_[index]) : std::wstring();
}

void HttpUrl::AddQueryParam(std::wstring_view name, std::wstring_view value) {
  Settle();
  InvalidateCache();
  query_.emplace(std::wstring(name), std::wstring(value));
}

void HttpUrl::Reset() {
  InvalidateCache();
  deferred_.clear();
  // With no text left there is nothing to split, so the state must say that the parts are final,
  // here all empty.
  split_.store(kSplit, std::memory_order_relaxed);
  fragment_.clear();
  query_.clear();
  segments_.clear();
  scheme_.clear();
  host_.clear();
  // ParseBytes counts on this value: it returns right away for "*", and a failed parse leaves the
  // URL in this state.
  asterisk_ = true;
}

std::wstring HttpUrl::BuildText(bool withAuthority) const {
  std::wstring out;
  AppendText(withAuthority, out);
  return out;
}

void HttpUrl::AppendText(bool withAuthority, std::wstring& out) const {
  if (asterisk_) {
    out += L'*';
    return;
  }
  if (!deferred_.empty()) {
    // Built from the text as SplitDeferred splits it, without reading
    // what the split writes (another reader may be splitting meanwhile).
    const std::string_view p = deferred_;
    const size_t n = p.size();
    size_t pathStart = 0;
    std::wstring textScheme, textHost;
    // A text that is only a path leaves scheme and host to the members. Reading them here is free
    // of races because SplitDeferred does not write them for such a text.
    const std::wstring* scheme = &scheme_;
    const std::wstring* host = &host_;
    if (p[0] != '/') {
      size_t schemeEnd = p.find(':');
      pathStart = p.find('/', schemeEnd + 3);
      if (pathStart == std::string_view::npos) pathStart = n;
      textScheme.assign(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(schemeEnd));
      textHost.assign(p.begin() + static_cast<std::ptrdiff_t>(schemeEnd + 3),
                      p.begin() + static_cast<std::ptrdiff_t>(pathStart));
      scheme = &textScheme;
      host = &textHost;
    }
    out.reserve(out.size() + n + 8);
    if (withAuthority && !host->empty()) {
      // A host without a scheme prints as "http"; without a host, the scheme is left out too and
      // the result starts at the path.
      out += scheme->empty() ? std::wstring_view(L"http") : std::wstring_view(*scheme);
      out += L"://";
      out += *host;
    }
    bool anySegment = false;
    for (size_t start = pathStart; start < n;) {
      size_t end = start + 1;
      while (end < n && p[end] != '/') ++end;
      if (end > start + 1) {
        out.push_back(L'/');
        // The segment is decoded and escaped anew, not copied, so the output matches what the
        // split form below would give.
        AppendEscapedPlainSegment(p.substr(start + 1, end - start - 1), out);
        anySegment = true;
      }
      start = end;
    }
    if (!anySegment) out.push_back(L'/');
    AppendQueryAndFragment(out);
    return;
  }
  size_t reserve = 0;
  bool authority = withAuthority && !host_.empty();
  if (authority) reserve += host_.size() + 7;
  if (segments_.empty()) reserve += 1;
  for (const auto& s : segments_) reserve += s.size() + 1;
  if (!query_.empty()) reserve += 32;
  if (!fragment_.empty()) reserve += fragment_.size() + 1;
  out.reserve(out.size() + reserve);
  if (authority) {
    out += scheme_.empty() ? std::wstring_view(L"http") : std::wstring_view(scheme_);
    out += L"://";
    out += host_;
  }
  if (segments_.empty()) out.push_back(L'/');
  for (const auto& s : segments_) {
    out.push_back(L'/');
    // This may throw after part of the URL has been appended, so `out` can then hold an unfinished
    // text.
    AppendEscapedOrThrow(s, out, "Escape path part failed");
  }
  AppendQueryAndFragment(out);
}

void HttpUrl::AppendQueryAndFragment(std::wstring& out) const {
  bool first = true;
  for (const auto& [name, value] : query_) {
    // The parameters a=1 and b=2 with fragment f give "?a=1&b=2#f". The "=" is written even when
    // the value is empty.
    out.push_back(first ? L'?' : L'&');
    first = false;
    AppendEscapedOrThrow(name, out, "failed escape query");
    out.push_back(L'=');
    AppendEscapedOrThrow(value, out, "failed escape query");
  }
  if (!fragment_.empty()) {
    out.push_back(L'#');
    AppendEscapedOrThrow(fragment_, out, "failed escape fragment");
  }
}

const std::wstring& HttpUrl::ToString() const {
  return fullText_.Get([this] { return BuildText(true); });
}

std::wstring HttpUrl::BuildPathText(bool repositoryForm) const {
  if (asterisk_) return L"*";
  std::wstring text;
  if (!deferred_.empty()) {
    // The path text is decoded, with no escapes. Both branches of this method must agree, since
    // the same URL may be read before or after it was split.
    text = DeferredPathText(deferred_);
    if (repositoryForm)
      for (wchar_t& c : text) c = c == L'/' ? L'\\' : c == L'\\' ? L'/' : c;
    return text;
  }
  const wchar_t separator = repositoryForm ? L'\\' : L'/';
  size_t length = 0;
  for (const auto& s : segments_) length += s.size() + 1;
  text.reserve(length);
  for (const auto& s : segments_) {
    text.push_back(separator);
    if (!repositoryForm) {
      text += s;
      continue;
    }
    // Characters inside a segment trade places as well, so a backslash in a name becomes "/" and
    // can't be taken for a separator.
    for (wchar_t c : s) text.push_back(c == L'/' ? L'\\' : c == L'\\' ? L'/' : c);
  }
  if (text.empty()) text.push_back(separator);
  return text;
}

const std::wstring& HttpUrl::GetPathText() const {
  return pathText_.Get([this] { return BuildPathText(false); });
}

std::wstring HttpUrl::CopyPathText() const {
  // Uses the cached text if there is one, but does not create it, so a single copy doesn't leave a
  // second text in the URL.
  const std::wstring* text = pathText_.Find();
  return text ? *text : BuildPathText(false);
}

bool HttpUrl::Parse(const std::wstring& text) {
  std::string utf8;
  if (!WideToUtf8(text.c_str(), utf8)) {
    // Leaves the same state as a failure in ParseBytes, so callers see a reset URL after any
    // failed parse.
    Reset();
    return false;
  }
  return ParseBytes(utf8.data(), utf8.size());
}

bool HttpUrl::ParseUtf8(std::string_view text) { return ParseBytes(text.data(), text.size()); }

long HttpUrl::PlainPathText(std::string_view text, bool repositoryForm, size_t* pathStart, wchar_t* out) {
  // `out` needs room for text.size() characters, as each one written stands for at least one byte.
  // After -1 it may hold the start of a path.
  return ScanPlainText<true>(text.data(), text.size(), repositoryForm, pathStart, out);
}

bool HttpUrl::ParseBelow(std::string_view origin, std::wstring_view pathText) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text(origin);
  text.reserve(origin.size() + pathText.size() + 8);
  auto escape = [&text](unsigned char byte) {
    text.push_back('%');
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 15]);
  };
  std::string utf8;
  for (wchar_t c : pathText) {
    if (c == L'/') {
      text.push_back('/');
    } else if (c < 0x80) {
      // "." escaped too, so that no segment reads as "." or "..".
      if (kPlainSegmentBytes.plain[c] && c != L'.') text.push_back(static_cast<char>(c));
      else escape(static_cast<unsigned char>(c));
    } else {
      utf8.clear();
      WideToUtf8(std::wstring_view(&c, 1), utf8);
      // Each UTF-8 byte gets its own escape: U+00E9 becomes "%C3%A9". Such a text fails the plain
      // check and takes the long way through ParseBytes.
      for (char byte : utf8) escape(static_cast<unsigned char>(byte));
    }
  }
  if (pathText.empty()) text.push_back('/');
  return ParseBytes(text.data(), text.size());
}

bool HttpUrl::IsPlainAscii(const char* p, size_t n) {
  size_t pathStart = 0;
  return ScanPlainText<false>(p, n, false, &pathStart, nullptr) >= 0;
}

void HttpUrl::SplitDeferred() const {
  // Returns at once when the parts are ready, and waits while another reader is splitting. Past
  // this line the caller alone writes the parts.
  if (!ClaimToBuild(split_, kDeferred, kSplitting, kSplit)) return;
  const std::string_view text = deferred_;
  const char* p = text.data();
  const size_t n = text.size();
  size_t pathStart = 0;
  // For a path alone the members must stay untouched: they hold the URL's own scheme and host,
  // which AppendText may be reading at this moment.
  if (p[0] != '/') {
    size_t schemeEnd = text.find(':');
    pathStart = text.find('/', schemeEnd + 3);
    if (pathStart == std::string_view::npos) pathStart = n;
    scheme_.assign(p, p + schemeEnd);
    host_.assign(p + schemeEnd + 3, p + pathStart);
  }
  size_t count = 0;
  for (size_t k = pathStart; k + 1 < n; ++k)
    if (p[k] == '/' && p[k + 1] != '/') ++count;
  segments_.reserve(count);
  for (size_t start = pathStart; start < n;) {
    size_t end = start + 1;
    while (end < n && p[end] != '/') ++end;
    if (end > start + 1) DecodePlainSegment(std::string_view(p + start + 1, end - start - 1), segments_.emplace_back());
    start = end;
  }
  // Must come last: the release store publishes the scheme, host and segments to readers that load
  // the state with acquire. deferred_ stays in place, since other readers may still be using it.
  split_.store(kSplit, std::memory_order_release);
}

bool HttpUrl::ParseBytes(const char* p, size_t n) {
  // Everything is cleared first and the members are set only on success, so each `return false`
  // below leaves a reset URL.
  Reset();
  if (n > 1 && IsPlainAscii(p, n)) {
    deferred_.assign(p, n);
    split_.store(kDeferred, std::memory_order_relaxed);
    asterisk_ = false;
    return true;
  }
  if (n == 0) return false;
  if (n == 1) {
    if (p[0] == '*') return true;
    if (p[0] == '/') {
      asterisk_ = false;
      return true;
    }
    return false;
  }

  enum class State { kScheme, kAuthority, kPath, kQuery, kFragment };
  std::string scheme, authority, segment, name, value, fragment;
  std::vector<std::string> segments;
  std::vector<std::pair<std::string, std::string>> pairs;
  bool schemeSeen = false, pathSeen = false;
  bool inValue = false;       // query: the value buffer is current
  bool paramPending = false;  // query: the last byte went into the name or value or was "="
  // Counts the literal dots that begin the segment. It tells a real ".." from an escaped one such
  // as "%2E%2E", which is kept as a name.
  int dots = 0;
  // A text without a leading "/" must begin with a scheme; "abc" never leaves this state and is
  // refused after the loop.
  State state = State::kScheme;

  auto current = [&]() -> std::string& {
    switch (state) {
      case State::kScheme: return scheme;
      case State::kAuthority: return authority;
      case State::kPath: return segment;
      case State::kQuery: return inValue ? value : name;
      case State::kFragment: break;
    }
    return fragment;
  };
  // Resolves dot segments as they end: "/a/./b/../c" leaves "a" and "c". A ".." with nothing
  // before it is ignored, and so are empty segments.
  auto endSegment = [&]() {
    if (dots == 1 && segment == ".") {
    } else if (dots == 2 && segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty()) {
      segments.push_back(std::move(segment));
    }
    segment.clear();
    dots = 0;
  };
  // A parameter needs a name but no "=": "?a" gives the name "a" with an empty value.
  auto endParameter = [&]() {
    if (name.empty()) return false;
    pairs.emplace_back(std::move(name), std::move(value));
    name.clear();
    value.clear();
    inValue = false;
    paramPending = false;
    return true;
  };

  size_t i = 0;
  if (p[0] == '/') {
    i = 1;
    state = State::kPath;
    pathSeen = true;
  }
  for (; i < n; ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c == 0 || c > 0x7E) return false;  // must arrive percent-encoded
    if (IsUnreservedByte(c) || c == '.' || c == '%') {
      char byte = static_cast<char>(c);
      if (c == '%') {
        if (n - i < 3) return false;
        int hi = HexDigitValue(static_cast<unsigned char>(p[i + 1]));
        int lo = HexDigitValue(static_cast<unsigned char>(p[i + 2]));
        if (hi < 0 || lo < 0) return false;
        // The decoded byte goes straight into the current buffer and never reaches the switch
        // below, so "%2F" or "%26" can't act as a delimiter.
        byte = static_cast<char>(hi * 16 + lo);
        i += 2;
      } else if (c == '.' && state == State::kPath) {
        // Looks at the segment before the new byte is added. In "..." the third dot leaves the
        // count at 2, but the segment is no longer "..", so it stays an ordinary name.
        if (segment.empty())
          dots = 1;
        else if (dots == 1 && segment == ".")
          dots = 2;
      }
      current().push_back(byte);
      if (state == State::kQuery) paramPending = true;
      continue;
    }
    switch (state) {
      case State::kScheme: {
        if (c != ':' || scheme.empty()) return false;
        schemeSeen = true;
        // "http:" on its own is accepted, with an empty host and no segments.
        if (i + 1 == n) break;
        auto next = static_cast<unsigned char>(p[i + 1]);
        if (next == '/') {
          if (i + 2 >= n || p[i + 2] != '/' || i + 3 >= n) return false;
          state = State::kAuthority;
          i += 2;
        } else if (next == '?') {
          state = State::kQuery;
          i += 1;
        } else if (next == '#') {
          state = State::kFragment;
          i += 1;
        } else if (IsSubDelimiter(next) || next == ':' || next == '@') {
          // "http:" followed directly by path characters: they begin the
          // first segment.
          state = State::kPath;
          pathSeen = true;
          segment.push_back(static_cast<char>(next));
          i += 1;
        } else {
          return false;
        }
        break;
      }
      case State::kAuthority:
        if (IsSubDelimiter(c) || c == ':' || c == '@' || c == '[' || c == ']') {
          // User info, host and port are not told apart: "user@h:80" ends up in host_ as one text.
          authority.push_back(static_cast<char>(c));
        } else if (c == '/' || c == '?' || c == '#') {
          if (authority.empty()) return false;
          if (c == '/') {
            state = State::kPath;
            pathSeen = true;
          } else {
            state = c == '?' ? State::kQuery : State::kFragment;
          }
        } else {
          return false;
        }
        break;
      case State::kPath:
        if (IsSubDelimiter(c) || c == ':' || c == '@') {
          segment.push_back(static_cast<char>(c));
        } else if (c == '/' || c == '?' || c == '#') {
          endSegment();
          if (c == '?') state = State::kQuery;
          if (c == '#') state = State::kFragment;
        } else {
          return false;
        }
        break;
      case State::kQuery:
        if (c == '&' || c == '#') {
          // An empty parameter fails the parse, so "?a&&b" is refused at the second "&".
          if (!endParameter()) return false;
          if (c == '#') state = State::kFragment;
        } else if (c == '=') {
          if (name.empty()) return false;
          // A second "=" in one parameter belongs to the value.
          if (inValue) value.push_back('=');
          inValue = true;
          paramPending = true;
        } else if (IsSubDelimiter(c) || c == ':' || c == '@' || c == '/' || c == '?') {
          current().push_back(static_cast<char>(c));
          paramPending = true;
        } else {
          return false;
        }
        break;
      case State::kFragment:
        if (IsSubDelimiter(c) || c == ':' || c == '@' || c == '/' || c == '?')
          fragment.push_back(static_cast<char>(c));
        else
          return false;
        break;
    }
  }
  // The last segment has no "/" behind it to end it, so "/a/.." is resolved only here.
  if (state == State::kPath) endSegment();
  // With paramPending false there is nothing left to store, which is why a lone "?" or a trailing
  // "&" is accepted.
  if (state == State::kQuery && paramPending && !endParameter()) return false;
  if (!schemeSeen) {
    // Without a scheme, only a text that began with "/" is a valid URL.
    if (!pathSeen) return false;
  } else if (!EqualsNoCaseAscii(scheme, "http") && !EqualsNoCaseAscii(scheme, "https")) {
    return false;
  }

  std::wstring wideScheme, wideHost, wideFragment, wideName, wideValue;
  std::vector<std::wstring> wideSegments(segments.size());
  // All parts are converted into locals before any member changes, so a part that fails to convert
  // leaves no half-filled URL behind.
  if (!Utf8ToWide(scheme, wideScheme) || !Utf8ToWide(authority, wideHost) || !Utf8ToWide(fragment, wideFragment))
    return false;
  for (size_t k = 0; k < segments.size(); ++k)
    if (!Utf8ToWide(segments[k], wideSegments[k])) return false;
  QueryMap query;
  for (const auto& [n8, v8] : pairs) {
    if (!Utf8ToWide(n8, wideName) || !Utf8ToWide(v8, wideValue)) return false;
    query.emplace(wideName, wideValue);
  }
  scheme_ = std::move(wideScheme);
  host_ = std::move(wideHost);
  segments_ = std::move(wideSegments);
  query_ = std::move(query);
  fragment_ = std::move(wideFragment);
  asterisk_ = false;
  return true;
}

HttpUrlHvso::~HttpUrlHvso() = default;

void HttpUrlHvso::InvalidateCache() {
  // The request target is made from the same parts as the base class's texts, so it has to be
  // dropped along with them.
  HttpUrl::InvalidateCache();
  requestTarget_.Reset();
}

const std::wstring& HttpUrlHvso::GetRequestTarget() const {
  // The form without scheme and host, such as "/a?b=1", or "*" for a reset URL.
  return requestTarget_.Get([this] { return BuildText(false); });
}

std::wstring HttpUrlHvso::CopyRequestTarget() const {
  const std::wstring* target = requestTarget_.Find();
  return target ? *target : BuildText(false);
}

void HttpUrlHvso::AppendRequestTarget(std::wstring& out) const {
  if (const std::wstring* target = requestTarget_.Find()) {
    out += *target;
  } else {
    // Writes directly into the caller's buffer, with neither a temporary string nor a cached copy.
    AppendText(false, out);
  }
}

HttpUrlEntryPath::HttpUrlEntryPath(const wchar_t* repositoryPath)
    : HttpUrlHvso(SwapPathSeparators(repositoryPath).c_str()) {}

HttpUrlEntryPath::~HttpUrlEntryPath() = default;

// The result starts with a backslash when there is at least one segment, whether or not the path
// given to the constructor did; an empty path gives a lone backslash.
std::wstring HttpUrlEntryPath::GetEntryPath() const { return BuildPathText(true); }

}  // namespace repoclient
