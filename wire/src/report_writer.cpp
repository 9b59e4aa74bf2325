/*
 * Serialises a property tree into a binary report: a header, then a flat run of records, each
 * opened by a marker byte and a record code. TreeWriter walks the tree depth first and hands out
 * numbers and slots; ReportWriter lays out the bytes and appends them to one growing buffer. Names
 * and namespaces are referred to by one-byte numbers, declared in the stream before the record
 * that needs them, so the number tables must change in step with the output. Input that cannot be
 * expressed throws, and no report is returned.
 */
#include "wire/report_writer.h"

#include <map>
#include <stdexcept>

#include "byte_sink.h"
#include "wire/namespaces.h"
#include "wire/prop_kinds.h"
#include "wire/property_dictionary.h"
#include "wire/xml_names.h"
#include "wire/wire_values.h"

namespace repoclient::wireformat {


ReportWriter::ReportWriter(uint16_t version, uint16_t codePage, uint32_t signature)
    : version_(version), codePage_(codePage) {
  PutU32(out_, signature);
  PutU16(out_, version);
  PutU16(out_, codePage);
}

void ReportWriter::Record(int8_t code, uint8_t marker) {
  PutU8(out_, marker);
  PutU8(out_, static_cast<uint8_t>(code));
}

// Slot bytes exist only in version 3. Mode 1 refers to a slot and ends there, so slot 5 is just
// the bytes 1, 5; mode 2 fills the slot and goes on with the length and the text. The length
// counts encoded bytes, not characters.
std::string ReportWriter::String(std::wstring_view text, uint8_t slotMode, uint8_t slot) const {
  std::string s;
  if (version_ == 3) {
    PutU8(s, slotMode);
    if (slotMode == 1 || slotMode == 2) PutU8(s, slot);
    if (slotMode == 1) return s;
  }
  std::string bytes = EncodeText(text, codePage_);
  // The length field has 16 bits: a longer text cannot be written (cutting
  // the length would make the reader take the rest as records).
  if (bytes.size() > 0xFFFF) throw std::length_error("a report text longer than 65535 bytes");
  PutU16(s, static_cast<uint16_t>(bytes.size()));
  return s + bytes;
}

void ReportWriter::Namespace(uint8_t number, std::wstring_view uri) {
  Record(2);
  PutU8(out_, number);
  out_ += String(uri);
}

void ReportWriter::Name(uint8_t namespaceNumber, uint8_t nameNumber, std::wstring_view localName) {
  Record(3);
  PutU8(out_, namespaceNumber);
  PutU8(out_, nameNumber);
  out_ += String(localName);
}

void ReportWriter::StartElement(uint8_t nameNumber) {
  Record(4);
  PutU8(out_, nameNumber);
}

void ReportWriter::EndElement() { Record(6); }

// The payload is appended as it is, so it must already have the layout of its value type,
// including any length prefix.
void ReportWriter::Property(uint8_t nameNumber, int8_t valueType, std::string_view payload) {
  Record(5);
  PutU8(out_, nameNumber);
  PutU8(out_, static_cast<uint8_t>(valueType));
  out_.append(payload);
}

std::string ReportWriter::Fixed32(int32_t v) {
  std::string s;
  PutU16(s, 4);
  PutU32(s, static_cast<uint32_t>(v));
  return s;
}

std::string ReportWriter::Fixed64(int64_t v) {
  std::string s;
  PutU16(s, 8);
  PutU64(s, static_cast<uint64_t>(v));
  return s;
}

std::string ReportWriter::FixedDouble(double v) {
  std::string s;
  PutU16(s, 8);
  PutDouble(s, v);
  return s;
}

std::string ReportWriter::FixedByte(uint8_t v) {
  std::string s;
  PutU16(s, 1);
  PutU8(s, v);
  return s;
}

std::string ReportWriter::FixedGuid(const GUID& guid) {
  std::string s;
  PutU16(s, 16);
  PutGuid(s, guid);
  return s;
}

// The length takes 32 bits here, against 16 in the other payloads, so binary data is not held to
// the 65535-byte limit of texts.
std::string ReportWriter::ByteArray(std::string_view bytes) {
  if (bytes.size() > 0xFFFFFFFFu) throw std::length_error("a report byte array longer than 4 GiB");
  std::string s;
  PutU32(s, static_cast<uint32_t>(bytes.size()));
  s.append(bytes);
  return s;
}

namespace {

constexpr ULONG kTemplateFieldId = 100407;

class TreeWriter {
 public:
  explicit TreeWriter(const ReportOptions& options)
      : options_(options), writer_(options.version, options.codePage) {}

  std::string Build(const PropVal& root) {
    Element(root);
    return writer_.Bytes();
  }

 private:
  // Call this in the order in which the results reach the output: the first use of a text fills a
  // slot and later uses only refer to it. Once all 256 slots are taken, new texts are written in
  // full, while those already held keep their short form.
  std::string Text(const std::wstring& text) {
    // An empty string cannot be kept: the reader leaves the slot as it was.
    if (options_.useSlots && options_.version == 3 && !text.empty()) {
      auto it = slots_.find(text);
      if (it != slots_.end()) return writer_.String(text, 1, it->second);
      if (slots_.size() < 256) {
        uint8_t slot = static_cast<uint8_t>(slots_.size());
        slots_.emplace(text, slot);
        return writer_.String(text, 2, slot);
      }
    }
    return writer_.String(text);
  }

  uint8_t NamespaceNumber(const wchar_t* uri) {
    auto it = namespaces_.find(uri);
    if (it != namespaces_.end()) return it->second;
    // NameNumber passes one of three fixed URIs, so the one-byte number cannot overflow.
    uint8_t number = static_cast<uint8_t>(namespaces_.size());
    namespaces_.emplace(uri, number);
    writer_.Record(2);
    writer_.Raw(std::string(1, static_cast<char>(number)) + Text(uri));
    return number;
  }

  // The name number of a record, declared on first use.  Past 256 names
  // the numbers are declared again from 0, as the format allows.
  uint8_t NameNumber(const PropVal& r) {
    const wchar_t* uri;
    std::wstring local;
    if (r.id == kTemplateFieldId) {
      uri = kFieldsNamespace;
      local = EscapeXmlName(hv::BstrView(r.name));
    } else {
      const PropDef* def = FindPropertyById(r.id);
      if (def == nullptr) throw std::invalid_argument("no name for property " + std::to_string(r.id));
      uri = def->prefix == kDavPrefix ? kDavNamespace : kProductNamespace;
      local = def->localName;
    }
    std::wstring key = std::wstring(uri) + L"|" + local;
    auto it = names_.find(key);
    if (it != names_.end()) return it->second;
    // Clearing at 256 keeps the number within 0 to 255. Records already written keep their
    // meaning, because callers use a number at once, before another name can be declared.
    if (names_.size() == 256) names_.clear();
    uint8_t number = static_cast<uint8_t>(names_.size());
    // This may write a namespace record of its own, so it must run before the name record is
    // begun; otherwise those bytes would land inside it.
    uint8_t ns = NamespaceNumber(uri);
    names_.emplace(key, number);
    writer_.Record(3);
    writer_.Raw(std::string{static_cast<char>(ns), static_cast<char>(number)} + Text(local));
    return number;
  }

  // Properties go out before child elements, and the record's own value is not written. The end
  // record carries no name: nesting alone pairs it with its start.
  void Element(const PropVal& r) {
    uint8_t number = NameNumber(r);
    writer_.StartElement(number);
    if (r.properties)
      for (const PropVal& p : *r.properties) Property(p);
    if (r.children)
      for (const PropVal& c : *r.children) Element(c);
    writer_.EndElement();
  }

  void Property(const PropVal& p) {
    // Any name declaration is written here, before the value's text is built, so that slots are
    // filled in stream order.
    uint8_t number = NameNumber(p);
    const VARIANT& v = p.value;
    switch (v.vt) {
      case VT_I2:
        return writer_.Property(number, 1, ReportWriter::Fixed32(v.iVal));
      case VT_I4:
      case VT_UI4:
        return writer_.Property(number, 1, ReportWriter::Fixed32(v.lVal));
      case VT_I8:
      case VT_UI8:
        return writer_.Property(number, 2, ReportWriter::Fixed64(v.llVal));
      case VT_R8:
        return writer_.Property(number, 3, ReportWriter::FixedDouble(v.dblVal));
      case VT_BOOL:
        // VARIANT_TRUE is -1, so the value is reduced to 1 or 0.
        return writer_.Property(number, 4, ReportWriter::FixedByte(v.boolVal ? 1 : 0));
      case VT_BSTR:
        return writer_.Property(number, 5, Text(WireText(p, p.type)));
      case VT_DATE: {
        const PropDef* def = FindPropertyById(p.id);
        // A template field may have no definition; its date is then not treated as local time.
        bool local = def && def->kind == kKindDate;
        return writer_.Property(number, 7,
                               ReportWriter::Fixed64(static_cast<int64_t>(DateToWireTicks(v.date, local))));
      }
      case VT_ARRAY | VT_UI1:
        return writer_.Property(number, 10, ReportWriter::ByteArray(ArrayBytes(v)));
      case VT_ERROR:
        return writer_.Property(number, 11, ReportWriter::Fixed32(v.scode));
      case VT_DECIMAL:
        return writer_.Property(number, 12, Text(NumberText(v)));
      case VT_EMPTY:
        // There is no payload, not even a zero length.
        return writer_.Property(number, 13, {});
      default:
        throw std::invalid_argument("no report value type for VARTYPE " + std::to_string(v.vt));
    }
  }


  ReportOptions options_;
  ReportWriter writer_;
  std::map<std::wstring, uint8_t> namespaces_;
  std::map<std::wstring, uint8_t> names_;
  std::map<std::wstring, uint8_t> slots_;
};

}  // namespace

// Each call gets a new TreeWriter, since a report can only refer to numbers and slots declared
// within itself.
std::string BuildReport(const PropVal& root, const ReportOptions& options) { return TreeWriter(options).Build(root); }

}  // namespace repoclient::wireformat
