// The head of a reply as it came off the wire: the status line and the
// header lines, byte for byte, in order.
//
// Thread safety: none; owned by one request.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::net {
class ReplyHead {
 public:
  // Starts a new head with its status line (an interim head is dropped).
  void Start(std::string_view status_line);
  // A header line, without its line end.
  void Add(std::string_view line);
  void Clear();

  bool started() const { return !ends_.empty(); }
  int status() const { return status_; }
  std::string_view version() const { return version_; }
  std::string_view reason() const { return reason_; }
  // Status line first (line 0), then the header lines.
  size_t line_count() const { return ends_.size(); }
  std::string_view line(size_t i) const {
    const size_t begin = i ? ends_[i - 1] : 0;
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  size_t bytes() const { return text_.size(); }

  // The value of the index-th header named `name` (ASCII case ignored),
  // trimmed, continuation lines joined with one blank.
  std::optional<std::string> Find(std::string_view name, size_t index) const;

 private:
  // The lines back to back, and where each ends: one buffer for the head
  // rather than one string per line.
  std::string text_;
  std::vector<size_t> ends_;
  std::string version_, reason_;
  int status_ = 0;
};
}  // namespace hv::net
