// The engine's login sessions: a random token (the "sesstoken" cookie) per
// login, the account and repository it belongs to, and its time of last
// use.  A session unused for longer than the time-out ends (one that a
// request in progress holds does not: an upload or a download longer than
// the time-out keeps it, and its use ends when the request does); a request with
// the token of an ended session is told that the session is gone, while a
// token the engine never issued (or forgot, after a restart) is treated as
// no login at all.
//
// Time comes from the clock given at construction (tests drive it).
// Ended sessions are remembered for a day, then forgotten; of more than
// kMostEnded, those that ended first are forgotten sooner (their tokens
// then read as never issued, as after a restart).
//
// Thread safety: every member takes the table's mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace localengine {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct Session {
  std::string token;
  int32_t number = 0;  // the session number reported at login
  int64_t account = 0;
  std::string accountName;
  int64_t repository = 0;
  bool administrator = false;  // the account's, at login
  std::string hostName;        // the client's, as its login named them
  std::string userAgent;
  int64_t loginTime = 0;       // seconds since 1970, UTC
  std::chrono::steady_clock::time_point created{};
  std::chrono::steady_clock::time_point lastUse{};
  bool ended = false;
  uint32_t held = 0;  // requests in progress that hold it (SessionTable::Hold)

  // The time of last use in seconds since 1970, UTC.
  int64_t LastActivity() const {
    return loginTime + std::chrono::duration_cast<std::chrono::seconds>(lastUse - created).count();
  }
};

class SessionTable {
 public:
  enum class Found { kLive, kUnknown, kGone };
  static constexpr size_t kMostEnded = 10000;

  SessionTable(Clock clock, std::chrono::seconds timeout);

  std::chrono::seconds timeout() const { return timeout_; }
  // `made` fills in what the login knows beyond the account (the client's
  // names); the table sets token, number and times.
  Session Create(int64_t account, const std::string& accountName, int64_t repository, bool administrator = false,
                 Session made = {});
  // Looks the token up; a live session's time of last use becomes now.
  // `out` gets the session by assignment (its strings keep their room).
  Found Touch(std::string_view token, Session* out);
  void End(const std::string& token);
  // Whether the token's session lives; its time of last use stays as it was.
  bool IsLive(std::string_view token);
  // A request in progress on the live session of `token`: until Release,
  // the session does not time out.  False (nothing to release) when no
  // live session has the token.
  bool Hold(std::string_view token);
  // The request that held it is over; `lastUse` (a time of the table's
  // clock, Now) is its last use of the session: when its reply's last
  // bytes began to go, not when the connection got round to the release.
  void Release(std::string_view token, std::chrono::steady_clock::time_point lastUse);
  // The table's clock.
  std::chrono::steady_clock::time_point Now() const { return clock_(); }
  // The live sessions, by number.
  std::vector<Session> Live();
  // The live session of that number (its use not touched), or none.
  std::optional<Session> ByNumber(int32_t number);
  // Ends the session of that number; false when none lives.
  bool EndNumber(int32_t number);
  size_t LiveCount();

 private:
  void SweepLocked(std::chrono::steady_clock::time_point now);
  // The session of `token` (one unused past the time-out ended now), or
  // null.
  Session* FindLocked(std::string_view token, std::chrono::steady_clock::time_point now);
  // Unused past the time-out, and not held.
  bool IdleLocked(const Session& s, std::chrono::steady_clock::time_point now) const {
    return s.held == 0 && now - s.lastUse > timeout_;
  }

  Clock clock_;
  std::chrono::seconds timeout_;
  std::mutex mutex_;
  // Looked up by a view of the request's cookie, without a copy.
  struct TokenHash {
    using is_transparent = void;
    size_t operator()(std::string_view token) const { return std::hash<std::string_view>()(token); }
  };
  std::unordered_map<std::string, Session, TokenHash, std::equal_to<>> sessions_;
  int32_t nextNumber_ = 1;
  uint32_t createsSinceSweep_ = 0;
};

}  // namespace localengine
