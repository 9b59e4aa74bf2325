/*
 * Lets COM clients read and change a repository's indexing: its automatic-index setting, a list of
 * ids to flag, and the state and length of the index queue. Each object inherits its property
 * cache and update sequence from IHVObjectImpl and supplies the requests and the parsing for its
 * own data. Replies are checked for the expected root element before their values are used. In
 * each class fieldsLock_ guards the members that hold values, and it is not held while a request
 * is under way.
 */
#include "server/index_settings.h"

#include <algorithm>

#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/multistatus.h"
#include "wire/trace.h"
#include "server/admin_objects.h"
#include "server/database.h"
#include "server/object_collection.h"
#include "protocol/self_dispatch.h"

namespace repoclient {

using namespace index_ids;

namespace {

// The position of each text is its numeric Index_Status value, and both conversion functions below
// rely on that, so the order must match the enumeration.
const wchar_t* const kStatusTexts[] = {L"unknown", L"down", L"normal", L"indexing", L"paused"};

// Reduces a variant to exactly VARIANT_TRUE or VARIANT_FALSE, so that a boolean holding 1 becomes
// VARIANT_TRUE, which is -1. Other types go through the system conversion, and a value that cannot
// be converted counts as a bad response.
VARIANT_BOOL BoolOf(const VARIANT& value) {
  if (value.vt == VT_BOOL) return value.boolVal != VARIANT_FALSE ? VARIANT_TRUE : VARIANT_FALSE;
  CComVariant converted;
  if (FAILED(VariantChangeType(&converted, &value, 0, VT_BOOL))) throw kHrBadResponse;
  return converted.boolVal != VARIANT_FALSE ? VARIANT_TRUE : VARIANT_FALSE;
}

// The pointer borrows the variant's own string, so it is valid only as long as the variant is.
// Other types and a null string read as empty text.
const wchar_t* TextOf(const VARIANT& value) {
  return value.vt == VT_BSTR && value.bstrVal != nullptr ? value.bstrVal : L"";
}

// Sends `body` with `verb` on `path` and checks that the reply is the
// class's root element; the reply goes to *reply.
void SendSettings(IHVObjectImpl& self, const wchar_t* verb, const wchar_t* path, const std::shared_ptr<PropVal>& body,
                  PropVal::List& headers, ULONG root, std::shared_ptr<PropVal>* reply) {
  RequestContext context;
  // The same field carries the body into the request and is read as the reply after it.
  context.tree = body;
  self.GetSession(false)->SendRequest(verb, HttpUrlHvso(path), headers, context, 0);
  // This check comes first because it also refuses a null tree, which the next line dereferences.
  RequireReplyRoot(context.tree, root);
  CheckMultiStatusReply(*context.tree);
  // The caller's pointer is set after both checks have passed, so a refused reply leaves it as it
  // was.
  if (reply != nullptr) *reply = context.tree;
}

// The body of an update: the root element holding the change list.
std::shared_ptr<PropVal> ChangeBody(ULONG root, const IHVObjectImpl::ListPtr& first,
                                    const IHVObjectImpl::ListPtr& second) {
  auto body = std::make_shared<PropVal>(root, static_cast<USHORT>(1));
  // The second list becomes the children and the first the properties. Both are copied, so the
  // body does not share its lists with the caller, and a null list leaves its part unset.
  if (second) body->children = std::make_shared<PropVal::List>(*second);
  if (first) body->properties = std::make_shared<PropVal::List>(*first);
  return body;
}

// A null list and an empty one count alike; the senders use this to skip a request that would
// change nothing.
bool Empty(const IHVObjectImpl::ListPtr& first, const IHVObjectImpl::ListPtr& second) {
  return (!first || first->empty()) && (!second || second->empty());
}
}  // namespace

// Values outside 0 to 4 give the text of entry 0: 3 yields "indexing", 7 yields "unknown".
const wchar_t* IndexStatusText(LONG status) {
  return status >= 0 && status <= 4 ? kStatusTexts[status] : kStatusTexts[0];
}

// Names are tried first, then two numeric forms with a meaning of their own: "1" means paused,
// although entry 1 of the table is "down". Null and unrecognized text give INDEX_STATUS_UNKNOWN.
Index_Status IndexStatusFromText(const wchar_t* text) {
  std::wstring_view t = text == nullptr ? std::wstring_view() : std::wstring_view(text);
  for (int i = 0; i < 5; ++i)
    if (t == kStatusTexts[i]) return static_cast<Index_Status>(i);
  if (t == L"0") return INDEX_STATUS_NORMAL;
  if (t == L"1") return INDEX_STATUS_PAUSED;
  return INDEX_STATUS_UNKNOWN;
}

void RequireReplyRoot(const std::shared_ptr<PropVal>& tree, ULONG root) {
  if (!tree || tree->id != root) throw kHrBadResponse;
}

// ---- index configuration ----

CHVIndexConfiguration::CHVIndexConfiguration() { TraceA("CHVIndexConfiguration::CHVIndexConfiguration"); }
CHVIndexConfiguration::~CHVIndexConfiguration() { TraceA("CHVIndexConfiguration::~CHVIndexConfiguration"); }

CComPtr<IDispatch> CHVIndexConfiguration::GetSelfDispatch() {
  return SelfDispatch(static_cast<IHVIndexConfiguration*>(this));
}

CComPtr<IDispatch> CHVIndexConfiguration::CreateForDispatch(CHVDatabase& repository) {
  TraceA("CHVIndexConfiguration::CreateForDispatch");
  return MakeReadForRepository<CHVIndexConfiguration>(repository);
}

void CHVIndexConfiguration::GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) {
  TraceA("CHVIndexConfiguration::GetPropertiesFromServer");
  GetSession(false)->SendRequest(L"GET", HttpUrlHvso(L"/+HV/idxconfig"), headers, context, 0);
  // A reply without a tree skips this check and then fails the root check with kHrBadResponse.
  if (context.tree) CheckMultiStatusReply(*context.tree);
  RequireReplyRoot(context.tree, kConfiguration);
}

void CHVIndexConfiguration::SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                                                   std::shared_ptr<PropVal>& reply) {
  TraceA("CHVIndexConfiguration::SendPropertiesToServer");
  // With nothing to change, no request goes out and the reply pointer stays untouched.
  if (Empty(first, second)) return;
  SendSettings(*this, L"PUT", L"/+HV/idxconfig", ChangeBody(kConfiguration, first, second), headers, kConfiguration,
               &reply);
}

// The root's children up to the first that is not the setting.
void CHVIndexConfiguration::ReadPropertyTree(const PropVal& record, std::wstring& message, bool updateReply) {
  // A record with another root is left to the base class.
  if (record.id != kConfiguration) {
    IHVObjectImpl::ReadPropertyTree(record, message, updateReply);
    return;
  }
  if (!record.children) return;
  for (const PropVal& child : *record.children) {
    if (child.id != kAutoIndex) break;
    // The value is stored before the property is marked as loaded. If the conversion throws, the
    // property does not pass for loaded with an old value behind it.
    ReadProperty(child);
    MarkPropertyLoaded(kAutoIndex);
  }
}

bool CHVIndexConfiguration::ReadProperty(const PropVal& record) {
  if (record.id != kAutoIndex) return false;
  // The conversion runs before the lock is taken and before the field is written, so a bad value
  // leaves the former setting in place.
  VARIANT_BOOL value = BoolOf(record.value);
  std::lock_guard<std::mutex> hold(fieldsLock_);
  autoIndex_ = value;
  return true;
}

HRESULT CHVIndexConfiguration::get_AutoIndex(VARIANT_BOOL* pVal) {
  TraceA("CHVIndexConfiguration::get_AutoIndex");
  if (pVal == nullptr) return E_POINTER;
  *pVal = VARIANT_FALSE;
  return GuardComMethod(IID_IHVIndexConfiguration, [&]() -> HRESULT {
    // Loading comes before the lock: a reply is stored through ReadProperty, which takes the same
    // mutex, and that mutex is not recursive. An object that is not identified answers with its
    // local value.
    if (IsIdentified()) EnsurePropertyLoaded(kAutoIndex);
    std::lock_guard<std::mutex> hold(fieldsLock_);
    *pVal = autoIndex_;
    return S_OK;
  });
}

HRESULT CHVIndexConfiguration::put_AutoIndex(VARIANT_BOOL newVal) {
  TraceA("CHVIndexConfiguration::put_AutoIndex");
  // Any nonzero argument is stored and recorded as VARIANT_TRUE. The inner block releases the lock
  // before the change is passed to the base class.
  VARIANT_BOOL value = newVal != VARIANT_FALSE ? VARIANT_TRUE : VARIANT_FALSE;
  {
    std::lock_guard<std::mutex> hold(fieldsLock_);
    autoIndex_ = value;
  }
  return SetBoolProperty(nullptr, kAutoIndex, value, false);
}

HRESULT CHVIndexConfiguration::ResetToDefault() {
  TraceA("CHVIndexConfiguration::ResetToDefault");
  return GuardComMethod(IID_IHVIndexConfiguration, [&]() -> HRESULT {
    // The cache is cleared first so that earlier unsent changes do not travel with the reset. The
    // reset is then recorded as an ordinary change, sent by Update, and followed by a read that
    // fetches the values now in force on the server.
    ClearPropertyCache();
    PropVal reset(kResetIndex, static_cast<USHORT>(1));
    ThrowIfFailed(RecordPropValChange(kResetIndex, reset));
    HRESULT hr = IHVObjectImpl::Update();
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    hr = Read(0);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    return S_OK;
  });
}

// ---- index flag ----

CHVIndexFlag::CHVIndexFlag() { TraceA("CHVIndexFlag::CHVIndexFlag"); }
CHVIndexFlag::~CHVIndexFlag() { TraceA("CHVIndexFlag::~CHVIndexFlag"); }

CComPtr<IDispatch> CHVIndexFlag::GetSelfDispatch() { return SelfDispatch(static_cast<IHVIndexFlag*>(this)); }

CComPtr<IDispatch> CHVIndexFlag::CreateForDispatch(CHVDatabase& repository) {
  TraceA("CHVIndexFlag::CreateForDispatch");
  return MakeReadForRepository<CHVIndexFlag>(repository);
}

// Reading makes no request: the ids exist on the client until Update sends them.
void CHVIndexFlag::GetPropertiesFromServer(PropVal::List&, RequestContext&) {
  TraceA("CHVIndexFlag::GetPropertiesFromServer");
}

// The pending ids become one change; the list itself stays until the
// server has taken them (Update).
void CHVIndexFlag::PrepareUpdate(std::map<ULONG, PendingChange>& changes, PropVal::List&) {
  std::lock_guard<std::mutex> hold(fieldsLock_);
  // Without a change since the last successful send, no entry is added to the map.
  if (!dirty_) return;
  PendingChange change;
  change.value = PropVal(kFlag, static_cast<USHORT>(1));
  change.value.children = std::make_shared<PropVal::List>();
  for (LONG id : ids_) {
    PropVal item(kFlagId, static_cast<USHORT>(VT_I4));
    item.value.vt = VT_I4;
    item.value.lVal = id;
    change.value.AddChild(std::move(item));
  }
  // The entry is keyed by kFlag and always holds the whole list, so preparing again after a failed
  // send replaces the old entry instead of adding to it.
  changes[kFlag] = std::move(change);
}

void CHVIndexFlag::SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                                          std::shared_ptr<PropVal>&) {
  TraceA("CHVIndexFlag::SendPropertiesToServer");
  if (Empty(first, second)) return;
  // The null last argument means the reply is not handed back; SendSettings still checks its root
  // and status.
  SendSettings(*this, L"PUT", L"/+HV/indexflag", ChangeBody(kFlagConfiguration, first, second), headers,
               kFlagConfiguration, nullptr);
}

HRESULT CHVIndexFlag::Update() {
  std::vector<LONG> sent;
  bool wasDirty;
  {
    std::lock_guard<std::mutex> hold(fieldsLock_);
    // The list is copied and the lock released before the base Update, because that leads to
    // PrepareUpdate, which takes the same mutex. Afterwards the list is emptied only if it still
    // equals the copy. With 4 and 7 copied and 9 added meanwhile, all three stay and remain marked
    // for sending.
    sent = ids_;
    wasDirty = dirty_;
  }
  HRESULT hr = IHVObjectImpl::Update();
  if (SUCCEEDED(hr) && wasDirty) {
    std::lock_guard<std::mutex> hold(fieldsLock_);
    // Ids added while the request was under way stay for the next one.
    if (ids_ == sent) {
      ids_.clear();
      dirty_ = false;
    }
  }
  return hr;
}

HRESULT CHVIndexFlag::get_Count(LONG* pVal) {
  TraceA("CHVIndexFlag::get_Count");
  if (pVal == nullptr) return E_POINTER;
  *pVal = 0;
  return GuardComMethod(IID_IHVIndexFlag, [&]() -> HRESULT {
    // Counting needs a connection, whereas adding, removing and clearing ids work on the local
    // list without one.
    if (!IsConnected()) throw kHrNotIdentified;
    std::lock_guard<std::mutex> hold(fieldsLock_);
    *pVal = static_cast<LONG>(ids_.size());
    return S_OK;
  });
}

HRESULT CHVIndexFlag::AddEntry(LONG ID) {
  TraceA("CHVIndexFlag::AddEntry");
  return GuardComMethod(IID_IHVIndexFlag, [&]() -> HRESULT {
    std::lock_guard<std::mutex> hold(fieldsLock_);
    // Each id can be in the list once; a second attempt fails and changes nothing.
    if (std::find(ids_.begin(), ids_.end(), ID) != ids_.end()) throw kHrAlreadyInCollection;
    ids_.push_back(ID);
    dirty_ = true;
    return S_OK;
  });
}

HRESULT CHVIndexFlag::RemoveEntry(LONG ID) {
  TraceA("CHVIndexFlag::RemoveEntry");
  return GuardComMethod(IID_IHVIndexFlag, [&]() -> HRESULT {
    std::lock_guard<std::mutex> hold(fieldsLock_);
    auto it = std::find(ids_.begin(), ids_.end(), ID);
    // Removing an id that is not in the list is an error, not a silent success.
    if (it == ids_.end()) throw kHrNotInCollection;
    ids_.erase(it);
    if (!ids_.empty()) dirty_ = true;
    return S_OK;
  });
}

HRESULT CHVIndexFlag::ClearEntry() {
  TraceA("CHVIndexFlag::ClearEntry");
  // A change left by a failed Update goes too: nothing is to be sent.
  ClearPropertyCache();
  // The cached change and the list have to go together: with the list alone emptied, a change
  // prepared earlier could still be sent.
  std::lock_guard<std::mutex> hold(fieldsLock_);
  ids_.clear();
  dirty_ = false;
  return S_OK;
}

// ---- index status ----

CHVIndexStatus::CHVIndexStatus() { TraceA("CHVIndexStatus::CHVIndexStatus"); }
CHVIndexStatus::~CHVIndexStatus() { TraceA("CHVIndexStatus::~CHVIndexStatus"); }

CComPtr<IDispatch> CHVIndexStatus::GetSelfDispatch() { return SelfDispatch(static_cast<IHVIndexStatus*>(this)); }

CComPtr<IDispatch> CHVIndexStatus::CreateForDispatch(CHVDatabase& repository) {
  TraceA("CHVIndexStatus::CreateForDispatch");
  CComObject<CHVIndexStatus>* object = nullptr;
  return MakeForRepository(repository, object);
}

void CHVIndexStatus::GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) {
  TraceA("CHVIndexStatus::GetPropertiesFromServer");
  GetSession(false)->SendRequest(L"GET", HttpUrlHvso(L"/+HV/indexstatus"), headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
  RequireReplyRoot(context.tree, kStatusInfo);
}

// Ids other than the status are accepted with true and ignored, whereas CHVIndexConfiguration
// returns false for ids it does not know.
bool CHVIndexStatus::ReadProperty(const PropVal& record) {
  if (record.id == kStatus) {
    Index_Status status = IndexStatusFromText(TextOf(record.value));
    std::lock_guard<std::mutex> hold(fieldsLock_);
    status_ = status;
  }
  return true;
}

HRESULT CHVIndexStatus::get_Status(Index_Status* pVal) {
  TraceA("CHVIndexStatus::get_Status");
  if (pVal == nullptr) return E_POINTER;
  *pVal = INDEX_STATUS_UNKNOWN;
  return GuardComMethod(IID_IHVIndexStatus, [&]() -> HRESULT {
    if (!IsConnected()) throw kHrNotIdentified;
    // The load has to finish before the lock is taken, since ReadProperty locks the same mutex to
    // store the status.
    EnsurePropertyLoaded(kStatus);
    std::lock_guard<std::mutex> hold(fieldsLock_);
    *pVal = static_cast<Index_Status>(status_);
    return S_OK;
  });
}

// Asks the server on each call instead of using the property cache. The same reply may carry the
// status, which is stored in passing, so this call can change what get_Status returns.
HRESULT CHVIndexStatus::GetQueueLength(LONG* pVal) {
  TraceA("CHVIndexStatus::GetQueueLength");
  if (pVal == nullptr) return E_POINTER;
  *pVal = 0;
  return GuardComMethod(IID_IHVIndexStatus, [&]() -> HRESULT {
    if (!IsConnected()) throw kHrNotIdentified;
    PropVal::List headers;
    RequestContext context;
    GetSession(false)->SendRequest(L"GET", HttpUrlHvso(L"/+HV/indexlength"), headers, context, 0);
    RequireReplyRoot(context.tree, kStatusInfo);
    CheckMultiStatusReply(*context.tree);
    // A reply without a queue length counts as a length of 0.
    LONG length = 0;
    if (context.tree->children) {
      for (const PropVal& child : *context.tree->children) {
        if (child.id == kStatus) {
          Index_Status status = IndexStatusFromText(TextOf(child.value));
          // The lock covers just this assignment, not the request or the parsing.
          std::lock_guard<std::mutex> hold(fieldsLock_);
          status_ = status;
        } else if (child.id == kQueueLength) {
          CComVariant converted;
          // The length may arrive as text: "12" converts to 12. A value that cannot be converted
          // throws before *pVal is set, so the caller keeps the 0 from the start.
          if (FAILED(VariantChangeType(&converted, &child.value, 0, VT_I4))) throw kHrBadResponse;
          length = converted.lVal;
        }
      }
    }
    *pVal = length;
    return S_OK;
  });
}

// Pause and Resume share this method and differ in the status text they post. The stored status_
// is not changed here.
HRESULT CHVIndexStatus::SetState(const char* trace, const wchar_t* text) {
  // The name is passed as an argument and not as the format itself, so a percent sign in it would
  // have no effect.
  TraceA("%s", trace);
  return GuardComMethod(IID_IHVIndexStatus, [&]() -> HRESULT {
    if (!IsConnected()) throw kHrNotIdentified;
    auto body = std::make_shared<PropVal>(kStatusInfo, static_cast<USHORT>(1));
    PropVal state(kStatus, static_cast<USHORT>(VT_BSTR));
    state.SetString(text);
    body->AddChild(std::move(state));
    PropVal::List headers;
    RequestContext context;
    context.tree = body;
    GetSession(false)->SendRequest(L"POST", HttpUrlHvso(L"/+HV/indexstatus"), headers, context, 0);
    return S_OK;
  });
}

HRESULT CHVIndexStatus::Pause() { return SetState("CHVIndexStatus::Pause", L"paused"); }
// There is no separate text for resuming: the queue is set back to "normal", the word that
// IndexStatusFromText reads as the running state.
HRESULT CHVIndexStatus::Resume() { return SetState("CHVIndexStatus::Resume", L"normal"); }

HRESULT CHVIndexStatus::ClearQueue() {
  TraceA("CHVIndexStatus::ClearQueue");
  return GuardComMethod(IID_IHVIndexStatus, [&]() -> HRESULT {
    if (!IsConnected()) throw kHrNotIdentified;
    PropVal::List headers;
    RequestContext context;
    // One path serves three purposes: GET reads the status, POST sets it and DELETE empties the
    // queue.
    GetSession(false)->SendRequest(L"DELETE", HttpUrlHvso(L"/+HV/indexstatus"), headers, context, 0);
    return S_OK;
  });
}

// These entries put the classes in the ATL object map, through which clients can create them by
// class id.
OBJECT_ENTRY_AUTO(CLSID_HVIndexConfiguration, CHVIndexConfiguration)
OBJECT_ENTRY_AUTO(CLSID_HVIndexFlag, CHVIndexFlag)
OBJECT_ENTRY_AUTO(CLSID_HVIndexStatus, CHVIndexStatus)

}  // namespace repoclient
