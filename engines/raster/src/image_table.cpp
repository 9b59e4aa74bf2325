/*
 * Keeps images under int numbers, with one mutex guarding both map and counter. Find hands out
 * shared ownership, so an image fetched before its Remove lives until its last holder lets go.
 */
#include "image_table.h"

#include <climits>

#include "engine_error.h"

namespace hv::raster {

ImageTable& ImageTable::Get() {
  // Destroyed at unload, which frees the images callers left behind.
  static ImageTable table;
  return table;
}

int ImageTable::Add(std::unique_ptr<Image> image) {
  // After INT_MAX the counter restarts at 1, skipping numbers still in use.
  std::lock_guard lock(mu_);
  while (images_.count(next_)) next_ = next_ == INT_MAX ? 1 : next_ + 1;
  int n = next_;
  next_ = next_ == INT_MAX ? 1 : next_ + 1;
  images_[n] = std::shared_ptr<Image>(std::move(image));
  return n;
}

std::shared_ptr<Image> ImageTable::Find(int number) {
  std::lock_guard lock(mu_);
  auto it = images_.find(number);
  if (it == images_.end()) Fail(kEngineBadImage);
  return it->second;
}

bool ImageTable::Remove(int number) {
  // Declared before the lock, so destroyed after it is released.
  std::shared_ptr<Image> doomed;  // freed outside the lock
  std::lock_guard lock(mu_);
  auto it = images_.find(number);
  if (it == images_.end()) return false;
  doomed = std::move(it->second);
  images_.erase(it);
  return true;
}

size_t ImageTable::size() {
  std::lock_guard lock(mu_);
  return images_.size();
}

}  // namespace hv::raster
