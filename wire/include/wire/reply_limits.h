// Bounds on what one reply may cost the client, so that a server (or what
// stands in its place) cannot exhaust the process with an endless body or
// a tree built to be deep or large.
//
//   bodyBytes  the most body bytes of a reply that the library reads itself
//              (XML replies, listings and reports); bodies handed to the
//              caller as a raw stream have `rawBytes`, streamed exchanges
//              are not bounded here.  Default 2 GiB - 1, what the binary
//              readers can read at all.
//   treeBytes  the most memory a reply reader's tree may take, counted as
//              the records and the texts they hold.  Default 1 GiB.
//   rawBytes   the most bytes of a raw body handed to the caller (spooled
//              to a temporary file past the spool's threshold).  Default
//              0: no bound but the disk's.
//
// A reply past any bound, or nested deeper than kMaxReplyDepth, is a bad
// reply (0x8004030D); a raw body that finds its disk full fails with the
// spool's "disk is full" error.  Either way the partial spool is removed.
// The limits are process-wide settings; 0 keeps the default.
//
// Thread safety: the settings may be read and changed from any thread; a
// reader takes them once, when it starts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace repoclient {

// The deepest element nesting a reply reader accepts (the root is depth 1).
inline constexpr int kMaxReplyDepth = 1024;

struct ReplyLimits {
  uint64_t bodyBytes = 0;
  uint64_t treeBytes = 0;
  uint64_t rawBytes = 0;
};

inline constexpr uint64_t kDefaultReplyBodyBytes = 2147483647;
inline constexpr uint64_t kDefaultReplyTreeBytes = uint64_t{1} << 30;

// The limits in force (defaults filled in).
ReplyLimits GetReplyLimits();
// Replaces the limits; a field of 0 restores its default.
void SetReplyLimits(const ReplyLimits& limits);

namespace budget_detail {
// Throws kHrBadResponse, `left` set to 0 (nothing more fits).
[[noreturn]] void Exhausted(uint64_t& left);
// `bytes` taken from `left`; past it, Exhausted.  Inline: the readers
// charge at every element.
inline void Charge(uint64_t& left, uint64_t bytes) {
  if (bytes > left) [[unlikely]]
    Exhausted(left);
  left -= bytes;
}
}  // namespace budget_detail

// Counts the memory a reader's tree takes against the tree limit.
class TreeBudget {
 public:
  TreeBudget() : left_(GetReplyLimits().treeBytes) {}
  // Throws kHrBadResponse once more than the limit has been charged.
  void Charge(uint64_t bytes) { budget_detail::Charge(left_, bytes); }
  // Throws kHrBadResponse when `bytes` more would not fit; charges nothing
  // (for memory that is held only for a while, such as a text being read).
  void Check(uint64_t bytes) const {
    if (bytes > left_) [[unlikely]]
      Refuse();
  }

 private:
  [[noreturn]] static void Refuse();
  uint64_t left_;
};

// Counts body bytes against the body limit (or, for a raw body handed to
// the caller, against the raw limit, none by default).
class BodyBudget {
 public:
  BodyBudget() : left_(GetReplyLimits().bodyBytes) {}
  static BodyBudget ForRawBody() {
    uint64_t raw = GetReplyLimits().rawBytes;
    return BodyBudget(raw != 0 ? raw : UINT64_MAX);
  }
  // Throws kHrBadResponse once more than the limit has arrived.
  void Charge(uint64_t bytes) { budget_detail::Charge(left_, bytes); }

 private:
  explicit BodyBudget(uint64_t left) : left_(left) {}
  uint64_t left_;
};

}  // namespace repoclient
