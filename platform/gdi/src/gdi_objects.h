// Internal object model of the GDI subset: every handle points at one of
// these objects, and a registry of live objects lets the public calls
// refuse stale or foreign handles instead of touching memory.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "hvgdi_record.h"
#include "wingdi.h"

namespace hv::gdi {

enum class ObjectKind { kBitmap, kBrush, kRegion, kPen, kFont };

struct GdiObject {
  explicit GdiObject(ObjectKind k) : kind(k) {}
  virtual ~GdiObject() = default;
  ObjectKind kind;
};

// A 32-bit surface: rows top-down, one 0x00RRGGBB word per pixel.
struct Bitmap : GdiObject {
  Bitmap(int w, int h) : GdiObject(ObjectKind::kBitmap), width(w), height(h), pixels(size_t(w) * h, 0x00FFFFFFu) {}
  int width;
  int height;
  std::vector<uint32_t> pixels;
  bool selected = false;
};

struct Brush : GdiObject {
  Brush(COLORREF c, bool s, bool h = false) : GdiObject(ObjectKind::kBrush), color(c), stock(s), hollow(h) {}
  COLORREF color;
  bool stock;
  bool hollow;  // NULL_BRUSH: shapes are not filled
};

struct Pen : GdiObject {
  Pen(int st, int w, COLORREF c, bool s) : GdiObject(ObjectKind::kPen), style(st), width(w), color(c), stock(s) {}
  int style;
  int width;
  COLORREF color;
  bool stock;
};

struct Font : GdiObject {
  Font(const LOGFONTW& lf, bool s) : GdiObject(ObjectKind::kFont), logfont(lf), stock(s) {}
  LOGFONTW logfont;
  bool stock;
};

// A region is one rectangle (possibly empty).
struct Region : GdiObject {
  explicit Region(const RECT& r) : GdiObject(ObjectKind::kRegion), box(r) {}
  RECT box;
};

struct DeviceContext {
  Bitmap* bitmap = nullptr;
  bool ownsBitmap = false;  // recording DCs delete their bitmap with the DC
  HBRUSH brush = nullptr;
  bool hasClip = false;
  RECT clip{};  // device coordinates, valid when hasClip
  int stretchMode = BLACKONWHITE;
  HPEN pen = nullptr;    // null: the stock black pen
  HFONT font = nullptr;  // null: the stock default font
  COLORREF textColor = 0;
  COLORREF bkColor = 0x00FFFFFFu;
  int bkMode = OPAQUE;
  POINT position{0, 0};
  bool recording = false;
  std::vector<GdiDrawCall> calls;
};

// The registry of live objects and device contexts.
class Registry {
 public:
  static Registry& Get();
  std::mutex& mutex() { return mu_; }
  HGDIOBJ Add(std::unique_ptr<GdiObject> o);
  HDC AddDC(std::unique_ptr<DeviceContext> dc);
  // Caller holds mutex().  Null when the handle is not live.
  GdiObject* Find(HGDIOBJ h);
  DeviceContext* FindDC(HDC h);
  bool Remove(HGDIOBJ h);
  bool RemoveDC(HDC h);

 private:
  std::mutex mu_;
  std::unordered_map<const void*, std::unique_ptr<GdiObject>> objects_;
  std::unordered_map<const void*, std::unique_ptr<DeviceContext>> dcs_;
};

// The rectangle a DC may draw into: its clip region within its bitmap
// (empty without a bitmap).
RECT DrawableBox(const DeviceContext& dc);

// The stock objects (made on first use; the caller holds the mutex).
HGDIOBJ StockObject(int index);

// Adds a FillRect call to a recording DC's list (no-op for other DCs).
void RecordFill(DeviceContext& dc, const RECT& r, COLORREF color);

// Colour word of a COLORREF and back.
inline uint32_t PixelOf(COLORREF c) { return (uint32_t(GetRValue(c)) << 16) | (uint32_t(GetGValue(c)) << 8) | GetBValue(c); }
inline COLORREF ColorOf(uint32_t p) { return RGB(BYTE(p >> 16), BYTE(p >> 8), BYTE(p)); }

}  // namespace hv::gdi
