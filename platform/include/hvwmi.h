// The provider behind the WMI layer (wbemcli.h), and the scripted provider
// that tests install in its place.
//
// The process has one provider at a time; hv::CreateWbemLocator asks it
// for every locator.  The default provider answers WBEM_E_NOT_AVAILABLE.
// A ScriptedWmiProvider answers from namespaces the test describes, records
// every connection, query, instance write and method call, and can hold
// connections (as an unreachable server does) until the test lets them go.
// A namespace may hold instances of its classes: a query "SELECT ... FROM
// <class> [WHERE <property> = <literal>]" hands them out, PutInstance
// creates or updates them (by their "Name" when the written instance has
// one, else the class's single instance), so a write reads back.  A method
// runs on a class or on one instance named by a key ("Class.Key=7"); a key
// that names none of the class's instances answers WBEM_E_NOT_FOUND.
//
// Thread safety: every function and every method of ScriptedWmiProvider
// may be called from any thread.  Objects a provider made keep what they
// need alive, so they may outlive the provider's installation.
#pragma once

#include "wbemcli.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "oleauto.h"

namespace hv {

// A VARIANT that owns its value (copies with VariantCopy).
class WmiValue {
 public:
  WmiValue() { VariantInit(&v_); }
  WmiValue(const wchar_t* text);  // VT_BSTR
  WmiValue(LONG number);          // VT_I4
  WmiValue(bool flag);            // VT_BOOL
  explicit WmiValue(const VARIANT& value);
  WmiValue(const WmiValue& other);
  WmiValue& operator=(const WmiValue& other);
  ~WmiValue() { VariantClear(&v_); }
  const VARIANT& get() const { return v_; }
  // The text of a VT_BSTR value, else empty.
  std::wstring text() const;

 private:
  VARIANT v_;
};

// The properties of one object in the order they were set.
using WmiProperties = std::vector<std::pair<std::wstring, WmiValue>>;

class WmiProvider {
 public:
  virtual ~WmiProvider() = default;
  // A new locator with one reference in *locator, or an error (*locator null).
  virtual HRESULT CreateLocator(IWbemLocator** locator) = 0;
};

// Installs provider for the whole process; null goes back to the default.
void SetWmiProvider(std::shared_ptr<WmiProvider> provider);

// What one namespace of the scripted provider answers.
struct ScriptedWmiNamespace {
  HRESULT connect = S_OK;            // ConnectServer
  std::vector<std::wstring> classes;  // GetObject finds these; others WBEM_E_NOT_FOUND
  HRESULT spawn = S_OK;              // SpawnInstance on a class found
  HRESULT query = S_OK;              // ExecQuery
  // Next, for a class without instances below: S_OK hands out one empty
  // object, any other code none.  For a class with instances: they are
  // handed out, then this code when it is not S_OK (a failure or a time-out
  // after the rows), else WBEM_S_FALSE.
  HRESULT next = S_OK;
  // Instances by class name (compared without case).
  std::map<std::wstring, std::vector<WmiProperties>> instances;
  HRESULT putInstance = S_OK;        // PutInstance (on failure nothing is stored)
  std::vector<std::wstring> methods;  // "Class.Method" names GetMethod finds
  HRESULT execMethod = S_OK;         // ExecMethod
};

class ScriptedWmiProvider : public WmiProvider {
 public:
  struct Connection {
    std::wstring path;
    bool withCredentials = false;  // a user, password, locale or authority was given
    LONG flags = 0;
  };
  struct Query {
    std::wstring language;
    std::wstring text;
    LONG flags = 0;
  };
  struct Write {
    std::wstring path;       // the namespace
    std::wstring className;
    WmiProperties properties;
    LONG flags = 0;
  };
  struct MethodCall {
    std::wstring path;  // the namespace
    std::wstring objectPath;
    std::wstring method;
    WmiProperties in;  // the in-parameters put on the instance
  };

  ScriptedWmiProvider();
  ~ScriptedWmiProvider() override;

  // The answer of CreateLocator (S_OK by default).
  void SetLocatorResult(HRESULT hr);
  // Describes a namespace by its full path; ConnectServer to a path not
  // described answers WBEM_E_INVALID_NAMESPACE.
  void SetNamespace(const std::wstring& path, ScriptedWmiNamespace answers);
  // While held, ConnectServer blocks (on real time) until released; the
  // first letThrough calls after the hold is set still pass.
  void HoldConnections(bool hold, size_t letThrough = 0);
  // Blocks (real time, at most realTimeoutMs) until count ConnectServer
  // calls are held; answers whether that happened.
  bool WaitForHeldConnections(size_t count, DWORD realTimeoutMs);
  // Every ConnectServer call so far (held ones included) and every query.
  std::vector<Connection> Connections() const;
  std::vector<Query> Queries() const;
  // The time-outs Next was called with.
  std::vector<LONG> NextTimeouts() const;
  // Every PutInstance (taken or refused) and ExecMethod call so far.
  std::vector<Write> Writes() const;
  std::vector<MethodCall> MethodCalls() const;
  // The instances of a class of a namespace as they stand now.
  std::vector<WmiProperties> Instances(const std::wstring& path, const std::wstring& className) const;

  HRESULT CreateLocator(IWbemLocator** locator) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace hv
