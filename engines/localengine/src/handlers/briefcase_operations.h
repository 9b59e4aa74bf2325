// The briefcase operations of the engine's sessions: an export (ended when
// its reply was made) or an import (its uploaded package, waiting for its
// execute step, then its progress and end).  "GET /+HV/op/<id>" reports
// them, "POST /+HV/cancelop/<id>" stops an import that is running and
// "DELETE /+HV/op/<id>" forgets one (an import's package goes with it).
//
// Thread safety: every member takes the table's own mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

namespace localengine {

struct BriefcaseOperation {
  std::string id;
  int64_t session = 0;
  // An import: the uploaded package, and the volume and name it came with.
  bool import = false;
  std::filesystem::path package;
  std::string volume, name;
  bool executed = false;
  bool cancelled = false;
  int32_t percent = 100;
  int32_t error = 0;  // the operation's HRESULT
};

class BriefcaseOperations {
 public:
  ~BriefcaseOperations() {
    for (const BriefcaseOperation& op : list_) Forget(op);
  }

  // Adds `op` under a new id; the oldest of more than 64 goes.
  std::string Add(BriefcaseOperation op) {
    std::lock_guard hold(mutex_);
    op.id = "b" + std::to_string(++counter_);
    if (list_.size() >= 64) {
      Forget(list_.front());
      list_.pop_front();
    }
    list_.push_back(op);
    return op.id;
  }
  std::optional<BriefcaseOperation> Find(int64_t session, const std::string& id) {
    std::lock_guard hold(mutex_);
    for (const BriefcaseOperation& op : list_)
      if (op.id == id && op.session == session) return op;
    return std::nullopt;
  }
  bool Has(int64_t session, const std::string& id) { return Find(session, id).has_value(); }
  // Runs `change` on the operation under the table's mutex; false when
  // the session has no such operation.
  bool Update(int64_t session, const std::string& id, const std::function<void(BriefcaseOperation&)>& change) {
    std::lock_guard hold(mutex_);
    for (BriefcaseOperation& op : list_)
      if (op.id == id && op.session == session) {
        change(op);
        return true;
      }
    return false;
  }
  bool Remove(int64_t session, const std::string& id) {
    std::lock_guard hold(mutex_);
    for (auto it = list_.begin(); it != list_.end(); ++it)
      if (it->id == id && it->session == session) {
        Forget(*it);
        list_.erase(it);
        return true;
      }
    return false;
  }

 private:
  static void Forget(const BriefcaseOperation& op) {
    std::error_code ignored;
    if (!op.package.empty()) std::filesystem::remove(op.package, ignored);
  }

  std::mutex mutex_;
  std::deque<BriefcaseOperation> list_;
  uint64_t counter_ = 0;
};

inline bool IsBriefcaseOperationId(const std::string& id) {
  return id.size() > 1 && id[0] == 'b' && id.find_first_not_of("0123456789", 1) == std::string::npos;
}

}  // namespace localengine
