// The streams of an electronic file: CHVElectFileReadStream
// ("repoclient.ElectFileReadStream") downloads it with one streamed "GET",
// CHVElectFileWriteStream ("repoclient.ElectFileWriteStream") uploads a new
// one with one streamed "PUT" that carries the file's content type.  Both
// share the electronic file's lock object; both are also IStreams, so C++
// callers can read and write without byte arrays (the read stream opens
// itself on the first Read; the write stream opens with SetSize, which
// declares the upload's length, and finishes with Commit).
//
// The content type of an upload is the file's MimeType, else the "Content
// Type" registered for its extension under HKEY_CLASSES_ROOT (the platform
// answers from the system's MIME database for extensions nobody
// registered), else "application/octet-stream".
//
// Errors: COM members return HRESULTs with the COM error object; hooks and
// CreateForDispatch throw.
// Thread safety: registered "Both"; one caller at a time per stream.
#pragma once

#include "atlcom.h"
#include "content/content_ids.h"
#include "content/elect_file.h"
#include "content/read_stream.h"
#include "content/write_stream.h"
#include "content/stream_dispatch.h"

namespace repoclient::content {

// The IStream members that are the same for both streams: no seeking,
// sizes, locking or cloning beyond what each stream says.
class ContentIStream : public IStream {
 public:
  HRESULT Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return STG_E_INVALIDFUNCTION; }
  HRESULT SetSize(ULARGE_INTEGER) override { return STG_E_INVALIDFUNCTION; }
  HRESULT CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* read, ULARGE_INTEGER* written) override;
  HRESULT Commit(DWORD) override { return S_OK; }
  HRESULT Revert() override { return STG_E_INVALIDFUNCTION; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT Stat(STATSTG* stat, DWORD) override;
  HRESULT Clone(IStream** result) override {
    if (result != nullptr) *result = nullptr;
    return STG_E_INVALIDFUNCTION;
  }

 protected:
  virtual ULONGLONG StatSize() = 0;
};

class CHVElectFileReadStream : public CComObjectRootEx<CComMultiThreadModel>,
                               public CComCoClass<CHVElectFileReadStream, &CLSID_HVElectFileReadStream>,
                               public ReadStreamDispatch<IHVElectFileReadStream>,
                               public ContentIStream,
                               public ISupportErrorInfoImpl<&IID_IHVElectFileReadStream, &IID_IHVReadStream,
                                                            &IID_IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVELECTFILEREADSTREAM)

  BEGIN_COM_MAP(CHVElectFileReadStream)
    COM_INTERFACE_ENTRY(IHVElectFileReadStream)
    COM_INTERFACE_ENTRY(IHVReadStream)
    COM_INTERFACE_ENTRY2(IDispatch, IHVElectFileReadStream)
    COM_INTERFACE_ENTRY(IStream)
    COM_INTERFACE_ENTRY2(ISequentialStream, IStream)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVElectFileReadStream();
  ~CHVElectFileReadStream() override;

  static CComPtr<IDispatch> CreateForDispatch(CHVElectFile& file);

  // ---- object-base hooks ----
  bool IsIdentified() override;
  void CheckWritable() override { throw kHrActionNotPermitted; }
  HttpUrlHvso GetObjectUrl() override;
  GUID GetInterfaceId() override { return IID_IHVElectFileReadStream; }

  // ---- IHVElectFileReadStream (the stream members: ReadStreamDispatch) ----
  HRESULT get_Document(IDispatch** pVal) override;
  HRESULT get_ElectFile(IDispatch** pVal) override;

  // ---- IStream ----
  HRESULT Read(void* buffer, ULONG count, ULONG* read) override { return SequentialRead(buffer, count, read); }
  HRESULT Write(const void*, ULONG, ULONG* written) override {
    if (written != nullptr) *written = 0;
    return STG_E_ACCESSDENIED;
  }

 protected:
  void StreamOpen() override;
  void StreamRead(uint8_t* buffer, DWORD& count) override;
  void StreamClose() override;
  ULONGLONG StatSize() override { return static_cast<ULONGLONG>(dataLength_); }

 private:
  CComPtr<IHVElectFile> file_;
};

class CHVElectFileWriteStream : public CComObjectRootEx<CComMultiThreadModel>,
                                public CComCoClass<CHVElectFileWriteStream, &CLSID_HVElectFileWriteStream>,
                                public WriteStreamDispatch<IHVElectFileWriteStream>,
                                public ContentIStream,
                                public ISupportErrorInfoImpl<&IID_IHVElectFileWriteStream, &IID_IHVWriteStream,
                                                             &IID_IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVELECTFILEWRITESTREAM)

  BEGIN_COM_MAP(CHVElectFileWriteStream)
    COM_INTERFACE_ENTRY(IHVElectFileWriteStream)
    COM_INTERFACE_ENTRY(IHVWriteStream)
    COM_INTERFACE_ENTRY2(IDispatch, IHVElectFileWriteStream)
    COM_INTERFACE_ENTRY(IStream)
    COM_INTERFACE_ENTRY2(ISequentialStream, IStream)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVElectFileWriteStream();
  ~CHVElectFileWriteStream() override;

  static CComPtr<IDispatch> CreateForDispatch(CHVElectFile& file);

  // ---- object-base hooks ----
  bool IsIdentified() override { return IsLockHeld(); }
  void CheckWritable() override {}
  GUID GetInterfaceId() override { return IID_IHVElectFileWriteStream; }

  // ---- IHVElectFileWriteStream (the stream members: WriteStreamDispatch) ----
  using WriteStreamDispatch<IHVElectFileWriteStream>::Write;
  HRESULT get_Document(IDispatch** pVal) override;
  HRESULT get_ElectFile(IDispatch** pVal) override;

  // ---- IStream ----
  HRESULT Read(void*, ULONG, ULONG* read) override {
    if (read != nullptr) *read = 0;
    return STG_E_ACCESSDENIED;
  }
  HRESULT Write(const void* bytes, ULONG count, ULONG* written) override {
    return SequentialWrite(bytes, count, written);
  }
  // Declares the upload's length and starts it.
  HRESULT SetSize(ULARGE_INTEGER size) override;
  // Finishes the upload.
  HRESULT Commit(DWORD) override { return Close(); }

  // The content type an upload of `file` carries (see the file comment).
  static std::wstring ContentTypeFor(const std::wstring& mimeType, const std::wstring& extension,
                                     const std::wstring& importPath);

 protected:
  void StreamOpen(LONGLONG size) override;
  void StreamWrite(const uint8_t* bytes, DWORD count) override;
  void StreamClose() override;
  ULONGLONG StatSize() override { return static_cast<ULONGLONG>(written_); }

 private:
  CComPtr<IHVElectFile> file_;
  CHVElectFile* maker_ = nullptr;  // the object behind file_
  LONGLONG declared_ = 0;
};

}  // namespace repoclient::content
