// Named pipes over Unix-domain sockets in the runtime directory.
#include "io_object.h"
#include "win32_error.h"

namespace hv::detail {

HANDLE OpenPipeClient(LPCWSTR, DWORD, DWORD) { return FailHandle(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE); }

}  // namespace hv::detail
