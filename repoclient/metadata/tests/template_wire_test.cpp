// The template and field requests as they leave the client: verb, target,
// headers and body bytes against the scripted HTTP server through a
// logged-in session, and the XML-only switch.
#include <gtest/gtest.h>

#include "../../entries/tests/wire_test_support.h"
#include "metadata/factories.h"
#include "metadata/template.h"
#include "metadata/template_collection.h"
#include "metadata/template_field.h"
#include "protocol/session_process.h"

namespace repoclient::testing {
namespace {

// Begins with a space so that it can be appended directly to an opened root tag such as "<HV:col".
constexpr const char* kNs = " xmlns:D=\"DAV:\" xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\"";

class TemplateWireTest : public LoggedInWireTest<> {
 protected:
  TemplateWireTest() : LoggedInWireTest(L"templates-test") {}
  void SetUp() override {
    InstallMetadataFactories();
    LoggedInWireTest::SetUp();
  }
  // The XML-only switch is set without naming a session, so it is turned off here to keep it from
  // reaching later tests, even when a test stops early.
  void TearDown() override {
    LoggedInWireTest::TearDown();
    SetXmlOnly(false);
  }
};

TEST_F(TemplateWireTest, FieldCreationIsOnePutOfTheFieldElement) {
  CComPtr<IHVTemplateField> field;
  ASSERT_EQ(CHVTemplateField::CreateInstance(&field), S_OK);
  // The two values test two kinds of escaping: the backslash is sent as "\5c" inside a list value,
  // and "<" as the XML entity, in the list and in the default alike.
  field->Append(CComBSTR(L"a\\b"));
  field->Append(CComBSTR(L"c<d"));
  ASSERT_EQ(field->put_Default(CComVariant(L"c<d")), S_OK);
  server.Reply(Branded(201).Header("X-HV-ID", "77"));
  ASSERT_EQ(field->Create(hub.AsDispatch(), CComBSTR(L"Pick One"), FIELD_TYPE_LIST, VARIANT_FALSE), S_OK);
  RecordedRequest r = Last();
  EXPECT_EQ(r.verb, "PUT");
  EXPECT_EQ(r.target, "/hv/%2bHV/prop/Pick%20One");
  EXPECT_EQ(r.Header("Overwrite"), "F");
  EXPECT_NE(r.body.find("<HV:prop"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(" name=\"Pick One\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<HV:proptype>L</HV:proptype>"), std::string::npos) << r.body;
  // The test sets no size, so this length is supplied by Create.
  EXPECT_NE(r.body.find("<HV:maxlength>20</HV:maxlength>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<HV:def>c&lt;d</HV:def>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<HV:v>a\\5cb</HV:v><HV:v>c&lt;d</HV:v>"), std::string::npos) << r.body;
  LONG id = 0;
  // The id comes from the "X-HV-ID" header of the reply; the PUT was still the last request, so no
  // read followed it.
  field->get_ID(&id);
  EXPECT_EQ(id, 77);
}

TEST_F(TemplateWireTest, ATemplateIsReadWithOneGetAndListedByXmlOnlyGet) {
  server.Reply(XmlReply(std::string("<HV:pset") + kNs +
                   "><HV:id>7</HV:id><HV:name>Invoice</HV:name><HV:descrip>d</HV:descrip><HV:properties>"
                   "<HV:prop HV:id=\"3\" HV:name=\"Amount\"><HV:proptype>N</HV:proptype>"
                   "<HV:def>12.5</HV:def></HV:prop></HV:properties></HV:pset>"));
  // With id 0 the template is addressed by its name in the path.
  CComPtr<IDispatch> t = CHVTemplate::CreateForDispatch(hub, CComBSTR(L"Invoice"), 0);
  RecordedRequest r = Last();
  EXPECT_EQ(r.verb, "GET");
  EXPECT_EQ(r.target, "/hv/%2bHV/pset/Invoice?l=0&preloadprops=1");
  CComPtr<IDispatch> item;
  ASSERT_EQ(CComQIPtr<IHVTemplate>(t)->get_Item(1, &item), S_OK);
  CComVariant def;
  ASSERT_EQ(CComQIPtr<IHVTemplateField>(item)->get_Default(&def), S_OK);
  // The type "N" in the row decides how the default is returned: the text "12.5" becomes a
  // decimal, not a string.
  EXPECT_EQ(def.vt, VT_DECIMAL);

  // From here on a listing is sent as a GET with its options in the query.
  SetXmlOnly(true);
  server.Reply(XmlReply(std::string("<HV:col") + kNs + "/>"));
  CComPtr<IDispatch> fields;
  // CreateForRepository reports failure by throwing an HRESULT; the lambda turns that into a
  // value, so a failure shows its code.
  ASSERT_EQ(S_OK, [&]() -> HRESULT {
    try {
      // The 2 becomes "type=unassigned" and the false "preloadrights=0" in the target.
      fields = CHVTemplateFieldCollection::CreateForRepository(hub, 2, false);
      return S_OK;
    } catch (HRESULT hr) {
      return hr;
    }
  }());
  EXPECT_EQ(Last().verb, "GET");
  EXPECT_EQ(Last().target, "/hv/%2bHV/prop?preloadrights=0&type=unassigned");
}

}  // namespace
}  // namespace repoclient::testing
