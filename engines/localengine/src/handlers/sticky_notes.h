// What the sticky-note handlers (sticky_notes.cpp) give the annotation
// changes of annotations.cpp: the text a change replaces, kept as a
// revision when the note keeps its history.
//
// Thread safety: runs under the store's lock (inside WithDatabase).
#pragma once

#include <sqlite3.h>

#include <string>

#include "wire/annotation_wire.h"

namespace localengine {

// When `stored` is a sticky note that keeps its history and `changed`
// gives it another text, keeps the stored text (its writer, its time) as
// the next revision of annotation `id`, replaced by `sid`; true then.
bool KeepReplacedText(sqlite3* db, int64_t id, const repoclient::wireformat::AnnotationRecord& stored,
                      const repoclient::wireformat::AnnotationRecord& changed, const std::string& sid);

}  // namespace localengine
