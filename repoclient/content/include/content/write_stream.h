// IHVWriteStreamImpl: the base of the library's write streams.  It serves
// the four members of IHVWriteStream (Write, Open, Close, Import) and
// ISequentialStream::Write over three hooks that a concrete stream
// supplies: StreamOpen (with the total size), StreamWrite and StreamClose.
// The caller either opens the stream with the size it will send and then
// writes byte arrays, or hands the base a local file to import, which is
// sent in chunks of 131072 bytes.
//
// An Import that fails after StreamOpen started the upload ends that
// request again (StreamClose), so no streamed request stays open in the
// session.
//
// Errors: members return HRESULTs with the COM error object of the
// class's interface; hooks throw.
// Thread safety: none of its own; one caller at a time per stream.
#pragma once

#include <cstdint>
#include <string>

#include "entries/lock.h"

namespace repoclient::content {

class IHVWriteStreamImpl : public virtual IHVHasEntryLock {
 public:
  ~IHVWriteStreamImpl() override;

  // ---- IHVWriteStream, in slot order ----
  virtual HRESULT Open(LONGLONG Size);
  virtual HRESULT Write(VARIANT BytesArray);
  virtual HRESULT Import(BSTR Path);
  virtual HRESULT Close();

  // ISequentialStream::Write for C++ callers: the bytes go to StreamWrite
  // as they are, without a byte array in between.
  HRESULT SequentialWrite(const void* bytes, ULONG count, ULONG* written);

  bool isOpen() const { return open_; }
  const std::wstring& importPath() const { return importPath_; }
  LONGLONG written() const { return written_; }

 protected:
  IHVWriteStreamImpl();

  // ---- hooks ----
  virtual void StreamOpen(LONGLONG size) = 0;
  // Sends all `count` bytes and adds them to the written count.
  virtual void StreamWrite(const uint8_t* bytes, DWORD count) = 0;
  virtual void StreamClose() = 0;

  // ---- the session-backed hooks ----
  // `verb` of `url` with `headers`, announcing `size` body bytes.
  void SessionStreamOpen(const wchar_t* verb, const HttpUrlHvso& url, PropVal::List& headers, LONGLONG size);
  void SessionStreamWrite(const uint8_t* bytes, DWORD count);
  // Ends the request; true when one was ended.  The reply's headers go
  // to `replyHeaders` when it is given.
  bool SessionStreamClose(PropVal::List* replyHeaders = nullptr);

  LONGLONG written_ = 0;
  bool streamFlag_ = false;

 private:
  bool open_ = false;
  ULONG requestId_ = 0;
  std::wstring importPath_;
};

// The byte array of a Write argument: VT_ARRAY|VT_UI1, by reference, or a
// VT_BYREF|VT_VARIANT holding either (once); else E_INVALIDARG.
SAFEARRAY* ByteArrayOf(const VARIANT& value);

}  // namespace repoclient::content
