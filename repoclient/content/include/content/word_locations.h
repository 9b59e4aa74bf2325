// CHVWordLocations ("repoclient.WordLocations"): the word rectangles of one
// page, read at creation from the page's word-location part ("?pgid=<id>
// &ppart=loc") and written back whole with "PUT" on Update.
//
// The body (content type "application/vnd.halvorn.loc") is a run of 8-byte
// records without header or count: left, top, width, height as unsigned
// 16-bit little-endian values; a record reads as Left = left, Top = top,
// Right = left + width, Bottom = top + height, and is written from the low
// 16 bits of Left, Top, Right - Left and Bottom - Top.  Trailing bytes of
// an incomplete record are ignored; an empty body is no location.
//
// The rectangles live as an array (what AllLocations exchanges and the
// server stores) and, once Item, Count, _NewEnum, RemoveLocation or
// AppendLocation is used, as a list of rectangle objects, folded back into
// the array by Update.  At most 65,536 locations (what a read can take
// back) are written; more are refused with 0x80040376.  A read that fails
// leaves the object as it was and unloaded, and Update of an object whose
// locations could not be read sends nothing (0x80040300).
//
// Errors: COM members return HRESULTs with the COM error object;
// CreateForDispatch and the hooks throw.
// Thread safety: registered "Both"; one caller at a time per object.
#pragma once

#include <optional>
#include <vector>

#include "atlcom.h"
#include "content/content_owner.h"
#include "content/resource_ids.h"
#include "entries/lockable_dispatch.h"
#include "repoclient.h"

namespace repoclient::content {

class CHVPage;

// The records of a word-location body, and the body of records.
std::vector<HVRectStruct> DecodeLocations(const uint8_t* bytes, size_t length);
std::string EncodeLocations(const std::vector<HVRectStruct>& locations);

class CHVWordLocations : public CComObjectRootEx<CComMultiThreadModel>,
                         public CComCoClass<CHVWordLocations, &CLSID_HVWordLocations>,
                         public LockableDispatch<IHVWordLocations, IHVHasEntryLock>,
                         public ISupportErrorInfoImpl<&IID_IHVWordLocations, &IID_IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVWORDLOCATIONS)

  BEGIN_COM_MAP(CHVWordLocations)
    COM_INTERFACE_ENTRY(IHVWordLocations)
    COM_INTERFACE_ENTRY2(IHVLockable, IHVWordLocations)
    COM_INTERFACE_ENTRY2(IHVObject, IHVWordLocations)
    COM_INTERFACE_ENTRY2(IDispatch, IHVWordLocations)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVWordLocations();
  ~CHVWordLocations() override;

  // The word locations of `page`, read before they are returned.
  static CComPtr<IDispatch> CreateForDispatch(CHVPage& page);

  // The most locations one body carries (what a read takes back).
  static constexpr size_t kMostLocations = 65536;

  // ---- object-base hooks ----
  bool IsIdentified() override;
  void PrepareUpdate(std::map<ULONG, PendingChange>& changes, PropVal::List& headers) override;
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override;
  HttpUrlHvso GetObjectUrl() override;
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  GUID GetInterfaceId() override { return IID_IHVWordLocations; }
  void CheckWritable() override;

  // ---- IHVWordLocations ----
  HRESULT get__NewEnum(IUnknown** pVal) override;
  HRESULT get_Item(LONG Index, IDispatch** pVal) override;
  HRESULT get_Count(LONG* pVal) override;
  HRESULT RemoveLocation(LONG Index) override;
  HRESULT AppendLocation(IDispatch* Rectangle) override;
  HRESULT get_AllLocations(SAFEARRAY** pVal) override;
  HRESULT put_AllLocations(SAFEARRAY* newVal) override;
  HRESULT get_Document(IDispatch** pVal) override;

 private:
  void BuildList();
  void DropList() {
    rectangles_.clear();
    built_ = false;
  }

  ContentOwner owner_;
  CComBSTR pageId_;
  // The array; absent when a read left no array.
  std::optional<std::vector<HVRectStruct>> locations_;
  std::vector<CComPtr<IHVRectangle>> rectangles_;
  bool loaded_ = false;
  bool built_ = false;
};

}  // namespace repoclient::content
