// CHVElectFile ("repoclient.ElectFile"): the electronic file of a document
// or of a stored version: its MIME type and extension, whether there is
// one, its read and write streams, its deletion and its file information.
// Its properties are read at creation (one "XREPORT" of three columns for
// a document, a "PROPFIND" for a version or while the XML-only switch is
// on); the setters record changes that Update sends with "PROPPATCH".
//
// CHVFileInfo ("repoclient.FileInfo"): the size and server path of a
// stored file, either given (page image, page text) or read once with a
// "PROPFIND" (an electronic file).  A snapshot: it never reads again.
//
// Errors: COM members return HRESULTs with the COM error object;
// CreateForDispatch throws.
// Thread safety: registered "Both"; that of the object base (one caller at
// a time per object).
#pragma once

#include "atlcom.h"
#include "content/content_owner.h"
#include "content/resource_ids.h"
#include "entries/lockable_dispatch.h"
#include "repoclient.h"

namespace repoclient::content {

class CHVElectFile : public CComObjectRootEx<CComMultiThreadModel>,
                     public CComCoClass<CHVElectFile, &CLSID_HVElectFile>,
                     public LockableDispatch<IHVElectFile, IHVHasEntryLock>,
                     public ISupportErrorInfoImpl<&IID_IHVElectFile, &IID_IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVELECTFILE)

  BEGIN_COM_MAP(CHVElectFile)
    COM_INTERFACE_ENTRY(IHVElectFile)
    COM_INTERFACE_ENTRY2(IHVLockable, IHVElectFile)
    COM_INTERFACE_ENTRY2(IHVObject, IHVElectFile)
    COM_INTERFACE_ENTRY2(IDispatch, IHVElectFile)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVElectFile();
  ~CHVElectFile() override;

  // The electronic file of `owner` (a document, or a version), read before
  // it is returned; `creator` lends its connection.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& creator, IDispatch* owner);

  // ---- object-base hooks ----
  bool IsIdentified() override;
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override;
  HttpUrlHvso GetObjectUrl() override { return owner_.Url(); }
  ULONG GetElementId() override;
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  GUID GetInterfaceId() override { return IID_IHVElectFile; }
  void CheckWritable() override;

  // ---- IHVElectFile ----
  HRESULT get_Document(IDispatch** pVal) override;
  HRESULT get_ReadStream(IDispatch** pVal) override;
  HRESULT get_WriteStream(IDispatch** pVal) override;
  HRESULT get_IsEmpty(VARIANT_BOOL* pVal) override;
  HRESULT get_Extension(BSTR* pVal) override;
  HRESULT put_Extension(BSTR newVal) override;
  HRESULT get_MimeType(BSTR* pVal) override;
  HRESULT put_MimeType(BSTR newVal) override;
  HRESULT Delete() override;
  HRESULT get_FileInfo(IDispatch** pVal) override;

  LONGLONG size() const { return size_; }
  void SetSize(LONGLONG size) { size_ = size; }
  const ContentOwner& owner() const { return owner_; }

 private:
  // "If" = "(token)" when the attached lock holds a token.
  void AddLockTokenHeader(PropVal::List& headers);

  template <class T, class I>
  friend CComObject<T>* MakeOwnedObject(IHVObjectImpl&, IDispatch*, CComPtr<IDispatch>&);
  ContentOwner owner_;
  CComBSTR extension_;
  CComBSTR mimeType_;
  LONGLONG size_ = 0;
};

class CHVFileInfo : public CComObjectRootEx<CComMultiThreadModel>,
                    public CComCoClass<CHVFileInfo, &CLSID_HVFileInfo>,
                    public IDispatchImpl<IHVFileInfo>,
                    public IHVObjectImpl,
                    public ISupportErrorInfoImpl<&IID_IHVFileInfo, &IID_IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVFILEINFO)

  BEGIN_COM_MAP(CHVFileInfo)
    COM_INTERFACE_ENTRY(IHVFileInfo)
    COM_INTERFACE_ENTRY2(IDispatch, IHVFileInfo)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVFileInfo();
  ~CHVFileInfo() override;

  enum Kind : LONG { kPageImage = 1, kPageText = 2, kElectronicFile = 3 };

  // From values the creator knows; no request.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& creator, LONG kind, LONGLONG size, BSTR path);
  // From an electronic file: read with one "PROPFIND".
  static CComPtr<IDispatch> CreateForDispatch(CHVElectFile& file);

  // ---- object-base hooks ----
  bool IsIdentified() override { return true; }
  HttpUrlHvso GetObjectUrl() override;
  ULONG GetElementId() override { return 100507; }
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  GUID GetInterfaceId() override { return IID_IHVFileInfo; }
  CComPtr<IDispatch> GetSelfDispatch() override { return CComPtr<IDispatch>(static_cast<IHVFileInfo*>(this)); }

  // ---- IHVFileInfo ----
  HRESULT get_Path(BSTR* pVal) override;
  HRESULT get_Size(LONGLONG* pVal) override;

 private:
  CComBSTR path_;
  LONGLONG size_ = 0;
  LONG kind_ = 0;
  LONG entryId_ = 0;
  LONG versionNumber_ = 0;
};

}  // namespace repoclient::content
