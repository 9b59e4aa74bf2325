/*
 * The common part of the write streams: it checks the state, unpacks the caller's data and passes
 * the bytes to StreamOpen, StreamWrite and StreamClose of the derived class. A caller either uses
 * Open, Write and Close in that order or lets Import send a whole file in one call. The
 * SessionStream helpers are for derived classes that send as they go; they share requestId_, which
 * is filled at the start of a request and cleared at its end.
 */
#include "content/write_stream.h"

#include <cstdio>
#include <memory>
#include <string>

#include "content/content_ids.h"
#include "wire/com_errors.h"
#include "wire/text_convert.h"
#include "wire/trace.h"
#include "winbase.h"

namespace repoclient::content {

// Accepts a byte array held directly, held by reference, or either of these behind one VARIANT
// reference, as script callers may pass it. The returned array is borrowed: the caller of Write
// still owns it.
SAFEARRAY* ByteArrayOf(const VARIANT& given) {
  const VARIANT* value = &given;
  if (value->vt == (VT_BYREF | VT_VARIANT) && value->pvarVal != nullptr) value = value->pvarVal;
  if (value->vt == (VT_ARRAY | VT_UI1) && value->parray != nullptr) return value->parray;
  if (value->vt == (VT_BYREF | VT_ARRAY | VT_UI1) && value->pparray != nullptr && *value->pparray != nullptr)
    return *value->pparray;
  throw static_cast<HRESULT>(E_INVALIDARG);
}

IHVWriteStreamImpl::IHVWriteStreamImpl() { TraceA("IHVWriteStreamImpl::IHVWriteStreamImpl"); }
IHVWriteStreamImpl::~IHVWriteStreamImpl() { TraceA("IHVWriteStreamImpl::~IHVWriteStreamImpl"); }

HRESULT IHVWriteStreamImpl::Open(LONGLONG Size) {
  TraceA("IHVWriteStreamImpl::Open");
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    CheckWritable();
    if (open_) throw kHrStreamAlreadyOpen;
    StreamOpen(Size);
    // Set after StreamOpen, so a stream that failed to open does not count as open.
    open_ = true;
    return S_OK;
  });
}

HRESULT IHVWriteStreamImpl::Write(VARIANT BytesArray) {
  TraceA("IHVWriteStreamImpl::Write");
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    CheckWritable();
    if (!open_) throw kHrStreamNotOpen;
    SAFEARRAY* array = ByteArrayOf(BytesArray);
    LONG lower = 0, upper = -1;
    ThrowIfFailed(SafeArrayGetLBound(array, 1, &lower));
    ThrowIfFailed(SafeArrayGetUBound(array, 1, &upper));
    // Worked out in 64 bits because the bounds are the caller's; an empty array gives 0 and the
    // write succeeds without doing anything.
    LONGLONG count = static_cast<LONGLONG>(upper) - lower + 1;
    if (count <= 0) return S_OK;
    void* data = nullptr;
    ThrowIfFailed(SafeArrayAccessData(array, &data));
    try {
      StreamWrite(static_cast<const uint8_t*>(data), static_cast<DWORD>(count));
    } catch (...) {
      // The array belongs to the caller, who could not free it if it stayed locked after the
      // throw.
      SafeArrayUnaccessData(array);
      throw;
    }
    ThrowIfFailed(SafeArrayUnaccessData(array));
    return S_OK;
  });
}

HRESULT IHVWriteStreamImpl::Close() {
  TraceA("IHVWriteStreamImpl::Close");
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    CheckWritable();
    // Called without a look at open_, so a StreamClose has to cope with nothing being open.
    StreamClose();
    open_ = false;
    return S_OK;
  });
}

HRESULT IHVWriteStreamImpl::Import(BSTR Path) {
  TraceA("IHVWriteStreamImpl::Import");
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    if (Path == nullptr || SysStringLen(Path) == 0) throw static_cast<HRESULT>(E_INVALIDARG);
    // An earlier stream is ended before the import begins, and counts as closed whatever Close
    // answers.
    if (open_) Close();
    open_ = false;
    CheckWritable();
    std::string narrow;
    if (!WideToUtf8(Path, narrow)) throw kHrFileRead;
    std::unique_ptr<FILE, int (*)(FILE*)> held(std::fopen(narrow.c_str(), "rb"), &std::fclose);
    if (!held) throw kHrFileRead;
    importPath_ = Path;
    HANDLE file = CreateFileW(Path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw kHrFileRead;
    std::unique_ptr<void, BOOL (*)(HANDLE)> closer(file, &CloseHandle);
    TraceA("IHVWriteStreamImpl::Import");
    if (!IsIdentified()) throw kHrNotIdentified;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) throw kHrFileRead;
    // Goes straight to StreamOpen, not Open, so open_ stays false during an import and a Write in
    // between is refused.
    StreamOpen(size.QuadPart);
    try {
      written_ = 0;
      std::unique_ptr<uint8_t[]> chunk(new uint8_t[kStreamChunk]);
      LONGLONG remaining = size.QuadPart;
      while (remaining > 0) {
        DWORD got = 0;
        // The last chunk is cut to what is left of the size declared to StreamOpen, so a file that
        // grows meanwhile is not sent beyond it.
        DWORD want = remaining < kStreamChunk ? static_cast<DWORD>(remaining) : kStreamChunk;
        if (!ReadFile(file, chunk.get(), want, &got, nullptr)) throw kHrFileRead;
        // The file ended before its reported size; what was read so far is still closed as usual.
        if (got == 0) break;
        remaining -= got;
        StreamWrite(chunk.get(), got);
      }
    } catch (...) {
      // The upload the import started ends here, so the session does not
      // keep a half-sent request open.
      try {
        StreamClose();
      } catch (...) {
      }
      // Passes on the first error; one from the StreamClose above is swallowed so that it cannot
      // hide the cause.
      throw;
    }
    StreamClose();
    return S_OK;
  });
}

HRESULT IHVWriteStreamImpl::SequentialWrite(const void* bytes, ULONG count, ULONG* written) {
  // Zero until the write has succeeded, so a failure does not report bytes as written.
  if (written != nullptr) *written = 0;
  if (bytes == nullptr && count > 0) return STG_E_INVALIDPOINTER;
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    CheckWritable();
    if (!open_) throw kHrStreamNotOpen;
    if (count > 0) StreamWrite(static_cast<const uint8_t*>(bytes), count);
    if (written != nullptr) *written = count;
    return S_OK;
  });
}

void IHVWriteStreamImpl::SessionStreamOpen(const wchar_t* verb, const HttpUrlHvso& url, PropVal::List& headers,
                                           LONGLONG size) {
  CComPtr<IHVSession> session = GetSession(false);
  USHORT status = 0;
  // A negative size is passed on as 0.
  session->BeginRequest(verb, url, headers, status, requestId_, size < 0 ? 0 : static_cast<ULONGLONG>(size),
                        nullptr);
}

void IHVWriteStreamImpl::SessionStreamWrite(const uint8_t* bytes, DWORD count) {
  CComPtr<IHVSession> session = GetSession(false);
  DWORD sent = count;
  session->WriteData(requestId_, bytes, sent);
  // Adds the value of sent as it stands after the call, which need not be count.
  written_ += sent;
}

// Returns false when no request is open, so a repeated close does nothing. The reply headers are
// handed over only after EndRequest has succeeded.
bool IHVWriteStreamImpl::SessionStreamClose(PropVal::List* replyHeaders) {
  if (requestId_ == 0) return false;
  // Dropped first: the session takes the request out of its table before
  // it finishes it (see the read base).
  ULONG id = requestId_;
  requestId_ = 0;
  PropVal::List headers;
  RequestContext context;
  GetSession(false)->EndRequest(id, headers, context);
  if (replyHeaders != nullptr) *replyHeaders = std::move(headers);
  return true;
}

}  // namespace repoclient::content
