// The host's file helpers: text read line by line (UTF-16LE after a
// byte-order mark, else the ANSI code page), whole files written, files
// appended.  Paths are the platform's wide paths.
//
// Thread safety: reentrant.
#pragma once

#include <string>
#include <vector>

namespace glyphwest {

// The file's lines without their line ends, read with CStdioFileEx; false
// when it cannot be opened or read.  A file starting FF FE is UTF-16LE (the
// mark is not part of the first line); any other is in the ANSI code page.
bool ReadTextLines(const std::wstring& path, std::vector<std::wstring>* lines);
// Writes the bytes to a new file beside the target and renames it over the
// target, so that the target is either whole or absent (as before); false
// on failure.
bool WriteWholeFile(const std::wstring& path, const std::string& bytes);
// The byte-order mark FF FE, then the text's UTF-16LE code units.
bool WriteUtf16File(const std::wstring& path, const std::wstring& text);
// The text's UTF-16LE code units (no byte-order mark).
std::string Utf16Bytes(const std::wstring& text);
// Appends the source's bytes to the target (created when missing); when
// skip_bom is set and the target is not empty, a leading FF FE of the
// source is left out, so that a text file holds one byte-order mark.
// Returns the bytes appended, 0 when either file cannot be opened.
long long FileAppend(const std::wstring& target, const std::wstring& source, bool skip_bom);
bool FileExists(const std::wstring& path);
// Moves a finished file to its place: renamed when both are on one file
// system, else copied beside the target and renamed there; the source is
// removed.  The target is never seen half-written.
bool MoveResultFile(const std::wstring& source, const std::wstring& target);

}  // namespace glyphwest
