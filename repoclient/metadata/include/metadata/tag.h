// CHVTag ("repoclient.Tag"): one tag of a repository, a named mark with a
// description and a secure flag, read with "GET" on "/+HV/tag" (by id as
// the query parameter "id", else by name as one more path segment) and
// written with one "PUT" of an HV:tag element.
//
// A tag made through its ProgID is new: Create makes it on the server;
// until then it can neither be read nor renamed.  A deleted tag is new
// again: it keeps neither its id nor its name.
//
// Thread safety: threading model "Both"; the object base serialises its
// own state, the class takes no lock of its own; the session sends one
// request at a time.
#pragma once

#include "atlcom.h"
#include "protocol/object_base.h"
#include "wire/prop_kinds.h"
#include "repoclient.h"

// Registry-script ids of the tag and field-data classes.
#define IDR_HVTAG 450
#define IDR_HVTAGDATA 451
#define IDR_HVFIELDDATA 452

namespace repoclient {

namespace tag_ids {
inline constexpr ULONG kId = 10009;        // HV:id
inline constexpr ULONG kName = 10001;      // HV:name
inline constexpr ULONG kDescrip = 100036;  // HV:descrip
inline constexpr ULONG kSecure = 100214;   // HV:secure
inline constexpr ULONG kTag = 100510;      // HV:tag
inline constexpr ULONG kTags = 100482;     // HV:tags
inline constexpr ULONG kTagApp = 100802;   // HV:tagapp
inline constexpr ULONG kComment = 100743;  // HV:comment
inline constexpr ULONG kCol = 100332;      // HV:col
inline constexpr ULONG kHeaderOverwrite = 200050;
inline constexpr ULONG kHeaderIf = 200053;
}  // namespace tag_ids

// Codes of the tag classes.
inline constexpr HRESULT kHrTagExists = static_cast<HRESULT>(0x80040307u);
inline constexpr HRESULT kHrSecureTag = static_cast<HRESULT>(0x800404C0u);

class CHVTag : public CComObjectRootEx<CComMultiThreadModel>,
               public CComCoClass<CHVTag, &CLSID_HVTag>,
               public ISupportErrorInfoImpl<&IID_IHVTag, &IID_IHVObject>,
               public IDispatchImpl<IHVObject>,
               public IHVObjectImpl,
               public IDispatchImpl<IHVTag> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVTAG)

  BEGIN_COM_MAP(CHVTag)
    COM_INTERFACE_ENTRY(IHVTag)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVTag)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVTag();
  ~CHVTag() override;

  // A tag known by id, or by name, on the creator's connection, read at
  // once (a failing read is thrown).
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& creator, LONG id);
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& creator, BSTR name);
  // A tag of one reply row (an HV:tag element with its id or name), read
  // from the row without a request; a row with neither fails 0x8004030D.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& creator, const PropVal& row);

  // IHVTag
  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  HRESULT get_ID(LONG* pVal) override;
  HRESULT get_Description(BSTR* pVal) override;
  HRESULT put_Description(BSTR newVal) override;
  HRESULT Create(IDispatch* Database, BSTR Name) override;
  HRESULT Delete() override;
  HRESULT get_Name(BSTR* pVal) override;
  HRESULT put_Name(BSTR newVal) override;
  HRESULT get_IsSecure(VARIANT_BOOL* pVal) override;
  HRESULT put_IsSecure(VARIANT_BOOL newVal) override;

  // IHVObjectImpl.  The base gates reads with IsIdentified, which a tag
  // answers with its addressability (a name or an existing tag).
  bool IsIdentified() override { return IsAddressable(); }
  HttpUrlHvso GetObjectUrl() override;
  ULONG GetElementId() override { return tag_ids::kTag; }
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override;
  void CheckWritable() override;
  GUID GetInterfaceId() override { return IID_IHVTag; }
  CComPtr<IDispatch> GetSelfDispatch() override;

  // The tag exists on the server (or its creation is under way).
  bool Exists() const { return creationPending_ || id_ > 0; }
  bool IsAddressable() const { return name_.Length() > 0 || Exists(); }

 private:
  static CComObject<CHVTag>* NewObject(IHVObjectImpl& creator, CComPtr<IDispatch>& dispatch);

  LONG id_ = 0;
  CComBSTR description_;
  CComBSTR name_;
  VARIANT_BOOL secure_ = VARIANT_FALSE;
  bool creationPending_ = false;
};

// The IHVTag behind an object, with its id and name read (failures
// thrown); null `object` or one that is no tag: E_INVALIDARG.
struct TagIdentity {
  LONG id = 0;
  CComBSTR name;
};
TagIdentity ReadTagIdentity(IDispatch* object, bool withName);

}  // namespace repoclient

namespace repoclient {
// Gives the repository, connection and entry objects the makers of the tag
// objects they hand out.  Runs when this code is loaded; a program that
// links the room without the module calls it itself.
void InstallTagFactories();
}  // namespace repoclient
