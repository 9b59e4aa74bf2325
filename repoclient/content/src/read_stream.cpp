/*
 * Common reading side of the content streams: a caller opens, reads in pieces and closes, or
 * exports everything to a file in one call. The public methods check identity and the open state,
 * then go through StreamOpen, StreamRead and StreamClose, for which the SessionStream methods
 * offer a version built on one session request. open_ guards the caller's sequence, while
 * requestId_ ties the session calls together. Byte counts go in as the amount wanted and come back
 * as the amount received, with zero meaning the end.
 */
#include "content/read_stream.h"

#include "content/content_ids.h"
#include "wire/com_errors.h"
#include "wire/trace.h"
#include "winbase.h"

namespace repoclient::content {

namespace {

// The largest array ReadData makes: element counts of 2 GB and more are
// refused before anything is allocated.
constexpr ULONG kMaxArray = 0x7FFFFFFFu;

// Owns one file handle and closes it once: CloseNow forgets the handle, so the destructor does
// nothing after an early close. Both null and INVALID_HANDLE_VALUE count as no file.
class FileHandle {
 public:
  explicit FileHandle(HANDLE h) : h_(h) {}
  ~FileHandle() { CloseNow(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  void CloseNow() {
    if (valid()) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_;
};

}  // namespace

IHVReadStreamImpl::IHVReadStreamImpl() { TraceA("IHVReadStreamImpl::IHVReadStreamImpl"); }
IHVReadStreamImpl::~IHVReadStreamImpl() { TraceA("IHVReadStreamImpl::~IHVReadStreamImpl"); }

HRESULT IHVReadStreamImpl::get_DataLength(LONGLONG* pVal) {
  TraceA("IHVReadStreamImpl::get_DataLength");
  if (pVal == nullptr) return E_POINTER;
  *pVal = dataLength_;
  return S_OK;
}

// open_ is set only after StreamOpen has succeeded, so a failed open can be tried again.
HRESULT IHVReadStreamImpl::Open() {
  TraceA("IHVReadStreamImpl::Open");
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    if (open_) throw kHrStreamAlreadyOpen;
    StreamOpen();
    open_ = true;
    return S_OK;
  });
}

// Makes an array of the requested size, lets ReadToBuffer fill it and cuts it down to what
// arrived.
HRESULT IHVReadStreamImpl::ReadData(LONG AmountRequested, VARIANT* Data) {
  TraceA("IHVReadStreamImpl::ReadData");
  if (Data == nullptr) return E_POINTER;
  VariantInit(Data);
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    if (!open_) throw kHrStreamNotOpen;
    // Negative amounts down to -1048575 count by their absolute value, so -5 asks for 5 bytes.
    // Lower ones turn into numbers above kMaxArray when cast; they get no array, and ReadToBuffer
    // then refuses the call with E_INVALIDARG.
    ULONG amount = (AmountRequested >= -1048575 && AmountRequested < 0) ? static_cast<ULONG>(-AmountRequested)
                                                                          : static_cast<ULONG>(AmountRequested);
    Data->vt = VT_ARRAY | VT_UI1;
    Data->parray = amount > kMaxArray ? nullptr : SafeArrayCreateVector(VT_UI1, 0, amount);
    LONG returned = 0;
    HRESULT hr = ReadToBuffer(Data, &returned);
    if (FAILED(hr)) {
      VariantClear(Data);
      ThrowWithCurrentDescription(hr);
    }
    // With 1000 bytes requested and 300 received, the caller gets an array of 300 elements.
    SAFEARRAYBOUND bound{static_cast<ULONG>(returned), 0};
    ThrowIfFailed(SafeArrayRedim(Data->parray, &bound));
    return S_OK;
  });
}

// Fills an array the caller supplies, from its first element on. The array keeps its size, so only
// AmountReturned tells how much of it is fresh data.
HRESULT IHVReadStreamImpl::ReadToBuffer(VARIANT* Buffer, LONG* AmountReturned) {
  TraceA("IHVReadStreamImpl::ReadToBuffer");
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    if (!open_) throw kHrStreamNotOpen;
    if (Buffer == nullptr || AmountReturned == nullptr) return E_POINTER;
    *AmountReturned = 0;
    if (Buffer->vt != (VT_ARRAY | VT_UI1) || Buffer->parray == nullptr) throw static_cast<HRESULT>(E_INVALIDARG);
    LONG lower = 0, upper = -1;
    ThrowIfFailed(SafeArrayGetLBound(Buffer->parray, 1, &lower));
    ThrowIfFailed(SafeArrayGetUBound(Buffer->parray, 1, &upper));
    // Both bounds are inclusive: 0 and 99 give 100 bytes, and the 0 and -1 of an empty array give
    // 0. The wider type keeps the subtraction from overflowing.
    DWORD count = static_cast<DWORD>(static_cast<LONGLONG>(upper) - lower + 1);
    void* data = nullptr;
    ThrowIfFailed(SafeArrayAccessData(Buffer->parray, &data));
    // Access locks the array, and a locked array can be neither resized nor destroyed, so the lock
    // is undone on failure too.
    try {
      StreamRead(static_cast<uint8_t*>(data), count);
    } catch (...) {
      SafeArrayUnaccessData(Buffer->parray);
      throw;
    }
    ThrowIfFailed(SafeArrayUnaccessData(Buffer->parray));
    *AmountReturned = static_cast<LONG>(count);
    return S_OK;
  });
}

// Writes the whole stream to a new file, replacing one of that name. It starts a request of its
// own and leaves open_ false, so reading on afterwards takes a new Open.
HRESULT IHVReadStreamImpl::Export(BSTR pVal) {
  TraceA("IHVReadStreamImpl::Export");
  if (pVal == nullptr || SysStringLen(pVal) == 0) return GuardComMethod(GetInterfaceId(), []() -> HRESULT {
      throw static_cast<HRESULT>(E_INVALIDARG);
    });
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    if (open_) Close();
    FileHandle file(CreateFileW(pVal, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) throw kHrFileWrite;
    bool started = false;
    try {
      WriteExportHeader(file.get());
      StreamOpen();
      started = true;
      std::unique_ptr<uint8_t[]> chunk(new uint8_t[kStreamChunk]);
      DWORD count = kStreamChunk;
      while (count > 0) {
        // StreamRead overwrites count with the bytes received, so the full chunk size is set again
        // in every round.
        count = kStreamChunk;
        StreamRead(chunk.get(), count);
        if (count == 0) break;
        DWORD wrote = 0;
        if (!WriteFile(file.get(), chunk.get(), count, &wrote, nullptr) || wrote != count) throw kHrFileWrite;
      }
    } catch (...) {
      // The file was opened without sharing, so it must be closed before the partial file can be
      // deleted.
      file.CloseNow();
      DeleteFileW(pVal);
      // The request the export started ends here, whatever its state.
      if (started) {
        try {
          StreamClose();
        } catch (...) {
        }
      }
      throw;
    }
    file.CloseNow();
    StreamClose();
    return S_OK;
  });
}

HRESULT IHVReadStreamImpl::Close() {
  TraceA("IHVReadStreamImpl::Close");
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    StreamClose();
    open_ = false;
    return S_OK;
  });
}

// Reads in the manner of IStream, opening the stream by itself on the first call. A request for
// 1000 bytes may be filled in rounds of 400, 400 and 200; at the end of the data the call still
// succeeds, with a smaller total.
HRESULT IHVReadStreamImpl::SequentialRead(void* buffer, ULONG count, ULONG* read) {
  if (read != nullptr) *read = 0;
  if (buffer == nullptr && count > 0) return STG_E_INVALIDPOINTER;
  if (!open_) {
    HRESULT hr = Open();
    if (FAILED(hr)) return hr;
  }
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    // The session fills what it can per call; an IStream reader expects
    // the buffer full except at the end.
    ULONG total = 0;
    auto* at = static_cast<uint8_t*>(buffer);
    while (total < count) {
      DWORD got = count - total;
      StreamRead(at + total, got);
      if (got == 0) break;
      total += got;
    }
    if (read != nullptr) *read = total;
    return S_OK;
  });
}

// Begins a request without a body and keeps its id, which the read and close helpers need.
void IHVReadStreamImpl::SessionStreamOpen(const HttpUrlHvso& url, PropVal::List& headers, const wchar_t* verb) {
  CComPtr<IHVSession> session = GetSession(false);
  USHORT status = 0;
  session->BeginRequest(verb, url, headers, status, requestId_, 0, nullptr);
}

void IHVReadStreamImpl::SessionStreamRead(uint8_t* buffer, DWORD& count) {
  const DWORD asked = count;
  GetSession(false)->ReadData(requestId_, buffer, count);
  // A count above the amount asked for would push the callers' totals and offsets past their
  // buffers.
  if (count > asked) throw kHrBadResponse;
}

void IHVReadStreamImpl::SessionStreamClose() {
  // Zero means that no request is running, so closing twice does no harm.
  if (requestId_ == 0) return;
  // The session takes the request out of its table before it finishes
  // it, so the id is dropped first: a failed end is reported once, and a
  // later Close does not meet an id the session no longer knows.
  ULONG id = requestId_;
  requestId_ = 0;
  PropVal::List headers;
  RequestContext context;
  GetSession(false)->EndRequest(id, headers, context);
}

}  // namespace repoclient::content
