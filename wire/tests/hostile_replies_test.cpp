// Replies built to hurt the client: nesting deeper than any reply needs,
// trees larger than the memory they may take, names that do not convert,
// and libxml2's own complaints, which belong to the reader's error and not
// to the process's standard error.
#include <gtest/gtest.h>

#include <string>

#include "hvtesting/replies/report_writer.h"
#include "wire/entry_list_reader.h"
#include "wire/error_codes.h"
#include "wire/namespaces.h"
#include "wire/prop_val_reader.h"
#include "wire/reply_limits.h"
#include "wire/report_reader.h"
#include "reply_test_support.h"

namespace repoclient {
namespace {

using hv::test::replies::ReportWriter;

// `depth` nested D:prop elements, closed.
std::string NestedXml(int depth) {
  std::string xml = "<D:prop xmlns:D=\"DAV:\">";
  for (int i = 1; i < depth; ++i) xml += "<D:prop>";
  for (int i = 0; i < depth; ++i) xml += "</D:prop>";
  return xml;
}

// `depth` nested elements of one name, closed.
std::string NestedReport(int depth) {
  ReportWriter w(1, 65001);
  w.Namespace(0, kDavNamespace);
  w.Name(0, 1, L"prop");
  for (int i = 0; i < depth; ++i) w.StartElement(1);
  for (int i = 0; i < depth; ++i) w.EndElement();
  return w.Bytes();
}

HRESULT ReadXml(const std::string& xml, std::string* error = nullptr) {
  PropValReader reader;
  try {
    reader.Parse(xml.data(), xml.size());
    reader.Finish();
    return S_OK;
  } catch (HRESULT hr) {
    if (error) *error = reader.Error();
    return hr;
  }
}

template <class Reader>
HRESULT ReadBinary(const std::string& body, std::shared_ptr<PropVal>* result = nullptr) {
  Reader reader;
  try {
    reader.LoadMemory(body.data(), body.size());
    if (result) *result = reader.GetResult();
    return S_OK;
  } catch (HRESULT hr) {
    return hr;
  }
}

class HostileReplies : public ReplyTest {
 protected:
  void TearDown() override { SetReplyLimits({}); }
};

TEST_F(HostileReplies, NestingIsBoundedInBothReaders) {
  struct Case {
    int depth;
    HRESULT expected;
  } cases[] = {{kMaxReplyDepth, S_OK}, {kMaxReplyDepth + 1, kHrBadResponse}};
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(ReadXml(NestedXml(c.depth), &error), c.expected) << c.depth;
    if (FAILED(c.expected)) {
      EXPECT_NE(error.find("deeply"), std::string::npos) << error;
    }
    EXPECT_EQ(ReadBinary<ReportReader>(NestedReport(c.depth)), c.expected) << c.depth;
  }
  // Elements the reader skips count as well: the bound is the document's.
  std::string skipped = "<D:multistatus xmlns:D=\"DAV:\">";
  for (int i = 0; i < kMaxReplyDepth; ++i) skipped += "<a>";
  EXPECT_EQ(ReadXml(skipped), kHrBadResponse);
}

// A tree far deeper than the stack could unwind is released level by
// level.
TEST_F(HostileReplies, DeepTreesAreFreedWithoutRecursion) {
  auto root = std::make_shared<PropVal>(100607, 1);
  PropVal* at = root.get();
  for (int i = 0; i < 400000; ++i) {
    at = &at->AddChild(PropVal(210015, 1));
    if (i % 2 == 0) at->AddProperty(PropVal(10001, 8));
  }
  // A shared subtree outlives the tree it was part of.
  PropVal kept = (*root->children)[0];
  root.reset();
  EXPECT_EQ(kept.GetChildCount(), 1u);

  // So does one in the middle of a wide level, and its empty lists.
  auto wide = std::make_shared<PropVal>(100607, 1);
  for (int i = 0; i < 1000; ++i) {
    PropVal& row = wide->AddChild(PropVal(210015, 1));
    row.AddChild(PropVal(10001, 8)).AddProperty(PropVal(10001, 8));
    row.properties = std::make_shared<PropVal::List>();
  }
  PropVal middle = (*wide->children)[500];
  wide.reset();
  ASSERT_EQ(middle.GetChildCount(), 1u);
  EXPECT_EQ((*middle.children)[0].GetPropertyCount(), 1u);
}

TEST_F(HostileReplies, TreesPastTheMemoryLimitAreBadReplies) {
  SetReplyLimits({0, 64 * 1024});
  std::string xml = "<D:multistatus xmlns:D=\"DAV:\">";
  for (int i = 0; i < 2000; ++i) xml += "<D:href>x</D:href>";
  xml += "</D:multistatus>";
  EXPECT_EQ(ReadXml(xml), kHrBadResponse);
  // One long text is held while it is read: it is bounded too.
  EXPECT_EQ(ReadXml("<D:href xmlns:D=\"DAV:\">" + std::string(100000, 'a') + "</D:href>"), kHrBadResponse);

  ReportWriter w(1, 65001);
  w.Namespace(0, kDavNamespace);
  w.Name(0, 1, L"prop");
  w.StartElement(1);
  for (int i = 0; i < 2000; ++i) w.Property(1, 13, "");
  w.EndElement();
  EXPECT_EQ(ReadBinary<ReportReader>(w.Bytes()), kHrBadResponse);

  SetReplyLimits({});
  EXPECT_EQ(ReadXml(xml), S_OK);
  EXPECT_EQ(ReadBinary<ReportReader>(w.Bytes()), S_OK);
}

// A field name that does not convert is a name the dictionary does not
// know, not a reason to refuse the report.
TEST_F(HostileReplies, UnconvertibleFieldNameIsUnknown) {
  ReportWriter w(1, 1200);
  w.Namespace(0, kFieldsNamespace);
  // Name 1 in the fields namespace: two bytes, a lone surrogate.
  w.Record(3);
  w.Raw(std::string("\x00\x01\x02\x00\x00\xD8", 6));
  w.Namespace(1, kDavNamespace);
  w.Name(1, 2, L"prop");
  w.StartElement(2);
  w.Property(1, 1, ReportWriter::Fixed32(5));
  w.EndElement();
  std::shared_ptr<PropVal> tree;
  ASSERT_EQ(ReadBinary<ReportReader>(w.Bytes(), &tree), S_OK);
  ASSERT_EQ(tree->GetPropertyCount(), 1u);
  EXPECT_EQ((*tree->properties)[0].id, 220000u);
}

// libxml2's complaint about the bytes of a reply goes into the reader's
// error, not to the standard error of whoever uses the library.
TEST_F(HostileReplies, ParserMessagesStayOffStandardError) {
  testing::internal::CaptureStderr();
  std::string error;
  HRESULT hr = ReadXml("<?xml version=\"1.0\" encoding=\"EUC-JP\"?><D:href xmlns:D=\"DAV:\">\xff\xff</D:href>", &error);
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(hr, kHrBadResponse);
  EXPECT_EQ(printed, "");
  EXPECT_NE(error.find("conversion"), std::string::npos) << error;
}

}  // namespace
}  // namespace repoclient
