// The content store: bodies kept as files under one folder, named only by
// their numeric id ("<folder>/<2 hex digits>/<16 hex digits>"), so no text
// from outside ever becomes part of a path.
//
// Put writes a temporary file in the target's folder (created exclusively,
// mode 0600), syncs it, renames it over the final name and syncs the
// folder: a body is either whole under its name or absent.
//
// Errors: std::system_error with the failing call.
// Thread safety: reentrant; two writers of one id must not overlap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace localengine {

class ContentStore {
 public:
  explicit ContentStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::filesystem::path PathOf(uint64_t id) const;
  void Put(uint64_t id, std::string_view body) const;
  // Moves a finished file (a streamed body) in under `id`, synced.
  void Adopt(uint64_t id, const std::filesystem::path& file) const;
  void Remove(uint64_t id) const;
  // Removes temporary files left by a process that died while writing.
  void RemoveLeftovers() const;

  // A new temporary file inside the store (for bodies that arrive in
  // pieces); its descriptor is returned open for writing.
  int CreateTemporary(std::filesystem::path& path) const;

 private:
  std::filesystem::path folder_;
};

// The SHA-256 of a body taken piece by piece (as it arrives, or as it is
// read back), in the form the store records: lower-case hex.  Throws
// std::runtime_error when the digest cannot be taken.
class BodyDigest {
 public:
  BodyDigest();
  ~BodyDigest();
  BodyDigest(BodyDigest&&) noexcept;
  BodyDigest& operator=(BodyDigest&&) noexcept;

  void Add(const void* data, size_t size);
  // The digest of what was added; once per object.
  std::string Text();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The digest and length of a file's bytes, read back whole.
std::string FileDigest(const std::filesystem::path& file, uint64_t& length);

// Writes all of `data` to `fd`; throws std::system_error.
void WriteAll(int fd, std::string_view data);
// fsync of a file or folder; throws std::system_error.
void SyncPath(const std::filesystem::path& path, bool folder);

}  // namespace localengine
