// The engine's codecs.  Decoders read a whole file held in memory and are
// bounded by its size: truncated or malformed data throws EngineError
// kEngineCorrupt (or kEngineUnknownFormat, kEngineTooLarge, kEngineBadPage),
// never reads past the data.  With infoOnly they stop once the shape is
// known and answer no image.  Encoders write one image to a sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "byte_sink.h"
#include "image.h"

namespace hv::raster {

struct Decoded {
  ImageSpec spec;
  std::unique_ptr<Image> image;  // null with infoOnly
};

// The engine format of a file's content, or kEngineUnknownFormat.
int SniffFormat(const uint8_t* data, size_t size);
// The number of pages a file's content holds (0 when it is no image this
// engine reads).
int PageCount(const uint8_t* data, size_t size);
// Decodes page `page` (from 0) of a file's content, whatever its format.
Decoded Decode(const uint8_t* data, size_t size, int page, bool infoOnly);

Decoded DecodeBmp(const uint8_t* data, size_t size, bool fileHeader, bool infoOnly);
Decoded DecodePng(const uint8_t* data, size_t size, bool infoOnly);
Decoded DecodeJpeg(const uint8_t* data, size_t size, bool infoOnly);
Decoded DecodeGif(const uint8_t* data, size_t size, bool infoOnly);
Decoded DecodeTiff(const uint8_t* data, size_t size, int page, bool infoOnly);
int TiffPageCount(const uint8_t* data, size_t size);

void EncodeBmp(const Image& image, ByteSink& out, bool fileHeader);
void EncodePng(const Image& image, ByteSink& out);
void EncodeJpeg(const Image& image, ByteSink& out, int quality);
// A JPEG stream of the image, grey (one component) or colour.
std::vector<uint8_t> CompressJpeg(const Image& image, int quality, bool gray);
void EncodeGif(const Image& image, ByteSink& out);
void EncodeRaw(const Image& image, ByteSink& out);
// A TIFF page in engine format kFormatTiffG4, kFormatTiffLzw,
// kFormatTiffJpeg or kFormatFax; with append, added as a further page to the
// TIFF the sink already holds.
void EncodeTiff(const Image& image, ByteSink& out, int format, int quality, bool append);
// Group 4 data of a 1-bit image (1 = black, as in a TIFF that is min-is-white).
std::vector<uint8_t> EncodeGroup4(const Image& image);
// A page of a PDF of image pages (see pdf_writer.cpp for the layout); with
// append, added to the PDF of this layout that the sink holds.
void EncodePdf(const Image& image, ByteSink& out, bool append, double widthPt, double heightPt, int quality);

// Whether a sink's existing content takes further pages in that format.
bool IsMultiPageFormat(int format);

}  // namespace hv::raster
