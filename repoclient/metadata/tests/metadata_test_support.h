// Shared pieces of the template and field tests: reply elements as the
// session hands them to the objects (beside the values and header text of the
// entry tests), and a repository object on a scripted session from which
// the tests make fields and templates.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "../../entries/tests/scripted_values.h"
#include "hvtesting/com_doubles.h"
#include "hvtesting/scoped_registry.h"
#include "hvtesting/scripted_session.h"
#include "wire/property_dictionary.h"
#include "server/database.h"
#include "server/server_object.h"
#include "metadata/factories.h"
#include "metadata/wire_ids.h"
#include "wire/prop_kinds.h"

namespace repoclient::testing {

inline DATE MakeDate(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(mo);
  st.wDay = static_cast<WORD>(d);
  st.wHour = static_cast<WORD>(h);
  st.wMinute = static_cast<WORD>(mi);
  st.wSecond = static_cast<WORD>(s);
  DATE date = 0;
  SystemTimeToVariantTime(&st, &date);
  return date;
}

// An "HV:prop" element: id and name as attributes, `values` as children.
inline PropVal FieldElement(LONG id, const wchar_t* name, std::initializer_list<PropVal> values) {
  PropVal e(metadata_ids::kProp, kKindElement);
  if (id != 0) e.AddProperty(I4(metadata_ids::kId, id));
  if (name != nullptr) e.AddProperty(Text(metadata_ids::kName, name));
  for (const PropVal& v : values) e.AddChild(v);
  return e;
}

inline std::shared_ptr<PropVal> Tree(PropVal element) { return std::make_shared<PropVal>(std::move(element)); }

// The text of a value (integers in decimal), "<none>" for no value.
inline std::wstring ValueText(const PropVal* value) {
  if (value == nullptr) return L"<none>";
  const VARIANT& v = value->value;
  if (v.vt == VT_BSTR) return v.bstrVal ? std::wstring(v.bstrVal, SysStringLen(v.bstrVal)) : L"";
  if (v.vt == VT_I4) return std::to_wstring(v.lVal);
  if (v.vt == VT_UI4) return std::to_wstring(v.ulVal);
  if (v.vt == VT_BOOL) return v.boolVal ? L"T" : L"F";
  if (v.vt == VT_EMPTY) return L"";
  return L"<other>";
}

inline const PropVal* ChildOf(const PropVal& parent, ULONG id) {
  size_t at = 0;
  if (parent.FindChild(id, &at)) return &(*parent.children)[at];
  return nullptr;
}
inline const PropVal* PropertyOf(const PropVal& parent, ULONG id) {
  size_t at = 0;
  if (parent.FindProperty(id, &at)) return &(*parent.properties)[at];
  return nullptr;
}

// A scripted session and a repository object on it.
class MetadataTest : public ::testing::Test {
 protected:
  MetadataTest() : session_(hv::test::ScriptedSession::Create()) {
    InitializePropertyMap();
    InstallMetadataFactories();
    CComBSTR name(L"Repo"), serverName(L"127.0.0.1");
    CComPtr<IDispatch> server = CHVServer::CreateForDispatchWithPortSpec(serverName, 1);
    repository_ = CHVDatabase::CreateForDispatch(name, serverName, server, nullptr, VARIANT_FALSE, nullptr);
    Repo().SetSession(session_);
  }
  ~MetadataTest() override {
    repository_.Release();
    session_->Release();
  }
  CHVDatabase& Repo() { return *CHVDatabase::FromDispatch(repository_); }
  CComQIPtr<IHVDatabase> Database() { return CComQIPtr<IHVDatabase>(repository_); }
  hv::test::ScriptedSession::Request LastRequest() { return session_->Requests().back(); }

  hv::test::ScopedRegistry registry_;
  hv::test::ScriptedSession* session_;
  CComPtr<IDispatch> repository_;
};

}  // namespace repoclient::testing
