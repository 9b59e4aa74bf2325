/*
 * Reads and changes the electronic file attached to a document or version on the repository
 * server, and reports its size and path. CHVElectFile loads itself as soon as it is created:
 * GetPropertiesFromServer sends the query and reduces the reply to one row, and ReadProperty
 * stores the row's values in the fields behind the getters. Edits travel the other way through
 * SendPropertiesToServer, while Delete sends its request at once. CHVFileInfo follows the same
 * load path with its own query, or is filled directly by its caller. The size field is shared
 * state: get_ReadStream and get_IsEmpty judge by it, and Delete resets it.
 */
#include "content/elect_file.h"

#include "content/content_ids.h"
#include "content/elect_file_streams.h"
#include "entries/version_ids.h"
#include "wire/com_errors.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "protocol/session_process.h"
#include "wire/trace.h"

namespace repoclient::content {

namespace {

PropVal Element(ULONG id) { return PropVal(id, kKindElement); }

// The one row a property reply must carry: the root `rootId` with exactly
// one child, which replaces the context's tree.
void TakeSingleRow(RequestContext& context, ULONG rootId) {
  // A missing tree, another root, or zero or two rows all count as a bad reply, so callers can
  // rely on context.tree being set afterwards.
  if (!context.tree || context.tree->id != rootId || context.tree->GetChildCount() != 1) throw kHrBadResponse;
  // The child is copied into a new tree before the assignment lets go of the old one, which owns
  // that child.
  context.tree = std::make_shared<PropVal>((*context.tree->children)[0]);
}

// Copies by stored length, so null characters inside the text survive. A value of another type
// leaves the field null, not an empty string.
void CopyText(const PropVal& r, CComBSTR& field) {
  if (r.value.vt == VT_BSTR) {
    field.Empty();
    field.Attach(SysAllocStringLen(r.value.bstrVal, SysStringLen(r.value.bstrVal)));
  } else {
    field.Empty();
  }
}

}  // namespace

// ---- CHVElectFile ----

CHVElectFile::CHVElectFile() { TraceA("CHVElectFile::CHVElectFile"); }
CHVElectFile::~CHVElectFile() { TraceA("CHVElectFile::~CHVElectFile"); }

// Loads the properties before handing the object out, because get_IsEmpty and get_ReadStream look
// at size_ without asking the server. A failed load throws, so the caller gets no half-filled
// object.
CComPtr<IDispatch> CHVElectFile::CreateForDispatch(IHVObjectImpl& creator, IDispatch* owner) {
  TraceA("CHVElectFile::CreateForDispatch");
  CComPtr<IDispatch> dispatch;
  auto* object = MakeOwnedObject<CHVElectFile, IHVElectFile>(creator, owner, dispatch);
  HRESULT hr = object->Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

// A version can be addressed without a lock; a document needs one held.
bool CHVElectFile::IsIdentified() { return owner_.isVersion() || IsLockHeld(); }

void CHVElectFile::CheckWritable() {
  if (owner_.isVersion()) throw kHrActionNotPermitted;
}

ULONG CHVElectFile::GetElementId() { return kIdRow; }

// The namespace qualifier is needed: inside the class the plain name finds this member first and
// not the free function.
void CHVElectFile::AddLockTokenHeader(PropVal::List& headers) { content::AddLockTokenHeader(lockObject(), headers); }

void CHVElectFile::GetPropertiesFromServer(PropVal::List&, RequestContext& context) {
  TraceA("CHVElectFile::GetPropertiesFromServer");
  CComPtr<IHVSession> session = GetSession(false);
  // Two dialects lead to the same fields. A document outside XML-only mode is asked by XREPORT for
  // columns; a version, or any owner in XML-only mode, is asked by PROPFIND for properties.
  if (!IsXmlOnly() && owner_.document()) {
    auto body = std::make_shared<PropVal>(Element(kIdBrowse));
    PropVal& columns = body->AddChild(Element(kIdColumns));
    columns.AddChild(Element(kIdColumnMimeType));
    columns.AddChild(Element(kIdColumnElecSize));
    columns.AddChild(Element(kIdColumnExtension));
    PropVal depth(kIdDepth, kKindI4);
    depth.value.vt = VT_I4;
    depth.value.lVal = 0;
    body->AddChild(std::move(depth));
    // The context carries the request body in and the reply out, so after Send the same field
    // holds the server's answer.
    context.tree = body;
    session->Send(L"XREPORT", GetObjectUrl(), context);
    if (context.tree) CheckMultiStatusReply(*context.tree);
    TakeSingleRow(context, kIdEntryListing);
    return;
  }
  PropVal::List headers;
  // Depth 0 limits the answer to the entry itself, which fits the one-row rule of TakeSingleRow.
  headers.emplace_back(kHeaderDepth, CComBSTR(L"0"));
  auto body = std::make_shared<PropVal>(Element(kIdPropFind));
  PropVal& prop = body->AddChild(Element(kIdProp));
  prop.AddChild(Element(kIdContentType));
  prop.AddChild(Element(kIdContentLength));
  prop.AddChild(Element(kIdExtension));
  context.tree = body;
  session->SendRequest(L"PROPFIND", GetObjectUrl(), headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
  TakeSingleRow(context, kIdMultiStatusRoot);
}

bool CHVElectFile::ReadProperty(const PropVal& r) {
  switch (r.id) {
    case kIdColumnMimeType:
      // The column form arrives under its own id, while get_MimeType asks for kIdContentType.
      // Marking that id as loaded ties the two together before the shared copy below.
      MarkPropertyLoaded(kIdContentType);
      [[fallthrough]];
    case kIdContentType:
      CopyText(r, mimeType_);
      return true;
    case kIdColumnExtension:
      MarkPropertyLoaded(kIdExtension);
      [[fallthrough]];
    case kIdExtension:
      CopyText(r, extension_);
      return true;
    case kIdColumnElecSize:
    case kIdContentLength:
      size_ = Integer64Of(r);
      return true;
    case kIdHref:
    case kIdRow:
      return true;
    default:
      return false;
  }
}

void CHVElectFile::SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& given,
                                          std::shared_ptr<PropVal>&) {
  if ((!first || first->empty()) && (!second || second->empty())) return;
  // Works on a copy so that the lock token does not end up in the caller's list.
  PropVal::List headers(given);
  AddLockTokenHeader(headers);
  RequestContext context;
  // The file's type is written as "HV:edocmime".
  context.tree = PropertyUpdateBody(first, second, [](ULONG id) { return id == kIdContentType ? kIdEdocMime : id; });
  GetSession(false)->SendRequest(L"PROPPATCH", GetObjectUrl(), headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
}

HRESULT CHVElectFile::get_Document(IDispatch** pVal) {
  TraceA("CHVElectFile::get_Document");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVElectFile, [&]() -> HRESULT {
    if (owner_.empty()) throw kHrNotIdentified;
    return getParent(pVal, owner_.dispatch());
  });
}

HRESULT CHVElectFile::get_ReadStream(IDispatch** pVal) {
  TraceA("CHVElectFile::get_ReadStream");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVElectFile, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    if (size_ == 0) throw kHrNoElectronicFile;
    *pVal = CHVElectFileReadStream::CreateForDispatch(*this).Detach();
    return S_OK;
  });
}

HRESULT CHVElectFile::get_WriteStream(IDispatch** pVal) {
  TraceA("CHVElectFile::get_WriteStream");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVElectFile, [&]() -> HRESULT {
    // No size check here, since writing is how an empty entry gets its file. A missing lock is not
    // noticed until the stream's StreamOpen.
    CheckWritable();
    *pVal = CHVElectFileWriteStream::CreateForDispatch(*this).Detach();
    return S_OK;
  });
}

HRESULT CHVElectFile::get_IsEmpty(VARIANT_BOOL* pVal) {
  TraceA("CHVElectFile::get_IsEmpty");
  if (pVal == nullptr) return E_POINTER;
  *pVal = size_ == 0 ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CHVElectFile::get_Extension(BSTR* pVal) {
  TraceA("CHVElectFile::get_Extension");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GetBstrProperty(extension_.m_str, pVal, kIdExtension);
}

HRESULT CHVElectFile::put_Extension(BSTR newVal) {
  TraceA("CHVElectFile::put_Extension");
  return SetBstrProperty(&extension_.m_str, newVal, kIdExtension, false);
}

HRESULT CHVElectFile::get_MimeType(BSTR* pVal) {
  TraceA("CHVElectFile::get_MimeType");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GetBstrProperty(mimeType_.m_str, pVal, kIdContentType);
}

HRESULT CHVElectFile::put_MimeType(BSTR newVal) {
  TraceA("CHVElectFile::put_MimeType");
  return SetBstrProperty(&mimeType_.m_str, newVal, kIdContentType, false);
}

// Removal is a PUT with a flag header and no body: the context's tree stays unset.
HRESULT CHVElectFile::Delete() {
  TraceA("CHVElectFile::Delete");
  return GuardComMethod(IID_IHVElectFile, [&]() -> HRESULT {
    CheckWritable();
    PropVal::List headers;
    AddLockTokenHeader(headers);
    PropVal remove(kHeaderDeleteElec, kKindBool);
    remove.SetBool(VARIANT_TRUE);
    headers.push_back(std::move(remove));
    RequestContext context;
    GetSession(false)->SendRequest(L"PUT", GetObjectUrl(), headers, context, 0);
    // Reached only when the request did not throw, so a failed removal leaves the old size in
    // place.
    size_ = 0;
    return S_OK;
  });
}

HRESULT CHVElectFile::get_FileInfo(IDispatch** pVal) {
  TraceA("CHVElectFile::get_FileInfo");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVElectFile, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    *pVal = CHVFileInfo::CreateForDispatch(*this).Detach();
    return S_OK;
  });
}

// ---- CHVFileInfo ----

CHVFileInfo::CHVFileInfo() { TraceA("CHVFileInfo::CHVFileInfo"); }
CHVFileInfo::~CHVFileInfo() { TraceA("CHVFileInfo::~CHVFileInfo"); }

// Takes its values from the caller and sends no request; a null path leaves path_ unset.
CComPtr<IDispatch> CHVFileInfo::CreateForDispatch(IHVObjectImpl& creator, LONG kind, LONGLONG size, BSTR path) {
  TraceA("CHVFileInfo::CreateForDispatch");
  CComObject<CHVFileInfo>* object = nullptr;
  ThrowIfFailed(CComObject<CHVFileInfo>::CreateInstance(&object));
  // CreateInstance returns an object with no reference. This pointer takes the first one, so the
  // throw below frees the object again.
  CComPtr<IDispatch> dispatch(static_cast<IHVFileInfo*>(object));
  object->InheritConnection(creator);
  object->size_ = size;
  if (path != nullptr) {
    object->path_.Attach(SysAllocStringLen(path, SysStringLen(path)));
    if (!object->path_) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  }
  object->kind_ = kind;
  return dispatch;
}

CComPtr<IDispatch> CHVFileInfo::CreateForDispatch(CHVElectFile& file) {
  TraceA("CHVFileInfo::CreateForDispatch");
  CComObject<CHVFileInfo>* object = nullptr;
  ThrowIfFailed(CComObject<CHVFileInfo>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch(static_cast<IHVFileInfo*>(object));
  object->InheritConnection(file);
  object->kind_ = kElectronicFile;
  if (file.owner().empty()) throw kHrNotIdentified;
  object->entryId_ = file.owner().EntryId();
  object->versionNumber_ = file.owner().VersionNumber();
  // Must follow the ids above, since the query is built with GetObjectUrl, which throws while
  // entryId_ is 0.
  HRESULT hr = object->Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

HttpUrlHvso CHVFileInfo::GetObjectUrl() {
  if (entryId_ == 0) throw kHrNotIdentified;
  // Version number 0 stands for the entry itself: entry 1234 with version 0 gives /+HV/entry/1234,
  // while version 3 goes through VersionUrl(1234, 3).
  if (versionNumber_ != 0) return VersionUrl(entryId_, versionNumber_);
  return HttpUrlHvso((L"/+HV/entry/" + std::to_wstring(entryId_)).c_str());
}

void CHVFileInfo::GetPropertiesFromServer(PropVal::List&, RequestContext& context) {
  TraceA("CHVFileInfo::GetPropertiesFromServer");
  PropVal::List headers;
  headers.emplace_back(kHeaderDepth, CComBSTR(L"0"));
  auto body = std::make_shared<PropVal>(Element(kIdPropFind));
  PropVal& prop = body->AddChild(Element(kIdProp));
  prop.AddChild(Element(kIdContentLength));
  prop.AddChild(Element(kIdFilePath));
  context.tree = body;
  GetSession(false)->SendRequest(L"PROPFIND", GetObjectUrl(), headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
  TakeSingleRow(context, kIdMultiStatusRoot);
}

bool CHVFileInfo::ReadProperty(const PropVal& r) {
  switch (r.id) {
    case kIdContentLength: {
      // A default that no real size can have: a value Integer64Of cannot turn into a number comes
      // back as this and is refused, while a true size of 0 is kept.
      constexpr LONGLONG kNotANumber = INT64_MIN;
      LONGLONG size = Integer64Of(r, kNotANumber);
      if (size == kNotANumber) throw kHrBadResponse;
      size_ = size;
      return true;
    }
    case kIdFilePath:
      // An empty path is stored as null, so get_Path gives the same answer for it as for no path.
      if (r.value.vt == VT_BSTR && SysStringLen(r.value.bstrVal) > 0) {
        CopyText(r, path_);
      } else {
        path_.Empty();
      }
      return true;
    case kIdHref:
    case kIdRow:
      return true;
    default:
      return false;
  }
}

HRESULT CHVFileInfo::get_Path(BSTR* pVal) {
  TraceA("CHVFileInfo::get_Path");
  if (pVal == nullptr) return E_POINTER;
  *pVal = path_ ? SysAllocStringLen(path_, path_.Length()) : nullptr;
  // A null result is an error only if there was a path to copy; without one, null with S_OK is the
  // answer.
  if (path_ && *pVal == nullptr) return E_OUTOFMEMORY;
  return S_OK;
}

HRESULT CHVFileInfo::get_Size(LONGLONG* pVal) {
  TraceA("CHVFileInfo::get_Size");
  if (pVal == nullptr) return E_POINTER;
  *pVal = size_;
  return S_OK;
}

OBJECT_ENTRY_AUTO(CLSID_HVElectFile, CHVElectFile)
OBJECT_ENTRY_AUTO(CLSID_HVFileInfo, CHVFileInfo)

}  // namespace repoclient::content
