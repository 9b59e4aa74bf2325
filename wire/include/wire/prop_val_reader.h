// PropValReader: turns one XML reply of the repository server (a 207
// multistatus, or any "application/xml" reply) into a tree of PropVal
// records, fed chunk by chunk as the body arrives.
//
// Each element of the DAV:, product (HV) or fields (F) namespace becomes
// a record: its qualified name gives the property id and kind through the
// dictionary (a fields element is HV:templatefield, 100407, with the
// unescaped field name in `name`); its attributes become `properties`, its
// child elements `children`, and its text the value, converted by the
// kind; texts are kept as the reply's UTF-8 bytes and made into their
// BSTRs (dates into their DATEs) when a caller first reaches their list
// (PropListRef).  A value
// that does not convert is kept as VT_ERROR (0x30B empty,
// 0x30D malformed, 0x400 out of memory) for the caller to raise when it
// needs the value.  Elements of other namespaces, without a prefix, or that
// the dictionary does not know are skipped with their subtree; unknown
// attributes are traced and skipped.
//
// A malformed document throws kHrBadResponse (0x8004030D) from Parse or
// Finish; the tree built so far must then be dropped.  So does a document
// nested deeper than kMaxReplyDepth or whose tree outgrows the tree limit
// (reply_limits.h).  A reader given no byte has no result and no error.
//
// Thread safety: one reader per reply, on one thread; the result may be
// handed on afterwards.
#pragma once

#include <memory>
#include <string>
#include <cstdint>
#include <vector>

#include "wire/date_text.h"
#include "wire/prop_val.h"
#include "wire/property_dictionary.h"
#include "wire/reply_limits.h"
#include "wire/xml_sax_parser.h"

namespace repoclient {

// The scheme and host the last href of a reply had, shared by the records
// that keep their hrefs as text (PropVal::SetHrefText).
class UrlOriginCache {
 public:
  UrlOriginCache() = default;
  UrlOriginCache(const UrlOriginCache&) = delete;
  UrlOriginCache& operator=(const UrlOriginCache&) = delete;
  ~UrlOriginCache();
  // The origin of `text`, the last one when it is the same (no reference
  // of the caller's own).
  UrlOrigin* Get(std::string_view text);
  // Keeps no origin.
  void Reset();

 private:
  UrlOrigin* last_ = nullptr;
};

class PropValReader : public libxmlmm::XmlSaxParser {
 public:
  // What the reader found of the element names of this document (and of
  // the thread's earlier ones read with the same dictionary), by the
  // parser's interned local name and URI (and whether a prefix was
  // written): a direct-mapped table, so that an element's name costs one
  // probe instead of the URI's comparison and the dictionary's lookup.
  // Public for the table a thread keeps between readers.
  struct KnownName {
    const void* local = nullptr;  // null: unused
    const void* uri = nullptr;
    bool prefixed = false;
    const wchar_t* prefix = nullptr;  // the canonical prefix, null: skipped
    const PropDef* def = nullptr;
  };
  // An element being read: its record and its dictionary entry.  Public
  // for the stack a thread keeps between readers.
  struct OpenElement {
    PropVal* record;
    const PropDef* def;
  };
  PropValReader();
  ~PropValReader() override;

  // The root record (id 0 until the root element has closed); the caller
  // may keep it after the reader is gone.  Null before the first bytes.
  std::shared_ptr<PropVal> GetResult() const { return result_; }
  // The same, handed over: the reader keeps no reference (GetResult is
  // null afterwards), so the caller may take the tree apart.
  std::shared_ptr<PropVal> TakeResult() { return std::move(result_); }
  // Asks the reader to turn each response of a multistatus root into its
  // row the moment it ends, as ConvertMultiStatus would turn the finished
  // tree (same checks, same rows; a malformed response throws 0x8004030D
  // from Parse or Finish), so that a large listing is never held as the
  // whole response tree.  Set before the first byte.
  void ConvertMultiStatusRows() { convertRows_ = true; }
  // True when the result is a multistatus already converted that way.
  bool RowsConverted() const { return rowsConverted_; }

 protected:
  void OnStartDocument() override;
  void OnEndDocument() override;
  void OnStartElement(const ElementName& name, const Attributes& attributes) override;
  void OnEndElement(const ElementName& name) override;
  void OnCharacters(std::string_view text) override;
  void OnMessage(int level, const std::string& message) override;
  void OnFeed() override;

 private:
  int skipDepth_ = -1;
  std::string text_;
  std::vector<OpenElement> open_;  // the elements read, the root first
  std::shared_ptr<PropVal> result_;
  bool textClosed_ = false;
  bool convertRows_ = false;
  bool rowsRoot_ = false;  // convertRows_, and the root is a multistatus
  bool rowsConverted_ = false;
  size_t rows_ = 0;  // responses of the root converted so far
  TreeBudget budget_;
  // The dictionary entry of a canonical prefix and a UTF-8 local name
  // ("HV", "id"), looked up as the bytes stand; null for names the
  // dictionary does not know.  Every element and attribute of a reply is
  // looked up, through a table of this thread's that outlives the reader.
  const PropDef* Lookup(const wchar_t* prefix, std::string_view local);
  // Children the last element with a given id had (at most a few dozen),
  // reserved for its next namesake: a hint, kept for the first few ids
  // with children (a reply's records with children are of a few kinds), in
  // the reader itself so that a small reply makes no table.
  size_t ChildHint(ULONG id) const;
  void KeepChildCount(ULONG id, size_t count);
  // The multistatus conversion of `record`, an element of the root's that
  // has just ended (or the root itself).
  void ConvertRow(PropVal& record);
  struct ChildCount {
    ULONG id;
    uint32_t count;
  };
  ChildCount childCounts_[16];
  size_t childCountsUsed_ = 0;
  std::unique_ptr<KnownName[]> elementNames_;
  uint64_t namesGeneration_ = 0;  // checked before each piece (OnFeed)
  uint64_t namesDictionary_ = 0;  // the parser's Dictionary() they are of
  // The text bytes of the reply's values not yet made (pending_text.h);
  // made with the first text, one reference of the reader's own.
  TextBlock* texts_ = nullptr;
  TextBlock* Texts() { return texts_ ? texts_ : MakeTexts(); }
  TextBlock* MakeTexts();
  LocalDateCache localDates_;  // the reply's dates
  UrlOriginCache origins_;     // the scheme and host of the reply's hrefs
};

// Sets `record` from the text of its element or attribute by the kind of
// `def` (the reader's conversion rules).
void SetValueFromText(std::string_view text, PropVal& record, const PropDef& def);
// The same, its local dates through `localDates` (may be null).
void SetValueFromText(std::string_view text, PropVal& record, const PropDef& def, LocalDateCache* localDates);
// The same, the hrefs' origins shared through `origins` (may be null).
// With `texts`, a text value (texts, names, hrefs and paths) or a date
// is kept there as its bytes, not yet made (its record's list must then
// be marked, as PropValReader does); else it is made now.
void SetValueFromText(std::string_view text, PropVal& record, const PropDef& def, LocalDateCache* localDates,
                      UrlOriginCache* origins, TextBlock* texts = nullptr);

}  // namespace repoclient
