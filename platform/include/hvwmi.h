// The provider behind the WMI layer (wbemcli.h), and the scripted provider
// that tests install in its place.
//
// The process has one provider at a time; hv::CreateWbemLocator asks it
// for every locator.  The default provider answers WBEM_E_NOT_AVAILABLE.
// A ScriptedWmiProvider answers from namespaces the test describes, records
// every connection and query, and can hold connections (as an unreachable
// server does) until the test lets them go.
//
// Thread safety: every function and every method of ScriptedWmiProvider
// may be called from any thread.  Objects a provider made keep what they
// need alive, so they may outlive the provider's installation.
#pragma once

#include "wbemcli.h"

#include <memory>
#include <string>
#include <vector>

namespace hv {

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
  HRESULT next = S_OK;               // Next: S_OK hands out one object, any other code none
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

  HRESULT CreateLocator(IWbemLocator** locator) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace hv
