// A scripted Asian OCR engine for the host's tests: every call is logged
// to the file $HV_SCRIPTED_ENGINE_LOG ("<ordinal> <arguments>" a line) and
// answers 0 unless $HV_SCRIPTED_ENGINE names another answer for its
// ordinal ("137=1025,41=1"); the answer "crash" writes through a null
// pointer.  LoadImage hands out page 7; Recognise writes the text file
// (marked UTF-16LE "scripted text") only when it answers 0.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "winbase.h"

namespace {

void Log(const std::string& line) {
  if (const char* path = std::getenv("HV_SCRIPTED_ENGINE_LOG")) {
    if (FILE* f = std::fopen(path, "a")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  }
}

int32_t Answer(int ordinal) {
  const char* script = std::getenv("HV_SCRIPTED_ENGINE");
  if (!script) return 0;
  std::string s = script, key = std::to_string(ordinal) + "=";
  for (size_t at = 0; at < s.size();) {
    size_t end = s.find(',', at);
    std::string item = s.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (item.compare(0, key.size(), key) == 0) {
      std::string value = item.substr(key.size());
      if (value == "crash") {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
      }
      return static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 0));
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return 0;
}

int32_t Call(int ordinal, const std::string& args) {
  Log(std::to_string(ordinal) + (args.empty() ? "" : " " + args));
  return Answer(ordinal);
}

std::string N(int32_t v) { return std::to_string(v); }

int32_t Start(int32_t a) { return Call(2, N(a)); }
int32_t Status() { return Call(10, ""); }
int32_t SetImageSource(int32_t k) { return Call(13, N(k)); }
int32_t SetImageFileName(const char* p) { return Call(31, p ? p : "(null)"); }
int32_t LoadImage(int32_t* page) {
  int32_t r = Call(15, "");
  if (page) *page = r == 0 ? 7 : 0;
  return r;
}
int32_t SetLanguage(int32_t i, int32_t m) { return Call(143, N(i) + " " + N(m)); }
int32_t SetStatus(int32_t a, int32_t b, int32_t c) { return Call(133, N(a) + " " + N(b) + " " + N(c)); }
int32_t SetOrientation(int32_t v) { return Call(63, N(v)); }
int32_t Preprocess(int32_t p) { return Call(42, N(p)); }
int32_t Recognise(int32_t p, const char* path) {
  int32_t r = Call(137, N(p) + " " + (path ? path : "(null)"));
  if (r == 0 && path) {
    if (FILE* f = std::fopen(path, "wb")) {
      static const char text[] = "\xFF\xFEs\0c\0r\0i\0p\0t\0e\0d\0 \0t\0e\0x\0t\0\r\0\n\0";
      std::fwrite(text, 1, sizeof text - 1, f);
      std::fclose(f);
    }
  }
  return r;
}
int32_t ReleasePage(int32_t p) { return Call(41, N(p)); }

}  // namespace

HV_ORDINAL_EXPORTS(HV_ORDINAL(2, Start), HV_ORDINAL(10, Status), HV_ORDINAL(13, SetImageSource),
                   HV_ORDINAL(31, SetImageFileName), HV_ORDINAL(15, LoadImage), HV_ORDINAL(143, SetLanguage),
                   HV_ORDINAL(133, SetStatus), HV_ORDINAL(63, SetOrientation), HV_ORDINAL(42, Preprocess),
                   HV_ORDINAL(137, Recognise), HV_ORDINAL(41, ReleasePage));
