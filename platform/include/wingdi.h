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
// averages the source pixels that fall on a device pixel.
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
