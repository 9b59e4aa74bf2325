// The scripted WMI provider: locators, services, class objects and
// enumerators answering from the namespaces a test describes.
#include "hvwmi.h"

#include "oleauto.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <cwctype>
#include <mutex>
#include <optional>

namespace hv {

// Answers WMI COM calls from memory and records them, so a test can script results and inspect
// what was asked. CreateLocator gives out a Locator, ConnectServer turns a path into a Services,
// and that yields class objects and enumerators or takes writes and method calls. These objects,
// apart from the class objects, share one State through a shared_ptr, so it outlives the provider
// while they exist. Its mutex guards the scripted answers and the logs. Namespaces must be set
// before a connection looks them up, but later changes reach services that are already connected.
WmiValue::WmiValue(const wchar_t* text) {
  VariantInit(&v_);
  v_.vt = VT_BSTR;
  v_.bstrVal = SysAllocString(text == nullptr ? L"" : text);
}

WmiValue::WmiValue(LONG number) {
  VariantInit(&v_);
  v_.vt = VT_I4;
  v_.lVal = number;
}

WmiValue::WmiValue(bool flag) {
  VariantInit(&v_);
  v_.vt = VT_BOOL;
  v_.boolVal = flag ? VARIANT_TRUE : VARIANT_FALSE;
}

// VariantCopy clears its destination first, so v_ has to be initialised before the copy; otherwise
// it would try to free whatever bytes happened to be there.
WmiValue::WmiValue(const VARIANT& value) {
  VariantInit(&v_);
  VariantCopy(&v_, &value);
}

WmiValue::WmiValue(const WmiValue& other) {
  VariantInit(&v_);
  VariantCopy(&v_, &other.v_);
}

WmiValue& WmiValue::operator=(const WmiValue& other) {
  // VariantCopy frees the old content of v_ before it takes the new one, so no separate clear is
  // needed here.
  if (this != &other) VariantCopy(&v_, &other.v_);
  return *this;
}

// Gives an empty string for a value that is not a string. The length comes from the BSTR prefix,
// so embedded null characters are kept.
std::wstring WmiValue::text() const {
  if (v_.vt != VT_BSTR || v_.bstrVal == nullptr) return {};
  return std::wstring(v_.bstrVal, SysStringLen(v_.bstrVal));
}

struct ScriptedWmiProvider::State {
  // Guards the fields below. It is not recursive, so code that holds it must not call back into a
  // method that locks it.
  mutable std::mutex lock;
  // Signalled both when a connection starts waiting and when the hold changes. Two kinds of waiter
  // share it, so notify_all is needed to be sure of reaching the right one.
  std::condition_variable changed;
  HRESULT locatorResult = S_OK;
  std::map<std::wstring, ScriptedWmiNamespace> namespaces;
  bool hold = false;
  // Connections that may still pass while hold is set; ConnectServer counts it down.
  size_t letThrough = 0;
  // Connections waiting right now, not a running total; each one takes itself off after it wakes.
  size_t held = 0;
  std::vector<Connection> connections;
  std::vector<Query> queries;
  std::vector<LONG> nextTimeouts;
  std::vector<Write> writes;
  std::vector<MethodCall> methodCalls;
};

namespace {

using State = ScriptedWmiProvider::State;

// A null BSTR is a valid empty string in COM, so it becomes an empty wstring.
std::wstring Text(BSTR s) { return s == nullptr ? std::wstring() : std::wstring(s, SysStringLen(s)); }

wchar_t Lower(wchar_t c) { return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c))); }

bool SameNoCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::wstring LowerText(std::wstring s) {
  for (wchar_t& c : s) c = Lower(c);
  return s;
}

// Linear search that ignores case, as WMI property names do. The list keeps its insertion order,
// and the first match wins.
WmiProperties::iterator FindProperty(WmiProperties& properties, const std::wstring& name) {
  return std::find_if(properties.begin(), properties.end(), [&](const auto& p) { return SameNoCase(p.first, name); });
}

WmiProperties::const_iterator FindProperty(const WmiProperties& properties, const std::wstring& name) {
  return std::find_if(properties.begin(), properties.end(), [&](const auto& p) { return SameNoCase(p.first, name); });
}

// The trailing return type makes the result a const or a mutable pointer to match the namespace
// passed in. It points into the map, so use it only while the state lock is held. Null means the
// class has no list at all, which callers treat differently from an empty list.
template <class Namespace>
auto FindInstances(Namespace& ns, const std::wstring& className) -> decltype(&ns.instances.begin()->second) {
  for (auto& [name, list] : ns.instances)
    if (SameNoCase(name, className)) return &list;
  return nullptr;
}

// Derives the CIM type from the stored variant, since the type given to Put is not kept.
CIMTYPE TypeOf(const VARIANT& v) {
  switch (v.vt) {
    case VT_BSTR: return CIM_STRING;
    case VT_I4: return CIM_SINT32;
    case VT_BOOL: return CIM_BOOLEAN;
    case VT_I8: return CIM_SINT64;
    default: return CIM_EMPTY;
  }
}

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
    // The count is kept in a local because refs_ is gone once the object deletes itself.
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~Object() = default;

 private:
  // Starts at one, so a freshly created object already carries the reference that its receiver
  // must release; no AddRef follows the new.
  std::atomic<ULONG> refs_{1};
};

// A class object, an instance or a parameter object.  The methods of a
// class are those of the namespace's list that start with its name.
class ClassObject : public Object<IWbemClassObject> {
 public:
  ClassObject(std::wstring className, HRESULT spawn, std::vector<std::wstring> methods = {},
              WmiProperties properties = {})
      : className_(std::move(className)),
        spawn_(spawn),
        methods_(std::move(methods)),
        properties_(std::move(properties)) {}

  // The new object takes over the class name, the spawn result and the methods, but starts without
  // properties.
  HRESULT SpawnInstance(LONG, IWbemClassObject** out) override {
    if (out == nullptr) return WBEM_E_FAILED;
    *out = nullptr;
    if (FAILED(spawn_)) return spawn_;
    *out = new ClassObject(className_, spawn_, methods_);
    return S_OK;
  }

  HRESULT Get(LPCWSTR name, LONG, VARIANT* value, CIMTYPE* type, LONG* flavor) override {
    if (name == nullptr) return WBEM_E_INVALID_PARAMETER;
    // The outputs are reset before the lookup, so a missing property leaves them empty.
    // VariantInit does not free, so the caller must clear an old value itself before reusing the
    // variant.
    if (value != nullptr) VariantInit(value);
    if (type != nullptr) *type = CIM_EMPTY;
    if (flavor != nullptr) *flavor = 0;
    std::lock_guard<std::mutex> hold(lock_);
    // The system property is answered from className_ and is not part of properties_, so it does
    // not appear in recorded writes.
    if (SameNoCase(name, L"__CLASS")) {
      if (value != nullptr) {
        value->vt = VT_BSTR;
        value->bstrVal = SysAllocString(className_.c_str());
      }
      if (type != nullptr) *type = CIM_STRING;
      return S_OK;
    }
    auto it = FindProperty(properties_, name);
    if (it == properties_.end()) return WBEM_E_NOT_FOUND;
    if (value != nullptr) {
      HRESULT hr = VariantCopy(value, &it->second.get());
      if (FAILED(hr)) return hr;
    }
    if (type != nullptr) *type = TypeOf(it->second.get());
    return S_OK;
  }

  HRESULT Put(LPCWSTR name, LONG, VARIANT* value, CIMTYPE) override {
    // Refusing a leading underscore keeps system names such as __CLASS from being stored as
    // ordinary properties.
    if (name == nullptr || *name == L'\0' || name[0] == L'_') return WBEM_E_INVALID_PARAMETER;
    WmiValue copy = value == nullptr ? WmiValue() : WmiValue(*value);
    std::lock_guard<std::mutex> hold(lock_);
    auto it = FindProperty(properties_, name);
    if (it != properties_.end())
      it->second = copy;
    else
      properties_.emplace_back(name, copy);
    return S_OK;
  }

  HRESULT GetMethod(LPCWSTR name, LONG, IWbemClassObject** in, IWbemClassObject** out) override {
    if (in != nullptr) *in = nullptr;
    if (out != nullptr) *out = nullptr;
    if (name == nullptr) return WBEM_E_INVALID_PARAMETER;
    // For a class Foo and the method Create, this looks for "Foo.Create" in the list, ignoring
    // case.
    bool found = std::any_of(methods_.begin(), methods_.end(),
                             [&](const std::wstring& m) { return SameNoCase(m, className_ + L"." + name); });
    if (!found) return WBEM_E_NOT_FOUND;
    // Both parameter objects start empty. The input one can be spawned and filled with Put, and
    // ExecMethod then records its properties.
    if (in != nullptr) *in = new ClassObject(L"__PARAMETERS", S_OK);
    if (out != nullptr) *out = new ClassObject(L"__PARAMETERS", S_OK);
    return S_OK;
  }

  const std::wstring& className() const { return className_; }
  // Returns a copy made under the object's own lock. PutInstance and ExecMethod call this before
  // they take the state lock, so the two locks are never held together; keep that order to rule
  // out a deadlock.
  WmiProperties properties() const {
    std::lock_guard<std::mutex> hold(lock_);
    return properties_;
  }

 private:
  const std::wstring className_;
  const HRESULT spawn_;
  const std::vector<std::wstring> methods_;
  mutable std::mutex lock_;
  WmiProperties properties_;
};

// The parts of "SELECT <list> FROM <class> [WHERE <property> = <literal>]"
// that choose the instances.
struct ParsedQuery {
  std::wstring className;
  std::wstring property;  // empty: no condition
  WmiValue literal;
};

// Returns false for text outside the supported form, in which case parsed may be partly filled and
// must not be used. Keywords are searched in the lowered copy, while names and literals are cut
// from the original. Lowering works character by character, so positions agree in both.
bool ParseQuery(const std::wstring& text, ParsedQuery& parsed) {
  std::wstring lower = LowerText(text);
  size_t from = lower.find(L" from ");
  if (lower.rfind(L"select ", 0) != 0 || from == std::wstring::npos) return false;
  // Skips the six characters of " from ". In "SELECT * FROM Foo" the match is at 8, so the class
  // name is read from 14.
  size_t pos = from + 6;
  while (pos < text.size() && text[pos] == L' ') ++pos;
  size_t end = pos;
  while (end < text.size() && text[end] != L' ') ++end;
  parsed.className = text.substr(pos, end - pos);
  if (parsed.className.empty()) return false;
  while (end < text.size() && text[end] == L' ') ++end;
  // Without a condition the property stays empty, which Matches takes as a match for each
  // instance.
  if (end == text.size()) return true;
  if (lower.compare(end, 6, L"where ") != 0) return false;
  pos = end + 6;
  size_t equals = text.find(L'=', pos);
  if (equals == std::wstring::npos) return false;
  std::wstring property = text.substr(pos, equals - pos);
  while (!property.empty() && property.back() == L' ') property.pop_back();
  while (!property.empty() && property.front() == L' ') property.erase(0, 1);
  if (property.empty()) return false;
  parsed.property = property;
  pos = equals + 1;
  while (pos < text.size() && text[pos] == L' ') ++pos;
  if (pos < text.size() && (text[pos] == L'\'' || text[pos] == L'"')) {
    wchar_t quote = text[pos++];
    std::wstring value;
    for (;; ++pos) {
      if (pos >= text.size()) return false;
      // A backslash makes the next character literal, so an escaped quote does not end the string
      // and a doubled backslash yields one. A string that ends before its closing quote is
      // refused.
      if (text[pos] == L'\\') {
        if (++pos >= text.size()) return false;
        value += text[pos];
      } else if (text[pos] == quote) {
        break;
      } else {
        value += text[pos];
      }
    }
    ++pos;
    parsed.literal = WmiValue(value.c_str());
  } else {
    size_t digits = pos;
    if (digits < text.size() && text[digits] == L'-') ++digits;
    size_t first = digits;
    while (digits < text.size() && std::iswdigit(static_cast<wint_t>(text[digits]))) ++digits;
    // At least one digit must follow the optional minus. This also refuses unquoted words such as
    // TRUE.
    if (digits == first) return false;
    parsed.literal = WmiValue(static_cast<LONG>(std::wcstol(text.substr(pos, digits - pos).c_str(), nullptr, 10)));
    pos = digits;
  }
  while (pos < text.size() && text[pos] == L' ') ++pos;
  // Only spaces may follow the literal, so "A = 1 AND B = 2" is refused instead of being filtered
  // by its first half.
  return pos == text.size();
}

// The literal decides the comparison: a quoted one matches only strings, ignoring case, and a
// number matches only VT_I4 values. Key = '7' therefore does not find an instance whose Key is the
// number 7.
bool Matches(const WmiProperties& instance, const ParsedQuery& query) {
  if (query.property.empty()) return true;
  auto it = FindProperty(instance, query.property);
  if (it == instance.end()) return false;
  const VARIANT& have = it->second.get();
  const VARIANT& want = query.literal.get();
  if (want.vt == VT_BSTR) return have.vt == VT_BSTR && SameNoCase(it->second.text(), query.literal.text());
  return have.vt == VT_I4 && have.lVal == want.lVal;
}

class Enumerator : public Object<IEnumWbemClassObject> {
 public:
  // Without rows the enumerator hands out one object that has only a class name. Rows that are
  // present but empty give no object. The rows are the enumerator's own copy, so later writes do
  // not change a running enumeration.
  Enumerator(std::shared_ptr<State> state, HRESULT next, std::wstring className,
             std::optional<std::vector<WmiProperties>> rows)
      : state_(std::move(state)), next_(next), className_(std::move(className)), rows_(std::move(rows)) {}
  HRESULT Next(LONG timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) override {
    {
      std::lock_guard<std::mutex> hold(state_->lock);
      // Logged before the arguments are checked, so refused calls count too. The timeout is only
      // recorded; Next does not wait.
      state_->nextTimeouts.push_back(timeout);
    }
    if (returned == nullptr || objects == nullptr) return WBEM_E_FAILED;
    *returned = 0;
    for (ULONG i = 0; i < count; ++i) objects[i] = nullptr;
    if (!rows_) {
      // A scripted result other than S_OK comes back in place of the object. The test is against
      // S_OK and not FAILED, so success codes such as WBEM_S_TIMEDOUT get through as well.
      if (next_ != S_OK || count == 0 || handedOut_) return next_ != S_OK ? next_ : WBEM_S_FALSE;
      handedOut_ = true;
      objects[0] = new ClassObject(className_, S_OK);
      *returned = 1;
      // Asking for one object is fully met, while asking for five yields one object and
      // WBEM_S_FALSE, as fewer were returned than requested.
      return count == 1 ? S_OK : WBEM_S_FALSE;
    }
    while (*returned < count && position_ < rows_->size())
      objects[(*returned)++] = new ClassObject(className_, S_OK, {}, (*rows_)[position_++]);
    if (*returned == count && count > 0) return S_OK;
    // The scripted result shows up only once the rows fall short. With five rows and a count of
    // three, the first call returns three and S_OK; the second returns two together with next_, or
    // WBEM_S_FALSE if that is S_OK.
    return next_ != S_OK ? next_ : WBEM_S_FALSE;
  }

 private:
  std::shared_ptr<State> state_;
  HRESULT next_;
  std::wstring className_;
  std::optional<std::vector<WmiProperties>> rows_;
  bool handedOut_ = false;
  size_t position_ = 0;
};

class Services : public Object<IWbemServices> {
 public:
  Services(std::shared_ptr<State> state, std::wstring path) : state_(std::move(state)), path_(std::move(path)) {}
  HRESULT GetObject(BSTR path, LONG, IWbemContext*, IWbemClassObject** object, IWbemCallResult** call) override {
    if (call != nullptr) *call = nullptr;
    if (object == nullptr) return WBEM_E_FAILED;
    *object = nullptr;
    std::wstring name = Text(path);
    std::lock_guard<std::mutex> hold(state_->lock);
    // Looked up by path on each call, so answers replaced after the connection take effect.
    // ConnectServer found the entry and nothing erases entries, so the subscript does not add one.
    const ScriptedWmiNamespace& answers = state_->namespaces[path_];
    for (const std::wstring& c : answers.classes) {
      // Class names are compared exactly here, unlike the case-blind lookup of instances and
      // methods.
      if (c == name) {
        *object = new ClassObject(c, answers.spawn, answers.methods);
        return S_OK;
      }
    }
    return WBEM_E_NOT_FOUND;
  }
  HRESULT ExecQuery(BSTR language, BSTR query, LONG flags, IWbemContext*, IEnumWbemClassObject** result) override {
    std::lock_guard<std::mutex> hold(state_->lock);
    // Recorded ahead of the checks, so queries that fail or cannot be parsed are in the log too.
    state_->queries.push_back({Text(language), Text(query), flags});
    if (result == nullptr) return WBEM_E_FAILED;
    *result = nullptr;
    ScriptedWmiNamespace& answers = state_->namespaces[path_];
    if (FAILED(answers.query)) return answers.query;
    ParsedQuery parsed;
    if (!ParseQuery(Text(query), parsed)) return WBEM_E_INVALID_QUERY;
    // Stays unset when the class has no instance list, which selects the enumerator's
    // single-object mode.
    std::optional<std::vector<WmiProperties>> rows;
    if (std::vector<WmiProperties>* instances = FindInstances(answers, parsed.className)) {
      rows.emplace();
      for (const WmiProperties& instance : *instances)
        if (Matches(instance, parsed)) rows->push_back(instance);
    }
    *result = new Enumerator(state_, answers.next, parsed.className, std::move(rows));
    return S_OK;
  }
  HRESULT PutInstance(IWbemClassObject* instance, LONG flags, IWbemContext*, IWbemCallResult** call) override {
    if (call != nullptr) *call = nullptr;
    // Only objects created by this provider can be read back, so a null or foreign instance is
    // refused and not logged.
    auto* object = dynamic_cast<ClassObject*>(instance);
    if (object == nullptr) return WBEM_E_INVALID_PARAMETER;
    WmiProperties written = object->properties();
    std::lock_guard<std::mutex> hold(state_->lock);
    // The write is logged even when the scripted result then makes it fail; in that case the
    // instances stay as they were.
    state_->writes.push_back({path_, object->className(), written, flags});
    ScriptedWmiNamespace& answers = state_->namespaces[path_];
    if (FAILED(answers.putInstance)) return answers.putInstance;
    std::vector<WmiProperties>* list = FindInstances(answers, object->className());
    // The first write to a class creates its list. As the search before it ignores case, another
    // spelling of the name reuses that list. From then on queries for the class return stored
    // rows.
    if (list == nullptr) list = &answers.instances[object->className()];
    Store(*list, written);
    return S_OK;
  }
  HRESULT ExecMethod(BSTR objectPath, BSTR method, LONG, IWbemContext*, IWbemClassObject* in,
                     IWbemClassObject** out, IWbemCallResult** call) override {
    if (call != nullptr) *call = nullptr;
    if (out != nullptr) *out = nullptr;
    WmiProperties parameters;
    if (auto* object = dynamic_cast<ClassObject*>(in)) parameters = object->properties();
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->methodCalls.push_back({path_, Text(objectPath), Text(method), parameters});
    ScriptedWmiNamespace& answers = state_->namespaces[path_];
    // The object path is a class, or a class and one key ("Class.Key=7",
    // "Class.Name='x'"): a key must name one of the class's instances when
    // the namespace holds any.
    std::wstring target = Text(objectPath);
    size_t dot = target.find(L'.');
    // Without a dot the length is npos, so the whole path is the class name.
    std::wstring className = target.substr(0, dot);
    std::wstring name = className + L"." + Text(method);
    // The method is checked before the key, so an unknown method gives WBEM_E_INVALID_METHOD even
    // if the key is wrong as well.
    if (std::none_of(answers.methods.begin(), answers.methods.end(),
                     [&](const std::wstring& m) { return SameNoCase(m, name); }))
      return WBEM_E_INVALID_METHOD;
    if (dot != std::wstring::npos) {
      ParsedQuery key;
      // Borrows the query parser for the key: "Foo.Key=7" becomes "SELECT * FROM Foo WHERE Key=7",
      // with the same quoting and escape rules.
      if (!ParseQuery(L"SELECT * FROM " + className + L" WHERE " + target.substr(dot + 1), key))
        return WBEM_E_INVALID_PARAMETER;
      // A class without a list accepts a well-formed key unchecked, while a list that exists but
      // is empty refuses it.
      if (std::vector<WmiProperties>* instances = FindInstances(answers, className)) {
        if (std::none_of(instances->begin(), instances->end(),
                         [&](const WmiProperties& instance) { return Matches(instance, key); }))
          return WBEM_E_NOT_FOUND;
      }
    }
    if (FAILED(answers.execMethod)) return answers.execMethod;
    if (out != nullptr) *out = new ClassObject(L"__PARAMETERS", S_OK, {}, {{L"ReturnValue", WmiValue(0)}});
    return S_OK;
  }

 private:
  // Updates the instance of the same "Name" (or the class's one instance
  // when the write names none), else adds the write as a new instance.
  static void Store(std::vector<WmiProperties>& list, const WmiProperties& written) {
    auto key = FindProperty(written, L"Name");
    WmiProperties* target = nullptr;
    if (key != written.end()) {
      for (WmiProperties& instance : list) {
        auto name = FindProperty(instance, L"Name");
        // The loop does not stop at a match, so among several instances of the same name the last
        // one is updated.
        if (name != instance.end() && SameNoCase(name->second.text(), key->second.text())) target = &instance;
      }
    } else if (list.size() == 1) {
      target = &list.front();
    }
    if (target == nullptr) {
      list.push_back(written);
      return;
    }
    for (const auto& [name, value] : written) {
      auto it = FindProperty(*target, name);
      if (it != target->end())
        it->second = value;
      else
        target->emplace_back(name, value);
    }
  }

  std::shared_ptr<State> state_;
  std::wstring path_;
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
    // Logged before a possible wait, so a test can see the attempt while it is still held. Of the
    // credentials only their presence is kept.
    state_->connections.push_back({path, credentials, flags});
    // With hold set and letThrough at 2, the first two connections pass and the third waits.
    if (state_->hold && state_->letThrough > 0) {
      --state_->letThrough;
    } else if (state_->hold) {
      ++state_->held;
      state_->changed.notify_all();
      // Waiting releases the state lock, so other calls can go on. Only clearing hold ends the
      // wait; raising letThrough afterwards does not free a connection already held here.
      state_->changed.wait(hold, [this] { return !state_->hold; });
      --state_->held;
    }
    if (services == nullptr) return WBEM_E_FAILED;
    // Searched after the wait, so a namespace set during the hold counts. The path must match
    // exactly, including case.
    auto it = state_->namespaces.find(path);
    if (it == state_->namespaces.end()) return WBEM_E_INVALID_NAMESPACE;
    if (FAILED(it->second.connect)) return it->second.connect;
    *services = new Services(state_, path);
    return S_OK;
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

ScriptedWmiProvider::ScriptedWmiProvider() : state_(std::make_shared<State>()) {}

// Frees waiting connections. Their locators keep the State alive, so without this they would go on
// waiting after the provider is gone.
ScriptedWmiProvider::~ScriptedWmiProvider() { HoldConnections(false); }

void ScriptedWmiProvider::SetLocatorResult(HRESULT hr) {
  std::lock_guard<std::mutex> hold(state_->lock);
  state_->locatorResult = hr;
}

// Replaces the namespace as a whole, including instances that earlier writes stored in it.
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

// Returns true as soon as at least count connections are waiting at the same time, and false if
// the real time runs out first. A count of zero succeeds at once.
bool ScriptedWmiProvider::WaitForHeldConnections(size_t count, DWORD realTimeoutMs) {
  std::unique_lock<std::mutex> hold(state_->lock);
  return state_->changed.wait_for(hold, std::chrono::milliseconds(realTimeoutMs),
                                  [&] { return state_->held >= count; });
}

// Like the other log readers below, this returns a copy taken under the lock, so the caller can
// examine it while calls continue.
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

std::vector<ScriptedWmiProvider::Write> ScriptedWmiProvider::Writes() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->writes;
}

std::vector<ScriptedWmiProvider::MethodCall> ScriptedWmiProvider::MethodCalls() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->methodCalls;
}

// The result reflects stored writes as well as scripted instances. An unknown namespace, a class
// without a list and an empty list all give an empty result.
std::vector<WmiProperties> ScriptedWmiProvider::Instances(const std::wstring& path,
                                                          const std::wstring& className) const {
  std::lock_guard<std::mutex> hold(state_->lock);
  auto ns = state_->namespaces.find(path);
  if (ns == state_->namespaces.end()) return {};
  const std::vector<WmiProperties>* list = FindInstances(ns->second, className);
  return list == nullptr ? std::vector<WmiProperties>() : *list;
}

HRESULT ScriptedWmiProvider::CreateLocator(IWbemLocator** locator) {
  if (locator == nullptr) return E_POINTER;
  *locator = nullptr;
  std::lock_guard<std::mutex> hold(state_->lock);
  // Only failure codes are passed on; a scripted success code still produces a locator and S_OK.
  if (FAILED(state_->locatorResult)) return state_->locatorResult;
  *locator = new Locator(state_);
  return S_OK;
}

}  // namespace hv
