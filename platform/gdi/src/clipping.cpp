// Rectangular regions and the clip region of a device context.
#include <algorithm>

#include "gdi_objects.h"

using hv::gdi::DeviceContext;
using hv::gdi::ObjectKind;
using hv::gdi::Region;
using hv::gdi::Registry;

namespace {

// Keeps clipping to single rectangles that are copied by value between Region objects and device
// contexts. Each public call locks the registry mutex before it looks up a handle, and holds it
// until it returns. SelectClipRgn stores a region as given, IntersectClipRect narrows the current
// area, and GetClipBox reports what is left inside the bitmap.
RECT Normalised(int x1, int y1, int x2, int y2) {
  return RECT{std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2)};
}

Region* FindRegion(Registry& reg, HRGN h) {
  hv::gdi::GdiObject* o = reg.Find(reinterpret_cast<HGDIOBJ>(h));
  // The kind test is what makes the downcast valid; a brush or bitmap handle yields null.
  return o && o->kind == ObjectKind::kRegion ? static_cast<Region*>(o) : nullptr;
}

int KindOf(const RECT& r) { return (r.right > r.left && r.bottom > r.top) ? SIMPLEREGION : NULLREGION; }

}  // namespace

extern "C" HRGN CreateRectRgn(int x1, int y1, int x2, int y2) {
  auto& reg = Registry::Get();
  std::lock_guard lock(reg.mutex());
  return reinterpret_cast<HRGN>(reg.Add(std::make_unique<Region>(Normalised(x1, y1, x2, y2))));
}

extern "C" int GetRgnBox(HRGN hrgn, LPRECT lprc) {
  auto& reg = Registry::Get();
  std::lock_guard lock(reg.mutex());
  Region* r = FindRegion(reg, hrgn);
  if (!r || !lprc) return RGN_ERROR;
  int kind = KindOf(r->box);
  *lprc = kind == NULLREGION ? RECT{0, 0, 0, 0} : r->box;
  return kind;
}

extern "C" int GetClipRgn(HDC hdc, HRGN hrgn) {
  auto& reg = Registry::Get();
  std::lock_guard lock(reg.mutex());
  DeviceContext* dc = reg.FindDC(hdc);
  Region* r = FindRegion(reg, hrgn);
  if (!dc || !r) return -1;
  // Both handles must be live even when there is no clip to report, and the region then keeps its
  // old box.
  if (!dc->hasClip) return 0;
  r->box = dc->clip;
  return 1;
}

extern "C" int SelectClipRgn(HDC hdc, HRGN hrgn) {
  auto& reg = Registry::Get();
  std::lock_guard lock(reg.mutex());
  DeviceContext* dc = reg.FindDC(hdc);
  if (!dc) return RGN_ERROR;
  // A null handle lifts the clip, whereas a handle that is not a live region is an error and
  // leaves the clip as it was.
  if (!hrgn) {
    dc->hasClip = false;
    return SIMPLEREGION;
  }
  Region* r = FindRegion(reg, hrgn);
  if (!r) return RGN_ERROR;
  dc->hasClip = true;
  dc->clip = r->box;
  return KindOf(dc->clip);
}

extern "C" int IntersectClipRect(HDC hdc, int left, int top, int right, int bottom) {
  auto& reg = Registry::Get();
  std::lock_guard lock(reg.mutex());
  DeviceContext* dc = reg.FindDC(hdc);
  if (!dc) return RGN_ERROR;
  RECT cur = dc->hasClip ? dc->clip
                         : (dc->bitmap ? RECT{0, 0, dc->bitmap->width, dc->bitmap->height} : RECT{0, 0, 0, 0});
  RECT r = Normalised(left, top, right, bottom);
  // With a current area of (0,0,100,50), the corners (80,60) and (20,10) are first ordered and
  // then give (20,10,80,50).
  RECT out{std::max(cur.left, r.left), std::max(cur.top, r.top), std::min(cur.right, r.right),
           std::min(cur.bottom, r.bottom)};
  if (out.right <= out.left || out.bottom <= out.top) out = RECT{0, 0, 0, 0};
  // Set even for an empty result: an empty clip blocks all drawing, while no clip would open the
  // whole bitmap.
  dc->hasClip = true;
  dc->clip = out;
  return KindOf(out);
}

extern "C" int GetClipBox(HDC hdc, LPRECT lprect) {
  auto& reg = Registry::Get();
  std::lock_guard lock(reg.mutex());
  DeviceContext* dc = reg.FindDC(hdc);
  if (!dc || !lprect) return RGN_ERROR;
  *lprect = hv::gdi::DrawableBox(*dc);
  int kind = KindOf(*lprect);
  if (kind == NULLREGION) *lprect = RECT{0, 0, 0, 0};
  return kind;
}
