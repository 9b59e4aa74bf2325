// The recycle bin and entry links through the local engine: a folder tree
// deleted, listed in the bin, part of it restored (a name taken there
// refused first), the rest purged, and the content store and database left
// whole; links made, listed, followed, changed and removed.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "../../entries/tests/engine_test_support.h"
#include "entries/entry_link.h"
#include "entries/link_type.h"
#include "listing/recycle_bin.h"
#include "wire/http_url.h"

namespace repoclient::testing {
namespace {

class RecycleBinAgainstEngine : public EntriesAgainstEngine {
 protected:
  // Puts `bytes` as the document's electronic file, as the engine takes it.
  void PutContent(const wchar_t* path, const std::string& bytes) {
    // The context holds just a pointer into `bytes`, so the string must outlive the Send call. The
    // temporaries the tests pass do, since they last to the end of the full call expression.
    RequestContext context;
    context.bodyData = reinterpret_cast<const uint8_t*>(bytes.data());
    context.bodyLength = static_cast<ULONG>(bytes.size());
    // Nothing is checked here; the count of three body files after three calls is what shows that
    // the contents arrived.
    CHVDatabase::FromDispatch(first)->GetSession(false)->Send(L"PUT", HttpUrlEntryPath(path), context);
  }
  // One number the engine's database answers (beside the running engine).
  int64_t Number(const std::string& sql) {
    // -1 stands for a failed open, a failed prepare and a query without a row. The counts expected
    // below are 0 or more, so a query that failed cannot pass for an empty table.
    sqlite3* db = nullptr;
    int64_t value = -1;
    // A second connection of its own, opened read-only, so looking at the tables cannot change
    // what the running engine sees.
    if (sqlite3_open_v2((engine.dir.path() / "engine.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      // The engine may hold a lock on the file at this moment; SQLite then retries for up to ten
      // seconds instead of giving SQLITE_BUSY at once.
      sqlite3_busy_timeout(db, 10000);
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
        value = sqlite3_column_int64(s, 0);
      // This has to come before the close, which refuses a connection that still has a statement
      // open. After a failed prepare `s` is null, and finalizing null does nothing.
      sqlite3_finalize(s);
    }
    // Stands outside the `if` because SQLite usually hands out a handle even when the open fails,
    // and that one must be closed too.
    sqlite3_close(db);
    return value;
  }
  // Joins the rows of the check into one string. A sound database gives the single row "ok";
  // problems come as other rows, and a database that could not be opened gives an empty string, so
  // comparing with "ok" catches both.
  std::string IntegrityCheck() {
    sqlite3* db = nullptr;
    std::string result;
    if (sqlite3_open_v2((engine.dir.path() / "engine.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 10000);
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK)
        while (sqlite3_step(s) == SQLITE_ROW) result += reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return result;
  }
  // The body files of the content store.
  size_t Bodies() {
    // Counts regular files at any depth whose name is exactly 16 characters long; files with names
    // of another length are passed over.
    size_t n = 0;
    std::error_code ec;
    // The error_code forms keep a missing directory or a failed step from throwing: the loop ends
    // and the count reached so far is returned.
    for (auto it = std::filesystem::recursive_directory_iterator(engine.dir.path() / "content", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      n += it->is_regular_file() && it->path().filename().string().size() == 16;
    return n;
  }
  // VARIANT_FALSE asks for the bin without limiting it to the logged-in user. The check is an
  // EXPECT because gtest's ASSERT macros return without a value and do not compile in a function
  // that returns one.
  CComQIPtr<IHVRecycleBin> Bin() {
    CComPtr<IDispatch> bin;
    EXPECT_EQ(S_OK, CComQIPtr<IHVDatabase>(first)->GetRecycleBin(VARIANT_FALSE, &bin));
    return CComQIPtr<IHVRecycleBin>(bin);
  }
  // Gives 0 after a recorded failure when the id cannot be read.
  LONG IdOf(IDispatch* entry) {
    LONG id = 0;
    EXPECT_EQ(S_OK, CComQIPtr<IHVEntry>(entry)->get_ID(&id));
    return id;
  }
};

TEST_F(RecycleBinAgainstEngine, ATreeDeletedListedRestoredInPartAndPurged) {
  CComQIPtr<IHVFolder> folder = NewFolder(root, L"F");
  CComQIPtr<IHVFolder> sub = NewFolder(folder, L"Sub");
  ASSERT_TRUE(NewDocument(sub, L"D1"));
  ASSERT_TRUE(NewDocument(folder, L"D2"));
  ASSERT_TRUE(NewDocument(root, L"Keep"));
  // The three contents differ in letter and length, so three bodies are due even if a store were
  // to keep equal contents once.
  PutContent(L"\\F\\Sub\\D1", std::string(4000, '1'));
  PutContent(L"\\F\\D2", std::string(5000, '2'));
  PutContent(L"\\Keep", std::string(6000, 'k'));
  ASSERT_EQ(3u, Bodies());
  // Taken while the paths still lead to the entries. After the deletions the id is what the
  // restore and the database query have to go by.
  const LONG folderId = IdOf(folder), d2Id = IdOf(Load(first, L"\\F\\D2"));

  // D2 first, then the rest of the tree: two entries in the bin, their
  // contents kept.
  ASSERT_EQ(S_OK, CComQIPtr<IHVEntry>(Load(first, L"\\F\\D2"))->Delete());
  // Sub and D1 go into the bin as part of F and get no row of their own, which the count of 2
  // below confirms.
  ASSERT_EQ(S_OK, CComQIPtr<IHVEntry>(folder)->Delete());
  EXPECT_FALSE(Load(first, L"\\F\\Sub\\D1"));
  EXPECT_EQ(3u, Bodies());

  CComQIPtr<IHVRecycleBin> bin = Bin();
  ASSERT_TRUE(bin);
  CComPtr<IDispatch> object;
  // Sorted by name ascending, so D2 comes before F; the tables of expected names and paths rely on
  // this order.
  ASSERT_EQ(S_OK, bin->GetListing(10, RECYCLE_BIN_COLUMN_NAME, SORT_DIRECTION_ASC, &object));
  CComQIPtr<IHVRecycleBinListing> listing(object);
  LONG count = 0;
  listing->get_RowCount(&count);
  ASSERT_EQ(2, count);
  const wchar_t* names[] = {L"D2", L"F"};
  const wchar_t* paths[] = {L"\\F\\D2", L"\\F"};
  // Listing rows are numbered from 1 and the arrays from 0, hence `row - 1`.
  for (LONG row = 1; row <= 2; ++row) {
    CComVariant name, path, deleter, type;
    listing->get_DatumByColType(row, RECYCLE_BIN_COLUMN_NAME, &name);
    listing->get_DatumByColType(row, RECYCLE_BIN_COLUMN_PATH, &path);
    listing->get_DatumByColType(row, RECYCLE_BIN_COLUMN_DELETER_NAME, &deleter);
    listing->get_DatumByColType(row, RECYCLE_BIN_COLUMN_TYPE, &type);
    // An ASSERT, since the next line reads bstrVal, which means something only when the cell is a
    // string.
    ASSERT_EQ(VT_BSTR, name.vt);
    EXPECT_STREQ(names[row - 1], name.bstrVal);
    EXPECT_STREQ(paths[row - 1], path.bstrVal);
    EXPECT_STREQ(L"admin", deleter.bstrVal);
    EXPECT_EQ(row == 1 ? ENTRY_TYPE_DOCUMENT : ENTRY_TYPE_FOLDER, type.lVal);
  }
  CComPtr<IDispatch> trusteesObject;
  // One trustee for two entries: the collection has a record for each deleter, not for each
  // deletion.
  ASSERT_EQ(S_OK, CComQIPtr<IHVDatabase>(first)->GetAllRecycleBinTrustees(&trusteesObject));
  CComQIPtr<IHVRecycleBinTrusteeCollection> trustees(trusteesObject);
  LONG trusteeCount = 0;
  trustees->get_Count(&trusteeCount);
  ASSERT_EQ(1, trusteeCount);
  CComBSTR trusteeName;
  trustees->get_TrusteeName(1, &trusteeName);
  EXPECT_STREQ(L"admin", trusteeName);
  // The logged-in user's own bin holds the same two.
  CComPtr<IDispatch> mine, mineListing;
  // VARIANT_TRUE narrows the bin to the logged-in user, who deleted both entries, so the count
  // stays 2.
  ASSERT_EQ(S_OK, CComQIPtr<IHVDatabase>(first)->GetRecycleBin(VARIANT_TRUE, &mine));
  ASSERT_EQ(S_OK, CComQIPtr<IHVRecycleBin>(mine)->GetListing(10, RECYCLE_BIN_COLUMN_NAME, SORT_DIRECTION_ASC,
                                                             &mineListing));
  LONG mineCount = 0;
  CComQIPtr<IHVListing>(mineListing)->get_RowCount(&mineCount);
  EXPECT_EQ(2, mineCount);

  // The folder's old name is free for a new entry; restoring over it is
  // refused, restoring under another name brings the tree back whole.
  CComQIPtr<IHVFolder> newcomer = NewFolder(root, L"F");
  ASSERT_TRUE(newcomer);
  // The refusal must leave the entry in the bin, because the next line restores it by the same id.
  EXPECT_EQ(static_cast<HRESULT>(0xC004232Au), bin->RestoreByID(folderId, CComBSTR(L"\\F")));
  ASSERT_EQ(S_OK, bin->RestoreByID(folderId, CComBSTR(L"\\Restored")));
  // Row 2 is F in the listing fetched before the restore. The bin marks the row in the listing it
  // has already handed out, so a caller can see that the entry is gone.
  VARIANT_BOOL marked = VARIANT_FALSE;
  listing->get_IsRowMarked(2, &marked);
  EXPECT_EQ(VARIANT_TRUE, marked);
  CComPtr<IDispatch> back = Load(first, L"\\Restored\\Sub\\D1");
  ASSERT_TRUE(back) << std::hex << lastError;
  EXPECT_FALSE(Load(first, L"\\Restored\\D2"));  // still in the bin on its own

  // The rest purged: its content goes, nothing else does.
  ASSERT_EQ(S_OK, bin->PurgeAll());
  EXPECT_EQ(2u, Bodies());
  // Compares the files on disk with the table that records them: a body file left behind, or a row
  // whose file is gone, makes the two counts differ.
  EXPECT_EQ(static_cast<int64_t>(Bodies()), Number("SELECT count(*) FROM contents"));
  EXPECT_EQ(0, Number("SELECT count(*) FROM recycle_bin"));
  EXPECT_EQ(0, Number("SELECT count(*) FROM recycled_entries"));
  EXPECT_EQ(0, Number("SELECT count(*) FROM entries WHERE id = " + std::to_string(d2Id)));
  EXPECT_EQ("ok", IntegrityCheck());
  CComPtr<IDispatch> emptied;
  // Asked of a new bin object, so the answer does not come from a listing the earlier one had
  // kept. `count` still holds 2 from that listing, so the 0 must be written by this call.
  ASSERT_EQ(S_OK, Bin()->GetListing(10, RECYCLE_BIN_COLUMN_NAME, SORT_DIRECTION_ASC, &emptied));
  CComQIPtr<IHVListing>(emptied)->get_RowCount(&count);
  EXPECT_EQ(0, count);
}

TEST_F(RecycleBinAgainstEngine, LinksMadeListedFollowedAndRemoved) {
  CComQIPtr<IHVFolder> folder = NewFolder(root, L"L");
  CComQIPtr<IHVDocument> from = NewDocument(folder, L"From");
  CComQIPtr<IHVDocument> to = NewDocument(folder, L"To");
  CComPtr<IHVLinkType> type;
  ASSERT_EQ(S_OK, CHVLinkType::CreateInstance(&type));
  // The first name belongs to the source side: it is what get_SourceName gives back below.
  ASSERT_EQ(S_OK, type->Create(first, CComBSTR(L"cites"), CComBSTR(L"cited by")));

  CComPtr<IHVEntryLink> link;
  ASSERT_EQ(S_OK, CHVEntryLink::CreateInstance(&link));
  // Set before Create, so the note travels with the new link; no Update is needed for the loop
  // below to find it.
  ASSERT_EQ(S_OK, link->put_Notes(CComBSTR(L"see chapter 2")));
  ASSERT_EQ(S_OK, link->Create(from, to, type));
  CComPtr<IHVEntryLink> again;
  // A fresh object, so the refusal is about the same source, target and type existing already, not
  // about reusing `link`. The code is the one a taken name gives on restore.
  ASSERT_EQ(S_OK, CHVEntryLink::CreateInstance(&again));
  EXPECT_EQ(static_cast<HRESULT>(0xC004232Au), again->Create(from, to, type));

  // Listed from both ends, followed to the other end.
  for (IHVDocument* end : {from.p, to.p}) {
    CComPtr<IDispatch> object;
    ASSERT_EQ(S_OK, end->FindLinks(&object));
    CComQIPtr<IHVCollection> links(object);
    LONG count = 0;
    links->get_Count(&count);
    ASSERT_EQ(1, count);
    CComVariant item;
    ASSERT_EQ(S_OK, links->get_Item(1, &item));
    CComQIPtr<IHVEntryLink> found(item.pdispVal);
    CComBSTR note;
    ASSERT_EQ(S_OK, found->get_Notes(&note));
    EXPECT_STREQ(L"see chapter 2", note);
    CComPtr<IDispatch> target, source, linkType;
    ASSERT_EQ(S_OK, found->get_Target(&target));
    ASSERT_EQ(S_OK, found->get_Source(&source));
    ASSERT_EQ(S_OK, found->get_LinkType(&linkType));
    // Source and target belong to the link and do not depend on the end that was asked: listed
    // from To, the target is still To.
    EXPECT_EQ(L"\\L\\To", PathOf(CComQIPtr<IHVEntry>(target)));
    EXPECT_EQ(L"\\L\\From", PathOf(CComQIPtr<IHVEntry>(source)));
    CComBSTR label;
    CComQIPtr<IHVLinkType>(linkType)->get_SourceName(&label);
    EXPECT_STREQ(L"cites", label);
  }

  // A changed note is stored; a removed link is listed no more.
  ASSERT_EQ(S_OK, link->put_Notes(CComBSTR(L"see chapter 3")));
  // The change is checked through a list fetched afterwards from the other document, not through
  // the object that was changed.
  ASSERT_EQ(S_OK, link->Update());
  CComPtr<IDispatch> object;
  ASSERT_EQ(S_OK, to->FindLinks(&object));
  CComVariant item;
  ASSERT_EQ(S_OK, CComQIPtr<IHVCollection>(object)->get_Item(1, &item));
  CComBSTR note;
  CComQIPtr<IHVEntryLink>(item.pdispVal)->get_Notes(&note);
  EXPECT_STREQ(L"see chapter 3", note);

  ASSERT_EQ(S_OK, link->Delete());
  EXPECT_NE(S_OK, link->Delete());  // nothing left to remove
  CComPtr<IDispatch> none;
  ASSERT_EQ(S_OK, from->FindLinks(&none));
  // Starts at -1 so that a get_Count that wrote nothing could not pass for an empty list.
  LONG count = -1;
  CComQIPtr<IHVCollection>(none)->get_Count(&count);
  EXPECT_EQ(0, count);
}

}  // namespace
}  // namespace repoclient::testing
