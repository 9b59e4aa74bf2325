#include "protocol/auth_record.h"

#include "hvwchar.h"
#include "wire/trace.h"
#include "winerror.h"

namespace repoclient {

bool LockTokenLess::operator()(const std::wstring& a, const std::wstring& b) const {
  if (a == b) return false;  // the same text collates equal: no collator needed (a lookup ends on it)
  BSTR x = SysAllocStringLen(a.data(), static_cast<UINT>(a.size()));
  BSTR y = SysAllocStringLen(b.data(), static_cast<UINT>(b.size()));
  HRESULT r = VarBstrCmp(x, y, LOCALE_USER_DEFAULT, NORM_IGNORECASE);
  SysFreeString(x);
  SysFreeString(y);
  return r == VARCMP_LT;
}

HVAuthData::HVAuthData() {
  TraceA("HVAuthData::HVAuthData");
  CoCreateGuid(&connectionGuid);
}

HVAuthData::~HVAuthData() { TraceA("HVAuthData::~HVAuthData"); }

std::recursive_mutex& RegistryLock() {
  static std::recursive_mutex lock;
  return lock;
}

std::vector<AuthDataPtr>& RegistryRecords() {
  static std::vector<AuthDataPtr> records;
  return records;
}

void AddToRegistryLocked(const AuthDataPtr& record) {
  auto& records = RegistryRecords();
  for (const auto& r : records)
    if (r == record) return;
  records.push_back(record);
}

void RegisterAuthData(AuthDataPtr& record) {
  if (!record) throw static_cast<HRESULT>(E_FAIL);
  std::lock_guard<std::recursive_mutex> registry(RegistryLock());
  std::wstring token, server, repository;
  uint16_t port;
  bool secure;
  {
    std::lock_guard<std::recursive_mutex> own(record->lock);
    token = record->sessionToken;
    server = record->serverName;
    repository = record->repositoryName;
    port = record->port;
    secure = record->secure;
  }
  for (const auto& r : RegistryRecords()) {
    if (r == record) return;  // a re-login of a registered record is no new user
    std::lock_guard<std::recursive_mutex> other(r->lock);
    // One server session: the same token from the same server and
    // repository.  Tokens of different servers may coincide, and joining
    // them would send this session's requests to the other server.
    if (r->sessionToken == token && r->port == port && r->secure == secure &&
        _wcsicmp(r->serverName.c_str(), server.c_str()) == 0 &&
        _wcsicmp(r->repositoryName.c_str(), repository.c_str()) == 0) {
      r->useCount.fetch_add(1);
      record = r;
      return;
    }
  }
  RegistryRecords().push_back(record);
}

void UnregisterAuthData(const AuthDataPtr& record) {
  if (!record) throw static_cast<HRESULT>(E_FAIL);
  std::lock_guard<std::recursive_mutex> registry(RegistryLock());
  auto& records = RegistryRecords();
  for (auto it = records.begin(); it != records.end(); ++it) {
    if (*it == record) {
      records.erase(it);
      return;
    }
  }
}

}  // namespace repoclient
