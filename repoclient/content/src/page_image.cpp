/*
 * Reads, replaces and rotates the image of a document page over HTTP, and fetches its thumbnail,
 * through COM objects. An image object is a snapshot copied from its page; it hands its
 * connection, page id and lock on to the streams and the thumbnail made from it. These keep a
 * counted reference to the image, and the image keeps one to the page, so parents outlive their
 * children. Bulk data goes to URLs built from the lock's path, while a changed rotation is sent as
 * a property update. Failures are thrown as HRESULTs inside GuardComMethod, so a lock has to be in
 * place before data is requested.
 */
#include "content/page_image.h"

#include <cstring>

#include "content/content_ids.h"
#include "content/elect_file.h"
#include "content/page.h"
#include "wire/com_errors.h"
#include "wire/lazy_spool_buf.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "wire/trace.h"

namespace repoclient::content {

// ---- rotation in the flags ----

namespace {

constexpr ULONG kRotationHigh = 2;  // the bit of value 2
constexpr ULONG kRotationLow = 1;   // the bit of value 1

// The two bits a rotation sets: {high, low}.
bool RotationBits(Rotation_Amount rotation, bool& high, bool& low) {
  // The pairs do not count upwards with the angle: 90 degrees is 3, 180 is 1 and 270 is 2.
  // RotationOf holds the reverse of this table, so a change here needs the same change there.
  switch (rotation) {
    case DEGREES_0: high = false, low = false; return true;
    case DEGREES_90: high = true, low = true; return true;
    case DEGREES_180: high = false, low = true; return true;
    case DEGREES_270: high = true, low = false; return true;
    default: return false;
  }
}

}  // namespace

// Replaces only the two rotation bits and keeps the rest. With flags 0x14 and DEGREES_270 the mask
// leaves 0x14 and the high bit makes 0x16. A rotation that RotationBits does not know leaves both
// bits clear, which reads back as DEGREES_0.
ULONG FlagsWithRotation(ULONG flags, Rotation_Amount rotation) {
  bool high = false, low = false;
  RotationBits(rotation, high, low);
  flags &= ~(kRotationHigh | kRotationLow);
  return flags | (high ? kRotationHigh : 0) | (low ? kRotationLow : 0);
}

// Every combination of the two bits has a rotation, so no flags value can fail here. For 0x16 the
// high bit is set and the low one clear, which gives DEGREES_270.
Rotation_Amount RotationOf(ULONG flags) {
  bool high = (flags & kRotationHigh) != 0, low = (flags & kRotationLow) != 0;
  if (high) return low ? DEGREES_90 : DEGREES_270;
  return low ? DEGREES_180 : DEGREES_0;
}

// The address comes from the lock's path, so without a lock there is nothing to build from and the
// call throws. Callers rely on that and use the lock afterwards without a test of their own. A
// null path or page id goes in as empty text.
HttpUrlHvso PagePartUrl(IHVLock* lock, const CComBSTR& pageId, const wchar_t* part) {
  if (lock == nullptr) throw kHrNotIdentified;
  CComBSTR path;
  HRESULT hr = lock->get_Path(&path);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  HttpUrlHvso url = HttpUrlEntryPath(path.m_str ? path.m_str : L"");
  url.AddQueryParam(L"pgid", pageId.m_str ? pageId.m_str : L"");
  url.AddQueryParam(L"ppart", part);
  return url;
}

namespace {

// A null source leaves the target null. The target is freed first, so the two must be different
// strings. Copying by length keeps any null characters inside the text, and a null result then can
// only mean that memory ran out.
void CopyText(const CComBSTR& from, CComBSTR& to) {
  to.Empty();
  if (!from) return;
  to.Attach(SysAllocStringLen(from, from.Length()));
  if (!to) throw static_cast<HRESULT>(E_OUTOFMEMORY);
}

}  // namespace

// ---- CHVServerImage ----

CHVServerImage::CHVServerImage() { TraceA("CHVServerImage::CHVServerImage"); }
CHVServerImage::~CHVServerImage() { TraceA("CHVServerImage::~CHVServerImage"); }

CComPtr<IDispatch> CHVServerImage::CreateForDispatch(CHVPage& page) {
  TraceA("CHVServerImage::CreateForDispatch");
  CComObject<CHVServerImage>* object = nullptr;
  ThrowIfFailed(CComObject<CHVServerImage>::CreateInstance(&object));
  // CreateInstance returns an object with a reference count of zero. This pointer takes the first
  // reference before any later step can throw, so a failure on the way releases the half-filled
  // object.
  CComPtr<IDispatch> dispatch(static_cast<IHVImage*>(object));
  object->InheritConnection(page);
  HRESULT hr = page.get_PageID(&object->pageId_);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  const PagePart& part = page.imagePart();
  object->flags_ = page.flags();
  object->size_ = part.size;
  CopyText(part.filePath, object->filePath_);
  object->width_ = part.width;
  object->height_ = part.height;
  object->xdpi_ = part.xdpi;
  object->ydpi_ = part.ydpi;
  object->bpp_ = part.bpp;
  // The flags were just copied from the page, so they are marked as loaded for the
  // EnsurePropertyLoaded call in get_Rotation.
  object->MarkPropertyLoaded(kIdFlags);
  CComPtr<IDispatch> owner;
  hr = page.get_Document(&owner);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  object->owner_.Set(owner);
  CComPtr<IHVLock> lock;
  // A page without a lock does not stop the creation. The image then counts as identified only if
  // its owner is a version, and otherwise its guarded getters answer kHrNotIdentified.
  if (SUCCEEDED(page.get_HVSOLock(&lock))) object->put_HVSOLock(lock);
  object->page_ = CComQIPtr<IHVPage>(page.GetSelfDispatch());
  return dispatch;
}

bool CHVServerImage::IsIdentified() { return owner_.isVersion() || lockObject() != nullptr; }

void CHVServerImage::CheckWritable() {
  if (owner_.isVersion()) throw kHrActionNotPermitted;
}

// Names the page inside the owner's URL, without the ppart parameter that PagePartUrl adds,
// because property updates address the page and not one of its data parts.
HttpUrlHvso CHVServerImage::GetObjectUrl() {
  HttpUrlHvso url = owner_.Url();
  url.AddQueryParam(L"pgid", pageId_.m_str ? pageId_.m_str : L"");
  return url;
}

void CHVServerImage::SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List&,
                                            std::shared_ptr<PropVal>&) {
  // With both lists null or empty there is nothing to change, so no request goes out.
  if ((!first || first->empty()) && (!second || second->empty())) return;
  HttpUrlHvso url = GetObjectUrl();
  PropVal::List headers;
  AddLockTokenHeader(lockObject(), headers);
  RequestContext context;
  // The tree is used in both directions: it carries the update body into SendRequest and is
  // examined afterwards as the reply. A PROPPATCH can succeed as a request while single properties
  // are refused, so the multistatus content has to be checked as well.
  context.tree = PropertyUpdateBody(first, second);
  GetSession(false)->SendRequest(L"PROPPATCH", url, headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
}

HRESULT CHVServerImage::get_ReadStream(IDispatch** pVal) {
  TraceA("CHVServerImage::get_ReadStream");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVImage, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    // The size is the one copied from the page when this object was made, so an empty image is
    // refused without asking the server.
    if (size_ == 0) throw kHrNoImageData;
    *pVal = CHVImageReadStream::CreateForDispatch(*this).Detach();
    return S_OK;
  });
}

HRESULT CHVServerImage::get_WriteStream(IDispatch** pVal) {
  TraceA("CHVServerImage::get_WriteStream");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVImage, [&]() -> HRESULT {
    // Only a version is turned away here. A size of zero is no obstacle, since writing is how an
    // empty page gets its image.
    CheckWritable();
    *pVal = CHVImageWriteStream::CreateForDispatch(*this).Detach();
    return S_OK;
  });
}

HRESULT CHVServerImage::get_Page(IDispatch** pVal) {
  TraceA("CHVServerImage::get_Page");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVImage, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    return getParent(pVal, page_);
  });
}

HRESULT CHVServerImage::get_Document(IDispatch** pVal) {
  TraceA("CHVServerImage::get_Document");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  // The throw sits inside GuardComMethod so that it leaves as an HRESULT and not as a C++
  // exception crossing the COM boundary. The call on the page below is a COM method itself and
  // reports its own result.
  if (!page_) return GuardComMethod(IID_IHVImage, []() -> HRESULT { throw kHrNotIdentified; });
  return page_->get_Document(pVal);
}

HRESULT CHVServerImage::get_IsEmpty(VARIANT_BOOL* pVal) {
  TraceA("CHVServerImage::get_IsEmpty");
  if (pVal == nullptr) return E_POINTER;
  *pVal = size_ == 0 ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CHVServerImage::GetThumbnail(IDispatch** pVal) {
  TraceA("CHVServerImage::GetThumbnail");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVImage, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    *pVal = CHVThumbnail::CreateForDispatch(*this).Detach();
    return S_OK;
  });
}

HRESULT CHVServerImage::get_Rotation(Rotation_Amount* pVal) {
  TraceA("CHVServerImage::get_Rotation");
  if (pVal == nullptr) return E_POINTER;
  *pVal = DEGREES_0;
  return GuardComMethod(IID_IHVImage, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    EnsurePropertyLoaded(kIdFlags);
    *pVal = RotationOf(flags_);
    return S_OK;
  });
}

HRESULT CHVServerImage::put_Rotation(Rotation_Amount newVal) {
  TraceA("CHVServerImage::put_Rotation");
  return GuardComMethod(IID_IHVImage, [&]() -> HRESULT {
    bool high = false, low = false;
    // The value comes from a COM caller and may be any integer, so it is checked before either
    // flag bit is touched.
    if (!RotationBits(newVal, high, low)) throw static_cast<HRESULT>(E_INVALIDARG);
    if (!IsIdentified()) throw kHrNotIdentified;
    // The rotation is set as two separate flag changes. DEGREES_270, for example, sets the bit of
    // value 2 and clears the bit of value 1, whatever they were before.
    ThrowIfFailed(SetFlagProperty(&flags_, kIdFlags, kRotationHigh, high ? VARIANT_TRUE : VARIANT_FALSE));
    ThrowIfFailed(SetFlagProperty(&flags_, kIdFlags, kRotationLow, low ? VARIANT_TRUE : VARIANT_FALSE));
    PendingChange pending;
    if (!GetPendingChange(kIdFlags, pending)) return S_OK;
    PropVal mask(kIdMask, kKindI4);
    mask.value.vt = VT_I4;
    // 3 is kRotationHigh | kRotationLow. The mask covers both bits even when only one of them
    // changed, because the pair has a meaning only as a whole. It is recorded only while a flags
    // change is pending.
    mask.value.lVal = 3;
    return RecordPropValChange(kIdMask, mask);
  });
}

HRESULT CHVServerImage::get_FileInfo(IDispatch** pVal) {
  TraceA("CHVServerImage::get_FileInfo");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVImage, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    *pVal = CHVFileInfo::CreateForDispatch(*this, CHVFileInfo::kPageImage, static_cast<LONGLONG>(size_), filePath_)
                .Detach();
    return S_OK;
  });
}

// Needs no load and no identification check, because the dimensions were copied when the image was
// made. This is why the value can be passed by copy, unlike in CHVThumbnail::Value.
HRESULT CHVServerImage::Value(const char* name, LONG* pVal, LONG value) {
  TraceA("CHVServerImage::%s", name);
  if (pVal == nullptr) return E_POINTER;
  *pVal = value;
  return S_OK;
}

HRESULT CHVServerImage::get_Width(LONG* pVal) { return Value("get_Width", pVal, width_); }
HRESULT CHVServerImage::get_Height(LONG* pVal) { return Value("get_Height", pVal, height_); }
HRESULT CHVServerImage::get_XDotsPerInch(LONG* pVal) { return Value("get_XDotsPerInch", pVal, xdpi_); }
HRESULT CHVServerImage::get_YDotsPerInch(LONG* pVal) { return Value("get_YDotsPerInch", pVal, ydpi_); }
HRESULT CHVServerImage::get_BitsPerPixel(LONG* pVal) { return Value("get_BitsPerPixel", pVal, bpp_); }

// ---- the image streams ----

void ImageStreamPart::TakeImage(IHVObjectImpl& stream, IHVHasEntryLock& lockMixin, CHVServerImage& image) {
  // Callers pass the same object as both stream and lockMixin, once for each base class. The lock
  // is optional at this point; a stream left without one fails in PagePartUrl when it needs its
  // URL.
  stream.InheritConnection(image);
  image_ = CComQIPtr<IHVImage>(image.GetSelfDispatch());
  CopyText(image.pageId(), pageId_);
  CComPtr<IHVLock> lock;
  if (SUCCEEDED(image.get_HVSOLock(&lock))) lockMixin.put_HVSOLock(lock);
}

HRESULT ImageStreamPart::ImageOf(IHVObjectImpl& stream, bool identified, IDispatch** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(stream.GetInterfaceId(), [&]() -> HRESULT {
    if (!identified) throw kHrNotIdentified;
    return stream.getParent(pVal, image_);
  });
}

// Climbs from image to page to document through the public interfaces. Each failing step throws
// the HRESULT it got, so the caller learns which step refused rather than receiving a null
// document with success.
HRESULT ImageStreamPart::DocumentOf(IDispatch** pVal, REFIID iid) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(iid, [&]() -> HRESULT {
    if (!image_) throw kHrNotIdentified;
    CComPtr<IDispatch> page;
    HRESULT hr = image_->get_Page(&page);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    CComQIPtr<IHVPage> asPage(page);
    if (!asPage) throw static_cast<HRESULT>(E_NOINTERFACE);
    hr = asPage->get_Document(pVal);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    return S_OK;
  });
}

CHVImageReadStream::CHVImageReadStream() { TraceA("CHVImageReadStream::CHVImageReadStream"); }

CHVImageReadStream::~CHVImageReadStream() {
  TraceA("CHVImageReadStream::~CHVImageReadStream");
  // Ends a transfer that the caller dropped without closing. The qualified name fixes which Close
  // runs, so the call does not depend on virtual dispatch during destruction.
  if (isOpen()) IHVReadStreamImpl::Close();
}

CComPtr<IDispatch> CHVImageReadStream::CreateForDispatch(CHVServerImage& image) {
  TraceA("CHVImageReadStream::CreateForDispatch");
  CComObject<CHVImageReadStream>* object = nullptr;
  ThrowIfFailed(CComObject<CHVImageReadStream>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch(static_cast<IHVImageReadStream*>(object));
  object->TakeImage(*object, *object, image);
  // The length known to the stream is the image size from the snapshot, set before the stream is
  // opened.
  object->dataLength_ = static_cast<LONGLONG>(image.size());
  return dispatch;
}

void CHVImageReadStream::StreamOpen() {
  TraceA("CHVImageReadStream::StreamOpen");
  HttpUrlHvso url = PagePartUrl(lockObject(), pageId_, L"img");
  PropVal::List headers;
  AddLockTokenHeader(lockObject(), headers);
  SessionStreamOpen(url, headers);
}

// Annotated image data is not produced: the member says so rather than
// answer success with nothing in the result.
HRESULT CHVImageReadStream::ReadAnnotatedData(VARIANT_BOOL, VARIANT_BOOL, VARIANT* pVal) {
  TraceA("CHVImageReadStream::ReadAnnotatedData");
  if (pVal == nullptr) return E_POINTER;
  return E_NOTIMPL;
}

CHVImageWriteStream::CHVImageWriteStream() { TraceA("CHVImageWriteStream::CHVImageWriteStream"); }

CHVImageWriteStream::~CHVImageWriteStream() {
  TraceA("CHVImageWriteStream::~CHVImageWriteStream");
  if (isOpen()) IHVWriteStreamImpl::Close();
}

CComPtr<IDispatch> CHVImageWriteStream::CreateForDispatch(CHVServerImage& image) {
  TraceA("CHVImageWriteStream::CreateForDispatch");
  CComObject<CHVImageWriteStream>* object = nullptr;
  ThrowIfFailed(CComObject<CHVImageWriteStream>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch(static_cast<IHVImageWriteStream*>(object));
  object->TakeImage(*object, *object, image);
  return dispatch;
}

// Only notes the declared size; no request is made yet. The PUT starts in StreamWrite once four
// bytes are there, so an image declared smaller than that could never be sent and is refused at
// once.
void CHVImageWriteStream::StreamOpen(LONGLONG size) {
  TraceA("CHVImageWriteStream::StreamOpen");
  if (size < 4) throw kHrImageTooSmall;
  written_ = 0;
  declared_ = size;
  opened_ = true;
}

// Holds back the first four bytes and opens the PUT when they are complete. Writes of 3 and then 5
// bytes run like this: the first is buffered and written_ becomes 3; the second gives head = 1,
// completes first_, opens the request, sends the 4 buffered bytes and then the remaining 4.
void CHVImageWriteStream::StreamWrite(const uint8_t* bytes, DWORD count) {
  TraceA("CHVImageWriteStream::StreamWrite");
  const LONGLONG before = written_;
  try {
    // The sum is computed in 64 bits, so a large count cannot wrap round. The test also keeps the
    // copy within the four bytes of first_.
    if (before + count < 4) {
      std::memcpy(first_.data() + before, bytes, count);
      written_ = before + count;
      return;
    }
    if (before >= 4) {
      SessionStreamWrite(bytes, count);
      return;
    }
    const DWORD head = static_cast<DWORD>(4 - before);
    std::memcpy(first_.data() + before, bytes, head);
    HttpUrlHvso url = PagePartUrl(lockObject(), pageId_, L"img");
    PropVal::List headers;
    AddLockTokenHeader(lockObject(), headers);
    SessionStreamOpen(L"PUT", url, headers, declared_);
    // The bytes held back were already counted in written_. The count restarts at 0 before they
    // pass through SessionStreamWrite, so that they are not counted twice.
    written_ = 0;
    SessionStreamWrite(first_.data(), 4);
    // A write that ends with the fourth byte leaves nothing more to send
    // now; an empty write would only be refused when the image is 4 bytes.
    if (count > head) SessionStreamWrite(bytes + head, count - head);
  } catch (...) {
    // A failed write must not move the position, so the count returns to its value on entry before
    // the error goes on to the caller.
    written_ = before;
    throw;
  }
}

void CHVImageWriteStream::StreamClose() {
  TraceA("CHVImageWriteStream::StreamClose");
  // A false result with opened_ set means the stream was opened but its transfer never began. With
  // opened_ clear there was nothing to close, and the call ends quietly.
  if (SessionStreamClose()) {
    opened_ = false;
    return;
  }
  // Fewer than 4 bytes came: nothing was sent, and the image is not
  // stored; the caller hears so rather than a success.
  if (opened_) throw kHrImageTooSmall;
}

// ---- CHVThumbnail ----

CHVThumbnail::CHVThumbnail() { TraceA("CHVThumbnail::CHVThumbnail"); }
CHVThumbnail::~CHVThumbnail() { TraceA("CHVThumbnail::~CHVThumbnail"); }

CComPtr<IDispatch> CHVThumbnail::CreateForDispatch(CHVServerImage& image) {
  TraceA("CHVThumbnail::CreateForDispatch");
  CComObject<CHVThumbnail>* object = nullptr;
  ThrowIfFailed(CComObject<CHVThumbnail>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch(static_cast<IHVThumbnail*>(object));
  object->InheritConnection(image);
  object->image_ = CComQIPtr<IHVImage>(image.GetSelfDispatch());
  CopyText(image.pageId(), object->pageId_);
  CComPtr<IHVLock> lock;
  if (SUCCEEDED(image.get_HVSOLock(&lock))) object->put_HVSOLock(lock);
  // The read comes last because Retrieve needs the connection, page id and lock set above. Reading
  // right away makes a missing thumbnail fail here instead of at the first property call.
  HRESULT hr = object->Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

void CHVThumbnail::GetPropertiesFromServer(PropVal::List&, RequestContext& context) {
  TraceA("CHVThumbnail::GetPropertiesFromServer");
  // The thumbnail arrives as raw bytes and Retrieve stores the fields itself, so the context is
  // emptied afterwards and passes no reply on to be parsed as properties.
  Retrieve(context);
  context.Reset();
}

namespace {

// The reply head: 11 bytes not read, x size, y size, compression.
constexpr size_t kThumbHead = 16;
// A thumbnail is a few kilobytes; a reply beyond this is no thumbnail.
constexpr uint64_t kMostThumbnailBytes = 16u << 20;

}  // namespace

// Fetches the page part and splits it into a 16-byte head (11 skipped, 2 for x, 2 for y, 1 for
// compression) and the picture bytes. Old values are cleared first, so a failed request does not
// leave the previous thumbnail in place.
void CHVThumbnail::Retrieve(RequestContext& context) {
  data_.Clear();
  xSize_ = ySize_ = compression_ = 0;
  HttpUrlHvso url = PagePartUrl(lockObject(), pageId_, L"hvt");
  PropVal::List headers;
  CComBSTR token;
  HRESULT hr = lockObject()->get_Token(&token);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  // A token T is sent as (T), the list form of the WebDAV If header. An empty token sends no
  // header.
  if (token.Length() > 0) headers.emplace_back(kHeaderIf, CComBSTR((L"(" + std::wstring(token.m_str) + L")").c_str()));
  GetSession(false)->SendRequest(L"GET", url, headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
  LazySpoolBuf* body = context.stream.get();
  uint64_t length = body != nullptr ? body->ContentSize() : 0;
  // A reply of 16 bytes or fewer has no picture behind the head; 17 is the smallest accepted.
  if (length <= kThumbHead) throw kHrPortionMissing;
  // The limit is 16777216 bytes. It has to be tested before the allocation, and it also ensures
  // that the narrowing of the length to ULONG below loses nothing.
  if (length > kMostThumbnailBytes) throw kHrBadResponse;
  // The buffer may still be in its writing state after taking in the reply, so it is switched to
  // reading and then set back to the first byte.
  if (!body->IsReading()) body->ReopenForReading();
  body->pubseekpos(0);
  uint8_t head[kThumbHead];
  if (body->sgetn(reinterpret_cast<char*>(head), kThumbHead) != static_cast<std::streamsize>(kThumbHead))
    throw kHrBadResponse;
  // Sizes are stored low byte first: 0x2C followed by 0x01 gives 44 + 256 = 300.
  xSize_ = head[11] | (head[12] << 8);
  ySize_ = head[13] | (head[14] << 8);
  compression_ = head[15];
  const ULONG count = static_cast<ULONG>(length - kThumbHead);
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, count);
  if (array == nullptr) throw static_cast<HRESULT>(E_FAIL);
  // The variant owns the array from here on, so the throws below free it.
  CComVariant data;
  data.vt = VT_ARRAY | VT_UI1;
  data.parray = array;
  void* at = nullptr;
  ThrowIfFailed(SafeArrayAccessData(array, &at));
  std::streamsize got = body->sgetn(static_cast<char*>(at), count);
  // The array is unlocked before the length is judged, because a locked SAFEARRAY cannot be
  // destroyed and the throw on a short read would otherwise leak it.
  SafeArrayUnaccessData(array);
  if (got != static_cast<std::streamsize>(count)) throw kHrBadResponse;
  // Attach moves the array into data_ and leaves the local variant empty, so it is freed once
  // only.
  data_.Attach(&data);
  retrieved_ = true;
}

HRESULT CHVThumbnail::get_Document(IDispatch** pVal) {
  TraceA("CHVThumbnail::get_Document");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  if (!image_) return GuardComMethod(IID_IHVThumbnail, []() -> HRESULT { throw kHrNotIdentified; });
  return image_->get_Document(pVal);
}

HRESULT CHVThumbnail::get_Image(IDispatch** pVal) {
  TraceA("CHVThumbnail::get_Image");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVThumbnail, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    return getParent(pVal, image_);
  });
}

HRESULT CHVThumbnail::get_Data(VARIANT* pVal) {
  TraceA("CHVThumbnail::get_Data");
  if (pVal == nullptr) return E_POINTER;
  // The caller's variant may hold arbitrary bytes, so it is initialised and not cleared.
  // VariantCopy then duplicates the array, and the caller owns that copy.
  VariantInit(pVal);
  return GuardComMethod(IID_IHVThumbnail, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    ThrowIfFailed(VariantCopy(pVal, &data_));
    return S_OK;
  });
}

// The value is taken by reference because Read may fill the field during this call. A copy made by
// the caller beforehand would return the number from before the load.
HRESULT CHVThumbnail::Value(const char* name, LONG* pVal, const LONG& value) {
  TraceA("CHVThumbnail::%s", name);
  if (pVal == nullptr) return E_POINTER;
  *pVal = 0;
  return GuardComMethod(IID_IHVThumbnail, [&]() -> HRESULT {
    if (!retrieved_) {
      HRESULT hr = Read(0);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    }
    *pVal = value;
    return S_OK;
  });
}

HRESULT CHVThumbnail::get_XSize(LONG* pVal) { return Value("get_XSize", pVal, xSize_); }
HRESULT CHVThumbnail::get_YSize(LONG* pVal) { return Value("get_YSize", pVal, ySize_); }
HRESULT CHVThumbnail::get_CompressionType(Thumbnail_Compression* pVal) {
  if (pVal == nullptr) return E_POINTER;
  // Goes through a local LONG because the output is an enum. On failure it stays 0, and that is
  // what the caller receives along with the error.
  LONG value = 0;
  HRESULT hr = Value("get_CompressionType", &value, compression_);
  *pVal = static_cast<Thumbnail_Compression>(value);
  return hr;
}

}  // namespace repoclient::content
