// IHVTrusteeImpl: what a repository user and a repository group have in
// common, the members of IHVSecurableTrustee and IHVTrustee for both:
// identity (name, id, SID), description, read-only access, feature rights,
// privileges, tags, named attributes, audit flags, the trustee's groups,
// creation, deletion, and the reads and writes behind them.
//
// Reads, on "/+HV/trustee" (by id as "?id=N", else by name as one more
// path segment): one "GET" for the ordinary properties, "fields=tags" for
// the tag list, "fields=effauditmask" for the effective audit mask, and a
// "PROPFIND" of HV:hvprops for the attributes, each only when a member
// asks.  Update sends, in this order: one "PUT" of an HV:trustee element
// with the property changes (the reply's "X-HV-ID" gives a new trustee its
// id), one "POST" per tag to unassign and then per tag to assign, one
// "PROPPATCH" of the attribute changes.
//
// A tag added and removed again before Update is neither assigned nor
// unassigned by it; one removed and added again is unassigned and then
// assigned.  The final classes route their COM members here with
// HV_TRUSTEE_MEMBERS (each interface of the trustee declares the same
// members, so one override in the final class serves all of them).
//
// Thread safety: threading model "Both"; the object base serialises its
// own state, the class takes no lock of its own; the session sends one
// request at a time.
#pragma once

#include <map>
#include <set>
#include <string>

#include "atlcom.h"
#include "audit/audit_flags.h"
#include "winnls.h"
#include "metadata/tag_data.h"
#include "wire/com_errors.h"
#include "protocol/object_base.h"
#include "repoclient.h"

#define IDR_HVUSER 209
#define IDR_HVGROUP 210
#define IDR_HVGROUPNAMECOLLECTION 211

namespace repoclient {

namespace trustee_ids {
inline constexpr ULONG kName = 10001, kId = 10009, kDescrip = 100036, kPriv = 100175, kAuditMask = 100215,
                       kEffAuditMask = 100240, kFlags = 100326, kUif = 100327, kTt = 100329, kTags = 100482,
                       kTag = 100510, kTrustee = 100500, kRow = 100507, kLinkedAccts = 100606, kSid = 100714,
                       kAuditAssigned = 210104, kEffPriv = 210105, kEffUif = 210106, kReadOnly = 210300,
                       kHvProps = 100359, kProp = 100503, kV = 100417, kTemplateField = 100407,
                       kPropFind = 210014, kPropertyUpdate = 210033, kSet = 210034, kRemove = 210035,
                       kDProp = 210015, kMultiStatus = 100607, kCol = 100332, kGroups = 100481,
                       kMembers = 100480, kHeaderOverwrite = 200050, kHeaderDepth = 200051,
                       kHeaderId = 200070;
}  // namespace trustee_ids

inline constexpr HRESULT kHrTrusteeExists = static_cast<HRESULT>(0x80040307u);
inline constexpr HRESULT kHrCreateBadName = static_cast<HRESULT>(0xC004233Bu);
inline constexpr HRESULT kHrAttributeNotFound = static_cast<HRESULT>(0xC0042378u);


// Ordered sets and maps of names that ignore letter case.
struct NoCaseLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const;
};
using NameSet = std::set<std::wstring, NoCaseLess>;

// Records `name` as the pending change of "HV:name" (asProperty as given)
// after the object's identity check; the cached field takes it.
HRESULT PutObjectName(IHVObjectImpl& object, BSTR name, BSTR* field, bool asProperty);
// Adds the header "Overwrite" with `value` to the object's next request.
HRESULT SetOverwriteProperty(IHVObjectImpl& object, bool exists, VARIANT_BOOL value);
// The text of a row's element `id` (a child, else an attribute); empty
// when it has none.
std::wstring RowText(const PropVal& row, ULONG id);
// The integer of a row's element `id`, 0 when it has none.
LONG RowLong(const PropVal& row, ULONG id);
// A text as it stands (empty for null); the same upper- or lower-cased.
std::wstring BstrText(BSTR text);
std::wstring CaseFolded(std::wstring text, bool upper);

class IHVTrusteeImpl : public HasTags {
 public:
  ~IHVTrusteeImpl() override;

  virtual VARIANT_BOOL IsUserClass() = 0;

  // The members of IHVSecurableTrustee and IHVTrustee.
  HRESULT TrusteeName(BSTR* pVal);
  HRESULT TrusteeIsUser(VARIANT_BOOL* pVal);
  HRESULT TrusteeGetFeatureRight(Feature_Right right, VARIANT_BOOL* pVal);
  HRESULT TrusteePutFeatureRight(Feature_Right right, VARIANT_BOOL value);
  HRESULT TrusteeGetPrivilege(Privilege priv, VARIANT_BOOL* pVal);
  HRESULT TrusteePutPrivilege(Privilege priv, VARIANT_BOOL value);
  HRESULT TrusteeGetGroupNames(IDispatch** pVal);
  HRESULT TrusteeTagCount(LONG* pVal);
  HRESULT TrusteeTag(LONG index, IDispatch** pVal);
  HRESULT TrusteeAddTag(IDispatch* tag);
  HRESULT TrusteeRemoveTag(IDispatch* tag);
  HRESULT TrusteeAssignedReasons(Audit_Event event, IDispatch** pVal);
  HRESULT TrusteeAuditFlags(IDispatch** pVal);
  HRESULT TrusteeEffectiveAuditFlags(IDispatch** pVal);
  HRESULT TrusteeResetAuditFlags();
  HRESULT TrusteeSid(BSTR* pVal);
  HRESULT TrusteeAttributeCount(LONG* pVal);
  HRESULT TrusteeAttributeName(LONG index, BSTR* pVal);
  HRESULT TrusteeGetAttribute(BSTR name, BSTR* pVal);
  HRESULT TrusteePutAttribute(BSTR name, BSTR value);
  HRESULT TrusteeRemoveAttribute(BSTR name);
  HRESULT TrusteeHasAttribute(BSTR name, VARIANT_BOOL* pVal);
  HRESULT TrusteeGetReadOnly(VARIANT_BOOL* pVal);
  HRESULT TrusteePutReadOnly(VARIANT_BOOL value);
  HRESULT TrusteePutName(BSTR name);
  HRESULT TrusteeCreate(IDispatch* database, BSTR name);
  HRESULT TrusteeDelete();
  HRESULT TrusteeGetDescription(BSTR* pVal);
  HRESULT TrusteePutDescription(BSTR value);
  HRESULT TrusteeId(LONG* pVal);
  HRESULT TrusteeLinkedDomainAccounts(IDispatch** pVal);
  HRESULT TrusteeGetGroups(IDispatch** pVal);

  // IHVObjectImpl
  bool IsConnected() override { return true; }
  bool IsIdentified() override { return name_.Length() > 0 || Exists(); }
  void CheckWritable() override;
  HttpUrlHvso GetObjectUrl() override;
  ULONG GetElementId() override { return trustee_ids::kTrustee; }
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  void PrepareUpdate(std::map<ULONG, PendingChange>& changes, PropVal::List& headers) override;
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override;

  // A repository trustee exists once it has an id; a Windows account
  // once it has a SID.
  virtual bool Exists() const { return id_ > 0; }
  // The factories' setters: no pending change, nothing loaded.
  void SetInternalName(const std::wstring& name);
  void SetInternalId(LONG id) { id_ = id; }
  // Reads the row `row` as the trustee's own element (no request).
  void ReadRow(const PropVal& row);
  const CComBSTR& CachedName() const { return name_; }
  const CComBSTR& CachedSid() const { return sid_; }
  LONG CachedId() const { return id_; }
  ULONG& Flags() { return flags_; }

 protected:
  IHVTrusteeImpl();
  bool RequiresIdentifiedOwner() override { return false; }
  // Loads `id` when the trustee exists.
  void LoadIfExists(ULONG id);

  // The query parameter that names the trustee in tag requests.
  virtual std::pair<std::wstring, std::wstring> TagOwner() { return {L"trustee", BstrText(name_)}; }
  void SendTags();
  void SendAttributes(PropVal::List& headers);
  void SetSid(const std::wstring& sid);
  void SetName(const std::wstring& name) { SetInternalName(name); }
  ULONG& Features() { return features_; }
  ULONG& Privileges() { return privileges_; }
  VARIANT_BOOL& ReadOnly() { return readOnly_; }
  PropVal& LinkedAccounts() { return linkedAccounts_; }
  AuditFlagsState& OwnAuditFlags() { return auditFlags_; }
  bool HasAttributeChanges() const { return !changedAttributes_.empty() || !removedAttributes_.empty(); }

 private:
  void ReadTags(const PropVal& tags);
  void ReadAttributes(const PropVal& response);

  LONG id_ = 0;
  CComBSTR sid_;
  CComBSTR description_;
  CComBSTR name_;
  ULONG flags_ = 0;
  ULONG privileges_ = 0;
  ULONG features_ = 0;
  VARIANT_BOOL readOnly_ = VARIANT_FALSE;
  NameSet tagsToAssign_;
  NameSet tagsToUnassign_;
  std::map<std::wstring, std::wstring, NoCaseLess> attributes_;
  NameSet changedAttributes_;
  NameSet removedAttributes_;
  PropVal linkedAccounts_;
  AuditFlagsState auditFlags_;
  AuditFlagsState effectiveAuditFlags_{0, false, true, false};
};

// A new trustee object of class T on the source's connection: known by
// `name` or `id` and read at once, or filled from `row` without a request
// (a row with neither a non-zero HV:id nor an HV:name: 0x8004030D).  The
// IDispatch with one reference for the caller; failures are thrown.
template <class T>
CComPtr<IDispatch> MakeTrustee(IHVObjectImpl& source, std::wstring name, LONG id, const PropVal* row) {
  if (row != nullptr) {
    id = RowLong(*row, trustee_ids::kId);
    name = RowText(*row, trustee_ids::kName);
    if (id == 0 && name.empty()) throw static_cast<HRESULT>(0x8004030Du);
  }
  CComObject<T>* object = nullptr;
  HRESULT hr = CComObject<T>::CreateInstance(&object);
  if (FAILED(hr)) throw hr;
  CComPtr<IDispatch> dispatch = object->GetSelfDispatch();
  object->InheritConnection(source);
  object->SetInternalName(name);
  object->SetInternalId(id);
  if (row != nullptr) {
    object->ReadRow(*row);
  } else {
    hr = object->Read(0);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  }
  return dispatch;
}

// Every trustee member, forwarded to the base; used inside the final
// class's declaration.
#define HV_TRUSTEE_MEMBERS()                                                                                      \
  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }                  \
  HRESULT Update() override { return IHVObjectImpl::Update(); }                                                  \
  HRESULT get_Name(BSTR* pVal) override { return TrusteeName(pVal); }                                            \
  HRESULT get_TrusteeType(Trustee_Type* pVal) override {                                                         \
    if (pVal == nullptr) return E_POINTER;                                                                       \
    *pVal = TRUSTEE_HV;                                                                                          \
    return S_OK;                                                                                                 \
  }                                                                                                              \
  HRESULT get_IsUser(VARIANT_BOOL* pVal) override { return TrusteeIsUser(pVal); }                                \
  HRESULT get_FeatureRight(Feature_Right r, VARIANT_BOOL* pVal) override { return TrusteeGetFeatureRight(r, pVal); } \
  HRESULT put_FeatureRight(Feature_Right r, VARIANT_BOOL v) override { return TrusteePutFeatureRight(r, v); }    \
  HRESULT get_Privilege(Privilege p, VARIANT_BOOL* pVal) override { return TrusteeGetPrivilege(p, pVal); }       \
  HRESULT put_Privilege(Privilege p, VARIANT_BOOL v) override { return TrusteePutPrivilege(p, v); }              \
  HRESULT GetGroupNames(IDispatch** pVal) override { return TrusteeGetGroupNames(pVal); }                        \
  HRESULT get_TagCount(LONG* pVal) override { return TrusteeTagCount(pVal); }                                    \
  HRESULT get_Tag(LONG i, IDispatch** pVal) override { return TrusteeTag(i, pVal); }                             \
  HRESULT AddTag(IDispatch* t) override { return TrusteeAddTag(t); }                                             \
  HRESULT RemoveTag(IDispatch* t) override { return TrusteeRemoveTag(t); }                                       \
  HRESULT get_AssignedReasons(Audit_Event e, IDispatch** pVal) override { return TrusteeAssignedReasons(e, pVal); } \
  HRESULT get_AuditFlags(IDispatch** pVal) override { return TrusteeAuditFlags(pVal); }                          \
  HRESULT get_EffectiveAuditFlags(IDispatch** pVal) override { return TrusteeEffectiveAuditFlags(pVal); }        \
  HRESULT ResetAuditFlags() override { return TrusteeResetAuditFlags(); }                                        \
  HRESULT get_SID(BSTR* pVal) override { return TrusteeSid(pVal); }                                              \
  HRESULT get_AttributeCount(LONG* pVal) override { return TrusteeAttributeCount(pVal); }                        \
  HRESULT get_AttributeName(LONG i, BSTR* pVal) override { return TrusteeAttributeName(i, pVal); }               \
  HRESULT get_Attribute(BSTR n, BSTR* pVal) override { return TrusteeGetAttribute(n, pVal); }                    \
  HRESULT put_Attribute(BSTR n, BSTR v) override { return TrusteePutAttribute(n, v); }                           \
  HRESULT RemoveAttribute(BSTR n) override { return TrusteeRemoveAttribute(n); }                                 \
  HRESULT get_HasAttribute(BSTR n, VARIANT_BOOL* pVal) override { return TrusteeHasAttribute(n, pVal); }         \
  HRESULT get_ReadOnlyAccess(VARIANT_BOOL* pVal) override { return TrusteeGetReadOnly(pVal); }                   \
  HRESULT put_ReadOnlyAccess(VARIANT_BOOL v) override { return TrusteePutReadOnly(v); }                          \
  HRESULT put_Name(BSTR n) override { return TrusteePutName(n); }                                                \
  HRESULT Create(IDispatch* d, BSTR n) override { return TrusteeCreate(d, n); }                                  \
  HRESULT Delete() override { return TrusteeDelete(); }                                                          \
  HRESULT get_Description(BSTR* pVal) override { return TrusteeGetDescription(pVal); }                           \
  HRESULT put_Description(BSTR v) override { return TrusteePutDescription(v); }                                  \
  HRESULT get_ID(LONG* pVal) override { return TrusteeId(pVal); }                                                \
  HRESULT get_LinkedDomainAccounts(IDispatch** pVal) override { return TrusteeLinkedDomainAccounts(pVal); }      \
  HRESULT GetGroups(IDispatch** pVal) override { return TrusteeGetGroups(pVal); }

}  // namespace repoclient
