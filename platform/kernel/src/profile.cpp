// Profile (INI) files: GetPrivateProfileStringW, GetPrivateProfileIntW,
// WritePrivateProfileStringW.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cwctype>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "text.h"
#include "win32_error.h"

namespace hv::detail {
namespace {

// Reads and edits INI files as lists of lines. Nothing is cached between calls: ProfilePath turns
// the name into a native path, ReadProfile decodes and splits the text, and FindSection and
// IsEntry locate lines in it. A write changes that list and hands it to WriteProfile, which
// encodes it as it was found and replaces the file by rename. Lines that are not edited are kept
// as text, so comments in them survive. Writers hold WriteLock from the read to the rename;
// readers take no lock.
enum class Encoding { kUtf8, kUtf8Bom, kUtf16Le };

// The file's text, split into lines, with what it takes to write it back.
struct ProfileText {
  bool exists = false;
  Encoding encoding = Encoding::kUtf8;
  bool crlf = false;
  std::vector<std::wstring> lines;
};

std::wstring DecodeUtf16Le(const std::string& bytes, size_t from) {
  std::wstring out;
  // A lone byte at the end does not make a unit and is dropped.
  for (size_t i = from; i + 1 < bytes.size(); i += 2) {
    char32_t u = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      char32_t lo = static_cast<unsigned char>(bytes[i + 2]) | (static_cast<unsigned char>(bytes[i + 3]) << 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // Joins a surrogate pair into one wchar_t, which is 32 bits wide on Linux: D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        out += static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    // A surrogate without its partner becomes the replacement character.
    out += static_cast<wchar_t>(u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
  }
  return out;
}

void AppendUtf16Le(std::string& out, const std::wstring& text) {
  auto unit = [&](char32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  for (wchar_t wc : text) {
    char32_t c = static_cast<char32_t>(wc);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c >= 0x10000) {
      // The reverse of the decoder: 0x1F600 less 0x10000 is 0xF600, whose upper bits give D83D and
      // lower ten bits DE00.
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
}

std::wstring Trim(const std::wstring& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == L' ' || s[b] == L'\t')) ++b;
  while (e > b && (s[e - 1] == L' ' || s[e - 1] == L'\t')) --e;
  return s.substr(b, e - b);
}

// Compares one character at a time through towlower, so what counts as equal beyond ASCII depends
// on the current C locale.
bool SameName(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

// Where a profile file named by the caller lives.
bool ProfilePath(LPCWSTR fileName, std::string* path) {
  DWORD error = 0;
  if (!fileName || !*fileName) return Fail(ERROR_INVALID_PARAMETER);
  if (!hv::NativePath(fileName, path, &error)) return Fail(error);
  // A name that is not absolute is looked for in the Windows directory, not in the current one.
  if ((*path)[0] != '/') {
    wchar_t dir[4096];
    UINT n = GetWindowsDirectoryW(dir, 4096);
    if (n == 0 || n >= 4096) return Fail(ERROR_PATH_NOT_FOUND);
    *path = Utf8FromWide(dir) + "/" + *path;
  }
  return true;
}

ProfileText ReadProfile(const std::string& path) {
  ProfileText t;
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields no lines and exists = false, so lookups in it fall back to
  // their defaults.
  if (!in) return t;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string bytes = ss.str();
  t.exists = true;
  std::wstring text;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
    t.encoding = Encoding::kUtf16Le;
    text = DecodeUtf16Le(bytes, 2);
  } else if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    t.encoding = Encoding::kUtf8Bom;
    text = WideFromUtf8(std::string_view(bytes).substr(3));
  } else {
    text = WideFromUtf8(bytes);
  }
  // One CRLF anywhere decides for the whole file: WriteProfile then ends every line that way.
  t.crlf = text.find(L"\r\n") != std::wstring::npos;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find(L'\n', i);
    if (j == std::wstring::npos) j = text.size();
    std::wstring line = text.substr(i, j - i);
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    t.lines.push_back(line);
    i = j + 1;
  }
  return t;
}

// The name runs to the first closing bracket, and text after it is ignored; without a bracket it
// runs to the end of the line. "[ Main ] x" gives "Main".
bool IsSection(const std::wstring& line, std::wstring* name) {
  std::wstring t = Trim(line);
  if (t.empty() || t[0] != L'[') return false;
  size_t close = t.find(L']');
  *name = Trim(t.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1));
  return true;
}

bool IsEntry(const std::wstring& line, std::wstring* key, std::wstring* value) {
  std::wstring t = Trim(line);
  if (t.empty() || t[0] == L';' || t[0] == L'[') return false;
  // Splits at the first equals sign, so "a=b=c" has key "a" and value "b=c".
  size_t eq = t.find(L'=');
  if (eq == std::wstring::npos) return false;
  *key = Trim(t.substr(0, eq));
  *value = Trim(t.substr(eq + 1));
  // "=x" is no entry, but key and value have been overwritten by then; callers use them only after
  // a true result.
  return !key->empty();
}

// The index of the first line of the named section, or -1; *end is the line
// after its last entry.
long FindSection(const ProfileText& t, const std::wstring& section, size_t* end) {
  std::wstring name;
  for (size_t i = 0; i < t.lines.size(); ++i) {
    if (!IsSection(t.lines[i], &name) || !SameName(name, section)) continue;
    // The section runs to the next header or the end of the file, blank lines included. For "[A]",
    // "x=1", "", "[B]" the result is 0 with *end = 3. A second section of the same name is never
    // reached.
    size_t j = i + 1;
    while (j < t.lines.size() && !IsSection(t.lines[j], &name)) ++j;
    *end = j;
    return static_cast<long>(i);
  }
  return -1;
}

// Copies a NUL-separated list with its final second NUL, cutting it to the
// buffer as Windows does.
DWORD CopyList(const std::vector<std::wstring>& items, LPWSTR out, DWORD size) {
  if (size < 2) {
    if (size == 1) out[0] = 0;
    return 0;
  }
  DWORD used = 0;
  for (const auto& item : items) {
    for (wchar_t c : item) {
      // Two slots stay reserved for the closing NULs. With size 6, "ab" and "cd" store a, b, NUL,
      // c; at d, 4 + 2 >= 6 stops the copy and 4 is returned.
      if (used + 2 >= size) {
        out[size - 2] = out[size - 1] = 0;
        return size - 2;
      }
      out[used++] = c;
    }
    if (used + 2 >= size) {
      out[size - 2] = out[size - 1] = 0;
      return size - 2;
    }
    out[used++] = 0;
  }
  out[used] = 0;
  return used;
}

std::wstring Unquote(const std::wstring& v) {
  // Strips one pair of matching quotes only; a lone quote or a mixed pair stays as it is.
  if (v.size() >= 2 && (v[0] == L'"' || v[0] == L'\'') && v.back() == v[0]) return v.substr(1, v.size() - 2);
  return v;
}

// The first matching key wins, and value is left alone when nothing matches.
bool LookUp(const ProfileText& t, LPCWSTR section, LPCWSTR key, std::wstring* value) {
  size_t end = 0;
  long start = FindSection(t, section, &end);
  if (start < 0) return false;
  std::wstring k, v;
  for (size_t i = static_cast<size_t>(start) + 1; i < end; ++i)
    if (IsEntry(t.lines[i], &k, &v) && SameName(k, key)) {
      *value = Unquote(v);
      return true;
    }
  return false;
}

std::mutex& WriteLock() {
  static auto* m = new std::mutex;
  return *m;
}

bool WriteProfile(const std::string& path, const ProfileText& t) {
  std::wstring text;
  for (size_t i = 0; i < t.lines.size(); ++i) {
    text += t.lines[i];
    // The last line gets a line end too, even if the file had none there.
    text += t.crlf ? L"\r\n" : L"\n";
  }
  std::string bytes;
  if (t.encoding == Encoding::kUtf16Le) {
    bytes = "\xFF\xFE";
    AppendUtf16Le(bytes, text);
  } else {
    if (t.encoding == Encoding::kUtf8Bom) bytes = "\xEF\xBB\xBF";
    bytes += Utf8FromWide(text);
  }
  size_t slash = path.rfind('/');
  // Creates just the last directory level; if that fails, the open below reports the error.
  if (slash != std::string::npos && slash > 0) mkdir(path.substr(0, slash).c_str(), 0700);
  // The text goes to a temporary file beside the target, so the rename stays on one file system
  // and readers see either the old file or the complete new one.
  std::string part = path + ".hvpart-" + std::to_string(getpid());
  int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return FailErrno(errno);
  struct stat st;
  // The replacement is a new file, so the permission bits of the old one have to be carried over.
  if (stat(path.c_str(), &st) == 0) fchmod(fd, st.st_mode & 0777);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  int e = errno;
  // The order matters: the rename runs only after the close succeeded and all bytes were written,
  // so a failed write leaves the old file in place.
  if (close(fd) != 0 || done != bytes.size() || rename(part.c_str(), path.c_str()) != 0) {
    unlink(part.c_str());
    return FailErrno(e ? e : EIO);
  }
  return true;
}

}  // namespace
}  // namespace hv::detail

using namespace hv::detail;

extern "C" DWORD GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                                          LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName) {
  if (!lpReturnedString || nSize == 0) return 0;
  lpReturnedString[0] = 0;
  std::string path;
  if (!ProfilePath(lpFileName, &path)) return 0;
  ProfileText t = ReadProfile(path);
  // Without a section the result lists the section names; with a section but no key it lists that
  // section's keys.
  if (!lpAppName || !lpKeyName) {
    std::vector<std::wstring> names;
    std::wstring name, k, v;
    if (!lpAppName) {
      for (const auto& line : t.lines)
        if (IsSection(line, &name)) names.push_back(name);
    } else {
      size_t end = 0;
      long start = FindSection(t, lpAppName, &end);
      for (size_t i = start < 0 ? end : static_cast<size_t>(start) + 1; start >= 0 && i < end; ++i)
        if (IsEntry(t.lines[i], &k, &v)) names.push_back(k);
    }
    return CopyList(names, lpReturnedString, nSize);
  }
  std::wstring value;
  if (!LookUp(t, lpAppName, lpKeyName, &value)) {
    value = lpDefault ? lpDefault : L"";
    while (!value.empty() && value.back() == L' ') value.pop_back();
  }
  // Cut to leave room for the NUL, which the returned length does not count.
  DWORD n = value.size() < nSize ? static_cast<DWORD>(value.size()) : nSize - 1;
  std::wmemcpy(lpReturnedString, value.c_str(), n);
  lpReturnedString[n] = 0;
  return n;
}

extern "C" UINT GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault, LPCWSTR lpFileName) {
  std::string path;
  if (!lpAppName || !lpKeyName || !ProfilePath(lpFileName, &path)) return static_cast<UINT>(nDefault);
  std::wstring value;
  if (!LookUp(ReadProfile(path), lpAppName, lpKeyName, &value)) return static_cast<UINT>(nDefault);
  // Reads an optional sign and the leading digits, so "12abc" gives 12 and "abc" gives 0; the
  // default is only for a missing key.
  size_t i = 0;
  bool negative = false;
  if (i < value.size() && (value[i] == L'-' || value[i] == L'+')) negative = value[i++] == L'-';
  ULONGLONG n = 0;
  while (i < value.size() && value[i] >= L'0' && value[i] <= L'9' && n < 0x100000000ull) n = n * 10 + (value[i++] - L'0');
  // The digit loop stops once n reaches 2^32, long before 64 bits could overflow, and the cast
  // keeps the low 32 bits: "4294967299" gives 3.
  UINT r = static_cast<UINT>(n);
  // Negative values wrap as unsigned: "-5" returns 4294967291, which is -5 when read as INT.
  return negative ? 0u - r : r;
}

extern "C" BOOL WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString,
                                           LPCWSTR lpFileName) {
  if (!lpAppName) return Fail(ERROR_INVALID_PARAMETER);
  std::string path;
  if (!ProfilePath(lpFileName, &path)) return FALSE;
  // Taken before the read, since two threads starting from the same old text would lose one of the
  // changes.
  std::lock_guard<std::mutex> guard(WriteLock());
  ProfileText t = ReadProfile(path);
  if (!t.exists) t.crlf = true;  // new files get Windows line ends
  size_t end = 0;
  long start = FindSection(t, lpAppName, &end);
  if (!lpKeyName) {
    if (start < 0) return TRUE;
    // A null key removes the whole section: its header, entries, comments and blank lines up to
    // the next header.
    t.lines.erase(t.lines.begin() + start, t.lines.begin() + static_cast<long>(end));
    return WriteProfile(path, t);
  }
  std::wstring k, v;
  long at = -1;
  for (size_t i = start < 0 ? 0 : static_cast<size_t>(start) + 1; start >= 0 && i < end; ++i)
    if (IsEntry(t.lines[i], &k, &v) && SameName(k, lpKeyName)) {
      at = static_cast<long>(i);
      break;
    }
  // A null value deletes the entry; if it is not there, the call succeeds without rewriting the
  // file.
  if (!lpString) {
    if (at < 0) return TRUE;
    t.lines.erase(t.lines.begin() + at);
    return WriteProfile(path, t);
  }
  std::wstring line = std::wstring(lpKeyName) + L"=" + lpString;
  if (at >= 0) {
    t.lines[static_cast<size_t>(at)] = line;
  } else if (start >= 0) {
    // After the section's last entry, before blank lines that end it.
    size_t pos = end;
    while (pos > static_cast<size_t>(start) + 1 && Trim(t.lines[pos - 1]).empty()) --pos;
    // For "[A]", "x=1", "", "[B]" the position moves back from 3 to 2, so the new entry lands
    // above the blank line.
    t.lines.insert(t.lines.begin() + static_cast<long>(pos), line);
  } else {
    while (!t.lines.empty() && Trim(t.lines.back()).empty()) t.lines.pop_back();
    // An unknown section is added at the end of the file, header first.
    t.lines.push_back(L"[" + std::wstring(lpAppName) + L"]");
    t.lines.push_back(line);
  }
  return WriteProfile(path, t);
}
