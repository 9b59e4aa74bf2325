/*
 * Turns wide paths into native ones and reads, writes, appends and moves files by plain bytes,
 * while text lines go through CStdioFileEx. Writing a file whole and moving it across file systems
 * share one path: the bytes go to a temporary file beside the target, which is then renamed over
 * it. Failures come back as return values, and a path that is empty or cannot be converted counts
 * as a failure.
 */
#include "text_lines.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <cstdio>

#include "winbase.h"
#include "hvcommon/stdio_file_ex.h"

namespace glyphwest {
namespace {

bool Native(const std::wstring& path, std::string* out) {
  DWORD error = 0;
  return !path.empty() && hv::NativePath(path.c_str(), out, &error);
}

bool ReadAll(const std::string& native, std::string* bytes) {
  FILE* f = std::fopen(native.c_str(), "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes->append(buf, n);
  // fread gives 0 both at the end of the file and on an error, so ferror tells the two apart.
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

}  // namespace

bool ReadTextLines(const std::wstring& path, std::vector<std::wstring>* lines) {
  try {
    CStdioFileEx file;
    if (path.empty() || !file.Open(path.c_str(), CStdioFileEx::modeRead | CStdioFileEx::typeText)) return false;
    // Lines are added after those the caller's vector already holds, and lines read before a
    // failure stay in it.
    std::wstring line;
    while (file.ReadString(line)) lines->push_back(line);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

// Writes the bytes to "<native>.XXXXXX" beside it and renames that over it.
bool WriteBeside(const std::string& native, const char* data, size_t size) {
  std::string temp = native + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  // The mask can be read only by setting it, so it is put back at once. mkstemp makes the file
  // with mode 0600, which the rename would carry to the target; a mask of 022 gives 0644 instead.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  bool ok = true;
  // write may take fewer bytes than asked for, so the loop goes on from where it stopped. With
  // size 0 it does not run and the file is empty.
  for (size_t done = 0; ok && done < size;) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) ok = false; else done += static_cast<size_t>(n);
  }
  // close stands first so that it runs after a failed write too; its own failure also keeps the
  // old target in place.
  ok = ::close(fd) == 0 && ok;
  ok = ok && std::rename(temp.c_str(), native.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace

bool WriteWholeFile(const std::wstring& path, const std::string& bytes) {
  std::string native;
  if (!Native(path, &native)) return false;
  return WriteBeside(native, bytes.data(), bytes.size());
}

bool MoveResultFile(const std::wstring& source, const std::wstring& target) {
  std::string s, t, bytes;
  if (!Native(source, &s) || !Native(target, &t)) return false;
  if (std::rename(s.c_str(), t.c_str()) == 0) return true;
  // Only EXDEV, a target on another file system, leads to a copy. The source is removed last, once
  // the target is whole, so a failure leaves it where it was.
  if (errno != EXDEV || !ReadAll(s, &bytes) || !WriteBeside(t, bytes.data(), bytes.size())) return false;
  ::unlink(s.c_str());
  return true;
}

std::string Utf16Bytes(const std::wstring& text) {
  std::string bytes;
  bytes.reserve(text.size() * 2);
  auto unit = [&](unsigned u) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  };
  for (wchar_t c : text) {
    unsigned v = static_cast<unsigned>(c);
    // Characters above 0xFFFF become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which gives
    // D83D and DE00, written low byte first as 3D D8 00 DE.
    if (v >= 0x10000 && v <= 0x10FFFF) {
      v -= 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(v & 0xFFFF);
    }
  }
  return bytes;
}

bool WriteUtf16File(const std::wstring& path, const std::wstring& text) {
  return WriteWholeFile(path, "\xFF\xFE" + Utf16Bytes(text));
}

long long FileAppend(const std::wstring& target, const std::wstring& source, bool skip_bom) {
  std::string t, s, bytes;
  // The source is read before the target is opened, so an unreadable source does not create an
  // empty target.
  if (!Native(target, &t) || !Native(source, &s) || !ReadAll(s, &bytes)) return 0;
  FILE* f = std::fopen(t.c_str(), "ab");
  if (!f) return 0;
  // Append mode need not start at the end until the first write, so the seek makes ftell give the
  // real size.
  std::fseek(f, 0, SEEK_END);
  long size = std::ftell(f);
  size_t from = 0;
  if (skip_bom && size > 0 && bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE)
    from = 2;
  size_t n = bytes.size() - from;
  bool ok = std::fwrite(bytes.data() + from, 1, n, f) == n;
  ok = std::fclose(f) == 0 && ok;
  return ok ? static_cast<long long>(n) : 0;
}

bool FileExists(const std::wstring& path) {
  std::string native;
  struct stat st;
  return Native(path, &native) && ::stat(native.c_str(), &st) == 0;
}

}  // namespace glyphwest
