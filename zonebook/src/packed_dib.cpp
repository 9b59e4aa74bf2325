/*
 * Works out the size of packed bitmaps and keeps a process-wide table from 32-bit tokens to
 * blocks. The table holds bare pointers to memory its callers own, so UnregisterDib must run
 * before a block is freed.
 */
#include "packed_dib.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace zonebook {

namespace {

struct Entry {
  const void* block;
  size_t size;
};

std::mutex& TableLock() {
  static std::mutex lock;
  return lock;
}
std::map<uint32_t, Entry>& Table() {
  static std::map<uint32_t, Entry> table;
  return table;
}
uint32_t next_token = 0x10;

}  // namespace

size_t PackedDibSize(const BITMAPINFOHEADER& h) {
  if (h.biSize != 40 || h.biWidth < 0 || h.biHeight < 0 || h.biBitCount == 0 || h.biBitCount > 32) return 0;
  uint64_t colours = h.biClrUsed ? h.biClrUsed : (h.biBitCount <= 8 ? (1ull << h.biBitCount) : 0);
  if (colours > 256 && h.biBitCount <= 8) return 0;
  // Rows are padded to 4 bytes: 10 pixels at 24 bits are 240 bits, (240 + 31) / 32 = 8 units, so
  // 32 bytes.
  uint64_t row = ((uint64_t(h.biBitCount) * uint64_t(h.biWidth) + 31) / 32) * 4;
  uint64_t total = row * uint64_t(h.biHeight) + 4 * colours + 40;
  if (total > (1ull << 30)) return 0;
  return static_cast<size_t>(total);
}

uint32_t RegisterDib(const void* block, size_t size) {
  std::lock_guard guard(TableLock());
  auto& table = Table();
  do {
    // After wrap-around the counter skips 0, which the page uses for "no token", and the loop
    // passes over tokens still live.
    if (++next_token == 0) next_token = 0x10;
  } while (table.count(next_token));
  table[next_token] = {block, size};
  return next_token;
}

void UnregisterDib(uint32_t token) {
  std::lock_guard guard(TableLock());
  Table().erase(token);
}

void* CopyRegisteredDib(uint32_t token, const void* own_block, bool* is_own, size_t* size) {
  std::lock_guard guard(TableLock());
  *is_own = false;
  auto it = Table().find(token);
  if (it == Table().end()) return nullptr;
  *size = it->second.size;
  // Null with is_own set means the caller already holds this block, not a failure.
  if (it->second.block == own_block) {
    *is_own = true;
    return nullptr;
  }
  void* copy = std::malloc(it->second.size);
  if (copy) std::memcpy(copy, it->second.block, it->second.size);
  return copy;
}

}  // namespace zonebook
