// The large objects of a query result, named in its rows by id texts and
// made by the column getters Clob and Blob (query_result.h):
//
//   CHVQueryClob ("repoclient.QueryClob")  the whole text, read once when
//                made from /+HV/query/clob/<op>?clobid=<id>: UTF-16, little-
//                endian unless the body starts with the big-endian byte-order
//                mark FE FF; at most 1,048,576 bytes (0x80040375 beyond)
//   CHVQueryBlob ("repoclient.QueryBlob")  a read stream over the content of
//                /+HV/query/blob/<op>?blobid=<id>, with the extension, MIME
//                type and type texts read when made (/+HV/query/blobinfo)
//
// Thread safety: registered "Both"; no locks; one reader at a time per
// stream.
#pragma once

#include <string>

#include "atlcom.h"
#include "content/read_stream.h"
#include "listing/resource_ids.h"
#include "protocol/object_base.h"
#include "repoclient.h"

namespace repoclient {

// The largest text large object body, in bytes.
inline constexpr size_t kMaxClobBytes = 0x100000;

// The text of a text large object's body (see above); null for an empty
// body.
CComBSTR ClobText(const uint8_t* bytes, size_t length);

class CHVQueryClob : public CComObjectRootEx<CComMultiThreadModel>,
                     public CComCoClass<CHVQueryClob, &CLSID_HVQueryClob>,
                     public IDispatchImpl<IHVQueryClob>,
                     public IDispatchImpl<IHVObject>,
                     public IHVObjectImpl,
                     public ISupportErrorInfoImpl<&IID_IHVQueryClob, &IID_IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVQUERYCLOB)

  BEGIN_COM_MAP(CHVQueryClob)
    COM_INTERFACE_ENTRY(IHVQueryClob)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVQueryClob)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVQueryClob();
  ~CHVQueryClob() override;

  // The text large object `id` of `query`'s result, read at once; failures
  // are thrown.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& connection, IHVQuery* query, BSTR id);

  bool IsIdentified() override { return true; }
  GUID GetInterfaceId() override { return IID_IHVQueryClob; }
  CComPtr<IDispatch> GetSelfDispatch() override { return CComPtr<IDispatch>(static_cast<IHVQueryClob*>(this)); }

  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  HRESULT get_Text(BSTR* pVal) override;
  HRESULT get_Length(LONG* pVal) override;

 private:
  void ReadText();

  CComPtr<IHVQuery> query_;
  CComBSTR id_;
  CComBSTR text_;
};

class CHVQueryBlob : public CComObjectRootEx<CComMultiThreadModel>,
                     public CComCoClass<CHVQueryBlob, &CLSID_HVQueryBlob>,
                     public IDispatchImpl<IHVQueryBlob>,
                     public IDispatchImpl<IHVReadStream>,
                     public IDispatchImpl<IHVObject>,
                     public content::IHVReadStreamImpl,
                     public ISupportErrorInfoImpl<&IID_IHVQueryBlob, &IID_IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVQUERYBLOB)

  BEGIN_COM_MAP(CHVQueryBlob)
    COM_INTERFACE_ENTRY(IHVQueryBlob)
    COM_INTERFACE_ENTRY(IHVReadStream)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVQueryBlob)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVQueryBlob();
  ~CHVQueryBlob() override;

  // The binary large object `id` of `query`'s result with its description
  // read; failures are thrown.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& connection, IHVQuery* query, BSTR id);

  bool IsIdentified() override { return true; }
  GUID GetInterfaceId() override { return IID_IHVQueryBlob; }
  CComPtr<IDispatch> GetSelfDispatch() override { return CComPtr<IDispatch>(static_cast<IHVQueryBlob*>(this)); }
  HttpUrlHvso GetObjectUrl() override;

  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  HRESULT ReadData(LONG amount, VARIANT* data) override { return IHVReadStreamImpl::ReadData(amount, data); }
  HRESULT ReadToBuffer(VARIANT* buffer, LONG* returned) override {
    return IHVReadStreamImpl::ReadToBuffer(buffer, returned);
  }
  HRESULT Open() override { return IHVReadStreamImpl::Open(); }
  HRESULT Close() override { return IHVReadStreamImpl::Close(); }
  HRESULT get_DataLength(LONGLONG* pVal) override { return IHVReadStreamImpl::get_DataLength(pVal); }
  HRESULT Export(BSTR path) override { return IHVReadStreamImpl::Export(path); }
  HRESULT get_Extension(BSTR* pVal) override;
  HRESULT get_Mime(BSTR* pVal) override;
  HRESULT get_Type(BSTR* pVal) override;

 protected:
  void StreamOpen() override;
  void StreamRead(uint8_t* buffer, DWORD& count) override;
  void StreamClose() override;

 private:
  void ReadInfo();

  CComPtr<IHVQuery> query_;
  CComBSTR id_;
  CComBSTR extension_;
  CComBSTR mime_;
  CComBSTR type_;
};

}  // namespace repoclient
