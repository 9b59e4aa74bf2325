// The copy of a document's pages (content.cpp), for the copy of a whole
// document (entries.cpp): each page a new row with a new key, sharing its
// image, text, word locations and thumbnail bodies with the original,
// with copies of its annotations (attachment files shared) and of its
// text's rows in the search index.
//
// Thread safety: runs under the store's lock, inside the change's
// transaction.
#pragma once

#include <sqlite3.h>

#include <cstdint>

namespace localengine {

// `allAnnotations` false: the pages' redactions alone (a copier without
// the see-annotations right on the source).
void CopyDocumentPages(sqlite3* db, int64_t from, int64_t to, bool allAnnotations);

}  // namespace localengine
