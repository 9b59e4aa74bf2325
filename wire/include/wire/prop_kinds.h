// Declared kinds of protocol values: what a reader converts an element's
// text to and what a writer writes.  Plain VARTYPE numbers mean a VARIANT
// of that type; 129 and up are kinds of this protocol; 0x2000 + a kind is a
// list whose members have that kind.
//
// Thread safety: constants only.
#pragma once

#include "wintypes.h"

namespace repoclient {

inline constexpr USHORT kKindNone = 0;        // nothing declared
inline constexpr USHORT kKindElement = 1;     // children and attributes only
inline constexpr USHORT kKindI2 = 2;          // VT_I2
inline constexpr USHORT kKindI4 = 3;          // VT_I4
inline constexpr USHORT kKindR4 = 4;          // VT_R4
inline constexpr USHORT kKindR8 = 5;          // VT_R8
inline constexpr USHORT kKindDate = 7;        // VT_DATE, UTC on the wire, local in the tree
inline constexpr USHORT kKindText = 8;        // VT_BSTR
inline constexpr USHORT kKindError = 10;      // VT_ERROR: a value that failed to convert
inline constexpr USHORT kKindBool = 11;       // VT_BOOL
inline constexpr USHORT kKindDecimal = 14;    // VT_DECIMAL (listings only)
inline constexpr USHORT kKindUI4 = 19;        // VT_UI4
inline constexpr USHORT kKindI8 = 20;         // VT_I8
inline constexpr USHORT kKindUI8 = 21;        // VT_UI8
inline constexpr USHORT kKindUInt = 23;       // VT_UINT: carries no value
inline constexpr USHORT kKindHref = 129;      // a URL
inline constexpr USHORT kKindPath = 130;      // an entry URL shown as a repository path
inline constexpr USHORT kKindName = 131;      // text with "/" and "\" exchanged on the wire
inline constexpr USHORT kKindUtcDate = 132;   // VT_DATE holding a UTC instant (listings only)
inline constexpr USHORT kKindTimeOfDay = 133; // VT_DATE holding a time of day (listings only)
inline constexpr USHORT kKindLocalDate = 134; // VT_DATE written without zone conversion
inline constexpr USHORT kKindList = 0x2000;   // list bit; the low bits are the member kind
inline constexpr USHORT kKindBytes = 0x2011;  // VT_ARRAY | VT_UI1, base64 on the wire

constexpr bool IsListKind(USHORT kind) { return (kind & kKindList) != 0 && kind != kKindBytes; }

}  // namespace repoclient
