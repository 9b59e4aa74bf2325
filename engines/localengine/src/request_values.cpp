/*
 * Reads typed values out of a request: query parameters, decimal numbers, the rest of a path, XML
 * body elements and header flags. Absent or unreadable input mostly comes back as nullopt, so a
 * handler can tell it from an empty text or a zero. Child returns null for a missing element,
 * which TextOf and IntegerOf accept, so the calls can be nested without a check between them.
 */
#include "request_values.h"

#include "oleauto.h"
#include "reply_trees.h"
#include "request_parts.h"

namespace localengine {

using repoclient::PropVal;

namespace {

std::string Decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
        HexDigit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2])));
      i += 2;
    } else {
      // In a query "+" stands for a blank, unlike in DecodePath; an incomplete escape keeps its
      // "%".
      out.push_back(text[i] == '+' ? ' ' : text[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> Query(const Request& request, std::string_view name) { return Query(request.query, name); }

std::optional<std::string> Query(std::string_view query, std::string_view name) {
  std::string_view rest = query;
  while (!rest.empty()) {
    size_t end = rest.find('&');
    std::string_view pair = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    size_t eq = pair.find('=');
    // Names are compared after decoding, and the first match wins. A name without "=" gives an
    // empty text, not nullopt.
    if (Decoded(pair.substr(0, eq)) == name)
      return eq == std::string_view::npos ? std::string() : Decoded(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::optional<int64_t> Number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tested before multiplying, as signed overflow is undefined. After 922337203685477580 a 7
    // still fits (INT64_MAX), but an 8 lowers the limit to 922337203685477579 and is refused.
    if (value > (INT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<int64_t> SignedNumber(const std::string& text) {
  if (text.empty() || text[0] != '-') return Number(text);
  // The digits read as a negative number, so that INT64_MIN, whose
  // magnitude no int64_t holds, is read too.
  if (text.size() == 1) return std::nullopt;
  int64_t value = 0;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (INT64_MIN + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  return value;
}

std::string Below(const Request& request, std::string_view prefix) {
  // Only the length is compared, so the caller must already have matched the prefix.
  return request.path.size() > prefix.size() ? request.path.substr(prefix.size()) : std::string();
}

const PropVal* Child(const PropVal* parent, ULONG id) {
  size_t at = 0;
  if (parent == nullptr) return nullptr;
  // The result points into the parent's own list and is good only while that list stays unchanged.
  if (parent->FindChild(id, &at)) return &(*parent->children)[at];
  if (parent->FindProperty(id, &at)) return &(*parent->properties)[at];
  return nullptr;
}

std::optional<std::string> TextOf(const PropVal* record) {
  if (record == nullptr) return std::nullopt;
  const VARIANT& v = record->value;
  if (v.vt == VT_BSTR)
    return v.bstrVal == nullptr ? std::string() : Utf8(std::wstring(v.bstrVal, SysStringLen(v.bstrVal)));
  VARIANT text;
  VariantInit(&text);
  if (FAILED(VariantChangeType(&text, &v, 0, VT_BSTR))) return std::nullopt;
  std::string out = Utf8(std::wstring(text.bstrVal, SysStringLen(text.bstrVal)));
  // The converted BSTR belongs to this function and is freed once its text has been copied.
  VariantClear(&text);
  return out;
}

std::optional<int64_t> IntegerOf(const PropVal* record) {
  if (record == nullptr) return std::nullopt;
  VARIANT wide;
  VariantInit(&wide);
  if (FAILED(VariantChangeType(&wide, &record->value, 0, VT_I8))) return std::nullopt;
  // A VT_I8 owns no memory, so there is nothing to clear.
  return wide.llVal;
}

bool HeaderFlag(const Request& request, std::string_view name) {
  std::optional<std::string_view> value = request.Header(name);
  // Only the first character decides: "true" and "10" are set, "0" and an empty value are not.
  return value && !value->empty() && (value->front() == 'T' || value->front() == 't' || value->front() == '1');
}

}  // namespace localengine
