#include "reply_head.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include <string_view>

namespace localengine {

namespace {

constexpr size_t kLongestField = 8 * 1024;

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return boost::beast::iequals(boost::beast::string_view(a.data(), a.size()), boost::beast::string_view(b.data(), b.size()));
}

// A value without its leading and trailing blanks, as Beast keeps it.
std::string_view Trimmed(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

// No line break, and not too long.  (A plain loop: find_first_of looks
// each byte up in the set with a call of its own.)
bool Writable(std::string_view text) {
  if (text.size() > kLongestField) return false;
  for (char c : text)
    if (c == '\r' || c == '\n') return false;
  return true;
}

void AppendNumber(std::string& out, uint64_t n) {
  char digits[24];
  size_t at = sizeof digits;
  do {
    digits[--at] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  out.append(digits + at, sizeof digits - at);
}

}  // namespace

bool WriteReplyHead(const Reply& reply, unsigned version, bool keepAlive, uint64_t bodySize, std::string& out) {
  const int status = reply.status;
  if ((version != 10 && version != 11) || status < 100 || status > 999) return false;
  if ((status < 200 || status == 204 || status == 304) && bodySize > 0) return false;
  out.clear();
  out += version == 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  AppendNumber(out, static_cast<uint64_t>(status));
  out += ' ';
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const HeaderField& h : reply.headers) {
    if (EqualsIgnoringCase(h.name, "Connection") || EqualsIgnoringCase(h.name, "Content-Length") ||
        EqualsIgnoringCase(h.name, "Transfer-Encoding") || h.name.empty() || !Writable(h.name) || !Writable(h.value))
      return false;
    out += h.name;
    out += ": ";
    out += Trimmed(h.value);
    out += "\r\n";
  }
  // What keep_alive() leaves: HTTP/1.1 says "close" when the connection
  // ends, HTTP/1.0 says "keep-alive" when it stays.
  if (version == 11 && !keepAlive) out += "Connection: close\r\n";
  if (version == 10 && keepAlive) out += "Connection: keep-alive\r\n";
  out += "Content-Length: ";
  AppendNumber(out, bodySize);
  out += "\r\n\r\n";
  return true;
}

}  // namespace localengine
