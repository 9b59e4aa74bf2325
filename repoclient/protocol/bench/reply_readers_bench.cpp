// Reply readers on a 10,000-row listing:
//   BM_BareSaxPush        libxml2's SAX push parser doing nothing per event
//                         (the ceiling for any SAX-based reader)
//   BM_PropValReader      the XML reply reader on the same bytes, building
//                         the PropVal tree (goal: at least 70 % of the bare
//                         parser's bytes per second)
//   BM_PropValReaderRows  the same, the tree made into multistatus rows
//                         after the read (/0) or while reading (/1; /2
//                         with every row's values reached afterwards)
//   BM_EntryListReader    the same rows as an "lst" version 4 body (goal: at
//                         least 5 times faster per row than the XML road)
//   BM_EntryListReaderKept  the same body kept as its bytes, as the row
//                         cache reads it (/1: every cell made)
// All bodies are fed in 64 KB pieces, as the transport delivers them.
//
// Figures (RelWithDebInfo, g++ 12, libxml2 2.9.14; a shared 15-core VM
// whose load swings, so each time below is the median of five runs of
// --benchmark_repetitions=5 medians, the old build and this one run in
// turn; load average 1.7 at start and end, 8-15 over the minutes before):
//                           before            after
//   BM_BareSaxPush          18.8 ms           18.4 ms
//   BM_PropValReader        102 ms (18 %)     80.8 ms (23 % of the bare parse)
//   BM_EntryListReader      30.5 ms (3.3x)    23.3 ms (3.5x faster per row)
// Single runs spread widely (the reader between 40 and 90 ms with the
// bare parse at 15-20 ms), so callgrind counts (instructions for one
// reply, parse + tree destruction) judge each change:
//   bare SAX parse          176.5M
//   PropValReader           479.4M + 41.5M  ->  339.8M + 30.6M  (48 % of
//                           the bare parse's instructions, was 34 %)
//   EntryListReader         101.6M + 27.7M  ->   78.7M + 23.9M
// Neither goal is met.  What is left of the XML reader's 370M: libxml2
// itself 176M; allocation and release of the tree (malloc, free and their
// consolidation) about 80M, wall time more than its share, as the tree's
// records, lists, BSTRs and URLs are some 14 blocks per row that live
// until the tree goes; the SAX layer's callbacks, qualified names and
// name lookups about 45M; the local-time conversion of each date in the
// platform's time-zone code about 14M; the value conversions the rest.
//
// Second round (Dec 2026).  Callgrind, one reply (parse + tree release),
// bare SAX parse 176.5M:
//                           before     after
//   PropValReader           378.7M     365.3M  (48 % of the bare parse's
//                                              instructions, was 47 %)
//   EntryListReader         108.7M      86.1M  (4.2x fewer instructions a
//                                              row than the XML road, was 3.5x)
// Each reader: the zone offsets of a reply's dates cached per UTC hour
// (-10M each); hrefs and paths keeping their text once (-3M / -2.5M);
// the listing's plain paths kept as text until split (-4.8M) and their
// BSTRs written directly (-3.5M); a byte table for URL checks (-1.2M).
// Medians of three runs of 5 interleaved repetitions, the old build and
// this one in turn (load average 54-75, so times only confirm the
// direction): bare parse 29.8 -> 19.6 ms (noise), PropValReader 82.8 ->
// 70.5 ms, EntryListReader 19.8 -> 15.6 ms (4.5x faster a row than the XML
// road, was 4.2x by the same runs).
// Neither goal is met.  The rest lies in the tree's shape, which the
// public PropVal type fixes: a 112-byte record in a shared vector per
// element, a 336-byte URL object per href or path, a BSTR per text, some
// 14 allocations a row and as many frees; an arena of compact nodes would
// replace those, but callers use PropVal's fields directly.
//
// Third round (Dec 2026), reproduced before any change: callgrind, one
// reply, bare SAX parse 174.5M, PropValReader 365.5M (47.7 %), and
// EntryListReader 62.4M + 23.6M release = 86.0M (4.25x fewer a row than
// the XML road); times (medians of 5 interleaved repetitions, load 16-28)
// 16.3 ms / 48.1 ms (34 %) / 13.4 ms (3.6x).  Changed: listing texts
// checked and widened in one pass (10.5M -> 8.2M).  After: PropValReader
// 365.5M (47.7 %, unchanged), EntryListReader 60.1M + 23.6M = 83.7M
// (4.37x, was 4.25x).  Tried and left out: releasing trees depth first
// (each list let go of once its last record's lists are taken) saved
// 1.3M of the release but raised the large listing's peak through a
// session from 6.3x to 8.3x the body (listing_rss_bench): the order in
// which the freed blocks come back decides how well the next reply's
// blocks fit into them.  Times, the old build and the depth-first one in
// turn, three rounds (load 13-23, too noisy to judge by): bare
// 16.9/18.2/18.5 -> 17.7/22.3/25.9 ms, PropValReader 51.0/88.2/96.3 ->
// 49.0/71.5/91.6 ms, EntryListReader 13.7/13.0/14.3 -> 10.7/17.2/18.0 ms.
// Where the listing reader's 86M went before:
// malloc, free and the release walk about 40M (the release alone 23.6M,
// 2.4K instructions a row), text decoding 10M, paths (URL objects and
// their checks) 11.5M, BSTRs 7.5M.  The XML goal cannot be met behind the
// public PropVal: at 70 % the reader may spend 75M above the bare parse,
// less than the tree's allocations and release alone (about 80M).  The
// listing goal asks for 73M, 11M below today's: not out of reach of the
// text and path work (decoding straight into the BSTR instead of into a
// wide string copied again, a path's checks in the pass that narrows it),
// which this round did not finish.  What the XML goal would take:
// PropVal's lists and URLs as handles into one reply-owned block
// (children and properties as a span-like list type instead of
// shared_ptr<std::vector<PropVal>>, the href or path kept as the reply's
// text and parsed on first use instead of a shared HttpUrlHvso), texts as
// pieces of that block turned into a BSTR when a caller asks, and a
// record of about 48 bytes (id, kind, value, one pointer to the rest)
// instead of 112: a few allocations a reply instead of some 14 a row.
//
// Fourth round (Dec 2026), reproduced before any change: callgrind, one
// reply, EntryListReader 60.1M + 23.6M release = 83.7M, PropValReader
// 365.5M (4.37x).  Changed: ASCII texts that are not kept in a slot go
// from the body straight into their BSTR (no wide string in between), the
// ASCII checks and the widening sixteen bytes a step (SSE2, the last step
// overlapping the one before, so short texts have no byte-by-byte tail);
// a path of one "/" before each segment and none at its end gets its
// repository path as its bytes widened with "/" and "\" exchanged, checked
// in the same sixteen-byte steps; each column's dictionary kind looked up
// once a reply instead of once a value; 32- and 64-bit fields copied
// instead of assembled byte by byte; a fresh record's value not cleared
// before it is set.  After: EntryListReader 46.3M + 23.7M = 70.0M,
// PropValReader 361.8M (it shares the ASCII widening; -3.7M), so 5.16x
// fewer instructions a row than the XML road (5.22x against the XML
// figure before this round).  Times, medians of 5 repetitions, the old
// build and this one in turn, three rounds (load 11-16): PropValReader
// 49.8/48.6/48.3 -> 49.3/47.9/55.5 ms, EntryListReader 12.4/13.9/13.9 ->
// 9.9/10.0/10.9 ms (about 4.9x faster a row than the XML road, was 3.5x by
// the same runs).  Tried and left out: checking a text for a
// NUL (memchr) and for ASCII in two calls, and memmem for the path's
// doubled "/": each cost more than the byte loop it replaced.  What is
// left of the 70M: malloc, free and the release walk about 40M (six
// blocks a row: the row's list and its buffer, three BSTRs, the URL
// object and the text it keeps), the URL's own copy and check of the path
// (HttpUrl::SetPath, 8.7M), the dates' local-time conversion 3.5M.
//
// Fifth round (Dec 2026): the record's shape.  Reproduced before any
// change: callgrind, one reply, bare SAX parse 174.5M, PropValReader
// 361.9M (48.2 %).  Changed: a record of 72 bytes instead of 112, its
// lists behind 8-byte counted handles (PropListRef) instead of
// shared_ptrs, its href or path an 8-byte slot (PropUrlSlot) that keeps a
// plain href as the record's path text below the scheme and host the
// reply's hrefs share, the URL object made on first use (none of this
// listing's hrefs is ever parsed into one).  After: PropValReader 353.5M
// (49.4 %); the href's checks and its path text in one pass
// (HttpUrl::PlainPathText) instead of two: 347.6M (50.2 %).  Times (medians of 5 repetitions, the old build and this one
// in turn, load 19-33, too noisy to judge by): bare 17.3/17.4 ->
// 26.5/20.5 ms, PropValReader 54.7/58.7 -> 52.3/84.8 ms.  Where the 179M
// above the bare parse go now: the SAX layer and its callbacks (names,
// qualified names, the dictionary lookups) about 30M, OnStartElement and
// OnEndElement themselves 13M, the value conversions 52M (hrefs 18M, text
// BSTRs 15M, dates 8M), malloc and free of the tree about 37M in all (ten
// blocks a row: three lists and their buffers, four BSTRs), the tree's
// release walk 29M with its frees.  The goal (at most 75M above the bare
// parse) is not met and is beyond the tree's allocations alone: with no
// allocation at all the reader would still spend about 140M above it.
// What it would take besides the arena: texts kept in the reply's block
// and made into BSTRs when read (every caller reads value.bstrVal
// directly today), values converted when first read, and a SAX layer
// that hands the reader interned names instead of strings to look up.
// Sixth round (Dec 2026), reproduced before any change: callgrind, one
// reply (parse + tree release), bare SAX parse 176.4M, PropValReader
// 346.3M (50.9 %).  First change: the session's 207 road has the reader
// make each response its row as it ends instead of converting the
// finished tree (BM_PropValReaderRows/1 against /0; callgrind of one
// ReadListingRows call: read, convert, release): 382.9M -> 367.4M; times
// (same build, medians of 5, three rounds, load 23): 49.8/53.3/71.6 ->
// 58.3/50.1/45.1 ms.  BM_PropValReader itself (no conversion) unchanged.
// Second change: text values (texts, names, plain hrefs and paths) kept
// as the reply's UTF-8 in one chunked block the reply owns, made into
// their BSTRs when a caller first reaches their list (checks stay at
// parse; scalars made at parse as before).  Callgrind, one reply:
// PropValReader 346.3M -> 325.6M (54.2 % of the bare parse's 176.4M, was
// 50.9 %); the session's road (BM_PropValReaderRows/1) 367.4M -> 347.4M,
// converted afterwards (/0) 382.9M -> 361.2M; with every row's values
// then reached (/2) 377.3M: reaching them all costs 30M, 10M more than
// making them at parse did (each text copied into the block, an href's
// plain form checked at parse and its path text made again when
// reached).  Times (medians of 5 repetitions, the old build and this one
// in turn, three rounds, load 16-19, too noisy to judge by): bare
// 16.9/15.9/17.0 -> 16.3/15.6/16.9 ms, PropValReader 76.2/40.4/42.2 ->
// 43.0/54.5/41.3 ms.
// Third change: the reader keys what it found of an element's name (the
// namespace's canonical prefix, the dictionary entry) by the parser's
// interned local name and URI, one probe of a small table instead of the
// URI's comparison and the name table's hash for each element: PropValReader
// 325.6M -> 312.9M (56.4 % of the bare parse; 10,000 rows: 37 lookups
// instead of 100,002); BM_PropValReaderRows /0 361.2M -> 348.8M, /1
// 347.4M -> 334.7M, /2 377.3M -> 364.6M.  Times of the round's end against
// the build before the round (medians of 5 repetitions, in turn, three
// rounds, load 4-12): bare 14.5/14.5/14.5 -> 14.5/14.1/15.4 ms,
// PropValReader 40.8/37.1/39.5 -> 33.6/33.1/36.8 ms (36 % -> 42 % of the
// bare parse by time).
// Goal (70 %, at most 252M) not met; of the 137M above the bare parse
// (figures before the third change, the dictionary lookups since gone):
// the SAX layer's callbacks and qualified names about 25M (StartElement
// 12M, EndElement 5M, strlen 8M), the dictionary lookups 9M, the
// reader's own handlers 14M, SetValueFromText 7M, the href checks
// (PlainPathText) 6.4M, dates 5M, memcpy 16M (text runs into the text
// buffer, then into the block), malloc and free of the records' lists
// (three a row while the tree is read: response, propstat, prop; their
// buffers) about 20M, the release walk about 5M.  What is left to reach
// it: list objects and their buffers from the reply's block (no malloc a
// list), element names handed over by libxml2's dictionary pointers
// instead of qualified strings looked up by bytes, and text taken from
// libxml2's buffer in place when it comes in one run.
// Seventh round (Dec 2026).  Callgrind counts are now taken of one call of
// BareParse or ReadReply (--toggle-collect on either; one iteration), the
// same work as before.  Reproduced before any change: bare SAX parse
// 176.4M, PropValReader 314.9M (56.0 %; 312.9M as counted before).
// Changed: the SAX layer hands the handlers libxml2's interned name
// pointers (local name, prefix, URI) instead of a qualified name built for
// every start and end tag and the URI measured for each; a handler
// measures a name only when it first looks it up (once a document) or,
// for a fields element, when it ends.
// After: PropValReader 286.9M (61.5 % of the bare parse); the session's
// road, one ReadListingRows call: /0 348.9M -> 321.2M, /1 335.0M ->
// 307.3M, /2 364.6M -> 336.9M.  Times, medians of 5 repetitions, the old
// build and this one in turn, three rounds (load 11-13): bare
// 16.1/15.6/15.8 -> 16.3/15.7/15.1 ms, PropValReader 42.0/39.6/37.8 ->
// 36.7/35.6/31.3 ms (about 40 % -> 46 % of the bare parse by time).  The
// 100,000-row listing's peak through a session (listing_rss_bench, run
// alone) unchanged at 104.3-104.5 MiB (2.77x the body).  Tried and left
// out: an element's text taken straight into the reply's text block on
// its first run (no copy through the reader's text buffer): 286.9M ->
// 290.3M, the texts of this listing being short (the copy saved 0.4M of
// memcpy, the extra tests and the block's bookkeeping cost more).
// Goal (at most 252M) still not met; of the 110M above the bare parse:
// the lists (PropListRef::Make, a list object and its buffer, about 440
// instructions each, 30,000 lists) 13M to make plus their part of the
// release walk (about 28M in all, the records' destructors included),
// the value conversions about 31M (hrefs' PlainPathText 6.4M, dates
// 5.2M and their local-time conversion 2.8M), the reader's own handlers
// about 15M, the SAX layer's callbacks about 8M.  The lists from the
// reply's block remain the largest single step.
// Eighth round (Dec 2026), reproduced before any change: callgrind, one
// reply, bare SAX parse 176.4M, PropValReader 286.9M (61.5 %); one
// ReadListingRows call /0 320.8M, /1 307.0M, /2 336.6M.  Changed: the
// reader's child and attribute lists (PropListRef::MakeIn) and the rows it
// makes while reading place their list objects in the reply's block (no
// malloc a list object; a list let go of gives its slot back, which the
// reading thread takes for the next list, so the session's road, whose
// responses go while the next is read, reuses the same few slots), each
// such list keeping the block alive; the block's texts in chunks of
// their own, let go of as soon as no list keeps a pending text (a tree
// whose values have all been reached does not hold the bytes on).  After:
// PropValReader 278.1M (63.4 % of the bare parse); ReadListingRows /0
// 309.8M, /1 301.6M, /2 331.6M.  Times, medians of 5 repetitions, the old
// build and this one in turn, three rounds (load 7-8): bare
// 17.0/17.0/16.0 -> 16.4/15.5/15.4 ms, PropValReader 34.8/43.4/31.9 ->
// 31.4/36.3/29.1 ms (about 46 % -> 51 % of the bare parse by time).  The
// 100,000-row listing through a session (listing_rss_bench): peak growth
// 104.2 -> 104.4 MiB (2.76x the body both), tree 78.6 MiB both,
// with every value reached 106.9 -> 106.9 MiB (while the texts shared the
// lists' chunks it was 118.4 MiB: the lists held the bytes on).
// Goal (at most 252M) still not met; of the 102M above the bare parse:
// the lists' record buffers, still one std::vector allocation each
// (MakeIn 8.8M in all, about 290 instructions a list, nearly all its
// buffer's malloc) and the release walk (about 16M, the records'
// destructors and the buffers' frees), the value conversions about 31M,
// the SAX layer's callbacks and the reader's own handlers about 25M.  The
// buffers from the block need PropList's records in storage other than
// std::vector's allocator, which callers' std::vector<PropVal> API fixes
// today.
// Ninth round (Dec 2026), reproduced before any change: callgrind, one
// reply, bare SAX parse 176.5M, PropValReader 278.1M (63.4 %); one
// ReadListingRows call /0 309.8M, /1 301.6M, /2 331.6M.  Changed: dates
// kept as the reply's bytes and made into their DATEs when their list is
// first reached (the zone offsets cached per reply on the converting
// thread): 278.1M -> 267.5M; a list's records placed in the reply's
// block while the reader fills it (PropList a vector with PropAllocator,
// rooms of up to 16 records given back and handed out again by size, the
// heap for larger ones and for records asked for after the read):
// 261.4M; hrefs and paths kept as the reply's bytes too, checked and made
// (path text and URL slot) when first reached instead of checked at
// parse and made again then: 251.4M; PropVal's plain constructor inline,
// its value zeroed without a platform call: 249.6M (70.7 % of the bare
// parse; goal met by instructions).  ReadListingRows /0 281.1M, /1
// 275.8M, /2 320.1M.  EntryListReader 48.0M + 23.1M -> 46.9M + 23.2M
// (its ratio to the XML road falls with the XML road's gain: 3.9x ->
// 3.6x fewer instructions a reply).
// Times, medians of 5 repetitions, the old build and this one in turn,
// three rounds (load 8-12): bare 15.0/14.3/14.3 -> 14.4/14.0/14.3 ms,
// PropValReader 27.4/27.4/26.3 -> 24.9/24.4/23.2 ms (about 54 % -> 59 %
// of the bare parse by time: by time the goal is not met).  The
// 100,000-row listing through a session (listing_rss_bench): peak growth
// 104.5/104.6 -> 107.0/107.1 MiB (2.77x -> 2.83x the body), tree 78.6 ->
// 81.5 MiB (each date's 20 bytes of text kept until read).  What is left
// of the 73M above the bare parse: the SAX layer's callbacks and the
// reader's own handlers about 30M, SetValueFromText about 12M (the
// scalars, the pending values' copies into the block), the release walk
// about 11M (the records' destructors, the rooms given back one by one),
// the lists' making about 6M.
// Tenth round (Dec 2026): the listings' row cache now reads an "lst" body
// kept as its bytes (EntryListReader::LoadKept: one check pass, cells made
// when read), so BM_EntryListReaderKept measures the binary road as the
// listings take it.  Callgrind, one call each: kept 4.8M against the XML
// road's 275.9M (ReadListingRows /1: rows made while reading, values made
// when reached), 57x fewer instructions a row; with every cell made 50.5M
// against 320.2M with every value reached (/2), 6.3x.  Times, medians of 5
// (load 5): 0.515 ms and 4.43 ms against 24.9 ms and 28.9 ms (48x, 6.5x).
// The record tree (BM_EntryListReader, still what other callers get):
// 46.9M + 23.2M, 3.6x fewer than the XML reader's 249.6M; 6.77 ms.
// Eleventh round (Dec 2026): the reader's per-element path.  Reproduced
// before any change: callgrind, one reply (parse + tree release), bare
// SAX parse 176.5M, PropValReader 250.7M (70.4 %), the tree's release
// 11.8M of it; one ReadListingRows call /1 276.7M.  Changed: an element
// without attributes is handed over with none (no std::map built and
// destroyed for each), one with attributes as a sorted view of libxml2's
// own name and value bytes (no string copies; the later of two local
// namesakes kept, as the map kept it); one stack of open elements (record
// and dictionary entry) instead of two; the tree budget's checks inline;
// the element-name table checked against the property dictionary once a
// piece fed instead of once an element.  After: PropValReader 240.1M
// (73.5 %; the SAX layer's StartElement 34.1M -> 25.5M inclusive, its
// handler 24.2M -> 21.9M, EndElement 22.5M -> 21.2M, Characters 6.3M ->
// 5.6M), ReadListingRows /1 265.7M.  Times, medians of 5 repetitions,
// the old build and this one in turn, three rounds (load 4.5-5.3): bare
// 14.3/14.0/14.5 -> 14.2/14.2/14.4 ms, PropValReader 25.1/24.2/25.1 ->
// 22.3/22.5/23.1 ms (about 57 % -> 63 % of the bare parse by time; the
// goal, about 20.5 ms, is not met).  Tried and left out, none faster by
// time: libxml2 calling the reader's handlers directly (a template of
// callbacks per handler class, no virtual call; 0.5M fewer instructions,
// medians 0.4 ms slower over six rounds); the root's list reserved for
// 16,384 rows up front (no measurable change: its 10,240 record moves as
// the list doubles cost well under 1 % of the read); a prefetch for
// writing ahead of each new record (six rounds, no change).  What is left
// of the 64M above the bare parse: the tree's release 11.8M (and by time
// 2-3 ms: its walk misses the cache), the lists' and records' rooms in
// the reply's block (MakeIn 6.4M, Room), the pending texts' copies into
// the block (SetPendingText 4.4M), the reader's handlers about 25M, whose
// time goes less to instructions than to stalls: the kind's jump in
// SetValueFromText, the name table's probe and each new record's stores.
// Eleventh round (blocks), Dec 2026.  Reproduced before any change:
// callgrind, one reply (parse + tree release), PropValReader 250.7M
// against the bare parse's 176.5M (70.4 %: the goal met by instructions),
// of it the tree's release 11.8M, PropListRef::MakeIn 6.4M (about 210
// instructions a list), the pending texts' copies (SetPendingText) 4.45M;
// times, medians of 5 repetitions, the old build and this one in turn,
// bare 14.3-14.4 ms, PropValReader 23.5-26.8 ms (about 59 % of the bare
// parse: by time not met).  The release took 2-3.5 ms for its 5 % of the
// instructions, its walk meeting every record of the 10 MB tree cold.
// Changed: a list whose last handle goes is destroyed by the releasing
// thread's walk (ListRelease), and a list let go of while another is
// destroyed waits on the walk's stack, its count changed only when its
// turn comes, so that each record is touched once (no take pass before
// the records' destructors) and the walk goes row by row, the next row's
// memory prefetched; the rooms and block references a release gives back
// are handed back once at its end (one CAS a room size, not one a room),
// and a block whose every owner went with the tree is dropped whole; a
// record's destructor inline, its lists and URL slots tested in place;
// the block's bump allocation, list slots, records' rooms and pending
// texts inline (a look at `given_` before exchanging it); a block list's
// allocator sharing its list's block reference (no allocator temporary,
// one count a list); list objects of 48 bytes instead of 64; URL slots
// moved without atomic exchanges.  After: PropValReader 243.5M (72.5 %),
// release 8.7M, MakeIn 4.2M (140 a list), the pending texts' copies about
// 2.9M.  Times, the old build and this one in turn, five rounds each,
// twice (load 1-2): bare 14.2-14.7 ms both, PropValReader
// 24.5/24.3/23.5/24.4/23.6 -> 20.8/20.8/20.9/20.8/21.0 ms and
// 23.9/25.2/23.5/26.8/25.3 -> 20.8/21.2/21.2/21.3/21.5 ms: about 68-69 %
// of the bare parse by time (was 59 %), just short of the goal's 70 %
// (about 20.5 ms); the session's road (BM_PropValReaderRows /0 /1 /2)
// 27.1/26.3/30.6 -> 23.3/23.5/27.7 ms.  The 100,000-row listing through a
// session (listing_rss_bench): peak growth 106.6 -> 105.5 MiB (2.83x ->
// 2.79x the body), tree 81.3 -> 79.8 MiB, 412-427 -> 386-395 ms.  Tried
// and left out: walking the rows forward (the order the reader placed
// them in, prefetched by the hardware): the reader no faster, the listing
// through a session 10 % slower, with 40 % more page faults (its reached values' texts,
// freed first to last, coalesced and were handed back to the system and
// faulted in again for the next listing); the lists' texts counted for
// the texts alone in the block they stand in, and every count made plain
// (unsafe, as a measure): neither changed the times.  What is left above
// the bare parse is the reader's and the SAX layer's own work; of this
// round's code the lists' making (the vector's reserve, 88 instructions a
// list of the 140) and the release's per-record destructors.  With the
// reader's per-element round above (both merged): PropValReader 232.9M
// (75.8 % of the bare parse), release 8.7M; times against the build
// before both rounds, in turn, four rounds (load 1.3-2): bare 14.5/15.0/
// 15.7/15.4 -> 14.6/14.7/14.2/15.3 ms, PropValReader 24.9/26.5/25.7/26.1
// -> 20.2/21.1/20.3/19.6 ms (about 72 % of the bare parse by time).
// Main after both rounds and the reviews' mend (an attribute's "&"),
// against the build before the rounds, in turn, four rounds (load 1):
// bare 14.3/14.2/14.4/14.1 -> 14.3/14.2/14.2/14.3 ms, PropValReader
// 23.9/24.7/24.9/24.5 -> 19.9/19.9/20.5/19.9 ms (59 % -> 72 % of the bare
// parse by time; the goal of 70 % met); callgrind 232.9M against the
// bare parse's 176.8M (75.9 %).
// Twelfth round (Dec 2026): the binary road's rows.  BM_EntryListReaderRows
// reads the "lst" body into the record tree and releases it (ReadBinaryRows,
// the same work as BM_EntryListReader), against the XML road's rows made
// while reading (BM_PropValReaderRows/1); BM_HeapPerRow counts the heap a
// row of each tree holds once its reader is gone (malloc's in-use bytes,
// mmapped blocks included).  Reproduced before the change: callgrind, one
// call each, ReadBinaryRows 67.4M against ReadListingRows /1 253.5M (3.8x
// fewer instructions a row); heap 1,507.6 bytes a row against the XML
// road's 793.6.  Changed: the rows' lists and their records placed in the
// reply's block (PropListRef::MakeIn, as the XML reader places its own),
// and each ASCII text, name and path kept there as its bytes until a
// caller first reaches its row (then made as before: the same BSTRs, the
// path's URL object).  After: ReadBinaryRows 24.1M (10.5x fewer than the
// XML road's 253.5M), with every row's values reached (/1) 67.5M -> 69.1M;
// heap 726.4 bytes a row (the XML road 793.6).  Times, medians of 5
// interleaved repetitions, the old build and this one in turn, three
// rounds (load 9-16): rows /0 8.53/8.29/11.7 -> 2.92/4.15/6.36 ms against
// the XML road's 26-46 ms in the same runs (per round 2.6-5.4x, median
// 3.1x -> 5.8-10.4x, median 6.8x); with every value reached (/1)
// 9.2/9.7/14.2 -> 12.4/11.4/22.9 ms: reaching them all after the read
// walks the rows a second time (each list's pending texts made on its
// first use) and costs 20-30 % by time over making them while reading.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "hvtesting/replies/lst_writer.h"
#include "hvtesting/replies/xml_reply_writer.h"
#include "oleauto.h"
#include "wire/entry_list_reader.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "wire/prop_val_reader.h"
#include "wire/property_dictionary.h"

namespace repoclient {
namespace {

using namespace hv::test::replies;

constexpr int kRows = 10000;
constexpr size_t kPiece = 65536;

struct Row {
  int id;
  std::wstring name, uuid;
  double created;
  int64_t size;
  bool latest;
};

std::vector<Row> Rows() {
  std::vector<Row> rows;
  for (int i = 0; i < kRows; ++i)
    rows.push_back(Row{100000 + i, L"Document_" + std::to_wstring(i) + L".tif",
                       L"6b29fc40-ca47-1067-b31d-00dd01" + std::to_wstring(100000 + i), 39877.25 + i / 1000.0,
                       int64_t(1) << 20 | i, i % 2 == 0});
  return rows;
}

template <class T>
PropVal Value(ULONG id, USHORT kind, VARTYPE vt, T set) {
  PropVal p(id, kind);
  p.value.vt = vt;
  set(p.value);
  return p;
}

std::string XmlListing() {
  InitializePropertyMap();
  std::vector<MultistatusResponse> responses;
  for (const Row& r : Rows()) {
    MultistatusResponse m{L"http://server/hv/Folder/" + r.name, {}};
    m.properties.push_back(Value(10009, kKindI4, VT_I4, [&](VARIANT& v) { v.lVal = r.id; }));
    PropVal name(10001, kKindText);
    name.SetString(r.name.c_str());
    m.properties.push_back(name);
    PropVal uuid(100415, kKindText);
    uuid.SetString(r.uuid.c_str());
    m.properties.push_back(uuid);
    m.properties.push_back(Value(100700, kKindDate, VT_DATE, [&](VARIANT& v) { v.date = r.created; }));
    m.properties.push_back(Value(100190, kKindUI8, VT_I8, [&](VARIANT& v) { v.llVal = r.size; }));
    m.properties.push_back(Value(100024, kKindBool, VT_BOOL, [&](VARIANT& v) { v.boolVal = r.latest ? -1 : 0; }));
    responses.push_back(std::move(m));
  }
  return BuildXmlReply(MultistatusTree(responses));
}

std::string LstListing() {
  InitializePropertyMap();
  LstWriter w(4, 65001);
  for (int code : {1, 2, 4, 12, 22, 38}) w.AddColumn(static_cast<int8_t>(code));
  w.AddColumn(3);  // the path, as the href of the XML form
  for (const Row& r : Rows()) {
    w.BeginRow();
    w.Int32(r.id);
    w.String(r.name);
    w.String(r.uuid);
    w.Date(7, 128793000000000000ull + static_cast<uint64_t>(r.id));
    w.Int64(r.size);
    w.Bool(r.latest);
    w.String(L"/Folder/" + r.name);
  }
  return w.Finish();
}

void Nothing(void*, const xmlChar*, const xmlChar*, const xmlChar*, int, const xmlChar**, int, int, const xmlChar**) {}
void NothingEnd(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}
void NothingText(void*, const xmlChar*, int) {}

// One bare parse of `xml` (callgrind: --toggle-collect on this function).
__attribute__((noinline)) void BareParse(const std::string& xml) {
  xmlSAXHandler sax{};
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = Nothing;
  sax.endElementNs = NothingEnd;
  sax.characters = NothingText;
  xmlParserCtxtPtr ctx = xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr);
  xmlCtxtUseOptions(ctx, XML_PARSE_NONET);
  for (size_t at = 0; at < xml.size(); at += kPiece)
    xmlParseChunk(ctx, xml.data() + at, static_cast<int>(std::min(kPiece, xml.size() - at)), 0);
  xmlParseChunk(ctx, nullptr, 0, 1);
  xmlFreeParserCtxt(ctx);
}

void BM_BareSaxPush(benchmark::State& state) {
  static const std::string xml = XmlListing();
  for (auto _ : state) BareParse(xml);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_BareSaxPush)->Unit(benchmark::kMillisecond);

// One reply read into its tree and released (callgrind: --toggle-collect
// on this function).
__attribute__((noinline)) size_t ReadReply(const std::string& xml) {
  PropValReader reader;
  for (size_t at = 0; at < xml.size(); at += kPiece) reader.Parse(xml.data() + at, std::min(kPiece, xml.size() - at));
  reader.Finish();
  return reader.GetResult()->GetChildCount();
}

void BM_PropValReader(benchmark::State& state) {
  static const std::string xml = XmlListing();
  for (auto _ : state) benchmark::DoNotOptimize(ReadReply(xml));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PropValReader)->Unit(benchmark::kMillisecond);

// The listing as the session reads a 207: the reader's tree converted into
// rows afterwards (`whileReading` false), or each response made its row as
// it ends.
// One reply read, converted and released (callgrind: --toggle-collect on
// this function).
// `reachAll`: every row's values are reached as well (their texts made).
__attribute__((noinline)) size_t ReadListingRows(const std::string& xml, bool whileReading, bool reachAll) {
  PropValReader reader;
  if (whileReading) reader.ConvertMultiStatusRows();
  for (size_t at = 0; at < xml.size(); at += kPiece) reader.Parse(xml.data() + at, std::min(kPiece, xml.size() - at));
  reader.Finish();
  std::shared_ptr<PropVal> tree = reader.TakeResult();
  if (!reader.RowsConverted()) ConvertMultiStatus(tree);
  size_t values = 0;
  if (reachAll)
    for (const PropVal& row : *tree->children) values += row.children->size();
  return tree->GetChildCount() + values;
}

// /0 converted after the read, /1 while reading, /2 while reading and
// every row's values reached.
void BM_PropValReaderRows(benchmark::State& state) {
  static const std::string xml = XmlListing();
  const bool whileReading = state.range(0) != 0, reachAll = state.range(0) == 2;
  for (auto _ : state) benchmark::DoNotOptimize(ReadListingRows(xml, whileReading, reachAll));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PropValReaderRows)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The same rows read from the "lst" body into the record tree, as the
// session's binary road makes them, and released (callgrind:
// --toggle-collect on this function); `reachAll` as for ReadListingRows.
__attribute__((noinline)) size_t ReadBinaryRows(const std::string& lst, bool reachAll) {
  EntryListReader reader;
  reader.SetBlockSize(BinaryReader::kReplyBlockSize);
  reader.LoadMemory(lst.data(), lst.size());
  std::shared_ptr<PropVal> tree = reader.GetResult();
  size_t values = 0;
  if (reachAll)
    for (const PropVal& row : *tree->children) values += row.children->size();
  return tree->GetChildCount() + values;
}

// /0 rows made, /1 every row's values reached as well.
void BM_EntryListReaderRows(benchmark::State& state) {
  static const std::string lst = LstListing();
  const bool reachAll = state.range(0) != 0;
  for (auto _ : state) benchmark::DoNotOptimize(ReadBinaryRows(lst, reachAll));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * lst.size()));
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_EntryListReaderRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The heap a row of each road's tree holds once its reader is gone (the
// rows made while reading, no value reached), from malloc's own count.
size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}
void BM_HeapPerRow(benchmark::State& state) {
  static const std::string xml = XmlListing();
  static const std::string lst = LstListing();
  double xmlRow = 0, lstRow = 0;
  for (auto _ : state) {
    size_t before = HeapInUse();
    std::shared_ptr<PropVal> tree;
    {
      PropValReader reader;
      reader.ConvertMultiStatusRows();
      for (size_t at = 0; at < xml.size(); at += kPiece)
        reader.Parse(xml.data() + at, std::min(kPiece, xml.size() - at));
      reader.Finish();
      tree = reader.TakeResult();
    }
    xmlRow = static_cast<double>(HeapInUse() - before) / kRows;
    tree.reset();
    before = HeapInUse();
    {
      EntryListReader reader;
      reader.SetBlockSize(BinaryReader::kReplyBlockSize);
      reader.LoadMemory(lst.data(), lst.size());
      tree = reader.GetResult();
    }
    lstRow = static_cast<double>(HeapInUse() - before) / kRows;
    tree.reset();
  }
  state.counters["xml_bytes_a_row"] = xmlRow;
  state.counters["lst_bytes_a_row"] = lstRow;
}
BENCHMARK(BM_HeapPerRow)->Iterations(3);

void BM_EntryListReader(benchmark::State& state) {
  static const std::string lst = LstListing();
  for (auto _ : state) {
    EntryListReader reader;
    reader.SetBlockSize(BinaryReader::kReplyBlockSize);
    reader.LoadMemory(lst.data(), lst.size());
    benchmark::DoNotOptimize(reader.GetResult()->GetChildCount());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * lst.size()));
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_EntryListReader)->Unit(benchmark::kMillisecond);

// The same body as the listings' row cache reads it: kept as its bytes
// (the check pass), cells made only when read; /1 with every cell of every
// row made, as BM_PropValReaderRows/2 reaches every value.
__attribute__((noinline)) size_t ReadKeptListing(const std::string& lst, bool readAll) {
  EntryListReader reader;
  reader.LoadKept(nullptr, lst.data(), lst.size());
  size_t made = 0;
  if (readAll)
    for (size_t r = 0; r < reader.KeptRowCount(); ++r)
      for (size_t c = 0; c < reader.Columns().size(); ++c) {
        PropVal cell;
        reader.ReadCell(r, c, cell);
        made += cell.type;
      }
  return reader.KeptRowCount() + made;
}

void BM_EntryListReaderKept(benchmark::State& state) {
  static const std::string lst = LstListing();
  const bool readAll = state.range(0) != 0;
  for (auto _ : state) benchmark::DoNotOptimize(ReadKeptListing(lst, readAll));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * lst.size()));
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_EntryListReaderKept)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace repoclient

BENCHMARK_MAIN();
