// CreateFileW and the functions on file handles.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "file_info.h"
#include "io_object.h"
#include "win32_error.h"

namespace hv::detail {
namespace {

// One live open of a file. The owner pointer is only compared, to find the entry again when that
// FileObject goes away.
struct OpenShare {
  const FileObject* owner;
  DWORD access, share;
};
// Keyed by device and inode rather than path, so hard links and different spellings of a path meet
// in one entry. The table is in memory and covers the opens of this process only.
struct ShareTable {
  std::mutex lock;
  std::map<std::pair<dev_t, ino_t>, std::vector<OpenShare>> files;
};
// Never freed, so a FileObject destroyed during process exit can still lock the table.
ShareTable& Shares() {
  static auto* t = new ShareTable;
  return *t;
}

constexpr DWORD kReadAccess = GENERIC_READ | GENERIC_ALL | FILE_READ_DATA;
constexpr DWORD kWriteAccess = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;
constexpr DWORD kDeleteAccess = DELETE | GENERIC_ALL;

// Whether two opens of one file may coexist under Windows' share rules.
bool Compatible(DWORD accessA, DWORD shareA, DWORD accessB, DWORD shareB) {
  // Each kind of access that one open asks for must be shared by the other, in both directions. If
  // A reads and shares reading, and B writes and shares reading and writing, then B allows A's
  // reading but A does not allow B's writing, so they conflict. An open with none of the three
  // kinds of access passes its own half of the test.
  auto allows = [](DWORD access, DWORD share) {
    return (!(access & kReadAccess) || (share & FILE_SHARE_READ)) &&
           (!(access & kWriteAccess) || (share & FILE_SHARE_WRITE)) &&
           (!(access & kDeleteAccess) || (share & FILE_SHARE_DELETE));
  };
  return allows(accessA, shareB) && allows(accessB, shareA);
}

DWORD TypeOf(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return FILE_TYPE_UNKNOWN;
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode)) return FILE_TYPE_DISK;
  if (S_ISCHR(st.st_mode)) return FILE_TYPE_CHAR;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
  return FILE_TYPE_UNKNOWN;
}

}  // namespace

FileObject::FileObject(int fd, std::string path, DWORD access, DWORD share, bool deleteOnClose, bool ownsFd)
    : fd_(fd), path_(std::move(path)), access_(access), share_(share), deleteOnClose_(deleteOnClose),
      ownsFd_(ownsFd), type_(TypeOf(fd)) {}

FileObject::~FileObject() {
  // False for the standard streams and for an open that RegisterShare refused: neither has an
  // entry to remove.
  if (registered_) {
    ShareTable& t = Shares();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.files.find({dev_, ino_});
    if (it != t.files.end()) {
      auto& v = it->second;
      // The same file may be open several times, so only this object's entry goes; the key is
      // dropped with the last one.
      for (auto i = v.begin(); i != v.end(); ++i)
        if (i->owner == this) {
          v.erase(i);
          break;
        }
      if (v.empty()) t.files.erase(it);
    }
  }
  if (deleteOnClose_) unlink(path_.c_str());
  // The standard streams are not owned, so descriptors 0 to 2 stay open for the rest of the
  // process.
  if (ownsFd_) close(fd_);
}

// Checking and adding happen under one lock, so two conflicting opens cannot both pass. After a
// refusal registered_ stays false and the destructor leaves the table alone.
bool FileObject::RegisterShare(dev_t dev, ino_t ino) {
  ShareTable& t = Shares();
  std::lock_guard<std::mutex> g(t.lock);
  auto& v = t.files[{dev, ino}];
  for (const OpenShare& o : v)
    if (!Compatible(o.access, o.share, access_, share_)) {
      if (v.empty()) t.files.erase({dev, ino});
      return false;
    }
  v.push_back(OpenShare{this, access_, share_});
  registered_ = true;
  dev_ = dev;
  ino_ = ino;
  return true;
}

// One open that does not share deletion is enough to refuse. A path that stat cannot reach, or
// that has no registered open, is allowed.
bool DeleteAllowedByShares(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return true;
  ShareTable& t = Shares();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.files.find({st.st_dev, st.st_ino});
  if (it == t.files.end()) return true;
  for (const OpenShare& o : it->second)
    if (!(o.share & FILE_SHARE_DELETE)) return false;
  return true;
}

BOOL FileObject::Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) {
  if (!(access_ & kReadAccess)) return Fail(ERROR_ACCESS_DENIED);
  ssize_t n;
  // With an OVERLAPPED the offset comes from its two halves (OffsetHigh 1 and Offset 0 mean byte
  // 4294967296), and pread leaves the file position alone. Without one, read starts at the file
  // position and advances it.
  if (ov) {
    off_t at = static_cast<off_t>((static_cast<ULONGLONG>(ov->OffsetHigh) << 32) | ov->Offset);
    do n = pread(fd_, buffer, size, at);
    while (n < 0 && errno == EINTR);
  } else {
    do n = read(fd_, buffer, size);
    while (n < 0 && errno == EINTR);
  }
  if (n < 0) {
    DWORD e = ErrorFromErrno(errno);
    if (ov) CompleteOverlapped(ov, e, 0);
    return Fail(e);
  }
  *done = static_cast<DWORD>(n);
  // End of file differs by mode: a plain read succeeds with 0 bytes, while a read with an
  // OVERLAPPED fails with ERROR_HANDLE_EOF. A request for 0 bytes is a success in both.
  if (ov) {
    CompleteOverlapped(ov, n == 0 && size > 0 ? ERROR_HANDLE_EOF : ERROR_SUCCESS, *done);
    if (n == 0 && size > 0) return Fail(ERROR_HANDLE_EOF);
  }
  return TRUE;
}

BOOL FileObject::Write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) {
  if (!(access_ & kWriteAccess)) return Fail(ERROR_ACCESS_DENIED);
  const char* p = static_cast<const char*>(buffer);
  DWORD written = 0;
  // An offset with all 64 bits set means the end of the file. Such a write goes through lseek and
  // write, so it moves the file position, which pwrite does not.
  bool append = ov && ov->Offset == 0xFFFFFFFFu && ov->OffsetHigh == 0xFFFFFFFFu;
  off_t at = ov && !append ? static_cast<off_t>((static_cast<ULONGLONG>(ov->OffsetHigh) << 32) | ov->Offset) : 0;
  if (append) lseek(fd_, 0, SEEK_END);
  // A short write continues where it stopped: after 4096 of 10000 bytes, the next round writes
  // 5904 from p + 4096. A size of 0 skips the loop and succeeds.
  while (written < size) {
    ssize_t n = ov && !append ? pwrite(fd_, p + written, size - written, at + written)
                              : write(fd_, p + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, hence the fixed error. Bytes already written are
      // still reported to the caller.
      DWORD e = n < 0 ? ErrorFromErrno(errno) : ERROR_WRITE_FAULT;
      *done = written;
      if (ov) CompleteOverlapped(ov, e, written);
      return Fail(e);
    }
    written += static_cast<DWORD>(n);
  }
  *done = written;
  if (ov) CompleteOverlapped(ov, ERROR_SUCCESS, written);
  return TRUE;
}

DWORD FileObject::FileType() const { return type_; }

BOOL FileObject::Flush() {
  // Pipes and character devices have nothing to sync and succeed at once. EINVAL means the
  // descriptor does not support fsync, so it is not treated as a failure.
  if (type_ != FILE_TYPE_DISK) return TRUE;
  if (fsync(fd_) != 0 && errno != EINVAL) return FailErrno(errno);
  return TRUE;
}

// Opening the client end of a named pipe (pipe.cpp).
HANDLE OpenPipeClient(LPCWSTR name, DWORD access, DWORD flags);

namespace {

// Slashes are turned first, so //./pipe/x is recognised too; the prefix is 9 characters long.
bool IsPipeName(LPCWSTR name) {
  std::wstring n(name);
  for (wchar_t& c : n)
    if (c == L'/') c = L'\\';
  return n.compare(0, 9, L"\\\\.\\pipe\\") == 0;
}

std::shared_ptr<IoObject> LookupIo(HANDLE h) { return LookupHandle<IoObject>(h); }

}  // namespace
}  // namespace hv::detail

using namespace hv::detail;

extern "C" HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                              LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                              HANDLE) {
  if (!lpFileName) return FailHandle(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  // Pipe names must leave here, before NativePath would treat them as file paths.
  if (IsPipeName(lpFileName)) return OpenPipeClient(lpFileName, dwDesiredAccess, dwFlagsAndAttributes);
  std::string path;
  DWORD error;
  if (!hv::NativePath(lpFileName, &path, &error)) return FailHandle(error, INVALID_HANDLE_VALUE);

  const bool wantRead = dwDesiredAccess & kReadAccess;
  const bool wantWrite = dwDesiredAccess & kWriteAccess;
  // A request for neither reading nor writing also opens O_RDONLY, but FileObject keeps the
  // requested access and refuses Read.
  int flags = O_CLOEXEC | (wantWrite ? (wantRead ? O_RDWR : O_WRONLY) : O_RDONLY);
  // Only append access without general write access forces each write to the end.
  if ((dwDesiredAccess & FILE_APPEND_DATA) && !(dwDesiredAccess & (FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL)))
    flags |= O_APPEND;
  mode_t mode = (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  bool truncate = false, existed = false;
  int fd = -1;
  switch (dwCreationDisposition) {
    case CREATE_NEW:
      fd = open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
      if (fd < 0 && errno == EEXIST) return FailHandle(ERROR_FILE_EXISTS, INVALID_HANDLE_VALUE);
      break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
      // O_EXCL makes the kernel tell whether this call created the file. Only on EEXIST is the
      // file opened as it stands, and existed then becomes ERROR_ALREADY_EXISTS at the end.
      fd = open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
      if (fd < 0 && errno == EEXIST) {
        existed = true;
        fd = open(path.c_str(), flags);
        truncate = dwCreationDisposition == CREATE_ALWAYS;
      }
      break;
    case OPEN_EXISTING:
      fd = open(path.c_str(), flags);
      break;
    case TRUNCATE_EXISTING:
      // The later ftruncate needs a writable descriptor.
      if (!wantWrite) return FailHandle(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
      fd = open(path.c_str(), flags);
      truncate = true;
      break;
    default:
      return FailHandle(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  }
  if (fd < 0) {
    // Saved because the second open may overwrite errno; if that fails too, the first error is the
    // one reported. EISDIR comes from opening a directory for writing, so with backup semantics it
    // is retried read-only.
    int e = errno;
    if (e == EISDIR && (dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS))
      fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (fd < 0)
      return FailHandle(e == ENOENT ? MissingPathError(path) : ErrorFromErrno(e), INVALID_HANDLE_VALUE);
  }
  struct stat st;
  // Linux opens a directory read-only without complaint, so one opened without backup semantics
  // has to be turned away here.
  if (fstat(fd, &st) != 0 || (S_ISDIR(st.st_mode) && !(dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS))) {
    close(fd);
    return FailHandle(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  }
  // From here the FileObject owns fd, so the later error returns must not close it themselves.
  auto file = std::make_shared<FileObject>(fd, path, dwDesiredAccess, dwShareMode,
                                           (dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0, true);
  // The identity comes from the open descriptor, so a rename since the open does not matter.
  if (!file->RegisterShare(st.st_dev, st.st_ino)) return FailHandle(ERROR_SHARING_VIOLATION, INVALID_HANDLE_VALUE);
  // Truncated only once the share check has passed.
  if (truncate && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0)
    return FailHandle(ErrorFromErrno(errno), INVALID_HANDLE_VALUE);
  HANDLE h = hv::InsertHandle(file);
  if (!h) return INVALID_HANDLE_VALUE;
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

extern "C" BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                         LPOVERLAPPED lpOverlapped) {
  // Zeroed first, so that calls refused below also report 0 bytes.
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
  auto io = LookupIo(hFile);
  if (!io) return Fail(ERROR_INVALID_HANDLE);
  // A null buffer is accepted only together with a size of 0.
  if (!lpBuffer && nNumberOfBytesToRead) return Fail(ERROR_INVALID_PARAMETER);
  DWORD done = 0;
  BOOL ok = io->Read(lpBuffer, nNumberOfBytesToRead, &done, lpOverlapped);
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = done;
  return ok;
}

extern "C" BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                          LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
  auto io = LookupIo(hFile);
  if (!io) return Fail(ERROR_INVALID_HANDLE);
  if (!lpBuffer && nNumberOfBytesToWrite) return Fail(ERROR_INVALID_PARAMETER);
  DWORD done = 0;
  BOOL ok = io->Write(lpBuffer, nNumberOfBytesToWrite, &done, lpOverlapped);
  // Copied on failure too, since a write may stop after part of the data.
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
  return ok;
}

namespace {

// Returns -1 and tells two cases apart: no I/O object behind the handle, or an object that cannot
// seek.
int SeekableFd(HANDLE h, DWORD* error) {
  auto io = LookupIo(h);
  if (!io) {
    *error = ERROR_INVALID_HANDLE;
    return -1;
  }
  int fd = io->SeekableFd();
  if (fd < 0) *error = ERROR_INVALID_FUNCTION;
  return fd;
}

bool Seek(HANDLE h, LONGLONG distance, DWORD method, LONGLONG* result) {
  DWORD error = 0;
  int fd = SeekableFd(h, &error);
  if (fd < 0) return Fail(error);
  int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
  if (whence < 0) return Fail(ERROR_INVALID_PARAMETER);
  // The start is read first so that the target is known as an absolute offset. From position 100,
  // FILE_CURRENT with -150 gives -50, reported as ERROR_NEGATIVE_SEEK rather than as lseek's
  // EINVAL.
  off_t base = whence == SEEK_SET ? 0 : lseek(fd, 0, whence);
  if (base < 0) return FailErrno(errno);
  if (base + distance < 0) return Fail(ERROR_NEGATIVE_SEEK);
  off_t at = lseek(fd, static_cast<off_t>(base + distance), SEEK_SET);
  if (at < 0) return FailErrno(errno);
  *result = at;
  return true;
}

}  // namespace

extern "C" DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod) {
  // With a high part the two halves form one signed 64-bit distance: high -1 and low -10 give -10.
  // The low half is made unsigned first, or its sign would spread over the high half. Without a
  // high part the 32-bit value keeps its own sign.
  LONGLONG distance = lpDistanceToMoveHigh
                          ? static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<DWORD>(*lpDistanceToMoveHigh)) << 32) |
                                                  static_cast<DWORD>(lDistanceToMove))
                          : lDistanceToMove;
  LONGLONG at = 0;
  if (!Seek(hFile, distance, dwMoveMethod, &at)) return INVALID_SET_FILE_POINTER;
  if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = static_cast<LONG>(at >> 32);
  SetLastError(ERROR_SUCCESS);  // tells a real position 0xFFFFFFFF from failure
  return static_cast<DWORD>(at);
}

extern "C" BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                                 DWORD dwMoveMethod) {
  LONGLONG at = 0;
  if (!Seek(hFile, liDistanceToMove.QuadPart, dwMoveMethod, &at)) return FALSE;
  if (lpNewFilePointer) lpNewFilePointer->QuadPart = at;
  return TRUE;
}

extern "C" BOOL SetEndOfFile(HANDLE hFile) {
  DWORD error = 0;
  int fd = SeekableFd(hFile, &error);
  if (fd < 0) return Fail(error);
  // The current position becomes the new size. A position past the end extends the file with zero
  // bytes.
  off_t at = lseek(fd, 0, SEEK_CUR);
  if (at < 0 || ftruncate(fd, at) != 0) return FailErrno(errno == EBADF ? EACCES : errno);
  return TRUE;
}

extern "C" BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
  DWORD error = 0;
  int fd = SeekableFd(hFile, &error);
  if (fd < 0) return Fail(error);
  struct stat st;
  if (fstat(fd, &st) != 0) return FailErrno(errno);
  lpFileSize->QuadPart = st.st_size;
  return TRUE;
}

extern "C" DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(hFile, &size)) return INVALID_FILE_SIZE;
  if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(size.QuadPart >> 32);
  // A low half of 0xFFFFFFFF equals INVALID_FILE_SIZE, so the cleared last error marks success. A
  // size of 5368709120 gives high 1 and low 1073741824.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size.QuadPart);
}

extern "C" DWORD GetFileType(HANDLE hFile) {
  auto io = LookupIo(hFile);
  if (!io) {
    // Only a bad handle sets an error here; an object may also answer FILE_TYPE_UNKNOWN by itself.
    SetLastError(ERROR_INVALID_HANDLE);
    return FILE_TYPE_UNKNOWN;
  }
  return io->FileType();
}

extern "C" BOOL FlushFileBuffers(HANDLE hFile) {
  auto io = LookupIo(hFile);
  if (!io) return Fail(ERROR_INVALID_HANDLE);
  return io->Flush();
}

extern "C" HANDLE GetStdHandle(DWORD nStdHandle) {
  int fd = nStdHandle == STD_INPUT_HANDLE ? 0 : nStdHandle == STD_OUTPUT_HANDLE ? 1 : nStdHandle == STD_ERROR_HANDLE ? 2 : -1;
  if (fd < 0) return FailHandle(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  static std::mutex lock;
  static HANDLE handles[3] = {nullptr, nullptr, nullptr};
  std::lock_guard<std::mutex> g(lock);
  // Each stream's handle is made on first use and then shared by later calls. Once it no longer
  // names an object, a new one is inserted over the same descriptor.
  if (!handles[fd] || !hv::LookupObject(handles[fd])) {
    // Input can only be read and the other two only written; the opposite call fails with
    // ERROR_ACCESS_DENIED.
    DWORD access = fd == 0 ? GENERIC_READ : GENERIC_WRITE;
    handles[fd] = hv::InsertHandle(std::make_shared<FileObject>(fd, std::string(), access,
                                                                FILE_SHARE_READ | FILE_SHARE_WRITE, false, false));
  }
  return handles[fd];
}
