/*
 * Keeps a tree of XML elements that can be parsed from text or built call by call, written out
 * again, and read with a cursor. Building works on a stack of open elements; reading works on a
 * flat list of element starts and ends, rebuilt from the tree when it is marked stale. Parsing
 * replaces the tree and puts the cursor on the root's start. The free functions at the end give
 * the other objects a shared way to load and save through the markup interface.
 */
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>

#include "batch_objects.h"
#include "hvutf8.h"

namespace hv::batch {
namespace {

// Names are limited to ASCII, and digits, '-' and '.' may not come first. This guards names given
// to the building calls; names in parsed text are judged by libxml2.
bool NameChar(wchar_t c, bool first) {
  if ((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || c == L'_') return true;
  return !first && ((c >= L'0' && c <= L'9') || c == L'-' || c == L'.');
}

bool ValidName(const wchar_t* s) {
  if (!s || !*s) return false;
  for (const wchar_t* p = s; *p; ++p)
    if (!NameChar(*p, p == s)) return false;
  return true;
}

// Characters an XML 1.0 document can carry.
bool XmlChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Each wchar_t is tested as a whole code point, so a surrogate such as 0xD800 is refused. Null
// passes as no text.
bool ValidText(const wchar_t* s) {
  for (; s && *s; ++s)
    if (!XmlChar(static_cast<uint32_t>(*s))) return false;
  return true;
}

void Escape(std::string& out, const std::wstring& s) {
  for (wchar_t w : s) {
    switch (w) {
      case L'&': out += "&amp;"; break;
      case L'<': out += "&lt;"; break;
      case L'>': out += "&gt;"; break;
      case L'"': out += "&quot;"; break;
      // Tab, newline and carriage return are written as references because a parser turns them
      // into spaces when they stand raw in an attribute value.
      case L'\t': out += "&#9;"; break;
      case L'\n': out += "&#10;"; break;
      case L'\r': out += "&#13;"; break;
      default: AppendUtf8(out, static_cast<uint32_t>(w));
    }
  }
}

void Write(std::string& out, const CKSXMLMarkup::Element& e) {
  out += '<';
  Escape(out, e.name);
  for (const auto& [k, v] : e.values) {
    out += ' ';
    Escape(out, k);
    out += "=\"";
    Escape(out, v);
    out += '"';
  }
  if (e.children.empty() && e.text.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  // Text comes before the children wherever it stood in the source, since Convert joins all of an
  // element's text. An element holding "x", a child and "y" is written as "xy" and then the child.
  Escape(out, e.text);
  for (const auto& c : e.children) Write(out, *c);
  out += "</";
  Escape(out, e.name);
  out += '>';
}

// libxml2 hands out well-formed UTF-8.
std::wstring Wide(const xmlChar* s) {
  std::wstring out;
  if (!s) return out;
  const unsigned char* p = s;
  while (*p) {
    uint32_t c = *p;
    // The lead byte tells how many bytes follow. For 0xC3 0xBC one follows: 0xC3 gives 3, and 3
    // shifted by six bits plus 0x3C is 0xFC, the letter ü.
    int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    c = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    ++p;
    for (int i = 0; i < extra && *p; ++i, ++p) c = (c << 6) | (*p & 0x3F);
    out.push_back(static_cast<wchar_t>(c));
  }
  return out;
}

// The count runs over the whole document and takes in elements and attributes alike. On failure
// the output is left partly filled, so the caller must drop it.
bool Convert(xmlNode* node, int depth, size_t* count, CKSXMLMarkup::Element* out) {
  if (depth > kMaxDepth || ++*count > kMaxItems) return false;
  out->name = Wide(node->name);
  for (xmlAttr* a = node->properties; a; a = a->next) {
    if (++*count > kMaxItems) return false;
    // libxml2 allocates this string, and it has to go back through xmlFree.
    xmlChar* v = xmlNodeGetContent(reinterpret_cast<xmlNode*>(a));
    out->values.emplace_back(Wide(a->name), Wide(v));
    xmlFree(v);
  }
  for (xmlNode* c = node->children; c; c = c->next) {
    switch (c->type) {
      case XML_ELEMENT_NODE: {
        auto child = std::make_unique<CKSXMLMarkup::Element>();
        if (!Convert(c, depth + 1, count, child.get())) return false;
        out->children.push_back(std::move(child));
        break;
      }
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
        out->text += Wide(c->content);
        break;
      case XML_COMMENT_NODE:
        break;
      default:
        return false;  // entity references, processing instructions
    }
  }
  // Text made only of white space is dropped, so indentation between elements does not become
  // content. With one other character in it, the text is kept whole.
  bool blank = true;
  for (wchar_t w : out->text) blank = blank && (w == L' ' || w == L'\t' || w == L'\r' || w == L'\n');
  if (blank) out->text.clear();
  return true;
}

}  // namespace

// Gives each element two entries, a start and an end, around those of its children. X holding Y
// becomes X start at depth 1, Y start at 2, Y end at 2, X end at 1. The entries point into the
// tree, so a change to its shape must set stale_ before the next read.
void CKSXMLMarkup::Flatten() {
  if (!stale_) return;
  nodes_.clear();
  struct Walk {
    std::vector<Node>& nodes;
    void operator()(const Element& e, LONG depth) {
      nodes.push_back({&e, true, depth});
      for (const auto& c : e.children) (*this)(*c, depth + 1);
      nodes.push_back({&e, false, depth});
    }
  } walk{nodes_};
  for (const auto& r : roots_) walk(*r, 1);
  stale_ = false;
  if (pos_ > nodes_.size()) pos_ = nodes_.size();
}

// Null means an empty tree or a cursor past the last entry. Callers hold the lock, and the pointer
// lasts only until the list is rebuilt.
const CKSXMLMarkup::Node* CKSXMLMarkup::Current() {
  Flatten();
  return pos_ < nodes_.size() ? &nodes_[pos_] : nullptr;
}

HRESULT CKSXMLMarkup::GetDocument(BSTR* Text) {
  if (!Text) return E_POINTER;
  CComObjectLockT<CKSXMLMarkup> lock(this);
  std::string utf8;
  // Elements not yet closed are written as complete ones, and the cursor does not move.
  for (const auto& r : roots_) Write(utf8, *r);
  std::wstring wide = Wide(reinterpret_cast<const xmlChar*>(utf8.c_str()));
  *Text = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  return *Text ? S_OK : E_OUTOFMEMORY;
}

HRESULT CKSXMLMarkup::SetDocument(BSTR Text) {
  std::wstring text = Text ? std::wstring(Text, SysStringLen(Text)) : std::wstring();
  if (text.size() > kMaxDocumentChars) return E_INVALIDARG;
  // No declarations of any kind: a document type brings entities, and
  // with them expansion and outside references.
  for (size_t at = text.find(L"<!"); at != std::wstring::npos; at = text.find(L"<!", at + 2)) {
    // The test looks at the text alone, so a document type mentioned inside a comment is refused
    // as well.
    if (text.compare(at, 4, L"<!--") != 0 && text.compare(at, 9, L"<![CDATA[") != 0) return E_INVALIDARG;
  }
  std::string utf8;
  for (wchar_t w : text) {
    if (!XmlChar(static_cast<uint32_t>(w))) return E_INVALIDARG;
    AppendUtf8(utf8, static_cast<uint32_t>(w));
  }
  // The encoding is named because the text has just been turned into UTF-8, whatever its XML
  // declaration says.
  xmlDoc* doc = xmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8",
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return E_INVALIDARG;
  std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> hold(doc, xmlFreeDoc);
  if (doc->intSubset || doc->extSubset) return E_INVALIDARG;
  xmlNode* root = xmlDocGetRootElement(doc);
  if (!root) return E_INVALIDARG;
  auto element = std::make_unique<Element>();
  size_t count = 0;
  if (!Convert(root, 1, &count, element.get())) return E_INVALIDARG;
  // The lock is taken only once the new tree is complete, so refused text changes nothing. The
  // open stack is emptied with the old tree because it points into it.
  CComObjectLockT<CKSXMLMarkup> lock(this);
  roots_.clear();
  roots_.push_back(std::move(element));
  open_.clear();
  stale_ = true;
  pos_ = 0;
  return S_OK;
}

HRESULT CKSXMLMarkup::OpenElement(BSTR Name, BSTR Text) {
  if (!ValidName(Name) || !ValidText(Text)) return E_INVALIDARG;
  CComObjectLockT<CKSXMLMarkup> lock(this);
  // Allows as many levels as Convert does, so nesting built here can be parsed again.
  if (open_.size() >= static_cast<size_t>(kMaxDepth)) return E_INVALIDARG;
  auto e = std::make_unique<Element>();
  e->name = Name;
  e->text = Text ? Text : L"";
  // The raw pointer stays good after the move: the element lives on the heap, and a growing vector
  // of children moves only the owning pointers.
  Element* raw = e.get();
  if (open_.empty())
    roots_.push_back(std::move(e));
  else
    open_.back()->children.push_back(std::move(e));
  open_.push_back(raw);
  stale_ = true;
  return S_OK;
}

HRESULT CKSXMLMarkup::AddValue(BSTR Name, BSTR Value) {
  if (!ValidName(Name) || !ValidText(Value)) return E_INVALIDARG;
  CComObjectLockT<CKSXMLMarkup> lock(this);
  if (open_.empty()) return E_UNEXPECTED;
  auto& values = open_.back()->values;
  for (auto& [k, v] : values) {
    // XML allows an attribute name once per element, so a second value replaces the first. Unlike
    // the property bag, case counts.
    if (k == Name) {
      v = Value ? Value : L"";
      return S_OK;
    }
  }
  values.emplace_back(Name, Value ? Value : L"");
  return S_OK;
}

HRESULT CKSXMLMarkup::CloseElement() {
  CComObjectLockT<CKSXMLMarkup> lock(this);
  if (open_.empty()) return E_UNEXPECTED;
  // Only the stack shrinks; the element stays in the tree, and later values and children go to its
  // parent.
  open_.pop_back();
  return S_OK;
}

HRESULT CKSXMLMarkup::GetValue(BSTR Name, BSTR* Value) {
  if (!Value) return E_POINTER;
  *Value = nullptr;
  CComObjectLockT<CKSXMLMarkup> lock(this);
  const Node* n = Current();
  if (!n || !Name) return S_FALSE;
  for (const auto& [k, v] : n->element->values) {
    if (k == Name) {
      *Value = SysAllocString(v.c_str());
      return *Value ? S_OK : E_OUTOFMEMORY;
    }
  }
  // A missing value is S_FALSE, a success code, so callers must test for S_OK. The end entry of an
  // element gives the same values as its start.
  return S_FALSE;
}

HRESULT CKSXMLMarkup::GetElementName(BSTR* Name) {
  if (!Name) return E_POINTER;
  *Name = nullptr;
  CComObjectLockT<CKSXMLMarkup> lock(this);
  const Node* n = Current();
  if (!n) return S_FALSE;
  *Name = SysAllocString(n->element->name.c_str());
  return *Name ? S_OK : E_OUTOFMEMORY;
}

HRESULT CKSXMLMarkup::ReadNext(VARIANT_BOOL* More) {
  if (!More) return E_POINTER;
  CComObjectLockT<CKSXMLMarkup> lock(this);
  Flatten();
  // The cursor stops one past the last entry, so further calls keep answering false.
  if (pos_ < nodes_.size()) ++pos_;
  *More = pos_ < nodes_.size() ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CKSXMLMarkup::GetDepth(LONG* Depth) {
  if (!Depth) return E_POINTER;
  CComObjectLockT<CKSXMLMarkup> lock(this);
  const Node* n = Current();
  *Depth = n ? n->depth : 0;
  return S_OK;
}

HRESULT CKSXMLMarkup::IsElementStart(VARIANT_BOOL* Start) {
  if (!Start) return E_POINTER;
  CComObjectLockT<CKSXMLMarkup> lock(this);
  const Node* n = Current();
  *Start = n && n->start ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

// The cursor must already be on the element's start, and stays there. The depth returned is the
// one NextChild needs.
HRESULT ExpectElement(IKSXMLMarkup* markup, const wchar_t* name, LONG* depth) {
  if (!markup) return E_POINTER;
  CComBSTR element;
  HRESULT hr = markup->GetElementName(&element);
  if (FAILED(hr)) return hr;
  VARIANT_BOOL start = VARIANT_FALSE;
  markup->IsElementStart(&start);
  if (!element || std::wcscmp(element, name) != 0 || !start) return E_INVALIDARG;
  return markup->GetDepth(depth);
}

HRESULT NextChild(IKSXMLMarkup* markup, LONG depth, const wchar_t* child, bool* found) {
  *found = false;
  for (;;) {
    VARIANT_BOOL more = VARIANT_FALSE;
    HRESULT hr = markup->ReadNext(&more);
    if (FAILED(hr)) return hr;
    if (!more) return S_OK;
    LONG now = 0;
    markup->GetDepth(&now);
    // Back at the parent's depth means its end was reached, so there are no more children. Past
    // the last entry the depth is 0, which ends the search too.
    if (now <= depth) return S_OK;
    VARIANT_BOOL start = VARIANT_FALSE;
    markup->IsElementStart(&start);
    if (!start) continue;
    CComBSTR name;
    markup->GetElementName(&name);
    // An unknown child, or one nested deeper, is an error and is not skipped over.
    if (now != depth + 1 || !name || std::wcscmp(name, child) != 0) return E_INVALIDARG;
    *found = true;
    return S_OK;
  }
}

HRESULT Value(IKSXMLMarkup* markup, const wchar_t* name, std::wstring* out) {
  CComBSTR key(name), value;
  HRESULT hr = markup->GetValue(key, &value);
  if (FAILED(hr)) return hr;
  if (hr != S_OK || !value) return E_INVALIDARG;
  *out = std::wstring(value, value.Length());
  return S_OK;
}

HRESULT Put(IKSXMLMarkup* markup, const wchar_t* name, const std::wstring& value) {
  CComBSTR key(name), text(static_cast<int>(value.size()), value.data());
  return markup->AddValue(key, text);
}

bool ParseLong(const std::wstring& text, LONG* out) {
  // Eleven characters are enough for "-2147483648" and keep the sum far inside 64 bits. A plus
  // sign or a blank is refused.
  if (text.empty() || text.size() > 11) return false;
  size_t i = 0;
  bool negative = text[0] == L'-';
  if (negative) ++i;
  if (i == text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < L'0' || text[i] > L'9') return false;
    v = v * 10 + (text[i] - L'0');
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<LONG>(v);
  return true;
}

}  // namespace hv::batch
