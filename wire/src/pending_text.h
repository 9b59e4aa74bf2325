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
#include <cstring>
#include <string_view>
#include <utility>

#include "oaidl.h"
#include "wire/prop_val.h"

namespace repoclient {

// Not a valid VARIANT tag (VT_RESERVED is set): the platform's variant
// functions refuse it instead of freeing anything.
inline constexpr VARTYPE kVtPendingText = prop_detail::kPendingTextVt;

// How the bytes of a pending text become the record's value.
enum class PendingForm : WORD {
  kText = 1,   // a text; a bare line feed becomes CR LF
  kAsIs,       // a text as it stands (an element's name record)
  kSwapped,    // a name: "/" and "\" exchanged
  kHref,       // an href (its value and URL slot made from the text)
  kPath,       // a path (the same)
  kDate,       // a date or local date (VT_DATE or VT_ERROR)
  kListPath,   // an ASCII path of a binary listing (SetAsciiPath)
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
// again for the next list or records of its size.  While a thread
// releases a tree (ListRelease), what its lists give back to their block
// is collected and handed back once, at the end; when the tree held every
// owner of the block, the block simply goes.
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
  const char* Keep(std::string_view text) {
    if (text.empty()) return "";
    char* at = Room(texts_, text.size());
    std::memcpy(at, text.data(), text.size());
    return at;
  }
  // Room for one PropList: a slot given back before, else new room.  Only
  // the thread filling the block asks; throws E_OUTOFMEMORY.
  void* TakeListSlot() { return TakeRoom(0, sizeof(PropList)); }
  // `slot` (its list destroyed) back for the next TakeListSlot; any thread.
  void GiveListSlot(void* slot) noexcept { GiveRoom(0, slot); }
  // Room for `bytes` of records (a whole number of PropVals): in the block
  // while it is being filled and the records are few, else on the heap.
  // Asked by the filling thread while it fills, by any thread after.
  void* TakeRecords(size_t bytes) {
    const size_t records = bytes / sizeof(PropVal);
    if (records - 1 >= kMostRecords || !filling_.load(std::memory_order_relaxed)) return HeapRecords(bytes);
    auto* room = static_cast<uint64_t*>(TakeRoom(records, bytes + sizeof(uint64_t)));
    *room = records;
    return room + 1;
  }
  // Records' room back, from any thread (`bytes` as asked).
  void GiveRecords(void* records, size_t bytes) noexcept;
  // The reader is done: records asked for from now on go to the heap.
  void Close() { filling_.store(false, std::memory_order_relaxed); }
  // Tells the blocks of a process apart (the conversions' caches).
  uint64_t Serial() const { return serial_; }

 private:
  friend class ListRelease;
  struct FreeSlot {
    FreeSlot* next;
  };
  struct Chunk {
    Chunk* next;
    char* Bytes() { return reinterpret_cast<char*>(this + 1); }
  };
  // The newest chunk's free bytes run from `cursor` to `end`.
  struct Chunks {
    char* cursor = nullptr;
    char* end = nullptr;
    Chunk* newest = nullptr;
    size_t nextSize = 1024 - sizeof(Chunk) - 16;
    void Free();
  };
  // Rooms by size: 0 a list object, n (1..kMostRecords) the room of n
  // records behind the word that tells block room from heap.
  static constexpr size_t kMostRecords = 16;
  static constexpr size_t kRoomSizes = kMostRecords + 1;
  // Chunks from 1 KB (a small reply) doubling up to about 64 KB; a text
  // longer than a quarter of that gets a chunk of its own.
  static constexpr size_t kMostChunk = 64 * 1024 - sizeof(Chunk) - 16;
  static constexpr size_t kOwnChunk = kMostChunk / 4;
  // Room of size `size` (`bytes` long): one given back, else new.  A room
  // is given back only once its owner is done with it, so the first look
  // at `given_` need not order anything; taking the stack does.
  void* TakeRoom(size_t size, size_t bytes) {
    FreeSlot*& spare = spare_[size];
    if (spare == nullptr && given_[size].load(std::memory_order_relaxed) != nullptr)
      spare = given_[size].exchange(nullptr, std::memory_order_acquire);
    if (spare != nullptr) return std::exchange(spare, spare->next);
    return Room(slots_, bytes);
  }
  void GiveRoom(size_t size, void* room) noexcept;
  // Hands back a chain of rooms of one size (`first` to `last`, linked).
  void GiveRooms(size_t size, FreeSlot* first, FreeSlot* last) noexcept;
  // `size` bytes in `chunks`.  The slots' sizes are all multiples of 8 and
  // a chunk's bytes start 8-aligned, so every slot room is 8-aligned.
  static char* Room(Chunks& chunks, size_t size) {
    if (size <= kOwnChunk && static_cast<size_t>(chunks.end - chunks.cursor) >= size)
      return std::exchange(chunks.cursor, chunks.cursor + size);
    return NewChunk(chunks, size);
  }
  static char* NewChunk(Chunks& chunks, size_t size);
  static void* HeapRecords(size_t bytes);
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
inline void SetPendingText(VARIANT& v, std::string_view text, PendingForm form, TextBlock* block) {
  v.byref = const_cast<char*>(block->Keep(text));
  v.pRecInfo = reinterpret_cast<IRecordInfo*>(block);
  v.wReserved1 = static_cast<WORD>(form);
  v.wReserved2 = static_cast<WORD>(text.size() & 0xFFFF);
  v.wReserved3 = static_cast<WORD>(text.size() >> 16);
  v.vt = kVtPendingText;
}
// Sets `out` (its value and URL slots holding nothing) to the real value
// of a pending text: a VT_BSTR (an href's or path's with its URL slot), a
// date's, or VT_ERROR 0x400 when memory runs out.
void MakePendingValue(const VARIANT& pending, PropVal& out) noexcept;
// `record`, pending and held by `list`, marks the list pending with its
// block; a list that keeps another block already gets the record
// converted now instead.
void NotePendingElsewhere(PropList& list, PropVal& record) noexcept;  // the list's first or another block
inline void NotePending(PropList& list, PropVal& record) noexcept {
  if (list.block_ != PendingBlock(record.value)) return NotePendingElsewhere(list, record);
  list.state_.store(1, std::memory_order_release);
}

}  // namespace repoclient
