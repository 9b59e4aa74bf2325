// The client over the real western host: twenty drawn pages recognised
// while the host is killed twice, every page completed.
#include <atomic>
#include <chrono>
#include <thread>

#include "fixture.h"
#include "ocrtestpage/test_page.h"

namespace glyphclient::test {
namespace {

[[gnu::used]] const void* const kLinked[] = {&hv::idl::lib::KSINTERFACESLib,
                                             reinterpret_cast<const void*>(&hv::rpc::QuitApartment)};

// The glyphwest processes this process started that still run.
std::vector<pid_t> WesternHosts() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec) != fs::path(GLYPHWEST_PROGRAM) || ec) continue;
    std::string stat = Bytes(e.path() / "stat");
    size_t close = stat.rfind(')');
    long ppid = 0;
    char state = 0;
    if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == getpid() && state != 'Z') out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

TEST_F(ClientTest, TwentyPagesCompleteWhileTheRealHostIsKilledTwice) {
  ASSERT_EQ(std::system((std::string(GLYPHWEST_PROGRAM) + " -RegServer").c_str()), 0);
  setenv("OMP_THREAD_LIMIT", "1", 1);  // the hosts' engine: one thread each on a shared machine
  CComPtr<IKSProcess> client = MakeClient();
  ASSERT_TRUE(client);
  std::string image = Path("page.tif");
  auto drawn = hv::ocrtest::RenderPage({{200, 300, 14, "Halvorn repository page"}, {200, 500, 14, "second line here"}},
                                       1700, 1100, hv::ocrtest::PageKind::kBilevel, image);
  int kills = 0;
  for (int n = 0; n < 20; ++n) {
    SCOPED_TRACE(n);
    std::thread killer;
    if (n == 5 || n == 13) {
      // Killed while the page is in recognition or just before it.
      killer = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (pid_t p : WesternHosts()) kill(p, SIGKILL), ++kills;
      });
    }
    CComPtr<IKSPage> page = MakePage("page.tif");
    HRESULT hr = client->ProcessPage(page);
    if (killer.joinable()) killer.join();
    ASSERT_EQ(hr, S_OK) << std::hex << hr;
    std::string text = Bytes(Path("page.txt"));
    std::string ascii;
    for (size_t i = 2; i + 1 < text.size(); i += 2) ascii.push_back(text[i]);
    EXPECT_NE(ascii.find("repository"), std::string::npos) << ascii;
    fs::remove(Path("page.txt"));
    fs::remove(Path("page.loc"));
  }
  EXPECT_GE(kills, 2);
}

}  // namespace
}  // namespace glyphclient::test
