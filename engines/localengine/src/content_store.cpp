/*
 * Keeps each content body as one file placed by its id, which gets its final name only once its
 * bytes are synced. Put fills a temporary in the store's folder, and Adopt renames it into place
 * and syncs the folders; RemoveLeftovers clears temporaries that an interrupted write left.
 * BodyDigest hashes data piece by piece with SHA-256, and FileDigest runs a whole file through it.
 */
#include "localengine/content_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "localengine/password.h"

namespace localengine {

namespace {

// Reads errno, so nothing that may change it can come between the failed call and this one;
// callers that close or unlink first save and restore it.
[[noreturn]] void Fail(const char* what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), std::string(what) + " " + path.string());
}

constexpr const char* kTemporaryPrefix = ".tmp-";

}  // namespace

struct BodyDigest::Context {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(md); }
};

BodyDigest::BodyDigest() : context_(std::make_unique<Context>()) {
  if (context_->md == nullptr || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
}

BodyDigest::~BodyDigest() = default;
BodyDigest::BodyDigest(BodyDigest&&) noexcept = default;
BodyDigest& BodyDigest::operator=(BodyDigest&&) noexcept = default;

void BodyDigest::Add(const void* data, size_t size) {
  if (size > 0 && EVP_DigestUpdate(context_->md, data, size) != 1) throw std::runtime_error("SHA-256 failed");
}

// Finishes the hash, so it is called once, after the last Add.
std::string BodyDigest::Text() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->md, digest, &length) != 1) throw std::runtime_error("SHA-256 failed");
  return HexText(std::string(reinterpret_cast<const char*>(digest), length));
}

// Sets length to the bytes actually read, so that it and the digest describe the same data.
std::string FileDigest(const std::filesystem::path& file, uint64_t& length) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("open", file);
  BodyDigest digest;
  std::vector<char> chunk(1 << 16);
  length = 0;
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      ::close(fd);
      errno = saved;
      Fail("read", file);
    }
    if (n == 0) break;
    length += static_cast<uint64_t>(n);
    digest.Add(chunk.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return digest.Text();
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write");
    }
    // A write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void SyncPath(const std::filesystem::path& path, bool folder) {
  int fd = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) Fail("open", path);
  int rc = ::fsync(fd);
  int saved = errno;
  ::close(fd);
  errno = saved;
  if (rc != 0) Fail("fsync", path);
}

// The id's low byte picks one of 256 subfolders: 0x1234 gives "34/0000000000001234".
std::filesystem::path ContentStore::PathOf(uint64_t id) const {
  char folder[8], name[24];
  std::snprintf(folder, sizeof folder, "%02x", static_cast<unsigned>(id & 0xFF));
  std::snprintf(name, sizeof name, "%016" PRIx64, id);
  return folder_ / folder / name;
}

int ContentStore::CreateTemporary(std::filesystem::path& path) const {
  std::filesystem::create_directories(folder_);
  // O_EXCL refuses a name already taken, and another random one is then tried, up to 16 times.
  for (int attempt = 0; attempt < 16; ++attempt) {
    path = folder_ / (kTemporaryPrefix + HexText(RandomBytes(8)));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) Fail("create", path);
  }
  Fail("create", path);
}

void ContentStore::Put(uint64_t id, std::string_view body) const {
  std::filesystem::path temporary;
  int fd = CreateTemporary(temporary);
  try {
    WriteAll(fd, body);
    if (::fsync(fd) != 0) Fail("fsync", temporary);
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  ::close(fd);
  Adopt(id, temporary);
}

// Takes over the file, replacing any body already kept under the id. The file must be on the
// store's filesystem, since rename cannot cross to another; if rename fails, the file is deleted.
void ContentStore::Adopt(uint64_t id, const std::filesystem::path& file) const {
  const std::filesystem::path target = PathOf(id);
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) throw std::system_error(ec, "create " + target.parent_path().string());
  SyncPath(file, false);
  if (::rename(file.c_str(), target.c_str()) != 0) {
    int saved = errno;
    ::unlink(file.c_str());
    errno = saved;
    Fail("rename", target);
  }
  // A rename lasts through a crash only once its folder is synced; folder_ follows because the
  // subfolder may be new.
  SyncPath(target.parent_path(), true);
  SyncPath(folder_, true);
}

void ContentStore::Remove(uint64_t id) const {
  const std::filesystem::path target = PathOf(id);
  // A body already gone counts as removed.
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) Fail("unlink", target);
}

// Must not run during a Put, whose temporary it would delete.
void ContentStore::RemoveLeftovers() const {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kTemporaryPrefix, 0) == 0 && entry.is_regular_file(ec)) std::filesystem::remove(entry.path(), ec);
  }
}

}  // namespace localengine
