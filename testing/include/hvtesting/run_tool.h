// Running an outside checker program (qpdf, pdfimages, ...) from a test.
//
// Thread safety: as safe as popen.
#pragma once

#include <string>

namespace hv::test {
// True when the program is on PATH.
bool HaveTool(const std::string& name);
// Runs a shell command line; answers its exit status (0 = success) and
// appends its standard output and error to *out.
int RunTool(const std::string& command, std::string* out);
}  // namespace hv::test
