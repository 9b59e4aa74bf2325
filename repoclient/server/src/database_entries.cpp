// The repository's entry lookups: the root folder, an entry by number,
// GUID, path (normalised, with the user tokens put in) or name inside a
// folder, each made by the entries room's loaders, and the folders on an
// entry's path.
#include "entries/entry_collections.h"
#include "entries/entry_impl.h"
#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/path_names.h"
#include "protocol/string_replace.h"
#include "wire/trace.h"
#include "server/database.h"

namespace repoclient {

namespace {

std::wstring Text(BSTR text) { return text == nullptr ? std::wstring() : std::wstring(text, SysStringLen(text)); }

// As EntryMember, for the members that hand out the object `load` makes.
template <class Load>
HRESULT EntryLookup(CHVDatabase& self, const char* trace, IDispatch** result, Load&& load) {
  TraceA("%s", trace);
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    if (!self.IsConnected()) throw kHrNotIdentified;
    CComPtr<IDispatch> entry = load();
    *result = entry.Detach();
    return S_OK;
  });
}

// Replaces the two spellings of one user token with `value`, when the
// path holds either; `read` gives the value (a failure is thrown) and is
// asked only then.  An empty value leaves the tokens as they stand.
template <class Read>
void ExpandToken(std::wstring& path, std::wstring_view percentForm, std::wstring_view dollarForm, Read&& read) {
  if (FindNoCase(path, percentForm.data(), percentForm.size(), 0) == std::wstring::npos &&
      FindNoCase(path, dollarForm.data(), dollarForm.size(), 0) == std::wstring::npos)
    return;
  CComBSTR value;
  HRESULT hr = read(&value);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  if (SysStringLen(value) == 0) return;
  std::wstring text(value.m_str, SysStringLen(value));
  ReplaceAllNoCase(path, percentForm, text);
  ReplaceAllNoCase(path, dollarForm, text);
}
}  // namespace

std::wstring CHVDatabase::ExpandUserTokens(std::wstring path) {
  CComPtr<IDispatch> connection;
  {
    std::lock_guard<std::recursive_mutex> hold(fieldsLock_);
    connection = currentConnection_;
  }
  if (path.empty() || !connection) return path;
  // A connection object without the connection interface has no user to
  // put in: the tokens stay as typed.
  CComQIPtr<IHVConnection> typed(connection);
  if (!typed) return path;
  ExpandToken(path, L"%(username)", L"$username$", [&](BSTR* name) {
    HRESULT hr = typed->get_UserName(name);
    // A Windows account name stays one path segment: the entry-path URL
    // turns the forward slashes back into backslashes.
    if (SUCCEEDED(hr) && *name != nullptr)
      for (UINT i = 0; i < SysStringLen(*name); ++i)
        if ((*name)[i] == L'\\') (*name)[i] = L'/';
    return hr;
  });
  ExpandToken(path, L"%(usersid)", L"$usersid$", [&](BSTR* sid) { return typed->get_SID(sid); });
  return path;
}

HRESULT CHVDatabase::get_RootFolder(IDispatch** result) {
  return EntryLookup(*this, "CHVDatabase::get_RootFolder", result, [&] { return LoadEntryByPath(*this, L"\\"); });
}

HRESULT CHVDatabase::GetEntryByID(LONG id, IDispatch** result) {
  return EntryLookup(*this, "CHVDatabase::GetEntryByID", result, [&] { return LoadEntryByID(*this, id, nullptr); });
}

HRESULT CHVDatabase::GetEntryByGUID(BSTR entryGuid, IDispatch** result) {
  return EntryLookup(*this, "CHVDatabase::GetEntryByGUID", result, [&] {
    if (!IsUuidText(entryGuid)) throw E_INVALIDARG;
    // The text goes out as the caller wrote it (case kept).
    std::wstring text(entryGuid, SysStringLen(entryGuid));
    return LoadEntryByID(*this, 0, text.c_str());
  });
}

HRESULT CHVDatabase::GetEntryByNameAndParent(BSTR name, IDispatch* parent, IDispatch** result) {
  return EntryLookup(*this, "CHVDatabase::GetEntryByNameAndParent", result,
                     [&] { return LoadEntryByNameAndParent(*this, name, parent); });
}

HRESULT CHVDatabase::GetEntryByPath(BSTR path, IDispatch** result) {
  return EntryLookup(*this, "CHVDatabase::GetEntryByPath", result, [&] {
    std::wstring normalized = ExpandUserTokens(NormalizeEntryPath(Text(path), StoredName()));
    return LoadEntryByPath(*this, normalized.c_str());
  });
}

HRESULT CHVDatabase::GetPathEntries(IDispatch* entry, IDispatch** result) {
  return EntryLookup(*this, "CHVDatabase::GetPathEntries", result, [&] {
    CComQIPtr<IHVEntry> typed(entry);
    if (!typed) throw E_INVALIDARG;
    CComBSTR path;
    HRESULT hr = typed->get_FullPath(&path);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    return CHVFolderCollection::CreateForDispatch(*this, Text(path));
  });
}

}  // namespace repoclient
