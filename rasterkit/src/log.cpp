/*
 * Passes log lines to one process-wide callback held in an atomic pointer; while none is set, text
 * is dropped before any formatting.
 */
#include "log.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cwchar>
#include <vector>

namespace rasterkit {

namespace {
std::atomic<HVImageLogFunc> g_log{nullptr};
}

void SetLogFunction(HVImageLogFunc function) { g_log.store(function); }
bool LoggingOn() { return g_log.load() != nullptr; }

void Log(const wchar_t* text) {
  HVImageLogFunc f = g_log.load();
  if (f) f(text);
}

void LogFormat(size_t bufferChars, const wchar_t* format, ...) {
  // Loaded once, so a concurrent SetLogFunction(nullptr) cannot turn the call at the end into a
  // call through null.
  HVImageLogFunc f = g_log.load();
  if (!f || bufferChars == 0) return;
  std::vector<wchar_t> buf(bufferChars + 1024);
  va_list args;
  va_start(args, format);
  int n = std::vswprintf(buf.data(), buf.size(), format, args);
  va_end(args);
  if (n < 0) {
    // Longer than the working buffer: format again with room for it all.
    buf.assign(bufferChars + 65536, L'\0');
    va_start(args, format);
    std::vswprintf(buf.data(), buf.size(), format, args);
    va_end(args);
  }
  // With bufferChars 256 the terminator goes to index 255, cutting longer text to 255 characters.
  buf[std::min(bufferChars - 1, buf.size() - 1)] = L'\0';
  f(buf.data());
}

void DebugOutput(const wchar_t*) {}

}  // namespace rasterkit
