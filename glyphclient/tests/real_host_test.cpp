// The clients over the real hosts: twenty drawn pages recognised while the
// western host is killed twice, every page completed; the full-page client
// over IKSProcessEx through both hosts, the Asian one killed between pages.
#include <atomic>
#include <chrono>
#include <thread>

#include "cjk_pages.h"
#include "fixture.h"
#include "hvbatch/batch_page.h"
#include "hvbatch/registration.h"
#include "ksinterfaces80.h"
#include "ocrtestpage/test_page.h"

namespace glyphclient::test {
namespace {

// Keeps the type libraries and QuitApartment linked into this program, although no test here names
// them.
[[gnu::used]] const void* const kLinked[] = {&hv::idl::lib::KSINTERFACESLib, &hv::idl::lib::KSINTERFACES80Lib,
                                             reinterpret_cast<const void*>(&hv::rpc::QuitApartment)};

// The processes of `program` this process started that still run.
std::vector<pid_t> Hosts(const char* program) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // Directories of processes have purely numeric names; everything else in /proc is passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    // A process may end during the scan, or its link may be unreadable. The error code then takes
    // the place of an exception and the entry is skipped.
    if (fs::read_symlink(e.path() / "exe", ec) != fs::path(program) || ec) continue;
    std::string stat = Bytes(e.path() / "stat");
    // The program name in the stat line stands in parentheses and may itself contain spaces or a
    // parenthesis, so parsing starts after the last one. From "12 (a b) S 7 ..." the scan reads
    // state S and parent 7.
    size_t close = stat.rfind(')');
    long ppid = 0;
    char state = 0;
    if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    // Hosts that other processes on the machine started from the same program have another parent
    // and are left alone.
    if (ppid == getpid() && state != 'Z') out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

TEST_F(ClientTest, TwentyPagesCompleteWhileTheRealHostIsKilledTwice) {
  ASSERT_EQ(std::system((std::string(GLYPHWEST_PROGRAM) + " -RegServer").c_str()), 0);
  // Set before the client starts a host, because a process receives its environment when it is
  // started.
  setenv("OMP_THREAD_LIMIT", "1", 1);  // the hosts' engine: one thread each on a shared machine
  CComPtr<IKSProcess> client = MakeClient();
  ASSERT_TRUE(client);
  std::string image = Path("page.tif");
  auto drawn = hv::ocrtest::RenderPage({{200, 300, 14, "Halvorn repository page"}, {200, 500, 14, "second line here"}},
                                       1700, 1100, hv::ocrtest::PageKind::kBilevel, image);
  // A plain int is enough: only the killer thread writes it, and that thread is joined before the
  // count is read.
  int kills = 0;
  for (int n = 0; n < 20; ++n) {
    SCOPED_TRACE(n);
    std::thread killer;
    if (n == 5 || n == 13) {
      // Killed while the page is in recognition or just before it.
      killer = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (pid_t p : Hosts(GLYPHWEST_PROGRAM)) kill(p, SIGKILL), ++kills;
      });
    }
    CComPtr<IKSPage> page = MakePage("page.tif");
    HRESULT hr = client->ProcessPage(page);
    // The join has to come before the assertion. A failing ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the whole program.
    if (killer.joinable()) killer.join();
    ASSERT_EQ(hr, S_OK) << std::hex << hr;
    std::string text = Bytes(Path("page.txt"));
    std::string ascii;
    for (size_t i = 2; i + 1 < text.size(); i += 2) ascii.push_back(text[i]);
    EXPECT_NE(ascii.find("repository"), std::string::npos) << ascii;
    // Without the removal, text left by the previous page could satisfy the check for the next
    // one.
    fs::remove(Path("page.txt"));
    fs::remove(Path("page.loc"));
  }
  // Counts processes and not rounds, so a round that finds more than one host raises it further.
  EXPECT_GE(kills, 2);
}

// ASCII of a UTF-16LE text file.
std::string Ascii(const std::string& path) {
  std::string text = Bytes(path), ascii;
  // Skips the two bytes of the byte order mark and keeps the low byte of each unit: FF FE 6F 00 6B
  // 00 gives "ok". A missing file gives an empty string, and an odd last byte is dropped.
  for (size_t i = 2; i + 1 < text.size(); i += 2) ascii.push_back(text[i]);
  return ascii;
}

TEST_F(ClientTest, FullPageClientOverIKSProcessExServesBothLanguagesAcrossAnAsianHostKill) {
  for (const char* program : {GLYPHWEST_PROGRAM, GLYPHEAST_PROGRAM})
    ASSERT_EQ(std::system((std::string(program) + " -RegServer").c_str()), 0);
  HMODULE batch = hv::batch::RegisterBatchObjects(HV_BATCH_OBJECTS);
  ASSERT_NE(batch, nullptr);
  setenv("OMP_THREAD_LIMIT", "1", 1);
  {
    // The client and the page live in an inner block so that they are released before FreeLibrary
    // unloads the module that holds the page's code.
    CComPtr<IKSProcessEx> client;
    ASSERT_EQ(client.CoCreateInstance(L"glyphclientEx.KSProcessEx", nullptr, CLSCTX_INPROC_SERVER), S_OK);
    VARIANT_BOOL result = VARIANT_FALSE;
    // A western page through glyphwest.
    hv::ocrtest::RenderPage({{200, 300, 14, "Halvorn repository page"}}, 1700, 1100, hv::ocrtest::PageKind::kBilevel,
                            Path("west.tif"));
    auto page = hv::batch::MakeBatchPage(Wide(Path("west.tif")));
    ASSERT_EQ(client->Process(page, &result), S_OK);
    EXPECT_NE(Ascii(Path("west.txt")).find("repository"), std::string::npos) << Ascii(Path("west.txt"));
    EXPECT_TRUE(fs::exists(Path("west.loc")));
    // Japanese pages through glypheast, its program killed before the
    // second one.
    namespace tp = hv::ocreast::testpages;
    const tp::Sample& s = tp::Samples()[0];
    ASSERT_TRUE(tp::RenderPage(Path("east.png"), s.fontFamily, s.lines));
    ASSERT_EQ(client->put_Properties(CComBSTR(L"Language"), CComVariant(L"Japanese")), S_OK);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      if (round == 1) {
        std::vector<pid_t> hosts = Hosts(GLYPHEAST_PROGRAM);
        // The host from the first round must still be running between pages; otherwise the kill
        // would hit nothing and the second round would not test a restart.
        ASSERT_FALSE(hosts.empty());
        for (pid_t p : hosts) kill(p, SIGKILL);
      }
      // Frees both names, since a taken name would send the result to another file and the checks
      // below read these paths. In the first round there is nothing to remove, which is not an
      // error.
      fs::remove(Path("east.txt"));
      fs::remove(Path("east.loc"));
      page = hv::batch::MakeBatchPage(Wide(Path("east.png")));
      ASSERT_EQ(client->Process(page, &result), S_OK);
      ASSERT_TRUE(page->text);
      EXPECT_GE(tp::CharacterAccuracy(tp::Expected(s), tp::ReadTextFile(Path("east.txt"))), 0.95);
      EXPECT_TRUE(fs::exists(Path("east.loc")));
    }
  }
  FreeLibrary(batch);
}

}  // namespace
}  // namespace glyphclient::test
