#include "wireformat/lst_writer.h"

#include <map>
#include <stdexcept>

#include "byte_sink.h"
#include "hvutf16.h"
#include "protocol/column_code_table.h"
#include "protocol/prop_kinds.h"
#include "wireformat/wire_values.h"

namespace repoclient::wireformat {


LstWriter::LstWriter(uint16_t version, uint16_t codePage)
    : version_(version), codePage_(version == 1 ? 1200 : codePage) {}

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

void LstWriter::BeginRow(uint32_t marker) {
  PutU32(body_, marker);
  ++rows_;
}

void LstWriter::Null(uint8_t flag) { PutU8(body_, flag == 0 ? 1 : flag); }

void LstWriter::Typed(int8_t valueType, int32_t length, std::string_view payload) {
  PutU8(body_, 0);
  PutU8(body_, static_cast<uint8_t>(valueType));
  PutU32(body_, static_cast<uint32_t>(length));
  body_.append(payload);
}

void LstWriter::Int32(int32_t v) {
  std::string p;
  PutU32(p, static_cast<uint32_t>(v));
  Typed(1, 4, p);
}

void LstWriter::Int64(int64_t v) {
  std::string p;
  PutU64(p, static_cast<uint64_t>(v));
  Typed(2, 8, p);
}

void LstWriter::Double(double v) {
  std::string p;
  PutDouble(p, v);
  Typed(3, 8, p);
}

void LstWriter::Bool(uint8_t v) { Typed(4, 1, std::string(1, static_cast<char>(v))); }

void LstWriter::Date(int8_t valueType, uint64_t ticks) {
  std::string p;
  PutU64(p, ticks);
  Typed(valueType, 8, p);
}

void LstWriter::Guid(const GUID& guid) {
  std::string p;
  PutGuid(p, guid);
  Typed(9, 16, p);
}

void LstWriter::Bytes(std::string_view bytes) { Typed(10, static_cast<int32_t>(bytes.size()), bytes); }

void LstWriter::EmptyString(int32_t payload) {
  std::string p;
  PutU32(p, static_cast<uint32_t>(payload));
  Typed(11, 4, p);
}

void LstWriter::PutStringBytes(std::string_view bytes) {
  if (bytes.size() > 0x7FFFFFFFu) throw std::length_error("a listing value longer than 2 GiB");
  PutU32(body_, static_cast<uint32_t>(bytes.size()));
  body_ += bytes;
}

void LstWriter::String(std::wstring_view text, uint8_t slotMode, uint8_t slot, int8_t valueType) {
  PutU8(body_, 0);
  PutU8(body_, static_cast<uint8_t>(valueType));
  if (version_ >= 3) {
    PutU8(body_, slotMode);
    if (slotMode == 1 || slotMode == 2) PutU8(body_, slot);
    if (slotMode == 1) return;
  }
  PutStringBytes(EncodeText(text, codePage_));
}

void LstWriter::RawString(std::string_view bytes, int8_t valueType) {
  PutU8(body_, 0);
  PutU8(body_, static_cast<uint8_t>(valueType));
  if (version_ >= 3) PutU8(body_, 0);
  PutStringBytes(bytes);
}

std::string LstWriter::Finish() const {
  std::string out;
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
