// The template field against a scripted session: what one read fills in,
// the exact requests of creation (with automatic renaming), change and
// deletion, the drop-down list and the validation of texts.
#include <algorithm>

#include "metadata/template_field.h"
#include "metadata_test_support.h"

namespace repoclient::testing {
namespace {

using namespace metadata_ids;
using hv::test::ScriptedSession;

// Drives template fields, and the repository members that find and list them, against a scripted
// session that records requests and plays back queued answers. A test queues its answers before
// the call that uses them, then checks both the HRESULT and the recorded verb, target, headers or
// body. Known() gives a field filled by one read and Fresh() a new field tied to no repository.
// The setters keep their changes in the object until Create or Update sends them, so many tests
// also compare request counts to show when nothing was sent.
class FieldTest : public MetadataTest {
 protected:
  // A field known by id, read from `element`.
  CComQIPtr<IHVTemplateField> Known(LONG id, PropVal element) {
    // Queued first, because the lookup by id reads the field at once.
    session_->AnswerTree(Tree(std::move(element)));
    CComPtr<IDispatch> field;
    EXPECT_EQ(Database()->GetTemplateFieldByID(id, &field), S_OK);
    return CComQIPtr<IHVTemplateField>(field);
  }
  CComQIPtr<IHVTemplateField> Fresh() {
    CComPtr<IHVTemplateField> field;
    EXPECT_EQ(CHVTemplateField::CreateInstance(&field), S_OK);
    return CComQIPtr<IHVTemplateField>(field);
  }
  void AnswerCreated(LONG id) {
    // The new field's id travels in a reply header, not in a body. Passing 0 would leave the
    // header out.
    ScriptedSession::Answer answer;
    if (id != 0) answer.replyHeaders.push_back(I4(kHeaderId, id));
    session_->AddAnswer(std::move(answer));
  }
};

TEST_F(FieldTest, OneGetFillsEveryPropertyOfAListField) {
  // List entries arrive escaped, as a backslash and two hexadecimal digits: \2c is a comma, so the
  // first entry reads A,B. The default below uses the same form, where \5c is a backslash.
  PropVal list(kList, kKindElement);
  list.AddChild(Text(kV, L"A\\2cB"));
  list.AddChild(Text(kV, L"plain"));
  // The flags 0x3 are 2 for required plus 1 for multi-valued, with nothing set for indexed. The
  // type letter is accepted in lower case.
  auto field = Known(12, FieldElement(12, L"Colour", {Text(kPropType, L"l"), I4(kMaxLength, 40), I4(kPropFlags, 0x3),
                                                      Text(kDef, L"x\\5cy"), Text(kCondition, L"[a-z]+"), list}));
  ASSERT_TRUE(field);
  ASSERT_EQ(session_->RequestCount(), 1u);
  EXPECT_EQ(LastRequest().verb, L"GET");
  EXPECT_EQ(LastRequest().target, L"/%2bHV/prop?id=12");
  Field_Type type{};
  LONG size = 0, count = 0;
  // Indexed starts as true and the others as false, so each expected value has to be written by
  // its getter.
  VARIANT_BOOL required = VARIANT_FALSE, multi = VARIANT_FALSE, indexed = VARIANT_TRUE;
  EXPECT_EQ(field->get_Type(&type), S_OK);
  EXPECT_EQ(type, FIELD_TYPE_LIST);
  field->get_Size(&size);
  EXPECT_EQ(size, 40);
  field->get_Required(&required);
  field->get_MultiValued(&multi);
  field->get_Indexed(&indexed);
  EXPECT_EQ(required, VARIANT_TRUE);
  EXPECT_EQ(multi, VARIANT_TRUE);
  EXPECT_EQ(indexed, VARIANT_FALSE);
  ASSERT_EQ(field->get_Count(&count), S_OK);
  EXPECT_EQ(count, 2);
  CComBSTR item;
  ASSERT_EQ(field->get_Item(1, &item), S_OK);
  EXPECT_STREQ(item, L"A,B");
  // Entries are numbered from 1; with two entries, 0 and 3 are the nearest numbers outside the
  // list.
  for (LONG bad : {0L, 3L}) {
    CComBSTR none;
    EXPECT_EQ(field->get_Item(bad, &none), static_cast<HRESULT>(0x80040410u));
  }
  CComVariant def;
  ASSERT_EQ(field->get_Default(&def), S_OK);
  EXPECT_EQ(def.vt, VT_BSTR);
  EXPECT_STREQ(def.bstrVal, L"x\\y");
  // Still the one request from the lookup: all the getters answered from that read.
  EXPECT_EQ(session_->RequestCount(), 1u);
}

TEST_F(FieldTest, TypeLettersAndBadTypeValues) {
  struct Case {
    PropVal value;
    Field_Type expected;
    HRESULT read;
  };
  PropVal flag(kPropType, kKindBool);
  // A boolean cannot name a type, so this value has to make the read fail.
  flag.SetBool(VARIANT_TRUE);
  // The type may come as a letter in either case or as the number of the type. With the unknown
  // letter X the read succeeds and the field is a string. The boolean fails the read and leaves
  // the type from the first read in place.
  Case cases[] = {{Text(kPropType, L"l"), FIELD_TYPE_LIST, S_OK},
                  {Text(kPropType, L"X"), FIELD_TYPE_STRING, S_OK},
                  {I4(kPropType, 7), FIELD_TYPE_DATETIME, S_OK},
                  {flag, FIELD_TYPE_STRING, static_cast<HRESULT>(0x8004030Du)}};
  for (Case& c : cases) {
    // Each field is a string field first; the second read brings the case.
    PropVal row = FieldElement(5, L"F", {Text(kPropType, L"S")});
    CComPtr<IDispatch> made = CHVTemplateField::CreateForDispatch(Repo(), row);
    // A plain pointer used to call Read directly; made keeps the object alive meanwhile.
    CHVTemplateField* field = CHVTemplateField::FromDispatch(made);
    PropVal second = FieldElement(5, L"F", {c.value});
    EXPECT_EQ(field->Read(second), c.read);
    Field_Type type{};
    field->get_Type(&type);
    EXPECT_EQ(type, c.expected);
  }
  EXPECT_EQ(session_->RequestCount(), 0u);
}

TEST_F(FieldTest, ANewFieldAnswersWithoutRequests) {
  auto field = Fresh();
  // The count starts at -1 and the type at a date, so the expected 0 and unknown have to come from
  // the getters.
  LONG size = 0, count = -1, id = 0;
  Field_Type type = FIELD_TYPE_DATE;
  EXPECT_EQ(field->get_Size(&size), S_OK);
  // 20 is the size a new field starts with.
  EXPECT_EQ(size, 20);
  EXPECT_EQ(field->get_Type(&type), S_OK);
  EXPECT_EQ(type, FIELD_TYPE_UNKNOWN);
  EXPECT_EQ(field->get_Count(&count), S_OK);
  EXPECT_EQ(count, 0);
  // A field without an id reports an error here, while the other getters fall back on the starting
  // values.
  EXPECT_EQ(field->get_ID(&id), static_cast<HRESULT>(0x80040304u));
  VARIANT_BOOL valid = VARIANT_FALSE;
  // Without a pattern any text is valid.
  EXPECT_EQ(field->ValidateRegex(CComBSTR(L"anything"), &valid), S_OK);
  EXPECT_EQ(valid, VARIANT_TRUE);
  EXPECT_EQ(field->get_Required(nullptr), E_POINTER);
  EXPECT_EQ(session_->RequestCount(), 0u);
}

TEST_F(FieldTest, ValidationIsAWholeTextMatchOfTheFieldsOwnPattern) {
  auto field = Known(3, FieldElement(3, L"Code", {Text(kPropType, L"S"), Text(kCondition, L"[0-9]+")}));
  // The pattern must cover the whole text, so 123a and a123 fail although both contain digits.
  // Empty text passes even though the pattern asks for at least one digit.
  const struct {
    const wchar_t* text;
    VARIANT_BOOL valid;
  } cases[] = {{L"123", VARIANT_TRUE}, {L"123a", VARIANT_FALSE}, {L"a123", VARIANT_FALSE}, {L"", VARIANT_TRUE}};
  for (const auto& c : cases) {
    // 2 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a call that wrote nothing would be
    // noticed.
    VARIANT_BOOL valid = 2;
    ASSERT_EQ(field->ValidateRegex(CComBSTR(c.text), &valid), S_OK);
    EXPECT_EQ(valid, c.valid) << c.text;
  }
  // The pattern is applied to string fields but not to this number field, so abc passes.
  auto number = Known(4, FieldElement(4, L"N", {Text(kPropType, L"N"), Text(kCondition, L"[0-9]+")}));
  VARIANT_BOOL valid = VARIANT_FALSE;
  number->ValidateRegex(CComBSTR(L"abc"), &valid);
  EXPECT_EQ(valid, VARIANT_TRUE);

  // The bracket is never closed. Reading such a field succeeds; the error appears only when a text
  // is validated, and the caller's variable keeps its 7.
  auto broken = Known(6, FieldElement(6, L"B", {Text(kPropType, L"S"), Text(kCondition, L"[0-9")}));
  valid = 7;
  EXPECT_EQ(broken->ValidateRegex(CComBSTR(L"1"), &valid), static_cast<HRESULT>(0x80040205u));
  EXPECT_EQ(valid, 7);
}

TEST_F(FieldTest, AFieldNotYetReadJudgesByWhatItHoldsWithoutARequest) {
  // A field row of a template carries only the field's name and id.
  CComPtr<IDispatch> made = CHVTemplateField::CreateForDispatch(Repo(), FieldElement(9, L"Code", {}));
  CComQIPtr<IHVTemplateField> field(made);
  VARIANT_BOOL valid = VARIANT_FALSE;
  ASSERT_EQ(field->ValidateRegex(CComBSTR(L"12a"), &valid), S_OK);
  // The row brought no pattern, so the text is accepted. Validation does not fetch the missing
  // properties first.
  EXPECT_EQ(valid, VARIANT_TRUE);
  EXPECT_EQ(session_->RequestCount(), 0u);
}

TEST_F(FieldTest, CreateRenamesWhileTheNameIsTakenAndReadsTheNewId) {
  auto field = Fresh();
  // Two answers say that the name is taken and the third accepts, so creation takes three
  // attempts.
  session_->AnswerError(static_cast<HRESULT>(0xC004232Au));
  session_->AnswerError(static_cast<HRESULT>(0xC004232Au));
  AnswerCreated(77);
  ASSERT_EQ(field->Create(repository_, CComBSTR(L"Amount"), FIELD_TYPE_NUMBER, VARIANT_TRUE), S_OK);
  auto requests = session_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  // Renaming starts at 2. The added space and parentheses are percent-encoded in the target:
  // Amount (2) becomes Amount%20%282%29.
  const wchar_t* targets[] = {L"/%2bHV/prop/Amount", L"/%2bHV/prop/Amount%20%282%29", L"/%2bHV/prop/Amount%20%283%29"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].verb, L"PUT");
    EXPECT_EQ(requests[i].target, targets[i]);
    EXPECT_EQ(HeaderText(requests[i], kHeaderOverwrite), L"F");
    // Exactly one Overwrite header per attempt: a retry must not add a second one to the headers
    // of the attempt before.
    EXPECT_EQ(std::count_if(requests[i].headers.begin(), requests[i].headers.end(),
                            [](const PropVal& h) { return h.id == kHeaderOverwrite; }),
              1);
  }
  const PropVal& body = *requests[2].body;
  EXPECT_EQ(body.id, kProp);
  // The body has to carry the same changed name as the target.
  EXPECT_EQ(ValueText(PropertyOf(body, kName)), L"Amount (3)");
  EXPECT_EQ(ValueText(ChildOf(body, kPropType)), L"N");
  // A number field is sent with size 0, not with the 20 a new field starts with.
  EXPECT_EQ(ValueText(ChildOf(body, kMaxLength)), L"0");
  LONG id = 0;
  EXPECT_EQ(field->get_ID(&id), S_OK);
  EXPECT_EQ(id, 77);
  // The id came with the creation reply, so no further read was needed.
  EXPECT_EQ(session_->RequestCount(), 3u);
}

TEST_F(FieldTest, CreateChecksItsNameAndGivesUpRenamingAfterABound) {
  auto field = Fresh();
  EXPECT_EQ(field->Create(repository_, CComBSTR(L""), FIELD_TYPE_STRING, VARIANT_TRUE),
            static_cast<HRESULT>(0xC004233Bu));
  // 64 characters is one too many. Both refusals happen before a request and leave the field new,
  // so it can be used again below.
  EXPECT_EQ(field->Create(repository_, CComBSTR(std::wstring(64, L'a')), FIELD_TYPE_STRING, VARIANT_TRUE),
            static_cast<HRESULT>(0xC004233Bu));
  EXPECT_EQ(session_->RequestCount(), 0u);

  // A name of 63 characters is cut to make room for the number.
  session_->AnswerError(static_cast<HRESULT>(0xC004232Au));
  AnswerCreated(5);
  std::wstring longName(63, L'n');
  ASSERT_EQ(Fresh()->Create(repository_, CComBSTR(longName), FIELD_TYPE_STRING, VARIANT_TRUE), S_OK);
  // The suffix, a space and (2), takes 4 characters, so 59 of the 63 remain.
  EXPECT_EQ(ValueText(PropertyOf(*LastRequest().body, kName)), std::wstring(59, L'n') + L" (2)");

  // A server that calls every name taken is not asked for ever.
  size_t before = session_->RequestCount();
  // More refusals are queued than will be used, so it is the client that stops and not the script
  // that runs out.
  for (int i = 0; i < 1200; ++i) session_->AnswerError(static_cast<HRESULT>(0xC004232Au));
  EXPECT_EQ(field->Create(repository_, CComBSTR(L"Busy"), FIELD_TYPE_STRING, VARIANT_TRUE),
            static_cast<HRESULT>(0xC004232Au));
  // The first try and 999 renamed ones. The caller then gets the server's code for a taken name.
  EXPECT_EQ(session_->RequestCount() - before, 1000u);
}

TEST_F(FieldTest, SettersRecordWhatTheNextUpdateSends) {
  auto field = Known(12, FieldElement(12, L"Size", {Text(kPropType, L"S"), I4(kMaxLength, 20), I4(kPropFlags, 0)}));
  // 4000 is the largest size accepted; a value outside 0 to 4000 is refused.
  EXPECT_EQ(field->put_Size(4000), S_OK);
  EXPECT_EQ(field->put_Size(4001), static_cast<HRESULT>(0xC004233Cu));
  EXPECT_EQ(field->put_Size(-1), static_cast<HRESULT>(0xC004233Cu));
  // Set while the field is still a string field. After the change to a date the size goes out as
  // 0, as the body check below shows.
  ASSERT_EQ(field->put_Size(40), S_OK);
  ASSERT_EQ(field->put_Type(FIELD_TYPE_DATE), S_OK);
  ASSERT_EQ(field->put_Required(VARIANT_TRUE), S_OK);
  ASSERT_EQ(field->put_Default(CComVariant(L"$date$")), S_OK);
  ASSERT_EQ(field->Update(), S_OK);
  auto r = LastRequest();
  EXPECT_EQ(r.verb, L"PUT");
  EXPECT_EQ(r.target, L"/%2bHV/prop?id=12");
  // A change is addressed by id and carries no Overwrite header, unlike a creation.
  EXPECT_EQ(HeaderText(r, kHeaderOverwrite), L"<none>");
  EXPECT_EQ(ValueText(ChildOf(*r.body, kMaxLength)), L"0");
  EXPECT_EQ(ValueText(ChildOf(*r.body, kPropType)), L"D");
  // The flags were 0, and required alone adds the value 2.
  EXPECT_EQ(ValueText(ChildOf(*r.body, kPropFlags)), L"2");
  EXPECT_EQ(ValueText(ChildOf(*r.body, kDef)), L"$date$");
  size_t sent = session_->RequestCount();
  // The same type again records nothing; nothing pending sends nothing.
  EXPECT_EQ(field->put_Type(FIELD_TYPE_DATE), S_OK);
  EXPECT_EQ(field->Update(), S_OK);
  EXPECT_EQ(session_->RequestCount(), sent);
}

TEST_F(FieldTest, ADefaultGivenBeforeTheTypeIsFormattedForTheTypeAtUpdate) {
  auto field = Fresh();
  CComVariant zero;
  // Built by hand, because constructing a CComVariant from a double gives VT_R8 and not a date.
  zero.vt = VT_DATE;
  zero.date = 0;
  // The field has no type yet, so the number is kept and becomes the text 2.5 once Create supplies
  // the number type.
  ASSERT_EQ(field->put_Default(CComVariant(2.5)), S_OK);
  AnswerCreated(8);
  ASSERT_EQ(field->Create(repository_, CComBSTR(L"Rate"), FIELD_TYPE_NUMBER, VARIANT_FALSE), S_OK);
  EXPECT_EQ(ValueText(ChildOf(*LastRequest().body, kDef)), L"2.5");
  // A date of 0 clears the default: it goes out as an empty element.
  ASSERT_EQ(field->put_Type(FIELD_TYPE_DATE), S_OK);
  ASSERT_EQ(field->put_Default(zero), S_OK);
  ASSERT_EQ(field->Update(), S_OK);
  const PropVal* def = ChildOf(*LastRequest().body, kDef);
  // An absent element and an empty one mean different things here, so the test first makes sure
  // that the element was sent.
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(ValueText(def), L"");
}

TEST_F(FieldTest, TheDropDownListIsEditedLocallyAndSentEscaped) {
  PropVal list(kList, kKindElement);
  for (const wchar_t* v : {L"one", L"two", L"three"}) list.AddChild(Text(kV, v));
  auto field = Known(2, FieldElement(2, L"Pick", {Text(kPropType, L"L"), list}));
  // With three entries 5 is out of range, and so is 0 below. Neither refused call changes the
  // list.
  EXPECT_EQ(field->put_Item(5, CComBSTR(L"x")), static_cast<HRESULT>(0x80040410u));
  EXPECT_EQ(field->RemoveDropDownListEntry(0), static_cast<HRESULT>(0x80040410u));
  // Index -1 appends. The list goes from one, two, three to four entries; then the first is
  // replaced and the second removed, leaving the tab text, three and the appended a\b.
  ASSERT_EQ(field->put_Item(-1, CComBSTR(L"a\\b")), S_OK);
  ASSERT_EQ(field->put_Item(1, CComBSTR(L"tab\there")), S_OK);
  ASSERT_EQ(field->RemoveDropDownListEntry(2), S_OK);
  ASSERT_EQ(field->Update(), S_OK);
  const PropVal* sent = ChildOf(*LastRequest().body, kList);
  ASSERT_NE(sent, nullptr);
  // The whole list is sent, not only the changed entries.
  ASSERT_EQ(sent->GetChildCount(), 3u);
  EXPECT_EQ(ValueText(&(*sent->children)[0]), L"tab\there");
  EXPECT_EQ(ValueText(&(*sent->children)[1]), L"three");
  // The backslash goes out as \5c, while the tab in the first entry is sent as it is.
  EXPECT_EQ(ValueText(&(*sent->children)[2]), L"a\\5cb");
}

TEST_F(FieldTest, DeleteForgetsTheField) {
  auto field = Known(4, FieldElement(4, L"Gone", {Text(kPropType, L"S")}));
  ASSERT_EQ(field->Delete(), S_OK);
  EXPECT_EQ(LastRequest().verb, L"DELETE");
  EXPECT_EQ(LastRequest().target, L"/%2bHV/prop?id=4");
  LONG id = 0;
  // After deletion the field is like one never created: it has no id, so a second Delete fails
  // with the same code as get_ID.
  EXPECT_EQ(field->get_ID(&id), static_cast<HRESULT>(0x80040304u));
  EXPECT_EQ(field->Delete(), static_cast<HRESULT>(0x80040304u));
}

TEST_F(FieldTest, RepositoryMembersCheckNamesBeforeAnyRequest) {
  CComPtr<IDispatch> out;
  // Lookups refuse an empty, null or overlong name with a code of their own, different from the
  // one Create gives for a bad name.
  EXPECT_EQ(Database()->GetTemplateFieldByName(CComBSTR(L""), &out), static_cast<HRESULT>(0x80040315u));
  EXPECT_EQ(Database()->GetTemplateByName(nullptr, &out), static_cast<HRESULT>(0x80040315u));
  EXPECT_EQ(Database()->GetTemplateByName(CComBSTR(std::wstring(64, L't')), &out), static_cast<HRESULT>(0x80040315u));
  EXPECT_EQ(Database()->GetTemplateByName(CComBSTR(L"x"), nullptr), E_POINTER);
  EXPECT_EQ(session_->RequestCount(), 0u);
  // Here the name is well formed, so the request goes out. The server's code comes back unchanged
  // and out stays null.
  session_->AnswerError(static_cast<HRESULT>(0xC0042338u));
  EXPECT_EQ(Database()->GetTemplateFieldByName(CComBSTR(L"Missing"), &out), static_cast<HRESULT>(0xC0042338u));
  EXPECT_EQ(LastRequest().target, L"/%2bHV/prop/Missing");
  EXPECT_EQ(out, nullptr);
}

TEST_F(FieldTest, FieldListingsAskWhatTheirMemberNames) {
  const struct {
    // Selects the repository method to call: 0 for all fields, 1 for all with rights preloaded, 2
    // for the unassigned ones.
    int member;
    const wchar_t* target;
  } cases[] = {{0, L"/%2bHV/prop?preloadrights=0"},
               {1, L"/%2bHV/prop?preloadrights=1"},
               {2, L"/%2bHV/prop?preloadrights=0&type=unassigned"}};
  for (const auto& c : cases) {
    PropVal col(kCol, kKindElement);
    col.AddChild(FieldElement(1, L"A", {Text(kPropType, L"S")}));
    col.AddChild(FieldElement(2, L"B", {Text(kPropType, L"N")}));
    session_->AnswerTree(Tree(col));
    CComPtr<IDispatch> list;
    HRESULT hr = c.member == 0   ? Database()->GetAllTemplateFields(&list)
                 : c.member == 1 ? Database()->GetAllTemplateFieldsEx(VARIANT_TRUE, &list)
                                 : Database()->GetAllUnassignedFields(&list);
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(LastRequest().verb, L"XREPORT");
    EXPECT_EQ(LastRequest().target, c.target);
    CComQIPtr<IHVCollection> collection(list);
    LONG count = 0;
    collection->get_Count(&count);
    EXPECT_EQ(count, 2);
    CComVariant item;
    // Items are numbered from 1 and keep the order of the rows, so the second is B.
    ASSERT_EQ(collection->get_Item(2, &item), S_OK);
    CComBSTR name;
    CComQIPtr<IHVTemplateField>(item.pdispVal)->get_Name(&name);
    EXPECT_STREQ(name, L"B");
  }
  // A single field element instead of a collection is refused as a malformed reply, with the same
  // code as a type value of the wrong kind.
  session_->AnswerTree(Tree(FieldElement(1, L"A", {})));
  CComPtr<IDispatch> list;
  EXPECT_EQ(Database()->GetAllTemplateFields(&list), static_cast<HRESULT>(0x8004030Du));
}

}  // namespace
}  // namespace repoclient::testing
