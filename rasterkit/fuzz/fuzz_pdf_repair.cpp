// libFuzzer target: HVImage_FixPDFDimensions on a file of arbitrary bytes.
#include "fuzz_inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rasterkit::fuzz::PdfRepairInput(data, size);
  return 0;
}
