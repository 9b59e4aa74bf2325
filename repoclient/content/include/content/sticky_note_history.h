// The stored revisions of a sticky note: CHVStickyNoteHistory, a read-only
// collection fetched afresh by each RevisionHistory ("GET" on the entry URL
// of the note's document with "ann", "l" = "1", "op" = "history" and
// "pgid"; the reply "HV:revhist" of "HV:revision" rows), and
// CHVStickyNoteRevision ("repoclient.StickyNoteRevision"), one revision:
// who wrote it (SID, and the name looked up on first request), its text
// and its time.  A revision made through its ProgID belongs to no note:
// its members other than Database and Update fail with 0x80040304.
// Revisions hold the repository object but no session (Update: 0x80040303).
//
// Errors: COM members return HRESULTs with the COM error object; the
// creators throw.
// Thread safety: registered "Both"; the object base serialises its members.
#pragma once

#include "atlcom.h"
#include "content/resource_ids.h"
#include "protocol/collection.h"
#include "protocol/object_base.h"
#include "repoclient.h"

namespace repoclient::content {

class IHVAnnotationImpl;

class CHVStickyNoteRevision : public CComObjectRootEx<CComMultiThreadModel>,
                              public CComCoClass<CHVStickyNoteRevision, &CLSID_HVStickyNoteRevision>,
                              public IDispatchImpl<IHVObject>,
                              public IHVObjectImpl,
                              public IDispatchImpl<IHVStickyNoteRevision>,
                              public ISupportErrorInfoImpl<&IID_IHVStickyNoteRevision, &IID_IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVSTICKYNOTEREVISION)

  BEGIN_COM_MAP(CHVStickyNoteRevision)
    COM_INTERFACE_ENTRY(IHVStickyNoteRevision)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVStickyNoteRevision)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVStickyNoteRevision();
  ~CHVStickyNoteRevision() override;

  // The revision of history row `row` of note `noteId`.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& history, LONG noteId, const PropVal& row);

  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  HRESULT get_UserName(BSTR* pVal) override;
  HRESULT get_SID(BSTR* pVal) override;
  HRESULT get_Text(BSTR* pVal) override;
  HRESULT get_Timestamp(DATE* pVal) override;
  HRESULT get_StickyNote(IDispatch** pVal) override;

  bool IsIdentified() override { return noteId_ > 0; }
  bool ReadProperty(const PropVal& record) override;
  ULONG GetElementId() override { return 100712; }  // HV:revision
  GUID GetInterfaceId() override { return IID_IHVStickyNoteRevision; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  template <class Body>
  HRESULT Member(const char* name, Body&& body);

  LONG noteId_ = 0;
  CComBSTR text_, sid_, userName_;
  DATE timestamp_ = 0;
};

class CHVStickyNoteHistory : public CHVCollection<PropVal> {
 public:
  CHVStickyNoteHistory();
  ~CHVStickyNoteHistory() override;
  // Fetches the revisions of `note` (its page's lock gives the document).
  void Init(IHVAnnotationImpl& note);

 protected:
  CComPtr<IDispatch> instantiateChild(const PropVal& row, LONG index) override;

 private:
  LONG noteId_ = 0;
};

}  // namespace repoclient::content
