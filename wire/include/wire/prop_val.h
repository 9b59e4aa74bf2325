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
// (VariantCopy; a reply text not yet made a value is made one in the copy)
// and makes new copies of the URL objects, but the copy
// shares the children and attribute lists with its source: adding a child
// to a copy adds it to the source too.  That sharing is what lets readers
// hand whole subtrees around cheaply.
//
// Shape: a record is 72 bytes.  `children` and `properties` are 8-byte
// handles (PropListRef) of an intrusively counted PropList, a vector of
// records; they are used as pointers (`->`, `*`, tests against null,
// assignment of a new list, also of a std::shared_ptr<PropVal::List>) and
// turn into a shared_ptr where one is asked for.  The XML reader places
// its lists' objects and (while it reads) their records in the reply's
// block (PropListRef::MakeIn, PropAllocator; each keeps the block alive).
// `href` and `path` are 8-byte URL slots (PropUrlSlot): a reader keeps a
// plain href as its path text (the record's value) and the slot makes the
// URL object on first use; a slot given a URL object (SetHref,
// assignment) keeps it.
//
// Reply texts: the XML reader keeps a reply's text values (texts, names,
// hrefs and paths) and its dates as the reply's UTF-8 bytes in one block
// the reply owns, and marks the lists holding them.  A list handle's
// `->`, `*`, get() and shared_ptr conversion first make that list's values
// (BSTRs, URLs, DATEs; once), so every record a caller reaches holds its
// real value; raw() gives the list as it stands, for code that walks a
// reply before callers see it.  Other scalars are made at parse.
//
// Thread safety: the shared lists and URLs have atomic reference counts,
// a slot makes its URL once even when two threads ask at the same time, and
// a list's reply texts are made by one thread while others reaching it wait;
// the records are not locked.  A tree is built by one thread and then handed
// over whole; two threads must not append to copies of one PropVal, nor
// hand one list that a std::make_shared made to records of their own at the
// same time (the first handle of such a list keeps a shared_ptr of it).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <type_traits>
#include <memory>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "oleauto.h"
#include "wire/http_url.h"
#include "wintypes.h"

namespace repoclient {

class LazySpoolBuf;  // the reply spool
class EntryListReader;  // an "lst" reply kept as its bytes
class PropVal;
class PropList;
inline void NotePending(PropList& list, PropVal& record) noexcept;
class TextBlock;  // a reply's text bytes not yet made values
class ListRelease;  // the release of a tree on one thread

// The scheme and authority ("http://host:port") that the hrefs of a reply
// share; a slot that keeps its href as text refers to one.  Counted.
class UrlOrigin {
 public:
  static UrlOrigin* Create(std::string_view text);  // one reference
  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release();
  std::string_view Text() const { return {text_, length_}; }

 private:
  UrlOrigin() = default;
  std::atomic<uint32_t> refs_{1};
  uint32_t length_ = 0;
  char* text_ = nullptr;
};

// A record's URL (href: HttpUrlHvso, path: HttpUrlEntryPath), one of:
// none; a URL object kept shared; or the record's text value, from which
// the URL is made on first use.  Lives only inside its PropVal.
template <class Url>
class PropUrlSlot {
 public:
  PropUrlSlot() = default;
  PropUrlSlot(const PropUrlSlot&) = delete;
  PropUrlSlot& operator=(const PropUrlSlot&) = delete;
  ~PropUrlSlot() {
    if (bits_.load(std::memory_order_relaxed)) reset();
  }

  PropUrlSlot& operator=(std::shared_ptr<Url> url);
  PropUrlSlot& operator=(std::nullptr_t) {
    reset();
    return *this;
  }
  void reset();

  // The URL, made now if the slot holds text; null when there is none.
  Url* get() const {
    uintptr_t bits = bits_.load(std::memory_order_acquire);
    if (bits & kText) return Make();
    return bits ? reinterpret_cast<Box*>(bits)->url.get() : nullptr;
  }
  Url* operator->() const { return get(); }
  Url& operator*() const { return *get(); }
  explicit operator bool() const { return bits_.load(std::memory_order_relaxed) != 0; }
  // The URL as shared with the slot (made first when needed).
  operator std::shared_ptr<Url>() const;

  friend bool operator==(const PropUrlSlot& slot, std::nullptr_t) { return !slot; }
  friend bool operator==(const PropUrlSlot& a, const PropUrlSlot& b) { return a.get() == b.get(); }

 private:
  friend class PropVal;
  static constexpr uintptr_t kText = 1;  // the rest: the UrlOrigin or 0
  // A kept URL.  One made from text keeps the text's origin until the slot
  // lets go, so that a thread copying the slot while another makes the URL
  // still finds the origin alive.
  struct Box {
    std::shared_ptr<Url> url;
    UrlOrigin* origin = nullptr;
  };
  void CopyFrom(const PropUrlSlot& other);
  // (A record moved from is the mover's alone: no other thread reads it.)
  void MoveFrom(PropUrlSlot& other) noexcept {
    if (bits_.load(std::memory_order_relaxed)) reset();
    bits_.store(other.bits_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    other.bits_.store(0, std::memory_order_relaxed);
  }
  // Keeps the record's text value as the URL, below `origin` (may be null).
  void SetText(UrlOrigin* origin);
  Url* Make() const;
  const PropVal& Owner() const;

  mutable std::atomic<uintptr_t> bits_{0};
};

// A counted handle of a PropList; null or one reference.  Copies share.
class PropListRef {
 public:
  PropListRef() = default;
  PropListRef(std::nullptr_t) {}
  PropListRef(const PropListRef& other);
  PropListRef(PropListRef&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
  PropListRef& operator=(const PropListRef& other);
  PropListRef& operator=(PropListRef&& other) noexcept;
  // Shares a list that a shared_ptr holds (the list lives while either does).
  PropListRef& operator=(const std::shared_ptr<PropList>& list);
  PropListRef& operator=(std::nullptr_t) {
    reset();
    return *this;
  }
  ~PropListRef() { reset(); }

  // A new empty list with room for `reserve` records.
  static PropListRef Make(size_t reserve = 0);
  // The same, the list object placed in `block` (a reply's storage, which
  // the list keeps alive): no allocation of its own.  For readers, on the
  // thread filling the block.
  static PropListRef MakeIn(TextBlock* block, size_t reserve);

  void reset() {
    if (list_) Drop();
  }
  // The list, its records' values ready: a list of a reply whose texts are
  // still the reply's bytes has them made into values first (once; a
  // thread that meets the conversion under way waits for it).
  inline PropList* get() const;
  PropList* operator->() const { return get(); }
  PropList& operator*() const { return *get(); }
  // The list as it stands, its values not made: for code that walks a
  // reply before callers see it (readers, conversions, release).
  PropList* raw() const { return list_; }
  explicit operator bool() const { return list_ != nullptr; }
  // The owners of the list (handles and shared_ptrs); 0 for none.
  inline long use_count() const;
  // The list as a shared_ptr sharing it with this handle (made ready).
  operator std::shared_ptr<PropList>() const;

  friend bool operator==(const PropListRef& a, const PropListRef& b) { return a.list_ == b.list_; }
  friend bool operator==(const PropListRef& a, std::nullptr_t) { return a.list_ == nullptr; }

 private:
  void Drop();
  long SharedCount() const;
  PropList* list_ = nullptr;
};

class PropVal {
 public:
  using List = PropList;

  // The given id and kind; empty value, no name, URLs or lists.
  explicit PropVal(ULONG propertyId = 0, USHORT kind = 0) noexcept : id(propertyId), type(kind), value() {}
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
  inline ~PropVal();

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
  // For readers: `pathText` (taken over) as the value and the href or path
  // kept as that text, the URL made when first asked for.  An href's URL is
  // `origin` (may be null) followed by the path text, which must escape
  // nothing; a path's is that of HttpUrlEntryPath(the text) without an
  // origin, else of the origin followed by the text's separators exchanged.
  void SetHrefText(BSTR pathText, UrlOrigin* origin);
  void SetPathText(BSTR repositoryPath, UrlOrigin* origin);

  size_t GetChildCount() const;
  size_t GetPropertyCount() const;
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
  USHORT type = 0;      // declared kind
  BSTR name = nullptr;  // field name of an HV:templatefield record, else null
  VARIANT value;
  PropUrlSlot<HttpUrlHvso> href;       // kind 129
  PropUrlSlot<HttpUrlEntryPath> path;  // kind 130
  PropListRef children;
  PropListRef properties;

 private:
  void ClearValue();
  template <class Url>
  void SetUrlText(PropUrlSlot<Url>& slot, BSTR text, UrlOrigin* origin);
};

// Where a list's records are kept: the heap, or, for a list the XML
// reader places in a reply's block (PropListRef::MakeIn), the block's
// room while the reader fills it (the heap for a list grown past sixteen
// records, or after the read).  A copy of a list keeps its records
// on the heap.  An allocator of a block keeps the block alive, save the
// one a list placed in the block starts with: that list's own reference
// keeps the block for it.
namespace prop_detail {
void KeepBlock(TextBlock* block) noexcept;
void LetGoOfBlock(TextBlock* block) noexcept;
void* TakeRecords(TextBlock* block, size_t bytes);
void GiveRecords(TextBlock* block, void* records, size_t bytes) noexcept;

// A reply text not yet made a value (see pending_text.h): its bytes are
// the block's, so it owns nothing.
inline constexpr VARTYPE kPendingTextVt = 0x8FFF;
// Values that own nothing need no VariantClear (a call into the platform
// for every record of a tree being destroyed).
inline constexpr uint64_t kPlainVts =
    1ull << VT_EMPTY | 1ull << VT_NULL | 1ull << VT_I2 | 1ull << VT_I4 | 1ull << VT_R4 | 1ull << VT_R8 |
    1ull << VT_CY | 1ull << VT_DATE | 1ull << VT_ERROR | 1ull << VT_BOOL | 1ull << VT_DECIMAL | 1ull << VT_I1 |
    1ull << VT_UI1 | 1ull << VT_UI2 | 1ull << VT_UI4 | 1ull << VT_I8 | 1ull << VT_UI8 | 1ull << VT_INT |
    1ull << VT_UINT;
inline bool OwnsNothing(VARTYPE vt) { return vt < 64 ? (kPlainVts >> vt & 1) != 0 : vt == kPendingTextVt; }
}  // namespace prop_detail

template <class T>
class PropAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using propagate_on_container_copy_assignment = std::false_type;
  using is_always_equal = std::false_type;
  // Tells the constructor that the allocator is lent to a new list whose
  // own reference keeps `block` (PropListRef::MakeIn).
  struct Lend {};

  PropAllocator() noexcept = default;
  // Records in `block` (null: the heap).
  explicit PropAllocator(TextBlock* block) noexcept : bits_(reinterpret_cast<uintptr_t>(block)) {
    if (block) prop_detail::KeepBlock(block);
  }
  // Records in `block`, counting no reference: the first copy made of it
  // (the list's) counts none either; copies of that one count again.
  PropAllocator(TextBlock* block, Lend) noexcept : bits_(reinterpret_cast<uintptr_t>(block) | kLent) {}
  PropAllocator(const PropAllocator& other) noexcept { CopyFrom(other.bits_); }
  template <class U>
  PropAllocator(const PropAllocator<U>& other) noexcept {
    CopyFrom(other.bits_);
  }
  PropAllocator& operator=(const PropAllocator& other) noexcept {
    TextBlock* block = other.Block();
    if (block) prop_detail::KeepBlock(block);
    LetGo();
    bits_ = reinterpret_cast<uintptr_t>(block);
    return *this;
  }
  ~PropAllocator() { LetGo(); }
  PropAllocator select_on_container_copy_construction() const noexcept { return {}; }

  T* allocate(size_t n) {
    if (bits_ == 0) return std::allocator<T>().allocate(n);
    if (n > SIZE_MAX / sizeof(T) - 1) throw std::bad_array_new_length();
    return static_cast<T*>(prop_detail::TakeRecords(Block(), n * sizeof(T)));
  }
  void deallocate(T* records, size_t n) noexcept {
    if (bits_ == 0) std::allocator<T>().deallocate(records, n);
    else prop_detail::GiveRecords(Block(), records, n * sizeof(T));
  }

  friend bool operator==(const PropAllocator& a, const PropAllocator& b) noexcept { return a.Block() == b.Block(); }

 private:
  template <class>
  friend class PropAllocator;
  static constexpr uintptr_t kLent = 1;      // no reference; its copy is kBorrowed
  static constexpr uintptr_t kBorrowed = 2;  // no reference: its list's keeps the block
  static constexpr uintptr_t kUncounted = kLent | kBorrowed;
  TextBlock* Block() const noexcept { return reinterpret_cast<TextBlock*>(bits_ & ~kUncounted); }
  void CopyFrom(uintptr_t bits) noexcept {
    if (bits & kLent) {
      bits_ = (bits & ~kLent) | kBorrowed;
      return;
    }
    bits_ = bits & ~kBorrowed;
    if (bits_) prop_detail::KeepBlock(Block());
  }
  void LetGo() noexcept {
    if (bits_ != 0 && (bits_ & kUncounted) == 0) prop_detail::LetGoOfBlock(Block());
  }
  uintptr_t bits_ = 0;  // the block, or 0 for the heap; and the flags above
};

// The records of one list: a vector of PropVals (PropAllocator's) that
// PropListRef handles count.  Copies copy the records (not the count).
// A std::vector<PropVal> converts to and from one by copying or moving
// its records.
using PropRecords = std::vector<PropVal, PropAllocator<PropVal>>;
class PropList : public PropRecords {
 public:
  using PropRecords::PropRecords;
  PropList() = default;
  PropList(const std::vector<PropVal>& records) : PropRecords(records.begin(), records.end()) {}
  PropList(std::vector<PropVal>&& records)
      : PropRecords(std::make_move_iterator(records.begin()), std::make_move_iterator(records.end())) {}
  PropList(const PropList& other) : PropRecords(other) {}
  PropList(PropList&& other) noexcept;
  PropList& operator=(const PropList& other) {
    PropRecords::operator=(other);
    return *this;
  }
  PropList& operator=(PropList&& other) noexcept;
  PropList& operator=(const std::vector<PropVal>& records) {
    assign(records.begin(), records.end());
    return *this;
  }
  PropList& operator=(std::vector<PropVal>&& records) {
    assign(std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
    return *this;
  }
  using PropRecords::operator=;
  ~PropList();

 private:
  friend class PropListRef;
  friend class ListRelease;
  friend void NotePending(PropList& list, PropVal& record) noexcept;
  friend void NotePendingElsewhere(PropList& list, PropVal& record) noexcept;
  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release();
  // Makes the values of the pending records (see `state_`).
  void Settle();

  std::atomic<uint32_t> refs_{0};
  // 0: every value made; 1: some records hold texts of `block_` (the
  // reply's bytes) still; 2: a thread is making them.
  std::atomic<uint8_t> state_{0};
  // Made by PropListRef::Make or MakeIn: the handles own it.  Else a
  // shared_ptr made it, and `keeper_` holds one while handles refer to it.
  bool counted_ = false;
  TextBlock* block_ = nullptr;  // one reference while pending
  union {
    std::shared_ptr<PropList>* keeper_ = nullptr;  // not counted_
    // Counted: made by MakeIn, the block holding the object (one
    // reference), which takes its place back when the last handle goes;
    // else null.
    TextBlock* home_;
  };
};

inline long PropListRef::use_count() const {
  if (list_ == nullptr) return 0;
  return list_->counted_ ? static_cast<long>(list_->refs_.load(std::memory_order_acquire)) : SharedCount();
}

inline PropList* PropListRef::get() const {
  if (list_ && list_->state_.load(std::memory_order_acquire) != 0) list_->Settle();
  return list_;
}

inline PropVal::~PropVal() {
  if (!prop_detail::OwnsNothing(value.vt)) VariantClear(&value);
  if (name) SysFreeString(name);
  // The lists go with their handles: a list whose last handle goes while
  // the thread releases another waits its turn (ListRelease), so that a
  // reply nesting deeper than the stack allows goes without recursion.
}

// Counting needs no value made.
inline size_t PropVal::GetChildCount() const { return children ? children.raw()->size() : 0; }
inline size_t PropVal::GetPropertyCount() const { return properties ? properties.raw()->size() : 0; }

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
  // in: an "lst" reply is kept as its bytes (EntryListReader::LoadKept;
  // the reply's dispatch reads the flag, then resets it with the rest);
  // out: its reader, the reply tree then holding the total alone.
  bool keepListingRows = false;
  std::shared_ptr<EntryListReader> keptListing;
  // in: an XML reply that is not a 207 is kept as its bytes in `xmlBody`
  // (bounded as the tree's reading is) instead of being read into `tree`,
  // for a caller with a reader of its own; reset with the rest.
  bool keepXmlBody = false;
  std::string xmlBody;
};

}  // namespace repoclient
