// What activation pays per class lookup, and what registration pays per
// write, with a registry the size of a full registration.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "hvtesting/scoped_registry.h"
#include "windows.h"

namespace {

// The extra unit is the terminator, which REG_SZ data carries: "Both" gives 5 units, not 4.
// BM_ActivationLookup relies on it when it builds a string from the raw buffer.
std::vector<BYTE> Sz(const std::wstring& text) {
  const BYTE* b = reinterpret_cast<const BYTE*>(text.c_str());
  return std::vector<BYTE>(b, b + (text.size() + 1) * sizeof(wchar_t));
}

// A null `name` writes the key's default value. Each call creates or opens the key, writes one
// value and closes it, so RegisterClass pays for all three steps every time.
void SetDefault(HKEY parent, const std::wstring& path, const std::wstring& text, const wchar_t* name = nullptr) {
  HKEY k = nullptr;
  RegCreateKeyExW(parent, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  std::vector<BYTE> data = Sz(text);
  RegSetValueExW(k, name, 0, REG_SZ, data.data(), DWORD(data.size()));
  RegCloseKey(k);
}

// Zero padding keeps the text at 38 characters, which with the terminator fits the 40 units of
// `buf`; 10 gives {0000000a-0000-4000-8000-000000000000}.
std::wstring Clsid(int i) {
  wchar_t buf[40];
  swprintf(buf, 40, L"{%08x-0000-4000-8000-000000000000}", i);
  return buf;
}

// The entries one class registers through HKEY_CLASSES_ROOT (7 writes).
void RegisterClass(int i) {
  std::wstring clsid = Clsid(i), prog = L"repoclient.Class" + std::to_wstring(i);
  SetDefault(HKEY_CLASSES_ROOT, prog + L".1", L"Class Class");
  SetDefault(HKEY_CLASSES_ROOT, prog + L".1\\CLSID", clsid);
  SetDefault(HKEY_CLASSES_ROOT, prog + L"\\CurVer", prog + L".1");
  SetDefault(HKEY_CLASSES_ROOT, L"CLSID\\" + clsid, L"Class Class");
  SetDefault(HKEY_CLASSES_ROOT, L"CLSID\\" + clsid + L"\\ProgID", prog + L".1");
  SetDefault(HKEY_CLASSES_ROOT, L"CLSID\\" + clsid + L"\\InprocServer32", L"/opt/halvorn/lib/librepoclient.so");
  // Goes to the same key as the module path, as a named value beside the default one, so a lookup
  // reads both through one handle.
  SetDefault(HKEY_CLASSES_ROOT, L"CLSID\\" + clsid + L"\\InprocServer32", L"Both", L"ThreadingModel");
}

// ProgID to class id to module path, as CoCreateInstance by ProgID reads it.
void BM_ActivationLookup(benchmark::State& state) {
  hv::test::ScopedRegistry registry;
  const int classes = int(state.range(0));
  // Runs before the state loop starts the timer, so filling the registry is not measured.
  for (int i = 0; i < classes; ++i) RegisterClass(i);
  int i = 0;
  for (auto _ : state) {
    // Cycles through the classes: with 150, iteration 150 is back at class 0. `classes` must not
    // be 0 here.
    std::wstring prog = L"repoclient.Class" + std::to_wstring(i++ % classes) + L".1\\CLSID";
    HKEY k = nullptr;
    wchar_t text[300];
    DWORD size = sizeof text;
    RegOpenKeyExW(HKEY_CLASSES_ROOT, prog.c_str(), 0, KEY_READ, &k);
    RegQueryValueExW(k, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(k);
    std::wstring server = L"CLSID\\" + std::wstring(text) + L"\\InprocServer32";
    // RegQueryValueExW takes the buffer's capacity in `size` and leaves the data's length there,
    // so it is reset before each further query.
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
void BM_SetValue(benchmark::State& state) {
  hv::test::ScopedRegistry registry;
  const int classes = int(state.range(0));
  for (int i = 0; i < classes; ++i) RegisterClass(i);
  HKEY k = nullptr;
  // Opened once outside the loop, so an iteration times the value write alone.
  RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Bench", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  DWORD n = 0;
  for (auto _ : state) {
    // Changes the data, so that no write repeats the value already stored.
    ++n;
    RegSetValueExW(k, L"n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), sizeof n);
  }
  RegCloseKey(k);
}
// Arg(0) registers no classes and serves as the baseline for the cost at 150.
BENCHMARK(BM_SetValue)->Arg(0)->Arg(150)->Unit(benchmark::kMicrosecond);

// A whole registration of `classes` classes into an empty registry.
void BM_RegisterClasses(benchmark::State& state) {
  for (auto _ : state) {
    // Built and destroyed inside the loop, so its setup and teardown are timed along with the 150
    // * 7 = 1050 writes.
    hv::test::ScopedRegistry registry;
    for (int i = 0; i < int(state.range(0)); ++i) RegisterClass(i);
  }
}
BENCHMARK(BM_RegisterClasses)->Arg(150)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
