// The files of attachment annotations, the repository's stamps and the
// revisions of sticky notes through the engine's requests: what they keep,
// whom they answer, and what they refuse without changing anything.
#include <gtest/gtest.h>

#include <string>

#include "page_annotations_fixture.h"

namespace localengine::testing {
namespace {

class AnnotationFilesTest : public PageAnnotationsTest {};

TEST_F(AnnotationFilesTest, AnAttachmentsFileIsKeptUnderItsAnnotation) {
  AnnotationRecord a = DefaultAnnotation(ann::kAttachment);
  a.mimeType = L"text/plain";
  const int32_t id = Create(a);
  ASSERT_GT(id, 0);
  const std::string query = "pgid=" + key_ + "&ann=" + std::to_string(id) + "&l=1";
  Reply put = engine->Handle(Raw("PUT", query, "the file's bytes"));
  ASSERT_EQ(200, put.status);
  EXPECT_EQ(put.Header("X-HV-ID"), std::optional<std::string_view>(std::to_string(id)));
  EXPECT_EQ(Read(id).size, 16u);
  Reply got = engine->Handle(Make("GET", "/Doc", query));
  ASSERT_EQ(200, got.status);
  EXPECT_EQ(Body(got), "the file's bytes");
  EXPECT_EQ(got.Header("Content-Type"), std::optional<std::string_view>("text/plain"));

  // Without an annotation: one is made for the file.
  Reply made = engine->Handle(Raw("PUT", "pgid=" + key_ + "&ann=0&l=1", "xyz"));
  ASSERT_EQ(200, made.status);
  const int32_t newId = std::stoi(std::string(made.Header("X-HV-ID").value_or("0")));
  EXPECT_GT(newId, id);
  EXPECT_EQ(Read(newId).type, ann::kAttachment);
  EXPECT_EQ(Read(newId).size, 3u);

  // Refused, and nothing changes: another kind, an annotation the page
  // does not have, a caller without the right to annotate.
  const int32_t highlight = Create(DefaultAnnotation(ann::kHighlight));
  EXPECT_EQ(400, engine->Handle(Raw("PUT", "pgid=" + key_ + "&ann=" + std::to_string(highlight) + "&l=1", "x")).status);
  EXPECT_EQ(404, engine->Handle(Raw("PUT", "pgid=" + key_ + "&ann=999&l=1", "x")).status);
  EXPECT_EQ(404, engine->Handle(Make("GET", "/Doc", "pgid=nopage&ann=" + std::to_string(id) + "&l=1")).status);
  EXPECT_EQ(Body(engine->Handle(Make("GET", "/Doc", query))), "the file's bytes");
}

// The file's content type is the annotation's MIME type, which is the
// caller's text: one that would break the header line is not sent.
TEST_F(AnnotationFilesTest, AMimeTypeThatIsNoHeaderValueIsNotSent) {
  AnnotationRecord a = DefaultAnnotation(ann::kAttachment);
  a.mimeType = L"text/plain\r\nSet-Cookie: x=y";
  const int32_t id = Create(a);
  const std::string query = "pgid=" + key_ + "&ann=" + std::to_string(id) + "&l=1";
  ASSERT_EQ(200, engine->Handle(Raw("PUT", query, "bytes")).status);
  Reply got = engine->Handle(Make("GET", "/Doc", query));
  ASSERT_EQ(200, got.status);
  EXPECT_EQ(got.Header("Content-Type"), std::optional<std::string_view>("application/octet-stream"));
  EXPECT_FALSE(got.Header("Set-Cookie"));
}

TEST_F(AnnotationFilesTest, StampsBelongToTheirOwners) {
  PropVal body = StampBody(true, 1);
  // Public stamps are an administrator's to make.
  EXPECT_EQ(403, engine->Handle(Make("PUT", "/+HV/stamp/public/Seal", "", &body, &bobCookie_)).status);
  Reply made = engine->Handle(Make("PUT", "/+HV/stamp/public/Seal", "", &body));
  ASSERT_EQ(200, made.status);
  const int32_t seal = IdOf(made);
  EXPECT_EQ(412, engine->Handle(Make("PUT", "/+HV/stamp/public/Seal", "", &body)).status) << "a second of one name";
  PropVal eightBits = StampBody(false, 8);
  EXPECT_EQ(400, engine->Handle(Make("PUT", "/+HV/stamp/personal/Deep", "", &eightBits, &bobCookie_)).status);
  PropVal personal = StampBody(false, 1);
  Reply bobs = engine->Handle(Make("PUT", "/+HV/stamp/personal/Mine", "", &personal, &bobCookie_));
  ASSERT_EQ(200, bobs.status);
  const int32_t mine = IdOf(bobs);
  // Everyone sees the public one; only bob his own.
  EXPECT_EQ(200, engine->Handle(Make("GET", "/+HV/stamp", "id=" + std::to_string(seal), nullptr, &bobCookie_)).status);
  EXPECT_EQ(200, engine->Handle(Make("GET", "/+HV/stamp", "id=" + std::to_string(mine), nullptr, &bobCookie_)).status);
  EXPECT_EQ(404, engine->Handle(Make("GET", "/+HV/stamp", "id=" + std::to_string(mine))).status);
  EXPECT_EQ(404, engine->Handle(Make("GET", "/+HV/stamp/personal/Mine", "")).status);
  EXPECT_EQ(404, engine->Handle(Make("DELETE", "/+HV/stamp", "id=" + std::to_string(mine))).status);
  EXPECT_EQ(403, engine->Handle(Make("DELETE", "/+HV/stamp", "id=" + std::to_string(seal), nullptr, &bobCookie_)).status);
  PropVal rename = StampBody(false, 1, L"Renamed");
  EXPECT_EQ(200, engine->Handle(Make("PUT", "/+HV/stamp", "id=" + std::to_string(mine), &rename, &bobCookie_)).status);
  std::shared_ptr<PropVal> list = Tree(engine->Handle(Make("GET", "/+HV/stamp/personal", "", nullptr, &bobCookie_)));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->GetChildCount(), 1u);
  EXPECT_EQ(Tree(engine->Handle(Make("GET", "/+HV/stamp/personal", "")))->GetChildCount(), 0u);
  EXPECT_EQ(200, engine->Handle(Make("DELETE", "/+HV/stamp", "id=" + std::to_string(seal))).status);
  EXPECT_EQ(404, engine->Handle(Make("GET", "/+HV/stamp", "id=" + std::to_string(seal))).status);
}

}  // namespace
}  // namespace localengine::testing
