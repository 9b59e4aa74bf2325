#include "wire/xml_writer.h"

#include <gtest/gtest.h>
#include <libxml/chvalid.h>

#include <sstream>
#include <string>

#include "wire/error_codes.h"
#include "wire/namespaces.h"
#include "wire/prop_kinds.h"
#include "reply_test_support.h"

namespace repoclient {
namespace {

constexpr char kDecl[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

template <class Write>
std::string Written(Write&& write) {
  std::stringbuf out;
  {
    XmlWriter w(&out);
    write(w);
  }
  return out.str().substr(sizeof kDecl - 1);
}

TEST(XmlWriter, ElementsNamespacesAndClosing) {
  EXPECT_EQ(Written([](XmlWriter& w) {
              EXPECT_TRUE(w.StartElementNS(L"multistatus", L"D", L"DAV:"));
              EXPECT_TRUE(w.WriteAttribute(L"D:a", L"1"));
              EXPECT_FALSE(w.WriteAttribute(L"D:a", L"2"));   // duplicate
              EXPECT_TRUE(w.StartElementNS(L"response", L"D", L"dav:"));  // same URI: no new declaration
              EXPECT_TRUE(w.StartElement(L"href"));           // takes the prefix D
              EXPECT_TRUE(w.WriteText(L"x"));
              EXPECT_TRUE(w.EndElement());
              EXPECT_TRUE(w.StartElementNS(L"e", L"D", L"urn:other"));  // D keeps DAV:
              EXPECT_FALSE(w.DeclareNamespace(L"D", L"urn:other"));
              // Destruction closes the rest, innermost first.
            }),
            "<D:multistatus xmlns:D=\"DAV:\" D:a=\"1\"><D:response><D:href>x</D:href><D:e/></D:response>"
            "</D:multistatus>");
}

TEST(XmlWriter, RefusesBadNamesAndCallsInTheWrongState) {
  EXPECT_EQ(Written([](XmlWriter& w) {
              EXPECT_FALSE(w.EndElement());
              EXPECT_FALSE(w.WriteAttribute(L"a", L"1"));  // no start tag open
              for (const wchar_t* bad : {L"1a", L".a", L"-a", L"a:b:c", L"x:a", L"", L":a", L"a:"})
                EXPECT_FALSE(w.StartElement(bad)) << bad;
              EXPECT_TRUE(w.StartElement(L"r\u00e9sum\u00e9_1.2-3"));
              EXPECT_TRUE(w.DeclareNamespace(L"", L"urn:default"));  // the default namespace
              EXPECT_FALSE(w.StartElementNS(L"a", L"Q", L""));        // no URI and nothing bound
            }),
            // The refused call still closed the pending start tag.
            "<r\xC3\xA9sum\xC3\xA9_1.2-3 xmlns=\"urn:default\"></r\xC3\xA9sum\xC3\xA9_1.2-3>");
}

TEST(XmlWriter, NamespacedLocalNamesAreCheckedAndCarryNoColon) {
  EXPECT_EQ(Written([](XmlWriter& w) {
              EXPECT_TRUE(w.StartElementNS(L"r", L"D", L"DAV:"));
              EXPECT_TRUE(w.DeclareNamespace(L"", L"urn:d"));
              EXPECT_FALSE(w.StartElementNS(L"D:a", L"", L""));  // bound prefixes, a colon in the name
              EXPECT_FALSE(w.StartElementNS(L"D:a", L"D", L""));
              EXPECT_FALSE(w.StartElementNS(L"1a", L"D", L""));
              EXPECT_FALSE(w.StartElementNS(L"", L"D", L""));
              EXPECT_TRUE(w.StartElementNS(L"b\u00e9", L"", L"urn:d"));  // the latest declaration's prefix: none
              EXPECT_TRUE(w.EndElement());
              EXPECT_TRUE(w.StartElementNS(L"c", L"D", L""));
            }),
            "<D:r xmlns:D=\"DAV:\" xmlns=\"urn:d\"><b\xC3\xA9/><D:c/></D:r>");
}

// ASCII names are checked without libxml's tables: every ASCII character
// is taken or refused as those tables say.
TEST(XmlWriter, AsciiNameCharactersAsLibxmlClassesThem) {
  std::stringbuf out;
  XmlWriter w(&out);
  for (unsigned c = 1; c < 0x80; ++c) {
    if (c == ':') continue;  // the prefix separator
    const bool start = c == '_' || xmlIsBaseChar(c) || xmlIsIdeographic(c);
    const bool inner = start || c == '.' || c == '-' || xmlIsDigit(c) || xmlIsCombining(c) || xmlIsExtender(c);
    const wchar_t ch = static_cast<wchar_t>(c);
    EXPECT_EQ(w.IsValidName(std::wstring(1, ch), XmlWriter::NameForm::kQualified), start) << c;
    EXPECT_EQ(w.IsValidName(std::wstring{L'a', ch}, XmlWriter::NameForm::kQualified), inner) << c;
  }
}

TEST(XmlWriter, EscapesSoTheDocumentStaysWellFormed) {
  EXPECT_EQ(Written([](XmlWriter& w) {
              w.StartElement(L"e");
              w.WriteAttribute(L"a", L"\"&<>'\t\n\r");
              w.WriteText(std::wstring(L"\"&<>'\t\n\r\U0001F600", 9));
            }),
            "<e a=\"&quot;&amp;&lt;&gt;'&#9;&#10;&#13;\">&quot;&amp;&lt;&gt;'\t\n&#13;\xF0\x9F\x98\x80</e>");
}

// A character no XML document can carry is refused, not replaced: the
// text would reach the server changed.
TEST(XmlWriter, RefusesCharactersXmlCannotCarry) {
  const std::wstring cases[] = {
      std::wstring(L"a\x01b"), std::wstring(1, L'\0'), std::wstring(L"\xFFFE"), std::wstring(L"\xFFFF"),
      std::wstring(1, wchar_t(0xD800)),  // a lone high surrogate
      std::wstring(1, wchar_t(0xDC00)),  // a lone low surrogate
  };
  for (const std::wstring& text : cases) {
    for (bool attribute : {false, true}) {
      HRESULT thrown = S_OK;
      std::string written = Written([&](XmlWriter& w) {
        w.StartElement(L"e");
        try {
          if (attribute) w.WriteAttribute(L"a", text);
          else w.WriteText(text);
        } catch (HRESULT hr) {
          thrown = hr;
        }
      });
      EXPECT_EQ(thrown, kHrTextNotXml) << static_cast<unsigned>(text[0]) << " " << attribute;
      EXPECT_EQ(written.find('a', written.find("<e")), std::string::npos) << written;  // nothing of it written
    }
  }
}

TEST(XmlWriter, ShortWriteThrows) {
  struct Refusing : std::streambuf {
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
  } refusing;
  EXPECT_THROW(XmlWriter w(&refusing), std::runtime_error);
}

// A long document reaches the buffer while it is written, not only when
// its outermost element closes, and comes out the same.
TEST(XmlWriter, ALongDocumentIsHandedOnWhileItIsWritten) {
  std::stringbuf out;
  std::string expected = "<r>";
  {
    XmlWriter w(&out);
    ASSERT_TRUE(w.StartElement(L"r"));
    for (int i = 0; i < 20000; ++i) {
      ASSERT_TRUE(w.StartElement(L"item"));
      ASSERT_TRUE(w.WriteText(L"value"));
      ASSERT_TRUE(w.EndElement());
      expected += "<item>value</item>";
    }
    EXPECT_GT(out.str().size(), 200000u);   // most of it already handed on
    EXPECT_LT(out.str().size(), expected.size());
  }
  expected += "</r>";
  EXPECT_EQ(out.str().substr(sizeof kDecl - 1), expected);
}

class PropValXml : public ReplyTest {};

std::string WrittenTree(const PropVal& tree) {
  return Written([&](XmlWriter& w) { WritePropValXml(w, tree, false, 0); });
}

TEST_F(PropValXml, ValuesByKind) {
  PropVal root(100500, kKindElement);  // HV:trustee
  auto attr = [&](ULONG id, USHORT kind, auto&& set) {
    PropVal& p = root.AddProperty(PropVal(id, kind));
    set(p.value);
  };
  attr(100326, 0, [](VARIANT& v) { v.vt = VT_UI4, v.ulVal = 4294967295u; });
  attr(10009, 0, [](VARIANT& v) { v.vt = VT_I4, v.lVal = -1; });
  attr(100024, 0, [](VARIANT& v) { v.vt = VT_BOOL, v.boolVal = VARIANT_TRUE; });
  attr(100700, 0, [](VARIANT& v) { v.vt = VT_DATE, v.date = 0; });
  attr(999999, 0, [](VARIANT& v) { v.vt = VT_I4, v.lVal = 1; });  // unknown: left out
  PropVal& child = root.AddChild(PropVal(100700, kKindDate));
  child.value.vt = VT_DATE;
  child.value.date = 39877.25;  // 06:00 in Berlin is 05:00 UTC
  PropVal& local = root.AddChild(PropVal(100227, kKindLocalDate));
  local.value.vt = VT_DATE;
  local.value.date = 39877.25;  // written as it stands
  PropVal& ratio = root.AddChild(PropVal(100417, kKindNone));  // HV:v: by its VARIANT type
  ratio.value.vt = VT_R8;
  ratio.value.dblVal = 0.5;
  PropVal& name = root.AddChild(PropVal(210191, kKindText));
  SetText(name.value, L"a\\b");
  PropVal& field = root.AddChild(PropVal(100407, kKindI4));
  field.name = SysAllocString(L"Amount due");
  field.value.vt = VT_I4;
  field.value.lVal = 3;
  EXPECT_EQ(WrittenTree(root),
            "<HV:trustee xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\" xmlns:D=\"DAV:\""
            " xmlns:F=\"http://www.halvorn.com/namespaces/cr/fields/\""
            " flags=\"4294967295\" id=\"-1\" islatestversion=\"T\" created=\"\">"
            "<HV:created>Thu, 05 Mar 2009 05:00:00 GMT</HV:created>"
            "<HV:date>Thu, 05 Mar 2009 06:00:00</HV:date>"
            "<HV:v>0.500000</HV:v>"
            "<HV:code>a/b</HV:code>"
            "<F:Amount_x0020_due>3</F:Amount_x0020_due>"
            "</HV:trustee>");
}

}  // namespace
}  // namespace repoclient
