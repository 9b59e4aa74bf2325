// A scripted IHVSession for tests of the repository objects: every
// request is recorded with its verb, request target (path and query),
// header records and a copy of its body tree, and answered by the next
// scripted answer: a reply tree, a raw body (in context.stream, read from
// its start), reply header records, a server error thrown as its HRESULT,
// or a multistatus reply whose one row failed with a code.  With no answer
// left a request gets an empty reply.
//
// Streamed requests (BeginRequest .. EndRequest) take the next answer too,
// and keep the session's rules for the order of the calls:
//   download (body length 0)  the answer's error is thrown by BeginRequest,
//                             its reply headers and status come back there
//                             and its raw body is what ReadData gives;
//   upload (body length > 0)  the bytes WriteData takes are kept in the
//                             request's record (Request::upload); the
//                             answer's error is thrown by EndRequest, and an
//                             upload ended before its last byte gets no
//                             reply (0x8004030C).
// EndRequest hands back the reply headers; unknown request ids give
// 0x80040317, calls out of order 0x80040318.
//
// Login and the other session members do nothing.  The notification
// channel belongs to the notification protocol, whose client does not
// exist yet: its four members throw E_NOTIMPL.
//
// Thread safety: all members may be called from any thread (one lock).
#pragma once

#include "protocol/hv_session.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hv::test {

class ScriptedSession : public repoclient::IHVSession {
 public:
  struct Request {
    std::wstring verb;
    std::wstring target;  // path and query as on the request line
    repoclient::PropVal::List headers;
    std::shared_ptr<repoclient::PropVal> body;  // copy of the body tree, or null
    bool streamed = false;                       // made by BeginRequest
    ULONGLONG bodyLength = 0;                    // the length an upload announced
    std::string upload;                          // the bytes WriteData took, or the raw body
                                                 // (bytes or a spool) of a request
    bool ended = false;                          // EndRequest came
  };
  struct Answer {
    HRESULT error = S_OK;                        // a failure is thrown
    std::shared_ptr<repoclient::PropVal> tree;   // the reply tree
    repoclient::PropVal::List replyHeaders;      // replace the request's header list
    std::optional<std::string> rawBody;          // answered in context.stream instead of a tree,
                                                 // or read through ReadData
    USHORT status = 200;                         // a download's status from BeginRequest
  };

  // Made with one reference; Release frees it.
  static ScriptedSession* Create();

  void AddAnswer(Answer answer);
  void AnswerTree(std::shared_ptr<repoclient::PropVal> tree);
  void AnswerError(HRESULT error);
  void AnswerRawBody(std::string body);
  // A converted multistatus tree with one row holding VT_ERROR code.
  void AnswerMultiStatusFailure(HRESULT code);
  std::vector<Request> Requests() const;
  size_t RequestCount() const;

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  void Initialize(const std::wstring&, HINTERNET*) override {}
  void Login() override {}
  void Terminate() override {}
  void Clone(IHVSession*) override {}
  LONG IncrementUseCount() override { return ++useCount_; }
  LONG DecrementUseCount() override { return --useCount_; }
  void SetServerName(const wchar_t*) override {}
  void SetPort(unsigned short) override {}
  void SetNotificationPort(unsigned short) override {}
  void GetRepositoryName(std::wstring& name) override { name.clear(); }
  void SetRepositoryName(const wchar_t*) override {}
  void SetLocalEngine(bool) override {}
  void SetUserName(const std::wstring&) override {}
  void SetUserName(const wchar_t*) override {}
  void SetPassword(const wchar_t*) override {}
  void SetShared(bool) override {}
  void SetClientHostName(const wchar_t*) override {}
  void SetReadOnly(bool) override {}
  void SetSecure(bool) override {}
  void SetAuthData(const repoclient::AuthDataPtr&) override {}
  void GetAuthData(repoclient::AuthDataPtr& record) override { record.reset(); }
  void GetUserSid(std::wstring& sid) override { sid.clear(); }
  void GetSessionId(ULONG& id) override { id = 0; }
  void GetRepositoryUrl(std::wstring& url) override { url.clear(); }
  void GetLastContact(FILETIME& time) override { time = FILETIME{}; }
  void GetLastActivity(FILETIME& time) override { time = FILETIME{}; }
  bool GetConnectionGuid(GUID& guid) override { guid = GUID{}; return false; }
  bool GetRepositoryGuid(GUID& guid) override { guid = GUID{}; return false; }
  bool IsSessionLost() override { return false; }
  bool GetServerCertificate(const WINHTTP_CERTIFICATE_INFO*& info) override { info = nullptr; return false; }
  void AddHeldLock(BSTR, const repoclient::HttpUrlHvso&, bool, int) override {}
  void RemoveHeldLock(BSTR) override {}
  void GetHeldLocks(std::vector<repoclient::HeldLock>& locks) override { locks.clear(); }
  void Send(const wchar_t* verb, const repoclient::HttpUrlHvso& url) override;
  void Send(const wchar_t* verb, const wchar_t* path) override;
  void Send(const wchar_t* verb, const wchar_t* path, repoclient::PropVal::List& headers) override;
  void Send(const wchar_t* verb, const repoclient::HttpUrlHvso& url, repoclient::RequestContext& context) override;
  void Send(const wchar_t* verb, const wchar_t* path, repoclient::RequestContext& context) override;
  void Send(const wchar_t* verb, const wchar_t* path, repoclient::PropVal::List& headers,
            repoclient::RequestContext& context) override;
  void SendRequest(const wchar_t* verb, const repoclient::HttpUrlHvso& url, repoclient::PropVal::List& headers,
                   repoclient::RequestContext& context, int retry) override;
  void BeginRequest(const wchar_t* verb, const repoclient::HttpUrlHvso& url, repoclient::PropVal::List& headers,
                    USHORT& status, ULONG& requestId, ULONGLONG bodyLength,
                    repoclient::RequestContext* context) override;
  void WriteData(ULONG requestId, const uint8_t* bytes, DWORD& count) override;
  void ReadData(ULONG requestId, uint8_t* buffer, DWORD& count) override;
  void EndRequest(ULONG requestId, repoclient::PropVal::List& headers, repoclient::RequestContext& context) override;
  void InitializeHrnp() override;
  int OpenHrnp() override;
  int CloseHrnp() override;
  void GetHrnpConnection(void*& client) override;

 private:
  // One streamed request between BeginRequest and EndRequest.
  struct Stream {
    size_t request = 0;      // index into requests_
    bool upload = false;     // announced a body length
    int64_t toWrite = 0;     // upload bytes still owed
    size_t readAt = 0;       // download bytes already read
    Answer answer;
  };

  ScriptedSession() = default;
  virtual ~ScriptedSession() = default;
  // Records the request and takes the next answer (an empty one when none
  // is left); called under lock_.
  Answer Record(const wchar_t* verb, const repoclient::HttpUrlHvso& url, const repoclient::PropVal::List& headers,
                const repoclient::RequestContext* context);

  mutable std::mutex lock_;
  std::atomic<ULONG> refs_{1};
  std::atomic<LONG> useCount_{0};
  std::deque<Answer> answers_;
  std::vector<Request> requests_;
  ULONG streamCounter_ = 0;
  std::map<ULONG, Stream> streams_;
};

}  // namespace hv::test
