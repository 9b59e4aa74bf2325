#include "upright_rotation.h"

#include <random>

#include "hvcommon/ks_exception.h"
#include "raster_calls.h"
#include "recipro/recipro.h"
#include "tamsik_wrapper.h"
#include "text_lines.h"
#include "trace.h"
#include "unique_names.h"
#include "winbase.h"

namespace glyphwest {
namespace {

// Turns the image file by the engine's code (2, 3, 4: clockwise by 90,
// 180, 270 degrees), reading `source` and replacing `target`; with `detect`
// only when the engine finds the page not upright.  True when the target
// was replaced.
bool TurnWithEngine(const std::wstring& source, const std::wstring& target, int code, bool detect) {
  CRecDocument doc = Engine().GetDocuments().Add();
  CRecImage image;
  bool loaded = false;
  std::wstring replacement;
  struct Close {
    CRecDocument& doc;
    CRecImage& image;
    bool& loaded;
    std::wstring& replacement;
    ~Close() {
      try {
        if (loaded) image.Unlock();
        doc.Close();
      } catch (const CRecException&) {
      }
      if (!replacement.empty()) DeleteFileW(replacement.c_str());
    }
  } close{doc, image, loaded, replacement};
  CRecImageFile file;
  file.SetFileName(source);
  doc.SetImageSource(CRecImageSource(file));
  doc.SetRotation(0);
  doc.GetPages().Add();
  image = doc.GetActivePage().GetImage();
  image.Load(1);
  loaded = true;
  if (detect) {
    int slope = 0;
    code = 1;
    image.DetectSkew(slope, code);
  }
  if (code == 1) return false;
  const int format = file.GetFormat(1);
  image.Rotate(code);
  // Never over the page's file: a save that fails half way must leave
  // the old file as it was.
  replacement = ReplacementName(target);
  image.Save(replacement, format, 0, -1, -1, -1, -1);
  if (!MoveResultFile(replacement, target)) return false;
  replacement.clear();
  return true;
}

}  // namespace

std::wstring ReplacementName(const std::wstring& path) {
  static std::mt19937_64 random{std::random_device{}()};
  size_t slash = path.find_last_of(L"/\\");
  size_t dot = path.rfind(L'.');
  std::wstring ext = dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash) ? path.substr(dot)
                                                                                              : L"";
  std::wstring folder = slash == std::wstring::npos ? L"" : path.substr(0, slash + 1);
  for (;;) {
    wchar_t unique[24];
    swprintf(unique, 24, L".hvturn%016llx", static_cast<unsigned long long>(random()));
    std::wstring name = folder + unique + ext;
    if (!FileExists(name)) return name;
  }
}

void CUprightRotation::Rotate(const std::wstring& path) {
  TraceScope trace("UprightRotation.Rotate");
  TempFolderUse temp_files;  // the temporary folder lives while this runs
  if (automatic)
    RotateAutomatic(path);
  else
    RotateFixed(path);
}

void CUprightRotation::RotateFixed(const std::wstring& path) {
  if (turn_code < 1 || turn_code > 3) return;
  try {
    TurnWithEngine(path, path, turn_code + 1, false);
  } catch (...) {
    // Nothing is reported in this way; the file keeps its old content.
  }
}

void CUprightRotation::RotateAutomatic(const std::wstring& path) {
  std::wstring working = path, converted;
  if (RasterFileFormat(path) == 40) {
    converted = MakeUniqueFileName(L"TIF");
    if (!RasterConvert(path, converted, 9)) {
      DeleteFileW(converted.c_str());
      throw CKSException(401);
    }
    working = converted;
  }
  try {
    TurnWithEngine(working, path, 1, true);
  } catch (...) {
    if (!converted.empty()) DeleteFileW(converted.c_str());
    throw;
  }
  if (!converted.empty()) DeleteFileW(converted.c_str());
}

}  // namespace glyphwest
