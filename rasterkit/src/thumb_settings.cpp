#include "thumb_settings.h"

namespace rasterkit {

int ThumbBrightness() {
  // The profile file lives in the Windows folder; until the platform's
  // profile functions read it, the documented default applies.
  return 30;
}

}  // namespace rasterkit
