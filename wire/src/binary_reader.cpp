/*
 * Feeds the bytes of a reply body to a format-specific parser, from memory or from a file read
 * block by block. A reader is picked by content type, loaded from a spool and asked for its
 * result; loading records the source, its size and a zero position, then runs Parse. TakeSlow
 * checks and advances that position for either source and throws when the bytes are not there.
 * Smaller helpers decode doubles, GUIDs, slot references and text.
 */
#include "wire/binary_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "binary_values.h"
#include "hvutf16.h"
#include "oleauto.h"
#include "wire/entry_list_reader.h"
#include "wire/error_codes.h"
#include "wire/lazy_spool_buf.h"
#include "wire/report_reader.h"
#include "winnls.h"

namespace repoclient {

namespace {
// Reads up to n bytes at `offset` of the file; the count read (fewer at
// its end or on a failure).
int64_t ReadAt(int fd, uint8_t* into, int64_t n, int64_t offset) {
  int64_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, into + got, static_cast<size_t>(n - got), offset + got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += r;
  }
  return got;
}
}  // namespace

BinaryReader::BinaryReader() = default;
BinaryReader::~BinaryReader() = default;

// Set this before the first file read, since TakeSlow sizes the block from blockSize_ when it
// allocates it. Sizes below 1 become 1.
void BinaryReader::SetBlockSize(int32_t size) { blockSize_ = std::max<int32_t>(size, 1); }

std::unique_ptr<BinaryReader> MakeReplyReader(std::wstring_view contentType) {
  std::unique_ptr<BinaryReader> reader;
  if (contentType == L"application/vnd.halvorn.lst") {
    reader = std::make_unique<EntryListReader>();
  } else if (contentType == L"application/vnd.halvorn.report") {
    reader = std::make_unique<ReportReader>();
  } else {
    return nullptr;
  }
  reader->SetBlockSize(BinaryReader::kReplyBlockSize);
  return reader;
}

std::shared_ptr<PropVal> LoadReplyBody(std::unique_ptr<BinaryReader> reader, std::shared_ptr<LazySpoolBuf> spool,
                                       std::shared_ptr<EntryListReader>* kept) {
  // Only an entry list can be kept, and only when the caller passes kept; any other reader is
  // destroyed when this call ends, and *kept is left alone.
  auto* listing = kept ? dynamic_cast<EntryListReader*>(reader.get()) : nullptr;
  if (listing == nullptr) {
    reader->Load(*spool);
    return reader->GetResult();
  }
  std::shared_ptr<EntryListReader> owned(static_cast<EntryListReader*>(reader.release()));
  owned->LoadKept(std::move(spool));
  *kept = owned;
  return owned->GetResult();
}

bool BinaryReader::Load(LazySpoolBuf& spool) {
  spool.ReopenForReading();
  if (spool.HasFile()) return LoadFile(spool.FileHandle());
  return LoadMemory(spool.MemoryData(), spool.MemorySize());
}

bool BinaryReader::LoadMemory(const void* data, size_t size) {
  // An empty body counts as loaded without running Parse. Other bytes are borrowed, so they must
  // stay valid while the reader uses them.
  if (data == nullptr || size == 0) return true;
  if (size > 0x7FFFFFFF) return false;
  memory_ = static_cast<const uint8_t*>(data);
  fd_ = -1;
  size_ = static_cast<int64_t>(size);
  position_ = 0;
  return Parse();
}

bool BinaryReader::LoadFile(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size > 0x7FFFFFFF) return false;
  memory_ = nullptr;
  fd_ = fd;
  size_ = st.st_size;
  position_ = 0;
  // A block from an earlier file may still be allocated; a filled length of 0 keeps its bytes from
  // being served for this one.
  blockStart_ = 0;
  blockFilled_ = 0;
  return Parse();
}

// The pointer leads into the source memory or the block; in file mode a later refill overwrites or
// frees what it points to.
const uint8_t* BinaryReader::TakeSlow(int64_t n) {
  if (n < 0 || n > size_ - position_) throw kHrBadResponse;
  const uint8_t* start;
  if (fd_ < 0) {
    start = memory_ + position_;
  } else if (block_ && position_ >= blockStart_ && position_ + n <= blockStart_ + blockFilled_) {
    start = block_.get() + (position_ - blockStart_);
  } else {
    if (n > blockSize_) {
      blockSize_ = static_cast<int32_t>(n);
      block_.reset();
    }
    if (!block_) block_ = std::make_unique<uint8_t[]>(static_cast<size_t>(blockSize_));
    int64_t wanted = std::min<int64_t>(blockSize_, size_ - position_);
    // The refill starts at position_, not at the old block's end: with 100 bytes held from offset
    // 0, taking 20 at position 90 reloads from 90, so they are contiguous.
    int64_t got = ReadAt(fd_, block_.get(), wanted, position_);
    blockStart_ = position_;
    blockFilled_ = got;
    // A file that shrank under the reader cannot give the bytes it claimed.
    if (got < n) throw std::runtime_error("");
    start = block_.get();
  }
  position_ += n;
  return start;
}

std::unique_ptr<uint8_t[]> BinaryReader::ReadWholeFile(int fd, int64_t size) {
  auto bytes = std::make_unique<uint8_t[]>(static_cast<size_t>(std::max<int64_t>(size, 1)));
  if (ReadAt(fd, bytes.get(), size, 0) != size) throw std::runtime_error("");
  return bytes;
}

double BinaryReader::ReadDouble() {
  uint64_t bits = static_cast<uint64_t>(ReadInt64());
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

GUID BinaryReader::ReadGuid() {
  const uint8_t* p = Take(16);
  GUID g{};
  // Data1 to Data3 are little-endian on the wire, so 78 56 34 12 gives 0x12345678; Data4 keeps its
  // byte order.
  g.Data1 = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  g.Data2 = static_cast<uint16_t>(p[4] | p[5] << 8);
  g.Data3 = static_cast<uint16_t>(p[6] | p[7] << 8);
  std::memcpy(g.Data4, p + 8, 8);
  return g;
}

bool BinaryReader::ReadSlotReference(std::wstring& out, int* keep) {
  out.clear();
  *keep = -1;
  // Mode 1 names a slot whose text is reused; mode 2 puts a slot number in keep. False tells the
  // caller that out still has no text.
  uint8_t mode = ReadByte();
  if (mode == 1) {
    auto it = stringSlots_.find(ReadByte());
    if (it == stringSlots_.end()) throw kHrBadResponse;
    out = it->second;
    return true;
  }
  if (mode == 2) *keep = ReadByte();
  return false;
}

void BinaryReader::DecodeText(const uint8_t* bytes, size_t n, uint16_t codePage, std::wstring& out) {
  budget_.Charge(2 * static_cast<uint64_t>(n));
  if (codePage == 1200) {
    out = hv::FromUtf16Le(bytes, n);
    return;
  }
  if (codePage != CP_UTF8 || n > 0x7FFFFFFF) throw std::runtime_error("");
  // Most strings are ASCII: widened directly, up to a NUL.
  if (const size_t run = AsciiRun(bytes, n); run == n || bytes[run] == 0) {
    // Empty input ends here too, with run and n both 0, so MultiByteToWideChar below is not given
    // a length of 0, which it rejects.
    out.resize(run);
    WidenAscii(bytes, run, false, out.data());
    return;
  }
  const char* text = reinterpret_cast<const char*>(bytes);
  int length = static_cast<int>(n);
  // The first call only measures; a text too long for conversion_ goes to a heap buffer that lives
  // until the copy.
  int units = MultiByteToWideChar(CP_UTF8, 0, text, length, nullptr, 0);
  if (units <= 0) throw std::runtime_error("");
  std::unique_ptr<wchar_t[]> large;
  wchar_t* buffer = conversion_;
  if (units >= static_cast<int>(std::size(conversion_))) {
    large = std::make_unique<wchar_t[]>(static_cast<size_t>(units) + 1);
    buffer = large.get();
  }
  if (MultiByteToWideChar(CP_UTF8, 0, text, length, buffer, units) != units) throw std::runtime_error("");
  // The text ends at a NUL character, as a C string would.
  out.assign(buffer, std::find(buffer, buffer + units, L'\0'));
}

SAFEARRAY* CreateVectorSafeArray(ULONG count, VARTYPE vt, IRecordInfo* recordInfo) {
  SAFEARRAYBOUND bound{count, 0};
  return SafeArrayCreateEx(vt, 1, &bound, recordInfo);
}

}  // namespace repoclient
