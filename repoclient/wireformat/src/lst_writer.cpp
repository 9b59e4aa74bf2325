/*
 * Serializes a listing of rows and columns into a little-endian binary reply whose layout depends
 * on a format version. LstWriter collects column descriptions and row values in two separate
 * buffers, and Finish joins them behind a header that holds their counts. Values carry no column
 * number, so a caller must begin a row and then write its values in column order; LstWriter does
 * not check this. TreeWriter drives it from a property tree: the first row's children define the
 * columns, then each row's children become values, with repeated strings replaced by slot numbers.
 */
#include "wireformat/lst_writer.h"

#include <cstring>
#include <map>
#include <stdexcept>

#include "byte_sink.h"
#include "hvutf16.h"
#include "protocol/column_code_table.h"
#include "protocol/prop_kinds.h"
#include "wireformat/wire_values.h"

namespace repoclient::wireformat {


// Version 1 has no code page field in its header, so the argument is ignored there and text is
// UTF-16LE (1200).
LstWriter::LstWriter(uint16_t version, uint16_t codePage)
    : version_(version), codePage_(version == 1 ? 1200 : codePage) {}

// A description is the code, a zero byte, the field name for template field columns, then extra.
// The name's length is in bytes: "AB" gives 4, so the description is 1 + 1 + 4 + 4 = 10 bytes.
// lengthDelta changes the stated length, not the bytes written.
void LstWriter::AddColumn(int8_t code, std::wstring_view fieldName, std::string_view extra, int lengthDelta) {
  std::string description;
  PutU8(description, static_cast<uint8_t>(code));
  PutU8(description, 0);
  if (code == kTemplateFieldColumnCode) {
    std::string name = hv::ToUtf16Le(fieldName);
    PutU32(description, static_cast<uint32_t>(name.size()));
    description += name;
  }
  description.append(extra);
  PutU16(columns_, static_cast<uint16_t>(static_cast<int>(description.size()) + lengthDelta));
  columns_ += description;
  ++columnCount_;
}

// The values go into the body a field group at a time: each group's
// fixed bytes are laid out in a small buffer and appended in one go, then
// the run of payload bytes after it.  (A listing reply of many rows is
// mostly these small groups; appending byte by byte costs more than the
// rest of the writing.)
namespace {

// A few fixed little-endian fields, then appended to a body as one run.
class Fields {
 public:
  Fields& U8(uint8_t v) {
    bytes_[n_++] = static_cast<char>(v);
    return *this;
  }
  Fields& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_[n_++] = static_cast<char>(v >> (8 * i));
    return *this;
  }
  Fields& U64(uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes_[n_++] = static_cast<char>(v >> (8 * i));
    return *this;
  }
  std::string_view View() const { return {bytes_, n_}; }

 private:
  // The adders do not check for space, so a run must fit in 24 bytes; the longest here is a typed
  // head with a 64-bit value, 6 + 8 = 14.
  char bytes_[24];
  size_t n_ = 0;
};

// The head of a fixed-width value: flag 0, the value type, the length.
Fields TypedHead(int8_t valueType, uint32_t length) {
  Fields f;
  f.U8(0).U8(static_cast<uint8_t>(valueType)).U32(length);
  return f;
}

}  // namespace

void LstWriter::BeginRow(uint32_t marker) {
  body_.append(Fields().U32(marker).View());
  ++rows_;
}

// A null is this one byte, with no type or length after it. Flag 0 marks a value that is present,
// so it is turned into 1.
void LstWriter::Null(uint8_t flag) { body_.push_back(static_cast<char>(flag == 0 ? 1 : flag)); }

void LstWriter::Typed(int8_t valueType, int32_t length, std::string_view payload) {
  body_.append(TypedHead(valueType, static_cast<uint32_t>(length)).View());
  body_.append(payload);
}

// Int32(5) gives 00 01, 04 00 00 00, 05 00 00 00: flag and type, length, value.
void LstWriter::Int32(int32_t v) { body_.append(TypedHead(1, 4).U32(static_cast<uint32_t>(v)).View()); }

void LstWriter::Int64(int64_t v) { body_.append(TypedHead(2, 8).U64(static_cast<uint64_t>(v)).View()); }

void LstWriter::Double(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  body_.append(TypedHead(3, 8).U64(bits).View());
}

void LstWriter::Bool(uint8_t v) { body_.append(TypedHead(4, 1).U8(v).View()); }

void LstWriter::Date(int8_t valueType, uint64_t ticks) { body_.append(TypedHead(valueType, 8).U64(ticks).View()); }

void LstWriter::Guid(const GUID& guid) {
  std::string p;
  PutGuid(p, guid);
  Typed(9, 16, p);
}

void LstWriter::Bytes(std::string_view bytes) { Typed(10, static_cast<int32_t>(bytes.size()), bytes); }

void LstWriter::EmptyString(int32_t payload) {
  body_.append(TypedHead(11, 4).U32(static_cast<uint32_t>(payload)).View());
}

void LstWriter::PutString(std::string_view head, std::string_view bytes) {
  // Checked before the first append, so a refused value leaves the body unchanged.
  if (bytes.size() > 0x7FFFFFFFu) throw std::length_error("a listing value longer than 2 GiB");
  Fields length;
  length.U32(static_cast<uint32_t>(bytes.size()));
  body_.append(head);
  body_.append(length.View());
  body_.append(bytes);
}

// From version 3 a mode byte follows the type: 0 is plain text, 2 is a slot number and the text to
// store in it, 1 is a slot number alone. With type 5 and slot 3, the first use starts 00 05 02 03
// and then has length and text; a repeat is just 00 05 01 03.
void LstWriter::String(std::wstring_view text, uint8_t slotMode, uint8_t slot, int8_t valueType) {
  Fields head;
  head.U8(0).U8(static_cast<uint8_t>(valueType));
  if (version_ >= 3) {
    head.U8(slotMode);
    if (slotMode == 1 || slotMode == 2) head.U8(slot);
    if (slotMode == 1) {
      body_.append(head.View());
      return;
    }
  }
  PutString(head.View(), EncodeText(text, codePage_));
}

void LstWriter::RawString(std::string_view bytes, int8_t valueType) {
  Fields head;
  head.U8(0).U8(static_cast<uint8_t>(valueType));
  // Without this mode byte a version 3 reader would take the first length byte for the mode.
  if (version_ >= 3) head.U8(0);
  PutString(head.View(), bytes);
}

std::string LstWriter::Finish() const {
  std::string out;
  // The largest header, version 4, takes 4 + 2 + 2 + 2 + 4 + 4 + 4 = 22 bytes, so 24 covers every
  // version.
  out.reserve(24 + extension_.size() + columns_.size() + body_.size());
  PutU32(out, 0x0201FA02);
  PutU16(out, version_);
  if (version_ >= 2) PutU16(out, codePage_);
  PutU16(out, static_cast<uint16_t>(extension_.size()));
  out += extension_;
  PutU32(out, columnCount_);
  PutU32(out, totalRows_.value_or(rows_));
  if (version_ >= 4) PutU32(out, rowsInReply_);
  out += columns_;
  out += body_;
  return out;
}

namespace {

constexpr ULONG kTemplateFieldId = 100407;

class TreeWriter {
 public:
  TreeWriter(const LstOptions& options) : options_(options), writer_(options.version, options.codePage) {}

  // A VT_UI4 value on the root overrides the counted rows as the total. Columns come from the
  // first row alone, so later rows need the same children in the same order.
  std::string Build(const PropVal& result) {
    if (result.value.vt == VT_UI4) writer_.SetTotalRows(result.value.ulVal);
    if (result.GetChildCount() == 0) throw std::invalid_argument("a listing needs at least one row");
    const PropVal& first = (*result.children)[0];
    for (size_t i = 0; i < first.GetChildCount(); ++i) {
      const PropVal& value = (*first.children)[i];
      if (value.id == kTemplateFieldId) {
        writer_.AddColumn(static_cast<int8_t>(kTemplateFieldColumnCode), hv::BstrView(value.name));
      } else {
        LONG code = PropertyIdToColumnCode(value.id);
        if (code < 0) throw std::invalid_argument("no column code for property " + std::to_string(value.id));
        writer_.AddColumn(static_cast<int8_t>(code));
      }
    }
    for (const PropVal& row : *result.children) {
      writer_.BeginRow();
      for (size_t i = 0; i < row.GetChildCount(); ++i) Value((*row.children)[i]);
    }
    return writer_.Finish();
  }

 private:
  void Text(const std::wstring& text, int8_t valueType) {
    // An empty string cannot be kept: the reader leaves the slot as it was.
    if (options_.useSlots && options_.version >= 3 && !text.empty()) {
      auto it = slots_.find(text);
      if (it != slots_.end()) return writer_.String(text, 1, it->second, valueType);
      // Slot numbers are one byte, so the first 256 distinct strings get one and later ones go out
      // as plain text. Strings and decimals share the slots: "A", "B", "A" become store 0, store
      // 1, reuse 0.
      if (slots_.size() < 256) {
        uint8_t slot = static_cast<uint8_t>(slots_.size());
        slots_.emplace(text, slot);
        return writer_.String(text, 2, slot, valueType);
      }
    }
    writer_.String(text, 0, 0, valueType);
  }

  void Value(const PropVal& r) {
    const VARIANT& v = r.value;
    switch (v.vt) {
      case VT_EMPTY:
      case VT_NULL:
        return writer_.Null();
      case VT_I4:
        return writer_.Int32(v.lVal);
      case VT_I8:
        return writer_.Int64(v.llVal);
      case VT_R8:
        return writer_.Double(v.dblVal);
      case VT_BOOL:
        return writer_.Bool(v.boolVal ? 1 : 0);
      case VT_BSTR:
        return Text(WireText(r, r.type), 5);
      case VT_DECIMAL:
        return Text(NumberText(v), 12);
      case VT_DATE: {
        int8_t type = r.type == kKindUtcDate ? 6 : r.type == kKindTimeOfDay ? 8 : 7;
        // Only type 7 dates outside template fields are converted as local; UTC dates and times of
        // day are not.
        bool local = type == 7 && r.id != kTemplateFieldId;
        return writer_.Date(type, DateToWireTicks(v.date, local));
      }
      case VT_ARRAY | VT_UI1:
        return writer_.Bytes(ArrayBytes(v));
      default:
        // Skipping the value instead would shift the rest of the row against its columns.
        throw std::invalid_argument("no listing value type for VARTYPE " + std::to_string(v.vt));
    }
  }

  LstOptions options_;
  LstWriter writer_;
  std::map<std::wstring, uint8_t> slots_;
};

}  // namespace

// A new TreeWriter for each call starts with empty slots, so no listing refers to text stored by
// another.
std::string BuildEntryListing(const PropVal& result, const LstOptions& options) {
  return TreeWriter(options).Build(result);
}

}  // namespace repoclient::wireformat
