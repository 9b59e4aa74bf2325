// CHVVolume ("repoclient.Volume"): one storage volume of a repository, its
// paths, size limit and flags (HV:volflags bits), read with one "GET" on
// the volume's address and written with one "PUT" of an HV:volume element.
// The same class carries the operations that create, delete, roll over and
// index a volume (volume_operations.cpp) and the long-running attach and
// export with their progress polling (volume_transfer.cpp).
//
// A volume made through its ProgID is new: getters answer its local
// values, setters only record changes until Create, CreateLogical or
// Attach.  After Attach the object carries a pending mark until a read of
// the volume returns its element.
//
// Thread safety: threading model "Both"; the object base serialises its
// own state, the class takes no lock of its own (concurrent calls on one
// volume are not serialised against each other).
#pragma once

#include <chrono>
#include <functional>

#include "atlcom.h"
#include "protocol/object_base.h"
#include "repoclient.h"

// Registry-script ids of the volume classes.
#define IDR_HVVOLUME 231
#define IDR_HVVOLUMESTATS 232
#define IDR_HVVOLUMEDEFINITION 233
#define IDR_HVVOLUMERIGHTS 234

namespace repoclient {

// Codes of the volume classes.
inline constexpr HRESULT kHrAlreadyExists = static_cast<HRESULT>(0x80040307u);
inline constexpr HRESULT kHrVolumeNeedsPath = static_cast<HRESULT>(0x80040351u);
inline constexpr HRESULT kHrAttachNotRunning = static_cast<HRESULT>(0x80040352u);
inline constexpr HRESULT kHrExportNotRunning = static_cast<HRESULT>(0x80040353u);
inline constexpr HRESULT kHrExportRunning = static_cast<HRESULT>(0x80040354u);
inline constexpr HRESULT kHrVolumePathsDiffer = static_cast<HRESULT>(0x80040355u);
inline constexpr HRESULT kHrBadVolumeDefinition = static_cast<HRESULT>(0x80040358u);
inline constexpr HRESULT kHrInvalidVolumePath = static_cast<HRESULT>(0xC00419A6u);

namespace volume_ids {
inline constexpr ULONG kId = 10009;
inline constexpr ULONG kName = 10001;
inline constexpr ULONG kRemovablePath = 100075;
inline constexpr ULONG kFixedPath = 100076;
inline constexpr ULONG kIsMounted = 100125;
inline constexpr ULONG kMaxSize = 100080;
inline constexpr ULONG kLocalId = 100124;
inline constexpr ULONG kSourceId = 100245;
inline constexpr ULONG kFlags = 100336;
inline constexpr ULONG kVolume = 100501;
inline constexpr ULONG kCol = 100332;
inline constexpr ULONG kAttachPath = 100725;
inline constexpr ULONG kVolInfo = 100731;
inline constexpr ULONG kHeaderOverwrite = 200050;
inline constexpr ULONG kHeaderDeleteFiles = 200064;
inline constexpr ULONG kHeaderId = 200070;
inline constexpr ULONG kHeaderIsIndexed = 200073;
}  // namespace volume_ids

// Bits of HV:volflags.
namespace volume_flags {
inline constexpr ULONG kReadOnly = 0x1;
inline constexpr ULONG kImagesFixed = 0x2;
inline constexpr ULONG kTextFixed = 0x4;
inline constexpr ULONG kElectFilesFixed = 0x20;
inline constexpr ULONG kFilesReadOnly = 0x40;
inline constexpr ULONG kLogical = 0x80;
inline constexpr ULONG kOffline = 0x200;
inline constexpr ULONG kDefault = kImagesFixed | kTextFixed | kElectFilesFixed;
}  // namespace volume_flags

// True when a volume path may be sent: it begins with a drive letter and a
// colon, or with two backslashes and a letter or digit, or it holds no
// colon at all.
bool IsUncOrRelativePath(const wchar_t* path);

// How long progress polling waits before each request, and the clock it
// measures with; tests replace both.
struct ProgressPacing {
  std::function<void(std::chrono::milliseconds)> sleep;
  // Polls that may report the same unfinished percent in a row before the
  // operation counts as stalled.
  int maxUnchangedPolls = 3000;
};
ProgressPacing& VolumeProgressPacing();

class CHVVolume : public CComObjectRootEx<CComMultiThreadModel>,
                  public IDispatchImpl<IHVVolume>,
                  public CComCoClass<CHVVolume, &CLSID_HVVolume>,
                  public IDispatchImpl<IHVObject>,
                  public IHVObjectImpl,
                  public ISupportErrorInfoImpl<&IID_IHVVolume, &IID_IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVVOLUME)

  BEGIN_COM_MAP(CHVVolume)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY(IHVVolume)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    COM_INTERFACE_ENTRY2(IDispatch, IHVVolume)
  END_COM_MAP()

  CHVVolume();
  ~CHVVolume() override;

  // A volume known by id (name empty) or by name (id 0), read at once.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& creator, LONG id, BSTR name);
  // A volume of one listing row, filled from the row without a request.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& creator, const PropVal& row);
  static CHVVolume* FromDispatch(IDispatch* volume);

  LONG KnownId() const { return id_; }
  bool AttachPending() const { return attachPending_; }
  bool HasServerObject() const { return attachPending_ || id_ > 0; }

  // IHVVolume
  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  HRESULT Delete(VARIANT_BOOL DeleteFiles) override;
  HRESULT RolloverLogical() override;
  HRESULT Create(IDispatch* Database, BSTR VolName) override;
  HRESULT CreateLogical(IDispatch* Database, BSTR VolName) override;
  HRESULT get_RemovablePath(BSTR* pVal) override;
  HRESULT put_RemovablePath(BSTR newVal) override;
  HRESULT get_FixedPath(BSTR* pVal) override;
  HRESULT put_FixedPath(BSTR newVal) override;
  HRESULT get_ImagesFixed(VARIANT_BOOL* pVal) override;
  HRESULT put_ImagesFixed(VARIANT_BOOL newVal) override;
  HRESULT get_TextFixed(VARIANT_BOOL* pVal) override;
  HRESULT put_TextFixed(VARIANT_BOOL newVal) override;
  HRESULT get_ElectFilesFixed(VARIANT_BOOL* pVal) override;
  HRESULT put_ElectFilesFixed(VARIANT_BOOL newVal) override;
  HRESULT get_IsLogical(VARIANT_BOOL* pVal) override;
  HRESULT get_SizeLimit(LONG* pVal) override;
  HRESULT put_SizeLimit(LONG newVal) override;
  HRESULT get_Name(BSTR* pVal) override;
  HRESULT put_Name(BSTR newVal) override;
  HRESULT get_ID(LONG* pVal) override;
  HRESULT put_MarkFilesReadOnly(VARIANT_BOOL newVal) override;
  HRESULT get_ReadOnly(VARIANT_BOOL* pVal) override;
  HRESULT put_ReadOnly(VARIANT_BOOL newVal) override;
  HRESULT get_EffectiveRights(IDispatch** pVal) override;
  HRESULT get_Rights(IDispatch** pVal) override;
  HRESULT get_Stats(IDispatch** pVal) override;
  HRESULT get_UniqueID(BSTR* pVal) override;
  HRESULT get_IsMounted(VARIANT_BOOL* pVal) override;
  HRESULT Export(BSTR ExportPath, VARIANT_BOOL CopyFiles, Export_Version ExportVersion) override;
  HRESULT Attach(IDispatch* Database, BSTR Name, BSTR ParentFolderForVolume, BSTR ExportPath,
                 VARIANT_BOOL MatchTemplateNames, Folder_Conflict_Action FolderConflictOption,
                 Document_Conflict_Action DocumentConflictOption, LONG IndexOption,
                 IDispatch* VolumeDefinition) override;
  HRESULT get_AreFilesReadOnly(VARIANT_BOOL* pVal) override;
  HRESULT GetAttachProgress(LONG* pVal) override;
  HRESULT CancelAttach() override;
  HRESULT get_ACLDisplayRights(IDispatch* Trustee, IDispatch** pVal) override;
  HRESULT Index(VARIANT_BOOL IndexAll) override;
  HRESULT GetExportProgress(LONG* pVal) override;
  HRESULT GetPhysicalVolumes(IDispatch** pVal) override;
  HRESULT get_SourceLogicalVolume(IDispatch** pVal) override;
  HRESULT get_ACLDisplayRightsByName(BSTR Name, IDispatch** pVal) override;
  HRESULT CancelExport() override;
  HRESULT put_Offline(VARIANT_BOOL newVal) override;
  HRESULT get_Offline(VARIANT_BOOL* pVal) override;
  HRESULT MarkAllNotIndexed() override;

  // IHVObjectImpl
  bool IsIdentified() override;
  HttpUrlHvso GetObjectUrl() override;
  ULONG GetElementId() override { return volume_ids::kVolume; }
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  bool ReadUpdatedProperty(const PropVal& record) override;
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override;
  GUID GetInterfaceId() override { return IID_IHVVolume; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  // The bodies of the flag and path accessors; `trace` names the member.
  HRESULT GetFlag(const char* trace, VARIANT_BOOL* result, ULONG mask);
  HRESULT PutFlag(const char* trace, ULONG mask, VARIANT_BOOL set);
  HRESULT PutPath(BSTR* field, BSTR value, ULONG id, const char* trace);
  // Step 2 of Create (and of Attach): the storage flags from the paths.
  void DecideStorageFlags();
  // The rights checks shared by EffectiveRights and the two display forms.
  void RequireSettledServerObject();
  // One progress poll of an operation (attach or export).
  HRESULT PollProgress(CComBSTR& operation, HRESULT notRunning, LONG* result, const char* trace);
  HRESULT CancelOperation(CComBSTR& operation, HRESULT notRunning, const char* trace);

  LONG id_ = 0;
  CComBSTR name_;
  CComBSTR removablePath_;
  CComBSTR fixedPath_;
  VARIANT_BOOL isMounted_ = VARIANT_FALSE;
  LONG sizeLimit_ = 0;
  CComBSTR uniqueId_;
  bool attachPending_ = false;
  LONG sourceVolumeId_ = 0;
  ULONG flags_ = volume_flags::kDefault;
  CComBSTR exportOperationId_;
  CComBSTR attachOperationId_;
  // The name the object had before its attach started: a failed attach
  // gives it back, so that the object is new again.
  CComBSTR nameBeforeAttach_;
  // Progress of each operation as last seen, for the stall bound.
  LONG lastAttachPercent_ = -1, lastExportPercent_ = -1;
  int unchangedAttachPolls_ = 0, unchangedExportPolls_ = 0;
};

}  // namespace repoclient
