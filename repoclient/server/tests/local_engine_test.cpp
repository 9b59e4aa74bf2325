/*
 * Checks how the engine of a database folder is found, started and asked for its repositories. The
 * first tests try the rules for list files, contained paths and folder keys on their own. The
 * others put a stub program and a port file into a temporary folder, then call InitPath, which
 * starts the stub and sends the listing request to the scripted server inside the test. These
 * files must be in place before InitPath runs. The log starts.log shows whether and how often an
 * engine was started.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hvtesting/scripted_server.h"
#include "hvtesting/temp_dir.h"
#include "server/database_collection.h"
#include "server/local_engine.h"
#include "server/server_object.h"
#include "server_test_support.h"

namespace repoclient::testing {
namespace {

namespace fs = std::filesystem;
using hv::test::ScriptedServer;

std::wstring Wide(const fs::path& p) { return p.wstring(); }

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A file that does not exist counts as 0 lines, because the first getline already fails.
size_t Lines(const fs::path& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

TEST(EngineFiles, ListLinesAndContainment) {
  hv::test::TempDir dir;
  std::string utf16 = "\xFF\xFE";
  // Each ASCII character followed by a zero byte is UTF-16 in little-endian order, as the mark FF
  // FE announces. The comment line is dropped, the empty line stays as an empty entry, and the
  // last line counts without a line end.
  for (char c : std::string("# note\r\nbin\\duzezara.exe\r\n\r\nlib.so"))
    utf16 += std::string{c, '\0'};
  WriteFile(dir / "utf16.txt", utf16);
  EXPECT_EQ(ReadEngineFileList(Wide(dir / "utf16.txt")),
            (std::vector<std::wstring>{L"bin\\duzezara.exe", L"", L"lib.so"}));
  // A line is cut into pieces of at most 255 characters: 300 gives 255 and 45. The first line
  // begins with # and gives no piece.
  WriteFile(dir / "long.txt", "#duzezara.exe\n" + std::string(300, 'a') + "\n");
  std::vector<std::wstring> pieces = ReadEngineFileList(Wide(dir / "long.txt"));
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].size(), 255u);
  EXPECT_EQ(pieces[1].size(), 45u);
  EXPECT_TRUE(ReadEngineFileList(Wide(dir / "missing.txt")).empty());

  // What counts is where the path ends up, not whether it holds two dots. In
  // bin/../../duzezara.exe the first step back returns to the folder and the second leaves it,
  // while a..b is an ordinary folder name. Rooted paths, drive letters and host names are refused
  // outright.
  struct Case {
    const wchar_t* name;
    bool contained;
  } cases[] = {{L"duzezara.exe", true},       {L"bin\\duzezara.exe", true}, {L"..\\duzezara.exe", false},
               {L"bin/../../duzezara.exe", false}, {L"/usr/bin/duzezara.exe", false}, {L"\\\\host\\duzezara.exe", false},
               {L"C:\\duzezara.exe", false},  {L"a..b\\duzezara.exe", true}};
  for (const Case& c : cases) EXPECT_EQ(IsContainedEngineFile(c.name), c.contained) << c.name;
}

TEST(EngineFiles, FolderKeys) {
  // Three backslashes in a row become two: the scan goes on behind each replacement.
  EXPECT_EQ(NormalizeEngineFolder(L"C:\\\\a\\\\\\b"), L"C:\\a\\\\b");
  // A single leading backslash is doubled, while a path with forward slashes stays unchanged.
  EXPECT_EQ(NormalizeEngineFolder(L"\\share"), L"\\\\share");
  EXPECT_EQ(NormalizeEngineFolder(L"/tmp/x"), L"/tmp/x");
}

// A database folder with the engine stand-in installed as the program the
// list looks for, reporting the port of a scripted server.
class OfflineEdition : public ServerRoomTest {
 protected:
  void SetUp() override {
    ServerRoomTest::SetUp();
    fs::copy_file(HV_ENGINE_STUB, folder / "duzezara.exe");
    WriteFile(folder / "port.txt", std::to_string(http.port()));
    // A fallback answers as often as it is asked, so several lists in one test get the same reply.
    http.SetFallback(AnswerPath("XREPORT", "/hv/+HV/repositories", XmlReply("col", RepositoryList({"b", "A"}))));
  }
  CComPtr<IDispatch> List() {
    CComPtr<IDispatch> list = CHVDatabaseCollection::CreateEmpty();
    CComBSTR path(Wide(folder.path()).c_str());
    EXPECT_EQ(CHVDatabaseCollection::FromDispatch(list)->InitPath(path), S_OK);
    return list;
  }

  hv::test::TempDir folder;
  ScriptedServer http;
};

TEST_F(OfflineEdition, ListsTheEnginesRepositoriesAndReusesTheEngine) {
  CComPtr<IDispatch> first = List();
  CComPtr<IDispatch> second = List();
  // Both lists share one engine start, yet each sends its own request, which makes the two
  // requests counted at the end.
  EXPECT_EQ(Lines(folder / "starts.log"), 1u);
  CComQIPtr<IHVCollection> items(second);
  LONG count = 0;
  ASSERT_EQ(items->get_Count(&count), S_OK);
  ASSERT_EQ(count, 2);
  CComVariant item;
  // The server sent b before A, so the collection puts the names in an order of its own.
  ASSERT_EQ(items->get_Item(1, &item), S_OK);
  CComQIPtr<IHVDatabase> database(item.pdispVal);
  CComBSTR name, path;
  VARIANT_BOOL fromCD = VARIANT_FALSE;
  ASSERT_EQ(database->get_Name(&name), S_OK);
  ASSERT_EQ(database->get_Path(&path), S_OK);
  ASSERT_EQ(database->get_IsFromCD(&fromCD), S_OK);
  EXPECT_STREQ(name, L"A");
  EXPECT_EQ(std::wstring(path), Wide(folder.path()));
  EXPECT_EQ(fromCD, VARIANT_TRUE);
  EXPECT_EQ(http.RequestCount(), 2u);
}

// Paths have no short forms here: a folder deep in a tree, whose engine's
// command line is longer than a Windows path, still starts its engine.
TEST_F(OfflineEdition, AFolderDeeperThanAWindowsPathStartsItsEngine) {
  fs::path deep = folder.path();
  // Three names of 100 characters add 303 to the path with their separators, more than the 260 of
  // a Windows path, while each single name stays within the usual limit of a file system.
  for (char c : {'a', 'b', 'c'}) deep /= std::string(100, c);
  fs::create_directories(deep);
  fs::copy_file(HV_ENGINE_STUB, deep / "duzezara.exe");
  WriteFile(deep / "port.txt", std::to_string(http.port()));
  CComPtr<IDispatch> list = CHVDatabaseCollection::CreateEmpty();
  CComBSTR path(Wide(deep).c_str());
  ASSERT_EQ(CHVDatabaseCollection::FromDispatch(list)->InitPath(path), S_OK);
  LONG count = 0;
  ASSERT_EQ(CComQIPtr<IHVCollection>(list)->get_Count(&count), S_OK);
  EXPECT_EQ(count, 2);
}

TEST_F(OfflineEdition, AnEntryThatLeavesTheFolderIsNotStarted) {
  hv::test::TempDir outside;
  fs::copy_file(HV_ENGINE_STUB, outside / "duzezara.exe");
  // The entry leads to a program that really exists, so a missing file cannot be the reason that
  // nothing starts.
  std::string relative = fs::relative(outside / "duzezara.exe", folder.path()).string();
  WriteFile(folder / "EngineFiles.txt", relative + "\n");
  // The folder's own program has to go, or it could be started in place of the entry and fill the
  // list.
  fs::remove(folder / "duzezara.exe");
  CComPtr<IDispatch> list = List();
  CComQIPtr<IHVCollection> items(list);
  LONG count = -1;
  items->get_Count(&count);
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(fs::exists(folder / "starts.log"));
}

TEST_F(OfflineEdition, AMissingProgramGivesAnEmptyList) {
  // InitPath still has to return S_OK here, which List checks: a folder without an engine is an
  // empty list and not an error.
  fs::remove(folder / "duzezara.exe");
  CComPtr<IDispatch> list = List();
  CComQIPtr<IHVCollection> items(list);
  LONG count = -1;
  items->get_Count(&count);
  EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace repoclient::testing
