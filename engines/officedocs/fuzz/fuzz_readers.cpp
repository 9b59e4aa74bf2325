// Fuzz target of what the stand-ins read from their converters: the first
// byte picks LibreOffice's flat spreadsheet or presentation, or a
// converter's text as filter chunks; the rest is the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "documents.h"
#include "officedocs/converter_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      officedocs::Workbook book;
      officedocs::ReadFlatSpreadsheet(input, &book);
      break;
    }
    case 1: {
      officedocs::Presentation slides;
      officedocs::ReadFlatPresentation(input, &slides);
      break;
    }
    default:
      officedocs::ChunksOf(officedocs::DecodeUtf8(input));
      break;
  }
  return 0;
}
