/*
 * Recognises a set of named zones on one page image and gives back a text for the zones and one
 * confidence figure. RecognizeZones loads the page, prepares it, places the zones in pixels on the
 * turned page and runs the engine; it then unpacks the engine's character array into records, from
 * which ReadRecords builds the text. Results are added in the same order as the engine's zones,
 * because a record names its zone by index. The zones, language and other settings are members
 * that must be set before the call.
 */
#include "zone_ocr_engine.h"

#include <cwctype>
#include <memory>

#include "oleauto.h"
#include "recipro/recipro.h"
#include "tamsik_wrapper.h"
#include "trace.h"
#include "winreg.h"

namespace glyphwest {
namespace {

bool SameIgnoringCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

// Maps the stored value 0 to module 1, 2 to module 13 and the rest to 11. A missing key or value,
// or one that is not a REG_DWORD, gives 11 as well.
int32_t ModuleFromRegistry() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Halvorn\\Halvorn Tamsik OCR", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return 11;
  DWORD value = 0, size = sizeof value, type = 0;
  LONG rc = RegQueryValueExW(key, L"ZoneOCREngine Sensitivity", nullptr, &type, reinterpret_cast<BYTE*>(&value),
                             &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_DWORD) return 11;
  return value == 0 ? 1 : value == 2 ? 13 : 11;
}

// Puts the low byte first and reads byte by byte, so the pointer needs no alignment.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

// The shared object is made at the first call and kept, so its module setting is read from the
// registry once.
ZoneOCREngine& ZoneEngine() {
  static std::unique_ptr<ZoneOCREngine> engine;
  if (!engine) engine = std::make_unique<ZoneOCREngine>();
  return *engine;
}

ZoneOCREngine::ZoneOCREngine() : module(ModuleFromRegistry()) {}

bool ZoneOCREngine::PrepareEngine() {
  TraceScope trace("ZoneOCREngine.PrepareEngine");
  try {
    // Called for its effect: it throws when the engine cannot be made, and engine_ready is then
    // left unchanged.
    Engine();
    engine_ready = true;
    return true;
  } catch (...) {
    return false;
  }
}

std::vector<std::wstring> ZoneOCREngine::GetAvailableLanguages() {
  // The list is kept once it holds a name; an empty one is asked for again at the next call.
  if (language_names_.empty()) {
    try {
      CRecDocument doc = Engine().GetDocuments().Add();
      CRecRecognitionLanguages langs = doc.GetRecognitionLanguages();
      for (int i = 0; i < langs.GetCount(); ++i) {
        std::wstring name = CTamsikWrapper::GetLanguageString(langs[i].GetID());
        if (!name.empty()) language_names_.push_back(name);
      }
      doc.Close();
    } catch (const CRecException&) {
    }
  }
  return language_names_;
}

// Unit 1 is millimetres: 10 at 300 dpi is 118.11, cut to 118. Unit 2 is hundredths of an inch: 150
// at 300 dpi is 450. The 64-bit product keeps a large value from overflowing before the division.
int32_t ZoneOCREngine::ToPixels(int32_t value, int32_t unit, int dpi) {
  switch (unit) {
    case 1: return static_cast<int32_t>(static_cast<double>(value) * dpi / 25.4);
    case 2: return static_cast<int32_t>(static_cast<int64_t>(value) * dpi / 100);
    default: return value;  // pixels, and units without a factor of their own
  }
}

void ZoneOCREngine::ReadRecords(const std::vector<CharacterRecord>& records, std::vector<ZoneResult>& results,
                                int* confidence) const {
  std::wstring text;
  int lowest = 100, sum = 0, count = 0;
  auto store = [&](int zone) {
    // The zone number comes from the engine's record, so one outside the results is dropped.
    if (zone >= 0 && static_cast<size_t>(zone) < results.size()) results[zone].text = text;
  };
  for (const CharacterRecord& r : records) {
    // An error level of 30 gives confidence 70. The remainder keeps its sign in C++, so a negative
    // one is lifted by 128 and the value stays within 0 to 127.
    int conf = (100 - r.error_level) % 128;
    if (conf < 0) conf += 128;
    if (mean_rule) {
      sum += conf;
      ++count;
    } else if (conf < lowest) {
      lowest = conf;
    }
    // A record without a character has already counted towards the confidence, but it adds no text
    // and its flags are not looked at.
    if (r.character == 0) continue;
    wchar_t c = r.character;
    // A doubtful character, below 50, gives way to the first alternative of the preferred kind.
    // With the bias, "O" at 40 with alternative "0" becomes "0"; without it, "0" at 40 with
    // alternative "O" becomes "O". If neither alternative fits, the character stays.
    if (numeric_bias) {
      if (!std::iswdigit(c) && conf < 50) {
        if (r.alt1 && std::iswdigit(r.alt1)) c = r.alt1;
        else if (r.alt2 && std::iswdigit(r.alt2)) c = r.alt2;
      }
    } else if (std::iswdigit(c) && conf < 50) {
      if (r.alt1 && std::iswalpha(r.alt1)) c = r.alt1;
      else if (r.alt2 && std::iswalpha(r.alt2)) c = r.alt2;
    }
    text.push_back(c);
    if (r.flags & 0x01) {
      // The character was added just above, so in single-line mode the first line end stores the
      // text and stops the reading.
      if (single_line && !text.empty()) {
        store(r.zone);
        break;
      }
      text += L"\r\n";
    } else if (r.flags & 0x04) {
      text.push_back(L' ');
    }
    if (r.flags & 0x08) {
      if (!single_line) store(r.zone);
      break;
    }
  }
  *confidence = mean_rule ? (count ? sum / count : 0) : lowest;
}

std::vector<ZoneResult> ZoneOCREngine::RecognizeZones(const std::wstring& image_path, int* confidence) {
  TraceScope trace("ZoneOCREngine.RecognizeZones");
  *confidence = 0;
  std::vector<ZoneResult> results;
  if (zones_.empty()) return results;
  CRecDocument doc;
  CRecImage image;
  bool loaded = false;
  VARIANT chars;
  VariantInit(&chars);
  bool accessed = false;
  // Runs on every way out once the engine work has begun. Access to the array must end before
  // VariantClear, which cannot destroy a locked array. Engine errors are swallowed one by one, so
  // a failed Unlock does not keep the document from being closed.
  auto release = [&] {
    if (accessed) SafeArrayUnaccessData(chars.parray);
    VariantClear(&chars);
    if (loaded) {
      try {
        image.Unlock();
      } catch (const CRecException&) {
      }
    }
    try {
      if (doc.IsValid()) doc.Close();
    } catch (const CRecException&) {
    }
  };
  try {
    doc = Engine().GetDocuments().Add();
    CRecConverter converter = doc.GetConverter();
    CRecImageFile file;
    file.SetFileName(image_path);
    doc.SetImageSource(CRecImageSource(file));
    doc.GetPages().Add();
    image = doc.GetActivePage().GetImage();
    image.Load(1);
    loaded = true;
    if (accuracy) {
      doc.SetDeskew(0);
      doc.SetDespeckleMode(1);
      doc.SetInversion(2);
    } else {
      doc.SetDeskew(1);
      doc.SetInversion(0);
    }
    // Orientations 1, 2 and 3 become the engine's codes 2, 3 and 4, and other values become 1. The
    // code has to be set before Preprocess.
    doc.SetRotation(orientation == 1 ? 2 : orientation == 2 ? 3 : orientation == 3 ? 4 : 1);
    if (auto_orientation || accuracy || orientation > 0) image.Preprocess();
    converter.SetTextLevel(2);
    CRecRecognitionLanguages langs = doc.GetRecognitionLanguages();
    for (int i = 0; i < langs.GetCount(); ++i) {
      if (SameIgnoringCase(CTamsikWrapper::GetLanguageString(langs[i].GetID()), language)) {
        // Disabling the rest first leaves the matching language alone enabled. When no name
        // matches, the engine's own selection stands.
        langs.DisableAll();
        langs[i].SetEnabled(1);
        break;
      }
    }
    doc.SetCodePage("Unicode");
    // The engine's plain-text form stands for the recognition format.
    converter.SetFileFormat("Text");
    doc.SetFilter(31);
    CRecInfo info = image.GetInfo();
    const int W = info.GetWidth(), H = info.GetHeight();
    CRecZones zones = image.GetZones();
    for (const auto& [name, rect] : zones_) {
      CRecZone z = zones.Add(-1);
      int32_t l = ToPixels(rect.left, rect.unit, info.GetDPIX()), r = ToPixels(rect.right, rect.unit, info.GetDPIX());
      int32_t t = ToPixels(rect.top, rect.unit, info.GetDPIY()), b = ToPixels(rect.bottom, rect.unit, info.GetDPIY());
      int32_t w = r - l, h = b - t, left = l, top = t, width = w, height = h;
      // Zones are given for the page before turning, while W and H are taken as the size of the
      // turned page. For orientation 1 with W 1000, a zone with left 100, top 50, right 300 and
      // bottom 90 moves to left 910, top 100, width 40 and height 200; cases 1 and 3 swap width
      // and height.
      switch (orientation) {
        case 1: left = W - b; top = l; width = h; height = w; break;
        case 2: left = W - r; top = H - b; break;
        case 3: left = t; top = H - r; width = h; height = w; break;
        default: break;
      }
      results.push_back({name, L""});
      z.SetLeft(left);
      z.SetTop(top);
      z.SetWidth(width);
      z.SetHeight(height);
      z.SetType(49);
      z.SetFillingMethod(1);
      z.SetModule(module);
      z.Refresh();
    }
    CRecPage page = doc.GetActivePage();
    page.Recognize();
    page.GetCharacterArray(&chars);
    // The last byte read from a record is at offset 31, so a smaller element would be read past
    // its end.
    if (!(chars.vt & VT_ARRAY) || !chars.parray || chars.parray->cbElements < 32)
      throw CRecException(kRecErrorRecognition, "no character array");
    LONG lb = 0, ub = -1;
    if (FAILED(SafeArrayGetLBound(chars.parray, 1, &lb)) || FAILED(SafeArrayGetUBound(chars.parray, 1, &ub)))
      throw CRecException(kRecErrorRecognition, "character array bounds");
    uint8_t* data = nullptr;
    if (FAILED(SafeArrayAccessData(chars.parray, reinterpret_cast<void**>(&data))))
      throw CRecException(kRecErrorRecognition, "character array data");
    accessed = true;
    std::vector<CharacterRecord> records;
    const size_t size = chars.parray->cbElements;
    // The step is the array's own element size, so longer records work too. An empty array has an
    // upper bound one below the lower, and the loop does not run.
    for (LONG i = 0; i <= ub - lb; ++i) {
      const uint8_t* p = data + static_cast<size_t>(i) * size;
      CharacterRecord rec;
      rec.character = static_cast<wchar_t>(U16(p + 12));
      rec.alt1 = static_cast<wchar_t>(U16(p + 14));
      rec.alt2 = static_cast<wchar_t>(U16(p + 16));
      // Kept signed, so 0xFFFF becomes -1, which ReadRecords does not store.
      rec.zone = static_cast<int16_t>(U16(p + 18));
      rec.error_level = p[28];
      rec.flags = p[31];
      records.push_back(rec);
    }
    ReadRecords(records, results, confidence);
  } catch (const CRecException&) {
    *confidence = 0;
    // After an engine failure the caller still gets the names of the zones added so far, with
    // empty texts and confidence 0.
    release();
    return results;
  } catch (...) {
    // Errors of other kinds go on to the caller, but the image and document are given back first.
    release();
    throw;
  }
  release();
  return results;
}

}  // namespace glyphwest
