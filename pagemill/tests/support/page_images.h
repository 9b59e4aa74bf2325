// Page images for the exporter's tests, made with the imaging library from
// packed bitmaps: a page of a given depth and resolution with dark bars,
// encoded in the file format a repository page would store; the PDF tools
// run on the results (qpdf, pdftotext -bbox, pdfimages).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>


namespace pagemill::test {

// The bytes of an image file: `format` is the imaging library's id (28 Group
// 4 TIFF, 14 JPEG, 21 PNG, ...).
std::vector<uint8_t> PageFile(int width, int height, int bpp, int dpi, int format);

// A word of pdftotext -bbox output, in points from the top left.
struct BoxedWord {
  std::string text;
  double xMin, yMin, xMax, yMax;
};
// The words pdftotext finds on each page.
std::vector<std::vector<BoxedWord>> PdfWords(const std::filesystem::path& pdf);
// qpdf --check's verdict (true: no errors or warnings).
bool QpdfCheck(const std::filesystem::path& pdf, std::string* output = nullptr);
// pdfimages -list: one line per image (after the two header lines).
std::vector<std::string> PdfImages(const std::filesystem::path& pdf);
std::vector<uint8_t> FileBytes(const std::filesystem::path& path);

}  // namespace pagemill::test
