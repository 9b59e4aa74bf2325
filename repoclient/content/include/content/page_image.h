// The image of a page and what hangs on it.
//
// CHVServerImage (type-library class HVImage): a snapshot of one page's
// image values taken when the page's Image member makes it (size, file
// path, width, height, resolutions, bits per pixel, the flags holding the
// rotation), and the way to the image's read and write streams, thumbnail
// and file information.  Its one setter, Rotation, records "HV:flags" (and
// "HV:mask" = 3) for the next Update, which sends them with "PROPPATCH".
//
// CHVImageReadStream / CHVImageWriteStream: one streamed "GET" / "PUT" of
// the page's image part ("?pgid=<id>&ppart=img" on the entry URL of the
// lock object's path).  The upload starts with the write that brings the
// accepted bytes to 4, which are held back until then.
//
// CHVThumbnail (HVThumbnail): the page's thumbnail part ("ppart=hvt"),
// fetched once when it is made: a 16-byte head (x size and y size as
// 16-bit values at offsets 11 and 13, the compression kind at 15) and the
// data behind it.
//
// Rotation is kept in the flags' two lowest bits: 0 -> 00, 90 -> 11,
// 180 -> 01, 270 -> 10 (bit of value 2, bit of value 1).
//
// None of these is creatable through COM: only the page, the image and
// the image's members make them.
//
// Errors: COM members return HRESULTs with the COM error object;
// CreateForDispatch and the hooks throw.
// Thread safety: registered "Both"; that of the object base (one caller at
// a time per object); the session serialises the requests.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "atlcom.h"
#include "content/content_owner.h"
#include "content/stream_dispatch.h"
#include "entries/lockable_dispatch.h"
#include "repoclient.h"

namespace repoclient::content {

class CHVPage;

// The flags with `rotation` coded in their two lowest bits (the other bits
// kept), and the rotation the flags code.
ULONG FlagsWithRotation(ULONG flags, Rotation_Amount rotation);
Rotation_Amount RotationOf(ULONG flags);

// The URL of a page part ("img", "txt", "loc", "hvt") of the entry the
// lock object names: 0x80040304 without a lock object.
HttpUrlHvso PagePartUrl(IHVLock* lock, const CComBSTR& pageId, const wchar_t* part);

class CHVServerImage : public CComObjectRootEx<CComMultiThreadModel>,
                       public LockableDispatch<IHVImage, IHVHasEntryLock>,
                       public ISupportErrorInfoImpl<&IID_IHVImage, &IID_IHVObject> {
 public:
  BEGIN_COM_MAP(CHVServerImage)
    COM_INTERFACE_ENTRY(IHVImage)
    COM_INTERFACE_ENTRY2(IHVLockable, IHVImage)
    COM_INTERFACE_ENTRY2(IHVObject, IHVImage)
    COM_INTERFACE_ENTRY2(IDispatch, IHVImage)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVServerImage();
  ~CHVServerImage() override;

  // A new image of `page` (the page's values as they are now).
  static CComPtr<IDispatch> CreateForDispatch(CHVPage& page);

  // ---- object-base hooks ----
  bool IsIdentified() override;
  void CheckWritable() override;
  HttpUrlHvso GetObjectUrl() override;
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override;
  GUID GetInterfaceId() override { return IID_IHVImage; }

  // ---- IHVImage ----
  HRESULT get_ReadStream(IDispatch** pVal) override;
  HRESULT get_WriteStream(IDispatch** pVal) override;
  HRESULT get_Page(IDispatch** pVal) override;
  HRESULT get_Document(IDispatch** pVal) override;
  HRESULT get_IsEmpty(VARIANT_BOOL* pVal) override;
  HRESULT GetThumbnail(IDispatch** pVal) override;
  HRESULT get_Rotation(Rotation_Amount* pVal) override;
  HRESULT put_Rotation(Rotation_Amount newVal) override;
  HRESULT get_FileInfo(IDispatch** pVal) override;
  HRESULT get_Width(LONG* pVal) override;
  HRESULT get_Height(LONG* pVal) override;
  HRESULT get_XDotsPerInch(LONG* pVal) override;
  HRESULT get_YDotsPerInch(LONG* pVal) override;
  HRESULT get_BitsPerPixel(LONG* pVal) override;

  const CComBSTR& pageId() const { return pageId_; }
  ULONGLONG size() const { return size_; }
  IHVPage* page() const { return page_; }

 private:
  HRESULT Value(const char* name, LONG* pVal, LONG value);

  CComPtr<IHVPage> page_;
  ContentOwner owner_;
  CComBSTR pageId_;
  ULONG flags_ = 0;
  ULONGLONG size_ = 0;
  CComBSTR filePath_;
  LONG width_ = 0, height_ = 0, xdpi_ = 0, ydpi_ = 0, bpp_ = 0;
};

// What the two image streams share: the image they were made for, its
// page id, and the members Image, Document and ReadAnnotatedData.
class ImageStreamPart {
 protected:
  void TakeImage(IHVObjectImpl& stream, IHVHasEntryLock& lockMixin, CHVServerImage& image);
  HRESULT ImageOf(IHVObjectImpl& stream, bool identified, IDispatch** pVal);
  HRESULT DocumentOf(IDispatch** pVal, REFIID iid);

  CComPtr<IHVImage> image_;
  CComBSTR pageId_;
};

class CHVImageReadStream : public CComObjectRootEx<CComMultiThreadModel>,
                           public ReadStreamDispatch<IHVImageReadStream>,
                           public ImageStreamPart,
                           public ISupportErrorInfoImpl<&IID_IHVImageReadStream, &IID_IHVReadStream,
                                                        &IID_IHVObject> {
 public:
  BEGIN_COM_MAP(CHVImageReadStream)
    COM_INTERFACE_ENTRY(IHVImageReadStream)
    COM_INTERFACE_ENTRY(IHVReadStream)
    COM_INTERFACE_ENTRY2(IDispatch, IHVImageReadStream)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVImageReadStream();
  ~CHVImageReadStream() override;

  static CComPtr<IDispatch> CreateForDispatch(CHVServerImage& image);

  // ---- object-base hooks ----
  bool IsIdentified() override { return lockObject() != nullptr; }
  void CheckWritable() override {}
  GUID GetInterfaceId() override { return IID_IHVImageReadStream; }

  // ---- IHVImageReadStream (the stream members: ReadStreamDispatch) ----
  HRESULT get_Image(IDispatch** pVal) override { return ImageOf(*this, IsIdentified(), pVal); }
  HRESULT get_Document(IDispatch** pVal) override { return DocumentOf(pVal, IID_IHVImageReadStream); }
  HRESULT ReadAnnotatedData(VARIANT_BOOL Redactions, VARIANT_BOOL Annotations, VARIANT* pVal) override;

 protected:
  void StreamOpen() override;
  void StreamRead(uint8_t* buffer, DWORD& count) override { SessionStreamRead(buffer, count); }
  void StreamClose() override { SessionStreamClose(); }
};

class CHVImageWriteStream : public CComObjectRootEx<CComMultiThreadModel>,
                            public WriteStreamDispatch<IHVImageWriteStream>,
                            public ImageStreamPart,
                            public ISupportErrorInfoImpl<&IID_IHVImageWriteStream, &IID_IHVWriteStream,
                                                         &IID_IHVObject> {
 public:
  BEGIN_COM_MAP(CHVImageWriteStream)
    COM_INTERFACE_ENTRY(IHVImageWriteStream)
    COM_INTERFACE_ENTRY(IHVWriteStream)
    COM_INTERFACE_ENTRY2(IDispatch, IHVImageWriteStream)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVImageWriteStream();
  ~CHVImageWriteStream() override;

  static CComPtr<IDispatch> CreateForDispatch(CHVServerImage& image);

  // ---- object-base hooks ----
  bool IsIdentified() override { return lockObject() != nullptr; }
  void CheckWritable() override {}
  GUID GetInterfaceId() override { return IID_IHVImageWriteStream; }

  // ---- IHVImageWriteStream (the stream members: WriteStreamDispatch) ----
  HRESULT get_Image(IDispatch** pVal) override { return ImageOf(*this, IsIdentified(), pVal); }
  HRESULT get_Document(IDispatch** pVal) override { return DocumentOf(pVal, IID_IHVImageWriteStream); }
  HRESULT ReadAnnotatedData(VARIANT_BOOL, VARIANT_BOOL, VARIANT*) override { return E_NOTIMPL; }

 protected:
  void StreamOpen(LONGLONG size) override;
  void StreamWrite(const uint8_t* bytes, DWORD count) override;
  void StreamClose() override;

 private:
  LONGLONG declared_ = 0;
  std::array<uint8_t, 4> first_{};
  bool opened_ = false;  // StreamOpen ran since the last close
};

class CHVThumbnail : public CComObjectRootEx<CComMultiThreadModel>,
                     public LockableDispatch<IHVThumbnail, IHVHasEntryLock>,
                     public ISupportErrorInfoImpl<&IID_IHVThumbnail, &IID_IHVObject> {
 public:
  BEGIN_COM_MAP(CHVThumbnail)
    COM_INTERFACE_ENTRY(IHVThumbnail)
    COM_INTERFACE_ENTRY2(IHVLockable, IHVThumbnail)
    COM_INTERFACE_ENTRY2(IHVObject, IHVThumbnail)
    COM_INTERFACE_ENTRY2(IDispatch, IHVThumbnail)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVThumbnail();
  ~CHVThumbnail() override;

  // The thumbnail of `image`, fetched before it is returned.
  static CComPtr<IDispatch> CreateForDispatch(CHVServerImage& image);

  // ---- object-base hooks ----
  bool IsIdentified() override { return lockObject() != nullptr; }
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal&) override { throw static_cast<HRESULT>(E_NOTIMPL); }
  void CheckWritable() override {}
  GUID GetInterfaceId() override { return IID_IHVThumbnail; }

  // ---- IHVThumbnail ----
  HRESULT get_Document(IDispatch** pVal) override;
  HRESULT get_Image(IDispatch** pVal) override;
  HRESULT get_Data(VARIANT* pVal) override;
  HRESULT get_XSize(LONG* pVal) override;
  HRESULT get_YSize(LONG* pVal) override;
  HRESULT get_CompressionType(Thumbnail_Compression* pVal) override;

 private:
  void Retrieve(RequestContext& context);
  HRESULT Value(const char* name, LONG* pVal, const LONG& value);

  CComPtr<IHVImage> image_;
  CComBSTR pageId_;
  CComVariant data_;
  LONG xSize_ = 0, ySize_ = 0, compression_ = 0;
  bool retrieved_ = false;
};

}  // namespace repoclient::content
