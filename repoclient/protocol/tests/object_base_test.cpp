// The object base through a bare test class whose server side is scripted
// in the test.
#include "protocol/object_base.h"

#include "bstr_text.h"
#include "hvtesting/com_doubles.h"
#include "oleauto.h"
#include "wire/error_codes.h"
#include "wire/error_texts.h"

#include <gtest/gtest.h>

#include <functional>

namespace repoclient {
namespace {

// Tests the property handling of IHVObjectImpl with no session at all. Bare plays the server: its
// server function answers reads, updateReply and sendResult script updates, and requested and sent
// log what the base asked for. Getters load a property through GetPropertiesFromServer and
// ReadProperty, while setters collect pending changes until Update hands them over in two lists.
// Complaining replaces the reader of whole reply trees to check which error text reaches the
// caller.
constexpr ULONG kName = 100, kSize = 101, kFlags = 102, kEntryColor = 100836;
constexpr GUID kIid = hv::GuidLiteral("6a0e4d1c-2b7f-4f8e-9d3a-1c2b3d4e5f60");
constexpr HRESULT kUnsupported = static_cast<HRESULT>(0x80040306u);

PropVal Text(ULONG id, const wchar_t* text) {
  PropVal p(id, VT_BSTR);
  p.SetString(text);
  return p;
}

// lVal and ulVal share storage in the variant, so the same helper serves VT_UI4: Long(kFlags, 0x1,
// VT_UI4) reads back as ulVal 1.
PropVal Long(ULONG id, LONG value, VARTYPE vt = VT_I4) {
  PropVal p(id, vt);
  p.value.vt = vt;
  p.value.lVal = value;
  return p;
}

// A reply tree: the object's own record holding the given records.
std::shared_ptr<PropVal> Reply(std::initializer_list<PropVal> records) {
  auto tree = std::make_shared<PropVal>(0, 0);
  for (const PropVal& r : records) tree->AddChild(r);
  return tree;
}

// Stands in for a repository object and its server at once. Tests switch connected and identified
// directly and set the scripted members before the call they are meant for; the logs keep growing
// over the whole test.
class Bare : public IHVObjectImpl {
 public:
  ~Bare() override { SysFreeString(name); }
  bool IsConnected() override { return connected; }
  bool IsIdentified() override { return identified; }
  bool AllowsNoSession() override { return true; }
  GUID GetInterfaceId() override { return kIid; }
  CComPtr<IDispatch> GetSelfDispatch() override { throw static_cast<HRESULT>(E_NOINTERFACE); }
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override {
    // Logged before the answer is made, so reads that end in an error are counted too.
    requested.push_back(context.requestedId);
    if (server) context.tree = server(context.requestedId);
  }
  bool ReadProperty(const PropVal& record) override {
    switch (record.id) {
      case kName:
        SysFreeString(name);
        name = SysAllocString(record.value.bstrVal);
        return true;
      case kSize:
        size = record.value.lVal;
        return true;
      case kFlags:
        flags = record.value.ulVal;
        return true;
      case kEntryColor:
        color = record.value.ulVal;
        return true;
    }
    // Tells the base that the class does not know this id. With strictProperties set, the read
    // then fails with kUnsupported.
    return false;
  }
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override {
    // Logged before the throw, so a failed update leaves an entry as well.
    sent.push_back({first, second});
    if (FAILED(sendResult)) throw sendResult;
    reply = updateReply;
  }

  bool connected = true;
  bool identified = true;
  BSTR name = nullptr;
  LONG size = 0;
  ULONG flags = 0;
  OLE_COLOR color = 0;
  // Null by default, which Update accepts as an answer with nothing to read.
  std::shared_ptr<PropVal> updateReply;
  std::function<std::shared_ptr<PropVal>(ULONG)> server;
  std::vector<ULONG> requested;
  struct Sent {
    // first receives the changes marked asProperty, second the others. A list without changes
    // arrives as a null pointer, not as an empty list.
    ListPtr first, second;
  };
  std::vector<Sent> sent;
  HRESULT sendResult = S_OK;
};

class ObjectBaseTest : public ::testing::Test {
 protected:
  // Some tests compare string table texts, which depend on the language, so it is set before each
  // test.
  void SetUp() override { SetUiLanguage(1033); }
  std::wstring Name() {
    BSTR out = nullptr;
    EXPECT_EQ(object.GetBstrProperty(object.name, &out, kName), S_OK);
    // A wstring must not be built from a null pointer, which out still is if the getter fails
    // without setting it.
    std::wstring text(out == nullptr ? L"" : out);
    SysFreeString(out);
    return text;
  }
  Bare object;
};

TEST_F(ObjectBaseTest, GettersLoadOnceAndRetryWhatTheServerDidNotSend) {
  object.server = [](ULONG) { return Reply({Text(kName, L"report.pdf"), Long(kSize, 42)}); };
  EXPECT_EQ(Name(), L"report.pdf");
  LONG size = 0;
  EXPECT_EQ(object.GetLongProperty(&size, kSize, object.size), S_OK);  // came with the first read
  EXPECT_EQ(size, 42);
  EXPECT_EQ(object.requested, std::vector<ULONG>{kName});

  object.server = [](ULONG) { return Reply({}); };
  // Starts as true so that the false expected below proves the getter resets its output on
  // failure.
  VARIANT_BOOL flag = VARIANT_TRUE;
  EXPECT_EQ(object.GetBoolProperty(&flag, 999, VARIANT_TRUE), kUnsupported);
  EXPECT_EQ(flag, VARIANT_FALSE);
  EXPECT_EQ(object.GetBoolProperty(&flag, 999, VARIANT_TRUE), kUnsupported);
  // 999 appears twice because a property missing from the reply is not marked as loaded, so each
  // getter call asks again. kName appears once.
  EXPECT_EQ(object.requested, (std::vector<ULONG>{kName, 999, 999}));
}

TEST_F(ObjectBaseTest, ObjectNotIdentifiedAnswersItsFieldsWithoutARequest) {
  object.identified = false;
  object.size = 7;
  LONG size = 0;
  EXPECT_EQ(object.GetLongProperty(&size, kSize, object.size), S_OK);
  EXPECT_EQ(size, 7);
  EXPECT_EQ(Name(), L"");  // a null field reads as an empty string
  EXPECT_TRUE(object.requested.empty());
  // Getters fall back on the field, but an explicit Read of an object that is not identified is an
  // error.
  EXPECT_EQ(object.Read(kSize), static_cast<HRESULT>(0x80040304u));
}

TEST_F(ObjectBaseTest, PendingChangeSurvivesARead) {
  BSTR mine = SysAllocString(L"mine");
  ASSERT_EQ(object.SetBstrProperty(&object.name, mine, kName, true), S_OK);
  SysFreeString(mine);
  // The reply carries both properties although only kSize was asked for. The size is taken over,
  // while the name is held back because a change to it is still pending.
  object.server = [](ULONG) { return Reply({Text(kName, L"theirs"), Long(kSize, 5)}); };
  ASSERT_EQ(object.Read(kSize), S_OK);
  EXPECT_STREQ(object.name, L"mine");
  EXPECT_EQ(object.size, 5);
  PendingChange change;
  ASSERT_TRUE(object.GetPendingChange(kName, change));
  EXPECT_TRUE(change.asProperty);
  EXPECT_STREQ(change.value.value.bstrVal, L"mine");
}

TEST_F(ObjectBaseTest, FlagBitsOfANewObjectFoldIntoOneChange) {
  object.identified = false;
  // With no server value to start from, the bits are collected in the pending change: setting 0x4
  // gives 4, and clearing 0x1 leaves 4. Update therefore sends one record with the value 4.
  ASSERT_EQ(object.SetFlagProperty(&object.flags, kFlags, 0x4, VARIANT_TRUE), S_OK);
  ASSERT_EQ(object.SetFlagProperty(&object.flags, kFlags, 0x1, VARIANT_FALSE), S_OK);
  EXPECT_EQ(object.flags, 0u);  // the field is not touched
  EXPECT_EQ(object.SetFlagProperty(nullptr, kFlags, 0x1, VARIANT_TRUE), static_cast<HRESULT>(0x80040300u));
  object.identified = true;
  ASSERT_EQ(object.Update(), S_OK);
  ASSERT_EQ(object.sent.size(), 1u);
  // Flag changes are not marked asProperty, so the first list stays null.
  EXPECT_EQ(object.sent[0].first, nullptr);
  ASSERT_NE(object.sent[0].second, nullptr);
  ASSERT_EQ(object.sent[0].second->size(), 1u);
  const PropVal& change = (*object.sent[0].second)[0];
  EXPECT_EQ(change.id, kFlags);
  EXPECT_EQ(change.value.vt, VT_I4);
  EXPECT_EQ(change.value.lVal, 4);
}

// Here the current word is loaded before the bit is applied. It is 0x1, so setting 0x1 changes
// nothing and records nothing, and setting 0x4 gives 0x1 | 0x4 = 5. The change keeps the unsigned
// type, unlike the VT_I4 recorded for a new object.
TEST_F(ObjectBaseTest, FlagBitOfAKnownObjectChangesTheWord) {
  object.server = [](ULONG) { return Reply({Long(kFlags, 0x1, VT_UI4)}); };
  ASSERT_EQ(object.SetFlagProperty(&object.flags, kFlags, 0x1, VARIANT_TRUE), S_OK);  // already set
  EXPECT_FALSE(object.HasPendingChanges());
  ASSERT_EQ(object.SetFlagProperty(&object.flags, kFlags, 0x4, VARIANT_TRUE), S_OK);
  EXPECT_EQ(object.flags, 5u);
  PendingChange change;
  ASSERT_TRUE(object.GetPendingChange(kFlags, change));
  EXPECT_EQ(change.value.value.vt, VT_UI4);
  EXPECT_EQ(change.value.value.ulVal, 5u);
  EXPECT_FALSE(change.asProperty);
  // The second setter worked on the word that the first one had loaded.
  EXPECT_EQ(object.requested.size(), 1u);
}

TEST_F(ObjectBaseTest, UpdateSendsBothListsAndKeepsChangesOnFailure) {
  ASSERT_EQ(object.Update(), S_OK);  // no changes: the class still gets its call
  ASSERT_EQ(object.sent.size(), 1u);
  EXPECT_EQ(object.sent[0].first, nullptr);
  EXPECT_EQ(object.sent[0].second, nullptr);

  VARIANT_BOOL flag = VARIANT_FALSE;
  // The last argument marks the change asProperty, which puts id 200 in the first list.
  // RecordULongProperty's id 150 goes to the second.
  ASSERT_EQ(object.SetBoolProperty(&flag, 200, VARIANT_TRUE, true), S_OK);
  ASSERT_EQ(object.RecordULongProperty(150, 9), S_OK);
  object.sendResult = static_cast<HRESULT>(0xC0042001u);
  EXPECT_EQ(object.Update(), object.sendResult);
  EXPECT_TRUE(object.HasPendingChanges());
  object.sendResult = S_OK;
  ASSERT_EQ(object.Update(), S_OK);
  // The three entries are the update without changes, the failed one and the retry. The retry
  // sends both changes again, so the failure lost neither.
  ASSERT_EQ(object.sent.size(), 3u);
  ASSERT_NE(object.sent[2].first, nullptr);
  ASSERT_NE(object.sent[2].second, nullptr);
  EXPECT_EQ((*object.sent[2].first)[0].id, 200u);
  EXPECT_EQ((*object.sent[2].second)[0].id, 150u);
  EXPECT_FALSE(object.HasPendingChanges());
}

TEST_F(ObjectBaseTest, ErrorRecordsAndStrictReading) {
  PropVal failed(kSize, VT_ERROR);
  failed.value.vt = VT_ERROR;
  failed.value.scode = static_cast<SCODE>(0xC0042010u);
  // The order matters: the name comes before the error record, so it is read and stays loaded
  // although the read as a whole returns the error's code.
  object.server = [&](ULONG) { return Reply({Text(kName, L"a"), failed}); };
  EXPECT_EQ(object.Read(kSize), static_cast<HRESULT>(0xC0042010u));
  EXPECT_TRUE(object.IsPropertyLoaded(kName));  // read before the error
  EXPECT_FALSE(object.IsPropertyLoaded(kSize));

  object.strictProperties = true;
  object.server = [](ULONG) { return Reply({Text(777, L"unknown")}); };
  EXPECT_EQ(object.Read(kName), kUnsupported);
}

TEST_F(ObjectBaseTest, EntryColorLoadsItsOwnProperty) {
  object.server = [](ULONG) { return Reply({Long(kEntryColor, 0x123, VT_UI4)}); };
  OLE_COLOR color = 7;
  EXPECT_EQ(object.GetEntryColorProperty(nullptr, object.color), E_POINTER);
  // object.color is still 0 when the call starts, so the answer 0x123 shows that the getter looks
  // at the field after loading it, through a reference.
  ASSERT_EQ(object.GetEntryColorProperty(&color, object.color), S_OK);
  EXPECT_EQ(color, 0x123u);
  EXPECT_EQ(object.requested, std::vector<ULONG>{kEntryColor});
}

TEST_F(ObjectBaseTest, AppendLabeledTextJoinsTwoStringTableTexts) {
  constexpr UINT kYes = 121, kNo = 122;
  struct Case {
    const wchar_t* before;
    const wchar_t* after;
  } cases[] = {
      {L"", L"Yes: No"},
      {L"Size", L"Size Yes: No"},  // a blank before the template when there is text
  };
  for (const Case& c : cases) {
    CComBSTR text(c.before);
    // The first id gives the label and the second the value: "Size" becomes "Size", a blank, then
    // "Yes: No".
    object.AppendLabeledText(kYes, kNo, text);
    EXPECT_EQ(std::wstring(text.view()), c.after) << c.before;
  }
}

TEST_F(ObjectBaseTest, GetParentAnswersTheParentsDispatch) {
  hv::test::PlainObject parent;
  {
    IDispatch* result = reinterpret_cast<IDispatch*>(1);
    EXPECT_EQ(object.getParent(nullptr, &parent), E_POINTER);
    ASSERT_EQ(object.getParent(&result, &parent), S_OK);
    EXPECT_EQ(result, parent.AsDispatch());
    // getParent returns a counted reference that the caller must release, or the final count would
    // not be 0.
    result->Release();
    ASSERT_EQ(object.getParent(&result, nullptr), S_OK);  // no parent: nothing, no failure
    EXPECT_EQ(result, nullptr);

    object.connected = false;
    result = reinterpret_cast<IDispatch*>(1);
    // An object that is not connected fails even with a valid parent, and the output is still set
    // to null.
    EXPECT_EQ(object.getParent(&result, &parent), static_cast<HRESULT>(0x80040304u));
    EXPECT_EQ(result, nullptr);
  }
  EXPECT_EQ(parent.refs, 0u);
}

// A class reader that explains its failure in the message it was handed.
class Complaining : public Bare {
 public:
  // The message is filled in before the throw. It belongs to the caller, so the text outlives the
  // exception and can become the error description. No record gets as far as ReadProperty.
  void ReadPropertyTree(const PropVal& record, std::wstring& message, bool updateReply) override {
    message = explanation;
    throw failure;
  }
  std::wstring explanation;
  HRESULT failure = static_cast<HRESULT>(0xC0042001u);
};

TEST(ObjectBaseErrors, ReadAndUpdateDescribeFailuresByTheReadersMessage) {
  SetUiLanguage(1033);
  struct Case {
    const char* name;
    const wchar_t* explanation;
    HRESULT failure;
    // Each entry reaches the failing reader by another route: a read from the server, a record
    // already in hand, an update, or a getter that reads first.
    std::function<HRESULT(Complaining&)> call;
    const wchar_t* description;
  } cases[] = {
      {"Read", L"the reply names no document", static_cast<HRESULT>(0xC0042001u),
       [](Complaining& o) { return o.Read(kName); }, L"the reply names no document"},
      {"Read of a held record", L"row without id", static_cast<HRESULT>(0xC0042001u),
       [](Complaining& o) { return o.Read(Text(kName, L"x")); }, L"row without id"},
      {"Update", L"the update reply is empty", static_cast<HRESULT>(0xC0042001u),
       [](Complaining& o) { return o.Update(); }, L"the update reply is empty"},
      {"getter (the read's text stays with the code)", L"no such entry", static_cast<HRESULT>(0xC0042001u),
       [](Complaining& o) {
         LONG size = 0;
         return o.GetLongProperty(&size, kSize, o.size);
       },
       L"no such entry"},
      {"no message: the code's text", L"", kHrBadResponse, [](Complaining& o) { return o.Read(kName); },
       L"Received bad response from the server."},
  };
  for (const Case& c : cases) {
    Complaining object;
    object.explanation = c.explanation;
    object.failure = c.failure;
    object.server = [](ULONG) { return Reply({Text(kName, L"a")}); };
    // Gives Update a tree to read; with a null reply there would be nothing to pass to the failing
    // reader.
    object.updateReply = Reply({});
    EXPECT_EQ(c.call(object), c.failure) << c.name;
    std::wstring description;
    GUID guid{};
    // The description must be there after each failure, under the id from GetInterfaceId, and the
    // returned code must be the one that was thrown.
    ASSERT_TRUE(test::TakeErrorDescription(description, &guid)) << c.name;
    EXPECT_EQ(description, c.description) << c.name;
    EXPECT_EQ(guid, kIid) << c.name;
  }
}

}  // namespace
}  // namespace repoclient
