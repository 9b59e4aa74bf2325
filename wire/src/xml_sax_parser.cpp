#include "wire/xml_sax_parser.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "wire/error_codes.h"
#include "wire/reply_limits.h"

namespace libxmlmm {

namespace {
std::string_view View(const xmlChar* s) { return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view(); }
}  // namespace

// The C callbacks.  Each catches what a handler throws and stops the
// parser; the exception is thrown again once libxml2 has returned.
struct XmlSaxParser::Callbacks {
  static XmlSaxParser* Self(void* ctx) { return static_cast<XmlSaxParser*>(ctx); }
  static ElementName Name(const xmlChar* local, const xmlChar* prefix, const xmlChar* uri) {
    auto text = [](const xmlChar* s) { return reinterpret_cast<const char*>(s); };
    return ElementName{text(local), text(prefix), text(uri)};
  }

  // `outside`: the call comes from outside the parser's callbacks (libxml2
  // may be in the middle of switching the input's encoding), so the
  // failure is only kept for Parse to throw and the parser is not stopped
  // from there.
  template <class F>
  static void Guard(void* ctx, F&& f, bool outside = false) {
    XmlSaxParser* self = Self(ctx);
    if (self->pending_) return;
    try {
      f(self);
    } catch (...) {
      if (outside) {
        self->pending_ = std::current_exception();
      } else {
        self->Fail(std::current_exception());
      }
    }
  }

  static void StartDocument(void* ctx) {
    Guard(ctx, [](XmlSaxParser* self) {
      self->depth_ = -1;
      self->OnStartDocument();
    });
  }

  // An element with attributes: they are handed over sorted by local name,
  // the later of two namesakes kept (a few sorted on the stack, many on
  // the heap).
  [[gnu::noinline]] static void StartElementWithAttributes(XmlSaxParser* self, const ElementName& name,
                                                            int count, const xmlChar** attributes) {
    constexpr int kOnStack = 16;
    Attribute onStack[kOnStack];
    std::vector<Attribute> onHeap;
    Attribute* list = onStack;
    if (count > kOnStack) {
      onHeap.resize(static_cast<size_t>(count));
      list = onHeap.data();
    }
    // libxml2 hands each '&' of a value over as the reference "&#38;"
    // (however the document wrote it; a well-formed value has no other
    // '&'): such a value is made plain here, for the call's length.
    std::vector<std::string> plain;
    for (int i = 0; i < count; ++i) {
      const xmlChar** a = attributes + 5 * i;  // local, prefix, URI, value start, value end
      std::string_view value(reinterpret_cast<const char*>(a[3]), static_cast<size_t>(a[4] - a[3]));
      if (value.find('&') != std::string_view::npos) [[unlikely]] {
        if (plain.empty()) plain.reserve(static_cast<size_t>(count));  // no view moves
        std::string& text = plain.emplace_back();
        for (size_t at = 0; at < value.size();) {
          const bool reference = value.compare(at, 5, "&#38;") == 0;
          text += value[at];
          at += reference ? 5 : 1;
        }
        value = text;
      }
      list[i] = Attribute{View(a[0]), value};
    }
    // Stable, so that namesakes keep the document's order.
    if (count <= kOnStack) {
      for (int i = 1; i < count; ++i) {
        const Attribute next = list[i];
        int j = i;
        for (; j > 0 && next.name < list[j - 1].name; --j) list[j] = list[j - 1];
        list[j] = next;
      }
    } else {
      std::stable_sort(list, list + count, [](const Attribute& a, const Attribute& b) { return a.name < b.name; });
    }
    int kept = 0;
    for (int i = 0; i < count; ++i) {
      if (i + 1 < count && list[i + 1].name == list[i].name) continue;
      list[kept++] = list[i];
    }
    self->OnStartElement(name, Attributes(list, list + kept));
  }

  static void StartElement(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri, int,
                           const xmlChar**, int attributeCount, int, const xmlChar** attributes) {
    Guard(ctx, [&](XmlSaxParser* self) {
      // Bounded nesting: a tree built to be deep must not cost the stack
      // or the memory of whoever walks it later.
      if (self->depth_ + 1 >= repoclient::kMaxReplyDepth) {
        self->Report(2, "The document nests its elements too deeply.");
        throw repoclient::kHrBadResponse;
      }
      ++self->depth_;
      if (attributeCount == 0) self->OnStartElement(Name(local, prefix, uri), Attributes());
      else StartElementWithAttributes(self, Name(local, prefix, uri), attributeCount, attributes);
    });
  }

  static void EndElement(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri) {
    Guard(ctx, [&](XmlSaxParser* self) {
      self->OnEndElement(Name(local, prefix, uri));
      if (--self->depth_ < 0) self->OnEndDocument();
    });
  }

  static void Characters(void* ctx, const xmlChar* text, int length) {
    if (length <= 0) return;
    Guard(ctx, [&](XmlSaxParser* self) {
      self->OnCharacters(std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(length)));
    });
  }

  // A DOCTYPE could declare entities; replies never carry one.
  static void InternalSubset(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    Guard(ctx, [](XmlSaxParser* self) { self->Report(2, "A document type declaration is not allowed."); });
  }

  static xmlEntityPtr GetEntity(void*, const xmlChar*) { return nullptr; }

  static void Error(void* ctx, xmlErrorPtr error) { Error(ctx, error, false); }
  static void ChannelError(void* ctx, xmlErrorPtr error) { Error(ctx, error, true); }

  static void Error(void* ctx, xmlErrorPtr error, bool outside) {
    if (error == nullptr) return;
    // A prefix that is not declared is no error of the document for the
    // reader: the element simply has no namespace and is skipped.
    if (error->domain == XML_FROM_NAMESPACE) return;
    int level = error->level == XML_ERR_WARNING ? 0 : error->level == XML_ERR_ERROR ? 1 : 2;
    std::string message = error->message ? error->message : "XML error";
    if (message.size() > 1023) message.resize(1023);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    Guard(ctx, [&](XmlSaxParser* self) { self->Report(level, message); }, outside);
  }

  // What libxml2 reports outside the parser's own channel while it reads
  // for this parser (the character conversion, for one): an error of the
  // document, never text on the process's standard error.
  static void GenericError(void* ctx, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::string message = n > 0 ? std::string(text, std::min<size_t>(static_cast<size_t>(n), sizeof text - 1)) : "";
    while (!message.empty() && message.back() == '\n') message.pop_back();
    if (message.empty()) return;
    Guard(ctx, [&](XmlSaxParser* self) { self->Report(2, message); }, true);
  }
};

// Points libxml2's per-thread error channels at this parser while it reads,
// and restores them afterwards.  The channels are written where libxml2
// keeps them for the calling thread (what xmlSetStructuredErrorFunc and
// xmlSetGenericErrorFunc write, found once instead of at every set).
class XmlSaxParser::ErrorChannel {
 public:
  explicit ErrorChannel(XmlSaxParser* parser)
      : structured_(&xmlStructuredError),
        structuredContext_(&xmlStructuredErrorContext),
        generic_(&xmlGenericError),
        genericContext_(&xmlGenericErrorContext),
        oldStructured_(*structured_),
        oldStructuredContext_(*structuredContext_),
        oldGeneric_(*generic_),
        oldGenericContext_(*genericContext_) {
    *structured_ = &Callbacks::ChannelError;
    *structuredContext_ = parser;
    *generic_ = &Callbacks::GenericError;
    *genericContext_ = parser;
  }
  ~ErrorChannel() {
    *structured_ = oldStructured_;
    *structuredContext_ = oldStructuredContext_;
    *generic_ = oldGeneric_;
    *genericContext_ = oldGenericContext_;
  }
  ErrorChannel(const ErrorChannel&) = delete;
  ErrorChannel& operator=(const ErrorChannel&) = delete;

 private:
  xmlStructuredErrorFunc* structured_;
  void** structuredContext_;
  xmlGenericErrorFunc* generic_;
  void** genericContext_;
  xmlStructuredErrorFunc oldStructured_;
  void* oldStructuredContext_;
  xmlGenericErrorFunc oldGeneric_;
  void* oldGenericContext_;
};

namespace {

// The most names a kept context's dictionary may hold: a context that has
// read a reply of many distinct names is not kept, so a thread's spare
// stays small.
constexpr int kMostKeptNames = 4096;

// One spare libxml2 context per thread, reset for the next document
// instead of being made anew (its dictionary and buffers are reused: a
// small reply costs less to parse).  Every XmlSaxParser sets up its
// context alike, so any of them may take the spare.
struct SpareContext {
  xmlParserCtxtPtr context = nullptr;
  uint64_t dictionary = 0;  // the serial of its name dictionary
  uint64_t lastDictionary = 0;  // the last serial given out
  ~SpareContext() {
    if (context) xmlFreeParserCtxt(context);
  }
};
thread_local SpareContext spare;

}  // namespace

XmlSaxParser::XmlSaxParser() {
  xmlParserCtxtPtr context = std::exchange(spare.context, nullptr);
  dictionary_ = spare.dictionary;
  // Resetting a kept context reads no bytes, so it has nothing to report
  // (short of memory): only a context made anew needs the error channel.
  if (context != nullptr && xmlCtxtResetPush(context, nullptr, 0, nullptr, nullptr) != 0) {
    xmlFreeParserCtxt(context);
    context = nullptr;
  }
  if (context == nullptr) {
    ErrorChannel channel(this);
    xmlSAXHandler sax{};
    sax.initialized = XML_SAX2_MAGIC;
    sax.startDocument = &Callbacks::StartDocument;
    sax.startElementNs = &Callbacks::StartElement;
    sax.endElementNs = &Callbacks::EndElement;
    sax.characters = &Callbacks::Characters;
    sax.cdataBlock = &Callbacks::Characters;
    sax.ignorableWhitespace = &Callbacks::Characters;
    sax.internalSubset = &Callbacks::InternalSubset;
    sax.getEntity = &Callbacks::GetEntity;
    sax.serror = &Callbacks::Error;
    context = xmlCreatePushParserCtxt(&sax, this, nullptr, 0, nullptr);
    if (context == nullptr) throw std::runtime_error("Could not create the XML parser.");
    dictionary_ = ++spare.lastDictionary;
  }
  context->userData = this;
  // No entity substitution, no DTD loading, no network.
  xmlCtxtUseOptions(context, XML_PARSE_NONET);
  context_ = context;
}

void XmlSaxParser::ReleaseThreadContext() {
  if (spare.context) xmlFreeParserCtxt(std::exchange(spare.context, nullptr));
}

XmlSaxParser::~XmlSaxParser() {
  xmlParserCtxtPtr context = static_cast<xmlParserCtxtPtr>(context_);
  if (context == nullptr) return;
  if (context->myDoc) {
    xmlFreeDoc(context->myDoc);
    context->myDoc = nullptr;
  }
  if (spare.context == nullptr && (context->dict == nullptr || xmlDictSize(context->dict) <= kMostKeptNames)) {
    context->userData = nullptr;
    spare.context = context;
    spare.dictionary = dictionary_;
    return;
  }
  xmlFreeParserCtxt(context);
}

void XmlSaxParser::Report(int level, const std::string& message) {
  if (level > 0 && error_.empty()) error_ = message;
  OnMessage(level, message);
}

void XmlSaxParser::Fail(std::exception_ptr error) {
  if (!pending_) pending_ = error;
  xmlStopParser(static_cast<xmlParserCtxtPtr>(context_));
}

void XmlSaxParser::RethrowPending() {
  if (pending_) std::rethrow_exception(pending_);
  if (!static_cast<xmlParserCtxtPtr>(context_)->wellFormed) throw repoclient::kHrBadResponse;
}

bool XmlSaxParser::Parse(const char* bytes, size_t length) {
  Feed(bytes, length, false);
  return true;
}

void XmlSaxParser::ParseLast(const char* bytes, size_t length) {
  // No byte at all is no document, not a document cut short.
  if (length == 0 && fed_ == 0) {
    RethrowPending();
    ended_ = true;
    return;
  }
  Feed(bytes, length, true);
}

namespace {

// The declaration a document in UTF-8 usually opens with: it says what
// libxml2 assumes anyway, so it needs no parse (which copies the version
// and the encoding's name, compares the name and frees both again).
// Only the declaration of a document whose root element follows it at
// once is passed by: whatever else follows (another declaration, a byte
// order mark, bytes that read as another encoding) is parsed, declaration
// included, and fails as it would.
size_t PlainDeclarationLength(const char* bytes, size_t length) {
  static constexpr std::string_view kDeclarations[] = {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
                                                       "<?xml version=\"1.0\" encoding=\"utf-8\"?>"};
  const size_t n = kDeclarations[0].size();
  if (length < n + 2 || bytes[n] != '<') return 0;
  const char next = bytes[n + 1];
  if (!((next >= 'A' && next <= 'Z') || (next >= 'a' && next <= 'z') || next == '_')) return 0;
  const std::string_view head(bytes, n);
  for (std::string_view declaration : kDeclarations)
    if (head == declaration) return n;
  return 0;
}

}  // namespace

void XmlSaxParser::Feed(const char* bytes, size_t length, bool last) {
  RethrowPending();
  // Nothing follows the end of a document.
  if (ended_) throw repoclient::kHrBadResponse;
  if (length == 0 && !last) return;
  auto* context = static_cast<xmlParserCtxtPtr>(context_);
  ErrorChannel channel(this);
  try {
    OnFeed();
  } catch (...) {
    Fail(std::current_exception());
  }
  RethrowPending();
  if (fed_ == 0) {
    const size_t declaration = PlainDeclarationLength(bytes, length);
    bytes += declaration;
    length -= declaration;
    fed_ += declaration;
  }
  fed_ += length;
  // libxml2 takes chunk lengths as int.  The last piece of a document ends
  // it in the same call: libxml2 then parses what it has without first
  // looking ahead for the end of each markup.
  do {
    int piece = static_cast<int>(std::min<size_t>(length, 1 << 30));
    const bool end = last && static_cast<size_t>(piece) == length;
    xmlParseChunk(context, bytes, piece, end ? 1 : 0);
    RethrowPending();
    bytes += piece;
    length -= static_cast<size_t>(piece);
  } while (length > 0);
  if (last) {
    ended_ = true;
    if (depth_ >= 0 || context->instate != XML_PARSER_EOF) throw repoclient::kHrBadResponse;
  }
}

void XmlSaxParser::Finish() {
  if (ended_) {
    RethrowPending();
    return;
  }
  ParseLast(nullptr, 0);
}

}  // namespace libxmlmm
