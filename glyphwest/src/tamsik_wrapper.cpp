/*
 * Recognises one page image and writes its text and location files. Recognize opens the image,
 * turns it if needed and then works on it whole or, if it is too large, in rows of tiles. For each
 * piece it picks the language, lays zones, runs the engine and exports XML, which converter_
 * reads. A whole page is written at once; the tiles of a row gather in converter_ and are appended
 * to the result files when the row ends. page_image_ is the picture currently loaded, and
 * ImageLoad and Turn replace it along with the document's source.
 */
#include "tamsik_wrapper.h"

#include <cwctype>
#include <memory>
#include <mutex>

#include "host_state.h"
#include "hvcommon/ks_exception.h"
#include "raster_calls.h"
#include "text_lines.h"
#include "trace.h"
#include "unique_names.h"
#include "winbase.h"
#include "winreg.h"

namespace glyphwest {
namespace {

// A value of another type or size counts as missing. *value may be changed even then, so it is to
// be used only after true.
bool ReadDword(const wchar_t* name, DWORD* value) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Halvorn\\Halvorn Tamsik OCR", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  DWORD type = 0, size = sizeof(DWORD);
  bool ok = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(value), &size) == ERROR_SUCCESS &&
            type == REG_DWORD && size == sizeof(DWORD);
  RegCloseKey(key);
  return ok;
}

bool SameIgnoringCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

void Delete(const std::wstring& path) {
  if (!path.empty()) DeleteFileW(path.c_str());
}

}  // namespace

// The lock covers the creation of the engine, not the use of the returned reference.
CRecEngine& Engine() {
  static std::unique_ptr<CRecEngine> engine;
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  if (!engine) engine = std::make_unique<CRecEngine>();
  return *engine;
}

CTamsikWrapper::CTamsikWrapper() {
  TraceScope trace("TamsikWrapper.CTamsikWrapper");
  DefaultDelimiters(delimiters);
  DWORD v = 0;
  // 0 selects module 1, 1 selects 11, 2 selects 13, and any other number 11. A missing value
  // leaves the member as it was.
  if (ReadDword(L"OCREngine Sensitivity", &v)) module = v == 0 ? 1 : v == 1 ? 11 : v == 2 ? 13 : 11;
  if (ReadDword(L"Auto Locate Zones", &v)) auto_zones = v == 0 ? 0 : 1;
}

std::wstring CTamsikWrapper::GetLanguageString(unsigned id) {
  // Ids 0 to 118 map to strings 204 to 322; a larger id gives an empty name, which
  // GetAvailableLanguages leaves out.
  return id <= 118 ? hv::common::LoadModuleString(static_cast<WORD>(204 + id)) : std::wstring();
}

std::vector<std::wstring> CTamsikWrapper::GetAvailableLanguages() {
  TraceScope trace("TamsikWrapper.GetAvailableLanguages");
  // An empty list is not taken as cached, so a call after a failed start asks the engine again.
  if (language_names_.empty()) {
    try {
      CRecDocument doc = Engine().GetDocuments().Add();
      CRecRecognitionLanguages langs = doc.GetRecognitionLanguages();
      for (int i = 0; i < langs.GetCount(); ++i) {
        std::wstring name = GetLanguageString(langs[i].GetID());
        if (!name.empty()) language_names_.push_back(name);
      }
      doc.Close();
    } catch (const CRecException&) {
    }
  }
  return language_names_;
}

// A dot before the last slash belongs to a folder: "a.b/page" becomes "a.b/page.txt", while
// "a/page.tif" becomes "a/page.txt". ext comes without its dot.
std::wstring WithExtension(const std::wstring& path, const std::wstring& ext) {
  size_t dot = path.rfind(L'.');
  size_t slash = path.find_last_of(L"/\\");
  if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) return path + L"." + ext;
  return path.substr(0, dot + 1) + ext;
}

std::wstring MakeNumberedFileName(const std::wstring& path) {
  if (!FileExists(path)) return path;
  size_t dot = path.rfind(L'.');
  std::wstring stem = path, ext;
  // A tail of more than 9 characters, dot included, is treated as part of the name. If "page.txt"
  // exists, the first candidate is "page (2).txt".
  if (dot != std::wstring::npos && path.size() - dot <= 9) {
    stem = path.substr(0, dot);
    ext = path.substr(dot);
  }
  std::wstring candidate;
  for (int n = 2; n <= 9999; ++n) {
    candidate = stem + L" (" + std::to_wstring(n) + L")" + ext;
    if (!FileExists(candidate)) break;
  }
  return candidate;
}

bool SaveImageFile(const std::wstring& source, const std::wstring& target, int left, int top, int width, int height) {
  TraceScope trace("TamsikWrapper.SaveImageFile");
  return CutImage(source, target, left, top, width, height);
}

// Covers the picture with a grid of zones, clipping the last column and row. At 300 dpi a zone is
// 8000 pixels, so a width of 10000 gives zones 8000 and 2000 wide. The result is true just when
// one zone was enough. Tiles cut by Recognize are smaller than a zone at the same resolution.
bool CTamsikWrapper::AddZones(int width, int height, int xres, int yres, CRecImage& image) {
  TraceScope trace("TamsikWrapper.AddZones");
  auto size = [](int res) { return res >= 75 && res <= 150 ? 4200 : res >= 151 && res <= 200 ? 5600 : 8000; };
  int zw = size(xres), zh = size(yres);
  CRecZones zones = image.GetZones();
  int laid = 0;
  for (int top = 0; top < height; top += zh) {
    for (int left = 0; left < width; left += zw) {
      CRecZone z = zones.Add(-1);
      z.SetLeft(left);
      z.SetTop(top);
      z.SetWidth(std::min(zw, width - left));
      z.SetHeight(std::min(zh, height - top));
      z.SetType(49);
      z.SetFillingMethod(1);
      z.SetModule(module);
      z.Refresh();
      ++laid;
    }
  }
  return laid == 1;
}

bool CTamsikWrapper::ImageLoad(CRecDocument& doc, CRecImageFile& file, int left, int top, int width, int height,
                               int page_width, int page_height, const std::wstring& image, const std::wstring& tile) {
  TraceScope trace("TamsikWrapper.ImageLoad");
  // False means that the piece is the whole page and the picture already loaded stays in use; the
  // caller takes this as "not cut".
  if (left == 0 && top == 0 && width >= page_width && height >= page_height) return false;
  // The tile at the origin is not counted, as Process has already counted the page.
  if (left != 0 || top != 0) ++PageCounter();
  if (!SaveImageFile(image, tile, left, top, width, height))
    throw CRecException(kRecErrorNoImage, "the tile cannot be cut out");
  page_image_.Clear(-1, -1, -1, -1);
  page_image_.Unlock();
  file.SetFileName(tile);
  doc.SetImageSource(CRecImageSource(file));
  page_image_ = doc.GetActivePage().GetImage();
  page_image_.Load(1);
  return true;
}

// Writes the turned picture to a new file and makes it the document's source, so that later tiles
// are cut from the upright picture. The caller must keep the returned path, as cleanup deletes the
// file through it.
std::wstring CTamsikWrapper::Turn(CRecDocument& doc, CRecImageFile& file, int code) {
  std::wstring tmp = MakeUniqueFileName(L"tmp");
  // Read before SetFileName points file at the copy, so that the copy is saved in the source's
  // format.
  int format = file.GetFormat(0);
  page_image_.Rotate(code);
  page_image_.Save(tmp, format, 0, -1, -1, -1, -1);
  page_image_.Clear(-1, -1, -1, -1);
  page_image_.Unlock();
  file.SetFileName(tmp);
  doc.SetImageSource(CRecImageSource(file));
  page_image_ = doc.GetActivePage().GetImage();
  page_image_.Load(1);
  return tmp;
}

std::wstring CTamsikWrapper::RotateImage(CRecImageFile& file, CRecDocument& doc, const std::wstring& image) {
  TraceScope trace("TamsikWrapper.RotateImage");
  doc.SetDeskew(1);
  doc.SetInversion(0);
  int slope = 0, code = 1;
  page_image_.DetectSkew(slope, code);
  // Code 1 needs no turn. Returning the same path also tells cleanup that there is no copy to
  // delete.
  if (code == 1) return image;
  std::wstring tmp = Turn(doc, file, code);
  rotation = static_cast<int16_t>(code == 2 ? 90 : code == 3 ? 180 : 270);
  return tmp;
}

// The reverse of the mapping in RotateImage, for a rotation already set before the call: 90 gives
// code 2, 180 gives 3 and 270 gives 4.
std::wstring CTamsikWrapper::RotateImage2(CRecDocument& doc, CRecImageFile& file) {
  TraceScope trace("TamsikWrapper.RotateImage2");
  int code = rotation == 90 ? 2 : rotation == 180 ? 3 : rotation == 270 ? 4 : 1;
  return Turn(doc, file, code);
}

// text and loc are updated in place when a name is empty or already taken, so the caller must go
// on with the changed values. Engine errors end in false, other exceptions pass through. Every
// exit resets rotation, so that one page's turn does not carry over to the next.
bool CTamsikWrapper::Recognize(const std::wstring& image, std::wstring& text, std::wstring& loc) {
  TraceScope trace("TamsikWrapper.Recognize");
  CRecDocument doc;
  std::wstring working = image, tile;
  bool loaded = false;
  write_failed = false;
  auto cleanup = [&] {
    RecognitionStartClock() = 0;
    Delete(tile);
    if (working != image) Delete(working);  // a turned copy is not left behind
  };
  try {
    doc = Engine().GetDocuments().Add();
    CRecConverter conv = doc.GetConverter();
    CRecImageFile file;
    file.SetFileName(working);
    doc.SetImageSource(CRecImageSource(file));
    doc.SetRotation(auto_orientation ? 0 : 1);
    if (fast) {
      doc.SetCheck(0);
      doc.SetRMTradeoff(2);
      doc.SetCorrection(0);
      doc.SetDeskew(1);
      doc.SetDespeckleMode(0);
      doc.SetDecompMethod(3);
    } else {
      doc.SetCheck(1);
      doc.SetRMTradeoff(0);
      doc.SetCorrection(1);
      doc.SetDeskew(1);
      doc.SetDespeckleMode(1);
      doc.SetDecompMethod(2);
    }
    doc.SetNongriddedTableDetect(0);
    doc.SetFilter(63);
    doc.GetPages().Add();
    page_image_ = doc.GetActivePage().GetImage();
    page_image_.Load(1);
    loaded = true;
    if (auto_orientation)
      working = RotateImage(file, doc, working);
    else if (rotation != 0)
      working = RotateImage2(doc, file);
    // Read after any turn, since a quarter turn swaps width and height.
    CRecInfo info = page_image_.GetInfo();
    int xres = info.GetDPIX(), yres = info.GetDPIY(), W = info.GetWidth(), H = info.GetHeight();
    // Thrown as CKSException, so it reaches the caller as an error instead of as a page without
    // text.
    if (xres > 600 || yres > 600) throw CKSException(402);
    // Columns overlap, rows do not. At 300 dpi a tile is 6400 wide and the step is 6400 - 300 =
    // 6100, so a page 10000 wide is read from 0 to 6400 and from 6100 to 10000.
    int tw = 6400, overlap = 0, th = 6400;
    if (xres >= 75 && xres <= 150) { tw = 2000; overlap = 150; }
    else if (xres >= 151 && xres <= 200) { tw = 4200; overlap = 200; }
    else if (xres >= 201 && xres <= 600) { tw = 6400; overlap = 300; }
    if (yres >= 75 && yres <= 150) th = 2000;
    else if (yres >= 151 && yres <= 200) th = 4200;
    tile = MakeUniqueFileName(L"tmp");
    std::wstring row_txt = MakeUniqueFileName(L"txt"), row_loc = MakeUniqueFileName(L"loc");
    for (int top = 0; top < H; top += th) {
      int height = std::min(th, H - top);
      bool last_cut = false;
      for (int left = 0; left < W; left += tw - overlap) {
        int width = std::min(tw, W - left);
        bool cut = ImageLoad(doc, file, left, top, width, height, W, H, working, tile);
        last_cut = cut;
        CRecRecognitionLanguages langs = doc.GetRecognitionLanguages();
        for (int i = 0; i < langs.GetCount(); ++i) {
          // If no name matches, the engine's enabled languages stay as they are.
          if (SameIgnoringCase(GetLanguageString(langs[i].GetID()), language)) {
            langs.DisableAll();
            langs[i].SetEnabled(1);
            break;
          }
        }
        doc.SetCodePage("Unicode");
        CRecZones zones = page_image_.GetZones();
        // The engine locates zones only on an uncut page; a tile gets the plain grid from
        // AddZones.
        if (columns && auto_zones == 1 && !cut) {
          doc.SetDecompMethod(1);
          zones.Locate(-1, -1, -1, -1);
          for (int i = 0; i < zones.GetCount(); ++i) {
            CRecZone z = zones[i];
            if (z.GetFillingMethod() != 15) {
              z.SetModule(module);
              z.Refresh();
            }
          }
        } else {
          // Asked again because after a cut the loaded picture is the tile, not the page.
          CRecInfo now = page_image_.GetInfo();
          AddZones(now.GetWidth(), now.GetHeight(), xres, yres, page_image_);
        }
        RecognitionStartClock() = static_cast<int32_t>(GetTickCount());
        // Zero stands for "no recognition running", so a tick count that happens to be 0 is stored
        // as 1.
        if (RecognitionStartClock() == 0) RecognitionStartClock() = 1;
        doc.GetActivePage().Recognize();
        RecognitionStartClock() = 0;
        zones.RemoveAll();
        page_image_.Unlock();
        if (text.empty()) text = WithExtension(working, L"txt");
        // Not for tiles: the rows of a cut page must all be appended to the same file.
        if (!cut) text = MakeNumberedFileName(text);
        if (loc.empty()) loc = WithExtension(working, L"loc");
        std::wstring xml = MakeUniqueFileName(L".xml");
        conv.SetFileFormat("XML");
        conv.SetKeepFrames(columns);
        conv.Convert(xml, -1, -1, -1);
        if (!cut) {
          converter_.CreateLocationAndTextFile(xml, loc, text, xres, yres, rotation, columns, W, H);
          write_failed = write_failed || converter_.WriteFailed();
          Delete(xml);
        } else {
          converter_.SetOrientation(rotation);
          int count = 0;
          // left and top shift the tile's coordinates to the page. The lines of earlier tiles are
          // kept except at left == 0, where a new row begins.
          converter_.ReadLineData(xml, xres, yres, &count, true, left == 0, left, top, W, H);
          Delete(xml);
          Delete(tile);
        }
        // Stops once the right edge is reached. At 300 dpi and a width of 12300 the second tile
        // ends there; without the break a third would start at 12200 and read a strip already
        // covered.
        if (left + width >= W) break;
      }
      // A row without lines returns false and appends nothing.
      if (last_cut && converter_.CreateLocationAndTextFile(row_loc, row_txt, columns)) {
        write_failed = write_failed || converter_.WriteFailed();
        FileAppend(loc, row_loc, false);
        // The row's text joins the page text behind the page's one
        // byte-order mark.
        FileAppend(text, row_txt, true);
        Delete(row_loc);
        Delete(row_txt);
      }
    }
    cleanup();
    doc.Close();
    rotation = 0;
    return true;
  } catch (const CRecException&) {
    cleanup();
    // The picture is unlocked only if it was loaded. Unlock may throw as well, and that must not
    // keep the document from being closed.
    if (loaded) {
      try {
        page_image_.Unlock();
      } catch (const CRecException&) {
      }
    }
    doc.Close();
    rotation = 0;
    return false;
  } catch (...) {
    cleanup();
    doc.Close();
    rotation = 0;
    throw;
  }
}

}  // namespace glyphwest
