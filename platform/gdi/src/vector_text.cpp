// Pens, fonts, shapes, text and bitmap read-back.  Shapes and glyphs are
// drawn with Cairo straight into the DC's 32-bit surface (the layout of a
// Cairo RGB24 image surface), antialiasing off; faces are FreeType faces
// found through fontconfig.  See wingdi.h for where this differs from GDI.
#include <cairo-ft.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "gdi_objects.h"

using hv::gdi::Bitmap;
using hv::gdi::Brush;
using hv::gdi::DeviceContext;
using hv::gdi::Font;
using hv::gdi::ObjectKind;
using hv::gdi::Pen;
using hv::gdi::Registry;

namespace hv::gdi {

// Builds each stock object on first request and hands out the same handle afterwards. It takes no
// lock itself, so callers must already hold the registry's mutex, as GetStockObject and the
// drawing helpers do. An unknown index gives null and is not cached.
HGDIOBJ StockObject(int index) {
  static std::map<int, HGDIOBJ>* stock = new std::map<int, HGDIOBJ>();
  if (auto it = stock->find(index); it != stock->end()) return it->second;
  auto& reg = Registry::Get();
  HGDIOBJ h = nullptr;
  switch (index) {
    case WHITE_BRUSH: h = reg.Add(std::make_unique<Brush>(RGB(255, 255, 255), true)); break;
    case BLACK_BRUSH: h = reg.Add(std::make_unique<Brush>(RGB(0, 0, 0), true)); break;
    case NULL_BRUSH: h = reg.Add(std::make_unique<Brush>(RGB(0, 0, 0), true, true)); break;
    case WHITE_PEN: h = reg.Add(std::make_unique<Pen>(PS_SOLID, 1, RGB(255, 255, 255), true)); break;
    case BLACK_PEN: h = reg.Add(std::make_unique<Pen>(PS_SOLID, 1, RGB(0, 0, 0), true)); break;
    case NULL_PEN: h = reg.Add(std::make_unique<Pen>(PS_NULL, 1, RGB(0, 0, 0), true)); break;
    case DEFAULT_GUI_FONT: {
      LOGFONTW lf{};
      lf.lfHeight = -11;
      lf.lfWeight = FW_NORMAL;
      lf.lfCharSet = DEFAULT_CHARSET;
      h = reg.Add(std::make_unique<Font>(lf, true));
      break;
    }
    default: return nullptr;
  }
  (*stock)[index] = h;
  return h;
}

}  // namespace hv::gdi

namespace {

// ---- faces ----

std::string FamilyFor(const WCHAR* face) {
  // Characters of 128 and above become '?', so the name handed to fontconfig is plain ASCII.
  std::string name;
  for (const WCHAR* p = face; *p && p < face + LF_FACESIZE; ++p) name += char(*p < 128 ? *p : '?');
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  // Matching ignores case, but a name that matches nothing is returned in its original spelling.
  // An empty name gets the sans face, which is what the zeroed LOGFONTW of DEFAULT_GUI_FONT relies
  // on.
  if (lower.empty() || lower == "arial" || lower == "helvetica" || lower == "ms sans serif" || lower == "system")
    return "Liberation Sans";
  if (lower == "times new roman" || lower == "times" || lower == "ms serif") return "Liberation Serif";
  if (lower == "courier new" || lower == "courier") return "Liberation Mono";
  return name;
}

// The proportions are fractions of the em, so one Face serves every size and MetricsOf scales it.
// averageWidth keeps its default when the font's OS/2 table gives no positive average.
struct Face {
  FT_Face ft = nullptr;
  cairo_font_face_t* cairo = nullptr;
  double ascent = 0.8, descent = 0.2;  // of the em
  double averageWidth = 0.5;           // of the em
};

// Faces live to the end of the process; the registry's mutex guards the
// cache and every use of a face.
const Face* FaceFor(const LOGFONTW& lf) {
  // Stays null if FreeType fails to start; FaceFor then returns null and text is measured with
  // fallback proportions but not drawn.
  static FT_Library library = [] {
    FT_Library l = nullptr;
    FT_Init_FreeType(&l);
    return l;
  }();
  // A std::map keeps its nodes in place, so Face pointers already handed out stay valid when later
  // faces are inserted.
  static auto* cache = new std::map<std::string, Face>();
  // A fontconfig configuration of this layer's own, let go at exit, so
  // that the process's default one is neither made nor changed here.
  static struct Config {
    Config() : config(FcInitLoadConfigAndFonts()) {}
    ~Config() {
      if (config) FcConfigDestroy(config);
    }
    FcConfig* config;
  } fonts;
  std::string family = FamilyFor(lf.lfFaceName);
  // Weights collapse to two: 600 and above is bold, anything lower is regular, so 500 and 400
  // share one face.
  bool bold = lf.lfWeight >= 600, italic = lf.lfItalic != 0;
  std::string key = family + (bold ? "|b" : "|") + (italic ? "i" : "");
  // An entry with a null ft records an earlier failure, so a face that could not be opened is not
  // searched for again.
  if (auto it = cache->find(key); it != cache->end()) return it->second.ft ? &it->second : nullptr;
  // The entry goes in before the search, so every early return below leaves the null ft that marks
  // the failure.
  Face& face = (*cache)[key];
  if (!library) return nullptr;
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
  // Both substitutions must run before FcFontMatch: the first applies the configured aliases, the
  // second fills in properties still unset.
  FcConfigSubstitute(fonts.config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result;
  FcPattern* match = FcFontMatch(fonts.config, pattern, &result);
  FcPatternDestroy(pattern);
  if (!match) return nullptr;
  FcChar8* file = nullptr;
  int index = 0;
  // The file string belongs to the match pattern, so the face has to be opened before that pattern
  // is destroyed.
  if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
    FcPatternGetInteger(match, FC_INDEX, 0, &index);
    if (FT_New_Face(library, reinterpret_cast<const char*>(file), index, &face.ft) != 0) face.ft = nullptr;
  }
  FcPatternDestroy(match);
  if (!face.ft) return nullptr;
  // A face that isn't scalable may report 0 units per em; 2048 avoids dividing by zero.
  double em = face.ft->units_per_EM ? face.ft->units_per_EM : 2048;
  // The OS/2 Windows metrics are preferred for the cell. With 2048 units per em, a usWinAscent of
  // 1843 gives an ascent of about 0.9 em. Without them the face's general ascender and descender
  // serve.
  if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face.ft, FT_SFNT_OS2)); os2 && os2->usWinAscent) {
    face.ascent = os2->usWinAscent / em;
    face.descent = os2->usWinDescent / em;
    if (os2->xAvgCharWidth > 0) face.averageWidth = os2->xAvgCharWidth / em;
  } else {
    face.ascent = face.ft->ascender / em;
    // FreeType's descender is negative below the baseline; the sign is turned so that descent is a
    // positive distance.
    face.descent = -face.ft->descender / em;
  }
  // Cairo's face only refers to the FT_Face, so the FT_Face must outlive it; neither is ever
  // released here.
  face.cairo = cairo_ft_font_face_create_for_ft_face(face.ft, 0);
  return &face;
}

// A font made ready for drawing: em size and horizontal scale in pixels.
struct Metrics {
  const Face* face = nullptr;
  double em = 16, xScale = 1, ascent = 13, cell = 16;
};

// Turns a LOGFONTW into pixel sizes. A negative lfHeight is the em size itself; a positive one is
// the cell height, divided by ascent plus descent to get the em; zero counts as a 16-pixel cell.
// With proportions 0.9 and 0.2, a height of 20 gives an em of about 18.2, an ascent of 16 and a
// cell of 20.
Metrics MetricsOf(const LOGFONTW& lf) {
  Metrics m;
  m.face = FaceFor(lf);
  double a = m.face ? m.face->ascent : 0.8, d = m.face ? m.face->descent : 0.2;
  if (lf.lfHeight < 0) {
    m.em = -double(lf.lfHeight);
  } else {
    m.em = (lf.lfHeight == 0 ? 16.0 : double(lf.lfHeight)) / (a + d);
  }
  // Ascent and descent are rounded separately, so the baseline and the line pitch both fall on
  // whole pixels.
  m.ascent = std::round(m.em * a);
  m.cell = m.ascent + std::round(m.em * d);
  // lfWidth asks for an average character width. With an em of 20 and an average of 0.5 em the
  // natural width is 10, so an lfWidth of 8 gives a scale of 0.8. Zero keeps the natural shape.
  if (lf.lfWidth != 0 && m.face) m.xScale = std::abs(double(lf.lfWidth)) / (m.em * m.face->averageWidth);
  return m;
}

// The reference points into the registered font object, so use it only while the registry's mutex
// is held.
const LOGFONTW& LogFontOf(Registry& reg, const DeviceContext& dc) {
  auto* f = static_cast<Font*>(reg.Find(dc.font ? reinterpret_cast<HGDIOBJ>(dc.font)
                                                : hv::gdi::StockObject(DEFAULT_GUI_FONT)));
  return f->logfont;
}

// Looks the pen up in the registry instead of following the DC's pointer, so a pen no longer
// registered, or an object of another kind, is replaced by the stock black pen.
const Pen& PenOf(Registry& reg, const DeviceContext& dc) {
  hv::gdi::GdiObject* o = dc.pen ? reg.Find(reinterpret_cast<HGDIOBJ>(dc.pen)) : nullptr;
  if (!o || o->kind != ObjectKind::kPen) o = reg.Find(hv::gdi::StockObject(BLACK_PEN));
  return *static_cast<Pen*>(o);
}

// Null means a hollow brush, and the caller then skips the fill. A missing or unregistered brush
// is different: it falls back to stock white.
const Brush* BrushOf(Registry& reg, const DeviceContext& dc) {
  hv::gdi::GdiObject* o = dc.brush ? reg.Find(reinterpret_cast<HGDIOBJ>(dc.brush)) : nullptr;
  if (!o || o->kind != ObjectKind::kBrush) o = reg.Find(hv::gdi::StockObject(WHITE_BRUSH));
  auto* b = static_cast<Brush*>(o);
  return b->hollow ? nullptr : b;
}

void SetColor(cairo_t* cr, COLORREF c) { cairo_set_source_rgb(cr, GetRValue(c) / 255.0, GetGValue(c) / 255.0, GetBValue(c) / 255.0); }

// A Cairo context over the DC's bitmap, clipped to what the DC may draw.
class Canvas {
 public:
  // Cairo draws directly into the bitmap's pixel vector, so that vector must not be resized or
  // freed while the Canvas lives. Rows are packed at width * 4 bytes. Without a bitmap nothing is
  // created and get() returns null, which callers must test.
  explicit Canvas(DeviceContext& dc) {
    if (!dc.bitmap) return;
    Bitmap& bm = *dc.bitmap;
    surface_ = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(bm.pixels.data()), CAIRO_FORMAT_RGB24,
                                                   bm.width, bm.height, bm.width * 4);
    cr_ = cairo_create(surface_);
    cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
    RECT box = hv::gdi::DrawableBox(dc);
    cairo_rectangle(cr_, box.left, box.top, box.right - box.left, box.bottom - box.top);
    cairo_clip(cr_);
    // Cairo's antialias setting for shapes does not apply to text, so glyphs need their own font
    // options to be drawn in solid pixels too.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_NONE);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_FULL);
    cairo_set_font_options(cr_, options);
    cairo_font_options_destroy(options);
  }
  // The context goes before its surface, and the flush makes sure pending drawing has reached the
  // bitmap's memory.
  ~Canvas() {
    if (cr_) cairo_destroy(cr_);
    if (surface_) {
      cairo_surface_flush(surface_);
      cairo_surface_destroy(surface_);
    }
  }
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;
  cairo_t* get() const { return cr_; }

 private:
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
};

// Sets up the pen; false when it draws nothing (PS_NULL).
bool UsePen(cairo_t* cr, const Pen& pen) {
  if (pen.style == PS_NULL) return false;
  // A width of 0, which CreatePen allows, draws as one pixel.
  int width = std::max(1, pen.width);
  SetColor(cr, pen.color);
  cairo_set_line_width(cr, width);
  cairo_set_line_cap(cr, width > 1 ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_SQUARE);
  cairo_set_line_join(cr, width > 1 ? CAIRO_LINE_JOIN_ROUND : CAIRO_LINE_JOIN_MITER);
  // Lengths alternate on and off in pixels: PS_DASH is 18 drawn, 6 skipped. The count passed to
  // cairo_set_dash must match the array's length.
  static const double kDash[] = {18, 6}, kDot[] = {3, 3}, kDashDot[] = {9, 6, 3, 6}, kDashDotDot[] = {9, 3, 3, 3, 3, 3};
  if (width == 1) {
    // Replaces the square cap set above. Square caps would lengthen each dash by half a pixel at
    // both ends, turning the 3 on, 3 off dots into 4 on, 2 off.
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    switch (pen.style) {
      case PS_DASH: cairo_set_dash(cr, kDash, 2, 0); break;
      case PS_DOT: cairo_set_dash(cr, kDot, 2, 0); break;
      case PS_DASHDOT: cairo_set_dash(cr, kDashDot, 4, 0); break;
      case PS_DASHDOTDOT: cairo_set_dash(cr, kDashDotDot, 6, 0); break;
      default: break;
    }
  }
  return true;
}

// Pixel centre of a device coordinate: a 1-pixel line through (x, y)
// covers that pixel.
double C(LONG v) { return double(v) + 0.5; }

// Runs the callback with the registry's mutex held for its whole length, so the DC and its
// selected objects stay put. Code inside must call hv::gdi::StockObject and not GetStockObject,
// which takes the mutex again. An unknown DC gives FALSE without running the callback.
template <typename Draw>
BOOL WithDC(HDC hdc, Draw draw) {
  auto& reg = Registry::Get();
  std::lock_guard lock(reg.mutex());
  DeviceContext* dc = reg.FindDC(hdc);
  if (!dc) return FALSE;
  return draw(reg, *dc);
}

// Paints the path the caller has built. The fill comes first so that the outline lies on top of
// it; both steps preserve the path, which is then cleared for the next shape. A hollow brush skips
// the fill and PS_NULL skips the outline.
void FillAndStroke(cairo_t* cr, Registry& reg, DeviceContext& dc, bool fill) {
  if (const Brush* b = fill ? BrushOf(reg, dc) : nullptr) {
    SetColor(cr, b->color);
    cairo_fill_preserve(cr);
  }
  if (UsePen(cr, PenOf(reg, dc))) cairo_stroke_preserve(cr);
  cairo_new_path(cr);
}

// Encodes each wchar_t as one code point. For example 0x20AC takes the three-byte branch and
// becomes E2 82 AC.
std::string Utf8Of(const std::wstring& text) {
  std::string utf8;
  for (wchar_t c : text) {
    uint32_t cp = uint32_t(c);
    if (cp < 0x80) {
      utf8 += char(cp);
    } else if (cp < 0x800) {
      utf8 += char(0xC0 | cp >> 6), utf8 += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      utf8 += char(0xE0 | cp >> 12), utf8 += char(0x80 | (cp >> 6 & 0x3F)), utf8 += char(0x80 | (cp & 0x3F));
    } else {
      utf8 += char(0xF0 | cp >> 18), utf8 += char(0x80 | (cp >> 12 & 0x3F)), utf8 += char(0x80 | (cp >> 6 & 0x3F));
      utf8 += char(0x80 | (cp & 0x3F));
    }
  }
  return utf8;
}

// Draws a run of text with its cell's top-left corner at (x, y), turned by
// the font's escapement about that corner.
void DrawRun(cairo_t* cr, const DeviceContext& dc, const LOGFONTW& lf, const Metrics& m, double x, double y,
             const std::wstring& text) {
  if (!m.face) return;
  std::string utf8 = Utf8Of(text);
  cairo_save(cr);
  cairo_translate(cr, x, y);
  // lfEscapement is in tenths of a degree, counterclockwise, while positive Cairo angles turn
  // clockwise on a surface whose y runs down; hence the minus. 900 becomes -90 degrees and the
  // text runs upwards.
  cairo_rotate(cr, -double(lf.lfEscapement) / 10.0 * M_PI / 180.0);
  cairo_set_font_face(cr, m.face->cairo);
  cairo_matrix_t fm;
  cairo_matrix_init_scale(&fm, m.em * m.xScale, m.em);
  cairo_set_font_matrix(cr, &fm);
  // The background box is as wide as the run's advance and as high as the cell. It is drawn inside
  // the rotated coordinates, so it turns with the text, and before the glyphs so as not to cover
  // them.
  if (dc.bkMode == OPAQUE) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, utf8.c_str(), &e);
    SetColor(cr, dc.bkColor);
    cairo_rectangle(cr, 0, 0, std::round(e.x_advance), m.cell);
    cairo_fill(cr);
  }
  SetColor(cr, dc.textColor);
  // Cairo places text by its baseline, so the start is moved down by the ascent to put the cell's
  // top at y.
  cairo_move_to(cr, 0, m.ascent);
  cairo_show_text(cr, utf8.c_str());
  cairo_restore(cr);
}

// Measures by the advance, not the inked width, so trailing spaces count. The saved and restored
// state lets one context serve many measurements. Without a face the width is 0.
double Advance(cairo_t* cr, const Metrics& m, const std::wstring& text) {
  if (!m.face || text.empty()) return 0;
  std::string utf8 = Utf8Of(text);
  cairo_save(cr);
  cairo_set_font_face(cr, m.face->cairo);
  cairo_matrix_t fm;
  cairo_matrix_init_scale(&fm, m.em * m.xScale, m.em);
  cairo_set_font_matrix(cr, &fm);
  cairo_text_extents_t e;
  cairo_text_extents(cr, utf8.c_str(), &e);
  cairo_restore(cr);
  return e.x_advance;
}

// A scratch context for measuring text where the DC has no bitmap.
struct Scratch {
  // Members are initialised in the order they are declared, so surface must stay declared before
  // cr, which is created from it.
  Scratch() : surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1)), cr(cairo_create(surface)) {}
  ~Scratch() {
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
  cairo_surface_t* surface;
  cairo_t* cr;
};

// A negative count means the string ends at its terminating null; otherwise exactly c characters
// are taken, embedded nulls included. A null pointer gives empty text.
std::wstring TextOf(LPCWSTR s, int c) {
  if (!s) return {};
  return c < 0 ? std::wstring(s) : std::wstring(s, size_t(c));
}

// 8-bit read-back palette: the colour cube, then 40 greys.
const RGBQUAD* ReadBackPalette() {
  static RGBQUAD palette[256] = {};
  // The initialiser of this static fills the table once, on the first call.
  static bool made = [] {
    static const BYTE kLevels[] = {0x00, 0x33, 0x66, 0x99, 0xCC, 0xFF};
    // RGBQUAD starts with blue, so k / 36 picks the blue level and k % 6 the red: entry 5 is pure
    // red, entry 180 pure blue.
    for (int k = 0; k < 216; ++k) palette[k] = RGBQUAD{kLevels[k / 36], kLevels[k % 36 / 6], kLevels[k % 6], 0};
    for (int k = 216; k < 256; ++k) {
      // The greys run from 6 (k = 216) to 248 (k = 255); black and white are already in the cube.
      BYTE v = BYTE((k - 215) * 255 / 41);
      palette[k] = RGBQUAD{v, v, v, 0};
    }
    return true;
  }();
  (void)made;
  return palette;
}

// Searches the whole palette for the smallest squared RGB distance. The comparison is strict, so
// the lowest index wins a tie. The largest possible distance, 3 * 255 * 255 = 195075, is well
// under the starting value.
BYTE NearestEntry(uint32_t pixel) {
  const RGBQUAD* pal = ReadBackPalette();
  int r = pixel >> 16 & 0xFF, g = pixel >> 8 & 0xFF, b = pixel & 0xFF;
  int best = 0, bestDistance = 1 << 30;
  for (int k = 0; k < 256; ++k) {
    int dr = r - pal[k].rgbRed, dg = g - pal[k].rgbGreen, db = b - pal[k].rgbBlue;
    int d = dr * dr + dg * dg + db * db;
    if (d < bestDistance) best = k, bestDistance = d;
  }
  return BYTE(best);
}

}  // namespace

extern "C" HPEN CreatePen(int iStyle, int cWidth, COLORREF color) {
  if (iStyle < PS_SOLID || iStyle > PS_INSIDEFRAME) return nullptr;
  int width = std::max(0, cWidth);
  // Only one-pixel pens are dashed, so a wider pen in a dashed style is stored as solid. UsePen
  // likewise sets dashes only at width 1.
  if (width > 1 && iStyle >= PS_DASH && iStyle <= PS_DASHDOTDOT) iStyle = PS_SOLID;
  auto& reg = Registry::Get();
  std::lock_guard lock(reg.mutex());
  return reinterpret_cast<HPEN>(reg.Add(std::make_unique<Pen>(iStyle, width, color & 0x00FFFFFFu, false)));
}

// No face is looked up here; that happens when text is first measured or drawn, so an unavailable
// family isn't reported by this call.
extern "C" HFONT CreateFontIndirectW(const LOGFONTW* lplf) {
  if (!lplf) return nullptr;
  auto& reg = Registry::Get();
  std::lock_guard lock(reg.mutex());
  return reinterpret_cast<HFONT>(reg.Add(std::make_unique<Font>(*lplf, false)));
}

extern "C" HGDIOBJ GetStockObject(int i) {
  auto& reg = Registry::Get();
  std::lock_guard lock(reg.mutex());
  return hv::gdi::StockObject(i);
}

extern "C" HGDIOBJ GetCurrentObject(HDC hdc, UINT type) {
  auto& reg = Registry::Get();
  std::lock_guard lock(reg.mutex());
  DeviceContext* dc = reg.FindDC(hdc);
  if (!dc) return nullptr;
  // A null selection stands for the default object, and the defaults named here must match the
  // ones PenOf, BrushOf and LogFontOf fall back to. A bitmap has no default.
  switch (type) {
    case OBJ_PEN: return dc->pen ? reinterpret_cast<HGDIOBJ>(dc->pen) : hv::gdi::StockObject(BLACK_PEN);
    case OBJ_BRUSH: return dc->brush ? reinterpret_cast<HGDIOBJ>(dc->brush) : hv::gdi::StockObject(WHITE_BRUSH);
    case OBJ_FONT: return dc->font ? reinterpret_cast<HGDIOBJ>(dc->font) : hv::gdi::StockObject(DEFAULT_GUI_FONT);
    // The cast to the base class comes first, so the handle holds the GdiObject address that the
    // registry's objects are known by.
    case OBJ_BITMAP: return dc->bitmap ? reinterpret_cast<HGDIOBJ>(static_cast<hv::gdi::GdiObject*>(dc->bitmap)) : nullptr;
    default: return nullptr;
  }
}

extern "C" int GetObjectW(HGDIOBJ h, int c, void* pv) {
  auto& reg = Registry::Get();
  std::lock_guard lock(reg.mutex());
  hv::gdi::GdiObject* o = reg.Find(h);
  // Only fonts are described; any other kind of object gives 0.
  if (!o || o->kind != ObjectKind::kFont) return 0;
  // A null buffer asks for the size needed. A buffer that is too small gets 0 and is left
  // untouched.
  if (!pv) return int(sizeof(LOGFONTW));
  if (c < int(sizeof(LOGFONTW))) return 0;
  std::memcpy(pv, &static_cast<Font*>(o)->logfont, sizeof(LOGFONTW));
  return int(sizeof(LOGFONTW));
}

extern "C" COLORREF SetPixel(HDC hdc, int x, int y, COLORREF color) {
  auto& reg = Registry::Get();
  std::lock_guard lock(reg.mutex());
  DeviceContext* dc = reg.FindDC(hdc);
  if (!dc) return CLR_INVALID;
  RECT box = hv::gdi::DrawableBox(*dc);
  // Right and bottom are exclusive. The test has to come before the write, because the pixel
  // vector is indexed directly, row by row: in a bitmap 8 wide, (3, 2) is element 19.
  if (x < box.left || x >= box.right || y < box.top || y >= box.bottom) return CLR_INVALID;
  dc->bitmap->pixels[size_t(y) * dc->bitmap->width + x] = hv::gdi::PixelOf(color);
  return color & 0x00FFFFFFu;
}

extern "C" BOOL MoveToEx(HDC hdc, int x, int y, POINT* lppt) {
  return WithDC(hdc, [&](Registry&, DeviceContext& dc) {
    // The old position is handed out before it is overwritten; lppt may be null.
    if (lppt) *lppt = dc.position;
    dc.position = POINT{x, y};
    return TRUE;
  });
}

extern "C" BOOL LineTo(HDC hdc, int x, int y) {
  return WithDC(hdc, [&](Registry& reg, DeviceContext& dc) {
    Canvas canvas(dc);
    if (cairo_t* cr = canvas.get()) {
      cairo_move_to(cr, C(dc.position.x), C(dc.position.y));
      cairo_line_to(cr, C(x), C(y));
      FillAndStroke(cr, reg, dc, false);
    }
    // The position moves even when the DC has no bitmap to draw on, so a following LineTo starts
    // from the right point.
    dc.position = POINT{x, y};
    return TRUE;
  });
}

// Draws an open path without a fill, and neither reads nor moves the DC's current position.
extern "C" BOOL Polyline(HDC hdc, const POINT* apt, int cpt) {
  if (!apt || cpt < 2) return FALSE;
  return WithDC(hdc, [&](Registry& reg, DeviceContext& dc) {
    Canvas canvas(dc);
    if (cairo_t* cr = canvas.get()) {
      cairo_move_to(cr, C(apt[0].x), C(apt[0].y));
      for (int i = 1; i < cpt; ++i) cairo_line_to(cr, C(apt[i].x), C(apt[i].y));
      FillAndStroke(cr, reg, dc, false);
    }
    return TRUE;
  });
}

extern "C" BOOL Polygon(HDC hdc, const POINT* apt, int cpt) {
  if (!apt || cpt < 2) return FALSE;
  return WithDC(hdc, [&](Registry& reg, DeviceContext& dc) {
    Canvas canvas(dc);
    if (cairo_t* cr = canvas.get()) {
      // Areas the outline encloses an even number of times stay unfilled, such as the middle of a
      // five-pointed star drawn in one stroke.
      cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
      cairo_move_to(cr, C(apt[0].x), C(apt[0].y));
      for (int i = 1; i < cpt; ++i) cairo_line_to(cr, C(apt[i].x), C(apt[i].y));
      // Closing the path gives the first corner a proper line join instead of two loose line ends.
      cairo_close_path(cr);
      FillAndStroke(cr, reg, dc, true);
    }
    return TRUE;
  });
}

extern "C" BOOL Ellipse(HDC hdc, int left, int top, int right, int bottom) {
  return WithDC(hdc, [&](Registry& reg, DeviceContext& dc) {
    Canvas canvas(dc);
    cairo_t* cr = canvas.get();
    // An empty or reversed box, or a DC without a bitmap, draws nothing and still counts as
    // success.
    if (!cr || right - left < 1 || bottom - top < 1) return TRUE;
    const Pen& pen = PenOf(reg, dc);
    // The path is pulled in by half the pen width so that the outline's outer edge meets the box.
    // For a box from 0 to 10 and a pen of 2, the inset is 1 and the radius 4, and the stroke
    // reaches out to 5 from the centre.
    double inset = pen.style == PS_NULL ? 0 : std::max(1, pen.width) / 2.0;
    double rx = (right - left) / 2.0 - inset, ry = (bottom - top) / 2.0 - inset;
    // A box no larger than the pen would leave a zero or negative radius, and Cairo cannot work
    // with a zero scale; half a pixel is the floor.
    if (rx <= 0 || ry <= 0) rx = std::max(rx, 0.5), ry = std::max(ry, 0.5);
    // The scale turns a unit circle into the ellipse and is undone before stroking, since
    // otherwise the pen would be stretched along with it. The finished path keeps its shape.
    cairo_save(cr);
    cairo_translate(cr, (left + right) / 2.0, (top + bottom) / 2.0);
    cairo_scale(cr, rx, ry);
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_restore(cr);
    FillAndStroke(cr, reg, dc, true);
    return TRUE;
  });
}

extern "C" BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom) {
  return WithDC(hdc, [&](Registry& reg, DeviceContext& dc) {
    Canvas canvas(dc);
    cairo_t* cr = canvas.get();
    if (!cr || right - left < 1 || bottom - top < 1) return TRUE;
    const Pen& pen = PenOf(reg, dc);
    // Half the pen width on each side keeps the outline inside the box. From 0 to 10 with a pen of
    // 1 the path runs from 0.5 to 9.5, so pixels 0 to 9 are covered and the right and bottom edges
    // stay excluded.
    double inset = pen.style == PS_NULL ? 0 : std::max(1, pen.width) / 2.0;
    cairo_rectangle(cr, left + inset, top + inset, right - left - 2 * inset, bottom - top - 2 * inset);
    FillAndStroke(cr, reg, dc, true);
    return TRUE;
  });
}

// Replaces one setting of the DC and answers the old value (`failed` for
// an invalid DC).
template <typename T>
T SwapSetting(HDC hdc, T DeviceContext::*field, T value, T failed) {
  // Keeps the failure value if WithDC finds no DC and never runs the callback.
  T old = failed;
  WithDC(hdc, [&](Registry&, DeviceContext& dc) {
    old = dc.*field;
    dc.*field = value;
    return TRUE;
  });
  return old;
}

extern "C" COLORREF SetTextColor(HDC hdc, COLORREF color) {
  // The mask clears the top byte, so a stored colour cannot be mistaken for CLR_INVALID when it is
  // returned later.
  return SwapSetting(hdc, &DeviceContext::textColor, COLORREF(color & 0x00FFFFFFu), COLORREF(CLR_INVALID));
}

extern "C" COLORREF SetBkColor(HDC hdc, COLORREF color) {
  return SwapSetting(hdc, &DeviceContext::bkColor, COLORREF(color & 0x00FFFFFFu), COLORREF(CLR_INVALID));
}

extern "C" int SetBkMode(HDC hdc, int mode) {
  if (mode != TRANSPARENT && mode != OPAQUE) return 0;
  return SwapSetting(hdc, &DeviceContext::bkMode, mode, 0);
}

// No alignment is stored, because text is placed by its top-left corner. Asking for left and top
// answers with that same setting; any other alignment, or an invalid DC, gives 0xFFFFFFFF.
extern "C" UINT SetTextAlign(HDC hdc, UINT align) {
  UINT old = 0xFFFFFFFFu;
  WithDC(hdc, [&](Registry&, DeviceContext&) {
    old = TA_LEFT | TA_TOP;
    return TRUE;
  });
  return align == (TA_LEFT | TA_TOP) ? old : 0xFFFFFFFFu;
}

extern "C" BOOL GetTextExtentPoint32W(HDC hdc, LPCWSTR lpString, int c, SIZE* psizl) {
  if (!psizl || (c > 0 && !lpString)) return FALSE;
  return WithDC(hdc, [&](Registry& reg, DeviceContext& dc) {
    Metrics m = MetricsOf(LogFontOf(reg, dc));
    Scratch scratch;
    // A negative count is treated as an empty string here and in TextOutW, unlike DrawTextW, where
    // it means null-terminated. Empty text still reports the full cell height.
    psizl->cx = LONG(std::lround(Advance(scratch.cr, m, TextOf(lpString, std::max(c, 0)))));
    psizl->cy = LONG(m.cell);
    return TRUE;
  });
}

extern "C" BOOL TextOutW(HDC hdc, int x, int y, LPCWSTR lpString, int c) {
  if (c > 0 && !lpString) return FALSE;
  return WithDC(hdc, [&](Registry& reg, DeviceContext& dc) {
    // This reference stays usable through the drawing below because WithDC holds the mutex.
    const LOGFONTW& lf = LogFontOf(reg, dc);
    Metrics m = MetricsOf(lf);
    Canvas canvas(dc);
    if (cairo_t* cr = canvas.get()) DrawRun(cr, dc, lf, m, x, y, TextOf(lpString, std::max(c, 0)));
    return TRUE;
  });
}

extern "C" int DrawTextW(HDC hdc, LPCWSTR lpchText, int cchText, LPRECT lprc, UINT format) {
  // A null string is accepted only with a count of 0, which lays out as one empty line.
  if (!lprc || (cchText != 0 && !lpchText)) return 0;
  int height = 0;
  WithDC(hdc, [&](Registry& reg, DeviceContext& dc) {
    const LOGFONTW& lf = LogFontOf(reg, dc);
    Metrics m = MetricsOf(lf);
    std::wstring text = TextOf(lpchText, cchText);
    Scratch scratch;
    double width = lprc->right - lprc->left;
    bool wrap = (format & DT_WORDBREAK) && !(format & DT_SINGLELINE);
    // Lines: paragraphs split at line feeds, words filled up to the width.
    std::vector<std::wstring> lines;
    // Clipped text is laid out only as far as the rectangle shows it.
    size_t most = (format & DT_NOCLIP) ? SIZE_MAX
                                       : size_t(double(std::max<LONG>(0, lprc->bottom - lprc->top)) / std::max(1.0, m.cell)) + 1;
    // Stops the layout at the clip limit. With a rectangle 40 high and a cell of 16, most is 2 + 1
    // = 3, so a partly visible last line is kept. The returned height counts only these lines;
    // measuring the whole text needs DT_NOCLIP.
    auto full = [&] { return lines.size() >= most; };
    auto fits = [&](const std::wstring& s) { return Advance(scratch.cr, m, s) <= width; };
    // A word wider than the line is broken inside it (DT_EDITCONTROL), at
    // the longest prefix that fits, found by halving.
    auto breakLong = [&](std::wstring& line) {
      // A single character wider than the rectangle is left as it is, which together with the
      // minimum of one character per piece guarantees that the loop ends.
      while ((format & DT_EDITCONTROL) && line.size() > 1 && !full() && !fits(line)) {
        // The whole line is known not to fit, so hi starts one short of it. Rounding mid up keeps
        // lo = mid moving forward. With 10 characters of which 6 fit, mid goes 5, 7, 6 and ends at
        // lo = 6.
        size_t lo = 1, hi = line.size() - 1;
        while (lo < hi) {
          size_t mid = (lo + hi + 1) / 2;
          if (fits(line.substr(0, mid))) lo = mid; else hi = mid - 1;
        }
        lines.push_back(line.substr(0, lo));
        line.erase(0, lo);
      }
    };
    size_t start = 0;
    // The comparison includes text.size(), so empty text gives one line and text ending in a line
    // feed gives an empty last line.
    while (start <= text.size() && !full()) {
      size_t end = text.find(L'\n', start);
      if (end == std::wstring::npos) end = text.size();
      std::wstring para = text.substr(start, end - start);
      // Drops the carriage return of a CR LF pair, which would otherwise be measured and drawn.
      if (!para.empty() && para.back() == L'\r') para.pop_back();
      if (!wrap) {
        lines.push_back(para);
      } else {
        std::wstring line;
        size_t i = 0;
        bool any = false;
        while (i < para.size() && !full()) {
          size_t wordEnd = para.find(L' ', i);
          if (wordEnd == std::wstring::npos) wordEnd = para.size();
          std::wstring word = para.substr(i, wordEnd - i);
          // Two spaces in a row give an empty word, so the spacing inside a line is rebuilt as it
          // was; spaces at the start of a line are dropped.
          std::wstring candidate = line.empty() ? word : line + L" " + word;
          // The first word is taken even when it is too wide, since no shorter line is possible at
          // a space; breakLong may then split it.
          if (line.empty() || fits(candidate)) {
            line = candidate;
          } else {
            lines.push_back(line);
            line = word;
          }
          // What is left after breaking stays in line, and the next words are added to it.
          breakLong(line);
          any = true;
          i = wordEnd + 1;
        }
        // An empty paragraph never enters the loop, so any stays false and a blank line is kept
        // for it.
        if ((!line.empty() || !any) && !full()) lines.push_back(line);
      }
      if (end == text.size()) break;
      start = end + 1;
    }
    Canvas canvas(dc);
    if (cairo_t* cr = canvas.get()) {
      // This narrows the clip that Canvas has already set, so drawing stays within both.
      if (!(format & DT_NOCLIP)) {
        cairo_rectangle(cr, lprc->left, lprc->top, lprc->right - lprc->left, lprc->bottom - lprc->top);
        cairo_clip(cr);
      }
      for (size_t k = 0; k < lines.size(); ++k) DrawRun(cr, dc, lf, m, lprc->left, lprc->top + k * m.cell, lines[k]);
    }
    height = int(lines.size() * m.cell);
    return TRUE;
  });
  return height;
}

extern "C" int GetDIBits(HDC hdc, HBITMAP hbm, UINT start, UINT cLines, void* lpvBits, BITMAPINFO* lpbmi, UINT usage) {
  if (!lpbmi || usage != DIB_RGB_COLORS) return 0;
  auto& reg = Registry::Get();
  std::lock_guard lock(reg.mutex());
  hv::gdi::GdiObject* o = reg.Find(reinterpret_cast<HGDIOBJ>(hbm));
  // The DC only has to be valid; the pixels come from the bitmap handle.
  if (!reg.FindDC(hdc) || !o || o->kind != ObjectKind::kBitmap) return 0;
  const Bitmap& bm = *static_cast<Bitmap*>(o);
  BITMAPINFOHEADER& h = lpbmi->bmiHeader;
  int bpp = h.biBitCount;
  if (h.biSize < 40 || h.biCompression != BI_RGB || (bpp != 1 && bpp != 8 && bpp != 24 && bpp != 32)) return 0;
  // Nothing is scaled or cropped: the size must match the bitmap's, with a negative height asking
  // for top-down rows.
  if (h.biWidth != bm.width || (h.biHeight != bm.height && h.biHeight != -bm.height)) return 0;
  // Rows are padded to 4 bytes: 3 pixels at 24 bits are 72 bits, giving 103 / 32 = 3 words, or 12
  // bytes. biSizeImage covers the whole bitmap, however few scans are asked for.
  size_t stride = ((size_t(bm.width) * bpp + 31) / 32) * 4;
  h.biSizeImage = DWORD(stride * bm.height);
  if (bpp <= 8) {
    if (bpp == 8) {
      // Writes 256 entries past the header, so the caller's BITMAPINFO must have room for them,
      // even when only the header is being queried.
      std::memcpy(lpbmi->bmiColors, ReadBackPalette(), 256 * sizeof(RGBQUAD));
    } else {
      lpbmi->bmiColors[0] = RGBQUAD{0, 0, 0, 0};
      (&lpbmi->bmiColors[0])[1] = RGBQUAD{255, 255, 255, 0};
    }
  }
  // Without a buffer the call fills in only the size and the colour table.
  if (!lpvBits) return 1;
  bool bottomUp = h.biHeight > 0;
  // The sum is made in 64 bits so that a large cLines cannot wrap around before it is cut to the
  // bitmap's height.
  uint64_t first = start, last = std::min<uint64_t>(uint64_t(start) + cLines, uint64_t(bm.height));
  auto* out = static_cast<uint8_t*>(lpvBits);
  BYTE lastEntry = 0;
  // Pixels are masked to 24 bits, so this start value matches none and the first pixel is always
  // searched for. After that, runs of one colour reuse lastEntry and skip the 256-step search.
  uint32_t lastPixel = 0xFFFFFFFFu;
  for (uint64_t scan = first; scan < last; ++scan) {
    // Bottom-up scans count from the last row: in a bitmap 6 high, scan 0 is row 5. The output
    // starts at the first scan requested, not at scan 0.
    size_t row = bottomUp ? size_t(bm.height - 1 - scan) : size_t(scan);
    const uint32_t* in = &bm.pixels[row * bm.width];
    uint8_t* line = out + (scan - first) * stride;
    // Clears the padding bytes, and also the pixel bits, which the 1-bit case only ever sets.
    std::memset(line, 0, stride);
    for (int x = 0; x < bm.width; ++x) {
      uint32_t p = in[x] & 0x00FFFFFFu;
      switch (bpp) {
        case 1: {
          // Weighted brightness decides between black and white: pure green gives 149 and becomes
          // white, pure red gives 76 and stays black.
          int lum = (int(p >> 16 & 0xFF) * 299 + int(p >> 8 & 0xFF) * 587 + int(p & 0xFF) * 114) / 1000;
          // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1.
          if (lum >= 128) line[x >> 3] |= uint8_t(0x80 >> (x & 7));
          break;
        }
        case 8:
          if (p != lastPixel) lastPixel = p, lastEntry = NearestEntry(p);
          line[x] = lastEntry;
          break;
        case 24: line[x * 3] = BYTE(p), line[x * 3 + 1] = BYTE(p >> 8), line[x * 3 + 2] = BYTE(p >> 16); break;
        default: std::memcpy(line + x * 4, &p, 4); break;
      }
    }
  }
  // A start at or beyond the height copies nothing and gives 0.
  return int(last > first ? last - first : 0);
}
