#include "wire/prop_val.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/prop_kinds.h"
#include "pending_text.h"

namespace repoclient {
namespace {

BSTR CopyBstrOrThrow(BSTR text) {
  if (text == nullptr) return nullptr;
  BSTR copy = SysAllocStringByteLen(reinterpret_cast<const char*>(text), SysStringByteLen(text));
  if (copy == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  return copy;
}

constexpr size_t kFirstListCapacity = 5;

void ReleaseValue(VARIANT& value) {
  if (!prop_detail::OwnsNothing(value.vt)) VariantClear(&value);
}

template <class Element>
PropVal& Append(PropListRef& list, Element&& element) {
  if (!list) list = PropListRef::Make(kFirstListCapacity);
  PropVal& added = list.raw()->emplace_back(std::forward<Element>(element));
  // A reply text moved in keeps its bytes: the list holds their block.
  if (IsPendingText(added.value)) NotePending(*list.raw(), added);
  return added;
}

bool Find(const PropListRef& list, ULONG id, size_t* position) {
  if (!list) return false;
  auto it = FindPropVal(*list, id);
  if (it == list->end()) return false;
  if (position) *position = static_cast<size_t>(it - list->begin());
  return true;
}

PropVal& Required(const PropListRef& list, ULONG id) {
  size_t at = 0;
  if (!Find(list, id, &at)) throw kHrBadResponse;
  PropVal& element = (*list)[at];
  if (element.value.vt == VT_ERROR) {
    SCODE code = element.value.scode;
    if (code < 0) throw static_cast<HRESULT>(code);
    ThrowClientError(static_cast<uint16_t>(code & 0xFFFF));
  }
  return element;
}

}  // namespace

PropVal::PropVal(ULONG propertyId, BSTR text) : id(propertyId), type(kKindText) {
  VariantInit(&value);
  value.bstrVal = CopyBstrOrThrow(text);
  value.vt = VT_BSTR;
}

PropVal::PropVal(ULONG propertyId, const HttpUrlHvso& url) : id(propertyId), type(kKindHref) {
  VariantInit(&value);
  SetHref(url);
}

PropVal::PropVal(ULONG propertyId, const HttpUrlEntryPath& url) : id(propertyId), type(kKindPath) {
  VariantInit(&value);
  SetPath(url);
}

PropVal::PropVal(const PropVal& other)
    : id(other.id), type(other.type), children(other.children), properties(other.properties) {
  VariantInit(&value);
  name = CopyBstrOrThrow(other.name);
  href.CopyFrom(other.href);
  path.CopyFrom(other.path);
  // A pending value's URL slots are empty: the value's making sets them.
  HRESULT hr = S_OK;
  if (IsPendingText(other.value)) MakePendingValue(other.value, *this);
  else hr = VariantCopy(&value, &other.value);
  if (FAILED(hr)) {
    SysFreeString(name);
    throw hr;
  }
}

PropVal::PropVal(PropVal&& other) noexcept
    : id(other.id),
      type(other.type),
      name(std::exchange(other.name, nullptr)),
      value(other.value),
      children(std::move(other.children)),
      properties(std::move(other.properties)) {
  VariantInit(&other.value);
  href.MoveFrom(other.href);
  path.MoveFrom(other.path);
}

PropVal& PropVal::operator=(const PropVal& other) {
  if (this == &other) return *this;
  PropVal copy(other);
  return *this = std::move(copy);
}

PropVal& PropVal::operator=(PropVal&& other) noexcept {
  if (this == &other) return *this;
  // `other` may stand in this record's own lists (a child lifted into its
  // parent's place): everything is taken from it before the old lists go,
  // which may take `other` with them.
  PropListRef takenChildren = std::move(other.children);
  PropListRef takenProperties = std::move(other.properties);
  ReleaseValue(value);
  if (name) SysFreeString(name);
  id = other.id;
  name = std::exchange(other.name, nullptr);
  type = other.type;
  value = other.value;
  VariantInit(&other.value);
  href.MoveFrom(other.href);
  path.MoveFrom(other.path);
  children = std::move(takenChildren);
  properties = std::move(takenProperties);
  return *this;
}

void PropVal::ClearValue() {
  // A slot keeping its URL as the value's text makes it before the text goes.
  if (href.bits_.load(std::memory_order_relaxed) & href.kText) href.get();
  if (path.bits_.load(std::memory_order_relaxed) & path.kText) path.get();
  if (IsPendingText(value)) VariantInit(&value);
  else VariantClear(&value);
}

void PropVal::SetBool(VARIANT_BOOL flag) {
  ClearValue();
  value.vt = VT_BOOL;
  value.boolVal = flag;
}

void PropVal::SetBstr(BSTR text) {
  BSTR copy = CopyBstrOrThrow(text);
  ClearValue();
  value.vt = VT_BSTR;
  value.bstrVal = copy;
}

void PropVal::SetString(const wchar_t* text) {
  BSTR copy = SysAllocString(text);
  if (copy == nullptr && text != nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  ClearValue();
  value.vt = VT_BSTR;
  value.bstrVal = copy;
}

void PropVal::SetHref(const HttpUrlHvso& url) { SetHref(std::make_shared<HttpUrlHvso>(url)); }

void PropVal::SetHref(std::shared_ptr<HttpUrlHvso> url) {
  // The record keeps the text; the URL need not keep a copy too.
  BSTR text = hv::AllocBstr(url->CopyPathText());
  if (text == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  href.reset();
  ClearValue();
  href = std::move(url);
  value.vt = VT_BSTR;
  value.bstrVal = text;
}

void PropVal::SetPath(const HttpUrlEntryPath& url) { SetPath(std::make_shared<HttpUrlEntryPath>(url)); }

void PropVal::SetPath(std::shared_ptr<HttpUrlEntryPath> url) {
  BSTR text = hv::AllocBstr(url->CopyEntryPath());
  if (text == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  path.reset();
  ClearValue();
  path = std::move(url);
  value.vt = VT_BSTR;
  value.bstrVal = text;
}

template <class Url>
void PropVal::SetUrlText(PropUrlSlot<Url>& slot, BSTR text, UrlOrigin* origin) {
  slot.reset();
  ClearValue();
  value.vt = VT_BSTR;
  value.bstrVal = text;
  slot.SetText(origin);
}

void PropVal::SetHrefText(BSTR pathText, UrlOrigin* origin) { SetUrlText(href, pathText, origin); }
void PropVal::SetPathText(BSTR repositoryPath, UrlOrigin* origin) { SetUrlText(path, repositoryPath, origin); }

PropVal& PropVal::AddChild(const PropVal& child) { return Append(children, child); }
PropVal& PropVal::AddChild(PropVal&& child) { return Append(children, std::move(child)); }
PropVal& PropVal::AddProperty(const PropVal& attribute) { return Append(properties, attribute); }
PropVal& PropVal::AddProperty(PropVal&& attribute) { return Append(properties, std::move(attribute)); }
bool PropVal::FindChild(ULONG childId, size_t* position) const { return Find(children, childId, position); }
bool PropVal::FindProperty(ULONG propertyId, size_t* position) const {
  return Find(properties, propertyId, position);
}
PropVal& PropVal::GetRequiredChild(ULONG childId) const { return Required(children, childId); }
PropVal& PropVal::GetRequiredProperty(ULONG propertyId) const { return Required(properties, propertyId); }

PropVal::List::const_iterator FindPropVal(const PropVal::List& list, ULONG id) {
  for (auto it = list.begin(); it != list.end(); ++it)
    if (it->id == id) return it;
  return list.end();
}

PropVal::List::iterator FindPropVal(PropVal::List& list, ULONG id) {
  for (auto it = list.begin(); it != list.end(); ++it)
    if (it->id == id) return it;
  return list.end();
}

// The record's shape: id and kind, name, value, two URL slots, two lists.
static_assert(sizeof(PropVal) == 72);
static_assert(std::is_standard_layout_v<PropVal>);  // the slots find their record by offset
static_assert(VT_EMPTY == 0);  // a zeroed value is empty, as VariantInit leaves it

// ---- URL slots ----

UrlOrigin* UrlOrigin::Create(std::string_view text) {
  auto* origin = new UrlOrigin;
  origin->text_ = new char[text.size() + 1];
  std::memcpy(origin->text_, text.data(), text.size());
  origin->text_[text.size()] = 0;
  origin->length_ = static_cast<uint32_t>(text.size());
  return origin;
}

void UrlOrigin::Release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  delete[] text_;
  delete this;
}

namespace {

UrlOrigin* OriginOf(uintptr_t bits) { return reinterpret_cast<UrlOrigin*>(bits & ~uintptr_t{1}); }

std::wstring_view TextOf(const PropVal& record) {
  if (record.value.vt != VT_BSTR || record.value.bstrVal == nullptr) return {};
  return hv::BstrView(record.value.bstrVal);
}

std::shared_ptr<HttpUrlHvso> MakeUrl(const HttpUrlHvso*, const UrlOrigin* origin, std::wstring_view text) {
  auto url = std::make_shared<HttpUrlHvso>();
  url->ParseBelow(origin ? origin->Text() : std::string_view(), text);
  return url;
}

std::shared_ptr<HttpUrlEntryPath> MakeUrl(const HttpUrlEntryPath*, const UrlOrigin* origin, std::wstring_view text) {
  if (origin == nullptr) return std::make_shared<HttpUrlEntryPath>(std::wstring(text).c_str());
  std::wstring swapped(text);
  for (wchar_t& c : swapped) c = c == L'/' ? L'\\' : c == L'\\' ? L'/' : c;
  HttpUrlHvso url;
  url.ParseBelow(origin->Text(), swapped);
  return std::make_shared<HttpUrlEntryPath>(url);
}

}  // namespace

template <class Url>
const PropVal& PropUrlSlot<Url>::Owner() const {
  constexpr size_t at =
      std::is_same_v<Url, HttpUrlEntryPath> ? offsetof(PropVal, path) : offsetof(PropVal, href);
  return *reinterpret_cast<const PropVal*>(reinterpret_cast<const char*>(this) - at);
}

template <class Url>
Url* PropUrlSlot<Url>::Make() const {
  uintptr_t bits = bits_.load(std::memory_order_acquire);
  if (!(bits & kText)) return bits ? reinterpret_cast<Box*>(bits)->url.get() : nullptr;
  auto* made = new Box{MakeUrl(static_cast<Url*>(nullptr), OriginOf(bits), TextOf(Owner())), OriginOf(bits)};
  // Another thread may have made it first: its URL stands.
  if (bits_.compare_exchange_strong(bits, reinterpret_cast<uintptr_t>(made), std::memory_order_acq_rel))
    return made->url.get();
  made->origin = nullptr;
  delete made;
  return reinterpret_cast<Box*>(bits)->url.get();
}

template <class Url>
PropUrlSlot<Url>& PropUrlSlot<Url>::operator=(std::shared_ptr<Url> url) {
  auto* kept = url ? new Box{std::move(url), nullptr} : nullptr;
  reset();
  bits_.store(reinterpret_cast<uintptr_t>(kept), std::memory_order_release);
  return *this;
}

template <class Url>
void PropUrlSlot<Url>::reset() {
  uintptr_t bits = bits_.exchange(0, std::memory_order_acq_rel);
  if (bits & kText) {
    if (UrlOrigin* origin = OriginOf(bits)) origin->Release();
  } else if (bits) {
    auto* box = reinterpret_cast<Box*>(bits);
    if (box->origin) box->origin->Release();
    delete box;
  }
}

template <class Url>
void PropUrlSlot<Url>::SetText(UrlOrigin* origin) {
  reset();
  if (origin) origin->AddRef();
  bits_.store(reinterpret_cast<uintptr_t>(origin) | kText, std::memory_order_release);
}

template <class Url>
void PropUrlSlot<Url>::CopyFrom(const PropUrlSlot& other) {
  uintptr_t bits = other.bits_.load(std::memory_order_acquire);
  if (bits & kText) {
    if (UrlOrigin* origin = OriginOf(bits)) origin->AddRef();
    reset();
    bits_.store(bits, std::memory_order_release);
    return;
  }
  *this = bits ? std::make_shared<Url>(*reinterpret_cast<Box*>(bits)->url) : nullptr;
}

template <class Url>
PropUrlSlot<Url>::operator std::shared_ptr<Url>() const {
  if (get() == nullptr) return nullptr;
  return reinterpret_cast<Box*>(bits_.load(std::memory_order_acquire))->url;
}

template class PropUrlSlot<HttpUrlHvso>;
template class PropUrlSlot<HttpUrlEntryPath>;

// ---- lists ----

namespace {

// A pending text's value made where it stands.
void MakeValueNow(PropVal& record) noexcept {
  const VARIANT pending = record.value;
  VariantInit(&record.value);
  MakePendingValue(pending, record);
}

}  // namespace

PropList::PropList(PropList&& other) noexcept
    : PropRecords(std::move(other)),
      state_(other.state_.exchange(0, std::memory_order_relaxed)),
      block_(std::exchange(other.block_, nullptr)) {}

PropList& PropList::operator=(PropList&& other) noexcept {
  if (this == &other) return *this;
  PropRecords::operator=(std::move(other));
  TextBlock* old = std::exchange(block_, std::exchange(other.block_, nullptr));
  state_.store(other.state_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
  if (old) old->Release();
  return *this;
}

PropList::~PropList() {
  if (block_) block_->Release();
}

void PropList::Settle() {
  uint8_t state = state_.load(std::memory_order_acquire);
  while (state != 0) {
    if (state == 1) {
      if (!state_.compare_exchange_weak(state, 2, std::memory_order_acquire)) continue;
      for (PropVal& record : static_cast<PropRecords&>(*this)) {
        if (IsPendingText(record.value)) MakeValueNow(record);
      }
      TextBlock* block = std::exchange(block_, nullptr);
      state_.store(0, std::memory_order_release);
      state_.notify_all();
      if (block) block->Release();
      return;
    }
    state_.wait(2, std::memory_order_acquire);
    state = state_.load(std::memory_order_acquire);
  }
}

void NotePendingElsewhere(PropList& list, PropVal& record) noexcept {
  if (list.block_ != nullptr) {  // another block's
    MakeValueNow(record);
    return;
  }
  TextBlock* block = PendingBlock(record.value);
  block->AddRef();
  list.block_ = block;
  list.state_.store(1, std::memory_order_release);
}

// ---- the release of trees ----

// The release of a tree on one thread.  A list whose last handle goes is
// destroyed here, and every list let go of meanwhile on this thread (the
// handles of the records being destroyed) waits on a stack for its turn
// instead of being destroyed inside the list holding it: a tree of any
// depth goes without recursion, each record touched once.  A waiting
// list's count changes only when its turn comes, right before its records
// are reached.  The lists a list's records held are taken last to first,
// each with its own lists before the next: the reader placed a list's
// subtree in its block right behind it, so the walk runs through a reply's
// rows backward, the next row's memory asked for ahead (a prefetch) while
// the present one goes.  Backward, because the heap blocks a tree holds
// (the texts of reached values) are then freed last first: freed first to
// last, the allocator handed the coalesced heap back to the system after
// each large listing and took it again page by page for the next (a
// 100,000-row listing through a session 10 % slower, with 40 % more page
// faults).  What the destroyed lists give back to a block (their rooms,
// their references of it) is collected and handed back at once when the
// walk ends or turns to another block; when those references were all the
// block had, nothing else can reach it and it simply goes.
class ListRelease {
 public:
  // Lets go of one reference of `list`.
  static void Drop(PropList* list) noexcept {
    if (ListRelease* walk = active_) {
      if (!walk->Push(list)) walk->DropNow(list);  // no room to wait: at once
      return;
    }
    if (list->refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    ListRelease walk;
    walk.Run(list);
  }
  // The walk under way on this thread, or null.
  static ListRelease* Active() noexcept { return active_; }

  // What a block gets back from the walk, handed over later.
  void GiveRoom(TextBlock* block, size_t size, void* room) noexcept {
    Given& given = For(block);
    auto* slot = static_cast<TextBlock::FreeSlot*>(room);
    const uint32_t bit = uint32_t{1} << size;
    if (given.sizes & bit) {
      slot->next = given.first[size];
    } else {
      slot->next = nullptr;
      given.last[size] = slot;
      given.sizes |= bit;
    }
    given.first[size] = slot;
  }
  void ReleaseSlot(TextBlock* block) noexcept { ++For(block).slots; }
  void Release(TextBlock* block) noexcept {
    Given& given = For(block);
    ++given.slots;
    ++given.texts;
  }

 private:
  struct Given {
    TextBlock* block = nullptr;
    uint32_t slots = 0;  // references of the block let go of
    uint32_t texts = 0;  // of them, the texts' references
    uint32_t sizes = 0;  // the room sizes given back, by bit
    TextBlock::FreeSlot* first[TextBlock::kRoomSizes];
    TextBlock::FreeSlot* last[TextBlock::kRoomSizes];
  };
  static_assert(TextBlock::kRoomSizes <= 32);

  ListRelease() = default;
  ListRelease(const ListRelease&) = delete;
  ListRelease& operator=(const ListRelease&) = delete;

  // `first`'s references are all gone.
  void Run(PropList* first) noexcept {
    active_ = this;
    Destroy(first);
    const char* ahead = nullptr;
    while (size_ != 0) {
      PropList* list = stack_[--size_];
      // The next list but this one's subtree: its object and the records
      // and lists behind it (about a row of a listing), asked for once.
      if (size_ != 0 && reinterpret_cast<const char*>(stack_[size_ - 1]) != ahead) {
        ahead = reinterpret_cast<const char*>(stack_[size_ - 1]);
        for (int line = 0; line < kAheadLines; ++line) __builtin_prefetch(ahead + 64 * line);
      }
      if (list->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy(list);
    }
    Flush();
    active_ = nullptr;
    if (stack_ != few_) delete[] stack_;
  }

  void DropNow(PropList* list) noexcept {
    if (list->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy(list);
  }

  // Destroys `list` (no reference left); the lists its records let go of
  // come next, the last of them first.
  void Destroy(PropList* list) noexcept {
    if (!list->counted_) {
      // The handles' share of a list a shared_ptr made: the last of them
      // lets go of the keeper (which may be the list's last owner).
      delete std::exchange(list->keeper_, nullptr);
    } else if (TextBlock* home = list->home_) {
      list->~PropList();
      GiveRoom(home, 0, list);
      ReleaseSlot(home);
    } else {
      delete list;
    }
  }

  bool Push(PropList* list) noexcept {
    if (size_ == capacity_) {
      auto* larger = new (std::nothrow) PropList*[2 * capacity_];
      if (larger == nullptr) return false;
      std::copy(stack_, stack_ + size_, larger);
      if (stack_ != few_) delete[] stack_;
      stack_ = larger;
      capacity_ *= 2;
    }
    stack_[size_++] = list;
    return true;
  }

  Given& For(TextBlock* block) noexcept {
    if (block != given_.block) {
      Flush();
      given_.block = block;
    }
    return given_;
  }

  void Flush() noexcept {
    TextBlock* block = std::exchange(given_.block, nullptr);
    if (block == nullptr) return;
    const uint32_t slots = std::exchange(given_.slots, 0), texts = std::exchange(given_.texts, 0);
    uint32_t sizes = std::exchange(given_.sizes, 0);
    // Only an owner can make another, so with none left outside this walk
    // nobody can reach the block any more.
    if (slots != 0 && block->refs_.load(std::memory_order_acquire) == slots) {
      delete block;
      return;
    }
    for (; sizes != 0; sizes &= sizes - 1) {
      const int size = std::countr_zero(sizes);
      block->GiveRooms(size, given_.first[size], given_.last[size]);
    }
    if (texts != 0 && block->textRefs_.fetch_sub(texts, std::memory_order_acq_rel) == texts) block->texts_.Free();
    if (slots != 0 && block->refs_.fetch_sub(slots, std::memory_order_acq_rel) == slots) delete block;
  }

  static constexpr int kAheadLines = 12;
  static constinit thread_local ListRelease* active_;
  static constexpr size_t kFew = 64;
  PropList* few_[kFew];
  PropList** stack_ = few_;
  size_t size_ = 0;
  size_t capacity_ = kFew;
  Given given_;
};

constinit thread_local ListRelease* ListRelease::active_ = nullptr;

void PropList::Release() { ListRelease::Drop(this); }

// ---- reply blocks ----

namespace {
std::atomic<uint64_t> nextBlockSerial{1};
}  // namespace

TextBlock::TextBlock() : serial_(nextBlockSerial.fetch_add(1, std::memory_order_relaxed)) {}

TextBlock* TextBlock::Create() { return new TextBlock; }

void TextBlock::Release() {
  if (ListRelease* walk = ListRelease::Active()) return walk->Release(this);
  if (textRefs_.fetch_sub(1, std::memory_order_acq_rel) == 1) texts_.Free();
  ReleaseSlot();
}

void TextBlock::ReleaseSlot() {
  if (ListRelease* walk = ListRelease::Active()) return walk->ReleaseSlot(this);
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

TextBlock::~TextBlock() {
  texts_.Free();
  slots_.Free();
}

void TextBlock::Chunks::Free() {
  while (newest) ::operator delete(std::exchange(newest, newest->next));
  cursor = end = nullptr;
}

char* TextBlock::NewChunk(Chunks& chunks, size_t size) {
  // A long text's own chunk goes behind the newest, which keeps its room.
  static_assert(sizeof(Chunk) % 8 == 0 && sizeof(PropList) % 8 == 0 && sizeof(PropVal) % 8 == 0);
  const bool own = size > kOwnChunk;
  size_t chunkSize = size;
  if (!own) {
    chunkSize = std::max(chunks.nextSize, size);
    chunks.nextSize = std::min(2 * chunks.nextSize, kMostChunk);
  }
  void* memory = ::operator new(sizeof(Chunk) + chunkSize, std::nothrow);
  if (memory == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  auto* chunk = new (memory) Chunk{chunks.newest};
  if (own && chunks.newest != nullptr) {
    chunk->next = chunks.newest->next;
    chunks.newest->next = chunk;
    return chunk->Bytes();
  }
  chunks.newest = chunk;
  chunks.cursor = chunk->Bytes() + size;
  chunks.end = chunk->Bytes() + chunkSize;
  return chunk->Bytes();
}

void TextBlock::GiveRoom(size_t size, void* room) noexcept {
  if (ListRelease* walk = ListRelease::Active()) return walk->GiveRoom(this, size, room);
  auto* given = static_cast<FreeSlot*>(room);
  GiveRooms(size, given, given);
}

void TextBlock::GiveRooms(size_t size, FreeSlot* first, FreeSlot* last) noexcept {
  std::atomic<FreeSlot*>& stack = given_[size];
  last->next = stack.load(std::memory_order_relaxed);
  while (!stack.compare_exchange_weak(last->next, first, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

// Records' room starts with a word: its size in the block, or 0 for the
// heap.
void* TextBlock::HeapRecords(size_t bytes) {
  auto* room = static_cast<uint64_t*>(::operator new(bytes + sizeof(uint64_t)));
  *room = 0;
  return room + 1;
}

void TextBlock::GiveRecords(void* records, size_t) noexcept {
  uint64_t* room = static_cast<uint64_t*>(records) - 1;
  if (*room == 0) ::operator delete(room);
  else GiveRoom(static_cast<size_t>(*room), room);
}

namespace prop_detail {
void KeepBlock(TextBlock* block) noexcept { block->AddSlotRef(); }
void LetGoOfBlock(TextBlock* block) noexcept { block->ReleaseSlot(); }
void* TakeRecords(TextBlock* block, size_t bytes) { return block->TakeRecords(bytes); }
void GiveRecords(TextBlock* block, void* records, size_t bytes) noexcept { block->GiveRecords(records, bytes); }
}  // namespace prop_detail

PropListRef::PropListRef(const PropListRef& other) : list_(other.list_) {
  if (list_) list_->AddRef();
}

PropListRef& PropListRef::operator=(const PropListRef& other) {
  if (other.list_) other.list_->AddRef();
  PropList* old = std::exchange(list_, other.list_);
  if (old) old->Release();
  return *this;
}

PropListRef& PropListRef::operator=(PropListRef&& other) noexcept {
  if (this == &other) return *this;
  PropList* old = std::exchange(list_, std::exchange(other.list_, nullptr));
  if (old) old->Release();
  return *this;
}

PropListRef& PropListRef::operator=(const std::shared_ptr<PropList>& list) {
  PropList* taken = list.get();
  if (taken) {
    if (taken->counted_) {
      taken->AddRef();
    } else if (taken->refs_.fetch_add(1, std::memory_order_acq_rel) == 0) {
      taken->keeper_ = new std::shared_ptr<PropList>(list);
    }
  }
  PropList* old = std::exchange(list_, taken);
  if (old) old->Release();
  return *this;
}

PropListRef PropListRef::Make(size_t reserve) {
  PropListRef made;
  made.list_ = new PropList;
  made.list_->counted_ = true;
  made.list_->home_ = nullptr;
  made.list_->refs_.store(1, std::memory_order_relaxed);
  if (reserve) made.list_->reserve(reserve);
  return made;
}

PropListRef PropListRef::MakeIn(TextBlock* block, size_t reserve) {
  PropListRef made;
  void* slot = block->TakeListSlot();
  // The list's reference of the block serves its allocator too.
  PropList* list = new (slot) PropList(PropAllocator<PropVal>(block, PropAllocator<PropVal>::Lend{}));
  if (reserve) {
    try {
      list->reserve(reserve);
    } catch (...) {
      list->~PropList();
      block->GiveListSlot(slot);
      throw;
    }
  }
  list->counted_ = true;
  list->home_ = block;
  list->refs_.store(1, std::memory_order_relaxed);
  block->AddSlotRef();
  made.list_ = list;
  return made;
}

void PropListRef::Drop() { ListRelease::Drop(std::exchange(list_, nullptr)); }

long PropListRef::SharedCount() const {
  long count = static_cast<long>(list_->refs_.load(std::memory_order_acquire));
  if (list_->keeper_) count += list_->keeper_->use_count() - 1;
  return count;
}

PropListRef::operator std::shared_ptr<PropList>() const {
  if (get() == nullptr) return nullptr;
  if (!list_->counted_ && list_->keeper_) return *list_->keeper_;
  list_->AddRef();
  return std::shared_ptr<PropList>(list_, [](PropList* list) { list->Release(); });
}

void RequestContext::Reset() {
  requestedId = 0;
  bodyData = nullptr;
  bodyLength = 0;
  bodyBuffer.reset();
  bodyTree = nullptr;
  timeout = 0;
  timeoutSet = 0;
  tree.reset();
  stream.reset();
  keepListingRows = false;
  keptListing.reset();
  keepXmlBody = false;
  xmlBody.clear();
}

}  // namespace repoclient
