// The annotations of a repository page (IHVPage) for the burn-in: counts
// and annotations through the page's interface, each annotation's values
// read by the names of its kind's members (late-bound, as a script reads
// them, until the kinds' interfaces are declared).  Any failed read raises
// the object's COM error; a missing object or point raises E_POINTER.
//
// Thread safety: the caller's thread.
#pragma once

#include <memory>

#include "annotation_drawing.h"
#include "oaidl.h"

namespace pagemill {

std::unique_ptr<AnnotationSource> RepositoryAnnotations(IDispatch* page);

// The rectangle of a word found by a search (an object whose Dimensions
// is a rectangle record or a rectangle object).
PageRect FoundWordRect(const VARIANT& word);

}  // namespace pagemill
