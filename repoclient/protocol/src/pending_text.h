// Texts (and dates) of an XML reply kept as the reply's UTF-8 until a
// caller reaches them.  The reader copies each such value's bytes into a
// TextBlock the reply owns and leaves the record's VARIANT in a private form no caller
// ever sees (kVtPendingText: the bytes, their length and how they become
// the value).  The list holding such a record is marked pending and keeps
// a reference to the block; the first dereference of its PropListRef
// converts the list's pending records into their real values (BSTRs,
// DATEs) and
// lets go of the block's texts, which go with the last pending list (the
// block itself stays while lists placed in it live).
//
// Code that walks a reply before callers see it (the reader, the
// multistatus conversion, tree release) uses PropListRef::raw() so as not
// to convert, and must expect pending values where it reads texts.
//
// Thread safety: a TextBlock is filled by the reader's thread alone; its
// count is atomic.  A list's conversion is PropList::Settle's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "oaidl.h"
#include "protocol/prop_val.h"

namespace repoclient {

// Not a valid VARIANT tag (VT_RESERVED is set): the platform's variant
// functions refuse it instead of freeing anything.
inline constexpr VARTYPE kVtPendingText = 0x8FFF;

// How the bytes of a pending text become the record's value.
enum class PendingForm : WORD {
  kText = 1,   // a text; a bare line feed becomes CR LF
  kAsIs,       // a text as it stands (an element's name record)
  kSwapped,    // a name: "/" and "\" exchanged
  kHref,       // an href (its value and URL slot made from the text)
  kPath,       // a path (the same)
  kDate,       // a date or local date (VT_DATE or VT_ERROR)
};

// Counted, chunked storage of a reply's text bytes, of its list objects
// (PropListRef::MakeIn) and of those lists' records (PropAllocator); what
// it hands out stays where it is until the block goes.  Two kinds of
// owners: those of its texts (AddRef, Release: the reader and the lists
// holding pending texts) and the lists placed in it and their allocators
// (AddSlotRef, ReleaseSlot).  The texts go when their last owner does, so
// a tree whose values have all been made holds no bytes it no longer
// reads; the rest goes with the last owner of either kind.  Room given
// back (a list destroyed, records moved to a larger room) is handed out
// again for the next list or records of its size.
class TextBlock {
 public:
  static TextBlock* Create();  // one reference (of the texts)
  void AddRef() {
    textRefs_.fetch_add(1, std::memory_order_relaxed);
    AddSlotRef();
  }
  void Release();
  void AddSlotRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void ReleaseSlot();
  // A copy of `text` inside the block.  Throws E_OUTOFMEMORY.
  const char* Keep(std::string_view text);
  // Room for one PropList: a slot given back before, else new room.  Only
  // the thread filling the block asks; throws E_OUTOFMEMORY.
  void* TakeListSlot() { return TakeRoom(0, sizeof(PropList)); }
  // `slot` (its list destroyed) back for the next TakeListSlot; any thread.
  void GiveListSlot(void* slot) noexcept { GiveRoom(0, slot); }
  // Room for `bytes` of records (a whole number of PropVals): in the block
  // while it is being filled and the records are few, else on the heap.
  // Asked by the filling thread while it fills, by any thread after.
  void* TakeRecords(size_t bytes);
  // Records' room back, from any thread (`bytes` as asked).
  void GiveRecords(void* records, size_t bytes) noexcept;
  // The reader is done: records asked for from now on go to the heap.
  void Close() { filling_.store(false, std::memory_order_relaxed); }
  // Tells the blocks of a process apart (the conversions' caches).
  uint64_t Serial() const { return serial_; }

 private:
  struct FreeSlot {
    FreeSlot* next;
  };
  struct Chunk {
    Chunk* next;
    size_t size;
    size_t used;
    char* Bytes() { return reinterpret_cast<char*>(this + 1); }
  };
  struct Chunks {
    Chunk* newest = nullptr;
    size_t nextSize = 1024 - sizeof(Chunk) - 16;
    void Free();
  };
  // Rooms by size: 0 a list object, n (1..kMostRecords) the room of n
  // records behind the word that tells block room from heap.
  static constexpr size_t kMostRecords = 16;
  static constexpr size_t kRoomSizes = kMostRecords + 1;
  // Room of size `size` (`bytes` long): one given back, else new.
  void* TakeRoom(size_t size, size_t bytes);
  void GiveRoom(size_t size, void* room) noexcept;
  // `size` bytes at a multiple of `align` (at most 8) in `chunks`.
  static char* Room(Chunks& chunks, size_t size, size_t align);
  TextBlock();
  ~TextBlock();
  const uint64_t serial_;
  std::atomic<uint32_t> refs_{1};      // every owner
  std::atomic<uint32_t> textRefs_{1};  // the texts' owners
  std::atomic<bool> filling_{true};
  Chunks texts_;
  Chunks slots_;
  // Rooms given back, by size: any thread pushes onto `given_`; the
  // filling thread takes a whole stack at once into `spare_` (no thread
  // pops single rooms off a shared stack, so no room is ever seen twice).
  std::atomic<FreeSlot*> given_[kRoomSizes] = {};
  FreeSlot* spare_[kRoomSizes] = {};
};

inline bool IsPendingText(const VARIANT& v) { return v.vt == kVtPendingText; }
inline std::string_view PendingBytes(const VARIANT& v) {
  return {static_cast<const char*>(v.byref), static_cast<size_t>(v.wReserved2) | size_t{v.wReserved3} << 16};
}
inline PendingForm PendingFormOf(const VARIANT& v) { return static_cast<PendingForm>(v.wReserved1); }
inline TextBlock* PendingBlock(const VARIANT& v) { return reinterpret_cast<TextBlock*>(v.pRecInfo); }

// The longest text kept pending (its length lives in 32 bits).
inline constexpr size_t kMostPendingBytes = 0xFFFFFFFFu;

// `v` (holding nothing) made a pending text of `text`, which is copied into
// `block`.  The caller then marks the record's list (NotePending).
void SetPendingText(VARIANT& v, std::string_view text, PendingForm form, TextBlock* block);
// Sets `out` (its value and URL slots holding nothing) to the real value
// of a pending text: a VT_BSTR (an href's or path's with its URL slot), a
// date's, or VT_ERROR 0x400 when memory runs out.
void MakePendingValue(const VARIANT& pending, PropVal& out) noexcept;
// `record`, pending and held by `list`, marks the list pending with its
// block; a list that keeps another block already gets the record
// converted now instead.
void NotePending(PropList& list, PropVal& record) noexcept;

}  // namespace repoclient
