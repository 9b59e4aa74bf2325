/*
 * Reads a folder's counts and sizes with one PROPFIND request and serves them through plain
 * getters. CreateForDispatch ties the object to the folder's connection and lock, fixes whether
 * subfolders count, and reads at once. GetPropertiesFromServer then reduces the reply to the
 * statistics element, whose values ReadProperty stores in the fields. Each getter goes through
 * Get, which makes sure its value is loaded before copying it out.
 */
#include "entries/folder_stats.h"

#include "entries/entry_impl.h"
#include "entries/version_ids.h"
#include "wire/com_errors.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "wire/trace.h"

namespace repoclient {

namespace {
// kIdFoldStats and kIdFoldStatsInf name the element asked for; the others are the figures
// ReadProperty takes from it.
constexpr ULONG kIdDocCount = 100118, kIdPageCount = 100119, kIdPsetCount = 100120, kIdImgSize = 100191,
                kIdTxtSize = 100192, kIdEdocSize = 100247, kIdFolderCount = 100248, kIdShortcutCount = 100249,
                kIdImgCount = 210141, kIdTxtCount = 210142, kIdFoldStats = 210153, kIdFoldStatsInf = 210154,
                kIdEdocCount = 210157, kIdAnnSize = 210158, kIdHvtSize = 210159, kIdLocSize = 210160,
                kIdIndexedCount = 210177;
}  // namespace

CHVFolderStats::CHVFolderStats() { TraceA("CHVFolderStats::CHVFolderStats"); }
CHVFolderStats::~CHVFolderStats() { TraceA("CHVFolderStats::~CHVFolderStats"); }

// The comparison is with VARIANT_TRUE, which is -1; a value of 1 selects kIdFoldStats.
ULONG CHVFolderStats::GetElementId() { return recursive_ == VARIANT_TRUE ? kIdFoldStatsInf : kIdFoldStats; }

CComPtr<IDispatch> CHVFolderStats::CreateForDispatch(IHVEntryImpl& folder, VARIANT_BOOL recursive) {
  CComObject<CHVFolderStats>* object = nullptr;
  ThrowIfFailed(CComObject<CHVFolderStats>::CreateInstance(&object));
  // A fresh CComObject has a reference count of zero. Taking this reference before the steps that
  // can throw means the object is released if one does.
  CComPtr<IDispatch> dispatch(static_cast<IHVFolderStats*>(object));
  object->InheritConnection(folder);
  CComPtr<IHVLock> lock;
  HRESULT hr = folder.get_HVSOLock(&lock);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  // The lock object is shared with the folder and supplies the path for the request, so it must be
  // in place before Read.
  object->put_HVSOLock(lock);
  // Must also precede Read, because GetElementId picks the requested element from it.
  object->recursive_ = recursive;
  hr = object->Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

// Builds the request for one statistics element and leaves just that element in context.tree for
// the caller.
void CHVFolderStats::GetPropertiesFromServer(PropVal::List&, RequestContext& context) {
  TraceA("CHVFolderStats::GetPropertiesFromServer");
  CComBSTR path;
  HRESULT hr = lockObject()->get_Path(&path);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  PropVal::List headers;
  // Depth 0 limits PROPFIND to the folder itself. Whether subfolders count is told by the element
  // id, not by this header.
  headers.emplace_back(kHeaderDepth, CComBSTR(L"0"));
  ULONG statistics = GetElementId();
  auto body = std::make_shared<PropVal>(kIdPropFind, kKindElement);
  body->AddChild(PropVal(kIdPropElement, kKindElement)).AddChild(PropVal(statistics, kKindElement));
  // The same member carries the body out and the reply back, so after SendRequest it no longer
  // means the request.
  context.tree = body;
  GetSession(false)->SendRequest(L"PROPFIND", HttpUrlEntryPath(path.m_str), headers, context, 0);
  // One path was asked for at depth 0, so exactly one response is accepted.
  if (!context.tree || context.tree->id != kIdMultiStatus || context.tree->GetChildCount() != 1) throw kHrBadResponse;
  CheckMultiStatusReply(*context.tree);
  const PropVal& response = (*context.tree->children)[0];
  size_t at = 0;
  if (!response.FindChild(statistics, &at)) throw kHrBadResponse;
  // The copy is complete before the assignment lets go of the old tree, which response and its
  // children still point into.
  context.tree = std::make_shared<PropVal>((*response.children)[at]);
}

bool CHVFolderStats::ReadProperty(const PropVal& r) {
  switch (r.id) {
    case kIdPageCount: pages_ = Integer64Of(r); return true;
    case kIdImgCount: imagePages_ = Integer64Of(r); return true;
    case kIdTxtCount: textPages_ = Integer64Of(r); return true;
    case kIdImgSize: imageSize_ = Integer64Of(r); return true;
    case kIdTxtSize: textSize_ = Integer64Of(r); return true;
    case kIdEdocSize: electronicSize_ = Integer64Of(r); return true;
    case kIdLocSize: locationSize_ = Integer64Of(r); return true;
    case kIdHvtSize: thumbnailSize_ = Integer64Of(r); return true;
    case kIdAnnSize: attachmentSize_ = Integer64Of(r); return true;
    case kIdDocCount: documents_ = static_cast<LONG>(Integer64Of(r)); return true;
    // Stored as one less than the number in the reply: 5 becomes 4, and 1 becomes 0.
    case kIdFolderCount: folders_ = static_cast<LONG>(Integer64Of(r)) - 1; return true;
    case kIdShortcutCount: shortcuts_ = static_cast<LONG>(Integer64Of(r)); return true;
    case kIdIndexedCount: indexed_ = static_cast<LONG>(Integer64Of(r)); return true;
    case kIdPsetCount: templates_ = static_cast<LONG>(Integer64Of(r)); return true;
    case kIdEdocCount: electronicFiles_ = static_cast<LONG>(Integer64Of(r)); return true;
    // The enclosing element holds no figure of its own; true only marks it as known.
    case kIdFoldStats:
    case kIdFoldStatsInf: return true;
    default: return false;
  }
}

// field is a reference on purpose: EnsurePropertyLoaded may fill the member, and the copy below
// must see the new value. Passed by value, it would give the figure from before the load. An
// object that is not identified skips the load and returns what the field holds.
template <class T>
HRESULT CHVFolderStats::Get(const char* name, T* result, ULONG id, const T& field) {
  TraceA("CHVFolderStats::%s", name);
  if (result == nullptr) return E_POINTER;
  *result = 0;
  return GuardComMethod(IID_IHVFolderStats, [&]() -> HRESULT {
    if (IsIdentified()) EnsurePropertyLoaded(id);
    *result = field;
    return S_OK;
  });
}

// In this and the getters below, the id must be the one under which ReadProperty fills the same
// field; a mismatched pair would load one figure and return another.
HRESULT CHVFolderStats::get_NumberOfPages(LONGLONG* p) { return Get("get_NumberOfPages", p, kIdPageCount, pages_); }
HRESULT CHVFolderStats::get_ImageFileSize(LONGLONG* p) { return Get("get_ImageFileSize", p, kIdImgSize, imageSize_); }
HRESULT CHVFolderStats::get_TextFileSize(LONGLONG* p) { return Get("get_TextFileSize", p, kIdTxtSize, textSize_); }
HRESULT CHVFolderStats::get_ElectronicFileSize(LONGLONG* p) {
  return Get("get_ElectronicFileSize", p, kIdEdocSize, electronicSize_);
}
HRESULT CHVFolderStats::get_LocationFileSize(LONGLONG* p) {
  return Get("get_LocationFileSize", p, kIdLocSize, locationSize_);
}
// The id's name differs from the member's here, as it does for attachments and templates;
// ReadProperty shows which field each id fills.
HRESULT CHVFolderStats::get_ThumbnailFileSize(LONGLONG* p) {
  return Get("get_ThumbnailFileSize", p, kIdHvtSize, thumbnailSize_);
}
HRESULT CHVFolderStats::get_AttachmentFileSize(LONGLONG* p) {
  return Get("get_AttachmentFileSize", p, kIdAnnSize, attachmentSize_);
}
HRESULT CHVFolderStats::get_NumberOfDocuments(LONG* p) { return Get("get_NumberOfDocuments", p, kIdDocCount, documents_); }
HRESULT CHVFolderStats::get_NumberOfFolders(LONG* p) { return Get("get_NumberOfFolders", p, kIdFolderCount, folders_); }
HRESULT CHVFolderStats::get_NumberOfShortcuts(LONG* p) {
  return Get("get_NumberOfShortcuts", p, kIdShortcutCount, shortcuts_);
}
HRESULT CHVFolderStats::get_NumberOfTemplates(LONG* p) { return Get("get_NumberOfTemplates", p, kIdPsetCount, templates_); }
HRESULT CHVFolderStats::get_NumberOfElectronicFiles(LONG* p) {
  return Get("get_NumberOfElectronicFiles", p, kIdEdocCount, electronicFiles_);
}
HRESULT CHVFolderStats::get_NumberOfImagePages(LONGLONG* p) {
  return Get("get_NumberOfImagePages", p, kIdImgCount, imagePages_);
}
HRESULT CHVFolderStats::get_NumberOfTextPages(LONGLONG* p) {
  return Get("get_NumberOfTextPages", p, kIdTxtCount, textPages_);
}
HRESULT CHVFolderStats::get_NumberOfIndexedEntries(LONG* p) {
  return Get("get_NumberOfIndexedEntries", p, kIdIndexedCount, indexed_);
}

// Enters the class in ATL's object map, through which the module's class factories find it.
OBJECT_ENTRY_AUTO(CLSID_HVFolderStats, CHVFolderStats)

}  // namespace repoclient
