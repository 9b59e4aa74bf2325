// Device contexts, bitmaps, brushes and the registry of live objects.
#include "gdi_objects.h"

#include <algorithm>

namespace hv::gdi {

// Holds the live GDI objects and device contexts in two maps keyed by address, and that address
// doubles as the handle. The Registry methods do not lock; the public functions take the mutex
// first and keep it for the whole call. As std::mutex is not recursive, they must not call one
// another while holding it. A DC refers to its bitmap by raw pointer, and the bitmap's selected
// flag stops DeleteObject from freeing it meanwhile.
Registry& Registry::Get() {
  static Registry* r = new Registry();  // lives to the end of the process
  return *r;
}

HGDIOBJ Registry::Add(std::unique_ptr<GdiObject> o) {
  // Taken before the move, since o is empty afterwards.
  HGDIOBJ h = reinterpret_cast<HGDIOBJ>(o.get());
  objects_[o.get()] = std::move(o);
  return h;
}

HDC Registry::AddDC(std::unique_ptr<DeviceContext> dc) {
  HDC h = reinterpret_cast<HDC>(dc.get());
  dcs_[dc.get()] = std::move(dc);
  return h;
}

// The handle is only compared as a key and not dereferenced, so a stale value gives null. The
// registry keeps ownership of the object returned.
GdiObject* Registry::Find(HGDIOBJ h) {
  auto it = objects_.find(h);
  return it == objects_.end() ? nullptr : it->second.get();
}

DeviceContext* Registry::FindDC(HDC h) {
  auto it = dcs_.find(h);
  return it == dcs_.end() ? nullptr : it->second.get();
}

// Erasing the entry destroys the object, so pointers obtained from Find are dangling after this.
bool Registry::Remove(HGDIOBJ h) { return objects_.erase(h) != 0; }
bool Registry::RemoveDC(HDC h) { return dcs_.erase(h) != 0; }

RECT DrawableBox(const DeviceContext& dc) {
  RECT box{0, 0, 0, 0};
  if (!dc.bitmap) return box;
  box = RECT{0, 0, dc.bitmap->width, dc.bitmap->height};
  if (dc.hasClip) {
    box.left = std::max(box.left, dc.clip.left);
    box.top = std::max(box.top, dc.clip.top);
    box.right = std::min(box.right, dc.clip.right);
    box.bottom = std::min(box.bottom, dc.clip.bottom);
    // A clip from 150 to 200 on a bitmap 100 wide gives left 150 and right 100. Raising right to
    // 150 makes the box empty instead of inverted, so loops over it do not run.
    if (box.right < box.left) box.right = box.left;
    if (box.bottom < box.top) box.bottom = box.top;
  }
  return box;
}

}  // namespace hv::gdi

using hv::gdi::Bitmap;
using hv::gdi::Brush;
using hv::gdi::DeviceContext;
using hv::gdi::ObjectKind;
using hv::gdi::Registry;

extern "C" HDC CreateCompatibleDC(HDC) {
  auto& reg = Registry::Get();
  std::lock_guard lock(reg.mutex());
  // The new DC has no bitmap, so its drawable box is empty until SelectObject supplies one.
  return reg.AddDC(std::make_unique<DeviceContext>());
}

extern "C" BOOL DeleteDC(HDC hdc) {
  auto& reg = Registry::Get();
  std::lock_guard lock(reg.mutex());
  DeviceContext* dc = reg.FindDC(hdc);
  if (!dc) return FALSE;
  if (dc->bitmap) {
    // Must come before Remove, which may destroy the bitmap. A bitmap the DC does not own becomes
    // free for deletion or for another DC.
    dc->bitmap->selected = false;
    if (dc->ownsBitmap) reg.Remove(reinterpret_cast<HGDIOBJ>(static_cast<hv::gdi::GdiObject*>(dc->bitmap)));
  }
  reg.RemoveDC(hdc);
  return TRUE;
}

extern "C" HBITMAP CreateCompatibleBitmap(HDC, int cx, int cy) {
  if (cx < 1 || cy < 1 || cx > 32767 || cy > 32767) return nullptr;
  auto& reg = Registry::Get();
  std::lock_guard lock(reg.mutex());
  return reinterpret_cast<HBITMAP>(reg.Add(std::make_unique<Bitmap>(cx, cy)));
}

extern "C" HBRUSH CreateSolidBrush(COLORREF color) {
  auto& reg = Registry::Get();
  std::lock_guard lock(reg.mutex());
  // The high byte is dropped so that only the colour remains; false marks the brush as not stock,
  // which lets DeleteObject accept it.
  return reinterpret_cast<HBRUSH>(reg.Add(std::make_unique<Brush>(color & 0x00FFFFFFu, false)));
}

extern "C" HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h) {
  auto& reg = Registry::Get();
  std::lock_guard lock(reg.mutex());
  DeviceContext* dc = reg.FindDC(hdc);
  hv::gdi::GdiObject* o = reg.Find(h);
  if (!dc || !o) return nullptr;
  if (o->kind == ObjectKind::kBitmap) {
    auto* bm = static_cast<Bitmap*>(o);
    if (bm->selected && dc->bitmap != bm) return nullptr;  // one DC at a time, as on Windows
    Bitmap* old = dc->bitmap;
    // Cleared before the new bitmap is marked: when the same bitmap is selected again, the reverse
    // order would leave it unmarked while in use.
    if (old) old->selected = false;
    dc->bitmap = bm;
    // From here DeleteDC no longer deletes a bitmap, so one displaced from a recording DC has to
    // go through DeleteObject.
    dc->ownsBitmap = false;
    bm->selected = true;
    return old ? reinterpret_cast<HGDIOBJ>(static_cast<hv::gdi::GdiObject*>(old)) : nullptr;
  }
  if (o->kind == ObjectKind::kBrush) {
    HBRUSH old = dc->brush;
    dc->brush = reinterpret_cast<HBRUSH>(h);
    return reinterpret_cast<HGDIOBJ>(old);
  }
  if (o->kind == ObjectKind::kPen) {
    // A null pen stands for the stock black pen, so the caller receives a real handle to select
    // back later.
    HGDIOBJ old = dc->pen ? reinterpret_cast<HGDIOBJ>(dc->pen) : hv::gdi::StockObject(BLACK_PEN);
    dc->pen = reinterpret_cast<HPEN>(h);
    return old;
  }
  if (o->kind == ObjectKind::kFont) {
    HGDIOBJ old = dc->font ? reinterpret_cast<HGDIOBJ>(dc->font) : hv::gdi::StockObject(DEFAULT_GUI_FONT);
    dc->font = reinterpret_cast<HFONT>(h);
    return old;
  }
  return nullptr;  // regions are selected with SelectClipRgn
}

extern "C" BOOL DeleteObject(HGDIOBJ ho) {
  auto& reg = Registry::Get();
  std::lock_guard lock(reg.mutex());
  hv::gdi::GdiObject* o = reg.Find(ho);
  if (!o) return FALSE;
  if (o->kind == ObjectKind::kBitmap && static_cast<Bitmap*>(o)->selected) return FALSE;
  if (o->kind == ObjectKind::kBrush && static_cast<Brush*>(o)->stock) return FALSE;
  if (o->kind == ObjectKind::kPen && static_cast<hv::gdi::Pen*>(o)->stock) return FALSE;
  if (o->kind == ObjectKind::kFont && static_cast<hv::gdi::Font*>(o)->stock) return FALSE;
  return reg.Remove(ho) ? TRUE : FALSE;
}

extern "C" COLORREF GetPixel(HDC hdc, int x, int y) {
  auto& reg = Registry::Get();
  std::lock_guard lock(reg.mutex());
  DeviceContext* dc = reg.FindDC(hdc);
  if (!dc) return CLR_INVALID;
  RECT box = hv::gdi::DrawableBox(*dc);
  // Right and bottom are exclusive. A DC without a bitmap has an empty box and leaves here, before
  // dc->bitmap is used.
  if (x < box.left || x >= box.right || y < box.top || y >= box.bottom) return CLR_INVALID;
  return hv::gdi::ColorOf(dc->bitmap->pixels[size_t(y) * dc->bitmap->width + x]);
}

extern "C" int SetStretchBltMode(HDC hdc, int mode) {
  if (mode < BLACKONWHITE || mode > HALFTONE) return 0;
  auto& reg = Registry::Get();
  std::lock_guard lock(reg.mutex());
  DeviceContext* dc = reg.FindDC(hdc);
  if (!dc) return 0;
  int old = dc->stretchMode;
  dc->stretchMode = mode;
  return old;
}

extern "C" int GetStretchBltMode(HDC hdc) {
  auto& reg = Registry::Get();
  std::lock_guard lock(reg.mutex());
  DeviceContext* dc = reg.FindDC(hdc);
  return dc ? dc->stretchMode : 0;
}

namespace hv {

HDC CreateRecordingDC(int width, int height) {
  if (width < 1 || height < 1 || width > 32767 || height > 32767) return nullptr;
  auto& reg = gdi::Registry::Get();
  std::lock_guard lock(reg.mutex());
  auto bm = std::make_unique<gdi::Bitmap>(width, height);
  // The DC needs this pointer after ownership has moved into the registry.
  gdi::Bitmap* raw = bm.get();
  reg.Add(std::move(bm));
  auto dc = std::make_unique<gdi::DeviceContext>();
  dc->bitmap = raw;
  dc->ownsBitmap = true;
  dc->recording = true;
  // Keeps DeleteObject and other DCs away from the bitmap while this DC uses it.
  raw->selected = true;
  return reg.AddDC(std::move(dc));
}

std::vector<GdiDrawCall> RecordedCalls(HDC hdc) {
  auto& reg = gdi::Registry::Get();
  std::lock_guard lock(reg.mutex());
  gdi::DeviceContext* dc = reg.FindDC(hdc);
  // The list is copied under the lock, so later drawing does not change what the caller holds; an
  // unknown handle gives an empty list.
  return dc ? dc->calls : std::vector<GdiDrawCall>{};
}

}  // namespace hv
