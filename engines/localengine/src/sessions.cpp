/*
 * Keeps login sessions in one table keyed by a random token, with one mutex guarding each public
 * call after construction. A session is live until it is ended explicitly or found idle; expiry is
 * lazy, noticed by a lookup or a sweep, not by a timer. Ended sessions stay for a while so that
 * Touch can tell a finished token from one it doesn't know. For a live session lastUse is its last
 * activity; once ended it is the time of the end, which the sweep ages by.
 */
#include "localengine/sessions.h"

#include "localengine/password.h"

#include <algorithm>
#include <ctime>

namespace localengine {

namespace {
constexpr std::chrono::hours kRememberEnded{24};
}

// An empty clock falls back to the steady clock, so changes of the wall time do not expire
// sessions.
SessionTable::SessionTable(Clock clock, std::chrono::seconds timeout)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })), timeout_(timeout) {}

Session SessionTable::Create(int64_t account, const std::string& accountName, int64_t repository,
                             bool administrator, Session made) {
  Session s = std::move(made);
  s.administrator = administrator;
  s.loginTime = static_cast<int64_t>(std::time(nullptr));
  // 24 random bytes make a token of 48 hex digits.
  s.token = HexText(RandomBytes(24));
  s.account = account;
  s.accountName = accountName;
  s.repository = repository;
  std::lock_guard lock(mutex_);
  s.lastUse = clock_();
  s.created = s.lastUse;
  s.number = nextNumber_;
  // Wraps to 1 after INT32_MAX, avoiding signed overflow; 0 is not produced by the wrap.
  nextNumber_ = nextNumber_ == INT32_MAX ? 1 : nextNumber_ + 1;
  // Sweeps before the insertion, so the new session is not among those scanned.
  if (++createsSinceSweep_ >= 64) SweepLocked(s.lastUse);
  sessions_[s.token] = s;
  return s;
}

// The caller must hold mutex_, and the pointer is good only while it does. An ended session is
// still returned, so callers test `ended` themselves.
Session* SessionTable::FindLocked(std::string_view token, std::chrono::steady_clock::time_point now) {
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return nullptr;
  Session& s = it->second;
  if (!s.ended && IdleLocked(s, now)) {
    s.ended = true;
    s.lastUse = now;  // from now on: when it ended
  }
  return &s;
}

SessionTable::Found SessionTable::Touch(std::string_view token, Session* out) {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  Session* s = FindLocked(token, now);
  if (s == nullptr) return Found::kUnknown;
  if (s->ended) return Found::kGone;
  s->lastUse = now;
  if (out) *out = *s;
  return Found::kLive;
}

bool SessionTable::Hold(std::string_view token) {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  Session* s = FindLocked(token, now);
  if (s == nullptr || s->ended) return false;
  s->lastUse = now;
  ++s->held;
  return true;
}

void SessionTable::Release(std::string_view token, std::chrono::steady_clock::time_point lastUse) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(token);
  if (it == sessions_.end() || it->second.held == 0) return;
  Session& s = it->second;
  --s.held;
  // The caller's time may be older than a Touch made meanwhile, so lastUse never moves back; an
  // ended session keeps its end time.
  if (!s.ended) s.lastUse = std::max(s.lastUse, lastUse);
}

void SessionTable::End(const std::string& token) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(token);
  if (it == sessions_.end() || it->second.ended) return;
  it->second.ended = true;
  it->second.lastUse = clock_();
}

// Only looks: unlike Touch, it neither renews the session nor marks an idle one ended.
bool SessionTable::IsLive(std::string_view token) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(token);
  return it != sessions_.end() && !it->second.ended && !IdleLocked(it->second, clock_());
}

std::vector<Session> SessionTable::Live() {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  std::vector<Session> out;
  for (const auto& [token, s] : sessions_)
    if (!s.ended && !IdleLocked(s, now)) out.push_back(s);
  std::sort(out.begin(), out.end(), [](const Session& a, const Session& b) { return a.number < b.number; });
  return out;
}

std::optional<Session> SessionTable::ByNumber(int32_t number) {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  for (const auto& [token, s] : sessions_)
    if (s.number == number && !s.ended && !IdleLocked(s, now)) return s;
  return std::nullopt;
}

bool SessionTable::EndNumber(int32_t number) {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  for (auto& [token, s] : sessions_)
    if (s.number == number && !s.ended && !IdleLocked(s, now)) {
      s.ended = true;
      s.lastUse = now;
      return true;
    }
  return false;
}

size_t SessionTable::LiveCount() {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  size_t n = 0;
  for (const auto& [token, s] : sessions_) n += !s.ended && !IdleLocked(s, now);
  return n;
}

void SessionTable::SweepLocked(std::chrono::steady_clock::time_point now) {
  createsSinceSweep_ = 0;
  std::vector<std::pair<std::chrono::steady_clock::time_point, decltype(sessions_)::iterator>> ended;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    Session& s = it->second;
    if (!s.ended && IdleLocked(s, now)) {
      s.ended = true;
      s.lastUse = now;
    }
    // A session marked ended just above has age 0, so it survives this pass and is remembered from
    // now.
    if (s.ended && now - s.lastUse > kRememberEnded) {
      it = sessions_.erase(it);
    } else {
      if (s.ended) ended.emplace_back(s.lastUse, it);
      ++it;
    }
  }
  // A client that logs in and out all day would otherwise grow the table
  // by a day's logins.
  if (ended.size() <= kMostEnded) return;
  // Moves the oldest surplus before `cut` without a full sort: with 5 more than kMostEnded, the
  // first 5 are erased.
  const auto cut = ended.end() - static_cast<std::ptrdiff_t>(kMostEnded);
  std::nth_element(ended.begin(), cut, ended.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto e = ended.begin(); e != cut; ++e) sessions_.erase(e->second);
}

}  // namespace localengine
