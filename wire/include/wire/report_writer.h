// Writes report replies (versions 1-3): the local engine's report replies,
// and the replies tests, fuzz seeds and the scripted server feed the
// client's reader.
//
// Two levels:
//   - ReportWriter writes records one by one (namespace and name
//     declarations, element starts and ends, properties with any value
//     type and payload), so tests can build malformed bodies too;
//   - BuildReport writes a whole reply from a PropVal tree: elements with
//     their `properties` as report properties and their `children` as
//     nested elements, names declared on first use.
//
// Errors: a value the format cannot carry (a text over 65535 bytes, a
// VARTYPE without a report type, a name the dictionary lacks) throws
// std::invalid_argument or std::length_error; nothing is cut silently.
//
// Thread safety: none; one writer per reply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wire/prop_val.h"
#include "wintypes.h"

namespace repoclient::wireformat {

class ReportWriter {
 public:
  explicit ReportWriter(uint16_t version = 3, uint16_t codePage = 65001, uint32_t signature = 0x02A9515B);

  void Namespace(uint8_t number, std::wstring_view uri);
  void Name(uint8_t namespaceNumber, uint8_t nameNumber, std::wstring_view localName);
  void StartElement(uint8_t nameNumber);
  void EndElement();
  // A property record with a payload written as it stands (after the
  // value-type byte).
  void Property(uint8_t nameNumber, int8_t valueType, std::string_view payload);
  // Payload helpers: a 16-bit length and the fixed-width value.
  static std::string Fixed32(int32_t v);
  static std::string Fixed64(int64_t v);
  static std::string FixedDouble(double v);
  static std::string FixedByte(uint8_t v);
  static std::string FixedGuid(const GUID& guid);
  static std::string ByteArray(std::string_view bytes);  // 32-bit length
  // A string in the writer's version and code page; version 3 slot modes
  // as in the listing format.
  std::string String(std::wstring_view text, uint8_t slotMode = 0, uint8_t slot = 0) const;

  // Raw bytes (a wrong marker, a truncation).
  void Raw(std::string_view bytes) { out_.append(bytes); }
  // A record marker and code with no fields.
  void Record(int8_t code, uint8_t marker = 0xCE);

  const std::string& Bytes() const { return out_; }
  uint16_t Version() const { return version_; }

 private:
  uint16_t version_;
  uint16_t codePage_;
  std::string out_;
};

struct ReportOptions {
  uint16_t version = 3;
  uint16_t codePage = 65001;
  // Version 3: a name or text seen before is sent as a slot reference.
  bool useSlots = false;
};

// The reply that ReportReader reads back as `root`.  Names come from the
// dictionary; HV:templatefield records go into the fields namespace under
// their escaped `name`.  Property values by VARIANT type: VT_I2, VT_I4,
// VT_UI4 type 1, VT_I8 and VT_UI8 type 2, VT_R8 3, VT_BOOL 4, VT_BSTR 5,
// VT_DATE 7 (shifted back from local time for kind 7), VT_ARRAY|VT_UI1 10,
// VT_ERROR 11, VT_DECIMAL 12, VT_EMPTY 13.
std::string BuildReport(const repoclient::PropVal& root, const ReportOptions& options = {});

}  // namespace repoclient::wireformat
