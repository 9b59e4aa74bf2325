// HGLOBAL / HLOCAL blocks with a registry of live handles.
//
// Fixed blocks use their address as the handle.  Moveable blocks get an
// opaque handle whose bit 3 is set: malloc returns 16-byte aligned
// addresses, so such a value can never equal a fixed handle.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "globalmem.h"

namespace {
struct Block {
  void* ptr = nullptr;    // null for a 0-byte moveable block
  // The size asked for, as GlobalSize reports it. After shrinking in place it is smaller than
  // capacity, which still tells how much was allocated.
  size_t size = 0;
  size_t capacity = 0;
  bool moveable = false;
  unsigned locks = 0;
};

// Keeps two maps in step under mu_: blocks_ finds a block by handle, and byPtr_ finds the handle
// by the address of its memory. Blocks without memory appear only in blocks_.
class Registry {
 public:
  static Registry& Get() {
    static Registry* r = new Registry();  // lives to the end of the process
    return *r;
  }

  HGLOBAL Alloc(UINT flags, size_t bytes) {
    bool moveable = flags & GMEM_MOVEABLE;
    void* p = nullptr;
    // A 0-byte moveable block gets no memory. A 0-byte fixed block still takes one byte, since it
    // needs an address to serve as its handle.
    if (bytes || !moveable) {
      p = (flags & GMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
      if (!p) return nullptr;
    }
    std::lock_guard lock(mu_);
    // The counter gives 0x18, 0x28, 0x38 and so on; the low four bits are always 8.
    HGLOBAL h = moveable ? reinterpret_cast<HGLOBAL>((next_++ << 4) | 0x8) : p;
    blocks_[h] = Block{p, bytes, bytes, moveable, 0};
    if (p) byPtr_[p] = h;
    return h;
  }

  void* Lock(HGLOBAL h) {
    std::lock_guard lock(mu_);
    Block* b = Find(h);
    if (!b || !b->ptr) return nullptr;
    // Only moveable blocks count locks. The count stops at GMEM_LOCKCOUNT so that it still fits
    // the mask used in Flags.
    if (b->moveable && b->locks < GMEM_LOCKCOUNT) ++b->locks;
    return b->ptr;
  }

  BOOL Unlock(HGLOBAL h) {
    std::lock_guard lock(mu_);
    Block* b = Find(h);
    if (!b || !b->moveable || b->locks == 0) return FALSE;
    // TRUE means still locked: after two locks the first unlock returns TRUE and the second FALSE.
    return --b->locks > 0;
  }

  HGLOBAL ReAlloc(HGLOBAL h, size_t bytes, UINT flags) {
    std::lock_guard lock(mu_);
    Block* b = Find(h);
    if (!b) return nullptr;
    if (flags & GMEM_MODIFY) return h;
    // Capacity decides, not size. A 100-byte block shrunk to 40 grows back to 80 without moving,
    // and GMEM_ZEROINIT then clears bytes 40 to 79, which may hold old data.
    if (bytes <= b->capacity && b->ptr) {
      // Stays in place.
      if ((flags & GMEM_ZEROINIT) && bytes > b->size)
        std::memset(static_cast<char*>(b->ptr) + b->size, 0, bytes - b->size);
      // Shrinking an unlocked moveable block to nothing gives up its memory but keeps the handle
      // valid, ready for a later ReAlloc.
      if (bytes == 0 && b->moveable) {
        if (b->locks) return nullptr;
        byPtr_.erase(b->ptr);
        std::free(b->ptr);
        *b = Block{nullptr, 0, 0, true, 0};
        return h;
      }
      b->size = bytes;
      return h;
    }
    // Must move: a fixed block only when allowed, a locked moveable block
    // only when allowed.
    bool mayMove = b->moveable ? (b->locks == 0 || (flags & GMEM_MOVEABLE)) : (flags & GMEM_MOVEABLE) != 0;
    if (!mayMove) return nullptr;
    // A failed realloc leaves the old memory intact, so the maps are changed only after it
    // succeeds. For a block without memory, realloc acts as malloc.
    void* p = std::realloc(b->ptr, bytes ? bytes : 1);
    if (!p) return nullptr;
    if ((flags & GMEM_ZEROINIT) && bytes > b->size) std::memset(static_cast<char*>(p) + b->size, 0, bytes - b->size);
    if (b->ptr) byPtr_.erase(b->ptr);
    // Copied first, because erasing the entry below would leave b dangling.
    Block moved = *b;
    moved.ptr = p;
    moved.size = moved.capacity = bytes;
    HGLOBAL nh = h;
    if (!moved.moveable) {
      // A fixed block's handle is its address, so it is entered again under the new one, and
      // callers must use the returned handle.
      blocks_.erase(h);
      nh = p;
    }
    blocks_[nh] = moved;
    byPtr_[p] = nh;
    return nh;
  }

  HGLOBAL Free(HGLOBAL h) {
    void* p;
    {
      // Both entries go before the memory is freed. Otherwise another thread could be given the
      // same address, and its fresh entry would be erased here. A lock count does not prevent
      // freeing.
      std::lock_guard lock(mu_);
      Block* b = Find(h);
      if (!b) return h;
      p = b->ptr;
      if (p) byPtr_.erase(p);
      blocks_.erase(h);
    }
    std::free(p);
    return nullptr;
  }

  SIZE_T Size(HGLOBAL h) {
    std::lock_guard lock(mu_);
    Block* b = Find(h);
    return b ? b->size : 0;
  }

  UINT Flags(HGLOBAL h) {
    std::lock_guard lock(mu_);
    Block* b = Find(h);
    if (!b) return GMEM_INVALID_HANDLE;
    UINT f = b->locks & GMEM_LOCKCOUNT;
    if (b->moveable && !b->ptr) f |= GMEM_DISCARDED;
    return f;
  }

  HGLOBAL Handle(LPCVOID p) {
    std::lock_guard lock(mu_);
    // Matches only the start address of a block; a pointer into its middle gives null.
    auto it = byPtr_.find(const_cast<void*>(p));
    return it == byPtr_.end() ? nullptr : it->second;
  }

 private:
  // Call with mu_ held. The pointer stays good until that entry is erased, as unordered_map does
  // not move its elements when it grows.
  Block* Find(HGLOBAL h) {
    if (!h) return nullptr;
    auto it = blocks_.find(h);
    return it == blocks_.end() ? nullptr : &it->second;
  }

  std::mutex mu_;
  std::unordered_map<HGLOBAL, Block> blocks_;
  std::unordered_map<void*, HGLOBAL> byPtr_;
  uintptr_t next_ = 1;
};
}  // namespace

extern "C" HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) { return Registry::Get().Alloc(uFlags, dwBytes); }
extern "C" LPVOID GlobalLock(HGLOBAL hMem) { return Registry::Get().Lock(hMem); }
extern "C" BOOL GlobalUnlock(HGLOBAL hMem) { return Registry::Get().Unlock(hMem); }
extern "C" HGLOBAL GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags) {
  return Registry::Get().ReAlloc(hMem, dwBytes, uFlags);
}
extern "C" HGLOBAL GlobalFree(HGLOBAL hMem) { return Registry::Get().Free(hMem); }
extern "C" SIZE_T GlobalSize(HGLOBAL hMem) { return Registry::Get().Size(hMem); }
extern "C" UINT GlobalFlags(HGLOBAL hMem) { return Registry::Get().Flags(hMem); }
extern "C" HGLOBAL GlobalHandle(LPCVOID pMem) { return Registry::Get().Handle(pMem); }

// The Local functions share the Global registry, so a handle from either family works with the
// other.
extern "C" HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) { return GlobalAlloc(uFlags, uBytes); }
extern "C" LPVOID LocalLock(HLOCAL hMem) { return GlobalLock(hMem); }
extern "C" BOOL LocalUnlock(HLOCAL hMem) { return GlobalUnlock(hMem); }
extern "C" HLOCAL LocalReAlloc(HLOCAL hMem, SIZE_T uBytes, UINT uFlags) { return GlobalReAlloc(hMem, uBytes, uFlags); }
extern "C" HLOCAL LocalFree(HLOCAL hMem) { return GlobalFree(hMem); }
extern "C" SIZE_T LocalSize(HLOCAL hMem) { return GlobalSize(hMem); }
