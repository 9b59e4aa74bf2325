/*
 * Turns a record tree into text by a depth-first walk: TreeText starts Append at the root, and
 * Append writes one record's line, then calls itself for the attributes and the children, adding
 * to the same string. ValueText renders the VARIANT. Strings pass through Utf8, whose escaping
 * keeps a line break inside a value from splitting the record's line.
 */
#include "hvtesting/replies/tree_text.h"

#include <cinttypes>
#include <cstdio>

#include "oleauto.h"
#include "wire/text_convert.h"
#include "wire/wire_values.h"

namespace hv::test::replies {

using namespace repoclient;
using namespace repoclient::wireformat;

namespace {

std::string Utf8(std::wstring_view text) {
  std::string out;
  WideToUtf8(text, out);
  // Make control characters and NULs visible.
  std::string shown;
  for (unsigned char c : out) {
    // Quotes and backslashes are escaped too, so the end of a quoted value is unambiguous. A tab
    // becomes \x09, while bytes from 0x80 up, the parts of multibyte characters, pass unchanged.
    if (c < 0x20 || c == '"' || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      shown += buf;
    } else {
      shown.push_back(static_cast<char>(c));
    }
  }
  return shown;
}

std::string ValueText(const VARIANT& v) {
  char buf[64];
  switch (v.vt) {
    case VT_EMPTY: return "EMPTY";
    case VT_NULL: return "NULL";
    case VT_I2: std::snprintf(buf, sizeof buf, "I2 %d", v.iVal); return buf;
    case VT_I4: std::snprintf(buf, sizeof buf, "I4 %d", v.lVal); return buf;
    case VT_UI4: std::snprintf(buf, sizeof buf, "UI4 %u", v.ulVal); return buf;
    case VT_I8: std::snprintf(buf, sizeof buf, "I8 %" PRId64, static_cast<int64_t>(v.llVal)); return buf;
    case VT_UI8: std::snprintf(buf, sizeof buf, "UI8 %" PRIu64, static_cast<uint64_t>(v.ullVal)); return buf;
    // Nine significant digits tell unequal finite floats apart, as 17 do for doubles below.
    case VT_R4: std::snprintf(buf, sizeof buf, "R4 %.9g", v.fltVal); return buf;
    case VT_R8: std::snprintf(buf, sizeof buf, "R8 %.17g", v.dblVal); return buf;
    // VARIANT_TRUE is -1, so a boolVal of 1 shows as "BOOL ?".
    case VT_BOOL: return v.boolVal == VARIANT_TRUE ? "BOOL true" : v.boolVal == VARIANT_FALSE ? "BOOL false" : "BOOL ?";
    case VT_DATE: std::snprintf(buf, sizeof buf, "DATE %.6f", v.date); return buf;
    case VT_ERROR: std::snprintf(buf, sizeof buf, "ERROR 0x%x", static_cast<uint32_t>(v.scode)); return buf;
    // A null BSTR stays distinct from an empty one, which prints as BSTR "".
    case VT_BSTR: return v.bstrVal ? "BSTR \"" + Utf8(hv::BstrView(v.bstrVal)) + "\"" : "BSTR null";
    case VT_DECIMAL: return "DECIMAL " + Utf8(NumberText(v));
    case VT_ARRAY | VT_UI1: {
      std::string hex = "BYTES ";
      for (unsigned char c : ArrayBytes(v)) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        hex += buf;
      }
      return hex;
    }
    // Other types show their number only, so two different values of such a type print alike.
    default: std::snprintf(buf, sizeof buf, "VT%u", v.vt); return buf;
  }
}

void Append(const PropVal& r, int depth, const char* mark, std::string& out) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += mark;
  out += std::to_string(r.id);
  if (r.name) out += " \"" + Utf8(hv::BstrView(r.name)) + "\"";
  out += " k" + std::to_string(r.type) + " " + ValueText(r.value);
  if (r.href) out += " href=" + Utf8(r.href->ToString());
  if (r.path) out += " path=" + Utf8(r.path->GetEntryPath());
  // Sets a present but empty child list apart from an absent one; an empty attribute list leaves
  // no mark.
  if (r.children && r.children->empty()) out += " []";
  out += "\n";
  if (r.properties)
    for (const PropVal& p : *r.properties) Append(p, depth + 1, "@", out);
  if (r.children)
    for (const PropVal& c : *r.children) Append(c, depth + 1, "", out);
}

}  // namespace

std::string TreeText(const PropVal& root) {
  std::string out;
  Append(root, 0, "", out);
  return out;
}

}  // namespace hv::test::replies
