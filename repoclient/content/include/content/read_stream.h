// IHVReadStreamImpl: the base of the library's read streams.  It serves
// the six members of IHVReadStream (ReadData, ReadToBuffer, Open, Close,
// DataLength, Export) and ISequentialStream::Read over four hooks that a
// concrete stream supplies: StreamOpen, StreamRead, StreamClose and
// WriteExportHeader.  It keeps the open state, checks the arguments,
// shapes the byte arrays COM callers see and writes exported files; the
// session-backed helpers below serve the streams whose data is the body of
// one streamed "GET" of the session.
//
// Every path that fails after StreamOpen started a request ends that
// request again (StreamClose), so a failed Export never leaves a streamed
// request open in the session.
//
// Errors: members return HRESULTs with the COM error object of the
// class's interface (GetInterfaceId); hooks throw.
// Thread safety: none of its own; one caller at a time per stream.  The
// session guards its table of streamed requests.
#pragma once

#include <cstdint>

#include "objidl.h"
#include "protocol/object_base.h"

namespace repoclient::content {

class IHVReadStreamImpl : public virtual IHVObjectImpl {
 public:
  ~IHVReadStreamImpl() override;

  // ---- IHVReadStream, in slot order ----
  virtual HRESULT get_DataLength(LONGLONG* pVal);
  virtual HRESULT Open();
  virtual HRESULT ReadData(LONG AmountRequested, VARIANT* Data);
  virtual HRESULT ReadToBuffer(VARIANT* Buffer, LONG* AmountReturned);
  virtual HRESULT Export(BSTR pVal);
  virtual HRESULT Close();

  // ISequentialStream::Read for C++ callers: opens the stream on first
  // use, reads straight into `buffer`; S_OK with fewer bytes at the end.
  HRESULT SequentialRead(void* buffer, ULONG count, ULONG* read);

  bool isOpen() const { return open_; }
  ULONG requestId() const { return requestId_; }

 protected:
  IHVReadStreamImpl();

  // ---- hooks ----
  virtual void StreamOpen() = 0;
  // Places at most `count` bytes at `buffer` and sets `count` to the
  // number placed; 0 at the end of the data.
  virtual void StreamRead(uint8_t* buffer, DWORD& count) = 0;
  // Ends what StreamOpen started; accepts a call when nothing is open.
  virtual void StreamClose() = 0;
  virtual void WriteExportHeader(HANDLE file) {}

  // ---- the session-backed hooks ----
  // "GET" of `url` with `headers` as one streamed request of the session.
  void SessionStreamOpen(const HttpUrlHvso& url, PropVal::List& headers, const wchar_t* verb = L"GET");
  void SessionStreamRead(uint8_t* buffer, DWORD& count);
  void SessionStreamClose();

  LONGLONG dataLength_ = 0;

 private:
  bool open_ = false;
  ULONG requestId_ = 0;
};

}  // namespace repoclient::content
