// The caller's log function and the formatting of log lines into the
// fixed-size buffers the exports use (longer lines are cut).
#pragma once

#include <cstddef>

#include "rasterkit.h"

namespace rasterkit {

void SetLogFunction(HVImageLogFunc function);
bool LoggingOn();
// A fixed text.
void Log(const wchar_t* text);
// A formatted text (wide printf conventions: %ls for wide strings) cut to
// bufferChars - 1 characters.
void LogFormat(size_t bufferChars, const wchar_t* format, ...);
// Lines for a debugger: there is none to attach here, so they go nowhere.
void DebugOutput(const wchar_t* text);

// Buffer sizes of the exports' log lines.
constexpr size_t kWriteFileLogChars = 516;
constexpr size_t kReadFileLogChars = 281;
constexpr size_t kReadMemLogChars = 256;
constexpr size_t kPrepareLogChars = 256;
constexpr size_t kAllocMemLogChars = 200;

}  // namespace rasterkit
