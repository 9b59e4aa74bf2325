// CHVActivityStream ("repoclient.HVActivityStream"): a forward-only reader
// over the repository's activity log.  It covers the activities of one
// entry (ascending or descending), a range of sequence numbers of the whole
// repository, or exactly one activity, and fetches the log in pages of at
// most 100 rows ("XREPORT" on "/+HV/actlog"); Next hands out one activity
// object per row whose kind has a class and skips the others.
//
// A range ends before its last sequence number; a single stream ends once
// its one activity was handed out (it never asks for it again, so it does
// not yield the same activity for ever).  Rows that do not advance in the
// order asked are a bad reply, not a reason to read on.
//
// A stream made through its ProgID has no session: Next and Eof fail with
// 0x80040304.  The repository's GetActivities and GetActivitiesByGUID and
// the entry's Activities make usable ones; their first page is fetched
// while they are made.
//
// Thread safety: registered "Both"; one caller at a time per stream.
#pragma once

#include <memory>
#include <string>

#include "atlcom.h"
#include "protocol/object_base.h"
#include "repoclient.h"

namespace repoclient {

#define IDR_HVACTIVITYSTREAM 804

inline constexpr HRESULT kHrNoSuchActivity = static_cast<HRESULT>(0x80040413u);
inline constexpr HRESULT kHrActivityStreamEnd = static_cast<HRESULT>(0x80040414u);

class CHVActivityStream : public CComObjectRootEx<CComMultiThreadModel>,
                          public CComCoClass<CHVActivityStream, &CLSID_HVActivityStream>,
                          public ISupportErrorInfoImpl<&IID_IHVActivityStream, &IID_IHVObject>,
                          public IHVObjectImpl,
                          public IDispatchImpl<IHVObject>,
                          public IDispatchImpl<IHVActivityStream> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVACTIVITYSTREAM)

  BEGIN_COM_MAP(CHVActivityStream)
    COM_INTERFACE_ENTRY(IHVActivityStream)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVActivityStream)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  ~CHVActivityStream() override;

  // The activities of `entry` (its EntryGUID), of the entry `guid` (GUID
  // text, lower case), of the range `begin` to `last` (-1: the newest end)
  // or the one activity `asn`; each with its first page fetched.  Throw.
  static CComPtr<IDispatch> ForEntry(IHVObjectImpl& entry, bool ascending);
  static CComPtr<IDispatch> ForGuid(IHVObjectImpl& repository, const std::wstring& guid, bool ascending);
  static CComPtr<IDispatch> ForRange(IHVObjectImpl& repository, LONGLONG begin, LONGLONG last);
  static CComPtr<IDispatch> ForOne(IHVObjectImpl& repository, LONGLONG asn);

  // IHVObject
  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  // IHVActivityStream
  HRESULT get_Next(IDispatch** pVal) override;
  HRESULT get_Eof(VARIANT_BOOL* pVal) override;

  GUID GetInterfaceId() override { return IID_IHVActivityStream; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  static CComObject<CHVActivityStream>* New(CComPtr<IDispatch>& dispatch, IHVObjectImpl& source, const char* trace);
  void InitOrdered(const std::wstring& guid, bool ascending);
  void GetRows();
  // The next position after the row `asn`, and whether that row is past
  // the end bound.
  bool PastEnd(LONGLONG asn, LONGLONG* next) const;
  void CheckUsable();

  std::wstring guid_;
  bool ascending_ = true;
  bool single_ = false;
  bool singleFetched_ = false;
  std::shared_ptr<PropVal::List> rows_;
  size_t front_ = 0;  // rows before it are read
  LONGLONG first_ = 0, next_ = -1, end_ = -1;
  LONGLONG lastSeen_ = 0;  // the last row's number, to check the order
  bool seen_ = false;
};

}  // namespace repoclient
