// How the reply writers turn the values of reply records back into wire
// values: string bytes by code page, the wire text of href, path and name
// values, dates as UTC FILETIMEs, GUID bytes and decimal texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wire/prop_val.h"
#include "wintypes.h"

namespace repoclient::wireformat {

// UTF-8 for code page 65001, UTF-16LE for any other.
std::string EncodeText(std::wstring_view text, uint16_t codePage);

// The text the server sends for a string record of `kind`: an href's URL
// text, a path's "/"-separated path, a name with "/" and "\" exchanged,
// else the BSTR as it stands.
std::wstring WireText(const repoclient::PropVal& record, USHORT kind);

// A DATE as the wire's UTC FILETIME ticks; `fromLocal` undoes the reader's
// shift to local time.  0 when the date cannot be represented.
uint64_t DateToWireTicks(DATE date, bool fromLocal);

void PutGuid(std::string& out, const GUID& guid);

// The text of a VT_DECIMAL (or any number) by the platform's conversion.
std::wstring NumberText(const VARIANT& value);

// The bytes of a VT_ARRAY | VT_UI1 value.
std::string ArrayBytes(const VARIANT& value);

}  // namespace repoclient::wireformat
