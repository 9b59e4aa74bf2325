// One curl multi handle with one easy handle in it: what a request drives
// on the calling thread.  The multi handle owns the connection cache, so an
// engine handed from one request to the next keeps its connection alive.
//
// Thread safety: used by one request at a time; Wake may be called from any
// thread.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hv::net {
class TransferEngine {
 public:
  TransferEngine();  // throws std::bad_alloc when curl cannot set up
  ~TransferEngine();
  TransferEngine(const TransferEngine&) = delete;
  TransferEngine& operator=(const TransferEngine&) = delete;

  CURLM* multi() const { return multi_; }
  CURL* easy() const { return easy_; }

  // Interrupts a wait of the thread that drives this engine.
  void Wake() { curl_multi_wakeup(multi_); }

  // Whether the settings every request of the engine shares were made for
  // this trust store (SSL_CERT_FILE and SSL_CERT_DIR, null when unset);
  // Prime records it.  Requests set only what differs between them, which
  // saves a curl_easy_reset and its re-initialisation per request.
  bool PrimedFor(const char* ca_file, const char* ca_dir) const;
  bool primed() const { return primed_; }
  void Prime(const char* ca_file, const char* ca_dir);
  // Points the handle at the engine's own cache of resolved names (part of
  // the priming, after curl_easy_reset).  curl walks every slot of the name
  // cache at the end of each transfer to drop stale entries; the multi
  // handle's cache has 71 slots, a share's 23, and one engine only ever
  // talks to one host.  False when curl refuses.
  bool UseOwnNameCache();

  // What the last request configured the URL, method name and header list
  // for: a request sent again on this engine, with the same header lines
  // and the same kind of body, finds them as it left them and sets none of
  // them anew.  Forget drops the record (a configuration that failed half
  // way leaves the options unknown).
  struct Shape {
    uint64_t request = 0;  // the request's serial number; 0: none
    uint64_t headers = 0;  // the generation of its header lines
    bool whole_body = false;
    bool streamed_body = false;  // fed through the read callback
    bool operator==(const Shape&) const = default;
  };
  bool Holds(const Shape& shape) const { return shape.request != 0 && shape_ == shape; }
  void Keep(const Shape& shape) { shape_ = shape; }
  void Forget() { shape_ = {}; }

  // Sets the URL of `target` on host:port (an IPv6 host without brackets)
  // unless the handle already holds that URL.  The URL is parsed once into
  // a kept CURLU handle that curl copies at each transfer, instead of curl
  // parsing and reassembling the URL text for every transfer; a URL that
  // does not parse goes to curl as text, which reports it when it sends.
  // False when memory ran out.
  bool SetUrl(bool secure, std::string_view host, unsigned port, std::string_view target);
  // Sets CURLOPT_CUSTOMREQUEST likewise.
  bool SetVerb(const std::string& verb);

  // The request's header lines as curl takes them.  StartHeaders begins a
  // list; each entry is checked against the list the last request sent and
  // a new list is built only from the first entry that differs, so a
  // request with the same lines as the last one allocates nothing.
  // FinishHeaders hands the list to curl.  False when memory ran out.
  //
  // Consecutive lines with a value whose names curl never acts on travel as
  // one entry, the lines joined by CRLF: for every entry of the list curl
  // compares its start with the names it looks for (some ten of them, on
  // each transfer) and writes it with a formatted print of its own, and the
  // bytes on the wire are the same.  A line
  // curl reads by name (Host, Content-Type, Accept, ...) or one without a
  // value ("Name:" drops a header of curl's, "Name;" sends it empty, a blank
  // one curl leaves out) stays an entry of its own, so curl still finds it
  // at the start of an entry.
  void StartHeaders();
  bool AddHeader(std::string_view name, std::string_view separator, std::string_view value);
  bool FinishHeaders();

  // Sets a long option unless the engine's last request set it to the same
  // value: only for options that no other option changes (not UPLOAD,
  // NOBODY or POSTFIELDS, which all change the method).
  void SetLong(CURLoption option, long value);
  void SetSize(CURLoption option, curl_off_t value);
  // Points the callbacks' data and the error buffer at the request that
  // drives the engine now.
  void SetOwner(void* owner, char* error_buffer);

  // A body sent whole with the request head (CURLOPT_POSTFIELDS): the copy
  // lives here, as long as the easy handle that points at it.  Null for a
  // body fed through the read callback.
  bool SetPostBody(const char* data, size_t length);
  void ClearPostBody();

 private:
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  CURLSH* share_ = nullptr;  // the name cache (see UseOwnNameCache)
  bool primed_ = false;
  std::optional<std::string> ca_file_, ca_dir_;
  std::string url_, next_url_;
  CURLU* parsed_url_ = nullptr;  // what CURLOPT_CURLU points at, once set
  std::string verb_;
  bool verb_set_ = false;
  // The header list: nodes kept (the first kept_ of them matched so far),
  // the line being compared or built.
  curl_slist* headers_ = nullptr;
  curl_slist* next_ = nullptr;  // the next kept node to compare
  curl_slist** tail_ = &headers_;
  std::string line_;            // the entry being gathered
  bool line_joinable_ = false;  // more lines may join it
  bool PutLine();               // the gathered entry into the list
  std::string post_body_;
  bool posting_ = false;
  Shape shape_;
  // The values the last request gave the options SetLong and SetSize set.
  struct Kept {
    CURLoption option;
    curl_off_t value;
  };
  static constexpr size_t kKeptSlots = 8;
  Kept kept_[kKeptSlots] = {};
  size_t kept_count_ = 0;
  void* owner_ = nullptr;
  // True when `option` already has `value`; else records it.
  bool Unchanged(CURLoption option, curl_off_t value);
};
}  // namespace hv::net
