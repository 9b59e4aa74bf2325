// One request of a session: the writer (cookie, repository headers, body
// from the RequestContext), the re-login on 401 and the reply dispatcher
// (XML, listing and report readers by content type, else a raw spool).
#include <algorithm>

#include "wire/date_text.h"
#include "wire/entry_list_reader.h"
#include "wire/error_codes.h"
#include "protocol/header_records.h"
#include "protocol/hv_session.h"
#include "wire/multistatus.h"
#include "wire/prop_val_reader.h"
#include "wire/reply_limits.h"
#include "protocol/reply_status.h"
#include "wire/report_reader.h"
#include "wire/trace.h"
#include "wire/prop_val_xml_memo.h"
#include "session_internal.h"
#include "winbase.h"

namespace repoclient {

namespace {

[[noreturn]] void ThrowTransportFailure() {
  MapWinHttpError();
  throw kHrUnknownError;
}

// The reply's "Content-Type", ASCII letters lower-cased; empty without one.
std::wstring ContentType(const HttpReply& reply) {
  const std::wstring* found = FindHeader(reply.headers, L"Content-Type");
  if (found == nullptr) return {};
  std::wstring text = *found;
  for (auto& c : text)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + 32);
  return text;
}

}  // namespace

void WriteRequest(HttpTransport& transport, const AuthDataPtr& record, const PropVal::List& headers,
                  const wchar_t* verb, const HttpUrlHvso& url, RequestContext* context, uint64_t streamedLength) {
  if (!record) throw kHrUnknownError;
  if (record->sessionLost.load()) throw kHrInvalidConnection;
  RequestTimeouts timeouts = RequestTimeoutsFor(context && context->timeoutSet, context ? context->timeout : 0);
  SetWinHttpTimeouts(transport.SessionHandle(), 0, timeouts.connect, timeouts.send, timeouts.receive);
  auto& spec = transport.Spec();
  {
    std::lock_guard<std::recursive_mutex> lock(record->lock);
    spec.host = record->serverName;
    spec.fullUrl.clear();
    spec.port = record->port;
    // Every request of a secure session goes over HTTPS, streamed ones too.
    spec.secure = record->secure;
    spec.verb = verb ? verb : L"";
    // Written into the transport's kept request text: no string of its own a request.
    spec.path.assign(L"/hv");
    url.AppendRequestTarget(spec.path);
    SetRequestHeaders(spec, headers);
    // The session's own headers are encoded once for as long as what they
    // are made of stays the same.
    PreparedHeaders& prepared = transport.Prepared();
    std::wstring& source = prepared.candidate;
    source.assign(record->serverName);
    source += L'\n';
    source += record->repositoryName;
    source += record->localEngine ? L"\n1\n" : L"\n0\n";
    source += record->sessionToken;
    source += spec.verb == L"XREPORT" ? L"\n1" : L"\n0";
    if (source != prepared.source) {
      prepared.source.clear();
      HttpRequestSpec made;
      std::wstring ascii = AsciiRepositoryName(*record);
      SetRepositoryHeaders(made, *record, ascii);
      if (!record->sessionToken.empty()) made.SetHeader(L"Cookie", L"sesstoken=" + record->sessionToken);
      if (spec.verb == L"XREPORT") made.SetHeader(L"X-HV-Protocol", kProtocolOffer);
      prepared.headers = made.headers;
      prepared.lines.clear();
      AppendHeaderLines(prepared.headers, prepared.lines);
      prepared.source = source;
    }
  }
  int spoolFd = -1;
  uint64_t toWrite = streamedLength;
  spec.SetBody(nullptr, 0, streamedLength);
  if (context != nullptr) {
    const PropVal* tree = context->tree ? context->tree.get() : context->bodyTree;
    if (tree != nullptr) {
      // Kept by the transport until its next request.
      const std::string& xml = transport.BodyMemo().Write(*tree);
      spec.SetHeader(L"Content-Type", L"text/xml;charset=utf-8", true);  // plain ASCII: sent as it stands
      spec.SetBody(reinterpret_cast<const uint8_t*>(xml.data()), xml.size(), streamedLength);
    } else if (context->bodyData != nullptr) {
      spec.SetBody(context->bodyData, context->bodyLength, streamedLength);
    } else if (context->bodyBuffer) {
      spec.SetBody(context->bodyBuffer.get(), context->bodyLength, streamedLength);
    } else if (context->stream) {
      LazySpoolBuf& spool = *context->stream;
      if (!spool.HasFile()) {
        spec.SetBody(reinterpret_cast<const uint8_t*>(spool.MemoryData()), spool.MemorySize(), streamedLength);
      } else {
        spoolFd = spool.FileHandle();
        toWrite = spool.ContentSize();
        spec.SetBody(nullptr, 0, toWrite);
      }
    }
  }
  bool sent = transport.Send(&transport.Prepared());
  spec.SetBody(nullptr, 0, 0);
  transport.BodyMemo().Trim();
  if (!sent) ThrowTransportFailure();
  if (spoolFd >= 0) {
    LazySpoolBuf& spool = *context->stream;
    spool.pubseekpos(0, std::ios_base::in);
    std::vector<char> block(8192);
    for (;;) {
      std::streamsize n = spool.sgetn(block.data(), static_cast<std::streamsize>(block.size()));
      if (n < 0) throw kHrFileRead;
      if (n == 0) break;
      DWORD written = 0;
      if (!WinHttpWriteData(transport.RequestHandle(), block.data(), static_cast<DWORD>(n), &written)) {
        transport.SetError(L"Error %u in WriteData::WinHttpWriteData.", GetLastError());
        ThrowTransportFailure();
      }
      if (written == 0) break;
      toWrite -= written;
    }
    if (toWrite != 0) throw kHrUnknownError;
  }
  if (toWrite != 0) return;  // the caller streams the rest
  transport.SetState(HttpTransport::kReceiving);
  if (!WinHttpReceiveResponse(transport.RequestHandle(), nullptr)) {
    transport.SetError(L"Error %u in WinHttpReceiveResponse.", GetLastError());
    ThrowTransportFailure();
  }
  if (!transport.ReadHeaders()) ThrowTransportFailure();
}

void DispatchResponse(HttpTransport& transport, const AuthDataPtr& record, uint32_t status, PropVal::List* headers,
                      RequestContext& context, std::shared_ptr<LazySpoolBuf>& spoolSlot, bool bodyConsumed,
                      ReplyRoad road) {
  const bool keepListingRows = context.keepListingRows;
  const bool keepXmlBody = context.keepXmlBody;
  context.Reset();
  PropVal::List list;
  HRESULT result = ThrowServerError(transport.Reply(), status, headers != nullptr ? &list : nullptr, record.get(), road);
  // The content type of a repository server's reply picks the reader (a
  // body already consumed has none left to read; any other server's reply
  // is kept raw and refused below).  A 207 is read as XML whatever its type.
  std::wstring type;
  if (!bodyConsumed && status != 207 &&
      (result != kHrNotRepositoryServer || IsRepositoryServerReply(transport.Reply())))
    type = ContentType(transport.Reply());
  // The bodies read here, not handed to the caller, are bounded.
  BodyBudget bodyBudget;
  // The sinks hold references only, which std::function keeps without an
  // allocation of its own.
  auto receiveInto = [&](auto& sink) {
    transport.SetSink([&bodyBudget, &sink](const uint8_t* bytes, size_t n) {
      bodyBudget.Charge(n);
      return sink(bytes, n);
    });
    if (!transport.ReceiveReply()) ThrowTransportFailure();
  };
  // A raw body handed to the caller is bounded only by the caller's
  // setting (none by default) and the spool's disk.
  BodyBudget rawBudget = BodyBudget::ForRawBody();
  if (bodyConsumed) {
    // The head alone decides.
  } else if (keepXmlBody && status != 207 && type == L"application/xml") {
    std::string& body = context.xmlBody;
    if (const int64_t announced = transport.Reply().contentLength; announced > 0)
      body.reserve(static_cast<size_t>(std::min<int64_t>(announced, LazySpoolBuf::kReplyThreshold)));
    auto toBody = [&body](const uint8_t* bytes, size_t n) {
      body.append(reinterpret_cast<const char*>(bytes), n);
      return true;
    };
    receiveInto(toBody);
  } else if (status == 207 || type == L"application/xml") {
    PropValReader reader;
    // A 207's responses become their rows while they are read.
    if (status == 207) reader.ConvertMultiStatusRows();
    // The bytes that reach the declared length are the body's last (the
    // transport reads no further): they end the document in the same call.
    const int64_t declared = transport.Reply().contentLength;
    uint64_t fed = 0;
    auto toReader = [&reader, &fed, declared](const uint8_t* bytes, size_t n) {
      fed += n;
      if (declared >= 0 && fed == static_cast<uint64_t>(declared)) {
        reader.ParseLast(reinterpret_cast<const char*>(bytes), n);
        return true;
      }
      return reader.Parse(reinterpret_cast<const char*>(bytes), n);
    };
    receiveInto(toReader);
    reader.Finish();
    // No body bytes: no tree and no error.  A 207 must carry a multistatus,
    // also when its root is an element the reader does not know.
    context.tree = reader.TakeResult();
    if (context.tree && status == 207 && context.tree->id != kIdMultiStatus) throw kHrBadResponse;
    if (context.tree && context.tree->id == 0) context.tree.reset();
    if (context.tree) {
      if (status == 207) {
        if (!reader.RowsConverted()) ConvertMultiStatus(context.tree);
      } else if (context.tree->id == kIdMultiStatus) {
        throw kHrBadResponse;
      }
    }
  } else {
    std::unique_ptr<BinaryReader> reader = MakeReplyReader(type);
    // A listing or report of an announced length that stays in memory is
    // spooled into one block of that length: none grown and copied, none
    // cleared past the body.  A wrong length only costs a growth.
    uint32_t firstCapacity = LazySpoolBuf::kReplyFirstCapacity;
    const int64_t announced = transport.Reply().contentLength;
    if (reader && announced > 0 && announced <= static_cast<int64_t>(LazySpoolBuf::kReplyThreshold))
      firstCapacity = static_cast<uint32_t>(announced);
    spoolSlot = std::make_shared<LazySpoolBuf>(LazySpoolBuf::kReplyThreshold, firstCapacity);
    LazySpoolBuf* spool = spoolSlot.get();
    // A listing or report is read here; any other body goes to the caller.
    // Either is read straight into the spool.  A body that fails on its way
    // (past its bound, the disk full) takes its partial spool with it, and
    // the exchange that was cut off ends.
    try {
      transport.SetTarget(spool, reader ? &bodyBudget : &rawBudget);
      const bool received = transport.ReceiveReply();
      transport.SetTarget(nullptr, nullptr);  // the spool may go before the next exchange
      if (!received) ThrowTransportFailure();
      if (!spool->IsReading()) spool->ReopenForReading();
    } catch (...) {
      spoolSlot.reset();
      transport.Close();
      throw;
    }
    std::shared_ptr<LazySpoolBuf> owned = std::move(spoolSlot);
    spoolSlot.reset();
    if (reader) {
      try {
        context.tree =
            LoadReplyBody(std::move(reader), owned, keepListingRows ? &context.keptListing : nullptr);
      } catch (HRESULT) {
        if (FAILED(result)) throw result;
        throw;
      }
    } else {
      context.stream = owned;
    }
  }
  if (headers != nullptr) *headers = std::move(list);
  transport.EndExchange();
  if (FAILED(result)) throw result;
  std::lock_guard<std::recursive_mutex> lock(record->lock);
  record->lastContact = record->lastActivity = GetCurrentFileTime();
}

void HVSession::SendRequest(const wchar_t* verb, const HttpUrlHvso& url, PropVal::List& headers,
                            RequestContext& context, int retry) {
  Exchange(verb, url, headers, true, context, retry);
}

void HVSession::Exchange(const wchar_t* verb, const HttpUrlHvso& url, PropVal::List& headers, bool replyHeaders,
                         RequestContext& context, int retry) {
  TraceA("HVSession::SendRequest");
  AuthDataPtr record = Record();
  if (!record) throw static_cast<HRESULT>(E_FAIL);
  std::unique_lock<std::recursive_mutex> lock(requestLock_);
  WriteRequest(transport_, record, headers, verb, url, &context, 0);
  uint32_t status = transport_.Reply().status;
  if (status == 0) throw kHrNoResponse;
  if (IsSessionGoneReply(transport_.Reply())) {
    record->sessionLost.store(true);
    throw kHrInvalidConnection;
  }
  if (status == 401) {
    auto closing = FindPropVal(headers, kHeaderSession);
    if (closing != headers.end() && closing->value.vt == VT_BSTR && closing->value.bstrVal &&
        std::wstring(closing->value.bstrVal) == L"Close")
      return;
    if (retry > 1) {
      PropVal::List list;
      HRESULT result = ThrowServerError(transport_.Reply(), 401, list, record.get());
      transport_.Close();
      throw FAILED(result) ? result : static_cast<HRESULT>(E_FAIL);
    }
    lock.unlock();
    Login();
    Exchange(verb, url, headers, replyHeaders, context, retry + 1);
    return;
  }
  headers.clear();
  DispatchResponse(transport_, record, status, replyHeaders ? &headers : nullptr, context, spool_);
}

// The overloads without a header list make no reply header records.
void HVSession::Send(const wchar_t* verb, const HttpUrlHvso& url) {
  PropVal::List headers;
  RequestContext context;
  Exchange(verb, url, headers, false, context, 0);
}

void HVSession::Send(const wchar_t* verb, const wchar_t* path) { Send(verb, HttpUrlHvso(path)); }

void HVSession::Send(const wchar_t* verb, const wchar_t* path, PropVal::List& headers) {
  RequestContext context;
  SendRequest(verb, HttpUrlHvso(path), headers, context, 0);
}

void HVSession::Send(const wchar_t* verb, const HttpUrlHvso& url, RequestContext& context) {
  PropVal::List headers;
  Exchange(verb, url, headers, false, context, 0);
}

void HVSession::Send(const wchar_t* verb, const wchar_t* path, RequestContext& context) {
  PropVal::List headers;
  Exchange(verb, HttpUrlHvso(path), headers, false, context, 0);
}

void HVSession::Send(const wchar_t* verb, const wchar_t* path, PropVal::List& headers, RequestContext& context) {
  SendRequest(verb, HttpUrlHvso(path), headers, context, 0);
}

}  // namespace repoclient
