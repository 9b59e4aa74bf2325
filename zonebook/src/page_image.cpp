// The page's image in memory: loading it from the image file through the
// raster engine, writing it back, and the image-file mutex.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image_mutex_name.h"
#include "ks_page.h"
#include "packed_dib.h"
#include "page_engine.h"
#include "text_rules.h"
#include "winbase.h"
#include "winnls.h"

namespace zonebook {

namespace {

// The error object of a negative engine result.
[[noreturn]] void ThrowEngineResult(int result) {
  // Codes without a case, such as the -100 SaveImage passes for its own file errors, keep this id.
  WORD id = kIdInternal;
  switch (result) {
    case -2: id = kIdFileNotFound; break;
    case -1: id = kIdOutOfMemory; break;
    case -7: case -23: case -27: id = kIdBadFormat; break;
    case -9: id = kIdDiskFull; break;
    default: break;
  }
  throw CKSException(CKSException::FromId{id});
}

// The process's file-creation mask, read without changing it.
mode_t ProcessUmask() {
  // umask() reports the mask only by setting a new one, which would briefly affect files other
  // threads create. If the status file or its line is missing, 022 stands.
  FILE* f = std::fopen("/proc/self/status", "r");
  unsigned mask = 022;
  if (f) {
    char line[128];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
    std::fclose(f);
  }
  return static_cast<mode_t>(mask);
}

}  // namespace

// The mutex handle, closed when the last holder lets it go: a "LOCK"
// waiting on it keeps it open while the page drops it.
struct CKSPage::ImageMutex {
  explicit ImageMutex(HANDLE h) : handle(h) {}
  ~ImageMutex() { CloseHandle(handle); }
  HANDLE handle;
};

HRESULT CKSPage::CreateImageFileMutex() {
  if (mutex_) return S_OK;
  std::wstring name = ImageFileMutexName(TextOf(file_name_));
  // The mutex starts unowned. An empty name gives an unnamed mutex, which other processes cannot
  // open by name.
  HANDLE h = CreateMutexW(nullptr, FALSE, name.empty() ? nullptr : name.c_str());
  if (!h) return E_FAIL;
  mutex_ = std::make_shared<ImageMutex>(h);
  mutex_name_ = name;
  return S_OK;
}

void CKSPage::FreeBitmap() {
  // The token goes first: CopyRegisteredDib could otherwise read the block after it is freed.
  if (bitmap_token_) UnregisterDib(bitmap_token_);
  bitmap_token_ = 0;
  std::free(bitmap_);
  bitmap_ = nullptr;
  bitmap_size_ = 0;
}

HRESULT CKSPage::get_DIB(LONG* pVal) {
  std::lock_guard guard(lock_);
  if (!pVal) return E_POINTER;
  *pVal = 0;
  if (!loaded_) {
    HRESULT hr = LoadImage();
    if (FAILED(hr)) return hr;
  }
  // The token is made on first request and stays the same until FreeBitmap; without a bitmap the
  // answer is 0.
  if (bitmap_ && !bitmap_token_) bitmap_token_ = RegisterDib(bitmap_, bitmap_size_);
  *pVal = static_cast<LONG>(bitmap_token_);
  return S_OK;
}

HRESULT CKSPage::LoadImage() {
  std::lock_guard guard(lock_);
  return PageGuarded([&] { return LoadImageLocked(); });
}

// The engine's image is only a stopover: SetBitmap copies its packed DIB into the page's own
// memory, then the engine's copy is deleted. The mutex is created here but not waited for; a
// caller that needs exclusion takes it with LockImageFile.
HRESULT CKSPage::LoadImageLocked() {
  if (loaded_) return S_OK;
  std::string path = AnsiOf(TextOf(file_name_));
  if (FAILED(CreateImageFileMutex())) return E_FAIL;
  const PageEngine& engine = Engine();
  if (!engine.complete) return E_FAIL;
  engine_image_ = engine.loadFile(path.c_str());
  if (engine_image_ < 0) ThrowEngineResult(engine_image_);
  int w = 0, h = 0, bpp = 0;
  BITMAPINFOHEADER* info = engine.bitmapInfo(engine_image_, &w, &h, &bpp);
  if (!info) return E_FAIL;
  if (info->biBitCount == 1) {
    engine.prepare1Bit(engine_image_);
    // The header is fetched again so that the copy below describes the image as prepared. format_
    // is what SaveImage later hands to saveFile.
    info = engine.bitmapInfo(engine_image_, &w, &h, &bpp);
    if (!info) return E_FAIL;
    format_ = 10;
  } else {
    format_ = 40;
  }
  HRESULT hr = SetBitmap(info, PackedDibSize(*info));
  engine.deleteBitmap(engine_image_);
  engine_image_ = -1;
  loaded_ = true;
  return hr;
}

HRESULT CKSPage::SetBitmap(const void* dib, size_t available) {
  std::lock_guard guard(lock_);
  if (!dib || available < sizeof(BITMAPINFOHEADER)) return E_POINTER;
  BITMAPINFOHEADER header;
  // Copied out because the caller's bytes need not be aligned for the structure.
  std::memcpy(&header, dib, sizeof header);
  if (header.biSize != 40) return E_POINTER;
  // Replacing the bitmap with itself would free the source before it is copied.
  if (dib == bitmap_) return S_OK;
  size_t size = PackedDibSize(header);
  // Checked before FreeBitmap, so a bad block leaves the old bitmap in place. A 100 by 50 image at
  // 8 bits needs 40 + 1024 + 5000 = 6064 bytes; fewer are refused.
  if (size == 0 || size > available) return E_POINTER;
  FreeBitmap();
  bitmap_ = std::malloc(size);
  if (!bitmap_) return E_FAIL;
  std::memcpy(bitmap_, dib, size);
  bitmap_size_ = size;
  return S_OK;
}

// "NEW_DIB" takes a bitmap handed out by get_DIB of a page of this process
// (its 32-bit value), or the packed DIB's bytes as an array of bytes.
HRESULT CKSPage::SetBitmapFromValue(const VARIANT& value) {
  if (value.vt == (VT_ARRAY | VT_UI1) && value.parray && SafeArrayGetDim(value.parray) == 1) {
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(value.parray, &data))) return E_POINTER;
    size_t bytes = size_t(value.parray->rgsabound[0].cElements);
    HRESULT hr = SetBitmap(data, bytes);
    SafeArrayUnaccessData(value.parray);
    return hr;
  }
  bool own = false;
  size_t size = 0;
  // The copy is made under the table's lock, so another page cannot free its block meanwhile. Null
  // without own means an unknown token or no memory.
  void* copy = CopyRegisteredDib(static_cast<uint32_t>(value.lVal), bitmap_, &own, &size);
  if (own) return S_OK;
  if (!copy) return E_POINTER;
  HRESULT hr = SetBitmap(copy, size);
  std::free(copy);
  return hr;
}

HRESULT CKSPage::DeleteBitmap() {
  std::lock_guard guard(lock_);
  FreeBitmap();
  // A load that stopped part way can leave its engine image here.
  if (engine_image_ >= 0 && Engine().complete) Engine().deleteBitmap(engine_image_);
  engine_image_ = -1;
  if (mutex_) {
    ReleaseMutex(mutex_->handle);  // fails unless this thread owns it
    mutex_.reset();
    mutex_name_.clear();
  }
  // The next get_DIB or LoadImage reads the file again and makes a mutex from the file name of
  // that moment.
  loaded_ = false;
  return S_OK;
}

HRESULT CKSPage::ReloadBitmap() {
  // Held across both steps, so no other thread finds the page between its old and new image.
  std::lock_guard guard(lock_);
  DeleteBitmap();
  return LoadImage();
}

HRESULT CKSPage::LockImageFile() {
  std::shared_ptr<ImageMutex> mutex;
  {
    std::lock_guard guard(lock_);
    if (FAILED(CreateImageFileMutex())) return E_FAIL;
    // Waiting under lock_ would deadlock when the mutex's owner calls UnlockImageFile on this same
    // page.
    mutex = mutex_;
  }
  return WaitForSingleObject(mutex->handle, INFINITE) == WAIT_OBJECT_0 ? S_OK : E_FAIL;
}

HRESULT CKSPage::UnlockImageFile() {
  std::lock_guard guard(lock_);
  if (!mutex_) return E_FAIL;
  // A mutex belongs to a thread, so this succeeds only on the thread that locked it, once for each
  // lock taken.
  return ReleaseMutex(mutex_->handle) ? S_OK : E_FAIL;
}

HRESULT CKSPage::SaveImage() {
  std::lock_guard guard(lock_);
  return PageGuarded([&]() -> HRESULT {
    if (format_ < 0 || !bitmap_) return E_FAIL;
    auto* header = static_cast<BITMAPINFOHEADER*>(bitmap_);
    if (header->biXPelsPerMeter == 0) header->biXPelsPerMeter = 300;
    if (header->biYPelsPerMeter == 0) header->biYPelsPerMeter = 300;
    if (header->biSize != 40) return E_FAIL;
    header->biCompression = 0;
    const PageEngine& engine = Engine();
    if (!engine.complete) return E_FAIL;
    int image = engine.importBitmap(bitmap_);
    engine.setJpegQuality(90);
    if (image < 0) ThrowEngineResult(image);

    // The new file is written beside the old one under a fresh name
    // (created exclusively, mode 0600) and then renamed over it, so that a
    // failed save leaves the old file as it was.
    std::string ansi = AnsiOf(TextOf(file_name_));
    // The name passes through the ANSI code page first, so that stat and rename use the same path
    // the engine is given, here as UTF-8.
    std::string target = Utf8Of(WideOfAnsi(ansi));
    size_t slash = ansi.find_last_of('/');
    // The slash is kept: "/a/b.tif" gives "/a/", and a bare "b.tif" gives an empty directory.
    // Staying in the target's directory keeps the rename within one file system.
    std::string ansi_dir = slash == std::string::npos ? std::string() : ansi.substr(0, slash + 1);
    std::string fs_dir = Utf8Of(WideOfAnsi(ansi_dir));
    std::string pattern = fs_dir + ".zonebook-XXXXXX";
    int fd = mkstemp(pattern.data());
    if (fd < 0) {
      engine.freeImported(image);
      ThrowEngineResult(-100);
    }
    close(fd);
    // mkstemp filled in the name in place. Its tail is plain ASCII, so it can follow the directory
    // in either encoding.
    std::string temp_ansi = ansi_dir + pattern.substr(fs_dir.size());
    int saved = engine.saveFile(image, temp_ansi.c_str(), format_);
    // Released before the result is tested, so success and failure both free it.
    engine.freeImported(image);
    if (saved < 0) {
      unlink(pattern.c_str());
      ThrowEngineResult(saved);
    }
    struct stat old {};
    mode_t mode = 0;
    // The rename would otherwise leave the file at mkstemp's 0600. An existing file's permissions
    // carry over; a new one gets the usual default, 0644 under a mask of 022.
    if (stat(target.c_str(), &old) == 0) {
      mode = old.st_mode & 07777;
    } else {
      mode = 0666 & ~ProcessUmask();
    }
    chmod(pattern.c_str(), mode);
    if (rename(pattern.c_str(), target.c_str()) != 0) {
      unlink(pattern.c_str());
      ThrowEngineResult(-100);
    }
    return S_OK;
  });
}

}  // namespace zonebook
