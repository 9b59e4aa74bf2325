// PropValXmlMemo: the XML request body of a PropVal tree (as XmlWriter and
// WritePropValXml write it), kept for the next body of an equal tree.  A
// client loading entry after entry sends the same column list each time,
// and writing it costs many times more than telling that it is the same.
//
// Trees are compared by everything the writing reads of them: ids, kinds,
// value types and values, template field names, which records are
// attributes and which children, in order; a URL by the text it is
// written as.  A tree holding a value whose text depends on more than the
// tree (a date: the time zone; a floating-point number or a decimal;
// bytes; any other value type) is written anew each time, and so is every
// tree after the property dictionary changed.
//
// Thread safety: none; a memo belongs to the transport whose requests it
// writes.
#pragma once

#include <cstdint>
#include <string>

#include "wire/prop_val.h"

namespace repoclient {

class PropValXmlMemo {
 public:
  // The document for `tree` as its root; valid until the next call.
  // Throws what WritePropValXml throws (nothing is kept then).
  const std::string& Write(const PropVal& tree);
  // Once the document is sent: one that cannot be used again (its tree had
  // values written anew each time) or a large one is let go, so that an
  // upload's body is not kept until the next request.
  void Trim();

 private:
  std::string key_;   // the kept document's tree
  std::string next_;  // the tree asked for, made here to compare
  std::string xml_;
  uint64_t generation_ = 0;  // the dictionary's, when the document was written
  bool held_ = false;
};

}  // namespace repoclient
