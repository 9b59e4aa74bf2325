// HVImage_QueryModule: what the library can read and write, and how many
// handles are in use.
#include <algorithm>
#include <cstring>

#include "export_guard.h"
#include "handle_table.h"

using namespace rasterkit;

namespace {
// One id per byte in each of these lists, so sizeof gives the number of entries and a new id needs
// no separate count.
constexpr unsigned char kReadable[] = {1,  2,  3,  4,  6,  7,  8,  9,  10, 11, 12, 14, 15, 16, 17, 18,
                                       19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 32, 33, 34};
constexpr unsigned char kWritable[] = {1,  2,  3,  4,  5,  8,  11, 14, 15, 16, 18, 20, 21,
                                       22, 23, 24, 25, 26, 27, 28, 29, 30, 32, 33, 34};
constexpr unsigned char kOperations[] = {1, 2, 3, 4, 5, 6, 7};
}  // namespace

// On entry length holds the buffer's capacity, on success the full size of the answer, even if
// less was copied. Kind 3 with room for 4 bytes yields 1, 2, 3, 4 and a length of 7.
HVIMAGE_API HVImageResult HVImage_QueryModule(int kind, unsigned char* buffer, unsigned* length) {
  return ExportGuard([&] {
    if (!buffer || !length) return HVIMAGE_E_INVALID_ARGUMENT;
    // Kept aside because length is overwritten with the answer's size.
    unsigned capacity = *length;
    auto answer = [&](const unsigned char* bytes, unsigned n) {
      // Clearing the whole buffer first leaves zeros behind an answer shorter than the capacity.
      std::memset(buffer, 0, capacity);
      std::memcpy(buffer, bytes, std::min(n, capacity));
      *length = n;
      return HVIMAGE_OK;
    };
    switch (kind) {
      case 1: return answer(kReadable, sizeof kReadable);
      case 2: return answer(kWritable, sizeof kWritable);
      case 3: return answer(kOperations, sizeof kOperations);
      case 5: {
        std::memset(buffer, 0, capacity);
        // The count needs four whole bytes; a smaller buffer gets zeros and not part of a number.
        // The reported length is 8, though the count fills just the first four bytes.
        if (capacity >= 4) {
          int32_t n = HVImageHandleTable::Get().Count();
          std::memcpy(buffer, &n, 4);
        }
        *length = 8;
        return HVIMAGE_OK;
      }
      case 6: {
        std::memset(buffer, 0, capacity);
        if (capacity > 0) buffer[0] = 1;
        *length = 1;
        return HVIMAGE_OK;
      }
      default: return HVIMAGE_E_INVALID_ARGUMENT;
    }
  });
}
