// WMI client interfaces: the locator, a namespace's services, class
// objects and their enumerators, with the flags and codes their callers
// use, and CoSetProxyBlanket.
//
// WMI has no Linux counterpart, so the objects come from the provider that
// is installed in the process (hvwmi.h).  The default provider answers
// WBEM_E_NOT_AVAILABLE for every locator, so callers take their "server
// not reachable" paths; tests install a scripted provider.  The locator is
// made with hv::CreateWbemLocator, which stands in for CoCreateInstance of
// CLSID_WbemLocator (in-process server, IID_IWbemLocator).
//
// Thread safety: the objects are free-threaded; the provider decides what
// the calls do.
#pragma once

#include "oaidl.h"
#include "unknwn.h"
#include "wintypes.h"

// Flags.
#define WBEM_FLAG_RETURN_IMMEDIATELY 0x10
#define WBEM_FLAG_FORWARD_ONLY 0x20
#define WBEM_FLAG_DIRECT_READ 0x200
#define WBEM_FLAG_CONNECT_USE_MAX_WAIT 0x80
#define WBEM_INFINITE (-1)

// Results.
#define WBEM_S_NO_ERROR 0
#define WBEM_S_FALSE 1
#define WBEM_S_TIMEDOUT 0x40004
#define WBEM_E_FAILED static_cast<HRESULT>(0x80041001u)
#define WBEM_E_NOT_FOUND static_cast<HRESULT>(0x80041002u)
#define WBEM_E_ACCESS_DENIED static_cast<HRESULT>(0x80041003u)
#define WBEM_E_NOT_AVAILABLE static_cast<HRESULT>(0x80041009u)
#define WBEM_E_INVALID_NAMESPACE static_cast<HRESULT>(0x8004100Eu)
#define WBEM_E_INVALID_CLASS static_cast<HRESULT>(0x80041010u)
#define WBEM_E_INVALID_QUERY static_cast<HRESULT>(0x80041017u)
#define WBEM_E_INVALID_PARAMETER static_cast<HRESULT>(0x80041008u)
#define WBEM_E_INVALID_METHOD static_cast<HRESULT>(0x8004102Eu)

// Property types (the CIM type that Get reports and Put takes).
typedef LONG CIMTYPE;
#define CIM_EMPTY 0
#define CIM_SINT32 3
#define CIM_STRING 8
#define CIM_BOOLEAN 11
#define CIM_SINT64 20
#define CIM_DATETIME 101

struct IWbemContext;
struct IWbemCallResult;

struct IWbemClassObject : IUnknown {
  // A new instance of this class object.
  virtual HRESULT SpawnInstance(LONG lFlags, IWbemClassObject** ppNewInstance) = 0;
  // The value of a property (names compare without case): a copy in
  // *pVal (may be null), its CIM type in *pType and its flavor in
  // *plFlavor (each may be null).  WBEM_E_NOT_FOUND for a property the
  // object does not have.  "__CLASS" is the object's class name.
  virtual HRESULT Get(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE* pType, LONG* plFlavor) = 0;
  // Sets a property to a copy of *pVal (null or VT_NULL: an empty
  // value); type 0 takes the type from the value.
  virtual HRESULT Put(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE Type) = 0;
  // The in- and out-parameter classes of a method of this class (either
  // pointer may be null); WBEM_E_NOT_FOUND for a method it does not have.
  virtual HRESULT GetMethod(LPCWSTR wszName, LONG lFlags, IWbemClassObject** ppInSignature,
                            IWbemClassObject** ppOutSignature) = 0;
};
HV_DECLARE_INTERFACE_ID(IWbemClassObject, "dc12a681-737f-11cf-884d-00aa004b2e24");

struct IEnumWbemClassObject : IUnknown {
  // Up to uCount objects within lTimeout ms (WBEM_INFINITE: no limit).
  // WBEM_S_FALSE when fewer came, WBEM_S_TIMEDOUT when the time ran out.
  virtual HRESULT Next(LONG lTimeout, ULONG uCount, IWbemClassObject** apObjects, ULONG* puReturned) = 0;
};
HV_DECLARE_INTERFACE_ID(IEnumWbemClassObject, "027947e1-d731-11ce-a357-000000000001");

struct IWbemServices : IUnknown {
  virtual HRESULT GetObject(BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx, IWbemClassObject** ppObject,
                            IWbemCallResult** ppCallResult) = 0;
  virtual HRESULT ExecQuery(BSTR strQueryLanguage, BSTR strQuery, LONG lFlags, IWbemContext* pCtx,
                            IEnumWbemClassObject** ppEnum) = 0;
  // Creates or updates the instance (flags 0) in its class.
  virtual HRESULT PutInstance(IWbemClassObject* pInst, LONG lFlags, IWbemContext* pCtx,
                              IWbemCallResult** ppCallResult) = 0;
  // Runs a method of the object at strObjectPath with the in-parameters
  // (an instance of the method's in-parameter class, may be null); the
  // out-parameters come back in *ppOutParams when it is not null.
  virtual HRESULT ExecMethod(BSTR strObjectPath, BSTR strMethodName, LONG lFlags, IWbemContext* pCtx,
                             IWbemClassObject* pInParams, IWbemClassObject** ppOutParams,
                             IWbemCallResult** ppCallResult) = 0;
};
HV_DECLARE_INTERFACE_ID(IWbemServices, "9556dc99-828c-11cf-a37e-00aa003240c7");

struct IWbemLocator : IUnknown {
  virtual HRESULT ConnectServer(BSTR strNetworkResource, BSTR strUser, BSTR strPassword, BSTR strLocale,
                                LONG lSecurityFlags, BSTR strAuthority, IWbemContext* pCtx,
                                IWbemServices** ppNamespace) = 0;
};
HV_DECLARE_INTERFACE_ID(IWbemLocator, "dc12a687-737f-11cf-884d-00aa004b2e24");

inline constexpr CLSID CLSID_WbemLocator = hv::GuidLiteral("4590f811-1d3a-11d0-891f-00aa004b2e24");

// Proxy security.
#define RPC_C_AUTHN_NONE 0
#define RPC_C_AUTHN_WINNT 10
#define RPC_C_AUTHN_DEFAULT 0xFFFFFFFFu
#define RPC_C_AUTHZ_NONE 0
#define RPC_C_AUTHN_LEVEL_DEFAULT 0
#define RPC_C_AUTHN_LEVEL_CALL 3
#define RPC_C_IMP_LEVEL_IMPERSONATE 3
#define EOAC_NONE 0

// In-process objects have no proxy whose security could be set: S_OK for
// any object, E_INVALIDARG for a null one.
extern "C" HRESULT CoSetProxyBlanket(IUnknown* pProxy, DWORD dwAuthnSvc, DWORD dwAuthzSvc, OLECHAR* pServerPrincName,
                                     DWORD dwAuthnLevel, DWORD dwImpLevel, void* pAuthInfo, DWORD dwCapabilities);

namespace hv {
// A new locator (one reference, *locator) from the installed provider, or
// its error with *locator null.
HRESULT CreateWbemLocator(IWbemLocator** locator);
}  // namespace hv
