// CHVAuditLog: one audit log of the repository read as a stream through
// the read-stream base: an archived log by its name (a row of the log
// listing), the current log, or the events between two dates.  Each open
// is one streamed "get" of "/+HV/auditlog/<name>", ".../GetCurrent" or
// ".../DateRange"; Delete removes an archived log by its name.  The
// repository's exports (current log, date range) are such logs too.
//
// Thread safety: threading model "Both"; one caller at a time per log.
#pragma once

#include <string>

#include "atlcom.h"
#include "content/read_stream.h"
#include "protocol/collection.h"
#include "repoclient.h"

namespace repoclient {

#define IDR_HVAUDITLOG 802

class CHVAuditLog : public CComObjectRootEx<CComMultiThreadModel>,
                    public CComCoClass<CHVAuditLog, &CLSID_HVAuditLog>,
                    public ISupportErrorInfoImpl<&IID_IHVAuditLog>,
                    public IDispatchImpl<IHVAuditLog>,
                    public content::IHVReadStreamImpl {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVAUDITLOG)

  BEGIN_COM_MAP(CHVAuditLog)
    COM_INTERFACE_ENTRY(IHVAuditLog)
    COM_INTERFACE_ENTRY2(IDispatch, IHVAuditLog)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  // A log of the listing's `row`, bound to `source`'s session and
  // repository.  Throws.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& source, const PropVal& row);
  static CHVAuditLog* FromDispatch(IDispatch* object);

  // The export modes the repository object sets before Export.
  void SetCurrent() { current_ = true; }
  void SetDateRange(const FILETIME& start, const FILETIME& end, bool attemptRecovery);

  // IHVAuditLog
  HRESULT ReadData(LONG amount, VARIANT* data) override { return IHVReadStreamImpl::ReadData(amount, data); }
  HRESULT ReadToBuffer(VARIANT* buffer, LONG* returned) override {
    return IHVReadStreamImpl::ReadToBuffer(buffer, returned);
  }
  HRESULT Open() override { return IHVReadStreamImpl::Open(); }
  HRESULT Close() override { return IHVReadStreamImpl::Close(); }
  HRESULT get_DataLength(LONGLONG* pVal) override { return IHVReadStreamImpl::get_DataLength(pVal); }
  HRESULT Export(BSTR path) override { return IHVReadStreamImpl::Export(path); }
  HRESULT get_Name(BSTR* pVal) override;
  HRESULT get_StartDate(VARIANT* pVal) override { return DateOf(start_, pVal); }
  HRESULT get_EndDate(VARIANT* pVal) override { return DateOf(end_, pVal); }
  HRESULT Delete() override;
  HRESULT get_FileSize(LONGLONG* pVal) override { return NumberOf(fileSize_, pVal); }
  HRESULT get_LogGUID(BSTR* pVal) override;
  HRESULT get_FirstEventID(LONGLONG* pVal) override { return NumberOf(firstEvent_, pVal); }
  HRESULT get_LastEventID(LONGLONG* pVal) override { return NumberOf(lastEvent_, pVal); }

  // IHVObjectImpl
  bool IsConnected() override { return !name_.empty() || current_ || dateRange_; }
  GUID GetInterfaceId() override { return IID_IHVAuditLog; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 protected:
  void StreamOpen() override;
  void StreamRead(uint8_t* buffer, DWORD& count) override { SessionStreamRead(buffer, count); }
  void StreamClose() override { SessionStreamClose(); }

 private:
  static HRESULT DateOf(const FILETIME& time, VARIANT* out);
  static HRESULT NumberOf(LONGLONG value, LONGLONG* out);

  std::wstring name_;
  FILETIME start_{}, end_{};
  LONGLONG fileSize_ = 0, firstEvent_ = 0, lastEvent_ = 0;
  bool current_ = false, dateRange_ = false, attemptRecovery_ = false;
  CComBSTR guid_;
};

// CHVAuditLogCollection: the archived audit logs of a repository, read once
// with "GET" on "/+HV/auditlog"; each row becomes a log on its first Item.
class CHVAuditLogCollection : public CHVCollection<PropVal> {
 public:
  // The filled list of `repository`'s logs.  Throws.
  static CComPtr<IDispatch> Create(IHVObjectImpl& repository);

 protected:
  CComPtr<IDispatch> instantiateChild(const PropVal& row, LONG index) override;
};

// "Mon, 05 Mar 2007 14:05:09 GMT" for a UTC FILETIME; empty when it is no
// calendar time.
std::wstring HttpDateOf(const FILETIME& time);

}  // namespace repoclient
