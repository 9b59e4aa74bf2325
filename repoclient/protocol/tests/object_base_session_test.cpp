// The object base's reads and updates through a session: a test class
// that sends its requests through the scripted session.
#include "protocol/object_base.h"

#include "bstr_text.h"
#include "hvtesting/com_doubles.h"
#include "hvtesting/scripted_session.h"
#include "oleauto.h"

#include <gtest/gtest.h>

#include <functional>

namespace repoclient {
namespace {

// Checks how IHVObjectImpl reads, updates and binds to a connection, with a scripted session that
// records requests and hands out queued answers. Named turns a read into a PROPFIND and an update
// into a PROPPATCH, and gives the reply tree back to the base. The connection tests use COM
// doubles with reference counts. Their objects live in inner blocks, so that the counts can be
// checked once the objects are gone.
constexpr ULONG kName = 100;
constexpr GUID kIid = hv::GuidLiteral("7b1f5e2d-3c80-4a9f-8e4b-2d3c4e5f6071");

class Named : public IHVObjectImpl {
 public:
  ~Named() override { SysFreeString(name); }
  GUID GetInterfaceId() override { return kIid; }
  CComPtr<IDispatch> GetSelfDispatch() override { throw static_cast<HRESULT>(E_NOINTERFACE); }
  // Asks for a single property: the body is a root record with one child that carries the
  // requested id. The session's answer is left in context.tree, where the base picks it up and
  // feeds its records to ReadProperty.
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override {
    auto body = std::make_shared<PropVal>(0u, static_cast<USHORT>(0));
    body->AddChild(PropVal(context.requestedId, static_cast<USHORT>(0)));
    context.tree = body;
    GetSession(false)->SendRequest(L"PROPFIND", HttpUrlHvso(std::wstring(L"http://server/docs/a.pdf?depth=0")), headers, context, 0);
  }
  // Returning false says the record is not one of this class's. For kName the value is taken as
  // text without a look at its type, so replies must send a string.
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
    // An update without such changes still sends a request, with an empty body record.
    if (second) body->children = second;
    context.tree = body;
    GetSession(false)->SendRequest(L"PROPPATCH", HttpUrlHvso(L"/docs/a.pdf"), headers, context, 0);
    reply = context.tree;
  }
  BSTR name = nullptr;
};

// Builds a reply in the shape the base reads: a root record with the properties as its children.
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
  // Objects made in a test body are already destroyed here, so the fixture's reference is given up
  // after theirs.
  void TearDown() override { session_->Release(); }
  hv::test::ScriptedSession* session_;
};

TEST_F(ObjectBaseSessionTest, ReadNeedsASessionAndSendsThePendingHeadersOnce) {
  Named object;
  // Fails before any request is made; the count of 3 further down does not include it.
  EXPECT_EQ(object.Read(kName), static_cast<HRESULT>(0x80040303u));
  object.SetSession(session_);

  PropVal header(7, VT_BSTR);
  header.SetString(L"T");
  object.AddPendingHeader(header);
  // The answers are used in order: the first read takes the error, the getter after it takes the
  // tree.
  session_->AnswerError(static_cast<HRESULT>(0xC0042001u));
  session_->AnswerTree(NameReply(L"a.pdf"));
  EXPECT_EQ(object.Read(kName), static_cast<HRESULT>(0xC0042001u));  // the headers stay for the next try
  BSTR out = nullptr;
  ASSERT_EQ(object.GetBstrProperty(object.name, &out, kName), S_OK);
  EXPECT_STREQ(out, L"a.pdf");
  SysFreeString(out);
  // An explicit Read asks the server again although the name is already loaded. This third request
  // is needed to show that the headers are gone.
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
  // The setter changes the field at once, before Update, and keeps its own copy: the caller's
  // string has just been freed.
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

TEST_F(ObjectBaseSessionTest, GetObjectImplFindsTheLibrarysObjectsOnly) {
  hv::test::LibraryConnection mine;
  hv::test::ForeignConnection other;
  EXPECT_EQ(GetObjectImpl(nullptr, true), nullptr);
  EXPECT_EQ(GetObjectImpl(&mine, true), nullptr);  // not bound yet
  // The second argument decides what an unbound library object gives: null for true, a thrown
  // HRESULT for false.
  EXPECT_THROW(GetObjectImpl(&mine, false), HRESULT);
  mine.SetSession(session_);
  EXPECT_EQ(GetObjectImpl(&mine, false).p, session_);
  EXPECT_EQ(GetObjectImpl(&other, false), nullptr);  // another implementation of IHVObject
}

// The doubles one put_Connection case needs; each case makes its own.
struct Doubles {
  hv::test::Database earlier, database;
  hv::test::PlainObject notADatabase;
  hv::test::LibraryConnection earlierConnection, library;
  hv::test::ForeignConnection foreign;
};

// Each case first binds the object to a working connection and then offers it a bad one. The
// second call must return the expected code, leave an error description under the object's
// interface id, and change neither session nor database.
TEST_F(ObjectBaseSessionTest, PutConnectionRefusesWhatIsNoConnectionAndKeepsTheEarlierBinding) {
  struct Case {
    const char* name;
    // Prepares the case's own doubles and returns the pointer to pass in. The pointer carries no
    // reference of its own, so nobody releases it.
    std::function<IDispatch*(Doubles&, IHVSession*)> argument;
    uint32_t expected;
  } cases[] = {
      {"null argument", [](Doubles&, IHVSession*) -> IDispatch* { return nullptr; }, 0x8004031Cu},
      {"no IHVObject", [](Doubles& d, IHVSession*) { return d.database.AsDispatch(); }, 0x8004031Cu},
      {"Database fails with E_FAIL",
       [](Doubles& d, IHVSession* s) {
         d.library.SetSession(s);
         d.library.answer = E_FAIL;
         return d.library.AsDispatch();
       },
       0x80004005u},
      {"Database fails with a code of its own",
       [](Doubles& d, IHVSession* s) {
         d.library.SetSession(s);
         d.library.answer = static_cast<HRESULT>(0xC0042335u);
         return d.library.AsDispatch();
       },
       0xC0042335u},
      {"Database is null",
       [](Doubles& d, IHVSession* s) {
         d.library.SetSession(s);
         return d.library.AsDispatch();
       },
       0x80040300u},
      {"Database is no IHVDatabase",
       [](Doubles& d, IHVSession* s) {
         d.library.SetSession(s);
         d.library.database = d.notADatabase.AsDispatch();
         return d.library.AsDispatch();
       },
       0x80040300u},
      {"connection without a session",
       [](Doubles& d, IHVSession*) {
         // The database is set here, so the missing session is the only thing wrong and the code
         // can be put down to it. The foreign connection below does the same.
         d.library.database = d.database.AsDispatch();
         return d.library.AsDispatch();
       },
       0x80040303u},
      {"connection of another implementation (no session to take)",
       [](Doubles& d, IHVSession*) {
         d.foreign.database = d.database.AsDispatch();
         return d.foreign.AsDispatch();
       },
       0x80040303u},
  };
  for (const Case& c : cases) {
    Doubles d;
    hv::test::ScriptedSession* earlierSession = hv::test::ScriptedSession::Create();
    {
      // The object lives in this inner block so that its references are dropped before the counts
      // are checked.
      Named object;
      d.earlierConnection.SetSession(earlierSession);
      d.earlierConnection.database = d.earlier.AsDispatch();
      ASSERT_EQ(object.put_Connection(d.earlierConnection.AsDispatch()), S_OK) << c.name;

      EXPECT_EQ(object.put_Connection(c.argument(d, session_)), static_cast<HRESULT>(c.expected)) << c.name;
      std::wstring description;
      GUID guid{};
      ASSERT_TRUE(test::TakeErrorDescription(description, &guid)) << c.name;
      EXPECT_EQ(guid, kIid) << c.name;
      EXPECT_EQ(object.GetSession(true).p, earlierSession) << c.name;
      EXPECT_EQ(object.GetDatabase().p, static_cast<IHVDatabase*>(&d.earlier)) << c.name;
    }
    // The connection double outlives this block, so it is detached before the test gives up its
    // own reference to the session.
    d.earlierConnection.SetSession(nullptr);
    earlierSession->Release();
    // A count above 0 would mean that a refused or replaced binding kept a reference.
    for (ULONG refs : {d.earlier.refs.load(), d.database.refs.load(), d.notADatabase.refs.load(),
                       d.library.refs.load(), d.foreign.refs.load()})
      EXPECT_EQ(refs, 0u) << c.name;
  }
}

TEST_F(ObjectBaseSessionTest, PutConnectionBindsSessionAndDatabaseForTheObjectAndItsChildren) {
  hv::test::Database database;
  hv::test::LibraryConnection connection;
  {
    Named object;
    // The pointer starts as a non-null dummy, so the null expected below must have been written by
    // get_Database.
    IDispatch* result = reinterpret_cast<IDispatch*>(1);
    EXPECT_EQ(object.get_Database(nullptr), E_POINTER);
    ASSERT_EQ(object.get_Database(&result), S_OK);  // not bound: no repository object, no failure
    EXPECT_EQ(result, nullptr);

    connection.SetSession(session_);
    connection.database = database.AsDispatch();
    ASSERT_EQ(object.put_Connection(connection.AsDispatch()), S_OK);
    EXPECT_EQ(object.GetSession(false).p, session_);
    ASSERT_EQ(object.get_Database(&result), S_OK);
    EXPECT_EQ(result, database.AsDispatch());
    // get_Database hands out a counted reference. Without this release the count of 2 below would
    // be 3.
    result->Release();

    Named child;
    // The child takes session and database straight from the other object, without a
    // put_Connection of its own.
    child.InheritConnection(object);
    EXPECT_EQ(child.GetSession(false).p, session_);
    EXPECT_EQ(child.GetDatabase().p, static_cast<IHVDatabase*>(&database));
    EXPECT_EQ(database.refs, 2u);  // one each
  }
  connection.SetSession(nullptr);
  // Both objects are gone, and the connection double, which is still alive, holds no counted
  // reference to the database.
  EXPECT_EQ(database.refs, 0u);
}

}  // namespace
}  // namespace repoclient
