// The package templates' and fields' choices, the default mappings the
// server sends, and the request objects.
#include <gtest/gtest.h>

#include "briefcase/briefcase_request.h"
#include "briefcase/briefcase_templates.h"
#include "hvtesting/scoped_registry.h"
#include "metadata/wire_ids.h"
#include "wire/prop_kinds.h"
#include "wire/property_dictionary.h"

namespace repoclient {
namespace {

PropVal Text(ULONG id, const wchar_t* text) {
  PropVal p(id, kKindText);
  p.SetString(text);
  return p;
}

// The number goes straight into the variant, so its vt has to be set together with lVal.
PropVal Long(ULONG id, LONG value) {
  PropVal p(id, kKindI4);
  p.value.vt = VT_I4;
  p.value.lVal = value;
  return p;
}

// Each row is a set of attributes and the mapping read from it. MATCH with real id 12 gives the
// match action and id 12, while the same word without an id falls back to CREATE, as do a missing
// and an unknown word. An attribute of the wrong kind, a number for the action or a text for the
// id, is an error and not a fallback.
TEST(BriefcaseChoices, DefaultMappingsReadTheirWordsWithoutRegardToCase) {
  struct Case {
    std::vector<PropVal> attributes;
    Briefcase_Property_Action action;
    LONG id;
    HRESULT failure;
  } cases[] = {
      {{}, BRIEFCASE_PROPERTY_CREATE, 0, S_OK},
      {{Text(briefcase_ids::kAction, L"MATCH"), Long(briefcase_ids::kRealId, 12)}, BRIEFCASE_PROPERTY_MATCH, 12, S_OK},
      {{Text(briefcase_ids::kAction, L"match")}, BRIEFCASE_PROPERTY_CREATE, 0, S_OK},  // no realid
      {{Text(briefcase_ids::kAction, L"ignoreDoc")}, BRIEFCASE_PROPERTY_IGNORE_ENTRY, 0, S_OK},
      {{Text(briefcase_ids::kAction, L"followpropset")}, BRIEFCASE_PROPERTY_FOLLOW_TEMPLATE, 0, S_OK},
      {{Text(briefcase_ids::kAction, L"something")}, BRIEFCASE_PROPERTY_CREATE, 0, S_OK},
      {{Long(briefcase_ids::kAction, 1)}, BRIEFCASE_PROPERTY_CREATE, 0, kHrBadResponse},
      {{Text(briefcase_ids::kAction, L"match"), Text(briefcase_ids::kRealId, L"12")}, BRIEFCASE_PROPERTY_CREATE, 0,
       kHrBadResponse},
  };
  for (const Case& c : cases) {
    PropVal mapping(briefcase_ids::kDefaultMapping, kKindElement);
    for (const PropVal& a : c.attributes) mapping.AddProperty(a);
    // For a failing row only the throw of an HRESULT is checked; its action and id are not
    // compared.
    if (c.failure != S_OK) {
      EXPECT_THROW(ReadDefaultMapping(mapping), HRESULT);
      continue;
    }
    BriefcaseDefaultMapping read = ReadDefaultMapping(mapping);
    EXPECT_EQ(c.action, read.action);
    EXPECT_EQ(c.id, read.id);
  }
}

TEST(BriefcaseChoices, TemplatesStartAtCreateAndFieldsFollowTheirTemplate) {
  hv::test::ScopedRegistry registry;
  InitializePropertyMap();
  // A template read from a description, as the replay makes it: no
  // connection, no candidates.
  CComObject<CHVBriefcaseTemplate>* owner = nullptr;
  ASSERT_EQ(S_OK, CComObject<CHVBriefcaseTemplate>::CreateInstance(&owner));
  // CreateInstance hands out an object with no reference counted yet. This pointer takes the first
  // one and keeps the owner alive to the end of the test.
  CComPtr<IDispatch> keep(static_cast<IHVBriefcaseTemplate*>(owner));
  // The description is a pset element with id 3, the name Invoice and a properties element holding
  // one field. The field's name is added as a property, but its type as a child.
  PropVal pset(metadata_ids::kPset, kKindElement);
  pset.AddChild(Long(metadata_ids::kId, 3));
  pset.AddChild(Text(metadata_ids::kName, L"Invoice"));
  PropVal properties(metadata_ids::kProperties, kKindElement);
  PropVal field(metadata_ids::kProp, kKindElement);
  field.AddProperty(Text(metadata_ids::kName, L"Customer"));
  field.AddChild(Text(metadata_ids::kPropType, L"S"));
  properties.AddChild(field);
  pset.AddChild(properties);
  PropVal::List tree;
  tree.push_back(pset);
  CComQIPtr<IHVBriefcaseTemplate> made(CHVBriefcaseTemplate::CreateForDispatch(*owner, tree, nullptr, {}, true));
  ASSERT_TRUE(made);
  Briefcase_Property_Action action{};
  made->get_Action(&action);
  EXPECT_EQ(BRIEFCASE_PROPERTY_CREATE, action);
  CComPtr<IDispatch> item;
  // The collection counts from 1, so this is the field Customer.
  ASSERT_EQ(S_OK, made->get_Item(1, &item));
  CComQIPtr<IHVBriefcaseTemplateField> first(item);
  // The variable still holds CREATE from the template, so FOLLOW_TEMPLATE can only come from this
  // call.
  first->get_Action(&action);
  EXPECT_EQ(BRIEFCASE_PROPERTY_FOLLOW_TEMPLATE, action);
  // A null or foreign match clears it and keeps the action; a rename
  // without a match makes it CREATE again.
  made->put_Action(BRIEFCASE_PROPERTY_IGNORE_PROPERTY);
  EXPECT_EQ(S_OK, made->put_MatchTemplate(item));  // a field is no template
  made->get_Action(&action);
  EXPECT_EQ(BRIEFCASE_PROPERTY_IGNORE_PROPERTY, action);
  CComPtr<IDispatch> match;
  EXPECT_EQ(S_OK, made->get_MatchTemplate(&match));
  EXPECT_FALSE(match);
  // An empty name is accepted with S_OK but does not count as a rename: the action stays
  // IGNORE_PROPERTY until a real name is put.
  EXPECT_EQ(S_OK, made->put_Name(CComBSTR(L"")));
  made->get_Action(&action);
  EXPECT_EQ(BRIEFCASE_PROPERTY_IGNORE_PROPERTY, action);
  EXPECT_EQ(S_OK, made->put_Name(CComBSTR(L"Renamed")));
  made->get_Action(&action);
  EXPECT_EQ(BRIEFCASE_PROPERTY_CREATE, action);
  // Two reads of the valid matches are two collections.
  CComPtr<IDispatch> a, b;
  // Both collections are held at once, so the second cannot reuse the address of the first and
  // different pointers do mean different objects.
  made->get_ValidMatches(&a);
  made->get_ValidMatches(&b);
  EXPECT_NE(a.p, b.p);
}

// A request answers for the values of its own type and refuses the others with
// kHrWrongBriefcaseRequest: a DATA request gives its amount, 5, but no seek offset. The processing
// progress, 7, is readable here too, and a null out pointer gives E_POINTER.
TEST(BriefcaseChoices, RequestsServeTheirTypesValuesOnly) {
  BriefcaseRequestRecord data;
  data.type = BRIEFCASE_REQUEST_DATA;
  data.dataAmount = 5;
  data.processingProgress = 7;
  CComQIPtr<IHVBriefcaseRequest> request(CHVBriefcaseRequest::Create(data));
  LONG amount = 0, progress = 0;
  LONGLONG offset = 0;
  EXPECT_EQ(S_OK, request->get_DataAmount(&amount));
  EXPECT_EQ(5, amount);
  EXPECT_EQ(kHrWrongBriefcaseRequest, request->get_SeekOffset(&offset));
  EXPECT_EQ(S_OK, request->get_ProcessingProgress(&progress));
  EXPECT_EQ(7, progress);
  EXPECT_EQ(E_POINTER, request->get_DataAmount(nullptr));

  BriefcaseRequestRecord matching;
  // The record's match lists are left empty, so the reads below show what a request with nothing
  // to match hands out.
  matching.type = BRIEFCASE_REQUEST_MATCH_TEMPLATES;
  CComQIPtr<IHVBriefcaseRequest> match(CHVBriefcaseRequest::Create(matching));
  CComPtr<IDispatch> once, twice, fields;
  EXPECT_EQ(S_OK, match->get_MatchTemplates(&once));
  EXPECT_EQ(S_OK, match->get_MatchTemplates(&twice));
  // Unlike a template's valid matches, both reads give the same collection, so a change made
  // through one pointer is seen through the other.
  EXPECT_EQ(once.p, twice.p);
  ASSERT_EQ(S_OK, match->get_MatchFields(&fields));
  // Starts at -1 so that the 0 checked below must have been written by get_Count. No fields to
  // match means an empty collection, not a null one.
  LONG count = -1;
  EXPECT_EQ(S_OK, CComQIPtr<IHVCollection>(fields)->get_Count(&count));
  EXPECT_EQ(0, count);
}

}  // namespace
}  // namespace repoclient
