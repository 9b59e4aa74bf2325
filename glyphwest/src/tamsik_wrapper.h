// CTamsikWrapper: one page image to its text file and word-location file
// with the western OCR engine.  Large pages are recognised in tiles (at
// most 6400 x 6400 pixels, fewer at low resolutions) whose results are
// collected row by row; zones are a grid over the image, or located by the
// engine when columns are kept.  The raster engine cuts the tiles.
//
// Thread safety: the host's main thread only; the recognition start clock
// (host_state.h) is the one value another thread reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "location_converter.h"
#include "recipro/recipro.h"

namespace glyphwest {

class CTamsikWrapper {
 public:
  CTamsikWrapper();  // settings from the registry

  // True when recognised, false when the engine failed (the caller makes
  // blank files).  text and loc may be empty (derived from the image path)
  // and are given back as written.  Throws CKSException 402 for a page
  // over 600 dpi.
  bool Recognize(const std::wstring& image, std::wstring& text, std::wstring& loc);
  std::vector<std::wstring> GetAvailableLanguages();
  static std::wstring GetLanguageString(unsigned id);

  int module = 11;
  unsigned auto_zones = 1;
  bool columns = false;
  std::wstring language;
  int16_t rotation = 0;
  bool auto_orientation = false;
  uint8_t delimiters[256];
  bool fast = true;
  // Set by Recognize when the page was recognised but its result files
  // could not be written.
  bool write_failed = false;

 private:
  bool AddZones(int width, int height, int xres, int yres, CRecImage& image);
  bool ImageLoad(CRecDocument& doc, CRecImageFile& file, int left, int top, int width, int height, int page_width,
                 int page_height, const std::wstring& image, const std::wstring& tile);
  std::wstring RotateImage(CRecImageFile& file, CRecDocument& doc, const std::wstring& image);
  std::wstring RotateImage2(CRecDocument& doc, CRecImageFile& file);
  std::wstring Turn(CRecDocument& doc, CRecImageFile& file, int code);

  CRecImage page_image_;
  LocationConverter converter_;
  std::vector<std::wstring> language_names_;
};

// The path, or the first free "%s (%d)%s" form of it.
std::wstring MakeNumberedFileName(const std::wstring& path);
// The path with everything after its last "." replaced by ext (".ext"
// appended when it has none).
std::wstring WithExtension(const std::wstring& path, const std::wstring& ext);
// Cuts a rectangle of the source image into the target in the source's
// format with the raster engine; false when it cannot.
bool SaveImageFile(const std::wstring& source, const std::wstring& target, int left, int top, int width, int height);
// The shared engine; throws CRecException when it cannot be made.
CRecEngine& Engine();

}  // namespace glyphwest
