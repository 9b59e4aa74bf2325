// CHVPage: one page of a document or of a stored version, made only by
// its page collection from the page's element of a page-information reply
// (or of its own "XREPORT").  The page caches its number, id and flags and
// the records of its four content parts (image, text, word locations,
// thumbnail), which the content objects of the page read.
//
// Identified: a version's page always; a document's page while a lock
// object is attached and its number is not negative (the collection sets
// -1 for a page it removed).
//
// Errors: COM members return HRESULTs with the COM error object; Create
// and the readers throw.
// Thread safety: registered "Both"; no lock of its own (the object base
// serialises its members, the session the requests).
#pragma once

#include <array>
#include <functional>
#include <set>
#include <vector>

#include "atlcom.h"
#include "content/annotation.h"
#include "content/content_owner.h"
#include "entries/lockable_dispatch.h"
#include "repoclient.h"

namespace repoclient::content {

// The description of one stored part of a page.
struct PagePart {
  ULONGLONG size = 0;
  CComBSTR etag;
  CComBSTR filePath;
  // image part only
  LONG width = 0, height = 0, xdpi = 0, ydpi = 0, bpp = 0;

  void Reset() { *this = PagePart(); }
};

class CHVPage : public CComObjectRootEx<CComMultiThreadModel>,
                public LockableDispatch<IHVPage, IHVHasEntryLock>,
                public ISupportErrorInfoImpl<&IID_IHVPage, &IID_IHVObject> {
 public:
  BEGIN_COM_MAP(CHVPage)
    COM_INTERFACE_ENTRY(IHVPage)
    COM_INTERFACE_ENTRY2(IHVLockable, IHVPage)
    COM_INTERFACE_ENTRY2(IHVObject, IHVPage)
    COM_INTERFACE_ENTRY2(IDispatch, IHVPage)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVPage();
  ~CHVPage() override;

  // The page of `collection` described by `element` (an "HV:page"),
  // holding one reference for the caller; a read failure is thrown.
  static CComPtr<CComObject<CHVPage>> Create(IHVObjectImpl& collectionImpl, IHVDocumentPages* collection,
                                             const PropVal& element);

  // ---- object-base hooks ----
  bool IsIdentified() override;
  bool IsLockTrusted() override { return pageNum_ >= 0; }
  HttpUrlHvso GetObjectUrl() override;
  ULONG GetElementId() override;
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  GUID GetInterfaceId() override { return IID_IHVPage; }
  void CheckWritable() override;
  // The annotations' changes, validated and collected before an update.
  void PrepareUpdate(std::map<ULONG, PendingChange>& changes, PropVal::List& headers) override;
  // Sends the deletions, the changes and the creations, in that order;
  // the creation's reply goes to ReadUpdatedProperty.
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override;
  // The reply of a creation ("HV:col"): the new annotations' ids by their
  // temporary ids.
  bool ReadUpdatedProperty(const PropVal& record) override;
  bool HasPendingChanges() override;

  // ---- IHVPage ----
  HRESULT get_Document(IDispatch** pVal) override;
  HRESULT get_Image(IDispatch** pVal) override;
  HRESULT get_Text(IDispatch** pVal) override;
  HRESULT RemoveAnnotation(IDispatch* Annotation) override;
  HRESULT DeleteAll() override;
  HRESULT GetAnnotationByID(LONG ID, IDispatch** pVal) override;
  HRESULT get_WordLocations(IDispatch** pVal) override;
  HRESULT get_PageNum(LONG* pVal) override;
  HRESULT get_ImageSize(LONG* pVal) override;
  HRESULT get_TextSize(LONG* pVal) override;
  HRESULT HasAnnotations(VARIANT_BOOL* pVal) override;
  HRESULT get_AnnotationCount(Annotation_Type Type, LONG* pVal) override;
  HRESULT get_Annotation(Annotation_Type Type, LONG Index, IDispatch** pVal) override;
  HRESULT AddAnnotation(Annotation_Type Type, IDispatch** pVal) override;
  HRESULT get_IsTextAnsi(VARIANT_BOOL* pVal) override;
  HRESULT get_PageID(BSTR* pVal) override;

  // ---- for the collection and the page's content objects ----
  LONG pageNum() const { return pageNum_; }
  void SetPageNum(LONG n) { pageNum_ = n; }
  const CComBSTR& pageId() const { return pageId_; }
  ULONG flags() const { return flags_; }
  const PagePart& imagePart() const { return image_; }
  const PagePart& textPart() const { return text_; }
  const PagePart& locationPart() const { return location_; }
  const PagePart& thumbnailPart() const { return thumbnail_; }
  const ContentOwner& owner() const { return owner_; }

  // ---- annotations ----
  // Every annotation of the page, in the walk order of the kinds
  // (highlights, blackouts, strikeouts, underlines, sticky notes,
  // attachments, textboxes, bitmaps, lines, rectangles, polygons,
  // freehand, callouts, stamps), each list in its order.
  std::vector<MadeAnnotation> CollectAnnotations() const;
  // Reads the annotations once (an identified page asks the server; one
  // that is not is marked loaded as it is).  A failure is thrown and is
  // tried again by the next call.
  void EnsureAnnotationsLoaded();

 private:
  // The list of a kind (null for a kind without a class).
  std::vector<MadeAnnotation>* ListOf(LONG type);
  // Replaces every list by the annotations of an "HV:annotations" element.
  void ReadAnnotations(const PropVal& element);
  void ReleaseAnnotations();
  // An annotation handed out as IDispatch with a reference of the caller's.
  static void HandOut(const MadeAnnotation& a, IDispatch** pVal);

  // A content object of the page made by `make`, for an identified page.
  HRESULT Content(const char* name, IDispatch** pVal, const std::function<CComPtr<IDispatch>()>& make);

  ContentOwner owner_;
  CComBSTR pageId_;
  LONG pageNum_ = 0;
  ULONG flags_ = 0;
  PagePart image_, text_, location_, thumbnail_;
  CComPtr<IDispatch> wordLocations_;  // made on first use, kept

  // The fourteen lists, in the walk order.
  std::array<std::vector<MadeAnnotation>, 14> annotations_;
  bool annotationsLoaded_ = false;
  // Ids of removed stored annotations whose deletion has not succeeded.
  std::set<LONG> deletedAnnotationIds_;
  LONG nextTempId_ = 1;
  // The elements of the next update: changed stored annotations (kept
  // until their request succeeds, a later change of the same annotation
  // replacing its element) and new ones (rebuilt by every update).
  std::vector<PropVal> changedAnnotations_, newAnnotations_;
};

// A value of a reply element, looked up among its properties and then its
// child elements; null when absent.
const PropVal* FindValue(const PropVal& element, ULONG id);

}  // namespace repoclient::content
