// Retention schedules (how long a record folder's records are kept, the
// transfers that move them to other locations, the final disposition and
// an alternative schedule a trigger event switches to), their transfer
// steps, and the collection of all schedules of a repository.  A schedule
// is a definition of the records vocabulary (definition_base.h); its
// element always carries HV:id (0 for a new one), and the replies to
// Create and Update give new transfers the ids the server chose.
//
// Thread safety: threading model "Both"; no lock of their own.
#pragma once

#include <string>
#include <vector>

#include "records/definition_base.h"

namespace repoclient {

// A schedule keeps its own values, an ordered list of CHVTransfer steps, and plain ids for the
// locations, event and alternative schedule it refers to. Server data comes in one property at a
// time through ReadProperty and ReadUpdatedProperty, and goes out as the single element
// BuildElement makes, which DefinitionBase uses as the body of both its POST and its PUT. The
// traits at the end describe the repository's schedule list to the shared collection template,
// which makes its items through CreateForDispatch.
#define IDR_HVRETENTIONSCHEDULE 836
#define IDR_HVTRANSFER 837

// A step has no IHVObject interface and so no Update of its own; a changed step has to be sent by
// way of the schedule that holds it.
class CHVTransfer : public CComObjectRootEx<CComMultiThreadModel>,
                    public CComCoClass<CHVTransfer, &CLSID_HVTransfer>,
                    public ISupportErrorInfoImpl<&IID_IHVTransfer>,
                    public IDispatchImpl<IHVTransfer> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVTRANSFER)
  BEGIN_COM_MAP(CHVTransfer)
  COM_INTERFACE_ENTRY(IHVTransfer)
  COM_INTERFACE_ENTRY2(IDispatch, IHVTransfer)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVTransfer();
  virtual ~CHVTransfer();

  // A new transfer keeping `database` (may be null); one reference.
  static CHVTransfer* CreateForDispatch(IHVDatabase* database);

  HRESULT get_Location(IDispatch** pVal) override;
  HRESULT put_Location(IDispatch* newVal) override;
  HRESULT get_Duration(LONG* pVal) override;
  HRESULT put_Duration(LONG newVal) override;
  HRESULT get_RetentionInstructions(Retention_Instruction* pVal) override;
  HRESULT put_RetentionInstructions(Retention_Instruction newVal) override;
  HRESULT get_ID(LONG* pVal) override;
  HRESULT get_Description(BSTR* pVal) override;
  HRESULT put_Description(BSTR newVal) override;

  LONG locationId = 0;
  LONG duration = 0;
  LONG instructions = RETENTION_INSTRUCTION_NULL;
  // Callers can read this through get_ID but have no setter for it.
  LONG id = 0;
  CComBSTR description;
  // A strong reference, so the repository object lives at least as long as the step. It may be
  // null, so test it before use.
  CComPtr<IHVDatabase> database;
};

// IHVObject and IHVRetentionSchedule each bring their own IDispatch base, so a plain cast to
// IDispatch is ambiguous. The COM map settles it by naming IHVRetentionSchedule as the one that
// answers for IDispatch.
class CHVRetentionSchedule : public CComObjectRootEx<CComMultiThreadModel>,
                             public CComCoClass<CHVRetentionSchedule, &CLSID_HVRetentionSchedule>,
                             public ISupportErrorInfoImpl<&IID_IHVRetentionSchedule, &IID_IHVObject>,
                             public DefinitionBase,
                             public IDispatchImpl<IHVObject>,
                             public IDispatchImpl<IHVRetentionSchedule> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVRETENTIONSCHEDULE)
  BEGIN_COM_MAP(CHVRetentionSchedule)
  COM_INTERFACE_ENTRY(IHVRetentionSchedule)
  COM_INTERFACE_ENTRY(IHVObject)
  COM_INTERFACE_ENTRY2(IDispatch, IHVRetentionSchedule)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVRetentionSchedule();
  ~CHVRetentionSchedule() override;

  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& parent, LONG id);
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& parent, const std::wstring& name);

  virtual HRESULT get_Code(BSTR* pVal);
  virtual HRESULT put_Code(BSTR newVal);

  // Repeated here because the copy of the interface that comes in through IDispatchImpl would
  // otherwise keep its pure virtual, leaving the class abstract. The same holds for Update.
  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  HRESULT get_Name(BSTR* pVal) override;
  HRESULT put_Name(BSTR newVal) override;
  HRESULT get_Description(BSTR* pVal) override;
  HRESULT put_Description(BSTR newVal) override;
  HRESULT get_HoldDuration(LONG* pVal) override;
  HRESULT put_HoldDuration(LONG newVal) override;
  HRESULT get_TransferCount(LONG* pVal) override;
  HRESULT get_Transfer(LONG Index, IDispatch** pVal) override;
  HRESULT get_IndexOfTransfer(IDispatch* Transfer, LONG* pVal) override;
  // Hands a step out through Transfer rather than taking one, so the caller fills it in afterwards
  // with the step's setters.
  HRESULT AddTransfer(LONG Index, IDispatch** Transfer) override;
  HRESULT RemoveTransfer(LONG Index) override;
  HRESULT get_FinalDispositionLocation(IDispatch** pVal) override;
  HRESULT put_FinalDispositionLocation(IDispatch* newVal) override;
  HRESULT get_FinalDispositionAction(Disposition_Action* pVal) override;
  HRESULT put_FinalDispositionAction(Disposition_Action newVal) override;
  HRESULT get_KeepMetadata(Retention_Instruction* pVal) override;
  HRESULT put_KeepMetadata(Retention_Instruction newVal) override;
  // CreateDefinition in the base reports failure by throwing, and an exception must not cross a
  // COM boundary, so this has to end in an HRESULT. Delete is in the same position with
  // DeleteDefinition.
  HRESULT Create(IDispatch* Database, BSTR Name) override;
  HRESULT Delete() override;
  HRESULT get_ID(LONG* pVal) override;
  HRESULT get_RequireSuperseded(VARIANT_BOOL* pVal) override;
  HRESULT put_RequireSuperseded(VARIANT_BOOL newVal) override;
  HRESULT get_TriggerEvent(IDispatch** pVal) override;
  HRESULT put_TriggerEvent(IDispatch* newVal) override;
  HRESULT get_AltRetentionSchedule(IDispatch** pVal) override;
  HRESULT put_AltRetentionSchedule(IDispatch* newVal) override;

  bool ReadProperty(const PropVal& record) override;
  bool ReadUpdatedProperty(const PropVal& record) override;
  GUID GetInterfaceId() override { return IID_IHVRetentionSchedule; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 protected:
  // A field left out here is missing from creation and from updates alike.
  PropVal BuildElement() override;

 private:
  CComPtr<IHVDatabase> Repository();
  // Make is a callable that builds the object for an id, so one body can serve locations, events
  // and schedules.
  template <class Make>
  HRESULT GetReferenced(const char* trace, LONG id, IDispatch** pVal, Make&& make);

  std::wstring code_;
  LONG holdDuration_ = 0;
  LONG keepMetadata_ = RETENTION_INSTRUCTION_NULL;
  LONG finalLocationId_ = 0;
  LONG finalAction_ = DISPOSITION_ACTION_NONE;
  VARIANT_BOOL requireSuperseded_ = VARIANT_FALSE;
  // Held as an id and not as a pointer, so two schedules that name each other form no reference
  // cycle.
  LONG altScheduleId_ = 0;
  LONG triggerEventId_ = 0;
  // CHVTransfer::CreateForDispatch returns a pointer that already carries one reference, so Attach
  // it to the CComPtr; plain assignment would add a second reference and leak the step.
  std::vector<CComPtr<CHVTransfer>> transfers_;
};

struct RetSchedCollectionTraits {
  static constexpr const char* kName = "CHVRetSchedCollection";
  static constexpr const wchar_t* kPath = L"/+HV/dispsched";
  static constexpr ULONG kElement = records_ids::kDispSched;
  // Only an id is needed, because FillDefinitionIds keeps nothing else of a list item.
  static CComPtr<IDispatch> Make(IHVObjectImpl& owner, LONG id) {
    return CHVRetentionSchedule::CreateForDispatch(owner, id);
  }
};
using CHVRetSchedCollection = CHVDefinitionCollection<RetSchedCollectionTraits>;

}  // namespace repoclient
