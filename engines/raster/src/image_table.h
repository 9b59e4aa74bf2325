// The engine's table of live images by image number (1, 2, 3, ...).
// Numbers grow and are not reused until the counter wraps, so a stale
// number does not silently reach a newer image.
//
// Thread safety: all members lock the table.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "image.h"

namespace hv::raster {

class ImageTable {
 public:
  static ImageTable& Get();
  int Add(std::unique_ptr<Image> image);
  // The image, or throws EngineError kEngineBadImage.
  std::shared_ptr<Image> Find(int number);
  bool Remove(int number);
  size_t size();

 private:
  std::mutex mu_;
  std::map<int, std::shared_ptr<Image>> images_;
  int next_ = 1;
};

}  // namespace hv::raster
