// The process-wide decoded-size limit.
#include <atomic>

#include "rasterengine/raster_engine.h"

namespace {
constexpr uint64_t kDefaultLimit = uint64_t(1) << 30;
std::atomic<uint64_t> g_limit{kDefaultLimit};
}  // namespace

// Read by Image::CheckSpec on each check, so a new limit counts from the next image shape on, not
// for images already made.
extern "C" __attribute__((visibility("default"))) uint64_t hvraster_decode_limit() { return g_limit.load(); }

extern "C" __attribute__((visibility("default"))) void hvraster_set_decode_limit(uint64_t bytes) {
  // Zero brings back the 1 GiB default.
  g_limit.store(bytes ? bytes : kDefaultLimit);
}
