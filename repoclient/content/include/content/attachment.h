// The attachment annotation (kind 9) and the two streams of its file:
// CHVAttachmentAnnotation holds the position, MIME type, file name and icon
// that travel with the page's annotations; the file's bytes are kept by the
// server apart from them and move through CHVAttachmentReadStream (one
// streamed "GET") and CHVAttachmentWriteStream (one streamed "PUT"), each
// on the entry URL of the page's document with "pgid" (the page id), "ann"
// (the annotation's id) and "l" = "1".
//
// An upload of a new annotation (id 0) makes the server store the
// annotation too: it answers with the new id ("X-HV-ID"), which the
// annotation takes (ID answers it from then on, a second stream names it,
// and the next update of the page sends the annotation as a stored one).
// An uploaded annotation sends its values again at every later update.
// The size the annotation reports is the one its last completed upload
// declared; closing a stream that never opened leaves it as it was.
//
// The content type of an upload is the MimeType, else the type registered
// for the extension of the file name (or of the path the stream imported)
// under HKEY_CLASSES_ROOT, else "application/octet-stream".
//
// Errors: COM members return HRESULTs with the COM error object; hooks
// throw.
// Thread safety: registered "Both"; one caller at a time per stream.
#pragma once

#include "content/annotation_kinds.h"
#include "content/content_ids.h"
#include "content/stream_dispatch.h"

namespace repoclient::content {

inline constexpr HRESULT kHrNoAttachmentData = Hr(0x80040343u);  // "Annotation does not contain attachment data."

HV_KIND_CLASS(CHVAttachmentAnnotation, IHVAttachmentAnnotation) {
  HV_KIND_MEMBERS(CHVAttachmentAnnotation, IHVAttachmentAnnotation)
  CHVAttachmentAnnotation();
  HRESULT get_Position(IDispatch** pVal) override { return Child(points_[0], pVal); }
  HRESULT get_MimeType(BSTR* pVal) override { return GetText(pVal, v_.mimeType); }
  HRESULT put_MimeType(BSTR v) override;
  HRESULT get_Filename(BSTR* pVal) override { return GetText(pVal, v_.filename); }
  HRESULT put_Filename(BSTR v) override;
  HRESULT get_Size(LONG* pVal) override { return Get(pVal, static_cast<uint32_t>(v_.size & 0xFFFFFFFFu)); }
  HRESULT get_ReadStream(IDispatch** pVal) override;
  HRESULT get_WriteStream(IDispatch** pVal) override;
  HRESULT get_Icon(VARIANT* pVal) override { return GetBitsOrEmpty(pVal, v_.bitmap); }
  HRESULT put_Icon(VARIANT v) override;
  void AppendAnnotationProperties() override;

  // ---- for the streams ----
  uint64_t size() const { return v_.size; }
  void SetSize(uint64_t size) { v_.size = size; }
  // The server stored the data (and the annotation) under `id`.
  void Uploaded(LONG id);

 private:
  bool dataUploaded_ = false;
};

class CHVAttachmentReadStream : public CComObjectRootEx<CComMultiThreadModel>,
                                public ReadStreamDispatch<IHVAttachmentReadStream>,
                                public ISupportErrorInfoImpl<&IID_IHVAttachmentReadStream, &IID_IHVReadStream,
                                                             &IID_IHVObject> {
 public:
  BEGIN_COM_MAP(CHVAttachmentReadStream)
    COM_INTERFACE_ENTRY(IHVAttachmentReadStream)
    COM_INTERFACE_ENTRY(IHVReadStream)
    COM_INTERFACE_ENTRY2(IDispatch, IHVAttachmentReadStream)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVAttachmentReadStream();
  ~CHVAttachmentReadStream() override;

  static CComPtr<IDispatch> CreateForDispatch(CHVAttachmentAnnotation& annotation);

  bool IsIdentified() override { return IsLockHeld(); }
  void CheckWritable() override { throw kHrActionNotPermitted; }
  GUID GetInterfaceId() override { return IID_IHVAttachmentReadStream; }

  HRESULT get_Page(IDispatch** pVal) override;
  HRESULT get_AttachmentAnnotation(IDispatch** pVal) override;

 protected:
  void StreamOpen() override;
  void StreamRead(uint8_t* buffer, DWORD& count) override { SessionStreamRead(buffer, count); }
  void StreamClose() override { SessionStreamClose(); }

 private:
  template <class Stream>
  friend void Bind(Stream& stream, CHVAttachmentAnnotation& annotation);
  LONG annotationId_ = 0;
  CComBSTR pageId_;
  CComPtr<IHVAttachmentAnnotation> annotation_;
};

class CHVAttachmentWriteStream : public CComObjectRootEx<CComMultiThreadModel>,
                                 public WriteStreamDispatch<IHVAttachmentWriteStream>,
                                 public ISupportErrorInfoImpl<&IID_IHVAttachmentWriteStream, &IID_IHVWriteStream,
                                                              &IID_IHVObject> {
 public:
  BEGIN_COM_MAP(CHVAttachmentWriteStream)
    COM_INTERFACE_ENTRY(IHVAttachmentWriteStream)
    COM_INTERFACE_ENTRY(IHVWriteStream)
    COM_INTERFACE_ENTRY2(IDispatch, IHVAttachmentWriteStream)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVAttachmentWriteStream();
  ~CHVAttachmentWriteStream() override;

  static CComPtr<IDispatch> CreateForDispatch(CHVAttachmentAnnotation& annotation);

  bool IsIdentified() override { return IsLockHeld(); }
  void CheckWritable() override {}
  GUID GetInterfaceId() override { return IID_IHVAttachmentWriteStream; }

  using WriteStreamDispatch<IHVAttachmentWriteStream>::Write;
  HRESULT get_Page(IDispatch** pVal) override;
  HRESULT get_AttachmentAnnotation(IDispatch** pVal) override;

 protected:
  void StreamOpen(LONGLONG size) override;
  void StreamWrite(const uint8_t* bytes, DWORD count) override { SessionStreamWrite(bytes, count); }
  void StreamClose() override;

 private:
  template <class Stream>
  friend void Bind(Stream& stream, CHVAttachmentAnnotation& annotation);
  LONG annotationId_ = 0;
  CComBSTR pageId_;
  LONGLONG declared_ = 0;
  CComPtr<IHVAttachmentAnnotation> annotation_;
  CHVAttachmentAnnotation* maker_ = nullptr;  // the object behind annotation_
};

template <class Stream>
void Bind(Stream& stream, CHVAttachmentAnnotation& annotation);

// The URL of an attachment's data.
HttpUrlEntryPath AttachmentUrl(IHVLock* lock, BSTR pageId, LONG annotationId);

}  // namespace repoclient::content
