/*
 * Holds the tags assigned to one entry, with a note per tag, and turns local edits into PUT and
 * DELETE requests on the entry's URL. The rows, matched by name, serve counting and enumeration,
 * while notes_ and the id sets added_, removed_ and notesEdited_ record what an update has to
 * send. ReadProperty fills rows and notes from the server's reply, and SendPropertiesToServer
 * later walks the id sets. The lock object supplies both the entry path and the lock token, so it
 * must be set before a request goes out.
 */
#include "metadata/tag_data.h"

#include <algorithm>
#include <cwctype>

#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/multistatus.h"
#include "wire/trace.h"

namespace repoclient {

using namespace tag_ids;

namespace {

// Looks among the properties first and then among the children, so a value is found in either
// form. The pointer aims into the element's own list and must not outlive it.
const PropVal* FindInElement(const PropVal& element, ULONG id) {
  size_t at = 0;
  if (element.FindProperty(id, &at)) return &(*element.properties)[at];
  if (element.FindChild(id, &at)) return &(*element.children)[at];
  return nullptr;
}

// SysStringLen gives 0 for a null BSTR, so null and empty names count as equal. Lengths are
// compared first, which keeps the loop inside both strings.
bool SameNameIgnoringCase(BSTR a, BSTR b) {
  UINT length = SysStringLen(a);
  if (length != SysStringLen(b)) return false;
  for (UINT i = 0; i < length; ++i)
    if (std::towupper(static_cast<wint_t>(a[i])) != std::towupper(static_cast<wint_t>(b[i]))) return false;
  return true;
}

CComBSTR CopyText(const VARIANT& value) {
  CComBSTR text;
  if (value.vt == VT_BSTR) {
    if (value.bstrVal != nullptr) {
      // Copying by length keeps embedded null characters that a copy up to the terminator would
      // cut off.
      text.Attach(SysAllocStringLen(value.bstrVal, SysStringLen(value.bstrVal)));
      if (text.m_str == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
    }
    return text;
  }
  if (value.vt == VT_EMPTY || value.vt == VT_NULL) return text;
  CComVariant converted;
  ThrowIfFailed(VariantChangeType(&converted, &value, 0, VT_BSTR));
  // The converted value is a VT_BSTR, so this recursion ends in the first branch after one step.
  return CopyText(converted);
}

// Runs a member's body inside GuardComMethod under IID_IHVTagData, which is why the bodies below
// report errors by throwing HRESULT values.
template <class Body>
HRESULT TagDataMember(const char* name, Body&& body) {
  TraceA("CHVTagData::%s", name);
  return GuardComMethod(IID_IHVTagData, std::forward<Body>(body));
}

}  // namespace

// ---- HasTags ----

bool SameChildRow(const TagRecord& a, const TagRecord& b) { return SameNameIgnoringCase(a.name, b.name); }

HasTags::~HasTags() = default;

CComPtr<IDispatch> HasTags::instantiateChild(const TagRecord& record, LONG) {
  EnsurePropertyLoaded(kTags);
  // Rows read from the server carry the tag element and can build the object from it. A row made
  // by AddTag has only a name, so the tag is created by name instead.
  if (record.tag.GetChildCount() != 0) return CHVTag::CreateForDispatch(*this, record.tag);
  return CHVTag::CreateForDispatch(*this, record.name.m_str);
}

// ---- CHVTagData ----

CHVTagData::CHVTagData() { TraceA("CHVTagData::CHVTagData"); }
CHVTagData::~CHVTagData() { TraceA("CHVTagData::~CHVTagData"); }

CComPtr<IDispatch> CHVTagData::GetSelfDispatch() {
  CComPtr<IDispatch> dispatch;
  ThrowIfFailed(static_cast<IHVTagData*>(this)->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
  return dispatch;
}

CComPtr<IDispatch> CHVTagData::CreateForDispatch(IHVHasEntryLock& entry, bool newEntry) {
  TraceA("CHVTagData::CreateForDispatch");
  CComObject<CHVTagData>* object = nullptr;
  ThrowIfFailed(CComObject<CHVTagData>::CreateInstance(&object));
  // CreateInstance returns an object with a reference count of zero. This pointer holds the first
  // reference, so each throw below also destroys the half-built object.
  CComPtr<IDispatch> dispatch;
  ThrowIfFailed(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
  object->InheritConnection(entry);
  CComPtr<IHVLock> lock;
  HRESULT hr = entry.get_HVSOLock(&lock);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  // The lock has to be in place before Read, because AssignmentUrl takes the entry path from it
  // and throws kHrNotIdentified without one.
  object->put_HVSOLock(lock);
  // A new entry has no assignments to fetch, so it starts with an empty row list marked as loaded.
  if (newEntry) {
    object->SetRows(std::make_shared<Rows>());
    object->MarkPropertyLoaded(kTags);
    return dispatch;
  }
  hr = object->Read(kTags);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

// Addresses one assignment by its decimal tag id, or the whole set when the caller passes "all" as
// GetPropertiesFromServer does.
HttpUrlHvso CHVTagData::AssignmentUrl(const std::wstring& tagId) {
  if (lockObject() == nullptr) throw kHrNotIdentified;
  CComBSTR path;
  HRESULT hr = lockObject()->get_Path(&path);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  HttpUrlEntryPath url(path.m_str);
  url.AddQueryParam(L"tagid", tagId);
  return url;
}

PropVal::List CHVTagData::IfHeaders() {
  PropVal::List headers;
  if (lockObject() == nullptr) return headers;
  CComBSTR token;
  HRESULT hr = lockObject()->get_Token(&token);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  // A token abc becomes the header value (abc). Without a lock or with an empty token the list
  // stays empty and the request goes out unconditionally.
  if (token.Length() != 0) {
    std::wstring value = L"(" + std::wstring(token.m_str, token.Length()) + L")";
    headers.emplace_back(kHeaderIf, CComBSTR(value.c_str()));
  }
  return headers;
}

void CHVTagData::GetPropertiesFromServer(PropVal::List&, RequestContext& context) {
  TraceA("CHVTagData::GetPropertiesFromServer");
  PropVal::List headers;
  GetSession(false)->SendRequest(L"GET", AssignmentUrl(L"all"), headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
}

bool CHVTagData::ReadProperty(const PropVal& record) {
  if (record.id != kTags) return true;
  std::vector<TagRecord> rows;
  std::map<LONG, CComBSTR> notes;
  if (record.children) {
    for (const PropVal& assignment : *record.children) {
      if (assignment.id != kTagApp) continue;
      size_t at = 0;
      // The variable at is reused for the comment lookup below; tag is already bound to its
      // element by then, so it does not move.
      if (!assignment.FindChild(kTag, &at)) throw kHrBadResponse;
      const PropVal& tag = (*assignment.children)[at];
      const PropVal* name = FindInElement(tag, kName);
      const PropVal* id = FindInElement(tag, kId);
      if (name == nullptr || name->value.vt != VT_BSTR || id == nullptr) throw kHrBadResponse;
      CComVariant idValue;
      // The id may arrive as text: "12" converts to 12, while text that is no number rejects the
      // whole reply.
      if (FAILED(VariantChangeType(&idValue, &id->value, 0, VT_I4))) throw kHrBadResponse;
      if (!assignment.FindChild(kComment, &at)) throw kHrBadResponse;
      TagRecord row;
      row.name = CopyText(name->value);
      row.tag = tag;
      rows.push_back(std::move(row));
      notes[idValue.lVal] = CopyText((*assignment.children)[at].value);
    }
  }
  // Both local containers are complete before a member changes, so a malformed assignment throws
  // with the old rows and notes still in place.
  SetRows(std::make_shared<Rows>(std::move(rows)));
  for (auto& [id, note] : notes) notes_[id] = std::move(note);
  return true;
}

// The id must already be in notes_, since operator[] would otherwise insert an empty note and send
// it. SendPropertiesToServer checks this before each call.
void CHVTagData::SendNote(LONG id, PropVal::List& headers) {
  PropVal comment(kComment, kKindText);
  comment.SetBstr(notes_[id]);
  auto body = std::make_shared<PropVal>(kTagApp, kKindElement);
  body->AddChild(comment);
  RequestContext context;
  context.tree = body;
  GetSession(false)->SendRequest(L"PUT", AssignmentUrl(std::to_wstring(id)), headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
}

void CHVTagData::SendPropertiesToServer(const ListPtr&, const ListPtr&, PropVal::List&, std::shared_ptr<PropVal>&) {
  TraceA("CHVTagData::SendPropertiesToServer");
  if (!IsModified() && !notesChanged_) return;
  // Each set gives up an id once its request has gone through, so that a
  // later Update sends only what changed since.
  while (true) {
    auto next = std::find_if(added_.begin(), added_.end(), [&](LONG id) { return notes_.count(id) != 0; });
    if (next == added_.end()) break;
    PropVal::List headers = IfHeaders();
    SendNote(*next, headers);
    added_.erase(next);
  }
  if (notesChanged_) {
    while (true) {
      // Ids without a cached note are skipped. After put_Notes and then RemoveTag on tag 7,
      // notesEdited_ still holds 7 but notes_ does not, so no PUT is sent for 7, only the DELETE
      // below.
      auto next = std::find_if(notesEdited_.begin(), notesEdited_.end(), [&](LONG id) { return notes_.count(id) != 0; });
      if (next == notesEdited_.end()) break;
      PropVal::List headers = IfHeaders();
      SendNote(*next, headers);
      notesEdited_.erase(next);
    }
  }
  while (!removed_.empty()) {
    LONG id = *removed_.begin();
    PropVal::List headers = IfHeaders();
    RequestContext context;
    GetSession(false)->SendRequest(L"DELETE", AssignmentUrl(std::to_wstring(id)), headers, context, 0);
    if (context.tree) CheckMultiStatusReply(*context.tree);
    removed_.erase(removed_.begin());
  }
  // Reached only when each request went through. What is left in the sets are the ids skipped for
  // want of a note.
  added_.clear();
  notesEdited_.clear();
  SetModified(false);
  notesChanged_ = false;
}

HRESULT CHVTagData::get__NewEnum(IUnknown** pVal) {
  TraceA("CHVTagData::get__NewEnum");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return TagDataMember("get__NewEnum", [&]() -> HRESULT {
    EnsurePropertyLoaded(kTags);
    return NewEnumOverRows(pVal);
  });
}

HRESULT CHVTagData::get_Count(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = 0;
  return TagDataMember("get_Count", [&]() -> HRESULT {
    EnsurePropertyLoaded(kTags);
    return getCount(pVal);
  });
}

HRESULT CHVTagData::get_Item(LONG Index, IDispatch** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return TagDataMember("get_Item", [&]() -> HRESULT {
    EnsurePropertyLoaded(kTags);
    return getItem(Index, pVal);
  });
}

HRESULT CHVTagData::AddTag(IDispatch* Tag, BSTR Notes) {
  return TagDataMember("AddTag", [&]() -> HRESULT {
    TagIdentity tag = ReadTagIdentity(Tag, true);
    EnsurePropertyLoaded(kTags);
    TagRecord record;
    record.name = tag.name;
    // The row is added before the id sets change, so a throw here leaves them as they were.
    addChild(std::move(record));
    added_.insert(tag.id);
    // An id is in at most one of added_ and removed_, so the last call wins: RemoveTag and then
    // AddTag on tag 7 ends in a PUT, the reverse order in a DELETE.
    removed_.erase(tag.id);
    notes_[tag.id] = Notes;
    return S_OK;
  });
}

HRESULT CHVTagData::RemoveTag(IDispatch* Tag) {
  return TagDataMember("RemoveTag", [&]() -> HRESULT {
    TagIdentity tag = ReadTagIdentity(Tag, true);
    EnsurePropertyLoaded(kTags);
    if (RowCount() != 0) {
      TagRecord record;
      // The name alone is enough to find the row, as SameChildRow compares nothing else.
      record.name = tag.name;
      deleteChildRow(record);
    }
    removed_.insert(tag.id);
    added_.erase(tag.id);
    notes_.erase(tag.id);
    return S_OK;
  });
}

HRESULT CHVTagData::get_Notes(IDispatch* Tag, BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return TagDataMember("get_Notes", [&]() -> HRESULT {
    TagIdentity tag = ReadTagIdentity(Tag, false);
    // Answers from the cache without a request. A tag with no cached note gives S_OK and a null
    // BSTR, which COM callers read as an empty string.
    auto it = notes_.find(tag.id);
    if (it != notes_.end() && it->second.m_str != nullptr) {
      *pVal = SysAllocStringLen(it->second.m_str, it->second.Length());
      if (*pVal == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
    }
    return S_OK;
  });
}

HRESULT CHVTagData::put_Notes(IDispatch* Tag, BSTR newVal) {
  return TagDataMember("put_Notes", [&]() -> HRESULT {
    TagIdentity tag = ReadTagIdentity(Tag, false);
    notes_[tag.id] = newVal;
    notesChanged_ = true;
    // Recording the id limits the update to the notes that were edited instead of resending the
    // whole map.
    notesEdited_.insert(tag.id);
    return S_OK;
  });
}

OBJECT_ENTRY_AUTO(CLSID_HVTagData, CHVTagData)

}  // namespace repoclient
