// CHVCatalog ("repoclient.Catalog"): the full-text catalog of a logged-in
// repository.  SetDatabase binds it to the repository's connection and
// reads the catalog's state ("GET /+HV/catalog"); Detach, Attach, Delete
// and Create send one request each, and every reply carries the state
// anew, which the object keeps.
//
// CHVCertificateInfo: a read-only snapshot of the server certificate of a
// connection made over HTTPS; only the library makes one.
//
// Thread safety: threading model "Both".  The catalog mirrors each reply
// under one lock; the certificate snapshot never changes after it is
// filled.
#pragma once

#include <mutex>

#include "atlcom.h"
#include "protocol/object_base.h"
#include "repoclient.h"
#include "server/resource_ids.h"
#include "winhttp.h"

namespace repoclient {

class CHVCatalog : public CComObjectRootEx<CComMultiThreadModel>,
                   public CComCoClass<CHVCatalog, &CLSID_HVCatalog>,
                   public IHVObjectImpl,
                   public IDispatchImpl<IHVCatalog>,
                   public IDispatchImpl<IHVObject>,
                   public ISupportErrorInfoImpl<&IID_IHVCatalog, &IID_IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVCATALOG)

  BEGIN_COM_MAP(CHVCatalog)
    COM_INTERFACE_ENTRY(IHVCatalog)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVCatalog)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVCatalog();
  ~CHVCatalog() override;

  // Reads the catalog's state (requires SetDatabase).
  void Refresh();

  HRESULT get_Database(IDispatch** result) override { return IHVObjectImpl::get_Database(result); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  HRESULT get_Exists(VARIANT_BOOL* result) override;
  HRESULT Detach() override;
  HRESULT Attach(BSTR path) override;
  HRESULT Delete() override;
  HRESULT Create() override;
  HRESULT SetDatabase(IDispatch* database) override;
  HRESULT get_Name(BSTR* result) override;
  HRESULT get_Path(BSTR* result) override;
  HRESULT get_Port(BSTR* result) override;
  HRESULT get_Server(BSTR* result) override;

  // IHVObjectImpl
  bool IsConnected() override;
  GUID GetInterfaceId() override { return IID_IHVCatalog; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  HRESULT Exchange(const char* trace, const wchar_t* verb, const wchar_t* path, std::shared_ptr<PropVal> body);
  void Send(const wchar_t* verb, const wchar_t* path, std::shared_ptr<PropVal> body);
  HRESULT GetText(const char* trace, const CComBSTR& field, BSTR* result);

  std::recursive_mutex fieldsLock_;
  bool databaseSet_ = false;
  bool loaded_ = false;
  VARIANT_BOOL exists_ = VARIANT_FALSE;
  CComBSTR name_;
  CComBSTR path_;
  CComBSTR port_;
  CComBSTR server_;
};

class CHVCertificateInfo : public CComObjectRootEx<CComMultiThreadModel>, public IDispatchImpl<IHVCertificateInfo> {
 public:
  BEGIN_COM_MAP(CHVCertificateInfo)
    COM_INTERFACE_ENTRY(IHVCertificateInfo)
    COM_INTERFACE_ENTRY2(IDispatch, IHVCertificateInfo)
  END_COM_MAP()

  CHVCertificateInfo();
  ~CHVCertificateInfo();

  // A new snapshot of `certificate`; its IDispatch.  Throws E_OUTOFMEMORY.
  static CComPtr<IDispatch> CreateForDispatch(const WINHTTP_CERTIFICATE_INFO& certificate);

  HRESULT get_Expiry(DATE* result) override;
  HRESULT get_StartDate(DATE* result) override;
  HRESULT get_SubjectInfo(BSTR* result) override;
  HRESULT get_IssuerInfo(BSTR* result) override;
  HRESULT get_ProtocolName(BSTR* result) override;
  HRESULT get_SignatureAlgName(BSTR* result) override;
  HRESULT get_EncryptionAlgName(BSTR* result) override;
  HRESULT get_KeySize(LONG* result) override;

 private:
  static HRESULT Copy(const CComBSTR& field, BSTR* result);
  CComBSTR subject_, issuer_, protocol_, signature_, encryption_;
  DATE expiry_ = 0, start_ = 0;
  LONG keySize_ = 0;
};

}  // namespace repoclient
