// A WinHTTP session: the user agent, default time-outs and the one transfer
// engine whose connection is kept alive from one request to the next.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "internet_object.h"
#include "transfer_engine.h"

namespace hv::net {
class Session : public InternetObject {
 public:
  explicit Session(std::string user_agent) : InternetObject(HandleKind::kSession), user_agent_(std::move(user_agent)) {}

  const std::string& user_agent() const { return user_agent_; }

  // The kept engine (with its live connection) when it is free, else a new
  // one.  Never null; a failed curl set-up throws std::bad_alloc.
  std::unique_ptr<TransferEngine> TakeEngine();

  // Gives an engine back once its transfer has ended.  The session keeps one
  // (the most recent, whose connection is the freshest); others are closed.
  void ReturnEngine(std::unique_ptr<TransferEngine> engine);

 private:
  const std::string user_agent_;
  std::unique_ptr<TransferEngine> spare_;  // guarded by mutex_
};
}  // namespace hv::net
