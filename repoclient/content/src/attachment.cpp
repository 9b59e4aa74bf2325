/*
 * Implements the annotation that carries an attached file, together with the streams that download
 * and upload its bytes. The annotation hands out a stream through get_ReadStream or
 * get_WriteStream; Bind copies the session, ids and lock into it, and StreamOpen turns these into
 * a request on the URL from AttachmentUrl. When an upload finishes, StreamClose reports the
 * server's id and the new size back to the annotation. The next property save then has to treat
 * the annotation as changed, which the dataUploaded_ flag takes care of.
 */
#include "content/attachment.h"

#include "content/content_owner.h"
#include "content/elect_file_streams.h"
#include "entries/version_ids.h"
#include "protocol/header_records.h"
#include "protocol/hv_session.h"

namespace repoclient::content {

namespace ann = wireformat::ann;

namespace {

constexpr ULONG kHeaderAnnotationId = 200070;  // "X-HV-ID"

// An attachment is placed by a single point, its position, and checkPoints turns on the checking
// of that point.
KindAnnotation::Geometry AttachmentGeometry() {
  KindAnnotation::Geometry g;
  g.points = {&AnnotationRecord::position};
  g.checkPoints = true;
  return g;
}

// The length comes from SysStringLen, so embedded nulls survive. A null BSTR has length 0 and
// stores an empty string.
void StoreString(std::wstring& field, BSTR text) { field.assign(text != nullptr ? text : L"", SysStringLen(text)); }

}  // namespace

// Both streams address the data through this one function, so reads and writes agree on the
// target. For page id "7" and annotation 12 the query holds pgid=7, ann=12 and l=1. A null page id
// is sent as an empty pgid, and an annotation without an id as ann=0.
HttpUrlEntryPath AttachmentUrl(IHVLock* lock, BSTR pageId, LONG annotationId) {
  if (lock == nullptr) throw kHrNotIdentified;
  CComBSTR path;
  HRESULT hr = lock->get_Path(&path);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  HttpUrlEntryPath url(path.m_str ? path.m_str : L"");
  url.AddQueryParam(L"pgid", pageId != nullptr ? std::wstring_view(pageId, SysStringLen(pageId)) : L"");
  url.AddQueryParam(L"ann", std::to_wstring(annotationId));
  url.AddQueryParam(L"l", L"1");
  return url;
}

// ---- CHVAttachmentAnnotation ----

CHVAttachmentAnnotation::CHVAttachmentAnnotation()
    : KindAnnotation(wireformat::DefaultAnnotation(ann::kAttachment), AttachmentGeometry()) {
  TraceA("CHVAttachmentAnnotation::CHVAttachmentAnnotation");
}

MadeAnnotation CHVAttachmentAnnotation::Create(const AnnotationRecord& values) {
  CComObject<CHVAttachmentAnnotation>* object = nullptr;
  ThrowIfFailed(CComObject<CHVAttachmentAnnotation>::CreateInstance(&object));
  MadeAnnotation made;
  // Taking the dispatch reference before Init means that an exception in Init still releases the
  // object.
  made.object = object->GetSelfDispatch();
  object->Init(values);
  made.impl = object;
  return made;
}

HRESULT CHVAttachmentAnnotation::put_MimeType(BSTR v) {
  return Set("CHVAttachmentAnnotation::put_MimeType", [&] { StoreString(v_.mimeType, v); });
}

HRESULT CHVAttachmentAnnotation::put_Filename(BSTR v) {
  return Set("CHVAttachmentAnnotation::put_Filename", [&] { StoreString(v_.filename, v); });
}

HRESULT CHVAttachmentAnnotation::put_Icon(VARIANT v) {
  return Set("CHVAttachmentAnnotation::put_Icon", [&] { v_.bitmap = BytesOf(v); });
}

void CHVAttachmentAnnotation::AppendAnnotationProperties() {
  // Uploading sends the bytes but not the other properties, so the annotation is marked dirty
  // here, before the base class appends its properties.
  if (dataUploaded_) SetDirty();
  KindAnnotation::AppendAnnotationProperties();
}

// Called by the write stream once the server has named the annotation. The id has to be stored so
// that later requests address the stored annotation and not ann=0.
void CHVAttachmentAnnotation::Uploaded(LONG id) {
  SetId(id);
  dataUploaded_ = true;
}

HRESULT CHVAttachmentAnnotation::get_ReadStream(IDispatch** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return Kind("CHVAttachmentAnnotation::get_ReadStream", [&]() -> HRESULT {
    // Only an annotation that already has an id is refused for having no data. With id 0 and size
    // 0 a stream is still handed out.
    if (id() != 0 && v_.size == 0) throw kHrNoAttachmentData;
    *pVal = CHVAttachmentReadStream::CreateForDispatch(*this).Detach();
    return S_OK;
  });
}

HRESULT CHVAttachmentAnnotation::get_WriteStream(IDispatch** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return Kind("CHVAttachmentAnnotation::get_WriteStream", [&]() -> HRESULT {
    // Protection is checked before the stream exists, so a protected annotation is refused here
    // and not halfway through an upload.
    CheckAnnotationProtection();
    *pVal = CHVAttachmentWriteStream::CreateForDispatch(*this).Detach();
    return S_OK;
  });
}

// ---- the streams ----

// The stream's binding to its annotation: the session, the annotation,
// its id and page id, and the page's lock.
template <class Stream>
void Bind(Stream& stream, CHVAttachmentAnnotation& annotation) {
  stream.SetSession(annotation.session());
  // The stream keeps an interface pointer to the annotation, but the ids are copies taken now. A
  // later change of the annotation's id does not reach a stream that is already bound.
  stream.annotation_ = CComQIPtr<IHVAttachmentAnnotation>(annotation.GetSelfDispatch());
  stream.annotationId_ = annotation.id();
  BSTR page = annotation.pageId();
  if (page != nullptr) {
    stream.pageId_.Attach(SysAllocStringLen(page, SysStringLen(page)));
    if (!stream.pageId_) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  }
  stream.put_HVSOLock(annotation.pageLock());
}


namespace {

HRESULT NoPage(IDispatch** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

}  // namespace

CHVAttachmentReadStream::CHVAttachmentReadStream() { TraceA("CHVAttachmentReadStream::CHVAttachmentReadStream"); }

CHVAttachmentReadStream::~CHVAttachmentReadStream() {
  TraceA("CHVAttachmentReadStream::~CHVAttachmentReadStream");
  // A stream dropped while still open is closed here. The qualified name calls the base
  // implementation directly, without virtual dispatch during destruction.
  if (isOpen()) IHVReadStreamImpl::Close();
}

CComPtr<IDispatch> CHVAttachmentReadStream::CreateForDispatch(CHVAttachmentAnnotation& annotation) {
  CComPtr<IDispatch> dispatch;
  CComObject<CHVAttachmentReadStream>* object = nullptr;
  ThrowIfFailed(CComObject<CHVAttachmentReadStream>::CreateInstance(&object));
  dispatch = static_cast<IHVAttachmentReadStream*>(object);
  Bind(*object, annotation);
  // The length is the annotation's size at this moment; a later upload does not update a read
  // stream that already exists.
  object->dataLength_ = static_cast<LONGLONG>(annotation.size());
  return dispatch;
}

void CHVAttachmentReadStream::StreamOpen() {
  TraceA("CHVAttachmentReadStream::StreamOpen");
  PropVal::List headers;
  SessionStreamOpen(AttachmentUrl(lockObject(), pageId_, annotationId_), headers);
}

HRESULT CHVAttachmentReadStream::get_Page(IDispatch** pVal) { return NoPage(pVal); }

HRESULT CHVAttachmentReadStream::get_AttachmentAnnotation(IDispatch** pVal) {
  TraceA("CHVAttachmentReadStream::get_AttachmentAnnotation");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVAttachmentReadStream, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    return getParent(pVal, annotation_);
  });
}

CHVAttachmentWriteStream::CHVAttachmentWriteStream() { TraceA("CHVAttachmentWriteStream::CHVAttachmentWriteStream"); }

CHVAttachmentWriteStream::~CHVAttachmentWriteStream() {
  TraceA("CHVAttachmentWriteStream::~CHVAttachmentWriteStream");
  if (isOpen()) IHVWriteStreamImpl::Close();
}

CComPtr<IDispatch> CHVAttachmentWriteStream::CreateForDispatch(CHVAttachmentAnnotation& annotation) {
  CComPtr<IDispatch> dispatch;
  CComObject<CHVAttachmentWriteStream>* object = nullptr;
  ThrowIfFailed(CComObject<CHVAttachmentWriteStream>::CreateInstance(&object));
  dispatch = static_cast<IHVAttachmentWriteStream*>(object);
  Bind(*object, annotation);
  // StreamClose needs the implementation object, since it calls Uploaded and SetSize on it;
  // annotation_ serves the property getters used in StreamOpen.
  object->maker_ = &annotation;
  return dispatch;
}

void CHVAttachmentWriteStream::StreamOpen(LONGLONG size) {
  TraceA("CHVAttachmentWriteStream::StreamOpen");
  HttpUrlEntryPath url = AttachmentUrl(lockObject(), pageId_, annotationId_);
  PropVal::List headers;
  AddLockTokenHeader(lockObject(), headers);
  CComBSTR mime, name;
  HRESULT hr = annotation_->get_MimeType(&mime);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  hr = annotation_->get_Filename(&name);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  // The extension comes from the file name, or from the imported path.
  const std::wstring named = name.Length() > 0 ? std::wstring(name.m_str, name.Length()) : importPath();
  std::wstring type = CHVElectFileWriteStream::ContentTypeFor(
      mime.m_str ? std::wstring(mime.m_str, mime.Length()) : L"", L"", named);
  // The type may be the caller's own text: a line break in it would end
  // the header line and begin another.
  CComBSTR typeText(type.c_str());
  CheckHeaderText(typeText);
  headers.emplace_back(kHeaderContentType, typeText);
  SessionStreamOpen(L"PUT", url, headers, size);
  // Remembered only after the open has succeeded; StreamClose uses it as the annotation's new
  // size.
  declared_ = size;
}

void CHVAttachmentWriteStream::StreamClose() {
  TraceA("CHVAttachmentWriteStream::StreamClose");
  PropVal::List replyHeaders;
  // Only a finished upload changes the annotation's size.
  if (!SessionStreamClose(&replyHeaders)) return;
  auto id = FindPropVal(replyHeaders, kHeaderAnnotationId);
  // The id is taken only if it is a positive 32-bit integer. A new annotation with id 0 and a
  // reply of 57 becomes 57 in both stream and annotation. Without a usable header the old id
  // stays, Uploaded is not called, and only the size below changes.
  if (id != replyHeaders.end() && id->value.vt == VT_I4 && id->value.lVal > 0) {
    annotationId_ = id->value.lVal;
    if (maker_ != nullptr) maker_->Uploaded(annotationId_);
  }
  if (maker_ != nullptr) maker_->SetSize(static_cast<uint64_t>(declared_));
}

HRESULT CHVAttachmentWriteStream::get_Page(IDispatch** pVal) { return NoPage(pVal); }

HRESULT CHVAttachmentWriteStream::get_AttachmentAnnotation(IDispatch** pVal) {
  TraceA("CHVAttachmentWriteStream::get_AttachmentAnnotation");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVAttachmentWriteStream, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    return getParent(pVal, annotation_);
  });
}

}  // namespace repoclient::content
