/*
 * Turns a tree of PropVal records into XML on an XmlWriter. WritePropValXml looks the record's id
 * up, settles which kind its value has, opens the element, writes the properties as attributes,
 * then the value's text, then the children by recursion. That order matters, because the writer
 * refuses attributes and namespace declarations once text or a child has closed the start tag.
 * ValueText makes the text for both attributes and elements, and reports failed conversions by
 * throwing an error code.
 */
#include <charconv>
#include <cstdlib>
#include <string>

#include "oleauto.h"
#include "wire/base64.h"
#include "wire/date_text.h"
#include "wire/error_codes.h"
#include "wire/local_date.h"
#include "wire/namespaces.h"
#include "wire/path_names.h"
#include "wire/prop_kinds.h"
#include "wire/property_dictionary.h"
#include "wire/xml_names.h"
#include "wire/xml_writer.h"

namespace repoclient {
namespace {

constexpr ULONG kTemplateFieldId = 100407;
constexpr ULONG kListMemberId = 100417;  // HV:v
// Past this depth the search gives up and the root does not declare the fields prefix;
// StartElementNS then declares it on the field's own element, so the prefix is still bound.
constexpr int kMaxFieldSearchDepth = 1000;

bool HoldsFieldValue(const PropVal& r, int depth) {
  if (r.id == kTemplateFieldId) return true;
  if (depth >= kMaxFieldSearchDepth) return false;
  for (const auto* list : {r.properties.get(), r.children.get()})
    if (list)
      for (const PropVal& p : *list)
        if (HoldsFieldValue(p, depth + 1)) return true;
  return false;
}

template <class T>
std::wstring Decimal(T v) {
  return std::to_wstring(v);
}

// "%f": six decimals, independent of the process locale.
std::wstring Fixed(double v) {
  // The longest finite double needs a sign, 309 digits, the point and six decimals, 317 characters
  // in all.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, 6);
  if (ec != std::errc()) return {};
  return std::wstring(buffer, end);
}

// The text of a record's value by its effective kind; false when the
// value is not written at all.
bool ValueText(const PropVal& r, USHORT kind, std::wstring& text) {
  const VARIANT& v = r.value;
  text.clear();
  switch (kind) {
    case kKindI2: case kKindI4: case kKindR4: case kKindR8: case 18: case kKindUI4: case kKindI8: case kKindUI8:
      switch (v.vt) {
        case VT_I2: text = Decimal(v.iVal); break;
        case VT_I4: text = Decimal(v.lVal); break;
        case VT_UI2: text = Decimal(v.uiVal); break;
        case VT_UI4: text = Decimal(v.ulVal); break;
        case VT_I8: text = Decimal(static_cast<long long>(v.llVal)); break;
        case VT_UI8: text = Decimal(static_cast<unsigned long long>(v.ullVal)); break;
        // A float is written only under its own kind; with another numeric kind the text stays
        // empty.
        case VT_R4: if (kind == kKindR4) text = Fixed(v.fltVal); break;
        case VT_R8: if (kind == kKindR8) text = Fixed(v.dblVal); break;
        default: break;
      }
      // True even with empty text: an attribute is then written with an empty value, while an
      // element gets no text.
      return true;
    case kKindText:
      if (v.vt != VT_BSTR || v.bstrVal == nullptr) return false;
      text = hv::BstrView(v.bstrVal);
      return true;
    case kKindBool:
      if (v.vt != VT_BOOL) return false;
      text = v.boolVal ? L"T" : L"F";
      return true;
    case kKindDecimal: {
      VARIANT converted;
      VariantInit(&converted);
      HRESULT hr = VariantChangeType(&converted, &v, 0, VT_BSTR);
      if (FAILED(hr)) throw hr;
      text = hv::BstrView(converted.bstrVal);
      // text already holds its own copy, so the converted BSTR can be freed.
      VariantClear(&converted);
      return true;
    }
    case kKindDate:
    case kKindLocalDate: {
      if (v.vt != VT_DATE) return false;
      if (v.date == 0) return true;
      FILETIME ft{};
      bool ok = kind == kKindDate ? LocalDateToFileTime(v.date, &ft) : DateToFileTime(v.date, &ft);
      if (!ok) throw kHrUnknownError;
      wchar_t buffer[40];
      int n = FormatFileTime(buffer, std::size(buffer), kDateRfc1123, kind == kKindDate, ft);
      if (n == 0) throw kHrUnknownError;
      text.assign(buffer, static_cast<size_t>(n));
      return true;
    }
    case kKindHref:
    case kKindPath:
      if (r.href) text = r.href->ToString();
      else if (r.path) text = r.path->ToString();
      else return false;
      return true;
    case kKindName:
      if (v.vt != VT_BSTR) return false;
      text = SwapPathSeparators(hv::BstrView(v.bstrVal));
      return true;
    case kKindBytes: {
      if (v.vt != (VT_ARRAY | VT_UI1) || v.parray == nullptr) return false;
      // These bounds describe an empty array, so a failed bound call leaves count at 0; bounds 0
      // and 4 give 5.
      LONG lower = 0, upper = -1;
      SafeArrayGetLBound(v.parray, 1, &lower);
      SafeArrayGetUBound(v.parray, 1, &upper);
      size_t count = upper >= lower ? static_cast<size_t>(upper - lower + 1) : 0;
      void* data = nullptr;
      if (FAILED(SafeArrayAccessData(v.parray, &data))) throw kHrOutOfMemory;
      wchar_t* encoded = nullptr;
      int n = Base64EncodeWide(static_cast<const uint8_t*>(data), count, &encoded);
      // Unlocked before n is checked, so that the throw below cannot leave the array locked.
      SafeArrayUnaccessData(v.parray);
      if (n < 0) throw kHrOutOfMemory;
      if (encoded) {
        text.assign(encoded, static_cast<size_t>(n));
        std::free(encoded);
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

void WritePropValXml(XmlWriter& writer, const PropVal& r, bool attribute, uint32_t depth) {
  const PropDef* def = FindPropertyById(r.id);
  if (def == nullptr) return;
  USHORT kind = r.type;
  // A record without a specific type takes the kind its definition gives.
  if (kind == kKindNone || kind == kKindElement) kind = def->kind;
  if (kind == kKindText && (def->kind == kKindName || def->kind == kKindPath)) kind = def->kind;
  if (r.id == kListMemberId) kind = r.value.vt;
  // Comes last to undo the changes above: a field record is written by the type it carries, not by
  // its definition's.
  if (r.id == kTemplateFieldId) kind = r.type;

  std::wstring text;
  if (attribute) {
    if (ValueText(r, kind, text)) writer.WriteAttribute(def->localName, text);
    return;
  }

  bool started;
  if (r.id == kTemplateFieldId)
    started = writer.StartElementNS(EscapeXmlName(hv::BstrView(r.name)), kFieldsPrefix, kFieldsNamespace);
  else if (def->prefix == kProductPrefix)
    started = writer.StartElementNS(def->localName, kProductPrefix, kProductNamespace);
  else if (def->prefix == kDavPrefix)
    started = writer.StartElementNS(def->localName, kDavPrefix, kDavNamespace);
  else
    started = writer.StartElement(def->localName);
  // The root declares the shared prefixes once for the whole tree; one that its own start tag
  // already declared is refused by the writer without effect.
  if (started && depth == 0) {
    writer.DeclareNamespace(kDavPrefix, kDavNamespace);
    writer.DeclareNamespace(kProductPrefix, kProductNamespace);
    if (HoldsFieldValue(r, 0)) writer.DeclareNamespace(kFieldsPrefix, kFieldsNamespace);
  }
  if (r.properties)
    for (const PropVal& p : *r.properties) WritePropValXml(writer, p, true, depth + 1);
  if (ValueText(r, kind, text) && !text.empty()) writer.WriteText(text);
  if (r.children)
    for (const PropVal& c : *r.children) WritePropValXml(writer, c, false, depth + 1);
  // When the start was refused no element was opened, so ending one here would close the parent
  // instead.
  if (started) writer.EndElement();
}

}  // namespace repoclient
