// The program itself: registered in a private registry, started by COM,
// recognising a CJK page over the real engine, and crashing on purpose
// over the scripted one.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "cjk_pages.h"
#include "hvbatch/batch_page.h"
#include "hvbatch/registration.h"
#include "hvtesting/scoped_registry.h"
#include "hvtesting/temp_dir.h"
#include "ksinterfaces.h"
#include "ksinterfaces80.h"
#include "test_page.h"
#include "windows.h"
#include "winreg.h"

namespace glypheast::test {

// Codes such as 0x80040136 do not fit a signed 32-bit literal, hence the cast.
constexpr HRESULT H(uint32_t code) { return static_cast<HRESULT>(code); }
namespace {

// The proxies marshal from the interfaces' descriptions: link them in.
[[gnu::used]] const void* const kDescriptions[] = {&hv::idl::lib::KSINTERFACESLib, &hv::idl::lib::KSINTERFACES80Lib};

namespace tp = hv::ocreast::testpages;

// Widens byte by byte, so it suits the ASCII paths used here.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// A file that is missing also reads as an empty string, so tests that care check for its existence
// separately.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reads a text below HKEY_CLASSES_ROOT; a null `value` means the key's default value. Failures
// come back as marker texts, so a failed comparison shows whether the key or the value was absent.
std::wstring RegText(const std::wstring& key, const wchar_t* value = nullptr) {
  wchar_t buffer[1024];
  LONG size = sizeof buffer;
  DWORD type = 0;
  DWORD bytes = sizeof buffer;
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return L"(missing)";
  LSTATUS st = RegQueryValueExW(k, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
  RegCloseKey(k);
  (void)size;
  if (st != ERROR_SUCCESS) return L"(no value)";
  // The byte count can include the terminating NUL; going through c_str() ends the text at the
  // first one, so it compares equal to a plain literal.
  return std::wstring(buffer, bytes / sizeof(wchar_t)).c_str();
}

// The host programs this process started that still run (not zombies).
std::vector<pid_t> RunningChildren() {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    // Process directories have purely numeric names; the rest of /proc is passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    // A process may end between the listing and this read, in which case it is skipped.
    if (!std::getline(stat, line)) continue;
    // The program name stands in parentheses and may itself contain spaces or a parenthesis, so
    // the fields are counted from the last one. In "123 (glypheast) S 77" the state is S and the
    // parent 77.
    size_t close = line.rfind(')');
    if (close == std::string::npos || line.find("(glypheast") == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    // A child that has ended but was not waited for is still listed, with state Z, and must not
    // count as running.
    if (ppid == getpid() && state != 'Z') out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Runs the built program against a private registry and runtime folder. The started program
// inherits this process's environment, so a test must set the engine variables before it calls
// Create().
class Host : public ::testing::Test {
 protected:
  void SetUp() override { setenv("HV_RUNTIME_DIR", runtime_.path().c_str(), 1); }
  void TearDown() override {
    unsetenv("HV_RUNTIME_DIR");
    unsetenv("HV_SCRIPTED_ENGINE");
    unsetenv("HV_SCRIPTED_ENGINE_LOG");
  }
  // std::system returns the wait status, so 0 means that the program ran and exited with 0.
  static int Run(const std::string& program, const char* args) {
    return std::system((program + " " + args).c_str());
  }
  // CLSCTX_LOCAL_SERVER rules out an in-process object, so the calls really cross a process
  // boundary. A function with a result cannot use ASSERT, so callers must test the pointer
  // themselves.
  CComPtr<IKSProcess> Create() {
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(L"glypheast.KSProcess", &clsid), S_OK);
    CComPtr<IKSProcess> p;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IKSProcess, reinterpret_cast<void**>(&p)),
              S_OK);
    return p;
  }
  std::string Path(const std::string& name) const { return (files_.path() / name).string(); }
  std::string CrashRecord() const { return (runtime_.path() / "crash" / "VEZadave.dmp").string(); }

  hv::test::ScopedRegistry registry_;
  hv::test::TempDir runtime_;
  hv::test::TempDir files_;
};

TEST_F(Host, RegistrationSwitches) {
  const std::wstring appid = L"{20a5a58a-2282-42e8-8e6f-bb20a17235d2}";
  const struct {
    const wchar_t* prog_id;
    const wchar_t* clsid;
    const wchar_t* text;
  } classes[] = {{L"glypheast.KSProcess", L"{262dabee-af96-4f9f-87f5-e86e3465df00}", L"KSProcess Class"},
                 {L"glypheast.KSProcessEx", L"{9f0b12ef-6eed-40c1-963d-5dd917f6e563}", L"KSProcessEx Class"}};
  // The two spellings cover both switch characters and different letter case. The first round ends
  // unregistered, so the second cannot pass on keys left behind by it.
  for (const char* reg : {"-RegServer", "/regserver"}) {
    SCOPED_TRACE(reg);
    ASSERT_EQ(Run(GLYPHEAST_PROGRAM, reg), 0);
    for (const auto& c : classes) {
      const std::wstring prog_id = c.prog_id, clsid = c.clsid;
      EXPECT_EQ(RegText(prog_id + L".1\\CLSID"), clsid);
      EXPECT_EQ(RegText(prog_id + L"\\CurVer"), prog_id + L".1");
      EXPECT_EQ(RegText(L"CLSID\\" + clsid), c.text);
      EXPECT_EQ(RegText(L"CLSID\\" + clsid + L"\\ProgID"), prog_id + L".1");
      EXPECT_EQ(RegText(L"CLSID\\" + clsid + L"\\LocalServer32"), Wide(GLYPHEAST_PROGRAM));
      EXPECT_EQ(RegText(L"CLSID\\" + clsid, L"AppID"), appid);
    }
    EXPECT_EQ(RegText(L"AppID\\" + appid), L"glypheast");
    EXPECT_EQ(RegText(L"AppID\\glypheast.EXE", L"AppID"), appid);
    ASSERT_EQ(Run(GLYPHEAST_PROGRAM, "-UNREGSERVER"), 0);
    // Unregistering must take away the class and ProgID keys, not just their values: "(missing)"
    // means that the key itself cannot be opened.
    for (const auto& c : classes) {
      EXPECT_EQ(RegText(L"CLSID\\" + std::wstring(c.clsid)), L"(missing)");
      EXPECT_EQ(RegText(c.prog_id), L"(missing)");
    }
    EXPECT_EQ(RegText(L"AppID\\" + appid), L"(missing)");
  }
}

// Covers the whole route with the real engine: a rendered page goes in through the proxies, and
// the text and location files come back on disk.
TEST_F(Host, RecognisesAPageAcrossTheProcessBoundary) {
  ASSERT_EQ(Run(GLYPHEAST_PROGRAM, "-RegServer"), 0);
  const tp::Sample& s = tp::Samples()[0];
  std::string image = Path("page.png"), text = Path("page.txt"), loc = Path("page.loc");
  ASSERT_TRUE(tp::RenderPage(image, s.fontFamily, s.lines));
  CComPtr<IKSPage> page = TestPage::Make(Wide(image));
  // The page object lives in this process, so the host has to call back across the boundary for
  // these result paths.
  TestPage::SetItem(page, L"TEXT", CComVariant(Wide(text).c_str()));
  TestPage::SetItem(page, L"LOCFILE", CComVariant(TestPage::Make(Wide(loc)).p));
  CComPtr<IKSProcess> process = Create();
  ASSERT_TRUE(process);
  ASSERT_EQ(process->put_Properties(CComBSTR(L"Language"), CComVariant(L"Japanese")), S_OK);
  ASSERT_EQ(process->ProcessPage(page), S_OK);
  bool mark = false, crlf = false;
  std::wstring got = tp::ReadTextFile(text, &mark, &crlf);
  EXPECT_TRUE(mark);
  EXPECT_TRUE(crlf);
  // The real engine may misread a character, so the test sets a threshold and does not ask for an
  // exact match.
  EXPECT_GE(tp::CharacterAccuracy(tp::Expected(s), got), 0.95);
  std::string records = Read(loc);
  // Together the two size checks mean an empty file. Read also gives an empty string for a missing
  // file, so the last check proves that it was created.
  EXPECT_EQ(records.size() % 8, 0u);
  EXPECT_EQ(records.size() / 8, 0u);  // the Asian host finds no word positions
  EXPECT_TRUE(std::ifstream(loc).good());
}

TEST_F(Host, RecognisesABatchPageAcrossTheProcessBoundary) {
  ASSERT_EQ(Run(GLYPHEAST_PROGRAM, "-RegServer"), 0);
  HMODULE batch = hv::batch::RegisterBatchObjects(HV_BATCH_OBJECTS);
  ASSERT_NE(batch, nullptr);
  {
    // The inner block releases the page and process pointers before FreeLibrary; a release after
    // it could call into unloaded code.
    const tp::Sample& s = tp::Samples()[1];
    const std::wstring language = L"Chinese Simplified";
    std::string image = Path("batch.png");
    ASSERT_TRUE(tp::RenderPage(image, s.fontFamily, s.lines));
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(L"glypheast.KSProcessEx", &clsid), S_OK);
    CComPtr<IKSProcessEx> process;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IKSProcessEx,
                               reinterpret_cast<void**>(&process)),
              S_OK);
    ASSERT_EQ(process->put_Properties(CComBSTR(L"Language"), CComVariant(language.c_str())), S_OK);
    auto page = hv::batch::MakeBatchPage(Wide(image));
    VARIANT_BOOL result = VARIANT_FALSE;
    ASSERT_EQ(process->Process(page, &result), S_OK);
    EXPECT_EQ(result, VARIANT_TRUE);
    ASSERT_TRUE(page->text);
    CComBSTR path;
    ASSERT_EQ(page->text->GetPath(&path), S_OK);
    // The text file takes the image's folder and base name: batch.png gives batch.txt.
    EXPECT_EQ(std::wstring(path), Wide(Path("batch.txt")));
    bool mark = false, crlf = false;
    std::wstring got = tp::ReadTextFile(Path("batch.txt"), &mark, &crlf);
    EXPECT_TRUE(mark);
    EXPECT_GE(tp::CharacterAccuracy(tp::Expected(s), got), 0.95);
    // The location file is made on disk but is not handed to the page, so the two are checked
    // separately.
    EXPECT_FALSE(page->loc);
    EXPECT_TRUE(std::filesystem::exists(Path("batch.loc")));
    // The saved form names the class and keeps the language.
    CComBSTR xml;
    ASSERT_EQ(process->get_XML(&xml), S_OK);
    std::wstring text(xml);
    EXPECT_NE(text.find(L"ProgID=\"glypheast.KSProcessEx.1\""), std::wstring::npos);
    EXPECT_NE(text.find(language), std::wstring::npos);
  }
  FreeLibrary(batch);
}

TEST_F(Host, EndsByItselfAfterItsLastObjectIsReleased) {
  ASSERT_EQ(Run(GLYPHEAST_SCRIPTED, "-RegServer"), 0);
  std::vector<pid_t> before = RunningChildren();  // hosts of earlier tests in this process
  CComPtr<IKSProcess> process = Create();
  ASSERT_TRUE(process);
  std::vector<pid_t> started;
  // Hosts from earlier tests may still be waiting out their time-out, so the new one is found as
  // the difference between two listings.
  for (pid_t p : RunningChildren())
    if (std::find(before.begin(), before.end(), p) == before.end()) started.push_back(p);
  ASSERT_EQ(started.size(), 1u);
  process.Release();
  // About 6 s: the time-out after the last release and the pause.
  bool gone = false;
  // 600 rounds of 50 ms allow up to 30 s, enough for a loaded machine; the loop stops as soon as
  // the process is gone.
  for (int i = 0; i < 600 && !gone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<pid_t> now = RunningChildren();
    gone = std::find(now.begin(), now.end(), started[0]) == now.end();
  }
  EXPECT_TRUE(gone);
}

TEST_F(Host, FailedEngineStartFailsEveryPageUntilItStarts) {
  ASSERT_EQ(Run(GLYPHEAST_SCRIPTED, "-RegServer"), 0);
  std::string log = Path("engine.log"), image = Path("p.tif");
  std::ofstream(image) << "x";
  // Both variables are set before Create() because the host takes its environment when it starts.
  setenv("HV_SCRIPTED_ENGINE", "2=5", 1);
  setenv("HV_SCRIPTED_ENGINE_LOG", log.c_str(), 1);
  CComPtr<IKSProcess> process = Create();
  ASSERT_TRUE(process);
  CComPtr<IKSPage> page = TestPage::Make(Wide(image));
  // 0x80040136 is 0x80040000 plus 310, one of the string ids of the engine steps.
  EXPECT_EQ(process->ProcessPage(page), 0x80040136);
  EXPECT_EQ(process->ProcessPage(page), 0x80040136);
  // Two equal lines show that the second page tried the start again: a failed start leaves the
  // started flag unset.
  EXPECT_EQ(Read(log), "2 0\n2 0\n");
  EXPECT_FALSE(std::ifstream(Path("p.txt")).good());
}

// The host dies in the middle of a call. The caller must get an RPC error and not hang, and the
// record must be readable by its owner alone.
TEST_F(Host, CrashWritesAPrivateRecordAndTheCallerGetsTheRpcCode) {
  ASSERT_EQ(Run(GLYPHEAST_SCRIPTED, "-RegServer"), 0);
  std::string image = Path("p.tif");
  std::ofstream(image) << "x";
  setenv("HV_SCRIPTED_ENGINE", "137=crash", 1);
  std::string previous;
  for (int round = 0; round < 2; ++round) {  // the second crash writes the record anew
    SCOPED_TRACE(round);
    // Each round needs a new host, as the previous one died with its crash.
    CComPtr<IKSProcess> process = Create();
    ASSERT_TRUE(process);
    HRESULT hr = process->ProcessPage(TestPage::Make(Wide(image)));
    // The code is "remote procedure call failed" or "RPC server unavailable", depending on when
    // the lost connection is noticed.
    EXPECT_TRUE(hr == HRESULT(0x800706BE) || hr == HRESULT(0x800706BA)) << std::hex << hr;
    process.Release();
    std::string record;
    // The caller can see the error before the record is on disk, so this waits up to 5 s (500 x 10
    // ms). In the second round the old record is still there at first, hence the comparison with
    // `previous`.
    for (int i = 0; i < 500 && (record.empty() || record == previous); ++i) {
      record = Read(CrashRecord());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(record, previous);
    EXPECT_NE(record.find("glypheast crash record\nsignal 11 SIGSEGV\n"), std::string::npos) << record;
    EXPECT_NE(record.find("\naddress 0x0\n"), std::string::npos) << record;
    size_t frames = record.find("backtrace:\n");
    ASSERT_NE(frames, std::string::npos);
    // The heading is 11 characters long, so this asks for at least two more after it.
    EXPECT_GT(record.size(), frames + 12);  // at least one frame
    struct stat st {};
    ASSERT_EQ(stat(CrashRecord().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((runtime_.path() / "crash").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    previous = record;
  }
}

}  // namespace
}  // namespace glypheast::test
