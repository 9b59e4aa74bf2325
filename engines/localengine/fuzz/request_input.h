// One fuzz input for the engine: bytes read as HTTP requests by Beast's
// parser with the engine's limits, each complete request turned into the
// engine's Request and routed.  Shared by the libFuzzer target and the
// suite's replay of the corpus.
//
// A random token cannot be guessed by the fuzzer, so the cookie value
// "sesstoken=fuzz" stands for a live session of the engine: the caller
// passes its token (made with SessionTable::Create), and the requests that
// carry it reach the handlers behind the session check.
#pragma once

// g++ under the sanitizers sees boost::optional's storage in Beast's parser
// as maybe uninitialised (it is set before use); not an error here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "http_request.h"
#include "localengine/engine.h"
#include "negotiate.h"

namespace localengine::fuzz {

inline void RequestInput(Engine& engine, const uint8_t* data, size_t size, const std::string& sessionToken = {}) {
  namespace http = boost::beast::http;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  ConnectionState connection;
  // Pipelined requests, as a connection would read them.
  for (int i = 0; i < 8 && !rest.empty(); ++i) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(engine.options().maxHeadBytes));
    parser.body_limit(engine.options().memoryBodyBytes);
    parser.eager(true);
    boost::beast::error_code ec;
    size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    if (!ec && !parser.is_done()) parser.put_eof(ec);
    if (ec || !parser.is_done()) return;
    rest.remove_prefix(used);
    Request request;
    Reply reply;
    if (!MakeRequest(parser.get().base(), request, reply)) continue;
    if (!sessionToken.empty()) {
      static constexpr std::string_view kStandIn = "sesstoken=fuzz";
      for (HeaderField& h : request.headers) {
        if (!boost::beast::iequals(h.name, "Cookie")) continue;
        for (size_t at = h.value.find(kStandIn); at != std::string::npos; at = h.value.find(kStandIn, at + 1))
          h.value.replace(at + 10, 4, sessionToken);
      }
    }
    request.body = parser.get().body();
    request.bodyLength = request.body.size();
    request.connection = &connection;
    request.localAddress = "127.0.0.1";
    request.localPort = 1;
    reply = engine.Handle(request);
    if (reply.status < 100 || reply.status > 599 || !reply.Header("Server")) __builtin_trap();
  }
}

}  // namespace localengine::fuzz

#pragma GCC diagnostic pop
