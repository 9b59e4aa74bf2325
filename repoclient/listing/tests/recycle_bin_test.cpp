// The recycle bin against the scripted session: the read and its SID
// texts, the cut-off PurgeAll sends, the cached listing, purges and
// restores, the listing's rows and server offsets, and the trustees.
#include <gtest/gtest.h>

#include "../../entries/tests/entry_test_support.h"
#include "entries/version_ids.h"
#include "listing/recycle_bin.h"
#include "oleauto.h"

namespace repoclient::testing {
namespace {

// What creating a bin throws for a SID text it does not accept, before a request is sent.
constexpr HRESULT kHrInvalidSid = static_cast<HRESULT>(0x80040461u);
// The reply header with the server's time, which the bin keeps from its read and sends back as the
// cut-off of PurgeAll.
constexpr ULONG kHeaderDate = 200002;
// The element id a trustee record must carry; a list holding an element with another id is refused
// as a whole.
constexpr ULONG kIdTrustee = 100500;

// Builds a DATE, which counts days with the time as the fraction. A date that cannot be converted
// leaves the 0 it starts with.
DATE Date(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second) {
  SYSTEMTIME t{};
  t.wYear = year;
  t.wMonth = month;
  t.wDay = day;
  t.wHour = hour;
  t.wMinute = minute;
  t.wSecond = second;
  DATE date = 0;
  SystemTimeToVariantTime(&t, &date);
  return date;
}

PropVal DateValue(ULONG id, DATE date) {
  // The kind and the VARIANT type are set separately and have to agree: kKindDate with VT_DATE. A
  // DATE is a plain double, so there is nothing to free.
  PropVal v(id, kKindDate);
  v.value.vt = VT_DATE;
  v.value.date = date;
  return v;
}

// The bin's read: the server's time and the bin's size (-1: not said).
hv::test::ScriptedSession::Answer BinRead(const DATE* date, LONGLONG rows) {
  // A size of 0 and an unknown size are different answers: 0 is sent as a header and lets the bin
  // skip reading rows, while -1 leaves the header out.
  hv::test::ScriptedSession::Answer answer;
  if (date != nullptr) answer.replyHeaders.push_back(DateValue(kHeaderDate, *date));
  if (rows >= 0) {
    PropVal count(kHeaderRowCount, kKindI8);
    count.value.vt = VT_I8;
    count.value.llVal = rows;
    answer.replyHeaders.push_back(count);
  }
  return answer;
}

// One listing row of entry `id`; `withUser` false leaves out HV:username.
PropVal BinRow(LONG id, LONG type = ENTRY_TYPE_DOCUMENT, bool withUser = true, bool withMime = false) {
  // Stands for a document with a deleter and no MIME type unless told otherwise. Path, name and
  // GUID are derived from `id`, so a test can tell from a cell which row it came from.
  PropVal row(kIdEntry, kKindElement);
  row.AddProperty(Text(kIdPath, (L"\\F\\e" + std::to_wstring(id)).c_str()));
  row.AddProperty(Text(210314, (L"e" + std::to_wstring(id)).c_str()));
  // The place of this property matters: ABadRowFailsTheListing replaces the one at index 2,
  // counting from 0, to spoil the id.
  row.AddProperty(I4(kIdTocId, id));
  wchar_t guid[40];
  // The id fills the last group, padded to twelve digits: id 7 ends in 000000000007, the GUID the
  // offset test restores. The text is 36 characters and a terminator, which fits the 40.
  swprintf(guid, 40, L"0F0E0D0C-0B0A-4908-8706-%012d", id);
  row.AddProperty(Text(kIdUuid, guid));
  row.AddProperty(I4(100775, type));
  row.AddProperty(DateValue(100700, 40000));
  row.AddProperty(DateValue(100810, 40001));
  row.AddProperty(Text(kIdSid, L"S-1-5-21-1-2-3-1001"));
  if (withUser) row.AddProperty(Text(100180, L"jdoe"));
  // Without this property the MIME type cell of the row reads as VT_NULL.
  if (withMime) row.AddProperty(Text(100809, L"application/pdf"));
  return row;
}

hv::test::ScriptedSession::Answer Rows(LONG first, LONG count) {
  // A count of 0 gives a list without children, not an answer without a tree. No row count header
  // is added, so the size has to come from the bin's read.
  hv::test::ScriptedSession::Answer answer;
  answer.tree = std::make_shared<PropVal>(kIdCol, kKindList);
  for (LONG id = first; id < first + count; ++id) answer.tree->AddChild(BinRow(id));
  return answer;
}

class RecycleBinTest : public EntryTest {
 protected:
  // A bin of `sid` read with `read`; null with the code in `failure`.
  CComQIPtr<IHVRecycleBin> Bin(const wchar_t* sid, hv::test::ScriptedSession::Answer read = BinRead(nullptr, -1)) {
    // Creating a bin sends its read at once, so the answer has to be queued first.
    session_->AddAnswer(std::move(read));
    return Make(sid);
  }
  // The same without an answer queued.
  CComQIPtr<IHVRecycleBin> Make(const wchar_t* sid) {
    // CreateForDispatch reports failure by throwing an HRESULT. It is turned into a null pointer
    // and `failure` here, so a test can check refused and accepted texts in one loop.
    try {
      CComBSTR text(sid);
      failure = S_OK;
      // A null `sid` is handed on as null and an empty one as an empty string, so the two cases
      // reach the code under test separately.
      return CComQIPtr<IHVRecycleBin>(CHVRecycleBin::CreateForDispatch(connection_, sid ? text.m_str : nullptr));
    } catch (HRESULT code) {
      failure = code;
      return CComQIPtr<IHVRecycleBin>();
    }
  }
  std::wstring LastTarget() { return session_->Requests().back().target; }
  HRESULT failure = S_OK;
};

TEST_F(RecycleBinTest, SidTextsAndTheRead) {
  // Null and empty both read the bin without a sid parameter. A lower-case prefix and a part that
  // is no number are refused before anything is sent. The count of 0 in the targets asks for the
  // bin's headers without rows.
  struct Case {
    const wchar_t* sid;
    HRESULT result;
    const wchar_t* target;  // of the read; null: nothing sent
  } cases[] = {
      {nullptr, S_OK, L"/%2bHV/recyclebin?count=0"},
      {L"", S_OK, L"/%2bHV/recyclebin?count=0"},
      {L"S-1-5-18", S_OK, L"/%2bHV/recyclebin?count=0&sid=S-1-5-18"},
      {L"s-1-5-18", kHrInvalidSid, nullptr},
      {L"S-1-16-12288", S_OK, L"/%2bHV/recyclebin?count=0&sid=S-1-16-12288"},  // an authority of two digits
      {L"S-1-5-x", kHrInvalidSid, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sid ? c.sid : L"(null)");
    const size_t before = session_->RequestCount();
    // A refused SID sends nothing, so Make is used for it; an answer queued by Bin would be left
    // over.
    CComQIPtr<IHVRecycleBin> bin = c.target ? Bin(c.sid) : Make(c.sid);
    EXPECT_EQ(c.result, failure);
    if (c.target == nullptr) {
      EXPECT_FALSE(bin);
      EXPECT_EQ(before, session_->RequestCount());
      continue;
    }
    // Exactly one request, the read itself; creating the bin fetches no listing along with it.
    ASSERT_EQ(before + 1, session_->RequestCount());
    EXPECT_EQ(L"XREPORT", session_->Requests().back().verb);
    EXPECT_EQ(c.target, LastTarget());
  }
}

// The cut-off is the server's time of the read, not this machine's clock.
TEST_F(RecycleBinTest, PurgeAllSendsTheServersTimeOfTheRead) {
  // Month, day, hour, minute and second are single digits, so a missing leading zero would show:
  // 7:04:09 has to become 07%3a04%3a09, with the colons escaped.
  const DATE served = Date(2009, 3, 5, 7, 4, 9);
  // When the read brought no time, the purge goes out without a cutoff parameter instead of taking
  // a time from elsewhere. A bin of one SID adds it after the cut-off, so the purge stays limited
  // to that bin.
  struct Case {
    const wchar_t* sid;
    const DATE* date;
    const wchar_t* purge;
  } cases[] = {
      {nullptr, &served, L"/%2bHV/recyclebin/all?cutoff=2009-03-05T07%3a04%3a09Z"},
      {L"S-1-5-18", &served, L"/%2bHV/recyclebin/all?cutoff=2009-03-05T07%3a04%3a09Z&sid=S-1-5-18"},
      {nullptr, nullptr, L"/%2bHV/recyclebin/all"},
  };
  for (const Case& c : cases) {
    // The one answer queued is for the read; the DELETE goes out without one. The reported size of
    // 0 does not hold PurgeAll back either: it still sends its request.
    CComQIPtr<IHVRecycleBin> bin = Bin(c.sid, BinRead(c.date, 0));
    ASSERT_TRUE(bin);
    ASSERT_EQ(S_OK, bin->PurgeAll());
    EXPECT_EQ(L"DELETE", session_->Requests().back().verb);
    EXPECT_EQ(c.purge, LastTarget());
  }
}

TEST_F(RecycleBinTest, TheCachedListingAndPurgeAll) {
  // The read says 2 rows, so the listings below have something to ask for; a bin known to be empty
  // would send nothing.
  CComQIPtr<IHVRecycleBin> bin = Bin(nullptr, BinRead(nullptr, 2));
  ASSERT_TRUE(bin);
  session_->AddAnswer(Rows(1, 2));
  CComPtr<IDispatch> first, again, descending, purged;
  ASSERT_EQ(S_OK, bin->GetListing(100, RECYCLE_BIN_COLUMN_NAME, SORT_DIRECTION_ASC, &first));
  EXPECT_EQ(L"/%2bHV/recyclebin?count=100&offset=0&order=asc&sort=name", LastTarget());
  const size_t reads = session_->RequestCount();
  // The listing is kept by column and direction, not by the number of rows asked: 7 instead of 100
  // gives the same object and sends nothing, so no answer is queued here.
  ASSERT_EQ(S_OK, bin->GetListing(7, RECYCLE_BIN_COLUMN_NAME, SORT_DIRECTION_ASC, &again));
  EXPECT_EQ(first.p, again.p);
  EXPECT_EQ(reads, session_->RequestCount());
  session_->AddAnswer(Rows(1, 2));
  ASSERT_EQ(S_OK, bin->GetListing(100, RECYCLE_BIN_COLUMN_NAME, SORT_DIRECTION_DESC, &descending));
  // Comparing addresses is sound because `first` still holds its object, so a new listing cannot
  // have been given the same address.
  EXPECT_NE(first.p, descending.p);

  // After PurgeAll the cached rows name entries that are gone: the same
  // sort reads the bin again.
  session_->AddAnswer({});
  ASSERT_EQ(S_OK, bin->PurgeAll());
  // The purged bin answers with an empty list. `descending` still keeps the old listing alive, so
  // a different pointer proves a new one was made.
  session_->AddAnswer(Rows(1, 0));
  ASSERT_EQ(S_OK, bin->GetListing(100, RECYCLE_BIN_COLUMN_NAME, SORT_DIRECTION_DESC, &purged));
  EXPECT_NE(descending.p, purged.p);
  // The three requests since `reads` was taken: the descending listing, the purge, and the listing
  // read again after it.
  EXPECT_EQ(reads + 3, session_->RequestCount());

  CComPtr<IDispatch> none;
  EXPECT_EQ(E_POINTER, bin->GetListing(1, RECYCLE_BIN_COLUMN_NAME, SORT_DIRECTION_ASC, nullptr));
}

TEST_F(RecycleBinTest, PurgesAndRestoresOfOneEntry) {
  CComQIPtr<IHVRecycleBin> bin = Bin(L"S-1-5-18");
  ASSERT_TRUE(bin);
  // The first GUID mixes upper and lower case, and the targets below expect it exactly as written,
  // so the case is not changed on the way. The short one has 11 digits in its last group where 12
  // are needed.
  const CComBSTR guid(L"0f0e0d0c-0B0A-4908-8706-050403020100"), braced(L"{0f0e0d0c-0b0a-4908-8706-050403020100}"),
      shortGuid(L"0f0e0d0c-0b0a-4908-8706-05040302010"), path(L"\\F\\Restored");
  struct Case {
    const char* what;
    std::function<HRESULT()> call;
    HRESULT result;
    const wchar_t* verb;  // null: nothing sent
    const wchar_t* target;
    const wchar_t* destination;
  } cases[] = {
      {"purge by id", [&] { return bin->PurgeByID(7); }, S_OK, L"DELETE", L"/%2bHV/recyclebin/7", L"<none>"},
      {"purge by guid", [&] { return bin->PurgeByGUID(guid); }, S_OK, L"DELETE",
       L"/%2bHV/recyclebin/0f0e0d0c-0B0A-4908-8706-050403020100", L"<none>"},
      {"purge by a braced guid", [&] { return bin->PurgeByGUID(braced); }, E_INVALIDARG, nullptr, nullptr, nullptr},
      {"purge by a short guid", [&] { return bin->PurgeByGUID(shortGuid); }, E_INVALIDARG, nullptr, nullptr, nullptr},
      {"purge by no guid", [&] { return bin->PurgeByGUID(nullptr); }, E_INVALIDARG, nullptr, nullptr, nullptr},
      {"restore by id", [&] { return bin->RestoreByID(7, path); }, S_OK, L"MOVE", L"/%2bHV/recyclebin/7",
       L"/F/Restored"},
      {"restore by guid", [&] { return bin->RestoreByGUID(guid, path); }, S_OK, L"MOVE",
       L"/%2bHV/recyclebin/0f0e0d0c-0B0A-4908-8706-050403020100", L"/F/Restored"},
      {"restore by a braced guid", [&] { return bin->RestoreByGUID(braced, path); }, E_INVALIDARG, nullptr, nullptr,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = session_->RequestCount();
    // Queued just for the calls that send something; the refused ones would leave it behind for
    // the next case.
    if (c.verb != nullptr) session_->AddAnswer({});
    EXPECT_EQ(c.result, c.call());
    if (c.verb == nullptr) {
      // A GUID that is malformed or null is refused by the bin itself, without asking the server.
      EXPECT_EQ(before, session_->RequestCount());
      continue;
    }
    ASSERT_EQ(before + 1, session_->RequestCount());
    auto request = session_->Requests().back();
    EXPECT_EQ(c.verb, request.verb);
    EXPECT_EQ(c.target, request.target);
    // The entry path turns into a URL path, \F\Restored into /F/Restored. It is searched for
    // inside the header, so the check leaves open what stands before it.
    const std::wstring destination = HeaderText(request, kHeaderDestination);
    EXPECT_NE(std::wstring::npos, destination.find(c.destination)) << destination;
  }
  // A failed purge is the server's failure.
  session_->AnswerError(static_cast<HRESULT>(0xC0042329u));
  EXPECT_EQ(static_cast<HRESULT>(0xC0042329u), bin->PurgeByID(8));
}

// Rows the bin purged or restored have left the server's list; rows the
// caller marks have not.
TEST_F(RecycleBinTest, TheServerOffsetCountsOnlyTheRowsThatLeftTheBin) {
  CComQIPtr<IHVRecycleBin> bin = Bin(nullptr, BinRead(nullptr, 1000));
  ASSERT_TRUE(bin);
  // Ids 1 to 500 in order, so in this listing the row number and the id are the same; purging id 5
  // concerns row 5.
  session_->AddAnswer(Rows(1, 500));
  CComPtr<IDispatch> object;
  ASSERT_EQ(S_OK, bin->GetListing(500, RECYCLE_BIN_COLUMN_ID, SORT_DIRECTION_ASC, &object));
  CComQIPtr<IHVRecycleBinListing> listing(object);
  ASSERT_TRUE(listing);
  session_->AddAnswer({});
  ASSERT_EQ(S_OK, bin->PurgeByID(5));
  session_->AddAnswer({});
  // The rows were built with the GUID's letters in upper case and this one is in lower case, so
  // the row is found whatever the case. The last group, 7, makes it row 7.
  ASSERT_EQ(S_OK, bin->RestoreByGUID(CComBSTR(L"0f0e0d0c-0b0a-4908-8706-000000000007"), CComBSTR(L"\\x")));
  VARIANT_BOOL marked = VARIANT_FALSE;
  // The bin marks the removed rows in its own listing, without a word from the caller.
  for (LONG row : {5, 7}) {
    ASSERT_EQ(S_OK, listing->get_IsRowMarked(row, &marked));
    EXPECT_EQ(VARIANT_TRUE, marked) << row;
  }
  // The caller's own marks move nothing, nor does taking one off a removed
  // row.
  ASSERT_EQ(S_OK, listing->MarkRow(3));
  ASSERT_EQ(S_OK, listing->MarkRow(9));
  // Row 7 stays counted as removed although its mark is gone: the mark can be changed by the
  // caller, while what left the bin cannot.
  ASSERT_EQ(S_OK, listing->UnmarkRow(7));
  session_->AddAnswer(Rows(501, 10));
  ASSERT_EQ(S_OK, listing->PreloadData(501, 10));
  // Row 501 would be at offset 500, counted from 0. Rows 5 and 7 have left the server's list, so
  // it is now at 498. Counting marks instead would give 497, as rows 3, 5 and 9 carry one at this
  // point.
  EXPECT_NE(std::wstring::npos, LastTarget().find(L"offset=498&")) << LastTarget();
  LONG count = 0;
  listing->get_RowCount(&count);
  // Rows keep their numbers after their entries have gone, so the count stays at what the read
  // said.
  EXPECT_EQ(1000, count);
}

TEST_F(RecycleBinTest, RowsTheirCellsAndEntries) {
  CComQIPtr<IHVRecycleBin> bin = Bin(nullptr);
  ASSERT_TRUE(bin);
  hv::test::ScriptedSession::Answer rows;
  rows.tree = std::make_shared<PropVal>(kIdCol, kKindList);
  rows.tree->AddChild(BinRow(4, 1, true, true));
  rows.tree->AddChild(BinRow(5));
  // The bin's read did not give a size here, so the total has to be learned from the header of the
  // listing's own reply.
  PropVal total(kHeaderRowCount, kKindI8);
  total.value.vt = VT_I8;
  total.value.llVal = 2;
  rows.replyHeaders.push_back(total);
  session_->AddAnswer(rows);
  CComPtr<IDispatch> object;
  // Column 40 has no sort name of its own and falls back to tocid; the row count of 0 is sent as
  // it is. The rows keep the order of the reply: id 4 is row 1 although descending was asked.
  ASSERT_EQ(S_OK, bin->GetListing(0, static_cast<Recycle_Bin_Column>(40), SORT_DIRECTION_DESC, &object));
  EXPECT_EQ(L"/%2bHV/recyclebin?count=0&offset=0&order=desc&sort=tocid", LastTarget());
  CComQIPtr<IHVRecycleBinListing> listing(object);
  LONG count = 0;
  listing->get_RowCount(&count);
  ASSERT_EQ(2, count);
  // A property the row does not have gives VT_NULL with S_OK, and so do the columns 0 and 12. A
  // row out of range is an error instead, as the check of row 3 below shows.
  struct Case {
    LONG row;
    LONG column;
    VARTYPE type;
  } cases[] = {{1, RECYCLE_BIN_COLUMN_PATH, VT_BSTR},     {1, RECYCLE_BIN_COLUMN_TYPE, VT_I4},
               {1, RECYCLE_BIN_COLUMN_DELETED, VT_DATE},  {1, RECYCLE_BIN_COLUMN_MIME_TYPE, VT_BSTR},
               {2, RECYCLE_BIN_COLUMN_MIME_TYPE, VT_NULL}, {2, RECYCLE_BIN_COLUMN_EXTENSION, VT_NULL},
               {2, RECYCLE_BIN_COLUMN_DELETER_NAME, VT_BSTR}, {1, 0, VT_NULL}, {1, 12, VT_NULL}};
  for (const Case& c : cases) {
    CComVariant value;
    ASSERT_EQ(S_OK, listing->get_DatumByColType(c.row, static_cast<Recycle_Bin_Column>(c.column), &value));
    EXPECT_EQ(c.type, value.vt) << c.row << " " << c.column;
  }
  CComVariant type, outside;
  listing->get_DatumByColType(1, RECYCLE_BIN_COLUMN_TYPE, &type);
  // The cell gives the type number as the server sent it; the entry object for the same row
  // reports a folder.
  EXPECT_EQ(1, type.lVal);
  EXPECT_EQ(E_INVALIDARG, listing->get_DatumByColType(3, RECYCLE_BIN_COLUMN_NAME, &outside));

  CComPtr<IDispatch> entryObject;
  ASSERT_EQ(S_OK, listing->get_RecycleBinEntry(1, &entryObject));
  CComQIPtr<IHVRecycleBinEntry> entry(entryObject);
  // Starts as a document, so the folder expected below has to be written by the call.
  Entry_Type entryType = ENTRY_TYPE_DOCUMENT;
  LONG id = 0;
  CComBSTR name, deleter;
  entry->get_EntryType(&entryType);
  entry->get_ID(&id);
  entry->get_Name(&name);
  entry->get_DeleterName(&deleter);
  EXPECT_EQ(ENTRY_TYPE_FOLDER, entryType);  // a series reports as a folder
  EXPECT_EQ(4, id);
  EXPECT_STREQ(L"e4", name);
  EXPECT_STREQ(L"jdoe", deleter);
  EXPECT_EQ(E_POINTER, listing->get_RecycleBinEntry(1, nullptr));
}

TEST_F(RecycleBinTest, ABadRowFailsTheListing) {
  // Both rows are complete except for one property: the first lacks the deleter's name, the second
  // carries its id in the wrong type.
  struct Case {
    const char* what;
    PropVal row;
  } cases[] = {{"no deleter name", BinRow(4, ENTRY_TYPE_DOCUMENT, false)},
               {"an id as text", [] {
                  // Takes a good row and swaps the property at index 2, the id in the order BinRow
                  // adds them. The text "4" reads as the right number, but the wrong kind alone is
                  // enough to refuse it.
                  PropVal row = BinRow(4);
                  (*row.properties)[2] = Text(kIdTocId, L"4");
                  return row;
                }()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The size of 1 matters: with 0 the bin would not ask for rows, and the bad one would not be
    // read.
    CComQIPtr<IHVRecycleBin> bin = Bin(nullptr, BinRead(nullptr, 1));
    ASSERT_TRUE(bin);
    hv::test::ScriptedSession::Answer rows;
    rows.tree = std::make_shared<PropVal>(kIdCol, kKindList);
    rows.tree->AddChild(c.row);
    session_->AddAnswer(rows);
    CComPtr<IDispatch> object;
    EXPECT_EQ(kHrBadResponse, bin->GetListing(10, RECYCLE_BIN_COLUMN_ID, SORT_DIRECTION_ASC, &object));
    // One bad row fails the whole call and leaves the out pointer null; no shortened listing is
    // handed out.
    EXPECT_FALSE(object);
  }
  // A bin known to be empty asks for no rows.
  CComQIPtr<IHVRecycleBin> empty = Bin(nullptr, BinRead(nullptr, 0));
  // Counted after the bin was made, so its own read is not included and the listing must add
  // nothing.
  const size_t before = session_->RequestCount();
  CComPtr<IDispatch> object;
  ASSERT_EQ(S_OK, empty->GetListing(10, RECYCLE_BIN_COLUMN_ID, SORT_DIRECTION_ASC, &object));
  EXPECT_EQ(before, session_->RequestCount());
}

hv::test::ScriptedSession::Answer Trustees(std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> list,
                                           ULONG id = kIdTrustee) {
  // A null name or SID leaves the property out, while an empty string sends it empty; the tests
  // need both. Passing another `id` makes records that are no trustees.
  hv::test::ScriptedSession::Answer answer;
  answer.tree = std::make_shared<PropVal>(kIdCol, kKindList);
  for (const auto& [name, sid] : list) {
    PropVal trustee(id, kKindElement);
    if (name != nullptr) trustee.AddProperty(Text(kIdName, name));
    if (sid != nullptr) trustee.AddProperty(Text(kIdSid, sid));
    answer.tree->AddChild(trustee);
  }
  return answer;
}

TEST_F(RecycleBinTest, TrusteesTheirBinsAndTheirEnumeration) {
  // Queued before the collection is made, because creating it sends the GET at once.
  session_->AddAnswer(Trustees({{L"jdoe", L"S-1-5-21-1-2-3-1001"}, {L"", L"S-1-5-18"}, {nullptr, nullptr}}));
  CComQIPtr<IHVRecycleBinTrusteeCollection> trustees(CHVRecycleBinTrusteeCollection::CreateForDispatch(connection_));
  ASSERT_TRUE(trustees);
  EXPECT_EQ(L"GET", session_->Requests().back().verb);
  EXPECT_EQ(L"/%2bHV/recyclebintrustees", LastTarget());
  LONG count = 0;
  trustees->get_Count(&count);
  ASSERT_EQ(2, count);  // the record with neither is left out
  CComBSTR name, sid;
  // A SID is enough to keep a record, even with an empty name. Positions count from 1, so this is
  // the second record of the reply.
  ASSERT_EQ(S_OK, trustees->get_TrusteeName(2, &name));
  ASSERT_EQ(S_OK, trustees->get_TrusteeSID(2, &sid));
  EXPECT_STREQ(L"", name);  // its lookup failed
  EXPECT_STREQ(L"S-1-5-18", sid);
  CComBSTR none;
  CComPtr<IDispatch> noBin;
  // 0 and 3 lie just outside the two records, one on either side.
  EXPECT_EQ(kHrIndexOutOfRange, trustees->get_TrusteeName(0, &none));
  EXPECT_EQ(kHrIndexOutOfRange, trustees->GetRecycleBin(3, &noBin));

  session_->AddAnswer(BinRead(nullptr, 0));
  CComPtr<IDispatch> bin;
  // The bin is opened by the SID of the first record; the name does not appear in the request.
  ASSERT_EQ(S_OK, trustees->GetRecycleBin(1, &bin));
  EXPECT_EQ(L"/%2bHV/recyclebin?count=0&sid=S-1-5-21-1-2-3-1001", LastTarget());

  // For Each over the collection gives the trustees' names.
  CComPtr<IUnknown> unknown;
  ASSERT_EQ(S_OK, trustees->get__NewEnum(&unknown));
  CComQIPtr<IEnumVARIANT> items(unknown);
  ASSERT_TRUE(items);
  // Not initialised here. Next fills the first `fetched` elements, so the checks and VariantClear
  // must stay below that number and leave got[2] alone.
  VARIANT got[3];
  ULONG fetched = 0;
  // S_FALSE is how an enumerator says it gave fewer items than asked: two names for a request of
  // three.
  EXPECT_EQ(S_FALSE, items->Next(3, got, &fetched));
  ASSERT_EQ(2u, fetched);
  EXPECT_EQ(VT_BSTR, got[0].vt);
  EXPECT_STREQ(L"jdoe", got[0].bstrVal);
  // The strings that Next handed out belong to the caller, and VariantClear frees them.
  for (ULONG i = 0; i < fetched; ++i) VariantClear(&got[i]);

  // An element of another id fails the whole collection, unlike a trustee record with neither name
  // nor SID, which is passed over.
  session_->AddAnswer(Trustees({{L"x", L"S-1-5-18"}}, kIdEntry));
  try {
    CHVRecycleBinTrusteeCollection::CreateForDispatch(connection_);
    ADD_FAILURE() << "a record that is no trustee was taken";
  } catch (HRESULT code) {
    EXPECT_EQ(kHrBadResponse, code);
  }
}

}  // namespace
}  // namespace repoclient::testing
