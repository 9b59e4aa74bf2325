// The process's registry: its two files, the open handles, and how a
// handle's key is found in the trees (HKEY_CLASSES_ROOT merged from both).
// The functions of winreg.h are thin wrappers over this class.
//
// Thread safety: Registry::Run serialises every call inside the process;
// a pthread_atfork handler keeps the lock consistent across fork().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "hive_file.h"
#include "key_path.h"
#include "key_tree.h"
#include "wintypes.h"

namespace hv::reg {

enum class Tree { kUser, kMachine, kClasses };

// An open key: which tree and the path below its root (for kClasses, below
// Software\Classes), and the rights it was opened with.
struct Handle {
  Tree tree = Tree::kUser;
  KeyPath path;
  REGSAM access = 0;
};

// Where a read finds a key.  For kClasses both trees' keys are given, and
// `key` is the one the view resolves to; for the root of a tree that does
// not exist yet `key` is an empty key.
struct Found {
  RegKey* key = nullptr;
  RegKey* user = nullptr;     // kClasses only
  RegKey* machine = nullptr;  // kClasses only
};

class Registry {
 public:
  // Runs `call` with the registry locked and its files at the current root;
  // turns exceptions (out of memory) into error codes.
  static DWORD Run(const std::function<DWORD(Registry&)>& call);

  // The handle behind hkey, or null (ERROR_INVALID_HANDLE).
  const Handle* Get(HKEY hkey) const;
  HKEY Open(Handle handle);
  bool Close(HKEY hkey);
  static bool IsPredefined(HKEY hkey);

  // Finds the key at h's path plus `sub`.  ERROR_SUCCESS with found->key
  // null when it does not exist; an error when a file cannot be read.
  DWORD Find(const Handle& h, const KeyPath& sub, Found* found);

  // The file and the full path (from the file's root) where a change to
  // the key at h's path plus `sub` goes.  For kClasses: the per-user key
  // when it exists, otherwise the machine key (which the change may find
  // missing, or create).
  DWORD Target(const Handle& h, const KeyPath& sub, HiveFile** file, KeyPath* full);

  // The subkeys of a found key in enumeration order (the union of both
  // trees for kClasses, the per-user name winning).
  static void ForEachSubkey(const Found& f, const std::function<bool(const RegKey&)>& visit);

  // Folds the journal of the file behind tree t (both files for kClasses)
  // into the file (RegFlushKey).
  DWORD Flush(Tree t);

  // Write batches of the process (hvregbatch.h): nested ones join the
  // outermost, whose end writes each changed file once.
  void BeginBatch();
  DWORD EndBatch();

 private:
  Registry();
  void Sync();
  HiveFile& FileOf(Tree t);

  std::mutex mu_;
  std::string root_dir_;
  bool synced_ = false;
  std::unique_ptr<HiveFile> user_, machine_;
  unsigned batch_depth_ = 0;
  DWORD batch_error_ = 0;  // of files left behind by a change of root within the batch
  std::unordered_map<uintptr_t, Handle> handles_;
  uintptr_t next_handle_ = 0x1000;
  RegKey empty_;
};

}  // namespace hv::reg
