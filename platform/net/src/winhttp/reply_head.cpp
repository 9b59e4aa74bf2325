/*
 * Stores a reply's head in one buffer plus the end offset of each line, and looks headers up by
 * scanning it. Start drops the old head and parses the status line; Add then appends header lines,
 * and Find reads them back as cleaned-up copies.
 */
#include "reply_head.h"

#include "request_headers.h"

namespace hv::net {
namespace {
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

void ReplyHead::Clear() {
  text_.clear();
  ends_.clear();
  version_.clear();
  reason_.clear();
  status_ = 0;
}

void ReplyHead::Start(std::string_view status_line) {
  Clear();
  text_.reserve(512);
  ends_.reserve(16);
  Add(status_line);
  // "HTTP/1.1 200 OK": version, three digits, optional reason.
  size_t sp = status_line.find(' ');
  version_ = std::string(status_line.substr(0, sp));
  // Without a blank the whole line is the version; status stays 0 and the reason empty.
  if (sp == std::string_view::npos) return;
  std::string_view rest = status_line.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  int code = 0, digits = 0;
  while (digits < 3 && digits < static_cast<int>(rest.size()) && rest[digits] >= '0' && rest[digits] <= '9')
    code = code * 10 + (rest[digits++] - '0');
  // Fewer than three digits count as no status: "HTTP/1.1 20" gives 0.
  status_ = digits == 3 ? code : 0;
  rest.remove_prefix(digits);
  reason_ = std::string(Trim(rest));
}

void ReplyHead::Add(std::string_view line) {
  text_.append(line);
  // Lines of 15 and 4 characters give the ends 15 and 19, so line(1) is the 4 characters from
  // offset 15.
  ends_.push_back(text_.size());
}

std::optional<std::string> ReplyHead::Find(std::string_view name, size_t index) const {
  size_t seen = 0;
  for (size_t i = 1; i < ends_.size(); ++i) {
    std::string_view line = this->line(i);
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !SameHeaderName(Trim(line.substr(0, colon)), name)) continue;
    // `index` counts from 0 over matching names only: for 1, the first match raises `seen` and is
    // passed over, the second is taken.
    if (seen++ != index) continue;
    std::string value(Trim(line.substr(colon + 1)));
    for (size_t j = i + 1; j < ends_.size() && !this->line(j).empty() &&
                           (this->line(j)[0] == ' ' || this->line(j)[0] == '\t');
         ++j) {
      std::string_view more = Trim(this->line(j));
      // "X: a" followed by " b" gives "a b"; an empty side adds no blank.
      if (!value.empty() && !more.empty()) value += ' ';
      value += more;
    }
    return value;
  }
  return std::nullopt;
}
}  // namespace hv::net
