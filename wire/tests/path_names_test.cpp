/*
 * Checks how backslash-separated entry paths and names are split, checked and trimmed, and how
 * text is cut into words. Most cases are tables of input and expected output, run in one loop per
 * function. A forward slash is an ordinary name character here, so only a backslash separates.
 * Functions that hand back a BSTR get one already holding "stale" in most tests, so a result left
 * unset shows. Refusals come back either as a returned HRESULT or as a thrown one, depending on
 * the function.
 */
#include "wire/path_names.h"

#include <gtest/gtest.h>

#include "wire/error_codes.h"
#include "wire/http_url.h"

namespace repoclient {
namespace {

TEST(SwapPathSeparators, ExchangesBothWays) {
  EXPECT_EQ(SwapPathSeparators(L"\\a/b\\"), L"/a\\b/");
  EXPECT_EQ(SwapPathSeparators(SwapPathSeparators(L"\\a/b\\").c_str()), L"\\a/b\\");
  EXPECT_EQ(SwapPathSeparators(static_cast<const wchar_t*>(nullptr)), L"");
}

// The last two rows fix the order of the checks: 255 letters plus a backslash fail for the
// character although 256 is also too long, and 256 spaces fail for the length although a trailing
// space is also refused.
TEST(ValidateEntryName, ChecksInOrder) {
  struct Case {
    std::wstring name;
    HRESULT hr;
  } cases[] = {
      {L"a.", S_OK},
      {L" a", S_OK},
      {L"a/b", S_OK},
      {std::wstring(255, L'n'), S_OK},
      {L"\u00e9t\u00e9", S_OK},
      {L"a ", kHrServerInvalidObjectName},
      {L"..", kHrServerInvalidObjectName},
      {L".", kHrServerInvalidObjectName},
      {L"a\\b", kHrServerInvalidObjectName},
      {L"a\tb", kHrServerInvalidObjectName},
      {L"a\u0085", kHrServerInvalidObjectName},
      {L"", kHrServerInvalidObjectName},
      {std::wstring(256, L'n'), kHrServerOutOfRange},
      {std::wstring(255, L'n') + L"\\", kHrServerInvalidObjectName},  // bad character before the length
      {std::wstring(256, L' '), kHrServerOutOfRange},                  // length before the trailing space
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateEntryName(c.name.c_str()), c.hr) << testing::PrintToString(c.name);
  EXPECT_EQ(ValidateEntryName(nullptr), kHrServerInvalidObjectName);
}

TEST(TestICU, ConvertsThePlainText) { EXPECT_TRUE(TestICU()); }

}  // namespace
}  // namespace repoclient

namespace repoclient {
namespace {

// Owns one BSTR for a test. The functions write through &b, and the destructor frees whatever b
// holds by then, so results need no cleanup even when a check fails.
struct Bstr {
  BSTR b = nullptr;
  Bstr() = default;
  explicit Bstr(const wchar_t* text) : b(SysAllocString(text)) {}
  ~Bstr() { SysFreeString(b); }
  std::wstring text() const { return std::wstring(hv::BstrView(b)); }
};

// A trailing backslash does not change the result, and a returned parent keeps its own. A
// top-level entry gets a null parent just as the root does, so only the root flag tells the two
// apart.
TEST(SplitPathAndName, SplitsTopLevelNestedAndRoot) {
  struct Case {
    const wchar_t* path;
    const wchar_t* name;
    const wchar_t* parent;  // null: no parent
    bool root;
  } cases[] = {
      {L"\\A\\B\\C\\", L"C", L"\\A\\B\\", false},
      {L"\\A\\B\\C", L"C", L"\\A\\B\\", false},
      {L"\\Folder", L"Folder", nullptr, false},
      {L"\\", L"\\", nullptr, true},
      {L"\\\\", L"\\", nullptr, true},
      {L"\\a/b\\c/d", L"c/d", L"\\a/b\\", false},
  };
  for (const auto& c : cases) {
    Bstr path(c.path), name(L"stale"), parent(L"stale");
    bool root = false;
    SplitPathAndName(path.b, &name.b, &parent.b, &root);
    EXPECT_EQ(name.text(), c.name) << c.path;
    if (c.parent)
      EXPECT_EQ(parent.text(), c.parent) << c.path;
    else
      EXPECT_EQ(parent.b, nullptr) << c.path;
    EXPECT_EQ(root, c.root) << c.path;
  }
  // A path must start with a backslash; an empty one or one starting with a forward slash throws
  // the HRESULT by value.
  for (const wchar_t* bad : {L"A\\B", L"", L"/A"}) {
    Bstr path(bad), name, parent;
    bool root = false;
    try {
      SplitPathAndName(path.b, &name.b, &parent.b, &root);
      ADD_FAILURE() << bad;
    } catch (HRESULT hr) {
      EXPECT_EQ(hr, kHrBadResponse);
    }
  }
}

// Unlike SplitPathAndName, this gives a top-level entry the root as its parent; null is left for
// the root itself.
TEST(GetParentPath, TopLevelGetsTheRootAndTheRootNone) {
  struct Case {
    const wchar_t *path, *parent;
  } cases[] = {{L"\\A\\B\\C", L"\\A\\B\\"}, {L"\\Folder", L"\\"}, {L"\\", nullptr}};
  for (const auto& c : cases) {
    Bstr path(c.path), parent(L"stale");
    GetParentPath(path.b, &parent.b);
    if (c.parent)
      EXPECT_EQ(parent.text(), c.parent);
    else
      EXPECT_EQ(parent.b, nullptr);
  }
}

TEST(GetNameAndParentFromUrl, WalksTheSegments) {
  struct Case {
    const wchar_t* entryPath;
    const wchar_t *name, *parent;
    bool root;
  } cases[] = {
      {L"\\Folder", L"Folder", L"\\", false},
      {L"\\A\\B\\C", L"C", L"\\A\\B\\", false},
      {L"\\A/x\\B/y", L"B/y", L"\\A/x\\", false},
      {L"\\", L"\\", nullptr, true},
  };
  for (const auto& c : cases) {
    Bstr name(L"stale"), parent(L"stale");
    // Starts as the opposite of the expected flag, so the check fails if the function does not
    // write it.
    bool root = !c.root;
    GetNameAndParentFromUrl(HttpUrlEntryPath(c.entryPath), &name.b, &parent.b, &root);
    EXPECT_EQ(name.text(), c.name) << c.entryPath;
    if (c.parent)
      EXPECT_EQ(parent.text(), c.parent);
    else
      EXPECT_EQ(parent.b, nullptr);
    EXPECT_EQ(root, c.root);
  }
}

// Only the end is trimmed, and the first character stays even if it is a space: three spaces
// become one. U+3000 counts as whitespace too.
TEST(TrimTrailingWhitespace, KeepsTheFirstCharacter) {
  struct Case {
    const wchar_t *in, *out;
  } cases[] = {
      {L"abc \t", L"abc"}, {L"   ", L" "}, {L"abc", L"abc"}, {L"", L""}, {L"a\u3000\r\n", L"a"}, {L" x ", L" x"},
  };
  for (const auto& c : cases) {
    Bstr text(c.in);
    TrimTrailingWhitespace(&text.b);
    EXPECT_EQ(text.text(), c.out) << c.in;
  }
}

// Each call yields a word and the delimiters after it, and moves position past both. Text that
// opens with delimiters yields an empty word first. An @ inside a word does not end it, while
// U+00B2 and U+0192 count as delimiters.
TEST(SplitWordAndDelimiters, HandsOutWordsThenThrows) {
  struct Case {
    const wchar_t* text;
    std::vector<std::pair<std::wstring, std::wstring>> words;
  } cases[] = {
      {L"Hello, world", {{L"Hello", L", "}, {L"world", L""}}},
      {L"x\u00b2", {{L"x", L"\u00b2"}}},
      {L"user@host.", {{L"user@host", L"."}}},
      {L"  lead", {{L"", L"  "}, {L"lead", L""}}},
      {L"\u00e9t\u00e9 \u0192x", {{L"\u00e9t\u00e9", L" \u0192"}, {L"x", L""}}},
  };
  for (const auto& c : cases) {
    Bstr text(c.text);
    uint32_t position = 0;
    std::wstring word = L"stale", delimiters = L"stale";
    for (const auto& [w, d] : c.words) {
      SplitWordAndDelimiters(text.b, &position, word, delimiters);
      EXPECT_EQ(word, w) << c.text;
      EXPECT_EQ(delimiters, d) << c.text;
    }
    // Position now stands at the end of the text, so one more call must throw, and it must also
    // clear the word left from the last call.
    try {
      SplitWordAndDelimiters(text.b, &position, word, delimiters);
      ADD_FAILURE() << "no end for " << testing::PrintToString(std::wstring(c.text));
    } catch (HRESULT hr) {
      EXPECT_EQ(hr, kHrNoMoreWords);
      EXPECT_EQ(word, L"");
    }
  }
  Bstr text(L"Hello, world");
  uint32_t position = 0;
  std::wstring word, delimiters;
  SplitWordAndDelimiters(text.b, &position, word, delimiters);
  // "Hello" takes 5 characters and ", " takes 2, so the next word starts at index 7.
  EXPECT_EQ(position, 7u);
}

}  // namespace
}  // namespace repoclient
