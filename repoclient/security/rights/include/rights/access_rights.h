// Access-control entries and the access-control list of a repository
// entry.
//
// CHVAccessControlEntry: for one trustee, scope and secured object, the
// rights allowed and those denied.  A right is set or cleared with the
// rights that hang on it (wireformat/privileges.h: granting a right grants
// what it implies, revoking it revokes what needs it); a right of another
// kind fails with 0x8004047B.  The trustee text is resolved once: a
// domain-qualified account name becomes its SID (a Windows trustee), a
// SID of a Windows account keeps its text and gets its account name, any
// other text stays a repository trustee's name.
//
// CHVAccessRights: the list of one entry, read at creation ("PROPFIND" of
// "D:acl", "Depth" 0): the reply's grant and deny elements of one trustee,
// scope and object merge into one entry, and entries inherited from a
// folder keep that folder's path and are never written back.  Update
// sends the whole explicit list with "ACL" (deny elements first, then
// grants; "HV:inherits-rights"; "Depth" "Infinity" when applied
// recursively, else "0"; "If" with the entry's lock token while the entry
// holds a lock) when anything changed.  The root's list goes by the
// root's id ("/+HV/entry/<id>"), its path being the logins'.  A composite right in a set
// travels as the single rights it stands for, so a list read back and
// written again never grants more than it did.
//
// Thread safety: threading model "Both"; one caller thread at a time.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "atlcom.h"
#include "protocol/object_base.h"
#include "repoclient.h"

namespace repoclient {

class IHVHasEntryLock;

#define IDR_HVACCESSCONTROLENTRY 216
#define IDR_HVACCESSRIGHTS 208

inline constexpr HRESULT kHrRemoveOthersAce = static_cast<HRESULT>(0x80040474u);
inline constexpr HRESULT kHrScopeMismatch = static_cast<HRESULT>(0x80040479u);
inline constexpr HRESULT kHrNoSuchAce = static_cast<HRESULT>(0x8004047Au);
inline constexpr HRESULT kHrRightNotApplicable = static_cast<HRESULT>(0x8004047Bu);

class CHVAccessControlEntry : public CComObjectRootEx<CComMultiThreadModel>,
                              public CComCoClass<CHVAccessControlEntry, &CLSID_HVAccessControlEntry>,
                              public ISupportErrorInfoImpl<&IID_IHVAccessControlEntry>,
                              public IDispatchImpl<IHVAccessControlEntry> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVACCESSCONTROLENTRY)

  BEGIN_COM_MAP(CHVAccessControlEntry)
    COM_INTERFACE_ENTRY(IHVAccessControlEntry)
    COM_INTERFACE_ENTRY2(IDispatch, IHVAccessControlEntry)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  // A new entry of a list of `kind` (0 entry, 1 volume, 2 field, 3
  // template) of `database`; one reference held by the caller.
  static CComPtr<IHVAccessControlEntry> Create(IHVDatabase* database, int kind, CHVAccessControlEntry** made);
  static CHVAccessControlEntry* FromDispatch(IDispatch* object);

  void SetTrusteeName(const std::wstring& text);

  HRESULT get_Trustee(IDispatch** pVal) override;
  HRESULT get_Allow(LONG Right, VARIANT_BOOL* pVal) override;
  HRESULT put_Allow(LONG Right, VARIANT_BOOL newVal) override;
  HRESULT get_Deny(LONG Right, VARIANT_BOOL* pVal) override;
  HRESULT put_Deny(LONG Right, VARIANT_BOOL newVal) override;
  HRESULT get_Object(IDispatch** pVal) override;
  HRESULT get_Scope(LONG* pVal) override;
  HRESULT put_Scope(LONG newVal) override;
  HRESULT get_ObjectAsListing(IDispatch* Params, IDispatch** pVal) override;
  HRESULT get_TrusteeType(LONG* pVal) override;
  HRESULT get_TrusteeName(BSTR* pVal) override;
  HRESULT AllowAll(VARIANT_BOOL set) override;
  HRESULT DenyAll(VARIANT_BOOL set) override;

 private:
  HRESULT ChangeRight(const char* trace, LONG Right, bool grant, std::set<uint32_t>* into, std::set<uint32_t>& from);

 public:
  std::set<uint32_t> allowed, denied;
  LONG trusteeType = 0;  // 0 repository trustee, 1 Windows account
  std::wstring trustee, objectPath, accountName;
  LONG scope = 0;
  bool isNew = false, modified = false, inherited = false;
  int kind = 0;
  CComPtr<IHVDatabase> database;
  CComPtr<IDispatch> source;
  CComPtr<IHVSession> session;
};

class CHVAccessRights : public CComObjectRootEx<CComMultiThreadModel>,
                        public CComCoClass<CHVAccessRights, &CLSID_HVAccessRights>,
                        public ISupportErrorInfoImpl<&IID_IHVAccessRights, &IID_IHVObject>,
                        public IDispatchImpl<IHVObject>,
                        public IHVObjectImpl,
                        public IDispatchImpl<IHVAccessRights> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVACCESSRIGHTS)

  BEGIN_COM_MAP(CHVAccessRights)
    COM_INTERFACE_ENTRY(IHVAccessRights)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVAccessRights)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  ~CHVAccessRights() override;

  // The list of an entry, read from the server.  Throws.
  static CComPtr<IDispatch> CreateForDispatch(IHVHasEntryLock& entry, const std::wstring& fullPath);
  // The list of the entry at a repository path, for an object that shows
  // the entry (a listing's row): the creator becomes the list's object.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& creator, const std::wstring& path);

  // IHVAccessRights
  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override;
  HRESULT get__NewEnum(IUnknown** pVal) override;
  HRESULT get_Count(LONG* pVal) override;
  HRESULT get_Item(LONG Index, IDispatch** pVal) override;
  HRESULT AddAccessControlEntry(IDispatch* Trustee, LONG Scope, IDispatch** pVal) override;
  HRESULT AddAccessControlEntryByName(BSTR Trustee, LONG Scope, IDispatch** pVal) override;
  HRESULT RemoveAccessControlEntry(IDispatch* Ace) override;
  HRESULT get_FilterTrustee(IDispatch** pVal) override;
  HRESULT put_FilterTrustee(IDispatch* newVal) override;
  HRESULT RetrieveAccessControlEntry(IDispatch* Trustee, LONG Scope, IDispatch* Object, IDispatch** pVal) override;
  HRESULT RetrieveAccessControlEntryByName(BSTR Trustee, LONG Scope, IDispatch* Object, IDispatch** pVal) override;
  HRESULT get_Object(IDispatch** pVal) override;
  HRESULT put_ApplyRecursively(VARIANT_BOOL newVal) override;
  HRESULT get_InheritsRights(VARIANT_BOOL* pVal) override;
  HRESULT put_InheritsRights(VARIANT_BOOL newVal) override;
  HRESULT get_ObjectAsListing(IDispatch* Params, IDispatch** pVal) override;

  // IHVObjectImpl
  bool IsConnected() override { return !objectPath_.empty(); }
  HttpUrlHvso GetObjectUrl() override;
  GUID GetInterfaceId() override { return IID_IHVAccessRights; }
  CComPtr<IDispatch> GetSelfDispatch() override;

  // The list's entries (for tests).
  const std::vector<CComPtr<IHVAccessControlEntry>>& Entries() const { return entries_; }

 private:
  void Load();
  void ReadAcl(const PropVal& acl);
  PropVal BuildAcl();
  HRESULT FindEntry(const std::wstring& trustee, LONG scope, IDispatch* object, IDispatch** pVal);
  std::wstring PathOfObject(IDispatch* object);

  std::vector<CComPtr<IHVAccessControlEntry>> entries_;
  std::wstring objectPath_;
  CComPtr<IDispatch> object_;
  CComPtr<IHVLock> lock_;
  VARIANT_BOOL inheritsRights_ = VARIANT_TRUE;
  VARIANT_BOOL applyRecursively_ = VARIANT_FALSE;
  std::set<std::pair<std::wstring, LONG>> removed_;
  bool aclChanged_ = false;
  LONG rootId_ = 0;  // the root's id: its list is read and written by id
};

}  // namespace repoclient
