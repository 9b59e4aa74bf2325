// Searches against the local engine: 1,000 documents with known page texts,
// names and field values, a table of commands (words, phrases, Boolean
// forms, prefixes, fuzzy modes, fields, no hit, a wrong command) with the
// documents each must find; and a document whose page text and word
// locations go in through the client, whose context hits and hit words
// must come back with the page and the rectangles stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>

#include "engine_world.h"
#include "content/geometry.h"
#include "entries/document.h"
#include "hvutf16.h"
#include "listing/listing_params.h"
#include "listing/search.h"

namespace repoclient::testing {
namespace {

// Names, colours, fruits, clients and dates are all computed from the number i, which runs from 1
// to this value, so an expected result can be written as a plain test on i.
constexpr int kDocuments = 1000;

// What document i holds.
struct Doc {
  // Four padded digits: 42 gives "d0042" and 1000 gives "d1000". Found() turns such a name back
  // into its number, so the leading d and the digits after it must stay as they are.
  static std::string Name(int i) {
    char n[16];
    std::snprintf(n, sizeof n, "d%04d", i);
    return n;
  }
  // The remainders choose the words: document 30 is "red apple" (30 % 3 and 30 % 5 are both 0) and
  // also has the fox line. The two spellings never meet in one document: multiples of 50 have
  // "licence", 25, 75, 125 and so on have "license". The text goes into quoted SQL unescaped in
  // FillDocuments(), so it must stay without apostrophes.
  static std::string Text(int i) {
    static const char* const kColours[] = {"red", "green", "blue"};
    static const char* const kFruit[] = {"apple", "pear", "plum", "cherry", "lemon"};
    std::string text = "Report of case " + std::to_string(i) + ":\n" + kColours[i % 3] + " " + kFruit[i % 5] + ".";
    if (i % 10 == 0) text += "\nThe quick brown fox.";
    if (i % 50 == 0) text += " A licence.";
    if (i % 50 == 25) text += " A license.";
    return text;
  }
  static const char* Client(int i) {
    static const char* const kClients[] = {"Acme", "Globex Corp", "Initech", "Umbrella"};
    return kClients[i % 4];
  }
};

// "Tue, 01 Feb 2000" of 2000-01-01 plus `days`.
std::string WireDate(int days) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static const char* const kDays[] = {"Sat", "Sun", "Mon", "Tue", "Wed", "Thu", "Fri"};  // 2000-01-01 a Saturday
  // February stands here with its leap length, as in 2000; the loop puts 28 in its place for other
  // years.
  static const int kLengths[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int day = days, month = 0, year = 2000;
  for (;;) {
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    const int length = month == 1 && !leap ? 28 : kLengths[month];
    if (day < length) break;
    day -= length;
    if (++month == 12) {
      month = 0;
      ++year;
    }
  }
  char text[32];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d", kDays[days % 7], day + 1, kMonths[month], year);
  return text;
}

// Calls a member by name through IDispatch, as a script would. Arguments are given in reading
// order; `kind` is the DISPATCH_ flag or flags for Invoke. The vector is taken by value because it
// is reversed here, which leaves the caller's own list alone.
HRESULT CallByName(IDispatch* object, const wchar_t* name, WORD kind, std::vector<CComVariant> arguments,
                   VARIANT* result) {
  DISPID id = 0;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) return hr;
  // DISPPARAMS holds its arguments last to first.
  std::reverse(arguments.begin(), arguments.end());
  // A property put must pass its new value as a named argument with this id. The other kinds pass
  // no named arguments.
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS params{arguments.data(), kind == DISPATCH_PROPERTYPUT ? &put : nullptr,
                    static_cast<UINT>(arguments.size()), kind == DISPATCH_PROPERTYPUT ? 1u : 0u};
  return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, kind, &params, result, nullptr, nullptr);
}

// Fetches an object from either a property or a method, since both flags are passed and the object
// picks what fits. The returned pointer takes its own reference before `value` releases the one it
// holds. A failed call is recorded as a test failure, and a result that is not an object gives
// null, which callers check where they go on to use it.
CComPtr<IDispatch> Get(IDispatch* object, const wchar_t* name, std::vector<CComVariant> arguments = {}) {
  CComVariant value;
  HRESULT hr = CallByName(object, name, DISPATCH_METHOD | DISPATCH_PROPERTYGET, std::move(arguments), &value);
  EXPECT_EQ(S_OK, hr) << "getting " << std::string(name, name + wcslen(name));
  return value.vt == VT_DISPATCH ? CComPtr<IDispatch>(value.pdispVal) : nullptr;
}

class SearchesAgainstEngine : public ::testing::Test {
 protected:
  // One engine and one set of documents serve all tests of the suite, so a test must not change
  // what the others count on. The order matters: the folder has to exist before its id can be
  // read, and FillDocuments() builds its SQL from that id.
  static void SetUpTestSuite() {
    world = new EngineWorld;
    std::string out;
    ASSERT_TRUE(world->Start(&out)) << out;
    // Detach() hands the folder's reference to the raw static pointer, which TearDownTestSuite()
    // must release.
    docs = world->NewFolder(world->root, L"Docs").Detach();
    ASSERT_TRUE(docs);
    CComQIPtr<IHVEntry>(docs)->get_ID(&docsId);
    FillDocuments();
    StoreScannedDocument();
  }
  static void TearDownTestSuite() {
    // The folder is given up while the world it came from still exists.
    if (docs) docs->Release();
    docs = nullptr;
    delete world;
  }

  // The documents, their fields and their one page each, written straight
  // into the engine's database (the index rows of a page as the engine's
  // page-text change makes them).
  static void FillDocuments() {
    const std::string folder = std::to_string(docsId);
    std::string sql =
        "BEGIN;"
        "INSERT INTO fields(repository, name, type, maxlength) SELECT repository, f.name, f.type, 0 FROM entries, "
        "(SELECT 'Client' AS name, 'S' AS type UNION ALL SELECT 'Due', 'D') f WHERE entries.id = " + folder + ";";
    for (int i = 1; i <= kDocuments; ++i) {
      const std::string name = Doc::Name(i);
      sql += "INSERT INTO entries(repository, parent, name, type, guid, created, modified) SELECT repository, " +
             folder + ", '" + name + "', -2, 'g-" + name + "', 0, 0 FROM entries WHERE id = " + folder + ";";
      // last_insert_rowid() is still the entry just inserted. This statement then inserts a row of
      // its own, so the following ones can't use it again.
      sql += "INSERT INTO entry_field_values(entry, field, position, value) SELECT last_insert_rowid(), id, 0, '" +
             std::string(Doc::Client(i)) + "' FROM fields WHERE name = 'Client';";
      // The newest entry is found by its highest id instead, which holds as long as nothing else
      // adds entries while the script runs. Due is 2000-01-01 plus i days, so document 31 is due
      // on 1 February.
      sql += "INSERT INTO entry_field_values(entry, field, position, value) SELECT max(e.id), f.id, 0, '" +
             WireDate(i) + "' FROM entries e, fields f WHERE f.name = 'Due';";
      // The key is "k" and the document's name, such as "kd0042". It is unique for each document,
      // and the next statement finds the page by it.
      sql += "INSERT INTO pages(entry, position, page_key) SELECT max(id), 1, 'k" + name + "' FROM entries;";
      sql += "INSERT INTO search_rows(entry, page, field, body) SELECT entry, id, 0, '" + Doc::Text(i) +
             "' FROM pages WHERE page_key = 'k" + name + "';";
    }
    sql += "COMMIT;";
    // Sql() gives back an empty text on success, so a failure shows its message here.
    ASSERT_EQ("", world->Sql(sql));
  }

  // A document made through the client whose page text and word
  // locations are put as the client puts them.
  static void StoreScannedDocument() { scannedId = StoreDocument(L"Scanned", kScannedText, kScannedWords); }

  // A document `name` of one page whose text is `text` with `records`
  // word locations (record k: Rectangle(k)); its id.
  static LONG StoreDocument(const wchar_t* name, const std::wstring& text, int records) {
    LONG id = 0;
    StoreDocumentInto(name, text, records, id);
    return id;
  }
  static void StoreDocumentInto(const wchar_t* name, const std::wstring& text, int records, LONG& id) {
    CComPtr<IHVDocument> document;
    ASSERT_EQ(S_OK, CHVDocument::CreateInstance(&document));
    // A variant of type VT_DISPATCH holding null, which differs from an empty variant: the
    // argument is present and names no volume.
    CComVariant noVolume(static_cast<IDispatch*>(nullptr));
    CComVariant nothing;
    ASSERT_EQ(S_OK, CallByName(document, L"Create", DISPATCH_METHOD,
                               {CComVariant(name), CComVariant(docs), noVolume, CComVariant(false)}, &nothing));
    CComPtr<IDispatch> page = Get(Get(document, L"Pages"), L"CreateNewPage", {CComVariant(1)});
    ASSERT_TRUE(page);
    // The directory must live until Import has read the file, so it is declared outside the block
    // that writes it.
    hv::test::TempDir scratch("search-text");
    const std::filesystem::path file = scratch.path() / "page.txt";
    {
      // Binary mode keeps the UTF-16 bytes as they are; text mode would put a carriage return byte
      // before each 0x0A and shift all that follows. The stream closes at the end of this block,
      // so the file is complete before Import opens it.
      std::ofstream out(file, std::ios::binary);
      out << "\xFF\xFE" << hv::ToUtf16Le(text);
    }
    CComPtr<IDispatch> writer = Get(Get(page, L"Text"), L"WriteStream");
    ASSERT_TRUE(writer);
    ASSERT_EQ(S_OK, CallByName(writer, L"Import", DISPATCH_METHOD, {CComVariant(file.wstring().c_str())}, &nothing));
    CComPtr<IDispatch> locations = Get(page, L"WordLocations");
    ASSERT_TRUE(locations);
    // Records are appended in word order, the first for word 0, because a word is matched to its
    // location by position. Update is called once, after the last of them.
    for (int k = 0; k < records; ++k) {
      CComPtr<IDispatch> rectangle;
      ASSERT_EQ(S_OK, content::CHVRectangle::CreateInstance(&rectangle));
      const HVRectStruct r = Rectangle(k);
      const std::pair<const wchar_t*, long> sides[] = {
          {L"Left", r.Left}, {L"Top", r.Top}, {L"Right", r.Right}, {L"Bottom", r.Bottom}};
      for (const auto& [side, value] : sides)
        ASSERT_EQ(S_OK, CallByName(rectangle, side, DISPATCH_PROPERTYPUT, {CComVariant(value)}, &nothing));
      ASSERT_EQ(S_OK, CallByName(locations, L"AppendLocation", DISPATCH_METHOD, {CComVariant(rectangle)}, &nothing));
    }
    ASSERT_EQ(S_OK, CallByName(locations, L"Update", DISPATCH_METHOD, {}, &nothing));
    CComQIPtr<IHVEntry>(document)->get_ID(&id);
  }
  // Left and top both grow with the word number, so a rectangle tells which word it belongs to:
  // word 1 has {160, 201, 210, 231}, word 5 has {400, 205, 450, 235}. Width is 50 and height 30
  // for each word, so those alone can't tell words apart.
  static HVRectStruct Rectangle(int word) { return {100 + word * 60, 200 + word, 150 + word * 60, 230 + word}; }

  // Prepares a search without starting it; the caller calls BeginSearch and later Dispose.
  // `amount` is set both as percentage and as number of letters, and `fuzzy` decides which of the
  // two counts.
  CComQIPtr<IHVSearch> Search(const wchar_t* command, Fuzzy_Type fuzzy = FUZZY_TYPE_NONE_FUZZY, LONG amount = 0) {
    CComQIPtr<IHVSearch> s(CHVSearch::CreateForDispatch(*CHVDatabase::FromDispatch(world->repository)));
    s->put_Command(CComBSTR(command));
    s->put_Fuzzy(fuzzy);
    s->put_FuzzyPercent(amount);
    s->put_FuzzyLetterNum(amount);
    return s;
  }

  // The documents (their numbers; the scanned one as 0) a finished search
  // found, read through its result listing.
  std::set<int> Found(IHVSearch* s) {
    Search_Status status{};
    EXPECT_EQ(S_OK, s->UpdateSearchStatus(&status));
    EXPECT_EQ(SEARCH_STATUS_FINISHED, status);
    CComPtr<IHVSearchListingParams> params;
    CHVSearchListingParams::CreateInstance(&params);
    params->AddStandardColumn(COLUMN_TYPE_NAME);
    CComPtr<IDispatch> dispatch;
    EXPECT_EQ(S_OK, s->GetSearchResultListing(params, 1000, &dispatch));
    CComQIPtr<IHVSearchResultListing> listing(dispatch);
    std::set<int> found;
    if (!listing) return found;
    LONG rows = 0;
    listing->get_RowCount(&rows);
    for (LONG r = 1; r <= rows; ++r) {
      CComBSTR name;
      EXPECT_EQ(S_OK, listing->get_DatumByColTypeAsString(r, COLUMN_TYPE_NAME, &name));
      // "d0042" becomes 42, as stoi reads decimal despite the leading zeros. Another name becomes
      // 0, which Where() never yields, so an unexpected hit in a document outside the numbered
      // ones shows as a difference.
      found.insert(name.m_str && name.m_str[0] == L'd' ? std::stoi(std::wstring(name.m_str + 1)) : 0);
    }
    LONG objects = -1;
    s->get_NumObjectsFound(&objects);
    // A set drops repeats, so this also fails if a numbered document is counted more than once.
    EXPECT_EQ(static_cast<LONG>(found.size()), objects);
    return found;
  }

  // The expected set, found by trying a rule on each document number from 1 up, to compare with
  // Found().
  static std::set<int> Where(const std::function<bool(int)>& test) {
    std::set<int> out;
    for (int i = 1; i <= kDocuments; ++i)
      if (test(i)) out.insert(i);
    return out;
  }

  static inline EngineWorld* world = nullptr;
  static inline IHVFolder* docs = nullptr;
  static inline LONG docsId = 0;
  static inline LONG scannedId = 0;
  // The first line has 16 characters and the line break is one more, so the second line starts at
  // offset 17. "zephyr" is at 4 in the first line and "Zephyr's" at 9 in the second, 26 from the
  // start of the page. Counted from 0 they are words 1 and 5. The expected values of the hit test
  // rest on these numbers.
  static constexpr const wchar_t* kScannedText = L"The zephyr blows\nover the Zephyr's hills";
  // One location for each word of the text above; change both together.
  static constexpr int kScannedWords = 7;
};

// Some rules need a second look. "licen*" finds both spellings, hence every 25th document.
// "licence" and "license" differ in one letter of seven, so one letter or 80 percent admits both,
// while 100 percent leaves only multiples of 50. A range from 1 February up to but not including
// 11 February covers documents 31 to 40. No field is called Nobody, so that half of its command
// finds nothing and the name d0042 alone decides.
TEST_F(SearchesAgainstEngine, CommandsFindTheirDocuments) {
  struct Case {
    const wchar_t* command;
    Fuzzy_Type fuzzy;
    LONG amount;
    std::function<bool(int)> expected;
  } cases[] = {
      {L"apple", FUZZY_TYPE_NONE_FUZZY, 0, [](int i) { return i % 5 == 0; }},
      {L"RED apple", FUZZY_TYPE_NONE_FUZZY, 0, [](int i) { return i % 3 == 0 && i % 5 == 0; }},
      {L"red AND apple", FUZZY_TYPE_NONE_FUZZY, 0, [](int i) { return i % 3 == 0 && i % 5 == 0; }},
      {L"\"brown fox\"", FUZZY_TYPE_NONE_FUZZY, 0, [](int i) { return i % 10 == 0; }},
      {L"\"fox brown\"", FUZZY_TYPE_NONE_FUZZY, 0, [](int) { return false; }},
      {L"red OR blue", FUZZY_TYPE_NONE_FUZZY, 0, [](int i) { return i % 3 != 1; }},
      {L"apple NOT red", FUZZY_TYPE_NONE_FUZZY, 0, [](int i) { return i % 5 == 0 && i % 3 != 0; }},
      {L"(plum OR pear) AND green", FUZZY_TYPE_NONE_FUZZY, 0,
       [](int i) { return (i % 5 == 1 || i % 5 == 2) && i % 3 == 1; }},
      {L"licen*", FUZZY_TYPE_NONE_FUZZY, 0, [](int i) { return i % 25 == 0; }},
      {L"licence", FUZZY_TYPE_NONE_FUZZY, 0, [](int i) { return i % 50 == 0; }},
      {L"licence", FUZZY_TYPE_BY_LETTER_NUM, 1, [](int i) { return i % 25 == 0; }},
      {L"licence", FUZZY_TYPE_BY_PERCENTAGE, 80, [](int i) { return i % 25 == 0; }},
      {L"licence", FUZZY_TYPE_BY_PERCENTAGE, 100, [](int i) { return i % 50 == 0; }},
      {L"[Client] = acme", FUZZY_TYPE_NONE_FUZZY, 0, [](int i) { return i % 4 == 0; }},
      {L"[Client] contains globex", FUZZY_TYPE_NONE_FUZZY, 0, [](int i) { return i % 4 == 1; }},
      {L"globex", FUZZY_TYPE_NONE_FUZZY, 0, [](int i) { return i % 4 == 1; }},
      {L"[Due] >= 2000-02-01 AND [Due] < 2000-02-11", FUZZY_TYPE_NONE_FUZZY, 0,
       [](int i) { return i >= 31 && i < 41; }},
      {L"[Nobody] = 1 OR d0042", FUZZY_TYPE_NONE_FUZZY, 0, [](int i) { return i == 42; }},
      {L"case 777", FUZZY_TYPE_NONE_FUZZY, 0, [](int i) { return i == 777; }},
      {L"zebra", FUZZY_TYPE_NONE_FUZZY, 0, [](int) { return false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command, c.command + wcslen(c.command)) + " fuzzy " + std::to_string(c.fuzzy));
    CComQIPtr<IHVSearch> s = Search(c.command, c.fuzzy, c.amount);
    // VARIANT_TRUE makes the call wait for the end of the search, so Found() can read the results
    // at once.
    ASSERT_EQ(S_OK, s->BeginSearch(VARIANT_TRUE));
    EXPECT_EQ(Where(c.expected), Found(s));
    EXPECT_EQ(S_OK, s->Dispose());
  }
}

TEST_F(SearchesAgainstEngine, AWrongCommandFailsItsStartWithThePlace) {
  // AND has no right-hand side, so BeginSearch itself must fail.
  CComQIPtr<IHVSearch> s = Search(L"apple AND");
  EXPECT_EQ(static_cast<HRESULT>(0xC00423BB), s->BeginSearch(VARIANT_TRUE));
  Search_Status status{};
  s->get_SearchStatus(&status);
  EXPECT_EQ(SEARCH_STATUS_OTHER_ERROR, status);
  // Asking for the status succeeds as a call; the failure of the search is in the status value,
  // and updating must not clear it.
  ASSERT_EQ(S_OK, s->UpdateSearchStatus(&status));
  EXPECT_EQ(SEARCH_STATUS_OTHER_ERROR, status);
}

TEST_F(SearchesAgainstEngine, HitsComeWithTheirPageLineAndRectangle) {
  CComQIPtr<IHVSearch> s = Search(L"zephyr");
  ASSERT_EQ(S_OK, s->BeginSearch(VARIANT_FALSE));
  // The loop runs only while the status is in progress, so it has to start with that value. The
  // limit on tries turns a search that never ends into a failure at the check below instead of a
  // hang.
  Search_Status status = SEARCH_STATUS_IN_PROGRESS;
  for (int tries = 0; tries < 2000 && status == SEARCH_STATUS_IN_PROGRESS; ++tries) {
    ASSERT_EQ(S_OK, s->UpdateSearchStatus(&status));
  }
  ASSERT_EQ(SEARCH_STATUS_FINISHED, status);
  LONG total = 0;
  s->get_TotalHits(&total);
  // Both words count: the search ignores case and finds "Zephyr" within "Zephyr's".
  EXPECT_EQ(2, total);
  CComPtr<IDispatch> statsDispatch;
  ASSERT_EQ(S_OK, s->get_Stats(&statsDispatch));
  CComQIPtr<IHVSearchStats> stats(statsDispatch);
  LONG documents = 0;
  LONGLONG pages = 0, textBytes = 0;
  stats->get_NumberOfDocuments(&documents);
  stats->get_NumberOfPages(&pages);
  stats->get_TextFileSize(&textBytes);
  EXPECT_EQ(1, documents);
  EXPECT_EQ(1, pages);
  EXPECT_GT(textBytes, 0);

  CComPtr<IDispatch> hitsDispatch;
  ASSERT_EQ(S_OK, s->GetSearchHits(&hitsDispatch));
  CComQIPtr<IHVCollection> hits(hitsDispatch);
  LONG count = 0;
  hits->get_Count(&count);
  // Hits are grouped by document, so two hits on one page make one item whose HitCount is 2.
  // Collections here count from 1.
  ASSERT_EQ(1, count);
  CComVariant item;
  ASSERT_EQ(S_OK, hits->get_Item(1, &item));
  CComQIPtr<IHVSearchHit> hit(item.pdispVal);
  ASSERT_TRUE(hit);
  hit->get_HitCount(&count);
  EXPECT_EQ(2, count);

  CComPtr<IDispatch> contextDispatch;
  ASSERT_EQ(S_OK, hit->GetContextHits(&contextDispatch));
  CComQIPtr<IHVCollection> contexts(contextDispatch);
  contexts->get_Count(&count);
  ASSERT_EQ(2, count);
  struct Expected {
    const wchar_t* line;
    // Offsets count from 0, the line's from the start of the page and the hit's from the start of
    // its line. The length is 6 for both, as the highlight leaves out the "'s". `word` is the
    // index to give to Rectangle().
    LONG lineOffset, offset, length, word;
  } expected[] = {{L"The zephyr blows", 0, 4, 6, 1}, {L"over the Zephyr's hills", 17, 9, 6, 5}};
  for (LONG i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    CComVariant c;
    ASSERT_EQ(S_OK, contexts->get_Item(i + 1, &c));
    CComQIPtr<IHVContextHit> context(c.pdispVal);
    CComBSTR line;
    LONG page = 0, lineOffset = -1, offset = -1, length = 0, width = 0;
    context->get_Outputline(&line);
    context->get_PageNumber(&page);
    context->get_OffsetOfOutputLineWithinPage(&lineOffset);
    context->get_OffsetOfFirstHighlightWithinLine(&offset);
    context->get_LengthOfFirstHighlight(&length);
    context->get_Width(&width);
    EXPECT_STREQ(expected[i].line, line);
    EXPECT_EQ(1, page);
    EXPECT_EQ(expected[i].lineOffset, lineOffset);
    EXPECT_EQ(expected[i].offset, offset);
    EXPECT_EQ(expected[i].length, length);
    const HVRectStruct r = Rectangle(expected[i].word);
    // Width is 50 for both words; that each hit has its own word's rectangle is checked further
    // down with all four sides.
    EXPECT_EQ(r.Right - r.Left, width);
  }

  // The same listing of context hits, row by row.
  CComPtr<IDispatch> listingDispatch;
  ASSERT_EQ(S_OK, s->GetContextHitListing(scannedId, 1, &listingDispatch));
  CComQIPtr<IHVContextHitListing> listing(listingDispatch);
  LONG rows = 0;
  listing->get_RowCount(&rows);
  EXPECT_EQ(2, rows);
  CComPtr<IDispatch> second;
  ASSERT_EQ(S_OK, listing->get_ContextHit(2, &second));
  LONG secondOffset = 0;
  CComQIPtr<IHVContextHit>(second)->get_OffsetOfOutputLineWithinPage(&secondOffset);
  EXPECT_EQ(17, secondOffset);

  // The hit words of the page with the rectangles stored for them.
  CComQIPtr<IHVEntry> entry;
  CComPtr<IDispatch> entryDispatch;
  ASSERT_EQ(S_OK, hit->get_Entry(&entryDispatch));
  CComPtr<IDispatch> page = Get(Get(entryDispatch, L"Pages"), L"Item", {CComVariant(1)});
  ASSERT_TRUE(page);
  CComPtr<IDispatch> wordsDispatch;
  ASSERT_EQ(S_OK, hit->GetWordsFound(page, &wordsDispatch));
  CComQIPtr<IHVCollection> words(wordsDispatch);
  words->get_Count(&count);
  ASSERT_EQ(2, count);
  for (LONG i = 0; i < 2; ++i) {
    CComVariant w;
    ASSERT_EQ(S_OK, words->get_Item(i + 1, &w));
    CComQIPtr<IHVWordFound> word(w.pdispVal);
    HVRectStruct r{};
    word->get_Dimensions(&r);
    const HVRectStruct stored = Rectangle(expected[i].word);
    EXPECT_EQ(stored.Left, r.Left);
    EXPECT_EQ(stored.Top, r.Top);
    EXPECT_EQ(stored.Right, r.Right);
    EXPECT_EQ(stored.Bottom, r.Bottom);
    LONG number = 0, offset = 0;
    word->get_PageNumber(&number);
    word->get_Offset(&offset);
    EXPECT_EQ(1, number);
    // A found word's offset counts from the start of the page: 0 + 4 = 4 for the first and 17 + 9
    // = 26 for the second.
    EXPECT_EQ(expected[i].lineOffset + expected[i].offset, offset);
  }
  EXPECT_EQ(S_OK, s->Dispose());
}

TEST_F(SearchesAgainstEngine, ManySearchesAtOnceAndACancelledOne) {
  // These searches are all begun before any is polled, so they are open side by side. Each must
  // still end with its own documents, whatever happens to the cancelled one.
  std::vector<CComQIPtr<IHVSearch>> running;
  for (const wchar_t* command : {L"apple", L"pear", L"\"brown fox\"", L"licen*"}) {
    running.push_back(Search(command));
    ASSERT_EQ(S_OK, running.back()->BeginSearch(VARIANT_FALSE));
  }
  // Every numbered document has one of the three colours, so this command touches all of them, and
  // with two letters of tolerance as well.
  CComQIPtr<IHVSearch> cancelled = Search(L"red OR green OR blue", FUZZY_TYPE_BY_LETTER_NUM, 2);
  ASSERT_EQ(S_OK, cancelled->BeginSearch(VARIANT_FALSE));
  ASSERT_EQ(S_OK, cancelled->Cancel());
  Search_Status status{};
  ASSERT_EQ(S_OK, cancelled->UpdateSearchStatus(&status));
  EXPECT_EQ(SEARCH_STATUS_OTHER_ERROR, status);
  // The error comes back as the call's HRESULT, not as a C++ exception.
  EXPECT_EQ(static_cast<HRESULT>(0xC004177A), cancelled->ThrowLastError());
  EXPECT_EQ(S_OK, cancelled->Dispose());
  // In the same order as the commands above, since the two lists are matched by index.
  const std::set<int> expected[] = {Where([](int i) { return i % 5 == 0; }), Where([](int i) { return i % 5 == 1; }),
                                    Where([](int i) { return i % 10 == 0; }), Where([](int i) { return i % 25 == 0; })};
  for (size_t k = 0; k < running.size(); ++k) {
    // The variable still holds the last search's final status, at first the cancelled one's error;
    // without this reset the loop would not poll at all.
    status = SEARCH_STATUS_IN_PROGRESS;
    for (int tries = 0; tries < 2000 && status == SEARCH_STATUS_IN_PROGRESS; ++tries)
      ASSERT_EQ(S_OK, running[k]->UpdateSearchStatus(&status));
    EXPECT_EQ(expected[k], Found(running[k]));
    EXPECT_EQ(S_OK, running[k]->Dispose());
  }
}

// A hit's rectangle is the location record of the page word that holds
// it, words counted as the page text counts them (an @, a letter or a
// digit): after hyphens, apostrophes, slashes, full stops, lone
// punctuation and quotes the hit's rectangle is its own word's.
TEST_F(SearchesAgainstEngine, AHitsRectangleIsThatOfItsWordInThePageText) {
  // `word` is written exactly as the page text gives it, while `command` may differ: "muller"
  // finds "MÜLLER" across case and umlaut, and "example" lies inside the longer word
  // "user@example".
  struct Case {
    const wchar_t* text;
    const wchar_t* command;
    const wchar_t* word;  // the page text's word the hit lies in
  } cases[] = {
      {L"co-op bravoword", L"bravoword", L"bravoword"},
      {L"a - b charlieword", L"charlieword", L"charlieword"},
      {L"don't stop deltaword", L"deltaword", L"deltaword"},
      {L"e.g. path/to echoword", L"echoword", L"echoword"},
      {L"\u201Cquoted\u201D foxtrotword", L"foxtrotword", L"foxtrotword"},
      {L"mail user@example.com golfword", L"golfword", L"golfword"},
      {L"mail user@example.com hotelword", L"example", L"user@example"},
      {L"-- MÜLLER indiaword", L"muller", L"MÜLLER"},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command, c.command + wcslen(c.command)));
    // The counter keeps the document names distinct. Eight locations are more than any of these
    // texts has words, so each word has one.
    StoreDocument((L"Words" + std::to_wstring(++made)).c_str(), c.text, 8);
    CComQIPtr<IHVSearch> s = Search(c.command);
    ASSERT_EQ(S_OK, s->BeginSearch(VARIANT_TRUE));
    CComPtr<IDispatch> hitsDispatch;
    // "example" also occurs in the document of the case before. In both texts "user@example" is
    // the second word, so the expected rectangle is the same whichever document comes first.
    ASSERT_EQ(S_OK, s->GetSearchHits(&hitsDispatch));
    CComVariant item;
    ASSERT_EQ(S_OK, CComQIPtr<IHVCollection>(hitsDispatch)->get_Item(1, &item));
    CComQIPtr<IHVSearchHit> hit(item.pdispVal);
    ASSERT_TRUE(hit);
    CComPtr<IDispatch> entry;
    ASSERT_EQ(S_OK, hit->get_Entry(&entry));
    // The page is taken from the hit's own entry, so the expected and the found rectangle come
    // from the same document.
    CComPtr<IDispatch> page = Get(Get(entry, L"Pages"), L"Item", {CComVariant(1)});
    ASSERT_TRUE(page);
    // The page text's own word and its location.
    CComPtr<IDispatch> text = Get(page, L"Text");
    CComVariant count;
    ASSERT_EQ(S_OK, CallByName(text, L"WordCount", DISPATCH_PROPERTYGET, {}, &count));
    // Stored left sides start at 100, so -1 can only mean that no word matched.
    HVRectStruct expected{-1, -1, -1, -1};
    // The expected rectangle is looked up through the page text's own words instead of a fixed
    // index, because the index depends on how punctuation splits the text. This ties the two ways
    // of counting words to each other.
    for (LONG k = 1; k <= count.lVal; ++k) {
      CComPtr<IDispatch> word = Get(text, L"Word", {CComVariant(k)});
      CComVariant wordText;
      ASSERT_EQ(S_OK, CallByName(word, L"Text", DISPATCH_PROPERTYGET, {}, &wordText));
      if (std::wstring(wordText.bstrVal, SysStringLen(wordText.bstrVal)) != c.word) continue;
      CComPtr<IDispatch> dimensions = Get(word, L"Dimensions");
      CComVariant side;
      LONG* sides[] = {&expected.Left, &expected.Top, &expected.Right, &expected.Bottom};
      const wchar_t* names[] = {L"Left", L"Top", L"Right", L"Bottom"};
      for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(S_OK, CallByName(dimensions, names[i], DISPATCH_PROPERTYGET, {}, &side));
        *sides[i] = side.lVal;
      }
    }
    ASSERT_NE(-1, expected.Left) << "no such word in the page text";
    CComPtr<IDispatch> wordsDispatch;
    ASSERT_EQ(S_OK, hit->GetWordsFound(page, &wordsDispatch));
    CComVariant found;
    ASSERT_EQ(S_OK, CComQIPtr<IHVCollection>(wordsDispatch)->get_Item(1, &found));
    HVRectStruct r{};
    CComQIPtr<IHVWordFound>(found.pdispVal)->get_Dimensions(&r);
    EXPECT_EQ(expected.Left, r.Left);
    EXPECT_EQ(expected.Top, r.Top);
    EXPECT_EQ(expected.Right, r.Right);
    EXPECT_EQ(expected.Bottom, r.Bottom);
    EXPECT_EQ(S_OK, s->Dispose());
  }
}

}  // namespace
}  // namespace repoclient::testing
