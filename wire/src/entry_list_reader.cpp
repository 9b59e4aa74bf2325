#include "wire/entry_list_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "binary_values.h"
#include "oleauto.h"
#include "wire/column_code_table.h"
#include "wire/error_codes.h"
#include "wire/lazy_spool_buf.h"
#include "wire/prop_kinds.h"
#include "wire/property_dictionary.h"
#include "wire/trace.h"
#include "pending_text.h"

// Value types of the format and what they become:
//   1  length 4, int32            VT_I4     kind 3
//   2  length 8, int64            VT_I8     kind 20
//   3  length 8, double           VT_R8     kind 5
//   4  length 1, byte 0 or 1      VT_BOOL   kind 11
//   5  string                     by the property's kind: href 129,
//                                 path 130, name 131, else text 8
//   6  length 8, FILETIME (UTC)   VT_DATE of the UTC instant, kind 132
//   7  length 8, FILETIME (UTC)   VT_DATE in local time (template field
//                                 columns: the UTC instant), kind 7
//   8  length 8, FILETIME (UTC)   VT_DATE of the time of day, kind 133
//   9  length 16, GUID            VT_BSTR UUID text, kind 8
//   10 byte length (32), bytes    VT_ARRAY | VT_UI1, kind 8209
//   11 length 4, int32 dropped    VT_BSTR "", kind 8
//   12 string of a decimal number VT_DECIMAL, kind 14
//   other: byte length (32) and bytes skipped; VT_NULL, kind 0
// A string: slot mode (8) and slot (u8) in version 3+ (1 = reference to a
// kept string, 2 = keep this one), byte length (32, 0-524288; absent for
// a reference) and the bytes in the body's code page.

namespace repoclient {
namespace {

constexpr ULONG kEntryListingId = 100608;
constexpr ULONG kRowId = 100507;
constexpr int32_t kMaxStringBytes = 524288;
constexpr uint32_t kMaxFieldNameBytes = 2048;
constexpr uint32_t kMaxColumns = 65535;
// The smallest column description (length, code, spare byte) and the
// smallest value (a null flag): what bounds lists the header announces.
constexpr int64_t kMinColumnBytes = 4;

}  // namespace

EntryListReader::EntryListReader() {
  if (IsTraceOn()) {
    TraceA("BinaryReader::BinaryReader");
    TraceA("EntryListReader::EntryListReader");
  }
  result_ = std::make_shared<PropVal>(kEntryListingId, kKindElement);
  result_->value.vt = VT_I4;
  result_->value.lVal = 0;
}

EntryListReader::~EntryListReader() {
  if (texts_) {
    texts_->Close();
    texts_->Release();
  }
  if (IsTraceOn()) {
    TraceA("EntryListReader::~EntryListReader");
    TraceA("BinaryReader::~BinaryReader");
  }
}

bool EntryListReader::Parse() {
  if (static_cast<uint32_t>(ReadInt32()) != kSignature) throw kHrBadResponse;
  version_ = ReadUInt16();
  if (version_ < 1 || version_ > 4) throw kHrBadResponse;
  if (version_ >= 2) {
    codePage_ = ReadUInt16();
    if (codePage_ != 65001 && codePage_ != 1200) throw kHrBadResponse;
  }
  if (uint16_t extension = ReadUInt16(); extension != 0) Take(extension);
  uint32_t columnCount = static_cast<uint32_t>(ReadInt32());
  if (columnCount == 0 || columnCount > kMaxColumns) throw kHrBadResponse;
  uint32_t totalRows = static_cast<uint32_t>(ReadInt32());
  result_->value.vt = VT_UI4;
  result_->value.ulVal = totalRows;
  uint32_t expectedRows = totalRows;
  if (version_ == 4) {
    if (uint32_t inReply = static_cast<uint32_t>(ReadInt32()); inReply != 0) expectedRows = inReply;
  }
  ReadColumns(columnCount);
  if (Remaining() < 1) return true;

  // Room for the announced rows, but never more than the bytes left could
  // hold: every row takes its marker and a null flag per column.
  const int64_t minRowBytes = 4 + static_cast<int64_t>(columnCount);
  const size_t roomFor = static_cast<size_t>(std::min<int64_t>(expectedRows, Remaining() / minRowBytes + 1));
  if (keepRows_) {
    KeepRows(roomFor);
    return true;
  }
  // The rows' lists and their records are placed in the reply's block, and
  // ASCII texts kept there as their bytes until a caller reaches the row
  // (no allocation of a row's own for values no one reads).
  if (!texts_) texts_ = TextBlock::Create();
  result_->children = PropListRef::Make(roomFor);
  PropVal::List& rows = *result_->children.raw();
  while (Remaining() >= 1) {
    budget_.Charge(sizeof(PropVal) * (1 + static_cast<uint64_t>(columns_.size())));
    PropVal& row = rows.emplace_back(kRowId, kKindNone);
    row.children = PropListRef::MakeIn(texts_, static_cast<size_t>(std::min<int64_t>(columnCount, Remaining())));
    PropVal::List* values = row.children.raw();
    if (static_cast<uint32_t>(ReadInt32()) != kRowMarker) throw kHrBadResponse;
    for (size_t i = 0; i < columns_.size(); ++i) {
      PropVal& value = values->emplace_back(0, kKindNone);
      ReadValue(columns_[i], columnKinds_[i], value);
      if (IsPendingText(value.value)) NotePending(*values, value);
    }
  }
  texts_->Close();
  return true;
}

bool EntryListReader::LoadKept(std::shared_ptr<LazySpoolBuf> spool) {
  spool->ReopenForReading();
  if (!spool->HasFile()) {
    const char* data = spool->MemoryData();
    const size_t size = spool->MemorySize();
    return LoadKept(std::move(spool), data, size);
  }
  struct stat st {};
  if (::fstat(spool->FileHandle(), &st) != 0 || st.st_size > 0x7FFFFFFF) return false;
  std::shared_ptr<uint8_t[]> bytes = ReadWholeFile(spool->FileHandle(), st.st_size);
  const uint8_t* data = bytes.get();
  return LoadKept(std::move(bytes), data, static_cast<size_t>(st.st_size));
}

bool EntryListReader::LoadKept(std::shared_ptr<const void> owner, const void* data, size_t size) {
  keepRows_ = true;
  body_ = std::move(owner);
  cells_.clear();
  references_.clear();
  return LoadMemory(data, size);
}

void EntryListReader::KeepRows(size_t expectedRows) {
  const size_t width = columns_.size();
  // At most one value per body byte: the list stays bounded by the body.
  cells_.reserve(expectedRows * width);
  keptAt_.fill(-1);
  while (Remaining() >= 1) {
    budget_.Charge(sizeof(uint32_t) * width);
    if (static_cast<uint32_t>(ReadInt32()) != kRowMarker) throw kHrBadResponse;
    // A value of a plain frame (most of them) is passed over without the
    // field-by-field checks.
    for (size_t i = 0; i < width; ++i) {
      cells_.push_back(static_cast<uint32_t>(Position()));
      if (!SkipPlainValue()) CheckValue();
    }
  }
  cellBudget_ = budget_;
}

namespace {
int32_t LoadInt32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}
}  // namespace

bool EntryListReader::SkipPlainValue() {
  const int64_t left = Remaining();
  if (left < 6) return false;
  const uint8_t* p = Peek();
  if (p[0] != 0) return Take(1), true;  // null
  int64_t frame = -1;
  switch (static_cast<int8_t>(p[1])) {
    case 1:
    case 11:
      if (LoadInt32(p + 2) == 4) frame = 10;
      break;
    case 2:
    case 3:
      if (LoadInt32(p + 2) == 8) frame = 14;
      break;
    case 4:
      if (LoadInt32(p + 2) == 1 && left >= 7 && p[6] <= 1) frame = 7;
      break;
    case 6:
    case 7:
    case 8:
      // A time beyond the calendar is CheckValue's to refuse.
      if (LoadInt32(p + 2) == 8 && left >= 14 && p[13] < 0x80) frame = 14;
      break;
    case 9:
      if (LoadInt32(p + 2) == 16) frame = 22;
      break;
    case 5:
    case 12:
      if (version_ < 3) {
        const int32_t length = LoadInt32(p + 2);
        if (length >= 0 && length <= kMaxStringBytes) frame = 6 + int64_t{length};
      } else if (p[2] != 1 && p[2] != 2 && left >= 7) {  // no slot
        const int32_t length = LoadInt32(p + 3);
        if (length >= 0 && length <= kMaxStringBytes) frame = 7 + int64_t{length};
      }
      break;
    default: {  // type 10's bytes, and those of a type the client does not know
      const int32_t length = LoadInt32(p + 2);
      if (length >= 0) frame = 6 + int64_t{length};
    }
  }
  if (frame < 0 || frame > left) return false;
  Take(frame);
  return true;
}

// The failures of ReadValue, without making the value (one SkipPlainValue
// did not pass over).
void EntryListReader::CheckValue() {
  const int64_t at = Position();
  if (ReadByte() != 0) return;
  switch (static_cast<int8_t>(ReadByte())) {
    case 1:
    case 11:
      RequireLength(4);
      Take(4);
      break;
    case 2:
    case 3:
      RequireLength(8);
      Take(8);
      break;
    case 4:
      RequireLength(1);
      if (ReadByte() > 1) throw kHrBadResponse;
      break;
    case 5:
    case 12:
      CheckString(at);
      break;
    case 6:
    case 7:
    case 8:
      RequireLength(8);
      if (static_cast<uint64_t>(ReadInt64()) >= 0x8000000000000000ull) throw kHrBadResponse;
      break;
    case 9:
      RequireLength(16);
      Take(16);
      break;
    default:  // type 10's bytes, and those of a type the client does not know
      Take(ReadInt32());
  }
}

void EntryListReader::CheckString(int64_t at) {
  int keep = -1;
  if (version_ >= 3) {
    const uint8_t mode = ReadByte();
    if (mode == 1) {
      const int64_t kept = keptAt_[ReadByte()];
      if (kept < 0) throw kHrBadResponse;
      references_.emplace_back(static_cast<uint32_t>(at), static_cast<uint32_t>(kept));
      return;
    }
    if (mode == 2) keep = ReadByte();
  }
  const int64_t lengthAt = Position();
  const int32_t length = ReadInt32();
  if (length == 0) return;  // an empty string leaves its slot as it was
  if (length > kMaxStringBytes) throw kHrBadResponse;
  Take(length);
  if (keep >= 0) keptAt_[static_cast<size_t>(keep)] = lengthAt;
}

void EntryListReader::ReadCell(size_t row, size_t column, PropVal& cell) {
  cellStart_ = cells_[row * columns_.size() + column];
  budget_ = cellBudget_;
  Seek(cellStart_);
  ReadValue(columns_[column], columnKinds_[column], cell);
}

bool EntryListReader::ReadStringSlot(std::wstring& out, int* keep) {
  if (!keepRows_) return ReadSlotReference(out, keep);
  out.clear();
  *keep = -1;
  const uint8_t mode = ReadByte();
  if (mode == 1) {
    auto it = std::lower_bound(references_.begin(), references_.end(), cellStart_,
                               [](const std::pair<uint32_t, uint32_t>& r, uint32_t at) { return r.first < at; });
    if (it == references_.end() || it->first != cellStart_) throw kHrBadResponse;
    Seek(it->second);
  } else if (mode == 2) {
    ReadByte();
  }
  return false;
}

void EntryListReader::ReadColumns(uint32_t count) {
  columns_.clear();
  columnKinds_.clear();
  columns_.reserve(static_cast<size_t>(std::min<int64_t>(count, Remaining() / kMinColumnBytes + 1)));
  columnKinds_.reserve(columns_.capacity());
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t length = ReadUInt16();
    int64_t start = Position();
    ListColumnDesc column;
    column.columnCode = static_cast<int8_t>(ReadByte());
    ReadByte();  // not used by the client
    column.propertyId = static_cast<int32_t>(ColumnCodeToPropertyId(column.columnCode));
    if (column.columnCode == kTemplateFieldColumnCode) {
      uint32_t nameBytes = static_cast<uint32_t>(ReadInt32());
      if (nameBytes > kMaxFieldNameBytes) throw kHrBadResponse;
      const uint8_t* name = Take(nameBytes);
      DecodeText(name, nameBytes, 1200, column.name);  // always UTF-16LE
    }
    Take(length - (Position() - start));  // negative when the description is too short
    const PropDef* def = FindPropertyById(static_cast<ULONG>(column.propertyId));
    columnKinds_.push_back(def ? def->kind : kKindText);
    columns_.push_back(std::move(column));
  }
}

void EntryListReader::ReadString(std::wstring& out) {
  int keep = -1;
  if (version_ >= 3) {
    if (ReadStringSlot(out, &keep)) return;
  } else {
    out.clear();
  }
  int32_t length = ReadInt32();
  if (length == 0) return;
  if (length > kMaxStringBytes) throw kHrBadResponse;
  const uint8_t* bytes = Take(length);
  DecodeText(bytes, static_cast<size_t>(length), codePage_, out);
  if (keep >= 0) KeepInSlot(keep, out);
}

USHORT EntryListReader::ReadTextValue(PropVal& r, USHORT kind) {
  int keep = -1;
  if (version_ >= 3) {
    if (ReadStringSlot(text_, &keep)) return SetTextByKind(r, text_, kind);
  } else {
    text_.clear();
  }
  int32_t length = ReadInt32();
  if (length == 0) return SetTextByKind(r, text_, kind);
  if (length > kMaxStringBytes) throw kHrBadResponse;
  const uint8_t* bytes = Take(length);
  // An ASCII text that is not kept goes from the body into its BSTR
  // without a wide copy in between (a path's wide text is still made, for
  // its URL); any other takes DecodeText.
  if (codePage_ == 65001 && keep < 0 && kind != kKindHref) {
    // The text ends at a NUL, as DecodeText ends it.
    const size_t run = AsciiRun(bytes, static_cast<size_t>(length));
    if (run == static_cast<size_t>(length) || bytes[run] == 0) {
      budget_.Charge(2 * static_cast<uint64_t>(length));
      if (!keepRows_) {
        const PendingForm form = kind == kKindPath   ? PendingForm::kListPath
                                 : kind == kKindName ? PendingForm::kSwapped
                                                     : PendingForm::kAsIs;
        SetPendingText(r.value, {reinterpret_cast<const char*>(bytes), run}, form, texts_);
        return kind == kKindPath || kind == kKindName ? kind : kKindText;
      }
      if (kind == kKindPath) return SetAsciiPath(r, bytes, run, text_);
      SetWidenedBstr(r.value, bytes, run, kind == kKindName);
      return kind == kKindName ? kKindName : kKindText;
    }
  }
  DecodeText(bytes, static_cast<size_t>(length), codePage_, text_);
  if (keep >= 0) KeepInSlot(keep, text_);
  return SetTextByKind(r, text_, kind);
}

inline void EntryListReader::RequireLength(int32_t expected) {
  if (ReadInt32() != expected) throw kHrBadResponse;
}

void EntryListReader::ReadValue(const ListColumnDesc& column, USHORT kind, PropVal& r) {
  r.id = static_cast<ULONG>(column.propertyId);
  r.value.vt = VT_NULL;
  const bool templateField = column.columnCode == kTemplateFieldColumnCode;
  if (templateField) {
    r.name = SysAllocStringLen(column.name.data(), static_cast<UINT>(column.name.size()));
    if (r.name == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  }
  if (ReadByte() != 0) return;  // null: VT_NULL, kind 0
  VARIANT& v = r.value;
  const int8_t wireType = static_cast<int8_t>(ReadByte());
  switch (wireType) {
    case 1:
      RequireLength(4);
      v.vt = VT_I4;
      v.lVal = ReadInt32();
      r.type = kKindI4;
      break;
    case 2:
      RequireLength(8);
      v.vt = VT_I8;
      v.llVal = ReadInt64();
      r.type = kKindI8;
      break;
    case 3:
      RequireLength(8);
      v.vt = VT_R8;
      v.dblVal = ReadDouble();
      r.type = kKindR8;
      break;
    case 4: {
      RequireLength(1);
      uint8_t flag = ReadByte();
      if (flag > 1) throw kHrBadResponse;
      v.vt = VT_BOOL;
      v.boolVal = flag ? VARIANT_TRUE : VARIANT_FALSE;
      r.type = kKindBool;
      break;
    }
    case 5:
      r.type = ReadTextValue(r, kind);
      break;
    case 6:
    case 7:
    case 8: {
      RequireLength(8);
      uint64_t fileTime = static_cast<uint64_t>(ReadInt64());
      if (fileTime == 0) {
        SetErrorValue(v, kValueMalformed);
        break;
      }
      if (fileTime >= 0x8000000000000000ull) throw kHrBadResponse;  // no calendar time at all
      DATE date = 0;
      if (!WireFileTimeToDate(fileTime, wireType == 7 && !templateField, &date, &localDates_)) {
        SetErrorValue(v, kValueMalformed);
        break;
      }
      v.vt = VT_DATE;
      v.date = wireType == 8 ? TimeOfDay(date) : date;
      r.type = wireType == 6 ? kKindUtcDate : wireType == 7 ? kKindDate : kKindTimeOfDay;
      break;
    }
    case 9:
      RequireLength(16);
      SetGuidValue(v, ReadGuid());
      if (v.vt == VT_BSTR) r.type = kKindText;
      break;
    case 10: {
      int32_t count = ReadInt32();
      const uint8_t* bytes = Take(count);
      SetByteArrayValue(v, bytes, static_cast<size_t>(count));
      if (v.vt != VT_ERROR) r.type = kKindBytes;
      break;
    }
    case 11:
      RequireLength(4);
      ReadInt32();  // meaning not defined for the client
      SetBstrValue(v, L"");
      r.type = kKindText;
      break;
    case 12: {
      ReadString(text_);
      SetConvertedTextValue(v, text_, VT_DECIMAL);
      if (v.vt == VT_DECIMAL) r.type = kKindDecimal;
      break;
    }
    default:
      Take(ReadInt32());
      return;  // an unknown type stays null
  }
  if (r.type == kKindNone) r.type = v.vt;
}

}  // namespace repoclient
