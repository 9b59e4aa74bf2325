/*
 * Keeps one client session with the repository server: a reference-counted object whose settings
 * and login state live in a shared HVAuthData record. Setters create the record on first use,
 * while readers such as GetUserSid take a shared pointer to it and give a default when there is
 * none. recordGuard_ protects only the pointer; the fields behind it are guarded by the record's
 * own lock. A cloned session shares the record, so a change or a lost session shows in both. Held
 * locks are kept there too, where the keep-alive passes find them.
 */
#include "protocol/hv_session.h"

#include "globalmem.h"
#include "wire/date_text.h"
#include "wire/error_codes.h"
#include "protocol/session_process.h"
#include "wire/trace.h"
#include "session_internal.h"
#include "streamed_request.h"
#include "winbase.h"

namespace repoclient {

IHVSession* HVSession::Create() { return new HVSession(); }

HVSession::HVSession() { TraceA("HVSession::HVSession"); }

HVSession::~HVSession() {
  TraceA("HVSession::~HVSession");
  DestroyHrnp();
  streams_.clear();
  transport_.Close();
  CloseWinHttp(&transport_.SessionHandle());
  ReleaseCertificate();
}

HRESULT HVSession::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (riid == IID_IUnknown || riid == hv_uuidof<IHVSession>()) {
    *object = static_cast<IHVSession*>(this);
    // The pointer handed out carries its own reference, which the caller gives back through
    // Release.
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG HVSession::AddRef() { return ++refs_; }

ULONG HVSession::Release() {
  // The count is kept in a local because refs_ is gone once the object has deleted itself.
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

// Returns a copy of the shared pointer, so the record stays alive for the caller even if
// SetAuthData swaps it meanwhile. The result is null until a setter, Initialize or SetAuthData has
// supplied a record.
AuthDataPtr HVSession::Record() {
  std::lock_guard<std::mutex> guard(recordGuard_);
  return record_;
}

// Unlike Record, this hands out a plain reference that does not share ownership: it is good only
// while record_ or another holder keeps the record.
HVAuthData& HVSession::EnsureRecord() {
  std::lock_guard<std::mutex> guard(recordGuard_);
  if (!record_) record_ = std::make_shared<HVAuthData>();
  return *record_;
}

// The five strings were allocated for the certificate info and must go back through LocalFree.
// Clearing each pointer and then the flag makes a second call do nothing.
void HVSession::ReleaseCertificate() {
  if (!certificatePresent_) return;
  for (LPWSTR* text : {&certificate_.lpszSubjectInfo, &certificate_.lpszIssuerInfo, &certificate_.lpszProtocolName,
                       &certificate_.lpszSignatureAlgName, &certificate_.lpszEncryptionAlgName}) {
    if (*text) LocalFree(*text);
    *text = nullptr;
  }
  certificatePresent_ = false;
}

namespace {

std::wstring ExecutableName() {
  wchar_t path[260] = {};
  DWORD n = GetModuleFileNameW(nullptr, path, 260);
  // A result equal to the buffer size means the path was cut off, so it is treated like a failure
  // instead of yielding a partial name.
  if (n == 0 || n >= 260) return L"Unknown ";
  std::wstring text(path, n);
  size_t cut = text.find_last_of(L"\\/");
  return cut == std::wstring::npos ? text : text.substr(cut + 1);
}

// Wraps a Win32 code as an HRESULT for the trace: error 5 becomes 0x80070005, and 0 stays 0.
HRESULT Win32AsHresult(DWORD error) {
  return error > 0 ? static_cast<HRESULT>(0x80070000u | (error & 0xFFFF)) : static_cast<HRESULT>(error);
}

}  // namespace

void HVSession::Initialize(const std::wstring& applicationName, HINTERNET* transportSession) {
  TraceA("HVSession::Initialize");
  HVAuthData& record = EnsureRecord();
  std::wstring agent = applicationName.empty() ? ExecutableName() : applicationName;
  // The suffix is added only when the name does not already contain it, so passing in a finished
  // agent string does not double it.
  if (agent.find(kUserAgentSuffix) == std::wstring::npos) agent += kUserAgentSuffix;
  // A caller may supply its own slot for the session handle. A handle already in the slot is kept,
  // and then the agent text reaches only the record.
  HINTERNET* slot = transportSession != nullptr ? transportSession : &transport_.SessionHandle();
  if (*slot == nullptr && !InitializeWinHttp(agent, nullptr, nullptr, slot)) {
    TraceA("InitializeWinHttp failed (GetLastError=0x%x)", static_cast<unsigned>(Win32AsHresult(GetLastError())));
    throw static_cast<HRESULT>(0x80040319u);
  }
  {
    std::lock_guard<std::recursive_mutex> lock(record.lock);
    record.userAgent = agent;
  }
  if (!SetWinHttpTimeouts(*slot, 0, 5000, 45000, 900000)) {
    TraceA("SetWinHttpTimeouts failed (GetLastError=0x%x)", static_cast<unsigned>(Win32AsHresult(GetLastError())));
    throw static_cast<HRESULT>(0x80040319u);
  }
  StartSessionProcess();
}

void HVSession::Terminate() {
  TraceA("HVSession::Terminate");
  if (AuthDataPtr record = Record()) {
    // The flag sits in the shared record, so clones see the session as lost too, and the
    // keep-alive passes skip the record from then on.
    record->sessionLost.store(true);
    UnregisterAuthData(record);
  }
  transport_.Close();
}

// Shares the record instead of copying it. If this session has no record yet, the target is handed
// a null pointer and nothing is shared later.
void HVSession::Clone(IHVSession* target) {
  TraceA("HVSession::Clone");
  if (target == nullptr) throw static_cast<HRESULT>(E_INVALIDARG);
  target->SetAuthData(Record());
}

LONG HVSession::IncrementUseCount() {
  AuthDataPtr record = Record();
  // fetch_add returns the count before the change, so 1 is added to report the new one: from 2 to
  // 3 it returns 3. Without a record the result is 0.
  return record ? record->useCount.fetch_add(1) + 1 : 0;
}

LONG HVSession::DecrementUseCount() {
  AuthDataPtr record = Record();
  return record ? record->useCount.fetch_sub(1) - 1 : 0;
}

// The value is evaluated inside the block, where record and lock are local names, so an argument
// must not use either of them for something of its own.
#define HV_SET_FIELD(field, value)                                \
  do {                                                            \
    HVAuthData& record = EnsureRecord();                          \
    std::lock_guard<std::recursive_mutex> lock(record.lock);      \
    record.field = value;                                         \
  } while (0)

namespace {
std::wstring Text(const wchar_t* s) { return s ? std::wstring(s) : std::wstring(); }
}  // namespace

void HVSession::SetServerName(const wchar_t* name) { HV_SET_FIELD(serverName, Text(name)); }
void HVSession::SetPort(unsigned short port) { HV_SET_FIELD(port, port); }
void HVSession::SetNotificationPort(unsigned short port) { HV_SET_FIELD(notificationPort, port); }
// Goes through EnsureRecord, so even this read creates a record when there is none.
void HVSession::GetRepositoryName(std::wstring& name) {
  HVAuthData& record = EnsureRecord();
  std::lock_guard<std::recursive_mutex> lock(record.lock);
  name = record.repositoryName;
}
void HVSession::SetRepositoryName(const wchar_t* name) { HV_SET_FIELD(repositoryName, Text(name)); }
void HVSession::SetLocalEngine(bool localEngine) { HV_SET_FIELD(localEngine, localEngine); }
void HVSession::SetUserName(const std::wstring& name) { HV_SET_FIELD(userName, name); }
void HVSession::SetUserName(const wchar_t* name) { HV_SET_FIELD(userName, Text(name)); }
void HVSession::SetPassword(const wchar_t* password) { HV_SET_FIELD(password, Text(password)); }
void HVSession::SetShared(bool shared) { HV_SET_FIELD(shared, shared); }
void HVSession::SetClientHostName(const wchar_t* name) { HV_SET_FIELD(clientHostName, Text(name)); }
void HVSession::SetReadOnly(bool readOnly) { HV_SET_FIELD(readOnly, readOnly); }
void HVSession::SetSecure(bool secure) { HV_SET_FIELD(secure, secure); }

#undef HV_SET_FIELD

// Replaces the pointer only; the former record lives on for whoever still holds it. Null is
// accepted and leaves the session without a record.
void HVSession::SetAuthData(const AuthDataPtr& record) {
  std::lock_guard<std::mutex> guard(recordGuard_);
  record_ = record;
}

void HVSession::GetAuthData(AuthDataPtr& record) { record = Record(); }

void HVSession::GetUserSid(std::wstring& sid) {
  sid.clear();
  if (AuthDataPtr record = Record()) {
    std::lock_guard<std::recursive_mutex> lock(record->lock);
    sid = record->userSid;
  }
}

void HVSession::GetSessionId(ULONG& id) {
  id = 0;
  if (AuthDataPtr record = Record()) {
    std::lock_guard<std::recursive_mutex> lock(record->lock);
    id = record->sessionId;
  }
}

// Without a record url keeps what the caller had in it, whereas GetUserSid clears its result
// first.
void HVSession::GetRepositoryUrl(std::wstring& url) {
  if (AuthDataPtr record = Record()) {
    std::lock_guard<std::recursive_mutex> lock(record->lock);
    url = record->baseUrl.ToString();
  }
}

void HVSession::GetLastContact(FILETIME& time) {
  time = FILETIME{};
  if (AuthDataPtr record = Record()) {
    std::lock_guard<std::recursive_mutex> lock(record->lock);
    time = record->lastContact;
  }
}

void HVSession::GetLastActivity(FILETIME& time) {
  time = FILETIME{};
  if (AuthDataPtr record = Record()) {
    std::lock_guard<std::recursive_mutex> lock(record->lock);
    time = record->lastActivity;
  }
}

// True means only that a record exists; without one guid is left untouched.
bool HVSession::GetConnectionGuid(GUID& guid) {
  AuthDataPtr record = Record();
  if (!record) return false;
  std::lock_guard<std::recursive_mutex> lock(record->lock);
  guid = record->connectionGuid;
  return true;
}

bool HVSession::GetRepositoryGuid(GUID& guid) {
  AuthDataPtr record = Record();
  if (!record) return false;
  std::lock_guard<std::recursive_mutex> lock(record->lock);
  guid = record->repositoryGuid;
  return true;
}

// A missing record is an error here, not a lost session, hence the throw. The flag is atomic and
// needs no record lock.
bool HVSession::IsSessionLost() {
  AuthDataPtr record = Record();
  if (!record) throw static_cast<HRESULT>(E_FAIL);
  return record->sessionLost.load();
}

// The pointer leads into this object and stays usable only until the certificate is released or
// the session is destroyed.
bool HVSession::GetServerCertificate(const WINHTTP_CERTIFICATE_INFO*& info) {
  if (!certificatePresent_) return false;
  info = &certificate_;
  return true;
}

void HVSession::AddHeldLock(BSTR token, const HttpUrlHvso& entryUrl, bool flag, int seconds) {
  AuthDataPtr record = Record();
  if (!record) throw static_cast<HRESULT>(E_FAIL);
  // The registry lock comes before the record's lock, the same order as in PingPass and
  // LockRefreshPass. Taking them the other way round could deadlock with those threads.
  std::lock_guard<std::recursive_mutex> registry(RegistryLock());
  std::lock_guard<std::recursive_mutex> lock(record->lock);
  HeldLock held;
  held.entryUrl = entryUrl;
  held.token = token ? std::wstring(token, SysStringLen(token)) : std::wstring();
  FILETIME now = GetCurrentFileTime();
  // File times count 100 ns ticks, so 120 seconds add 1,200,000,000. Widening to 64 bits before
  // the multiplication matters, as an int would overflow from 215 seconds on.
  held.expiry = U64ToFileTime(FileTimeToU64(now) + static_cast<uint64_t>(static_cast<int64_t>(seconds) * 10000000));
  held.flag = flag;
  // Copied before held is moved from below, since the key is the entry's own token.
  std::wstring key = held.token;
  // One search (each comparison is a collation): a new token goes in where
  // it was looked for; an entry of a token of the same collation goes, and
  // the new one takes its place.
  auto& locks = record->heldLocks;
  // When the key exists, try_emplace leaves both arguments unmoved, which is why they can still be
  // used for the second insertion.
  auto [at, added] = locks.try_emplace(std::move(key), std::move(held));
  if (!added) {
    at = locks.erase(at);
    locks.emplace_hint(at, std::move(key), std::move(held));
  }
  AddToRegistryLocked(record);
}

// Takes only the record's lock, so it need not wait for a running keep-alive pass. An unknown
// token is ignored.
void HVSession::RemoveHeldLock(BSTR token) {
  AuthDataPtr record = Record();
  if (!record) throw static_cast<HRESULT>(E_FAIL);
  std::lock_guard<std::recursive_mutex> lock(record->lock);
  auto& locks = record->heldLocks;
  auto at = locks.find(token ? std::wstring(token, SysStringLen(token)) : std::wstring());
  if (at != locks.end()) locks.erase(at);
}

void HVSession::GetHeldLocks(std::vector<HeldLock>& locks) {
  AuthDataPtr record = Record();
  if (!record) throw static_cast<HRESULT>(E_FAIL);
  std::lock_guard<std::recursive_mutex> lock(record->lock);
  // Appends copies to what the vector already holds; it is not cleared first.
  for (const auto& [key, held] : record->heldLocks) locks.push_back(held);
}

}  // namespace repoclient
