/*
 * Draws test pages whose words and ink boxes are known exactly, and scores recognised text against
 * the expected text. RenderPage paints each word with Cairo while recording its box, copies the
 * pixels into a Leptonica image, converts and turns that image, writes it, and then turns the
 * boxes the same way. SampleLines supplies line specifications laid out in 300 dpi pixels for it.
 * CharacterAccuracy stands apart and compares two strings by edit distance.
 */
#include "ocrtestpage/test_page.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <leptonica/allheaders.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace hv::ocrtest {
namespace {

// Cairo and fontconfig keep their font caches until told to let go: let
// go at exit, so that leak checks see only the program's own memory.
struct FontCachesReleaser {
  // Cairo's font caches hold fontconfig objects, so they are released before fontconfig shuts
  // down.
  ~FontCachesReleaser() {
    cairo_debug_reset_static_data();
    FcFini();
  }
} g_font_caches_releaser;

// Splits at any whitespace; runs of blanks collapse and blank text gives no words.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Maps a box from the upright page, w x h, to the page after the given clockwise quarter turns. On
// a 100 x 200 page, one turn takes left 10, top 20, right 30, bottom 40 to left 160, top 10, right
// 180, bottom 30. Since right and bottom are exclusive, the "- 1" of the pixel formula drops out.
WordBox Turn(const WordBox& b, int w, int h, int quads) {
  WordBox r = b;
  for (int q = 0; q < quads; ++q) {
    // One clockwise quarter turn of an image w x h: (x, y) -> (h - 1 - y, x).
    WordBox t = r;
    t.left = h - r.bottom;
    t.right = h - r.top;
    t.top = r.left;
    t.bottom = r.right;
    r = t;
    // A quarter turn exchanges the page's sides, and the next turn needs the new height.
    std::swap(w, h);
  }
  return r;
}

}  // namespace

RenderedPage RenderPage(const std::vector<LineSpec>& lines, int width, int height, PageKind kind,
                        const std::string& path, int dpi, int clockwise_quads) {
  // Brings any count into 0-3, negative ones included: -1 becomes 3 and 5 becomes 1.
  clockwise_quads = ((clockwise_quads % 4) + 4) % 4;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  if (kind == PageKind::kColour)
    cairo_set_source_rgb(cr, 1.0, 0.97, 0.8);
  else
    cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  if (kind == PageKind::kColour)
    cairo_set_source_rgb(cr, 0.05, 0.1, 0.45);
  else
    cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "Liberation Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_font_options_t* options = cairo_font_options_create();
  // Keeps text measurements from being rounded to whole pixels, so word positions follow the
  // font's true advances.
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_set_font_options(cr, options);
  cairo_font_options_destroy(options);

  RenderedPage page;
  std::vector<std::string> text_lines;
  for (const LineSpec& spec : lines) {
    // Points are 1/72 inch, so 12 points at 300 dpi make 50 pixels.
    cairo_set_font_size(cr, spec.points * dpi / 72.0);
    cairo_text_extents_t space;
    cairo_text_extents(cr, " ", &space);
    double x = spec.x;
    std::vector<WordBox> boxes;
    std::string joined;
    for (const std::string& w : Words(spec.text)) {
      cairo_text_extents_t ext;
      cairo_text_extents(cr, w.c_str(), &ext);
      cairo_move_to(cr, x, spec.baseline);
      cairo_show_text(cr, w.c_str());
      // The bearings lead from the pen position to the ink; y_bearing is normally negative as ink
      // rises above the baseline. Left and top are cut down and right and bottom rounded up, so
      // the box encloses the ink: with x 100, bearing 1.5 and width 20.2, left is 101 and right
      // 122.
      WordBox b{w, static_cast<int>(x + ext.x_bearing), static_cast<int>(spec.baseline + ext.y_bearing),
                static_cast<int>(x + ext.x_bearing + ext.width + 0.999),
                static_cast<int>(spec.baseline + ext.y_bearing + ext.height + 0.999)};
      boxes.push_back(b);
      if (!joined.empty()) joined += ' ';
      joined += w;
      x += ext.x_advance + space.x_advance;
    }
    page.lines.push_back(boxes);
    text_lines.push_back(joined);
  }
  cairo_destroy(cr);
  // Pending drawing must reach the surface's memory before the pixels are read directly.
  cairo_surface_flush(surface);

  // Cairo's RGB24 rows to a Leptonica image of the page's kind.
  PIX* rgb = pixCreate(width, height, 32);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < height; ++y) {
    // The stride counts bytes and may exceed width * 4, so each row is located from it. A pixel is
    // a native 32-bit value with red in bits 16-23, green in 8-15 and blue in 0-7.
    const uint32_t* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < width; ++x) {
      uint32_t p = row[x];
      pixSetRGBPixel(rgb, x, y, (p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
    }
  }
  cairo_surface_destroy(surface);
  PIX* out = nullptr;
  int format = IFF_PNG;
  if (kind == PageKind::kColour) {
    // A clone shares the image and raises its reference count, so destroying rgb below leaves out
    // valid.
    out = pixClone(rgb);
  } else {
    PIX* grey = pixConvertRGBToLuminance(rgb);
    if (kind == PageKind::kGrey || kind == PageKind::kGreyTiffJpeg) {
      out = grey;
      if (kind == PageKind::kGreyTiffJpeg) format = IFF_TIFF_JPEG;
    } else {
      // Luminance below 128 becomes black, which settles the grey edge pixels of smoothed text.
      out = pixThresholdToBinary(grey, 128);
      pixDestroy(&grey);
      format = IFF_TIFF_G4;
    }
  }
  pixDestroy(&rgb);
  if (clockwise_quads) {
    PIX* turned = pixRotateOrth(out, clockwise_quads);
    pixDestroy(&out);
    out = turned;
  }
  pixSetResolution(out, dpi, dpi);
  page.width = static_cast<int>(pixGetWidth(out));
  page.height = static_cast<int>(pixGetHeight(out));
  int rc = pixWrite(path.c_str(), out, format);
  // Released before the result is checked, so a failed write does not leak the image.
  pixDestroy(&out);
  if (rc != 0) throw std::runtime_error("cannot write " + path);
  // Turn takes the upright width and height, not page.width and page.height, which already
  // describe the turned image.
  for (auto& line : page.lines)
    for (auto& b : line) b = Turn(b, width, height, clockwise_quads);
  for (size_t i = 0; i < text_lines.size(); ++i) {
    if (i) page.text += '\n';
    page.text += text_lines[i];
  }
  return page;
}

// In one column the first paragraph has baselines 300 to 525 and the second starts at 675, one
// line left empty. With columns both start at 300, at x 150 and 1400, and the first shrinks to 8
// points to leave room for the second.
std::vector<LineSpec> SampleLines(bool columns) {
  static const char* first[] = {
      "The quick brown fox jumps over the lazy dog near the river bank.",
      "Invoices received before March 14 are paid within thirty days,",
      "and every statement lists the account number and the amount due.",
      "Please keep this letter with your records for future reference.",
  };
  static const char* second[] = {
      "Shipping address: 2718 Maple Avenue, Springfield.",
      "Order 45-9031 contains twelve boxes of paper,",
      "three printer cartridges and one desk lamp.",
  };
  std::vector<LineSpec> out;
  int y = 300;
  for (const char* t : first) {
    out.push_back({columns ? 150 : 225, y, columns ? 8.0 : 12.0, t});
    y += 75;
  }
  if (columns) {
    int cy = 300;
    for (const char* t : second) {
      out.push_back({1400, cy, 10, t});
      cy += 75;
    }
  } else {
    y += 75;
    for (const char* t : second) {
      out.push_back({225, y, 12, t});
      y += 75;
    }
  }
  return out;
}

// Computes the edit distance with two rows instead of a full table. It compares bytes, so a
// character of several UTF-8 bytes weighs more than one. Expected "abcd" against "abxd" has
// distance 1 and gives 0.75.
double CharacterAccuracy(const std::string& expected, const std::string& recognised) {
  auto strip = [](const std::string& s) {
    std::string o;
    for (char c : s)
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') o.push_back(c);
    return o;
  };
  std::string a = strip(expected), b = strip(recognised);
  // Avoids dividing by a zero length; an empty expectation is met only by empty text.
  if (a.empty()) return b.empty() ? 1.0 : 0.0;
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    // After the swap prev holds the row just finished, so the distance is read from prev once the
    // loop ends.
    std::swap(prev, cur);
  }
  double d = static_cast<double>(prev[b.size()]);
  // Much surplus text can push the distance past the expected length: "ab" against "wxyz" has
  // distance 4, giving -1, which is raised to 0.
  return std::max(0.0, 1.0 - d / static_cast<double>(a.size()));
}

}  // namespace hv::ocrtest
