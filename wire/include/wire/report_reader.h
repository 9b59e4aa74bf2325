// ReportReader: parses one report reply (versions 1-3; content type
// "application/vnd.halvorn.report"), a compact binary encoding of the
// element-and-attribute tree an XML reply carries, into a PropVal tree.
//
// The format, all integers little-endian:
//   header   signature 0x02A9515B (32), version 1-3 (u16), code page (u16;
//            strings need 65001 or 1200)
//   records  while bytes remain: marker 0xCE (8), record code (s8), fields
//     2 namespace  number (u8), URI (string)
//     3 name       namespace number (u8), name number (u8), local name
//     4 element    name number (u8): starts an element
//     5 property   name number (u8), value type (s8), payload
//     6 end        closes the current element
//   A string: slot mode (8) and slot (u8) in version 3 (as in the listing
//   format), byte length (u16; absent for a reference), the bytes.
//
// Names map through the property-id dictionary: the namespace URI gives
// the canonical prefix (D, HV, F); a D or HV name the dictionary does not
// know, a name number never declared, and a field name that does not
// convert, is HV:unknown (220000).  A name
// of the fields namespace is a field value: HV:templatefield (100407) with
// the field name (XML-name escapes undone) in the record's `name`.
// HV:unknown and field values take any value type and keep the type the
// wire gives; every other property takes only the value types that agree
// with its dictionary kind (see report_reader.cpp).
//
// The first element is the result; later elements are children of the
// element open at their start, properties attach to the current element.
//
// Failures: a malformed or truncated body throws kHrBadResponse
// (0x8004030D), and so does one nested deeper than kMaxReplyDepth or whose
// tree outgrows the tree limit (reply_limits.h); a string in another code page, a failed file read
// std::runtime_error.
//
// Thread safety: none; one reader per reply.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "wire/binary_reader.h"
#include "wire/property_dictionary.h"

namespace repoclient {

class ReportReader : public BinaryReader {
 public:
  static constexpr uint32_t kSignature = 0x02A9515B;
  static constexpr uint8_t kRecordMarker = 0xCE;

  ReportReader();
  ~ReportReader() override;

 protected:
  bool Parse() override;
  void ReadString(std::wstring& out) override;

 private:
  struct Name {
    const PropDef* def;
    std::wstring fieldName;  // names of the fields namespace
    bool freeTyped;          // HV:unknown and field values accept every type
  };
  const Name& Lookup(uint8_t number) const;
  void DeclareName();
  void StartElement();
  void AddProperty();
  void DecodeValue(PropVal& record, const Name& name, int8_t valueType);
  void RequireLength(uint16_t expected);

  std::map<uint8_t, std::wstring> namespaces_;
  std::map<uint8_t, Name> names_;
  std::vector<PropVal*> elementStack_;
  Name unknown_{};
  uint16_t codePage_ = 1200;
  uint16_t version_ = 0;
};

}  // namespace repoclient
