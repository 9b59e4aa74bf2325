// The base of every repository object: the tie to the server (session and
// repository object), the ids of the properties already loaded, the
// changes waiting to be sent, bit changes to flags properties and extra
// headers for the next request; it drives every property read and update
// through virtual operations that each class fills in, and serves the two
// members every repository object offers (IHVObject::Database, Update).
// Property values live in the classes' own fields, not here.
//
// A COM class derives from its dual interfaces and from this base and
// routes the shared members here: get_Database and Update override the
// interface members and this base's virtual ones at once, so a class
// writes them as forwarders (return IHVObjectImpl::Update();).
//
// Failures inside are thrown HRESULTs; the members that return an HRESULT
// catch them and report them with the class's interface id
// (GetInterfaceId) as the error object's GUID.  Read and Update report the
// message text a class reader filled in before it threw, when there is one.
//
// Thread safety: an object registered "Both" may be called from several
// threads; the base serialises its own members with one recursive lock per
// object, so that its fields are never changed by two threads at once.
// put_Connection and InheritConnection do not hold it while they ask the
// other object.  The session serialises the requests.
#pragma once

#include "atlbase.h"
#include "oaidl.h"
#include "wire/http_url.h"
#include "protocol/hv_session.h"
#include "wire/prop_val.h"
#include "repoclient.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace repoclient {

struct PendingChange {
  PropVal value;
  bool asProperty = false;  // true: the first change list of Update, false: the second
};

struct FlagChange {
  ULONG mask = 0;
  VARIANT_BOOL set = VARIANT_FALSE;  // nonzero sets the masked bits, zero clears them
};

class IHVObjectImpl {
 public:
  using ListPtr = std::shared_ptr<PropVal::List>;

  virtual ~IHVObjectImpl();
  IHVObjectImpl(const IHVObjectImpl&) = delete;
  IHVObjectImpl& operator=(const IHVObjectImpl&) = delete;

  // ---- the operations each class fills in, in slot order ----
  virtual bool IsConnected() { return true; }
  virtual bool CanUpdate() { return true; }
  virtual bool IsIdentified() { return IsConnected(); }
  // Appends "<label>: <value>" (string-table texts; the template is string
  // 994), after one blank when the text is not empty.
  virtual void AppendLabeledText(UINT labelId, UINT valueId, CComBSTR& text);
  virtual void PrepareUpdate(std::map<ULONG, PendingChange>& changes, PropVal::List& headers) {}
  // Sends the changes; may leave a reply tree in reply.
  virtual void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                                      std::shared_ptr<PropVal>& reply) {}
  // A class that replaces it may fill `message` before it throws: Read and
  // Update report that text as the failure's description.
  virtual void ReadPropertyTree(const PropVal& record, std::wstring& message, bool updateReply);
  virtual void ReadProperties(const PropVal::List& records, std::wstring& message, bool updateReply);
  virtual bool ReadUpdatedProperty(const PropVal& record) { return false; }
  virtual void AfterRead() {}
  virtual HttpUrlHvso GetObjectUrl() { return HttpUrlHvso(); }
  virtual ULONG GetElementId() { return 0; }
  // Sends the read request for context.requestedId and leaves the reply
  // tree in context.tree.
  virtual void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) {}
  virtual bool ReadProperty(const PropVal& record) { return false; }
  virtual bool HandlePropertyError(const PropVal& record) { return false; }
  virtual GUID GetInterfaceId() = 0;
  virtual void CheckWritable();
  // The repository object (may be null).
  virtual CComPtr<IHVDatabase> GetDatabase();
  // The session; throws 0x80040303 when there is none and allowNone is false.
  virtual CComPtr<IHVSession> GetSession(bool allowNone);
  virtual bool AllowsNoSession() { return false; }
  // The object's own IDispatch (a query of the outer object); a failing
  // query is thrown.
  virtual CComPtr<IDispatch> GetSelfDispatch() = 0;
  virtual HRESULT Update();
  // The repository object's IDispatch; S_OK with null when there is none.
  virtual HRESULT get_Database(IDispatch** result);
  virtual bool HasPendingChanges();

  // ---- binding ----
  void SetSession(IHVSession* session);
  // Takes the source's repository object (its GetDatabase) and session.
  void InheritConnection(IHVObjectImpl& source);
  // Binds the object to a connection object of the caller's: its
  // repository object (IHVObject::Database, which must be an IHVDatabase)
  // and its session.  A failure leaves the earlier binding.
  HRESULT put_Connection(IDispatch* connection);
  // The shared body of the classes' get_Parent: the parent's IDispatch, or
  // S_OK with null when there is no parent.
  HRESULT getParent(IDispatch** result, IUnknown* parent);

  // ---- reading ----
  // One server read for id.
  HRESULT Read(ULONG id);
  // Reads a record the caller already holds, without a request.
  HRESULT Read(const PropVal& record);
  // Reads id when it is not loaded; throws 0x80040306 when the read did
  // not deliver it.
  void EnsurePropertyLoaded(ULONG id);
  // The ids of `asked` that the read just made did not deliver: the reply
  // had no value for them, so EnsurePropertyLoaded answers 0x80040306 for
  // them without asking the server again.
  void NoteAbsentProperties(const std::set<ULONG>& asked);
  void MarkPropertyLoaded(ULONG id);
  bool IsPropertyLoaded(ULONG id);
  bool GetPendingChange(ULONG id, PendingChange& change);
  void AddPendingHeader(const PropVal& header);

  // ---- changes ----
  // asProperty: the first change list of Update (see PendingChange).
  HRESULT RecordPropValChange(ULONG id, const PropVal& value, bool asProperty = false);
  HRESULT RecordStringChange(ULONG id, const wchar_t* text);
  HRESULT RecordULongProperty(ULONG id, ULONG value);
  // Sets (set nonzero) or clears the bits of mask in the flags property
  // id: in *field when the property's value is known, else as a bit change
  // that Update folds into the pending change of id.
  HRESULT SetFlagProperty(ULONG* field, ULONG id, ULONG mask, VARIANT_BOOL set);
  void ClearPropertyCache();
  void ResetState();
  void BuildChangeList(ListPtr& first, ListPtr& second);

  // ---- typed accessors of the classes' fields ----
  // Getters take the field by reference: it is read after the load.
  HRESULT GetBstrProperty(const BSTR& field, BSTR* result, ULONG id);
  HRESULT GetDateProperty(DATE* result, ULONG id, const DATE& field);
  HRESULT GetBoolProperty(VARIANT_BOOL* result, ULONG id, const VARIANT_BOOL& field);
  HRESULT GetLongProperty(LONG* result, ULONG id, const LONG& field);
  // The entry colour, after loading "HV:entrycolor".
  HRESULT GetEntryColorProperty(OLE_COLOR* result, const OLE_COLOR& field);
  HRESULT SetStringProperty(BSTR* field, BSTR value, ULONG id);
  HRESULT SetBstrProperty(BSTR* field, BSTR value, ULONG id, bool asProperty);
  HRESULT SetBoolProperty(VARIANT_BOOL* field, ULONG id, VARIANT_BOOL value, bool asProperty);

  bool strictProperties = false;

 protected:
  IHVObjectImpl();

 private:
  template <class Body>
  HRESULT Guarded(Body&& body);
  template <class Body>
  HRESULT GuardedWithMessage(const std::wstring& message, Body&& body);
  template <class T>
  HRESULT GetScalarProperty(T* result, ULONG id, const T& field);
  void WritabilityStep();
  void SetPending(ULONG id, PropVal value, bool asProperty);

  std::recursive_mutex lock_;
  // Released in the reverse order: the loaded ids, flag changes, pending
  // changes and headers, then the repository object, then the session.
  CComPtr<IHVSession> session_;
  CComPtr<IHVDatabase> database_;
  PropVal::List pendingHeaders_;
  std::map<ULONG, PendingChange> pendingChanges_;
  std::map<ULONG, std::vector<FlagChange>> flagChanges_;
  std::set<ULONG> loadedIds_;
  std::set<ULONG> absentIds_;  // asked for and not delivered (NoteAbsentProperties)
};

// The session of `object` (its GetSession(allowNone)) when it is one of
// the library's objects, else null.
CComPtr<IHVSession> GetObjectImpl(IHVObject* object, bool allowNone);

}  // namespace repoclient
