// Small host-facing helpers: the host id the login sends (X-HV-HostID),
// which network adapter addresses may identify the client machine, which
// SIDs are repository trustees, which texts are file-system paths, and the
// short form of a path.
//
// Thread safety: all functions are reentrant.
#pragma once

#include <cstdint>
#include <string>

#include "winsecurity.h"

namespace repoclient {

// Writes the machine's host id into `buffer` (18 bytes, NUL-padded): the
// address of the first Ethernet, token-ring or FDDI adapter whose address
// IsMacPrefixAccepted takes ("02-00-4c-4f-4f-50"), else the serial number
// of the Windows drive's volume as two 16-bit halves ("ab-c").  False, with
// the buffer unchanged, when neither exists (or `buffer` is null).
bool CalculateHostId(char* buffer);

// The short form of `path` (here the path itself, once it exists); empty
// when that fails or does not fit in MAX_PATH characters.
std::wstring GetShortPath(const wchar_t* path);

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

// True for the SID of a repository user or group: authority 9 (resource
// manager), exactly six sub-authorities, the first 0xBADCAD (12246189), as
// in "S-1-9-12246189-...".  Every other valid SID is a Windows account's;
// an invalid SID or null is neither.
bool IsRepositoryTrusteeSid(PSID sid);

}  // namespace repoclient
