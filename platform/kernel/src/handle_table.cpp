// The process-wide handle table.
#include <mutex>
#include <unordered_map>

#include "win32_error.h"

namespace hv {

KernelObject::~KernelObject() = default;

namespace {

struct HandleTable {
  std::mutex lock;
  std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects;
  uintptr_t next = 0x100;
};

HandleTable& Table() {
  // Never destroyed: handles may be closed from static destructors of
  // other libraries after this one's statics would be gone.
  static HandleTable* table = new HandleTable;
  return *table;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  if (!object) return detail::FailHandle(ERROR_INVALID_PARAMETER);
  HandleTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  uintptr_t value = t.next;
  t.next += 4;
  t.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupObject(HANDLE handle) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  return it == t.objects.end() ? nullptr : it->second;
}

size_t HandleCount() {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  return t.objects.size();
}

}  // namespace hv

extern "C" BOOL CloseHandle(HANDLE hObject) {
  std::shared_ptr<hv::KernelObject> doomed;
  {
    hv::HandleTable& t = hv::Table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(hObject));
    if (it == t.objects.end()) return hv::detail::Fail(ERROR_INVALID_HANDLE);
    doomed = std::move(it->second);
    t.objects.erase(it);
  }
  // The object may be destroyed here, outside the table lock: destructors
  // close files and may take other locks.
  doomed.reset();
  return TRUE;
}
