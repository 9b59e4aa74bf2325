// An entry's URL is shared by the records and objects that name it, and
// those may be read on several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "wire/http_url.h"

namespace repoclient {
namespace {

// Every thread asks a fresh shared URL for its repository path at the same
// moment; each must see the whole path and nothing it handed out may be
// freed under another reader.  The segments are long enough that the path
// lives on the heap.
TEST(HttpUrlThreads, ThreadsReadingOneEntryPathAgree) {
  const std::wstring folder(40, L'F');
  const std::wstring expected = L"\\" + folder + L"\\Doc/1";
  constexpr int kThreads = 4;
  for (int round = 0; round < 300; ++round) {
    HttpUrlEntryPath url(L"\\");
    url.AppendSegment(folder);
    url.AppendSegment(L"Doc\\1");
    const HttpUrlEntryPath& shared = url;
    std::atomic<int> ready{0};
    std::vector<std::wstring> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        const std::wstring& path = shared.GetEntryPath();
        seen[static_cast<size_t>(t)].assign(path.begin(), path.end());
      });
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) ASSERT_EQ(seen[static_cast<size_t>(t)], expected) << round << ' ' << t;
  }
}

}  // namespace
}  // namespace repoclient
