// The engine's state behind the ordinal operations: the started flag, the
// image source settings, the page table and one Tesseract instance per
// language, all under one lock.
#pragma once

#include <cstdint>
#include <string>

namespace hv::ocreast {

int32_t EngineStart();
int32_t EngineStatus();
int32_t EngineSetImageSource(int32_t kind);
int32_t EngineSetImageFileName(const char* ansiPath);
int32_t EngineLoadImage(int32_t* page);
int32_t EngineSetLanguage(int32_t index);
int32_t EngineSetOrientation(int32_t value);
int32_t EnginePreprocess(int32_t page);
int32_t EngineRecognise(int32_t page, const char* ansiTextPath);
int32_t EngineReleasePage(int32_t page);

// The native file-system path of a name in the ANSI code page; empty for
// a null, empty or refused name.
std::string NativePathOfAnsi(const char* ansiPath);

// The text file's bytes for the engine's UTF-8 text: mark, lines ended by
// CR LF, blanks at line ends and empty lines at the end dropped.
std::string TextFileBytes(const std::string& utf8);

}  // namespace hv::ocreast
