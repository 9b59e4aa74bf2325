// The tags assigned to an entry: HasTags, the tag-list mixin (a list of
// tag records, each the tag's name and the HV:tag element the server sent
// for it, handed out as CHVTag objects on demand), and CHVTagData
// ("repoclient.TagData"), the tag assignments of one entry with their
// notes.  Assignments are added, removed and annotated locally and sent by
// Update: one "PUT" with "tagid" per added or re-annotated tag, one
// "DELETE" with "tagid" per removed tag, on the entry's path URL.  What
// has been sent is not sent again by a later Update.
//
// The object shares its entry's lock object, so a lock taken through the
// entry also covers the tag requests (their "If" header).
//
// Thread safety: threading model "Both"; no lock of its own: one thread at
// a time per object (the object base serialises its own state).
#pragma once

#include <map>
#include <set>
#include <vector>

#include "atlcom.h"
#include "entries/lock.h"
#include "metadata/tag.h"
#include "protocol/collection.h"
#include "protocol/object_base.h"
#include "repoclient.h"

namespace repoclient {

struct TagRecord {
  CComBSTR name;
  PropVal tag{tag_ids::kTag, kKindElement};  // the server's HV:tag element; empty when added here
};
// Tag records are the same when their names are, upper case compared.
bool SameChildRow(const TagRecord& a, const TagRecord& b);

// The tag list of an owner that reads it as "HV:tags" (the owner's reader
// fills the list with SetRows).
class HasTags : public IHVHasChildrenImpl<TagRecord> {
 public:
  ~HasTags() override;

 protected:
  HasTags() = default;
  // The tag object of a record: made from the stored element when it
  // carries the tag's properties, else read by name.
  CComPtr<IDispatch> instantiateChild(const TagRecord& record, LONG index) override;
};

class CHVTagData : public CComObjectRootEx<CComMultiThreadModel>,
                   public CComCoClass<CHVTagData, &CLSID_HVTagData>,
                   public ISupportErrorInfoImpl<&IID_IHVTagData, &IID_IHVObject>,
                   public HasTags,
                   public IHVHasEntryLock,
                   public IDispatchImpl<IHVObject>,
                   public IDispatchImpl<IHVTagData> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVTAGDATA)

  BEGIN_COM_MAP(CHVTagData)
    COM_INTERFACE_ENTRY(IHVTagData)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVTagData)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVTagData();
  ~CHVTagData() override;

  // The tag assignments of `entry` on its connection, sharing its lock
  // object.  `newEntry`: the entry object created the entry itself and has
  // not handed out its assignments yet, so there are none to read.
  // Otherwise they are read at once (a failure is thrown).
  static CComPtr<IDispatch> CreateForDispatch(IHVHasEntryLock& entry, bool newEntry);

  // IHVTagData
  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  HRESULT get__NewEnum(IUnknown** pVal) override;
  HRESULT get_Count(LONG* pVal) override;
  HRESULT get_Item(LONG Index, IDispatch** pVal) override;
  HRESULT AddTag(IDispatch* Tag, BSTR Notes) override;
  HRESULT RemoveTag(IDispatch* Tag) override;
  HRESULT get_Notes(IDispatch* Tag, BSTR* pVal) override;
  HRESULT put_Notes(IDispatch* Tag, BSTR newVal) override;

  // IHVObjectImpl
  bool IsIdentified() override { return true; }
  void CheckWritable() override {}
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override;
  GUID GetInterfaceId() override { return IID_IHVTagData; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  // The entry-path URL of the shared lock object's path, with "tagid".
  HttpUrlHvso AssignmentUrl(const std::wstring& tagId);
  PropVal::List IfHeaders();
  void SendNote(LONG id, PropVal::List& headers);

  bool notesChanged_ = false;
  std::map<LONG, CComBSTR> notes_;
  std::set<LONG> added_;
  std::set<LONG> removed_;
  std::set<LONG> notesEdited_;
};

}  // namespace repoclient
