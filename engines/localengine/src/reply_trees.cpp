/*
 * Builds typed nodes of a reply's property tree and converts text between UTF-8 and wide strings.
 * Each builder gets its node from Element, which takes id and kind from the dictionary, and then
 * sets the value. XmlDocument turns the finished tree into the reply's bytes.
 */
#include "reply_trees.h"

#include <stdexcept>

#include "wire/property_dictionary.h"
#include "wire/text_convert.h"
#include "wire/xml_reply_writer.h"

namespace localengine {

using repoclient::PropVal;

PropVal Element(const wchar_t* qualifiedName) {
  const repoclient::PropDef* def = repoclient::FindPropertyByName(qualifiedName);
  if (def == nullptr) throw std::logic_error("a reply property without a dictionary name");
  return PropVal(def->id, def->kind);
}

PropVal TextProperty(const wchar_t* qualifiedName, const std::string& utf8) {
  PropVal p = Element(qualifiedName);
  p.SetString(Wide(utf8).c_str());
  return p;
}

PropVal Int32Property(const wchar_t* qualifiedName, int32_t value) {
  PropVal p = Element(qualifiedName);
  // The tag and the union member are set as a pair, since a reader of a VARIANT picks the member
  // by vt.
  p.value.vt = VT_I4;
  p.value.lVal = value;
  return p;
}

PropVal UInt32Property(const wchar_t* qualifiedName, uint32_t value) {
  PropVal p = Element(qualifiedName);
  p.value.vt = VT_UI4;
  p.value.ulVal = value;
  return p;
}

PropVal Int64Property(const wchar_t* qualifiedName, int64_t value) {
  PropVal p = Element(qualifiedName);
  p.value.vt = VT_I8;
  p.value.llVal = value;
  return p;
}

PropVal UInt64Property(const wchar_t* qualifiedName, uint64_t value) {
  PropVal p = Element(qualifiedName);
  p.value.vt = VT_UI8;
  p.value.ullVal = value;
  return p;
}

PropVal DateProperty(const wchar_t* qualifiedName, int64_t unixSeconds) {
  PropVal p = Element(qualifiedName);
  p.value.vt = VT_DATE;
  // A VT_DATE counts days from 1899-12-30, and 1970-01-01 is day 25569. Dividing as double keeps
  // the time of day: 43200 seconds gives 25569.5, noon.
  p.value.date = 25569.0 + static_cast<double>(unixSeconds) / 86400.0;
  return p;
}

PropVal BoolProperty(const wchar_t* qualifiedName, bool value) {
  PropVal p = Element(qualifiedName);
  // VARIANT_TRUE is -1, not 1, so the bool is mapped.
  p.SetBool(value ? VARIANT_TRUE : VARIANT_FALSE);
  return p;
}

std::string XmlDocument(const PropVal& root) { return repoclient::wireformat::BuildXmlReply(root); }

std::wstring Wide(const std::string& utf8) {
  std::wstring out;
  if (!repoclient::Utf8ToWide(std::string_view(utf8), out)) {
    out.clear();
    // One bad sequence sends the whole text this way: each non-ASCII byte becomes its own U+FFFD,
    // even those of valid letters.
    for (unsigned char c : utf8) out.push_back(c < 0x80 ? static_cast<wchar_t>(c) : L'\uFFFD');
  }
  return out;
}

std::string Utf8(const std::wstring& wide) {
  std::string out;
  repoclient::WideToUtf8(std::wstring_view(wide), out);
  return out;
}

}  // namespace localengine
