// A repository object bound to a scripted session, and builders of the
// reply trees the settings suites answer with.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hvtesting/scripted_session.h"
#include "server/database.h"
#include "server/server_object.h"
#include "server_test_support.h"

namespace repoclient::testing {

inline PropVal TextValue(ULONG id, const wchar_t* text) {
  PropVal p(id, static_cast<USHORT>(VT_BSTR));
  p.SetString(text);
  return p;
}

inline PropVal BoolValue(ULONG id, bool value) {
  PropVal p(id, static_cast<USHORT>(VT_BOOL));
  p.SetBool(value ? VARIANT_TRUE : VARIANT_FALSE);
  return p;
}

inline PropVal LongValue(ULONG id, LONG value) {
  PropVal p(id, static_cast<USHORT>(VT_I4));
  p.value.vt = VT_I4;
  p.value.lVal = value;
  return p;
}

inline PropVal Nested(ULONG id, std::vector<PropVal> children) {
  PropVal e(id, static_cast<USHORT>(1));
  e.children = std::make_shared<PropVal::List>();
  for (PropVal& c : children) e.AddChild(std::move(c));
  return e;
}

inline std::shared_ptr<PropVal> Tree(ULONG id, std::vector<PropVal> children = {}) {
  return std::make_shared<PropVal>(Nested(id, std::move(children)));
}

// The texts of a one-dimensional array of BSTR, whose lower bound must be
// 0; the array is destroyed.
inline std::vector<std::wstring> TakeNames(SAFEARRAY* array) {
  std::vector<std::wstring> out;
  LONG lower = 0, upper = -1;
  SafeArrayGetLBound(array, 1, &lower);
  SafeArrayGetUBound(array, 1, &upper);
  EXPECT_EQ(lower, 0);
  for (LONG i = lower; i <= upper; ++i) {
    BSTR item = nullptr;
    SafeArrayGetElement(array, &i, &item);
    out.emplace_back(item == nullptr ? L"" : item);
    SysFreeString(item);
  }
  SafeArrayDestroy(array);
  return out;
}

// "VERB target" of a recorded request.
inline std::wstring Line(const hv::test::ScriptedSession::Request& r) { return r.verb + L" " + r.target; }

// The text of a record (empty when it holds none).
inline std::wstring TextOf(const PropVal& p) {
  return p.value.vt == VT_BSTR && p.value.bstrVal != nullptr ? std::wstring(p.value.bstrVal) : std::wstring();
}

class ScriptedRepositoryTest : public ServerRoomTest {
 protected:
  void SetUp() override {
    ServerRoomTest::SetUp();
    session = hv::test::ScriptedSession::Create();
    CComBSTR name(L"Repo"), serverName(L"127.0.0.1");
    server = CHVServer::CreateForDispatchWithPortSpec(serverName, 1);
    repository = CHVDatabase::CreateForDispatch(name, serverName, server, nullptr, VARIANT_FALSE, nullptr);
    CHVDatabase::FromDispatch(repository)->SetSession(session);
  }
  void TearDown() override {
    repository.Release();
    session->Release();
  }
  IHVDatabase* Repository() { return CComQIPtr<IHVDatabase>(repository).p; }

  hv::test::ScriptedSession* session = nullptr;
  CComPtr<IDispatch> server;
  CComPtr<IDispatch> repository;
};

}  // namespace repoclient::testing
