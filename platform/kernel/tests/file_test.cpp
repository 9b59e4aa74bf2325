// Files by handle and by name, paths, temporary files and the CRT's wide
// file calls.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "io.h"
#include "kernel_test_support.h"
#include "windows.h"

using kerneltest::Handle;

namespace {

// P and N name the same file, in wide characters for the calls under test and in narrow ones for
// checking. Put, Get and Exists use the standard library and stat, so the results are not judged
// by the code being tested.
class Files : public ::testing::Test {
 protected:
  std::wstring P(const std::wstring& name) const { return dir_.wpath() + L"/" + name; }
  std::string N(const std::string& name) const { return dir_.path() + "/" + name; }
  void Put(const std::string& name, const std::string& content) { std::ofstream(N(name), std::ios::binary) << content; }
  std::string Get(const std::string& name) {
    std::ifstream in(N(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Exists(const std::string& name) {
    struct stat st;
    return stat(N(name).c_str(), &st) == 0;
  }
  kerneltest::ScopedRuntimeDir dir_;
};

// One row: whether "f.txt" exists beforehand with the content "old", then what CreateFileW must
// return, report and leave on disk.
struct DispositionCase {
  DWORD disposition;
  bool exists;
  bool opens;
  DWORD lastError;
  const char* contentAfter;  // null: no file
};

class Dispositions : public Files, public ::testing::WithParamInterface<DispositionCase> {};

TEST_P(Dispositions, CreateFileFollowsWindows) {
  const DispositionCase& c = GetParam();
  if (c.exists) Put("f.txt", "old");
  // A value no row expects. Where ERROR_SUCCESS is expected, CreateFileW must therefore have reset
  // the last error itself.
  SetLastError(12345);
  HANDLE h = CreateFileW(P(L"f.txt").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
  EXPECT_EQ(GetLastError(), c.lastError);
  // Closed before the content is read back, as the handle shares nothing.
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (c.contentAfter) {
    EXPECT_EQ(Get("f.txt"), c.contentAfter);
  } else {
    EXPECT_FALSE(Exists("f.txt"));
  }
}

// Two dispositions succeed on an existing file and still report ERROR_ALREADY_EXISTS:
// CREATE_ALWAYS empties it, OPEN_ALWAYS keeps "old". A refused CREATE_NEW must leave the content
// alone.
INSTANTIATE_TEST_SUITE_P(
    All, Dispositions,
    ::testing::Values(DispositionCase{CREATE_NEW, false, true, ERROR_SUCCESS, ""},
                      DispositionCase{CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
                      DispositionCase{CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
                      DispositionCase{CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
                      DispositionCase{OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
                      DispositionCase{OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
                      DispositionCase{OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
                      DispositionCase{OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
                      DispositionCase{TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
                      DispositionCase{TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""}));

// The access and sharing of an open that is still held, then of a second one on the same file.
struct ShareCase {
  DWORD firstAccess, firstShare, secondAccess, secondShare;
  bool secondOpens;
};

class ShareModes : public Files, public ::testing::WithParamInterface<ShareCase> {};

TEST_P(ShareModes, SecondOpenWithinTheProcess) {
  const ShareCase& c = GetParam();
  Put("s.txt", "x");
  Handle first(CreateFileW(P(L"s.txt").c_str(), c.firstAccess, c.firstShare, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_NE(first.h, INVALID_HANDLE_VALUE);
  // A refused writer asks for CREATE_ALWAYS: it must truncate nothing.
  DWORD disposition = !c.secondOpens && (c.secondAccess & GENERIC_WRITE) ? CREATE_ALWAYS : OPEN_EXISTING;
  Handle second(CreateFileW(P(L"s.txt").c_str(), c.secondAccess, c.secondShare, nullptr, disposition, 0, nullptr));
  EXPECT_EQ(second.h != INVALID_HANDLE_VALUE, c.secondOpens);
  if (!c.secondOpens) {
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  }
  // Holds for each row: a refused open may not truncate, and an allowed one uses OPEN_EXISTING and
  // writes nothing.
  EXPECT_EQ(Get("s.txt"), "x");
}

// Sharing is checked in both directions. A reader that shares only reading is refused while a
// writer is open, and gets in once it adds FILE_SHARE_WRITE. A first open with share 0 keeps out
// even another reader.
INSTANTIATE_TEST_SUITE_P(
    All, ShareModes,
    ::testing::Values(ShareCase{GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
                      ShareCase{GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, FILE_SHARE_READ, false},
                      ShareCase{GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, false},
                      ShareCase{GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
                      ShareCase{GENERIC_READ, 0, GENERIC_READ, FILE_SHARE_READ, false},
                      ShareCase{GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, true}));

TEST_F(Files, ReadWriteSeekSizeAndOverlappedPositions) {
  Handle h(CreateFileW(P(L"rw.bin").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  ASSERT_NE(h.h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileType(h), FILE_TYPE_DISK);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
  EXPECT_EQ(n, 11u);
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 11);
  // Position 6 skips "hello ", so the read with a 16-byte buffer returns just the five bytes left.
  EXPECT_EQ(SetFilePointer(h, 6, nullptr, FILE_BEGIN), 6u);
  char buf[16] = {};
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "world");
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));  // at the end: TRUE, 0 bytes
  EXPECT_EQ(n, 0u);
  // The position is 11, so moving back 20 would end at -9.
  EXPECT_EQ(SetFilePointer(h, -20, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  LARGE_INTEGER to, at;
  // Cutting the file at position 5 leaves "hello", which the reads below rely on.
  to.QuadPart = 5;
  ASSERT_TRUE(SetFilePointerEx(h, to, &at, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(h));
  // Starts nonzero to show that GetFileSize writes the high half.
  DWORD high = 7;
  EXPECT_EQ(GetFileSize(h, &high), 5u);
  EXPECT_EQ(high, 0u);
  // Manual-reset and not yet signalled, so the wait with timeout 0 succeeds only if ReadFile has
  // set it.
  Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov{};
  // The file pointer stands at 5, so getting "ell" proves that the read takes its position from
  // the OVERLAPPED.
  ov.Offset = 1;
  ov.hEvent = done;
  ASSERT_TRUE(ReadFile(h, buf, 3, &n, &ov));
  EXPECT_EQ(std::string(buf, 3), "ell");
  EXPECT_EQ(WaitForSingleObject(done, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, FALSE));
  EXPECT_EQ(n, 3u);
  // Position 5 is the end of the file. With an OVERLAPPED this fails with ERROR_HANDLE_EOF, unlike
  // the plain read above, which returned TRUE and 0 bytes.
  ov.Offset = 5;
  EXPECT_FALSE(ReadFile(h, buf, 3, &n, &ov));
  EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
  EXPECT_TRUE(FlushFileBuffers(h));
  Handle readOnly(CreateFileW(P(L"rw.bin").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr));
  EXPECT_EQ(readOnly.h, INVALID_HANDLE_VALUE);  // the first open shares nothing
}

TEST_F(Files, DeleteOnCloseAndDeleteWhileOpen) {
  HANDLE h = CreateFileW(P(L"t.tmp").c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(Exists("t.tmp"));
  CloseHandle(h);
  EXPECT_FALSE(Exists("t.tmp"));
  Put("held.txt", "x");
  // Shares reading but not deletion, which is why DeleteFileW is refused until the handle is
  // closed.
  Handle held(CreateFileW(P(L"held.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(DeleteFileW(P(L"held.txt").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(held.h);
  // Cleared so that the wrapper no longer holds the handle just closed.
  held.h = nullptr;
  EXPECT_TRUE(DeleteFileW(P(L"held.txt").c_str()));
  EXPECT_FALSE(DeleteFileW(P(L"held.txt").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A missing folder reports a different error from a missing file in an existing folder.
  EXPECT_FALSE(DeleteFileW(P(L"nodir/held.txt").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(Files, WindowsPathsMapToNativeOnes) {
  // The native folder behind a drive letter; the loop below then turns each slash into a
  // backslash.
  std::wstring windows = L"C:" + dir_.wpath() + L"\\sub\\a.txt";
  for (wchar_t& c : windows)
    if (c == L'/') c = L'\\';
  // The prefix must be dropped even when the rest mixes both kinds of slash.
  ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + dir_.wpath() + L"\\sub").c_str(), nullptr));
  Handle h(CreateFileW(windows.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  ASSERT_NE(h.h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(Exists("sub/a.txt"));
  // Without a slash after the colon the path is relative to a drive's current folder, and such
  // names are refused.
  EXPECT_EQ(CreateFileW(L"C:relative.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  // The wide name must reach the disk as UTF-8; "é", for instance, as the bytes C3 A9.
  Handle utf8(CreateFileW(P(L"\u00e9t\u00e9 \u65e5\u672c.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  EXPECT_TRUE(Exists("\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt"));
}

TEST_F(Files, MoveCopyDirectoriesAttributesAndFind) {
  Put("a.txt", "A");
  Put("b.txt", "B");
  // A plain move does not replace an existing target; the same move with the flag does.
  EXPECT_FALSE(MoveFileW(P(L"a.txt").c_str(), P(L"b.txt").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(MoveFileExW(P(L"a.txt").c_str(), P(L"b.txt").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(Get("b.txt"), "A");
  EXPECT_FALSE(Exists("a.txt"));
  // The last argument forbids overwriting, so the first copy works and the repeat fails.
  EXPECT_TRUE(CopyFileW(P(L"b.txt").c_str(), P(L"c.TXT").c_str(), TRUE));
  EXPECT_FALSE(CopyFileW(P(L"b.txt").c_str(), P(L"c.TXT").c_str(), TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_EQ(Get("c.TXT"), "A");
  EXPECT_TRUE(CreateDirectoryW(P(L"d").c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryW(P(L"d").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateDirectoryW(P(L"x/y").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // Gives the folder an entry, so that removing it must fail.
  Put("d/inner", "");
  EXPECT_FALSE(RemoveDirectoryW(P(L"d").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  EXPECT_EQ(GetFileAttributesW(P(L"d").c_str()), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesW(P(L"b.txt").c_str()), FILE_ATTRIBUTE_NORMAL);
  // With no write bit left, the file must show as read-only.
  chmod(N("b.txt").c_str(), 0444);
  EXPECT_EQ(GetFileAttributesW(P(L"b.txt").c_str()), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(GetFileAttributesW(P(L"none").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(GetFileAttributesExW(P(L"c.TXT").c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(data.nFileSizeLow, 1u);

  // A set, because the order in which files are found is not part of the test.
  std::set<std::wstring> found;
  WIN32_FIND_DATAW fd;
  HANDLE f = FindFirstFileW((dir_.wpath() + L"\\*.txt").c_str(), &fd);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  // FindFirstFileW has already delivered the first entry, so it is stored before asking for the
  // next.
  do found.insert(fd.cFileName);
  while (FindNextFileW(f, &fd));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(f));
  EXPECT_EQ(found, (std::set<std::wstring>{L"b.txt", L"c.TXT"}));  // case does not count
  EXPECT_EQ(FindFirstFileW(P(L"*.none").c_str(), &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // No match in an existing folder and a missing folder give different errors.
  EXPECT_EQ(FindFirstFileW(P(L"nodir/*").c_str(), &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(Files, TempPathAndExclusiveTempFileNames) {
  // Points the temporary folder at the test's own one; unset again at the end so that later tests
  // do not inherit it.
  setenv("TMPDIR", dir_.path().c_str(), 1);
  wchar_t path[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, path);
  EXPECT_EQ(std::wstring(path, n), dir_.wpath() + L"/");
  // n leaves out the terminator, while the size needed counts it. The loop below goes on using
  // `path`, so this refused call must leave it intact.
  EXPECT_EQ(GetTempPathW(3, path), n + 1);  // too small: the size needed
  std::set<std::wstring> names;
  // <dir>/hpm, one to four upper-case hexadecimal digits, ".tmp".
  auto wellFormed = [&](const std::wstring& name) {
    std::wstring head = dir_.wpath() + L"/hpm";
    if (name.compare(0, head.size(), head) != 0 || !name.ends_with(L".tmp")) return false;
    // What remains between the prefix and the four characters of ".tmp"; for "hpm1A2B.tmp" that is
    // "1A2B".
    std::wstring hex = name.substr(head.size(), name.size() - head.size() - 4);
    return !hex.empty() && hex.size() <= 4 && hex.find_first_not_of(L"0123456789ABCDEF") == std::wstring::npos;
  };
  for (int i = 0; i < 100; ++i) {
    wchar_t name[MAX_PATH];
    // Number 0 asks for a free name and creates the file. Only the first three letters of the
    // prefix may appear.
    UINT u = GetTempFileNameW(path, L"hpmXYZ", 0, name);
    ASSERT_NE(u, 0u);
    EXPECT_TRUE(wellFormed(name)) << std::filesystem::path(name).string();
    struct stat st;
    ASSERT_EQ(stat(std::filesystem::path(name).c_str(), &st), 0);
    // Only the owner may read or write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    names.insert(name);
  }
  // The files stay in place during the loop, so no name may come up twice.
  EXPECT_EQ(names.size(), 100u);
  wchar_t fixed[MAX_PATH];
  EXPECT_EQ(GetTempFileNameW(path, L"lsb", 0x1A2B, fixed), 0x1A2Bu);
  EXPECT_EQ(std::wstring(fixed), dir_.wpath() + L"/lsb1A2B.tmp");
  EXPECT_FALSE(Exists("lsb1A2B.tmp"));  // a given number makes the name only
  EXPECT_EQ(GetTempFileNameW((dir_.wpath() + L"/missing").c_str(), L"x", 0, fixed), 0u);
  unsetenv("TMPDIR");
}

TEST_F(Files, FullShortAndModulePaths) {
  wchar_t buf[MAX_PATH];
  LPWSTR part = nullptr;
  // ".." takes "b" away and "." disappears. `part` must then point at the last component.
  DWORD n = GetFullPathNameW(L"/a/b/../c/./d.txt", MAX_PATH, buf, &part);
  EXPECT_EQ(std::wstring(buf, n), L"/a/c/d.txt");
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(std::wstring(part), L"d.txt");
  wchar_t small[4];
  // "/a/b" has four characters and needs five with the terminator, one more than the buffer holds.
  EXPECT_EQ(GetFullPathNameW(L"/a/b", 4, small, nullptr), 5u);
  Put("long name.txt", "");
  // No separate short name is made: an existing file gives back its own path, and the length
  // leaves out the terminator.
  EXPECT_EQ(GetShortPathNameW(P(L"long name.txt").c_str(), buf, MAX_PATH), P(L"long name.txt").size());
  EXPECT_EQ(std::wstring(buf), P(L"long name.txt"));
  EXPECT_EQ(GetShortPathNameW(P(L"missing.txt").c_str(), buf, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Files, CrtWideCalls) {
  std::wstring windows = dir_.wpath() + L"\\crt.txt";
  FILE* f = nullptr;
  // Text mode must not turn "\n" into two characters, which the size of 5 below confirms.
  ASSERT_EQ(_wfopen_s(&f, windows.c_str(), L"wt"), 0);
  fputs("line\n", f);
  fclose(f);
  EXPECT_EQ(Get("crt.txt"), "line\n");
  // A mode string that asks for an encoding is refused rather than ignored.
  EXPECT_EQ(_wfopen(windows.c_str(), L"r, ccs=UTF-8"), nullptr);
  struct _stat st;
  ASSERT_EQ(_wstat(windows.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
  // Mode 0 asks only whether the file exists.
  EXPECT_EQ(_waccess(windows.c_str(), 0), 0);
  Put("other.txt", "");
  // POSIX rename would replace the target; this call must fail and leave both files, as the next
  // rename still needs the source.
  EXPECT_NE(_wrename(windows.c_str(), P(L"other.txt").c_str()), 0);  // no replacing
  EXPECT_EQ(_wrename(windows.c_str(), P(L"moved.txt").c_str()), 0);
  EXPECT_EQ(_wunlink(P(L"moved.txt").c_str()), 0);
  EXPECT_NE(_waccess(P(L"moved.txt").c_str(), 0), 0);
  EXPECT_EQ(_wremove(P(L"other.txt").c_str()), 0);
}

}  // namespace
