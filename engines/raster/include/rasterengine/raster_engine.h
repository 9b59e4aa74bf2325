// The raster engine's interface: the operations the system calls by
// ordinal, their function types, the engine's format numbers and error
// codes.  Callers load the engine module (kEngineModule) with
// LoadLibraryW and bind each operation by its ordinal through
// GetProcAddress(module, MAKEINTRESOURCEA(ordinal)); nothing else of the
// engine is reached.  Operations on memory (36, 41, 134) take locked
// global memory and read or write at most the block's size.
//
// Images are int image numbers from 1; a negative answer is an engine error
// code (below).  An image is a packed device-independent bitmap (40-byte
// BITMAPINFOHEADER, colour table for 1, 4 and 8 bits, rows bottom-up padded
// to 32 bits) of 1, 4, 8, 24 or 32 bits per pixel; its two pels-per-metre
// fields hold dots per inch.
//
// Thread safety: every operation may be called from any thread.  The
// settings that apply to "the next" operation (JPEG quality, PDF page size,
// decompression rectangle, display brightness and mode) and the progress
// registration belong to the calling thread, so concurrent callers do not
// see each other's.  Two threads must not change the same image at once.
//
// Limits: a decoded image may take at most hvraster_decode_limit() bytes
// (1 GiB unless changed) and at most 1,000,000 pixels per side; larger ones
// are refused with kEngineTooLarge before anything is allocated.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wingdi.h"

namespace hv::raster {

// The engine module's file name: its versioned name, the one the libraries
// that link it depend on, so that loading it finds the loaded copy.
inline constexpr wchar_t kEngineModule[] = HV_RASTER_ENGINE_MODULE;

// ---- ordinals ----
enum Ordinal : int {
  kOrdDisplayBitmap = 2,        // (image, hdc, x, y, width, height): draw with the display settings
  kOrdDeleteBitmap = 4,         // IMG_delete_bitmap (image)
  kOrdLoadFile = 5,             // (ANSI path) -> image
  kOrdBitmapInfo = 6,           // IMG_bitmap_info (image, int* w, int* h, int* bpp) -> header or null
  kOrdCropBitmap = 9,           // (image, left, top, width, height)
  kOrdPrepareDC = 10,           // (hdc): stretch mode of the display mode
  kOrdSaveFile = 11,            // (image, ANSI path, format)
  kOrdLoadPage = 12,            // (fd, 0, page) -> image
  kOrdImportBitmap = 13,        // (packed DIB) -> image
  kOrdFileFormat = 16,          // (ANSI path) -> format by content
  kOrdRotateBitmap = 21,        // (image, degrees x 100), clockwise
  kOrdInvertBitmap = 24,        // (image): negative
  kOrdResizeBitmap = 25,        // (image, width, height): sampling
  kOrdConvertTo1Bit = 30,       // (image)
  kOrdConvertToGray = 34,       // (image): 8-bit grey
  kOrdDecompressMem = 36,       // IMG_decompress_bitmap_mem (data, page) -> image
  kOrdSetJpegQuality = 40,      // (1..100): next save
  kOrdSaveMem = 41,             // (image, buffer, format) -> bytes; -9 too small
  kOrdSaveFd = 43,              // (image, fd, format)
  kOrdConvertTo8Bit = 46,       // (image)
  kOrdConvertTo24Bit = 47,      // (image)
  kOrdSetProgress = 51,         // (state, callback, 1) or (0, 0, 0)
  kOrdFreeImported = 63,        // (image from 103)
  kOrdReduceColours = 64,       // (image, 8, dither, colours) -> non-zero on success
  kOrdResizeInterp = 65,        // IMG_resize_bitmap_interp (image, width, height); -22: cannot
  kOrdQueryBitmap = 72,         // (image, int* value): colour table entries
  kOrdFlipBitmap = 73,          // (image, 0 left-right, otherwise top-bottom)
  kOrdFileFormatByName = 92,    // (ANSI path) -> format by the name's extension
  kOrdSetDisplayMode = 93,      // (1 plain, 2 smooth)
  kOrdSetBrightness = 95,       // (0..100)
  kOrdPrepare1Bit = 96,         // (image): bilevel bitmap ready to be read
  kOrdSetOrientation = 97,      // (image, degrees): display orientation
  kOrdDespeckle = 101,          // (image, strength): 1-bit clean-up
  kOrdDetectSkew = 102,         // (image, int* angle x 100, min degrees, max degrees)
  kOrdImportBitmap2 = 103,      // (packed DIB) -> image
  kOrdRotateAngle = 104,        // (image, degrees x 100): any angle, white fill
  kOrdPageCount = 117,          // (fd) -> pages
  kOrdRectangle = 120,          // (image, x, y, w, h, COLORREF, mode 0 fill / 1 outline)
  kOrdPrepare32Bit = 128,       // (image)
  kOrdPageCountMem = 134,       // (data) -> pages
  kOrdFileInfo = 141,           // (fd, BITMAPINFOHEADER* with biSize 40)
  kOrdSetDecompressRect = 150,  // (left, top, width, height); all 0: none
  kOrdResizeGray = 154,         // (image, width, height): 1-bit becomes smoothed 8-bit grey
  kOrdSetPdfOutput = 157,       // IMGLOW_set_pdf_output (double width, double height in points)
  kOrdResizeSmooth = 159,       // (image, width, height): area-averaged
  kOrdMergeBitmap = 168,        // (image, other, mode 1 copy / 2 darken, x, y)
  kOrdBitmapHeader = 200,       // as 6, the header alone: a page's pixels not decoded yet stay so
};

// ---- engine format numbers (the ones this engine reads or writes) ----
enum Format : int {
  kFormatRaw = 0,       // the image's rows as held (bottom-up, 32-bit padded), no header; written only
  kFormatBmp = 1,
  kFormatGif = 4,
  kFormatFax = 8,       // TIFF, CCITT Group 3 (1-D), bilevel
  kFormatTiffLzw = 9,
  kFormatTiffG4 = 10,
  kFormatJpeg = 13,
  kFormatTiffJpeg = 40,
  kFormatPng = 43,
  kFormatDib = 48,      // packed DIB (header, colour table, rows), no file header
  kFormatPdf = 59,      // written only
};

// ---- engine error codes ----
enum Error : int {
  kEngineNoMemory = -1,
  kEngineCannotOpen = -2,    // a file or descriptor cannot be read
  kEngineBadDepth = -3,      // the colour depth does not suit the operation
  kEngineCannotCreate = -6,  // a file cannot be created or written
  kEngineUnknownFormat = -7, // not a format this engine reads (or writes)
  kEngineBadPage = -8,       // no such page
  kEngineBufferTooSmall = -9,
  kEngineBadImage = -13,     // no such image number
  kEngineCancelled = -20,    // the progress callback asked to stop
  kEngineCannotResize = -22,
  kEngineCorrupt = -23,      // truncated or malformed data
  kEngineBadArgument = -26,
  kEngineTooLarge = -27,     // beyond the decoded-size limit
  kEngineFailed = -30,       // any other failure inside the engine
};

// The progress callback: (state record, step total of the pass); -1 stops.
typedef int (*ProgressCallback)(void* state, int total);

typedef int (*DisplayBitmapFn)(int image, HDC hdc, int x, int y, int width, int height);
typedef int (*DeleteBitmapFn)(int image);
typedef int (*LoadFileFn)(const char* path);
typedef BITMAPINFOHEADER* (*BitmapInfoFn)(int image, int* width, int* height, int* bitsPerPixel);
typedef int (*CropBitmapFn)(int image, int left, int top, int width, int height);
typedef int (*PrepareDCFn)(HDC hdc);
typedef int (*SaveFileFn)(int image, const char* path, int format);
typedef int (*LoadPageFn)(int fd, int reserved, int page);
typedef int (*ImportBitmapFn)(const void* packed);
typedef int (*FileFormatFn)(const char* path);
typedef int (*ImageOpFn)(int image);
typedef int (*ImageIntFn)(int image, int value);
typedef int (*ImageSizeFn)(int image, int width, int height);
typedef int (*DecompressMemFn)(const void* data, int page);
typedef int (*IntSettingFn)(int value);
typedef int (*SaveMemFn)(int image, void* buffer, int format);
typedef int (*SaveFdFn)(int image, int fd, int format);
typedef int (*SetProgressFn)(void* state, ProgressCallback callback, int on);
typedef int (*ReduceColoursFn)(int image, int bits, int dither, int colours);
typedef int (*QueryBitmapFn)(int image, int* value);
typedef int (*DetectSkewFn)(int image, int* angle, int minDegrees, int maxDegrees);
typedef int (*PageCountFn)(int fd);
typedef int (*RectangleFn)(int image, int x, int y, int width, int height, int color, int mode);
typedef int (*PageCountMemFn)(const void* data);
typedef int (*FileInfoFn)(int fd, BITMAPINFOHEADER* info);
typedef int (*SetRectFn)(int left, int top, int width, int height);
typedef int (*SetPdfOutputFn)(double width, double height);
typedef int (*MergeBitmapFn)(int image, int other, int mode, int x, int y);

}  // namespace hv::raster

// The decoded-size limit in bytes of packed bitmap; set 0 restores the
// default (1 GiB).  Process-wide; for hosts with less memory and for fuzzing.
extern "C" uint64_t hvraster_decode_limit();
extern "C" void hvraster_set_decode_limit(uint64_t bytes);
