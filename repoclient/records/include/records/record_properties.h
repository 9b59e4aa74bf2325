// The records-management state of entries: CHVRecordFolderProperties (a
// folder whose flags hold ENTRY_FLAG_RECFOLDER: dates, flags, disposition
// state, the ids of its review cycle, schedules, cutoff criterion and
// location, its event dates, and the disposition steps on the server),
// CHVRecordProperties (a record: last review, reviewer, record folder,
// location) and CHVRecordSeriesProperties (a record series: code, name,
// authority, permanence, review cycle, schedule, cutoff criterion).
//
// Each is made for its entry only (CreateForDispatch), shares the entry's
// lock object (a lock taken through either covers both, and every write
// carries its "If" condition), reads all its properties in one
// "PROPFIND" (Depth 0) on "/+HV/entry/<id>" at once, and sends the
// changes its setters record with one "PROPPATCH" at Update.
//
// Thread safety: threading model "Both"; no lock of their own.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "entries/lock.h"
#include "entries/lockable_dispatch.h"
#include "records/definition_base.h"

namespace repoclient {

#define IDR_HVRECORDFOLDERPROPERTIES 838
#define IDR_HVRECORDPROPERTIES 839
#define IDR_HVRECORDSERIESPROPERTIES 840

// What the three classes share: the entry, the shared lock, the URL, the
// read of one fixed property list and the PROPPATCH of the changes.
class EntryRecordsBase : public IHVHasEntryLock {
 public:
  ~EntryRecordsBase() override;

  bool IsConnected() override { return lockObject() != nullptr; }
  void CheckWritable() override {}
  HttpUrlHvso GetObjectUrl() override;
  ULONG GetElementId() override;
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override;

 protected:
  EntryRecordsBase() = default;
  // The class's trace name and the properties its read asks for.
  void Describe(const char* className, std::vector<ULONG> properties) {
    className_ = className;
    properties_ = std::move(properties);
  }
  // Binds `object` to `entry` (its connection, its IDispatch, its lock
  // object) and reads it; failures are thrown.
  static void Attach(EntryRecordsBase& object, IDispatch* entry);
  // The "If" header of the entry's lock, when it holds one with a token.
  PropVal::List IfHeaders();
  // The PROPPATCH of `first` and `second`, when either holds a change.
  void Patch(const ListPtr& first, const ListPtr& second, PropVal::List& headers);
  // A copy of a cached VARIANT, loading `id` first when it is missing.
  HRESULT GetVariant(const VARIANT& field, VARIANT* result, ULONG id);
  // The `ID` of `object` as Interface (null: 0), stored in `field` and
  // recorded as a change of `id`.
  template <class Interface>
  HRESULT PutReferenced(IDispatch* object, LONG& field, ULONG id);
  // A new definition object for a referenced id (0: null) after the
  // bound check.
  template <class Make>
  HRESULT GetReferenced(LONG id, IDispatch** result, Make&& make);
  // The freeze data of the entry; an object without an entry fails.
  HRESULT GetFreezeData(IDispatch** result);

  const char* className_ = "";
  CComPtr<IDispatch> entry_;

 private:
  std::vector<ULONG> properties_;
};

class CHVRecordFolderProperties : public CComObjectRootEx<CComMultiThreadModel>,
                                  public CComCoClass<CHVRecordFolderProperties, &CLSID_HVRecordFolderProperties>,
                                  public ISupportErrorInfoImpl<&IID_IHVRecordFolderProperties, &IID_IHVObject>,
                                  public LockableDispatch<IHVRecordFolderProperties, EntryRecordsBase> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVRECORDFOLDERPROPERTIES)
  BEGIN_COM_MAP(CHVRecordFolderProperties)
  COM_INTERFACE_ENTRY(IHVRecordFolderProperties)
  COM_INTERFACE_ENTRY(IHVLockable)
  COM_INTERFACE_ENTRY(IHVObject)
  COM_INTERFACE_ENTRY2(IDispatch, IHVRecordFolderProperties)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVRecordFolderProperties();
  ~CHVRecordFolderProperties() override;

  static CComPtr<IDispatch> CreateForDispatch(IDispatch* folder);

  HRESULT get_DispositionState(Disposition_State* pVal) override;
  HRESULT get_ReviewCycle(IDispatch** pVal) override;
  HRESULT put_ReviewCycle(IDispatch* newVal) override;
  HRESULT get_EventDate(IDispatch* Event, VARIANT* pVal) override;
  HRESULT put_EventDate(IDispatch* Event, VARIANT newVal) override;
  HRESULT get_TriggerDate(VARIANT* pVal) override;
  HRESULT put_TriggerDate(VARIANT newVal) override;
  HRESULT get_RetroRetentionSchedule(IDispatch** pVal) override;
  HRESULT get_RecordFolder(IDispatch** pVal) override;
  HRESULT ConfirmTransfer(IDispatch* Transfer) override;
  HRESULT ConfirmFinalDisposition() override;
  HRESULT CalculateProjectedLocation(DATE Date, IDispatch** ProjectedLocation) override;
  HRESULT Cutoff() override;
  HRESULT UnCutoff() override;
  HRESULT CalculateEligibilityDate(IDispatch* Transfer, DATE* EligibilityDate) override;
  HRESULT get_Location(IDispatch** pVal) override;
  HRESULT get_IsEligibleForCutOff(VARIANT_BOOL* pVal) override;
  HRESULT get_IsCutoff(VARIANT_BOOL* pVal) override;
  HRESULT get_IsClosed(VARIANT_BOOL* pVal) override;
  HRESULT put_IsClosed(VARIANT_BOOL newVal) override;
  HRESULT get_IsEligibleForFinalDisposition(VARIANT_BOOL* pVal) override;
  HRESULT get_LastTransfer(IDispatch** pVal) override;
  HRESULT get_RetentionSchedule(IDispatch** pVal) override;
  HRESULT put_RetentionSchedule(IDispatch* newVal) override;
  HRESULT get_CutoffCriterion(IDispatch** pVal) override;
  HRESULT put_CutoffCriterion(IDispatch* newVal) override;
  HRESULT get_FilingDate(DATE* pVal) override;
  HRESULT put_FilingDate(DATE newVal) override;
  HRESULT get_CutoffEligDate(VARIANT* pVal) override;
  HRESULT get_CutoffDate(VARIANT* pVal) override;
  HRESULT get_FinalDispEligDate(VARIANT* pVal) override;
  HRESULT get_FinalDispDate(VARIANT* pVal) override;
  HRESULT get_FreezeData(IDispatch** pVal) override;
  HRESULT get_Authority(BSTR* pVal) override;
  HRESULT put_Authority(BSTR newVal) override;
  HRESULT get_HasBeenTransferred(VARIANT_BOOL* pVal) override;
  HRESULT get_LastEventDate(VARIANT* pVal) override;
  HRESULT get_ProcessedInLastFinalDispAction(LONG* pVal) override;
  HRESULT get_IsPermanent(VARIANT_BOOL* pVal) override;
  HRESULT put_IsPermanent(VARIANT_BOOL newVal) override;

  bool ReadProperty(const PropVal& record) override;
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override;
  GUID GetInterfaceId() override { return IID_IHVRecordFolderProperties; }

 private:
  // A disposition step: `verb` without a body, then a new read.
  HRESULT Step(const char* trace, const wchar_t* verb, IDispatch* transfer);
  LONG FolderId();

  LONG reviewCycleId_ = 0, locationId_ = 0, scheduleId_ = 0, activeScheduleId_ = 0, cutoffCriterionId_ = 0;
  CComBSTR authority_;
  VARIANT_BOOL isCutoff_ = VARIANT_FALSE, eligibleCutoff_ = VARIANT_FALSE, eligibleDisposition_ = VARIANT_FALSE,
               isClosed_ = VARIANT_FALSE, isPermanent_ = VARIANT_FALSE;
  SHORT isDispositioned_ = 0;
  LONG state_ = DISPOSITION_STATE_OPEN;
  DATE filingDate_ = 0.0;
  CComVariant cutoffElig_, cutoffDate_, finalElig_, finalDate_, triggerDate_, lastEventDate_;
  std::optional<CComVariant> pendingTrigger_;
  std::map<LONG, CComVariant> eventDates_;
  std::map<LONG, CComVariant> pendingEventDates_;
};

class CHVRecordProperties : public CComObjectRootEx<CComMultiThreadModel>,
                            public CComCoClass<CHVRecordProperties, &CLSID_HVRecordProperties>,
                            public ISupportErrorInfoImpl<&IID_IHVRecordProperties, &IID_IHVObject>,
                            public LockableDispatch<IHVRecordProperties, EntryRecordsBase> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVRECORDPROPERTIES)
  BEGIN_COM_MAP(CHVRecordProperties)
  COM_INTERFACE_ENTRY(IHVRecordProperties)
  COM_INTERFACE_ENTRY(IHVLockable)
  COM_INTERFACE_ENTRY(IHVObject)
  COM_INTERFACE_ENTRY2(IDispatch, IHVRecordProperties)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVRecordProperties();
  ~CHVRecordProperties() override;

  static CComPtr<IDispatch> CreateForDispatch(IDispatch* entry);

  HRESULT get_LastReviewDate(VARIANT* pVal) override;
  HRESULT put_LastReviewDate(VARIANT newVal) override;
  HRESULT get_RecordFolder(IDispatch** pVal) override;
  HRESULT get_Record(IDispatch** pVal) override;
  HRESULT get_Reviewer(BSTR* pVal) override;
  HRESULT get_Location(IDispatch** pVal) override;
  HRESULT get_FreezeData(IDispatch** pVal) override;

  bool ReadProperty(const PropVal& record) override;
  GUID GetInterfaceId() override { return IID_IHVRecordProperties; }

 private:
  CComVariant lastReviewDate_;
  CComBSTR reviewer_;
  LONG recordFolderId_ = 0;
  LONG locationId_ = 0;
};

class CHVRecordSeriesProperties : public CComObjectRootEx<CComMultiThreadModel>,
                                  public CComCoClass<CHVRecordSeriesProperties, &CLSID_HVRecordSeriesProperties>,
                                  public ISupportErrorInfoImpl<&IID_IHVRecordSeriesProperties, &IID_IHVObject>,
                                  public LockableDispatch<IHVRecordSeriesProperties, EntryRecordsBase> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVRECORDSERIESPROPERTIES)
  BEGIN_COM_MAP(CHVRecordSeriesProperties)
  COM_INTERFACE_ENTRY(IHVRecordSeriesProperties)
  COM_INTERFACE_ENTRY(IHVLockable)
  COM_INTERFACE_ENTRY(IHVObject)
  COM_INTERFACE_ENTRY2(IDispatch, IHVRecordSeriesProperties)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVRecordSeriesProperties();
  ~CHVRecordSeriesProperties() override;

  static CComPtr<IDispatch> CreateForDispatch(IDispatch* folder);

  HRESULT get_RecordSeriesFolder(IDispatch** pVal) override;
  HRESULT get_ReviewCycle(IDispatch** pVal) override;
  HRESULT put_ReviewCycle(IDispatch* newVal) override;
  HRESULT get_Code(BSTR* pVal) override;
  HRESULT put_Code(BSTR newVal) override;
  HRESULT get_RetentionSchedule(IDispatch** pVal) override;
  HRESULT put_RetentionSchedule(IDispatch* newVal) override;
  HRESULT get_CutoffCriterion(IDispatch** pVal) override;
  HRESULT put_CutoffCriterion(IDispatch* newVal) override;
  HRESULT get_Authority(BSTR* pVal) override;
  HRESULT put_Authority(BSTR newVal) override;
  HRESULT get_Name(BSTR* pVal) override;
  HRESULT get_FreezeData(IDispatch** pVal) override;
  HRESULT get_IsPermanent(VARIANT_BOOL* pVal) override;
  HRESULT put_IsPermanent(VARIANT_BOOL newVal) override;

  bool ReadProperty(const PropVal& record) override;
  GUID GetInterfaceId() override { return IID_IHVRecordSeriesProperties; }

 private:
  LONG reviewCycleId_ = 0, scheduleId_ = 0, cutoffCriterionId_ = 0;
  CComBSTR code_, name_, authority_;
  VARIANT_BOOL isPermanent_ = VARIANT_FALSE;
};

}  // namespace repoclient
