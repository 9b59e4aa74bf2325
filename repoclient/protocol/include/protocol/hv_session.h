// IHVSession and HVSession: the one channel through which a connection
// talks to one repository on one repository server.
//
// The connection makes a session (HVSession::Create), sets the login
// parameters, calls Initialize and Login; every repository object then
// sends its requests through it (SendRequest and the Send overloads) or
// streams large bodies (BeginRequest .. EndRequest).  What a login
// produces lives in the session's authentication record (auth_record.h),
// shared by every session of one login (Clone).
//
// IHVSession is an internal COM interface: IUnknown, then the operations
// in the slot order below; it has no type library entry and is reached
// only from C++.  Failures are thrown as HRESULT values (com_errors.h).
//
// Thread safety: free-threaded.  The record's lock guards its fields; the
// request lock serialises one session's ordinary requests (lock order:
// request lock, then record lock).  The notification channel is guarded by
// the process-wide notification lock (HrnpSessionLock), taken before the
// record's lock.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/auth_record.h"
#include "protocol/http_transport.h"
#include "wire/http_url.h"
#include "wire/prop_val.h"
#include "unknwn.h"
#include "winhttp.h"

namespace repoclient {

struct IHVSession : IUnknown {
  virtual void Initialize(const std::wstring& applicationName, HINTERNET* transportSession) = 0;
  virtual void Login() = 0;
  virtual void Terminate() = 0;
  virtual void Clone(IHVSession* target) = 0;
  virtual LONG IncrementUseCount() = 0;
  virtual LONG DecrementUseCount() = 0;
  virtual void SetServerName(const wchar_t* name) = 0;
  virtual void SetPort(unsigned short port) = 0;
  virtual void SetNotificationPort(unsigned short port) = 0;
  virtual void GetRepositoryName(std::wstring& name) = 0;
  virtual void SetRepositoryName(const wchar_t* name) = 0;
  virtual void SetLocalEngine(bool localEngine) = 0;
  virtual void SetUserName(const std::wstring& name) = 0;
  virtual void SetUserName(const wchar_t* name) = 0;
  virtual void SetPassword(const wchar_t* password) = 0;
  virtual void SetShared(bool shared) = 0;
  virtual void SetClientHostName(const wchar_t* name) = 0;
  virtual void SetReadOnly(bool readOnly) = 0;
  virtual void SetSecure(bool secure) = 0;
  virtual void SetAuthData(const AuthDataPtr& record) = 0;
  virtual void GetAuthData(AuthDataPtr& record) = 0;
  virtual void GetUserSid(std::wstring& sid) = 0;
  virtual void GetSessionId(ULONG& id) = 0;
  virtual void GetRepositoryUrl(std::wstring& url) = 0;
  virtual void GetLastContact(FILETIME& time) = 0;
  virtual void GetLastActivity(FILETIME& time) = 0;
  virtual bool GetConnectionGuid(GUID& guid) = 0;
  virtual bool GetRepositoryGuid(GUID& guid) = 0;
  virtual bool IsSessionLost() = 0;
  virtual bool GetServerCertificate(const WINHTTP_CERTIFICATE_INFO*& info) = 0;
  virtual void AddHeldLock(BSTR token, const HttpUrlHvso& entryUrl, bool flag, int seconds) = 0;
  virtual void RemoveHeldLock(BSTR token) = 0;
  virtual void GetHeldLocks(std::vector<HeldLock>& locks) = 0;
  virtual void Send(const wchar_t* verb, const HttpUrlHvso& url) = 0;
  virtual void Send(const wchar_t* verb, const wchar_t* path) = 0;
  virtual void Send(const wchar_t* verb, const wchar_t* path, PropVal::List& headers) = 0;
  virtual void Send(const wchar_t* verb, const HttpUrlHvso& url, RequestContext& context) = 0;
  virtual void Send(const wchar_t* verb, const wchar_t* path, RequestContext& context) = 0;
  virtual void Send(const wchar_t* verb, const wchar_t* path, PropVal::List& headers, RequestContext& context) = 0;
  virtual void SendRequest(const wchar_t* verb, const HttpUrlHvso& url, PropVal::List& headers,
                           RequestContext& context, int retry) = 0;
  virtual void BeginRequest(const wchar_t* verb, const HttpUrlHvso& url, PropVal::List& headers, USHORT& status,
                            ULONG& requestId, ULONGLONG bodyLength, RequestContext* context) = 0;
  virtual void WriteData(ULONG requestId, const uint8_t* bytes, DWORD& count) = 0;
  virtual void ReadData(ULONG requestId, uint8_t* buffer, DWORD& count) = 0;
  virtual void EndRequest(ULONG requestId, PropVal::List& headers, RequestContext& context) = 0;
  virtual void InitializeHrnp() = 0;
  virtual int OpenHrnp() = 0;
  virtual int CloseHrnp() = 0;
  virtual void GetHrnpConnection(void*& client) = 0;
};

}  // namespace repoclient

template <>
struct hv::InterfaceId<repoclient::IHVSession> {
  static constexpr IID value = ::hv::GuidLiteral("6f1e3a52-8d47-4c19-9b2e-5a0c7d3e41b8");
};

namespace repoclient {

class StreamedRequest;

class HVSession final : public IHVSession {
 public:
  // A new session with one reference.
  static IHVSession* Create();

  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;

  void Initialize(const std::wstring& applicationName, HINTERNET* transportSession) override;
  void Login() override;
  void Terminate() override;
  void Clone(IHVSession* target) override;
  LONG IncrementUseCount() override;
  LONG DecrementUseCount() override;
  void SetServerName(const wchar_t* name) override;
  void SetPort(unsigned short port) override;
  void SetNotificationPort(unsigned short port) override;
  void GetRepositoryName(std::wstring& name) override;
  void SetRepositoryName(const wchar_t* name) override;
  void SetLocalEngine(bool localEngine) override;
  void SetUserName(const std::wstring& name) override;
  void SetUserName(const wchar_t* name) override;
  void SetPassword(const wchar_t* password) override;
  void SetShared(bool shared) override;
  void SetClientHostName(const wchar_t* name) override;
  void SetReadOnly(bool readOnly) override;
  void SetSecure(bool secure) override;
  void SetAuthData(const AuthDataPtr& record) override;
  void GetAuthData(AuthDataPtr& record) override;
  void GetUserSid(std::wstring& sid) override;
  void GetSessionId(ULONG& id) override;
  void GetRepositoryUrl(std::wstring& url) override;
  void GetLastContact(FILETIME& time) override;
  void GetLastActivity(FILETIME& time) override;
  bool GetConnectionGuid(GUID& guid) override;
  bool GetRepositoryGuid(GUID& guid) override;
  bool IsSessionLost() override;
  bool GetServerCertificate(const WINHTTP_CERTIFICATE_INFO*& info) override;
  void AddHeldLock(BSTR token, const HttpUrlHvso& entryUrl, bool flag, int seconds) override;
  void RemoveHeldLock(BSTR token) override;
  void GetHeldLocks(std::vector<HeldLock>& locks) override;
  void Send(const wchar_t* verb, const HttpUrlHvso& url) override;
  void Send(const wchar_t* verb, const wchar_t* path) override;
  void Send(const wchar_t* verb, const wchar_t* path, PropVal::List& headers) override;
  void Send(const wchar_t* verb, const HttpUrlHvso& url, RequestContext& context) override;
  void Send(const wchar_t* verb, const wchar_t* path, RequestContext& context) override;
  void Send(const wchar_t* verb, const wchar_t* path, PropVal::List& headers, RequestContext& context) override;
  void SendRequest(const wchar_t* verb, const HttpUrlHvso& url, PropVal::List& headers, RequestContext& context,
                   int retry) override;
  void BeginRequest(const wchar_t* verb, const HttpUrlHvso& url, PropVal::List& headers, USHORT& status,
                    ULONG& requestId, ULONGLONG bodyLength, RequestContext* context) override;
  void WriteData(ULONG requestId, const uint8_t* bytes, DWORD& count) override;
  void ReadData(ULONG requestId, uint8_t* buffer, DWORD& count) override;
  void EndRequest(ULONG requestId, PropVal::List& headers, RequestContext& context) override;
  void InitializeHrnp() override;
  int OpenHrnp() override;
  int CloseHrnp() override;
  void GetHrnpConnection(void*& client) override;

  // The record, made when there is none (the setters' rule).
  HVAuthData& EnsureRecord();
  // The record or null, read under the session's own guard.
  AuthDataPtr Record();

 private:
  HVSession();
  ~HVSession();
  void ReleaseCertificate();
  // SendRequest; `replyHeaders` false: the reply's header records are not
  // made (`headers` is only cleared), for callers that do not read them.
  void Exchange(const wchar_t* verb, const HttpUrlHvso& url, PropVal::List& headers, bool replyHeaders,
                RequestContext& context, int retry);
  std::shared_ptr<StreamedRequest> FindStream(ULONG requestId, bool remove);

  std::atomic<ULONG> refs_{1};
  HttpTransport transport_;
  std::mutex recordGuard_;  // guards the record pointer itself
  AuthDataPtr record_;
  WINHTTP_CERTIFICATE_INFO certificate_{};
  bool certificatePresent_ = false;
  std::atomic<ULONG> streamCounter_{0};
  std::map<ULONG, std::shared_ptr<StreamedRequest>> streams_;
  std::shared_ptr<LazySpoolBuf> spool_;
  std::recursive_mutex requestLock_;
  // The notification channel (hrnp_session.cpp), under HrnpSessionLock().
  void DestroyHrnp();
  void* hrnpClient_ = nullptr;
  bool hrnpOpen_ = false;
  int hrnpUsers_ = 0;  // the openers that share the open channel
};

// The process-wide notification lock: the sessions' notification channels,
// and the subscription exchanges of the notification managers.
std::mutex& HrnpSessionLock();

}  // namespace repoclient
