#include "wire/prop_val_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "hvtesting/replies/tree_text.h"
#include "hvtesting/replies/xml_reply_writer.h"
#include "wire/error_codes.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "reply_test_support.h"

namespace repoclient {
namespace {

using hv::test::replies::BuildXmlReply;
using hv::test::replies::MultistatusResponse;
using hv::test::replies::MultistatusTree;
using hv::test::replies::TreeText;

// Feeds `xml` in the given piece sizes (cycled) and finishes the document.
std::string ReadXml(const std::string& xml, std::vector<size_t> pieces = {}) {
  PropValReader reader;
  size_t at = 0, i = 0;
  while (at < xml.size()) {
    size_t n = pieces.empty() ? xml.size() : std::min(pieces[i++ % pieces.size()], xml.size() - at);
    reader.Parse(xml.data() + at, n);
    at += n;
  }
  reader.Finish();
  return reader.GetResult() ? TreeText(*reader.GetResult()) : "(none)";
}

HRESULT XmlFailure(const std::string& xml) {
  try {
    ReadXml(xml);
    return S_OK;
  } catch (HRESULT hr) {
    return hr;
  }
}

// Written by hand from the format rules, independent of the XML writer.
const char kMultistatus[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<D:multistatus xmlns:D=\"DAV:\" xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\""
    " xmlns:F=\"http://www.halvorn.com/namespaces/cr/fields/\" xmlns:x=\"urn:foreign\">"
    "<D:response><D:href>http://srv/hv/Folder/a%20b.txt</D:href>"
    "<D:propstat><D:prop>"
    "<HV:id>12abc</HV:id><HV:flags></HV:flags><HV:secure>TRUE</HV:secure><HV:islatestversion>t</HV:islatestversion>"
    "<HV:name>line&#10;two&#13;&#10;three</HV:name>"
    "<HV:created>Thu, 05 Mar 2009 08:04:09 GMT</HV:created>"
    "<HV:lastmodified>Thu, 05 Mar 2009 08:04:09</HV:lastmodified>"
    "<HV:timestamp>2009-03-05T08:04:09Z</HV:timestamp><HV:deleted/>"
    "<HV:path>http://srv/hv/Folder/Sub</HV:path><HV:code>a/b</HV:code>"
    "<HV:blob>AAH/</HV:blob><HV:members/><HV:mask>7</HV:mask>"
    "<F:Amount_x0020_due HV:ignored=\"1\">12</F:Amount_x0020_due>"
    "<x:foreign><HV:name>hidden</HV:name></x:foreign><plain>hidden</plain>"
    "<HV:trustee HV:name=\"n\" HV:id=\"3\" HV:nosuch=\"?\" HV:disabled=\"\">"
    "<HV:bogus>kept as the parent's text</HV:bogus></HV:trustee>"
    "<HV:entry xmlns:HV=\"urn:rebound\"><HV:name>skipped: HV is foreign here</HV:name></HV:entry>"
    "<HV:size>18446744073709551615</HV:size>"
    "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
    "<D:response><D:href>not a url</D:href></D:response>"
    "</D:multistatus>";

const char kMultistatusTree[] =
    "100607 k8192 EMPTY\n"
    "  210024 k1 EMPTY\n"
    "    210012 k129 BSTR \"/hv/Folder/a b.txt\" href=http://srv/hv/Folder/a%20b%2etxt\n"
    "    210026 k1 EMPTY\n"
    "      210015 k1 EMPTY\n"
    "        10009 k3 I4 12\n"
    "        100326 k19 ERROR 0x30b\n"
    "        100214 k11 ERROR 0x30d\n"
    "        100024 k11 BOOL true\n"
    "        10001 k8 BSTR \"line\\x0d\\x0atwo\\x0d\\x0athree\"\n"
    "        100700 k7 DATE 39877.377882\n"
    "        10003 k7 DATE 39877.336215\n"
    "        100713 k7 DATE 39877.377882\n"
    "        100810 k7 NULL\n"
    "        100795 k130 BSTR \"\\x5chv\\x5cFolder\\x5cSub\" path=\\x5chv\\x5cFolder\\x5cSub\n"
    "        210191 k131 BSTR \"a\\x5cb\"\n"
    "        100710 k8209 BYTES 0001ff\n"
    "        100480 k8193 EMPTY []\n"
    "        100440 k23 EMPTY\n"
    "        100407 \"Amount due\" k1 EMPTY\n"
    "          10001 k1 BSTR \"12\"\n"
    "        100500 k1 EMPTY\n"
    "          @100176 k11 ERROR 0x30b\n"
    "          @10009 k3 I4 3\n"
    "          @10001 k8 BSTR \"n\"\n"
    "          10001 k1 BSTR \"kept as the parent's text\"\n"
    "        100190 k21 UI8 18446744073709551615\n"
    "      210038 k8 BSTR \"HTTP/1.1 200 OK\"\n"
    "  210024 k1 EMPTY\n"
    "    210012 k129 BSTR \"not a url\"\n";

TEST_F(ReplyTest, ReadsHandWrittenMultistatus) {
  EXPECT_EQ(ReadXml(kMultistatus), kMultistatusTree);
}

// The transport delivers bytes in any pieces: every split point, and random
// chunkings, give the same tree.
TEST_F(ReplyTest, XmlReplyReadsTheSameInAnyPieces) {
  const std::string xml = kMultistatus;
  for (size_t cut = 1; cut < xml.size(); ++cut) {
    PropValReader reader;
    reader.Parse(xml.data(), cut);
    reader.Parse(xml.data() + cut, xml.size() - cut);
    reader.Finish();
    ASSERT_EQ(TreeText(*reader.GetResult()), kMultistatusTree) << "split at " << cut;
  }
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    std::vector<size_t> pieces;
    for (int i = 0; i < 20; ++i) pieces.push_back(1 + random() % 40);
    ASSERT_EQ(ReadXml(xml, pieces), kMultistatusTree) << "round " << round;
  }
}

TEST_F(ReplyTest, XmlAttributesComeInNameOrderAndListsAlwaysHaveChildren) {
  EXPECT_EQ(ReadXml("<HV:trustee xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\" HV:name=\"z\" HV:id=\"1\"/>"),
            "100500 k1 EMPTY\n  @10009 k3 I4 1\n  @10001 k8 BSTR \"z\"\n");
  EXPECT_EQ(ReadXml("<D:multistatus xmlns:D=\"DAV:\"/>"), "100607 k8192 EMPTY []\n");
  // A root the reader does not know leaves the anonymous record.
  EXPECT_EQ(ReadXml("<root><D:x xmlns:D=\"DAV:\"/></root>"), "0 k0 EMPTY\n");
}

// Attributes are known by their local name: of two namesakes (in other
// namespaces, or none) the later in the document wins, however many
// attributes the element has.
TEST_F(ReplyTest, XmlAttributeOfARepeatedLocalNameIsTheLater) {
  // Two dozen attributes the reader does not know, in no order.
  auto unknown = [](const char* stem) {
    std::string text;
    for (int i = 0; i < 24; ++i) text += std::string(" x:") + stem + std::to_string(100 + (i * 7) % 24) + "=\"v\"";
    return text;
  };
  const struct {
    std::string attributes;
    const char* tree;
  } cases[] = {
      {"HV:id=\"1\" x:id=\"2\"", "100500 k1 EMPTY\n  @10009 k3 I4 2\n"},
      {"id=\"3\" HV:id=\"1\"", "100500 k1 EMPTY\n  @10009 k3 I4 1\n"},
      {"HV:name=\"z\"" + unknown("a") + " x:id=\"5\" HV:id=\"6\" name=\"y\"" + unknown("b"),
       "100500 k1 EMPTY\n  @10009 k3 I4 6\n  @10001 k8 BSTR \"y\"\n"},
  };
  for (const auto& c : cases) {
    const std::string xml = "<HV:trustee xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\" xmlns:x=\"urn:x\" " +
                            c.attributes + "/>";
    EXPECT_EQ(ReadXml(xml), c.tree) << c.attributes;
  }
}

// A value reads as the characters its references stand for, an ampersand
// too, however it is written (few attributes or many).
TEST_F(ReplyTest, XmlAttributeValueReadsItsReferences) {
  std::string many;
  for (int i = 0; i < 20; ++i) many += " x:a" + std::to_string(i) + "=\"&amp;\"";
  const struct {
    const char* value;
    const char* name;
  } cases[] = {
      {"a&amp;b", "a&b"},
      {"&#38;&#x26;", "&&"},
      {"&#38;#38;", "&#38;"},
      {"x&lt;&gt;&#65;&apos;", "x<>A'"},
  };
  for (const std::string& others : {std::string(), many}) {
    for (const auto& c : cases) {
      const std::string xml = "<HV:trustee xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\" xmlns:x=\"urn:x\"" +
                              others + " HV:name=\"" + c.value + "\" HV:id=\"1\"/>";
      EXPECT_EQ(ReadXml(xml), std::string("100500 k1 EMPTY\n  @10009 k3 I4 1\n  @10001 k8 BSTR \"") + c.name + "\"\n")
          << c.value << (others.empty() ? "" : " among many");
    }
  }
}

TEST_F(ReplyTest, UnsafeOrMalformedXmlIsRejected) {
  const char* cases[] = {
      "<D:multistatus xmlns:D=\"DAV:\"><D:response></D:multistatus>",  // mismatched end tag
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;\">]>"
      "<D:multistatus xmlns:D=\"DAV:\">&lol2;</D:multistatus>",          // entity declarations
      "<?xml version=\"1.0\"?><!DOCTYPE r SYSTEM \"file:///etc/passwd\"><r/>",  // external DTD
      "<D:status xmlns:D=\"DAV:\">&undefined;</D:status>",              // no entity is known
      "<D:status xmlns:D=\"DAV:\">\xC3\x28</D:status>",                  // not UTF-8
      "<D:status xmlns:D=\"DAV:\">ok</D:status><second/>",              // a second root
      "<D:multistatus xmlns:D=\"DAV:\"><D:response>",                    // truncated
      " ",                                                              // bytes, but no document
  };
  for (const char* xml : cases) EXPECT_EQ(XmlFailure(xml), kHrBadResponse) << xml;
  // No byte at all is no document and no error.
  EXPECT_EQ(ReadXml(""), "(none)");
  // Predefined entities and character references are not substitution.
  EXPECT_EQ(ReadXml("<D:status xmlns:D=\"DAV:\">&lt;&amp;&#x41;</D:status>"), "210038 k8 BSTR \"<&A\"\n");
}

// A thread's readers take over one libxml2 context in turn: whatever the
// last document did (failed, was cut short, declared another encoding),
// the next reads as it would on a context of its own.
TEST_F(ReplyTest, EachReaderOfAThreadStartsAfresh) {
  const std::string latin1 =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><D:status xmlns:D=\"DAV:\">caf\xE9</D:status>";
  libxmlmm::XmlSaxParser::ReleaseThreadContext();
  const std::string latin1Tree = ReadXml(latin1);
  libxmlmm::XmlSaxParser::ReleaseThreadContext();
  const char* before[] = {
      "<D:multistatus xmlns:D=\"DAV:\"><D:response></D:multistatus>",
      "<?xml version=\"1.0\"?><!DOCTYPE r SYSTEM \"file:///etc/passwd\"><r/>",
      "<D:multistatus xmlns:D=\"DAV:\"><D:response>",
      "<D:status xmlns:D=\"DAV:\">\xC3\x28</D:status>",
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><D:status xmlns:D=\"DAV:\">caf\xE9</D:status>",
  };
  for (const char* xml : before) {
    XmlFailure(xml);
    EXPECT_EQ(ReadXml(kMultistatus, {7}), kMultistatusTree) << "after " << xml;
    XmlFailure(xml);
    EXPECT_EQ(ReadXml(latin1), latin1Tree) << "after " << xml;
  }
  // A reader left before its document ended hands on a sound context too.
  {
    PropValReader unfinished;
    unfinished.Parse(kMultistatus, 40);
  }
  EXPECT_EQ(ReadXml(kMultistatus), kMultistatusTree);
}

// A document whose last bytes end it in the same call (a reply of known
// length) reads as one fed in pieces and then finished: the same tree, or
// the same failure and message, wherever the last bytes begin.
TEST_F(ReplyTest, LastBytesEndTheDocumentAsFinishDoes) {
  auto outcome = [](auto&& read) {
    PropValReader reader;
    try {
      read(reader);
      return reader.GetResult() ? TreeText(*reader.GetResult()) : std::string("(none)");
    } catch (HRESULT hr) {
      return "failed " + std::to_string(hr) + ": " + reader.Error();
    }
  };
  const std::string cases[] = {
      kMultistatus,
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><D:status xmlns:D=\"DAV:\">caf\xE9</D:status>",
      "<D:status xmlns:D=\"DAV:\">ok</D:status>  \n",
      "<D:multistatus xmlns:D=\"DAV:\"><D:response></D:multistatus>",
      "<?xml version=\"1.0\"?><!DOCTYPE r SYSTEM \"file:///etc/passwd\"><r/>",
      "<D:status xmlns:D=\"DAV:\">\xC3\x28</D:status>",
      "<D:status xmlns:D=\"DAV:\">ok</D:status><second/>",
      "<D:multistatus xmlns:D=\"DAV:\"><D:response>",
      "<D:status xmlns:D=\"DAV:\">ok</D:sta",
      " ",
      "",
  };
  for (const std::string& xml : cases) {
    const std::string expected = outcome([&](PropValReader& r) {
      r.Parse(xml.data(), xml.size());
      r.Finish();
    });
    for (size_t tail : {xml.size(), xml.size() / 2, size_t{1}, size_t{0}}) {
      if (tail > xml.size()) continue;
      const size_t head = xml.size() - tail;
      EXPECT_EQ(outcome([&](PropValReader& r) {
                  if (head > 0) r.Parse(xml.data(), head);
                  r.ParseLast(xml.data() + head, tail);
                  r.Finish();
                }),
                expected)
          << xml << " ending with " << tail << " bytes";
    }
  }
  // Nothing is read past the end.
  PropValReader reader;
  reader.ParseLast(kMultistatus, sizeof kMultistatus - 1);
  EXPECT_THROW(reader.Parse("<x/>", 4), HRESULT);
  EXPECT_EQ(TreeText(*reader.GetResult()), kMultistatusTree);
}

// The UTF-8 declaration a reply opens with reads like any other, also
// where it is followed by what is not a document's root.
TEST_F(ReplyTest, OpeningDeclarationReadsAsWritten) {
  const std::string status = "<D:status xmlns:D=\"DAV:\">caf\xC3\xA9</D:status>";
  const std::string tree = ReadXml(status);
  const std::string ok[] = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + status,
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + status,
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + status,
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!-- c -->" + status,
  };
  for (const std::string& xml : ok) {
    EXPECT_EQ(ReadXml(xml), tree) << xml;
    EXPECT_EQ(ReadXml(xml, {1}), tree) << xml;
  }
  const std::string bad[] = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><?xml version=\"1.0\"?>" + status,
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\xEF\xBB\xBF" + status,
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + std::string("<\0r\0/\0>\0", 8),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:status xmlns:D=\"DAV:\">\xE9</D:status>",
  };
  for (const std::string& xml : bad) EXPECT_EQ(XmlFailure(xml), kHrBadResponse) << xml;
}

// The names a thread's readers keep hold only for the dictionary they
// were interned in: a reader on a new context (whose names may come at
// the addresses an earlier dictionary used) finds its own.
TEST_F(ReplyTest, NamesKeptBetweenReadersFollowTheParsersDictionary) {
  // Names of one length in one order: a new dictionary tends to put them
  // where the last one had the other document's.
  const std::string first = "<D:status xmlns:D=\"DAV:\">x</D:status>";
  const std::string second = "<H:cursid xmlns:H=\"http://www.halvorn.com/namespaces/cr/\">x</H:cursid>";
  const std::string firstTree = ReadXml(first), secondTree = ReadXml(second);
  ASSERT_NE(firstTree, secondTree);
  for (int round = 0; round < 4; ++round) {
    libxmlmm::XmlSaxParser::ReleaseThreadContext();
    EXPECT_EQ(ReadXml(round % 2 ? first : second), round % 2 ? firstTree : secondTree) << round;
  }
}

// A thread's readers keep the names they have looked up; a property
// registered or replaced since is found as the dictionary now has it.
TEST_F(ReplyTest, NamesKeptBetweenReadersFollowTheDictionary) {
  const std::string xml =
      "<D:multistatus xmlns:D=\"DAV:\" xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\">"
      "<HV:laterprobe>5</HV:laterprobe></D:multistatus>";
  auto probe = [&] {
    PropValReader reader;
    reader.Parse(xml.data(), xml.size());
    reader.Finish();
    const PropVal& root = *reader.GetResult();
    return root.GetChildCount() == 1 ? std::make_pair((*root.children)[0].id, (*root.children)[0].value.lVal)
                                     : std::make_pair(ULONG{0}, LONG{0});
  };
  EXPECT_EQ(probe(), std::make_pair(ULONG{0}, LONG{0}));
  RegisterProperty(990001, L"HV:laterprobe", kKindI4);
  EXPECT_EQ(probe(), std::make_pair(ULONG{990001}, LONG{5}));
  RegisterProperty(990002, L"HV:laterprobe", kKindI4);
  EXPECT_EQ(probe(), std::make_pair(ULONG{990002}, LONG{5}));
  InitializePropertyMap();
  EXPECT_EQ(probe(), std::make_pair(ULONG{0}, LONG{0}));
}

// Hrefs and paths a record keeps as text make, on first use, the URL an
// eager parse of the reply's text gives; copies and value changes keep it.
TEST_F(ReplyTest, HrefsKeptAsTextMakeTheUrlOfTheirReplyText) {
  const char* texts[] = {
      "http://srv/hv/Folder/Doc.tif", "https://h.example:8443/a//b/", "/rel/x", "http://srv",
      "HTTP://Srv/x:y/@z/",           "http://srv/a%2Fb/c",           "http://srv/a/./b",
  };
  for (const char* text : texts) {
    for (bool isPath : {false, true}) {
      const std::string xml = std::string("<D:multistatus xmlns:D=\"DAV:\" xmlns:HV=\"http://www.halvorn.com/"
                                          "namespaces/cr/\"><D:response>") +
                              (isPath ? "<HV:path>" : "<D:href>") + text + (isPath ? "</HV:path>" : "</D:href>") +
                              "</D:response></D:multistatus>";
      PropValReader reader;
      reader.Parse(xml.data(), xml.size());
      reader.Finish();
      PropVal& record = (*(*reader.GetResult()->children)[0].children)[0];
      HttpUrlHvso eager;
      ASSERT_TRUE(eager.ParseUtf8(text)) << text;
      PropVal copy = record;  // copied before the URL is made
      const HttpUrl* made = isPath ? static_cast<HttpUrl*>(record.path.get()) : record.href.get();
      ASSERT_NE(made, nullptr) << text;
      EXPECT_EQ(isPath ? record.href == nullptr : record.path == nullptr, true) << text;
      for (const HttpUrl* url : std::initializer_list<const HttpUrl*>{made, isPath ? static_cast<HttpUrl*>(copy.path.get()) : copy.href.get()}) {
        EXPECT_EQ(url->ToString(), eager.ToString()) << text;
        EXPECT_EQ(url->Host(), eager.Host()) << text;
        EXPECT_EQ(url->Segments(), eager.Segments()) << text;
      }
      if (isPath) {
        EXPECT_EQ(hv::BstrView(record.value.bstrVal), HttpUrlEntryPath(eager).CopyEntryPath()) << text;
        EXPECT_EQ(record.path->GetRequestTarget(), eager.GetRequestTarget()) << text;
      } else {
        EXPECT_EQ(hv::BstrView(record.value.bstrVal), eager.CopyPathText()) << text;
        EXPECT_EQ(record.href->GetRequestTarget(), eager.GetRequestTarget()) << text;
      }
      EXPECT_EQ(made, isPath ? static_cast<HttpUrl*>(record.path.get()) : record.href.get()) << "made once";
      // A new value leaves the URL as the reply named it.
      copy = record;
      PropVal later = copy;
      later.SetString(L"/other");
      const HttpUrl* kept = isPath ? static_cast<HttpUrl*>(later.path.get()) : later.href.get();
      ASSERT_NE(kept, nullptr);
      EXPECT_EQ(kept->ToString(), eager.ToString()) << text;
    }
  }
}

// A tree of many kinds goes through the builder (the library's writer)
// and comes back the same from the reader.
TEST_F(ReplyTest, ReadsBackWhatTheXmlBuilderWrites) {
  std::vector<PropVal> props;
  auto add = [&](ULONG id, USHORT kind, auto&& set) {
    props.emplace_back(id, kind);
    set(props.back().value);
  };
  add(10009, kKindI4, [](VARIANT& v) { v.vt = VT_I4, v.lVal = -12; });
  add(100326, kKindUI4, [](VARIANT& v) { v.vt = VT_UI4, v.ulVal = 4294967295u; });
  add(100771, kKindI8, [](VARIANT& v) { v.vt = VT_I8, v.llVal = -(int64_t(1) << 50); });
  add(100024, kKindBool, [](VARIANT& v) { v.vt = VT_BOOL, v.boolVal = VARIANT_FALSE; });
  add(10001, kKindText, [](VARIANT& v) { SetText(v, L"a <b> & \"c\" \U0001F600\r\nd\te"); });
  add(100700, kKindDate, [](VARIANT& v) { v.vt = VT_DATE, v.date = 39877.25; });
  add(100227, kKindLocalDate, [](VARIANT& v) { v.vt = VT_DATE, v.date = 39877.5; });
  add(210191, kKindName, [](VARIANT& v) { SetText(v, L"x\\y"); });
  add(100710, kKindBytes, [](VARIANT& v) { SetBytes(v, "\x00\x10\x80\xff", 4); });
  props.emplace_back(100795, HttpUrlEntryPath(L"\\Folder\\Doc 1"));
  PropVal trustee(100500, kKindElement);
  PropVal name(10001, kKindText);
  name.SetString(L"attr \"q\"\t\r\n");
  trustee.AddProperty(name);
  props.push_back(trustee);
  PropVal field(100407, kKindElement);
  field.name = SysAllocString(L"Amount due");
  PropVal fieldText(10001, kKindText);
  SetText(fieldText.value, L"12");
  field.AddChild(fieldText);
  props.push_back(field);
  PropVal tree = MultistatusTree({MultistatusResponse{L"http://srv/hv/Folder/Doc%201", props}});
  std::string xml = BuildXmlReply(tree);
  EXPECT_EQ(ReadXml(xml), TreeText(tree));
}

// A multistatus read with its responses turned into rows while they are
// read gives the tree (or the failure) that converting the finished tree
// gives, in whatever pieces the bytes come.
TEST_F(ReplyTest, RowsMadeWhileReadingEqualTheConvertedTree) {
  auto road = [](const std::string& xml, bool whileReading, size_t piece) -> std::string {
    try {
      PropValReader reader;
      if (whileReading) reader.ConvertMultiStatusRows();
      for (size_t at = 0; at < xml.size(); at += piece) reader.Parse(xml.data() + at, std::min(piece, xml.size() - at));
      reader.Finish();
      std::shared_ptr<PropVal> tree = reader.TakeResult();
      if (!tree) return "(none)";
      EXPECT_EQ(reader.RowsConverted(), whileReading && tree->id == kIdMultiStatus);
      if (!whileReading && tree->id == kIdMultiStatus) ConvertMultiStatus(tree);
      return TreeText(*tree);
    } catch (HRESULT hr) {
      return "throws " + std::to_string(hr);
    }
  };
  const std::string head =
      "<D:multistatus xmlns:D=\"DAV:\" xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\">";
  const std::string ok = "<D:status>HTTP/1.1 200 OK</D:status>";
  const std::string cases[] = {
      kMultistatus,
      head + "</D:multistatus>",
      head + "\n </D:multistatus>",
      // Statuses of a propstat, of a whole response, error codes with and
      // without their server text; foreign and nested elements.
      head + "<D:response><D:href>http://s/hv/a</D:href><D:propstat><D:prop><HV:name>a</HV:name><HV:id>1</HV:id>"
             "</D:prop>" + ok + "</D:propstat><D:propstat><D:prop><HV:uuid>u</HV:uuid></D:prop>"
             "<D:status>HTTP/1.1 403 Forbidden</D:status></D:propstat><x:y xmlns:x=\"urn:x\"/></D:response>"
             "<D:response><D:href>/b</D:href><D:status>HTTP/1.1 404 Not Found</D:status></D:response>"
             "<D:response><D:href>/c</D:href><D:propstat><D:prop><HV:name>c</HV:name></D:prop>"
             "<HV:hverrorcode HV:errorstring=\"server text\">C0042335</HV:hverrorcode></D:propstat></D:response>"
             "<D:response><D:href>/d</D:href><HV:hverrorcode HV:errorstring=\"t\">C004235E</HV:hverrorcode>"
             "<D:response><D:href>/nested</D:href></D:response></D:response></D:multistatus>",
      head + "<D:response><D:href>/a</D:href><D:propstat><D:prop/>" + ok + "</D:propstat></D:response>" +
          "<HV:name>not a response</HV:name></D:multistatus>",
      // Malformed: a response without children, a propstat without status,
      // a bad status line, an error code that is no number, a root's text.
      head + "<D:response/></D:multistatus>",
      head + "<D:response><D:propstat><D:prop><HV:name>a</HV:name></D:prop></D:propstat></D:response></D:multistatus>",
      head + "<D:response><D:status>HTTP/1.0 200 OK</D:status></D:response></D:multistatus>",
      head + "<D:response><HV:hverrorcode>zz</HV:hverrorcode></D:response></D:multistatus>",
      head + "text<D:response><D:href>/a</D:href></D:response>tail</D:multistatus>",
      // Not a multistatus: nothing is converted.
      "<HV:trustee xmlns:D=\"DAV:\" xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\"><D:response>"
      "<D:href>/a</D:href></D:response></HV:trustee>",
      head + "<D:response><D:href>/a</D:href>",  // truncated
  };
  for (const std::string& xml : cases) {
    const std::string converted = road(xml, false, xml.size());
    for (size_t piece : {xml.size(), size_t{7}}) EXPECT_EQ(road(xml, true, piece), converted) << xml;
  }
  EXPECT_NE(road(cases[3], true, 64).find("100507"), std::string::npos);
}

}  // namespace
}  // namespace repoclient
