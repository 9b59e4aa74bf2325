// A bare repository object on the object base reads and writes a property
// through a logged-in session over HTTP to the scripted server.
#include "oleauto.h"
#include "wire/multistatus.h"
#include "protocol/object_base.h"
#include "wire/property_dictionary.h"
#include "session_fixture.h"

namespace repoclient::testing {
namespace {

// Takes one text property through a full round trip between an IHVObjectImpl subclass and the
// scripted server. A getter leads to GetPropertiesFromServer, whose reply record ends up in
// ReadProperty and the sid field. A setter only records a change, which Update passes to
// SendPropertiesToServer. The session must be logged in first, so request 0 is the login.
constexpr GUID kIid = hv::GuidLiteral("8c206f3e-4d91-4ba0-9f5c-3e4d5f607182");

// Fills the property map before each lookup, so callers need not order the two. An unknown name
// gives 0.
ULONG SidId() {
  InitializePropertyMap();
  const PropDef* def = FindPropertyByName(L"HV:cursid");
  return def == nullptr ? 0 : def->id;
}

// The smallest object: one text property of the entry "/Repo/doc".
class BareObject : public IHVObjectImpl {
 public:
  ~BareObject() override { SysFreeString(sid); }
  GUID GetInterfaceId() override { return kIid; }
  CComPtr<IDispatch> GetSelfDispatch() override { throw static_cast<HRESULT>(E_NOINTERFACE); }
  ULONG GetElementId() override { return kIdRow; }
  // context.tree works both ways: it holds the request body before Send and the reply after it.
  // The reply's first child then replaces the whole tree, so the base sees just this entry's
  // record. That child is copied before the old tree is let go.
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override {
    auto body = std::make_shared<PropVal>(kIdProp, static_cast<USHORT>(0));
    body->AddChild(PropVal(context.requestedId, static_cast<USHORT>(0)));
    context.tree = body;
    GetSession(false)->Send(L"PROPFIND", L"/Repo/doc", headers, context);
    if (!context.tree) return;
    CheckMultiStatusReply(*context.tree);
    if (context.tree->GetChildCount() == 0) throw kHrBadResponse;
    context.tree = std::make_shared<PropVal>((*context.tree->children)[0]);
  }
  bool ReadProperty(const PropVal& record) override {
    // A foreign id or a value that is not text is turned down before the old string is freed, so
    // sid keeps its value.
    if (record.id != SidId() || record.value.vt != VT_BSTR) return false;
    SysFreeString(sid);
    sid = SysAllocString(record.value.bstrVal);
    return true;
  }
  // Sends the second list only, which is where SetStringProperty's change arrives. reply is left
  // as it came.
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override {
    RequestContext context;
    auto body = std::make_shared<PropVal>(kIdProp, static_cast<USHORT>(0));
    body->children = second;
    context.tree = body;
    GetSession(false)->Send(L"PROPPATCH", L"/Repo/doc", headers, context);
    if (context.tree) CheckMultiStatusReply(*context.tree);
  }
  BSTR sid = nullptr;
};

TEST_F(SessionTest, BareObjectReadsAndWritesItsPropertyOverHttp) {
  LogIn();
  BareObject object;
  object.SetSession(session);
  server.Reply(ServerReply(207, LoginBody(), "application/xml"));
  BSTR value = nullptr;
  ASSERT_EQ(object.GetBstrProperty(object.sid, &value, SidId()), S_OK);
  EXPECT_STREQ(value, L"S-1-5-21-11-22-33-1001");
  SysFreeString(value);
  ASSERT_EQ(object.GetBstrProperty(object.sid, &value, SidId()), S_OK);  // loaded: no second request
  SysFreeString(value);
  // The login and one PROPFIND make 2; the second getter call added none.
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Requests()[1].verb, "PROPFIND");
  EXPECT_NE(server.Requests()[1].body.find("cursid"), std::string::npos);

  BSTR changed = SysAllocString(L"S-1-5-21-9");
  ASSERT_EQ(object.SetStringProperty(&object.sid, changed, SidId()), S_OK);
  SysFreeString(changed);
  server.Reply(ServerReply(207, LoginBody(), "application/xml"));
  ASSERT_EQ(object.Update(), S_OK);
  ASSERT_EQ(server.Requests().size(), 3u);
  EXPECT_EQ(server.Requests()[2].verb, "PROPPATCH");
  EXPECT_NE(server.Requests()[2].body.find("S-1-5-21-9"), std::string::npos) << server.Requests()[2].body;
  EXPECT_FALSE(object.HasPendingChanges());

  // A server error reaches the caller; the change waits for the next try.
  changed = SysAllocString(L"S-1-5-21-10");
  ASSERT_EQ(object.SetStringProperty(&object.sid, changed, SidId()), S_OK);
  SysFreeString(changed);
  server.Reply(ServerReply(403).Header("X-HV-ErrorCode", "C0042335"));
  EXPECT_EQ(object.Update(), static_cast<HRESULT>(0xC0042335u));
  EXPECT_TRUE(object.HasPendingChanges());
}

}  // namespace
}  // namespace repoclient::testing
