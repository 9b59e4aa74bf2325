// HVImageHandleTable: the process-wide map from image handle to the engine
// image behind it (0: the handle holds no image yet).  Built when the
// library is loaded; at unload the map is emptied without deleting engine
// images (the engine frees its own).
//
// Thread safety: every operation runs under the table's lock; the only
// engine call made inside it is the deletion of a replaced or removed
// image.
#pragma once

#include <map>
#include <mutex>

namespace rasterkit {

class HVImageHandleTable {
 public:
  static HVImageHandleTable& Get();

  // The lowest number from 1 not in the map, entered with image 0.
  int Allocate();
  // 0 and *image = the engine image, or 3003 for an absent handle.
  int Lookup(int handle, int* image);
  // Stores a new engine image for the handle (entering a missing handle);
  // an old image above 0 that differs is deleted.
  void Replace(int handle, int image);
  // Drops the handle, deleting its image; an absent handle is left alone.
  void Remove(int handle);
  int Count();

 private:
  std::mutex mu_;
  std::map<int, int> images_;
};

}  // namespace rasterkit
