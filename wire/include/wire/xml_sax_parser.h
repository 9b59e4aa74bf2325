// libxmlmm::XmlSaxParser: a small SAX layer over the libxml2 push parser
// that hands element names (as libxml2 interns them), their namespace
// URIs, attributes and text to virtual handlers.  It is fed a document in whatever pieces the
// transport delivers.
//
// Safety: the parser substitutes no entities, loads no DTD and never goes
// to the network.  A document with a DOCTYPE is refused outright, so no
// entity can be declared at all (no expansion bombs).  Namespaces are
// resolved by libxml2 with their proper scope (a declaration holds for its
// element and what lies inside it).
//
// Errors: a well-formedness error, or an exception thrown by a handler,
// stops the parser; Parse or Finish then throws (an exception never
// unwinds through libxml2).  Well-formedness errors are thrown as
// kHrBadResponse (0x8004030D), their message traced.  Every message
// libxml2 has about the document reaches OnMessage, none the process's
// standard error: while the parser runs, libxml2's per-thread error
// channels point at it.  Elements nested kMaxReplyDepth deep
// (reply_limits.h) stop the parser with kHrBadResponse.
//
// Thread safety: one parser per document, used by one thread.  A parser
// takes the libxml2 context the last parser of its thread left (reset for
// the new document) instead of making one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace libxmlmm {

class XmlSaxParser {
 public:
  // An element's attributes by local name (prefixes dropped; of two with
  // one local name the later wins), in ascending byte order of the names.
  // Names and values are views of the parser's own buffers, valid for the
  // handler's call only.
  struct Attribute {
    std::string_view name;
    std::string_view value;
  };
  class Attributes {
   public:
    Attributes() = default;
    Attributes(const Attribute* begin, const Attribute* end) : begin_(begin), end_(end) {}
    const Attribute* begin() const { return begin_; }
    const Attribute* end() const { return end_; }
    size_t size() const { return static_cast<size_t>(end_ - begin_); }
    bool empty() const { return begin_ == end_; }

   private:
    const Attribute* begin_ = nullptr;
    const Attribute* end_ = nullptr;
  };

  // Throws std::runtime_error when libxml2 cannot make its context.
  XmlSaxParser();
  XmlSaxParser(const XmlSaxParser&) = delete;
  XmlSaxParser& operator=(const XmlSaxParser&) = delete;
  virtual ~XmlSaxParser();

  // Feeds the next `length` bytes.  Returns true; throws as above.
  virtual bool Parse(const char* bytes, size_t length);
  // Feeds the document's last `length` bytes and ends it, as Parse and
  // Finish would (cheaper for a document that comes in one piece).  Bytes
  // fed after the end throw kHrBadResponse; a later Finish only throws
  // again what ended the document.
  void ParseLast(const char* bytes, size_t length);
  // Frees the libxml2 context the calling thread keeps for its next
  // document (each thread keeps one; the next parser makes a new one).
  // For whoever cleans libxml2 up: call it first.
  static void ReleaseThreadContext();
  // Ends the document: throws kHrBadResponse when it is incomplete.  A
  // parser that was never given a byte ends without a document and
  // without error (an empty body).
  void Finish();

 protected:
  virtual void OnStartDocument() = 0;
  virtual void OnEndDocument() = 0;
  // An element's name as libxml2 hands it over: zero-terminated UTF-8,
  // interned in the document's name dictionary, so that within one
  // document the same local name (or URI) always comes at the same
  // address and a handler may key what it learnt of a name by these
  // pointers.  `prefix` is null when none was written, `uri` when the
  // element has no namespace or its prefix is not declared.  Nothing is
  // measured or copied until a handler asks.
  struct ElementName {
    const char* local;
    const char* prefix;
    const char* uri;
    std::string_view Local() const { return local; }
    std::string_view Uri() const { return uri ? std::string_view(uri) : std::string_view(); }
  };
  virtual void OnStartElement(const ElementName& name, const Attributes& attributes) = 0;
  virtual void OnEndElement(const ElementName& name) = 0;
  // One run of character data; an element's text may come in several.
  virtual void OnCharacters(std::string_view text) = 0;
  // Level 0 warning, 1 error, 2 fatal error.
  virtual void OnMessage(int level, const std::string& message) = 0;
  // Before each piece of the document is parsed (a handler's checks that
  // hold for a whole piece are made here instead of at every element).
  virtual void OnFeed() {}

  // -1 before the root element, 0 inside it.
  int depth() const { return depth_; }
  // The name dictionary this parser's names are interned in, as a number
  // of the thread's: the parsers of one thread that give the same number
  // hand out their names from one dictionary, so a name's address means
  // the same name to all of them (what a handler keeps by name may be
  // kept for the next document read with that number).
  uint64_t Dictionary() const { return dictionary_; }

 public:
  // The first error libxml2 (or the depth bound) reported about the
  // document; empty while there was none.
  const std::string& Error() const { return error_; }

 protected:

 private:
  struct Callbacks;
  friend struct Callbacks;
  class ErrorChannel;
  void Fail(std::exception_ptr error);
  void Report(int level, const std::string& message);
  void RethrowPending();
  void Feed(const char* bytes, size_t length, bool last);

  void* context_ = nullptr;  // xmlParserCtxtPtr
  int depth_ = -1;
  size_t fed_ = 0;  // bytes given to Parse
  uint64_t dictionary_ = 0;
  bool ended_ = false;  // the document was ended
  std::string error_;
  std::exception_ptr pending_;
};

}  // namespace libxmlmm
