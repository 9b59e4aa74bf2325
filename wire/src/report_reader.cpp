#include "wire/report_reader.h"

#include <algorithm>
#include <initializer_list>

#include "binary_values.h"
#include "oleauto.h"
#include "wire/error_codes.h"
#include "wire/namespaces.h"
#include "wire/prop_kinds.h"
#include "wire/text_convert.h"
#include "wire/trace.h"
#include "wire/xml_names.h"

// Value types and the dictionary kinds that accept them:
//   1  length 4, int32    kinds 19, 3 (as that type), 20, 21 (widened
//                         with its sign), 11 (true when non-zero)
//   2  length 8, int64    kinds 21, 20: VT_I8
//   3  length 8, double   kind 5
//   4  length 1, 0 or 1   kind 11
//   5  string             kinds 8, 129, 130, 131: text by the kind
//   6, 7, 8 length 8, FILETIME (UTC)   kinds 7 (shifted to local time),
//                         134 (the UTC instant); 6 keeps the whole days,
//                         7 everything, 8 the time of day
//   9  length 16, GUID    kind 8: the UUID text
//   10 byte length (32) + bytes   kind 8209
//   11 length 4, code     kind 25: VT_ERROR holding the code
//   12 string             kinds 14, 5: the text converted to the kind
//   13 no payload         any kind: VT_EMPTY
//   other: length (u16) and bytes skipped, VT_EMPTY, kind 0
// Lengths are u16 and must hold exactly the number given.

namespace repoclient {
namespace {

constexpr ULONG kUnknownId = 220000;
constexpr ULONG kTemplateFieldId = 100407;

// Stands in when the dictionary has not been built, so that a reader never
// works without an entry for unknown names.
const PropDef kUnknownFallback{kUnknownId, L"HV:unknown", L"unknown", L"HV", kKindElement};

}  // namespace

ReportReader::ReportReader() {
  if (IsTraceOn()) {
    TraceA("BinaryReader::BinaryReader");
    TraceA("ReportReader::ReportReader");
  }
}

ReportReader::~ReportReader() {
  if (IsTraceOn()) {
    TraceA("ReportReader::~ReportReader");
    TraceA("BinaryReader::~BinaryReader");
  }
}

bool ReportReader::Parse() {
  const PropDef* unknown = FindPropertyById(kUnknownId);
  unknown_ = Name{unknown ? unknown : &kUnknownFallback, {}, true};
  if (static_cast<uint32_t>(ReadInt32()) != kSignature) throw kHrBadResponse;
  version_ = ReadUInt16();
  if (version_ < 1 || version_ > 3) throw kHrBadResponse;
  codePage_ = ReadUInt16();
  while (Remaining() >= 1) {
    if (ReadByte() != kRecordMarker) throw kHrBadResponse;
    switch (static_cast<int8_t>(ReadByte())) {
      case 2: {
        uint8_t number = ReadByte();
        std::wstring uri;
        ReadString(uri);
        namespaces_[number] = std::move(uri);
        break;
      }
      case 3:
        DeclareName();
        break;
      case 4:
        StartElement();
        break;
      case 5:
        AddProperty();
        break;
      case 6:
        if (elementStack_.empty()) throw kHrBadResponse;
        elementStack_.pop_back();
        break;
      default:
        throw kHrBadResponse;
    }
  }
  if (!result_) result_ = std::make_shared<PropVal>();
  return true;
}

void ReportReader::ReadString(std::wstring& out) {
  int keep = -1;
  if (version_ == 3) {
    if (ReadSlotReference(out, &keep)) return;
  } else {
    out.clear();
  }
  uint16_t length = ReadUInt16();
  if (length == 0) return;
  const uint8_t* bytes = Take(length);
  DecodeText(bytes, length, codePage_, out);
  if (keep >= 0) KeepInSlot(keep, out);
}

void ReportReader::DeclareName() {
  uint8_t namespaceNumber = ReadByte();
  uint8_t nameNumber = ReadByte();
  std::wstring local;
  ReadString(local);
  auto ns = namespaces_.find(namespaceNumber);
  if (ns == namespaces_.end()) throw kHrBadResponse;
  const std::wstring& uri = ns->second;
  if (uri == kFieldsNamespace) {
    // A field value, named after its field: the local name is the field
    // name in its XML-name form.
    // A name that does not convert (a lone surrogate, or one longer than a
    // field name can be) is a name the dictionary does not know:
    // HV:unknown, like any other.
    std::string utf8;
    const PropDef* field = FindPropertyById(kTemplateFieldId);
    std::wstring fieldName;
    bool converted = field != nullptr && WideToUtf8(std::wstring_view(local), utf8);
    if (converted) {
      try {
        fieldName = UnescapeXmlName(utf8);
      } catch (HRESULT code) {
        if (code != kHrServerInvalidObjectName) throw;
        converted = false;
      }
    }
    names_[nameNumber] = converted ? Name{field, std::move(fieldName), true} : unknown_;
    return;
  }
  const wchar_t* prefix = uri == kDavNamespace ? kDavPrefix : uri == kProductNamespace ? kProductPrefix : nullptr;
  if (prefix == nullptr) throw kHrBadResponse;
  const PropDef* def = FindPropertyByName(std::wstring(prefix) + L":" + local);
  names_[nameNumber] = def ? Name{def, {}, def->id == kUnknownId} : unknown_;
}

const ReportReader::Name& ReportReader::Lookup(uint8_t number) const {
  auto it = names_.find(number);
  return it == names_.end() ? unknown_ : it->second;
}

namespace {

void SetFieldName(PropVal& record, const std::wstring& fieldName) {
  if (fieldName.empty()) return;
  record.name = SysAllocStringLen(fieldName.data(), static_cast<UINT>(fieldName.size()));
  if (record.name == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
}

}  // namespace

void ReportReader::StartElement() {
  const Name& name = Lookup(ReadByte());
  if (elementStack_.size() >= static_cast<size_t>(kMaxReplyDepth)) throw kHrBadResponse;
  budget_.Charge(sizeof(PropVal));
  PropVal* element;
  if (!result_) {
    result_ = std::make_shared<PropVal>(name.def->id, kKindElement);
    element = result_.get();
  } else if (!elementStack_.empty()) {
    // The appended record stays put while it is open: later records go
    // into its own lists, never into the list that holds it.
    element = &elementStack_.back()->AddChild(PropVal(name.def->id, kKindElement));
  } else {
    throw kHrBadResponse;  // a second top-level element
  }
  element->type = name.def->kind;
  SetFieldName(*element, name.fieldName);
  elementStack_.push_back(element);
}

void ReportReader::AddProperty() {
  const uint8_t number = ReadByte();
  const int8_t valueType = static_cast<int8_t>(ReadByte());
  if (elementStack_.empty()) throw kHrBadResponse;
  const Name& name = Lookup(number);
  budget_.Charge(sizeof(PropVal));
  PropVal& property = elementStack_.back()->AddProperty(PropVal(name.def->id, kKindElement));
  SetFieldName(property, name.fieldName);
  DecodeValue(property, name, valueType);
}

void ReportReader::RequireLength(uint16_t expected) {
  if (ReadUInt16() != expected) throw kHrBadResponse;
}

void ReportReader::DecodeValue(PropVal& r, const Name& name, int8_t valueType) {
  const USHORT kind = name.def->kind;
  auto accept = [&](std::initializer_list<USHORT> kinds) {
    if (!name.freeTyped && std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) throw kHrBadResponse;
  };
  VARIANT& v = r.value;
  VariantClear(&v);
  r.type = kind;
  switch (valueType) {
    case 1: {
      accept({kKindUI4, kKindI4, kKindI8, kKindUI8, kKindBool});
      RequireLength(4);
      int32_t n = ReadInt32();
      if (name.freeTyped) {
        v.vt = VT_I4;
        v.lVal = n;
      } else if (kind == kKindI8 || kind == kKindUI8) {
        v.vt = kind;
        v.llVal = n;
      } else if (kind == kKindBool) {
        v.vt = VT_BOOL;
        v.boolVal = n != 0 ? VARIANT_TRUE : VARIANT_FALSE;
      } else {
        v.vt = kind;
        v.lVal = n;
      }
      break;
    }
    case 2:
      accept({kKindUI8, kKindI8});
      RequireLength(8);
      v.vt = VT_I8;
      v.llVal = ReadInt64();
      break;
    case 3:
      accept({kKindR8});
      RequireLength(8);
      v.vt = VT_R8;
      v.dblVal = ReadDouble();
      break;
    case 4: {
      accept({kKindBool});
      RequireLength(1);
      uint8_t flag = ReadByte();
      if (flag > 1) throw kHrBadResponse;
      v.vt = VT_BOOL;
      v.boolVal = flag ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    }
    case 5: {
      accept({kKindText, kKindHref, kKindPath, kKindName});
      std::wstring text;
      ReadString(text);
      r.type = SetTextByKind(r, text, name.freeTyped ? kKindText : kind);
      break;
    }
    case 6:
    case 7:
    case 8: {
      accept({kKindDate, kKindLocalDate});
      RequireLength(8);
      uint64_t fileTime = static_cast<uint64_t>(ReadInt64());
      DATE date = 0;
      // Values of unknown names and field values keep their UTC instant.
      if (fileTime == 0 || !WireFileTimeToDate(fileTime, !name.freeTyped && kind == kKindDate, &date, &localDates_)) {
        SetErrorValue(v, kValueMalformed);
        break;
      }
      v.vt = VT_DATE;
      v.date = valueType == 6 ? WholeDays(date) : valueType == 8 ? TimeOfDay(date) : date;
      break;
    }
    case 9:
      accept({kKindText});
      RequireLength(16);
      SetGuidValue(v, ReadGuid());
      break;
    case 10: {
      accept({kKindBytes});
      int32_t count = ReadInt32();
      const uint8_t* bytes = Take(count);
      SetByteArrayValue(v, bytes, static_cast<size_t>(count));
      break;
    }
    case 11:
      accept({VT_HRESULT});
      RequireLength(4);
      SetErrorValue(v, ReadInt32());
      break;
    case 12: {
      accept({kKindDecimal, kKindR8});
      std::wstring text;
      ReadString(text);
      SetConvertedTextValue(v, text, name.freeTyped || kind == kKindDecimal ? VT_DECIMAL : VT_R8);
      break;
    }
    case 13:
      break;
    default:
      Take(ReadUInt16());
      r.type = kKindNone;
      return;
  }
  // Free-typed values are known by what the wire gave them.
  if (name.freeTyped && v.vt != VT_EMPTY) r.type = v.vt;
}

}  // namespace repoclient
