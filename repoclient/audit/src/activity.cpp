/*
 * Turns rows of the repository's activity log into COM objects, one class for each kind in
 * ForKind, and serves their values to callers. ActivityFromRow starts from a complete row:
 * ReadFromRow takes the common values and the class's ReadKind fills fields_. ActivityFromFields
 * starts from values that came without a row; SetFields then leaves fullRow_ false, and a getter
 * marked for reload has EnsureFullRow request the row before it answers. The macro-made getters
 * share Text, Long, EntryObject and ParentPath, which run their work inside Member. Entry and
 * template field objects are looked up in the database on each call.
 */
#include "audit/activity.h"

#include "wire/error_codes.h"
#include "wire/multistatus.h"
#include "wire/path_names.h"
#include "protocol/session_process.h"

namespace repoclient {

namespace {

constexpr ULONG kActivities = 100769, kAsn = 100771, kSid = 100714, kEnsChange = 100773, kOldEns = 100798,
                kNewEns = 100799, kDoc = 100778, kFolder = 100777, kShortcut = 100779, kProp = 100503,
                kDbOption = 210109, kPath = 100795, kUuid = 100415, kTocId = 100441, kParentUuid = 100774,
                kParentId = 100803, kEType = 100775, kTargetUuid = 210322, kTargetId = 210323, kSrcPath = 100781,
                kDestPath = 100783, kSrcUuid = 100780, kSrcId = 100804, kDestUuid = 100782, kDestId = 100805,
                kDestParentUuid = 100793, kDestParentId = 100807, kEvents = 210156, kName = 10001, kId = 10009;

// The element `id` of a row: a child, else an attribute; null when absent.
const PropVal* Find(const PropVal& row, ULONG id) {
  // A child wins over an attribute of the same id. The result points into the row's own lists, so
  // it is valid while the row lives and its lists stay unchanged.
  size_t at = 0;
  if (row.FindChild(id, &at)) return &(*row.children)[at];
  if (row.FindProperty(id, &at)) return &(*row.properties)[at];
  return nullptr;
}

// The element `id` a row must carry: 0x8004030D when absent, the value's
// own code when it is an error.
const PropVal& Required(const PropVal& row, ULONG id) {
  const PropVal* found = Find(row, id);
  if (found == nullptr) throw kHrBadResponse;
  // The server may send an error in place of a value. A negative code is thrown as it stands; a
  // positive one becomes a failure that keeps its low 16 bits, so 5 is thrown as 0x80040005.
  // Without this a positive code would pass for success.
  if (found->value.vt == VT_ERROR && found->value.scode != 0) {
    const HRESULT code = found->value.scode;
    throw code < 0 ? code : static_cast<HRESULT>(0x80040000u | (static_cast<ULONG>(code) & 0xFFFFu));
  }
  return *found;
}

std::wstring RequiredText(const PropVal& row, ULONG id) {
  const PropVal& v = Required(row, id);
  // A null BSTR is a valid empty string, hence the test before the pointer is used. The length
  // comes from SysStringLen, so text with embedded zeros is kept whole.
  if (v.value.vt == VT_BSTR) return std::wstring(v.value.bstrVal ? v.value.bstrVal : L"", SysStringLen(v.value.bstrVal));
  CComVariant text;
  if (FAILED(VariantChangeType(&text, &v.value, 0, VT_BSTR))) throw kHrBadResponse;
  return std::wstring(text.bstrVal ? text.bstrVal : L"", SysStringLen(text.bstrVal));
}

LONGLONG RequiredInteger(const PropVal& row, ULONG id) {
  const PropVal& v = Required(row, id);
  // The conversion also accepts a number sent as text, "42" giving 42. A value that cannot be
  // converted counts as a malformed reply.
  CComVariant number;
  if (FAILED(VariantChangeType(&number, &v.value, 0, VT_I8))) throw kHrBadResponse;
  return number.llVal;
}

LONG RequiredLong(const PropVal& row, ULONG id) { return static_cast<LONG>(RequiredInteger(row, id)); }

// The caller owns the string and frees it. Empty text yields an allocated empty BSTR, so a null
// result means that memory ran out.
HRESULT CopyText(const std::wstring& text, BSTR* out) {
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Create and delete rows share their entry's part.
void ReadEntryChange(const PropVal& row, ActivityFields& f) {
  // Every value here is mandatory. A missing one throws with `f` partly filled, which is harmless
  // to the object because ReadFromRow puts the former fields back.
  const PropVal& part = Required(row, kEnsChange);
  f.path = RequiredText(part, kPath);
  f.guid = RequiredText(part, kUuid);
  f.id = RequiredLong(part, kTocId);
  f.parentGuid = RequiredText(part, kParentUuid);
  f.parentId = RequiredLong(part, kParentId);
  f.entryType = RequiredLong(part, kEType);
}

// Release and restore rows: the first of doc, folder, shortcut decides
// the entry type and carries the values.
const PropVal& ReadReleasedEntry(const PropVal& row, ActivityFields& f) {
  const std::pair<ULONG, LONG> kinds[] = {{kDoc, ENTRY_TYPE_DOCUMENT}, {kFolder, ENTRY_TYPE_FOLDER},
                                          {kShortcut, ENTRY_TYPE_SHORTCUT}};
  // The order of the table decides when a row carries more than one of these parts: a document
  // goes before a folder, a folder before a shortcut. Once a part is found its values are
  // mandatory, and a later kind is not tried if one is missing.
  for (auto [element, type] : kinds) {
    const PropVal* part = Find(row, element);
    if (part == nullptr) continue;
    f.entryType = type;
    f.path = RequiredText(*part, kPath);
    f.guid = RequiredText(*part, kUuid);
    f.id = RequiredLong(*part, kTocId);
    return *part;
  }
  // A row with none of the three parts has no entry to describe and is refused.
  throw kHrBadResponse;
}

}  // namespace

IHVActivityImpl::IHVActivityImpl() { TraceA("IHVActivityImpl::IHVActivityImpl"); }
IHVActivityImpl::~IHVActivityImpl() { TraceA("IHVActivityImpl::~IHVActivityImpl"); }

void IHVActivityImpl::Bind(IHVObjectImpl& creator) { Bind(creator.GetDatabase(), creator.GetSession(true)); }

void IHVActivityImpl::Bind(IHVDatabase* database, IHVSession* session) {
  database_ = database;
  session_ = session;
}

// Takes values that were delivered without their log row. It repeats the derivation that
// CHVDeleteEntryActivity::ReadKind makes, so the two must change together: a deleted document with
// id 42 gets targetId 42, while a shortcut keeps the target that `fields` brought.
void IHVActivityImpl::SetFields(LONGLONG asn, const std::wstring& sid, const ActivityFields& fields) {
  sequenceNumber_ = asn;
  sid_ = sid;
  fields_ = fields;
  // Derived values, as a row's reading makes them.
  if (GetActivityType() == ACTIVITY_TYPE_DELETE_ENTRY && fields_.entryType != ENTRY_TYPE_SHORTCUT) {
    fields_.targetGuid = fields_.guid;
    fields_.targetId = fields_.id;
  }
  // Marks the parent values as possibly absent, so the first getter with reload set requests the
  // row.
  fullRow_ = false;
}

// The common frame of the getters. The null test comes before the guard, so a body may write
// through `out` at once, and bodies report failure by throwing an HRESULT inside GuardComMethod.
template <class T, class Body>
HRESULT IHVActivityImpl::Member(const char* member, T* out, Body&& body) {
  TraceA("%s::%s", ClassName(), member);
  if (out == nullptr) return E_POINTER;
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT { return body(); });
}

void IHVActivityImpl::ReadFromRow(const PropVal& row) {
  sequenceNumber_ = RequiredInteger(row, kAsn);
  sid_ = RequiredText(row, kSid);
  ActivityFields fields;
  // ReadKind starts from empty fields, so an optional value that the row lacks does not keep its
  // old content. The former fields wait in the local and return if any exception leaves ReadKind.
  std::swap(fields, fields_);
  try {
    ReadKind(row);
  } catch (...) {
    std::swap(fields, fields_);
    throw;
  }
  fullRow_ = true;
}

void IHVActivityImpl::EnsureFullRow() {
  // At most one successful reading takes place per object: ReadFromRow sets fullRow_, and later
  // calls return here without a request.
  if (fullRow_) return;
  if (!session_) throw kHrNoConnectionSet;
  HttpUrlHvso url(L"/+HV/actlog");
  // The sequence number is the key of the activity, so it must be set, by SetFields or by an
  // earlier row, before this runs.
  url.AddQueryParam(L"asn", std::to_wstring(sequenceNumber_));
  url.AddQueryParam(L"order", L"asc");
  PropVal::List headers;
  RequestContext context;
  session_->SendRequest(IsXmlOnly() ? L"GET" : L"XREPORT", url, headers, context, 0);
  // The multistatus check comes first so that an error reported by the server can surface with its
  // own code. After it, a reply that is missing or has another root is simply a bad response.
  if (context.tree) CheckMultiStatusReply(*context.tree);
  if (!context.tree || context.tree->id != kActivities) throw kHrBadResponse;
  // A reply with no row, or with several, is no failure: the fields stay as they were and fullRow_
  // stays false, so the next getter with reload set asks again.
  if (context.tree->GetChildCount() == 1) ReadFromRow((*context.tree->children)[0]);
}

HRESULT IHVActivityImpl::get_SequenceNumber(LONGLONG* pVal) {
  TraceA("IHVActivityImpl::get_SequenceNumber");
  if (pVal == nullptr) return E_POINTER;
  *pVal = sequenceNumber_;
  return S_OK;
}

HRESULT IHVActivityImpl::get_Type(Activity_Type* pVal) {
  TraceA("IHVActivityImpl::get_Type");
  if (pVal == nullptr) return E_POINTER;
  *pVal = GetActivityType();
  return S_OK;
}

HRESULT IHVActivityImpl::get_SID(BSTR* pVal) {
  TraceA("IHVActivityImpl::get_SID");
  if (pVal == nullptr) return E_POINTER;
  return CopyText(sid_, pVal);
}

HRESULT IHVActivityImpl::get_UserName(BSTR* pVal) {
  TraceA("IHVActivityImpl::get_UserName");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    // The name is resolved on first use and kept, which saves a database call for each later read.
    // An empty name is not remembered as an answer, so it is asked for again.
    if (userName_.empty()) {
      if (!database_) throw kHrNoConnectionSet;
      CComBSTR sid(static_cast<int>(sid_.size()), sid_.data()), name;
      HRESULT hr = database_->GetTrusteeNameFromSID(sid, &name);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      userName_.assign(name ? name.m_str : L"", name.Length());
    }
    return CopyText(userName_, pVal);
  });
}

// `field` must stay a reference to a member of fields_. EnsureFullRow may replace the content of
// fields_ after the call began, and the reference then shows the new value; a copy would return
// the one from before the reload.
HRESULT IHVActivityImpl::Text(const char* member, const std::wstring& field, BSTR* out, bool reload) {
  return Member(member, out, [&]() -> HRESULT {
    *out = nullptr;
    if (reload) EnsureFullRow();
    return CopyText(field, out);
  });
}

// As in Text, `field` is read after the possible reload, so it has to be a reference. The result
// is set to 0 first, which is what the caller sees when the reload fails.
HRESULT IHVActivityImpl::Long(const char* member, const LONG& field, LONG* out, bool reload) {
  return Member(member, out, [&]() -> HRESULT {
    *out = 0;
    if (reload) EnsureFullRow();
    *out = field;
    return S_OK;
  });
}

// The id is resolved at the time of the call, against the database as it is then, not as it was
// when the activity was logged. An entry that cannot be found therefore fails with the database's
// own code.
HRESULT IHVActivityImpl::EntryObject(const char* member, const LONG& id, IDispatch** out, bool reload) {
  return Member(member, out, [&]() -> HRESULT {
    *out = nullptr;
    if (reload) EnsureFullRow();
    if (!database_) throw kHrNoConnectionSet;
    return database_->GetEntryByID(id, out);
  });
}

HRESULT IHVActivityImpl::ParentPath(const char* member, const std::wstring& path, BSTR* out) {
  return Member(member, out, [&]() -> HRESULT {
    *out = nullptr;
    // The path up to and including its last backslash.
    const size_t last = path.rfind(L'\\');
    // For "\Sales\Reports\Q1" the last backslash is at position 14, and the result is
    // "\Sales\Reports\". A path without a backslash gives an empty string. No reload is needed, as
    // the path alone decides.
    return CopyText(last == std::wstring::npos ? std::wstring() : path.substr(0, last + 1), out);
  });
}

// ---- the classes ----

#define HV_TEXT(member, field, reload) \
  HRESULT get_##member(BSTR* pVal) override { return Text("get_" #member, fields_.field, pVal, reload); }
// `reload` is false for values that the object is expected to hold from the start, and true for
// those that may need the whole row. Setting it wrongly to false returns 0 or empty text for an
// object made from fields.
#define HV_LONG(member, field, reload) \
  HRESULT get_##member(LONG* pVal) override { return Long("get_" #member, fields_.field, pVal, reload); }
// Long writes to a local because the caller's pointer is of the enumeration type. Long therefore
// never sees that pointer, and the null test must be made here. On failure the caller gets 0 along
// with the error.
#define HV_TYPE(member)                                                                 \
  HRESULT get_##member(Entry_Type* pVal) override {                                     \
    LONG type = 0;                                                                      \
    if (pVal == nullptr) return E_POINTER;                                              \
    HRESULT hr = Long("get_" #member, fields_.entryType, &type);                        \
    *pVal = static_cast<Entry_Type>(type);                                              \
    return hr;                                                                          \
  }
// The field given here is an id, which EntryObject turns into the entry itself.
#define HV_ENTRY(member, field, reload) \
  HRESULT get_##member(IDispatch** pVal) override { return EntryObject("get_" #member, fields_.field, pVal, reload); }
#define HV_PARENT_PATH(member, field) \
  HRESULT get_##member(BSTR* pVal) override { return ParentPath("get_" #member, fields_.field, pVal); }

// The parent's path is cut from the entry's own path, but its GUID and id are separate values of
// the row, which is why these and the parent object are marked for reload.
class CHVCreateEntryActivity : public CHVActivity<CHVCreateEntryActivity, IHVCreateEntryActivity,
                                                  &IID_IHVCreateEntryActivity, ACTIVITY_TYPE_CREATE_ENTRY> {
 public:
  static constexpr const char* kClass = "CHVCreateEntryActivity";
  HV_TEXT(EntryPath, path, false)
  HV_TEXT(EntryGUID, guid, false)
  HV_LONG(EntryID, id, false)
  HV_TYPE(EntryType)
  HV_ENTRY(Entry, id, false)
  HV_PARENT_PATH(ParentPath, path)
  HV_TEXT(ParentGUID, parentGuid, true)
  HV_LONG(ParentID, parentId, true)
  HV_ENTRY(Parent, parentId, true)

 protected:
  void ReadKind(const PropVal& row) override { ReadEntryChange(row, fields_); }
};

// Has no getter for the entry as an object, since the entry is gone from its place; it offers the
// target instead. For a shortcut that is what it pointed to, for other types the deleted entry
// itself.
class CHVDeleteEntryActivity : public CHVActivity<CHVDeleteEntryActivity, IHVDeleteEntryActivity,
                                                  &IID_IHVDeleteEntryActivity, ACTIVITY_TYPE_DELETE_ENTRY> {
 public:
  static constexpr const char* kClass = "CHVDeleteEntryActivity";
  HV_TEXT(EntryPath, path, false)
  HV_TEXT(EntryGUID, guid, false)
  HV_LONG(EntryID, id, false)
  HV_TYPE(EntryType)
  HV_PARENT_PATH(ParentPath, path)
  HV_TEXT(ParentGUID, parentGuid, true)
  HV_LONG(ParentID, parentId, true)
  HV_ENTRY(Parent, parentId, true)
  HV_TEXT(TargetGUID, targetGuid, false)
  HV_LONG(TargetID, targetId, false)
  HV_ENTRY(Target, targetId, false)

 protected:
  void ReadKind(const PropVal& row) override {
    ReadEntryChange(row, fields_);
    // The same rule as in SetFields: a deleted folder with id 7 reports target 7.
    if (fields_.entryType != ENTRY_TYPE_SHORTCUT) {
      fields_.targetGuid = fields_.guid;
      fields_.targetId = fields_.id;
      return;
    }
    // A shortcut's target; a row that cannot name it does not fail.
    const PropVal& part = Required(row, kEnsChange);
    // The GUID waits in a local until the id has been read too, so the target is either named by
    // both or by neither. If the GUID is there but the id is missing, targetGuid stays empty, as
    // ReadFromRow began with empty fields, and targetId is 0.
    try {
      std::wstring guid = RequiredText(part, kTargetUuid);
      fields_.targetId = RequiredLong(part, kTargetId);
      fields_.targetGuid = std::move(guid);
    } catch (HRESULT) {
      fields_.targetId = 0;
    }
  }
};

// The source uses path, guid and id, the copy uses path2, guid2 and id2. Of the parents, the
// destination's has a GUID and an id; for the source just the parent path is offered, cut from the
// source path.
class CHVCopyEntryActivity : public CHVActivity<CHVCopyEntryActivity, IHVCopyEntryActivity,
                                                &IID_IHVCopyEntryActivity, ACTIVITY_TYPE_COPY_ENTRY> {
 public:
  static constexpr const char* kClass = "CHVCopyEntryActivity";
  HV_TEXT(SourceEntryPath, path, false)
  HV_TEXT(SourceEntryGUID, guid, false)
  HV_LONG(SourceEntryID, id, false)
  HV_ENTRY(SourceEntry, id, false)
  HV_TEXT(DestEntryPath, path2, false)
  HV_TEXT(DestEntryGUID, guid2, false)
  HV_LONG(DestEntryID, id2, false)
  HV_ENTRY(DestEntry, id2, false)
  HV_TYPE(EntryType)
  HV_PARENT_PATH(SourceParentPath, path)
  HV_PARENT_PATH(DestParentPath, path2)
  HV_TEXT(DestParentGUID, parentGuid2, true)
  HV_LONG(DestParentID, parentId2, true)
  HV_ENTRY(DestParent, parentId2, true)

 protected:
  void ReadKind(const PropVal& row) override {
    const PropVal& part = Required(row, kEnsChange);
    fields_.path = RequiredText(part, kSrcPath);
    fields_.path2 = RequiredText(part, kDestPath);
    fields_.guid = RequiredText(part, kSrcUuid);
    fields_.id = RequiredLong(part, kSrcId);
    fields_.guid2 = RequiredText(part, kDestUuid);
    fields_.id2 = RequiredLong(part, kDestId);
    fields_.parentGuid2 = RequiredText(part, kDestParentUuid);
    fields_.parentId2 = RequiredLong(part, kDestParentId);
    fields_.entryType = RequiredLong(part, kEType);
  }
};

// A move keeps the entry's identity, so there is one GUID and one id but two paths and two
// parents.
class CHVMoveEntryActivity : public CHVActivity<CHVMoveEntryActivity, IHVMoveEntryActivity,
                                                &IID_IHVMoveEntryActivity, ACTIVITY_TYPE_MOVE_ENTRY> {
 public:
  static constexpr const char* kClass = "CHVMoveEntryActivity";
  HV_TEXT(SourceEntryPath, path, false)
  HV_TEXT(DestEntryPath, path2, false)
  HV_TEXT(EntryGUID, guid, false)
  HV_LONG(EntryID, id, false)
  HV_TYPE(EntryType)
  HV_ENTRY(Entry, id, false)
  HV_TEXT(SourceParentGUID, parentGuid, true)
  HV_LONG(SourceParentID, parentId, true)
  HV_ENTRY(SourceParent, parentId, true)
  HV_TEXT(DestParentGUID, parentGuid2, true)
  HV_LONG(DestParentID, parentId2, true)
  HV_ENTRY(DestParent, parentId2, true)

 protected:
  void ReadKind(const PropVal& row) override {
    // Both states are mandatory. Type, GUID and id are taken from the old state, and the new one
    // adds just the path and the parent: from "\A\x" to "\B\x", path is the first and path2 the
    // second.
    const PropVal& before = Required(row, kOldEns);
    const PropVal& after = Required(row, kNewEns);
    fields_.path = RequiredText(before, kPath);
    fields_.parentGuid = RequiredText(before, kParentUuid);
    fields_.parentId = RequiredLong(before, kParentId);
    fields_.entryType = RequiredLong(before, kEType);
    fields_.guid = RequiredText(before, kUuid);
    fields_.id = RequiredLong(before, kTocId);
    fields_.path2 = RequiredText(after, kPath);
    fields_.parentGuid2 = RequiredText(after, kParentUuid);
    fields_.parentId2 = RequiredLong(after, kParentId);
  }
};

// Besides the entry, it carries a mask of activity kinds, in which kind n has bit n - 1.
class CHVReleaseEntryActivity : public CHVActivity<CHVReleaseEntryActivity, IHVReleaseEntryActivity,
                                                   &IID_IHVReleaseEntryActivity, ACTIVITY_TYPE_RELEASE_ENTRY> {
 public:
  static constexpr const char* kClass = "CHVReleaseEntryActivity";
  HV_TEXT(EntryPath, path, false)
  HV_TYPE(EntryType)
  HV_TEXT(EntryGUID, guid, false)
  HV_LONG(EntryID, id, false)
  HV_ENTRY(Entry, id, false)
  HRESULT get_Activities(ActivityMask* pVal) override {
    return Member("get_Activities", pVal, [&]() -> HRESULT {
      *pVal = fields_.activities;
      return S_OK;
    });
  }
  HRESULT get_HasActivity(Activity_Type Activity, VARIANT_BOOL* pVal) override {
    return Member("get_HasActivity", pVal, [&]() -> HRESULT {
      *pVal = VARIANT_FALSE;
      const LONG kind = static_cast<LONG>(Activity);
      // The check also keeps the shift valid, since kind 0 would shift by -1. With a mask of 0x5,
      // bits 0 and 2 are set, so kinds 1 and 3 answer true and kind 2 false.
      if (kind < 1 || kind > 24) throw static_cast<HRESULT>(E_INVALIDARG);
      *pVal = (fields_.activities >> (kind - 1)) & 1u ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    });
  }

 protected:
  void ReadKind(const PropVal& row) override {
    // The mask is an element of the document, folder or shortcut part, not of the row, which is
    // why ReadReleasedEntry returns the part it chose.
    const PropVal& part = ReadReleasedEntry(row, fields_);
    fields_.activities = static_cast<ULONG>(RequiredInteger(part, kEvents));
  }
};

class CHVRestoreEntryActivity : public CHVActivity<CHVRestoreEntryActivity, IHVRestoreEntryActivity,
                                                   &IID_IHVRestoreEntryActivity, ACTIVITY_TYPE_RESTORE_ENTRY> {
 public:
  static constexpr const char* kClass = "CHVRestoreEntryActivity";
  HV_TEXT(EntryPath, path, false)
  HV_TYPE(EntryType)
  HV_TEXT(EntryGUID, guid, false)
  HV_LONG(EntryID, id, false)
  HV_ENTRY(Entry, id, false)

 protected:
  // The returned part is not needed, as a restored entry has no further values.
  void ReadKind(const PropVal& row) override { ReadReleasedEntry(row, fields_); }
};

class CHVDeleteTemplateFieldActivity
    : public CHVActivity<CHVDeleteTemplateFieldActivity, IHVDeleteTemplateFieldActivity,
                         &IID_IHVDeleteTemplateFieldActivity, ACTIVITY_TYPE_DELETE_TEMPLATE_FIELD> {
 public:
  static constexpr const char* kClass = "CHVDeleteTemplateFieldActivity";
  HV_TEXT(Name, name, false)
  HV_LONG(ID, id, false)

 protected:
  void ReadKind(const PropVal& row) override {
    const PropVal& part = Required(row, kProp);
    fields_.name = RequiredText(part, kName);
    fields_.id = RequiredLong(part, kId);
  }
};

// Differs from the deletion of a field in that the field can also be fetched as an object, by its
// id and at the time of the call.
class CHVModifyTemplateFieldActivity
    : public CHVActivity<CHVModifyTemplateFieldActivity, IHVModifyTemplateFieldActivity,
                         &IID_IHVModifyTemplateFieldActivity, ACTIVITY_TYPE_MODIFY_TEMPLATE_FIELD> {
 public:
  static constexpr const char* kClass = "CHVModifyTemplateFieldActivity";
  HV_TEXT(Name, name, false)
  HV_LONG(ID, id, false)
  HRESULT get_TemplateField(IDispatch** pVal) override {
    return Member("get_TemplateField", pVal, [&]() -> HRESULT {
      *pVal = nullptr;
      if (!database_) throw kHrNoConnectionSet;
      return database_->GetTemplateFieldByID(fields_.id, pVal);
    });
  }

 protected:
  void ReadKind(const PropVal& row) override {
    const PropVal& part = Required(row, kProp);
    fields_.name = RequiredText(part, kName);
    fields_.id = RequiredLong(part, kId);
  }
};

// An option is known by its name alone; it has no id and no object to fetch.
class CHVModifyDatabaseOptionActivity
    : public CHVActivity<CHVModifyDatabaseOptionActivity, IHVModifyDatabaseOptionActivity,
                         &IID_IHVModifyDatabaseOptionActivity, ACTIVITY_TYPE_MODIFY_DATABASE_OPTION> {
 public:
  static constexpr const char* kClass = "CHVModifyDatabaseOptionActivity";
  HV_TEXT(Name, name, false)

 protected:
  void ReadKind(const PropVal& row) override { fields_.name = RequiredText(Required(row, kDbOption), kName); }
};

#undef HV_TEXT
#undef HV_LONG
#undef HV_TYPE
#undef HV_ENTRY
#undef HV_PARENT_PATH

// Must accept the same kinds as the switch in ForKind. The activity stream skips rows refused
// here, and a kind accepted here without a case there would reach the caller as a null object with
// S_OK.
bool HasActivityClass(LONG kind) { return (kind >= 1 && kind <= 4) || (kind >= 20 && kind <= 24); }

namespace {

// `make` for the class of `kind`; null for a kind without a class.
template <class Make>
CComPtr<IDispatch> ForKind(LONG kind, Make&& make) {
  // `make` is a lambda with a template parameter that no argument could supply, so the class is
  // named explicitly in each call. A new activity class needs a case here and its kind in
  // HasActivityClass.
  switch (kind) {
    case ACTIVITY_TYPE_CREATE_ENTRY: return make.template operator()<CHVCreateEntryActivity>();
    case ACTIVITY_TYPE_DELETE_ENTRY: return make.template operator()<CHVDeleteEntryActivity>();
    case ACTIVITY_TYPE_COPY_ENTRY: return make.template operator()<CHVCopyEntryActivity>();
    case ACTIVITY_TYPE_MOVE_ENTRY: return make.template operator()<CHVMoveEntryActivity>();
    case ACTIVITY_TYPE_DELETE_TEMPLATE_FIELD: return make.template operator()<CHVDeleteTemplateFieldActivity>();
    case ACTIVITY_TYPE_MODIFY_TEMPLATE_FIELD: return make.template operator()<CHVModifyTemplateFieldActivity>();
    case ACTIVITY_TYPE_MODIFY_DATABASE_OPTION: return make.template operator()<CHVModifyDatabaseOptionActivity>();
    case ACTIVITY_TYPE_RELEASE_ENTRY: return make.template operator()<CHVReleaseEntryActivity>();
    case ACTIVITY_TYPE_RESTORE_ENTRY: return make.template operator()<CHVRestoreEntryActivity>();
    default: return nullptr;
  }
}

}  // namespace

// The creator supplies the connection for later lookups. A kind without a class yields null, not
// an exception, so callers test the kind first or the result afterwards.
CComPtr<IDispatch> ActivityFromRow(IHVObjectImpl& creator, const PropVal& row, LONG kind) {
  return ForKind(kind, [&]<class C>() { return C::CreateFromRow(creator, row); });
}

CComPtr<IDispatch> ActivityFromFields(IHVDatabase* database, IHVSession* session, LONG kind, LONGLONG asn,
                                      const std::wstring& sid, const ActivityFields& fields) {
  return ForKind(kind, [&]<class C>() { return C::CreateFromFields(database, session, asn, sid, fields); });
}

}  // namespace repoclient
