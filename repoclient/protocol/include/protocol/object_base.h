// The base of every repository object: the tie to the server (session),
// the ids of the properties already loaded, the changes waiting to be
// sent, bit changes to flags properties and extra headers for the next
// request; it drives every property read and update through virtual
// operations that each class fills in.  Property values live in the
// classes' own fields, not here.
//
// Failures inside are thrown HRESULTs; the members that return an HRESULT
// catch them and report them with the class's interface id
// (GetInterfaceId) as the error object's GUID.
//
// Thread safety: none of its own.  An object registered "Both" may be
// called from several threads; the base serialises its own members with
// one recursive lock per object, so that the containers are never changed
// by two threads at once.  The session serialises the requests.
#pragma once

#include "oaidl.h"
#include "protocol/hv_session.h"
#include "protocol/prop_val.h"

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

  // ---- the operations each class fills in ----
  virtual bool IsConnected() { return true; }
  virtual bool CanUpdate() { return true; }
  virtual bool IsIdentified() { return IsConnected(); }
  virtual void PrepareUpdate(std::map<ULONG, PendingChange>& changes, PropVal::List& headers) {}
  // Sends the changes; may leave a reply tree in reply.
  virtual void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                                      std::shared_ptr<PropVal>& reply) {}
  virtual void ReadPropertyTree(const PropVal& record, std::wstring& message, bool updateReply);
  virtual void ReadProperties(const PropVal::List& records, std::wstring& message, bool updateReply);
  virtual bool ReadUpdatedProperty(const PropVal& record) { return false; }
  virtual void AfterRead() {}
  virtual ULONG GetElementId() { return 0; }
  // Sends the read request for context.requestedId and leaves the reply
  // tree in context.tree.
  virtual void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) {}
  virtual bool ReadProperty(const PropVal& record) { return false; }
  virtual bool HandlePropertyError(const PropVal& record) { return false; }
  virtual GUID GetInterfaceId() = 0;
  virtual void CheckWritable();
  // The session; throws 0x80040303 when there is none and allowNone is false.
  virtual IHVSession* GetSession(bool allowNone);
  virtual bool AllowsNoSession() { return false; }
  virtual bool HasPendingChanges();

  // ---- binding ----
  void SetSession(IHVSession* session);
  void InheritConnection(IHVObjectImpl& source);

  // ---- reading ----
  // One server read for id.
  HRESULT Read(ULONG id);
  // Reads a record the caller already holds, without a request.
  HRESULT Read(const PropVal& record);
  // Reads id when it is not loaded; throws 0x80040306 when the read did
  // not deliver it.
  void EnsurePropertyLoaded(ULONG id);
  void MarkPropertyLoaded(ULONG id);
  bool IsPropertyLoaded(ULONG id);
  bool GetPendingChange(ULONG id, PendingChange& change);
  void AddPendingHeader(const PropVal& header);

  // ---- changes ----
  HRESULT RecordPropValChange(ULONG id, const PropVal& value);
  HRESULT RecordStringChange(ULONG id, const wchar_t* text);
  HRESULT RecordULongProperty(ULONG id, ULONG value);
  // Sets (set nonzero) or clears the bits of mask in the flags property
  // id: in *field when the property's value is known, else as a bit change
  // that Update folds into the pending change of id.
  HRESULT SetFlagProperty(ULONG* field, ULONG id, ULONG mask, VARIANT_BOOL set);
  void ClearPropertyCache();
  void ResetState();
  HRESULT Update();
  void BuildChangeList(ListPtr& first, ListPtr& second);

  // ---- typed accessors of the classes' fields ----
  // Getters take the field by reference: it is read after the load.
  HRESULT GetBstrProperty(const BSTR& field, BSTR* result, ULONG id);
  HRESULT GetDateProperty(DATE* result, ULONG id, const DATE& field);
  HRESULT GetBoolProperty(VARIANT_BOOL* result, ULONG id, const VARIANT_BOOL& field);
  HRESULT GetLongProperty(LONG* result, ULONG id, const LONG& field);
  HRESULT SetStringProperty(BSTR* field, BSTR value, ULONG id);
  HRESULT SetBstrProperty(BSTR* field, BSTR value, ULONG id, bool asProperty);
  HRESULT SetBoolProperty(VARIANT_BOOL* field, ULONG id, VARIANT_BOOL value, bool asProperty);

  bool strictProperties = false;

 protected:
  IHVObjectImpl();

 private:
  template <class Body>
  HRESULT Guarded(Body&& body);
  void WritabilityStep();
  void SetPending(ULONG id, PropVal value, bool asProperty);

  std::recursive_mutex lock_;
  IHVSession* session_ = nullptr;  // one reference held
  PropVal::List pendingHeaders_;
  std::map<ULONG, PendingChange> pendingChanges_;
  std::map<ULONG, std::vector<FlagChange>> flagChanges_;
  std::set<ULONG> loadedIds_;
};

// The session of obj when it is one of the library's objects, else null
// (no reference added; valid while obj lives).
IHVSession* GetObjectImpl(IUnknown* obj, bool allowNone);

}  // namespace repoclient
