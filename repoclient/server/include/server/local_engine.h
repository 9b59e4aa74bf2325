// The local offline edition: the engine program that serves a database
// folder on this computer, and the repository list of such a folder.
//
// StartLocalEngine gets an engine for one database folder: it reuses the
// engine this process started for the folder while its pipe answers, or
// starts the program (without a shell) with " -pipename <pipe> -dbpath
// <folder>", waits for the "port" record on the pipe (20 attempts, each at
// most about a second for the connection and 20 s for the record) and
// records it.  The library never stops an engine; an engine learns of its
// end through its pipe.
//
// Thread safety: one process-wide lock serialises whole runs of
// StartLocalEngine, the waits included.
#pragma once

#include <string>
#include <vector>

#include "atlbase.h"

namespace repoclient {

// A new server object for "localhost" on the engine's port, or null when
// no engine could be had (nothing else is reported).  Throws only
// E_OUTOFMEMORY.
CComPtr<IDispatch> StartLocalEngine(std::wstring programPath, std::wstring databaseFolder);

// The folder key of the engine table: doubled backslashes made single, and
// a path that begins with a backslash given a second one.
std::wstring NormalizeEngineFolder(std::wstring path);

// The lines of an engine file list ("#" comments skipped, each line cut at
// its first CR, LF or NUL, a line over 255 characters read in pieces of
// 255); UTF-16LE with its byte-order mark, else UTF-8.  Empty when the
// file does not open; a list over 1 MiB is not read.
std::vector<std::wstring> ReadEngineFileList(const std::wstring& filePath);
// Whether every name, appended to the folder, opens for reading.
bool EngineFilesPresent(const std::wstring& folder, const std::vector<std::wstring>& names);
// Whether a file-list entry stays inside the folder it is appended to: not
// absolute, no drive, no UNC form, no ".." segment.
bool IsContainedEngineFile(const std::wstring& name);

}  // namespace repoclient
