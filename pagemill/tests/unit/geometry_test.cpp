// The mapping of repository coordinates into the written image: rotation,
// scale, unequal resolutions (one rule for rectangles and points), the
// callout anchor and the leader box's clip.
#include <gtest/gtest.h>

#include "geometry.h"

namespace pagemill {
namespace {

PageGeometry Letter(int rotation, int scale = 10000) { return {2550, 3300, rotation, scale, 11811, 11811}; }

TEST(TransformRect, TurnsAndScales) {
  struct Case {
    int rotation, scale;
    PageRect expected;
  } cases[] = {
      {0, 10000, {100, 200, 300, 400}},      {90, 10000, {2900, 100, 3100, 300}},
      {180, 10000, {2250, 2900, 2450, 3100}}, {270, 10000, {200, 2250, 400, 2450}},
      {90, 5000, {1450, 50, 1550, 150}},      {0, 20000, {200, 400, 600, 800}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TransformRect({100, 200, 300, 400}, Letter(c.rotation, c.scale)), c.expected)
        << c.rotation << " " << c.scale;
  }
}

TEST(TransformRect, NegativeEdgeTruncatesTowardZero) {
  EXPECT_EQ(TransformRect({-10, 0, 20, 20}, Letter(0, 5000)).left, -5);
}

// Rectangles and points follow one rule under unequal resolutions: a
// stroke through a rectangle's corners still touches them.
TEST(TransformPoint, SameRuleAsRectanglesUnderUnequalResolutions) {
  PageGeometry wide{2000, 1000, 0, 10000, 7874, 3937};  // 200 x 100 dots per inch
  EXPECT_EQ(TransformRect({100, 50, 200, 60}, wide), (PageRect{200, 50, 400, 60}));
  EXPECT_EQ(TransformPoint(100, 50, wide), (PagePoint{200, 50}));
  EXPECT_EQ(TransformPoint(200, 60, wide), (PagePoint{400, 60}));
  PageGeometry tall{1000, 2000, 90, 5000, 3937, 7874};
  PageRect r = TransformRect({10, 20, 30, 40}, tall);
  PagePoint a = TransformPoint(10, 20, tall), b = TransformPoint(30, 40, tall);
  EXPECT_EQ(r, (PageRect{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)}));
}

TEST(TransformPoint, BreakMarkerStays) {
  EXPECT_EQ(TransformPoint(-1, -1, Letter(90, 5000)), (PagePoint{-1, -1}));
  EXPECT_EQ(TransformPoint(100, 200, Letter(90)), (PagePoint{3100, 100}));
}

TEST(CalloutAnchor, NinePoints) {
  PageRect box{100, 100, 400, 400};
  EXPECT_EQ(CalloutAnchor(box, {0, 0}), (PagePoint{100, 100}));
  EXPECT_EQ(CalloutAnchor(box, {250, 250}), (PagePoint{250, 250}));
  EXPECT_EQ(CalloutAnchor(box, {900, 900}), (PagePoint{400, 400}));
  EXPECT_EQ(CalloutAnchor(box, {250, 900}), (PagePoint{250, 400}));
}

// The leader box is in pixels of the written image, so it is clipped to
// the written (turned and scaled) page.
TEST(ClipToPage, ClipsToTheTurnedAndScaledPage) {
  PageRect box{-5, -5, 5000, 5000};
  ClipToPage(box, 1, Letter(90));
  EXPECT_EQ(box, (PageRect{0, 0, 3300, 2550}));
  PageRect half{10, 10, 1500, 1700};
  ClipToPage(half, 2, Letter(0, 5000));
  EXPECT_EQ(half, (PageRect{0, 0, 1275, 1650}));
}

}  // namespace
}  // namespace pagemill
