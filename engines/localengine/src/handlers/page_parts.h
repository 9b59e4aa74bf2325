// What the page-part handlers (page_parts.cpp) tell the page replies of
// content.cpp: the values of a stored page image, read once when the image
// was put; and the budget of the images being read.
//
// Thread safety: ImageValuesOf runs under the store's lock (inside
// WithDatabase); the budget is taken from any thread.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace localengine {

struct ImageValues {
  int64_t width = 0, height = 0, xdpi = 0, ydpi = 0, bpp = 0;
};

// Reading an image holds its pixels in memory.  The large images being
// read share one budget of pixel bytes: one that does not fit waits for
// others to end (alone it always goes); small ones (kSmallImageBytes or
// less) are read at once, beside any number of large ones.
class PixelBudget {
 public:
  static constexpr uint64_t kSmallImageBytes = 4u << 20;
  static constexpr uint64_t kLargeImagesBytes = 1u << 30;
  // Holds `bytes` of the budget while it lives.
  class Share {
   public:
    Share(PixelBudget& budget, uint64_t bytes);
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

   private:
    PixelBudget& budget_;
    uint64_t bytes_;
  };
  // The process's budget, the one page images are read under.
  static PixelBudget& OfProcess();

 private:
  std::mutex lock_;
  std::condition_variable freed_;
  uint64_t inFlight_ = 0;
};

// The values of the page image kept as content `content` (all 0 when none
// were recorded).
ImageValues ImageValuesOf(sqlite3* db, int64_t content);
// The values of the image in `file`; null when the imaging library cannot
// read it.
std::optional<ImageValues> ReadPageImageValues(const std::filesystem::path& file);
// A new page's key (content.cpp).
std::string NewPageKeyText();

}  // namespace localengine
