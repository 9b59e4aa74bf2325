// The object base's reads and updates through a session: a test class
// that sends its requests through the scripted session.
#include "protocol/object_base.h"

#include "hvtesting/scripted_session.h"
#include "oleauto.h"

#include <gtest/gtest.h>

namespace repoclient {
namespace {

constexpr ULONG kName = 100;
constexpr GUID kIid = hv::GuidLiteral("7b1f5e2d-3c80-4a9f-8e4b-2d3c4e5f6071");

class Named : public IHVObjectImpl {
 public:
  ~Named() override { SysFreeString(name); }
  GUID GetInterfaceId() override { return kIid; }
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override {
    auto body = std::make_shared<PropVal>(0u, static_cast<USHORT>(0));
    body->AddChild(PropVal(context.requestedId, static_cast<USHORT>(0)));
    context.tree = body;
    GetSession(false)->SendRequest(L"PROPFIND", HttpUrlHvso(std::wstring(L"http://server/docs/a.pdf?depth=0")), headers, context, 0);
  }
  bool ReadProperty(const PropVal& record) override {
    if (record.id != kName) return false;
    SysFreeString(name);
    name = SysAllocString(record.value.bstrVal);
    return true;
  }
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override {
    RequestContext context;
    auto body = std::make_shared<PropVal>(0u, static_cast<USHORT>(0));
    if (second) body->children = second;
    context.tree = body;
    GetSession(false)->SendRequest(L"PROPPATCH", HttpUrlHvso(L"/docs/a.pdf"), headers, context, 0);
    reply = context.tree;
  }
  BSTR name = nullptr;
};

std::shared_ptr<PropVal> NameReply(const wchar_t* text) {
  auto tree = std::make_shared<PropVal>(0u, static_cast<USHORT>(0));
  PropVal name(kName, VT_BSTR);
  name.SetString(text);
  tree->AddChild(name);
  return tree;
}

class ObjectBaseSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { session_ = hv::test::ScriptedSession::Create(); }
  void TearDown() override { session_->Release(); }
  hv::test::ScriptedSession* session_;
};

TEST_F(ObjectBaseSessionTest, ReadNeedsASessionAndSendsThePendingHeadersOnce) {
  Named object;
  EXPECT_EQ(object.Read(kName), static_cast<HRESULT>(0x80040303u));
  object.SetSession(session_);
  EXPECT_EQ(GetObjectImpl(nullptr, true), nullptr);

  PropVal header(7, VT_BSTR);
  header.SetString(L"T");
  object.AddPendingHeader(header);
  session_->AnswerError(static_cast<HRESULT>(0xC0042001u));
  session_->AnswerTree(NameReply(L"a.pdf"));
  EXPECT_EQ(object.Read(kName), static_cast<HRESULT>(0xC0042001u));  // the headers stay for the next try
  BSTR out = nullptr;
  ASSERT_EQ(object.GetBstrProperty(object.name, &out, kName), S_OK);
  EXPECT_STREQ(out, L"a.pdf");
  SysFreeString(out);
  ASSERT_EQ(object.Read(kName), S_OK);

  auto requests = session_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].verb, L"PROPFIND");
  EXPECT_EQ(requests[1].target, L"/docs/a%2epdf?depth=0");  // the URL layer escapes dots
  ASSERT_EQ(requests[1].headers.size(), 1u);
  EXPECT_EQ(requests[1].headers[0].id, 7u);
  ASSERT_NE(requests[1].body, nullptr);
  ASSERT_EQ(requests[1].body->GetChildCount(), 1u);
  EXPECT_EQ((*requests[1].body->children)[0].id, kName);
  EXPECT_TRUE(requests[2].headers.empty());  // cleared by the successful read
}

TEST_F(ObjectBaseSessionTest, UpdateSendsTheChangesInItsBody) {
  Named object;
  object.SetSession(session_);
  BSTR value = SysAllocString(L"b.pdf");
  ASSERT_EQ(object.SetStringProperty(&object.name, value, kName), S_OK);
  SysFreeString(value);
  EXPECT_STREQ(object.name, L"b.pdf");
  ASSERT_EQ(object.Update(), S_OK);
  auto requests = session_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].verb, L"PROPPATCH");
  ASSERT_NE(requests[0].body, nullptr);
  ASSERT_EQ(requests[0].body->GetChildCount(), 1u);
  EXPECT_STREQ((*requests[0].body->children)[0].value.bstrVal, L"b.pdf");
  EXPECT_FALSE(object.HasPendingChanges());
}

// A COM object of the library: the base behind an interface pointer.
class ComNamed : public IUnknown, public Named {
 public:
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
};

class Foreign : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
};

TEST_F(ObjectBaseSessionTest, GetObjectImplFindsTheLibrarysObjectsOnly) {
  ComNamed mine;
  Foreign other;
  EXPECT_EQ(GetObjectImpl(static_cast<IUnknown*>(&mine), true), nullptr);  // not bound yet
  EXPECT_THROW(GetObjectImpl(static_cast<IUnknown*>(&mine), false), HRESULT);
  mine.SetSession(session_);
  EXPECT_EQ(GetObjectImpl(static_cast<IUnknown*>(&mine), false), session_);
  EXPECT_EQ(GetObjectImpl(&other, true), nullptr);
}

}  // namespace
}  // namespace repoclient
