// The outside engines glypheast calls: the Asian OCR engine and the raster
// engine's file operations, each bound by ordinal from its module once per
// process.  The program names the OCR engine's module (EngineModuleName),
// so that a test build can give the host a scripted engine.
//
// Thread safety: binding is once per process; the calls run on the host's
// main thread.
#pragma once

#include "ocreast/asian_engine.h"

namespace glypheast {

struct AsianEngine {
  hv::ocreast::StartFn start = nullptr;
  hv::ocreast::StatusFn status = nullptr;
  hv::ocreast::SetImageSourceFn setImageSource = nullptr;
  hv::ocreast::SetImageFileNameFn setImageFileName = nullptr;
  hv::ocreast::LoadImageFn loadImage = nullptr;
  hv::ocreast::SetLanguageFn setLanguage = nullptr;
  hv::ocreast::SetStatusFn setStatus = nullptr;
  hv::ocreast::SetOrientationFn setOrientation = nullptr;
  hv::ocreast::PageFn preprocess = nullptr;
  hv::ocreast::RecogniseFn recognise = nullptr;
  hv::ocreast::PageFn releasePage = nullptr;
  bool complete = false;  // the module was loaded and has every ordinal
};

struct RasterFiles {
  int (*fileFormat)(const char* path) = nullptr;
  int (*loadFile)(const char* path) = nullptr;
  int (*saveFile)(int image, const char* path, int format) = nullptr;
  int (*deleteBitmap)(int image) = nullptr;
  bool complete = false;
};

// The module file name of the OCR engine; defined by the program.
const wchar_t* EngineModuleName();

const AsianEngine& BoundAsianEngine();
const RasterFiles& BoundRasterFiles();

}  // namespace glypheast
