// The full-text index and search over 100,000 pages of text made from the
// licence texts and copyright files on the machine (/usr/share/common-licenses,
// /usr/share/doc/*/copyright): how many pages a second the index takes in
// (in transactions of 1,000 pages, and one page a transaction as a page's
// change does), and the latency of searches through the client (start
// waiting for the end, status, counts, end) beside the same FTS5 query run
// on the engine's database directly, as p50 and p99 over many runs.
//
//   repoclient_search_bench [pages [engine program]]   (default 100000, the built engine)
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "../tests/engine_world.h"
#include "listing/search.h"

namespace repoclient::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Lines are kept whole and in the order the directories yield them, so the same files can give
// another order, and so other pages, on another machine.
std::vector<std::string> CorpusLines() {
  std::vector<std::string> lines;
  auto read = [&](const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      // The length is counted in bytes before any replacement, so blank and very short lines never
      // enter the corpus.
      if (line.size() < 20) continue;
      // Tabs, carriage returns and apostrophes become spaces in place. The cast matters where char
      // is signed: without it every byte of a UTF-8 sequence would compare below 0x20 and be
      // blanked too.
      for (char& c : line)
        if (c == '\'' || static_cast<unsigned char>(c) < 0x20) c = ' ';
      lines.push_back(line);
    }
  };
  // With the error code passed, a directory that cannot be opened gives an empty range instead of
  // an exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/usr/share/common-licenses", ec))
    if (e.is_regular_file()) read(e.path());
  for (const auto& e : std::filesystem::directory_iterator("/usr/share/doc", ec))
    if (std::filesystem::exists(e.path() / "copyright")) read(e.path() / "copyright");
  return lines;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy because sorting reorders the values; needs at least one. The index is p times the
// count, cut to a whole number and held to the last element: of 40 runs, p50 is index 20 and p99
// is index 39, the slowest run.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Builds documents and pages, times the index inserts, then times the queries on what was
// inserted, so the phases cannot be reordered. Returns 1 when the engine, the documents or the
// pages cannot be set up.
int Run(int pages, const std::string& engine) {
  EngineWorld world;
  std::string out;
  if (!world.Start(&out, engine)) {
    std::fprintf(stderr, "no engine: %s\n", out.c_str());
    return 1;
  }
  CComQIPtr<IHVFolder> folder = world.NewFolder(world.root, L"Corpus");
  LONG folderId = 0;
  CComQIPtr<IHVEntry>(folder)->get_ID(&folderId);
  const std::vector<std::string> lines = CorpusLines();
  std::printf("corpus: %zu lines of licence and copyright text\n", lines.size());
  // Whole documents only: 100,000 pages make 10,000 documents, while 25 would make 2 documents
  // with 20 pages.
  const int perDocument = 10;
  const int documents = pages / perDocument;
  if (!world.Fill(folder, documents).empty()) return 1;
  // Joins every document in the folder with the numbers 1 to 10, one page row for each pair; the
  // third page of entry 57 gets the key "57-3".
  const std::string pageSql = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                              std::to_string(perDocument) +
                              ") INSERT INTO pages(entry, position, page_key) SELECT e.id, n.i, e.id || '-' || n.i "
                              "FROM entries e, n WHERE e.parent = " + std::to_string(folderId);
  if (!world.Sql(pageSql).empty()) return 1;

  // A second connection to the database of the running engine. The busy timeout lets a statement
  // wait up to 60 seconds for a lock instead of failing at once.
  sqlite3* db = nullptr;
  sqlite3_open((world.folder.path() / "engine.db").c_str(), &db);
  sqlite3_busy_timeout(db, 60000);
  // Read in full beforehand, so the timed loops below do no lookups.
  std::vector<std::pair<int64_t, int64_t>> targets;  // entry, page
  {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT p.entry, p.id FROM pages p JOIN entries e ON e.id = p.entry WHERE e.parent = ?",
                       -1, &s, nullptr);
    sqlite3_bind_int64(s, 1, folderId);
    while (sqlite3_step(s) == SQLITE_ROW) targets.emplace_back(sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1));
    sqlite3_finalize(s);
  }
  // The fixed seed repeats the same picks on each run over the same lines.
  std::mt19937 random(47);
  // Joins 15 lines drawn with repetition. It runs inside the timed loops, so the pages a second
  // include making the text.
  auto pageText = [&]() {
    std::string text;
    for (int k = 0; k < 15; ++k) text += lines[random() % lines.size()] + "\n";
    return text;
  };
  // The statement a page's text change runs for the index.
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO search_rows(entry, page, field, body) VALUES(?, ?, 0, ?)", -1, &insert, nullptr);
  auto add = [&](size_t i) {
    const std::string text = pageText();
    sqlite3_bind_int64(insert, 1, targets[i].first);
    sqlite3_bind_int64(insert, 2, targets[i].second);
    // SQLite must copy the text here, as the string is gone when the lambda returns but the
    // binding stays until the next one.
    sqlite3_bind_text(insert, 3, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    sqlite3_step(insert);
    // A stepped statement has to be reset before it can take new bindings.
    sqlite3_reset(insert);
    return text.size();
  };
  // With 100,000 pages, the first 2,000 get a transaction each and the other 98,000 go in 98
  // batches.
  const size_t single = std::min<size_t>(2000, targets.size());
  size_t bytes = 0;
  auto started = Clock::now();
  for (size_t i = 0; i < single; ++i) {
    // Takes the write lock at once, so any wait for another writer happens here and not at the
    // insert.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    bytes += add(i);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  const double singleMs = Ms(Clock::now() - started);
  started = Clock::now();
  for (size_t i = single; i < targets.size(); i += 1000) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (size_t k = i; k < std::min(targets.size(), i + 1000); ++k) bytes += add(k);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  const double batchMs = Ms(Clock::now() - started);
  sqlite3_finalize(insert);
  std::printf("indexed %zu pages (%.1f MB of text)\n", targets.size(), bytes / 1e6);
  std::printf("  one page a transaction: %.0f pages/s (%zu pages)\n", single / (singleMs / 1000), single);
  std::printf("  1,000 pages a transaction: %.0f pages/s\n", (targets.size() - single) / (batchMs / 1000));

  struct Query {
    const wchar_t* command;
    // The inner double quotes make an FTS5 string, so several words match only as a consecutive
    // phrase.
    const char* fts;
  } queries[] = {
      {L"merchantability", "\"merchantability\""},
      {L"\"general public license\"", "\"general public license\""},
      {L"copyleft", "\"copyleft\""},
      {L"trademark", "\"trademark\""},
      {L"sublicense", "\"sublicense\""},
  };
  sqlite3_stmt* direct = nullptr;
  // Counts entries, not rows, since several pages of one document can match; this is the figure
  // printed beside the client's documents.
  sqlite3_prepare_v2(db,
                     "SELECT count(DISTINCT r.entry) FROM search_index JOIN search_rows r ON r.id = search_index.rowid "
                     "WHERE search_index MATCH ?",
                     -1, &direct, nullptr);
  const int runs = 40;
  std::vector<double> allClient, allDirect;
  std::printf("queries (%d runs each):\n", runs);
  for (const Query& q : queries) {
    std::vector<double> client, alone;
    LONG found = 0, hits = 0;
    int64_t directFound = 0;
    // Client and direct runs alternate, so a shift in machine load falls on both.
    for (int r = 0; r < runs; ++r) {
      auto t0 = Clock::now();
      CComQIPtr<IHVSearch> s(CHVSearch::CreateForDispatch(*CHVDatabase::FromDispatch(world.repository)));
      s->put_Command(CComBSTR(q.command));
      s->BeginSearch(VARIANT_TRUE);
      Search_Status status{};
      s->UpdateSearchStatus(&status);
      s->get_NumObjectsFound(&found);
      s->get_TotalHits(&hits);
      s->Dispose();
      client.push_back(Ms(Clock::now() - t0));
      t0 = Clock::now();
      // No copy is needed, because the query text is a literal that outlives the statement.
      sqlite3_bind_text(direct, 1, q.fts, -1, SQLITE_STATIC);
      if (sqlite3_step(direct) == SQLITE_ROW) directFound = sqlite3_column_int64(direct, 0);
      sqlite3_reset(direct);
      alone.push_back(Ms(Clock::now() - t0));
    }
    std::printf("  %-28ls %6ld docs %7ld hits (direct %6lld docs): client p50 %8.2f ms p99 %8.2f ms; "
                "direct p50 %8.2f ms p99 %8.2f ms; p50 ratio %.2f\n",
                q.command, static_cast<long>(found), static_cast<long>(hits), static_cast<long long>(directFound),
                Percentile(client, 0.5), Percentile(client, 0.99), Percentile(alone, 0.5), Percentile(alone, 0.99),
                Percentile(client, 0.5) / Percentile(alone, 0.5));
    // Pools the raw times, 200 for each road, since percentiles of single queries cannot be
    // combined afterwards.
    allClient.insert(allClient.end(), client.begin(), client.end());
    allDirect.insert(allDirect.end(), alone.begin(), alone.end());
  }
  // Finalized first, because sqlite3_close refuses to close a connection that still has
  // statements.
  sqlite3_finalize(direct);
  sqlite3_close(db);
  std::printf("all queries: client p50 %.2f ms p99 %.2f ms; direct p50 %.2f ms p99 %.2f ms\n",
              Percentile(allClient, 0.5), Percentile(allClient, 0.99), Percentile(allDirect, 0.5),
              Percentile(allDirect, 0.99));
  return 0;
}

}  // namespace
}  // namespace repoclient::testing

int main(int argc, char** argv) {
  // Text that is not a number reads as 0, which the next line turns into the default, as it does a
  // negative count.
  const int pages = argc > 1 ? std::atoi(argv[1]) : 100000;
  return repoclient::testing::Run(pages > 0 ? pages : 100000, argc > 2 ? argv[2] : HV_LOCAL_ENGINE);
}
