// ZoneOCREngine: the OCR engine object of the zone OCR process.  It holds
// the recognition settings and a table of named zones (ordered by name,
// code unit by code unit), recognises the zones on a page image with the
// western OCR engine and reads the engine's character array directly (no
// files): the text of the first zone met in reading order (of its first
// line with text in single-line mode) and one confidence for the page,
// the lowest character confidence (100 when none was read) or, with the
// mean rule, their integer mean (0 when none was read).
//
// An engine failure during recognition is not an error: the results built
// so far (each zone placed so far with an empty text) come back with a
// page confidence of 0.
//
// Thread safety: the host's main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "oaidl.h"

namespace glyphwest {

struct ZoneRect {
  int32_t left, top, right, bottom;
  int32_t unit;  // 1 millimetres, 2 hundredths of an inch, 4 pixels
};

struct ZoneResult {
  std::wstring name;
  std::wstring text;
};

// One record of the engine's character array, as far as it is read.
struct CharacterRecord {
  wchar_t character = 0;  // 0: no character
  wchar_t alt1 = 0, alt2 = 0;
  int zone = 0;
  int error_level = 0;
  uint8_t flags = 0;  // bit 0 end of line, bit 2 end of word, bit 3 end of zone
};

class ZoneOCREngine {
 public:
  ZoneOCREngine();  // recognition module from the registry

  bool PrepareEngine();
  void ClearZones() { zones_.clear(); }
  void AddZone(const std::wstring& name, const ZoneRect& rect) { zones_.emplace(name, rect); }
  std::vector<std::wstring> GetAvailableLanguages();
  std::vector<ZoneResult> RecognizeZones(const std::wstring& image, int* confidence);

  // The text and confidence the records give for the results (steps of
  // the character walk; also used by the tests on hand-made records).
  void ReadRecords(const std::vector<CharacterRecord>& records, std::vector<ZoneResult>& results,
                   int* confidence) const;
  // Pixels of a zone coordinate for its unit code and the resolution.
  static int32_t ToPixels(int32_t value, int32_t unit, int dpi);

  std::wstring language;
  int16_t orientation = 0;
  bool auto_orientation = false;
  bool numeric_bias = false;
  bool single_line = true;
  bool engine_ready = false;
  bool accuracy = false;
  bool mean_rule = false;
  int32_t module = 11;

 private:
  std::map<std::wstring, ZoneRect> zones_;
  std::vector<std::wstring> language_names_;
};

// The host's one zone recogniser, made on first use.
ZoneOCREngine& ZoneEngine();

}  // namespace glyphwest
