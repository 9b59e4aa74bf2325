#include "wire/prop_val_xml_memo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "reply_test_support.h"
#include "wire/http_url.h"
#include "wire/prop_kinds.h"
#include "wire/property_dictionary.h"
#include "wire/xml_writer.h"

namespace repoclient {
namespace {

std::string Direct(const PropVal& tree) {
  std::stringbuf out;
  {
    XmlWriter w(&out);
    WritePropValXml(w, tree, false, 0);
  }
  return out.str();
}

PropVal Trustee() {
  PropVal root(100500, kKindElement);  // HV:trustee
  PropVal& flags = root.AddProperty(PropVal(100326, kKindNone));
  flags.value.vt = VT_UI4;
  flags.value.ulVal = 7;
  PropVal& id = root.AddChild(PropVal(10009, kKindNone));
  id.value.vt = VT_I4;
  id.value.lVal = -1;
  PropVal& latest = root.AddChild(PropVal(100024, kKindNone));
  latest.value.vt = VT_BOOL;
  latest.value.boolVal = VARIANT_TRUE;
  PropVal& code = root.AddChild(PropVal(210191, kKindText));
  SetText(code.value, L"a\\b");
  PropVal& field = root.AddChild(PropVal(100407, kKindI4));
  field.name = SysAllocString(L"Amount due");
  field.value.vt = VT_I4;
  field.value.lVal = 3;
  return root;
}

class PropValXmlMemoTest : public ReplyTest {};

// Whatever came before, the memo hands back what a writer writes for the
// tree asked for: the same tree again, one that differs in a value, a
// name, an attribute or its shape, and trees it does not keep.
TEST_F(PropValXmlMemoTest, BodyIsAlwaysWhatTheWriterWrites) {
  const std::vector<std::function<void(PropVal&)>> changes = {
      [](PropVal&) {},
      [](PropVal& t) { (*t.children)[0].value.lVal = 12; },
      [](PropVal& t) {
        VariantClear(&(*t.children)[2].value);
        SetText((*t.children)[2].value, L"a\\c");
      },
      [](PropVal& t) {
        SysFreeString((*t.children)[3].name);
        (*t.children)[3].name = SysAllocString(L"Amount paid");
      },
      [](PropVal& t) { (*t.properties)[0].value.ulVal = 8; },
      [](PropVal& t) { t.AddChild(PropVal(10009, kKindNone)); },  // an empty one more
      [](PropVal& t) {  // an attribute made a child
        t.AddChild(PropVal(100326, kKindNone)).value = (*t.properties)[0].value;
        t.properties->clear();
      },
      [](PropVal& t) {  // a date: its text is the time zone's
        PropVal& when = t.AddChild(PropVal(100700, kKindDate));
        when.value.vt = VT_DATE;
        when.value.date = 39877.25;
      },
      [](PropVal& t) {  // HV:v by its value type
        PropVal& ratio = t.AddChild(PropVal(100417, kKindNone));
        ratio.value.vt = VT_R8;
        ratio.value.dblVal = 0.5;
      },
  };
  PropValXmlMemo memo;
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < changes.size(); ++i) {
      PropVal tree = Trustee();
      changes[i](tree);
      const std::string want = Direct(tree);
      EXPECT_EQ(memo.Write(tree), want) << i;
      EXPECT_EQ(memo.Write(tree), want) << i << " again";
      EXPECT_EQ(memo.Write(Trustee()), Direct(Trustee())) << i;
    }
  }
}

// A URL keys the body by the text it is written as: the owner of the last
// tree changed, or held as a path instead of an href, is written anew.
TEST_F(PropValXmlMemoTest, UrlsKeyTheBodyByTheirText) {
  auto owned = [](const wchar_t* user, bool asPath) {
    PropVal tree = Trustee();
    HttpUrlHvso owner;
    EXPECT_TRUE(owner.Parse(L"http://127.0.0.1:8080"));
    owner.SetPath(L"/+HV/trustee");
    owner.AppendSegment(user);
    if (asPath)
      tree.AddChild(PropVal(210030, HttpUrlEntryPath(owner)));
    else
      tree.AddChild(PropVal(210030, owner));
    return tree;
  };
  PropValXmlMemo memo;
  const std::pair<const wchar_t*, bool> steps[] = {
      {L"alice", false}, {L"alice", false}, {L"bob", false}, {L"bob", true}, {L"bob", false}, {L"alice", false}};
  for (const auto& [user, asPath] : steps) {
    PropVal tree = owned(user, asPath);
    const std::string want = Direct(tree);
    ASSERT_NE(want.find(std::string("trustee/") + (user[0] == L'a' ? "alice" : "bob")), std::string::npos);
    EXPECT_EQ(memo.Write(tree), want) << (user[0] == L'a' ? "alice" : "bob") << asPath;
  }
}

TEST_F(PropValXmlMemoTest, ChangedDictionaryOrTimeZoneIsWrittenAnew) {
  PropValXmlMemo memo;
  PropVal tree = Trustee();
  ASSERT_NE(memo.Write(tree).find("<HV:code>"), std::string::npos);
  RegisterProperty(210191, L"HV:renamed", kKindName);
  EXPECT_NE(memo.Write(tree).find("<HV:renamed>a/b</HV:renamed>"), std::string::npos);
  InitializePropertyMap();

  PropVal dated = Trustee();
  PropVal& when = dated.AddChild(PropVal(100700, kKindDate));
  when.value.vt = VT_DATE;
  when.value.date = 39877.25;  // 06:00 in Berlin is 05:00 UTC
  EXPECT_NE(memo.Write(dated).find("05:00:00 GMT"), std::string::npos);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_NE(memo.Write(dated).find("06:00:00 GMT"), std::string::npos);
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
}

}  // namespace
}  // namespace repoclient
