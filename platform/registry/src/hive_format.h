// The text form of one registry file (one tree: HKEY_CURRENT_USER or
// HKEY_LOCAL_MACHINE).  The format is written up in hive_format.cpp.
//
// Thread safety: reentrant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "key_path.h"
#include "key_tree.h"

namespace hv::reg {

// The file text of the tree below root, with its generation line when
// `generation` is not 0.  Deterministic: the same tree and generation always
// give the same bytes.  Cost: linear in the tree's size.
std::string FormatHive(const RegKey& root, uint64_t generation = 0);

// Parses file text into *root (which is cleared first).  False for anything
// malformed, with *bad_line (optional) set to the 1-based line at fault;
// *root is then unspecified.  *generation (optional) gets the file's
// generation, 0 when it has none.  Never reads outside text.  Cost: linear.
bool ParseHive(std::string_view text, RegKey* root, size_t* bad_line = nullptr, uint64_t* generation = nullptr);

// The body of one journal record: the steps of one change, each appended
// after it was made to the tree.  `full` is the key's path from the tree's
// root with the names the change used.
class Edits {
 public:
  void MadeKey(const KeyPath& full);
  void SetValue(const KeyPath& full, const RegValue& value);
  void DeletedValue(const KeyPath& full, std::wstring_view name);
  void EmptiedKey(const KeyPath& full);
  void RemovedKey(const KeyPath& full);

  bool empty() const { return text_.empty(); }
  const std::string& text() const { return text_; }

 private:
  void PutKeyLine(char lead, const KeyPath& full);
  std::string text_;
};

// The journal's first line, for a file of that generation.
std::string FormatJournalHead(uint64_t generation);
// Reads the first line from the start of a journal: its generation and
// where the records begin.  False when it is not a journal's first line.
bool ParseJournalHead(std::string_view text, uint64_t* generation, size_t* records);

// A whole record (head and body) of a change whose edits are `body`.
std::string FormatJournalRecord(std::string_view body);
// Reads the record at text[at..]: kWhole with its body and the offset after
// it; kUnfinished for a record cut short by the end of the text, or a last
// one that fails its checksum (a write that never finished); kDamaged for
// anything else.  Bodies are views into `text`.
enum class RecordRead { kWhole, kUnfinished, kDamaged };
RecordRead ParseJournalRecord(std::string_view text, size_t at, std::string_view* body, size_t* next);

// Applies a journal record's body to *root, making the change again.
// False for anything malformed (*root is then partly changed: read the
// file again).  Cost: linear in the text.
bool ApplyEdits(std::string_view text, RegKey* root);

}  // namespace hv::reg
