// CPictolink: the control through which a web page, a script or another
// COM host drives the desktop client: it starts and closes the client,
// has it show pages, open its scan window and print, reads a window's
// text, logs the client in and out, runs searches in it, and reads the ids
// of found and selected entries and the repository and user names.
//
// The client is reached three ways: its launcher as a process, its
// windows on the message bus, and its automation object from the
// running-object table, called late-bound by dispid.  Repository data is
// read through repository-client objects that join the client's own
// session through its serialized connection.
//
// The control shows nothing at run time and persists nothing; there is no
// container on this platform, so the in-place and view interfaces of an
// embedded control are not offered.
//
// Thread safety: apartment-threaded; the container calls it on the thread
// that made it.  Calls block while the client answers.
#pragma once

#include <vector>

#include "atlcom.h"
#include "objidl.h"
#include "ole2.h"
#include "pictolink.h"
#include "repoclient.h"

namespace pictolink {

class CPictolink : public CComObjectRootEx<CComSingleThreadModel>,
                   public CComCoClass<CPictolink, &CLSID_Pictolink>,
                   public IDispatchImpl<IPictolink, &IID_IPictolink, &LIBID_PICTOLINKLib, 8, 0>,
                   public IPersistStreamInit,
                   public ISupportErrorInfoImpl<&IID_IPictolink> {
 public:
  DECLARE_REGISTRY_RESOURCEID(101)

  BEGIN_COM_MAP(CPictolink)
    COM_INTERFACE_ENTRY(IPictolink)
    COM_INTERFACE_ENTRY2(IDispatch, IPictolink)
    COM_INTERFACE_ENTRY(IPersistStreamInit)
    COM_INTERFACE_ENTRY2(IPersist, IPersistStreamInit)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  void FinalRelease();

  // IPictolink: start, stop and window messages
  HRESULT LoadHalvorn(VARIANT_BOOL bVisible) override;
  HRESULT UnloadHalvorn() override;
  HRESULT IsHalvornOpen(VARIANT_BOOL* bHVOpen) override;
  HRESULT ViewPage(LONG DocumentID, LONG lPage) override;
  HRESULT ShowScanWindow(LONG lDocument) override;
  HRESULT PrintDocument(LONG lDocument) override;
  HRESULT GetWindowValue(VARIANT aControlID, BSTR* pbstrWindowValue) override;
  // IPictolink: repository login, search and results
  HRESULT Login(BSTR bstrDatabase, BSTR bstrPath, BSTR bstrUser, BSTR bstrPassword, LONG Mode) override;
  HRESULT Logout() override;
  HRESULT Search(BSTR bstrSearch, LONG lMode) override;
  HRESULT GetResultID(LONG nIndex, LONG* plDocumentID) override;
  HRESULT GetSelectedItemID(LONG nIndex, SHORT sType, LONG* plDocumentID) override;
  HRESULT GetSelectedItemIDByType(LONG nIndex, SHORT sType, LONG* plDocumentID) override;
  HRESULT GetDatabaseName(BSTR* pbstrDatabaseName) override;
  HRESULT GetUserName(BSTR* pbstrUserName) override;

  // IPersistStreamInit: nothing is persisted.
  HRESULT GetClassID(CLSID* pClassID) override;
  HRESULT IsDirty() override { return S_FALSE; }
  HRESULT Load(IStream*) override { return S_OK; }
  HRESULT Save(IStream*, BOOL) override { return S_OK; }
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override;
  HRESULT InitNew() override { return S_OK; }

 private:
  // Takes the client's automation object afresh from the running-object
  // table.  With `report`, a failure is message 104; without, the failing
  // code with the error object left alone.
  HRESULT AttachClient(bool report);
  // Calls member `id` of the held client object with `args` (in order)
  // and converts its result to `want` (VT_VARIANT: as it came).  A failure
  // of the call or of the conversion is returned; it never throws.
  HRESULT CallClient(DISPID id, std::vector<CComVariant> args, VARTYPE want, CComVariant* result);
  // The repository of the client's session, through a connection cloned
  // from its serialized connection; null on any failure (nothing reported).
  CComPtr<IHVDatabase> GetClientDatabase();
  // The shared front of the two selection members up to the initial 0:
  // argument checks and attaching.  S_OK to go on.
  HRESULT BeginSelection(SHORT sType, LONG* plDocumentID);
  // The folder the client shows, when it is a folder with a nonzero id.
  HRESULT ShownFolderId(LONG* plDocumentID);
  // The client's selection as an array of variants, or null.
  HRESULT Selection(CComVariant* selection);

  CComPtr<IDispatch> client_;
  CComPtr<IHVSearch> search_;
};

// Whether the entry `id` is of the kind `sType` selects (1, 2: documents;
// 3: folders; 4: any).  Without a repository the entry counts as a folder
// (type 0).  Throws the HRESULT of a failing repository-client call.
bool MatchesEntryType(SHORT sType, IHVDatabase* database, LONG id);

// A repository-client object made by class id with every context allowed,
// put into the running state, as `Itf`; null on failure.
template <class Itf>
CComPtr<Itf> CreateRunning(REFCLSID clsid) {
  CComPtr<IUnknown> unknown;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&unknown))) ||
      !unknown || FAILED(OleRun(unknown)))
    return nullptr;
  CComPtr<Itf> out;
  unknown->QueryInterface(hv::InterfaceId<Itf>::value, reinterpret_cast<void**>(&out));
  return out;
}

}  // namespace pictolink
