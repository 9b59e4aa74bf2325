#include "request_headers.h"

#include <algorithm>

#include "../ansi_text.h"
#include "winhttp.h"

namespace hv::net {
namespace {
bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
    case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits one line into name and value; false when it is not a header line.
bool ParseLine(std::string_view line, RequestHeaders::Header& out) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = Trim(line.substr(0, colon));
  std::string_view value = Trim(line.substr(colon + 1));
  if (name.empty()) return false;
  for (char c : name)
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  out.first.assign(name);
  out.second.assign(value);
  return true;
}
}  // namespace

bool SameHeaderName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;  // folded only where the bytes differ (names mostly come spelled alike)
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

DWORD RequestHeaders::Parse(std::wstring_view lines, std::vector<Header>& parsed) {
  std::optional<std::string> bytes = NarrowAnsi(lines);
  if (!bytes) return ERROR_WINHTTP_INVALID_HEADER;
  std::string_view rest(*bytes);
  parsed.reserve(parsed.size() + static_cast<size_t>(std::count(rest.begin(), rest.end(), '\n')) + 1);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos ||
        !ParseLine(line, parsed.emplace_back()))
      return ERROR_WINHTTP_INVALID_HEADER;
  }
  return 0;
}

DWORD RequestHeaders::Apply(std::wstring_view lines, DWORD modifiers) {
  std::vector<Header> parsed;
  if (DWORD error = Parse(lines, parsed)) return error;

  auto find = [&](const std::string& name) {
    for (auto it = headers_.begin(); it != headers_.end(); ++it)
      if (SameHeaderName(it->first, name)) return it;
    return headers_.end();
  };
  const DWORD flags = modifiers & WINHTTP_ADDREQ_FLAGS_MASK;
  if (flags & WINHTTP_ADDREQ_FLAG_ADD_IF_NEW) {
    for (const Header& h : parsed)
      if (find(h.first) != headers_.end()) return ERROR_WINHTTP_HEADER_ALREADY_EXISTS;
  } else if ((flags & WINHTTP_ADDREQ_FLAG_REPLACE) && !(flags & WINHTTP_ADDREQ_FLAG_ADD)) {
    for (const Header& h : parsed)
      if (find(h.first) == headers_.end()) return ERROR_WINHTTP_HEADER_NOT_FOUND;
  }

  // A line only added (the usual call) needs no search for its name.
  const bool comma = flags & WINHTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA;
  const bool semicolon = flags & WINHTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON;
  if (!(flags & WINHTTP_ADDREQ_FLAG_REPLACE) && !comma && !semicolon) {
    if (headers_.empty()) {
      headers_.swap(parsed);
    } else {
      headers_.reserve(headers_.size() + parsed.size());
      for (Header& h : parsed) headers_.push_back(std::move(h));
    }
    return 0;
  }
  for (Header& h : parsed) {
    auto it = find(h.first);
    if (flags & WINHTTP_ADDREQ_FLAG_REPLACE) {
      if (it != headers_.end()) {
        if (h.second.empty())
          headers_.erase(it);
        else
          it->second = std::move(h.second);
        continue;
      }
      if (!h.second.empty()) headers_.push_back(std::move(h));
      continue;
    }
    if ((comma || semicolon) && it != headers_.end()) {
      it->second += comma ? ", " : "; ";
      it->second += h.second;
      continue;
    }
    headers_.push_back(std::move(h));
  }
  return 0;
}

std::optional<uint64_t> DeclaredLength(const std::vector<RequestHeaders::Header>& headers, DWORD& error) {
  error = 0;
  std::optional<uint64_t> length;
  for (const RequestHeaders::Header& h : headers) {
    if (!SameHeaderName(h.first, "Content-Length")) continue;
    const std::string& v = h.second;
    if (v.empty() || v.size() > 20) {
      error = ERROR_WINHTTP_INVALID_HEADER;
      return std::nullopt;
    }
    uint64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) {
        error = ERROR_WINHTTP_INVALID_HEADER;
        return std::nullopt;
      }
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (length && *length != n) {
      error = ERROR_WINHTTP_INVALID_HEADER;
      return std::nullopt;
    }
    length = n;
  }
  return length;
}
}  // namespace hv::net
