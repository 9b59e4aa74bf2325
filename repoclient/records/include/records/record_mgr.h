// CHVRecordMgrProperties ("repoclient.RecordMgrProperties"): the entry
// into records management for one repository.  It keeps nothing of its
// own: every member makes a new collection or definition object on the
// root's connection, which reads itself from the server.
//
// InstallRecordsHooks lets the repository object, folders and entries
// hand out this room's objects (they do not link it).
//
// Thread safety: threading model "Both"; every call works on new objects.
#pragma once

#include "records/definition_base.h"

namespace repoclient {

#define IDR_HVRECORDMGRPROPERTIES 841

class CHVRecordMgrProperties : public CComObjectRootEx<CComMultiThreadModel>,
                               public CComCoClass<CHVRecordMgrProperties, &CLSID_HVRecordMgrProperties>,
                               public ISupportErrorInfoImpl<&IID_IHVRecordMgrProperties, &IID_IHVObject>,
                               public IHVObjectImpl,
                               public IDispatchImpl<IHVObject>,
                               public IDispatchImpl<IHVRecordMgrProperties> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVRECORDMGRPROPERTIES)
  BEGIN_COM_MAP(CHVRecordMgrProperties)
  COM_INTERFACE_ENTRY(IHVRecordMgrProperties)
  COM_INTERFACE_ENTRY(IHVObject)
  COM_INTERFACE_ENTRY2(IDispatch, IHVRecordMgrProperties)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  // A new root on the connection of `repository`.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& repository);

  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  HRESULT GetAllCycles(IDispatch** pVal) override;
  HRESULT GetCycleByID(LONG ID, IDispatch** pVal) override;
  HRESULT GetCycleByCode(BSTR Code, IDispatch** pVal) override;
  HRESULT GetAllLocations(IDispatch** pVal) override;
  HRESULT GetLocationByID(LONG ID, IDispatch** pVal) override;
  HRESULT GetLocationByName(BSTR Name, IDispatch** pVal) override;
  HRESULT GetAllCutoffCriteria(IDispatch** pVal) override;
  HRESULT GetCutoffCriterionByID(LONG ID, IDispatch** pVal) override;
  HRESULT GetCutoffCriterionByName(BSTR Name, IDispatch** pVal) override;
  HRESULT GetAllRetentionSchedules(IDispatch** pVal) override;
  HRESULT GetRetentionScheduleByID(LONG ID, IDispatch** pVal) override;
  HRESULT GetRetentionScheduleByName(BSTR Name, IDispatch** pVal) override;
  HRESULT GetAllEvents(IDispatch** pVal) override;
  HRESULT GetEventByID(LONG ID, IDispatch** pVal) override;
  HRESULT GetEventByName(BSTR Name, IDispatch** pVal) override;

  bool IsConnected() override { return GetDatabase() != nullptr; }
  GUID GetInterfaceId() override { return IID_IHVRecordMgrProperties; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  template <class Make>
  HRESULT Hand(const char* member, IDispatch** pVal, Make&& make);
};

void InstallRecordsHooks();

}  // namespace repoclient
