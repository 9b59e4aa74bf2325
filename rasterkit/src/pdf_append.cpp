#include "pdf_append.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "export_guard.h"
#include "hvfile/file_path.h"
#include "in_place_write.h"
#include "log.h"
#include "result_codes.h"

namespace rasterkit {

namespace {

struct Session {
  // Held while the session's write is used: a write of another file on
  // another thread may look at it (FlushAppendSessions).
  std::mutex lock;
  // Open from the first page added in place until the session ends or a
  // write of another kind comes.
  std::unique_ptr<InPlaceWrite> write;
};

std::mutex g_lock;
std::map<std::string, std::shared_ptr<Session>> g_sessions;

std::shared_ptr<Session> Find(const std::string& target) {
  std::lock_guard<std::mutex> lock(g_lock);
  auto it = g_sessions.find(target);
  return it == g_sessions.end() ? nullptr : it->second;
}

std::string TargetOf(const wchar_t* path) { return ResolveLinks(hv::FileSystemPath(path)); }

}  // namespace

bool PdfAppendStart(int fd, uint64_t* from) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  uint64_t size = uint64_t(st.st_size);
  char tail[64];
  size_t n = size_t(std::min<uint64_t>(size, sizeof tail));
  if (::pread(fd, tail, n, off_t(size - n)) != ssize_t(n)) return false;
  std::string end(tail, n);
  size_t at = end.rfind("startxref\r\n");
  if (at == std::string::npos) return false;
  uint64_t xref = 0;
  size_t i = at + 11;
  for (; i < end.size() && end[i] >= '0' && end[i] <= '9'; ++i) xref = xref * 10 + uint64_t(end[i] - '0');
  if (i == at + 11 || end.compare(i, std::string::npos, "\r\n%%EOF\r\n") != 0 || xref >= size) return false;
  char head[96];
  ssize_t got = ::pread(fd, head, sizeof head, off_t(xref));
  if (got < 8) return false;
  std::string h(head, size_t(got));
  if (h.compare(0, 8, "xref\r\n0 ") != 0) return false;
  size_t line = h.find("\r\n", 8);
  if (line == std::string::npos) return false;
  size_t entry = line + 2 + 3 * 20;  // entry 3
  if (entry + 10 > h.size()) return false;
  uint64_t offset = 0;
  for (size_t k = entry; k < entry + 10; ++k) {
    if (h[k] < '0' || h[k] > '9') return false;
    offset = offset * 10 + uint64_t(h[k] - '0');
  }
  if (offset == 0 || offset >= xref) return false;
  *from = offset;
  return true;
}

bool PdfAppendStartOf(const std::string& path, uint64_t* from) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ours = PdfAppendStart(fd, from);
  ::close(fd);
  return ours;
}

bool SaveInAppendSession(const std::string& target, const std::function<int(int fd)>& save, int* answer) {
  std::shared_ptr<Session> s = Find(target);
  if (!s) return false;
  std::lock_guard<std::mutex> guard(s->lock);
  if (!s->write) {
    // The first page added in place journals the file as it is now, which
    // is what a process that ends inside the session leaves.
    uint64_t from = 0;
    if (!PdfAppendStartOf(target, &from)) return false;
    s->write = std::make_unique<InPlaceWrite>(target, from, false);
    if (s->write->fd() < 0) {
      s->write.reset();
      *answer = hv::raster::kEngineCannotCreate;
      return true;
    }
  }
  uint64_t from = 0;
  if (!PdfAppendStart(s->write->fd(), &from)) {
    *answer = hv::raster::kEngineUnknownFormat;
    return true;
  }
  if (!s->write->Mark(from)) {
    *answer = hv::raster::kEngineCannotCreate;
    return true;
  }
  *answer = save(s->write->fd());
  // A page that failed leaves the pages before it; when even that cannot
  // be written, the journal puts back the file as it was before the session.
  if (*answer != 0 && !s->write->UndoToMark()) s->write.reset();
  return true;
}

bool HasAppendSession(const std::string& target) { return Find(target) != nullptr; }

void FlushAppendSessions(const std::string& target) {
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) return;
  // The file may be named otherwise than in its session (a hard link):
  // its lock would keep this process's own write waiting for ever.
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    for (const auto& entry : g_sessions) sessions.push_back(entry.second);
  }
  for (const auto& s : sessions) {
    std::lock_guard<std::mutex> guard(s->lock);
    struct stat held;
    if (s->write && ::fstat(s->write->fd(), &held) == 0 && held.st_dev == st.st_dev && held.st_ino == st.st_ino) {
      s->write->Commit();  // a failed flush puts the old content back
      s->write.reset();
    }
  }
}

bool AppendSessionHoldsFile(const std::string& target) {
  std::shared_ptr<Session> s = Find(target);
  if (!s) return false;
  std::lock_guard<std::mutex> guard(s->lock);
  return s->write != nullptr;
}

}  // namespace rasterkit

using namespace rasterkit;

HVIMAGE_API HVImageResult HVImage_BeginAppend(const wchar_t* path) {
  return ExportGuard([&] {
    LogFormat(kWriteFileLogChars, L"RASTERKIT: BeginAppend(%ls)", path ? path : L"(null)");
    if (!path) return HVIMAGE_E_INVALID_ARGUMENT;
    std::string target = TargetOf(path);
    if (target.empty()) return HVIMAGE_E_INVALID_ARGUMENT;
    RecoverInterruptedWrite(target);
    std::lock_guard<std::mutex> lock(g_lock);
    // One session a file: a second one would share the first one's journal.
    if (!g_sessions.emplace(target, std::make_shared<Session>()).second) return HVIMAGE_E_INVALID_ARGUMENT;
    return HVIMAGE_OK;
  });
}

HVIMAGE_API HVImageResult HVImage_EndAppend(const wchar_t* path) {
  return ExportGuard([&] {
    LogFormat(kWriteFileLogChars, L"RASTERKIT: EndAppend(%ls)", path ? path : L"(null)");
    if (!path) return HVIMAGE_E_INVALID_ARGUMENT;
    std::string target = TargetOf(path);
    std::shared_ptr<Session> s;
    {
      std::lock_guard<std::mutex> lock(g_lock);
      auto it = g_sessions.find(target);
      if (it == g_sessions.end()) return HVIMAGE_E_INVALID_ARGUMENT;
      s = std::move(it->second);
      g_sessions.erase(it);
    }
    bool ok = true;
    std::lock_guard<std::mutex> guard(s->lock);
    if (s->write) {
      ok = s->write->Commit();
      s->write.reset();
    } else if (int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      // No page was added in place (a file of one page): what was written
      // to it since, through other descriptors, is flushed all the same.
      ok = ::fsync(fd) == 0;
      ::close(fd);
    }
    int answer = ok ? 0 : int(hv::raster::kEngineCannotCreate);
    LogFormat(kWriteFileLogChars, L"RASTERKIT: EndAppend -- returning %d", answer);
    return TranslateEngineResult(answer);
  });
}
