// The stored parts of a page through the engine's requests: the thumbnail
// reply's layout, made once and dropped with a new image, the bounds of text
// and location bodies, refused images, and the flags' masked change.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "engine_fixture.h"
#include "page_image_files.h"
#include "sqlite_statement.h"

namespace localengine::testing {
namespace {

// Puts and gets the parts of a single page through the engine's request handler, in process. SetUp
// makes a session for alice, a document with one page, and keeps the page's key; Part builds a
// request for that page and one named part. The tests then check what a later GET returns, or
// which rows the store holds, after parts are put, replaced or refused. Order matters within a
// test: a thumbnail can be had only once an image has been put.
class PagePartsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Start();
    cookie_ = "sesstoken=" + engine->sessions().Create(alice.id, alice.name, repository.id).token;
    ASSERT_NO_FATAL_FAILURE(MakeDocument(
        *engine, [&](const std::string& v, const std::string& p, const std::string& q) { return Make(v, p, q); },
        "/Doc"));
    Reply page = engine->Handle(Make("POST", "/Doc", "op=insertpg&pg=1"));
    ASSERT_EQ(200, page.status);
    key_ = std::string(page.Header("X-HV-PageID").value_or(""));
  }
  Request Make(const std::string& verb, const std::string& path, const std::string& query) {
    Request r;
    r.verb = verb;
    r.path = path;
    r.query = query;
    r.target = "/hv" + path + (query.empty() ? "" : "?" + query);
    r.headers.push_back({"Cookie", cookie_});
    return r;
  }
  Reply Part(const std::string& verb, const char* part, std::string body = {}) {
    Request r = Make(verb, "/Doc", "pgid=" + key_ + "&ppart=" + part);
    r.body = std::move(body);
    // Taken after the move, so it measures the body the request now holds; a GET goes out with an
    // empty one.
    r.bodyLength = r.body.size();
    return engine->Handle(r);
  }
  static std::string BodyOf(const Reply& r) {
    if (r.bodyFile.empty()) return r.body;
    std::ifstream in(r.bodyFile, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string cookie_, key_;
};

TEST_F(PagePartsTest, TheThumbnailIsMadeOnceFromTheImageAndDroppedWithIt) {
  // No image has been put yet, so there is nothing to make a thumbnail of and the reply carries an
  // error code.
  EXPECT_EQ("C004232B", Part("GET", "hvt").Header("X-HV-ErrorCode").value_or(""));
  ASSERT_EQ(200, Part("PUT", "img", Png(400, 100)).status);
  Reply first = Part("GET", "hvt");
  ASSERT_EQ(200, first.status);
  std::string thumb = BodyOf(first);
  ASSERT_GT(thumb.size(), 16u);
  EXPECT_EQ(std::string(11, '\0'), thumb.substr(0, 11));
  // The size is read as two 16-bit numbers, low byte first. An image of 400 by 100 comes out at
  // 112 by 28, both sides scaled by 0.28.
  EXPECT_EQ(112, static_cast<uint8_t>(thumb[11]) | static_cast<uint8_t>(thumb[12]) << 8);
  EXPECT_EQ(28, static_cast<uint8_t>(thumb[13]) | static_cast<uint8_t>(thumb[14]) << 8);
  EXPECT_EQ(3, thumb[15]);  // a JPEG-compressed TIFF of a colour image
  Reply again = Part("GET", "hvt");
  EXPECT_FALSE(again.bodyFile.empty());  // the kept one
  EXPECT_EQ(thumb, BodyOf(again));
  ASSERT_EQ(200, Part("PUT", "img", Png(100, 400)).status);
  std::string next = BodyOf(Part("GET", "hvt"));
  ASSERT_GT(next.size(), 16u);
  // The new image is 100 by 400, so the width is now 28; a thumbnail left over from the old image
  // would still say 112.
  EXPECT_EQ(28, static_cast<uint8_t>(next[11]));
}

// A replaced image gives its space back with the thumbnail made of it; the
// values read off an image go with it and do not hold it.
TEST_F(PagePartsTest, AReplacedImageAndItsThumbnailGiveTheirSpaceBack) {
  // Gives the first column of the first row, or -1 when there is no row, which cannot be taken for
  // a count of 0.
  auto rows = [&](const char* sql) {
    return engine->store().WithDatabase([&](sqlite3* db) {
      Statement s(db, sql);
      return s.Step() ? s.Int(0) : -1;
    });
  };
  ASSERT_EQ(200, Part("PUT", "img", Png(400, 100)).status);
  ASSERT_EQ(200, Part("GET", "hvt").status);
  // One row for the image and one for the thumbnail the GET had made.
  EXPECT_EQ(2, rows("SELECT count(*) FROM contents"));
  ASSERT_EQ(200, Part("PUT", "img", Png(100, 400)).status);
  // Both old rows are gone and only the new image is left; its thumbnail is not made until it is
  // asked for.
  EXPECT_EQ(1, rows("SELECT count(*) FROM contents"));
  EXPECT_EQ(1, rows("SELECT count(*) FROM page_images"));
  EXPECT_EQ(100, rows("SELECT width FROM page_images"));
  ASSERT_EQ(200, Part("GET", "hvt").status);
  // The length is given because the text holds zero bytes; without it the string would end after
  // the "h".
  ASSERT_EQ(200, Part("PUT", "txt", std::string("h\0i\0", 4)).status);
  // The second image, its own thumbnail and the text.
  EXPECT_EQ(3, rows("SELECT count(*) FROM contents"));
}

TEST_F(PagePartsTest, RefusedBodiesLeaveThePartsAsTheyWere) {
  const std::string png = Png(40, 30);
  ASSERT_EQ(200, Part("PUT", "img", png).status);
  EXPECT_EQ(400, Part("PUT", "img", std::string(100, 'x')).status);
  EXPECT_EQ(png, BodyOf(Part("GET", "img")));
  ASSERT_EQ(200, Part("PUT", "txt", std::string("h\0i\0", 4)).status);
  // One byte more than 1 MiB, and on the next line one more than 512 KiB. The text put before must
  // survive the refusal, as the GET below checks.
  EXPECT_EQ(413, Part("PUT", "txt", std::string(1048577, 'a')).status);
  EXPECT_EQ(413, Part("PUT", "loc", std::string(524289, 'a')).status);
  EXPECT_EQ(std::string("h\0i\0", 4), BodyOf(Part("GET", "txt")));
  Reply locations = Part("GET", "loc");
  EXPECT_EQ("application/vnd.halvorn.loc", locations.Header("Content-Type").value_or(""));
  // The only location body sent was refused, so the part reads as empty, yet still with its own
  // content type.
  EXPECT_EQ("", BodyOf(locations));
  EXPECT_EQ(404, engine->Handle(Make("GET", "/Doc", "pgid=nope&ppart=img")).status);
  // The thumbnail is made from the image, so it can be read but not put.
  EXPECT_EQ(405, Part("PUT", "hvt", "x").status);
}

TEST_F(PagePartsTest, AMaskedFlagsChangeKeepsTheOtherBits) {
  const std::string ns = " xmlns:D=\"DAV:\" xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\"";
  auto patch = [&](const std::string& props) {
    Request r = Make("PROPPATCH", "/Doc", "pgid=" + key_);
    r.headers.push_back({"Content-Type", "text/xml"});
    r.body = "<?xml version=\"1.0\"?><D:propertyupdate" + ns + "><D:set><D:prop>" + props +
             "</D:prop></D:set></D:propertyupdate>";
    r.bodyLength = r.body.size();
    return engine->Handle(r).status;
  };
  // Reads the number after the first tag that mentions "flags" in the page's reply; stol stops at
  // the "<" of the closing tag.
  auto flags = [&] {
    std::string page = engine->Handle(Make("XREPORT", "/Doc", "pgid=" + key_)).body;
    size_t at = page.find("flags");
    at = page.find('>', at);
    return std::stol(page.substr(at + 1));
  };
  ASSERT_EQ(200, patch("<HV:flags>20</HV:flags>"));
  EXPECT_EQ(20, flags());
  ASSERT_EQ(200, patch("<HV:flags>3</HV:flags><HV:mask>3</HV:mask>"));
  // 20 is 10100 in binary and the mask 3 covers the two lowest bits: 20 with those cleared is
  // still 20, and adding 3 gives 23. Without the mask being heeded the result would be 3.
  EXPECT_EQ(23, flags());
}

}  // namespace
}  // namespace localengine::testing
