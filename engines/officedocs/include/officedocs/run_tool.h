// Running the outside converters (pdftotext, antiword, LibreOffice, ...):
// a program with its arguments (no shell), its standard output gathered,
// a time-out after which it is killed, and LibreOffice's command line with
// a private profile in which macros are switched off.
//
// Thread safety: every function may run on any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "wintypes.h"

namespace officedocs {

enum class ToolResult { kDone, kFailed, kTimedOut, kNotStarted, kTooLarge };

// Runs argv[0] (found on PATH when it has no slash) with standard input
// from /dev/null and standard error dropped; its output goes into *output
// (at most maxOutput bytes).  A program still running at the time-out is
// killed (its whole process group) and kTimedOut answered; an exit status
// other than 0 is kFailed.
ToolResult RunTool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, std::string* output,
                   size_t maxOutput = size_t(256) << 20);

// A run's result as an HRESULT: S_OK; HRESULT_FROM_WIN32(ERROR_TIMEOUT)
// past the time-out; HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) for a program
// that is not installed; E_OUTOFMEMORY for too much output; E_FAIL when
// the program failed.
HRESULT ToolHresult(ToolResult result);

// The path of a program on PATH; empty when it is not installed.
std::string FindProgram(const std::string& name);

// LibreOffice's headless command line ("soffice --headless ...") with a
// private profile under `profileFolder` (made with macros disabled on
// first use), followed by `arguments`; empty when LibreOffice is missing.
std::vector<std::string> LibreOfficeCommand(const std::string& profileFolder, const std::vector<std::string>& arguments);

// A new private folder (mode 0700) under the temporary folder, removed by
// the destructor with its contents.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The time-out of a conversion: the DWORD "TimeoutMs" of HKLM
// "SOFTWARE\Halvorn\Officedocs" when set above 0, else `fallback`.
std::chrono::milliseconds ConversionTimeout(std::chrono::milliseconds fallback);

}  // namespace officedocs
