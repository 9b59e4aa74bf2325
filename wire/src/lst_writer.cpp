/*
 * Builds a binary listing reply from a tree of property values: a header with counts and column
 * descriptions, then the rows. The tree walk takes the columns from the first row and hands each
 * row's values to the writer, which stores them behind a provisional header. Finishing makes the
 * header again, since the counts may have changed by then. Repeated texts can be sent once and
 * afterwards named by a one-byte slot.
 */
#include "wire/lst_writer.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

#include "byte_sink.h"
#include "hvutf16.h"
#include "wire/column_code_table.h"
#include "wire/prop_kinds.h"
#include "wire/wire_values.h"

namespace repoclient::wireformat {


// Version 1 is held to code page 1200 (UTF-16LE) because its header has no field to announce
// another.
LstWriter::LstWriter(uint16_t version, uint16_t codePage)
    : version_(version), codePage_(version == 1 ? 1200 : codePage) {}

// The 16-bit length in front counts the code, the zero byte and what follows, so a plain column
// without extra bytes declares 2. lengthDelta shifts only the declared length, not the bytes
// written.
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

// The rows go straight into the reply's own buffer: the header (whose size
// is known once the columns are) is laid out in front of the first row and
// filled in again by Finish, and each value's bytes are stored in place
// (a listing reply of many rows is mostly small fixed fields; appending
// them one by one cost more than the rest of the writing).
void LstWriter::Grow(size_t n) {
  if (!headPlaced_) {
    body_ = Head();
    headSize_ = used_ = body_.size();
    headPlaced_ = true;
    body_.resize(headSize_ + std::max<size_t>({n, reserve_, 256}));
    return;
  }
  // Doubling limits copying over many small values; used_ + n wins when a single value needs more
  // than that.
  body_.resize(std::max(used_ + n, 2 * body_.size()));
  body_.resize(body_.capacity());
}

void LstWriter::TooLong() { throw std::length_error("a listing value longer than 2 GiB"); }

void LstWriter::Typed(int8_t valueType, int32_t length, std::string_view payload) {
  // The declared length as given, the payload as it stands.
  char* at = Room(6 + payload.size());
  at[0] = 0;
  at[1] = static_cast<char>(valueType);
  Store32(at + 2, static_cast<uint32_t>(length));
  if (!payload.empty()) std::memcpy(at + 6, payload.data(), payload.size());
}

void LstWriter::Double(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  Store64(Fixed(3, 8), bits);
}

void LstWriter::Guid(const GUID& guid) {
  std::string p;
  PutGuid(p, guid);
  Typed(9, 16, p);
}

void LstWriter::Bytes(std::string_view bytes) { Typed(10, static_cast<int32_t>(bytes.size()), bytes); }

// From version 3 on, mode 2 sends a text with its slot and mode 1 the slot alone: for type 5 and
// slot 3 the heads are 0, 5, 2, 3 and 0, 5, 1, 3. Older versions ignore the mode and carry the
// full text.
void LstWriter::String(std::wstring_view text, uint8_t slotMode, uint8_t slot, int8_t valueType) {
  char head[4] = {0, static_cast<char>(valueType)};
  size_t n = 2;
  if (version_ >= 3) {
    head[n++] = static_cast<char>(slotMode);
    if (slotMode == 1 || slotMode == 2) head[n++] = static_cast<char>(slot);
    if (slotMode == 1) return Raw(std::string_view(head, n));
  }
  PutString(std::string_view(head, n), EncodeText(text, codePage_));
}

std::string LstWriter::Head() const {
  std::string out;
  out.reserve(24 + extension_.size() + columns_.size());
  PutU32(out, 0x0201FA02);
  PutU16(out, version_);
  if (version_ >= 2) PutU16(out, codePage_);
  PutU16(out, static_cast<uint16_t>(extension_.size()));
  out += extension_;
  PutU32(out, columnCount_);
  PutU32(out, totalRows_.value_or(rows_));
  if (version_ >= 4) PutU32(out, rowsInReply_);
  out += columns_;
  return out;
}

std::string LstWriter::Finish() const& {
  std::string out = Head();
  if (headPlaced_) out.append(body_, headSize_, used_ - headSize_);
  return out;
}

std::string LstWriter::Finish() && {
  std::string head = Head();
  if (!headPlaced_) return head;
  std::string out;
  // The sizes differ if, say, a column was added after the first value; the rows are then copied
  // behind the new header.
  if (head.size() == headSize_) {
    // The header's fields changed in place only (the counts): the buffer
    // is the reply.
    std::memcpy(body_.data(), head.data(), head.size());
    body_.resize(used_);
    out = std::move(body_);
  } else {
    out = std::move(head);
    out.append(body_, headSize_, used_ - headSize_);
  }
  // A moved-from string has unspecified content, so the buffer state is reset explicitly.
  body_.clear();
  used_ = headSize_ = 0;
  headPlaced_ = false;
  return out;
}

namespace {

constexpr ULONG kTemplateFieldId = 100407;

// Good for one listing: writer_ keeps its columns and slots_ its numbers, so a second Build would
// add to the first.
class TreeWriter {
 public:
  TreeWriter(const LstOptions& options) : options_(options), writer_(options.version, options.codePage) {}

  std::string Build(const PropVal& result) {
    if (result.value.vt == VT_UI4) writer_.SetTotalRows(result.value.ulVal);
    if (result.GetChildCount() == 0) throw std::invalid_argument("a listing needs at least one row");
    // Later rows are not compared with this one, so their values must come in the same order.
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
      // Slots run from 0 to 255 to fit a byte. The texts a, b, a go out as mode 2 slot 0, mode 2
      // slot 1, mode 1 slot 0; once all 256 are taken, new texts are sent whole while known ones
      // still use their slot.
      auto it = slots_.find(text);
      if (it != slots_.end()) return writer_.String(text, 1, it->second, valueType);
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
        // VARIANT_TRUE is -1, so a true value is brought to 1 here.
        return writer_.Bool(v.boolVal ? 1 : 0);
      case VT_BSTR:
        return Text(WireText(r, r.type), 5);
      case VT_DECIMAL:
        return Text(NumberText(v), 12);
      case VT_DATE: {
        int8_t type = r.type == kKindUtcDate ? 6 : r.type == kKindTimeOfDay ? 8 : 7;
        // Only type 7 dates outside template fields are converted as local time; types 6 and 8
        // pass false.
        bool local = type == 7 && r.id != kTemplateFieldId;
        return writer_.Date(type, DateToWireTicks(v.date, local));
      }
      case VT_ARRAY | VT_UI1:
        return writer_.Bytes(ArrayBytes(v));
      default:
        throw std::invalid_argument("no listing value type for VARTYPE " + std::to_string(v.vt));
    }
  }

  LstOptions options_;
  LstWriter writer_;
  std::map<std::wstring, uint8_t> slots_;
};

}  // namespace

std::string BuildEntryListing(const PropVal& result, const LstOptions& options) {
  return TreeWriter(options).Build(result);
}

}  // namespace repoclient::wireformat
