#include "thumb_settings.h"

#include "winbase.h"

namespace rasterkit {

int ThumbBrightness() {
  // "hv.ini" named without a folder is the profile file of the Windows
  // directory.
  return int(GetPrivateProfileIntW(L"Settings", L"ThumbBrightness", 30, L"hv.ini"));
}

}  // namespace rasterkit
