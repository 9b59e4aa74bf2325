// CUprightRotation: turns a page's image file so that the page stands
// upright.  The automatic way lets the western OCR engine find the page's
// orientation (Tesseract's orientation model) and, when the page is not
// upright, saves the turned image in the format it was read in.  The
// turned image is written to a new file beside the page's file and renamed
// over it only once complete, so a failed save never costs the page its
// file.  A TIFF with JPEG compression is read from a temporary LZW copy.
// The fixed-amount way (turn code 1, 2, 3: 90, 180, 270 degrees clockwise)
// turns the file through the raster engine with the same rule.
//
// Thread safety: the host's main thread only.
#pragma once

#include <cstdint>
#include <string>

namespace glyphwest {

class CUprightRotation {
 public:
  virtual ~CUprightRotation() = default;

  // Throws CKSException 401 when a TIFF with JPEG compression cannot be
  // converted, CRecException for an engine failure in the automatic way;
  // the fixed-amount way throws nothing.
  void Rotate(const std::wstring& path);

  int16_t turn_code = 0;
  bool automatic = false;

 private:
  void RotateAutomatic(const std::wstring& path);
  void RotateFixed(const std::wstring& path);
};

// A new name beside `path` (same folder, same extension) for a file that
// is to replace it.
std::wstring ReplacementName(const std::wstring& path);

}  // namespace glyphwest
