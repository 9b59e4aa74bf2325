// The brake on wrong passwords: after a few failed logins for an account
// name, or from a peer address, each further try for that name or from
// that peer waits a little before its password is checked, the wait
// doubling with each failure up to a bound.  A try is only ever delayed,
// never refused, so a stranger who fails on purpose cannot lock a user
// out: the right password still logs in.  A success clears its name and
// peer; failures are forgotten a while after the last one.
//
// Memory is bounded: at most kMaxKeys names and peers are remembered (the
// longest unused go first).
//
// Thread safety: every member takes the object's mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace localengine {

class LoginBrake {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr int kFreeFailures = 3;  // failures without any wait
  static constexpr std::chrono::milliseconds kFirstWait{250};
  static constexpr std::chrono::milliseconds kMaxWait{4000};
  static constexpr std::chrono::minutes kForgetAfter{15};
  static constexpr size_t kMaxKeys = 10000;

  // How long a try for `name` from `peer` waits before its check.
  std::chrono::milliseconds Wait(const std::string& name, const std::string& peer, TimePoint now);
  void Failed(const std::string& name, const std::string& peer, TimePoint now);
  void Succeeded(const std::string& name, const std::string& peer);

 private:
  struct Record {
    int failures = 0;
    TimePoint last{};
  };
  std::chrono::milliseconds WaitLocked(const std::string& key, TimePoint now);
  void FailLocked(const std::string& key, TimePoint now);

  std::mutex mutex_;
  std::map<std::string, Record> records_;
};

}  // namespace localengine
