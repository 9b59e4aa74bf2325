// The scripted WMI provider: locators, services, class objects and
// enumerators answering from the namespaces a test describes.
#include "hvwmi.h"

#include "oleauto.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace hv {

struct ScriptedWmiProvider::State {
  mutable std::mutex lock;
  std::condition_variable changed;
  HRESULT locatorResult = S_OK;
  std::map<std::wstring, ScriptedWmiNamespace> namespaces;
  bool hold = false;
  size_t letThrough = 0;
  size_t held = 0;
  std::vector<Connection> connections;
  std::vector<Query> queries;
  std::vector<LONG> nextTimeouts;
};

namespace {

using State = ScriptedWmiProvider::State;

std::wstring Text(BSTR s) { return s == nullptr ? std::wstring() : std::wstring(s, SysStringLen(s)); }

// Reference counting and QueryInterface for one interface.
template <class I>
class Object : public I {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == hv_uuidof<I>()) {
      *ppv = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~Object() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

class ClassObject : public Object<IWbemClassObject> {
 public:
  explicit ClassObject(HRESULT spawn) : spawn_(spawn) {}
  HRESULT SpawnInstance(LONG, IWbemClassObject** out) override {
    if (out == nullptr) return WBEM_E_FAILED;
    *out = nullptr;
    if (FAILED(spawn_)) return spawn_;
    *out = new ClassObject(spawn_);
    return S_OK;
  }

 private:
  HRESULT spawn_;
};

class Enumerator : public Object<IEnumWbemClassObject> {
 public:
  Enumerator(std::shared_ptr<State> state, HRESULT next) : state_(std::move(state)), next_(next) {}
  HRESULT Next(LONG timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) override {
    {
      std::lock_guard<std::mutex> hold(state_->lock);
      state_->nextTimeouts.push_back(timeout);
    }
    if (returned == nullptr || objects == nullptr) return WBEM_E_FAILED;
    *returned = 0;
    for (ULONG i = 0; i < count; ++i) objects[i] = nullptr;
    if (next_ != S_OK || count == 0 || handedOut_) return next_ != S_OK ? next_ : WBEM_S_FALSE;
    handedOut_ = true;
    objects[0] = new ClassObject(S_OK);
    *returned = 1;
    return count == 1 ? S_OK : WBEM_S_FALSE;
  }

 private:
  std::shared_ptr<State> state_;
  HRESULT next_;
  bool handedOut_ = false;
};

class Services : public Object<IWbemServices> {
 public:
  Services(std::shared_ptr<State> state, ScriptedWmiNamespace answers)
      : state_(std::move(state)), answers_(std::move(answers)) {}
  HRESULT GetObject(BSTR path, LONG, IWbemContext*, IWbemClassObject** object, IWbemCallResult** call) override {
    if (call != nullptr) *call = nullptr;
    if (object == nullptr) return WBEM_E_FAILED;
    *object = nullptr;
    std::wstring name = Text(path);
    for (const std::wstring& c : answers_.classes) {
      if (c == name) {
        *object = new ClassObject(answers_.spawn);
        return S_OK;
      }
    }
    return WBEM_E_NOT_FOUND;
  }
  HRESULT ExecQuery(BSTR language, BSTR query, LONG flags, IWbemContext*, IEnumWbemClassObject** result) override {
    {
      std::lock_guard<std::mutex> hold(state_->lock);
      state_->queries.push_back({Text(language), Text(query), flags});
    }
    if (result == nullptr) return WBEM_E_FAILED;
    *result = nullptr;
    if (FAILED(answers_.query)) return answers_.query;
    *result = new Enumerator(state_, answers_.next);
    return S_OK;
  }

 private:
  std::shared_ptr<State> state_;
  ScriptedWmiNamespace answers_;
};

class Locator : public Object<IWbemLocator> {
 public:
  explicit Locator(std::shared_ptr<State> state) : state_(std::move(state)) {}
  HRESULT ConnectServer(BSTR resource, BSTR user, BSTR password, BSTR locale, LONG flags, BSTR authority,
                        IWbemContext*, IWbemServices** services) override {
    if (services != nullptr) *services = nullptr;
    std::wstring path = Text(resource);
    std::unique_lock<std::mutex> hold(state_->lock);
    bool credentials = SysStringLen(user) + SysStringLen(password) + SysStringLen(locale) + SysStringLen(authority) > 0;
    state_->connections.push_back({path, credentials, flags});
    if (state_->hold && state_->letThrough > 0) {
      --state_->letThrough;
    } else if (state_->hold) {
      ++state_->held;
      state_->changed.notify_all();
      state_->changed.wait(hold, [this] { return !state_->hold; });
      --state_->held;
    }
    if (services == nullptr) return WBEM_E_FAILED;
    auto it = state_->namespaces.find(path);
    if (it == state_->namespaces.end()) return WBEM_E_INVALID_NAMESPACE;
    if (FAILED(it->second.connect)) return it->second.connect;
    *services = new Services(state_, it->second);
    return S_OK;
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

ScriptedWmiProvider::ScriptedWmiProvider() : state_(std::make_shared<State>()) {}

ScriptedWmiProvider::~ScriptedWmiProvider() { HoldConnections(false); }

void ScriptedWmiProvider::SetLocatorResult(HRESULT hr) {
  std::lock_guard<std::mutex> hold(state_->lock);
  state_->locatorResult = hr;
}

void ScriptedWmiProvider::SetNamespace(const std::wstring& path, ScriptedWmiNamespace answers) {
  std::lock_guard<std::mutex> hold(state_->lock);
  state_->namespaces[path] = std::move(answers);
}

void ScriptedWmiProvider::HoldConnections(bool holdThem, size_t letThrough) {
  std::lock_guard<std::mutex> hold(state_->lock);
  state_->hold = holdThem;
  state_->letThrough = letThrough;
  state_->changed.notify_all();
}

bool ScriptedWmiProvider::WaitForHeldConnections(size_t count, DWORD realTimeoutMs) {
  std::unique_lock<std::mutex> hold(state_->lock);
  return state_->changed.wait_for(hold, std::chrono::milliseconds(realTimeoutMs),
                                  [&] { return state_->held >= count; });
}

std::vector<ScriptedWmiProvider::Connection> ScriptedWmiProvider::Connections() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->connections;
}

std::vector<ScriptedWmiProvider::Query> ScriptedWmiProvider::Queries() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->queries;
}

std::vector<LONG> ScriptedWmiProvider::NextTimeouts() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->nextTimeouts;
}

HRESULT ScriptedWmiProvider::CreateLocator(IWbemLocator** locator) {
  if (locator == nullptr) return E_POINTER;
  *locator = nullptr;
  std::lock_guard<std::mutex> hold(state_->lock);
  if (FAILED(state_->locatorResult)) return state_->locatorResult;
  *locator = new Locator(state_);
  return S_OK;
}

}  // namespace hv
