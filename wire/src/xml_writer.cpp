#include "wire/xml_writer.h"

#include <libxml/chvalid.h>

#include <algorithm>
#include <stdexcept>

#include "wire/error_codes.h"
#include "wire/text_convert.h"

namespace repoclient {
namespace {

// Names are nearly always ASCII, which is decided here without libxml's
// tables (no character below U+0080 is ideographic, combining or an
// extender there).
inline bool IsAsciiLetter(unsigned ch) { return (ch | 0x20) >= 'a' && (ch | 0x20) <= 'z'; }

inline bool IsNameStart(wchar_t c) {
  unsigned ch = static_cast<unsigned>(c);
  if (ch < 0x80) return IsAsciiLetter(ch) || ch == '_';
  return xmlIsBaseChar(ch) || xmlIsIdeographic(ch);
}

inline bool IsNameChar(wchar_t c) {
  unsigned ch = static_cast<unsigned>(c);
  if (ch < 0x80) return IsAsciiLetter(ch) || ch == '_' || ch == '.' || ch == '-' || (ch >= '0' && ch <= '9');
  return IsNameStart(c) || xmlIsDigit(ch) || xmlIsCombining(ch) || xmlIsExtender(ch);
}

// The URI is nearly always spelt as declared: compared as it stands first.
bool SameUriIgnoringCase(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && (a == b || std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
                                    return (x >= L'A' && x <= L'Z' ? x + 32 : x) == (y >= L'A' && y <= L'Z' ? y + 32 : y);
                                  }));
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

// Appends ASCII text, one byte a character.
void AppendNarrowed(std::wstring_view ascii, std::string& out) {
  const size_t at = out.size();
  out.resize(at + ascii.size());
  char* to = out.data() + at;
  for (size_t i = 0; i < ascii.size(); ++i) to[i] = static_cast<char>(ascii[i]);
}

// A checked name (or prefix) in UTF-8: ASCII copied as it stands.
void AppendName(std::wstring_view name, std::string& out) {
  size_t ascii = 0;
  while (ascii < name.size() && static_cast<uint32_t>(name[ascii]) < 0x80) ++ascii;
  AppendNarrowed(name.substr(0, ascii), out);
  if (ascii < name.size()) AppendWideAsUtf8(name.substr(ascii), out);
}

// Appends `name` when it is a name without a prefix; false, and nothing
// appended, when it is not.  ASCII is checked and copied in one pass.
bool AppendIfLocalName(std::wstring_view name, std::string& out) {
  if (name.empty()) return false;
  const size_t at = out.size();
  out.resize(at + name.size());
  char* to = out.data() + at;
  for (size_t i = 0; i < name.size(); ++i) {
    const wchar_t c = name[i];
    if (static_cast<uint32_t>(c) >= 0x80) {
      out.resize(at);
      if (!IsNameStart(name[0]) || !std::all_of(name.begin() + 1, name.end(), IsNameChar)) return false;
      AppendName(name, out);
      return true;
    }
    if (!(i == 0 ? IsNameStart(c) : IsNameChar(c))) {
      out.resize(at);
      return false;
    }
    to[i] = static_cast<char>(c);
  }
  return true;
}

// Printable ASCII that text and attribute values carry as it is.
inline bool IsPlainAscii(wchar_t c) {
  const auto ch = static_cast<uint32_t>(c);
  return ch >= 0x20 && ch < 0x7F && ch != '"' && ch != '&' && ch != '<' && ch != '>';
}

// Characters XML 1.0 allows in a document.
bool IsXmlChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

}  // namespace

XmlWriter::XmlWriter(std::streambuf* output) : output_(output) {
  Put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  Flush();
}

XmlWriter::~XmlWriter() {
  try {
    EndAllElements();
  } catch (...) {
    // The body is abandoned by its caller; a destructor must not throw.
  }
}

void XmlWriter::Put(std::string_view bytes) { out_.append(bytes); }

void XmlWriter::Flush() {
  if (out_.empty()) return;
  const auto size = static_cast<std::streamsize>(out_.size());
  const bool whole = output_ != nullptr && output_->sputn(out_.data(), size) == size;
  out_.clear();
  if (!whole) throw std::runtime_error("Failed to write to the streambuf.");
}

void XmlWriter::AppendEscaped(std::wstring_view text, bool attribute, std::string& out) {
  for (size_t i = 0; i < text.size(); ++i) {
    // A run of printable ASCII that needs no reference goes over as it is.
    size_t run = i;
    while (run < text.size() && IsPlainAscii(text[run])) ++run;
    if (run != i) {
      AppendNarrowed(text.substr(i, run - i), out);
      i = run;
      if (i == text.size()) break;
    }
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
  for (size_t i = 1; i < local.size(); ++i)
    if (!IsNameChar(local[i])) return false;
  return true;
}

bool XmlWriter::OpenTag(std::wstring_view prefix, std::wstring_view name, bool check) {
  const size_t start = openNames_.size();
  if (!prefix.empty()) {
    AppendName(prefix, openNames_);
    openNames_ += ':';
  }
  if (check) {
    if (!AppendIfLocalName(name, openNames_)) {
      openNames_.resize(start);
      CloseStartTag();
      return false;
    }
  } else {
    AppendName(name, openNames_);
  }
  // The closing '>' of a start tag still open goes out with this one.
  try {
    Put(startTagOpen_ ? "><" : "<");
    out_.append(openNames_, start, std::string::npos);
    openStarts_.push_back(start);
  } catch (...) {
    openNames_.resize(start);
    throw;
  }
  startTagOpen_ = true;
  attributeNames_.clear();
  return true;
}

bool XmlWriter::StartElement(std::wstring_view name) {
  if (!IsValidName(name, NameForm::kQualified)) {
    CloseStartTag();
    return false;
  }
  if (name.find(L':') == std::wstring_view::npos && !declarations_.empty() && !declarations_.back().prefix.empty())
    return OpenTag(declarations_.back().prefix, name, false);
  return OpenTag({}, name, false);
}

bool XmlWriter::StartElementNS(std::wstring_view localName, std::wstring_view prefix, std::wstring_view uri) {
  if (!IsValidName(prefix, NameForm::kPrefix)) {
    CloseStartTag();
    return false;
  }
  // The local name is checked as it is written (a colon in it fails the
  // check): an invalid one would make the document malformed.
  for (auto it = declarations_.rbegin(); it != declarations_.rend(); ++it) {
    if (it->prefix != prefix || !(uri.empty() || SameUriIgnoringCase(it->uri, uri))) continue;
    // An unprefixed name takes the most recent declaration's prefix, as
    // in StartElement.
    if (prefix.empty()) {
      if (localName.find(L':') == std::wstring_view::npos) return StartElement(localName);
      CloseStartTag();
      return false;
    }
    return OpenTag(prefix, localName, true);
  }
  if (uri.empty()) {
    CloseStartTag();
    return false;
  }
  if (!OpenTag(prefix, localName, true)) return false;
  DeclareNamespace(prefix, uri);
  return true;
}

bool XmlWriter::DeclareNamespace(std::wstring_view prefix, std::wstring_view uri) {
  if (!startTagOpen_ || !IsValidName(prefix, NameForm::kPrefix) || FindPrefix(prefix) != nullptr) return false;
  std::string& text = scratch_;
  text.assign(" xmlns");
  if (!prefix.empty()) {
    text += ':';
    AppendName(prefix, text);
  }
  text += "=\"";
  AppendEscaped(uri, true, text);  // constant URIs need none; a stray quote must not end the value
  text += '"';
  declarations_.push_back(Declaration{std::wstring(prefix), std::wstring(uri), openStarts_.size()});
  Put(text);
  return true;
}

bool XmlWriter::WriteAttribute(std::wstring_view name, std::wstring_view value) {
  if (!startTagOpen_ || !IsValidName(name, NameForm::kQualified)) return false;
  std::wstring expanded(name);
  size_t colon = name.find(L':');
  if (colon != std::wstring_view::npos)
    expanded = L"{" + FindPrefix(name.substr(0, colon))->uri + L"}" + std::wstring(name.substr(colon + 1));
  if (std::find(attributeNames_.begin(), attributeNames_.end(), expanded) != attributeNames_.end()) return false;
  std::string& text = scratch_;
  text.assign(" ");
  AppendName(name, text);
  text += "=\"";
  AppendEscaped(value, true, text);  // before anything of the attribute is written
  text += '"';
  attributeNames_.push_back(std::move(expanded));
  Put(text);
  return true;
}

bool XmlWriter::WriteText(std::wstring_view text) {
  if (text.empty() || openStarts_.empty()) return true;
  std::string& escaped = scratch_;
  escaped.assign(">");
  AppendEscaped(text, false, escaped);  // may throw: the start tag stays open
  if (startTagOpen_) {
    startTagOpen_ = false;
    attributeNames_.clear();
    Put(escaped);
  } else {
    Put(std::string_view(escaped).substr(1));
  }
  return true;
}

bool XmlWriter::EndElement() {
  if (openStarts_.empty()) return false;
  const size_t start = openStarts_.back();
  if (startTagOpen_) {
    Put("/>");
    startTagOpen_ = false;
  } else {
    Put("</");
    out_.append(openNames_, start, std::string::npos);
    Put(">");
  }
  openStarts_.pop_back();
  openNames_.resize(start);
  while (!declarations_.empty() && declarations_.back().depth > openStarts_.size()) declarations_.pop_back();
  attributeNames_.clear();
  // A whole outermost element goes into the buffer, and so does a long
  // document's text in pieces, so that no more than about 64 KiB of it is
  // held here beside the buffer's copy.
  if (openStarts_.empty() || out_.size() >= kHeldBytes) Flush();
  return true;
}

bool XmlWriter::WriteEmptyElement(std::wstring_view name) {
  if (!StartElement(name)) return false;
  return EndElement();
}

bool XmlWriter::EndAllElements() {
  while (EndElement()) {
  }
  Flush();
  return true;
}

}  // namespace repoclient
