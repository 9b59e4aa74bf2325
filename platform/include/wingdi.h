// The GDI subset: device-independent bitmaps (the packed 40-byte header
// layout), memory device contexts over 32-bit pixel surfaces, drawing a DIB
// into a device context (StretchDIBits, SetDIBitsToDevice), rectangular
// clipping, solid brushes and FillRect, and the few window-manager calls
// that drawing code asks for (GetClientRect, GetSystemMetrics, GetSysColor).
//
// Deliberate differences from Windows:
// - there is no window system: no HWND is a window, so GetClientRect fails;
//   the screen is a virtual one of HV_SCREEN_WIDTH x HV_SCREEN_HEIGHT pixels
//   (GetSystemMetrics SM_CXSCREEN / SM_CYSCREEN);
// - a memory device context starts with no bitmap (drawing then touches no
//   pixel), and every bitmap is a 32-bit colour surface, also one made by
//   CreateCompatibleBitmap for a memory device context; rows are top-down
//   32-bit 0x00RRGGBB words (the layout of a Cairo RGB24 image surface);
// - regions are rectangles: clipping by IntersectClipRect and SelectClipRgn
//   of rectangular regions is all this layer offers;
// - raster operations other than SRCCOPY are refused.
//
// Thread safety: objects may be created and deleted on any thread (a lock
// guards the registry of live objects); one device context must not be
// drawn into from two threads at once.
#pragma once

#include "wintypes.h"

typedef DWORD COLORREF;
constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b) {
  return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) | (static_cast<COLORREF>(b) << 16);
}
constexpr BYTE GetRValue(COLORREF c) { return static_cast<BYTE>(c & 0xFF); }
constexpr BYTE GetGValue(COLORREF c) { return static_cast<BYTE>((c >> 8) & 0xFF); }
constexpr BYTE GetBValue(COLORREF c) { return static_cast<BYTE>((c >> 16) & 0xFF); }
#define CLR_INVALID 0xFFFFFFFFu

struct RGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
};

// The file header of a .bmp file (14 bytes, packed as on disk).
#pragma pack(push, 2)
struct BITMAPFILEHEADER {
  WORD bfType;  // "BM"
  DWORD bfSize;
  WORD bfReserved1;
  WORD bfReserved2;
  DWORD bfOffBits;
};
#pragma pack(pop)
static_assert(sizeof(BITMAPFILEHEADER) == 14);

struct BITMAPINFOHEADER {
  DWORD biSize;  // 40
  LONG biWidth;
  LONG biHeight;  // > 0: rows bottom-up; < 0: top-down
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);
typedef BITMAPINFOHEADER* LPBITMAPINFOHEADER;

struct BITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];
};
typedef BITMAPINFO* LPBITMAPINFO;

#define BI_RGB 0u
#define BI_RLE8 1u
#define BI_RLE4 2u
#define BI_BITFIELDS 3u

#define DIB_RGB_COLORS 0u
#define SRCCOPY 0x00CC0020u

// Stretch modes: COLORONCOLOR takes the nearest source pixel, HALFTONE
// averages the source pixels that fall on a device pixel, BLACKONWHITE (the
// default) and WHITEONBLACK AND and OR them where the picture shrinks (and
// take the nearest where it grows).
#define BLACKONWHITE 1
#define WHITEONBLACK 2
#define COLORONCOLOR 3
#define HALFTONE 4
#define STRETCH_DELETESCANS COLORONCOLOR
#define STRETCH_HALFTONE HALFTONE

// Region kinds answered by the clipping calls.
#define RGN_ERROR 0
#define NULLREGION 1
#define SIMPLEREGION 2
#define COMPLEXREGION 3

// Any GDI object converts to HGDIOBJ, as on Windows.
typedef void* HGDIOBJ;
struct HBITMAP__;
typedef HBITMAP__* HBITMAP;
struct HBRUSH__;
typedef HBRUSH__* HBRUSH;
struct HRGN__;
typedef HRGN__* HRGN;

// ---- device contexts and bitmaps ----
// A memory device context (hdc is ignored: every device context is a
// memory one here).  Null when out of memory.
extern "C" HDC CreateCompatibleDC(HDC hdc);
extern "C" BOOL DeleteDC(HDC hdc);
// A cx x cy 32-bit bitmap, white.  Null for sizes below 1 or above 32767.
extern "C" HBITMAP CreateCompatibleBitmap(HDC hdc, int cx, int cy);
// Selects a bitmap (or brush) into the device context and answers the one
// it replaces (null for the first bitmap), or null for an invalid object.
extern "C" HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h);
// Deletes a bitmap, brush or region.  FALSE for an invalid handle, a stock
// object (system colour brushes) or a bitmap still selected into a DC.
extern "C" BOOL DeleteObject(HGDIOBJ ho);
// The colour of a pixel of the selected bitmap; CLR_INVALID outside it or
// outside the clip region.
extern "C" COLORREF GetPixel(HDC hdc, int x, int y);
extern "C" int SetStretchBltMode(HDC hdc, int mode);  // the old mode; 0 on failure
extern "C" int GetStretchBltMode(HDC hdc);

// Draws the source rectangle (xSrc, ySrc, SrcWidth, SrcHeight) of a packed
// DIB (1, 4, 8, 24 or 32 bits, BI_RGB; for a bottom-up DIB ySrc counts from
// the bottom row, as on Windows) into the destination rectangle, stretching
// as the stretch mode says; a negative destination width or height
// mirrors.  Answers the number of scan lines drawn (the source height), 0
// on failure.  Cost: one pass over the destination pixels inside the clip.
extern "C" int StretchDIBits(HDC hdc, int xDest, int yDest, int DestWidth, int DestHeight, int xSrc, int ySrc,
                             int SrcWidth, int SrcHeight, const void* lpBits, const BITMAPINFO* lpbmi, UINT iUsage,
                             DWORD rop);
// Copies a DIB without stretching: scan lines StartScan .. StartScan +
// cLines - 1 of the DIB hold the bits at lpvBits.  Answers the lines drawn.
extern "C" int SetDIBitsToDevice(HDC hdc, int xDest, int yDest, DWORD w, DWORD h, int xSrc, int ySrc, UINT StartScan,
                                 UINT cLines, const void* lpvBits, const BITMAPINFO* lpbmi, UINT ColorUse);

// ---- regions and clipping ----
extern "C" HRGN CreateRectRgn(int x1, int y1, int x2, int y2);
// The region's bounding rectangle and kind (NULLREGION, SIMPLEREGION).
extern "C" int GetRgnBox(HRGN hrgn, LPRECT lprc);
// Copies the DC's clip region into hrgn: 1 when there is one, 0 when the DC
// has none, -1 on error.
extern "C" int GetClipRgn(HDC hdc, HRGN hrgn);
// Makes a copy of hrgn the clip region; null removes clipping.
extern "C" int SelectClipRgn(HDC hdc, HRGN hrgn);
// Intersects the clip region (the whole surface when there is none) with
// the rectangle.
extern "C" int IntersectClipRect(HDC hdc, int left, int top, int right, int bottom);
// The box the DC may draw into: the clip region within the bitmap.
extern "C" int GetClipBox(HDC hdc, LPRECT lprect);

// ---- brushes and filling ----
extern "C" HBRUSH CreateSolidBrush(COLORREF color);

// ---- window-manager drawing helpers (user32 on Windows) ----
#define COLOR_WINDOW 5
#define COLOR_WINDOWTEXT 8
#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define HV_SCREEN_WIDTH 1920
#define HV_SCREEN_HEIGHT 1080

// Fills the rectangle (right and bottom excluded) with the brush, inside
// the clip region.  Non-zero on success.
extern "C" int FillRect(HDC hDC, const RECT* lprc, HBRUSH hbr);
// The system colours: COLOR_WINDOW is white, COLOR_WINDOWTEXT black, every
// other index black.  The brushes are stock objects that DeleteObject
// leaves alone.
extern "C" DWORD GetSysColor(int nIndex);
extern "C" HBRUSH GetSysColorBrush(int nIndex);
// No window system: always FALSE (the rectangle is set empty when given).
extern "C" BOOL GetClientRect(HWND hWnd, LPRECT lpRect);
// SM_CXSCREEN, SM_CYSCREEN: the virtual screen; other indices 0.
extern "C" int GetSystemMetrics(int nIndex);

extern "C" BOOL SetRect(LPRECT lprc, int xLeft, int yTop, int xRight, int yBottom);
extern "C" BOOL SetRectEmpty(LPRECT lprc);
// TRUE when the rectangle has no area (right <= left or bottom <= top).
extern "C" BOOL IsRectEmpty(const RECT* lprc);
// The intersection; an empty one is set to (0, 0, 0, 0) and answers FALSE.
extern "C" BOOL IntersectRect(LPRECT lprcDst, const RECT* lprcSrc1, const RECT* lprcSrc2);

// ---- pens, fonts, shapes, text and read-back (drawn with Cairo) ----
// Vector drawing and text go through Cairo over the same 32-bit surfaces,
// with antialiasing off, so strokes and glyphs are solid pixels as on a
// Windows memory DC.  Glyphs come from FreeType through fontconfig: the
// Windows core faces are drawn with their metric-compatible Liberation
// faces ("Arial", "Helvetica", "MS Sans Serif" and an empty face name ->
// Liberation Sans; "Times New Roman" -> Liberation Serif; "Courier New" ->
// Liberation Mono); any other name is asked of fontconfig as it stands.
//
// Where this differs from GDI:
// - geometry is Cairo's: a 1-pixel line covers both of its end points
//   (GDI leaves the last one out); wide lines have round caps and joins,
//   as GDI's geometric pens made by CreatePen; Ellipse and Rectangle keep
//   GDI's exclusive right and bottom edges, their outline lying inside;
// - pen styles 1-4 dash only pens of width 0 or 1 (as GDI's cosmetic
//   pens); wider pens of those styles draw solid, as GDI's CreatePen
//   does; CreatePen refuses styles above 6 (null), so the DC keeps its
//   pen;
// - the font's cell height (a positive lfHeight) is the face's
//   ascent + descent from its OS/2 table; lfWidth scales the glyphs
//   horizontally against the face's average character width; only
//   weight (bold from 600), italic, height, width, escapement and face
//   name are used;
// - GetDIBits to 8 bits maps each pixel to the nearest entry of a fixed
//   palette: the 6 x 6 x 6 colour cube (entry 36 b + 6 g + r of levels
//   0x00, 0x33 ... 0xFF) and a ramp of 40 greys; to 1 bit, pixels of
//   luminance 128 and above are white (bit 1), the others black.
struct HPEN__;
typedef HPEN__* HPEN;
struct HFONT__;
typedef HFONT__* HFONT;

#define PS_SOLID 0
#define PS_DASH 1
#define PS_DASHDOT 3
#define PS_DOT 2
#define PS_DASHDOTDOT 4
#define PS_NULL 5
#define PS_INSIDEFRAME 6

#define WHITE_BRUSH 0
#define BLACK_BRUSH 4
#define NULL_BRUSH 5
#define WHITE_PEN 6
#define BLACK_PEN 7
#define NULL_PEN 8
#define DEFAULT_GUI_FONT 17

#define OBJ_PEN 1
#define OBJ_BRUSH 2
#define OBJ_FONT 6
#define OBJ_BITMAP 7

#define TRANSPARENT 1
#define OPAQUE 2
#define TA_LEFT 0
#define TA_TOP 0

#define DT_LEFT 0x0000
#define DT_TOP 0x0000
#define DT_WORDBREAK 0x0010
#define DT_SINGLELINE 0x0020
#define DT_NOCLIP 0x0100
#define DT_NOPREFIX 0x0800
#define DT_EDITCONTROL 0x2000

#define LF_FACESIZE 32
#define DEFAULT_CHARSET 1
#define FW_NORMAL 400
#define FW_BOLD 700

struct LOGFONTW {
  LONG lfHeight;  // < 0: character height (em) in pixels; > 0: cell height; 0: 16-pixel cell
  LONG lfWidth;   // average character width; 0: the face's own
  LONG lfEscapement;  // tenths of a degree, counterclockwise
  LONG lfOrientation;
  LONG lfWeight;
  BYTE lfItalic;
  BYTE lfUnderline;
  BYTE lfStrikeOut;
  BYTE lfCharSet;
  BYTE lfOutPrecision;
  BYTE lfClipPrecision;
  BYTE lfQuality;
  BYTE lfPitchAndFamily;
  WCHAR lfFaceName[LF_FACESIZE];
};

extern "C" HPEN CreatePen(int iStyle, int cWidth, COLORREF color);
extern "C" HFONT CreateFontIndirectW(const LOGFONTW* lplf);
#define CreateFontIndirect CreateFontIndirectW
// Stock brushes, pens and the default font; DeleteObject leaves them alone.
extern "C" HGDIOBJ GetStockObject(int i);
// The object of that kind selected into the DC (the stock defaults until
// another one is selected).
extern "C" HGDIOBJ GetCurrentObject(HDC hdc, UINT type);
// Fonts: copies the LOGFONTW (cbBuffer at least its size) and answers the
// bytes copied; 0 for other objects.
extern "C" int GetObjectW(HGDIOBJ h, int c, void* pv);
#define GetObject GetObjectW

extern "C" COLORREF SetPixel(HDC hdc, int x, int y, COLORREF color);
extern "C" BOOL MoveToEx(HDC hdc, int x, int y, POINT* lppt);
extern "C" BOOL LineTo(HDC hdc, int x, int y);
extern "C" BOOL Polyline(HDC hdc, const POINT* apt, int cpt);
extern "C" BOOL Polygon(HDC hdc, const POINT* apt, int cpt);
extern "C" BOOL Ellipse(HDC hdc, int left, int top, int right, int bottom);
extern "C" BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom);

extern "C" COLORREF SetTextColor(HDC hdc, COLORREF color);
extern "C" COLORREF SetBkColor(HDC hdc, COLORREF color);
extern "C" int SetBkMode(HDC hdc, int mode);
extern "C" UINT SetTextAlign(HDC hdc, UINT align);  // TA_LEFT | TA_TOP only
extern "C" BOOL GetTextExtentPoint32W(HDC hdc, LPCWSTR lpString, int c, SIZE* psizl);
#define GetTextExtentPoint32 GetTextExtentPoint32W
extern "C" BOOL TextOutW(HDC hdc, int x, int y, LPCWSTR lpString, int c);
#define TextOut TextOutW
// Left- and top-aligned text in the rectangle, clipped to it unless
// DT_NOCLIP; DT_WORDBREAK breaks lines between words and, with
// DT_EDITCONTROL, inside a word wider than the rectangle; "\n" and "\r\n"
// break lines.  c = -1: up to the terminating 0.  Answers the height of
// the text laid out: clipped text is laid out only as far as one line
// below the rectangle (GDI lays out all of it).
extern "C" int DrawTextW(HDC hdc, LPCWSTR lpchText, int cchText, LPRECT lprc, UINT format);
#define DrawText DrawTextW

// Reads scan lines of the bitmap as a DIB of the header's depth (1, 8, 24
// or 32 bits, BI_RGB; rows bottom-up for a positive height).  With no bits
// buffer it fills biSizeImage and the colour table and answers 1.
// Otherwise it fills the colour table and the scan lines start ..
// start + cLines - 1 (counted from the bottom for a bottom-up DIB) and
// answers the lines written; 0 on failure.  The header's width and height
// must be the bitmap's.
extern "C" int GetDIBits(HDC hdc, HBITMAP hbm, UINT start, UINT cLines, void* lpvBits, BITMAPINFO* lpbmi, UINT usage);
