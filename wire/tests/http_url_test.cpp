/*
 * Checks how URLs are parsed, built, changed and turned back into text, against fixed answers and
 * by reaching one URL in two ways and comparing. Parsing splits a text into scheme, host, path
 * segments, query and fragment, held decoded; ToString escapes them again, so its text is a normal
 * form and may differ from the input. HttpUrlHvso also gives the request target, and
 * HttpUrlEntryPath the path written with backslashes. These texts are cached, so the order of
 * reads and changes matters in the tests.
 */
#include "wire/http_url.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace repoclient {
namespace {

// Literal "." and ".." segments are resolved, while "%2e" stays a segment and dots at the start of
// a segment come out escaped, so they are not resolved when the result is parsed again. Query
// names are sorted and equal names keep their order: "x=1&x=2&b=" gives "b=&x=1&x=2".
TEST(HttpUrlParse, AcceptsAndRenders) {
  struct Case {
    const char* in;
    const wchar_t* text;  // ToString after the parse
  } cases[] = {
      {"/", L"/"},
      {"//", L"/"},
      {"*", L"*"},
      {"http://host", L"http://host/"},
      {"HTTPS://Host:8443/a/", L"HTTPS://Host:8443/a"},
      {"http://user@h:1/x?q=1#f", L"http://user@h:1/x?q=1#f"},
      {"/a/./b/../c", L"/a/c"},
      {"/../a", L"/a"},
      {"/a/%2e/b", L"/a/%2e/b"},
      {"/a/...", L"/a/%2e%2e%2e"},
      {"/a/.b", L"/a/%2eb"},
      {"/a?x=1&x=2&b=", L"/a?b=&x=1&x=2"},
      {"/a?", L"/a"},
      {"/a?x", L"/a?x="},
      {"/a?x=1&", L"/a?x=1"},
      {"/a?a=1=2", L"/a?a=1%3d2"},
      {"/a%2Fb/c", L"/a%2fb/c"},
      {"/%C3%A9", L"/%c3%a9"},
      {"/a;b=c,d!", L"/a%3bb%3dc%2cd%21"},
      {"http:?q=1", L"/?q=1"},
      {"http:@x/y", L"/%40x/y"},
      {"/p#frag/x?", L"/p#frag%2fx%3f"},
  };
  for (const auto& c : cases) {
    HttpUrl url;
    EXPECT_TRUE(url.ParseUtf8(c.in)) << c.in;
    EXPECT_EQ(url.ToString(), c.text) << c.in;
  }
}

// Plain ASCII texts take a shorter road than the general parser; a "?"
// added at the end (an empty query, which changes nothing) sends the same
// text down the general road, and both must leave the same URL.
TEST(HttpUrlParse, PlainTextsReadAsTheGeneralParserReadsThem) {
  // No text here holds "?" or "#", or the "?" added below would fall inside a query or fragment
  // instead of starting an empty query. Refused texts belong here too: both roads must refuse the
  // same ones.
  const char* texts[] = {
      "/", "//", "/a", "/a/", "//a//b//", "/a/b/c", "/%41%2f%7e%2e", "/a/./b", "/a/../b", "/./", "/..",
      "/.a/a./...", "/.%2e/%2e./%2e%2e", "/a%2", "/a%zz", "/a%00b", "/a%7f", "/a%80", "/a%c3%a9", "/a b",
      "/a:b@c!$&'()*+,;=d", "/a-_~.b", "http://h", "http://h/", "HTTP://H/A", "https://h:8443/a/b",
      "hTtPs://u@h:1/x", "http://[::1]:80/x", "http://h!$&'()*+,;=:@[]/x", "http://", "http:///a", "http:/a",
      "http:a", "ftp://h/a", "http1://h/a", "ht%74p://h/a", "http://h%41/a", "http://h/a%2fb/c", "http://h//a",
      "http://h/a\x7f", "http://h/\x01", "://h/a", "/a\"b", "/a<b", "/a|b", "/a^b",
      "http://server/hv/Folder/Document_0%2etif",
  };
  for (const char* text : texts) {
    HttpUrl plain, general;
    bool plainOk = plain.ParseUtf8(text);
    bool generalOk = general.ParseUtf8(std::string(text) + "?");
    SCOPED_TRACE(text);
    ASSERT_EQ(plainOk, generalOk);
    // The path text first: a plain text gives it before it is split.
    EXPECT_EQ(plain.GetPathText(), general.GetPathText());
    HttpUrlHvso copied;
    ASSERT_EQ(copied.ParseUtf8(text), plainOk);
    HttpUrlEntryPath entry(copied);
    EXPECT_EQ(entry.GetRequestTarget(), general.ToString().substr(general.Host().empty() ? 0 : general.ToString().find(L'/', 8)));
    EXPECT_EQ(plain.Scheme(), general.Scheme());
    EXPECT_EQ(plain.Host(), general.Host());
    EXPECT_EQ(plain.Segments(), general.Segments());
    EXPECT_TRUE(plain.Query().empty());
    EXPECT_EQ(plain.Fragment(), general.Fragment());
    EXPECT_EQ(plain.IsAsterisk(), general.IsAsterisk());
    EXPECT_EQ(plain.ToString(), general.ToString());
    EXPECT_EQ(plain.GetPathText(), general.GetPathText());
  }
}

// Starting from "/before" shows that a failed parse neither keeps the old URL nor leaves part of
// the new one.
TEST(HttpUrlParse, RefusesAndLeavesTheAsteriskForm) {
  // Some of these are one step from an accepted text: an empty pair may end a query ("/a?x=1&")
  // but not start it, and "/a?" passes while "/a?#f" does not.
  for (const char* bad : {"", "a", "ftp://host/a", "http://", "http:///a", "http://host/a b", "http://host/a%4",
                          "http://host/%ff", "/a?&x=1", "/a?=1", "/a?#f", "/a#b#c", "http:/a", "http:a",
                          "/a\x7f", "/a\xC3\xA9", ":x", "http://h/a?x=1&&y=2", "/a|b"}) {
    HttpUrl url(L"/before");
    EXPECT_FALSE(url.ParseUtf8(bad)) << bad;
    EXPECT_TRUE(url.IsAsterisk()) << bad;
    EXPECT_EQ(url.ToString(), L"*") << bad;
    EXPECT_EQ(url.GetPathText(), L"*");
  }
  // The explicit length 4 takes in the zero byte; as a plain C string the text would end at "/a",
  // which parses.
  EXPECT_FALSE(HttpUrl().ParseUtf8(std::string_view("/a\0b", 4)));
  // A std::wstring is parsed as a URL and throws when refused. A wide literal, as in
  // HttpUrl(L"a//b/") below, is taken as a path and needs no leading slash.
  EXPECT_THROW(HttpUrl(std::wstring(L"nope")), std::runtime_error);
  HttpUrl wide;
  EXPECT_FALSE(wide.Parse(L"/\u00e9t\u00e9"));  // non-ASCII must arrive percent-encoded
  EXPECT_FALSE(wide.Parse(std::wstring(1, wchar_t(0xD800))));
  EXPECT_TRUE(wide.Parse(L"/%C3%A9t%C3%A9"));
  EXPECT_EQ(wide.Segments().at(0), L"\u00e9t\u00e9");
  EXPECT_EQ(wide.ToString(), L"/%c3%a9t%c3%a9");
}

// The escaped slash shows how the accessors differ: Segments keeps "a/b" as one piece, GetPathText
// joins the pieces so the border is lost, GetPathSegment turns the slash into a backslash, and
// ToString writes "%2f" again.
TEST(HttpUrlParse, KeepsPartsDecoded) {
  HttpUrl url(std::wstring(L"https://h%41st/a%2Fb/c?n%20m=v%26w#fr%23"));
  EXPECT_EQ(url.Scheme(), L"https");
  EXPECT_EQ(url.Host(), L"hAst");
  ASSERT_EQ(url.Segments().size(), 2u);
  EXPECT_EQ(url.Segments()[0], L"a/b");
  EXPECT_EQ(url.GetPathText(), L"/a/b/c");
  EXPECT_EQ(url.GetPathSegment(0), L"a\\b");
  EXPECT_EQ(url.GetPathSegment(2), L"");
  ASSERT_EQ(url.Query().size(), 1u);
  EXPECT_EQ(url.Query().begin()->first, L"n m");
  EXPECT_EQ(url.Query().begin()->second, L"v&w");
  EXPECT_EQ(url.Fragment(), L"fr#");
  EXPECT_EQ(url.ToString(), L"https://hAst/a%2fb/c?n%20m=v%26w#fr%23");
}

TEST(HttpUrlBuild, PathsSegmentsAndQuery) {
  // A URL without a path is "*", while one with an empty path, HttpUrl(L"") below, is "/".
  HttpUrl empty;
  EXPECT_EQ(empty.ToString(), L"*");
  HttpUrl a(L"a//b/");
  HttpUrl b(L"/a/b");
  EXPECT_EQ(a.Segments(), b.Segments());
  EXPECT_EQ(a.ToString(), L"/a/b");

  HttpUrl segment(L"");
  segment.AppendSegment(L"a/b");
  EXPECT_EQ(segment.ToString(), L"/a%2fb");
  HttpUrl trailing(L"/x");
  // An empty segment is kept when appended and shows as a trailing slash, which parsing would
  // drop.
  trailing.AppendSegment(L"");
  EXPECT_EQ(trailing.ToString(), L"/x/");
  EXPECT_EQ(HttpUrl(L"").ToString(), L"/");

  HttpUrlHvso hv(L"/+HV/entry");
  hv.AppendRepositorySegment(L"42");
  EXPECT_EQ(hv.GetRequestTarget(), L"/%2bHV/entry/42");
  hv.AddQueryParam(L"b", L"2");
  hv.AddQueryParam(L"a", L"");
  hv.AddQueryParam(L"b", L"1");
  EXPECT_EQ(hv.GetRequestTarget(), L"/%2bHV/entry/42?a=&b=2&b=1");
  HttpUrlHvso copy = hv;
  EXPECT_EQ(copy.GetRequestTarget(), hv.GetRequestTarget());
}

// A plain path is kept as its text until it is asked for in pieces; every
// path must read as the same segments appended one by one.
TEST(HttpUrlBuild, SetPathReadsAsItsSegments) {
  const wchar_t* paths[] = {L"/Folder/Document_1.tif", L"/a//b/", L"/a%20b", L"/a/./b/..", L"/a b", L"/\u00fc/x",
                            L"/x:y@z/+$", L"/", L"//", L"/a\\b"};
  for (const wchar_t* text : paths) {
    for (const wchar_t* start : {L"/old/path", L"http://host:81/old", L"https://h/old?q=1&r=a%20b#f"}) {
      HttpUrlHvso set(std::wstring{start});
      set.SetPath(text);
      HttpUrlHvso built(std::wstring{start});
      built.SetPath(L"");
      std::wstring_view rest(text);
      while (!rest.empty()) {
        size_t slash = rest.find(L'/');
        // A slash at 0 marks an empty piece, which is skipped: "/a//b/" appends a, then b. When no
        // slash is left, the rest is the last segment.
        if (slash != 0) built.AppendSegment(rest.substr(0, slash));
        rest.remove_prefix(slash == std::wstring_view::npos ? rest.size() : slash + 1);
      }
      // Appended to a text that is already there, before any cache holds it.
      std::wstring appended = L"/hv";
      set.AppendRequestTarget(appended);
      EXPECT_EQ(appended, L"/hv" + built.CopyRequestTarget()) << text << " from " << start;
      EXPECT_EQ(set.GetPathText(), built.GetPathText()) << text << " from " << start;
      EXPECT_EQ(set.ToString(), built.ToString()) << text << " from " << start;
      EXPECT_EQ(set.GetRequestTarget(), built.GetRequestTarget()) << text << " from " << start;
      EXPECT_EQ(set.Segments(), built.Segments()) << text << " from " << start;
      HttpUrlEntryPath entry(set);
      EXPECT_EQ(entry.CopyEntryPath(), HttpUrlEntryPath(built).GetEntryPath()) << text;
    }
  }
}

// UTF-16 order differs from code point order here: U+10400 is the pair D801 DC00, and D801 is
// below FF21, so it comes before U+FF21 although its code point is higher. Comparing 32-bit
// wchar_t values directly would swap the two.
TEST(HttpUrlBuild, QueryOrderIsUtf16Ordinal) {
  HttpUrl url(L"/");
  url.AddQueryParam(L"\uff21", L"1");                 // U+FF21 sorts after a supplementary character
  url.AddQueryParam(std::wstring(1, wchar_t(0x10400)), L"2");
  url.AddQueryParam(L"Z", L"3");
  std::vector<std::wstring> names;
  for (const auto& [name, value] : url.Query()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::wstring>{L"Z", std::wstring(1, wchar_t(0x10400)), L"\uff21"}));
}

TEST(HttpUrlCache, EveryChangeDropsEveryCachedText) {
  // In an entry path the backslash separates, and a slash stands for a backslash inside a segment,
  // so "A/B" is the segment "A\B". The reads that follow fill the caches which the later changes
  // must drop.
  HttpUrlEntryPath url(L"\\Folder\\A/B");
  ASSERT_EQ(url.Segments(), (std::vector<std::wstring>{L"Folder", L"A\\B"}));
  EXPECT_EQ(url.GetRequestTarget(), L"/Folder/A%5cB");
  EXPECT_EQ(url.GetEntryPath(), L"\\Folder\\A/B");
  EXPECT_EQ(url.ToString(), L"/Folder/A%5cB");

  HttpUrl& base = url;  // changed through the base: the derived caches go too
  base.AppendRepositorySegment(L"C");
  EXPECT_EQ(url.GetEntryPath(), L"\\Folder\\A/B\\C");
  EXPECT_EQ(url.GetRequestTarget(), L"/Folder/A%5cB/C");
  base.AddQueryParam(L"k", L"v");
  EXPECT_EQ(url.GetRequestTarget(), L"/Folder/A%5cB/C?k=v");
  EXPECT_EQ(url.CopyRequestTarget(), L"/Folder/A%5cB/C?k=v");
  std::wstring appended = L"/hv";
  url.AppendRequestTarget(appended);  // from the cache
  EXPECT_EQ(appended, L"/hv/Folder/A%5cB/C?k=v");
  base.Reset();
  EXPECT_EQ(url.GetRequestTarget(), L"*");
  EXPECT_EQ(url.GetEntryPath(), L"*");

  HttpUrlEntryPath root(L"\\");
  EXPECT_TRUE(root.Segments().empty());
  EXPECT_EQ(root.GetEntryPath(), L"\\");
  EXPECT_EQ(root.GetRequestTarget(), L"/");
  HttpUrlHvso target(L"/x");
  EXPECT_EQ(target.CopyRequestTarget(), L"/x");  // built without filling the cache
  HttpUrlEntryPath fromHvso(target);
  EXPECT_EQ(fromHvso.GetEntryPath(), L"\\x");
}

// Building accepts the bad text; the error comes when it is escaped, with a message that tells
// path from query but not a query name from its value.
TEST(HttpUrlBuild, LoneSurrogatesThrowTheirText) {
  std::wstring lone(1, wchar_t(0xDC00));
  struct Case {
    int part;
    const char* what;
  } cases[] = {{0, "Escape path part failed"}, {1, "failed escape query"}, {2, "failed escape query"}};
  for (const auto& c : cases) {
    HttpUrlHvso url(L"/a");
    if (c.part == 0) url.AppendSegment(lone);
    if (c.part == 1) url.AddQueryParam(L"q", lone);
    if (c.part == 2) url.AddQueryParam(lone, L"v");
    try {
      (void)url.GetRequestTarget();
      ADD_FAILURE() << c.what;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.what);
    }
    EXPECT_THROW((void)url.ToString(), std::exception);  // the cache stays empty
  }
}

}  // namespace
}  // namespace repoclient
