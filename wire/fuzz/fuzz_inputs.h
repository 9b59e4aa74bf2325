// One fuzz input for each reply reader: what the libFuzzer targets run and
// what the replay test runs over the committed corpus.  A reader may
// reject an input (it throws kHrBadResponse or a standard exception); it
// must never crash, over-read, leak or hang.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "wire/entry_list_reader.h"
#include "wire/lazy_spool_buf.h"
#include "wire/prop_val_reader.h"
#include "wire/property_dictionary.h"
#include "wire/report_reader.h"

namespace repoclient::fuzz {

inline void EnsureDictionary() {
  static const bool built = [] {
    InitializePropertyMap();
    return true;
  }();
  (void)built;
}

// The XML reader fed in pieces: the first byte chooses the piece size, so
// the fuzzer also explores chunk boundaries, and by its bit 6 whether the
// reader makes a multistatus's responses into rows as they end, by its
// bit 7 whether the last piece ends the document itself (as a reply of
// declared length does).
inline void XmlReplyInput(const uint8_t* data, size_t size) {
  EnsureDictionary();
  if (size == 0) return;
  size_t piece = 1 + data[0] % 64;
  const bool rows = data[0] & 64;  // the responses made rows as they end
  const bool last = data[0] & 128;  // the last piece through ParseLast
  ++data, --size;
  try {
    std::shared_ptr<PropVal> tree;
    {
      PropValReader reader;
      if (rows) reader.ConvertMultiStatusRows();
      for (size_t at = 0; at < size; at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        if (last && at + n == size) {
          reader.ParseLast(reinterpret_cast<const char*>(data + at), n);
        } else {
          reader.Parse(reinterpret_cast<const char*>(data + at), n);
        }
      }
      reader.Finish();
      tree = reader.TakeResult();
    }
    // Every value reached as a caller would (texts kept as the reply's
    // bytes are made then), after the reader is gone.
    std::vector<const PropVal*> open;
    if (tree) open.push_back(tree.get());
    size_t characters = 0;
    while (!open.empty()) {
      const PropVal* record = open.back();
      open.pop_back();
      if (record->value.vt == VT_BSTR) characters += SysStringLen(record->value.bstrVal);
      for (const PropListRef* list : {&record->children, &record->properties})
        if (*list)
          for (const PropVal& inner : **list) open.push_back(&inner);
    }
    (void)characters;
  } catch (HRESULT) {
  } catch (const std::exception&) {
  }
}

// A binary reader over the bytes in memory, or through a spool that moved
// to its file (first byte odd) with a small block, so both read paths run.
template <class Reader>
void BinaryInput(const uint8_t* data, size_t size) {
  EnsureDictionary();
  if (size == 0) return;
  bool throughFile = data[0] & 1;
  ++data, --size;
  try {
    Reader reader;
    if (throughFile) {
      LazySpoolBuf spool(64, 64);
      spool.sputn(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
      reader.SetBlockSize(16);
      reader.Load(spool);
    } else {
      reader.LoadMemory(data, size);
    }
  } catch (HRESULT) {
  } catch (const std::exception&) {
  }
}

// The listing reader both ways: as a tree, and keeping the rows as their
// bytes with every cell then made from them (the check pass must leave no
// cell that over-reads or fails).
inline void EntryListInput(const uint8_t* data, size_t size) {
  BinaryInput<EntryListReader>(data, size);
  if (size == 0) return;
  try {
    EntryListReader reader;
    if (!reader.LoadKept(nullptr, data + 1, size - 1)) return;
    for (size_t r = 0; r < reader.KeptRowCount(); ++r)
      for (size_t c = 0; c < reader.Columns().size(); ++c) {
        PropVal cell;
        reader.ReadCell(r, c, cell);
      }
  } catch (HRESULT) {
  } catch (const std::exception&) {
  }
}
inline void ReportInput(const uint8_t* data, size_t size) { BinaryInput<ReportReader>(data, size); }

}  // namespace repoclient::fuzz
