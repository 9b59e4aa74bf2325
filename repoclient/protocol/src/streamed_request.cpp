// Streamed requests: a body written block by block (WriteData) or a reply
// read block by block (ReadData), each request on a transport of its own
// so that it runs beside the session's ordinary requests.
#include "streamed_request.h"

#include "wire/error_codes.h"
#include "protocol/hv_session.h"
#include "protocol/reply_status.h"
#include "wire/trace.h"
#include "session_internal.h"
#include "winbase.h"

namespace repoclient {

// The returned pointer keeps the stream alive after the lock is released, even if another thread
// removes the entry. An unknown or already ended id throws kHrInvalidStream.
std::shared_ptr<StreamedRequest> HVSession::FindStream(ULONG requestId, bool remove) {
  std::lock_guard<std::recursive_mutex> lock(requestLock_);
  auto it = streams_.find(requestId);
  if (it == streams_.end()) throw kHrInvalidStream;
  std::shared_ptr<StreamedRequest> stream = it->second;
  if (remove) streams_.erase(it);
  return stream;
}

// With a `bodyLength` of 0, WriteRequest also receives the reply head and the stream becomes a
// download. Otherwise the body is still owed through WriteData, and `status` stays 0 until the
// reply is read in EndRequest.
void HVSession::BeginRequest(const wchar_t* verb, const HttpUrlHvso& url, PropVal::List& headers, USHORT& status,
                             ULONG& requestId, ULONGLONG bodyLength, RequestContext* context) {
  TraceA("HVSession::BeginRequest");
  AuthDataPtr record = Record();
  if (!record) throw static_cast<HRESULT>(E_FAIL);
  requestId = ++streamCounter_;
  auto stream = std::make_shared<StreamedRequest>();
  {
    std::lock_guard<std::recursive_mutex> lock(record->lock);
    if (!InitializeWinHttp(record->userAgent, nullptr, nullptr, &stream->transport.SessionHandle())) {
      DWORD error = GetLastError();
      TraceA("InitializeWinHttp failed (GetLastError=0x%x)",
             error > 0 ? 0x80070000u | (error & 0xFFFF) : static_cast<unsigned>(error));
      throw kHrWinHttpInit;
    }
  }
  WriteRequest(stream->transport, record, headers, verb, url, context, bodyLength);
  // The list carries the request's headers in and the reply's records out, so it is emptied
  // between the two.
  headers.clear();
  status = 0;
  if (bodyLength == 0) {
    status = static_cast<USHORT>(stream->transport.Reply().status);
    if (status == 0) throw kHrNoResponse;
    // Negative when the reply declares no length; ReadData then has to find the end by itself.
    stream->toRead = stream->transport.Reply().contentLength;
    HRESULT result = ThrowServerError(stream->transport.Reply(), status, headers, record.get(), ReplyRoad::kStreamed);
    if (FAILED(result)) throw result;
  } else {
    stream->toWrite = static_cast<int64_t>(bodyLength);
    stream->upload = true;
  }
  // Registered only after everything above succeeded; an earlier throw releases the stream, and
  // its id is never found.
  std::lock_guard<std::recursive_mutex> lock(requestLock_);
  streams_[requestId] = stream;
}

void HVSession::WriteData(ULONG requestId, const uint8_t* bytes, DWORD& count) {
  if (!Record()) throw static_cast<HRESULT>(E_FAIL);
  std::shared_ptr<StreamedRequest> stream = FindStream(requestId, false);
  // A download has nothing to write and is refused here, as is a block larger than the rest: 101
  // bytes with 100 still owed.
  if (stream->toRead != 0 || stream->toWrite <= 0 || static_cast<int64_t>(count) > stream->toWrite)
    throw kHrInvalidStreamState;
  DWORD written = 0;
  if (!WinHttpWriteData(stream->transport.RequestHandle(), bytes, count, &written)) {
    stream->transport.SetError(L"Error %u in WriteData::WinHttpWriteData.", GetLastError());
    count = 0;
    MapWinHttpError();
    throw kHrUnknownError;
  }
  // May be less than was asked for; the caller sends the remainder in another call.
  count = written;
  stream->toWrite -= written;
}

void HVSession::ReadData(ULONG requestId, uint8_t* buffer, DWORD& count) {
  if (!Record()) throw static_cast<HRESULT>(E_FAIL);
  std::shared_ptr<StreamedRequest> stream = FindStream(requestId, false);
  if (stream->toWrite > 0) throw kHrInvalidStreamState;
  // With no declared length, a short read marks the end: 100 bytes for a request of 8192 set
  // `toRead` to 0. If the last block fills the buffer exactly, one more read is needed, or
  // EndRequest takes the stream for abandoned.
  if (stream->toRead < 0) {
    DWORD wanted = count;
    if (!stream->transport.ReadRaw(buffer, &count)) throw static_cast<HRESULT>(E_FAIL);
    if (count < wanted) stream->toRead = 0;
    return;
  }
  // Noted before the read, so that zero bytes at the regular end is not mistaken for a cut-off
  // body.
  bool expected = stream->toRead != 0;
  if (static_cast<int64_t>(count) > stream->toRead) count = static_cast<DWORD>(stream->toRead);
  if (!stream->transport.ReadRaw(buffer, &count)) throw static_cast<HRESULT>(E_FAIL);
  // Fewer bytes than the reply declared: the body was cut short.
  if (expected && count == 0) throw kHrInvalidStreamState;
  stream->toRead -= count;
}

// The stream leaves the map first, so its id is spent even if a later step throws.
void HVSession::EndRequest(ULONG requestId, PropVal::List& headers, RequestContext& context) {
  AuthDataPtr record = Record();
  if (!record) throw static_cast<HRESULT>(E_FAIL);
  std::shared_ptr<StreamedRequest> stream = FindStream(requestId, true);
  if (stream->toWrite != 0 || stream->toRead != 0) {
    // Abandoned: an upload never got its reply; a download keeps the head
    // it already read.
    stream->transport.Close();
    stream->toWrite = stream->toRead = 0;
  } else {
    // For a finished upload this receives the reply; the sink accepts the body bytes and drops
    // them.
    stream->transport.SetSink([](const uint8_t*, size_t) { return true; });
    if (!stream->transport.ReceiveReply()) {
      MapWinHttpError();
      throw static_cast<HRESULT>(E_FAIL);
    }
  }
  uint32_t status = stream->transport.Reply().status;
  // Zero means that no reply head arrived, as with an upload given up before its last byte.
  if (status == 0) throw kHrNoResponse;
  std::shared_ptr<LazySpoolBuf> slot;
  // With the body marked as consumed only the head is judged. A 404 after an upload throws
  // kHrEntryNotFound, while after a download it passes, since BeginRequest already gave the caller
  // the status.
  DispatchResponse(stream->transport, record, status, &headers, context, slot, true,
                   stream->upload ? ReplyRoad::kRequest : ReplyRoad::kStreamed);
}

}  // namespace repoclient
