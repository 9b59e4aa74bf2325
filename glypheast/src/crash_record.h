// The host's crash record: when the program faults (a bad memory access,
// an illegal instruction, an arithmetic fault, an abort such as an
// exception that nothing caught), it writes what it knows of the fault into
// one file of the user's own crash folder, then ends with that signal and
// without a core dump.
//
// The record: <runtime directory>/crash/VEZadave.dmp (hvruntime_dir.h: the
// folder is the user's own, mode 0700), mode 0600, written anew at each
// crash (a link in its place is not followed), as text lines:
//   glypheast crash record
//   signal <number> <name>
//   code <si_code>
//   address 0x<faulting address>
//   instruction 0x<program counter>
//   process <pid>
//   backtrace:
//   <one frame a line>
//
// Thread safety: install once, on the main thread, before serving.  The
// handler itself uses only async-signal-safe calls; a second thread that
// faults while a record is being written waits for the end.
#pragma once

#include <string>

namespace glypheast {

// False when the crash folder cannot be made (a crash then writes nothing,
// and still ends the process without a core dump).
bool InstallCrashHandler();

// The record's path; empty before InstallCrashHandler or when it failed.
std::string CrashRecordPath();

}  // namespace glypheast
