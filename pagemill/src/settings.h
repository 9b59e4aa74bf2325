// Settings: the client profile's values ("Software\Halvorn\Client\Profile",
// per user, else per machine) and pagemill's own key
// ("SOFTWARE\Halvorn\Pagemill"), with the folder for temporary files.
//
// Thread safety: every function reads the registry afresh; any thread.
#pragma once

#include <string>

namespace pagemill {

// The profile value `name` of `subkey` as a string: the per-user value when
// it exists and fits `capacity` - 1 characters, else the per-machine one,
// else `fallback` (cut to capacity - 1).  Answers the length in *out.
size_t ReadProfileString(const wchar_t* subkey, const wchar_t* name, const wchar_t* fallback, std::wstring* out,
                         size_t capacity);
// The profile value as a decimal integer (leading digits; 0 when the text
// begins with none); `fallback` when missing, empty or over 19 characters.
int ReadProfileInt(const wchar_t* subkey, const wchar_t* name, int fallback);

// The string value `name` of pagemill's key: the per-user key when it
// exists (a value missing there is not looked for per machine), else the
// per-machine key; empty for a missing value or one that is not a string.
std::wstring ReadPagemillSetting(const wchar_t* name);

// The folder for pagemill's temporary files, ending with a separator: the
// setting "CacheDirectory", else the user's temporary folder.
std::wstring GetCacheDirectory();

// The JPEG quality of exported pages ("Settings", "JPEGCompression", 90).
int JpegQuality();

}  // namespace pagemill
