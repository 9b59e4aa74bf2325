/*
 * Translates the engine's numbers into the library's: its error codes into result codes, and its
 * format numbers into format ids and back. Both format functions use one table, forwards by index
 * and backwards by search, so changing an entry affects both directions.
 */
#include "result_codes.h"

#include "rasterkit.h"

namespace rasterkit {

int TranslateEngineResult(int c) {
  switch (c) {
    case 0: return HVIMAGE_OK;
    case -1: return HVIMAGE_E_OUT_OF_MEMORY;
    case -2: return HVIMAGE_E_CANNOT_OPEN;
    case -3:
    case -7:
    case -8:
    case -21:
    case -22:
    case -23:
    case -26:
    case -27: return HVIMAGE_E_UNSUPPORTED;
    case -6: return HVIMAGE_E_CANNOT_CREATE;
    case -9: return HVIMAGE_E_BUFFER_TOO_SMALL;
    case -10: return HVIMAGE_E_WINDOW_RECT;
    case -11: return HVIMAGE_E_ENGINE_CODE_11;
    case -12: return HVIMAGE_E_ENGINE_CODE_12;
    case -13: return HVIMAGE_E_INVALID_HANDLE;
    case -18: return HVIMAGE_E_ENGINE_CODE_18;
    case -19:
    case -24: return HVIMAGE_E_ENGINE_CODE_19;
    default: return HVIMAGE_E_ENGINE_FAILED;
  }
}

namespace {
// Index: format id 0..35; -1 where the id has no engine format.
constexpr int kEngineOfId[36] = {-1, 1,  12, 18, 11, 48, 14, 28, 4,  31, -1, 26, 24, -1, 13, 21, 30, 39,
                                 2,  -1, 15, 43, 41, 37, 32, 0,  16, 8,  10, 9,  40, 46, 6,  5,  20, 59};
}  // namespace

int MapFormatToEngine(int* id) {
  // The id is rewritten for the caller as well: 100 becomes 8, and the table then gives engine
  // format 4.
  if (*id == 100 || *id == 101) *id = 8;
  if (*id < 0 || *id > 35) return -1;
  return kEngineOfId[*id];
}

int MapEngineFormat(int engineFormat) {
  // The table holds 48 at id 5, so without this test the search would answer 5.
  if (engineFormat == 48) return 0;
  for (int id = 1; id < 36; ++id) {
    if (kEngineOfId[id] == engineFormat) return id;
  }
  return 0;
}

}  // namespace rasterkit
