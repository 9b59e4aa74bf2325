// A template field's access-control list and the repository's default
// list for fields against a scripted session: where each is read, what a
// reply becomes, the scopes they take, the filter trustee and the exact
// request an update sends; the field's effective and display rights.
#include <atomic>
#include <functional>
#include <optional>

#include "metadata/template_field.h"
#include "metadata_test_support.h"
#include "wire/multistatus.h"
#include "rights/field_rights.h"
#include "wire/privileges.h"

namespace repoclient::testing {
namespace {

using namespace metadata_ids;
namespace wf = wireformat;
using namespace wireformat::rights;

// Only the numeric id tells these elements apart. Trees are built from the inside out, because a
// child that has been moved into its parent must not be touched again.
PropVal El(ULONG id) { return PropVal(id, kKindElement); }

// A D:ace of a trustee reference and one privilege list.
PropVal Ace(const wchar_t* href, ULONG list, std::initializer_list<ULONG> privileges) {
  // The trustee goes in first and the privilege list second, the same order the update test relies
  // on when it reads child [1] of a written entry. With list 210019 the entry grants, with 210020
  // it denies. Carol's first entry becomes 210017 holding 210018 with her href, then 210019 with
  // two wrapped privileges.
  PropVal ace = El(210017);
  PropVal principal = El(210018);
  principal.AddChild(PropVal(210012, HttpUrlHvso(href)));
  ace.AddChild(std::move(principal));
  PropVal rights = El(list);
  for (ULONG p : privileges) {
    // Every privilege gets its own 210021 wrapper instead of sharing one, and the mask loop in the
    // update test unwraps that same shape.
    PropVal privilege = El(210021);
    privilege.AddChild(El(p));
    rights.AddChild(std::move(privilege));
  }
  ace.AddChild(std::move(rights));
  return ace;
}

// A trustee object as callers hand them in: an object with a "Name".
class NamedTrustee final : public IDispatch {
 public:
  // The pointer is stored without copying the text, so the string must outlive the object; a
  // literal does.
  explicit NamedTrustee(const wchar_t* name) : name_(name) {}
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!IsEqualGUID(riid, IID_IUnknown) && !IsEqualGUID(riid, IID_IDispatch)) return E_NOINTERFACE;
    *object = static_cast<IDispatch*>(this);
    // The caller receives its own reference, so it must be counted before the pointer is handed
    // back.
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is kept in a local because refs_ is gone once the object has deleted itself.
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  // Looks at the first name only and matches it case-sensitively, so "name" would be unknown.
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID, DISPID* ids) override {
    if (std::wstring_view(names[0]) != L"Name") return DISP_E_UNKNOWNNAME;
    ids[0] = 1;
    return S_OK;
  }
  // Neither the dispatch id nor the call kind is looked at, so every invocation yields the name.
  // The result pointer is written without a check and must not be null; the caller owns the new
  // string.
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*, UINT*) override {
    result->vt = VT_BSTR;
    result->bstrVal = SysAllocString(name_);
    return S_OK;
  }

 private:
  // Starts at zero, so the first smart pointer that takes the object brings it to one and its
  // release deletes it. The object must therefore live on the heap.
  std::atomic<ULONG> refs_{0};
  const wchar_t* name_;
};

class FieldRightsTest : public MetadataTest {
 protected:
  // Scripts the reply before asking for the field, as the lookup needs an answer waiting. A failed
  // lookup is recorded with EXPECT, since gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  CComQIPtr<IHVTemplateField> Known(LONG id, const wchar_t* name) {
    session_->AnswerTree(Tree(FieldElement(id, name, {Text(kPropType, L"s")})));
    CComPtr<IDispatch> field;
    EXPECT_EQ(Database()->GetTemplateFieldByID(id, &field), S_OK);
    return CComQIPtr<IHVTemplateField>(field);
  }
  // A multistatus of one response holding `acl` (none: no D:acl).
  void AnswerAcl(std::optional<PropVal> acl) {
    PropVal root(kIdMultiStatus, kKindElement);
    PropVal response(kIdResponse, kKindElement);
    // Without a list the response element is still sent, just empty, so the code under test sees a
    // resource that has no list, not a missing resource.
    if (acl) response.AddChild(std::move(*acl));
    root.AddChild(std::move(response));
    session_->AnswerTree(Tree(std::move(root)));
  }
};

// Runs the same checks over three sources that differ in address and owner: id 12 gives "?id=12",
// a field without an id is addressed by its name, and the repository default uses "?id=default".
TEST_F(FieldRightsTest, EachListIsReadWhereItLives) {
  auto known = Known(12, L"Budget");
  // A field the server names but gives no id yet.
  PropVal draft = FieldElement(0, L"Draft", {Text(kPropType, L"s")});
  // An id of 0 counts as no id at all, which is why the second case expects "Draft" in the target
  // and not "?id=0".
  draft.AddProperty(I4(kId, 0));
  session_->AnswerTree(Tree(std::move(draft)));
  CComPtr<IDispatch> fresh;
  ASSERT_EQ(Database()->GetTemplateFieldByName(CComBSTR(L"Draft"), &fresh), S_OK);
  struct Case {
    const char* what;
    // The lambdas capture by reference, so the field pointers above must stay alive until the loop
    // ends. Each one runs only after its reply has been scripted.
    std::function<HRESULT(IDispatch**)> make;
    const wchar_t* target;
    bool hasObject;
  } cases[] = {
      {"a field by its id", [&](IDispatch** r) { return known->get_Rights(r); }, L"/%2bHV/prop?id=12", true},
      {"a field without an id, by its name", [&](IDispatch** r) { return CComQIPtr<IHVTemplateField>(fresh)->get_Rights(r); },
       L"/%2bHV/prop/Draft", true},
      {"the default list", [&](IDispatch** r) { return Database()->get_DefaultFieldRights(r); },
       L"/%2bHV/prop?id=default", false},
  };
  for (const Case& c : cases) {
    // A reply without a list must still produce a usable rights object, and the call must return
    // S_OK.
    AnswerAcl(std::nullopt);
    CComPtr<IDispatch> rights;
    ASSERT_EQ(c.make(&rights), S_OK) << c.what;
    EXPECT_EQ(LastRequest().verb, L"PROPFIND") << c.what;
    EXPECT_EQ(LastRequest().target, c.target) << c.what;
    CComQIPtr<IHVFieldRights> typed(rights);
    ASSERT_TRUE(typed) << c.what;
    EXPECT_TRUE(CComQIPtr<IHVRights>(rights)) << c.what;
    CComPtr<IDispatch> object;
    // The default list belongs to no field: the call succeeds and leaves the object null, so
    // callers must test the pointer and not only the result code.
    ASSERT_EQ(typed->get_Object(&object), S_OK) << c.what;
    EXPECT_EQ(object != nullptr, c.hasObject) << c.what;
  }
}

// One rights object goes through reading, adding, filtering and updating. The steps depend on each
// other: the entry added for erin is counted later, and it is the last one in the request that the
// update sends.
TEST_F(FieldRightsTest, EntriesTakeNoScopeAndAnUpdateSendsTheFieldPrivileges) {
  auto field = Known(12, L"Budget");
  PropVal acl = El(210016);
  acl.AddChild(Ace(L"/hv/+HV/trustee/carol", 210019, {100341 /* D:read */, 100428 /* HV:write-once */}));
  acl.AddChild(Ace(L"/hv/+HV/trustee/carol", 210020, {100350 /* D:write-content */}));
  acl.AddChild(Ace(L"/hv/+HV/trustee/dave", 210019, {100341}));
  AnswerAcl(std::move(acl));
  CComPtr<IDispatch> made;
  ASSERT_EQ(field->get_Rights(&made), S_OK);
  CComQIPtr<IHVFieldRights> rights(made);
  LONG count = 0;
  ASSERT_EQ(rights->get_Count(&count), S_OK);
  // Three entries arrive but two are counted, because carol's grant and deny are merged into one
  // entry with both an allow and a deny side.
  EXPECT_EQ(count, 2);
  CComPtr<IDispatch> first;
  // Items are numbered from 1.
  ASSERT_EQ(rights->get_Item(1, &first), S_OK);
  CComQIPtr<IHVAccessControlEntry> carol(first);
  VARIANT_BOOL held = VARIANT_FALSE;
  carol->get_Allow(kFieldWriteOnce, &held);
  EXPECT_EQ(held, VARIANT_TRUE);
  carol->get_Deny(kFieldWrite, &held);
  EXPECT_EQ(held, VARIANT_TRUE);

  // Scopes: none only.
  CComPtr<IDispatch> none;
  EXPECT_EQ(rights->AddAccessControlEntryByName(CComBSTR(L"erin"), 1, &none), static_cast<HRESULT>(0x80040479u));
  CComPtr<IDispatch> erin;
  ASSERT_EQ(rights->AddAccessControlEntryByName(CComBSTR(L"erin"), 0, &erin), S_OK);
  // Only write is granted here, yet the mask checked at the end also holds read and read-ACL.
  ASSERT_EQ(CComQIPtr<IHVAccessControlEntry>(erin)->put_Allow(kFieldWrite, VARIANT_TRUE), S_OK);
  // A right of another kind does not apply.
  EXPECT_EQ(CComQIPtr<IHVAccessControlEntry>(erin)->put_Allow(kCreateDocument, VARIANT_TRUE),
            static_cast<HRESULT>(0x8004047Bu));

  // The filter trustee: Count and Item count its entries only; the
  // enumerator walks all.
  CComPtr<IDispatch> dave(new NamedTrustee(L"dave"));
  ASSERT_EQ(rights->put_FilterTrustee(dave), S_OK);
  ASSERT_EQ(rights->get_Count(&count), S_OK);
  EXPECT_EQ(count, 1);
  CComPtr<IDispatch> onlyDave;
  ASSERT_EQ(rights->get_Item(1, &onlyDave), S_OK);
  CComBSTR name;
  CComQIPtr<IHVAccessControlEntry>(onlyDave)->get_TrusteeName(&name);
  EXPECT_STREQ(name, L"dave");
  CComPtr<IDispatch> past;
  // Index 2 lies inside the whole list of three but past the filtered list of one, so it is
  // refused.
  EXPECT_EQ(rights->get_Item(2, &past), static_cast<HRESULT>(0x80040410u));
  CComPtr<IUnknown> enumerator;
  ASSERT_EQ(rights->get__NewEnum(&enumerator), S_OK);
  CComQIPtr<IEnumVARIANT> walk(enumerator);
  ASSERT_TRUE(walk);
  std::vector<std::wstring> walked;
  // Stops on any result other than one fetched item. The variant is declared inside the loop so
  // that each round starts empty and releases the previous entry.
  for (;;) {
    CComVariant item;
    ULONG fetched = 0;
    if (walk->Next(1, &item, &fetched) != S_OK || fetched != 1) break;
    CComBSTR trustee;
    CComQIPtr<IHVAccessControlEntry>(item.pdispVal)->get_TrusteeName(&trustee);
    walked.emplace_back(trustee.m_str);
  }
  // Comparing whole vectors fixes the order as well as the members: the two entries that were
  // read, then the added one. Erin appears once, so the call refused for its scope left nothing
  // behind.
  EXPECT_EQ(walked, (std::vector<std::wstring>{L"carol", L"dave", L"erin"}));
  // A null trustee removes the filter, and the count goes from 1 back to 3.
  ASSERT_EQ(rights->put_FilterTrustee(nullptr), S_OK);
  rights->get_Count(&count);
  EXPECT_EQ(count, 3);

  // The update: the whole list, denies first, field privileges, no flags.
  session_->AnswerTree(nullptr);
  ASSERT_EQ(rights->Update(), S_OK);
  auto write = LastRequest();
  EXPECT_EQ(write.verb, L"ACL");
  EXPECT_EQ(write.target, L"/%2bHV/prop?id=12");
  ASSERT_TRUE(write.body);
  ASSERT_EQ(write.body->GetChildCount(), 4u);  // carol's deny, then the grants of carol, dave and erin
  const auto& parts = *write.body->children;
  // Child [0] is the trustee and child [1] the privilege list, so 210020 here shows that the deny
  // comes before the grants.
  EXPECT_EQ((*parts[0].children)[1].id, 210020u);
  // One right may travel as several privileges, so the bits are gathered over erin's whole grant
  // list before comparing. Her entry is at index 3, the last of the four.
  uint32_t erinMask = 0;
  for (const PropVal& part : (*parts[3].children)) {
    EXPECT_NE(part.id, 100429u);  // no scope flags
    if (part.id == 210019)
      for (const PropVal& privilege : *part.children)
        erinMask |= wf::PrivilegeToRights((*privilege.children)[0].id, wf::kFieldRights);
  }
  EXPECT_EQ(erinMask, kFieldRead | kFieldWrite | kReadAcl);
}

TEST_F(FieldRightsTest, EffectiveRightsComeFromTheListingsMaskOrTheServer) {
  auto field = Known(12, L"Budget");
  PropVal root(kIdMultiStatus, kKindElement);
  PropVal response(kIdResponse, kKindElement);
  PropVal set = El(210039);
  PropVal privilege = El(210021);
  privilege.AddChild(El(100341));
  set.AddChild(std::move(privilege));
  response.AddChild(std::move(set));
  root.AddChild(std::move(response));
  // The tree is copied, not moved, because the second half of the test sends the same reply again.
  session_->AnswerTree(Tree(root));
  CComPtr<IDispatch> mine;
  ASSERT_EQ(field->get_EffectiveRights(&mine), S_OK);
  EXPECT_EQ(LastRequest().verb, L"PROPFIND");
  EXPECT_EQ(LastRequest().target, L"/%2bHV/prop?id=12");
  CComBSTR codes;
  ASSERT_EQ(CComQIPtr<IHVEffectiveRights>(mine)->get_RightsString(&codes), S_OK);
  // The single privilege 100341 shows up as three letters, F, R and d; all other positions stay
  // dashes.
  EXPECT_STREQ(codes, L"------------FRd---------");
  session_->AnswerTree(Tree(root));
  CComPtr<IDispatch> carols;
  ASSERT_EQ(field->get_ACLDisplayRightsByName(CComBSTR(L"carol"), &carols), S_OK);
  // The reply is the same as before, so it is the request that differs: a named trustee's rights
  // use another verb, with the trustee carried in header 200065.
  EXPECT_EQ(LastRequest().verb, L"XCALCACCESS");
  // Starts empty, so a request without the header fails the comparison below.
  std::wstring trustee;
  for (const PropVal& h : LastRequest().headers)
    if (h.id == 200065) trustee = h.value.bstrVal;
  EXPECT_EQ(trustee, L"carol");
}

}  // namespace
}  // namespace repoclient::testing
