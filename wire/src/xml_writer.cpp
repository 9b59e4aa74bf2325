#include "wire/xml_writer.h"

#include <libxml/chvalid.h>

#include <algorithm>
#include <stdexcept>

#include "wire/error_codes.h"
#include "wire/text_convert.h"

namespace repoclient {
namespace {

bool IsNameStart(wchar_t c) {
  unsigned ch = static_cast<unsigned>(c);
  return c == L'_' || xmlIsBaseChar(ch) || xmlIsIdeographic(ch);
}

bool IsNameChar(wchar_t c) {
  unsigned ch = static_cast<unsigned>(c);
  return IsNameStart(c) || c == L'.' || c == L'-' || xmlIsDigit(ch) || xmlIsCombining(ch) || xmlIsExtender(ch);
}

bool SameUriIgnoringCase(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
           return (x >= L'A' && x <= L'Z' ? x + 32 : x) == (y >= L'A' && y <= L'Z' ? y + 32 : y);
         });
}

void AppendUtf8(uint32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | c >> 6));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | c >> 12));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | c >> 18));
    out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Characters XML 1.0 allows in a document.
bool IsXmlChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

}  // namespace

XmlWriter::XmlWriter(std::streambuf* output) : output_(output) {
  Put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
}

XmlWriter::~XmlWriter() {
  try {
    EndAllElements();
  } catch (...) {
    // The body is abandoned by its caller; a destructor must not throw.
  }
}

void XmlWriter::Put(std::string_view bytes) {
  if (bytes.empty()) return;
  if (output_ == nullptr ||
      output_->sputn(bytes.data(), static_cast<std::streamsize>(bytes.size())) !=
          static_cast<std::streamsize>(bytes.size()))
    throw std::runtime_error("Failed to write to the streambuf.");
}

void XmlWriter::PutWide(std::wstring_view text) {
  scratch_.clear();
  AppendWideAsUtf8(text, scratch_);
  Put(scratch_);
}

std::string XmlWriter::Escape(std::wstring_view text, bool attribute) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = static_cast<uint32_t>(text[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(text[++i]) - 0xDC00);
    }
    switch (c) {
      case '"': out += "&quot;"; continue;
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '\r': out += "&#13;"; continue;
      case '\n': out += attribute ? "&#10;" : "\n"; continue;
      case '\t': out += attribute ? "&#9;" : "\t"; continue;
      default: break;
    }
    // A character no XML 1.0 document can carry would be lost or changed
    // on the way: the body is refused before anything of it is sent.
    if (!IsXmlChar(c)) throw kHrTextNotXml;
    AppendUtf8(c, out);
  }
  return out;
}

const XmlWriter::Declaration* XmlWriter::FindPrefix(std::wstring_view prefix) const {
  for (const Declaration& d : declarations_)
    if (d.prefix == prefix) return &d;
  return nullptr;
}

void XmlWriter::CloseStartTag() {
  if (!startTagOpen_) return;
  Put(">");
  startTagOpen_ = false;
  attributeNames_.clear();
}

bool XmlWriter::IsValidName(std::wstring_view name, NameForm form) const {
  std::wstring_view local = name;
  size_t colon = name.find(L':');
  if (colon != std::wstring_view::npos) {
    if (form != NameForm::kQualified || colon == 0 || colon + 1 == name.size()) return false;
    if (FindPrefix(name.substr(0, colon)) == nullptr) return false;
    local = name.substr(colon + 1);
  }
  if (local.empty()) return form == NameForm::kPrefix;
  if (!IsNameStart(local[0])) return false;
  return std::all_of(local.begin() + 1, local.end(), IsNameChar);
}

bool XmlWriter::StartElement(std::wstring_view name) {
  CloseStartTag();
  if (!IsValidName(name, NameForm::kQualified)) return false;
  std::wstring qualified(name);
  if (name.find(L':') == std::wstring_view::npos && !declarations_.empty() && !declarations_.back().prefix.empty())
    qualified = declarations_.back().prefix + L":" + qualified;
  Put("<");
  PutWide(qualified);
  open_.push_back(std::move(qualified));
  startTagOpen_ = true;
  return true;
}

bool XmlWriter::StartElementNS(std::wstring_view localName, std::wstring_view prefix, std::wstring_view uri) {
  CloseStartTag();
  // The local name is checked too: an invalid one would make the document
  // malformed.
  if (!IsValidName(prefix, NameForm::kPrefix) || localName.find(L':') != std::wstring_view::npos ||
      !IsValidName(localName, NameForm::kQualified))
    return false;
  std::wstring qualified = prefix.empty() ? std::wstring(localName) : std::wstring(prefix) + L":" + std::wstring(localName);
  for (auto it = declarations_.rbegin(); it != declarations_.rend(); ++it)
    if (it->prefix == prefix && (uri.empty() || SameUriIgnoringCase(it->uri, uri))) return StartElement(qualified);
  if (uri.empty()) return false;
  Put("<");
  PutWide(qualified);
  open_.push_back(std::move(qualified));
  startTagOpen_ = true;
  DeclareNamespace(prefix, uri);
  return true;
}

bool XmlWriter::DeclareNamespace(std::wstring_view prefix, std::wstring_view uri) {
  if (!startTagOpen_ || !IsValidName(prefix, NameForm::kPrefix) || FindPrefix(prefix) != nullptr) return false;
  declarations_.push_back(Declaration{std::wstring(prefix), std::wstring(uri), open_.size()});
  Put(" xmlns");
  if (!prefix.empty()) {
    Put(":");
    PutWide(prefix);
  }
  std::string escaped = Escape(uri, true);
  Put("=\"");
  Put(escaped);  // constant URIs need none; a stray quote must not end the value
  Put("\"");
  return true;
}

bool XmlWriter::WriteAttribute(std::wstring_view name, std::wstring_view value) {
  if (!startTagOpen_ || !IsValidName(name, NameForm::kQualified)) return false;
  std::wstring expanded(name);
  size_t colon = name.find(L':');
  if (colon != std::wstring_view::npos)
    expanded = L"{" + FindPrefix(name.substr(0, colon))->uri + L"}" + std::wstring(name.substr(colon + 1));
  if (std::find(attributeNames_.begin(), attributeNames_.end(), expanded) != attributeNames_.end()) return false;
  std::string escaped = Escape(value, true);  // before anything of the attribute is written
  attributeNames_.push_back(std::move(expanded));
  Put(" ");
  PutWide(name);
  Put("=\"");
  Put(escaped);
  Put("\"");
  return true;
}

bool XmlWriter::WriteText(std::wstring_view text) {
  if (text.empty() || open_.empty()) return true;
  std::string escaped = Escape(text, false);
  CloseStartTag();
  Put(escaped);
  return true;
}

bool XmlWriter::EndElement() {
  if (open_.empty()) return false;
  if (startTagOpen_) {
    Put("/>");
    startTagOpen_ = false;
  } else {
    Put("</");
    PutWide(open_.back());
    Put(">");
  }
  open_.pop_back();
  while (!declarations_.empty() && declarations_.back().depth > open_.size()) declarations_.pop_back();
  attributeNames_.clear();
  return true;
}

bool XmlWriter::WriteEmptyElement(std::wstring_view name) {
  if (!StartElement(name)) return false;
  return EndElement();
}

bool XmlWriter::EndAllElements() {
  while (EndElement()) {
  }
  return true;
}

}  // namespace repoclient
