// The annotations of a page: IHVAnnotationImpl, the part every annotation
// class shares (its id, temporary id, creator, dates, comment, protected
// and private flags, the page it belongs to, its pending changes and the
// protection check), and CHVAnnotation, the class that serves every kind
// through IHVAnnotation with its values held as the annotation codec's
// record (wire/annotation_wire.h).  A kind that gets a class of its
// own (with its own interface and geometry objects) derives from
// IHVAnnotationImpl too and puts its creator into AnnotationCreators();
// the page, the reader and the writer treat every kind through the base.
//
// Protection: a stored, protected annotation may be changed (and removed)
// only by its creator or by the owner of the page's document, whoever set
// the flag.  A SID that is not known does not allow anybody: an
// annotation whose creator and owner SIDs are both empty can be changed by
// nobody while it is protected (unprotecting it needs one of the two, too).
// Without a session the check passes (nothing can be sent then anyway).
//
// Errors: COM members return HRESULTs with the COM error object; the
// operations for the page throw HRESULTs.
// Thread safety: registered "Both" with interlocked reference counts; no
// lock of its own (callers that share an annotation between threads
// serialise themselves; the page reaches its annotations on the caller's
// thread).
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "atlcom.h"
#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "protocol/object_base.h"
#include "wire/trace.h"
#include "repoclient.h"
#include "wire/annotation_wire.h"

namespace repoclient::content {

using wireformat::AnnotationRecord;

// 0x80040452 stands in content_ids.h.
inline constexpr HRESULT kHrInvalidRectangle = Hr(0x8004044Fu);     // "Annotation contains invalid rectangle."
inline constexpr HRESULT kHrInvalidPoint = Hr(0x80040450u);         // "Annotation contains invalid point."
inline constexpr HRESULT kHrInvalidTextPosition = Hr(0x80040451u);  // "... invalid text position."
inline constexpr HRESULT kHrUnknownAnnotationType = Hr(0x80040454u);
inline constexpr HRESULT kHrAnnotationNotFound = Hr(0x8004044Bu);
inline constexpr HRESULT kHrNotMonochromeBitmap = Hr(0x80040448u);

class IHVAnnotationImpl {
 public:
  IHVAnnotationImpl();
  virtual ~IHVAnnotationImpl();
  IHVAnnotationImpl(const IHVAnnotationImpl&) = delete;
  IHVAnnotationImpl& operator=(const IHVAnnotationImpl&) = delete;

  // ---- IHVAnnotation, forwarded by every class ----
  virtual HRESULT get_ID(LONG* pVal);
  virtual HRESULT get_Type(Annotation_Type* pVal);
  virtual HRESULT get_Comment(BSTR* pVal);
  virtual HRESULT put_Comment(BSTR newVal);
  virtual HRESULT get_Created(DATE* pVal);
  virtual HRESULT get_LastModified(DATE* pVal);
  virtual HRESULT get_CreatorName(BSTR* pVal);
  virtual HRESULT get_CreatorSID(BSTR* pVal);
  virtual HRESULT get_Protected(VARIANT_BOOL* pVal);
  virtual HRESULT put_Protected(VARIANT_BOOL newVal);
  virtual HRESULT get_PageNum(LONG* pVal);
  virtual HRESULT get_IsPrivate(VARIANT_BOOL* pVal);
  virtual HRESULT put_IsPrivate(VARIANT_BOOL newVal);

  // ---- what each kind fills in ----
  // When dirty (or when one of its geometry objects changed), records all
  // of the kind's values through the recording operations.
  virtual void AppendAnnotationProperties() = 0;
  virtual bool HasInvalidRectangle() { return false; }
  virtual bool HasInvalidPoint() { return false; }
  virtual bool HasInvalidTextPosition() { return false; }
  virtual Annotation_Type GetAnnotationType() = 0;
  virtual CComPtr<IDispatch> GetSelfDispatch() = 0;
  virtual GUID GetInterfaceId() = 0;
  // Makes the kind's geometry refuse changes (0x80040452).
  virtual void ProtectGeometry() = 0;
  // All values of the annotation as the codec holds them: the common ones
  // from the base, the kind's from the kind.  For drawing the annotation
  // and for the tests.
  virtual AnnotationRecord Values() = 0;
  // Replaces the kind values (the common ones of `values` are not used),
  // as the kinds' setters do: the protection check first, and while the
  // geometry is protected a change of a rectangle, point or position is
  // refused with 0x80040452.
  virtual void SetKindValues(const AnnotationRecord& values) = 0;

  // ---- recording (each replaces an earlier entry of the same id and
  // sets dirty) ----
  void RecordVariant(ULONG id, const VARIANT& value);
  void RecordLong(ULONG id, LONG value);
  void RecordBool(bool flag, ULONG id);
  void RecordString(ULONG id, BSTR text, bool asProperty);
  void Record(PropVal value, bool asProperty);

  // Fills the page's "HV:ann" element for an update: a new annotation its
  // temporary id and everything, a changed stored one its id and
  // everything, an unchanged stored one nothing.  Empties the change map.
  void CollectChanges(PropVal& element, bool& changed, bool& isNew);
  // Throws 0x80040452 when the current user may not change the
  // annotation (see the head of this file).
  void CheckAnnotationProtection();
  // The common values of an annotation read from the server.  SID texts
  // must begin "S-1-" and convert to a SID (else 0x8004030D); they are kept
  // in canonical form, an empty one leaves its field as it was.
  void SetCommonAnnotationValues(const std::optional<std::wstring>& comment, bool isPrivate, IHVPage* page,
                                 DATE created, DATE lastModified, const std::wstring& creatorSid,
                                 const std::wstring& ownerSid, bool isProtected);

  // ---- for the page ----
  LONG id() const { return idHidden_ ? 0 : id_; }
  void SetId(LONG id) { id_ = id; }
  LONG tempId() const { return tempId_; }
  void SetTempId(LONG id) { tempId_ = id; }
  void HideId() { idHidden_ = true; }
  void SetPage(LONG pageNum, BSTR pageId);
  bool dirty() const { return dirty_; }
  IHVLock* pageLock() const { return pageLock_; }
  IHVSession* session() const { return session_; }
  IHVDatabase* database() const { return database_; }
  BSTR pageId() const { return pageId_; }
  friend void SetAnnotationConnection(IHVAnnotationImpl& annotation, IHVDatabase* database, IHVLock* lock,
                                      IHVSession* session);

 protected:
  // The common values as a record (for Values()).
  void CommonValues(AnnotationRecord& r) const;
  // Whether the session's user may change the annotation now.
  bool MayChange();
  void SetDirty() { dirty_ = true; }
  // The body of a COM member under the class's interface id.
  template <class Body>
  HRESULT Member(const char* name, Body&& body) {
    TraceA("IHVAnnotationImpl::%s", name);
    return GuardComMethod(GetInterfaceId(), std::forward<Body>(body));
  }

 private:
  CComPtr<IHVLock> pageLock_;
  CComPtr<IHVSession> session_;
  CComPtr<IHVDatabase> database_;
  LONG id_ = 0, tempId_ = 0;
  std::map<ULONG, PendingChange> changes_;
  VARIANT_BOOL protected_ = VARIANT_FALSE, private_ = VARIANT_FALSE;
  CComBSTR creatorSid_, creatorName_, comment_, ownerSid_;
  DATE created_ = 0, lastModified_ = 0;
  bool dirty_ = false;
  LONG pageNum_ = 0;
  CComBSTR pageId_;
  bool idHidden_ = false;
};

// Hands the annotation the page's repository object, lock object and
// session (null clears each).
void SetAnnotationConnection(IHVAnnotationImpl& annotation, IHVDatabase* database, IHVLock* lock,
                             IHVSession* session);

// The object's IDispatch with a reference of the caller's; a failing
// query is thrown (E_FAIL as E_FAIL).
void GetDispatchOrThrow(IUnknown* object, IDispatch** out);

// The annotation base of an object of this module's annotation classes;
// null for any other object.  The caller keeps its own reference.
IHVAnnotationImpl* AnnotationImplOf(IUnknown* object);

// A made annotation: its IDispatch (holding the reference) and its base.
struct MadeAnnotation {
  CComPtr<IDispatch> object;
  IHVAnnotationImpl* impl = nullptr;
};

// The creator of a kind's objects: the object of the kind's values (the
// kind values of `values`; the common ones are set by the caller).
using AnnotationCreator = MadeAnnotation (*)(const AnnotationRecord& values);
// The creators by kind (0..17); a kind without an entry of its own is made
// by CHVAnnotation.
std::array<AnnotationCreator, 18>& AnnotationCreators();
// The object of a kind with a class; E_FAIL for any other kind.
MadeAnnotation CreateAnnotation(const AnnotationRecord& values);
// A new, not yet stored annotation of `kind` with the kind's defaults, ID 0
// and the temporary id; E_FAIL for a kind without a class.
MadeAnnotation CreateDefaultAnnotation(int32_t kind, LONG tempId);

// The bytes of a local file as a VT_ARRAY | VT_UI1 value; with
// skipFileHeader the first 14 bytes (a bitmap file's header) are left out.
// 0x80040486 when the file cannot be opened or read, 0x80040448 when it is
// too short for the header to be skipped.
void LoadBitmapFile(const wchar_t* path, VARIANT& out, bool skipFileHeader);
// *out := a VT_ARRAY | VT_UI1 copy of `bytes` (*out is not cleared first).
HRESULT BytesToVariant(const std::vector<uint8_t>& bytes, VARIANT* out);

// The private interface through which AnnotationImplOf finds the base.
// {99899214-41cc-4ffa-9cdc-383ee4d6fba5}
inline constexpr GUID kIidAnnotationImpl = {0x99899214, 0x41cc, 0x4ffa, {0x9c, 0xdc, 0x38, 0x3e, 0xe4, 0xd6, 0xfb, 0xa5}};

// The IHVAnnotation members of a class, forwarded to the base (they serve
// the kind's own interface too, whose first members they are).
#define HV_ANNOTATION_FORWARDERS                                                                      \
  HRESULT get_ID(LONG* p) override { return IHVAnnotationImpl::get_ID(p); }                          \
  HRESULT get_Type(Annotation_Type* p) override { return IHVAnnotationImpl::get_Type(p); }           \
  HRESULT get_Comment(BSTR* p) override { return IHVAnnotationImpl::get_Comment(p); }                \
  HRESULT put_Comment(BSTR v) override { return IHVAnnotationImpl::put_Comment(v); }                 \
  HRESULT get_Created(DATE* p) override { return IHVAnnotationImpl::get_Created(p); }                \
  HRESULT get_LastModified(DATE* p) override { return IHVAnnotationImpl::get_LastModified(p); }      \
  HRESULT get_CreatorName(BSTR* p) override { return IHVAnnotationImpl::get_CreatorName(p); }        \
  HRESULT get_CreatorSID(BSTR* p) override { return IHVAnnotationImpl::get_CreatorSID(p); }          \
  HRESULT get_Protected(VARIANT_BOOL* p) override { return IHVAnnotationImpl::get_Protected(p); }    \
  HRESULT put_Protected(VARIANT_BOOL v) override { return IHVAnnotationImpl::put_Protected(v); }     \
  HRESULT get_PageNum(LONG* p) override { return IHVAnnotationImpl::get_PageNum(p); }                \
  HRESULT get_IsPrivate(VARIANT_BOOL* p) override { return IHVAnnotationImpl::get_IsPrivate(p); }    \
  HRESULT put_IsPrivate(VARIANT_BOOL v) override { return IHVAnnotationImpl::put_IsPrivate(v); }

// The COM map entry through which AnnotationImplOf finds the base.
#define HV_ANNOTATION_IMPL_ENTRY                                                          \
  {&kIidAnnotationImpl, nullptr, [](void* self, REFIID, void** ppv) -> HRESULT {          \
     *ppv = static_cast<IHVAnnotationImpl*>(static_cast<_ComMapClass*>(self));            \
     return S_OK;                                                                         \
   }},

// Every kind through IHVAnnotation; its values are the codec's record.
class CHVAnnotation : public CComObjectRootEx<CComMultiThreadModel>,
                      public ISupportErrorInfoImpl<&IID_IHVAnnotation>,
                      public IHVAnnotationImpl,
                      public IDispatchImpl<IHVAnnotation> {
 public:
  BEGIN_COM_MAP(CHVAnnotation)
    COM_INTERFACE_ENTRY(IHVAnnotation)
    COM_INTERFACE_ENTRY2(IDispatch, IHVAnnotation)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    COM_INTERFACE_ENTRY_FUNC(kIidAnnotationImpl, ImplEntry)
  END_COM_MAP()

  static MadeAnnotation Create(const AnnotationRecord& values);

  HV_ANNOTATION_FORWARDERS

  void AppendAnnotationProperties() override;
  bool HasInvalidRectangle() override;
  bool HasInvalidPoint() override;
  bool HasInvalidTextPosition() override;
  Annotation_Type GetAnnotationType() override { return static_cast<Annotation_Type>(values_.type); }
  CComPtr<IDispatch> GetSelfDispatch() override { return CComPtr<IDispatch>(static_cast<IHVAnnotation*>(this)); }
  GUID GetInterfaceId() override { return IID_IHVAnnotation; }
  void ProtectGeometry() override { geometryLocked_ = true; }
  AnnotationRecord Values() override;

  void SetKindValues(const AnnotationRecord& values) override;

 private:
  static HRESULT ImplEntry(void* self, REFIID riid, void** ppv);
  AnnotationRecord values_;
  bool geometryLocked_ = false;
};

}  // namespace repoclient::content
