// Templates and fields against the local engine: a field of every type
// defined with a default, a template of all of them assigned to a
// document and read back in a new session, values the definition refuses,
// a merge of fields, the listings and the default template rights.
#include <gtest/gtest.h>

#include "../../server/tests/engine_folder.h"
#include "entries/document.h"
#include "entries/entry_impl.h"
#include "hvtesting/run_tool.h"
#include "hvtesting/scoped_registry.h"
#include "metadata/factories.h"
#include "metadata/merged_field.h"
#include "metadata/template.h"
#include "metadata/template_field.h"
#include "metadata/wire_ids.h"
#include "wire/prop_kinds.h"
#include "wire/property_dictionary.h"
#include "metadata_test_support.h"

namespace repoclient::testing {
namespace {

using namespace metadata_ids;

// DATE is a typedef of double, so building a CComVariant straight from one would tag it VT_R8.
// Setting vt by hand keeps the number a date, as the date, date-time and time fields below need
// for their defaults.
CComVariant DateValue(DATE d) {
  CComVariant v;
  v.vt = VT_DATE;
  v.date = d;
  return v;
}

CComVariant Bytes() {
  CComVariant v;
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = SafeArrayCreateVector(VT_UI1, 0, 3);
  for (LONG i = 0; i < 3; ++i) {
    BYTE b = static_cast<BYTE>(i + 1);
    SafeArrayPutElement(v.parray, &i, &b);
  }
  return v;
}

// Members are destroyed in reverse order of declaration: the session held in first is released
// before the engine folder goes, and the registry scope ends last. Keep that order when adding a
// member that depends on the engine.
class TemplatesAgainstEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    InitializePropertyMap();
    InstallMetadataFactories();
    ASSERT_NO_FATAL_FAILURE(engine.Make());
    ASSERT_NO_FATAL_FAILURE(engine.List());
    first = LogIn();
  }
  CComPtr<IDispatch> LogIn() { return engine.NewSession(); }
  static CComQIPtr<IHVDatabase> Db(IDispatch* repository) { return CComQIPtr<IHVDatabase>(repository); }
  // Choices and default are set on the blank object before Create, so that one call defines the
  // complete field in the session first. EXPECT is used because ASSERT cannot leave a function
  // that returns a value; after a failure the caller still gets the object.
  CComQIPtr<IHVTemplateField> NewField(const wchar_t* name, Field_Type type, const VARIANT& def) {
    CComPtr<IHVTemplateField> f;
    EXPECT_EQ(CHVTemplateField::CreateInstance(&f), S_OK);
    if (type == FIELD_TYPE_LIST) {
      f->Append(CComBSTR(L"red"));
      f->Append(CComBSTR(L"green"));
    }
    EXPECT_EQ(f->put_Default(def), S_OK);
    EXPECT_EQ(f->Create(first, CComBSTR(name), type, VARIANT_FALSE), S_OK) << name;
    return CComQIPtr<IHVTemplateField>(f);
  }
  // Assigns the template named `name` to an entry as the field values of
  // an entry do: one "PROPPATCH" setting "HV:pset".
  void Assign(IDispatch* entry, const wchar_t* name) {
    // The tree is built from the outside in: AddChild hands back a reference to the child, and the
    // next level is added through it. No result is looked at here, so a caller learns whether the
    // assignment took by reading the template back.
    IHVEntryImpl* impl = EntryImplOf(entry);
    auto body = std::make_shared<PropVal>(210033, kKindElement);
    PropVal& set = body->AddChild(PropVal(210034, kKindElement));
    PropVal& prop = set.AddChild(PropVal(210015, kKindElement));
    PropVal pset(kPset, kKindText);
    pset.SetString(name);
    prop.AddChild(pset);
    RequestContext context;
    context.tree = body;
    PropVal::List headers;
    impl->GetSession(false)->SendRequest(L"PROPPATCH", impl->GetObjectUrl(), headers, context, 0);
  }

  hv::test::ScopedRegistry registry;
  EngineFolder engine;
  CComPtr<IDispatch> first;
};

TEST_F(TemplatesAgainstEngine, ATemplateOfEveryFieldTypeIsKeptAssignedAndReadBack) {
  // Row n goes to position n + 1 of the template and is compared with item n + 1 later, so the
  // order of the rows matters. Count's 4000000000 lies above the signed 32-bit limit of 2147483647
  // but fits an unsigned number. At is 13:45 as a fraction of a day: 49500 / 86400, about 0.573.
  const struct {
    const wchar_t* name;
    Field_Type type;
    CComVariant def;
  } fields[] = {
      {L"Title", FIELD_TYPE_STRING, CComVariant(L"line\\one")},
      {L"Colour", FIELD_TYPE_LIST, CComVariant(L"green")},
      {L"Amount", FIELD_TYPE_NUMBER, CComVariant(12.5)},
      {L"Count", FIELD_TYPE_LONG, CComVariant(4000000000.0)},
      {L"Small", FIELD_TYPE_SHORT, CComVariant(7L)},
      {L"Due", FIELD_TYPE_DATE, DateValue(MakeDate(2000, 2, 1, 0, 0, 0))},
      {L"Stamp", FIELD_TYPE_DATETIME, DateValue(MakeDate(2021, 12, 31, 23, 59, 58))},
      {L"At", FIELD_TYPE_TIME, DateValue((13 * 3600 + 45 * 60) / 86400.0)},
      {L"Blob", FIELD_TYPE_BLOB, Bytes()},
  };
  CComPtr<IHVTemplate> t;
  ASSERT_EQ(CHVTemplate::CreateInstance(&t), S_OK);
  LONG position = 1;
  for (const auto& f : fields) {
    auto field = NewField(f.name, f.type, f.def);
    ASSERT_EQ(t->AddTemplateField(position++, field), S_OK);
  }
  ASSERT_EQ(t->put_Description(CComBSTR(L"Every type")), S_OK);
  // The fields and the description are set before Create and no Update follows, so this one call
  // has to store them all.
  ASSERT_EQ(t->Create(first, CComBSTR(L"Invoice"), VARIANT_FALSE), S_OK);

  CComPtr<IHVDocument> doc;
  ASSERT_EQ(CHVDocument::CreateInstance(&doc), S_OK);
  CComPtr<IDispatch> root = LoadEntryByPath(*CHVDatabase::FromDispatch(first), L"\\");
  ASSERT_EQ(doc->Create(CComBSTR(L"Bill"), root, nullptr, VARIANT_FALSE), S_OK);
  Assign(doc, L"Invoice");

  // A new session reads it all back from the engine.
  CComPtr<IDispatch> second = LogIn();
  CComPtr<IDispatch> again = LoadEntryByPath(*CHVDatabase::FromDispatch(second), L"\\Bill");
  CComPtr<IDispatch> assigned;
  ASSERT_EQ(CComQIPtr<IHVHasTemplate>(again)->get_Template(&assigned), S_OK);
  CComQIPtr<IHVTemplate> read(assigned);
  ASSERT_TRUE(read);
  CComBSTR name, description;
  read->get_Name(&name);
  read->get_Description(&description);
  EXPECT_STREQ(name, L"Invoice");
  EXPECT_STREQ(description, L"Every type");
  LONG count = 0, entries = 0;
  ASSERT_EQ(read->get_Count(&count), S_OK);
  // Fatal on a mismatch, because the loop below indexes the nine rows of fields by count and a
  // larger count would read past the table.
  ASSERT_EQ(count, 9);
  read->get_EntryCount(&entries);
  EXPECT_EQ(entries, 1);
  for (LONG i = 1; i <= count; ++i) {
    const auto& f = fields[i - 1];
    SCOPED_TRACE(f.name);
    CComPtr<IDispatch> item;
    ASSERT_EQ(read->get_Item(i, &item), S_OK);
    CComQIPtr<IHVTemplateField> field(item);
    CComBSTR fieldName;
    field->get_Name(&fieldName);
    EXPECT_STREQ(fieldName, f.name);
    Field_Type type{};
    field->get_Type(&type);
    EXPECT_EQ(type, f.type);
    CComVariant def;
    ASSERT_EQ(field->get_Default(&def), S_OK);
    CComVariant expected(f.def);
    // Of the blob only the type and the length are compared, not the bytes. Other defaults may
    // come back in another type than they went in, so expected is first converted to the type
    // read. VarCmp answers VARCMP_EQ, which is 1; comparing with S_OK would test for VARCMP_LT.
    if (f.type == FIELD_TYPE_BLOB) {
      ASSERT_EQ(def.vt, VT_ARRAY | VT_UI1);
      EXPECT_EQ(def.parray->rgsabound[0].cElements, 3u);
    } else {
      ASSERT_EQ(VariantChangeType(&expected, &expected, 0, def.vt), S_OK);
      EXPECT_EQ(VarCmp(&def, &expected, LOCALE_INVARIANT, 0), static_cast<HRESULT>(VARCMP_EQ));
    }
  }
  CComPtr<IDispatch> colour;
  ASSERT_EQ(read->get_ItemByName(CComBSTR(L"Colour"), &colour), S_OK);
  LONG choices = 0;
  CComQIPtr<IHVTemplateField>(colour)->get_Count(&choices);
  EXPECT_EQ(choices, 2);
  // The templates that hold a field, and its counts.
  CComPtr<IDispatch> holders;
  ASSERT_EQ(CComQIPtr<IHVTemplateField>(colour)->GetAllTemplates(&holders), S_OK);
  LONG holderCount = 0, templateCount = 0, fieldEntries = 0;
  CComQIPtr<IHVCollection>(holders)->get_Count(&holderCount);
  EXPECT_EQ(holderCount, 1);
  CComQIPtr<IHVTemplateField>(colour)->get_TemplateCount(&templateCount);
  // The test writes no value of Colour, yet Bill counts as an entry of the field: having the
  // template assigned is enough.
  CComQIPtr<IHVTemplateField>(colour)->get_EntryCount(&fieldEntries);
  EXPECT_EQ(templateCount, 1);
  EXPECT_EQ(fieldEntries, 1);

  CComPtr<IDispatch> templates, unassigned;
  ASSERT_EQ(Db(second)->GetAllTemplatesEx(VARIANT_TRUE, &templates), S_OK);
  LONG listed = 0;
  CComQIPtr<IHVCollection>(templates)->get_Count(&listed);
  EXPECT_EQ(listed, 1);
  ASSERT_EQ(Db(second)->GetAllUnassignedFields(&unassigned), S_OK);
  LONG loose = -1;
  CComQIPtr<IHVCollection>(unassigned)->get_Count(&loose);
  EXPECT_EQ(loose, 0);

  CComPtr<IDispatch> rights;
  EXPECT_EQ(Db(second)->get_DefaultTemplateRights(&rights), S_OK);
  EXPECT_TRUE(rights);
}

TEST_F(TemplatesAgainstEngine, TheEngineRefusesWhatADefinitionRefusesAndKeepsTheOldValue) {
  auto number = NewField(L"Rate", FIELD_TYPE_NUMBER, CComVariant(1.5));
  // The puts succeed although toolong has 7 characters and the size is 3. The definition is
  // checked when Update sends it, and is refused there.
  ASSERT_EQ(number->put_Type(FIELD_TYPE_STRING), S_OK);
  ASSERT_EQ(number->put_Size(3), S_OK);
  ASSERT_EQ(number->put_Default(CComVariant(L"toolong")), S_OK);
  EXPECT_EQ(number->Update(), static_cast<HRESULT>(0xC004233Cu));

  auto code = NewField(L"Code", FIELD_TYPE_STRING, CComVariant());
  ASSERT_EQ(code->put_Regex(CComBSTR(L"[0-9]+")), S_OK);
  ASSERT_EQ(code->Update(), S_OK);
  // The pattern was accepted while the field had no default. Now 12a is refused although it begins
  // with digits, so the pattern has to match the whole text and not just a part of it.
  ASSERT_EQ(code->put_Default(CComVariant(L"12a")), S_OK);
  EXPECT_EQ(code->Update(), static_cast<HRESULT>(0xC004233Cu));

  CComPtr<IDispatch> second = LogIn();
  CComPtr<IDispatch> rate;
  // The lower-case name still finds Rate. Its number type and VT_DECIMAL default show that the
  // refused type and text were not stored; the value 1.5 itself is not compared.
  ASSERT_EQ(Db(second)->GetTemplateFieldByName(CComBSTR(L"rate"), &rate), S_OK);
  Field_Type type{};
  CComQIPtr<IHVTemplateField>(rate)->get_Type(&type);
  EXPECT_EQ(type, FIELD_TYPE_NUMBER);
  CComVariant def;
  CComQIPtr<IHVTemplateField>(rate)->get_Default(&def);
  ASSERT_EQ(def.vt, VT_DECIMAL);

  // Names differing only in case name one field.
  CComPtr<IHVTemplateField> twin;
  ASSERT_EQ(CHVTemplateField::CreateInstance(&twin), S_OK);
  EXPECT_EQ(twin->Create(first, CComBSTR(L"RATE"), FIELD_TYPE_STRING, VARIANT_FALSE), static_cast<HRESULT>(0xC004232Au));
  // With VARIANT_FALSE a taken name is an error; with VARIANT_TRUE the same object, still usable
  // after the failure, is created under a free name. The number is added to the spelling asked
  // for, so RATE becomes RATE (2) beside Rate.
  ASSERT_EQ(twin->Create(first, CComBSTR(L"RATE"), FIELD_TYPE_STRING, VARIANT_TRUE), S_OK);
  CComBSTR renamed;
  twin->get_Name(&renamed);
  EXPECT_STREQ(renamed, L"RATE (2)");
}

TEST_F(TemplatesAgainstEngine, MergedFieldsReplaceTheirFieldsInTheTemplates) {
  auto a = NewField(L"First", FIELD_TYPE_STRING, CComVariant());
  auto b = NewField(L"Last", FIELD_TYPE_STRING, CComVariant());
  auto c = NewField(L"Other", FIELD_TYPE_LONG, CComVariant());
  CComPtr<IHVTemplate> t;
  ASSERT_EQ(CHVTemplate::CreateInstance(&t), S_OK);
  t->AddTemplateField(1, a);
  t->AddTemplateField(2, c);
  t->AddTemplateField(3, b);
  ASSERT_EQ(t->Create(first, CComBSTR(L"Person"), VARIANT_FALSE), S_OK);
  CComPtr<IHVMergedTemplateField> merge;
  ASSERT_EQ(CHVMergedTemplateField::CreateInstance(&merge), S_OK);
  ASSERT_EQ(merge->AddTemplateField(a), S_OK);
  ASSERT_EQ(merge->AddTemplateField(b), S_OK);
  CComPtr<IDispatch> merged;
  ASSERT_EQ(merge->Create(first, CComBSTR(L"First"), VARIANT_TRUE, MERGE_CONFLICT_MULTIVALUE, VARIANT_TRUE, &merged),
            S_OK);
  CComBSTR name;
  CComQIPtr<IHVTemplateField>(merged)->get_Name(&name);
  EXPECT_STREQ(name, L"First (2)");

  CComPtr<IDispatch> again;
  ASSERT_EQ(Db(LogIn())->GetTemplateByName(CComBSTR(L"Person"), &again), S_OK);
  std::vector<std::wstring> names;
  LONG count = 0;
  CComQIPtr<IHVTemplate>(again)->get_Count(&count);
  for (LONG i = 1; i <= count; ++i) {
    CComPtr<IDispatch> item;
    CComQIPtr<IHVTemplate>(again)->get_Item(i, &item);
    CComBSTR n;
    CComQIPtr<IHVTemplateField>(item)->get_Name(&n);
    names.emplace_back(n.m_str);
  }
  // The template held First, Other, Last. The merged field takes the place of the earliest field
  // it replaces and the later one drops out, so the count goes from 3 to 2. Its name is First (2)
  // because the source field First still exists, as does Last; both now count as unassigned.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"First (2)", L"Other"}));
  CComPtr<IDispatch> unassigned;
  ASSERT_EQ(Db(first)->GetAllUnassignedFields(&unassigned), S_OK);
  LONG loose = 0;
  CComQIPtr<IHVCollection>(unassigned)->get_Count(&loose);
  EXPECT_EQ(loose, 2);
}

// A field's list written through its rights object decides what another
// account holds on the field, as the engine reckons it and as the client
// reads it back; the default field list stands for the fields without
// one of their own.
TEST_F(TemplatesAgainstEngine, FieldListsWrittenThroughTheObjectsDecideTheRightsHeld) {
  {
    // The account has to exist before NewSession logs carol in below. The tool reads the password
    // from its standard input, and its error output is joined to out so that a failure message
    // shows it.
    std::string out;
    std::string command = std::string("printf 'carol-pw\\n' | '") + HV_LOCAL_ENGINE + "' adduser --dbpath '" +
                          engine.dir.path().string() + "' --user carol 2>&1";
    ASSERT_EQ(hv::test::RunTool(command, &out), 0) << out;
  }
  auto budget = NewField(L"Budget", FIELD_TYPE_STRING, CComVariant(L""));
  ASSERT_TRUE(budget);
  CComPtr<IDispatch> carol = engine.NewSession(L"carol", L"carol-pw");
  auto codes = [&](IDispatch* rights) {
    CComBSTR text;
    EXPECT_EQ(CComQIPtr<IHVEffectiveRights>(rights)->get_RightsString(&text), S_OK);
    return std::wstring(text.m_str ? text.m_str : L"");
  };
  // Looks Budget up again in carol's session at each call, so that a list written through the
  // first session between two calls shows in the next result.
  auto carolsRights = [&] {
    CComPtr<IDispatch> field, rights;
    EXPECT_EQ(Db(carol)->GetTemplateFieldByName(CComBSTR(L"Budget"), &field), S_OK);
    EXPECT_EQ(CComQIPtr<IHVTemplateField>(field)->get_EffectiveRights(&rights), S_OK);
    return codes(rights);
  };
  // Never written: the default list lets everyone do everything.
  EXPECT_EQ(carolsRights(), L"DelRAcWAcWOwFRdFWrFWOFMd");
  CComPtr<IDispatch> defaults;
  ASSERT_EQ(Db(first)->get_DefaultFieldRights(&defaults), S_OK);
  LONG count = 0;
  ASSERT_EQ(CComQIPtr<IHVFieldRights>(defaults)->get_Count(&count), S_OK);
  EXPECT_EQ(count, 1);

  // The field's own list: carol reads the field, no more.
  CComPtr<IDispatch> made;
  ASSERT_EQ(budget->get_Rights(&made), S_OK);
  CComQIPtr<IHVFieldRights> list(made);
  // Takes the first entry until none is left; stepping an index through a shrinking list would
  // skip entries. The count is asked anew each round, and a failed removal ends the test instead
  // of looping for ever.
  for (LONG n = 0; list->get_Count(&n) == S_OK && n > 0;) {
    CComPtr<IDispatch> ace;
    ASSERT_EQ(list->get_Item(1, &ace), S_OK);
    ASSERT_EQ(list->RemoveAccessControlEntry(ace), S_OK);
  }
  CComPtr<IDispatch> ace;
  ASSERT_EQ(list->AddAccessControlEntryByName(CComBSTR(L"carol"), 0, &ace), S_OK);
  ASSERT_EQ(CComQIPtr<IHVAccessControlEntry>(ace)->put_Allow(1 /* FIELD_READ */, VARIANT_TRUE), S_OK);
  // Update sends the new list, which then replaces the default one for this field. Of the eight
  // three-character groups in the rights string, allowing the one right leaves carol RAc and FRd;
  // --- stands where a group is not held.
  ASSERT_EQ(list->Update(), S_OK);
  EXPECT_EQ(carolsRights(), L"---RAc------FRd---------");
  CComPtr<IDispatch> asked;
  ASSERT_EQ(budget->get_ACLDisplayRightsByName(CComBSTR(L"carol"), &asked), S_OK);
  EXPECT_EQ(codes(asked), L"---RAc------FRd---------");
  // Read back, the list is what was written.
  CComPtr<IDispatch> again;
  ASSERT_EQ(budget->get_Rights(&again), S_OK);
  ASSERT_EQ(CComQIPtr<IHVFieldRights>(again)->get_Count(&count), S_OK);
  EXPECT_EQ(count, 1);
  // Carol may read the list but not change it: the engine refuses and the
  // list stays.
  CComPtr<IDispatch> field, hers;
  ASSERT_EQ(Db(carol)->GetTemplateFieldByName(CComBSTR(L"Budget"), &field), S_OK);
  ASSERT_EQ(CComQIPtr<IHVTemplateField>(field)->get_Rights(&hers), S_OK);
  CComPtr<IDispatch> grab;
  ASSERT_EQ(CComQIPtr<IHVFieldRights>(hers)->get_Item(1, &grab), S_OK);
  // Changing the entry succeeds because it touches only her own copy of the list. The refusal
  // comes from Update.
  ASSERT_EQ(CComQIPtr<IHVAccessControlEntry>(grab)->AllowAll(VARIANT_TRUE), S_OK);
  EXPECT_EQ(CComQIPtr<IHVFieldRights>(hers)->Update(), static_cast<HRESULT>(0xC0042335u));
  EXPECT_EQ(carolsRights(), L"---RAc------FRd---------");
}

}  // namespace
}  // namespace repoclient::testing
