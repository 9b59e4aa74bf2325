// EntryDispatch<I>: the dual interface I (IHVFolder, IHVDocument or
// IHVShortcut, each a descendant of IHVEntry, IHVLockable and IHVObject)
// with every inherited member routed to the entry base, the lock mixin
// and the object base.  One table serves I and each of its bases: a
// class lists them in its COM map with COM_INTERFACE_ENTRY2(<base>, I).
//
// Thread safety: that of the bases.
#pragma once

#include "entries/entry_impl.h"
#include "entries/lockable_dispatch.h"

namespace repoclient {

template <class I>
class EntryDispatch : public LockableDispatch<I, IHVEntryImpl> {
 public:
  // IHVEntry
  HRESULT get_Name(BSTR* p) override { return IHVEntryImpl::get_Name(p); }
  // The IHVEntryImpl:: qualifier turns virtual dispatch off for this call. Without it the call
  // would resolve to this same override and recurse until the stack ran out.
  HRESULT get_DisplayName(BSTR* p) override { return IHVEntryImpl::get_DisplayName(p); }
  HRESULT put_Name(BSTR v) override { return IHVEntryImpl::put_Name(v); }
  HRESULT get_ID(LONG* p) override { return IHVEntryImpl::get_ID(p); }
  HRESULT get_FullPath(BSTR* p) override { return IHVEntryImpl::get_FullPath(p); }
  HRESULT get_LastChanged(DATE* p) override { return IHVEntryImpl::get_LastChanged(p); }
  HRESULT get_CreateDate(DATE* p) override { return IHVEntryImpl::get_CreateDate(p); }
  HRESULT GetAllShortcuts(IDispatch** p) override { return IHVEntryImpl::GetAllShortcuts(p); }
  HRESULT Move(IDispatch* folder, VARIANT_BOOL autoRename) override { return IHVEntryImpl::Move(folder, autoRename); }
  // The argument order differs from Move: the source comes first and the new name stands before
  // the target folder. Source and folder are both IDispatch pointers, so swapping them would still
  // compile.
  HRESULT CreateCopyOf(IDispatch* source, BSTR name, IDispatch* folder, VARIANT_BOOL autoRename) override {
    return IHVEntryImpl::CreateCopyOf(source, name, folder, autoRename);
  }
  HRESULT get_IsShortcut(VARIANT_BOOL* p) override { return IHVEntryImpl::get_IsShortcut(p); }
  HRESULT get_EntryType(Entry_Type* p) override { return IHVEntryImpl::get_EntryType(p); }
  HRESULT get_ParentFolder(IDispatch** p) override { return IHVEntryImpl::get_ParentFolder(p); }
  HRESULT get_Rights(IDispatch** p) override { return IHVEntryImpl::get_Rights(p); }
  HRESULT Delete() override { return IHVEntryImpl::Delete(); }
  HRESULT get_EffectiveRights(IDispatch** p) override { return IHVEntryImpl::get_EffectiveRights(p); }
  HRESULT get_TagData(IDispatch** p) override { return IHVEntryImpl::get_TagData(p); }
  HRESULT get_Flags(LONG* p) override { return IHVEntryImpl::get_Flags(p); }
  HRESULT Dispose() override { return IHVEntryImpl::Dispose(); }
  HRESULT get_ACLDisplayRights(IDispatch* trustee, IDispatch** p) override {
    return IHVEntryImpl::get_ACLDisplayRights(trustee, p);
  }
  HRESULT get_ACLDisplayRightsByName(BSTR name, IDispatch** p) override {
    return IHVEntryImpl::get_ACLDisplayRightsByName(name, p);
  }
  HRESULT CheckIsDirty(VARIANT_BOOL* p) override { return IHVEntryImpl::CheckIsDirty(p); }
  HRESULT get_ShortName(BSTR* p) override { return IHVEntryImpl::get_ShortName(p); }
  HRESULT get_Activities(Sort_Direction d, IDispatch** p) override { return IHVEntryImpl::get_Activities(d, p); }
  HRESULT get_EntryGUID(BSTR* p) override { return IHVEntryImpl::get_EntryGUID(p); }
  HRESULT get_IsIndexed(VARIANT_BOOL* p) override { return IHVEntryImpl::get_IsIndexed(p); }
  // The VARIANT_BOOL goes through unchanged, so a caller's 1 arrives as 1 and not as VARIANT_TRUE,
  // which is -1.
  HRESULT put_IsIndexed(VARIANT_BOOL v) override { return IHVEntryImpl::put_IsIndexed(v); }
  HRESULT get_IsNotIndexable(VARIANT_BOOL* p) override { return IHVEntryImpl::get_IsNotIndexable(p); }
  HRESULT put_IsNotIndexable(VARIANT_BOOL v) override { return IHVEntryImpl::put_IsNotIndexable(v); }
  HRESULT get_Color(OLE_COLOR* p) override { return IHVEntryImpl::get_Color(p); }
  HRESULT put_Color(OLE_COLOR v) override { return IHVEntryImpl::put_Color(v); }
  HRESULT get_CreatorName(BSTR* p) override { return IHVEntryImpl::get_CreatorName(p); }
  HRESULT get_CreatorSID(BSTR* p) override { return IHVEntryImpl::get_CreatorSID(p); }
  HRESULT get_Comment(BSTR* p) override { return IHVEntryImpl::get_Comment(p); }
  HRESULT put_Comment(BSTR v) override { return IHVEntryImpl::put_Comment(v); }
  HRESULT get_IsRecord(VARIANT_BOOL* p) override { return IHVEntryImpl::get_IsRecord(p); }
  HRESULT get_RecordProperties(IDispatch** p) override { return IHVEntryImpl::get_RecordProperties(p); }
  HRESULT get_OwnerSID(BSTR* p) override { return IHVEntryImpl::get_OwnerSID(p); }
  HRESULT get_OwnerName(BSTR* p) override { return IHVEntryImpl::get_OwnerName(p); }
  // The owner is set as an object but read back as text, through get_OwnerSID and get_OwnerName;
  // there is no matching getter for the object.
  HRESULT put_Owner(IDispatch* v) override { return IHVEntryImpl::put_Owner(v); }
};

// The template members that folders and documents carry.
template <class I>
class TemplateEntryDispatch : public EntryDispatch<I> {
 public:
  // Same base method as get_FieldDataEx with the preload flag fixed to false. GetFieldData and
  // GetTemplate are not virtual, so these overrides fill only the slots of I.
  HRESULT get_FieldData(IDispatch** p) override { return IHVEntryImpl::GetFieldData(false, p); }
  HRESULT get_Template(IDispatch** p) override { return IHVEntryImpl::GetTemplate(p); }
  // Comparing with 0 accepts every true value: VARIANT_TRUE (-1) and a plain 1 both become true,
  // while a comparison with VARIANT_TRUE would lose the 1.
  HRESULT get_FieldDataEx(VARIANT_BOOL preload, IDispatch** p) override {
    return IHVEntryImpl::GetFieldData(preload != 0, p);
  }
};

}  // namespace repoclient
