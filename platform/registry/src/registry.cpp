/*
 * Funnels the process's registry calls through one locked object and maps handles plus key paths
 * to keys in two files, one per user and one for the machine. Run creates the object on first use,
 * takes the lock, lets Sync reopen the files if the root directory has changed, and then runs the
 * caller's function; the other members rely on that lock. Find serves reads and Target serves
 * changes, and both put Software\Classes in front of a kClasses path. Key pointers from Find lead
 * into the loaded trees, so they must not be kept beyond the Run call.
 */
#include "registry.h"

#include <pthread.h>

#include <new>

#include "registry_root.h"
#include "winerror.h"
#include "winreg.h"

namespace hv::reg {
namespace {

// The fork handlers capture nothing and reach the object, with its private members, through this
// pointer.
Registry* g_registry = nullptr;
std::once_flag g_once;

const KeyPath& ClassesPrefix() {
  static const KeyPath prefix = [] {
    KeyPath p;
    p.Push(L"Software");
    p.Push(L"Classes");
    return p;
  }();
  return prefix;
}

KeyPath Join(const KeyPath& a, const KeyPath& b) {
  KeyPath out = a;
  out.Append(b);
  return out;
}

}  // namespace

Registry::Registry() {
  // A child forked within a batch has no part in it: it leaves the batch's
  // lock to the parent and reads the files again.
  pthread_atfork([] { g_registry->mu_.lock(); }, [] { g_registry->mu_.unlock(); },
                 [] {
                   Registry& r = *g_registry;
                   // synced_ tells that user_ and machine_ exist.
                   if (r.batch_depth_ && r.synced_) {
                     r.user_->LeaveBatch();
                     r.machine_->LeaveBatch();
                   }
                   // With the depth at zero, EndBatch does nothing for batch objects the child
                   // inherited.
                   r.batch_depth_ = 0;
                   r.batch_error_ = ERROR_SUCCESS;
                   r.mu_.unlock();
                 });
}

// Not reentrant: mu_ is not recursive, so `call` must not use Run or a Reg* function itself.
DWORD Registry::Run(const std::function<DWORD(Registry&)>& call) {
  try {
    // Never destroyed: handles may be closed from other static destructors.
    std::call_once(g_once, [] { g_registry = new Registry(); });
    std::lock_guard<std::mutex> lock(g_registry->mu_);
    g_registry->Sync();
    return call(*g_registry);
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  } catch (...) {
    return ERROR_REGISTRY_IO_FAILED;
  }
}

// Open handles survive a change of root: they hold a tree and a path, no key pointers, and so name
// the same path in the new files.
void Registry::Sync() {
  std::string dir = RegistryRootDirectory();
  if (synced_ && dir == root_dir_) return;
  root_dir_ = dir;
  // The outermost EndBatch will see only the new files, so the old ones end their batch here and
  // the first error is kept for it.
  if (batch_depth_ && synced_) {
    DWORD u = user_->EndBatch(), m = machine_->EndBatch();
    if (!batch_error_) batch_error_ = u ? u : m;
  }
  // Without a root (no HOME, no account entry) the files have no place:
  // every call on them then fails rather than use the working directory.
  auto file = [&](const char* name) { return dir.empty() ? std::string() : dir + "/" + name; };
  user_ = std::make_unique<HiveFile>(file("HKEY_CURRENT_USER.reg"));
  machine_ = std::make_unique<HiveFile>(file("HKEY_LOCAL_MACHINE.reg"));
  if (batch_depth_) {
    user_->BeginBatch();
    machine_->BeginBatch();
  }
  synced_ = true;
}

void Registry::BeginBatch() {
  if (batch_depth_++ == 0) {
    user_->BeginBatch();
    machine_->BeginBatch();
  }
}

DWORD Registry::EndBatch() {
  if (batch_depth_ == 0 || --batch_depth_ != 0) return ERROR_SUCCESS;
  DWORD e = batch_error_;
  batch_error_ = ERROR_SUCCESS;
  // Both files end their batch before either result is looked at. An error kept by Sync is
  // answered first, then the user file's, then the machine file's.
  DWORD u = user_->EndBatch(), m = machine_->EndBatch();
  if (!e) e = u ? u : m;
  return e;
}

DWORD Registry::Flush(Tree t) {
  if (t != Tree::kClasses) return FileOf(t).Flush();
  DWORD u = user_->Flush(), m = machine_->Flush();
  return u ? u : m;
}

// kClasses would land on the machine file; callers deal with that tree before they come here.
HiveFile& Registry::FileOf(Tree t) { return t == Tree::kUser ? *user_ : *machine_; }

bool Registry::IsPredefined(HKEY hkey) {
  return hkey == HKEY_CLASSES_ROOT || hkey == HKEY_CURRENT_USER || hkey == HKEY_LOCAL_MACHINE;
}

const Handle* Registry::Get(HKEY hkey) const {
  static const Handle kClassesRoot{Tree::kClasses, {}, KEY_ALL_ACCESS};
  static const Handle kUserRoot{Tree::kUser, {}, KEY_ALL_ACCESS};
  static const Handle kMachineRoot{Tree::kMachine, {}, KEY_ALL_ACCESS};
  if (hkey == HKEY_CLASSES_ROOT) return &kClassesRoot;
  if (hkey == HKEY_CURRENT_USER) return &kUserRoot;
  if (hkey == HKEY_LOCAL_MACHINE) return &kMachineRoot;
  // The pointer stays good while other handles are opened, as unordered_map does not move its
  // elements, and ends with Close.
  auto it = handles_.find(reinterpret_cast<uintptr_t>(hkey));
  return it == handles_.end() ? nullptr : &it->second;
}

HKEY Registry::Open(Handle handle) {
  uintptr_t id = next_handle_;
  next_handle_ += 4;  // never reused, so a stale handle stays invalid
  handles_.emplace(id, std::move(handle));
  return reinterpret_cast<HKEY>(id);
}

bool Registry::Close(HKEY hkey) { return handles_.erase(reinterpret_cast<uintptr_t>(hkey)) != 0; }

DWORD Registry::Find(const Handle& h, const KeyPath& sub, Found* found) {
  *found = Found{};
  // Walked part by part: this is the lookup activation makes on every
  // object it creates, so it builds no joined path.
  auto walk = [&](RegKey* k, bool classes) {
    if (k && classes) k = k->Find(ClassesPrefix());
    if (k) k = k->Find(h.path);
    if (k) k = k->Find(sub);
    return k;
  };
  if (h.tree != Tree::kClasses) {
    HiveFile& file = FileOf(h.tree);
    if (DWORD e = file.Refresh()) return e;
    found->key = walk(&file.root(), false);
    return ERROR_SUCCESS;
  }
  if (DWORD e = user_->Refresh()) return e;
  if (DWORD e = machine_->Refresh()) return e;
  found->user = walk(&user_->root(), true);
  found->machine = walk(&machine_->root(), true);
  found->key = found->user ? found->user : found->machine;
  if (found->key == nullptr && h.path.empty() && sub.empty()) {
    // Emptied on every use; a member, so that the pointer outlives this function.
    empty_ = RegKey{};
    found->key = &empty_;
  }
  return ERROR_SUCCESS;
}

DWORD Registry::Target(const Handle& h, const KeyPath& sub, HiveFile** file, KeyPath* full) {
  KeyPath path = Join(h.path, sub);
  if (h.tree != Tree::kClasses) {
    *file = &FileOf(h.tree);
    *full = std::move(path);
    return ERROR_SUCCESS;
  }
  *full = Join(ClassesPrefix(), path);
  // Only the user file decides, so only it is refreshed. A new HKEY_CLASSES_ROOT\.abc is in
  // neither file and goes to the machine file as Software\Classes\.abc.
  if (DWORD e = user_->Refresh()) return e;
  *file = user_->root().Find(*full) ? user_.get() : machine_.get();
  return ERROR_SUCCESS;
}

void Registry::ForEachSubkey(const Found& f, const std::function<bool(const RegKey&)>& visit) {
  if (f.user == nullptr || f.machine == nullptr) {
    const RegKey* only = f.user ? f.user : f.machine ? f.machine : f.key;
    for (const auto& [folded, child] : only->subkeys)
      if (!visit(*child)) return;
    return;
  }
  auto u = f.user->subkeys.begin(), ue = f.user->subkeys.end();
  auto m = f.machine->subkeys.begin(), me = f.machine->subkeys.end();
  // Merges two maps sorted by folded name: user {a, c} and machine {b, c} give a, b and the user's
  // c, once.
  while (u != ue || m != me) {
    const RegKey* next;
    if (m == me || (u != ue && u->first < m->first)) {
      next = (u++)->second.get();
    } else if (u == ue || m->first < u->first) {
      next = (m++)->second.get();
    } else {
      next = u->second.get();
      ++u;
      ++m;
    }
    if (!visit(*next)) return;
  }
}

}  // namespace hv::reg
