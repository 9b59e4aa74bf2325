// The engine's storage volumes: named places of one repository where the
// bodies of that volume's contents are kept, each volume in its own folder
// of the content store.  A volume's folder is the path its creator gave
// (fixed path, else removable path), resolved below the engine's volume
// roots: a path that would lead outside every root (by "..", by an absolute
// path elsewhere, by a drive or server name, or through a link) is refused.
//
// Export writes one archive file ("volume.hvx") into a folder below the
// roots; attach reads such a file back into a new volume.  The archive:
//
//   "HVVOLX1\n", then records of  tag (1 byte), length (8 bytes, little
//   endian), bytes:  'V' format version text, 'N' name, 'L' unique id,
//   'F' flags (4 bytes), 'C' one content: pages (4), indexed (1), SHA-256
//   hex digest (64), body; and last 'E' with no bytes.
//
// A reader trusts nothing in it: lengths are checked against the file,
// every body against its digest, and an unknown tag, a missing end or a
// short file is an error.
//
// Errors: VolumeError with the server code the client gets.
// Thread safety: the store serialises its own statements; one volume is
// not changed by two callers at once (the engine's requests of one
// session are serial).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "localengine/store.h"

namespace localengine {

namespace volume_codes {
inline constexpr uint32_t kInvalidVolumePath = 0xC00419A6;  // "Invalid volume path."
inline constexpr uint32_t kVolumeNotFound = 0xC004232E;     // "Volume not found."
inline constexpr uint32_t kAlreadyExists = 0xC004232A;      // "Object already exists."
inline constexpr uint32_t kVolumeReadOnly = 0xC004232D;     // "Volume is read-only."
}  // namespace volume_codes

class VolumeError : public std::runtime_error {
 public:
  VolumeError(uint32_t code, const std::string& what) : std::runtime_error(what), code(code) {}
  uint32_t code;
};

struct VolumeRecord {
  int64_t id = 0;
  int64_t repository = 0;
  std::string name;           // UTF-8
  std::string fixedPath;      // as the creator gave them
  std::string removablePath;
  std::filesystem::path folder;  // resolved, inside a root
  int64_t maxSize = 0;           // megabytes
  uint32_t flags = 0x26;
  std::string localId;
  int64_t sourceId = 0;
  int64_t created = 0;   // seconds since 1970
  int64_t modified = 0;
};

struct VolumeStatistics {
  uint64_t fixedFiles = 0, fixedBytes = 0;
  uint64_t removableFiles = 0, removableBytes = 0;
  uint64_t documents = 0, indexed = 0, pages = 0;
  int64_t oldest = 0, newest = 0, modified = 0;  // seconds since 1970; 0: none
};

struct VolumeExport {
  std::string version;  // "8", "7" or "6"
  std::string name;
  std::string localId;
  uint32_t flags = 0;
  struct Content {
    uint32_t pages = 0;
    bool indexed = false;
    std::string body;
  };
  std::vector<Content> contents;
};

class VolumeBook {
 public:
  // roots: the folders volumes and exports may live in; empty: the store's
  // "content/volumes".
  VolumeBook(Store& store, std::vector<std::filesystem::path> roots = {});

  // A caller's path (either separator) made absolute below the roots; a
  // relative path is taken below the first root.  VolumeError
  // kInvalidVolumePath when it leads outside them.
  std::filesystem::path Resolve(const std::string& callerPath) const;

  VolumeRecord Create(int64_t repository, const std::string& name, const std::string& fixedPath,
                      const std::string& removablePath, uint32_t flags, int64_t maxSize);
  std::optional<VolumeRecord> Find(int64_t repository, int64_t id);
  std::optional<VolumeRecord> FindByName(int64_t repository, const std::string& name);
  std::vector<VolumeRecord> List(int64_t repository);
  // Writes name, flags and size limit back.
  void Save(const VolumeRecord& volume);
  // Forgets the volume and its contents; its folder's bodies go too when
  // deleteFiles is set.
  void Remove(const VolumeRecord& volume, bool deleteFiles);

  // Keeps `body` in the volume's folder and records it (durable on return).
  uint64_t AddContent(const VolumeRecord& volume, const std::string& body, uint32_t pages = 0);
  std::vector<uint64_t> Contents(int64_t volume);
  std::string ReadContent(const VolumeRecord& volume, uint64_t content);
  void MarkNotIndexed(int64_t volume);
  VolumeStatistics Statistics(const VolumeRecord& volume);

  // The archive of the volume in folder `target` (below the roots).
  void Export(const VolumeRecord& volume, const std::filesystem::path& target, bool copyFiles,
              const std::string& version);
  static VolumeExport ReadExport(const std::filesystem::path& folder);
  // A new volume from an export.
  VolumeRecord Attach(int64_t repository, const std::string& name, const std::filesystem::path& exportFolder,
                      const std::string& fixedPath, const std::string& removablePath, uint32_t flags);

 private:
  Store& store_;
  std::vector<std::filesystem::path> roots_;
};

}  // namespace localengine
