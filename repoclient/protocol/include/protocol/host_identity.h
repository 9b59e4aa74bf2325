// Small host-facing helpers: which network adapter addresses may identify
// the client machine, and which texts are file-system paths.
//
// Thread safety: all functions are reentrant.
#pragma once

#include <cstdint>

namespace repoclient {

// Whether an adapter address with these first three bytes is a real,
// globally administered or well-known vendor address that may stand for
// the machine: 00-xx-xx unless xx-xx is 00-00; 02, 04, 06 and 08 always;
// odd (multicast) first bytes never; other even first bytes only for the
// vendor prefixes 10-00-5A, 10-00-E8, 80-00-10, A0-6A-00, AA-00-00..04.
bool IsMacPrefixAccepted(uint8_t b0, uint8_t b1, uint8_t b2);

// "C:..." (an ASCII letter and a colon) or "\\x..." (two backslashes and a
// letter or digit).
bool IsDriveOrUncPath(const wchar_t* text);

// A drive or UNC path, or any text without a colon ("relative\dir");
// "http://x" is not.  Null is not a path.
bool IsFilePathText(const wchar_t* text);

}  // namespace repoclient
