// A cached reply tree is read by several threads; the first to reach a
// list of texts, hrefs and dates still kept as the reply's bytes makes
// them, the others wait for it and find the same values.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../src/pending_text.h"
#include "wire/prop_kinds.h"
#include "wire/prop_val_reader.h"
#include "wire/property_dictionary.h"

namespace repoclient {
namespace {

constexpr char kCreated[] = "2009-03-04T12:30:10Z";

std::string Listing(int rows) {
  std::string xml =
      "<D:multistatus xmlns:D=\"DAV:\" xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\">";
  for (int i = 0; i < rows; ++i)
    xml += "<D:response><D:href>http://srv/hv/F/d" + std::to_string(i) + "</D:href><D:propstat><D:prop><HV:name>d" +
           std::to_string(i) + " \xC3\xA9</HV:name><HV:created>" + kCreated +
           "</HV:created></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
           "</D:response>";
  return xml + "</D:multistatus>";
}

TEST(ReplyTexts, ThreadsReachingOnePendingListAtOnceAgree) {
  InitializePropertyMap();
  constexpr int kRows = 8;
  const std::string xml = Listing(kRows);
  for (int round = 0; round < 40; ++round) {
    std::shared_ptr<PropVal> tree;
    {
      PropValReader reader;
      reader.ConvertMultiStatusRows();
      reader.Parse(xml.data(), xml.size());
      reader.Finish();
      tree = reader.TakeResult();
    }
    std::atomic<int> ready{0};
    std::vector<std::wstring> seen(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t)
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < static_cast<int>(seen.size())) {
        }
        // Every thread goes through the rows in the same order, so that
        // they meet on each row's list.
        for (const PropVal& row : *tree->children) {
          const PropVal& href = (*row.children)[0];
          const PropVal& name = row.GetRequiredChild(10001);
          const PropVal& created = row.GetRequiredChild(100700);
          seen[t] += std::wstring(hv::BstrView(href.value.bstrVal)) + L"|" +
                     std::wstring(hv::BstrView(name.value.bstrVal)) + L"|" + std::to_wstring(created.value.date) + L";";
        }
      });
    for (std::thread& thread : threads) thread.join();
    PropVal date(0, kKindNone);
    SetValueFromText(kCreated, date, *FindPropertyById(100700));
    std::wstring expected;
    for (int i = 0; i < kRows; ++i)
      expected += L"/hv/F/d" + std::to_wstring(i) + L"|d" + std::to_wstring(i) + L" \u00e9|" +
                  std::to_wstring(date.value.date) + L";";
    for (const std::wstring& text : seen) EXPECT_EQ(text, expected) << round;
  }
}

// Lists of one reply's block let go of on other threads while the reading
// thread keeps placing new ones there (taking back the slots they gave).
TEST(ReplyTexts, ListsReleasedOnOtherThreadsWhileTheReaderPlacesMore) {
  TextBlock* block = TextBlock::Create();
  constexpr int kLists = 4000;
  std::vector<PropListRef> made(kLists);
  std::atomic<int> published{0};
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = t; i < kLists; i += 3) {
        while (published.load(std::memory_order_acquire) <= i) std::this_thread::yield();
        if (made[i]->size() != 1 || (*made[i])[0].id != static_cast<ULONG>(i)) wrong.fetch_add(1);
        made[i].reset();
      }
    });
  for (int i = 0; i < kLists; ++i) {
    made[i] = PropListRef::MakeIn(block, 1);
    made[i]->emplace_back(static_cast<ULONG>(i), kKindI4);
    published.store(i + 1, std::memory_order_release);
  }
  for (std::thread& thread : threads) thread.join();
  block->Release();
  EXPECT_EQ(wrong.load(), 0);
}

// Whole subtrees of one block (a list, its record's list below, pending
// texts in both) reached and let go of on other threads, each release
// handing its rooms and references back at once, while the reading thread
// keeps placing subtrees in the rooms they give back.
TEST(ReplyTexts, SubtreesReleasedOnOtherThreadsWhileTheReaderPlacesMore) {
  InitializePropertyMap();
  TextBlock* block = TextBlock::Create();
  constexpr int kTrees = 3000;
  std::vector<PropListRef> made(kTrees);
  std::atomic<int> published{0};
  std::atomic<int> wrong{0};
  auto text = [](PropList& list, const std::string& bytes, TextBlock* in) {
    PropVal& record = list.emplace_back(10001, kKindText);
    SetPendingText(record.value, bytes, PendingForm::kText, in);
    NotePending(list, record);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = t; i < kTrees; i += 3) {
        while (published.load(std::memory_order_acquire) <= i) std::this_thread::yield();
        const PropList& top = *made[i];
        const std::wstring number = std::to_wstring(i);
        if (top.size() != 2 || hv::BstrView(top[0].value.bstrVal) != number) wrong.fetch_add(1);
        const PropList& below = *top[1].children;
        if (below.size() != 1 || hv::BstrView(below[0].value.bstrVal) != L"below " + number) wrong.fetch_add(1);
        made[i].reset();
      }
    });
  for (int i = 0; i < kTrees; ++i) {
    PropListRef top = PropListRef::MakeIn(block, 2);
    text(*top.raw(), std::to_string(i), block);
    PropVal& holder = top.raw()->emplace_back(2, kKindElement);
    holder.children = PropListRef::MakeIn(block, 1);
    text(*holder.children.raw(), "below " + std::to_string(i), block);
    made[i] = std::move(top);
    published.store(i + 1, std::memory_order_release);
  }
  for (std::thread& thread : threads) thread.join();
  block->Release();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace repoclient
