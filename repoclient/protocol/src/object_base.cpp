// The object base: binding, loaded ids, pending changes, flag bits and the
// read and update drivers.
#include "protocol/object_base.h"

#include "oleauto.h"
#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/error_texts.h"
#include "wire/property_dictionary.h"
#include "protocol/string_replace.h"
#include "wire/trace.h"
#include "winresource.h"

#include <cstring>
#include <utility>

namespace repoclient {
namespace {

constexpr ULONG kIdEntryColor = 100836;  // "HV:entrycolor"
constexpr UINT kLabeledTextTemplate = 994;  // "%1: %2"
// LoadStringW cuts a longer string to fit, so a label, value or pattern holds at most 511
// characters and the terminator.
constexpr int kTextBufferChars = 512;

// "Internal error: Unhandled <what> (HV:name)", or with the id when the
// dictionary does not know it.
void TraceUnhandled(const char* what, ULONG id) {
  if (!IsTraceOn()) return;
  if (const PropDef* def = FindPropertyById(id)) {
    // The narrow text is widened byte by byte, which is right only for ASCII. The temporary string
    // lives until the call ends, so its c_str() stays valid throughout.
    TraceW(L"Internal error: Unhandled %ls (%ls:%ls)", std::wstring(what, what + strlen(what)).c_str(),
           def->prefix.c_str(), def->localName.c_str());
  } else {
    TraceA("Internal error: Unhandled %s (ID=%d)", what, static_cast<int>(id));
  }
}

}  // namespace

IHVObjectImpl::IHVObjectImpl() { TraceA("IHVObjectImpl::IHVObjectImpl"); }

IHVObjectImpl::~IHVObjectImpl() { TraceA("IHVObjectImpl::~IHVObjectImpl"); }

// For methods without a description of their own: it lends one shared empty string to
// GuardedWithMessage, where the locking happens.
template <class Body>
HRESULT IHVObjectImpl::Guarded(Body&& body) {
  static const std::wstring kNoMessage;
  return GuardedWithMessage(kNoMessage, std::forward<Body>(body));
}

// Runs body under lock_ inside the COM guard. The lock is a local of the inner lambda, so it is
// already released when an exception leaves that lambda. The mutex is recursive, so a body may
// call other guarded methods of the same object. Read and Update pass a local string that their
// bodies fill while running, which is why message is a reference.
template <class Body>
HRESULT IHVObjectImpl::GuardedWithMessage(const std::wstring& message, Body&& body) {
  GUID iid = GetInterfaceId();
  return GuardComMethod(iid, message, [&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return body();
  });
}

// WritabilityStep and SetFlagProperty test IsIdentified before calling this, so they never meet
// this throw. Update calls it without that test.
void IHVObjectImpl::CheckWritable() {
  if (!IsIdentified()) throw kHrNotIdentified;
}

// The counted copy is made under the lock, so the caller's reference stays good even if another
// thread rebinds the object right afterwards.
CComPtr<IHVDatabase> IHVObjectImpl::GetDatabase() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return database_;
}

// With allowNone false the result is never null, since a missing session throws; callers passing
// true must test what they get.
CComPtr<IHVSession> IHVObjectImpl::GetSession(bool allowNone) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (session_ == nullptr && !allowNone) throw kHrNoConnectionSet;
  return session_;
}

bool IHVObjectImpl::HasPendingChanges() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return !pendingChanges_.empty() || !pendingHeaders_.empty();
}

void IHVObjectImpl::SetSession(IHVSession* session) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (session != session_) session_ = session;
}

void IHVObjectImpl::InheritConnection(IHVObjectImpl& source) {
  // Asked before this object's lock is taken: the two locks are never held
  // together.
  CComPtr<IHVDatabase> database = source.GetDatabase();
  // A source without a session yields null here instead of throwing, and the swap below then
  // leaves this object without one too.
  CComPtr<IHVSession> session = source.GetSession(true);
  // The references the source handed out become this object's own (no
  // second count taken); the ones replaced are released after the lock,
  // the repository object before the session.
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (database != database_) std::swap(database.p, database_.p);
    if (session != session_) std::swap(session.p, session_.p);
  }
  database.Release();
  session.Release();
}

// Takes both the repository object and the session from another object. The plain guard is used,
// not Guarded, so this object's lock is taken only at the end, after every call into the other
// object. The two members are set together and only once all checks have passed, so a failure
// leaves the old binding in place.
HRESULT IHVObjectImpl::put_Connection(IDispatch* connection) {
  TraceA("IHVObjectImpl::put_Connection");
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    CComQIPtr<IHVObject> object(connection);
    if (!object) throw kHrInvalidDatabaseObject;
    CComPtr<IDispatch> dispatch;
    ThrowIfFailed(object->get_Database(&dispatch));
    if (!dispatch) throw kHrUnknownError;
    CComQIPtr<IHVDatabase> database(dispatch);
    if (!database) throw kHrUnknownError;
    // With allowNone false, one of the library's own objects that lacks a session throws inside
    // this call; the null test below is for foreign objects.
    CComPtr<IHVSession> session = GetObjectImpl(object, false);
    // A connection object that is not one of the library's has no session
    // this object could use.
    if (!session) throw kHrNoConnectionSet;
    std::lock_guard<std::recursive_mutex> hold(lock_);
    session_ = session;
    database_ = database;
    return S_OK;
  });
}

HRESULT IHVObjectImpl::get_Database(IDispatch** result) {
  TraceA("IHVObjectImpl::get_Database");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return Guarded([&]() -> HRESULT {
    CComPtr<IHVDatabase> database = GetDatabase();
    // QueryInterface adds the reference the caller will own. Without a bound database the method
    // still succeeds and leaves a null result.
    if (database) ThrowIfFailed(database->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(result)));
    return S_OK;
  });
}

// Shared body for parent getters. A null parent on a connected object is no error: the caller gets
// S_OK and a null result.
HRESULT IHVObjectImpl::getParent(IDispatch** result, IUnknown* parent) {
  TraceA("IHVObjectImpl::getParent");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return Guarded([&]() -> HRESULT {
    if (!IsConnected()) throw kHrNotIdentified;
    if (parent != nullptr) ThrowIfFailed(parent->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(result)));
    return S_OK;
  });
}

// With the pattern "%1: %2", the label "State" and the value "Open" add "State: Open". A blank
// goes in front when text already holds something, so repeated calls build one line.
void IHVObjectImpl::AppendLabeledText(UINT labelId, UINT valueId, CComBSTR& text) {
  // In the language the system chooses for the module's string table.
  HMODULE module = TextModule();
  wchar_t label[kTextBufferChars], value[kTextBufferChars], pattern[kTextBufferChars];
  LoadStringW(module, labelId, label, kTextBufferChars);
  LoadStringW(module, valueId, value, kTextBufferChars);
  LoadStringW(module, kLabeledTextTemplate, pattern, kTextBufferChars);
  std::wstring line = text.Length() != 0 ? L" " : L"";
  line += pattern;
  ReplaceAll(line, L"%1", label);
  ReplaceAll(line, L"%2", value);
  ThrowIfFailed(text.Append(line));
}

void IHVObjectImpl::ReadProperties(const PropVal::List& records, std::wstring& message, bool updateReply) {
  for (const PropVal& record : records) ReadPropertyTree(record, message, updateReply);
}

// Stores one record, and walks further down only when the record is this object's own element;
// ReadProperties and this method then call each other for the nested lists. updateReply selects
// the reader used at every level.
void IHVObjectImpl::ReadPropertyTree(const PropVal& record, std::wstring& message, bool updateReply) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (record.value.vt == VT_ERROR) {
    // Only negative codes are failures, and HandlePropertyError may accept one by returning true.
    // Either way nothing is stored and the id is not marked loaded, so an error record never
    // counts as a value.
    if (record.value.scode < 0 && !HandlePropertyError(record)) throw static_cast<HRESULT>(record.value.scode);
    return;
  }
  bool handled;
  // The element's own record is a container: if no reader accepts it, that is only traced, even
  // with strictProperties set, and its attributes and children are still read.
  if (record.id == GetElementId()) {
    handled = updateReply ? ReadUpdatedProperty(record) : ReadProperty(record);
    if (handled) {
      loadedIds_.insert(record.id);
    } else {
      TraceUnhandled("base property", record.id);
    }
    if (record.properties) ReadProperties(*record.properties, message, updateReply);
    if (record.children) ReadProperties(*record.children, message, updateReply);
    return;
  }
  // A value the caller changed and has not sent is not overwritten.
  if (pendingChanges_.count(record.id) != 0) return;
  handled = updateReply ? ReadUpdatedProperty(record) : ReadProperty(record);
  if (handled) {
    loadedIds_.insert(record.id);
    return;
  }
  TraceUnhandled("property", record.id);
  if (strictProperties) throw kHrUnsupportedProperty;
}

// Asks the server for a property and feeds the reply tree to the readers. Any step may throw; the
// guard turns that into the returned HRESULT.
HRESULT IHVObjectImpl::Read(ULONG id) {
  std::wstring message;
  return GuardedWithMessage(message, [&]() -> HRESULT {
    TraceA("IHVObjectImpl::Read");
    if (!AllowsNoSession() && session_ == nullptr) throw kHrNoConnectionSet;
    if (!IsIdentified()) throw kHrNotIdentified;
    RequestContext context;
    context.requestedId = id;
    GetPropertiesFromServer(pendingHeaders_, context);
    if (context.tree) ReadPropertyTree(*context.tree, message, false);
    AfterRead();
    // Reached only after a successful read, so headers queued for a failed request stay for the
    // next one.
    pendingHeaders_.clear();
    return S_OK;
  });
}

// Takes values from a record already at hand, for example one out of a larger reply, so unlike the
// other overload it needs no session and leaves the pending headers alone.
HRESULT IHVObjectImpl::Read(const PropVal& record) {
  std::wstring message;
  return GuardedWithMessage(message, [&]() -> HRESULT {
    TraceA("IHVObjectImpl::Read");
    if (!IsIdentified()) throw kHrNotIdentified;
    ReadPropertyTree(record, message, false);
    AfterRead();
    return S_OK;
  });
}

// Fetches a property at its first use. The lock is held across the request, so a second thread
// wanting the same id waits and then finds it loaded.
void IHVObjectImpl::EnsurePropertyLoaded(ULONG id) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!IsIdentified()) throw kHrNotIdentified;
  if (loadedIds_.count(id) != 0) return;
  // An id noted as absent fails at once and costs no further request. The loaded set is tested
  // first, so an id that turned up later still succeeds.
  if (absentIds_.count(id) != 0) throw kHrUnsupportedProperty;
  HRESULT hr = Read(id);
  // The read's description (a reader's message, a server's text) stays
  // with the code for the COM method that reports it.
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  // A read can succeed without bringing the property, which callers must not mistake for a loaded
  // value.
  if (loadedIds_.count(id) == 0) throw kHrUnsupportedProperty;
}

// Call this after the reply has been read, because whatever is not loaded by then counts as
// absent. If 5 and 7 were asked for and only 5 was loaded, 7 is noted.
void IHVObjectImpl::NoteAbsentProperties(const std::set<ULONG>& asked) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (ULONG id : asked)
    if (loadedIds_.count(id) == 0) absentIds_.insert(id);
}

// After this, EnsurePropertyLoaded returns for the id without a request, so the field behind it
// must already hold its value.
void IHVObjectImpl::MarkPropertyLoaded(ULONG id) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  loadedIds_.insert(id);
}

bool IHVObjectImpl::IsPropertyLoaded(ULONG id) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return loadedIds_.count(id) != 0;
}

// Gives a copy, so the caller may use it without the lock. When there is no entry, change is left
// as it was.
bool IHVObjectImpl::GetPendingChange(ULONG id, PendingChange& change) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  auto it = pendingChanges_.find(id);
  if (it == pendingChanges_.end()) return false;
  change = it->second;
  return true;
}

void IHVObjectImpl::AddPendingHeader(const PropVal& header) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  pendingHeaders_.push_back(header);
}

void IHVObjectImpl::WritabilityStep() {
  // An object not on the server yet (being created) takes changes freely.
  if (IsIdentified()) CheckWritable();
}

// Takes no lock itself; call it with lock_ held, as the guarded methods here do. There is one
// entry per id, so a second change replaces the first and only the latest is sent.
void IHVObjectImpl::SetPending(ULONG id, PropVal value, bool asProperty) {
  PendingChange& change = pendingChanges_[id];
  change.value = std::move(value);
  change.asProperty = asProperty;
}

HRESULT IHVObjectImpl::RecordPropValChange(ULONG id, const PropVal& value, bool asProperty) {
  return Guarded([&]() -> HRESULT {
    WritabilityStep();
    PropVal copy(value);
    // The record kind is made to match the value's actual type, in the copy only; the caller's
    // record is untouched.
    copy.type = copy.value.vt;
    SetPending(id, std::move(copy), asProperty);
    return S_OK;
  });
}

HRESULT IHVObjectImpl::RecordStringChange(ULONG id, const wchar_t* text) {
  return Guarded([&]() -> HRESULT {
    WritabilityStep();
    PropVal change(id, VT_BSTR);
    // Null is recorded as an empty string, so the change always carries a text.
    change.SetString(text == nullptr ? L"" : text);
    SetPending(id, std::move(change), false);
    return S_OK;
  });
}

HRESULT IHVObjectImpl::RecordULongProperty(ULONG id, ULONG value) {
  return Guarded([&]() -> HRESULT {
    WritabilityStep();
    PropVal change(id, VT_UI4);
    change.value.vt = VT_UI4;
    change.value.ulVal = value;
    SetPending(id, std::move(change), false);
    return S_OK;
  });
}

// Changes single bits of a word shared by several properties. The other bits must be known before
// the whole word can be sent, so the current value is loaded first, or the change is queued when
// there is no server object to load it from.
HRESULT IHVObjectImpl::SetFlagProperty(ULONG* field, ULONG id, ULONG mask, VARIANT_BOOL set) {
  return Guarded([&]() -> HRESULT {
    if (IsIdentified()) CheckWritable();
    if (field == nullptr) throw kHrUnknownError;
    if (loadedIds_.count(id) == 0 && !IsIdentified()) {
      // Order matters in this queue: BuildChangeList replays the entries one after another, so a
      // later change to the same bit wins.
      flagChanges_[id].push_back({mask, set});
      return S_OK;
    }
    EnsurePropertyLoaded(id);
    // With a field of 0x05, setting mask 0x02 gives 0x07 and clearing mask 0x04 gives 0x01.
    // Setting 0x01 changes nothing, and then no change is recorded.
    ULONG updated = set != VARIANT_FALSE ? (*field | mask) : (*field & ~mask);
    if (updated == *field) return S_OK;
    *field = updated;
    PropVal change(id, VT_UI4);
    change.value.vt = VT_UI4;
    change.value.ulVal = updated;
    SetPending(id, std::move(change), false);
    return S_OK;
  });
}

// Discards unsent values and headers but keeps loadedIds_, so properties already read are not
// requested again.
void IHVObjectImpl::ClearPropertyCache() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  pendingChanges_.clear();
  pendingHeaders_.clear();
}

// Forgetting both id sets makes the next EnsurePropertyLoaded ask the server again, even for ids
// that were noted as absent.
void IHVObjectImpl::ResetState() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  pendingChanges_.clear();
  pendingHeaders_.clear();
  loadedIds_.clear();
  absentIds_.clear();
}

// Folds the queued flag bits into pendingChanges_, then splits the changes into two lists: first
// gets those marked asProperty, second the rest. A list without entries stays null. The queue is
// emptied on the way, so a caller that may fail must save it beforehand, as Update does.
void IHVObjectImpl::BuildChangeList(ListPtr& first, ListPtr& second) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  first.reset();
  second.reset();
  for (const auto& [id, bits] : flagChanges_) {
    auto it = pendingChanges_.find(id);
    // Without a recorded word the bits start from zero.
    if (it == pendingChanges_.end()) {
      PendingChange fresh;
      fresh.value = PropVal(id, 1);
      fresh.value.value.vt = VT_I4;
      fresh.value.value.lVal = 0;
      it = pendingChanges_.emplace(id, std::move(fresh)).first;
    }
    // The word is 32 bits whatever integer type the change holds.
    VARIANT& word = it->second.value.value;
    ULONG bitsNow = word.vt == VT_UI4 ? word.ulVal : static_cast<ULONG>(word.lVal);
    // Queued entries set 0x04, set 0x01, clear 0x04 take a zero word through 0x04 and 0x05 to
    // 0x01.
    for (const FlagChange& change : bits) bitsNow = change.set != VARIANT_FALSE ? (bitsNow | change.mask) : (bitsNow & ~change.mask);
    if (word.vt == VT_UI4) {
      word.ulVal = bitsNow;
    } else {
      word.vt = VT_I4;
      word.lVal = static_cast<LONG>(bitsNow);
    }
  }
  flagChanges_.clear();
  for (const auto& [id, change] : pendingChanges_) {
    ListPtr& list = change.asProperty ? first : second;
    if (!list) list = std::make_shared<PropVal::List>();
    list->push_back(change.value);
  }
}

// Sends the pending changes and reads the reply with the update readers. When CanUpdate refuses,
// it reports success without sending anything.
HRESULT IHVObjectImpl::Update() {
  std::wstring message;
  return GuardedWithMessage(message, [&]() -> HRESULT {
    TraceA("IHVObjectImpl::Update");
    if (!CanUpdate()) return S_OK;
    if (!AllowsNoSession() && session_ == nullptr) throw kHrNoConnectionSet;
    CheckWritable();
    // PrepareUpdate works on a copy of the headers, so what it adds there is not sent twice when a
    // failed update is repeated.
    PropVal::List headers = pendingHeaders_;
    PrepareUpdate(pendingChanges_, headers);
    // Flag bits are folded into a copy, so that a failed update keeps them
    // queued as they were.
    auto savedChanges = pendingChanges_;
    auto savedFlags = flagChanges_;
    ListPtr first, second;
    std::shared_ptr<PropVal> reply;
    try {
      BuildChangeList(first, second);
      SendPropertiesToServer(first, second, headers, reply);
      if (reply) ReadPropertyTree(*reply, message, true);
    } catch (...) {
      // Both containers go back together: restoring only the flags would apply them on top of a
      // word that already contains them.
      pendingChanges_ = std::move(savedChanges);
      flagChanges_ = std::move(savedFlags);
      throw;
    }
    // Only a fully read reply gets here; a failure while reading it keeps the changes pending,
    // just like a failed send.
    pendingChanges_.clear();
    pendingHeaders_.clear();
    return S_OK;
  });
}

HRESULT IHVObjectImpl::GetBstrProperty(const BSTR& field, BSTR* result, ULONG id) {
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return Guarded([&]() -> HRESULT {
    // field is a reference to the member, so the value this load stores is what gets copied below.
    // An object without an identity returns the member as it stands.
    if (IsIdentified()) EnsurePropertyLoaded(id);
    *result = field == nullptr ? SysAllocString(L"") : SysAllocStringLen(field, SysStringLen(field));
    if (*result == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
    return S_OK;
  });
}

// The result is zeroed before anything can fail. Taking field by reference matters, since
// EnsurePropertyLoaded may fill the member after the call has begun.
template <class T>
HRESULT IHVObjectImpl::GetScalarProperty(T* result, ULONG id, const T& field) {
  if (result == nullptr) return E_POINTER;
  *result = T{};
  return Guarded([&]() -> HRESULT {
    if (IsIdentified()) EnsurePropertyLoaded(id);
    *result = field;
    return S_OK;
  });
}

HRESULT IHVObjectImpl::GetDateProperty(DATE* result, ULONG id, const DATE& field) {
  return GetScalarProperty(result, id, field);
}

HRESULT IHVObjectImpl::GetBoolProperty(VARIANT_BOOL* result, ULONG id, const VARIANT_BOOL& field) {
  return GetScalarProperty(result, id, field);
}

HRESULT IHVObjectImpl::GetLongProperty(LONG* result, ULONG id, const LONG& field) {
  return GetScalarProperty(result, id, field);
}

HRESULT IHVObjectImpl::GetEntryColorProperty(OLE_COLOR* result, const OLE_COLOR& field) {
  return GetScalarProperty(result, kIdEntryColor, field);
}

HRESULT IHVObjectImpl::SetStringProperty(BSTR* field, BSTR value, ULONG id) {
  return Guarded([&]() -> HRESULT {
    HRESULT hr = RecordStringChange(id, value);
    // The nested call has already turned its exception into a code; throwing it again skips the
    // member update, so an unrecorded text never shows in the field.
    if (FAILED(hr)) throw hr;
    // This compares pointers, not texts: it spares the copy when the member itself is passed in.
    // The new string is made before the old one is freed, so running out of memory leaves the
    // member valid.
    if (field != nullptr && *field != value) {
      BSTR copy = SysAllocStringLen(value, SysStringLen(value));
      if (copy == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
      SysFreeString(*field);
      *field = copy;
    }
    return S_OK;
  });
}

// Unlike SetStringProperty, it lets the caller choose the list through asProperty, and a null
// value is recorded as a null BSTR instead of an empty string.
HRESULT IHVObjectImpl::SetBstrProperty(BSTR* field, BSTR value, ULONG id, bool asProperty) {
  return Guarded([&]() -> HRESULT {
    WritabilityStep();
    if (field != nullptr && *field != value) {
      BSTR copy = SysAllocStringLen(value, SysStringLen(value));
      if (copy == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
      SysFreeString(*field);
      *field = copy;
    }
    PropVal change(id, VT_BSTR);
    change.SetBstr(value);
    SetPending(id, std::move(change), asProperty);
    return S_OK;
  });
}

// field may be null when the caller keeps no member for the value; the change is recorded
// regardless.
HRESULT IHVObjectImpl::SetBoolProperty(VARIANT_BOOL* field, ULONG id, VARIANT_BOOL value, bool asProperty) {
  return Guarded([&]() -> HRESULT {
    WritabilityStep();
    if (field != nullptr) *field = value;
    PropVal change(id, VT_BOOL);
    change.SetBool(value);
    SetPending(id, std::move(change), asProperty);
    return S_OK;
  });
}

CComPtr<IHVSession> GetObjectImpl(IHVObject* object, bool allowNone) {
  // The library's objects carry the base beside their interfaces; a foreign
  // implementation of IHVObject does not.
  auto* impl = dynamic_cast<IHVObjectImpl*>(object);
  // A null object fails the cast as well, so it gives a null session just as a foreign one does.
  return impl == nullptr ? CComPtr<IHVSession>() : impl->GetSession(allowNone);
}

}  // namespace repoclient
