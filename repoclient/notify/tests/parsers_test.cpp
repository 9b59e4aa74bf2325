// The text and XML forms of notification bodies, and the record's copies.
#include <gtest/gtest.h>

#include <string>

#include "hvtesting/thrown.h"
#include "notify/notification_parsers.h"
#include "wire/error_codes.h"
#include "wire/property_dictionary.h"

namespace repoclient {
namespace {

using hv::test::Thrown;

const std::string kSid = "S-1-5-21-11-22-33-1001";
const std::string kGuid = "0c5e1a4b-2d3f-4e6a-8b9c-0d1e2f3a4b5c";

class ParsersTest : public ::testing::Test {
 protected:
  // The property map outlives a single test while SetUp runs before each one, so it is filled only
  // when still empty.
  void SetUp() override {
    if (PropertyIdMap().empty()) InitializePropertyMap();
  }
  // Builds a delete body up to the entry type letter. `tail` brings its own leading space:
  // Delete("D", " 3") ends in "77 D 3".
  static std::string Delete(const std::string& type, const std::string& tail) {
    return "NOTIFICATION Repo 12 DELETE 345 " + kSid + " %2FA%2FB " + kGuid + " 77 " + type + tail;
  }
};

// A document's body has no target fields, so the target repeats the source: id 77, type -2 and the
// same GUID. The number after the type letter is then the missed count, 3.
TEST_F(ParsersTest, TextDeleteFillsSourceAndTarget) {
  NotificationRecord r;
  ASSERT_TRUE(ParseNotificationText(Delete("D", " 3"), r));
  EXPECT_EQ(r.Type, 2);
  EXPECT_EQ(r.ConnectionID, 12);
  EXPECT_EQ(r.SequenceNumber, 345);
  EXPECT_STREQ(r.SourcePath, L"\\A\\B");
  EXPECT_STREQ(r.SID, L"S-1-5-21-11-22-33-1001");
  EXPECT_EQ(r.SourceID, 77);
  EXPECT_EQ(r.EntryType, -2);
  EXPECT_EQ(r.TargetID, 77);
  EXPECT_EQ(r.TargetEntryType, -2);
  EXPECT_STREQ(r.TargetGUID, r.SourceGUID);
  EXPECT_EQ(r.MissedNotifications, 3);
}

// After "S" come the target's id, type letter and GUID, so 90 is read as the target id and not as
// a missed count, which stays 0. Without these fields the body is refused.
TEST_F(ParsersTest, TextShortcutReadsItsTarget) {
  NotificationRecord r;
  ASSERT_TRUE(ParseNotificationText(Delete("S", " 90 F " + kGuid), r));
  EXPECT_EQ(r.TargetID, 90);
  EXPECT_EQ(r.TargetEntryType, 0);
  EXPECT_EQ(r.MissedNotifications, 0);
  EXPECT_EQ(Thrown([&] { ParseNotificationText(Delete("S", ""), r); }), kHrBadResponse);
}

TEST_F(ParsersTest, TextMalformedBodiesAreRefused) {
  // Apart from the cut-off body and the XML one, each case departs from an accepted delete in one
  // place: the first word, a negative sequence number, an id of "00", braces round the GUID, a
  // doubled space, the SID, or the type letter.
  const std::string cases[] = {
      "NOTIFICATIONS Repo 12 DELETE 345 " + kSid + " %2FA " + kGuid + " 77 D",
      "NOTIFICATION Repo 12",
      "NOTIFICATION Repo 12 DELETE -1 " + kSid + " %2FA " + kGuid + " 77 D",
      "NOTIFICATION Repo 12 DELETE 345 " + kSid + " %2FA " + kGuid + " 00 D",
      "NOTIFICATION Repo 12 DELETE 345 " + kSid + " %2FA {" + kGuid + "} 77 D",
      "NOTIFICATION Repo 12 DELETE 345 " + kSid + "  %2FA " + kGuid + " 77 D",
      "NOTIFICATION Repo 12 DELETE 345 not-a-sid %2FA " + kGuid + " 77 D",
      "NOTIFICATION Repo 12 DELETE 345 " + kSid + " %2FA " + kGuid + " 77 X",
      "<HV:notification/>",
  };
  for (const std::string& body : cases) {
    NotificationRecord r;
    EXPECT_EQ(Thrown([&] { ParseNotificationText(body, r); }), kHrBadResponse) << body;
  }
}

// A lone "0" is a valid id although "00" is refused above. The GUID is stored in lower case, and a
// line end after the last field is accepted. A create fills the Dest side, which the target then
// repeats.
TEST_F(ParsersTest, TextSingleZeroIdAndUpperCaseGuid) {
  NotificationRecord r;
  std::string upper = "0C5E1A4B-2D3F-4E6A-8B9C-0D1E2F3A4B5C";
  ASSERT_TRUE(ParseNotificationText("NOTIFICATION Repo 1 CREATE 5 " + kSid + " %2FX " + upper + " 0 F 0\r\n", r));
  EXPECT_EQ(r.DestID, 0);
  EXPECT_STREQ(r.DestGUID, L"0c5e1a4b-2d3f-4e6a-8b9c-0d1e2f3a4b5c");
  EXPECT_STREQ(r.TargetGUID, r.DestGUID);
}

// An unknown event gives false instead of throwing, even though the fields after the SID are
// incomplete.
TEST_F(ParsersTest, UnknownEventIsDropped) {
  NotificationRecord r;
  EXPECT_FALSE(ParseNotificationText("NOTIFICATION Repo 12 EXPLODE 345 " + kSid + " x", r));
}

// The XML form gives the entry type as a number, -2, where the text form has the letter D. Slashes
// in the path become backslashes, and with no missed count in the body the record holds 0.
TEST_F(ParsersTest, XmlCreate) {
  NotificationRecord r;
  const std::string body =
      "<?xml version=\"1.0\"?><HV:notification xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\">"
      "<HV:sessid>7</HV:sessid><HV:repository>Repo</HV:repository><HV:asn>99</HV:asn>"
      "<HV:sid>S-1-5-21-1-2-3-500</HV:sid><HV:type>CREATE</HV:type><HV:path1>/A/B</HV:path1>"
      "<HV:uuid1>" + kGuid + "</HV:uuid1><HV:id1>5</HV:id1><HV:etype>-2</HV:etype></HV:notification>";
  ASSERT_TRUE(ParseNotificationXml(body, r));
  EXPECT_EQ(r.Type, 1);
  EXPECT_EQ(r.ConnectionID, 7);
  EXPECT_EQ(r.SequenceNumber, 99);
  EXPECT_EQ(r.DestID, 5);
  EXPECT_STREQ(r.DestPath, L"\\A\\B");
  EXPECT_EQ(r.EntryType, -2);
  EXPECT_EQ(r.MissedNotifications, 0);
  std::string noSid = body;
  // Swaps the SID's first five characters for others of equal length, leaving the XML well formed,
  // so the refusal comes from the SID alone.
  noSid.replace(noSid.find("S-1-5"), 5, "X-1-5");
  EXPECT_EQ(Thrown([&] { ParseNotificationXml(noSid, r); }), kHrBadResponse);
}

TEST(NotificationRecordTest, CopyOwnsItsTexts) {
  NotificationRecord copy;
  {
    // The source is destroyed before the copy is read, so a copy that merely shared its string
    // pointers would be left with freed text.
    NotificationRecord source;
    EXPECT_EQ(source.Type, 0);
    EXPECT_EQ(source.SourcePath.Length(), 0u);
    source.SourcePath = L"\\A";
    source.SID = L"S-1-1-0";
    copy = source;
  }
  EXPECT_STREQ(copy.SourcePath, L"\\A");
  EXPECT_STREQ(copy.SID, L"S-1-1-0");
}

}  // namespace
}  // namespace repoclient
