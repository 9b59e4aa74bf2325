// The activities of the repository's activity log, one class per kind of
// change the library models: creation, deletion, copy and move of an entry
// (kinds 1-4), deletion and change of a template field (20, 21), change of
// a repository option (22), release and restore of an entry (23, 24).
// Each is made from a log row (an "HV:activity" element) by the activity
// stream, holds the row's sequence number, kind and SID and its kind's
// data, and is read only afterwards.  No class is creatable by callers.
//
//   IHVActivityImpl     the shared state and the four common members
//   CHVActivity<...>    the COM frame of one class over its own interface
//   ActivityFromRow     the object of a row's kind; null for a kind that
//                       has no class
//
// The entry- and field-valued members ask the repository object
// (GetEntryByID, GetTemplateFieldByID); UserName asks it for the SID's
// account name once it resolves.  The parent members of an activity that
// was not made from a full log row read that row ("asn" of "/+HV/actlog")
// on first use.
//
// Thread safety: free-threaded objects; the lazily filled values are
// written without a lock (one caller at a time).
#pragma once

#include <string>

#include "atlcom.h"
#include "wire/com_errors.h"
#include "protocol/object_base.h"
#include "wire/trace.h"
#include "repoclient.h"

namespace repoclient {

// What every kind's row can carry; each kind fills its own part.
struct ActivityFields {
  std::wstring path, path2;          // entry / source path, destination path
  std::wstring guid, guid2;          // entry / source GUID, destination GUID
  LONG id = 0, id2 = 0;              // entry / source id, destination id
  std::wstring parentGuid, parentGuid2;
  LONG parentId = 0, parentId2 = 0;  // source parent, destination parent
  std::wstring targetGuid;           // a deleted entry's target
  LONG targetId = 0;
  LONG entryType = 0;
  ULONG activities = 0;              // a release's activity mask
  std::wstring name;                 // template field or option name
};

class IHVActivityImpl {
 public:
  virtual ~IHVActivityImpl();

  HRESULT get_SequenceNumber(LONGLONG* pVal);
  HRESULT get_Type(Activity_Type* pVal);
  HRESULT get_SID(BSTR* pVal);
  HRESULT get_UserName(BSTR* pVal);

  virtual Activity_Type GetActivityType() = 0;
  virtual CComPtr<IDispatch> GetDispatch() = 0;
  virtual GUID GetInterfaceId() = 0;
  // Fills the object from a log row; throws 0x8004030D for a row that
  // lacks what the kind needs.
  void ReadFromRow(const PropVal& row);

  // Binds the object to `creator`'s repository object and session.
  void Bind(IHVObjectImpl& creator);
  void Bind(IHVDatabase* database, IHVSession* session);
  // Fills the object from what a notification carries (no full row).
  void SetFields(LONGLONG asn, const std::wstring& sid, const ActivityFields& fields);

 protected:
  IHVActivityImpl();
  // The frame of a member: trace "<class>::<member>", E_POINTER for a null
  // out-pointer, failures reported against the class's interface.
  template <class T, class Body>
  HRESULT Member(const char* member, T* out, Body&& body);
  // Reads the activity's row again when it was not made from a full one.
  void EnsureFullRow();
  HRESULT Text(const char* member, const std::wstring& field, BSTR* out, bool reload = false);
  HRESULT Long(const char* member, const LONG& field, LONG* out, bool reload = false);
  HRESULT EntryObject(const char* member, const LONG& id, IDispatch** out, bool reload = false);
  HRESULT ParentPath(const char* member, const std::wstring& path, BSTR* out);
  virtual const char* ClassName() = 0;
  virtual void ReadKind(const PropVal& row) = 0;

  ActivityFields fields_;
  bool fullRow_ = false;
  LONGLONG sequenceNumber_ = 0;
  std::wstring sid_;
  std::wstring userName_;
  CComPtr<IHVSession> session_;
  CComPtr<IHVDatabase> database_;
};

template <class Derived, class Interface, const IID* Iid, Activity_Type Kind>
class CHVActivity : public CComObjectRootEx<CComMultiThreadModel>,
                    public ISupportErrorInfoImpl<Iid>,
                    public IHVActivityImpl,
                    public IDispatchImpl<IHVActivity>,
                    public IDispatchImpl<Interface> {
 public:
  BEGIN_COM_MAP(CHVActivity)
    COM_INTERFACE_ENTRY(Interface)
    COM_INTERFACE_ENTRY2(IDispatch, Interface)
    COM_INTERFACE_ENTRY(IHVActivity)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  ~CHVActivity() override { TraceA("%s::~%s", Derived::kClass, Derived::kClass); }

  HRESULT get_SequenceNumber(LONGLONG* pVal) override { return IHVActivityImpl::get_SequenceNumber(pVal); }
  HRESULT get_Type(Activity_Type* pVal) override { return IHVActivityImpl::get_Type(pVal); }
  HRESULT get_SID(BSTR* pVal) override { return IHVActivityImpl::get_SID(pVal); }
  HRESULT get_UserName(BSTR* pVal) override { return IHVActivityImpl::get_UserName(pVal); }

  Activity_Type GetActivityType() override { return Kind; }
  CComPtr<IDispatch> GetDispatch() override { return CComPtr<IDispatch>(static_cast<Interface*>(this)); }
  GUID GetInterfaceId() override { return *Iid; }

  // The activity of `row`, bound to `creator`.  Throws.
  static CComPtr<IDispatch> CreateFromRow(IHVObjectImpl& creator, const PropVal& row) {
    CComObject<Derived>* object = nullptr;
    ThrowIfFailed(CComObject<Derived>::CreateInstance(&object));
    CComPtr<IDispatch> dispatch = object->GetDispatch();
    object->Bind(creator);
    object->ReadFromRow(row);
    return dispatch;
  }
  // The activity of what a notification tells of it: not a full row, so
  // the parent members read the row on first use.  Throws.
  static CComPtr<IDispatch> CreateFromFields(IHVDatabase* database, IHVSession* session, LONGLONG asn,
                                             const std::wstring& sid, const ActivityFields& fields) {
    CComObject<Derived>* object = nullptr;
    ThrowIfFailed(CComObject<Derived>::CreateInstance(&object));
    CComPtr<IDispatch> dispatch = object->GetDispatch();
    object->Bind(database, session);
    object->SetFields(asn, sid, fields);
    return dispatch;
  }

 protected:
  CHVActivity() { TraceA("%s::%s", Derived::kClass, Derived::kClass); }
  const char* ClassName() override { return Derived::kClass; }
};

// The activity of a log row by its "HV:event"; null for a kind without a
// class.  Throws.
CComPtr<IDispatch> ActivityFromRow(IHVObjectImpl& creator, const PropVal& row, LONG kind);
// The activity of `kind` from a notification's values (see
// CreateFromFields), bound to the repository object and session that
// received it; null for a kind without a class.  Throws.
CComPtr<IDispatch> ActivityFromFields(IHVDatabase* database, IHVSession* session, LONG kind, LONGLONG asn,
                                      const std::wstring& sid, const ActivityFields& fields);
// Sets the notifications' activity maker (notify/notification.h) to these
// classes; done when this room's code is loaded whole, as the module loads
// it.  A program that links the room plainly calls it itself.
void InstallNotificationActivity();
// Whether a kind has a class.
bool HasActivityClass(LONG kind);

}  // namespace repoclient
