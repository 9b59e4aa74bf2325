// What activation pays per class lookup, and what registration pays per
// write, with a registry the size of a full registration.
//
// Measured on the shared build machine (ext4 on a virtual disk, load 8-9),
// BM_RegisterClasses per write, before the journal: on its own 254 us at
// 150 classes and 2.55 ms at 1,000 (the whole file rewritten and synced per
// write, growing with it); in one batch 37 us at 150 and 44 us at 1,000.  On tmpfs the
// same within the noise (295 us unbatched at 150; 44 us batched).
//
// Every registry here lies under $TMPDIR (or /tmp), on the machine's disk.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hvregbatch.h"
#include "hvtesting/scoped_registry.h"
#include "windows.h"

namespace {

// A private registry for one benchmark under $TMPDIR (or /tmp), which is
// on disk here: every write's sync is paid as a user's registry pays it.
// (The tests' registries live in memory, /dev/shm.)
struct DiskRegistry : hv::test::ScopedRegistry {
  DiskRegistry() : ScopedRegistry(std::filesystem::path()) {}
};

std::vector<BYTE> Sz(const std::wstring& text) {
  const BYTE* b = reinterpret_cast<const BYTE*>(text.c_str());
  return std::vector<BYTE>(b, b + (text.size() + 1) * sizeof(wchar_t));
}

void SetDefault(HKEY parent, const std::wstring& path, const std::wstring& text, const wchar_t* name = nullptr) {
  HKEY k = nullptr;
  RegCreateKeyExW(parent, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  std::vector<BYTE> data = Sz(text);
  RegSetValueExW(k, name, 0, REG_SZ, data.data(), DWORD(data.size()));
  RegCloseKey(k);
}

std::wstring Clsid(int i) {
  wchar_t buf[40];
  swprintf(buf, 40, L"{%08x-0000-4000-8000-000000000000}", i);
  return buf;
}

// The entries one class registers through HKEY_CLASSES_ROOT (7 writes), or
// below `root`\`prefix`.
void RegisterClass(int i, HKEY root = HKEY_CLASSES_ROOT, const std::wstring& prefix = L"") {
  std::wstring clsid = Clsid(i), prog = L"repoclient.Class" + std::to_wstring(i);
  SetDefault(root, prefix + prog + L".1", L"Class Class");
  SetDefault(root, prefix + prog + L".1\\CLSID", clsid);
  SetDefault(root, prefix + prog + L"\\CurVer", prog + L".1");
  SetDefault(root, prefix + L"CLSID\\" + clsid, L"Class Class");
  SetDefault(root, prefix + L"CLSID\\" + clsid + L"\\ProgID", prog + L".1");
  SetDefault(root, prefix + L"CLSID\\" + clsid + L"\\InprocServer32", L"/opt/halvorn/lib/librepoclient.so");
  SetDefault(root, prefix + L"CLSID\\" + clsid + L"\\InprocServer32", L"Both", L"ThreadingModel");
}

// ProgID to class id to module path, as CoCreateInstance by ProgID reads it.
void BM_ActivationLookup(benchmark::State& state) {
  DiskRegistry registry;
  const int classes = int(state.range(0));
  for (int i = 0; i < classes; ++i) RegisterClass(i);
  int i = 0;
  for (auto _ : state) {
    std::wstring prog = L"repoclient.Class" + std::to_wstring(i++ % classes) + L".1\\CLSID";
    HKEY k = nullptr;
    wchar_t text[300];
    DWORD size = sizeof text;
    RegOpenKeyExW(HKEY_CLASSES_ROOT, prog.c_str(), 0, KEY_READ, &k);
    RegQueryValueExW(k, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(k);
    std::wstring server = L"CLSID\\" + std::wstring(text) + L"\\InprocServer32";
    size = sizeof text;
    RegOpenKeyExW(HKEY_CLASSES_ROOT, server.c_str(), 0, KEY_READ, &k);
    RegQueryValueExW(k, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
    size = sizeof text;
    RegQueryValueExW(k, L"ThreadingModel", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(k);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ActivationLookup)->Arg(150)->Arg(1000);

// One value written into a registry that already holds `classes` classes.
void RegisterClasses(int classes) {
  for (int i = 0; i < classes; ++i) RegisterClass(i);
}

// A tree of `keys` keys, one value each, made in one batch.
void FillTree(int keys) {
  hv::RegistryWriteBatch batch;
  for (int i = 0; i < keys; ++i) SetDefault(HKEY_CURRENT_USER, L"Software\\Tree\\Key" + std::to_wstring(i), L"value");
}

// One value written a round into a registry that `fill` filled; with
// `fold`, the journal folded into the file after each write.
void WriteRounds(benchmark::State& state, void (*fill)(int), bool fold) {
  DiskRegistry registry;
  fill(int(state.range(0)));
  HKEY k = nullptr;
  RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Bench", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  DWORD n = 0;
  for (auto _ : state) {
    ++n;
    RegSetValueExW(k, L"n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), sizeof n);
    if (fold) RegFlushKey(k);
  }
  RegCloseKey(k);
  state.counters["file_bytes"] = double(std::filesystem::file_size(registry.user_file()));
}

// A write: a record appended to the journal and synced.  The folds that
// rewrite the whole file come once the journal is as large as the file
// (and past 256 KiB); their share of a write is BM_FoldTreeOf's time times
// the record's size (about 60 bytes here) / the larger of the file's size
// and 256 KiB.
//
// Measured on the shared build machine (ext4 on a virtual disk, load ~18),
// per write at 1,000 / 10,000 / 100,000 keys: 22 / 23 / 20 us (the whole
// file rewritten per write before the journal: 162 us / 4.4 ms / 43.5 ms);
// a fold 0.18 / 1.2 / 44 ms, under 1 us a write spread over its journal.
void BM_SetValue(benchmark::State& state) { WriteRounds(state, RegisterClasses, false); }
void BM_WriteIntoTreeOf(benchmark::State& state) { WriteRounds(state, FillTree, false); }
BENCHMARK(BM_SetValue)->Arg(0)->Arg(150)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteIntoTreeOf)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_FoldTreeOf(benchmark::State& state) { WriteRounds(state, FillTree, true); }
BENCHMARK(BM_FoldTreeOf)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// A batch of the 7 writes a class registration makes, into the file of a
// tree of `keys` keys (one value each): a module's registration is such a
// batch.
// "per_write" is the time of one of the 7; "file_bytes" and "journal_bytes"
// the sizes after the run.  A batch appends one record to the journal, so
// its cost should not follow the tree's size (the folds that rewrite the
// file come once the journal is as large as the file, as for single
// writes).
//
// Measured on the shared build machine (ext4 on a virtual disk, load
// 11-16), per batch at 1,000 / 10,000 / 100,000 keys: 50 / 49 / 57 us; when
// the end of a batch rewrote the whole file, 3.6 / 5.1 / 35 ms.
void BM_BatchIntoTreeOf(benchmark::State& state) {
  DiskRegistry registry;
  FillTree(int(state.range(0)));
  int i = 0;
  for (auto _ : state) {
    hv::RegistryWriteBatch batch;
    RegisterClass(i++ % 1000, HKEY_CURRENT_USER, L"Software\\Classes\\");
    if (batch.Commit() != ERROR_SUCCESS) return state.SkipWithError("the batch was not written");
  }
  state.counters["per_write"] =
      benchmark::Counter(7.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  std::filesystem::path log = registry.user_file();
  log += ".log";
  state.counters["file_bytes"] = double(std::filesystem::file_size(registry.user_file()));
  state.counters["journal_bytes"] = double(std::filesystem::file_size(log));
}
BENCHMARK(BM_BatchIntoTreeOf)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A whole registration of `classes` classes into an empty registry, each
// write on its own (range 1 = 0) or in one write batch as a module's
// registration makes them (range 1 = 1); "per_write" is the time of one of
// the 7 writes a class makes.  The registry root is under $TMPDIR (or /tmp):
// point TMPDIR at a disk and at a memory file system to compare.
void BM_RegisterClasses(benchmark::State& state) {
  const int classes = int(state.range(0));
  for (auto _ : state) {
    DiskRegistry registry;
    if (state.range(1)) {
      hv::RegistryWriteBatch batch;
      for (int i = 0; i < classes; ++i) RegisterClass(i);
      if (batch.Commit() != ERROR_SUCCESS) state.SkipWithError("the batch was not written");
    } else {
      for (int i = 0; i < classes; ++i) RegisterClass(i);
    }
  }
  state.counters["per_write"] = benchmark::Counter(7.0 * classes, benchmark::Counter::kIsIterationInvariantRate |
                                                                     benchmark::Counter::kInvert);
}
BENCHMARK(BM_RegisterClasses)
    ->ArgsProduct({{150, 1000}, {0, 1}})
    ->ArgNames({"classes", "batched"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
