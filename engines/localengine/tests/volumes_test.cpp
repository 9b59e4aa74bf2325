// The engine's volume book: where volume paths may lead, and archives that
// have been cut, padded or tampered with.
#include <gtest/gtest.h>

#include <fstream>

#include "hvtesting/temp_dir.h"
#include "localengine/store.h"
#include "localengine/volumes.h"

namespace localengine {
namespace {

// Each test starts on a fresh folder and a newly opened store with one repository, so the tests
// share no volumes.
class VolumeBookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = Store::Open(dir.path(), true);
    repository = store->AddRepository("Main", "Main").id;
  }
  // Members are destroyed in reverse order, so the store goes before the folder object it was
  // opened on.
  hv::test::TempDir dir;
  std::unique_ptr<Store> store;
  int64_t repository = 0;
};

TEST_F(VolumeBookTest, PathsStayBelowTheRoots) {
  VolumeBook book(*store);
  // canonical() fails on a missing folder, so the volumes folder has to exist by now.
  std::filesystem::path root = std::filesystem::canonical(dir.path() / "content" / "volumes");
  // The link lies below the root but leads outside it: "out/x" has no ".." and must still be
  // refused.
  std::filesystem::create_symlink("/tmp", root / "out");
  EXPECT_EQ(book.Resolve("a\\b"), root / "a" / "b");
  EXPECT_EQ(book.Resolve("a/../c"), root / "c");
  EXPECT_EQ(book.Resolve((root / "d").string()), root / "d");
  // The last two name no place below the root; "a/../../x" climbs one level further than "a/../c"
  // above.
  for (const char* path : {"..", "../x", "a/../../x", "/etc", "C:\\x", "\\\\srv\\share", "out/x", "", "."}) {
    SCOPED_TRACE(path);
    try {
      book.Resolve(path);
      ADD_FAILURE() << "accepted";
    } catch (const VolumeError& e) {
      EXPECT_EQ(e.code, volume_codes::kInvalidVolumePath);
    }
  }
}

TEST_F(VolumeBookTest, ArchivesThatDoNotHoldTogetherAreRefused) {
  VolumeBook book(*store);
  VolumeRecord volume = book.Create(repository, "V", "v", "", 0x26, 0);
  book.AddContent(volume, "some body", 1);
  std::filesystem::path target = book.Resolve("export");
  book.Export(volume, target, true, "8");
  std::ifstream in(target / "volume.hvx", std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The intact export has to read back first, or the refusals below would prove nothing.
  ASSERT_EQ(VolumeBook::ReadExport(target).contents.at(0).body, "some body");

  std::string flipped = whole;
  // One letter changes and all lengths stay the same, so only a check of the content can notice
  // it.
  flipped[whole.find("some body")] = 'S';
  std::string longRecord = whole;
  longRecord[9] = '\x7f';  // the first record's length now passes the file's end
  // The cases treat the archive as 8 leading bytes, then records of a one-byte kind and an
  // eight-byte length. Cutting 9 bytes thus takes off a whole bodiless record, and cutting 3
  // leaves it incomplete.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"cut", whole.substr(0, whole.size() - 3)},
      {"no end", whole.substr(0, whole.size() - 9)},
      {"body changed", flipped},
      {"record past the end", longRecord},
      {"unknown record", whole.substr(0, 8) + "Z" + std::string(8, '\0') + whole.substr(8)},
      {"not an archive", "hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The temporary stream is closed at the end of the statement, so the bytes are on file before
    // ReadExport opens it.
    std::ofstream(target / "volume.hvx", std::ios::binary | std::ios::trunc) << c.bytes;
    try {
      VolumeBook::ReadExport(target);
      ADD_FAILURE() << "accepted";
    } catch (const VolumeError& e) {
      EXPECT_EQ(e.code, volume_codes::kVolumeNotFound);
    }
  }
  // A refused attach leaves no volume behind.
  EXPECT_THROW(book.Attach(repository, "W", target, "w", "", 0x26), VolumeError);
  // The file still held the last case's bytes, "hello", when Attach was tried.
  EXPECT_FALSE(book.FindByName(repository, "W"));
}

}  // namespace
}  // namespace localengine
