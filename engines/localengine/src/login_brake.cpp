/*
 * Keeps failure counts in one map, under one key for the account name and another for the peer,
 * and turns them into a delay. Wait only returns that delay and sleeps for none of it; Failed and
 * Succeeded then update both keys. The Locked helpers expect mutex_ to be held.
 */
#include "login_brake.h"

#include <algorithm>
#include <cctype>

namespace localengine {

namespace {

// Names compare without regard to ASCII case, as accounts do.
std::string NameKey(const std::string& name) {
  // The prefixes keep a name and a peer with the same text from sharing a record.
  std::string key = "n:" + name;
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

std::string PeerKey(const std::string& peer) { return "p:" + peer; }

}  // namespace

std::chrono::milliseconds LoginBrake::WaitLocked(const std::string& key, TimePoint now) {
  auto it = records_.find(key);
  if (it == records_.end()) return std::chrono::milliseconds(0);
  const Record& r = it->second;
  if (now - r.last > kForgetAfter) {
    records_.erase(it);
    return std::chrono::milliseconds(0);
  }
  if (r.failures <= kFreeFailures) return std::chrono::milliseconds(0);
  // The fourth failure gives 250 ms, the fifth 500 and the eighth 4000, which is kMaxWait; the cap
  // of 16 keeps the shift within int for counts up to 1000.
  const int doublings = std::min(r.failures - kFreeFailures - 1, 16);
  const std::chrono::milliseconds wait = std::min(kMaxWait, kFirstWait * (1 << doublings));
  // The wait runs from the last failure: a try that comes later waits less.
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - r.last);
  return since >= wait ? std::chrono::milliseconds(0) : wait - since;
}

std::chrono::milliseconds LoginBrake::Wait(const std::string& name, const std::string& peer, TimePoint now) {
  std::lock_guard hold(mutex_);
  return std::max(WaitLocked(NameKey(name), now), WaitLocked(PeerKey(peer), now));
}

void LoginBrake::FailLocked(const std::string& key, TimePoint now) {
  // Only a key not yet stored needs room, so a known one evicts nothing.
  if (records_.size() >= kMaxKeys && records_.count(key) == 0) {
    auto oldest = std::min_element(records_.begin(), records_.end(),
                                   [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    records_.erase(oldest);
  }
  Record& r = records_[key];
  if (now - r.last > kForgetAfter) r.failures = 0;
  r.failures = std::min(r.failures + 1, 1000);
  r.last = now;
}

void LoginBrake::Failed(const std::string& name, const std::string& peer, TimePoint now) {
  std::lock_guard hold(mutex_);
  FailLocked(NameKey(name), now);
  FailLocked(PeerKey(peer), now);
}

void LoginBrake::Succeeded(const std::string& name, const std::string& peer) {
  std::lock_guard hold(mutex_);
  records_.erase(NameKey(name));
  records_.erase(PeerKey(peer));
}

}  // namespace localengine
