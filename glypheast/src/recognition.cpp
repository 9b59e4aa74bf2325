#include "recognition.h"

#include <random>

#include "comdef.h"
#include "engines.h"
#include "glypheast_ids.h"
#include "hvcommon/ks_exception.h"
#include "hvcommon/process_property_store.h"
#include "rasterengine/raster_engine.h"
#include "winbase.h"
#include "winnls.h"

namespace glypheast {
namespace {

// The path in the ANSI code page for the engines, or `id`'s error when
// the code page cannot hold it: a replaced character could name another
// file.
std::string AnsiPath(const std::wstring& path, WORD id) {
  if (path.empty()) throw CKSException(id);
  BOOL lossy = FALSE;
  int n = WideCharToMultiByte(CP_ACP, 0, path.c_str(), -1, nullptr, 0, nullptr, &lossy);
  if (n <= 0 || lossy) throw CKSException(id);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, path.c_str(), -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n) - 1);
  return out;
}

std::wstring FolderOf(const std::wstring& path) {
  size_t sep = path.find_last_of(L"\\/");
  return sep == std::wstring::npos ? std::wstring() : path.substr(0, sep + 1);
}

// The temporary image of a conversion: deleted when the page is done,
// whether it succeeded or not.
struct TemporaryFile {
  std::wstring path;
  ~TemporaryFile() {
    if (!path.empty()) DeleteFileW(path.c_str());
  }
};

// A TIFF with JPEG compression goes to the engine as a TIFF with LZW
// compression in a new temporary file; every other image as it is.
void ConvertForEngine(const std::wstring& image, TemporaryFile* temporary) {
  const RasterFiles& raster = BoundRasterFiles();
  if (!raster.complete) return;
  std::string ansi = AnsiPath(image, kStrSetImageFileName);
  if (raster.fileFormat(ansi.c_str()) != hv::raster::kFormatTiffJpeg) return;
  wchar_t folder[MAX_PATH + 1], name[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, folder);
  if (n == 0 || n > MAX_PATH || GetTempFileNameW(folder, L"hv", 0, name) == 0) throw CKSException(kStrLoadImage);
  temporary->path = name;
  std::string target = AnsiPath(temporary->path, kStrLoadImage);
  int loaded = raster.loadFile(ansi.c_str());
  if (loaded <= 0) throw CKSException(kStrLoadImage);
  int saved = raster.saveFile(loaded, target.c_str(), hv::raster::kFormatTiffLzw);
  raster.deleteBitmap(loaded);
  if (saved < 0) throw CKSException(kStrLoadImage);
}

}  // namespace

void RaiseLastError() {
  DWORD error = GetLastError();
  _com_issue_error(HRESULT_FROM_WIN32(error ? error : ERROR_GEN_FAILURE));
}

bool FileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool CreateEmptyFile(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return false;
    RaiseLastError();
  }
  CloseHandle(h);
  return true;
}

std::wstring ReserveUniqueName(const std::wstring& folder, const std::wstring& prefix, const std::wstring& ext) {
  // The name must not be guessable: another user who could predict it could
  // put a link there for the engine to write through.
  std::random_device random;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    wchar_t unique[16];
    swprintf(unique, 16, L"%08x", static_cast<unsigned>(random()));
    std::wstring candidate = folder + prefix + unique + L"." + ext;
    if (CreateEmptyFile(candidate)) return candidate;
  }
  _com_issue_error(HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
}

LONG LanguagePosition(const std::vector<std::wstring>& languages, const std::wstring& name) {
  const std::wstring key = ProcessPropertyStore::Key(name);
  for (LONG i = 0; i < 4 && i < static_cast<LONG>(languages.size()); ++i)
    if (ProcessPropertyStore::Key(languages[static_cast<size_t>(i)]) == key) return i;
  return 3;
}

void KeptFile::MoveAside(const std::wstring& path) {
  std::wstring aside = ReserveUniqueName(FolderOf(path), L"kept", L"old");
  if (!MoveFileExW(path.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DWORD error = GetLastError();
    DeleteFileW(aside.c_str());
    SetLastError(error);
    RaiseLastError();
  }
  path_ = path;
  aside_ = aside;
}

void KeptFile::Restore() {
  if (aside_.empty()) return;
  MoveFileExW(aside_.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING);
  aside_.clear();
}

void KeptFile::Drop() {
  if (aside_.empty()) return;
  DeleteFileW(aside_.c_str());
  aside_.clear();
}

void RecognisePage(const std::wstring& image, const std::wstring& text, const std::wstring& loc, LONG language,
                   LONG orientation, bool* started, std::vector<std::wstring>* reserved,
                   const std::function<void()>& recognised) {
  TemporaryFile temporary;
  ConvertForEngine(image, &temporary);
  const std::wstring& toRecognise = temporary.path.empty() ? image : temporary.path;

  const AsianEngine& e = BoundAsianEngine();
  if (!*started) {
    if (!e.complete || e.start(0) != 0) throw CKSException(kStrEngineStart);
    *started = true;
  }
  if (e.status() != 0) throw CKSException(kStrSetStatus);
  if (e.setImageSource(1) != 0) throw CKSException(kStrSetImageSource);
  std::string ansiImage = AnsiPath(toRecognise, kStrSetImageFileName);
  if (e.setImageFileName(ansiImage.c_str()) != 0) throw CKSException(kStrSetImageFileName);
  int32_t handle = 0;
  if (e.loadImage(&handle) != 0) throw CKSException(kStrLoadImage);
  // From here every failure gives the engine its page back.
  auto fail = [&](WORD id) {
    e.releasePage(handle);
    throw CKSException(id);
  };
  if (e.setLanguage(language, 1) != 0) fail(kStrSetLanguage);
  if (e.setStatus(0, 0, 0) != 0) fail(kStrSetStatus);
  if (e.setOrientation(orientation) != 0) fail(kStrSetStatus);
  if (e.preprocess(handle) != 0) fail(kStrPreprocess);
  std::string ansiText;
  try {
    ansiText = AnsiPath(text, kStrRecognise);
  } catch (CKSException&) {
    fail(kStrRecognise);
  }
  int32_t result = e.recognise(handle, ansiText.c_str());
  if (result != hv::ocreast::kOk && result != hv::ocreast::kNoText) fail(kStrRecognise);
  try {
    if (recognised) recognised();
    CreateEmptyFile(text);
  } catch (...) {
    e.releasePage(handle);
    throw;
  }
  if (e.releasePage(handle) == 0) {
    CreateEmptyFile(loc);
  } else {
    // No location file without a released page: drop the one made for
    // its name.
    for (auto it = reserved->begin(); it != reserved->end(); ++it)
      if (*it == loc) {
        DeleteFileW(loc.c_str());
        reserved->erase(it);
        break;
      }
  }
}

}  // namespace glypheast
