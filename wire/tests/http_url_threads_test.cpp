// An entry's URL is shared by the records and objects that name it, and
// those may be read on several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "wire/http_url.h"
#include "wire/prop_val.h"
#include "wire/prop_val_reader.h"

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

// What a thread reads of a shared URL, through each member that builds or
// caches something on first use.
struct UrlReads {
  std::wstring scheme, host, segments, pathText, full, target, segment1;
};

UrlReads ReadAll(const HttpUrlHvso& url, size_t first) {
  UrlReads r;
  for (size_t k = 0; k < 6; ++k) {
    switch ((first + k) % 6) {
      case 0: r.scheme = url.Scheme(); break;
      case 1: r.host = url.Host(); break;
      case 2:
        for (const auto& s : url.Segments()) r.segments += L"[" + s + L"]";
        r.segment1 = url.GetPathSegment(1);
        break;
      case 3: r.pathText = url.GetPathText(); break;
      case 4: r.full = url.ToString(); break;
      case 5: r.target = url.GetRequestTarget(); break;
    }
  }
  return r;
}

void ExpectReads(const UrlReads& r, const UrlReads& expected, int round, size_t t) {
  EXPECT_EQ(r.scheme, expected.scheme) << round << ' ' << t;
  EXPECT_EQ(r.host, expected.host) << round << ' ' << t;
  EXPECT_EQ(r.segments, expected.segments) << round << ' ' << t;
  EXPECT_EQ(r.segment1, expected.segment1) << round << ' ' << t;
  EXPECT_EQ(r.pathText, expected.pathText) << round << ' ' << t;
  EXPECT_EQ(r.full, expected.full) << round << ' ' << t;
  EXPECT_EQ(r.target, expected.target) << round << ' ' << t;
}

// Runs `read(t)` for each t below `threads`, on threads released at once.
template <class Read>
void RunTogether(size_t threads, Read read) {
  std::atomic<size_t> ready{0};
  std::vector<std::thread> running;
  for (size_t t = 0; t < threads; ++t)
    running.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < threads) {
      }
      read(t);
    });
  for (auto& thread : running) thread.join();
}

// The URL of a reply row's href, made from the row's text on first use, is
// the one every object made from that row reads (two threads asking a
// collection for one item make its object at the same time).  Each thread
// starts with another member, and one copies the URL as an entry object
// does; all must read the same texts.
TEST(HttpUrlThreads, ThreadsReadingOneRowUrlAgree) {
  const std::wstring folder(40, L'F');
  UrlReads expected;
  expected.scheme = L"http";
  expected.host = L"srv";
  expected.segments = L"[hv][" + folder + L"][Doc 1]";
  expected.segment1 = folder;
  expected.pathText = L"/hv/" + folder + L"/Doc 1";
  expected.full = L"http://srv/hv/" + folder + L"/Doc%201";
  expected.target = L"/hv/" + folder + L"/Doc%201";
  constexpr size_t kThreads = 6;
  UrlOriginCache origins;
  for (int round = 0; round < 200; ++round) {
    PropVal row(210012, 129);
    row.SetHrefText(SysAllocString(expected.pathText.c_str()), origins.Get("http://srv"));
    const HttpUrlHvso& shared = *row.href;
    std::vector<UrlReads> seen(kThreads);
    std::vector<std::wstring> copied(kThreads);
    RunTogether(kThreads, [&](size_t t) {
      if (t == 0) copied[t] = HttpUrlEntryPath(shared).GetPathText();
      seen[t] = ReadAll(shared, t);
    });
    EXPECT_EQ(copied[0], expected.pathText);
    for (size_t t = 0; t < kThreads; ++t) ExpectReads(seen[t], expected, round, t);
  }
}

// A URL built by appending (an entry's own URL, shared by the objects made
// for it) caches its texts the same way; a component that cannot be
// escaped fails on every thread and leaves nothing cached.
TEST(HttpUrlThreads, ThreadsReadingOneBuiltUrlAgree) {
  const std::wstring folder(40, L'F');
  UrlReads expected;
  expected.segments = L"[" + folder + L"][a/b]";
  expected.segment1 = L"a\\b";
  expected.pathText = L"/" + folder + L"/a/b";
  expected.full = L"/" + folder + L"/a%2fb?q=1";
  expected.target = expected.full;
  constexpr size_t kThreads = 6;
  for (int round = 0; round < 200; ++round) {
    HttpUrlHvso url(L"/");
    url.AppendSegment(folder);
    url.AppendSegment(L"a/b");
    url.AddQueryParam(L"q", L"1");
    std::vector<UrlReads> seen(kThreads);
    RunTogether(kThreads, [&](size_t t) { seen[t] = ReadAll(url, t); });
    for (size_t t = 0; t < kThreads; ++t) ExpectReads(seen[t], expected, round, t);
  }
  HttpUrlHvso bad(L"/a");
  bad.AppendSegment(std::wstring(1, static_cast<wchar_t>(0xD800)));
  std::atomic<int> failures{0};
  RunTogether(kThreads, [&](size_t t) {
    try {
      if (t % 2) (void)bad.ToString();
      else (void)bad.GetRequestTarget();
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()) == "Escape path part failed") failures.fetch_add(1);
    }
  });
  EXPECT_EQ(failures.load(), static_cast<int>(kThreads));
  EXPECT_THROW((void)bad.GetRequestTarget(), std::runtime_error);
}

}  // namespace
}  // namespace repoclient
