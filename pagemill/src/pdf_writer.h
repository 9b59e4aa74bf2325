// PdfWriter: finishes a PDF of image pages that the imaging library wrote
// page by page.  It reads the library's cross-reference table and, from
// where that table begins, writes a new catalog, page tree, font, one page
// and content stream per exported page (the library's image of the page
// drawn over the whole page, with an invisible text layer of the page's
// words over it), an information dictionary, and a complete new
// cross-reference table and trailer.  The library's own catalog and pages
// stay in the file unreferenced; its image objects (page i's is object
// 7i + 5) are used as they are.
//
// The text layer: each word of the page (from its word locations, in the
// stored image's coordinates) is mapped with the page's PageGeometry (the
// rotation and scale the pipeline applied) into pixels of the written
// image, then into points.  With blackout redactions on, a word under a
// blackout that the export burns in never reaches the layer, whoever
// exports: the text would give away what the image hides.
//
// Failures raise _com_error (errors.h): 0x80041908 ("Error reading file.")
// when the library's tail cannot be read, E_POINTER for missing repository
// objects, a repository object's own error otherwise.  The file keeps what
// was written up to a failure.
//
// Thread safety: one call at a time per file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "geometry.h"
#include "hvfile/hv_file.h"

namespace pagemill {

struct PdfWord {
  std::wstring text;
  std::wstring trailing;  // the delimiters after the word
  PageRect box;           // in the stored image's coordinates
};

// What a blackout hides from the page's words: the text range it covers
// (0-based, both ends included; none when the end is 0 or less) and the
// rectangles it blacks out (in the stored image's coordinates).
struct HiddenArea {
  long start = 0;
  long end = 0;
  std::vector<PageRect> rects;
};

// Whether a word at character `offset` of the page text with `length`
// characters and the location `box` lies under one of `areas`: its
// characters touch an area's range, or its box shares pixels with one of
// an area's rectangles.
bool IsUnderBlackout(long offset, long length, const PageRect& box, const std::vector<HiddenArea>& areas);

// The words of one page, as the text layer reads them.
class PageWords {
 public:
  virtual ~PageWords() = default;
  virtual long WordCount() = 0;
  // Word `index`, from 1.
  virtual PdfWord Word(long index) = 0;
  // The page's blackouts (asked only when the export burns them in).
  virtual std::vector<HiddenArea> Blackouts() = 0;
};

struct PdfPageInfo {
  std::shared_ptr<PageWords> words;  // none: a page without a text layer
  int32_t width = 0;                 // pixels of the image as written
  int32_t height = 0;
  float xPointsPerPixel = 0;
  float yPointsPerPixel = 0;
  uint32_t xResolution = 0;          // dots per metre, as written
  uint32_t yResolution = 0;
  PageGeometry geometry;             // the stored image and how the pipeline turned and scaled it
};

// The record of a written page: the points per pixel from its resolutions.
PdfPageInfo MakePdfPageInfo(std::shared_ptr<PageWords> words, int32_t width, int32_t height, uint32_t xResolution,
                            uint32_t yResolution, const PageGeometry& geometry);

// Walks one page's words for the text layer: an empty first word is left
// out (its delimiters still count), and with `blackout` every word under
// one of the page's blackouts (IsUnderBlackout) is skipped.
class PageWordReader {
 public:
  PageWordReader(PageWords* words, bool blackout);
  // The next word of the layer; false at the end.
  bool NextWord(PdfWord* out);
  // The next word whether hidden or not, with its character offset in the
  // page text and whether a blackout hides it; false at the end.
  bool NextWord(PdfWord* out, long* offset, bool* hidden);

 private:
  PageWords* words_;
  long next_ = 1;
  long count_ = 0;
  long offset_ = 0;
  std::vector<HiddenArea> hidden_;
};

// Width of `text` in the layer's font at `size`, in points.
long MeasureTextWidth(const std::wstring& text, long size);
// `text` escaped for a PDF literal string (\ ( and ) get a backslash).
std::wstring EscapePdfText(const std::wstring& text);

class PdfWriter {
 public:
  void WriteDocument(const std::vector<PdfPageInfo>& pages, HVFile& file, bool blackout);
};

}  // namespace pagemill
