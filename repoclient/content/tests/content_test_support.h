// Shared pieces of the content tests: reply trees as the session hands
// them to the content objects, and a document bound to a scripted session
// (on the entry tests' scripted-session fixture).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "../../entries/tests/entry_test_support.h"
#include "content/content_ids.h"
#include "entries/document.h"
#include "wire/property_dictionary.h"

namespace repoclient::content::testing {

using repoclient::testing::HeaderText;
using repoclient::testing::I4;
using repoclient::testing::Text;

inline PropVal I8(ULONG id, LONGLONG value) {
  PropVal v(id, kKindI8);
  v.value.vt = VT_I8;
  v.value.llVal = value;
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
class ContentTest : public repoclient::testing::EntryTest {
 protected:
  ContentTest() { InitializePropertyMap(); }

  CComPtr<IDispatch> Document(const wchar_t* path, LONG id) { return Existing(path, ENTRY_TYPE_DOCUMENT, id); }
  // The document's lock with `token` (a scripted "LOCK" reply).
  void LockDocument(IDispatch* document, const wchar_t* token) {
    session_->AddAnswer(repoclient::testing::LockReply(token));
    ASSERT_EQ(S_OK, CComQIPtr<IHVDocument>(document)->LockObject(LOCK_TYPE_WRITE));
  }
  hv::test::ScriptedSession::Request Last() { return session_->Requests().back(); }
};

}  // namespace repoclient::content::testing
