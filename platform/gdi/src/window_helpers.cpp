// FillRect, system colours, the virtual screen and rectangle helpers: the
// window-manager calls that drawing code needs where no window system is.
#include <algorithm>

#include "gdi_objects.h"

using hv::gdi::Brush;
using hv::gdi::DeviceContext;
using hv::gdi::ObjectKind;
using hv::gdi::Registry;

extern "C" int FillRect(HDC hDC, const RECT* lprc, HBRUSH hbr) {
  if (!lprc) return 0;
  auto& reg = Registry::Get();
  std::lock_guard lock(reg.mutex());
  DeviceContext* dc = reg.FindDC(hDC);
  hv::gdi::GdiObject* o = reg.Find(reinterpret_cast<HGDIOBJ>(hbr));
  if (!dc || !o || o->kind != ObjectKind::kBrush) return 0;
  COLORREF color = static_cast<Brush*>(o)->color;
  // The fill is recorded with the caller's full rectangle, before clipping, so it is logged even
  // if no pixel changes.
  hv::gdi::RecordFill(*dc, *lprc, color);
  RECT box = hv::gdi::DrawableBox(*dc);
  // Intersects the rectangle with the drawable box, since the rows below are written directly.
  int x0 = std::max(box.left, lprc->left), x1 = std::min(box.right, lprc->right);
  int y0 = std::max(box.top, lprc->top), y1 = std::min(box.bottom, lprc->bottom);
  uint32_t p = hv::gdi::PixelOf(color);
  for (int y = y0; y < y1; ++y) {
    uint32_t* row = &dc->bitmap->pixels[size_t(y) * dc->bitmap->width];
    // A rectangle wholly to one side of the box makes x1 less than x0; the max turns that into an
    // empty range. Vertically, the loop condition does the same.
    std::fill(row + x0, row + std::max(x0, x1), p);
  }
  return 1;
}

extern "C" DWORD GetSysColor(int nIndex) { return nIndex == COLOR_WINDOW ? RGB(255, 255, 255) : RGB(0, 0, 0); }

extern "C" HBRUSH GetSysColorBrush(int nIndex) {
  // Two stock brushes made once; DeleteObject refuses them.
  static HBRUSH window = [] {
    auto& reg = Registry::Get();
    std::lock_guard lock(reg.mutex());
    return reinterpret_cast<HBRUSH>(reg.Add(std::make_unique<Brush>(RGB(255, 255, 255), true)));
  }();
  static HBRUSH other = [] {
    auto& reg = Registry::Get();
    std::lock_guard lock(reg.mutex());
    return reinterpret_cast<HBRUSH>(reg.Add(std::make_unique<Brush>(RGB(0, 0, 0), true)));
  }();
  return nIndex == COLOR_WINDOW ? window : other;
}

// There are no windows here, so every call fails, but the rectangle is still zeroed for callers
// that ignore the result.
extern "C" BOOL GetClientRect(HWND, LPRECT lpRect) {
  if (lpRect) *lpRect = RECT{0, 0, 0, 0};
  return FALSE;
}

extern "C" int GetSystemMetrics(int nIndex) {
  switch (nIndex) {
    case SM_CXSCREEN: return HV_SCREEN_WIDTH;
    case SM_CYSCREEN: return HV_SCREEN_HEIGHT;
    default: return 0;
  }
}

extern "C" BOOL SetRect(LPRECT lprc, int xLeft, int yTop, int xRight, int yBottom) {
  if (!lprc) return FALSE;
  *lprc = RECT{xLeft, yTop, xRight, yBottom};
  return TRUE;
}

extern "C" BOOL SetRectEmpty(LPRECT lprc) { return SetRect(lprc, 0, 0, 0, 0); }

// A null pointer counts as empty, as does any rectangle with zero or negative width or height.
extern "C" BOOL IsRectEmpty(const RECT* lprc) {
  return !lprc || lprc->right <= lprc->left || lprc->bottom <= lprc->top;
}

extern "C" BOOL IntersectRect(LPRECT lprcDst, const RECT* a, const RECT* b) {
  if (!lprcDst) return FALSE;
  if (!a || !b) {
    *lprcDst = RECT{0, 0, 0, 0};
    return FALSE;
  }
  // The result is built in a local, so lprcDst may be the same rectangle as a or b.
  RECT r{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
         std::min(a->bottom, b->bottom)};
  // Rectangles that only touch don't intersect: 0 to 4 and 4 to 8 give left = right = 4, which is
  // empty.
  if (IsRectEmpty(&r)) {
    *lprcDst = RECT{0, 0, 0, 0};
    return FALSE;
  }
  *lprcDst = r;
  return TRUE;
}
