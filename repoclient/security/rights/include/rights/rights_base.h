// Access-control entries and the list base every access-control list of
// the library stands on (an entry's, a template field's, the default list
// of fields, a volume's and a template's).
//
// CHVAccessControlEntry: for one trustee, scope and secured object, the
// rights allowed and those denied.  A right is set or cleared with the
// rights that hang on it (wire/privileges.h: granting a right grants
// what it implies, revoking it revokes what needs it); a right of another
// kind fails with 0x8004047B.  The trustee text is resolved once: a
// domain-qualified account name becomes its SID (a Windows trustee), a
// SID of a Windows account keeps its text and gets its account name, any
// other text stays a repository trustee's name.
//
// IHVRightsImpl: the entries of one secured object, read at creation
// ("PROPFIND" of "D:acl", "Depth" 0, at the class's URL): the reply's
// grant and deny elements of one trustee, scope and object merge into one
// entry, and entries inherited from a parent keep that parent's path and
// are never written back.  Update sends the whole explicit list with "ACL"
// (deny elements first, then grants) when anything changed; a composite
// right in a set travels as the single rights it stands for, so a list
// read back and written again never grants more than it did.  Count and
// Item count the filter trustee's entries when one is set; _NewEnum walks
// every entry whatever the filter.  A class supplies the hooks: its
// rights kind, the scopes its entries take (entry lists scopes 1-9, the
// others none), the path of an object argument, its URL and what the
// write adds (AddToWrite).
//
// RightsMembers<T, Interface>: the thirteen members every list interface
// begins with (Database ... Object), forwarded to T's base, so the class's
// own interface and IHVRights serve the same code.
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

#define IDR_HVACCESSCONTROLENTRY 216

inline constexpr HRESULT kHrRemoveOthersAce = static_cast<HRESULT>(0x80040474u);
inline constexpr HRESULT kHrScopeMismatch = static_cast<HRESULT>(0x80040479u);
inline constexpr HRESULT kHrNoSuchAce = static_cast<HRESULT>(0x8004047Au);
inline constexpr HRESULT kHrRightNotApplicable = static_cast<HRESULT>(0x8004047Bu);

// The "Name" of a trustee object (a user, group or Windows account);
// E_INVALIDARG for none or an object without one.
HRESULT TrusteeNameOf(IDispatch* trustee, CComBSTR& name);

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

class IHVRightsImpl : public IHVObjectImpl {
 public:
  ~IHVRightsImpl() override;

  // Hooks.
  virtual int RightsKind() const = 0;
  // Throws 0x80040479 for a scope the list's entries do not take: an
  // entry list's need one, the others none.
  virtual void CheckScope(LONG scope);
  // The object path an entry of `object` carries; null: the list's own.
  virtual std::wstring PathOfObject(IDispatch* object);
  // What a write adds to the list's D:acl and headers (entry lists:
  // HV:inherits-rights, "Depth", "If").
  virtual void AddToWrite(PropVal& acl, PropVal::List& headers) {}
  virtual HRESULT RightsObject(IDispatch** pVal);

  bool IsConnected() override;

  // The members of IHVRights.
  HRESULT RightsUpdate();
  HRESULT RightsNewEnum(IUnknown** pVal);
  HRESULT RightsCount(LONG* pVal);
  HRESULT RightsItem(LONG Index, IDispatch** pVal);
  HRESULT RightsAdd(IDispatch* Trustee, LONG Scope, IDispatch** pVal);
  HRESULT RightsAddByName(BSTR Trustee, LONG Scope, IDispatch** pVal);
  HRESULT RightsRemove(IDispatch* Ace);
  HRESULT RightsGetFilter(IDispatch** pVal);
  HRESULT RightsPutFilter(IDispatch* newVal);
  HRESULT RightsRetrieve(IDispatch* Trustee, LONG Scope, IDispatch* Object, IDispatch** pVal);
  HRESULT RightsRetrieveByName(BSTR Trustee, LONG Scope, IDispatch* Object, IDispatch** pVal);

  // The list's entries (for tests).
  const std::vector<CComPtr<IHVAccessControlEntry>>& Entries() const { return entries_; }
  const std::wstring& ObjectPath() const { return objectPath_; }
  bool IsDefaultList() const { return default_; }

 protected:
  // The object path (a "/" path in backslash form); every entry gets it.
  void SetObjectPath(const std::wstring& path);
  // The path and the secured object.
  void SetObject(const std::wstring& path, IDispatch* object);
  void MarkDefault() { default_ = true; }
  // The address of a definition's list (a field's, a volume's, a
  // template's) below `path`: "id" = "default" for the default list,
  // "id" = `id` when known, else the object path as one more segment.
  HttpUrlHvso DefinitionListUrl(const wchar_t* path, LONG id);
  // Reads the list from GetObjectUrl.  Throws.
  void Load();

  std::vector<CComPtr<IHVAccessControlEntry>> entries_;
  std::wstring objectPath_;
  CComPtr<IDispatch> object_;
  VARIANT_BOOL inheritsRights_ = VARIANT_TRUE;
  bool aclChanged_ = false;

 private:
  void ReadAcl(const PropVal& acl);
  PropVal BuildAcl();
  HRESULT FindEntry(const std::wstring& trustee, LONG scope, IDispatch* object, IDispatch** pVal);
  bool Shown(const CHVAccessControlEntry& ace) const;

  CComPtr<IDispatch> filter_;  // the filter trustee
  std::wstring filterName_;
  bool default_ = false;
  std::set<std::pair<std::wstring, LONG>> removed_;
};

template <class T, class Interface>
class RightsMembers : public IDispatchImpl<Interface> {
 public:
  HRESULT get_Database(IDispatch** pVal) override { return Self().IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return Self().RightsUpdate(); }
  HRESULT get__NewEnum(IUnknown** pVal) override { return Self().RightsNewEnum(pVal); }
  HRESULT get_Count(LONG* pVal) override { return Self().RightsCount(pVal); }
  HRESULT get_Item(LONG Index, IDispatch** pVal) override { return Self().RightsItem(Index, pVal); }
  HRESULT AddAccessControlEntry(IDispatch* Trustee, LONG Scope, IDispatch** pVal) override {
    return Self().RightsAdd(Trustee, Scope, pVal);
  }
  HRESULT AddAccessControlEntryByName(BSTR Trustee, LONG Scope, IDispatch** pVal) override {
    return Self().RightsAddByName(Trustee, Scope, pVal);
  }
  HRESULT RemoveAccessControlEntry(IDispatch* Ace) override { return Self().RightsRemove(Ace); }
  HRESULT get_FilterTrustee(IDispatch** pVal) override { return Self().RightsGetFilter(pVal); }
  HRESULT put_FilterTrustee(IDispatch* newVal) override { return Self().RightsPutFilter(newVal); }
  HRESULT RetrieveAccessControlEntry(IDispatch* Trustee, LONG Scope, IDispatch* Object, IDispatch** pVal) override {
    return Self().RightsRetrieve(Trustee, Scope, Object, pVal);
  }
  HRESULT RetrieveAccessControlEntryByName(BSTR Trustee, LONG Scope, IDispatch* Object, IDispatch** pVal) override {
    return Self().RightsRetrieveByName(Trustee, Scope, Object, pVal);
  }
  HRESULT get_Object(IDispatch** pVal) override { return Self().RightsObject(pVal); }

 private:
  IHVRightsImpl& Self() { return static_cast<T&>(*this); }
};

}  // namespace repoclient
