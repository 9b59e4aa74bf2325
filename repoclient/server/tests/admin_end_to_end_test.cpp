// The repository's settings against the local engine: each is written,
// read back in a new session, and a write the engine refuses (a value out
// of range, or an account that is no administrator) leaves the old value.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "localengine/store.h"
#include "wire/error_codes.h"
#include "engine_folder.h"
#include "scripted_repository.h"
#include "server_test_support.h"

namespace repoclient::testing {
namespace {

constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0xC0042335u);
constexpr HRESULT kOutOfRange = static_cast<HRESULT>(0xC004233Cu);
// Has to stay equal to the narrow password given to AddAccount in SetUp, or AsReader cannot log
// in.
constexpr wchar_t kReaderPassword[] = L"reader-test-pw";

// Binary mode keeps the \r\n line ends, which the audit log test looks for.
std::string FileText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class AdminEndToEnd : public ServerRoomTest {
 protected:
  // Prepares the engine's folder, seeds its store directly and then starts the engine. The account
  // and the exposed folder must be in the store before the start, and the inner block lets go of
  // the store by then.
  void SetUp() override {
    ServerRoomTest::SetUp();
    // An ASSERT inside Make returns from Make alone. This wrapper makes SetUp stop as well,
    // instead of seeding a folder that was not made.
    ASSERT_NO_FATAL_FAILURE(engine.Make());
    {
      auto store = localengine::Store::Open(engine.dir.path(), false);
      // The tests rely on this account being able to log in and read settings while its changes
      // are refused.
      store->AddAccount("reader", "reader-test-pw", false);
      std::filesystem::create_directories(browsed.path() / "alpha" / "inner");
      std::filesystem::create_directories(browsed.path() / "beta");
      std::ofstream(browsed.path() / "file.txt") << "x";
      // A link inside the exposed folder that points outside it. The listing test expects it to be
      // neither listed nor entered.
      std::filesystem::create_directory_symlink(outside.path(), browsed.path() / "away");
      // Makes this folder the one that clients may browse; the listing test sees it as drive C.
      store->SetMeta("browse-roots", browsed.path().string());
    }
    ASSERT_NO_FATAL_FAILURE(engine.Start());
  }
  IHVDatabase* Repository() { return CComQIPtr<IHVDatabase>(engine.repository).p; }
  // A new session as the administrator, or as the account that may read
  // but not change.
  void AsAdmin() { ASSERT_EQ(engine.Login(L"admin", kEngineAdminPassword), S_OK); }
  void AsReader() { ASSERT_EQ(engine.Login(L"reader", kReaderPassword), S_OK); }
  // Calls a getter that returns an IDispatch and asks the result for the interface I. If the
  // getter fails or the interface is not supported, the returned pointer is null.
  template <class I, class Get>
  CComQIPtr<I> Take(Get&& get) {
    CComPtr<IDispatch> made;
    // EXPECT is needed here, since ASSERT contains a plain return and does not compile in a
    // function that returns a value.
    EXPECT_EQ(get(&made), S_OK);
    return CComQIPtr<I>(made);
  }
  CComQIPtr<IHVDatabaseOptions> Options() {
    return Take<IHVDatabaseOptions>([&](IDispatch** out) { return Repository()->get_DatabaseOptions(out); });
  }
  CComQIPtr<IHVStopwordConfiguration> Stopwords() {
    return Take<IHVStopwordConfiguration>([&](IDispatch** out) { return Repository()->get_StopwordConfiguration(out); });
  }
  CComQIPtr<IHVIndexConfiguration> IndexConfiguration() {
    return Take<IHVIndexConfiguration>([&](IDispatch** out) { return Repository()->get_IndexConfiguration(out); });
  }
  CComQIPtr<IHVIndexStatus> IndexStatus() {
    return Take<IHVIndexStatus>([&](IDispatch** out) { return Repository()->get_IndexStatus(out); });
  }

  EngineFolder engine;
  hv::test::TempDir browsed;
  hv::test::TempDir outside;
};

TEST_F(AdminEndToEnd, Options) {
  // The start values differ from the expected ones, so a getter that returns S_OK without writing
  // is noticed.
  LONG days = 0, passes = -1;
  ASSERT_EQ(Options()->get_RecycleBinDays(&days), S_OK);
  EXPECT_EQ(days, 30);
  // Option writes take effect on their own, with no Update call, unlike the index configuration
  // and the stopwords below.
  ASSERT_EQ(Options()->put_RecycleBinDays(12), S_OK);
  ASSERT_EQ(Options()->put_WipePasses(3), S_OK);
  ASSERT_EQ(Options()->put_WatermarkHeader(CComBSTR(L"Confidential")), S_OK);

  // A new login, so the values read next come from the engine and not from what the earlier
  // session remembered.
  AsAdmin();
  auto options = Options();
  CComBSTR header, byName;
  ASSERT_EQ(options->get_RecycleBinDays(&days), S_OK);
  ASSERT_EQ(options->get_WipePasses(&passes), S_OK);
  ASSERT_EQ(options->get_WatermarkHeader(&header), S_OK);
  // The same option read by name comes back as text: 12 becomes "12".
  ASSERT_EQ(options->GetOptionByName(CComBSTR(L"RecycleBinDays"), &byName), S_OK);
  EXPECT_EQ(days, 12);
  EXPECT_EQ(passes, 3);
  EXPECT_STREQ(header, L"Confidential");
  EXPECT_STREQ(byName, L"12");

  // Refused: a value the option cannot take, a write by a reader.
  EXPECT_EQ(options->SetOptionByName(CComBSTR(L"NumWipePasses"), CComBSTR(L"9")), kOutOfRange);
  // Text that is no number is refused with the same code as a number outside the range.
  EXPECT_EQ(options->SetOptionByName(CComBSTR(L"RecycleBinDays"), CComBSTR(L"many")), kOutOfRange);
  // The refused 9 must not have replaced the 3 written earlier.
  ASSERT_EQ(options->get_WipePasses(&passes), S_OK);
  EXPECT_EQ(passes, 3);
  AsReader();
  EXPECT_EQ(Options()->put_RecycleBinDays(1), kAccessDenied);
  // The reader may still read the option, and the refused write of 1 has left it at 12.
  ASSERT_EQ(Options()->get_RecycleBinDays(&days), S_OK);
  EXPECT_EQ(days, 12);
}

TEST_F(AdminEndToEnd, IndexConfigurationAndStatus) {
  auto config = IndexConfiguration();
  VARIANT_BOOL autoIndex = VARIANT_FALSE;
  ASSERT_EQ(config->get_AutoIndex(&autoIndex), S_OK);
  EXPECT_EQ(autoIndex, VARIANT_TRUE);
  // The setter changes the local object; Update sends the change. Pause, in contrast, acts at
  // once.
  ASSERT_EQ(config->put_AutoIndex(VARIANT_FALSE), S_OK);
  ASSERT_EQ(config->Update(), S_OK);
  ASSERT_EQ(IndexStatus()->Pause(), S_OK);

  AsAdmin();
  ASSERT_EQ(IndexConfiguration()->get_AutoIndex(&autoIndex), S_OK);
  EXPECT_EQ(autoIndex, VARIANT_FALSE);
  Index_Status state = INDEX_STATUS_UNKNOWN;
  ASSERT_EQ(IndexStatus()->get_Status(&state), S_OK);
  EXPECT_EQ(state, INDEX_STATUS_PAUSED);
  // Starting from -1 makes the expected 0 a value that the call really wrote.
  LONG queue = -1;
  ASSERT_EQ(Repository()->ReindexSearchbase(VARIANT_TRUE), S_OK);
  ASSERT_EQ(Repository()->MarkAllNotIndexed(), S_OK);
  ASSERT_EQ(IndexStatus()->GetQueueLength(&queue), S_OK);
  EXPECT_EQ(queue, 0);  // no documents yet

  // An id the repository does not have fails the whole flag request.
  CComQIPtr<IHVIndexFlag> flag = Take<IHVIndexFlag>([&](IDispatch** out) { return Repository()->get_IndexFlag(out); });
  // Adding an unknown id succeeds, because it is just collected. The refusal comes from Update,
  // and the count of 1 below shows that the entry is kept after the failure.
  ASSERT_EQ(flag->AddEntry(424242), S_OK);
  EXPECT_EQ(flag->Update(), static_cast<HRESULT>(0xC0042329u));
  LONG pending = 0;
  flag->get_Count(&pending);
  EXPECT_EQ(pending, 1);

  AsReader();
  config = IndexConfiguration();
  // The reader's setter succeeds because it stays local; the denial shows up at Update.
  ASSERT_EQ(config->put_AutoIndex(VARIANT_TRUE), S_OK);
  EXPECT_EQ(config->Update(), kAccessDenied);
  EXPECT_EQ(IndexStatus()->Resume(), kAccessDenied);
  // ResetToDefault goes to the engine itself, so the denial comes without an Update.
  ASSERT_EQ(IndexConfiguration()->ResetToDefault(), kAccessDenied);
  // Back as the administrator to see that none of the reader's three attempts changed the stored
  // state.
  AsAdmin();
  ASSERT_EQ(IndexConfiguration()->get_AutoIndex(&autoIndex), S_OK);
  EXPECT_EQ(autoIndex, VARIANT_FALSE);
  ASSERT_EQ(IndexStatus()->get_Status(&state), S_OK);
  EXPECT_EQ(state, INDEX_STATUS_PAUSED);
  config = IndexConfiguration();
  ASSERT_EQ(config->ResetToDefault(), S_OK);
  // Read from the same object without an Update: the reset has to refresh the values it holds as
  // well.
  ASSERT_EQ(config->get_AutoIndex(&autoIndex), S_OK);
  EXPECT_EQ(autoIndex, VARIANT_TRUE);
}

TEST_F(AdminEndToEnd, Stopwords) {
  auto words = Stopwords();
  LONG count = 0;
  ASSERT_EQ(words->get_StopwordCount(&count), S_OK);
  // The size of the built-in list is not fixed in the test; later counts are compared with this
  // one.
  const LONG defaults = count;
  ASSERT_GT(defaults, 0);
  ASSERT_EQ(words->AddStopword(CComBSTR(L"Zebra")), S_OK);
  // The stored word has to be found despite the capitals. If it were not, the count checked below
  // would be one higher than the defaults.
  ASSERT_EQ(words->RemoveStopword(CComBSTR(L"THE")), S_OK);
  ASSERT_EQ(words->Update(), S_OK);

  AsAdmin();
  words = Stopwords();
  ASSERT_EQ(words->get_StopwordCount(&count), S_OK);
  // One word added and one removed leave the count unchanged.
  EXPECT_EQ(count, defaults);
  CComBSTR last;
  // Positions start at 1, so the count is also the position of the last word. The added word keeps
  // its capital letter.
  ASSERT_EQ(words->get_Stopword(count, &last), S_OK);
  EXPECT_STREQ(last, L"Zebra");

  // A word the engine refuses: nothing changes, and the edit is still there.
  ASSERT_EQ(words->AddStopword(CComBSTR(L"two words")), S_OK);
  EXPECT_EQ(words->Update(), kOutOfRange);
  words->get_StopwordCount(&count);
  // The engine refused the list, but the object still holds the edited one with the extra word.
  EXPECT_EQ(count, defaults + 1);
  AsReader();
  words = Stopwords();
  // Clearing is local and succeeds for the reader; Update is what gets refused, so the full list
  // is still there afterwards.
  ASSERT_EQ(words->ClearStopwords(), S_OK);
  EXPECT_EQ(words->Update(), kAccessDenied);
  AsAdmin();
  Stopwords()->get_StopwordCount(&count);
  EXPECT_EQ(count, defaults);

  words = Stopwords();
  ASSERT_EQ(words->ResetToDefault(), S_OK);
  CComBSTR first;
  // The reset refreshes this object too, and the first word is read from it without an Update.
  ASSERT_EQ(words->get_Stopword(1, &first), S_OK);
  EXPECT_STREQ(first, L"a");
}

TEST_F(AdminEndToEnd, DescriptionExtensionsAndAuditLog) {
  CComQIPtr<IHVSQLDatabase> sql = Take<IHVSQLDatabase>([&](IDispatch** out) { return Repository()->get_SQLDatabase(out); });
  CComBSTR driver, name;
  VARIANT_BOOL trusted = VARIANT_FALSE;
  sql->get_Driver(&driver);
  sql->get_DatabaseName(&name);
  sql->get_IsTrustedAuth(&trusted);
  // rfind with position 0 is a prefix test. The text after "SQLite " is not checked, so another
  // library version does not break the test.
  EXPECT_EQ(std::wstring(driver).rfind(L"SQLite ", 0), 0u);
  EXPECT_STREQ(name, L"engine.db");
  EXPECT_EQ(trusted, VARIANT_TRUE);
  CComQIPtr<IHVCollection> extensions =
      Take<IHVCollection>([&](IDispatch** out) { return Repository()->GetAllExtensions(out); });
  LONG count = -1;
  extensions->get_Count(&count);
  EXPECT_EQ(count, 0);

  // Changes are audited; a rollover starts a new current log.
  ASSERT_EQ(Options()->put_RecycleBinDays(5), S_OK);
  hv::test::TempDir out;
  CComBSTR current((out.path() / "current.txt").wstring().c_str());
  ASSERT_EQ(Repository()->ExportCurrentAuditLog(current), S_OK);
  std::string text = FileText(out.path() / "current.txt");
  // Fields are separated by tabs and the line ends in \r\n. The leading tab shows that something
  // precedes the account name, which the test leaves open.
  EXPECT_NE(text.find("\tadmin\toption\tRecycleBinDays\r\n"), std::string::npos) << text;
  ASSERT_EQ(Repository()->RollOverCurrentAuditLog(), S_OK);
  // Exports to the same path again, so this also covers replacing an existing file.
  ASSERT_EQ(Repository()->ExportCurrentAuditLog(current), S_OK);
  text = FileText(out.path() / "current.txt");
  // The old entry has moved out with the closed log, while the rollover itself is recorded in the
  // new one.
  EXPECT_EQ(text.find("RecycleBinDays"), std::string::npos) << text;
  EXPECT_NE(text.find("audit-rollover"), std::string::npos) << text;

  // The range covers both logs.
  CComBSTR range((out.path() / "range.txt").wstring().c_str());
  // As OLE dates, 1.0 is 31 December 1899 and 2958465.0 is 31 December 9999, so the range takes in
  // both logs.
  ASSERT_EQ(Repository()->ExportAuditLogByDateRange(range, 1.0, 2958465.0, VARIANT_FALSE), S_OK);
  text = FileText(out.path() / "range.txt");
  EXPECT_NE(text.find("RecycleBinDays"), std::string::npos) << text;
  // An unknown log name gives the same code as the unknown document id in the index flag test.
  EXPECT_EQ(Repository()->PurgeAuditLogByName(CComBSTR(L"no such log")), static_cast<HRESULT>(0xC0042329u));
  AsReader();
  EXPECT_EQ(Repository()->RollOverCurrentAuditLog(), kAccessDenied);
}

TEST_F(AdminEndToEnd, OnlyTheExposedFoldersAreListed) {
  SAFEARRAY* array = nullptr;
  ASSERT_EQ(Repository()->GetDriveListing(DRIVE_TYPE_FIXED | DRIVE_TYPE_REMOTE, &array), S_OK);
  // The single exposed folder appears as one fixed drive, and asking for CD drives gives an empty
  // list, not an error.
  EXPECT_EQ(TakeNames(array), std::vector<std::wstring>{L"C"});
  ASSERT_EQ(Repository()->GetDriveListing(DRIVE_TYPE_CDROM, &array), S_OK);
  EXPECT_TRUE(TakeNames(array).empty());

  ASSERT_EQ(Repository()->GetDirectoryListing(CComBSTR(L"C:\\"), &array), S_OK);
  // Folders alone are listed: file.txt and the link "away" are in the same place but missing here.
  EXPECT_EQ(TakeNames(array), (std::vector<std::wstring>{L"alpha", L"beta"}));
  // The drive letter is accepted in lower case as well.
  ASSERT_EQ(Repository()->GetDirectoryListing(CComBSTR(L"c:\\alpha\\"), &array), S_OK);
  EXPECT_EQ(TakeNames(array), std::vector<std::wstring>{L"inner"});
  // The cases are: above the root directly, above it by way of a real subfolder, through the link,
  // a drive that is not exposed, and a file instead of a folder.
  for (const wchar_t* refused : {L"C:\\..\\", L"C:\\alpha\\..\\..\\", L"C:\\away\\", L"D:\\", L"C:\\file.txt"}) {
    // Reset on each round, so the null check proves that the failing call left no array behind.
    array = nullptr;
    EXPECT_TRUE(FAILED(Repository()->GetDirectoryListing(CComBSTR(refused), &array))) << refused;
    EXPECT_EQ(array, nullptr);
  }
}

}  // namespace
}  // namespace repoclient::testing
