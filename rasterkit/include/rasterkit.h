// rasterkit: the imaging library.  Callers hold integer image handles and
// read, write, query, change and draw images through the plain HVImage_
// functions; the raster engine behind the handles is never seen.
//
// Conventions of every function: C linkage; the result is an HVImageResult
// (0 or one of the HVIMAGE_E_ codes below) except HVImage_DeallocMem; text
// arguments are the platform's wide strings (wchar_t); memory blocks are
// global memory handles (globalmem.h).  Formats are HVImageFormat ids (the
// HVIMAGE_FORMAT_ names give the ones the system uses; ids 100 and 101
// write GIF as well).
//
// Differences from the 32-bit original, forced by 64-bit pointers: the
// parameter of HVImage_Modify is pointer-sized (operation 7 passes a RECT*),
// and HVImage_QueryImage kinds 7 and 8 take `value` as the address of a
// pointer-sized slot that holds the file name's address (the answer is
// written as an int at the start of the slot).
//
// Files: a write over an existing file goes to a temporary file in the
// same folder that replaces the old file only once it is complete, so a
// failed write leaves the old file as it was (pages added to a PDF are
// written in place under a journal with the same effect).
//
// Thread safety: every function may be called from any thread; the handle
// table is guarded by one lock.  The log and progress functions and the
// user value are process-wide (the last setter wins).  Progress is reported
// to the thread that called the export.  Two threads must not change the
// same handle's image at once.
#pragma once

#include <stdint.h>

#include "globalmem.h"
#include "wingdi.h"
#include "wintypes.h"

typedef int HVImageHandle;
typedef int HVImageResult;
typedef int HVImageFormat;

// kind 1: a step with no change of percent; kind 2: a new percent.  A
// result other than 0 asks the running operation to stop; the export then
// answers that result.
typedef int(WINAPI* HVImageProgressFunc)(int kind, int userValue, int percent, int reserved);
// One diagnostic line.
typedef void(WINAPI* HVImageLogFunc)(const wchar_t* text);

// ---- results ----
#define HVIMAGE_OK 0
#define HVIMAGE_E_ENGINE_CODE_18 3001
#define HVIMAGE_E_ENGINE_CODE_19 3002     // engine codes -19 and -24
#define HVIMAGE_E_INVALID_HANDLE 3003     // not in the table; engine code -13
#define HVIMAGE_E_OUT_OF_MEMORY 3005      // memory cannot be locked or allocated; engine code -1
#define HVIMAGE_E_INVALID_ARGUMENT 3006   // a required pointer is null or an argument out of range
#define HVIMAGE_E_CANNOT_OPEN 3010        // a file cannot be opened; engine code -2
#define HVIMAGE_E_ENGINE_CODE_12 3011
#define HVIMAGE_E_CANNOT_CREATE 3012      // the target cannot be replaced or created; engine code -6
#define HVIMAGE_E_UNSUPPORTED 3013        // format id, colour depth or content the engine does not take
#define HVIMAGE_E_ENGINE_CODE_11 3014
#define HVIMAGE_E_BUFFER_TOO_SMALL 3016   // engine code -9
#define HVIMAGE_E_WINDOW_RECT 3020        // a window's rectangle cannot be read; engine code -10
#define HVIMAGE_E_ENGINE_FAILED 3030      // any other failure inside the engine

// ---- the format ids other parts of the system ask for ----
#define HVIMAGE_FORMAT_BMP 1
#define HVIMAGE_FORMAT_DIB 5       // packed DIB: header, colour table, rows; no file header
#define HVIMAGE_FORMAT_GIF 8
#define HVIMAGE_FORMAT_JPEG 14
#define HVIMAGE_FORMAT_PNG 21
#define HVIMAGE_FORMAT_RAW 25      // the rows as held, no header (written only)
#define HVIMAGE_FORMAT_FAX 27      // bilevel, at most 1728 pixels wide
#define HVIMAGE_FORMAT_TIFF_G4 28
#define HVIMAGE_FORMAT_TIFF_LZW 29
#define HVIMAGE_FORMAT_TIFF_JPEG 30
#define HVIMAGE_FORMAT_PDF 35      // written only

#define HVIMAGE_API extern "C" __attribute__((visibility("default")))

// ---- handles ----
// *handle receives the lowest free handle (from 1), holding no image yet.
HVIMAGE_API HVImageResult HVImage_Create(HVImageHandle* handle);
// Frees the handle and its image; 0 also for a handle never created.
HVIMAGE_API HVImageResult HVImage_Destroy(HVImageHandle handle);
// Null switches logging off.
HVIMAGE_API HVImageResult HVImage_SetLoggingFunc(HVImageLogFunc function);
// Null switches progress reporting off; value comes back as userValue.
HVIMAGE_API HVImageResult HVImage_SetCallback(HVImageProgressFunc function, int value);

// ---- reading ----
// Page from 0.  Replaces (and frees) the handle's image.  A TIFF page of
// one Group 4 strip is decoded only when its pixels are first used (a PDF
// page takes the strip as it is, a query needs only the header), so damage
// inside such a strip is refused by that first use, not by the read.
HVIMAGE_API HVImageResult HVImage_ReadFile(HVImageHandle handle, const wchar_t* path, int page);
// data: the bytes of an image file, count of them (copied; not kept).
HVIMAGE_API HVImageResult HVImage_ReadMem(HVImageHandle handle, const void* data, int count, int page);
// A packed DIB (copied); flags bit 0 chooses the engine's second import.
HVIMAGE_API HVImageResult HVImage_ReadDIB(HVImageHandle handle, const void* packedDib, int flags);
// info (biSize set to 40 by the caller) may be null, pageCount may be null.
// A file that cannot be opened: *pageCount -1, 3010 with info, else 0.
HVIMAGE_API int HVImage_GetFileInfo(const wchar_t* path, BITMAPINFOHEADER* info, int* pageCount);
// byteCount: the length of data (the page count is 0 for a count below 1).
HVIMAGE_API int HVImage_GetFileInfo_Mem(const void* data, int byteCount, int* pageCount);
// Shrinks the handle's image to a thumbnail (longer side 112 pixels) and
// encodes it in at most 3,000 bytes (TIFF with JPEG compression, Group 4
// TIFF, or raw rows).  *size: in, the capacity of out; out, the bytes
// written (or, with 3016, the bytes needed).
HVIMAGE_API HVImageResult HVImage_GetThumbData(HVImageHandle handle, unsigned char* out, int* size, int* width,
                                               int* height);

// ---- queries, changes, drawing ----
HVIMAGE_API HVImageResult HVImage_QueryImage(HVImageHandle handle, int kind, int* value);
HVIMAGE_API HVImageResult HVImage_FixMismatchedDPI(HVImageHandle handle);
HVIMAGE_API HVImageResult HVImage_Modify(HVImageHandle handle, int operation, intptr_t parameter);
HVIMAGE_API HVImageResult HVImage_EraseRect(HVImageHandle handle, int x, int y, int width, int height, int colour,
                                            int mode);
HVIMAGE_API HVImageResult HVImage_DrawRect(HVImageHandle handle, const RECT* rectangle, int colour);
HVIMAGE_API HVImageResult HVImage_Copy(HVImageHandle target, HVImageHandle source);
HVIMAGE_API HVImageResult HVImage_ApplyWatermark(HVImageHandle handle, const wchar_t* watermarkPath);
HVIMAGE_API HVImageResult HVImage_Display(HVImageHandle handle, HDC dc, HWND window, int x, int y, const RECT* clip,
                                          const RECT* source, unsigned zoom, unsigned dimming, unsigned flags);
HVIMAGE_API HVImageResult HVImage_QueryModule(int kind, unsigned char* buffer, unsigned* length);

// ---- PDF page-size repair ----
HVIMAGE_API HVImageResult HVImage_FixPDFDimensions(const wchar_t* path);

// ---- writing ----
// flags bit 0: add to the existing file (a further page for TIFF and PDF);
// bits 1-4 (2: 75, 4: 150, 16: 300 dots per inch): a target resolution.
// quality 1-100: JPEG quality of ids 14 and 30.
HVIMAGE_API HVImageResult HVImage_WriteFile(HVImageHandle handle, const wchar_t* path, HVImageFormat format,
                                            int flags, int quality);
// *size: in, the capacity of memory; out, the bytes written.
HVIMAGE_API HVImageResult HVImage_WriteMem(HVImageHandle handle, HGLOBAL memory, int* size, HVImageFormat format,
                                           int quality);
// *memory receives new movable global memory (free it with
// HVImage_DeallocMem; also given on most failures), *size the bytes.
HVIMAGE_API HVImageResult HVImage_WriteAllocMem(HVImageHandle handle, HGLOBAL* memory, int* size,
                                                HVImageFormat format, int quality);
// Null on success.
HVIMAGE_API HGLOBAL HVImage_DeallocMem(HGLOBAL memory);

// ---- append sessions ----
// Pages added to one PDF (HVImage_WriteFile, flag bit 0) between
// HVImage_BeginAppend and HVImage_EndAppend are flushed to disk once, by
// HVImage_EndAppend, instead of once a page.  A process that ends inside
// a session leaves the file as it was when the session began (it is put
// back at its next read or write); a page that fails leaves the pages
// before it, as outside a session; any other write to the file flushes
// what the session added first.  Other bytes written to the file inside
// the session (through another descriptor) are flushed with the pages,
// also when no page was added in place.
// BeginAppend: 3006 for a null path or a file that has a session already.
// EndAppend: 3006 without a session, 3012 when the flush failed (the file
// is then as it was when the session began).
HVIMAGE_API HVImageResult HVImage_BeginAppend(const wchar_t* path);
HVIMAGE_API HVImageResult HVImage_EndAppend(const wchar_t* path);
