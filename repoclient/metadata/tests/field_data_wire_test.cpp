// The field-data requests as they leave the client against the scripted
// HTTP server: the one "PROPFIND" that loads every value and the
// template, and the one "PROPPATCH" of an update, with the values' text
// forms, the rules for single- and multi-valued fields, the failures the
// server reports per field, and the fields the repository object looks up.
#include <gtest/gtest.h>

#include <map>

#include "metadata/field_data.h"
#include "metadata/field_text.h"
#include "metadata/template.h"
#include "metadata/template_field.h"
#include "tag_engine_support.h"
#include "tag_wire_support.h"

namespace repoclient::testing {
namespace {

// A repository object that answers the template and field lookups of the
// field data from tables the test sets, as objects made from rows.
class ScriptedRepository : public hv::test::Database {
 public:
  struct Field {
    const wchar_t* letter;
    bool multi;
  };

  // The table is searched for the exact spelling, case included. A miss returns an error code and
  // leaves result untouched. On a hit Detach passes the new object's reference to the caller, who
  // has to release it. creator is dereferenced, so it must be set before a lookup that succeeds.
  HRESULT GetTemplateFieldByName(BSTR name, IDispatch** result) override {
    ++fieldLookups;
    auto it = fields.find(name);
    if (it == fields.end()) return static_cast<HRESULT>(0xC0042329);
    *result = CHVTemplateField::CreateForDispatch(*creator, FieldRow(it->first)).Detach();
    return S_OK;
  }
  // The row carries one child per field in the order of the table, and that order is what
  // get_FieldName shows later. Every template gets the same id, 70, so tests tell templates apart
  // by name.
  HRESULT GetTemplateByName(BSTR name, IDispatch** result) override {
    auto it = templates.find(name);
    if (it == templates.end()) return static_cast<HRESULT>(0xC0042329);
    PropVal row(ULONG{100504}, kKindElement);
    row.AddProperty(Text(10001, name));
    PropVal id(ULONG{10009}, kKindI4);
    id.value.vt = VT_I4;
    id.value.lVal = 70;
    row.AddProperty(id);
    PropVal& list = row.AddChild(PropVal(ULONG{100602}, kKindElement));
    for (const std::wstring& field : it->second) list.AddChild(FieldRow(field));
    *result = CHVTemplate::CreateForDispatch(*creator, row).Detach();
    return S_OK;
  }

  static PropVal Text(ULONG id, const std::wstring& text) {
    PropVal p(id, kKindText);
    p.SetString(text.c_str());
    return p;
  }
  // fields.at throws for an unknown name, so a template may list only fields that the fields table
  // defines. The id is 10 plus the length of the name: Title and Count both get 15, so an id does
  // not identify a field here. The flags are 1 for a multi-valued field and 0 otherwise.
  PropVal FieldRow(const std::wstring& name) {
    const Field& f = fields.at(name);
    PropVal row(ULONG{100503}, kKindElement);
    row.AddProperty(Text(10001, name));
    PropVal id(ULONG{10009}, kKindI4);
    id.value.vt = VT_I4;
    id.value.lVal = static_cast<LONG>(10 + name.size());
    row.AddProperty(id);
    row.AddChild(Text(100330, f.letter));
    PropVal flags(ULONG{100333}, kKindUI4);
    flags.value.vt = VT_UI4;
    flags.value.ulVal = f.multi ? 1 : 0;
    row.AddChild(flags);
    return row;
  }

  IHVObjectImpl* creator = nullptr;
  std::map<std::wstring, Field> fields;
  std::map<std::wstring, std::vector<std::wstring>> templates;
  int fieldLookups = 0;
};

// Wraps the properties into a 207 reply with exactly one resource, /hv/A, and one propstat of
// status 200. props goes in as it is, so it has to be markup already.
Response Values(const std::string& props) {
  std::string body = std::string(kXmlHead) + "<D:multistatus " + kNamespaces +
                     "><D:response><D:href>/hv/A</D:href><D:propstat><D:prop>" + props +
                     "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>";
  return Branded(207).Header("Content-Type", "application/xml").Body(body);
}

// value is markup, not plain text: One gives a single HV:propval, while a multi-valued field
// passes an HV:propvals list of HV:v elements together with flags 1.
std::string Prop(const char* name, const char* letter, int flags, const std::string& value) {
  return std::string("<HV:prop HV:name=\"") + name + "\"><HV:proptype>" + letter + "</HV:proptype><HV:propflags>" +
         std::to_string(flags) + "</HV:propflags>" + value + "</HV:prop>";
}

std::string One(const char* text) { return std::string("<HV:propval>") + text + "</HV:propval>"; }

class FieldDataWireTest : public WireFixture<ScriptedRepository> {
 protected:
  void SetUp() override {
    WireFixture::SetUp();
    InstallFieldDataFactory();
    // Set before a test can cause a template or field lookup, since the scripted repository makes
    // its objects through it. In the tables below Keys, Dates and Amounts are multi-valued, and
    // the order of Invoice fixes positions 1 to 4 in the tests that load it.
    database.creator = &connection;
    database.fields = {{L"Title", {L"S", false}},  {L"Amount", {L"N", false}}, {L"Due", {L"D", false}},
                       {L"Keys", {L"S", true}},    {L"Count", {L"I", false}},  {L"Dates", {L"D", true}},
                       {L"Note", {L"S", false}},  {L"Amounts", {L"N", true}}};
    database.templates = {{L"Invoice", {L"Title", L"Amount", L"Due", L"Keys"}}};
  }
  // The field data of the folder \A, loaded from `props`.
  CComQIPtr<IHVFieldData> Loaded(const std::string& props, bool preload = false) {
    // Values are fetched on first use, so the reply is queued before get_FieldCount sets off the
    // load. Sent then takes the requests so far off the record, and a test that calls it later
    // sees only what came after.
    CComQIPtr<IHVFieldData> data = Unloaded(preload);
    server.Reply(Values(props));
    LONG count = 0;
    EXPECT_EQ(S_OK, data->get_FieldCount(&count));
    Sent();
    return data;
  }
  // Stops before the values are asked for: only the folder's own row has been answered. The entry
  // is kept in folder because the locking part of the update test needs the very entry that the
  // field data belongs to.
  CComQIPtr<IHVFieldData> Unloaded(bool preload = false) {
    server.Reply(FolderRow(3));
    folder = CComQIPtr<IHVFolder>(LoadEntryByPath(connection, L"\\A").p);
    CComPtr<IDispatch> data;
    EXPECT_EQ(S_OK, preload ? folder->get_FieldDataEx(VARIANT_TRUE, &data) : folder->get_FieldData(&data));
    Sent();
    return CComQIPtr<IHVFieldData>(data);
  }
  std::wstring NameAt(IHVFieldData* data, LONG index) {
    CComBSTR name;
    EXPECT_EQ(S_OK, data->get_FieldName(index, &name));
    return name.m_str ? name.m_str : L"";
  }
};

TEST_F(FieldDataWireTest, OnePropfindLoadsTheValuesAndTheTemplatesOrder) {
  CComQIPtr<IHVFieldData> data = Unloaded();
  // The reply leaves out Title, which Invoice holds, and gives Note, which Invoice does not. That
  // makes 5 fields: the template's 4, with Title empty, and Note after them. In the second value
  // of Keys, \0a is the escape that Update also writes for a line feed.
  server.Reply(Values("<HV:hvprops>" + Prop("Amount", "N", 0, One("1234.5")) +
                      Prop("Due", "D", 0, One("Tue, 01 Feb 2000")) +
                      Prop("Keys", "S", 1, "<HV:propvals><HV:v>a</HV:v><HV:v>b\\0ac</HV:v></HV:propvals>") +
                      Prop("Note", "L", 0, One("side")) + "</HV:hvprops><HV:pset HV:name=\"Invoice\"/>"));
  LONG count = 0;
  ASSERT_EQ(S_OK, data->get_FieldCount(&count));
  std::vector<RecordedRequest> sent = Sent();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("PROPFIND", sent[0].verb);
  EXPECT_EQ("/hv/A", sent[0].target);
  EXPECT_EQ("0", sent[0].Header("Depth"));
  EXPECT_NE(std::string::npos, sent[0].body.find("<HV:hvprops/><D:prop><HV:pset/></D:prop>")) << sent[0].body;

  // The template's fields first, in its order, then the others.
  EXPECT_EQ(5, count);
  EXPECT_EQ(L"Title", NameAt(data, 1));
  EXPECT_EQ(L"Keys", NameAt(data, 4));
  EXPECT_EQ(L"Note", NameAt(data, 5));
  CComBSTR none;
  // Positions run from 1 to the count of 5, so 0 and 6 are the nearest ones outside.
  EXPECT_EQ(kHrNoSuchField, data->get_FieldName(0, &none));
  EXPECT_EQ(kHrNoSuchField, data->get_FieldName(6, &none));

  CComVariant amount, due, keys, title, unknown;
  ASSERT_EQ(S_OK, data->get_Field(CComBSTR(L"amount"), &amount));
  EXPECT_EQ(VT_DECIMAL, amount.vt);
  ASSERT_EQ(S_OK, data->get_Field(CComBSTR(L"Due"), &due));
  ASSERT_EQ(VT_DATE, due.vt);
  EXPECT_DOUBLE_EQ(36557.0, due.date);
  ASSERT_EQ(S_OK, data->get_FieldByIndex(4, &keys));
  ASSERT_EQ(VT_ARRAY | VT_VARIANT, keys.vt);
  LONG upper = -1;
  SafeArrayGetUBound(keys.parray, 1, &upper);
  EXPECT_EQ(1, upper);
  CComBSTR text;
  // Asked for as text, a multi-valued field gives its first value only.
  ASSERT_EQ(S_OK, data->get_FieldByIndexAsString(4, &text));
  EXPECT_STREQ(L"a", text.m_str);
  ASSERT_EQ(S_OK, data->get_Field(CComBSTR(L"Title"), &title));
  EXPECT_EQ(VT_EMPTY, title.vt);
  // Reading an unknown name succeeds with VT_EMPTY, just as Title does without a value, so a
  // caller cannot tell the two apart by this result.
  ASSERT_EQ(S_OK, data->get_Field(CComBSTR(L"No such field"), &unknown));
  EXPECT_EQ(VT_EMPTY, unknown.vt);
  Field_Type type = FIELD_TYPE_UNKNOWN;
  ASSERT_EQ(S_OK, data->get_FieldType(CComBSTR(L"Note"), &type));
  EXPECT_EQ(FIELD_TYPE_STRING, type);
  LONG supplemental = 0;
  ASSERT_EQ(S_OK, data->get_SupplementalFieldCount(&supplemental));
  EXPECT_EQ(1, supplemental);
  VARIANT_BOOL is = VARIANT_FALSE;
  ASSERT_EQ(S_OK, data->get_IsSupplementalField(CComBSTR(L"NOTE"), &is));
  EXPECT_EQ(VARIANT_TRUE, is);
  // The reads above were all served from the one load, and the Update that follows sends nothing
  // because no value was changed.
  EXPECT_TRUE(Sent().empty());
  ASSERT_EQ(S_OK, data->Update());
  EXPECT_TRUE(Sent().empty());
}

TEST_F(FieldDataWireTest, UpdateSendsOneProppatchOfTheSetAndRemoveParts) {
  CComQIPtr<IHVFieldData> data =
      Loaded("<HV:hvprops>" + Prop("Title", "S", 0, One("old")) + Prop("Count", "I", 0, One("4")) +
             "</HV:hvprops><HV:pset/>");
  // The changes are only gathered until Update. $date$ and %(parent) are kept as text although
  // Dates is a date field, and the null element of its array does not reach the request. The name
  // count is matched to the loaded Count, whose spelling the remove part uses.
  ASSERT_EQ(S_OK, data->put_Field(CComBSTR(L"Title"), CComVariant(L"two\nlines\\")));
  ASSERT_EQ(S_OK, data->put_Field(CComBSTR(L"Amount"), CComVariant(L"12.5")));
  ASSERT_EQ(S_OK, data->put_Field(CComBSTR(L"Dates"), VariantArray({L"$date$", nullptr})));
  ASSERT_EQ(S_OK, data->AppendValue(CComBSTR(L"Dates"), CComVariant(L"%(parent)")));
  ASSERT_EQ(S_OK, data->RemoveField(CComBSTR(L"count")));
  CComVariant zero;
  zero.vt = VT_DATE;
  zero.date = 0;
  ASSERT_EQ(S_OK, data->put_Field(CComBSTR(L"Due"), zero));
  Sent();
  ASSERT_EQ(S_OK, data->Update());
  std::vector<RecordedRequest> sent = Sent();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("PROPPATCH", sent[0].verb);
  EXPECT_EQ("/hv/A", sent[0].target);
  EXPECT_FALSE(sent[0].Header("If").has_value());
  const std::string& body = sent[0].body;
  // The set part comes before the remove part, and its fields stand in order of name, not of the
  // calls: Title was put first and is sent last. A line feed goes out as \0a and a backslash as
  // \5c. Due appears in neither part.
  EXPECT_NE(std::string::npos, body.find("<D:set><D:prop><F:Amount>12.5</F:Amount><F:Dates><HV:v>$date$</HV:v>"
                                         "<HV:v>%(parent)</HV:v></F:Dates><F:Title>two\\0alines\\5c</F:Title>"
                                         "</D:prop></D:set><D:remove><D:prop><F:Count/></D:prop></D:remove>"))
      << body;

  // A date of 0 (an unset script Date) is not sent, so that it erases
  // nothing on the server, and the object still shows it.
  CComVariant due;
  ASSERT_EQ(S_OK, data->get_Field(CComBSTR(L"Due"), &due));
  EXPECT_EQ(VT_DATE, due.vt);
  EXPECT_EQ(0.0, due.date);
  CComVariant count;
  ASSERT_EQ(S_OK, data->get_Field(CComBSTR(L"Count"), &count));
  EXPECT_EQ(VT_EMPTY, count.vt);
  // A successful Update clears the pending changes, including the date of 0 that was held back, so
  // a second one has nothing to send.
  ASSERT_EQ(S_OK, data->Update());
  EXPECT_TRUE(Sent().empty());

  // Under the entry's lock the update carries its token.
  server.Reply(Branded(200).Header("Lock-Token", "<opaquelocktoken:7>"));
  ASSERT_EQ(S_OK, folder->LockObject(LOCK_TYPE_WRITE));
  ASSERT_EQ(S_OK, data->put_Field(CComBSTR(L"Title"), CComVariant(L"x")));
  // Takes the lock request off the record, so that the PROPPATCH is the only request counted after
  // it.
  Sent();
  ASSERT_EQ(S_OK, data->Update());
  sent = Sent();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("(<opaquelocktoken:7>)", sent[0].Header("If"));
}

TEST_F(FieldDataWireTest, SingleAndMultiValuedRules) {
  CComQIPtr<IHVFieldData> data =
      Loaded("<HV:hvprops>" + Prop("Keys", "S", 1, "<HV:propvals><HV:v>a</HV:v><HV:v>b</HV:v></HV:propvals>") +
             Prop("Count", "I", 0, One("4")) + "</HV:hvprops><HV:pset/>");
  // The cases share one object and build on each other, so their order matters. Keys starts with a
  // and b, and appending c makes 3; an array holding only null leaves those 3; a single value then
  // replaces them all and leaves 1. For Count an array of one is unwrapped, two values or an
  // append are refused, and -1 overflows because the field is unsigned.
  struct Case {
    const wchar_t* field;
    CComVariant value;
    bool append;
    HRESULT expected;
    VARTYPE held;   // VT_EMPTY: not checked
    LONG elements;  // of a held array
  } cases[] = {
      {L"Count", VariantArray({L"7"}), false, S_OK, VT_BSTR, 0},
      {L"Count", CComVariant(7.0), false, S_OK, VT_UI4, 0},
      {L"Count", VariantArray({L"7", L"8"}), false, kHrNotMultiValued, VT_EMPTY, 0},
      {L"Count", CComVariant(L"9"), true, kHrNotMultiValued, VT_EMPTY, 0},
      {L"Count", CComVariant(-1), false, static_cast<HRESULT>(DISP_E_OVERFLOW), VT_EMPTY, 0},
      {L"Title", VariantArray({nullptr, nullptr}), false, S_OK, VT_BSTR, 0},
      {L"Keys", CComVariant(L"c"), true, S_OK, VT_ARRAY | VT_VARIANT, 3},
      {L"Keys", VariantArray({nullptr}), false, S_OK, VT_ARRAY | VT_VARIANT, 3},
      {L"Keys", CComVariant(L"only"), false, S_OK, VT_ARRAY | VT_VARIANT, 1},
      {L"Amount", CComVariant(L"not a number"), false, S_OK, VT_BSTR, 0},
  };
  for (Case& c : cases) {
    HRESULT hr = c.append ? data->AppendValue(CComBSTR(c.field), c.value) : data->put_Field(CComBSTR(c.field), c.value);
    EXPECT_EQ(c.expected, hr) << c.field;
    if (c.held == VT_EMPTY) continue;
    CComVariant held;
    ASSERT_EQ(S_OK, data->get_Field(CComBSTR(c.field), &held));
    EXPECT_EQ(c.held, held.vt) << c.field;
    if (c.held & VT_ARRAY) {
      LONG upper = -1;
      SafeArrayGetUBound(held.parray, 1, &upper);
      EXPECT_EQ(c.elements, upper + 1) << c.field;
    }
  }
  // A text that is no number fails when it is sent, before any request.
  Sent();
  // Text is held as given and converted only for sending, which is why put_Field took it for
  // Amount. One value that cannot be converted stops the whole update, so the valid changes to
  // Count and Keys are not sent either.
  EXPECT_EQ(static_cast<HRESULT>(DISP_E_TYPEMISMATCH), data->Update());
  EXPECT_TRUE(Sent().empty());
}

// A typed array of the caller's: each element as its own value, whatever
// its size (a DECIMAL fills a whole VARIANT).
TEST_F(FieldDataWireTest, TypedArraysGiveTheirElementsAsTheyAre) {
  struct Case {
    VARTYPE element;
    const char* sent;
  } cases[] = {
      {VT_DECIMAL, "<F:Amounts><HV:v>12.5</HV:v><HV:v>3</HV:v></F:Amounts>"},
      {VT_R8, "<F:Amounts><HV:v>12.5</HV:v><HV:v>3</HV:v></F:Amounts>"},
      {VT_BSTR, "<F:Amounts><HV:v>12.5</HV:v><HV:v>3</HV:v></F:Amounts>"},
  };
  for (const Case& c : cases) {
    CComQIPtr<IHVFieldData> data = Loaded("<HV:hvprops></HV:hvprops><HV:pset/>");
    SAFEARRAY* array = SafeArrayCreateVector(c.element, 0, 2);
    ASSERT_TRUE(array);
    const wchar_t* texts[] = {L"12.5", L"3"};
    for (LONG i = 0; i < 2; ++i) {
      CComVariant text(texts[i]), item;
      ASSERT_EQ(S_OK, VariantChangeTypeEx(&item, &text, LOCALE_INVARIANT, 0, c.element));
      // SafeArrayPutElement takes a BSTR itself, but a pointer to the value for a DECIMAL or a
      // double. It stores a copy, so item can free its own value at the end of each round.
      void* at = c.element == VT_DECIMAL ? static_cast<void*>(&item.decVal)
                 : c.element == VT_BSTR  ? static_cast<void*>(item.bstrVal)
                                         : static_cast<void*>(&item.dblVal);
      ASSERT_EQ(S_OK, SafeArrayPutElement(array, &i, at));
    }
    CComVariant value;
    value.vt = VT_ARRAY | c.element;
    value.parray = array;
    ASSERT_EQ(S_OK, data->put_Field(CComBSTR(L"Amounts"), value)) << c.element;
    Sent();
    ASSERT_EQ(S_OK, data->Update()) << c.element;
    std::vector<RecordedRequest> sent = Sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_NE(std::string::npos, sent[0].body.find(c.sent)) << c.element << " " << sent[0].body;
  }
  // A by-reference array without its array is refused, not followed.
  CComQIPtr<IHVFieldData> data = Loaded("<HV:hvprops></HV:hvprops><HV:pset/>");
  VARIANT dangling;
  dangling.vt = VT_BYREF | VT_ARRAY | VT_VARIANT;
  dangling.pparray = nullptr;
  EXPECT_EQ(E_INVALIDARG, data->put_Field(CComBSTR(L"Amounts"), dangling));
  // An array of VARIANTs named as an array of 32-bit numbers.
  CComVariant misnamed = VariantArray({L"1", L"2"});
  // The array still holds VARIANTs, so vt no longer agrees with its elements. Reading them as
  // 32-bit numbers would take pieces of VARIANTs for values, hence the refusal. The tag is put
  // back afterwards so that variant and array agree when the destructor clears them.
  misnamed.vt = VT_ARRAY | VT_I4;
  EXPECT_EQ(E_INVALIDARG, data->put_Field(CComBSTR(L"Amounts"), misnamed));
  misnamed.vt = VT_ARRAY | VT_VARIANT;
}

TEST_F(FieldDataWireTest, ANameIsOneFieldHoweverItIsSpelt) {
  CComQIPtr<IHVFieldData> data = Loaded("<HV:hvprops>" + Prop("Title", "S", 0, One("old")) + "</HV:hvprops><HV:pset/>");
  // The scripted repository knows only the exact spelling Title, so success here means that the
  // name was matched to the loaded field. The count stays 1 and the loaded spelling is kept. The
  // later removal takes the place of the pending value, so no set part is sent.
  ASSERT_EQ(S_OK, data->put_Field(CComBSTR(L"TITLE"), CComVariant(L"new")));
  LONG count = 0;
  ASSERT_EQ(S_OK, data->get_FieldCount(&count));
  EXPECT_EQ(1, count);
  EXPECT_EQ(L"Title", NameAt(data, 1));
  ASSERT_EQ(S_OK, data->RemoveField(CComBSTR(L"title")));
  Sent();
  ASSERT_EQ(S_OK, data->Update());
  std::vector<RecordedRequest> sent = Sent();
  ASSERT_EQ(1u, sent.size());
  EXPECT_NE(std::string::npos, sent[0].body.find("<D:remove><D:prop><F:Title/></D:prop></D:remove>")) << sent[0].body;
  EXPECT_EQ(std::string::npos, sent[0].body.find("<D:set>")) << sent[0].body;
}

TEST_F(FieldDataWireTest, RefusedValuesAreReportedPerField) {
  CComQIPtr<IHVFieldData> data = Loaded("<HV:hvprops/><HV:pset/>");
  ASSERT_EQ(S_OK, data->put_Field(CComBSTR(L"Title"), CComVariant(L"far too long")));
  ASSERT_EQ(S_OK, data->put_Field(CComBSTR(L"Note"), CComVariant(L"fine")));
  // Note comes first in the reply, but its 424 says only that it failed because something else
  // did. Update must return the code of Title, the actual cause, and the list of bad values must
  // hold Title alone.
  std::string reply = std::string(kXmlHead) + "<D:multistatus " + kNamespaces +
                      " xmlns:F=\"http://www.halvorn.com/namespaces/cr/fields/\"><D:response><D:href>/hv/A</D:href>"
                      "<D:propstat><D:prop><F:Note/></D:prop><D:status>HTTP/1.1 424 Failed Dependency</D:status>"
                      "<HV:hverrorcode>C004235E</HV:hverrorcode></D:propstat>"
                      "<D:propstat><D:prop><F:Title/></D:prop><D:status>HTTP/1.1 400 Bad Request</D:status>"
                      "<HV:hverrorcode>C004233C</HV:hverrorcode></D:propstat></D:response></D:multistatus>";
  server.Reply(Branded(207).Header("Content-Type", "application/xml").Body(reply));
  EXPECT_EQ(static_cast<HRESULT>(0xC004233C), data->Update());
  CComPtr<IDispatch> bad;
  ASSERT_EQ(S_OK, data->get_BadFieldValues(&bad));
  CComQIPtr<IHVCollection> list(bad);
  LONG count = 0;
  ASSERT_EQ(S_OK, list->get_Count(&count));
  ASSERT_EQ(1, count);
  CComVariant first;
  ASSERT_EQ(S_OK, list->get_Item(1, &first));
  CComQIPtr<IHVErrorObject> error(first.pdispVal);
  CComBSTR name;
  LONG code = 0;
  ASSERT_EQ(S_OK, error->get_ObjectName(&name));
  ASSERT_EQ(S_OK, error->get_ErrorCode(&code));
  EXPECT_STREQ(L"Title", name.m_str);
  EXPECT_EQ(static_cast<LONG>(0xC004233C), code);
  CComVariant none;
  EXPECT_EQ(kHrIndexOutOfRange, list->get_Item(2, &none));
  // The changes stay for a later update.
  Sent();
  ASSERT_EQ(S_OK, data->Update());
  EXPECT_EQ(1u, Sent().size());
}

TEST_F(FieldDataWireTest, TemplateAssignmentAndAFailedLookup) {
  CComQIPtr<IHVFieldData> data = Loaded("<HV:hvprops/><HV:pset HV:name=\"Invoice\"/>");
  ASSERT_EQ(S_OK, data->put_Template(nullptr));
  CComPtr<IDispatch> templ;
  ASSERT_EQ(S_OK, data->get_Template(&templ));
  EXPECT_FALSE(templ);
  LONG count = 0;
  // The four fields that came with Invoice stay listed, without values, after the template is
  // taken off.
  ASSERT_EQ(S_OK, data->get_FieldCount(&count));
  EXPECT_EQ(4, count);
  ASSERT_EQ(S_OK, data->Update());
  std::vector<RecordedRequest> sent = Sent();
  ASSERT_EQ(1u, sent.size());
  // Taking the template off is sent as setting an empty HV:pset, not as removing the property.
  EXPECT_NE(std::string::npos, sent[0].body.find("<D:set><D:prop><HV:pset/></D:prop></D:set>")) << sent[0].body;

  // A template that cannot be found is reported, not shown as none.
  CComQIPtr<IHVFieldData> preloaded = Loaded("<HV:hvprops/><HV:pset HV:name=\"Gone\"/><HV:psetex/>", true);
  CComPtr<IDispatch> missing;
  EXPECT_EQ(static_cast<HRESULT>(0xC0042329), preloaded->get_Template(&missing));
  EXPECT_FALSE(missing);
}

TEST_F(FieldDataWireTest, NullResultPointersAndAVersionsValues) {
  CComQIPtr<IHVFieldData> data = Loaded("<HV:hvprops/><HV:pset/>");
  CComBSTR name(L"Title");
  EXPECT_EQ(E_POINTER, data->get_Field(name, nullptr));
  EXPECT_EQ(E_POINTER, data->get_FieldCount(nullptr));
  EXPECT_EQ(E_POINTER, data->get_FieldName(1, nullptr));
  EXPECT_EQ(E_POINTER, data->get_FieldAsString(name, nullptr));
  EXPECT_EQ(E_POINTER, data->get_FieldType(name, nullptr));
  EXPECT_EQ(E_POINTER, data->get_FieldObject(name, nullptr));
  EXPECT_EQ(E_POINTER, data->get_SupplementalFieldCount(nullptr));
  EXPECT_EQ(E_POINTER, data->get_IsSupplementalField(name, nullptr));
  EXPECT_EQ(E_POINTER, data->get_Template(nullptr));
  EXPECT_EQ(E_POINTER, data->get_Entry(nullptr));
  EXPECT_EQ(E_POINTER, data->get_BadFieldValues(nullptr));
  CComVariant v;
  // A null field object is a bad argument, unlike the null result pointers above, which give
  // E_POINTER.
  EXPECT_EQ(E_INVALIDARG, data->get_FieldByObject(nullptr, &v));
  EXPECT_TRUE(Sent().empty());

  // A version's values take no changes. Both puts are refused without a request: the record at the
  // end holds a single one, made by get_FieldAsString. Its target ends in the two numbers given
  // here, and the plus sign in it is percent-encoded as %2b.
  CComQIPtr<IHVFieldData> version(CHVFieldData::CreateForVersion(connection, 5, 2));
  EXPECT_EQ(kHrActionNotPermitted, version->put_Field(name, CComVariant(L"x")));
  EXPECT_EQ(kHrActionNotPermitted, version->put_Template(nullptr));
  server.Reply(Values("<HV:hvprops>" + Prop("Title", "S", 0, One("then")) + "</HV:hvprops>"));
  CComBSTR then;
  ASSERT_EQ(S_OK, version->get_FieldAsString(name, &then));
  EXPECT_STREQ(L"then", then.m_str);
  std::vector<RecordedRequest> sent = Sent();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("/hv/%2bHV/version/5/2", sent[0].target);
}

TEST_F(FieldDataWireTest, MalformedValueRepliesAreRefusedAndLeaveNothingLoaded) {
  // The first record has no HV:name and the last has flags that are not a number. One such record
  // is enough to refuse the whole reply.
  const std::string bodies[] = {
      "<HV:hvprops><HV:prop><HV:proptype>S</HV:proptype><HV:propflags>0</HV:propflags></HV:prop></HV:hvprops>",
      "<HV:hvprops>" + Prop("Title", "S", 0, One("x")).replace(Prop("Title", "S", 0, One("x")).find("<HV:proptype>"), 25, "") +
          "</HV:hvprops>",
      "<HV:hvprops><HV:prop HV:name=\"Title\"><HV:proptype>S</HV:proptype><HV:propflags>many</HV:propflags>"
      "</HV:prop></HV:hvprops>",
  };
  for (const std::string& body : bodies) {
    CComQIPtr<IHVFieldData> data = Unloaded();
    server.Reply(Values(body));
    LONG count = 0;
    EXPECT_EQ(kHrBadResponse, data->get_FieldCount(&count)) << body;
    // The next member asks again.
    server.Reply(Values("<HV:hvprops/>"));
    EXPECT_EQ(S_OK, data->get_FieldCount(&count));
    // Zero fields after the second reply shows that nothing from the refused record was kept in
    // the object.
    EXPECT_EQ(0, count);
  }
  // A reply of two resources is not the one record of an entry.
  CComQIPtr<IHVFieldData> data = Unloaded();
  std::string two = std::string(kXmlHead) + "<D:multistatus " + kNamespaces +
                    "><D:response><D:href>/hv/A</D:href><D:status>HTTP/1.1 200 OK</D:status></D:response>"
                    "<D:response><D:href>/hv/B</D:href><D:status>HTTP/1.1 200 OK</D:status></D:response></D:multistatus>";
  server.Reply(Branded(207).Header("Content-Type", "application/xml").Body(two));
  LONG count = 0;
  EXPECT_EQ(kHrBadResponse, data->get_FieldCount(&count));
}

}  // namespace
}  // namespace repoclient::testing
