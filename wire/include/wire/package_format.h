// The briefcase package format, described once for its reader
// (package_reader.h) and its writer (package_writer.h): the part header,
// the tags, the field sizes and limits, what each version holds, the
// records the sections carry and the package checksum.  The layout itself
// is written up in the room's README.md.
//
// Thread safety: constants, value types and the checksum (one per reader
// or writer); nothing is shared.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "oleauto.h"
#include "wire/error_codes.h"

namespace repoclient {

// Failures of a package and of the exchange that carries it.
inline constexpr HRESULT kHrBriefcaseVersion = Hr(0xC00418FBu);   // "Unable to read this version of briefcase."
inline constexpr HRESULT kHrBriefcaseInvalid = Hr(0xC00418FCu);   // "Invalid briefcase file."
inline constexpr HRESULT kHrBriefcaseEnd = Hr(0xC00418FDu);       // "Unexpected end of file in briefcase."
inline constexpr HRESULT kHrBriefcaseUnknown = Hr(0xC0041770u);   // "Unknown error."
inline constexpr HRESULT kHrOperationCancelled = Hr(0xC004177Au);  // "Operation cancelled."
inline constexpr HRESULT kHrTooMuchBriefcaseData = Hr(0x80040490u);
inline constexpr HRESULT kHrWrongBriefcaseRequest = Hr(0x80040492u);

namespace package {

// Part header: signature (letter case ignored), u16 version; from version
// 3 on also the fixed filler (letter case counts) and the u32 offset of
// the next part's header (0: the last part).
inline constexpr std::string_view kSignature = "HVWIN";
inline constexpr std::string_view kFiller = "UNENCRYPTEDUNENCRYPTEDUNENCRYPTEDUNENCRYPTEDUNEN";
static_assert(kFiller.size() == 48);
inline constexpr uint32_t kShortHeaderSize = 7;
inline constexpr uint32_t kLongHeaderSize = 59;
inline constexpr uint16_t kFirstPartMaxVersion = 4;
inline constexpr uint16_t kPartMaxVersion = 8;

inline constexpr std::string_view kObjectsTag = "OBJECTS";
inline constexpr std::string_view kRelationsTag = "RELATIONS";
inline constexpr std::string_view kDocumentTag = "DOC";
inline constexpr std::string_view kLocationTag = "LOC";
inline constexpr std::string_view kPageTag = "PAGE";
inline constexpr std::string_view kBodyEnd = "DONE";

// Fixed text fields of version 3 and later.  The template name is ended
// by the reader after 31 bytes; the others hold at least one NUL.
inline constexpr uint32_t kTemplateNameField = 31;
inline constexpr uint32_t kObjectNameField = 32;
inline constexpr uint32_t kFieldNameField = 64;
// The longest texts (without NUL) of versions 1 and 2, which store
// NUL-terminated strings instead.
inline constexpr uint32_t kNameCapacity = 31;
inline constexpr uint32_t kFieldNameCapacity = 63;

inline constexpr uint32_t kMaxExtension = 15;
inline constexpr uint32_t kMaxMimeType = 63;
// An annotation record of version 3 and later, or the body of one of
// version 2, holds at most this many bytes.
inline constexpr uint32_t kMaxAnnotationRecord = 10000;
inline constexpr uint32_t kOldAnnotationHeader = 11;  // 4 bytes, u32 size, 3-byte tag
inline constexpr uint32_t kAnnotationHeader = 7;      // 4 bytes, 3-byte tag
inline constexpr uint16_t kElectronicFilePages = 0xFFFF;
// Blob data travels in chunks of this size and a last one of the rest.
inline constexpr uint32_t kChunkSize = 2000;
inline constexpr uint32_t kWordLocationSize = 8;

// What a part of each version holds.
constexpr bool HasPartChain(uint16_t v) { return v >= 3; }          // filler and next-part offset
constexpr bool HasTemplateSection(uint16_t v) { return v >= 1 && v <= 4; }
constexpr bool IsChecksummed(uint16_t v) { return v >= 3; }         // and tagged
constexpr bool HasFixedText(uint16_t v) { return v >= 3; }          // else NUL-terminated strings
constexpr bool HasLinkIds(uint16_t v) { return v >= 3; }            // object link id and extra value
constexpr bool HasElectronicFiles(uint16_t v) { return v >= 3; }
constexpr bool HasOldPageLayout(uint16_t v) { return v <= 2; }      // flags after the image length
constexpr bool HasOldAnnotations(uint16_t v) { return v == 2; }     // length-framed, before the text
constexpr bool HasAnnotations(uint16_t v) { return v >= 2; }
constexpr bool HasLocationBody(uint16_t v) { return v == 8; }
// Parts of version 6 hold nothing the reader replays.
constexpr bool HasContent(uint16_t v) { return v >= 1 && v <= 8 && v != 6; }
// Mode 0 replays what the sections describe; mode 1 (versions 7 and 8)
// reads the same layout and replays less.
constexpr int ReplayMode(uint16_t v) { return v >= 7 ? 1 : 0; }
// In versions 1 and 2 only kind "B" carries a template id; later every
// kind but the folder kind "A".
constexpr bool CarriesTemplateId(uint16_t v, uint8_t kind) { return v >= 3 ? kind != 'A' : kind == 'B'; }

// Field type codes of a template record.
inline constexpr int32_t kFieldText = 1;
inline constexpr int32_t kFieldNumber = 2;  // u32, 0xFFFFFFFF: no value
inline constexpr int32_t kFieldShort = 3;   // u16, 0xFFFF: no value
inline constexpr int32_t kFieldMemo = 4;
inline constexpr int32_t kFieldDate = 5;    // u8 day, u8 month, u16 year; zero: no value
inline constexpr int32_t kFieldChoice = 17;
constexpr bool HasChoiceText(int32_t type) { return type > 16; }
constexpr bool IsTextField(int32_t type) { return type == kFieldText || type == kFieldMemo || type == kFieldChoice; }
// A choice text piece that begins with this marks the default value.
inline constexpr std::string_view kDefaultMark = "###";

}  // namespace package

// One field of a package template.  Texts are 8-bit, in the thread's ANSI
// code page, as the package stores them.
struct BriefcaseFieldRecord {
  std::string name;
  int32_t typeCode = 0;
  // Bytes one value of the field takes in a document's data block; a date
  // takes 4 whatever the template says (the reader writes 4 here when it
  // decodes the field's first date).
  uint32_t dataWidth = 0;
  std::string defaultValue;
  std::vector<std::string> choices;
  bool operator==(const BriefcaseFieldRecord&) const = default;
};

// One package template; its id is the stored i16, sign-extended.
struct BriefcaseTemplateRecord {
  int32_t id = 0;
  std::string name;
  std::vector<BriefcaseFieldRecord> fields;
  bool operator==(const BriefcaseTemplateRecord&) const = default;
};

// One word of a page image, as a "LOC" record lists it.
struct BriefcaseWordLocation {
  uint16_t left = 0;
  uint16_t top = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  bool operator==(const BriefcaseWordLocation&) const = default;
};

namespace package {

// Bytes a value of `field` takes in a data block.
constexpr uint32_t ValueWidth(const BriefcaseFieldRecord& field) {
  return field.typeCode == kFieldDate ? 4 : field.dataWidth;
}

// The checksum table: entry i is the exclusive-or of 0x48000000 shifted
// right by k for every bit k set in i.
constexpr std::array<uint32_t, 128> MakeChecksumTable() {
  std::array<uint32_t, 128> t{};
  for (uint32_t i = 0; i < 128; ++i)
    for (uint32_t k = 0; k < 7; ++k)
      if (i & (1u << k)) t[i] ^= 0x48000000u >> k;
  return t;
}
inline constexpr std::array<uint32_t, 128> kChecksumTable = MakeChecksumTable();

// The package checksum.  Only the low 7 bits of each byte and of the value
// pick the entry; the value never reaches bit 31.
class Checksum {
 public:
  void Reset() { value_ = 0; }
  uint32_t Value() const { return value_; }
  void Add(const void* bytes, size_t n) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < n; ++i) value_ = (value_ >> 7) ^ kChecksumTable[(p[i] ^ value_) & 0x7F];
  }
  void Add(std::string_view bytes) { Add(bytes.data(), bytes.size()); }

 private:
  uint32_t value_ = 0;
};

// The choice text of a field: pieces split at CR and LF (empty pieces
// dropped), ended by `text`'s end or its first NUL.  A piece that begins
// with "###" loses the mark and, when the rest is not empty, becomes the
// default value (a later one replaces an earlier one).
void SplitChoiceText(std::string_view text, BriefcaseFieldRecord& field);
// The text SplitChoiceText reads back as `field`'s choices and default:
// the choices, each followed by CR LF, the first one equal to the default
// marked; a default that is no choice is added as a marked piece.
std::string JoinChoiceText(const BriefcaseFieldRecord& field);

// Package text (the thread's ANSI code page) to a BSTR, NULs included;
// throws E_OUTOFMEMORY.  And back.
BSTR AnsiToBstr(std::string_view text);
std::string BstrToAnsi(BSTR text);

}  // namespace package
}  // namespace repoclient
