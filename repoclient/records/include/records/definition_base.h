// The machinery the records vocabulary's five definition kinds share
// (cycles, events, cutoff criteria, locations, retention schedules): one
// URL family per kind under "/+HV/" (by id: "?id=N"; by key text: one more
// path segment), a read by "GET" when an object is made for a stored
// definition, "POST" of the whole element by Create, "PUT" of the whole
// element by Update, "DELETE" by Delete, and the id-keyed collection of
// all definitions of a kind filled from one "GET" listing ("HV:col").
//
// Values live in the classes' fields: getters and setters never talk to
// the server and record no pending change, so every write carries the
// whole definition.
//
// Two safe forms beyond the plain protocol: Create fails with 0x8004030D
// when the server's reply names no id for any kind (an unstored object
// never reports success), and Update needs a stored id for every kind (a
// definition deleted through this object and given a name again is never
// sent to the name's URL, where it would overwrite another definition).
//
// Thread safety: threading model "Both"; the classes take no lock of their
// own (the object base serialises its own state, the session the requests).
#pragma once

#include <string>

#include "atlcom.h"
#include "protocol/collection.h"
#include "wire/error_codes.h"
#include "protocol/object_base.h"
#include "wire/prop_kinds.h"
#include "repoclient.h"

namespace repoclient {

namespace records_ids {
inline constexpr ULONG kId = 10009, kName = 10001, kDescrip = 100036, kCol = 100332, kCode = 210191, kType = 100776,
                       kCalCycle = 210187, kCalPeriods = 210188, kCalPeriod = 210189, kOrd = 210190,
                       kEventType = 210196, kCoffCrit = 210194, kCycle = 210195, kEventTypes = 210192,
                       kEventRef = 210193, kLocation = 210197, kDispSched = 210204;
}  // namespace records_ids

inline constexpr HRESULT kHrAlreadyStored = Hr(0x80040307u);

// The text of a reply value (empty unless it is a string).
std::wstring RecordsText(const PropVal& record);
// The 32-bit value of a reply value (integers of any width, a decimal text).
LONG RecordsLong(const PropVal& record);
// A value record: text, 32-bit integer, boolean.
PropVal RecordsTextValue(ULONG id, const std::wstring& text);
PropVal RecordsLongValue(ULONG id, LONG value);
PropVal RecordsBoolValue(ULONG id, bool value);
// A BSTR argument as text (null: empty).
std::wstring RecordsArg(BSTR text);
// A new BSTR copy of `text`; E_POINTER for a null `out`.
HRESULT RecordsGetText(const std::wstring& text, BSTR* out);
// The first attribute `id` of `element`, or null.
const PropVal* RecordsAttribute(const PropVal& element, ULONG id);
// The last attribute or child `id` of `element`, or null.
const PropVal* RecordsLast(const PropVal& element, ULONG id);
// The `ID` of a definition object queried for Interface (0 for null);
// E_INVALIDARG for an object that is not one, failures of ID thrown.
template <class Interface>
LONG DefinitionIdOf(IDispatch* object) {
  if (object == nullptr) return 0;
  CComQIPtr<Interface> typed(object);
  if (!typed) throw static_cast<HRESULT>(E_INVALIDARG);
  LONG id = 0;
  ThrowIfFailed(typed->get_ID(&id));
  return id;
}

class DefinitionBase : public virtual IHVObjectImpl {
 public:
  ~DefinitionBase() override = default;

  LONG id() const { return id_; }
  const std::wstring& key() const { return key_; }
  void SetId(LONG id) { id_ = id; }
  void SetKey(std::wstring key) { key_ = std::move(key); }

  // IHVObjectImpl
  bool IsConnected() override { return id_ != 0; }
  bool IsIdentified() override { return id_ != 0 || !key_.empty(); }
  HttpUrlHvso GetObjectUrl() override;
  ULONG GetElementId() override { return elementId_; }
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override;
  bool ReadUpdatedProperty(const PropVal& record) override { return ReadProperty(record); }

 protected:
  DefinitionBase(const wchar_t* path, ULONG elementId, bool swapKeySlashes, bool readsUpdateReply)
      : path_(path), elementId_(elementId), swapKeySlashes_(swapKeySlashes), readsUpdateReply_(readsUpdateReply) {}

  // The whole element of the definition; throws (E_FAIL for a value that
  // has no wire form) before anything is sent.
  virtual PropVal BuildElement() = 0;
  // Create: binds to `database`, sets the key text and POSTs the element.
  void CreateDefinition(IDispatch* database, BSTR key);
  // Delete: DELETE on the id URL, then no id and no key text.
  void DeleteDefinition();
  // The shared readers of HV:id, the key text and HV:descrip.
  bool ReadCommon(const PropVal& record, ULONG keyId);
  // HV:id (only when stored) and the key attribute `keyId`.
  void AddIdAndKey(PropVal& element, ULONG keyId);

  LONG id_ = 0;
  std::wstring key_;
  std::wstring description_;

 private:
  const wchar_t* path_;
  ULONG elementId_;
  bool swapKeySlashes_;
  bool readsUpdateReply_;
};

// Makes an object of Class for a stored definition by id or key text,
// with the connection of `parent` (InheritConnection), and reads it; the
// object's IDispatch, or a thrown failure (the object is released).
template <class Class>
CComPtr<IDispatch> CreateDefinitionForDispatch(IHVObjectImpl& parent, LONG id, const std::wstring* key) {
  CComObject<Class>* object = nullptr;
  ThrowIfFailed(CComObject<Class>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch;
  ThrowIfFailed(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
  object->InheritConnection(parent);
  if (key != nullptr) {
    object->SetKey(*key);
  } else {
    object->SetId(id);
  }
  HRESULT hr = object->Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

// Fills `collection` with the ids of the listing of `path`: the first
// HV:id of every `elementId` child of the reply's HV:col, in order.
void FillDefinitionIds(IHVHasChildrenImpl<long>& collection, IHVObjectImpl& parent, const wchar_t* path,
                       ULONG elementId);

// The id-keyed collection of all definitions of one kind (Traits: the
// trace name, the path, the element and the maker by id).
template <class Traits>
class CHVDefinitionCollection : public CHVCollection<long> {
 public:
  CHVDefinitionCollection() { TraceA("%s::%s", Traits::kName, Traits::kName); }
  ~CHVDefinitionCollection() override { TraceA("%s::~%s", Traits::kName, Traits::kName); }

  void Init(IHVObjectImpl& parent) {
    TraceA("%s::Init", Traits::kName);
    FillDefinitionIds(*this, parent, Traits::kPath, Traits::kElement);
  }

  // The collection of `parent`'s connection, filled; its IDispatch.
  static CComPtr<IDispatch> CreateFilled(IHVObjectImpl& parent) {
    auto* collection = CreateCollectionObject<CHVDefinitionCollection>();
    CComPtr<IDispatch> dispatch;
    dispatch = collection->GetSelfDispatch();
    collection->Init(parent);
    return dispatch;
  }

 protected:
  CComPtr<IDispatch> instantiateChild(const long& id, LONG) override {
    TraceA("%s::instantiateChild", Traits::kName);
    return Traits::Make(*this, id);
  }
};

}  // namespace repoclient
