// The entry loaders: an entry's id, GUID, path or reply row made into a
// folder, document or shortcut object, read before it is handed out.
#include "entries/document.h"
#include "entries/entry_impl.h"
#include "entries/folder.h"
#include "entries/shortcut.h"
#include "wire/com_errors.h"
#include "wire/multistatus.h"
#include "wire/path_names.h"
#include "wire/prop_kinds.h"
#include "wire/trace.h"

namespace repoclient {

namespace {

// A new object of class T for `path` on `connection`'s session with an
// unlocked lock object, its properties read from `row` when the row
// carries any, else from the server.  Folders and documents also read
// their id, which asks the server only when the row lacked it.  `asked`,
// when given, are the columns the row's request asked for: those the row
// lacks are not asked for again.
template <class T>
CComPtr<IDispatch> CreateEntryFor(IHVObjectImpl& connection, const wchar_t* path, const PropVal& row,
                                  const std::set<ULONG>* asked) {
  CComObject<T>* object = nullptr;
  ThrowIfFailed(CComObject<T>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch(object->GetSelfDispatch());
  object->InheritConnection(connection);
  if (path != nullptr && *path != 0) object->SetPath(path);
  CComPtr<IHVLock> lock = CHVLock::CreateEntryLock(path, LOCK_TYPE_NONE, object->GetSession(false));
  ThrowIfFailed(object->put_HVSOLock(lock));
  HRESULT hr = row.GetChildCount() != 0 || row.GetPropertyCount() != 0 ? object->Read(row) : object->Read(kIdTocId);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  if (asked != nullptr) object->NoteAbsentProperties(*asked);
  if (!object->IsShortcut()) {
    LONG id = 0;
    hr = object->get_ID(&id);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  }
  return dispatch;
}

}  // namespace

CComPtr<IDispatch> CreateEntryObject(IHVObjectImpl& connection, const wchar_t* path, const PropVal& row,
                                     const std::set<ULONG>* asked) {
  if ((row.id != kIdReplyRow && row.id != kIdOtherRow) || row.GetChildCount() == 0) throw kHrBadResponse;
  const PropVal* typeRecord = nullptr;
  for (const PropVal& child : *row.children) {
    if (child.id == kIdEntryType || child.id == kIdColumnEntryType) {
      typeRecord = &child;
      break;
    }
  }
  if (typeRecord == nullptr || typeRecord->value.vt != VT_I4) throw kHrBadResponse;
  switch (typeRecord->value.lVal) {
    case ENTRY_TYPE_FOLDER:
    case ENTRY_TYPE_SERIES:
      return CreateEntryFor<CHVFolder>(connection, path, row, asked);
    case ENTRY_TYPE_DOCUMENT:
      return CreateEntryFor<CHVDocument>(connection, path, row, asked);
    case ENTRY_TYPE_SHORTCUT:
      return CreateEntryFor<CHVShortcut>(connection, path, row, asked);
    default:
      throw kHrBadResponse;
  }
}

CComPtr<IDispatch> LoadEntryFromUrl(IHVObjectImpl& connection, const HttpUrlHvso& url) {
  TraceA("LoadEntryFromUrl");
  // The same columns for every read: the set is made once.
  static const std::set<ULONG> columns = [] {
    std::set<ULONG> made;
    IHVEntryImpl::AddEntryColumns(made);
    return made;
  }();
  PropVal::List headers;
  RequestContext context;
  // The same tree every read: the transport's body memo sends the XML it
  // wrote for the last one.
  context.tree = IHVEntryImpl::BrowseBody(columns);
  connection.GetSession(false)->SendRequest(L"XREPORT", url, headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
  if (!context.tree || context.tree->id != kIdEntryListing || context.tree->GetChildCount() != 1)
    throw kHrBadResponse;
  std::shared_ptr<PropVal> tree = context.tree;
  std::wstring path = SwapPathSeparators(std::wstring_view(url.GetPathText()));
  auto realname = FindPropVal(headers, kHeaderRealname);
  if (realname != headers.end()) {
    if (!realname->path) throw kHrBadResponse;
    path = realname->path->GetEntryPath();
  }
  return CreateEntryObject(connection, path.empty() ? nullptr : path.c_str(), (*tree->children)[0], &columns);
}

CComPtr<IDispatch> LoadEntryByPath(IHVObjectImpl& connection, const wchar_t* path) {
  return LoadEntryFromUrl(connection, HttpUrlEntryPath(path));
}

CComPtr<IDispatch> LoadEntryByID(IHVObjectImpl& connection, LONG id, const wchar_t* guid) {
  // The GUID is checked text of the caller's; digits need no escape.
  std::wstring key = guid != nullptr && *guid != 0 ? std::wstring(guid) : std::to_wstring(id);
  HttpUrlHvso url(L"/+HV/entry");
  url.AppendSegment(key);
  return LoadEntryFromUrl(connection, url);
}

CComPtr<IDispatch> LoadEntryByNameAndParent(IHVObjectImpl& connection, BSTR name, IDispatch* parent) {
  ThrowIfFailed(ValidateEntryName(name));
  CComQIPtr<IHVFolder> folder(parent);
  if (!folder) throw static_cast<HRESULT>(E_INVALIDARG);
  CComBSTR parentPath;
  HRESULT hr = folder->get_FullPath(&parentPath);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  if (SysStringLen(parentPath) == 0) throw static_cast<HRESULT>(E_INVALIDARG);
  std::wstring path(parentPath.m_str, SysStringLen(parentPath));
  if (path.back() != L'\\') path += L'\\';
  path.append(name, SysStringLen(name));
  return LoadEntryByPath(connection, path.c_str());
}

}  // namespace repoclient
