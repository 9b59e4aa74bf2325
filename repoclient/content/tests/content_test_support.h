// Shared pieces of the content tests: reply trees as the session hands
// them to the content objects, and a document bound to a scripted session.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "content/content_ids.h"
#include "entries/document.h"
#include "entries/entry_impl.h"
#include "hvtesting/com_doubles.h"
#include "hvtesting/scripted_session.h"
#include "protocol/multistatus.h"
#include "protocol/prop_kinds.h"
#include "protocol/property_dictionary.h"

namespace repoclient::content::testing {

inline PropVal I4(ULONG id, LONG value) {
  PropVal v(id, kKindI4);
  v.value.vt = VT_I4;
  v.value.lVal = value;
  return v;
}

inline PropVal I8(ULONG id, LONGLONG value) {
  PropVal v(id, kKindI8);
  v.value.vt = VT_I8;
  v.value.llVal = value;
  return v;
}

inline PropVal Text(ULONG id, const wchar_t* text) {
  PropVal v(id, kKindText);
  v.SetString(text);
  return v;
}

// "HV:entrylisting" with one row of the electronic file's three columns.
inline std::shared_ptr<PropVal> FileListing(const wchar_t* mime, LONGLONG size, const wchar_t* extension) {
  auto tree = std::make_shared<PropVal>(kIdEntryListing, kKindList);
  PropVal row(kIdRow, kKindNone);
  row.AddChild(Text(kIdColumnMimeType, mime));
  row.AddChild(I8(kIdColumnElecSize, size));
  row.AddChild(Text(kIdColumnExtension, extension));
  tree->AddChild(row);
  return tree;
}

// A converted multistatus holding one row with `values`.
inline std::shared_ptr<PropVal> OneRow(std::initializer_list<PropVal> values) {
  auto tree = std::make_shared<PropVal>(kIdMultiStatusRoot, kKindElement);
  PropVal row(kIdRow, kKindNone);
  for (const PropVal& v : values) row.AddChild(v);
  tree->AddChild(row);
  return tree;
}

inline std::wstring HeaderText(const hv::test::ScriptedSession::Request& request, ULONG id) {
  auto it = FindPropVal(request.headers, id);
  if (it == request.headers.end()) return L"<none>";
  if (it->path) return it->path->ToString();
  if (it->href) return it->href->ToString();
  if (it->value.vt == VT_BOOL) return it->value.boolVal ? L"T" : L"F";
  if (it->value.vt == VT_BSTR) return it->value.bstrVal ? it->value.bstrVal : L"";
  return L"<other>";
}

// The ids of a request body's elements, depth first, in order.
inline void CollectIds(const PropVal& tree, std::vector<ULONG>& ids) {
  ids.push_back(tree.id);
  if (tree.properties)
    for (const PropVal& p : *tree.properties) CollectIds(p, ids);
  if (tree.children)
    for (const PropVal& c : *tree.children) CollectIds(c, ids);
}

// A stored version as the content objects see it: "EntryID" and
// "VersionNumber" by name through IDispatch.
class VersionDouble : public IDispatch {
 public:
  VersionDouble(LONG entryId, LONG number) : entryId_(entryId), number_(number) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID, DISPID* ids) override {
    std::wstring name = names[0];
    if (name == L"EntryID") *ids = 1;
    else if (name == L"VersionNumber") *ids = 2;
    else return DISP_E_UNKNOWNNAME;
    return S_OK;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*, UINT*) override {
    result->vt = VT_I4;
    result->lVal = id == 1 ? entryId_ : number_;
    return S_OK;
  }
  std::atomic<ULONG> refs{1};

 private:
  LONG entryId_, number_;
};

// A scripted session, a connection on it, and documents made as the
// entry loaders make them (identified, with a lock object).
class ContentTest : public ::testing::Test {
 protected:
  ContentTest() : session_(hv::test::ScriptedSession::Create()) {
    InitializePropertyMap();
    hub_.database = database_.AsDispatch();
    hub_.SetSession(session_);
    EXPECT_EQ(S_OK, connection_.put_Connection(hub_.AsDispatch()));
  }
  ~ContentTest() override {
    connection_.SetSession(nullptr);
    hub_.SetSession(nullptr);
    session_->Release();
  }

  CComPtr<IDispatch> Document(const wchar_t* path, LONG id) {
    PropVal row(kIdRow, kKindNone);
    row.AddChild(I4(100377, ENTRY_TYPE_DOCUMENT));
    row.AddChild(I4(100365, id));
    return CreateEntryObject(connection_, path, row);
  }
  // The document's lock with `token` (a scripted "LOCK" reply).
  void LockDocument(IDispatch* document, const wchar_t* token) {
    hv::test::ScriptedSession::Answer answer;
    answer.replyHeaders.push_back(Text(200054, token));
    session_->AddAnswer(answer);
    ASSERT_EQ(S_OK, CComQIPtr<IHVDocument>(document)->LockObject(LOCK_TYPE_WRITE));
  }
  hv::test::ScriptedSession::Request Last() { return session_->Requests().back(); }

  hv::test::ScriptedSession* session_;
  hv::test::Database database_;
  hv::test::LibraryConnection hub_;
  hv::test::LibraryConnection connection_;
};

}  // namespace repoclient::content::testing
