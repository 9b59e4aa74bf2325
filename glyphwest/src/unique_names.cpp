/*
 * Makes names for temporary files inside one private folder, which appears with the first name
 * asked for and goes when the count of uses falls to zero. The mutex guards the folder's path and
 * the count together; the name counter is atomic because it is raised outside the lock. A caller
 * should hold a TempFolderUse before asking for a name and until it has finished with the file.
 */
#include "unique_names.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cwctype>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>

#include "winbase.h"

namespace glyphwest {
namespace {

std::mutex g_mu;
std::string g_folder;  // empty while there is none
int g_uses = 0;        // TempFolderUse objects alive
std::atomic<unsigned> g_counter{0};

void RemoveFolder(const std::string& folder) {
  if (folder.empty()) return;
  // The error_code form reports a failure without throwing, which matters because this runs inside
  // destructors.
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

// Defined after g_folder, so it is destroyed first and can still read the path at process exit.
struct FolderRemover {
  ~FolderRemover() { RemoveFolder(g_folder); }
} g_remover;

std::string Folder() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_folder.empty()) {
    wchar_t temp[MAX_PATH + 1] = {};
    DWORD n = GetTempPathW(MAX_PATH, temp);
    std::string base = "/tmp";
    DWORD error = 0;
    if (n > 0 && n <= MAX_PATH) hv::NativePath(temp, &base, &error);
    std::string tmpl = base + (base.empty() || base.back() != '/' ? "/" : "") + "glyphwest-XXXXXX";
    // mkdtemp fills in the X's in place. If it fails, g_folder stays empty and the next call tries
    // again.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make the temporary folder");
    g_folder = tmpl;
  }
  return g_folder;
}

}  // namespace

TempFolderUse::TempFolderUse() {
  std::lock_guard<std::mutex> lock(g_mu);
  ++g_uses;
}

TempFolderUse::~TempFolderUse() {
  std::string gone;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (--g_uses == 0) gone.swap(g_folder);
  }
  // A use that begins meanwhile makes a folder of its own.
  RemoveFolder(gone);
}

std::wstring MakeUniqueFileName(const std::wstring& extension) {
  std::wstring ext = extension;
  while (!ext.empty() && std::iswspace(ext.front())) ext.erase(ext.begin());
  while (!ext.empty() && std::iswspace(ext.back())) ext.pop_back();
  // Only one point is dropped: " .TIF " becomes "TIF", but "..tif" becomes ".tif".
  if (!ext.empty() && ext.front() == L'.') ext.erase(ext.begin());
  if (ext.size() > 16) ext.resize(16);
  if (ext.empty()) ext = L"tmp";
  const std::string folder = Folder();
  std::random_device random;
  for (;;) {
    unsigned long long r = (static_cast<unsigned long long>(random()) << 32) ^ random();
    wchar_t name[64];
    // The counter keeps two names of this process apart even if the random part repeats.
    std::swprintf(name, 64, L"hvi%016llx%08x.", r, ++g_counter);
    std::wstring path(folder.begin(), folder.end());
    path += L"/";
    path += name;
    path += ext;
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return path;
  }
}

}  // namespace glyphwest
