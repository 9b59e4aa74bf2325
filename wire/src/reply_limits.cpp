/*
 * Holds the process-wide reply limits in atomics and throws kHrBadResponse when a budget is
 * exceeded.
 */
#include "wire/reply_limits.h"

#include <atomic>

#include "wire/error_codes.h"

namespace repoclient {
namespace {

std::atomic<uint64_t> g_bodyBytes{kDefaultReplyBodyBytes};
std::atomic<uint64_t> g_treeBytes{kDefaultReplyTreeBytes};
std::atomic<uint64_t> g_rawBytes{0};

}  // namespace

ReplyLimits GetReplyLimits() { return ReplyLimits{g_bodyBytes.load(), g_treeBytes.load(), g_rawBytes.load()}; }

// Zero restores the default for body and tree bytes, but is stored unchanged for raw bytes.
void SetReplyLimits(const ReplyLimits& limits) {
  g_bodyBytes.store(limits.bodyBytes != 0 ? limits.bodyBytes : kDefaultReplyBodyBytes);
  g_treeBytes.store(limits.treeBytes != 0 ? limits.treeBytes : kDefaultReplyTreeBytes);
  g_rawBytes.store(limits.rawBytes);
}

void budget_detail::Exhausted(uint64_t& left) {
  // Cleared before the throw, so nothing remains to spend if the error is caught.
  left = 0;
  throw kHrBadResponse;
}

void TreeBudget::Refuse() { throw kHrBadResponse; }

}  // namespace repoclient
