// The library's diagnostic trace: one process-wide output file that the
// application object opens (EnableTracing) and closes (DisableTracing).
// Every constructor, destructor and COM method writes its class and method
// name; request, login, error and reader code write what they send,
// receive and fail on.  Callers never pass a password, a session token or
// an Authorization value to these functions.
//
// Line format: "HH:MM:SS.mmm [tid] " (local time, thread id at least four
// digits), the caller's text, CR LF; at most 512 characters in all, a
// longer text is cut.  Narrow lines are written as their bytes, wide lines
// as UTF-8.  Each line is one write(2) call, unbuffered.
//
// Thread safety: all functions may be called from any thread.  Opening and
// closing are serialised; writers hold a reference to the open file, so a
// line written while another thread switches the file goes to the old file
// or the new one, never elsewhere.  While no file is open a trace call
// costs one atomic load and formats nothing.
#pragma once

#include <cstdarg>

namespace repoclient {

// True while a trace file is open: test this before building costly text.
bool IsTraceOn();

// One line from a printf format.
void TraceA(const char* format, ...) __attribute__((format(printf, 1, 2)));
void TraceW(const wchar_t* format, ...);
void TraceVA(const char* format, va_list args);
void TraceVW(const wchar_t* format, va_list args);

// Closes the open trace file and opens `fileName` emptied (created when
// missing; an existing file is made mode 0600).  A symbolic link at the
// name, or anything but a regular file, is refused and left as it is.  A
// failed open leaves tracing off; a null name changes nothing.
void SetTraceFile(const wchar_t* fileName);

// Closes the trace file; tracing is off afterwards.
void CloseTraceFile();

}  // namespace repoclient
