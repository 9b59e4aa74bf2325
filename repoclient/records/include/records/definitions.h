// Four kinds of the records vocabulary (definition_base.h has what they
// share): cycles with their month or weekday definitions and the two
// read-only definition objects a cycle's Item hands out, events, cutoff
// criteria with the ids of their events, and locations with their
// contacts; and the collections of all definitions of each kind.
//
// Thread safety: threading model "Both"; no lock of their own.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "records/definition_base.h"

namespace repoclient {

// Resource numbers of the registry scripts, one for each class below. DECLARE_REGISTRY_RESOURCEID
// looks the script up by this number when the class is registered, so the module's resources have
// to use the same values.
#define IDR_HVCYCLE 830
#define IDR_HVANNUALCYCLEDEF 831
#define IDR_HVWEEKLYCYCLEDEF 832
#define IDR_HVEVENT 833
#define IDR_HVCUTOFFCRITERION 834
#define IDR_HVLOCATION 835

inline constexpr HRESULT kHrWrongCycleType = Hr(0x800404A3u);
inline constexpr HRESULT kHrPeriodNotFound = Hr(0xC0042441u);

// A cycle is a code, a description, a type and a list of periods, where the type says whether the
// numbers in the list are months or weekdays. IHVObject and IHVCycle each bring an IDispatch of
// their own, so the COM map has to name IHVCycle as the one that answers for IDispatch.
class CHVCycle : public CComObjectRootEx<CComMultiThreadModel>,
                 public ISupportErrorInfoImpl<&IID_IHVCycle, &IID_IHVObject>,
                 public DefinitionBase,
                 public IDispatchImpl<IHVObject>,
                 public IDispatchImpl<IHVCycle>,
                 public CComCoClass<CHVCycle, &CLSID_HVCycle> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVCYCLE)
  BEGIN_COM_MAP(CHVCycle)
  COM_INTERFACE_ENTRY(IHVCycle)
  COM_INTERFACE_ENTRY(IHVObject)
  COM_INTERFACE_ENTRY2(IDispatch, IHVCycle)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVCycle();
  ~CHVCycle() override;

  // The return value has no room for an HRESULT, so failures come as thrown HRESULTs; a COM method
  // that calls this has to catch them before it returns.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& parent, LONG id);
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& parent, const std::wstring& code);

  // The qualifier is needed: an unqualified call would find this override again and recurse
  // without end. The same holds for Update below.
  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  HRESULT get__NewEnum(IUnknown** pVal) override;
  HRESULT get_ID(LONG* pVal) override;
  HRESULT get_Code(BSTR* pVal) override;
  HRESULT put_Code(BSTR newVal) override;
  HRESULT get_Type(Cycle_Type* pVal) override;
  HRESULT put_Type(Cycle_Type newVal) override;
  HRESULT get_Description(BSTR* pVal) override;
  HRESULT put_Description(BSTR newVal) override;
  HRESULT get_Count(LONG* pVal) override;
  // Hands out one of the two definition classes below. They have getters only and no link back to
  // the cycle, so a period is changed through the cycle's own Change methods and not through the
  // item.
  HRESULT get_Item(LONG Index, IDispatch** pVal) override;
  HRESULT AddMonthDefinition(HVMonth Mon, BSTR Description) override;
  HRESULT AddDayDefinition(HVDayOfWeek Day, BSTR Description) override;
  HRESULT ClearCycleDefinitions() override;
  HRESULT Create(IDispatch* Database, BSTR Code) override;
  HRESULT Delete() override;
  HRESULT ChangeMonthDescription(HVMonth Mon, BSTR Description) override;
  HRESULT ChangeDayDescription(HVDayOfWeek Day, BSTR Description) override;
  // Takes a position in the list, while the two methods above take the month or weekday itself.
  HRESULT ChangeDescriptionByIndex(LONG Index, BSTR Description) override;

  // Serves the first read and, through ReadUpdatedProperty of the base, the records of a later
  // reply as well, so it can meet a record on an object that already holds values.
  bool ReadProperty(const PropVal& record) override;
  GUID GetInterfaceId() override { return IID_IHVCycle; }
  // With two IDispatch bases a plain conversion of `this` to IDispatch would be ambiguous, so each
  // class answers for itself.
  CComPtr<IDispatch> GetSelfDispatch() override;

 protected:
  // Create and Update both send what this returns, and a write carries the whole definition. A
  // field added to the class therefore has to be added here and in ReadProperty, or an Update
  // would send the definition without it.
  PropVal BuildElement() override;

 private:
  // The type comes along with the number because months and weekdays share one list of LONGs, and
  // a bare number such as 3 does not say which of the two it means.
  HRESULT AddDefinition(const char* trace, LONG type, LONG number, BSTR description);
  // Needs no type, unlike AddDefinition: the number alone is passed, from whichever enumeration it
  // came.
  HRESULT ChangeByNumber(const char* trace, LONG number, BSTR description);

  // A new object counts as annual until its type is set or read from the server.
  LONG type_ = CYCLE_TYPE_ANNUAL;
  // The month or weekday number with its description, in the order added. A vector accepts the
  // same number twice, so it gives no guarantee of uniqueness by itself.
  std::vector<std::pair<LONG, std::wstring>> periods_;
};

// One definition of a cycle as it stood when Item handed it out.
template <class Interface, const IID* Iid, class Number>
class CycleDefinitionObject : public CComObjectRootEx<CComMultiThreadModel>,
                              public ISupportErrorInfoImpl<Iid>,
                              public IDispatchImpl<Interface> {
 public:
  // Public because the interfaces have no setter: whoever creates the object fills in both fields
  // before handing it out. Until then the number is 0.
  LONG number = 0;
  // A copy of its own, so the item stays usable after the cycle has changed or been released.
  std::wstring description;

 protected:
  // Shared by get_Month and get_Day, which differ only in the enumeration given as Number. The
  // cast changes the type and not the value.
  HRESULT GetNumber(Number* pVal) {
    // Nothing is written for a null pointer, and the object stays as it was.
    if (pVal == nullptr) return E_POINTER;
    *pVal = static_cast<Number>(number);
    return S_OK;
  }
};

// Offers neither IHVObject nor Create, Update or Delete, so it cannot be written back on its own;
// the server knows it only as a part of its cycle.
class CHVAnnualCycleDef : public CycleDefinitionObject<IHVAnnualCycleDef, &IID_IHVAnnualCycleDef, HVMonth>,
                          public CComCoClass<CHVAnnualCycleDef, &CLSID_HVAnnualCycleDef> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVANNUALCYCLEDEF)
  BEGIN_COM_MAP(CHVAnnualCycleDef)
  COM_INTERFACE_ENTRY(IHVAnnualCycleDef)
  COM_INTERFACE_ENTRY2(IDispatch, IHVAnnualCycleDef)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()
  HRESULT get_Month(HVMonth* pVal) override { return GetNumber(pVal); }
  // The caller gets a new BSTR and has to free it; a null `pVal` is answered with E_POINTER by the
  // helper.
  HRESULT get_Description(BSTR* pVal) override { return RecordsGetText(description, pVal); }
};

// The weekday counterpart of CHVAnnualCycleDef; only the interface and the enumeration differ.
class CHVWeeklyCycleDef : public CycleDefinitionObject<IHVWeeklyCycleDef, &IID_IHVWeeklyCycleDef, HVDayOfWeek>,
                          public CComCoClass<CHVWeeklyCycleDef, &CLSID_HVWeeklyCycleDef> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVWEEKLYCYCLEDEF)
  BEGIN_COM_MAP(CHVWeeklyCycleDef)
  COM_INTERFACE_ENTRY(IHVWeeklyCycleDef)
  COM_INTERFACE_ENTRY2(IDispatch, IHVWeeklyCycleDef)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()
  HRESULT get_Day(HVDayOfWeek* pVal) override { return GetNumber(pVal); }
  HRESULT get_Description(BSTR* pVal) override { return RecordsGetText(description, pVal); }
};

// The plainest of the kinds: the id, the name and the description are all it has, and the base
// holds all three (the name as its key text). That is why the class declares no fields.
class CHVEvent : public CComObjectRootEx<CComMultiThreadModel>,
                 public ISupportErrorInfoImpl<&IID_IHVEvent, &IID_IHVObject>,
                 public DefinitionBase,
                 public IDispatchImpl<IHVObject>,
                 public IDispatchImpl<IHVEvent>,
                 public CComCoClass<CHVEvent, &CLSID_HVEvent> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVEVENT)
  BEGIN_COM_MAP(CHVEvent)
  COM_INTERFACE_ENTRY(IHVEvent)
  COM_INTERFACE_ENTRY(IHVObject)
  COM_INTERFACE_ENTRY2(IDispatch, IHVEvent)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVEvent();
  ~CHVEvent() override;

  // By id or by name, with the connection taken from `parent`. Failures are thrown, as for cycles.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& parent, LONG id);
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& parent, const std::wstring& name);

  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  HRESULT get_ID(LONG* pVal) override;
  HRESULT get_Name(BSTR* pVal) override;
  HRESULT put_Name(BSTR newVal) override;
  HRESULT get_Description(BSTR* pVal) override;
  HRESULT put_Description(BSTR newVal) override;
  HRESULT Create(IDispatch* Database, BSTR Name) override;
  HRESULT Delete() override;

  // Only the values kept by the base are at stake here, so no state of this class has to be kept
  // in step with them.
  bool ReadProperty(const PropVal& record) override;
  GUID GetInterfaceId() override { return IID_IHVEvent; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 protected:
  PropVal BuildElement() override;
};

// Both a definition and a container: DefinitionBase gives it the id, the name and the server
// traffic, and IHVHasChildrenImpl the list of its events, keyed by id. The events are separate
// stored definitions; the criterion only refers to them, so removing one from the list does not
// delete it on the server.
class CHVCutoffCriterion : public CComObjectRootEx<CComMultiThreadModel>,
                           public ISupportErrorInfoImpl<&IID_IHVCutoffCriterion, &IID_IHVObject>,
                           public DefinitionBase,
                           public IHVHasChildrenImpl<long>,
                           public IDispatchImpl<IHVObject>,
                           public IDispatchImpl<IHVCutoffCriterion>,
                           public CComCoClass<CHVCutoffCriterion, &CLSID_HVCutoffCriterion> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVCUTOFFCRITERION)
  BEGIN_COM_MAP(CHVCutoffCriterion)
  COM_INTERFACE_ENTRY(IHVCutoffCriterion)
  COM_INTERFACE_ENTRY(IHVObject)
  COM_INTERFACE_ENTRY2(IDispatch, IHVCutoffCriterion)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVCutoffCriterion();
  ~CHVCutoffCriterion() override;

  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& parent, LONG id);
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& parent, const std::wstring& name);

  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  HRESULT get__NewEnum(IUnknown** pVal) override;
  HRESULT get_Name(BSTR* pVal) override;
  HRESULT put_Name(BSTR newVal) override;
  HRESULT get_Description(BSTR* pVal) override;
  HRESULT put_Description(BSTR newVal) override;
  // Only the cycle's id is a field of the criterion, so the object has to be obtained from that id
  // when it is asked for.
  HRESULT get_Cycle(IDispatch** pVal) override;
  HRESULT put_Cycle(IDispatch* newVal) override;
  HRESULT get_Type(Disposition_Type* pVal) override;
  HRESULT put_Type(Disposition_Type newVal) override;
  HRESULT Create(IDispatch* Database, BSTR Name) override;
  HRESULT Delete() override;
  HRESULT get_ID(LONG* pVal) override;
  HRESULT get_Count(LONG* pVal) override;
  HRESULT get_Item(LONG Index, IDispatch** pVal) override;
  // Events are told apart by their id and not by the object passed in: two objects for the same
  // stored event stand for the same child.
  HRESULT AddEvent(IDispatch* Event) override;
  HRESULT RemoveEvent(IDispatch* Event) override;
  HRESULT RemoveAllEvents() override;

  bool ReadProperty(const PropVal& record) override;
  GUID GetInterfaceId() override { return IID_IHVCutoffCriterion; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 protected:
  PropVal BuildElement() override;
  // Turns a stored event id into an event object when one is asked for; the list itself needs only
  // the ids.
  CComPtr<IDispatch> instantiateChild(const long& id, LONG index) override;
  // A new criterion has no id until Create succeeds, yet Create already sends the whole element.
  // Its events must therefore be accepted while the owner is still unstored.
  bool RequiresIdentifiedOwner() override { return false; }

 private:
  // A new criterion is of the event type until put_Type or a read changes it.
  LONG type_ = DISPOSITION_TYPE_EVENT;
  // 0 stands for no cycle, which is also what DefinitionIdOf gives for a null object. Keeping the
  // id means the criterion holds no reference to a cycle object.
  LONG cycleId_ = 0;
};

// A location is text throughout apart from its id, so its properties run through the one pair of
// helpers Get and Put. Unlike the other kinds, it is made from a database object and not from a
// parent's connection.
class CHVLocation : public CComObjectRootEx<CComMultiThreadModel>,
                    public ISupportErrorInfoImpl<&IID_IHVLocation, &IID_IHVObject>,
                    public DefinitionBase,
                    public IDispatchImpl<IHVObject>,
                    public IDispatchImpl<IHVLocation>,
                    public CComCoClass<CHVLocation, &CLSID_HVLocation> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVLOCATION)
  BEGIN_COM_MAP(CHVLocation)
  COM_INTERFACE_ENTRY(IHVLocation)
  COM_INTERFACE_ENTRY(IHVObject)
  COM_INTERFACE_ENTRY2(IDispatch, IHVLocation)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVLocation();
  ~CHVLocation() override;

  // Bound to `database` (a repository object; null fails with 0x8004031C).
  static CComPtr<IDispatch> CreateForDispatch(IDispatch* database, LONG id);
  static CComPtr<IDispatch> CreateForDispatch(IDispatch* database, const std::wstring& name);

  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  // Each accessor names its property twice, as a string and as a field. All fields have the same
  // type, so the compiler does not notice a getter and a setter that disagree; check both when
  // adding one.
  HRESULT get_Name(BSTR* pVal) override { return Get("get_Name", key_, pVal); }
  // A stored location can be renamed this way because Update goes by the id; the new name travels
  // inside the element.
  HRESULT put_Name(BSTR newVal) override { return Put("put_Name", key_, newVal); }
  // Not routed through Get, which handles text fields only.
  HRESULT get_ID(LONG* pVal) override;
  HRESULT get_Description(BSTR* pVal) override { return Get("get_Description", description_, pVal); }
  HRESULT put_Description(BSTR newVal) override { return Put("put_Description", description_, newVal); }
  HRESULT get_Address(BSTR* pVal) override { return Get("get_Address", address_, pVal); }
  HRESULT put_Address(BSTR newVal) override { return Put("put_Address", address_, newVal); }
  HRESULT get_Phone1(BSTR* pVal) override { return Get("get_Phone1", phone1_, pVal); }
  HRESULT put_Phone1(BSTR newVal) override { return Put("put_Phone1", phone1_, newVal); }
  HRESULT get_Phone2(BSTR* pVal) override { return Get("get_Phone2", phone2_, pVal); }
  HRESULT put_Phone2(BSTR newVal) override { return Put("put_Phone2", phone2_, newVal); }
  HRESULT get_Fax(BSTR* pVal) override { return Get("get_Fax", fax_, pVal); }
  HRESULT put_Fax(BSTR newVal) override { return Put("put_Fax", fax_, newVal); }
  HRESULT get_Contact1(BSTR* pVal) override { return Get("get_Contact1", contact1_, pVal); }
  HRESULT put_Contact1(BSTR newVal) override { return Put("put_Contact1", contact1_, newVal); }
  HRESULT get_Contact2(BSTR* pVal) override { return Get("get_Contact2", contact2_, pVal); }
  HRESULT put_Contact2(BSTR newVal) override { return Put("put_Contact2", contact2_, newVal); }
  HRESULT get_Email1(BSTR* pVal) override { return Get("get_Email1", email1_, pVal); }
  HRESULT put_Email1(BSTR newVal) override { return Put("put_Email1", email1_, newVal); }
  HRESULT get_Email2(BSTR* pVal) override { return Get("get_Email2", email2_, pVal); }
  HRESULT put_Email2(BSTR newVal) override { return Put("put_Email2", email2_, newVal); }
  HRESULT Create(IDispatch* pDatabase, BSTR Name) override;
  HRESULT Delete() override;

  bool ReadProperty(const PropVal& record) override;
  GUID GetInterfaceId() override { return IID_IHVLocation; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 protected:
  PropVal BuildElement() override;

 private:
  // Static, as everything needed comes in as arguments. Taking the field by reference lets the
  // same code serve key_ and description_ of the base as well as the fields below.
  static HRESULT Get(const char* member, const std::wstring& field, BSTR* pVal);
  static HRESULT Put(const char* member, std::wstring& field, BSTR value);
  // A null `name` selects the id, the same convention as in CreateDefinitionForDispatch, so one
  // function can serve both overloads above.
  static CComPtr<IDispatch> Make(IDispatch* database, LONG id, const std::wstring* name);

  // The name and the description are missing here because the base keeps them.
  std::wstring email1_, email2_, phone1_, phone2_, fax_, address_, contact1_, contact2_;
};

// Compile-time parameters of CHVDefinitionCollection: kPath is the listing it fetches and kElement
// picks the children of the reply whose ids it keeps. The two must belong together; an element
// that does not occur in the listing would leave the collection empty with no error.
struct CycleCollectionTraits {
  static constexpr const char* kName = "CHVCycleCollection";
  static constexpr const wchar_t* kPath = L"/+HV/calcycle";
  static constexpr ULONG kElement = records_ids::kCalCycle;
  // `owner` is the collection itself, so the new object shares its connection. For id 7 the cycle
  // is read from /+HV/calcycle?id=7 at this point; filling the collection fetched only the ids.
  static CComPtr<IDispatch> Make(IHVObjectImpl& owner, LONG id) { return CHVCycle::CreateForDispatch(owner, id); }
};
struct EventCollectionTraits {
  static constexpr const char* kName = "CHVEventCollection";
  static constexpr const wchar_t* kPath = L"/+HV/event";
  // The element of a full event definition, not kEventRef, which is a different id.
  static constexpr ULONG kElement = records_ids::kEventType;
  static CComPtr<IDispatch> Make(IHVObjectImpl& owner, LONG id) { return CHVEvent::CreateForDispatch(owner, id); }
};
// Same pattern as for cycles; each criterion made from the collection is read on its own.
struct CoffCritCollectionTraits {
  static constexpr const char* kName = "CHVCoffCritCollection";
  static constexpr const wchar_t* kPath = L"/+HV/coffcrit";
  static constexpr ULONG kElement = records_ids::kCoffCrit;
  static CComPtr<IDispatch> Make(IHVObjectImpl& owner, LONG id) {
    return CHVCutoffCriterion::CreateForDispatch(owner, id);
  }
};
struct LocationCollectionTraits {
  static constexpr const char* kName = "CHVLocationCollection";
  static constexpr const wchar_t* kPath = L"/+HV/location";
  static constexpr ULONG kElement = records_ids::kLocation;
  // The factory of locations wants a repository object, so the owner's database is fetched first
  // instead of passing the owner on.
  static CComPtr<IDispatch> Make(IHVObjectImpl& owner, LONG id) {
    CComPtr<IDispatch> database;
    // Thrown here, before any location is made; the factory would otherwise get a null database,
    // which it refuses with 0x8004031C.
    ThrowIfFailed(owner.get_Database(&database));
    return CHVLocation::CreateForDispatch(database, id);
  }
};
using CHVCycleCollection = CHVDefinitionCollection<CycleCollectionTraits>;
using CHVEventCollection = CHVDefinitionCollection<EventCollectionTraits>;
using CHVCoffCritCollection = CHVDefinitionCollection<CoffCritCollectionTraits>;
using CHVLocationCollection = CHVDefinitionCollection<LocationCollectionTraits>;

}  // namespace repoclient
