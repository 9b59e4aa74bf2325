// Small builders of the property trees the engine's XML replies are
// written from (wireformat's writer turns them into bytes).  Names are the
// dictionary's qualified names; an unknown name is a programming error and
// throws std::logic_error.
#pragma once

#include <cstdint>
#include <string>

#include "wire/prop_val.h"

namespace localengine {

repoclient::PropVal Element(const wchar_t* qualifiedName);
repoclient::PropVal TextProperty(const wchar_t* qualifiedName, const std::string& utf8);
repoclient::PropVal Int32Property(const wchar_t* qualifiedName, int32_t value);
repoclient::PropVal UInt32Property(const wchar_t* qualifiedName, uint32_t value);
repoclient::PropVal Int64Property(const wchar_t* qualifiedName, int64_t value);
repoclient::PropVal UInt64Property(const wchar_t* qualifiedName, uint64_t value);
// A date from seconds since 1970-01-01 00:00 UTC.
repoclient::PropVal DateProperty(const wchar_t* qualifiedName, int64_t unixSeconds);
repoclient::PropVal BoolProperty(const wchar_t* qualifiedName, bool value);

// The UTF-8 XML document of a tree.
std::string XmlDocument(const repoclient::PropVal& root);

// Wide text from UTF-8 (invalid sequences replaced) and back.
std::wstring Wide(const std::string& utf8);
std::string Utf8(const std::wstring& wide);

}  // namespace localengine
