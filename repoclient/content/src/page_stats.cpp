/*
 * Reports how many pages, images, texts, locations and thumbnails a document has. The counts come
 * together from one PROPFIND on the owner; its reply is cut down to the statistics element, whose
 * values ReadProperty puts into the fields. The getters share one helper that makes sure their
 * property is loaded before reading the field.
 */
#include "content/page_stats.h"

#include "content/content_ids.h"
#include "content/elect_file.h"
#include "entries/version_ids.h"
#include "wire/com_errors.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "wire/trace.h"

namespace repoclient::content {

CHVDocumentPageStats::CHVDocumentPageStats() { TraceA("CHVDocumentPageStats::CHVDocumentPageStats"); }
CHVDocumentPageStats::~CHVDocumentPageStats() { TraceA("CHVDocumentPageStats::~CHVDocumentPageStats"); }

// The owner is set before the read, since the request is addressed through it. A failed read
// throws, and the local pointer then releases the new object.
CComPtr<IDispatch> CHVDocumentPageStats::CreateForDispatch(IHVObjectImpl& creator, IDispatch* owner) {
  TraceA("CHVDocumentPageStats::CreateForDispatch");
  CComPtr<IDispatch> dispatch;
  auto* object = MakeOwnedObject<CHVDocumentPageStats, IHVDocumentPageStats>(creator, owner, dispatch);
  HRESULT hr = object->Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

ULONG CHVDocumentPageStats::GetElementId() { return kIdDocStats; }

void CHVDocumentPageStats::CheckWritable() {
  if (owner_.isVersion()) throw kHrActionNotPermitted;
}

void CHVDocumentPageStats::GetPropertiesFromServer(PropVal::List&, RequestContext& context) {
  TraceA("CHVDocumentPageStats::GetPropertiesFromServer");
  PropVal::List headers;
  // Depth 0 limits the query to the document itself, which is why exactly one response is expected
  // below.
  headers.emplace_back(kHeaderDepth, CComBSTR(L"0"));
  auto body = std::make_shared<PropVal>(kIdPropFind, kKindElement);
  body->AddChild(PropVal(kIdProp, kKindElement)).AddChild(PropVal(kIdDocStats, kKindElement));
  context.tree = body;
  GetSession(false)->SendRequest(L"PROPFIND", GetObjectUrl(), headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
  // The child count is tested before the first child is used, so an empty reply ends as
  // kHrBadResponse instead of an access past the end.
  if (!context.tree || context.tree->id != kIdMultiStatusRoot || context.tree->GetChildCount() != 1)
    throw kHrBadResponse;
  const PropVal& response = (*context.tree->children)[0];
  size_t at = 0;
  if (!response.FindChild(kIdDocStats, &at)) throw kHrBadResponse;
  // The element is copied into a new tree before the assignment releases the old one, which still
  // owns response. Afterwards the statistics element is the root of the tree.
  context.tree = std::make_shared<PropVal>((*response.children)[at]);
}

// Stores one count by its id: kIdImgCount with the value 12 sets images_ to 12. The enclosing
// kIdDocStats element is accepted without storing anything, and false marks an id that does not
// belong here.
bool CHVDocumentPageStats::ReadProperty(const PropVal& r) {
  LONG value = IntegerOf(r);
  switch (r.id) {
    case kIdPageCount: pages_ = value; return true;
    case kIdImgCount: images_ = value; return true;
    case kIdTxtCount: texts_ = value; return true;
    case kIdLocCount: locations_ = value; return true;
    case kIdHvtCount: thumbnails_ = value; return true;
    case kIdDocStats: return true;
    default: return false;
  }
}

// The field is passed by reference because EnsurePropertyLoaded may fill it during the call. An
// object that is not identified skips the load and returns the field as it stands, with success.
HRESULT CHVDocumentPageStats::Get(const char* name, LONG* result, ULONG id, const LONG& field) {
  TraceA("CHVDocumentPageStats::%s", name);
  if (result == nullptr) return E_POINTER;
  *result = 0;
  return GuardComMethod(IID_IHVDocumentPageStats, [&]() -> HRESULT {
    if (IsIdentified()) EnsurePropertyLoaded(id);
    *result = field;
    return S_OK;
  });
}

HRESULT CHVDocumentPageStats::get_PageCount(LONG* p) { return Get("get_PageCount", p, kIdPageCount, pages_); }
HRESULT CHVDocumentPageStats::get_ImageCount(LONG* p) { return Get("get_ImageCount", p, kIdImgCount, images_); }
HRESULT CHVDocumentPageStats::get_TextCount(LONG* p) { return Get("get_TextCount", p, kIdTxtCount, texts_); }
HRESULT CHVDocumentPageStats::get_LocationCount(LONG* p) {
  return Get("get_LocationCount", p, kIdLocCount, locations_);
}
HRESULT CHVDocumentPageStats::get_ThumbnailCount(LONG* p) {
  return Get("get_ThumbnailCount", p, kIdHvtCount, thumbnails_);
}

HRESULT CHVDocumentPageStats::get_Document(IDispatch** pVal) {
  TraceA("CHVDocumentPageStats::get_Document");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVDocumentPageStats, [&]() -> HRESULT {
    // Here a missing owner is an error, unlike in the count getters, because there is no document
    // to return.
    if (owner_.empty()) throw kHrNotIdentified;
    return getParent(pVal, owner_.dispatch());
  });
}

// Enters the class in ATL's object map, so it can also be created by its CLSID. Such an object has
// not gone through CreateForDispatch, and its counts have not been read.
OBJECT_ENTRY_AUTO(CLSID_HVDocumentPageStats, CHVDocumentPageStats)

}  // namespace repoclient::content
