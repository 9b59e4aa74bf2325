// The scripted session: records requests, answers scripted replies.
#include "hvtesting/scripted_session.h"

#include "protocol/lazy_spool_buf.h"
#include "protocol/multistatus.h"

namespace hv::test {

using repoclient::HttpUrlHvso;
using repoclient::PropVal;
using repoclient::RequestContext;

// Has to be on the heap, since Release deletes the object when the last reference goes.
ScriptedSession* ScriptedSession::Create() { return new ScriptedSession(); }

// Answers for IUnknown and IHVSession with the same pointer and adds a reference that the caller
// must release. Other ids clear *ppv, so no stale pointer is left behind.
HRESULT ScriptedSession::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == hv_uuidof<repoclient::IHVSession>()) {
    *ppv = static_cast<repoclient::IHVSession*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG ScriptedSession::AddRef() { return ++refs_; }

ULONG ScriptedSession::Release() {
  // Kept in a local because refs_ no longer exists after the delete.
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

void ScriptedSession::AddAnswer(Answer answer) {
  std::lock_guard<std::mutex> hold(lock_);
  answers_.push_back(std::move(answer));
}

void ScriptedSession::AnswerTree(std::shared_ptr<PropVal> tree) {
  Answer a;
  a.tree = std::move(tree);
  AddAnswer(std::move(a));
}

void ScriptedSession::AnswerError(HRESULT error) {
  Answer a;
  a.error = error;
  AddAnswer(std::move(a));
}

void ScriptedSession::AnswerRawBody(std::string body) {
  Answer a;
  a.rawBody = std::move(body);
  AddAnswer(std::move(a));
}

// Scripts a reply that succeeds as a request but reports an error inside: a multistatus root with
// a single row holding the code. SendRequest doesn't throw for it, unlike for AnswerError, so the
// caller has to find the failure in the tree.
void ScriptedSession::AnswerMultiStatusFailure(HRESULT code) {
  auto tree = std::make_shared<PropVal>(repoclient::kIdMultiStatus, static_cast<USHORT>(0));
  PropVal row(repoclient::kIdRow, VT_ERROR);
  row.value.vt = VT_ERROR;
  row.value.scode = code;
  tree->AddChild(row);
  AnswerTree(std::move(tree));
}

std::vector<ScriptedSession::Request> ScriptedSession::Requests() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

size_t ScriptedSession::RequestCount() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_.size();
}

// Records the request, then plays the next answer, in the order they were added. With none queued,
// a default Answer is used, which acts like AnswerTree with a null tree. The last parameter is
// ignored.
void ScriptedSession::SendRequest(const wchar_t* verb, const HttpUrlHvso& url, PropVal::List& headers,
                                  RequestContext& context, int) {
  Answer answer;
  {
    std::lock_guard<std::mutex> hold(lock_);
    Request r;
    // A null verb is recorded as empty text, since a string can't be built from a null pointer.
    r.verb = verb == nullptr ? L"" : verb;
    r.target = url.CopyRequestTarget();
    r.headers = headers;
    // Copied, because context.tree is replaced by the reply below. When both are present, tree is
    // recorded and bodyTree is not.
    if (context.tree) {
      r.body = std::make_shared<PropVal>(*context.tree);
    } else if (context.bodyTree != nullptr) {
      r.body = std::make_shared<PropVal>(*context.bodyTree);
    }
    requests_.push_back(std::move(r));
    if (!answers_.empty()) {
      answer = std::move(answers_.front());
      answers_.pop_front();
    }
  }
  // Cleared before a possible throw, so a caller that catches the error doesn't mistake its own
  // request tree for a reply.
  context.tree.reset();
  context.stream.reset();
  // The request is already recorded at this point, so failed calls show up in Requests() too.
  if (FAILED(answer.error)) throw answer.error;
  // headers works both ways: request headers come in, and the scripted reply headers replace them.
  headers = answer.replyHeaders;
  // A raw body takes precedence over a tree: it is written to a spool, which is reopened for
  // reading, and context.tree stays null.
  if (answer.rawBody) {
    auto spool = std::make_shared<repoclient::LazySpoolBuf>();
    spool->sputn(answer.rawBody->data(), static_cast<std::streamsize>(answer.rawBody->size()));
    spool->ReopenForReading();
    context.stream = std::move(spool);
    return;
  }
  context.tree = answer.tree;
}

// Headers and context are local here, so the reply is dropped and the caller learns only whether
// SendRequest threw.
void ScriptedSession::Send(const wchar_t* verb, const HttpUrlHvso& url) {
  PropVal::List headers;
  RequestContext context;
  SendRequest(verb, url, headers, context, 0);
}

void ScriptedSession::Send(const wchar_t* verb, const wchar_t* path) { Send(verb, HttpUrlHvso(path)); }

void ScriptedSession::Send(const wchar_t* verb, const wchar_t* path, PropVal::List& headers) {
  RequestContext context;
  SendRequest(verb, HttpUrlHvso(path), headers, context, 0);
}

void ScriptedSession::Send(const wchar_t* verb, const HttpUrlHvso& url, RequestContext& context) {
  PropVal::List headers;
  SendRequest(verb, url, headers, context, 0);
}

void ScriptedSession::Send(const wchar_t* verb, const wchar_t* path, RequestContext& context) {
  Send(verb, HttpUrlHvso(path), context);
}

void ScriptedSession::Send(const wchar_t* verb, const wchar_t* path, PropVal::List& headers,
                           RequestContext& context) {
  SendRequest(verb, HttpUrlHvso(path), headers, context, 0);
}

// The piecewise request calls are not scripted; they throw at once, so code that takes this route
// fails visibly. The cast fixes the thrown type as HRESULT, the type SendRequest throws as well.
void ScriptedSession::BeginRequest(const wchar_t*, const HttpUrlHvso&, PropVal::List&, USHORT&, ULONG&, ULONGLONG,
                                   RequestContext*) {
  throw static_cast<HRESULT>(E_NOTIMPL);
}
void ScriptedSession::WriteData(ULONG, const uint8_t*, DWORD&) { throw static_cast<HRESULT>(E_NOTIMPL); }
void ScriptedSession::ReadData(ULONG, uint8_t*, DWORD&) { throw static_cast<HRESULT>(E_NOTIMPL); }
void ScriptedSession::EndRequest(ULONG, PropVal::List&, RequestContext&) { throw static_cast<HRESULT>(E_NOTIMPL); }
void ScriptedSession::InitializeHrnp() { throw static_cast<HRESULT>(E_NOTIMPL); }
int ScriptedSession::OpenHrnp() { throw static_cast<HRESULT>(E_NOTIMPL); }
int ScriptedSession::CloseHrnp() { throw static_cast<HRESULT>(E_NOTIMPL); }
void ScriptedSession::GetHrnpConnection(void*& client) {
  // Set before the throw, so the caller's variable doesn't keep an old pointer.
  client = nullptr;
  throw static_cast<HRESULT>(E_NOTIMPL);
}

}  // namespace hv::test
