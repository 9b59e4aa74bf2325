// Switchable diagnostic output of the OCR programs, configured by the
// profile file "DebugOutput.ini" (section "Options": "DebugMode" 0 off,
// 1 append to the log file, 2 the debugger output, 3 a message box, any
// other value nothing; "MaxLogSize" in bytes, 1000000 by default), and the
// names of new temporary files.
//
// This platform has no debugger output and no interactive message box:
// modes 2 and 3 write the message as a line of standard error (mode 3
// after the box's caption "DebugOutput Window").  The log file is UTF-16LE
// lines ended by CR LF, opened without following a symbolic link and
// created with mode 0600.  Output is best effort: every failure is
// ignored.
//
// Thread safety: objects are made per use; the named mutex
// "DebugOutputMutex" (waited for at most 1000 ms) serialises the writers of
// all threads and processes.
#pragma once

#include <string>

#include "wintypes.h"

class CDebugOutput {
 public:
  // `log_path` empty: the temporary folder's "DebugOutput.log".
  explicit CDebugOutput(const std::wstring& log_path = std::wstring());
  virtual ~CDebugOutput() = default;
  void Output(const std::wstring& message);

 private:
  LONG mode_ = 0;
  std::wstring log_path_;
  DWORD max_log_size_ = 1000000;
};

// The full path of a new temporary file in the temporary folder:
// "hvi" + eight random hexadecimal digits + the process's call counter as
// eight more + "." + the extension ("tmp" when none; the given one trimmed
// of white space, one leading "." removed, cut to 16 characters).  The
// file is created (exclusively, mode 0600, empty) so that no other process
// can take the name or plant a link under it before the caller writes;
// the name is reported through CDebugOutput.  Empty when no file can be
// created.
std::wstring MakeUniqueFileName(const std::wstring& extension = std::wstring());
