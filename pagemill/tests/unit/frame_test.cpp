// The frame the classes share: the log's lines and levels (under the
// manual clock), its file and folders, the profile and settings readers,
// the cache folder, the satellite's name, and the error handler's arms.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "errors.h"
#include "hvclock.h"
#include "hvtesting/scoped_registry.h"
#include "hvtesting/temp_dir.h"
#include "log.h"
#include "oleauto.h"
#include "satellite.h"
#include "settings.h"
#include "winbase.h"
#include "winreg.h"

namespace pagemill {
namespace {

// Binary mode keeps the \r\n that ends a log line, which the tests compare byte for byte. A file
// that cannot be opened reads as an empty string, so a result with no lines does not prove that
// the file exists.
std::string Read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The log is one object for the whole process, so each test starts by pointing it at a file in its
// own folder.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected line holds a clock time as text, so the zone is pinned; in another zone
    // 14:03:59 would come out differently.
    setenv("TZ", "UTC", 1);
    tzset();
    // 05-Mar-2007 14:03:59 UTC in 100 ns units since 1601.
    const ULONGLONG kUnixTo1601 = 116444736000000000ull;
    hv::SetManualClock(0, kUnixTo1601 + 1173103439ull * 10000000ull);
    ASSERT_EQ(PagemillLog::Get().SetFile(file.wstring()), S_OK);
  }
  void TearDown() override {
    // Tests here raise the level as far as debug, and without this reset it would carry over into
    // whatever runs next in the process.
    PagemillLog::Get().SetLevel(kLogCritical);
    hv::UseRealClock();
  }
  // Must stay declared before the file path, whose initializer uses it; members are built in
  // declaration order.
  hv::test::TempDir dir{"pm-log"};
  std::filesystem::path file = dir / "deep" / "er" / "pagemill.log";
};

TEST_F(LogTest, LineLaidOutWithTimeCodeThreadAndMessage) {
  PagemillLog::Get().Write(kLogCritical, 2101, L"A valid document object reference must be supplied.");
  std::string expected = "05-Mar-2007, 14:03:59, [2101]: " + std::to_string(GetCurrentThreadId()) +
                         " - A valid document object reference must be supplied.\r\n";
  EXPECT_EQ(Read(file), expected);
}

TEST_F(LogTest, LevelsDecideWhatIsWritten) {
  struct Case {
    uint32_t logLevel;
    size_t lines;  // of one line at each of 1, 5, 10, 100
  } cases[] = {{0, 0}, {1, 1}, {5, 2}, {10, 3}, {50, 3}, {100, 4}};
  // A line is written when its level is not above the log's. At 50 the lines of levels 1, 5 and 10
  // pass and that of 100 does not, which gives 3.
  for (const Case& c : cases) {
    // Each case needs an empty file, or the lines of the case before would be counted too. Setting
    // the same name again creates the file anew.
    std::filesystem::remove(file);
    ASSERT_EQ(PagemillLog::Get().SetFile(file.wstring()), S_OK);
    PagemillLog::Get().SetLevel(c.logLevel);
    for (uint32_t level : {1u, 5u, 10u, 100u}) PagemillLog::Get().Write(level, 0, L"x");
    std::string text = Read(file);
    EXPECT_EQ(size_t(std::count(text.begin(), text.end(), '\n')), c.lines) << c.logLevel;
  }
}

TEST_F(LogTest, NewFileInMissingFoldersAndAnEmptyNameKeepsTheOld) {
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
  EXPECT_EQ(PagemillLog::Get().SetFile(L""), HRESULT(0xC004232Cu));
  EXPECT_EQ(PagemillLog::Get().File(), file.wstring());
  // A folder in the way of the path cannot be made.
  std::ofstream(dir / "plain") << "x";
  EXPECT_EQ(PagemillLog::Get().SetFile((dir / "plain" / "sub" / "a.log").wstring()), HRESULT(0xC004232Cu));
  EXPECT_EQ(PagemillLog::Get().File(), file.wstring());
  // The imaging library's messages arrive at level 100.
  PagemillLog::Get().SetLevel(kLogDebug);
  // The callback passes no code, so the line shows 0. Finding it in the first file also shows that
  // the refused names above did not stop logging there.
  PagemillLog::ImagingLogCallback(L"RASTERKIT: hello");
  EXPECT_NE(Read(file).find("[0]: " + std::to_string(GetCurrentThreadId()) + " - RASTERKIT: hello\r\n"),
            std::string::npos);
}

// Creates the key if it is missing, which in itself changes the outcome of the cache folder test.
// The size is in bytes and includes the terminating null. A failed ASSERT leaves only this helper,
// and the calling test goes on.
void SetString(HKEY root, const wchar_t* key, const wchar_t* name, const std::wstring& value, DWORD type = REG_SZ) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(k, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                           DWORD((value.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(k);
}

constexpr wchar_t kSettings[] = L"Software\\Halvorn\\Client\\Profile\\Settings";
constexpr wchar_t kOwn[] = L"SOFTWARE\\Halvorn\\Pagemill";

TEST(Settings, JpegQualityFromUserMachineOrDefault) {
  hv::test::ScopedRegistry registry;
  EXPECT_EQ(JpegQuality(), 90);
  SetString(HKEY_LOCAL_MACHINE, kSettings, L"JPEGCompression", L"75");
  EXPECT_EQ(JpegQuality(), 75);
  SetString(HKEY_CURRENT_USER, kSettings, L"JPEGCompression", L"60 percent");
  // The user's value goes before the machine's 75, and only its leading digits count. Text without
  // leading digits gives 0, not the default.
  EXPECT_EQ(JpegQuality(), 60);
  SetString(HKEY_CURRENT_USER, kSettings, L"JPEGCompression", L"high");
  EXPECT_EQ(JpegQuality(), 0);
  SetString(HKEY_CURRENT_USER, kSettings, L"JPEGCompression", L"");
  SetString(HKEY_LOCAL_MACHINE, kSettings, L"JPEGCompression", L"");
  EXPECT_EQ(JpegQuality(), 90);
  // Longer than 19 characters does not fit the reader's buffer.
  SetString(HKEY_CURRENT_USER, kSettings, L"JPEGCompression", L"12345678901234567890");
  // The 20 digits are not cut to 19 and used; the default comes back instead.
  EXPECT_EQ(JpegQuality(), 90);
}

TEST(Settings, CacheDirectoryFromTheUsersKeyOnly) {
  hv::test::ScopedRegistry registry;
  // With neither key present this is the fallback folder, kept for the comparisons below.
  std::wstring temp = GetCacheDirectory();
  EXPECT_EQ(temp.back(), L'/');
  SetString(HKEY_LOCAL_MACHINE, kOwn, L"CacheDirectory", L"/srv/machine-cache");
  EXPECT_EQ(GetCacheDirectory(), L"/srv/machine-cache/");
  // A per-user key wins as soon as it exists, even without the value.
  SetString(HKEY_CURRENT_USER, kOwn, L"OCR Engine", L"glyphclient.KSProcess.1");
  EXPECT_EQ(GetCacheDirectory(), temp);
  SetString(HKEY_CURRENT_USER, kOwn, L"CacheDirectory", L"/srv/export-cache", REG_EXPAND_SZ);
  // The value is there but of type REG_EXPAND_SZ, and it is passed over like a missing one.
  EXPECT_EQ(GetCacheDirectory(), temp);
  std::wstring longName(300, L'c');
  SetString(HKEY_CURRENT_USER, kOwn, L"CacheDirectory", L"/" + longName);
  // At 301 characters the path is longer than MAX_PATH (260) and must still come back whole,
  // unlike the quality value with its fixed limit.
  EXPECT_EQ(GetCacheDirectory(), L"/" + longName + L"/");
  EXPECT_EQ(ReadPagemillSetting(L"OCR Engine"), L"glyphclient.KSProcess.1");
}

TEST(Satellite, CodesAndPaths) {
  EXPECT_EQ(SatelliteCodeFor(0x0404), L"CHT");  // Chinese (Taiwan)
  EXPECT_EQ(SatelliteCodeFor(0x0804), L"CHS");  // Chinese (PRC)
  EXPECT_EQ(SatelliteCodeFor(0x0C04), L"CHT");  // Hong Kong
  EXPECT_EQ(SatelliteCodeFor(0x040C), L"FRA");
  EXPECT_EQ(SatelliteCodeFor(0x0409), L"");
  EXPECT_EQ(SatellitePath(L"/opt/halvorn/libpagemill.so", L"FRA"), L"/opt/halvorn/libpagemillFRA.DLL");
  // The dot belongs to a folder, so it does not count as the start of an extension and the code
  // goes at the very end.
  EXPECT_EQ(SatellitePath(L"/opt/hal.vorn/pagemill", L"DEU"), L"/opt/hal.vorn/pagemillDEU.DLL");
}

// The two ids differ in their first field, so the check in ThreadDescription can tell whether the
// interface id or the class id was reported.
const GUID kIid = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
const GUID kClsid = {0x55555555, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
const ReportingClass kReporter{&kIid, &kClsid};

std::wstring ThreadDescription() {
  IErrorInfo* info = nullptr;
  // GetErrorInfo hands the error object over and clears it from the thread, so each failure can be
  // read only once, and the reference obtained must be released.
  if (GetErrorInfo(0, &info) != S_OK || !info) return L"(none)";
  BSTR text = nullptr;
  info->GetDescription(&text);
  std::wstring out = text ? text : L"";
  SysFreeString(text);
  GUID g{};
  info->GetGUID(&g);
  EXPECT_EQ(g, kIid);
  info->Release();
  return out;
}

TEST(ErrorHandler, ThreeArms) {
  hv::test::TempDir dir("pm-err");
  ASSERT_EQ(PagemillLog::Get().SetFile((dir / "e.log").wstring()), S_OK);
  // The message number becomes the low word of the result: 2101 is 0x835, hence 0x80040835.
  EXPECT_EQ(RunReported(kReporter, []() -> HRESULT { RaiseMessageError(2101); }), HRESULT(0x80040835u));
  EXPECT_EQ(ThreadDescription(), L"A valid document object reference must be supplied.");
  EXPECT_EQ(RunReported(kReporter, []() -> HRESULT { RaiseWithDescription(E_FAIL, L"from the repository"); }), E_FAIL);
  EXPECT_EQ(ThreadDescription(), L"from the repository");
  // A bare HRESULT comes back unchanged. Its low word 0xBC4 is 3012, the code looked for in the
  // log below.
  EXPECT_EQ(RunReported(kReporter, []() -> HRESULT { throw HRESULT(0x80040BC4u); }), HRESULT(0x80040BC4u));
  // An exception that carries no HRESULT is turned into a fixed code and a general text; its own
  // message does not reach the caller.
  EXPECT_EQ(RunReported(kReporter, []() -> HRESULT { throw std::runtime_error("no COM error"); }), HRESULT(0x80041770u));
  EXPECT_EQ(ThreadDescription(), L"Unknown error.");
  std::string log = Read(dir / "e.log");
  EXPECT_NE(log.find("[2101]: "), std::string::npos);
  EXPECT_NE(log.find("[16389]: "), std::string::npos);  // E_FAIL's low word
  EXPECT_NE(log.find("[3012]: "), std::string::npos);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);  // the third arm logs nothing
  // A success leaves the thread's error object alone.
  SetErrorInfo(0, nullptr);
  EXPECT_EQ(RunReported(kReporter, []() -> HRESULT { return S_OK; }), S_OK);
  IErrorInfo* none = nullptr;
  // S_FALSE means that the thread has no error object, so the successful run did not set one.
  EXPECT_EQ(GetErrorInfo(0, &none), S_FALSE);
}

}  // namespace
}  // namespace pagemill
