// String tables and FormatMessage over compiled tables: module identity,
// language fallback, inserts, widths and the buffer protocol.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <string>

#include "winbase.h"
#include "globalmem.h"
#include "hvresource.h"
#include "winerror.h"
#include "winnls.h"
#include "winresource.h"

namespace {
// Gives each test two loaded fixture modules and an environment without locale variables. Tests
// that need a language set LANG themselves, and the next SetUp clears it again.
class Resources : public ::testing::Test {
 protected:
  void SetUp() override {
    // LC_ALL and LC_MESSAGES outrank LANG, so a leftover value would hide the language a test
    // chooses.
    for (const char* n : {"LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(n);
    a_ = static_cast<HMODULE>(dlopen(NLS_FIXTURE_A, RTLD_NOW | RTLD_LOCAL));
    b_ = static_cast<HMODULE>(dlopen(NLS_FIXTURE_B, RTLD_NOW | RTLD_LOCAL));
    ASSERT_NE(a_, nullptr) << dlerror();
    ASSERT_NE(b_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (b_) dlclose(b_);
    if (a_) dlclose(a_);
  }
  // Ignores the returned length: a failed load leaves an empty string in the buffer, so a missing
  // id reads as L"". The last error stays available for the caller to check.
  static std::wstring Load(HMODULE m, UINT id) {
    wchar_t buf[128];
    LoadStringW(m, id, buf, 128);
    return buf;
  }
  // FormatMessageW from a module into a string; "<error N>" on failure.
  static std::wstring Format(DWORD flags, LPCVOID source, DWORD id, DWORD lang, ...) {
    va_list args;
    va_start(args, lang);
    wchar_t buf[512];
    DWORD n = FormatMessageW(flags, source, id, lang, buf, 512, &args);
    va_end(args);
    if (n == 0) return L"<error " + std::to_wstring(GetLastError()) + L">";
    // Built from the returned count, so a wrong count shows up in the comparison too.
    return std::wstring(buf, n);
  }
  HMODULE a_ = nullptr;
  HMODULE b_ = nullptr;
};

// Strings are stored in blocks of 16, and a language is chosen for a block, not for one string. Id
// n lies in block n / 16 + 1 at entry n % 16: id 17 is entry 1 of block 2, and id 40 is entry 8 of
// block 3.
TEST_F(Resources, StringsFollowTheUiLanguageWithFallbacks) {
  struct Case {
    const char* lang;
    UINT id;
    const wchar_t* text;
  } cases[] = {
      {"en_US.UTF-8", 1, L"One"},  {"fr_FR.UTF-8", 1, L"Un"},    {"fr_FR.UTF-8", 2, L"Deux"},
      {"de_DE.UTF-8", 1, L"Eins"},
      {"de_DE.UTF-8", 2, L""},      // the German block is chosen whole: id 2 is absent in it
      {"fr_FR.UTF-8", 17, L"Seventeen"},  // no French block 2: English
      {"es_ES.UTF-8", 1, L"Uno"},   // 0x040A absent: its neutral sublanguage 0x000A
      {"ja_JP.UTF-8", 1, L"One"},   // no Japanese at all: English
      {"C", 40, L"Caf\u00E9 \U0001F600 \"quoted\" \\ tab\tend"},
  };
  for (const Case& c : cases) {
    // Overwrites the language of the previous row, so the lookup has to follow the environment as
    // it is now.
    setenv("LANG", c.lang, 1);
    EXPECT_EQ(Load(a_, c.id), c.text) << c.lang << " " << c.id;
  }
}

TEST_F(Resources, TablesBelongToTheirModule) {
  EXPECT_EQ(Load(a_, 1), L"One");
  EXPECT_EQ(Load(b_, 3), L"Three, from B");
  EXPECT_EQ(Load(b_, 1), L"");  // A's string is not B's, though B links A
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  EXPECT_EQ(Load(nullptr, 1), L"Main program one");
  // The handle of the main program and a null module must lead to the same table.
  EXPECT_EQ(Load(static_cast<HMODULE>(dlopen(nullptr, RTLD_LAZY)), 1), L"Main program one");
  // Load is compiled into the test program, so its address belongs to the main program. Comparing
  // handles works because dlopen returns the same handle for an object that is already loaded.
  EXPECT_EQ(hv::ModuleFromAddress(reinterpret_cast<const void*>(&Load)), dlopen(nullptr, RTLD_LAZY));
  // B has no message table; the system's table is not B's either.
  EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_HMODULE, b_, 5, 0), L"<error 1813>");
  // With both flags the system table serves as the fallback once the module has no text for the
  // id.
  EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM, b_, 5, 0), L"Access is denied.\r\n");
}

TEST_F(Resources, LoadStringBufferForms) {
  LPCWSTR direct = nullptr;
  // With a size of 0 the buffer argument is the address of a pointer, which receives the location
  // of the stored text instead of a copy. The end of the text is known only from the returned
  // length, hence the explicit 9 below.
  EXPECT_EQ(LoadStringW(a_, 17, reinterpret_cast<LPWSTR>(&direct), 0), 9);
  EXPECT_EQ(std::wstring(direct, 9), L"Seventeen");
  wchar_t small[4];
  EXPECT_EQ(LoadStringW(a_, 17, small, 4), 3);  // cut, NUL-terminated
  EXPECT_STREQ(small, L"Sev");
  // A failed load still writes the terminator, replacing the "Sev" left from before. Load relies
  // on this.
  EXPECT_EQ(LoadStringW(a_, 999, small, 4), 0);
  EXPECT_STREQ(small, L"");
  // 70000 does not fit in 16 bits; it must find nothing rather than be cut to 4464.
  EXPECT_EQ(LoadStringW(a_, 70000, small, 4), 0);
  char narrow[16];
  // Six bytes hold five characters and the terminator. The accented letter takes one byte in the
  // ANSI code page, so it counts once.
  EXPECT_EQ(LoadStringA(a_, 40, narrow, 6), 5);
  EXPECT_STREQ(narrow, "Caf\xE9 ");
}

TEST_F(Resources, FindResourceExOfStringBlocks) {
  // Block 1 holds ids 0 to 15, so id 2 is its entry 2.
  HRSRC r = FindResourceExW(a_, RT_STRING, MAKEINTRESOURCEW(1), MAKELANGID(LANG_FRENCH, SUBLANG_FRENCH));
  ASSERT_NE(r, nullptr);
  const auto* block = static_cast<const wchar_t*>(LockResource(LoadResource(a_, r)));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(SizeofResource(a_, r) % sizeof(wchar_t), 0u);
  // Walk to entry 2 as the callers do: each entry is a length and its characters.
  const wchar_t* p = block;
  // An absent string has length 0 and still takes one element, which keeps the entry number equal
  // to the id's place in the block. Entry 1, "Un", has length 2 and is passed by a step of 3.
  for (int i = 0; i < 2; ++i) p += 1 + *p;
  EXPECT_EQ(std::wstring(p + 1, static_cast<size_t>(*p)), L"Deux");
  // An explicit language gets no fallback here, whereas LoadStringW under French finds id 17 in
  // the English block. The error tells a block missing in this language from one missing in all of
  // them, as block 9 is.
  EXPECT_EQ(FindResourceExW(a_, RT_STRING, MAKEINTRESOURCEW(2), 0x040C), nullptr);  // only English has block 2
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_LANG_NOT_FOUND);
  EXPECT_NE(FindResourceExW(a_, RT_STRING, MAKEINTRESOURCEW(2), 0x0409), nullptr);
  EXPECT_EQ(FindResourceExW(a_, RT_STRING, MAKEINTRESOURCEW(9), 0x0409), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  // Message tables are not reachable this way, although FormatMessageW reads one from the same
  // module.
  EXPECT_EQ(FindResourceExW(a_, RT_MESSAGETABLE, MAKEINTRESOURCEW(1), 0x0409), nullptr);
}

TEST_F(Resources, MessageLanguages) {
  constexpr DWORD kModule = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS;
  EXPECT_EQ(Format(kModule, a_, 0xC004235E, 0x0409), L"Another operation on which this operation depends failed.");
  EXPECT_EQ(Format(kModule, a_, 0xC004235E, 0x040C), L"Une autre op\u00E9ration dont celle-ci d\u00E9pend a \u00E9chou\u00E9.");
  // A language named explicitly must exist in the module: 1815 reports the missing language, and
  // 317 below a missing message id.
  EXPECT_EQ(Format(kModule, a_, 0xC004235E, 0x0407), L"<error 1815>");  // no German table
  EXPECT_EQ(Format(kModule, a_, 0x12345678, 0x0409), L"<error 317>");
  setenv("LANG", "de_DE.UTF-8", 1);  // language 0: German is absent, the system picks English
  EXPECT_EQ(Format(kModule, a_, 0xC004235E, 0), L"Another operation on which this operation depends failed.");
  setenv("LANG", "fr_FR.UTF-8", 1);
  EXPECT_EQ(Format(kModule, a_, 0xC004235E, 0).substr(0, 9), L"Une autre");
  // LANG_USER_DEFAULT resolves through the environment just as language 0 does.
  EXPECT_EQ(Format(kModule, a_, 0xC004235E, LANG_USER_DEFAULT).substr(0, 9), L"Une autre");
}

TEST_F(Resources, InsertsAndEscapes) {
  constexpr DWORD kModule = FORMAT_MESSAGE_FROM_HMODULE;
  // An insert without a format is a wide string; the others take the printf form between the
  // exclamation marks.
  EXPECT_EQ(Format(kModule, a_, 100, 0x0409, L"v", 42, 0xBEEF), L"Value v of 42 at 0000BEEF\r\n");
  // 5000000000 is above 2^32 and would print as 705032704 if it were read as 32 bits. The row also
  // mixes a narrow string and a 32-bit LONG, so each argument must be fetched at its own size.
  EXPECT_EQ(Format(kModule, a_, 102, 0x0409, 5000000000ULL, "narrow", LONG(-7)), L"5000000000 bytes, narrow, -7");
  EXPECT_EQ(Format(kModule, a_, 103, 0x0409), L"100% done\r\n\tnext.");
  EXPECT_EQ(Format(kModule | FORMAT_MESSAGE_IGNORE_INSERTS, a_, 100, 0x0409),
            L"Value %1 of %2!d! at %3!08X!\r\n");
  EXPECT_EQ(Format(kModule, a_, 100, 0x0409, nullptr) .substr(0, 6), L"Value ");
  wchar_t buf[64];
  EXPECT_EQ(FormatMessageW(kModule, a_, 100, 0x0409, buf, 64, nullptr), 0u);  // inserts need arguments
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // In array form every insert takes one pointer-sized slot, whatever its type, so the numbers are
  // widened to DWORD_PTR.
  DWORD_PTR array[] = {reinterpret_cast<DWORD_PTR>(L"w"), 7, 255};
  EXPECT_EQ(FormatMessageW(kModule | FORMAT_MESSAGE_ARGUMENT_ARRAY, a_, 100, 0x0409, buf, 64,
                           reinterpret_cast<va_list*>(array)),
            26u);
  EXPECT_STREQ(buf, L"Value w of 7 at 000000FF\r\n");
  // The number picks the argument, so text order and argument order may differ. A doubled percent
  // sign yields a plain one, and the 1 after it is then ordinary text.
  EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_STRING, L"%2 before %1, %%1 and %3!c!", 0, 0, L"x", L"y", L'z'),
            L"y before x, %1 and z");
}

TEST_F(Resources, WidthsAndBuffers) {
  constexpr DWORD kModule = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS;
  EXPECT_EQ(Format(kModule, a_, 101, 0x0409), L"Line one\r\nline two\r\n");
  // The full mask turns the line breaks of the message into spaces, the last one included.
  EXPECT_EQ(Format(kModule | FORMAT_MESSAGE_MAX_WIDTH_MASK, a_, 101, 0x0409), L"Line one line two ");
  // The low byte of the flags is the line width. "A fairly long message" would take 21 characters,
  // so the break comes before "message"; the last line fills exactly 20.
  EXPECT_EQ(Format(kModule | 20, a_, 104, 0x0409), L"A fairly long\r\nmessage that wraps\r\nat twenty characters");
  wchar_t small[10];
  // The text needs 20 characters and a terminator. FormatMessageW fails when they do not fit,
  // where LoadStringW cuts.
  EXPECT_EQ(FormatMessageW(kModule, a_, 101, 0x0409, small, 10, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  LPWSTR allocated = nullptr;
  // With this flag the buffer argument is the address of a pointer, and the size is only a
  // minimum. The caller owns the block and releases it with LocalFree, which returns null on
  // success.
  DWORD n = FormatMessageW(kModule | FORMAT_MESSAGE_ALLOCATE_BUFFER, a_, 101, 0x0409,
                           reinterpret_cast<LPWSTR>(&allocated), 0, nullptr);
  EXPECT_EQ(n, 20u);
  ASSERT_NE(allocated, nullptr);
  EXPECT_STREQ(allocated, L"Line one\r\nline two\r\n");
  EXPECT_EQ(LocalFree(allocated), nullptr);
  char narrow[64];
  // The count is in bytes of the ANSI code page: 50 characters give 50 bytes, where UTF-8 would
  // need 54 for the four accented letters.
  EXPECT_EQ(FormatMessageA(kModule, a_, 0xC004235E, 0x040C, narrow, 64, nullptr), 50u);
  EXPECT_EQ(std::string(narrow, 13), "Une autre op\xE9");
}

TEST_F(Resources, SystemMessages) {
  constexpr DWORD kSystem = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  EXPECT_EQ(Format(kSystem, nullptr, ERROR_ACCESS_DENIED, 0), L"Access is denied.\r\n");
  EXPECT_EQ(Format(kSystem, nullptr, static_cast<DWORD>(E_FAIL), 0), L"Unspecified error\r\n");
  // E_INVALIDARG is 0x80070057: facility 7 wraps a Win32 code, here 0x57 = 87, and the text is the
  // one for that code. 0x800706BA below unwraps to 1722 in the same way.
  EXPECT_EQ(Format(kSystem, nullptr, static_cast<DWORD>(E_INVALIDARG), 0), L"The parameter is incorrect.\r\n");
  EXPECT_EQ(Format(kSystem, nullptr, 0x800706BA, 0), L"The RPC server is unavailable.\r\n");
  EXPECT_EQ(Format(kSystem | FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr, 2, 0),
            L"The system cannot find the file specified. ");
  EXPECT_EQ(Format(kSystem, nullptr, 0x4005, 0), L"<error 317>");  // no text for the low half of E_FAIL
  // A module without a German table fails with 1815 instead.
  EXPECT_EQ(Format(kSystem, nullptr, 5, 0x0407), L"Access is denied.\r\n");  // neutral texts serve German
  EXPECT_EQ(Format(kSystem, nullptr, 5, LANG_USER_DEFAULT), L"Access is denied.\r\n");
  EXPECT_EQ(Format(kSystem, nullptr, 0x80040300, 0), L"<error 317>");
}
}  // namespace
