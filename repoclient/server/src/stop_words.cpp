/*
 * Keeps an editable word list in step with a server resource, using three copies guarded by
 * fieldsLock_. server_ holds the list last read, working_ is the one callers see and edit, and
 * sending_ holds the edits while an Update is under way. Edits change only working_ and dirty_;
 * PrepareUpdate turns the whole working list into one change, SendPropertiesToServer PUTs it, and
 * Update restores the edits if that fails. ResetToDefault sends a reset record through Update and
 * then reads the list again.
 */
#include "server/stop_words.h"

#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/multistatus.h"
#include "protocol/object_helpers.h"
#include "wire/trace.h"
#include "server/admin_objects.h"
#include "server/database.h"
#include "server/index_settings.h"
#include "server/object_collection.h"
#include "protocol/self_dispatch.h"
#include "winnls.h"

namespace repoclient {

using namespace stopword_ids;

namespace {

// Folds a word for comparison only; stored words keep their case. Null gives an empty string, so
// null and empty words compare as equal.
std::wstring Upper(BSTR text) {
  std::wstring out = text == nullptr ? std::wstring() : std::wstring(text, SysStringLen(text));
  if (!out.empty()) CharUpperBuffW(out.data(), static_cast<DWORD>(out.size()));
  return out;
}

}  // namespace

CHVStopwordConfiguration::CHVStopwordConfiguration() {
  TraceA("CHVStopwordConfiguration::CHVStopwordConfiguration");
}
CHVStopwordConfiguration::~CHVStopwordConfiguration() {
  TraceA("CHVStopwordConfiguration::~CHVStopwordConfiguration");
}

CComPtr<IDispatch> CHVStopwordConfiguration::GetSelfDispatch() {
  return SelfDispatch(static_cast<IHVStopwordConfiguration*>(this));
}

CComPtr<IDispatch> CHVStopwordConfiguration::CreateForDispatch(CHVDatabase& repository) {
  TraceA("CHVStopwordConfiguration::CreateForDispatch");
  return MakeReadForRepository<CHVStopwordConfiguration>(repository);
}

void CHVStopwordConfiguration::GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) {
  TraceA("CHVStopwordConfiguration::GetPropertiesFromServer");
  GetSession(false)->SendRequest(L"GET", HttpUrlHvso(L"/+HV/stopword"), headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
  RequireReplyRoot(context.tree, kConfiguration);
}

// One list element: both lists become its words.
bool CHVStopwordConfiguration::ReadProperty(const PropVal& record) {
  if (record.id != kList) return false;
  std::vector<CComBSTR> words;
  if (record.children) {
    for (const PropVal& child : *record.children) {
      if (child.id != kWord) continue;
      // A word record that does not hold text still takes a slot, as a null string, so positions
      // and count match the word records in the reply.
      words.push_back(child.value.vt == VT_BSTR ? CopyText(child.value.bstrVal) : CComBSTR());
    }
  }
  std::lock_guard<std::mutex> hold(fieldsLock_);
  // The copy must come before the move, which takes the contents out of words.
  working_ = words;
  server_ = std::move(words);
  return true;
}

// The root's children up to the first that is not a list.
void CHVStopwordConfiguration::ReadPropertyTree(const PropVal& record, std::wstring& message, bool updateReply) {
  if (record.id != kConfiguration) {
    IHVObjectImpl::ReadPropertyTree(record, message, updateReply);
    return;
  }
  if (!record.children) return;
  for (const PropVal& child : *record.children) {
    if (child.id != kList) break;
    // ReadProperty replaces both lists instead of adding to them, so if the reply has two list
    // elements in a row, the later one stands.
    ReadProperty(child);
    // Called directly like this, ReadProperty does not mark the list as loaded, so it is done
    // here.
    MarkPropertyLoaded(kList);
  }
}

// Adds nothing to changes unless an edit was made. The change carries the full list, not a
// difference: with three words on the server and one removed, it has two children.
void CHVStopwordConfiguration::PrepareUpdate(std::map<ULONG, PendingChange>& changes, PropVal::List&) {
  std::lock_guard<std::mutex> hold(fieldsLock_);
  if (!dirty_) return;
  std::vector<std::wstring> texts;
  PendingChange change;
  change.value = PropVal(kList, static_cast<USHORT>(1));
  change.value.children = std::make_shared<PropVal::List>();
  for (const CComBSTR& word : working_) {
    texts.emplace_back(word.m_str == nullptr ? L"" : word.m_str, word.Length());
    PropVal item(kWord, static_cast<USHORT>(VT_BSTR));
    item.SetBstr(word.m_str);
    change.value.AddChild(std::move(item));
  }
  // The same words go into the change twice: as child records above, and as a string array in the
  // record's own value.
  SAFEARRAY* array = nullptr;
  StringListToSafeArray(texts, &array);
  change.value.value.vt = VT_ARRAY | VT_BSTR;
  change.value.value.parray = array;
  changes[kList] = std::move(change);
  sending_ = working_;
  // sending_ alone cannot show that edits are under way, because after ClearStopwords it is
  // rightly empty. This flag lets Update tell that case from having nothing to restore.
  sendingSet_ = true;
  dirty_ = false;
  // Until Update ends, callers see the server's list again; the edits live on in sending_.
  working_ = server_;
}

void CHVStopwordConfiguration::SendPropertiesToServer(const ListPtr& first, const ListPtr& second,
                                                      PropVal::List& headers, std::shared_ptr<PropVal>& reply) {
  TraceA("CHVStopwordConfiguration::SendPropertiesToServer");
  // With nothing to send, no request is made and reply is left as it was.
  if ((!first || first->empty()) && (!second || second->empty())) return;
  auto body = std::make_shared<PropVal>(kConfiguration, static_cast<USHORT>(1));
  if (second) body->children = std::make_shared<PropVal::List>(*second);
  if (first) body->properties = std::make_shared<PropVal::List>(*first);
  RequestContext context;
  // The tree carries the body out and is read as the reply after the call, so the checks below
  // apply to what the server answered.
  context.tree = body;
  GetSession(false)->SendRequest(L"PUT", HttpUrlHvso(L"/+HV/stopword"), headers, context, 0);
  RequireReplyRoot(context.tree, kConfiguration);
  CheckMultiStatusReply(*context.tree);
  reply = context.tree;
}

HRESULT CHVStopwordConfiguration::Update() {
  // The base call runs without the lock: PrepareUpdate and ReadProperty take fieldsLock_
  // themselves, and a std::mutex locked twice by one thread would deadlock.
  HRESULT hr = IHVObjectImpl::Update();
  std::lock_guard<std::mutex> hold(fieldsLock_);
  if (FAILED(hr) && sendingSet_) {
    // The edits were not taken: the caller keeps seeing them, and the
    // next Update sends them again.
    working_ = sending_;
    dirty_ = true;
  }
  sending_.clear();
  sendingSet_ = false;
  return hr;
}

// The caller must already hold fieldsLock_. Compares whole words without regard to case and
// returns the zero-based position of the first match, or -1.
ptrdiff_t CHVStopwordConfiguration::FindLocked(BSTR word) {
  std::wstring wanted = Upper(word);
  for (size_t i = 0; i < working_.size(); ++i)
    if (Upper(working_[i].m_str) == wanted) return static_cast<ptrdiff_t>(i);
  return -1;
}

HRESULT CHVStopwordConfiguration::get_StopwordCount(LONG* pVal) {
  TraceA("CHVStopwordConfiguration::get_StopwordCount");
  if (pVal == nullptr) return E_POINTER;
  *pVal = 0;
  return GuardComMethod(IID_IHVStopwordConfiguration, [&]() -> HRESULT {
    if (!IsConnected()) throw kHrNotIdentified;
    std::lock_guard<std::mutex> hold(fieldsLock_);
    *pVal = static_cast<LONG>(working_.size());
    return S_OK;
  });
}

HRESULT CHVStopwordConfiguration::get_Stopword(LONG Index, BSTR* pVal) {
  TraceA("CHVStopwordConfiguration::get_Stopword");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVStopwordConfiguration, [&]() -> HRESULT {
    std::lock_guard<std::mutex> hold(fieldsLock_);
    // Index counts from 1: with three words, 1 to 3 are valid and 3 reads working_[2]. The test
    // for less than 1 comes first, so a negative index never reaches the cast to an unsigned type.
    if (Index < 1 || static_cast<size_t>(Index) > working_.size()) throw kHrIndexOutOfRange;
    *pVal = CopyText(working_[static_cast<size_t>(Index) - 1].m_str).Detach();
    return S_OK;
  });
}

HRESULT CHVStopwordConfiguration::AddStopword(BSTR newVal) {
  TraceA("CHVStopwordConfiguration::AddStopword");
  return GuardComMethod(IID_IHVStopwordConfiguration, [&]() -> HRESULT {
    CComBSTR word = CopyText(newVal);
    std::lock_guard<std::mutex> hold(fieldsLock_);
    // The duplicate test ignores case: with "the" in the list, adding "THE" fails and changes
    // neither working_ nor dirty_.
    if (FindLocked(newVal) >= 0) throw kHrAlreadyInCollection;
    working_.push_back(word);
    dirty_ = true;
    return S_OK;
  });
}

HRESULT CHVStopwordConfiguration::RemoveStopword(BSTR newVal) {
  TraceA("CHVStopwordConfiguration::RemoveStopword");
  return GuardComMethod(IID_IHVStopwordConfiguration, [&]() -> HRESULT {
    std::lock_guard<std::mutex> hold(fieldsLock_);
    // Case is ignored here too, so removing "THE" takes out a stored "the".
    ptrdiff_t at = FindLocked(newVal);
    if (at < 0) throw kHrNotInCollection;
    working_.erase(working_.begin() + at);
    dirty_ = true;
    return S_OK;
  });
}

HRESULT CHVStopwordConfiguration::ClearStopwords() {
  TraceA("CHVStopwordConfiguration::ClearStopwords");
  std::lock_guard<std::mutex> hold(fieldsLock_);
  working_.clear();
  // Set even if the list was already empty, so the next PrepareUpdate still produces a change,
  // with no words in it.
  dirty_ = true;
  return S_OK;
}

HRESULT CHVStopwordConfiguration::ResetToDefault() {
  TraceA("CHVStopwordConfiguration::ResetToDefault");
  return GuardComMethod(IID_IHVStopwordConfiguration, [&]() -> HRESULT {
    ClearPropertyCache();
    PropVal reset(kReset, static_cast<USHORT>(1));
    // The reset is recorded as a property change of its own, apart from the word list and dirty_,
    // and the Update below carries it to the server.
    ThrowIfFailed(RecordPropValChange(kReset, reset));
    HRESULT hr = Update();
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    // The new words are known only to the server, so the list is read back, and only after the
    // Update succeeded; an earlier read would return the old list.
    hr = Read(0);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    return S_OK;
  });
}

OBJECT_ENTRY_AUTO(CLSID_HVStopwordConfiguration, CHVStopwordConfiguration)

}  // namespace repoclient
