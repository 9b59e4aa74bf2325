// The scripted session: records requests, answers scripted replies.
#include "hvtesting/scripted_session.h"

#include "wire/lazy_spool_buf.h"
#include "wire/error_codes.h"
#include "wire/multistatus.h"
#include "protocol/reply_status.h"

#include <algorithm>
#include <cstring>

namespace hv::test {

using repoclient::HttpUrlHvso;
using repoclient::PropVal;
using repoclient::RequestContext;

// Each request, whichever entry point it comes through, ends in Record, which logs it and takes
// the front of the answer queue. The Send overloads funnel into SendRequest, which turns that
// answer into a reply or a thrown HRESULT at once. A streamed request instead parks its answer in
// streams_ under a new id, where WriteData and ReadData work on it until EndRequest removes it.
// One non-recursive mutex guards queue, log and streams: Record expects it held, while the Answer
// helpers take it only inside AddAnswer.
ScriptedSession* ScriptedSession::Create() { return new ScriptedSession(); }

HRESULT ScriptedSession::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  // Both ids yield the same IHVSession pointer, so comparing IUnknown pointers identifies the
  // object.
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
  // The new count is kept in a local because refs_ no longer exists once the object has deleted
  // itself.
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

// Queues a root with one row whose variant carries the code. The request itself succeeds and the
// failure sits inside the reply, whereas AnswerError makes the call throw.
void ScriptedSession::AnswerMultiStatusFailure(HRESULT code) {
  auto tree = std::make_shared<PropVal>(repoclient::kIdMultiStatus, static_cast<USHORT>(0));
  PropVal row(repoclient::kIdRow, VT_ERROR);
  row.value.vt = VT_ERROR;
  row.value.scode = code;
  tree->AddChild(row);
  AnswerTree(std::move(tree));
}

// The list is a snapshot that later requests do not extend, but its body pointers still refer to
// the same trees as the log.
std::vector<ScriptedSession::Request> ScriptedSession::Requests() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

size_t ScriptedSession::RequestCount() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_.size();
}

ScriptedSession::Answer ScriptedSession::Record(const wchar_t* verb, const HttpUrlHvso& url,
                                                const PropVal::List& headers, const RequestContext* context) {
  Request r;
  r.verb = verb == nullptr ? L"" : verb;
  r.target = url.CopyRequestTarget();
  r.headers = headers;
  // Only the first body source found is recorded, in this order: tree, bodyTree, raw bytes, then a
  // stream open for reading. A context with none of them leaves both body and upload empty.
  if (context != nullptr && context->tree) {
    r.body = std::make_shared<PropVal>(*context->tree);
  } else if (context != nullptr && context->bodyTree != nullptr) {
    r.body = std::make_shared<PropVal>(*context->bodyTree);
  } else if (context != nullptr && context->bodyData != nullptr) {
    r.upload.assign(reinterpret_cast<const char*>(context->bodyData), context->bodyLength);
  } else if (context != nullptr && context->stream && context->stream->IsReading()) {
    // A body spool: its bytes from the start, left positioned at the start.
    repoclient::LazySpoolBuf& spool = *context->stream;
    r.upload.resize(static_cast<size_t>(spool.ContentSize()));
    spool.pubseekpos(0);
    spool.sgetn(r.upload.data(), static_cast<std::streamsize>(r.upload.size()));
    spool.pubseekpos(0);
  }
  requests_.push_back(std::move(r));
  Answer answer;
  if (!answers_.empty()) {
    answer = std::move(answers_.front());
    answers_.pop_front();
  }
  return answer;
}

void ScriptedSession::SendRequest(const wchar_t* verb, const HttpUrlHvso& url, PropVal::List& headers,
                                  RequestContext& context, int) {
  Answer answer;
  {
    // Recording has to come before the resets below, since the context still holds the request's
    // body here. The lock is dropped afterwards because the answer is now a local.
    std::lock_guard<std::mutex> hold(lock_);
    answer = Record(verb, url, headers, &context);
  }
  // The request's body is cleared before a scripted error is thrown, so a failed call leaves no
  // tree or stream that could pass for a reply. The header list is replaced only on success.
  context.tree.reset();
  context.stream.reset();
  if (FAILED(answer.error)) throw answer.error;
  headers = answer.replyHeaders;
  // A raw body wins over a tree: when an answer sets both, the tree is not delivered.
  if (answer.rawBody) {
    auto spool = std::make_shared<repoclient::LazySpoolBuf>();
    spool->sputn(answer.rawBody->data(), static_cast<std::streamsize>(answer.rawBody->size()));
    // The spool was just written to; it must be switched to reading before the caller can take the
    // bytes out.
    spool->ReopenForReading();
    context.stream = std::move(spool);
    return;
  }
  context.tree = answer.tree;
}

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

void ScriptedSession::BeginRequest(const wchar_t* verb, const HttpUrlHvso& url, PropVal::List& headers,
                                   USHORT& status, ULONG& requestId, ULONGLONG bodyLength, RequestContext* context) {
  std::lock_guard<std::mutex> hold(lock_);
  Stream stream;
  stream.answer = Record(verb, url, headers, context);
  // Kept as an index because requests_ may reallocate while the stream is open, which would
  // invalidate a pointer or reference.
  stream.request = requests_.size() - 1;
  requests_.back().streamed = true;
  requests_.back().bodyLength = bodyLength;
  // Ids start at 1. A download that throws below has used up its id without entering streams_, so
  // ending it gives kHrInvalidStream.
  requestId = ++streamCounter_;
  headers.clear();
  status = 0;
  if (bodyLength == 0) {
    // A download: the reply head is judged here.
    if (FAILED(stream.answer.error)) throw stream.answer.error;
    status = stream.answer.status;
    headers = stream.answer.replyHeaders;
  } else {
    stream.upload = true;
    // With a length of 10, writing 4 bytes leaves 6 owed. Ending then throws kHrNoResponse; after
    // 6 more bytes the end succeeds unless the answer holds an error.
    stream.toWrite = static_cast<int64_t>(bodyLength);
  }
  streams_[requestId] = std::move(stream);
}

void ScriptedSession::WriteData(ULONG requestId, const uint8_t* bytes, DWORD& count) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = streams_.find(requestId);
  if (it == streams_.end()) throw repoclient::kHrInvalidStream;
  Stream& stream = it->second;
  // A download owes nothing, so any write to it fails here, as does a write larger than the
  // remainder. A refused write records no bytes.
  if (stream.toWrite <= 0 || static_cast<int64_t>(count) > stream.toWrite) throw repoclient::kHrInvalidStreamState;
  requests_[stream.request].upload.append(reinterpret_cast<const char*>(bytes), count);
  stream.toWrite -= count;
}

void ScriptedSession::ReadData(ULONG requestId, uint8_t* buffer, DWORD& count) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = streams_.find(requestId);
  if (it == streams_.end()) throw repoclient::kHrInvalidStream;
  Stream& stream = it->second;
  if (stream.toWrite > 0) throw repoclient::kHrInvalidStreamState;
  size_t size = stream.answer.rawBody ? stream.answer.rawBody->size() : 0;
  // On entry count is the buffer size, on return the bytes delivered. A 5-byte body read with a
  // count of 4 gives 4, then 1, then 0 as the end mark.
  size_t n = std::min<size_t>(count, size - stream.readAt);
  if (n != 0) std::memcpy(buffer, stream.answer.rawBody->data() + stream.readAt, n);
  stream.readAt += n;
  count = static_cast<DWORD>(n);
}

void ScriptedSession::EndRequest(ULONG requestId, PropVal::List& headers, RequestContext& context) {
  Stream stream;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = streams_.find(requestId);
    if (it == streams_.end()) throw repoclient::kHrInvalidStream;
    // The stream is removed before anything can throw, so its id is spent whatever the outcome and
    // a second end gives kHrInvalidStream.
    stream = std::move(it->second);
    streams_.erase(it);
    requests_[stream.request].ended = true;
  }
  context.tree.reset();
  context.stream.reset();
  // An upload ended before its last byte never got a reply.
  if (stream.toWrite != 0) throw repoclient::kHrNoResponse;
  // Only uploads are checked, since a download's error was already thrown by BeginRequest.
  if (stream.upload && FAILED(stream.answer.error)) throw stream.answer.error;
  headers = stream.answer.replyHeaders;
}

// The cast settles the thrown type: a catch clause for HRESULT does not accept another integer
// type by conversion.
void ScriptedSession::InitializeHrnp() { throw static_cast<HRESULT>(E_NOTIMPL); }
int ScriptedSession::OpenHrnp() { throw static_cast<HRESULT>(E_NOTIMPL); }
int ScriptedSession::CloseHrnp() { throw static_cast<HRESULT>(E_NOTIMPL); }
void ScriptedSession::GetHrnpConnection(void*& client) {
  client = nullptr;
  throw static_cast<HRESULT>(E_NOTIMPL);
}

}  // namespace hv::test
