// Helpers of the repository object's administration members
// (admin_members.cpp), shared with their tests.
#pragma once

#include "oleauto.h"
#include "protocol/hv_session.h"
#include "wire/http_url.h"

namespace repoclient {

// True when `thrown` is the server code `code`, also when it travels as a
// description of the thread's error object (the error object is kept).
bool IsServerCode(HRESULT thrown, HRESULT code);
// The drive kinds of a drive listing as the server's bit set: the low
// five bits shifted left by two (bits above 16 are dropped).
LONG DriveTypesToServerMask(LONG driveTypes);
// Streams `url` ("get") into the local file `destination`; the file is
// replaced only by a whole copy (0x80040488 when it cannot be written).
void DownloadToFile(IHVSession& session, const HttpUrlHvso& url, BSTR destination);

}  // namespace repoclient
