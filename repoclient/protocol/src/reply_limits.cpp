/*
 * Keeps two process-wide byte limits in atomics and does the countdown for the budgets, which
 * throw kHrBadResponse once a charge exceeds what is left.
 */
#include "protocol/reply_limits.h"

#include <atomic>

#include "protocol/error_codes.h"

namespace repoclient {
namespace {

std::atomic<uint64_t> g_bodyBytes{kDefaultReplyBodyBytes};
std::atomic<uint64_t> g_treeBytes{kDefaultReplyTreeBytes};

// An overrun also empties the budget: after 10 bytes are refused with 4 left, even 1 more byte is
// refused.
void Charge(uint64_t& left, uint64_t bytes) {
  if (bytes > left) {
    left = 0;
    throw kHrBadResponse;
  }
  left -= bytes;
}

}  // namespace

ReplyLimits GetReplyLimits() { return ReplyLimits{g_bodyBytes.load(), g_treeBytes.load()}; }

// Zero restores that limit's default; it does not mean unlimited.
void SetReplyLimits(const ReplyLimits& limits) {
  g_bodyBytes.store(limits.bodyBytes != 0 ? limits.bodyBytes : kDefaultReplyBodyBytes);
  g_treeBytes.store(limits.treeBytes != 0 ? limits.treeBytes : kDefaultReplyTreeBytes);
}

void TreeBudget::Charge(uint64_t bytes) { repoclient::Charge(left_, bytes); }
// Tests a size without spending it.
void TreeBudget::Check(uint64_t bytes) const {
  if (bytes > left_) throw kHrBadResponse;
}
void BodyBudget::Charge(uint64_t bytes) { repoclient::Charge(left_, bytes); }

}  // namespace repoclient
