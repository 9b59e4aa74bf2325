// State files of named kernel objects.
#include "shared_object_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "hvruntime_dir.h"
#include "win32_error.h"

namespace hv::detail {
namespace {

// Locks or unlocks the single byte at offset at. The zeroed struct matters because
// open-file-description locks require l_pid to be 0. With wait false a conflicting lock gives
// false at once; a call interrupted by a signal is repeated.
bool Lock(int fd, short type, off_t at, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// A failed or short read gives 0, the same value as an unsignalled or unowned state.
BYTE ReadByte(int fd, off_t at) {
  BYTE b = 0;
  return pread(fd, &b, 1, at) == 1 ? b : 0;
}

void WriteByte(int fd, off_t at, BYTE b) {
  // A failed one-byte write to a private tmpfs file leaves nothing to do.
  if (pwrite(fd, &b, 1, at) != 1) return;
}

}  // namespace

std::unique_ptr<SharedObjectFile> SharedObjectFile::Open(const std::string& fileName, char kind,
                                                         bool create, BYTE initialState,
                                                         BYTE manualReset, bool* existed,
                                                         DWORD* error) {
  *existed = false;
  *error = ERROR_SUCCESS;
  std::string dir = RuntimeSubdirectory("objects", error);
  if (dir.empty()) return nullptr;
  std::string path = dir + "/" + fileName;
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
  if (fd < 0) {
    *error = errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(errno);
    return nullptr;
  }
  // From here the object owns the descriptor, so each early return below closes it and drops its
  // locks.
  std::unique_ptr<SharedObjectFile> file(new SharedObjectFile(fd));
  // The write lock on byte 0 is refused while another open file holds its read lock, which makes
  // this the test for a new object.
  if (Lock(fd, F_WRLCK, 0, false)) {
    // Nobody else has the object open: it is new.
    if (!create) {
      *error = ERROR_FILE_NOT_FOUND;
      return nullptr;
    }
    BYTE bytes[3] = {static_cast<BYTE>(kind), initialState, manualReset};
    // The bytes are written while the write lock is still held, so a process that joins later
    // finds them complete.
    if (pwrite(fd, bytes, 3, 0) != 3 || ftruncate(fd, 3) != 0) {
      *error = ErrorFromErrno(errno);
      return nullptr;
    }
    Lock(fd, F_RDLCK, 0, true);  // downgrade: others may now join
  } else {
    *existed = true;
    // Blocks while a creator still holds the write lock, so the kind byte is read only after that.
    if (!Lock(fd, F_RDLCK, 0, true)) {
      *error = ErrorFromErrno(errno);
      return nullptr;
    }
    if (ReadByte(fd, 0) != static_cast<BYTE>(kind)) {
      *error = ERROR_INVALID_HANDLE;
      return nullptr;
    }
  }
  return file;
}

SharedObjectFile::~SharedObjectFile() { close(fd_); }

bool SharedObjectFile::TryLockState() { return Lock(fd_, F_WRLCK, 1, false); }
void SharedObjectFile::LockState() { Lock(fd_, F_WRLCK, 1, true); }
void SharedObjectFile::UnlockState() { Lock(fd_, F_UNLCK, 1, false); }
BYTE SharedObjectFile::ReadState() { return ReadByte(fd_, 1); }
void SharedObjectFile::WriteState(BYTE state) { WriteByte(fd_, 1, state); }
BYTE SharedObjectFile::ReadManualReset() { return ReadByte(fd_, 2); }

}  // namespace hv::detail
