// CHVDocumentPages ("repoclient.DocumentPages"): the pages of a document
// or of a stored version.  It is made from the first page-information
// block (pages 1 to 100, report "pageinfo") and fetches further blocks in
// windows of at most 200 pages around the page asked for, creating a page
// object only when that page's information has arrived.  It carries the
// page marks (an ordered list of page numbers) and the operations on the
// marked pages: copy, move and delete ("XCOPYPAGE", "XMOVEPAGE",
// "XDELPAGE" with the marks as one page list such as "3-5,9,1"), and the
// insertion of a new page ("POST" with "op" = "insertpg").
//
// Errors: COM members return HRESULTs with the COM error object;
// CreateForDispatch and GetPageInfo throw.
// Thread safety: registered "Both"; no lock of its own: one caller at a
// time per collection (its page list and marks are not guarded).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "atlcom.h"
#include "content/content_owner.h"
#include "content/page.h"
#include "content/resource_ids.h"
#include "entries/lockable_dispatch.h"
#include "repoclient.h"

namespace repoclient::content {

class CHVDocumentPages : public CComObjectRootEx<CComMultiThreadModel>,
                         public CComCoClass<CHVDocumentPages, &CLSID_HVDocumentPages>,
                         public LockableDispatch<IHVDocumentPages, IHVHasEntryLock>,
                         public ISupportErrorInfoImpl<&IID_IHVDocumentPages, &IID_IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVDOCUMENTPAGES)

  BEGIN_COM_MAP(CHVDocumentPages)
    COM_INTERFACE_ENTRY(IHVDocumentPages)
    COM_INTERFACE_ENTRY2(IHVLockable, IHVDocumentPages)
    COM_INTERFACE_ENTRY2(IHVObject, IHVDocumentPages)
    COM_INTERFACE_ENTRY2(IDispatch, IHVDocumentPages)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVDocumentPages();
  ~CHVDocumentPages() override;

  enum Operation { kMove = 1, kCopy = 2, kDelete = 3 };

  // The collection of `owner` (a document or a version) read from `tree`
  // (root "HV:doc-info").
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& creator, IDispatch* owner, const PropVal& tree);
  // The first page-information block of the document or version `url`
  // names (root "HV:doc-info", else 0x8004030D).
  static std::shared_ptr<PropVal> GetPageInfo(const HttpUrlHvso& url, IHVSession* session);
  // The marks as one page list: runs of consecutive numbers in marking
  // order ("3-5,9,1").
  static std::wstring PageListText(const std::vector<LONG>& marks);

  // ---- object-base hooks ----
  bool IsIdentified() override;
  bool ReadUpdatedProperty(const PropVal& record) override { return ReadProperty(record); }
  HttpUrlHvso GetObjectUrl() override { return owner_.Url(); }
  ULONG GetElementId() override;
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  GUID GetInterfaceId() override { return IID_IHVDocumentPages; }
  void CheckWritable() override;

  // ---- IHVDocumentPages ----
  HRESULT get__NewEnum(IUnknown** pVal) override;
  HRESULT get_Item(LONG Index, IDispatch** pVal) override;
  HRESULT get_Count(LONG* pVal) override;
  HRESULT CopyMarkedPages(LONG TargetIndex, IDispatch* TargetDocumentPages) override;
  HRESULT get_Document(IDispatch** pVal) override;
  HRESULT MarkPage(IDispatch* Page) override;
  HRESULT UnmarkAllPages() override;
  HRESULT MoveMarkedPages(LONG TargetIndex, IDispatch* TargetDocumentPages) override;
  HRESULT DeleteMarkedPages() override;
  HRESULT CreateNewPage(LONG Index, IDispatch** pVal) override;
  HRESULT Signal() override;
  HRESULT get_IsPageMarked(IDispatch* Page, VARIANT_BOOL* pVal) override;
  HRESULT MarkAllPages() override;
  HRESULT MarkPageByIndex(LONG Index) override;
  HRESULT get_IsPageAtIndexMarked(LONG Index, VARIANT_BOOL* pVal) override;
  HRESULT get_MarkedPage(LONG Index, IDispatch** pVal) override;
  HRESULT get_MarkedPageCount(LONG* pVal) override;
  HRESULT get_ItemByPageID(BSTR PageID, IDispatch** pVal) override;

  const std::vector<LONG>& marks() const { return marks_; }
  size_t slotCount() const { return pages_.size(); }

 private:
  using PagePtr = CComPtr<CComObject<CHVPage>>;

  bool IsLoaded(LONG n) const;
  void LoadPageInfoRange(LONG first, LONG last);
  void EnsurePageLoaded(LONG n);
  CComPtr<IDispatch> GetPageDispatch(LONG n);
  void Mark(LONG n);
  void DropPages();
  // Copy, move or delete of the marked pages; true when the target is
  // this collection.
  bool UpdatePages(Operation operation, LONG targetIndex, IHVDocumentPages* target);

  std::vector<PagePtr> pages_;
  template <class T, class I>
  friend CComObject<T>* MakeOwnedObject(IHVObjectImpl&, IDispatch*, CComPtr<IDispatch>&);
  ContentOwner owner_;
  std::vector<LONG> marks_;
  LONG pageCount_ = 0;
};

// The collection of `owner`'s pages as its Pages property hands it out:
// `fresh` (the owner has just created its entry) builds an empty block
// without a request.
CComPtr<IDispatch> DocumentPagesOf(IHVObjectImpl& creator, IDispatch* owner, bool fresh);

}  // namespace repoclient::content
