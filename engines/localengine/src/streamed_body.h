// A request body that goes to a file as it arrives (the large and the
// chunked ones), its SHA-256 taken on the way: the store records the
// digest without reading the file back.  The file's dirty pages are handed
// to the disk every few MiB while the body still arrives, so that the
// fsync before the reply finds little left to write.
//
// A Boost.Beast body for request_parser: the parser hands it the body's
// bytes (decoded, for a chunked body) in the order they come.  A failing
// write ends the parse with the system's error (ENOSPC, EIO ...).
//
// Thread safety: one connection's, like its parser.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <string>

#include "localengine/content_store.h"

namespace localengine {

struct StreamedFileBody {
  class value_type {
   public:
    value_type() = default;
    value_type(value_type&& other) noexcept { *this = std::move(other); }
    value_type& operator=(value_type&& other) noexcept;
    ~value_type() { Close(); }

    // Takes over `fd`, open for writing at its start.
    void Attach(int fd);
    // Closes the file (what was written stays).
    void Close();
    // The bytes written so far, and their digest (once the body is whole).
    uint64_t length() const { return length_; }
    std::string DigestText() { return digest_.Text(); }

    // Writes `size` bytes on, into the digest too; false with `ec` set
    // when the file cannot take them.
    bool Write(const void* data, size_t size, boost::beast::error_code& ec);

   private:
    int fd_ = -1;
    BodyDigest digest_;
    uint64_t length_ = 0;
    uint64_t handed_ = 0;  // bytes whose write-out has been started
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::size_t taken = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        boost::asio::const_buffer piece = *it;
        if (!body_.Write(piece.data(), piece.size(), ec)) return taken;
        taken += piece.size();
      }
      ec = {};
      return taken;
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace localengine
