// URL objects of the repository protocol.
//
// Every request names its target by a URL.  Builders start from a path
// text, append segments (such as "+HV", "entry" and a decimal id) and query
// parameters; the session turns the URL into the request target; hrefs in
// replies are parsed back.  Segments, query values and the fragment are
// kept decoded and escaped only when text is produced, so a segment may
// hold any character, "/" included.
//
//   HttpUrl            the URL itself
//   HttpUrlHvso        a URL sent to the repository server (caches the
//                      request target)
//   HttpUrlEntryPath   the URL of an entry, built from a repository path
//                      such as "\Folder\Document"
//
// Texts are built on first use and cached; every change drops the caches
// through the virtual InvalidateCache, so a derived URL never serves a
// stale text.  Building a text throws std::runtime_error ("Escape path
// part failed", "failed escape query", "failed escape fragment") when a
// component holds a lone surrogate.
//
// Thread safety: a URL is built by one thread (every non-const member is
// a change) and may then be read by any number of threads at once: an
// entry's URL is shared by the records and objects that name it, which are
// used from several threads.  The reads that build something on first use
// (ToString, GetPathText, GetRequestTarget, and the split of a parsed
// text into its scheme, host and segments) build it once, the first reader
// doing the work while others reaching it meanwhile wait; a build that
// throws keeps nothing.  Copying a URL is a read of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace repoclient {

// Orders query names by their UTF-16 code units (what the server and the
// original wire format sort by), not by code points.
struct Utf16OrdinalLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const;
};

class HttpUrl {
 public:
  using QueryMap = std::multimap<std::wstring, std::wstring, Utf16OrdinalLess>;

  // The asterisk form "*" (as in "OPTIONS *").
  HttpUrl();
  // Parses a URL text; throws std::runtime_error("parse URL failed").
  explicit HttpUrl(const std::wstring& text);
  // A URL of the given path text (see SetPath).
  explicit HttpUrl(const wchar_t* path);
  HttpUrl(const HttpUrl& other);
  HttpUrl& operator=(const HttpUrl& other);
  virtual ~HttpUrl();

  // Drops every cached text.  Derived classes drop theirs too.
  virtual void InvalidateCache();

  // Segments from the non-empty runs between "/", verbatim (no decoding, no
  // "." or ".." handling): "a//b/" and "/a/b" give the same two segments.
  void SetPath(std::wstring_view path);
  // Appends one segment verbatim; an empty one renders as a trailing "/".
  void AppendSegment(std::wstring_view segment);
  // AppendSegment with "/" and "\" exchanged first.
  void AppendRepositorySegment(std::wstring_view text);
  // SetPath of the separator-exchanged repository path.
  void SetRepositoryPath(std::wstring_view repositoryPath);
  // The segment at `index` with "/" and "\" exchanged; empty past the end.
  std::wstring GetPathSegment(uint32_t index) const;

  // Adds a parameter; parameters of one name keep the order of adding.
  void AddQueryParam(std::wstring_view name, std::wstring_view value);

  // Parses text (up to its first NUL, through UTF-8).  On failure the URL
  // is as after Reset and the result is false.
  bool Parse(const std::wstring& text);
  // Parses UTF-8 bytes (hrefs read from replies); the length counts.
  bool ParseUtf8(std::string_view text);
  // For a text of the common form "http[s]://host/path" or "/path" whose
  // escapes all decode to ASCII other than "/" (ParseUtf8 takes it as it
  // stands, and its path text gives its segments back): writes the path
  // text (GetPathText; with `repositoryForm`, "/" and "\" exchanged) to
  // `out`, which has room for text.size() + 1 characters, sets `pathStart`
  // to where the path begins in `text` and returns the length; -1 for any
  // other text.
  static long PlainPathText(std::string_view text, bool repositoryForm, size_t* pathStart, wchar_t* out);
  // Parses `origin` ("scheme://host", or empty) followed by `pathText`, a
  // path text as GetPathText gives it, whose segments are escaped where
  // they must be: the URL of that origin whose segments are the text's.
  bool ParseBelow(std::string_view origin, std::wstring_view pathText);

  // "scheme://host/seg%2fment?name=value#fragment" (scheme "http" when
  // empty; no scheme and host when the host is empty); cached.
  const std::wstring& ToString() const;
  // "*", "/" or "/" + the segments joined by "/", unescaped; cached.
  const std::wstring& GetPathText() const;
  // A copy of the cached path text, or a fresh one without filling the
  // cache (for a record that keeps the text itself).
  std::wstring CopyPathText() const;

  // Empties everything and sets the asterisk form.
  void Reset();

  const std::wstring& Scheme() const {
    Expand();
    return scheme_;
  }
  const std::wstring& Host() const {
    Expand();
    return host_;
  }
  const std::vector<std::wstring>& Segments() const {
    Expand();
    return segments_;
  }
  const QueryMap& Query() const { return query_; }
  const std::wstring& Fragment() const { return fragment_; }
  bool IsAsterisk() const { return asterisk_; }

 protected:
  // A text built by its first reader and kept until Reset.  Readers on
  // several threads build it once: the first builds, the others wait for
  // it; a build that throws keeps nothing.  A copy takes the text if it is
  // built.
  class OnceText {
   public:
    OnceText() = default;
    OnceText(const OnceText& other) { CopyFrom(other); }
    OnceText& operator=(const OnceText& other) {
      if (this != &other) {
        Reset();
        CopyFrom(other);
      }
      return *this;
    }
    // The built text, or null while there is none.
    const std::wstring* Find() const {
      return state_.load(std::memory_order_acquire) == kBuilt ? &text_ : nullptr;
    }
    // The text, built by `build()` first when there is none.
    template <class Build>
    const std::wstring& Get(Build&& build) const {
      if (state_.load(std::memory_order_acquire) != kBuilt && Claim()) {
        try {
          text_ = build();
        } catch (...) {
          state_.store(kEmpty, std::memory_order_release);
          throw;
        }
        state_.store(kBuilt, std::memory_order_release);
      }
      return text_;
    }
    // Drops the text (a change: one thread only).
    void Reset() {
      if (state_.load(std::memory_order_relaxed) == kEmpty) return;
      std::wstring().swap(text_);
      state_.store(kEmpty, std::memory_order_relaxed);
    }

   private:
    static constexpr uint8_t kEmpty = 0, kBuilding = 1, kBuilt = 2;
    // True when the caller is to build; false once another has built.
    bool Claim() const;
    void CopyFrom(const OnceText& other);
    mutable std::wstring text_;
    mutable std::atomic<uint8_t> state_{kEmpty};
  };

  // The full text with or without scheme and authority.
  std::wstring BuildText(bool withAuthority) const;
  // The same text appended to `out`.
  void AppendText(bool withAuthority, std::wstring& out) const;
  // Appends "?query" and "#fragment" as BuildText writes them.
  void AppendQueryAndFragment(std::wstring& out) const;
  // The path text (GetPathText), or with `repositoryForm` the same with
  // "/" and "\" exchanged (GetEntryPath).
  std::wstring BuildPathText(bool repositoryForm) const;

 private:
  bool ParseBytes(const char* bytes, size_t length);
  // The common forms "http[s]://host/path" and "/path" whose escapes all
  // decode to ASCII: true when `bytes` is one of them.  Any other text is
  // read by the general parser.
  static bool IsPlainAscii(const char* bytes, size_t length);
  // A parsed text of the plain form is kept as it came and split into its
  // scheme, host and segments only when one of them is asked for: most
  // hrefs of a reply are never looked at beyond their path text, which is
  // made from the text directly, as are the full text and the request
  // target.  The split leaves the text as it is (the texts are still made
  // from it); the first change drops it.
  void Expand() const {
    if (split_.load(std::memory_order_acquire) != kSplit) SplitDeferred();
  }
  void SplitDeferred() const;
  // Splits a deferred text for good before a change.
  void Settle();
  // Takes the split components of `other` (the rest is copied by the caller).
  void CopySplit(const HttpUrl& other);

  // split_: kSplit once scheme_, host_ and segments_ hold the URL (always
  // when deferred_ is empty); kDeferred while they wait for the split of
  // deferred_; kSplitting while a reader splits it.
  static constexpr uint8_t kSplit = 0, kDeferred = 1, kSplitting = 2;

  OnceText fullText_;
  OnceText pathText_;
  std::string deferred_;  // a plain text as parsed (see Expand)
  mutable std::atomic<uint8_t> split_{kSplit};
  mutable std::wstring scheme_;
  mutable std::wstring host_;
  mutable std::vector<std::wstring> segments_;
  QueryMap query_;
  std::wstring fragment_;
  bool asterisk_ = true;
};

class HttpUrlHvso : public HttpUrl {
 public:
  HttpUrlHvso() = default;
  explicit HttpUrlHvso(const std::wstring& text) : HttpUrl(text) {}
  explicit HttpUrlHvso(const wchar_t* path) : HttpUrl(path) {}
  HttpUrlHvso(const HttpUrlHvso&) = default;
  HttpUrlHvso& operator=(const HttpUrlHvso&) = default;
  ~HttpUrlHvso() override;

  void InvalidateCache() override;

  // The text for the request line: path, query and fragment, escaped; cached.
  const std::wstring& GetRequestTarget() const;
  // A copy of the cached request target, or a fresh one without filling
  // the cache.
  std::wstring CopyRequestTarget() const;
  // Appends the request target to `out` as CopyRequestTarget gives it,
  // without a string of its own and without filling the cache.
  void AppendRequestTarget(std::wstring& out) const;

 private:
  OnceText requestTarget_;
};

class HttpUrlEntryPath : public HttpUrlHvso {
 public:
  // From a repository path: "\Folder\Document" gives the segments "Folder"
  // and "Document"; "\" none.  Null reads as the root.
  explicit HttpUrlEntryPath(const wchar_t* repositoryPath);
  // Copies a repository URL; the entry path is computed afresh.
  explicit HttpUrlEntryPath(const HttpUrlHvso& url) : HttpUrlHvso(url) {}
  HttpUrlEntryPath(const HttpUrlEntryPath&) = default;
  HttpUrlEntryPath& operator=(const HttpUrlEntryPath&) = default;
  ~HttpUrlEntryPath() override;

  // The repository path: GetPathText with "/" and "\" exchanged.  Built on
  // each call and not cached: an entry's URL is shared by the records and
  // objects that name it, and those read it from several threads at once
  // (a cache filled here would be replaced under another reader).
  std::wstring GetEntryPath() const;
  // The same.
  std::wstring CopyEntryPath() const { return GetEntryPath(); }
};

}  // namespace repoclient
