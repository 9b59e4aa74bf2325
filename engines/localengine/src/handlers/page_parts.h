// What the page-part handlers (page_parts.cpp) tell the page replies of
// content.cpp: the values of a stored page image, read once when the image
// was put.
//
// Thread safety: runs under the store's lock (inside WithDatabase).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace localengine {

struct ImageValues {
  int64_t width = 0, height = 0, xdpi = 0, ydpi = 0, bpp = 0;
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
