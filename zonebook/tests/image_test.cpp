// The page's image in memory: loading and saving through the raster
// engine, the bitmap tokens "NEW_DIB" takes, and the image-file mutex,
// also against a second process.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "hvtesting/temp_dir.h"
#include "image_mutex_name.h"
#include "wingdi.h"
#include "zonebook_fixture.h"

extern char** environ;

namespace zonebook_test {
namespace {

namespace fs = std::filesystem;

// A packed DIB of `w` x `h` pixels at `bits` per pixel, all bytes `fill`.
Bytes Dib(int w, int h, int bits, unsigned char fill) {
  int colours = bits <= 8 ? 1 << bits : 0;
  int row = ((bits * w + 31) / 32) * 4;
  Bytes dib(40 + 4 * colours + row * h, static_cast<char>(fill));
  BITMAPINFOHEADER header{};
  header.biSize = 40;
  header.biWidth = w;
  header.biHeight = h;
  header.biPlanes = 1;
  header.biBitCount = static_cast<WORD>(bits);
  std::memcpy(dib.data(), &header, sizeof header);
  for (int i = 0; i < colours; ++i) {
    unsigned char c = i ? 255 : 0;
    unsigned char entry[4] = {c, c, c, 0};
    std::memcpy(dib.data() + 40 + 4 * i, entry, 4);
  }
  return dib;
}

CComVariant ByteArray(const Bytes& bytes) {
  CComVariant v;
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
  std::memcpy(v.parray->pvData, bytes.data(), bytes.size());
  return v;
}

class PageImage : public Zonebook {
 protected:
  // The other process of the mutex tests: locks `file` through a page of
  // its own, creates `mark`, saves a 4x4 bitmap into `file` and unlocks.
  static pid_t StartLockSave(const fs::path& file, const fs::path& mark) {
    std::string f = file.string(), m = mark.string();
    const char* argv[] = {ZONEBOOK_TEST_HOST, "lock-save", f.c_str(), m.c_str(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, ZONEBOOK_TEST_HOST, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    return pid;
  }
  // Waits for it: every call succeeded and it got the lock.
  static void ExpectLockSaveDone(pid_t pid, const fs::path& mark) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::exists(mark));
  }
  CComPtr<IKSPage> PageOf(const fs::path& file) {
    auto page = Make<IKSPage>(L"zonebook.KSPage");
    page->put_FileName(CComBSTR(file.wstring().c_str()));
    return page;
  }
  HRESULT Put(IKSPage* page, const wchar_t* name, const VARIANT& v) { return page->put_Data(CComBSTR(name), v); }
  LONG Format(IKSPage* page) {
    CComVariant v;
    page->get_Data(CComBSTR(L"FORMAT"), &v);
    return v.intVal;
  }
  hv::test::TempDir dir_;
};

TEST_F(PageImage, ABitmapIsWrittenAndLoadedInItsFormat) {
  struct Case {
    int bits;
    LONG format;
  };
  for (Case c : {Case{1, 10}, Case{24, 40}}) {
    SCOPED_TRACE(c.bits);
    fs::path file = fs::path(dir_.path()) / ("page" + std::to_string(c.bits) + ".tif");
    auto writer = PageOf(file);
    ASSERT_EQ(Put(writer, L"NEW_DIB", ByteArray(Dib(16, 8, c.bits, 0x55))), S_OK);
    ASSERT_EQ(Put(writer, L"FORMAT", CComVariant(c.format)), S_OK);
    ASSERT_EQ(writer->SaveImage(), S_OK);
    auto reader = PageOf(file);
    LONG token = 0;
    ASSERT_EQ(reader->get_DIB(&token), S_OK);
    EXPECT_NE(token, 0);
    EXPECT_EQ(Format(reader), c.format);

    // The token hands the bitmap to another page of the process.
    auto copy = PageOf(fs::path(dir_.path()) / "copy.tif");
    EXPECT_EQ(Put(copy, L"NEW_DIB", CComVariant(token)), S_OK);
    EXPECT_EQ(Put(reader, L"NEW_DIB", CComVariant(token)), S_OK);  // its own: nothing changes
    Put(copy, L"FORMAT", CComVariant(c.format));
    EXPECT_EQ(copy->SaveImage(), S_OK);
  }
}

TEST_F(PageImage, FailuresLeaveTheFileAlone) {
  auto missing = PageOf(fs::path(dir_.path()) / "none.tif");
  LONG token = 7;
  EXPECT_EQ(missing->get_DIB(&token), static_cast<HRESULT>(0x8004006F));
  EXPECT_EQ(token, 0);
  EXPECT_EQ(ErrorDescription(), L"Cannot find file.");

  fs::path file = fs::path(dir_.path()) / "kept.tif";
  auto page = PageOf(file);
  EXPECT_EQ(page->SaveImage(), E_FAIL);  // Format -1 and no bitmap
  EXPECT_FALSE(fs::exists(file));
  Put(page, L"NEW_DIB", ByteArray(Dib(8, 8, 24, 1)));
  Put(page, L"FORMAT", CComVariant(40));
  ASSERT_EQ(page->SaveImage(), S_OK);
  const auto size = fs::file_size(file);
  Put(page, L"NEW_DIB", ByteArray(Dib(64, 64, 24, 2)));
  Put(page, L"FORMAT", CComVariant(12345));  // no such format: the engine refuses the save
  EXPECT_LT(page->SaveImage(), 0);
  EXPECT_EQ(fs::file_size(file), size);
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir_.path())) entries += e.path() != file;
  EXPECT_EQ(entries, 0) << "no temporary file is left behind";
}

TEST_F(PageImage, NewDibTakesOnlyWhatItCanCheck) {
  auto page = PageOf(fs::path(dir_.path()) / "x.tif");
  EXPECT_EQ(Put(page, L"NEW_DIB", CComVariant(0x12345678)), E_POINTER);  // not a bitmap of this process
  Bytes dib = Dib(16, 16, 24, 0);
  EXPECT_EQ(Put(page, L"NEW_DIB", ByteArray(dib.substr(0, dib.size() - 1))), E_POINTER);  // rows missing
  Bytes bad = dib;
  bad[0] = 12;  // not a 40-byte header
  EXPECT_EQ(Put(page, L"NEW_DIB", ByteArray(bad)), E_POINTER);
  EXPECT_EQ(Put(page, L"NEW_DIB", ByteArray(dib)), S_OK);
  EXPECT_EQ(Put(page, L"DELETE_DIB", CComVariant()), S_OK);
}

TEST_F(PageImage, MutexNamesAreTheFilesBaseNames) {
  const struct {
    const wchar_t* file;
    const wchar_t* name;
  } cases[] = {
      {L"/scan/P0001.TIF", L"P0001"},
      {L"/out/P0001.JPG", L"P0001"},  // other folder, other extension: one mutex
      {L"C:\\Scan\\P0001.TIF", L"P0001"},
      {L"/scan/P0001.txt", L"P0001"},  // the results named after the page
      {L"/scan/page.1.tif", L"page.1"},
      {L"P0002.tif", L"P0002"},
      {L"/scan/P0001", L"P0001"},  // no dot: still a named mutex
      {L"/scan/.P0001", L".P0001"},
      {L"/scan/P0001.", L"P0001"},
      {L"/scan/", L""},  // no base name: the page's own unnamed mutex
      {L"", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.file)));
    EXPECT_EQ(zonebook::ImageFileMutexName(c.file), c.name);
  }
}

TEST_F(PageImage, PagesOfOneBaseNameInTwoFoldersExcludeEachOther) {
  fs::path scan = fs::path(dir_.path()) / "scan";
  fs::path out = fs::path(dir_.path()) / "out";
  fs::create_directories(scan);
  fs::create_directories(out);
  fs::path mark = fs::path(dir_.path()) / "child-locked";
  fs::path trying = mark.string() + ".try";
  auto page = PageOf(scan / "P0001.TIF");
  ASSERT_EQ(Put(page, L"LOCK", CComVariant()), S_OK);
  pid_t pid = StartLockSave(out / "P0001.TIF", mark);
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 2000 && !fs::exists(trying); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(fs::exists(trying));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(mark)) << "the other process locked P0001 while this one held it";
  ASSERT_EQ(Put(page, L"UNLOCK", CComVariant()), S_OK);
  ExpectLockSaveDone(pid, mark);
}

TEST_F(PageImage, OnlyTheLockingThreadUnlocks) {
  auto page = PageOf(fs::path(dir_.path()) / "m.tif");
  EXPECT_EQ(Put(page, L"UNLOCK", CComVariant()), E_FAIL);  // no mutex yet
  ASSERT_EQ(Put(page, L"LOCK", CComVariant()), S_OK);
  HRESULT other = S_OK;
  std::thread([&] { other = page->put_Data(CComBSTR(L"UNLOCK"), CComVariant()); }).join();
  EXPECT_EQ(other, E_FAIL);
  EXPECT_EQ(Put(page, L"UNLOCK", CComVariant()), S_OK);
}

TEST_F(PageImage, AWaitingLockLeavesThePageToTheOwner) {
  auto page = PageOf(fs::path(dir_.path()) / "w.tif");
  ASSERT_EQ(Put(page, L"LOCK", CComVariant()), S_OK);
  HRESULT waited = E_FAIL, released = E_FAIL;
  std::thread waiter([&] {
    waited = page->put_Data(CComBSTR(L"LOCK"), CComVariant());
    released = page->put_Data(CComBSTR(L"UNLOCK"), CComVariant());
  });
  // The owner still reaches the page while the other thread waits in LOCK.
  CComVariant format;
  EXPECT_EQ(page->get_Data(CComBSTR(L"FORMAT"), &format), S_OK);
  EXPECT_EQ(Put(page, L"UNLOCK", CComVariant()), S_OK);
  waiter.join();
  EXPECT_EQ(waited, S_OK);
  EXPECT_EQ(released, S_OK);
}

TEST_F(PageImage, TwoProcessesSaveOneImageUnderTheMutex) {
  fs::path file = fs::path(dir_.path()) / "shared.tif";
  fs::path mark = fs::path(dir_.path()) / "child-locked";
  // Another spelling of the same file.
  auto page = PageOf(fs::path(dir_.path()) / "." / "shared.tif");
  ASSERT_EQ(Put(page, L"LOCK", CComVariant()), S_OK);
  pid_t pid = StartLockSave(file, mark);
  ASSERT_GT(pid, 0);
  Put(page, L"NEW_DIB", ByteArray(Dib(32, 32, 24, 0xC0)));
  Put(page, L"FORMAT", CComVariant(40));
  ASSERT_EQ(page->SaveImage(), S_OK);
  EXPECT_FALSE(fs::exists(mark)) << "the other process got the file while this one held it";
  ASSERT_EQ(Put(page, L"UNLOCK", CComVariant()), S_OK);
  ExpectLockSaveDone(pid, mark);
  // The other process's 4x4 image was written last.
  auto reader = PageOf(file);
  ASSERT_EQ(reader->LoadImage(), S_OK);
  LONG token = 0;
  reader->get_DIB(&token);
  auto probe = PageOf(fs::path(dir_.path()) / "probe.tif");
  ASSERT_EQ(Put(probe, L"NEW_DIB", CComVariant(token)), S_OK);
}

}  // namespace
}  // namespace zonebook_test
