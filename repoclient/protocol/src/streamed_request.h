// One streamed request of a session: its own transport (and WinHTTP
// session), the body bytes the caller still owes and the reply bytes
// still to read (-1 when the reply has no length).
#pragma once

#include <cstdint>

#include "protocol/http_transport.h"

namespace repoclient {

class StreamedRequest {
 public:
  StreamedRequest() = default;
  StreamedRequest(const StreamedRequest&) = delete;
  StreamedRequest& operator=(const StreamedRequest&) = delete;
  ~StreamedRequest() {
    transport.Close();
    CloseWinHttp(&transport.SessionHandle());
  }

  int64_t toWrite = 0;
  int64_t toRead = 0;
  // An upload: its caller never sees the reply's status, so EndRequest
  // judges it as a plain request is judged.
  bool upload = false;
  HttpTransport transport;
};

}  // namespace repoclient
