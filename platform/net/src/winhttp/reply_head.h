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

  bool started() const { return !lines_.empty(); }
  int status() const { return status_; }
  std::string_view version() const { return version_; }
  std::string_view reason() const { return reason_; }
  // Status line first, then the header lines.
  const std::vector<std::string>& lines() const { return lines_; }
  size_t bytes() const { return bytes_; }

  // The value of the index-th header named `name` (ASCII case ignored),
  // trimmed, continuation lines joined with one blank.
  std::optional<std::string> Find(std::string_view name, size_t index) const;

 private:
  std::vector<std::string> lines_;
  std::string version_, reason_;
  int status_ = 0;
  size_t bytes_ = 0;
};
}  // namespace hv::net
