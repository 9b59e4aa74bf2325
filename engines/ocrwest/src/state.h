// What the engine's handles share: a document's settings, its image,
// zones and recognition result.
#pragma once

#include <leptonica/allheaders.h>

#include <memory>
#include <string>
#include <vector>

#include "recipro/recipro.h"

namespace recipro {

// Owns one Leptonica image.
struct PixPtr {
  PIX* pix = nullptr;
  PixPtr() = default;
  explicit PixPtr(PIX* p) : pix(p) {}
  PixPtr(const PixPtr&) = delete;
  PixPtr& operator=(const PixPtr&) = delete;
  ~PixPtr() { Reset(nullptr); }
  void Reset(PIX* p) {
    if (pix) pixDestroy(&pix);
    pix = p;
  }
};

struct ZoneState {
  int left = 0, top = 0, width = 0, height = 0;
  int type = 49, filling = 1, module = 11;
};

struct SymbolResult {
  std::u16string text;  // one or more UTF-16 code units
  int left, top, right, bottom;
  int confidence;       // 0-100
  char16_t alt1 = 0, alt2 = 0;
};

struct WordResult {
  int left, top, right, bottom;
  std::u16string text;
  int confidence;
  std::vector<SymbolResult> symbols;
};

struct LineResult {
  int left, top, right, bottom;
  int baseline;  // pixels from the top of the image
  int zone;
  std::vector<WordResult> words;
};

struct LanguageState {
  unsigned id;
  bool enabled;
};

struct DocumentState {
  bool closed = false;
  // settings
  int rotation = 0, check = 1, rm_tradeoff = 0, correction = 1, deskew = 1, despeckle = 1,
      decomp = 2, nongridded = 0, filter = 63, inversion = 0;
  bool unicode = true;
  std::wstring source;  // image source path
  bool has_page = false;
  // the page's image
  PixPtr image;
  int dpix = 0, dpiy = 0;
  std::vector<std::shared_ptr<ZoneState>> zones;
  // recognition
  bool recognised = false;
  std::vector<LineResult> lines;
  // converter
  std::string format = "XML";
  bool keep_frames = true;
  std::vector<LanguageState> languages;
};

// Tesseract's language data folder and the ids of the installed languages
// (fixed once the engine exists).
const std::string& DataPath();
const std::vector<unsigned>& InstalledLanguageIds();
bool EngineCreated();

// Recognises the document's image zone by zone into doc.lines.
void RecognizePage(DocumentState& doc);
// Orientation code (1-4) of the document's image by Tesseract's
// orientation model; 1 when it cannot tell.
int DetectOrientation(DocumentState& doc);
// Writes the recognised page.
void WriteXml(const DocumentState& doc, const std::string& path);
void WriteText(const DocumentState& doc, const std::string& path);
// The lines as the converter gives them (columns merged unless frames are
// kept).
std::vector<LineResult> ConvertedLines(const DocumentState& doc);

std::string NativePathOrThrow(const std::wstring& path);
std::u16string Utf8ToUtf16(const char* s);

}  // namespace recipro
