// The values of a package annotation record (its 3-byte tag's kind and its
// body) as a repository annotation: the replay of a local import and the
// engine's import read them the same way.
//
// Kinds: 1 sticky note, 3 and 4 highlight and blackout by rectangles,
// 5 and 6 highlight and blackout by a text range, 7 and 21 stamp.  Every
// value read lies inside the body: a body shorter than its kind's values
// (a rectangle count or stamp data length running past it) is kShort and
// nothing is read from it.
#pragma once

#include <cstdint>

#include "wire/annotation_wire.h"

namespace repoclient {

enum class PackageAnnotationRead { kRead, kUnknownKind, kShort };

// The annotation type of a record's kind (wireformat::ann), or -1 for a
// kind the repository does not take.
int32_t PackageAnnotationType(uint8_t kind);
// A blackout, of rectangles or of a text range.
inline bool IsPackageBlackout(uint8_t kind) { return kind == 4 || kind == 6; }

// Fills out.type and the kind's values (a note's position and text, the
// rectangles and colour, the text range and colour, the stamp's place,
// colour, rotation (-1: none given) and data).  A rectangle whose right or
// bottom is 0 is left out.
PackageAnnotationRead ReadPackageAnnotation(uint8_t kind, const uint8_t* body, uint32_t length,
                                            wireformat::AnnotationRecord& out);

// Puts what ReadPackageAnnotation read into an annotation of its type (a
// new one's defaults, or the values it holds): a note keeps its own
// colour, a stamp its rotation when the package gives none.
void ApplyPackageAnnotation(uint8_t kind, const wireformat::AnnotationRecord& values,
                            wireformat::AnnotationRecord& annotation);

}  // namespace repoclient
