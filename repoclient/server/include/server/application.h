// CHVApplication ("repoclient.Application"): the library's entry object.
// It lists the repositories and servers seen from the machine and those of
// the offline edition, makes server objects by name, checks that a server
// answers, connects to a repository in one call, switches the trace file
// and the XML-only switch.  It keeps no state of its own: what it changes
// is process-wide.
//
// Thread safety: threading model "Both"; no member takes a lock of its own.
#pragma once

#include "atlcom.h"
#include "repoclient.h"
#include "server/resource_ids.h"

namespace repoclient {

class CHVApplication : public CComObjectRootEx<CComMultiThreadModel>,
                       public CComCoClass<CHVApplication, &CLSID_HVApplication>,
                       public IDispatchImpl<IHVApplication>,
                       public ISupportErrorInfoImpl<&IID_IHVApplication> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVAPPLICATION)

  BEGIN_COM_MAP(CHVApplication)
    COM_INTERFACE_ENTRY(IHVApplication)
    COM_INTERFACE_ENTRY2(IDispatch, IHVApplication)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVApplication();
  ~CHVApplication();

  // The server named "<standalone>" (GetServerByName).
  HRESULT GetStandaloneServer(IDispatch** result);

  HRESULT GetAllDatabases(IDispatch** result) override;
  HRESULT get_Version(BSTR* result) override;
  HRESULT GetServerByName(BSTR serverName, IDispatch** result) override;
  HRESULT GetServerByNameAndPort(BSTR serverName, LONG port, IDispatch** result) override;
  HRESULT GetAllServers(IDispatch** result) override;
  HRESULT ValidateServerName(BSTR serverName) override;
  HRESULT GetPocketDatabases(BSTR iniPath, IDispatch** result) override;
  HRESULT ConnectToDatabase(BSTR databaseName, BSTR serverName, BSTR userName, BSTR password,
                            IDispatch** result) override;
  HRESULT EnableTracing(BSTR tracePath) override;
  HRESULT DisableTracing() override;
  HRESULT get_UseXmlOnly(VARIANT_BOOL* result) override;
  HRESULT put_UseXmlOnly(VARIANT_BOOL value) override;
};

}  // namespace repoclient
