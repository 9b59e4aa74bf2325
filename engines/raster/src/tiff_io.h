// libtiff over the engine's memory and sinks: a TIFF opened on file
// content held in memory (read only) or on a ByteSink (written, and read
// back when a page is appended).  Errors and warnings stay silent; an
// error marks the handle failed.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <memory>

#include "byte_sink.h"

namespace hv::raster {

class TiffHandle {
 public:
  // Reading content in memory.  Throws EngineError kEngineCorrupt when it
  // is no TIFF libtiff can open.
  TiffHandle(const uint8_t* data, size_t size);
  // Writing to a sink: mode "w" (new file) or "a" (append a directory).
  TiffHandle(ByteSink& sink, const char* mode);
  ~TiffHandle();
  TiffHandle(const TiffHandle&) = delete;
  TiffHandle& operator=(const TiffHandle&) = delete;

  TIFF* get() const { return tif_; }
  // True once libtiff reported an error on this handle.
  bool failed() const { return state_->failed; }
  // The code of a sink failure, 0 when none.
  int sinkFailure() const { return state_->sinkFailure; }
  // Closes (flushing what is written); answers false when that failed.
  bool Close();

  struct State {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    ByteSink* sink = nullptr;
    uint64_t pos = 0;
    bool failed = false;
    int sinkFailure = 0;
  };

 private:
  void Open(const char* mode);
  std::unique_ptr<State> state_;
  TIFF* tif_ = nullptr;
};

}  // namespace hv::raster
