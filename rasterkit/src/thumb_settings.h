// The thumbnail setting of the profile file "hv.ini": section "Settings",
// value "ThumbBrightness" (default 30).
#pragma once

namespace rasterkit {
int ThumbBrightness();
}  // namespace rasterkit
