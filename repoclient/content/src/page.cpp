/*
 * Represents one page of a document or version: its number, id, flags, part sizes and the objects
 * for its image, text and word locations. Create builds the page from an element of the pages
 * collection; a later load asks the server through GetPropertiesFromServer, and ReadProperty
 * stores each value or passes annotations to ReadAnnotations. The content, number, size and id
 * getters answer only for an identified page, one that belongs to a version or whose lock is held.
 */
#include "content/page.h"

#include "content/content_ids.h"
#include "content/elect_file.h"
#include "content/page_image.h"
#include "content/page_text.h"
#include "content/word_locations.h"
#include "entries/version_ids.h"
#include "wire/com_errors.h"
#include "wire/multistatus.h"
#include "protocol/session_process.h"
#include "wire/trace.h"

namespace repoclient::content {

// A property wins over a child of the same id. The result points into the element, so it is valid
// no longer than the element itself; null means neither was found.
const PropVal* FindValue(const PropVal& element, ULONG id) {
  size_t at = 0;
  if (element.FindProperty(id, &at)) return &(*element.properties)[at];
  if (element.FindChild(id, &at)) return &(*element.children)[at];
  return nullptr;
}

namespace {

const PropVal& Required(const PropVal& element, ULONG id) {
  const PropVal* v = FindValue(element, id);
  if (v == nullptr) throw kHrBadResponse;
  return *v;
}

// The field is emptied first, so a value that is not text clears an old one.
void TextOf(const PropVal& v, CComBSTR& field) {
  field.Empty();
  if (v.value.vt == VT_BSTR && v.value.bstrVal != nullptr)
    field.Attach(SysAllocStringLen(v.value.bstrVal, SysStringLen(v.value.bstrVal)));
}

// A part record: reset by an element without values, else its values,
// each required, stored as they are read.
void ReadPart(const PropVal& element, PagePart& part, bool image) {
  if (element.GetPropertyCount() == 0 && element.GetChildCount() == 0) {
    part.Reset();
    return;
  }
  part.size = static_cast<ULONGLONG>(Integer64Of(Required(element, kIdSize)));
  TextOf(Required(element, kIdEtag), part.etag);
  TextOf(Required(element, kIdFilePath), part.filePath);
  // Thumbnail, location and text parts stop here; the pixel values are required of the image part
  // alone.
  if (!image) return;
  part.width = IntegerOf(Required(element, kIdWidth));
  part.height = IntegerOf(Required(element, kIdHeight));
  part.xdpi = IntegerOf(Required(element, kIdXdpi));
  part.ydpi = IntegerOf(Required(element, kIdYdpi));
  part.bpp = IntegerOf(Required(element, kIdBpp));
}

}  // namespace

CHVPage::CHVPage() { TraceA("CHVPage::CHVPage"); }
CHVPage::~CHVPage() { TraceA("CHVPage::~CHVPage"); }

CComPtr<CComObject<CHVPage>> CHVPage::Create(IHVObjectImpl& collectionImpl, IHVDocumentPages* collection,
                                             const PropVal& element) {
  CComObject<CHVPage>* object = nullptr;
  ThrowIfFailed(CComObject<CHVPage>::CreateInstance(&object));
  // Takes the first reference at once, so a throw further down frees the page.
  CComPtr<CComObject<CHVPage>> page(object);
  page->InheritConnection(collectionImpl);
  CComPtr<IDispatch> owner;
  HRESULT hr = collection->get_Document(&owner);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  page->owner_.Set(owner);
  if (page->owner_.document()) {
    CComPtr<IHVLock> lock;
    // A failure here is not passed on: the page is still created, only without a lock.
    if (SUCCEEDED(collection->get_HVSOLock(&lock))) page->put_HVSOLock(lock);
  }
  // Connection, owner and lock are in place before this, because ReadAnnotations uses them for the
  // annotations it creates from the element.
  hr = page->Read(element);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return page;
}

bool CHVPage::IsIdentified() {
  if (owner_.isVersion()) return true;
  return IsLockHeld();
}

void CHVPage::CheckWritable() {
  if (owner_.isVersion()) throw kHrActionNotPermitted;
}

ULONG CHVPage::GetElementId() { return kIdPage; }

// Both the load and the annotation update extend this URL with their own query parameters.
HttpUrlHvso CHVPage::GetObjectUrl() {
  HttpUrlHvso url = owner_.Url();
  url.AddQueryParam(L"pgid", pageId_.m_str ? pageId_.m_str : L"");
  return url;
}

void CHVPage::GetPropertiesFromServer(PropVal::List&, RequestContext& context) {
  TraceA("CHVPage::GetPropertiesFromServer");
  HttpUrlHvso url = GetObjectUrl();
  url.AddQueryParam(L"ann", L"all");
  url.AddQueryParam(L"l", L"0");
  GetSession(false)->Send(IsXmlOnly() ? L"GET" : L"XREPORT", url, context);
  if (context.tree) CheckMultiStatusReply(*context.tree);
}

bool CHVPage::ReadProperty(const PropVal& r) {
  switch (r.id) {
    case kIdPage:
      return true;
    case kIdPageNum:
      pageNum_ = IntegerOf(r);
      return true;
    case kIdPageId:
      TextOf(r, pageId_);
      return true;
    case kIdFlags:
      flags_ = static_cast<ULONG>(Integer64Of(r));
      return true;
    case kIdImgPart:
      ReadPart(r, image_, true);
      return true;
    case kIdHvtPart:
      ReadPart(r, thumbnail_, false);
      return true;
    case kIdLocPart:
      ReadPart(r, location_, false);
      return true;
    case kIdTxtPart:
      ReadPart(r, text_, false);
      return true;
    case wireformat::annid::kAnnotations:
      // The annotations take pageNum_ and pageId_ as they stand at this moment, through SetPage in
      // ReadAnnotations.
      ReadAnnotations(r);
      return true;
    default:
      return false;
  }
}

HRESULT CHVPage::get_Document(IDispatch** pVal) {
  TraceA("CHVPage::get_Document");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVPage, [&]() -> HRESULT {
    if (owner_.empty()) throw kHrNotIdentified;
    return getParent(pVal, owner_.dispatch());
  });
}

// Shared frame of the content getters: clears the result, checks the page, then runs make inside
// the guard, so that what make throws turns into a result code.
HRESULT CHVPage::Content(const char* name, IDispatch** pVal, const std::function<CComPtr<IDispatch>()>& make) {
  TraceA("CHVPage::%s", name);
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVPage, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    *pVal = make().Detach();
    return S_OK;
  });
}

HRESULT CHVPage::get_Image(IDispatch** pVal) {
  return Content("get_Image", pVal, [this] { return CHVServerImage::CreateForDispatch(*this); });
}
HRESULT CHVPage::get_Text(IDispatch** pVal) {
  return Content("get_Text", pVal, [this] { return CHVText::CreateForDispatch(*this); });
}
HRESULT CHVPage::get_WordLocations(IDispatch** pVal) {
  return Content("get_WordLocations", pVal, [this] {
    // Made once and then shared, unlike image and text, whose factories run on each call. The
    // lambda returns a counted copy, so the Detach in Content leaves the cached reference alone.
    if (!wordLocations_) wordLocations_ = CHVWordLocations::CreateForDispatch(*this);
    return wordLocations_;
  });
}
HRESULT CHVPage::get_PageNum(LONG* pVal) {
  TraceA("CHVPage::get_PageNum");
  if (pVal == nullptr) return E_POINTER;
  *pVal = 0;
  return GuardComMethod(IID_IHVPage, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    *pVal = pageNum_;
    return S_OK;
  });
}

HRESULT CHVPage::get_ImageSize(LONG* pVal) {
  TraceA("CHVPage::get_ImageSize");
  if (pVal == nullptr) return E_POINTER;
  *pVal = 0;
  return GuardComMethod(IID_IHVPage, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    *pVal = static_cast<LONG>(static_cast<ULONG>(image_.size & 0xFFFFFFFFu));
    return S_OK;
  });
}

HRESULT CHVPage::get_TextSize(LONG* pVal) {
  TraceA("CHVPage::get_TextSize");
  if (pVal == nullptr) return E_POINTER;
  *pVal = 0;
  return GuardComMethod(IID_IHVPage, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    *pVal = static_cast<LONG>(static_cast<ULONG>(text_.size & 0xFFFFFFFFu));
    return S_OK;
  });
}

HRESULT CHVPage::get_IsTextAnsi(VARIANT_BOOL* pVal) {
  TraceA("CHVPage::get_IsTextAnsi");
  if (pVal == nullptr) return E_POINTER;
  *pVal = VARIANT_FALSE;
  return GuardComMethod(IID_IHVPage, [&]() -> HRESULT {
    // Loads the flags if needed, in place of the identity check used by the neighbours. The bit of
    // value 4 decides: flags 5 gives true, 3 gives false.
    EnsurePropertyLoaded(kIdFlags);
    *pVal = (flags_ & 4u) != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

HRESULT CHVPage::get_PageID(BSTR* pVal) {
  TraceA("CHVPage::get_PageID");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVPage, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    // A page without an id succeeds with a null string.
    if (pageId_) {
      *pVal = SysAllocStringLen(pageId_, pageId_.Length());
      if (*pVal == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
    }
    return S_OK;
  });
}

}  // namespace repoclient::content
