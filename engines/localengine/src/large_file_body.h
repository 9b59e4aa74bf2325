// A reply body read from a file in large pieces, for connections where the
// kernel cannot copy the file itself (TLS).  Beast's own file body reads
// 4 KiB at a time, so each 4 KiB of a download became its own TLS record,
// encryption call and socket write; this one hands the stream 256 KiB at a
// time, which the TLS layer cuts into full-sized records.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/optional.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

namespace localengine {

struct LargeFileBody {
  static constexpr size_t kPiece = 256 * 1024;

  // The open file and its size, taken once at opening: the reply's
  // Content-Length and the bytes sent agree even if the file grows.
  class value_type {
   public:
    void open(const char* path, boost::beast::error_code& ec) {
      file_.open(path, boost::beast::file_mode::scan, ec);
      if (ec) return;
      size_ = file_.size(ec);
      if (ec) {
        boost::beast::error_code ignored;
        file_.close(ignored);
      }
    }
    bool is_open() const { return file_.is_open(); }
    uint64_t size() const { return size_; }

   private:
    friend struct LargeFileBody;
    boost::beast::file file_;
    uint64_t size_ = 0;
  };

  static uint64_t size(const value_type& body) { return body.size_; }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(boost::beast::error_code& ec) {
      left_ = body_.size_;
      ec = {};
    }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      const size_t amount = static_cast<size_t>(std::min<uint64_t>(left_, kPiece));
      if (amount == 0) {
        ec = {};
        return boost::none;
      }
      if (!piece_) piece_ = std::make_unique_for_overwrite<char[]>(kPiece);
      const size_t n = body_.file_.read(piece_.get(), amount, ec);
      if (ec) return boost::none;
      if (n == 0) {
        // The file is shorter than when it was opened: the reply cannot be
        // completed, and the connection is closed rather than padded.
        ec = boost::beast::http::error::short_read;
        return boost::none;
      }
      left_ -= n;
      return {{const_buffers_type(piece_.get(), n), left_ > 0}};
    }

   private:
    value_type& body_;
    uint64_t left_ = 0;
    std::unique_ptr<char[]> piece_;
  };
};

}  // namespace localengine
