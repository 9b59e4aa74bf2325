// The inner pieces: the handle table, result and format maps, progress
// arithmetic, log buffers and the sizing of memory writes.
#include <climits>

#include "handle_table.h"
#include "log.h"
#include "progress.h"
#include "raster_engine.h"
#include "rasterkit_test_support.h"
#include "result_codes.h"
#include "write_image.h"

namespace rk_test {
namespace {

using rasterkit::Engine;
using rasterkit::HVImageHandleTable;

// The table owns the engine image behind a handle, so no deleteBitmap call appears here: Replace
// deletes the image it displaces and Remove deletes the last one. Deletion shows as a null return
// from bitmapInfo.
TEST(HandleTable, NewHandlesHoldNoImageAndReplacementsDeleteTheOldOne) {
  HVImageHandleTable& t = HVImageHandleTable::Get();
  int h = t.Allocate();
  int image = -1;
  ASSERT_EQ(t.Lookup(h, &image), 0);
  EXPECT_EQ(image, 0);
  EXPECT_EQ(t.Lookup(h + 100, &image), HVIMAGE_E_INVALID_HANDLE);

  hv::test::PackedDib dib(4, 4, 8);
  int first = Engine().importBitmap(dib.data()), second = Engine().importBitmap(dib.data());
  // From here the handle owns first. Passing the same image twice must not count as a replacement,
  // or the handle would be left naming a deleted image.
  t.Replace(h, first);
  t.Replace(h, first);  // the same image again: kept
  int w, ht, bpp;
  EXPECT_NE(Engine().bitmapInfo(first, &w, &ht, &bpp), nullptr);
  t.Replace(h, second);
  EXPECT_EQ(Engine().bitmapInfo(first, &w, &ht, &bpp), nullptr);  // deleted
  t.Remove(h);
  EXPECT_EQ(Engine().bitmapInfo(second, &w, &ht, &bpp), nullptr);
  EXPECT_EQ(t.Lookup(h, &image), HVIMAGE_E_INVALID_HANDLE);
}

// The three writes to one path build pages 10, 11 and 12 pixels wide. Page indexes start at 0, so
// reading page 2 must give width 12.
TEST(HandleTable, ReadingAnotherPageDeletesTheOldEngineImage) {
  hv::test::TempDir dir("rasterkit-unit");
  std::wstring p = Wide(dir / "three.tif");
  for (int i = 0; i < 3; ++i) {
    int h = HandleOf(hv::test::PackedDib(10 + i, 10, 1));
    ASSERT_EQ(HVImage_WriteFile(h, p.c_str(), HVIMAGE_FORMAT_TIFF_G4, 1, 0), 0);
    HVImage_Destroy(h);
  }
  int h = HandleOf(hv::test::PackedDib(3, 3, 24));
  int old = 0;
  // The engine's number for the image is taken before the read, since afterwards the table gives
  // only the new one.
  HVImageHandleTable::Get().Lookup(h, &old);
  ASSERT_EQ(HVImage_ReadFile(h, p.c_str(), 2), 0);
  int now = 0;
  HVImageHandleTable::Get().Lookup(h, &now);
  int w, ht, bpp;
  EXPECT_EQ(Engine().bitmapInfo(old, &w, &ht, &bpp), nullptr);
  ASSERT_NE(Engine().bitmapInfo(now, &w, &ht, &bpp), nullptr);
  EXPECT_EQ(w, 12);
  HVImage_Destroy(h);
}

// Codes without an entry of their own, positive ones included, fall back to 3030. INT_MIN is among
// them because its negation does not fit an int.
TEST(ResultCodes, EngineCodesTranslateByTheTable) {
  struct Case {
    int engine, result;
  } cases[] = {{0, 0},     {-1, 3005},  {-2, 3010},  {-3, 3013},  {-7, 3013},  {-8, 3013},  {-21, 3013},
               {-22, 3013}, {-23, 3013}, {-26, 3013}, {-27, 3013}, {-6, 3012},  {-9, 3016},  {-10, 3020},
               {-11, 3014}, {-12, 3011}, {-13, 3003}, {-18, 3001}, {-19, 3002}, {-24, 3002}, {5, 3030},
               {-4, 3030},  {-20, 3030}, {INT_MIN, 3030}};
  for (const Case& c : cases) EXPECT_EQ(rasterkit::TranslateEngineResult(c.engine), c.result) << c.engine;
}

// Engine format 0 is a real format (id 25), so -1 marks an id that has none.
TEST(FormatTable, IdsMapToEngineFormatsAndBack) {
  struct Case {
    int id, engine;
  } cases[] = {{1, 1},   {5, 48},  {8, 4},   {14, 13}, {21, 43}, {25, 0},  {27, 8}, {28, 10},
               {29, 9},  {30, 40}, {35, 59}, {18, 2},  {10, -1}, {13, -1}, {19, -1}, {36, -1},
               {0, -1},  {-3, -1}, {102, -1}};
  for (const Case& c : cases) {
    // The mapping takes a pointer and may rewrite the id, so it gets a copy and the case stays
    // intact for the failure message.
    int id = c.id;
    EXPECT_EQ(rasterkit::MapFormatToEngine(&id), c.engine) << c.id;
  }
  for (int gif : {100, 101}) {
    int id = gif;
    EXPECT_EQ(rasterkit::MapFormatToEngine(&id), 4);
    EXPECT_EQ(id, 8);  // rewritten before anything else looks at it
  }
  // The way back is partial: 48 is reached from id 5 but maps to 0, the answer for an engine
  // format without an id.
  EXPECT_EQ(rasterkit::MapEngineFormat(10), 28);
  EXPECT_EQ(rasterkit::MapEngineFormat(40), 30);
  EXPECT_EQ(rasterkit::MapEngineFormat(0), 25);
  EXPECT_EQ(rasterkit::MapEngineFormat(48), 0);
  EXPECT_EQ(rasterkit::MapEngineFormat(7), 0);
  EXPECT_EQ(rasterkit::MapEngineFormat(-7), 0);
}

// Record reaches the test's local vector through this pointer, so it must be set before the
// callback is registered, and the callback cleared before the vector goes.
std::vector<std::pair<int, int>>* g_calls;
int WINAPI Record(int kind, int user, int percent, int) {
  g_calls->emplace_back(kind, percent);
  return 0;
}

TEST(Progress, PercentRunsOverAllPassesAndRepeatsAreSteps) {
  std::vector<std::pair<int, int>> calls;
  g_calls = &calls;
  HVImage_SetCallback(Record, 7);
  rasterkit::HVImageProgressState s;
  rasterkit::ArmProgress(&s);
  // Three rotations run against two declared passes, so the last reports 150: the percentage is
  // not capped at 100.
  s.passes = 2;
  // The thunk as the engine calls it: through the registered callback.
  hv::test::PackedDib dib(40, 40, 24);
  int image = Engine().importBitmap(dib.data());
  Engine().rotate(image, 9000);  // one step of a pass of 1
  Engine().rotate(image, 9000);
  Engine().rotate(image, 9000);
  rasterkit::DisarmProgress(&s);
  HVImage_SetCallback(nullptr, 0);
  // Exactly three calls also means that the import, made while progress was armed, reported
  // nothing.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], std::make_pair(2, 50));   // 1 x 100 / (2 x 1)
  EXPECT_EQ(calls[1], std::make_pair(2, 100));
  EXPECT_EQ(calls[2], std::make_pair(2, 150));
  Engine().deleteBitmap(image);
  EXPECT_EQ(rasterkit::ArmProgress(nullptr), HVIMAGE_E_INVALID_ARGUMENT);
}

TEST(Log, FormattedLinesAreCutToTheirBuffer) {
  LogCapture log;
  std::wstring longPath(400, L'x');
  // The text is 6 + 400 = 406 characters before cutting; one place of the buffer goes to the
  // terminator.
  rasterkit::LogFormat(rasterkit::kReadFileLogChars, L"About %ls", longPath.c_str());
  ASSERT_EQ(LogCapture::Lines().size(), 1u);
  EXPECT_EQ(LogCapture::Lines()[0].size(), rasterkit::kReadFileLogChars - 1);
}

TEST(MemorySizing, EstimatesUse64BitsAndGrowthUsesTheSinglePrecisionFactor) {
  // 100 x 100 x 24 / 8 = 30000 bytes of pixels, plus 1000.
  EXPECT_EQ(rasterkit::EstimateEncodedSize(100, 100, 24), 31000);
  // 50000 x 45000 x 1 overflows 32-bit arithmetic; the estimate does not.
  EXPECT_EQ(rasterkit::EstimateEncodedSize(50000, 45000, 1), 281250000 + 1000);
  // The sum would be about 14.4 billion, so it is held at INT_MAX.
  EXPECT_EQ(rasterkit::EstimateEncodedSize(60000, 60000, 32), INT_MAX);
  EXPECT_EQ(rasterkit::GrowEncodedSize(1000), 1200);
  EXPECT_EQ(rasterkit::GrowEncodedSize(1200), 1440);
  // 1.2f is slightly above 1.2, which a double factor would turn into 120000000 here.
  EXPECT_EQ(rasterkit::GrowEncodedSize(100000000), int(100000000 * double(1.2f)));  // 120000004
  // 1 x 1.2 truncates to 1, so growth must add at least one byte or a retry would never get a
  // larger block.
  EXPECT_EQ(rasterkit::GrowEncodedSize(1), 2);
  EXPECT_EQ(rasterkit::GrowEncodedSize(INT_MAX - 5), INT_MAX);
}

HGLOBAL g_oldBlock = nullptr;
// Stands in for GlobalReAlloc, which on failure leaves the old block allocated and still the
// caller's to free. The block is noted so the test can examine it later.
HGLOBAL FailingRealloc(HGLOBAL mem, SIZE_T, UINT) {
  g_oldBlock = mem;
  return nullptr;
}

// The first estimate is 160 x 100 / 8 + 1000 = 3000 bytes; the noise exceeds it, which forces the
// reallocation that fails.
TEST(MemorySizing, WhenGrowingFailsTheOldBlockIsFreed) {
  int h = HandleOf(BilevelNoise(160, 100));  // its PDF needs more than the estimate
  rasterkit::SetReallocForTesting(FailingRealloc);
  // A non-null start value shows that the failed call itself clears the output.
  HGLOBAL out = reinterpret_cast<HGLOBAL>(0x1);
  int size = -1;
  EXPECT_EQ(HVImage_WriteAllocMem(h, &out, &size, HVIMAGE_FORMAT_PDF, 0), HVIMAGE_E_OUT_OF_MEMORY);
  // Restored ahead of the ASSERT below, whose early return would otherwise leave the failing
  // function in place for later tests.
  rasterkit::SetReallocForTesting(nullptr);
  EXPECT_EQ(out, nullptr);
  // Null here would mean that growth was never tried and the test proved nothing.
  ASSERT_NE(g_oldBlock, nullptr);
  EXPECT_EQ(GlobalFlags(g_oldBlock), GMEM_INVALID_HANDLE);  // freed, not leaked
  HVImage_Destroy(h);
}

}  // namespace
}  // namespace rk_test
