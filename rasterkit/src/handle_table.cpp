/*
 * Hands out small integer handles and ties each to an engine image number, with one mutex around
 * each operation. Allocate enters a handle with image 0, Replace gives it an image, Lookup reads
 * it, and Remove frees both.
 */
#include "handle_table.h"

#include "raster_engine.h"
#include "rasterkit.h"

namespace rasterkit {

HVImageHandleTable& HVImageHandleTable::Get() {
  static HVImageHandleTable table;
  return table;
}

int HVImageHandleTable::Allocate() {
  std::lock_guard lock(mu_);
  int h = 1;
  for (const auto& entry : images_) {  // ordered: the first gap is the lowest free number
    if (entry.first != h) break;
    ++h;
  }
  images_[h] = 0;
  return h;
}

int HVImageHandleTable::Lookup(int handle, int* image) {
  std::lock_guard lock(mu_);
  auto it = images_.find(handle);
  if (it == images_.end()) return HVIMAGE_E_INVALID_HANDLE;
  *image = it->second;
  return HVIMAGE_OK;
}

void HVImageHandleTable::Replace(int handle, int image) {
  std::lock_guard lock(mu_);
  int& slot = images_[handle];
  // Storing the same number again must not delete it, or the slot would name a freed image.
  if (slot > 0 && slot != image) Engine().deleteBitmap(slot);
  slot = image;
}

void HVImageHandleTable::Remove(int handle) {
  std::lock_guard lock(mu_);
  auto it = images_.find(handle);
  if (it == images_.end()) return;
  if (it->second != 0) Engine().deleteBitmap(it->second);
  images_.erase(it);
}

int HVImageHandleTable::Count() {
  std::lock_guard lock(mu_);
  return int(images_.size());
}

}  // namespace rasterkit
