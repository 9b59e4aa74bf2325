// The engine's operations, one per ordinal.  The status call with three
// arguments and the language call's second argument carry nothing this
// engine needs; they are taken as the caller passes them.
#include <leptonica/allheaders.h>

#include "engine.h"
#include "ocreast/asian_engine.h"
#include "winbase.h"

namespace {

using namespace hv::ocreast;

// Leptonica reports failures on stderr unless told otherwise.
struct QuietLeptonica {
  QuietLeptonica() { setMsgSeverity(L_SEVERITY_NONE); }
} g_quiet;

int32_t OcrStart(int32_t) { return EngineStart(); }
int32_t OcrStatus() { return EngineStatus(); }
int32_t OcrSetImageSource(int32_t kind) { return EngineSetImageSource(kind); }
int32_t OcrSetImageFileName(const char* path) { return EngineSetImageFileName(path); }
int32_t OcrLoadImage(int32_t* page) { return EngineLoadImage(page); }
int32_t OcrSetLanguage(int32_t index, int32_t) { return EngineSetLanguage(index); }
int32_t OcrSetStatus(int32_t, int32_t, int32_t) { return EngineStatus(); }
int32_t OcrSetOrientation(int32_t value) { return EngineSetOrientation(value); }
int32_t OcrPreprocess(int32_t page) { return EnginePreprocess(page); }
int32_t OcrRecognise(int32_t page, const char* path) { return EngineRecognise(page, path); }
int32_t OcrReleasePage(int32_t page) { return EngineReleasePage(page); }

}  // namespace

HV_ORDINAL_EXPORTS(HV_ORDINAL(kOrdStart, OcrStart), HV_ORDINAL(kOrdStatus, OcrStatus),
                   HV_ORDINAL(kOrdSetImageSource, OcrSetImageSource),
                   HV_ORDINAL(kOrdSetImageFileName, OcrSetImageFileName), HV_ORDINAL(kOrdLoadImage, OcrLoadImage),
                   HV_ORDINAL(kOrdSetLanguage, OcrSetLanguage), HV_ORDINAL(kOrdSetStatus, OcrSetStatus),
                   HV_ORDINAL(kOrdSetOrientation, OcrSetOrientation), HV_ORDINAL(kOrdPreprocess, OcrPreprocess),
                   HV_ORDINAL(kOrdRecognise, OcrRecognise), HV_ORDINAL(kOrdReleasePage, OcrReleasePage));
