// Pages added to a PDF that the engine wrote: where an append starts, and
// append sessions.
//
// An append session (HVImage_BeginAppend .. HVImage_EndAppend) lets a
// caller that adds many pages to one PDF pay for the durability of the
// file once instead of once a page.  Without one, every page added in
// place journals the file's tail, flushes the journal, the file and the
// folder, and removes the journal again.  Inside one, the first page added
// in place journals the file as it was before the session, later pages
// add to the same journalled write without flushing, and the end of the
// session flushes the file once and removes the journal.  A process that
// ends inside a session leaves the journal, and the next read or write
// puts the file back as it was before the session; a page that fails
// inside a session leaves the pages before it, as it does outside one.
//
// Thread safety: the table of sessions is guarded by one lock and each
// session's write by its own (a write of one file looks at the sessions
// of all, for its other names); one thread at a time writes to a file (as
// with any write of the library).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace rasterkit {

// Where the engine's next page of a PDF it wrote goes: over the old page
// tree (object 3, the last object, named by entry 3 of the one cross-
// reference table), so an append overwrites only the file's tail from
// there.  False for any file of another layout (the engine refuses to add
// to those).
bool PdfAppendStart(int fd, uint64_t* from);
// The same for the file at path.
bool PdfAppendStartOf(const std::string& path, uint64_t* from);

// Adds a page to the PDF at target (links resolved) inside that target's
// append session: `save` writes it through the descriptor it is given and
// answers the engine's result, which goes to *answer.  False when target
// has no session or the page is not added in place (the caller then
// writes as without a session).
bool SaveInAppendSession(const std::string& target, const std::function<int(int fd)>& save, int* answer);

// True when target (by this name) has an append session.
bool HasAppendSession(const std::string& target);

// Before a write to target that is not a page of its session: the pages
// that sessions of the file (under any of its names) added are flushed
// and their journals removed (the sessions go on).
void FlushAppendSessions(const std::string& target);

// True while target's session holds the file (its journal is its own).
bool AppendSessionHoldsFile(const std::string& target);

}  // namespace rasterkit
