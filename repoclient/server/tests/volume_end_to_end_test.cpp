// Volumes against the local engine: a volume created through the client,
// contents put on it through the engine's store (the engine has no
// document requests yet), its statistics read, the volume exported,
// detached, and the export attached in a second engine folder whose
// contents are then read back byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "hvtesting/run_tool.h"
#include "hvtesting/temp_dir.h"
#include "localengine/store.h"
#include "localengine/volumes.h"
#include "wire/error_codes.h"
#include "server/connection.h"
#include "server/database.h"
#include "server/database_collection.h"
#include "server/volume_object.h"
#include "engine_folder.h"
#include "server_test_support.h"

namespace repoclient::testing {
namespace {

// Runs volume operations without real waiting. The pacing object is shared beyond a single test,
// so the empty sleep set here is cleared again in TearDown.
class VolumeEndToEnd : public ServerRoomTest {
 protected:
  void SetUp() override {
    ServerRoomTest::SetUp();
    ProgressPacing& pacing = VolumeProgressPacing();
    pacing.sleep = [](std::chrono::milliseconds) {};
  }
  void TearDown() override {
    VolumeProgressPacing().sleep = nullptr;
    ServerRoomTest::TearDown();
  }

  // Polls until the operation ends; returns its last result.
  static HRESULT WaitFor(const std::function<HRESULT(LONG*)>& poll) {
    // The number of polls is limited, so an operation that never ends gives E_FAIL instead of
    // hanging the test. percent starts at 0 in each round, so a poll that writes nothing is not
    // taken for the end.
    for (int i = 0; i < 100; ++i) {
      LONG percent = 0;
      HRESULT hr = poll(&percent);
      if (FAILED(hr) || percent == 100) return hr;
    }
    return E_FAIL;
  }
};

TEST_F(VolumeEndToEnd, CreateFillCountExportDetachAttachElsewhereAndReadBack) {
  EngineFolder first, second;
  // Open can stop at a failed assertion of its own, which ends only Open. This wrapper ends the
  // test as well, so it does not go on with a half-opened folder.
  ASSERT_NO_FATAL_FAILURE(first.Open());
  ASSERT_NO_FATAL_FAILURE(second.Open());

  CComPtr<IHVVolume> volume;
  ASSERT_EQ(CHVVolume::CreateInstance(&volume), S_OK);
  CComBSTR fixed(L"archive\\one"), name(L"Archive One");
  // Path and size limit are set before Create, which sends them with the new volume. The path is
  // relative and ends up below the engine's root.
  ASSERT_EQ(volume->put_FixedPath(fixed), S_OK);
  ASSERT_EQ(volume->put_SizeLimit(512), S_OK);
  ASSERT_EQ(volume->Create(first.repository, name), S_OK);
  LONG id = 0;
  ASSERT_EQ(volume->get_ID(&id), S_OK);
  EXPECT_GT(id, 0);

  // The same volume through the repository, by name and by id.
  CComPtr<IDispatch> byName, byId;
  ASSERT_EQ(CComQIPtr<IHVDatabase>(first.repository)->GetVolumeByName(name, &byName), S_OK);
  ASSERT_EQ(CComQIPtr<IHVDatabase>(first.repository)->GetVolumeByID(id, &byId), S_OK);
  LONG limit = 0, sameId = 0;
  CComQIPtr<IHVVolume>(byName)->get_ID(&sameId);
  CComQIPtr<IHVVolume>(byId)->get_SizeLimit(&limit);
  EXPECT_EQ(sameId, id);
  EXPECT_EQ(limit, 512);
  CComPtr<IDispatch> all;
  ASSERT_EQ(CComQIPtr<IHVDatabase>(first.repository)->GetAllVolumes(&all), S_OK);
  LONG count = 0;
  CComQIPtr<IHVCollection>(all)->get_Count(&count);
  EXPECT_EQ(count, 1);

  // Contents on the volume, kept in its own folder.
  const std::vector<std::string> bodies = {std::string("first body\0with a zero", 22), std::string(70000, 'x'),
                                           std::string()};
  {
    // The store is opened in a block of its own, so the test has let go of it before the engine is
    // asked for statistics.
    auto store = localengine::Store::Open(first.dir.path(), false);
    localengine::VolumeBook book(*store);
    std::optional<localengine::VolumeRecord> record = book.Find(1, id);
    ASSERT_TRUE(record);
    // The stored folder has its links resolved. Without canonical the comparison would fail
    // wherever the temporary folder is reached through a link.
    EXPECT_EQ(record->folder, std::filesystem::canonical(first.Root()) / "archive" / "one");
    // The 2 passed with each of the three bodies adds up to the 6 pages expected below.
    for (const std::string& body : bodies) book.AddContent(*record, body, 2);
  }

  CComPtr<IDispatch> statsDispatch;
  ASSERT_EQ(volume->get_Stats(&statsDispatch), S_OK);
  CComQIPtr<IHVVolumeStats> stats(statsDispatch);
  LONG documents = 0, pages = 0, files = 0;
  LONGLONG size = 0;
  ASSERT_EQ(stats->get_NumberOfDocuments(&documents), S_OK);
  ASSERT_EQ(stats->get_NumberOfPages(&pages), S_OK);
  ASSERT_EQ(stats->get_FixedPathFileCount(&files), S_OK);
  ASSERT_EQ(stats->get_FixedPathFileSize(&size), S_OK);
  EXPECT_EQ(documents, 3);
  EXPECT_EQ(pages, 6);
  EXPECT_EQ(files, 3);
  // The first body has 10 characters, a zero byte and 11 more, which makes 22; its length is given
  // explicitly because a plain literal would end at the zero. The empty body counts as a file but
  // adds no bytes.
  EXPECT_EQ(size, 22 + 70000);

  // Export, then detach (the bodies stay where they are).
  CComBSTR exportPath(L"exports\\one");
  ASSERT_EQ(volume->Export(exportPath, VARIANT_TRUE, EXPORT_VERSION_8), S_OK);
  // Export returns before the work is done. The wait has to come before Delete, which takes away
  // the volume being exported.
  EXPECT_EQ(WaitFor([&](LONG* p) { return volume->GetExportProgress(p); }), S_OK);
  ASSERT_EQ(volume->Delete(VARIANT_FALSE), S_OK);
  // The object outlives its volume but no longer stands for one, so even its id is refused.
  EXPECT_EQ(volume->get_ID(&id), kHrNotIdentified);

  // The export moves to the other engine's folder and is examined there.
  std::filesystem::create_directories(second.Root() / "incoming");
  // This one file is all that crosses over. The bodies under archive are not copied, so what is
  // read back at the end must have come out of the export.
  std::filesystem::copy_file(first.Root() / "exports" / "one" / "volume.hvx",
                             second.Root() / "incoming" / "volume.hvx");
  CComBSTR incoming(L"incoming");
  CComPtr<IDispatch> definitionDispatch;
  ASSERT_EQ(CComQIPtr<IHVDatabase>(second.repository)->GetVolumeDefinition(incoming, &definitionDispatch), S_OK);
  CComQIPtr<IHVVolumeDefinition> definition(definitionDispatch);
  CComBSTR exportedName;
  LONG major = 0;
  definition->get_Name(&exportedName);
  definition->get_MajorVersion(&major);
  EXPECT_STREQ(exportedName, L"Archive One");
  // Matches the EXPORT_VERSION_8 that was passed to Export.
  EXPECT_EQ(major, 8);

  CComPtr<IHVVolume> attached;
  ASSERT_EQ(CHVVolume::CreateInstance(&attached), S_OK);
  CComBSTR newFixed(L"restored"), newName(L"Restored");
  // The attached volume gets a folder and a name of its own, different from those in the export.
  ASSERT_EQ(attached->put_FixedPath(newFixed), S_OK);
  ASSERT_EQ(attached->Attach(second.repository, newName, nullptr, incoming, VARIANT_TRUE, FOLDER_CONFLICT_MERGE,
                             DOCUMENT_CONFLICT_FAIL, 0, definitionDispatch),
            S_OK);
  // Attaching also goes on after the call, so the id is not read before the progress reaches 100.
  EXPECT_EQ(WaitFor([&](LONG* p) { return attached->GetAttachProgress(p); }), S_OK);
  // The first read of the attached volume settles it.
  LONG newId = 0;
  ASSERT_EQ(attached->get_ID(&newId), S_OK);
  EXPECT_GT(newId, 0);
  CComPtr<IDispatch> rights;
  EXPECT_EQ(attached->get_Rights(&rights), S_OK);

  auto store = localengine::Store::Open(second.dir.path(), false);
  localengine::VolumeBook book(*store);
  std::optional<localengine::VolumeRecord> record = book.Find(1, newId);
  ASSERT_TRUE(record);
  std::vector<uint64_t> contents = book.Contents(newId);
  // The loop below takes its indexes from bodies, so a shorter list has to end the test here.
  ASSERT_EQ(contents.size(), bodies.size());
  // The contents come back in the order they were added. Comparing whole strings covers the zero
  // byte and the empty body too.
  for (size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(book.ReadContent(*record, contents[i]), bodies[i]) << i;
}

TEST_F(VolumeEndToEnd, PathsOutsideTheVolumeRootsAreRefused) {
  EngineFolder engine;
  ASSERT_NO_FATAL_FAILURE(engine.Open());
  std::filesystem::create_directories(engine.Root());
  // The link lies inside the root but leads out of it. The path link\inside holds no step back, so
  // only resolving the link shows where it goes.
  std::filesystem::create_symlink(engine.dir.path(), engine.Root() / "link");
  for (const wchar_t* path : {L"..\\..\\escape", L"/etc", L"link\\inside", L"\\\\server\\share"}) {
    SCOPED_TRACE(::testing::Message() << std::string(path, path + wcslen(path)));
    CComPtr<IHVVolume> volume;
    ASSERT_EQ(CHVVolume::CreateInstance(&volume), S_OK);
    CComBSTR fixed(path), name(L"Outside");
    // Setting the path succeeds even for these values; the refusal comes from Create.
    ASSERT_EQ(volume->put_FixedPath(fixed), S_OK);
    EXPECT_EQ(volume->Create(engine.repository, name), kHrInvalidVolumePath);
  }
  // The refusal must come before any folder is made: the first path would have created this one.
  EXPECT_FALSE(std::filesystem::exists(engine.dir.path() / "escape"));
}

}  // namespace
}  // namespace repoclient::testing
