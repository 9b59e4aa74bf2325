// What the annotation handlers (annotations.cpp) give the page handlers of
// content.cpp: a page's annotations for its reply, and the copy of a
// page's annotations onto its copy.  A page's annotations go with the page
// row: they move with it and are deleted with it (ON DELETE CASCADE).
//
// Thread safety: runs under the store's lock (inside WithDatabase).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>

#include "wire/prop_val.h"
#include "wire/annotation_wire.h"
#include "localengine/router.h"

namespace localengine {

// "HV:annotations" with one "HV:ann" per annotation of page row `page`
// that the caller sees, in the order they were made: without the
// see-annotations right on the document only its redactions.
repoclient::PropVal PageAnnotationsElement(sqlite3* db, int64_t page, const Call& call);

// Copies the annotations of page row `from` to page row `to` (new ids,
// the same values and dates): every one, or for a copier without the
// see-annotations right on the source (`all` false) its redactions alone,
// so that a copy never shows what the source hid from its copier.
void CopyPageAnnotations(sqlite3* db, int64_t from, int64_t to, bool all);

// Whether page row `page` holds an annotation other than a redaction.
bool HoldsAnnotationsBeyondRedactions(sqlite3* db, int64_t page);

// The files of the attachments of page row `from` for their copies on page
// row `to`, the annotations made there after id `before` (in the same
// order) (attachments.cpp).
void CopyAttachmentFiles(sqlite3* db, int64_t from, int64_t to, int64_t before);

// The code of a refused change of a protected annotation.
inline constexpr uint32_t kProtectedAnnotation = 0x80040452;
// The refusal (403) of a change or delete of annotation `id` of page row
// `page` by the account `sid` when it is protected: only its creator and
// administrators change it.
std::optional<Reply> ProtectedAnnotationRefusal(sqlite3* db, int64_t page, int64_t id, const std::string& sid,
                                                bool administrator);

// The annotation `id` of page row `page`, or none.
std::optional<repoclient::wireformat::AnnotationRecord> StoredAnnotation(sqlite3* db, int64_t page, int64_t id);
// A new annotation of page row `page` made by `creator` now; its id.
int64_t AddAnnotation(sqlite3* db, int64_t page, const repoclient::wireformat::AnnotationRecord& r,
                      const std::string& creator);
// The kind values of annotation `id` replaced by those of `r` (the common
// columns stay; the change date is now).
void StoreAnnotationValues(sqlite3* db, int64_t id, const repoclient::wireformat::AnnotationRecord& r);

}  // namespace localengine
