// Field and template definitions of an exported volume (filled from their
// elements, never a request; matching with repository fields and
// templates) and the merge of fields (the request, renaming, the new
// field).
#include "metadata/definitions.h"
#include "metadata/merged_field.h"
#include "metadata/template.h"
#include "metadata/template_field.h"
#include "metadata_test_support.h"

namespace repoclient::testing {
namespace {

using namespace metadata_ids;

// The shared helper builds an element for a field; changing its id to kPropDef makes it a
// definition. The fixed id 3 and name Def are irrelevant to the matching, which the cases vary
// through type, size and flags.
PropVal DefinitionRow(const wchar_t* type, LONG size, LONG flags) {
  PropVal e = FieldElement(3, L"Def", {Text(kPropType, type), I4(kMaxLength, size), I4(kPropFlags, flags)});
  e.id = kPropDef;
  return e;
}

class DefinitionTest : public MetadataTest {
 protected:
  // A repository field of `type`, `size` and flags, filled from a row.
  CComPtr<IDispatch> RepositoryField(const wchar_t* type, LONG size, LONG flags) {
    // The row already holds all that matching compares, so the test needs no scripted answer for
    // this field.
    return CHVTemplateField::CreateForDispatch(
        Repo(), FieldElement(9, L"F", {Text(kPropType, type), I4(kMaxLength, size), I4(kPropFlags, flags)}));
  }
};

TEST_F(DefinitionTest, MatchingNeedsCompatibleTypesSizesAndMultiValues) {
  // The field must be able to hold whatever the definition allows. A string of 40 fits a list of
  // 40 or 60 but not of 30; a number matches a number even at 90 against 0, while B of 10 against
  // 5 fails. Flag 1 on the definition must be present on the field too, but a field may have it
  // when the definition does not. Different types such as N and I, or D and S, do not match.
  const struct {
    const wchar_t* defType;
    LONG defSize, defFlags;
    const wchar_t* fieldType;
    LONG fieldSize, fieldFlags;
    bool matches;
  } cases[] = {
      {L"S", 40, 0, L"L", 40, 0, true},   {L"S", 40, 0, L"L", 60, 0, true},  {L"S", 40, 0, L"L", 30, 0, false},
      {L"N", 90, 0, L"N", 0, 0, true},    {L"N", 0, 0, L"I", 0, 0, false},   {L"B", 10, 0, L"B", 5, 0, false},
      {L"S", 10, 1, L"S", 10, 0, false},  {L"S", 10, 0, L"S", 10, 1, true},  {L"D", 0, 0, L"S", 20, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::wstring(c.defType) + L" -> " + c.fieldType);
    CComQIPtr<IHVTemplateFieldDefinition> def(
        CHVTemplateFieldDefinition::Create(Repo(), DefinitionRow(c.defType, c.defSize, c.defFlags)));
    ASSERT_TRUE(def);
    CComPtr<IDispatch> field = RepositoryField(c.fieldType, c.fieldSize, c.fieldFlags);
    HRESULT hr = def->put_MatchTemplateField(field);
    // A refused field gives this error and, as the next check shows, leaves no match behind.
    EXPECT_EQ(hr, c.matches ? S_OK : static_cast<HRESULT>(0x80040356u));
    CComPtr<IDispatch> match;
    ASSERT_EQ(def->get_MatchTemplateField(&match), S_OK);
    EXPECT_EQ(match != nullptr, c.matches);
    // Null is a valid argument and removes the match, even when there was none.
    ASSERT_EQ(def->put_MatchTemplateField(nullptr), S_OK);
    match.Release();
    def->get_MatchTemplateField(&match);
    EXPECT_EQ(match, nullptr);
  }
  CComQIPtr<IHVTemplateFieldDefinition> def(CHVTemplateFieldDefinition::Create(Repo(), DefinitionRow(L"S", 5, 0)));
  // An object that is no field at all is a bad argument, distinct from the error for a field that
  // does not fit.
  EXPECT_EQ(def->put_MatchTemplateField(repository_), E_INVALIDARG);
  Field_Type type{};
  EXPECT_EQ(def->get_Type(&type), S_OK);
  CComBSTR pattern;
  // The row has no pattern, and a definition cannot fetch one: the getter reports an error instead
  // of sending a request.
  EXPECT_EQ(def->get_Regex(&pattern), static_cast<HRESULT>(0x80040306u));
  VARIANT_BOOL valid = VARIANT_FALSE;
  // Validation still succeeds without a pattern, because there is nothing to check the text
  // against.
  EXPECT_EQ(def->ValidateRegex(CComBSTR(L"x"), &valid), S_OK);
  // Covers the whole test: neither creating, matching nor the failed getter reached the session.
  EXPECT_EQ(session_->RequestCount(), 0u);
}

TEST_F(DefinitionTest, ATemplateDefinitionAnswersFromItsElementAlone) {
  PropVal element(kPropSetDef, kKindElement);
  element.AddProperty(I4(kId, 4));
  element.AddProperty(Text(kName, L"Exported"));
  // The fields sit one level down, in a kProperties child, while id and name are properties of the
  // element itself.
  PropVal rows(kProperties, kKindElement);
  rows.AddChild(FieldElement(1, L"A", {Text(kPropType, L"S")}));
  rows.AddChild(FieldElement(2, L"B", {Text(kPropType, L"N")}));
  element.AddChild(rows);
  CComQIPtr<IHVTemplateDefinition> def(CHVTemplateDefinition::Create(Repo(), element));
  ASSERT_TRUE(def);
  LONG count = 0, id = 0;
  EXPECT_EQ(def->get_Count(&count), S_OK);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(def->get_ID(&id), S_OK);
  EXPECT_EQ(id, 4);
  CComPtr<IDispatch> second;
  // Items count from 1, so 2 is the field B; it comes back as a field definition and not as a
  // repository field.
  ASSERT_EQ(def->get_Item(2, &second), S_OK);
  EXPECT_TRUE(CComQIPtr<IHVTemplateFieldDefinition>(second));
  CComBSTR description;
  // Absent from the element, so it fails with the same code as the missing pattern in the test
  // above.
  EXPECT_EQ(def->get_Description(&description), static_cast<HRESULT>(0x80040306u));
  // Renaming changes the definition in memory, and Update succeeds without sending anything, as
  // the request count at the end confirms.
  ASSERT_EQ(def->put_Name(CComBSTR(L"Renamed")), S_OK);
  CComBSTR name;
  def->get_Name(&name);
  EXPECT_STREQ(name, L"Renamed");
  EXPECT_EQ(def->Update(), S_OK);
  CComPtr<IDispatch> none;
  EXPECT_EQ(def->get_ValidMatches(&none), E_NOTIMPL);
  VARIANT_BOOL ignore = VARIANT_TRUE;
  def->get_Ignore(&ignore);
  EXPECT_EQ(ignore, VARIANT_FALSE);

  // The match is a template or nothing: any other object is refused and
  // the match stays.
  CComPtr<IHVTemplate> t;
  ASSERT_EQ(CHVTemplate::CreateInstance(&t), S_OK);
  ASSERT_EQ(def->put_MatchTemplate(t), S_OK);
  EXPECT_EQ(def->put_MatchTemplate(second), E_INVALIDARG);
  CComPtr<IDispatch> match;
  ASSERT_EQ(def->get_MatchTemplate(&match), S_OK);
  EXPECT_TRUE(CComQIPtr<IHVTemplate>(match));
  ASSERT_EQ(def->put_MatchTemplate(nullptr), S_OK);
  match.Release();
  def->get_MatchTemplate(&match);
  EXPECT_EQ(match, nullptr);

  // Here the name is a child and not a property, so the element does not identify a template and
  // Create throws.
  PropVal nameless(kPropSetDef, kKindElement);
  nameless.AddChild(Text(kName, L"OnlyAChild"));
  EXPECT_THROW(CHVTemplateDefinition::Create(Repo(), nameless), HRESULT);
  // Also covers Update, the template matches and the failed creation: none of them sent a request.
  EXPECT_EQ(session_->RequestCount(), 0u);
}

TEST_F(DefinitionTest, AMergeSendsTheFieldsOnceEachAndRenamesWhileTheNameIsTaken) {
  CComPtr<IHVMergedTemplateField> merge;
  ASSERT_EQ(CHVMergedTemplateField::CreateInstance(&merge), S_OK);
  CComPtr<IDispatch> a = CHVTemplateField::CreateForDispatch(Repo(), FieldElement(11, L"A", {Text(kPropType, L"S")}));
  CComPtr<IDispatch> b = CHVTemplateField::CreateForDispatch(Repo(), FieldElement(12, L"B", {Text(kPropType, L"S")}));
  ASSERT_EQ(merge->AddTemplateField(a), S_OK);
  CComPtr<IDispatch> out;
  EXPECT_EQ(merge->Create(repository_, CComBSTR(L"M"), VARIANT_TRUE, MERGE_CONFLICT_FAIL, VARIANT_TRUE, &out),
            static_cast<HRESULT>(0x80040331u));
  // Adding the same field again succeeds but does not count twice, so the merge still has one
  // field and Create keeps failing with the same code.
  ASSERT_EQ(merge->AddTemplateField(a), S_OK);
  EXPECT_EQ(merge->Create(repository_, CComBSTR(L"M"), VARIANT_TRUE, MERGE_CONFLICT_FAIL, VARIANT_TRUE, &out),
            static_cast<HRESULT>(0x80040331u));
  EXPECT_EQ(merge->AddTemplateField(repository_), E_INVALIDARG);
  ASSERT_EQ(merge->AddTemplateField(b), S_OK);
  // The failures so far were decided locally; the scripted answers below are therefore used from
  // the first one on.
  EXPECT_EQ(session_->RequestCount(), 0u);

  // The answers are consumed in order: the name is taken, then the merge succeeds and returns id
  // 40 in a header, then the new field is read.
  session_->AnswerError(static_cast<HRESULT>(0xC004232Au));
  hv::test::ScriptedSession::Answer made;
  made.replyHeaders.push_back(I4(kHeaderId, 40));
  session_->AddAnswer(made);
  session_->AnswerTree(Tree(FieldElement(40, L"Merged (2)", {Text(kPropType, L"S")})));
  // The conflict action 7 is sent as 2, and the final VARIANT_FALSE as F, which the checks on the
  // body confirm.
  ASSERT_EQ(merge->Create(repository_, CComBSTR(L"Merged"), VARIANT_TRUE, static_cast<Merge_Conflict_Action>(7),
                          VARIANT_FALSE, &out),
            S_OK);
  auto r = session_->Requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].verb, L"XHVPROPMERGE");
  EXPECT_EQ(r[0].target, L"/%2bHV/prop/Merged");
  // The second attempt uses the name Merged (2), with the space and brackets percent-encoded in
  // the target.
  EXPECT_EQ(r[1].target, L"/%2bHV/prop/Merged%20%282%29");
  const PropVal& body = *r[1].body;
  EXPECT_EQ(body.id, kPropMerge);
  EXPECT_EQ(ValueText(ChildOf(body, kOnPropMergeConflict)), L"2");
  EXPECT_EQ(ValueText(ChildOf(body, kRemoveFromPsets)), L"F");
  const PropVal* list = ChildOf(body, kProperties);
  ASSERT_NE(list, nullptr);
  // A was added twice but is listed once, and the fields keep the order in which they were added.
  ASSERT_EQ(list->GetChildCount(), 2u);
  EXPECT_EQ(ValueText(PropertyOf((*list->children)[0], kId)), L"11");
  EXPECT_EQ(ValueText(PropertyOf((*list->children)[1], kId)), L"12");
  // The new field is read by the id from the reply header, not by the name that was sent.
  EXPECT_EQ(r[2].target, L"/%2bHV/prop?id=40");
  CComBSTR name;
  CComQIPtr<IHVTemplateField>(out)->get_Name(&name);
  EXPECT_STREQ(name, L"Merged (2)");
  out.Release();
  // A successful merge uses the object up: both another Create and another AddTemplateField fail
  // with this code, and the request count stays at 3.
  EXPECT_EQ(merge->Create(repository_, CComBSTR(L"Again"), VARIANT_TRUE, MERGE_CONFLICT_FAIL, VARIANT_FALSE, &out),
            static_cast<HRESULT>(0x80040307u));
  EXPECT_EQ(merge->AddTemplateField(a), static_cast<HRESULT>(0x80040307u));
  EXPECT_EQ(session_->RequestCount(), 3u);
}

TEST_F(DefinitionTest, AMergeWhoseReplyLacksTheIdFindsTheNewFieldByName) {
  CComPtr<IHVMergedTemplateField> merge;
  ASSERT_EQ(CHVMergedTemplateField::CreateInstance(&merge), S_OK);
  merge->AddTemplateField(CHVTemplateField::CreateForDispatch(Repo(), FieldElement(11, L"A", {Text(kPropType, L"S")})));
  merge->AddTemplateField(CHVTemplateField::CreateForDispatch(Repo(), FieldElement(12, L"B", {Text(kPropType, L"S")})));
  // An answer without headers means the merge succeeded but gave no id, leaving the requested name
  // as the only way to find the field.
  session_->AddAnswer({});
  session_->AnswerTree(Tree(FieldElement(41, L"AB", {Text(kPropType, L"S")})));
  CComPtr<IDispatch> out;
  ASSERT_EQ(merge->Create(repository_, CComBSTR(L"AB"), VARIANT_FALSE, MERGE_CONFLICT_USE_FIRST_FIELD, VARIANT_TRUE,
                          &out),
            S_OK);
  EXPECT_EQ(LastRequest().target, L"/%2bHV/prop/AB");
  EXPECT_EQ(LastRequest().verb, L"GET");
  LONG id = 0;
  CComQIPtr<IHVTemplateField>(out)->get_ID(&id);
  // The id can only come from the answer to the read by name, as the merge reply held none.
  EXPECT_EQ(id, 41);
}

}  // namespace
}  // namespace repoclient::testing
