// The template against a scripted session: reading its field rows, the
// field-list editing and what Update and Create send, deletion, the
// template listings, the rights objects and the template of an entry.
#include <functional>

#include "entries/entry_impl.h"
#include "entries/folder.h"
#include "metadata/template.h"
#include "metadata/template_field.h"
#include "metadata/template_rights.h"
#include "metadata_test_support.h"
#include "wire/multistatus.h"

namespace repoclient::testing {
namespace {

using namespace metadata_ids;
using hv::test::ScriptedSession;

// The smallest field row the template reader accepts here: id, name and type "S". Tests that need
// flags call FieldElement directly.
PropVal FieldRow(LONG id, const wchar_t* name) { return FieldElement(id, name, {Text(kPropType, L"S")}); }

// Builds the reply for one template: id and name are child elements, and the field rows sit inside
// a kProperties element in the order given, which is the order the template has to keep.
PropVal TemplateElement(LONG id, const wchar_t* name, std::initializer_list<PropVal> rows) {
  PropVal e(kPset, kKindElement);
  e.AddChild(I4(kId, id));
  e.AddChild(Text(kName, name));
  PropVal list(kProperties, kKindElement);
  // Set before the loop, because with empty `rows` nothing would be added and the list element
  // would be left without a child list of its own.
  list.children = std::make_shared<PropVal::List>();
  for (const PropVal& r : rows) list.AddChild(r);
  e.AddChild(list);
  return e;
}

// Reads the names through Count and the 1-based Item, so the result is the order a caller of the
// interface sees. Each row needs a name, since a wstring cannot be built from a null BSTR.
std::vector<std::wstring> FieldNames(IHVTemplate* t) {
  std::vector<std::wstring> names;
  LONG count = 0;
  t->get_Count(&count);
  for (LONG i = 1; i <= count; ++i) {
    CComPtr<IDispatch> item;
    t->get_Item(i, &item);
    CComBSTR name;
    CComQIPtr<IHVTemplateField>(item)->get_Name(&name);
    names.emplace_back(name.m_str);
  }
  return names;
}

class TemplateTest : public MetadataTest {
 protected:
  // Gets a template through the database object, with `element` as the scripted reply. The reply
  // is queued first because the call consumes it. The name asked for is "Invoice" whatever
  // `element` says, and the call counts as a request of the session.
  CComQIPtr<IHVTemplate> Known(PropVal element) {
    session_->AnswerTree(Tree(std::move(element)));
    CComPtr<IDispatch> t;
    EXPECT_EQ(Database()->GetTemplateByName(CComBSTR(L"Invoice"), &t), S_OK);
    return CComQIPtr<IHVTemplate>(t);
  }
  // A template with no id and no repository; the repository is first given to it by Create.
  CComQIPtr<IHVTemplate> Fresh() {
    CComPtr<IHVTemplate> t;
    EXPECT_EQ(CHVTemplate::CreateInstance(&t), S_OK);
    return CComQIPtr<IHVTemplate>(t);
  }
  // Fetches a field by id from a scripted reply. This costs one request, so tests that count
  // requests take their starting count afterwards.
  CComQIPtr<IHVTemplateField> FieldById(LONG id, const wchar_t* name) {
    session_->AnswerTree(Tree(FieldRow(id, name)));
    CComPtr<IDispatch> f;
    EXPECT_EQ(Database()->GetTemplateFieldByID(id, &f), S_OK);
    return CComQIPtr<IHVTemplateField>(f);
  }
  // Queues the reply to a successful creation. With id 0 the header that carries the new id is
  // left out, which forces the template to find its id another way.
  void AnswerCreated(LONG id) {
    ScriptedSession::Answer answer;
    if (id != 0) answer.replyHeaders.push_back(I4(metadata_ids::kHeaderId, id));
    session_->AddAnswer(std::move(answer));
  }
};

TEST_F(TemplateTest, FieldRowsAreReadInOrderAndReplacedByTheNextRead) {
  auto t = Known(TemplateElement(7, L"Invoice", {FieldRow(1, L"A"), FieldRow(2, L"B"), FieldRow(3, L"C")}));
  ASSERT_TRUE(t);
  EXPECT_EQ(LastRequest().verb, L"GET");
  EXPECT_EQ(LastRequest().target, L"/%2bHV/pset/Invoice?l=0&preloadprops=1");
  EXPECT_EQ(FieldNames(t), (std::vector<std::wstring>{L"A", L"B", L"C"}));
  CComPtr<IDispatch> first;
  t->get_Item(1, &first);
  // Positions run from 1 to the count, so with three fields both 0 and 4 are just outside.
  for (LONG bad : {0L, 4L}) {
    CComPtr<IDispatch> none;
    EXPECT_EQ(t->get_Item(bad, &none), static_cast<HRESULT>(0x80040410u));
  }
  // The object behind the interface is needed to feed it a second element directly, without a
  // request.
  CHVTemplate* object = CHVTemplate::FromDispatch(t);
  // Row E has id 0 but a name, and that is enough for it to be accepted; the row further down with
  // neither makes the read fail.
  PropVal again = TemplateElement(7, L"Invoice", {FieldRow(4, L"D"), FieldRow(0, L"E")});
  ASSERT_EQ(object->Read(again), S_OK);
  EXPECT_EQ(FieldNames(t), (std::vector<std::wstring>{L"D", L"E"}));
  // The field handed out before the second read still answers with its old name: replacing the
  // list must not change or invalidate objects a caller holds.
  CComBSTR kept;
  EXPECT_EQ(CComQIPtr<IHVTemplateField>(first)->get_Name(&kept), S_OK);
  EXPECT_STREQ(kept, L"A");
  PropVal bad = TemplateElement(7, L"Invoice", {FieldRow(5, L"F"), FieldElement(0, nullptr, {})});
  EXPECT_EQ(object->Read(bad), static_cast<HRESULT>(0x8004030Du));
  // The failed read has already replaced D and E, and the row ahead of the bad one stays, so F is
  // found. Looking for "f" fails because names are compared with case.
  CComPtr<IDispatch> byName;
  EXPECT_EQ(t->get_ItemByName(CComBSTR(L"f"), &byName), static_cast<HRESULT>(0x80040320u));
  EXPECT_EQ(t->get_ItemByName(CComBSTR(L"F"), &byName), S_OK);
  // The one request is the GET made by Known; reading elements and looking up items stay local.
  EXPECT_EQ(session_->RequestCount(), 1u);
}

TEST_F(TemplateTest, CreateRenamesAndSendsTheFieldList) {
  auto field = FieldById(21, L"Amount");
  auto t = Fresh();
  // An insert position may be 1 to count + 1. The list is empty, so only 1 is valid and both 0 and
  // 2 are refused.
  EXPECT_EQ(t->AddTemplateField(0, field), static_cast<HRESULT>(0x80040410u));
  EXPECT_EQ(t->AddTemplateField(2, field), static_cast<HRESULT>(0x80040410u));
  EXPECT_EQ(t->AddTemplateField(1, nullptr), E_INVALIDARG);
  ASSERT_EQ(t->AddTemplateField(1, field), S_OK);
  // Position 2 is valid now that one field is in the list, so this error comes from the field
  // being there already.
  EXPECT_EQ(t->AddTemplateField(2, field), static_cast<HRESULT>(0x80040412u));
  size_t before = session_->RequestCount();
  // The rename argument is VARIANT_TRUE below, so each of these two refusals makes Create try
  // again under a numbered name. The third PUT succeeds but returns no id.
  session_->AnswerError(static_cast<HRESULT>(0xC004232Au));
  session_->AnswerError(static_cast<HRESULT>(0xC004232Au));
  AnswerCreated(0);
  // The answer to the GET that follows. It names the template "x", so the id is taken from it even
  // though the name differs from the one sent.
  session_->AnswerTree(Tree(TemplateElement(31, L"x", {FieldRow(21, L"Amount")})));
  // 63 characters leave no room for a suffix: the third attempt cuts the name to 59 and adds the
  // four characters of " (3)", which makes 63 again.
  std::wstring name(63, L'i');
  ASSERT_EQ(t->Create(repository_, CComBSTR(name), VARIANT_TRUE), S_OK);
  auto r = session_->Requests();
  // Three PUTs and one GET.
  ASSERT_EQ(r.size() - before, 4u);
  EXPECT_EQ(r[before].verb, L"PUT");
  EXPECT_EQ(HeaderText(r[before], metadata_ids::kHeaderOverwrite), L"F");
  EXPECT_EQ(ValueText(PropertyOf(*r[before + 2].body, kName)), std::wstring(59, L'i') + L" (3)");
  // The retried request must still carry the whole field list, not just the new name.
  const PropVal* list = ChildOf(*r[before + 2].body, kProperties);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->GetChildCount(), 1u);
  EXPECT_EQ(ValueText(PropertyOf((*list->children)[0], kName)), L"Amount");
  // Without "X-HV-ID" the new id is read by name.
  EXPECT_EQ(r[before + 3].verb, L"GET");
  LONG id = 0;
  t->get_ID(&id);
  EXPECT_EQ(id, 31);
}

// The second number of a move is the position in the finished list. Moving 1 to 3 takes A out of
// A, B, C and puts it behind C, giving B, C, A; moving 3 to 1 gives C, A, B.
TEST_F(TemplateTest, MovesAndRemovalsEditTheLocalList) {
  const struct {
    LONG from, to;
    std::vector<std::wstring> after;
  } cases[] = {{1, 3, {L"B", L"C", L"A"}}, {3, 1, {L"C", L"A", L"B"}}};
  for (const auto& c : cases) {
    auto t = Known(TemplateElement(7, L"Invoice", {FieldRow(1, L"A"), FieldRow(2, L"B"), FieldRow(3, L"C")}));
    ASSERT_EQ(t->MoveTemplateField(c.from, c.to), S_OK);
    EXPECT_EQ(FieldNames(t), c.after);
    // A move cannot go past the last field: 4 is refused with three fields, whereas an insert
    // would accept it.
    EXPECT_EQ(t->MoveTemplateField(1, 4), static_cast<HRESULT>(0x80040410u));
  }
  auto t = Known(TemplateElement(7, L"Invoice", {FieldRow(1, L"A"), FieldRow(2, L"B")}));
  EXPECT_EQ(t->RemoveTemplateField(3), static_cast<HRESULT>(0x80040410u));
  ASSERT_EQ(t->RemoveTemplateField(1), S_OK);
  EXPECT_EQ(FieldNames(t), (std::vector<std::wstring>{L"B"}));
  // The removal reaches the server only here, as a PUT addressed by the template's id whose list
  // holds just the remaining field.
  ASSERT_EQ(t->Update(), S_OK);
  EXPECT_EQ(LastRequest().verb, L"PUT");
  EXPECT_EQ(LastRequest().target, L"/%2bHV/pset?id=7");
  EXPECT_EQ(ChildOf(*LastRequest().body, kProperties)->GetChildCount(), 1u);
}

TEST_F(TemplateTest, UpdateSendsOnlyWhenSomethingChangedAndCarriesTheFieldsChanges) {
  auto t = Known(TemplateElement(7, L"Invoice", {FieldElement(1, L"A", {Text(kPropType, L"S"), I4(kPropFlags, 0)}),
                                                 FieldRow(2, L"B")}));
  size_t before = session_->RequestCount();
  // Nothing has changed since the read, so Update succeeds without a request.
  ASSERT_EQ(t->Update(), S_OK);
  EXPECT_EQ(session_->RequestCount(), before);
  // The item is the template's own field, so a change made on it is picked up by the template's
  // Update.
  CComPtr<IDispatch> a;
  t->get_Item(1, &a);
  ASSERT_EQ(CComQIPtr<IHVTemplateField>(a)->put_Required(VARIANT_TRUE), S_OK);
  // A failed update keeps what the field handed over.
  session_->AnswerError(static_cast<HRESULT>(0xC0042330u));
  EXPECT_EQ(t->Update(), static_cast<HRESULT>(0xC0042330u));
  ASSERT_EQ(t->Update(), S_OK);
  const PropVal* list = ChildOf(*LastRequest().body, kProperties);
  ASSERT_NE(list, nullptr);
  // Both fields are listed although only A changed. A carries its new flags, 0 with the required
  // bit 2 added, while the unchanged B has no child elements.
  ASSERT_EQ(list->GetChildCount(), 2u);
  EXPECT_EQ(ValueText(ChildOf((*list->children)[0], kPropFlags)), L"2");
  EXPECT_EQ((*list->children)[1].GetChildCount(), 0u);
}

TEST_F(TemplateTest, RenameDescriptionAndDelete) {
  auto t = Known(TemplateElement(7, L"Invoice", {}));
  // An empty name is refused at the setter, and the later valid name is the one sent.
  EXPECT_EQ(t->put_Name(CComBSTR(L"")), static_cast<HRESULT>(0x80040315u));
  ASSERT_EQ(t->put_Name(CComBSTR(L"Bill")), S_OK);
  ASSERT_EQ(t->put_Description(CComBSTR(L"Bills")), S_OK);
  ASSERT_EQ(t->Update(), S_OK);
  EXPECT_EQ(LastRequest().target, L"/%2bHV/pset?id=7");
  EXPECT_EQ(ValueText(PropertyOf(*LastRequest().body, kName)), L"Bill");
  EXPECT_EQ(ValueText(PropertyOf(*LastRequest().body, kDescrip)), L"Bills");
  ASSERT_EQ(t->Delete(), S_OK);
  EXPECT_EQ(LastRequest().verb, L"DELETE");
  // A template that was never created or read has no id to delete by.
  EXPECT_EQ(Fresh()->Delete(), static_cast<HRESULT>(0x80040304u));
}

TEST_F(TemplateTest, ListingsAndRights) {
  // The plain listing asks for no preloading, so its `preload` value is unused. The 5 shows that a
  // nonzero flag other than VARIANT_TRUE is sent as 1.
  const struct {
    bool ex;
    VARIANT_BOOL preload;
    const wchar_t* target;
  } cases[] = {{false, 0, L"/%2bHV/pset?preloadprops=0"}, {true, 5, L"/%2bHV/pset?preloadprops=1"}};
  for (const auto& c : cases) {
    PropVal col(kCol, kKindElement);
    col.AddChild(TemplateElement(7, L"Invoice", {FieldRow(1, L"A")}));
    session_->AnswerTree(Tree(col));
    CComPtr<IDispatch> list;
    ASSERT_EQ(c.ex ? Database()->GetAllTemplatesEx(c.preload, &list) : Database()->GetAllTemplates(&list), S_OK);
    EXPECT_EQ(LastRequest().verb, L"XREPORT");
    EXPECT_EQ(LastRequest().target, c.target);
    CComVariant item;
    ASSERT_EQ(CComQIPtr<IHVCollection>(list)->get_Item(1, &item), S_OK);
    LONG count = 0;
    CComQIPtr<IHVTemplate>(item.pdispVal)->get_Count(&count);
    EXPECT_EQ(count, 1);
  }
  // A list's reply: a multistatus of one response.
  auto oneResponse = [&] {
    PropVal reply(kIdMultiStatus, kKindElement);
    reply.AddChild(PropVal(kIdResponse, kKindElement));
    session_->AnswerTree(Tree(reply));
  };
  oneResponse();
  CComPtr<IDispatch> rights;
  ASSERT_EQ(Database()->get_DefaultTemplateRights(&rights), S_OK);
  EXPECT_EQ(LastRequest().verb, L"PROPFIND");
  // The default rights use the word "default" where a template's own rights use its id, as the
  // request for template 12 shows below.
  EXPECT_EQ(LastRequest().target, L"/%2bHV/pset?id=default");
  EXPECT_EQ(CHVTemplateRights::FromDispatch(rights)->ObjectPath(), L"_DEFPROPSET");
  auto t = Known(TemplateElement(12, L"Invoice", {}));
  oneResponse();
  CComPtr<IDispatch> own;
  ASSERT_EQ(t->get_Rights(&own), S_OK);
  EXPECT_EQ(LastRequest().target, L"/%2bHV/pset?id=12");
  // The rights of a named trustee are never the current user's by accident.
  size_t before = session_->RequestCount();
  CComPtr<IDispatch> none;
  // Null and empty must both be refused. Detach hands the empty string to the loop, which frees
  // it; SysFreeString accepts the null one.
  for (BSTR empty : {static_cast<BSTR>(nullptr), CComBSTR(L"").Detach()}) {
    EXPECT_EQ(Database()->get_DefaultTemplateACLDisplayRightsByName(empty, &none), E_INVALIDARG);
    EXPECT_EQ(Database()->get_DefaultFieldACLDisplayRightsByName(empty, &none), E_INVALIDARG);
    EXPECT_EQ(Database()->get_DefaultVolumeACLDisplayRightsByName(empty, &none), E_INVALIDARG);
    SysFreeString(empty);
  }
  EXPECT_EQ(session_->RequestCount(), before);
}

// The id column decides. A numeric id leads to one GET by that id; a text that is not a number
// gives S_OK with a null template and no request, even though the name column says "Invoice".
TEST_F(TemplateTest, AnEntrysTemplateComesFromItsListingColumns) {
  const struct {
    PropVal id;
    bool hasTemplate;
  } cases[] = {{I4(kColumnPropsetId, 7), true}, {Text(kColumnPropsetId, L"seven"), false}};
  for (const auto& c : cases) {
    PropVal row(kIdReplyRow, kKindNone);
    row.AddChild(I4(kIdColumnEntryType, ENTRY_TYPE_DOCUMENT));
    row.AddChild(I4(kIdColumnId, 40));
    row.AddChild(Text(kColumnPropset, L"Invoice"));
    row.AddChild(c.id);
    CComPtr<IDispatch> entry = CreateEntryObject(Repo(), L"\\A\\Doc", row);
    // Queued only where a request is expected, so that no unused reply is left in the script.
    if (c.hasTemplate) session_->AnswerTree(Tree(TemplateElement(7, L"Invoice", {})));
    size_t before = session_->RequestCount();
    CComPtr<IDispatch> t;
    ASSERT_EQ(CComQIPtr<IHVHasTemplate>(entry)->get_Template(&t), S_OK);
    EXPECT_EQ(t != nullptr, c.hasTemplate);
    EXPECT_EQ(session_->RequestCount() - before, c.hasTemplate ? 1u : 0u);
    if (c.hasTemplate) {
      EXPECT_EQ(LastRequest().target, L"/%2bHV/pset?id=7&l=0&preloadprops=1");
    }
  }
}

}  // namespace
}  // namespace repoclient::testing

namespace repoclient::testing {
namespace {

TEST_F(TemplateTest, NullOutPointersAreRefusedBeforeAnyWork) {
  // Both objects are left without a repository, id or items. E_POINTER therefore has to come
  // before the other checks: Item(1) would otherwise report a bad position.
  CComPtr<IHVTemplateField> f;
  ASSERT_EQ(CHVTemplateField::CreateInstance(&f), S_OK);
  CComPtr<IHVTemplate> t;
  ASSERT_EQ(CHVTemplate::CreateInstance(&t), S_OK);
  const std::function<HRESULT()> calls[] = {
      [&] { return f->get_Name(nullptr); },          [&] { return f->get_ID(nullptr); },
      [&] { return f->get_Type(nullptr); },          [&] { return f->get_Size(nullptr); },
      [&] { return f->get_Default(nullptr); },       [&] { return f->get_Regex(nullptr); },
      [&] { return f->get_RegexError(nullptr); },    [&] { return f->get_Count(nullptr); },
      [&] { return f->get_Item(1, nullptr); },       [&] { return f->get__NewEnum(nullptr); },
      [&] { return f->ValidateRegex(nullptr, nullptr); }, [&] { return f->GetAllTemplates(nullptr); },
      [&] { return f->get_Rights(nullptr); },        [&] { return f->get_EffectiveRights(nullptr); },
      [&] { return f->get_TemplateCount(nullptr); }, [&] { return f->get_EntryCount(nullptr); },
      [&] { return f->get_Indexed(nullptr); },       [&] { return f->get_MultiValued(nullptr); },
      [&] { return t->get_Name(nullptr); },          [&] { return t->get_ID(nullptr); },
      [&] { return t->get_Count(nullptr); },         [&] { return t->get_Item(1, nullptr); },
      [&] { return t->get_ItemByName(nullptr, nullptr); }, [&] { return t->get_Description(nullptr); },
      [&] { return t->get_Rights(nullptr); },        [&] { return t->get_EntryCount(nullptr); },
      [&] { return t->get__NewEnum(nullptr); },      [&] { return Database()->GetAllTemplates(nullptr); },
      [&] { return Database()->GetTemplateFieldByID(1, nullptr); },
      [&] { return Database()->get_DefaultTemplateRights(nullptr); },
  };
  int i = 0;
  // The number printed on failure is the zero-based place in the table, reading each row from left
  // to right.
  for (const auto& call : calls) EXPECT_EQ(call(), E_POINTER) << "call " << i++;
  EXPECT_EQ(session_->RequestCount(), 0u);
}

}  // namespace
}  // namespace repoclient::testing
