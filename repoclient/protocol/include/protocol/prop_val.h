// PropVal, the one value record of the repository protocol, and
// RequestContext, the record of one request handed to the session.
//
// A PropVal is one XML element: a property id (the dictionary maps it to a
// qualified name), a declared kind (prop_kinds.h), a value, and two ordered
// lists, the child elements and the attributes.  Request bodies are built
// as PropVal trees, every parsed reply arrives as one, headers travel as
// flat PropVal lists, and repository objects keep their property values in
// them.
//
// Ownership: a PropVal is a value.  Copying copies id, name, kind and value
// (VariantCopy) and makes new copies of the URL objects, but the copy
// shares the children and attribute vectors with its source: adding a child
// to a copy adds it to the source too.  That sharing is what lets readers
// hand whole subtrees around cheaply.
//
// Thread safety: the shared vectors and URLs have atomic reference counts;
// the records are not locked.  A tree is built by one thread and then handed
// over whole; two threads must not append to copies of one PropVal.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "oleauto.h"
#include "protocol/http_url.h"
#include "wintypes.h"

namespace repoclient {

class LazySpoolBuf;  // the reply spool

class PropVal {
 public:
  using List = std::vector<PropVal>;

  // The given id and kind; empty value, no name, URLs or lists.
  explicit PropVal(ULONG id = 0, USHORT kind = 0);
  // Kind 8 (text) holding a copy of `text`, its length kept (embedded NULs
  // survive).  Throws E_OUTOFMEMORY.
  PropVal(ULONG id, BSTR text);
  // Kind 129 (href) / 130 (path): a copy of the URL and its text as value.
  PropVal(ULONG id, const HttpUrlHvso& href);
  PropVal(ULONG id, const HttpUrlEntryPath& path);
  PropVal(const PropVal& other);
  PropVal(PropVal&& other) noexcept;
  PropVal& operator=(const PropVal& other);
  PropVal& operator=(PropVal&& other) noexcept;
  ~PropVal();

  // Setters: each clears the old value first and keeps `type`.
  void SetBool(VARIANT_BOOL value);
  // VT_BSTR copy keeping the byte length; a null BSTR gives a null string.
  void SetBstr(BSTR text);
  void SetString(const wchar_t* text);
  // A new copy of the URL in `href`, its path text as VT_BSTR.
  void SetHref(const HttpUrlHvso& url);
  // The same, keeping `url` itself (not null) instead of a copy.
  void SetHref(std::shared_ptr<HttpUrlHvso> url);
  // A new copy of the URL in `path`, its repository path as VT_BSTR.
  void SetPath(const HttpUrlEntryPath& url);
  // The same, keeping `url` itself (not null) instead of a copy.
  void SetPath(std::shared_ptr<HttpUrlEntryPath> url);

  size_t GetChildCount() const { return children ? children->size() : 0; }
  size_t GetPropertyCount() const { return properties ? properties->size() : 0; }
  // Appends a copy (or moves `child` in); the reference is valid until the
  // next append to the same list.
  PropVal& AddChild(const PropVal& child);
  PropVal& AddChild(PropVal&& child);
  PropVal& AddProperty(const PropVal& attribute);
  PropVal& AddProperty(PropVal&& attribute);
  // The first element with `id`; false when there is none (or no list).
  bool FindChild(ULONG id, size_t* position) const;
  bool FindProperty(ULONG id, size_t* position) const;
  // The element with `id`, which the reply must hold: throws
  // kHrBadResponse when absent; an element holding VT_ERROR raises its
  // code (negative codes as they stand, others as the client code of their
  // low word; VT_ERROR 0 raises nothing).
  PropVal& GetRequiredChild(ULONG id) const;
  PropVal& GetRequiredProperty(ULONG id) const;

  ULONG id = 0;
  BSTR name = nullptr;  // field name of an HV:templatefield record, else null
  USHORT type = 0;      // declared kind
  VARIANT value;
  std::shared_ptr<HttpUrlHvso> href;       // kind 129
  std::shared_ptr<HttpUrlEntryPath> path;  // kind 130
  std::shared_ptr<List> children;
  std::shared_ptr<List> properties;

 private:
  void ClearValue();
};

// The first element of `list` with `id`, or list.end().
PropVal::List::const_iterator FindPropVal(const PropVal::List& list, ULONG id);
PropVal::List::iterator FindPropVal(PropVal::List& list, ULONG id);

// The record of one request.  The body is taken, in this order, from
// `tree` or `bodyTree` (written as XML), `bodyData`, `bodyBuffer` (each
// `bodyLength` bytes) or `stream`; the reply lands in `tree` (XML and the
// binary listing and report formats) or `stream` (anything else).
struct RequestContext {
  RequestContext() = default;
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;
  ~RequestContext() { Reset(); }

  // Every field back to zero or null; the shared tree, buffer and spool are
  // released (a caller that kept its own reference still has them).
  void Reset();

  ULONG requestedId = 0;           // the property whose read triggered the request
  const uint8_t* bodyData = nullptr;  // not owned
  ULONG bodyLength = 0;            // bytes of bodyData or bodyBuffer
  std::shared_ptr<uint8_t[]> bodyBuffer;
  PropVal* bodyTree = nullptr;     // not owned; used when `tree` is null
  ULONG timeout = 0;               // ms; replaces connect, send and receive time-outs
  BYTE timeoutSet = 0;             // `timeout` applies only when non-zero
  std::shared_ptr<PropVal> tree;   // in: body tree; out: reply tree
  std::shared_ptr<LazySpoolBuf> stream;  // in: body spool; out: raw reply body
};

}  // namespace repoclient
