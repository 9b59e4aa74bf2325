// HVAuthData, the authentication record of one login, and the process-wide
// registry of logged-in records that the keep-alive and lock-refresh
// threads walk.
//
// What a login produces (session token, user SID, time-out, repository
// identity and base URL) and what the caller configured (server, port,
// repository, user, password, open modes) live here.  Sessions of one
// login share one record by shared_ptr.  The password is kept for the
// record's lifetime because every re-login needs it; it is never traced.
//
// Thread safety: `lock` (re-entrant) guards every field except the use
// count (atomic) and the session-lost flag (atomic, so that a reply may
// mark a record lost while another thread holds the lock for a login).
// Lock order: the registry lock, then a record's lock; a record's lock is
// never held while waiting for the registry lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "objbase.h"
#include "oleauto.h"
#include "wire/http_url.h"
#include "wintypes.h"

namespace repoclient {

// One lock the session took on the server and the lock-refresh thread
// keeps alive.
struct HeldLock {
  HttpUrlHvso entryUrl;
  std::wstring token;
  FILETIME expiry{};  // UTC
  bool flag = false;  // kept and handed back with the lock
};

// Held-lock keys compare like VarBstrCmp under the user's locale ignoring
// case: tokens that differ only in letter case are one key.
struct LockTokenLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const;
};

struct HVAuthData {
  HVAuthData();
  ~HVAuthData();
  HVAuthData(const HVAuthData&) = delete;
  HVAuthData& operator=(const HVAuthData&) = delete;

  std::recursive_mutex lock;
  std::wstring sessionToken;
  std::wstring userName;  // empty: Windows (negotiated) login
  std::wstring password;
  std::wstring serverName;
  std::wstring userAgent;
  std::wstring clientHostName;
  uint32_t sessionId = 0;
  uint16_t port = 80;
  uint16_t notificationPort = 5051;
  // The notification port is the one the server reported (or no one chose
  // it), not the caller's: a channel that cannot connect may ask the server
  // for its port again.
  bool notificationPortReported = false;
  std::wstring repositoryName;  // Unicode form
  bool localEngine = false;
  GUID repositoryGuid{};
  GUID connectionGuid{};  // a new random GUID per record
  HttpUrlHvso baseUrl;
  std::wstring userSid;
  int32_t sessionTimeout = -1;  // seconds
  bool readOnly = false;
  bool shared = true;
  std::atomic<bool> sessionLost{false};
  bool secure = false;
  FILETIME lastContact{};
  FILETIME lastActivity{};
  std::map<std::wstring, HeldLock, LockTokenLess> heldLocks;
  std::atomic<int32_t> useCount{0};
};

using AuthDataPtr = std::shared_ptr<HVAuthData>;

// Joins `record` to the registry: a registered record with the same token
// (exact comparison) replaces the caller's reference and, when it is
// another record, counts one more user; otherwise the record is appended
// unless it is already there.  Null throws E_FAIL.
void RegisterAuthData(AuthDataPtr& record);
// Removes that very record; the use count is unchanged.  Null throws E_FAIL.
void UnregisterAuthData(const AuthDataPtr& record);
// Appends the record unless it is already registered (identity); the
// caller holds RegistryLock().
void AddToRegistryLocked(const AuthDataPtr& record);

// The registry lock and the records, for the background threads (hold the
// lock while reading the vector).
std::recursive_mutex& RegistryLock();
std::vector<AuthDataPtr>& RegistryRecords();

}  // namespace repoclient
