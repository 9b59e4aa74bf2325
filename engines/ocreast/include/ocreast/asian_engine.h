// The Asian OCR engine's interface: the operations glypheast calls by
// ordinal, their function types and the engine's result codes.  Callers
// load the engine module (libhvocreast.so) with LoadLibraryW and bind each
// operation through GetProcAddress(module, MAKEINTRESOURCEA(ordinal)).
//
// A page is recognised by this sequence (every call answers 0 on success):
//   Start(0)                      once per process
//   Status()                      the engine is ready
//   SetImageSource(1)             1: images come from files (the only source)
//   SetImageFileName(path)        the image file, ANSI code page
//   LoadImage(&page)              reads the file into a new page handle
//   SetLanguage(index, 1)         0 Japanese, 1 Chinese Simplified,
//                                 2 Chinese Traditional, 3 Korean
//   SetStatus(0, 0, 0)            the recognition settings are complete
//   SetOrientation(value)         how the next preprocessed page is turned
//   Preprocess(page)              grey page, turned upright
//   Recognise(page, textPath)     writes the text file; 0, or kNoText when
//                                 the page holds no text
//   ReleasePage(page)             frees the page
//
// Orientation values: 1 the page is upright; 2, 3 and 4 turn it 90, 180
// and 270 degrees clockwise before recognition; 0 detects the turn from
// the page itself.
//
// Text file: UTF-16 little-endian with the byte-order mark FF FE, one line
// of the page per text line, each ended by CR LF; created or truncated.
// With kNoText the file holds only the mark.
//
// Language data: Tesseract's traineddata files for jpn, chi_sim, chi_tra
// and kor in the folder TESSDATA_PREFIX names, or Tesseract's default.
//
// Thread safety: one engine per process; calls are serialised inside.
// Limits: an image may have at most kMaxSide pixels per side and
// kMaxPixels pixels; larger files are refused with kCannotOpen before
// their pixels are decoded.
#pragma once

#include <cstdint>

namespace hv::ocreast {

enum Ordinal : int {
  kOrdStart = 2,
  kOrdStatus = 10,
  kOrdSetImageSource = 13,
  kOrdLoadImage = 15,
  kOrdSetImageFileName = 31,
  kOrdReleasePage = 41,
  kOrdPreprocess = 42,
  kOrdSetOrientation = 63,
  kOrdSetStatus = 133,
  kOrdRecognise = 137,
  kOrdSetLanguage = 143,
};

enum Result : int32_t {
  kOk = 0,
  kNotStarted = 1,      // a call before Start
  kBadArgument = 2,     // a value outside the ranges above, a null pointer
  kCannotOpen = 3,      // the image file cannot be read or is too large
  kNoLanguageData = 4,  // the language's model cannot be loaded
  kBadPage = 5,         // no such page handle
  kCannotWrite = 6,     // the text file cannot be written
  kOutOfOrder = 7,      // LoadImage without a file name, Recognise without a language
  kFailed = 8,          // any other failure inside the engine
  kNoText = 0x401,      // recognised: the page holds no text
};

constexpr int kLanguageCount = 4;
constexpr int32_t kMaxSide = 65535;
constexpr int64_t kMaxPixels = int64_t(1) << 28;

typedef int32_t (*StartFn)(int32_t reserved);
typedef int32_t (*StatusFn)();
typedef int32_t (*SetImageSourceFn)(int32_t kind);
typedef int32_t (*SetImageFileNameFn)(const char* ansiPath);
typedef int32_t (*LoadImageFn)(int32_t* page);
typedef int32_t (*SetLanguageFn)(int32_t index, int32_t mode);
typedef int32_t (*SetStatusFn)(int32_t a, int32_t b, int32_t c);
typedef int32_t (*SetOrientationFn)(int32_t value);
typedef int32_t (*PageFn)(int32_t page);
typedef int32_t (*RecogniseFn)(int32_t page, const char* ansiTextPath);

}  // namespace hv::ocreast
