// Test pages for OCR: known words drawn with Cairo in Liberation fonts at
// known places, written as a bilevel, grey or colour image file at a given
// resolution, optionally turned by quarter turns, with each word's ink box
// in the pixels of the written image.  Also the measures the OCR tests
// compare with: characters right and box distance.
//
// Thread safety: reentrant.
#pragma once

#include <string>
#include <vector>

namespace hv::ocrtest {

enum class PageKind { kBilevel, kGrey, kColour, kGreyTiffJpeg };

struct LineSpec {
  int x;          // pixels from the left of the upright page
  int baseline;   // pixels from the top
  double points;  // font size
  std::string text;
};

struct WordBox {
  std::string text;
  int left, top, right, bottom;  // right and bottom exclusive
};

struct RenderedPage {
  int width = 0, height = 0;  // of the written image
  std::vector<std::vector<WordBox>> lines;
  std::string text;  // the lines joined by "\n", words by one blank
};

// Draws the lines on a white page of width x height pixels (upright) and
// writes it to path: bilevel as TIFF Group 4, grey and colour as PNG
// (colour: dark blue text on a pale yellow ground), kGreyTiffJpeg as a
// grey TIFF with JPEG compression.  clockwise_quads turns
// the written image clockwise by that many quarter turns.  Throws
// std::runtime_error when the file cannot be written.
RenderedPage RenderPage(const std::vector<LineSpec>& lines, int width, int height, PageKind kind,
                        const std::string& path, int dpi = 300, int clockwise_quads = 0);

// A letter-size page of ordinary prose (two paragraphs, 12 point) for
// 300 dpi; with columns, the second paragraph stands in a right column
// beside the first.
std::vector<LineSpec> SampleLines(bool columns = false);

// Share of the expected characters that the recognised text has right:
// 1 - edit distance / expected length, blanks and line breaks not counted.
double CharacterAccuracy(const std::string& expected, const std::string& recognised);

}  // namespace hv::ocrtest
