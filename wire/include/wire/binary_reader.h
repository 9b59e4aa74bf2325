// BinaryReader: the base of the two binary reply readers (the entry-listing
// format "lst" and the report format), a forward-only reader over a reply
// body that the reply spool holds in memory or in its temporary file.
//
// Every read goes through Take(n), which checks n against the bytes that
// remain in the body and throws kHrBadResponse (0x8004030D) for a field
// that would run past the end.  Memory bodies are read in place; file
// bodies through one block buffer (64 KB, or what SetBlockSize chose) that
// grows only when a single field is larger than the block.
//
// A tree that would outgrow the tree limit of reply_limits.h is a bad body
// (kHrBadResponse), as is one nested deeper than kMaxReplyDepth.
//
// Strings of both formats may be kept in numbered slots (format version 3
// and later): the slot map and the decoding of UTF-8 and UTF-16LE bytes are
// here, the framing of a string is each format's ReadString.
//
// Also here: CreateVectorSafeArray, the one-dimensional SAFEARRAY the
// readers and the field-data code make.
//
// Thread safety: none; one reader reads one body on one thread and is then
// destroyed.  The result tree may be handed to another thread afterwards.
// A listing reader that keeps its rows as bytes (EntryListReader::LoadKept)
// lives on with them; its cells are read by one thread at a time (the
// listing's lock).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "oaidl.h"
#include "wire/date_text.h"
#include "wire/prop_val.h"
#include "wire/reply_limits.h"
#include "wintypes.h"

namespace repoclient {

class LazySpoolBuf;

class BinaryReader {
 public:
  static constexpr int32_t kDefaultBlockSize = 65536;
  // What the reply dispatcher sets for both readers.
  static constexpr int32_t kReplyBlockSize = 524288;

  BinaryReader();
  BinaryReader(const BinaryReader&) = delete;
  BinaryReader& operator=(const BinaryReader&) = delete;
  virtual ~BinaryReader();

  // Block size for file bodies; set between construction and Load.
  void SetBlockSize(int32_t size);
  int32_t BlockSize() const { return blockSize_; }

  // Parses the spool's content.  Ends the spool's writing first
  // (ReopenForReading), so no byte still waiting in its block is missed.
  // A file body goes to LoadFile; an empty memory body is not parsed and
  // the result keeps its constructed state (true).  Malformed bodies
  // throw (see the readers); the result then must not be used.
  bool Load(LazySpoolBuf& spool);
  // Parses `size` bytes at `data`, read in place (the bytes must outlive
  // the parse).  Empty: true without parsing.
  bool LoadMemory(const void* data, size_t size);
  // Parses the whole file behind `fd` (not owned, read with pread).  False
  // without parsing when its size cannot be read or exceeds 2147483647.
  bool LoadFile(int fd);

  // The result record; the caller may keep it after the reader is gone.
  // Null for a report reader that parsed nothing.
  std::shared_ptr<PropVal> GetResult() const { return result_; }

 protected:
  // The local dates of the reply being read.
  LocalDateCache localDates_;
  virtual bool Parse() = 0;
  virtual void ReadString(std::wstring& out) = 0;

  // Makes the next n bytes readable, advances past them and returns their
  // start (valid until the next Take).  Throws kHrBadResponse for n < 0 or
  // past the end; std::runtime_error when the file cannot be read.
  const uint8_t* Take(int64_t n) {
    // A memory body is read in place: the check and the step, inline.
    if (fd_ < 0 && n >= 0 && n <= size_ - position_) {
      const uint8_t* start = memory_ + position_;
      position_ += n;
      return start;
    }
    return TakeSlow(n);
  }
  uint8_t ReadByte() { return *Take(1); }
  // Little-endian fields, read in place (every value of a reply takes
  // one or two).
  uint16_t ReadUInt16() { return ReadLittleEndian<uint16_t>(); }
  int32_t ReadInt32() { return ReadLittleEndian<int32_t>(); }
  int64_t ReadInt64() { return ReadLittleEndian<int64_t>(); }
  double ReadDouble();
  GUID ReadGuid();
  // Bytes not yet read.
  int64_t Remaining() const { return size_ - position_; }
  int64_t Position() const { return position_; }
  // Moves the reading to byte `position` of a memory body (0..size).
  void Seek(int64_t position) { position_ = std::clamp<int64_t>(position, 0, size_); }
  // The next bytes of a memory body, not taken (Remaining() of them).
  const uint8_t* Peek() const { return memory_ + position_; }
  // The whole file behind `fd` in memory, read with pread (`size` bytes);
  // std::runtime_error when fewer arrive.
  static std::unique_ptr<uint8_t[]> ReadWholeFile(int fd, int64_t size);

  // The slot part of a string (formats of version 3 and later): reads the
  // slot mode and slot.  A reference (mode 1) sets `out` from its slot and
  // answers true (kHrBadResponse for a slot that holds nothing); mode 2
  // sets *keep to the slot the string is to be kept in; any other mode is
  // a plain string.  `out` is cleared first.
  bool ReadSlotReference(std::wstring& out, int* keep);
  void KeepInSlot(int slot, const std::wstring& text) { stringSlots_[static_cast<uint8_t>(slot)] = text; }
  // Decodes n string bytes: 65001 as UTF-8 up to its first NUL (invalid
  // sequences become U+FFFD), 1200 as UTF-16LE (n / 2 units, NULs kept,
  // lone surrogates kept); any other code page throws std::runtime_error.
  void DecodeText(const uint8_t* bytes, size_t n, uint16_t codePage, std::wstring& out);

  std::shared_ptr<PropVal> result_;
  // The memory of the tree being built, against the tree limit
  // (reply_limits.h): each reader charges its records, DecodeText the texts.
  TreeBudget budget_;

 private:
  template <class T>
  T ReadLittleEndian() {
    const uint8_t* p = Take(sizeof(T));
    if constexpr (std::endian::native == std::endian::little) {
      T v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
    std::make_unsigned_t<T> v = 0;
    for (size_t i = sizeof(T); i-- > 0;) v = static_cast<std::make_unsigned_t<T>>(v << 8 | p[i]);
    return static_cast<T>(v);
  }
  // Take for a file body, and the failures of both kinds.
  const uint8_t* TakeSlow(int64_t n);

  const uint8_t* memory_ = nullptr;
  int fd_ = -1;
  int64_t position_ = 0;
  int64_t size_ = 0;
  int32_t blockSize_ = kDefaultBlockSize;
  std::unique_ptr<uint8_t[]> block_;
  int64_t blockStart_ = 0;
  int64_t blockFilled_ = 0;
  std::map<uint8_t, std::wstring> stringSlots_;
  wchar_t conversion_[512];
};

// The reader the reply dispatcher hands a body of `contentType` (lower
// case) to: an EntryListReader for "application/vnd.halvorn.lst", a
// ReportReader for "application/vnd.halvorn.report", both with the block
// size kReplyBlockSize; null for any other type (a raw body).
std::unique_ptr<BinaryReader> MakeReplyReader(std::wstring_view contentType);

// Reads the reply body in `spool` with the reader MakeReplyReader made and
// answers the result record.  With `kept`, a listing body is kept as its
// bytes (EntryListReader::LoadKept) and its reader put there.  Failures as
// Load.
std::shared_ptr<PropVal> LoadReplyBody(std::unique_ptr<BinaryReader> reader, std::shared_ptr<LazySpoolBuf> spool,
                                       std::shared_ptr<EntryListReader>* kept);

// SafeArrayCreateEx of one dimension, lower bound 0, `count` elements of
// type `vt` (`recordInfo` for VT_RECORD arrays, else null).  Null on
// failure; the caller decides what that means.
SAFEARRAY* CreateVectorSafeArray(ULONG count, VARTYPE vt, IRecordInfo* recordInfo = nullptr);

}  // namespace repoclient
