#include "wire/prop_val_xml_memo.h"

#include <cstring>
#include <streambuf>

#include "oleauto.h"
#include "wire/property_dictionary.h"
#include "wire/xml_writer.h"

namespace repoclient {
namespace {

template <class T>
void PutBits(std::string& key, const T& value) {
  key.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void PutView(std::string& key, std::wstring_view view) {
  PutBits(key, static_cast<uint32_t>(view.size()));
  key.append(reinterpret_cast<const char*>(view.data()), view.size() * sizeof(wchar_t));
}

void PutText(std::string& key, BSTR text) {
  if (text == nullptr) {
    PutBits(key, UINT32_MAX);
    return;
  }
  PutView(key, hv::BstrView(text));
}

// Appends what the writing reads of `r` and its subtree; false when a
// value's text depends on more than the tree.
bool AppendKey(const PropVal& r, std::string& key) {
  // A URL is written as its text (which it keeps once made), so its text
  // keys it; which of the two the record holds is part of the key.
  PutBits(key, static_cast<uint8_t>(r.href ? 1 : r.path ? 2 : 0));
  if (r.href) PutView(key, r.href->ToString());
  else if (r.path) PutView(key, r.path->ToString());
  const VARIANT& v = r.value;
  PutBits(key, r.id);
  PutBits(key, r.type);
  PutBits(key, v.vt);
  switch (v.vt) {
    case VT_EMPTY:
    case VT_NULL: break;
    case VT_BOOL: PutBits(key, v.boolVal); break;
    case VT_I2: PutBits(key, v.iVal); break;
    case VT_UI2: PutBits(key, v.uiVal); break;
    case VT_I4: PutBits(key, v.lVal); break;
    case VT_UI4: PutBits(key, v.ulVal); break;
    case VT_I8: PutBits(key, v.llVal); break;
    case VT_UI8: PutBits(key, v.ullVal); break;
    case VT_BSTR: PutText(key, v.bstrVal); break;
    default: return false;
  }
  PutText(key, r.name);
  for (const PropVal::List* list : {r.properties.get(), r.children.get()}) {
    PutBits(key, static_cast<uint64_t>(list ? list->size() : 0));
    if (list)
      for (const PropVal& p : *list)
        if (!AppendKey(p, key)) return false;
  }
  return true;
}

// A stream buffer that appends to a string.
class StringSink : public std::streambuf {
 public:
  explicit StringSink(std::string& out) : out_(out) {}

 protected:
  std::streamsize xsputn(const char* bytes, std::streamsize n) override {
    out_.append(bytes, static_cast<size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) out_.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }

 private:
  std::string& out_;
};

}  // namespace

const std::string& PropValXmlMemo::Write(const PropVal& tree) {
  next_.clear();
  const bool keyed = AppendKey(tree, next_);
  const uint64_t generation = PropertyGeneration();
  if (keyed && held_ && generation == generation_ && next_ == key_) return xml_;
  held_ = false;
  xml_.clear();
  {
    StringSink sink(xml_);
    XmlWriter writer(&sink);
    WritePropValXml(writer, tree, false, 0);
    writer.EndAllElements();
  }
  if (keyed) {
    key_.swap(next_);
    generation_ = generation;
    held_ = true;
  }
  return xml_;
}

void PropValXmlMemo::Trim() {
  constexpr size_t kKeptBytes = 64 * 1024;
  if (held_ && xml_.size() <= kKeptBytes) return;
  held_ = false;
  std::string().swap(xml_);
  std::string().swap(key_);
  std::string().swap(next_);
}

}  // namespace repoclient
