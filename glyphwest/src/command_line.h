// The host's command-line switches.
#pragma once

#include <string>

namespace glyphwest {

enum class Switch { kServe, kRegister, kUnregister };

// Looks for the first "-" or "/" and compares the whole rest of the line
// after it with the switch words (case ignored), then the next "-" or "/"
// after that point, and so on: "Embedding" and "Automation" serve,
// "UnregServer" and "RegServer" unregister and register; no match serves.
Switch ScanCommandLine(const std::wstring& line);

}  // namespace glyphwest
