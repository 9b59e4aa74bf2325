// XmlWriter: a small forward-only writer of UTF-8 XML into a byte stream
// buffer (a request body), and WritePropValXml, which writes a PropVal
// tree through it with names from the property-id dictionary.
//
// The writer tracks open elements and namespace declarations: it prefixes
// names, refuses undeclared prefixes, duplicate attributes, invalid names
// and a prefix bound again inside its scope, closes empty elements as "/>"
// and closes everything still open when it is destroyed.  The document is
// one line, starting with <?xml version="1.0" encoding="UTF-8"?>.
//
// Escaping keeps every document well-formed whatever the text holds:
// '"', '&', '<' and '>' become entity references; a carriage return
// becomes "&#13;" (an end-of-line would otherwise turn it into a line
// feed), and in attribute values tab and line feed become "&#9;" and
// "&#10;" (attribute normalisation would turn them into spaces).
// A text holding a character XML 1.0 does not allow at all (controls
// other than tab, line feed and carriage return, U+FFFE, U+FFFF, lone
// surrogates) is refused: WriteText and WriteAttribute throw kHrTextNotXml
// (E_INVALIDARG) and write nothing of it, so the request fails before it is
// sent instead of carrying a changed text.  Namespace URIs are written
// unescaped.
//
// Operations returning bool answer false, and write nothing apart from
// closing a pending start tag, when the call is not allowed in the current
// state.  The text reaches the buffer in pieces: the declaration at
// construction, then each outermost element once it is closed (by
// EndElement, EndAllElements or the destructor), or, in a long document,
// the text so far at the end of an element once it passes 64 KiB.  A short
// write into the
// buffer throws std::runtime_error("Failed to write to the streambuf.").
//
// Thread safety: none; a writer belongs to the thread building one body.
#pragma once

#include <cstdint>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "wire/prop_val.h"

namespace repoclient {

class XmlWriter {
 public:
  enum class NameForm { kQualified, kPrefix };

  // Writes the XML declaration at once.  `output` is not owned.
  explicit XmlWriter(std::streambuf* output);
  XmlWriter(const XmlWriter&) = delete;
  XmlWriter& operator=(const XmlWriter&) = delete;
  // EndAllElements.  A failing write is swallowed here (the caller's body
  // is abandoned anyway).
  ~XmlWriter();

  // "<name"; an unprefixed name takes the prefix of the most recent
  // declaration in scope when that prefix is not empty.
  bool StartElement(std::wstring_view name);
  // An element of the namespace `uri` (empty: whatever `prefix` is bound
  // to) with `prefix`; declares the namespace in this start tag unless a
  // declaration in scope already binds the prefix to it.
  bool StartElementNS(std::wstring_view localName, std::wstring_view prefix, std::wstring_view uri);
  // Only while a start tag is open; a prefix already declared in scope is
  // refused (never re-bound in an inner element).
  bool DeclareNamespace(std::wstring_view prefix, std::wstring_view uri);
  bool WriteAttribute(std::wstring_view name, std::wstring_view value);
  // Always true; empty text writes nothing.
  bool WriteText(std::wstring_view text);
  bool EndElement();
  bool WriteEmptyElement(std::wstring_view name);
  bool EndAllElements();
  // XML 1.0 (Appendix B) name rules; a qualified name may carry one colon
  // whose prefix must be declared in scope; the prefix form accepts the
  // empty name (the default namespace).
  bool IsValidName(std::wstring_view name, NameForm form) const;

  size_t Depth() const { return openStarts_.size(); }

 private:
  struct Declaration {
    std::wstring prefix, uri;
    size_t depth;
  };
  const Declaration* FindPrefix(std::wstring_view prefix) const;
  void CloseStartTag();
  // Writes "<prefix:name" (closing a start tag still open first) and opens
  // the element.  The prefix is already checked, and so is the name unless
  // `check` asks for it to be checked as an unprefixed name here (false:
  // nothing written but the pending start tag's end).
  bool OpenTag(std::wstring_view prefix, std::wstring_view name, bool check);
  void Put(std::string_view bytes);  // into out_
  void Flush();                      // out_ into the buffer
  // Appends the escaped UTF-8 form of `text`; throws kHrTextNotXml for a
  // character XML cannot carry.
  static void AppendEscaped(std::wstring_view text, bool attribute, std::string& out);

  std::streambuf* output_;
  static constexpr size_t kHeldBytes = 64 * 1024;
  std::string out_;  // written, not yet in the buffer
  // The open elements' qualified names in UTF-8, one after the other, and
  // where each starts: what their end tags write.
  std::string openNames_;
  std::vector<size_t> openStarts_;
  std::vector<Declaration> declarations_;
  std::vector<std::wstring> attributeNames_;
  bool startTagOpen_ = false;
  std::string scratch_;
};

// Writes `record` as an element (attribute false) or as an attribute of
// the element being written (attribute true), with its attributes and
// children; depth 0 makes it the root, which declares the namespaces D and
// HV, and F when the tree holds a field value.  Records whose id the
// dictionary does not know are left out with their subtree.  Throws
// 0x80040300 for a date that cannot be converted, 0x80040400 for a base64
// failure, the conversion's HRESULT for a decimal.
void WritePropValXml(XmlWriter& writer, const PropVal& record, bool attribute, uint32_t depth);

}  // namespace repoclient
