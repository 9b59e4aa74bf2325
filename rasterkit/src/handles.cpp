// Creating and destroying handles; the log and progress functions.
#include "export_guard.h"
#include "handle_table.h"
#include "log.h"
#include "progress.h"

using namespace rasterkit;

HVIMAGE_API HVImageResult HVImage_Create(HVImageHandle* handle) {
  return ExportGuard([&] {
    // Checked before Allocate, so a null pointer leaves no entry in the table that nobody could
    // name.
    if (!handle) return HVIMAGE_E_INVALID_ARGUMENT;
    *handle = HVImageHandleTable::Get().Allocate();
    return HVIMAGE_OK;
  });
}

HVIMAGE_API HVImageResult HVImage_Destroy(HVImageHandle handle) {
  return ExportGuard([&] {
    HVImageHandleTable::Get().Remove(handle);
    return HVIMAGE_OK;
  });
}

// Runs outside ExportGuard, as HVImage_SetCallback does, so it answers 0 even when the engine is
// incomplete.
HVIMAGE_API HVImageResult HVImage_SetLoggingFunc(HVImageLogFunc function) {
  SetLogFunction(function);
  return HVIMAGE_OK;
}

HVIMAGE_API HVImageResult HVImage_SetCallback(HVImageProgressFunc function, int value) {
  SetProgressFunction(function, value);
  return HVIMAGE_OK;
}
