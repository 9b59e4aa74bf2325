// CHVEntryLink ("repoclient.EntryLink"): one typed link from a source
// entry to a target entry, with a note ("HV:comment").  A link has no
// address of its own: its requests go to the source entry's resource
// ("/+HV/entry/<id>", or the source's path when only that is known) and
// name the link by its link type id and target id.  "XLINK" creates and
// removes it, "GET ?notes=1" (a GET with a body naming the link) reads it,
// "PUT ?notes=1" stores a changed note.
//
// CHVEntryLinkCollection: a document's links (as source and as target),
// read once with "GET ?links=src,dest"; a link object is made for a row on
// its first Item.
//
// Thread safety: registered "Both"; that of the object base.
#pragma once

#include <string>

#include "atlcom.h"
#include "entries/version_ids.h"
#include "protocol/collection.h"
#include "protocol/object_base.h"
#include "repoclient.h"

namespace repoclient {

inline constexpr ULONG kIdLinkTypeId = 210062;      // "HV:linktypeid"
inline constexpr ULONG kIdEntryLink = 210063;       // "HV:entrylink"
inline constexpr ULONG kIdLinkOperations = 210064;  // "HV:linkoperations"
inline constexpr ULONG kIdLinkAdd = 210065;         // "HV:add"
inline constexpr ULONG kIdLinkRemove = 210066;      // "HV:remove"
inline constexpr ULONG kIdLinkComment = 100743;     // "HV:comment"

class CHVEntryLink : public CComObjectRootEx<CComMultiThreadModel>,
                     public CComCoClass<CHVEntryLink, &CLSID_HVEntryLink>,
                     public ISupportErrorInfoImpl<&IID_IHVEntryLink, &IID_IHVObject>,
                     public IHVObjectImpl,
                     public IDispatchImpl<IHVObject>,
                     public IDispatchImpl<IHVEntryLink> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVENTRYLINK)
  DECLARE_AGGREGATABLE(CHVEntryLink)

  BEGIN_COM_MAP(CHVEntryLink)
    COM_INTERFACE_ENTRY(IHVEntryLink)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVEntryLink)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVEntryLink();
  ~CHVEntryLink() override;

  // The link of one listing row, read from the server at once.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& creator, const PropVal& row);

  // IHVObject
  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  // IHVEntryLink
  HRESULT get_Source(IDispatch** pVal) override;
  HRESULT get_Target(IDispatch** pVal) override;
  HRESULT get_LinkType(IDispatch** pVal) override;
  HRESULT Create(IDispatch* Source, IDispatch* Target, IDispatch* Type) override;
  HRESULT get_Notes(BSTR* pVal) override;
  HRESULT put_Notes(BSTR newVal) override;
  HRESULT Delete() override;
  HRESULT get_SourceAsListing(IDispatch* Params, IDispatch** pVal) override;
  HRESULT get_TargetAsListing(IDispatch* Params, IDispatch** pVal) override;

  // object-base hooks
  bool IsConnected() override { return Identified(); }
  // A row that named its source by path alone can still be read.
  bool IsIdentified() override { return Identified() || (!sourcePath_.empty() && targetId_ != 0 && typeId_ != 0); }
  GUID GetInterfaceId() override { return IID_IHVEntryLink; }
  ULONG GetElementId() override { return kIdEntryLink; }
  CComPtr<IDispatch> GetSelfDispatch() override;
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override;

 private:
  bool Identified() const { return sourceId_ != 0 && targetId_ != 0 && typeId_ != 0; }
  // The source's resource, with "notes" = "1" for reads and writes.
  HttpUrlHvso ResourceUrl(bool notes) const;
  // An "HV:linkoperations" body of one `operation` (HV:add or HV:remove).
  void SendOperation(ULONG operation, bool withNote, const HttpUrlHvso& url, PropVal::List& headers);

  LONG sourceId_ = 0;
  LONG targetId_ = 0;
  LONG typeId_ = 0;
  std::wstring sourcePath_;
  CComBSTR targetName_;
  CComBSTR notes_;
};

class CHVEntryLinkCollection : public CHVCollection<PropVal> {
 public:
  ~CHVEntryLinkCollection() override;
  // Reads the links of the document at `documentPath` on `creator`'s
  // connection.
  void Init(IHVObjectImpl& creator, const wchar_t* documentPath);

 protected:
  CComPtr<IDispatch> instantiateChild(const PropVal& row, LONG index) override;
};

// The document's FindLinks: a new, read link collection.
CComPtr<IDispatch> FindEntryLinks(IHVObjectImpl& document, const wchar_t* documentPath);

}  // namespace repoclient
