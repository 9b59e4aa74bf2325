// The machinery every collection and every owner of child objects of the
// library is built from.
//
//   IHVHasChildrenImpl<T>  a row store (one row per child, shared with the
//                          reply that produced it) and a cache of the child
//                          objects, each made on the first Item of its row
//   CHVCollection<T>       the IHVCollection class over that store; a
//                          concrete collection derives from it and supplies
//                          its Init (which calls SetRows) and
//                          instantiateChild
//   HVHasSubobjects<T>     a list of child objects that the owner makes and
//                          holds itself (entries of a rights object, pages,
//                          the field objects of a template, ...)
//
// Rows of type T are compared by SameChildRow(a, b), found by argument-
// dependent lookup: a == b unless the row type's namespace supplies its own
// (names of tags and members compare without regard to letter case).
//
// Thread safety: collections are free-threaded ("Both"), so the rows, the
// cache and the modified flag are guarded by one mutex of the store.
// instantiateChild runs outside it (it may ask the server); when two
// threads make the same child at once the first stored wins and both get
// that one, so an index always answers the same object.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "atlcom.h"
#include "wire/com_errors.h"
#include "protocol/enum_var.h"
#include "wire/error_codes.h"
#include "protocol/object_base.h"
#include "protocol/self_dispatch.h"
#include "wire/trace.h"
#include "repoclient.h"

namespace repoclient {

// Row equality of the editing operations; see the top of the file.
template <class T>
bool SameChildRow(const T& a, const T& b) {
  return a == b;
}

// The row store of rows of type T: a std::vector<T>, for PropVal rows a
// PropList, so that a reply's own list can serve as the store.
template <class T>
struct ChildRowsOf {
  using type = std::vector<T>;
};
template <>
struct ChildRowsOf<PropVal> {
  using type = PropVal::List;
};

template <class T>
class IHVHasChildrenImpl : public virtual IHVObjectImpl {
 public:
  using Rows = typename ChildRowsOf<T>::type;
  using RowsPtr = std::shared_ptr<Rows>;

  ~IHVHasChildrenImpl() override = default;

  // Makes `rows` the row store (null: no rows set) and drops the cache's
  // objects; callers that hold a child keep it.  The modified flag stays.
  void SetRows(RowsPtr rows) {
    std::vector<CComPtr<IDispatch>> dropped;
    {
      std::lock_guard<std::mutex> hold(childrenLock_);
      dropped.swap(cache_);
      rows_ = std::move(rows);
      if (rows_) cache_.resize(rows_->size());
    }
  }

  // Releases every cached child; the slots stay, empty.
  void ClearObjectCache() {
    std::vector<CComPtr<IDispatch>> dropped;
    std::lock_guard<std::mutex> hold(childrenLock_);
    dropped.resize(cache_.size());
    for (size_t i = 0; i < cache_.size(); ++i) dropped[i].Attach(cache_[i].Detach());
  }

  HRESULT getCount(LONG* result) {
    if (result == nullptr) return E_POINTER;
    *result = 0;
    CheckOwnerIdentified();
    std::lock_guard<std::mutex> hold(childrenLock_);
    *result = rows_ ? static_cast<LONG>(rows_->size()) : 0;
    return S_OK;
  }

  // The child at the 1-based `index`, with a reference for the caller.
  HRESULT getItem(LONG index, IDispatch** result) {
    if (result == nullptr) return E_POINTER;
    *result = nullptr;
    const size_t i = static_cast<ULONG>(index) - 1u;  // 0 and negatives are out of range
    CheckOwnerIdentified();
    RowsPtr rows;
    {
      std::lock_guard<std::mutex> hold(childrenLock_);
      if (!rows_) throw kHrUnknownError;
      if (i >= rows_->size()) throw kHrIndexOutOfRange;
      if (cache_.size() < i + 1) throw static_cast<HRESULT>(E_FAIL);
      if (cache_[i]) {
        *result = CComPtr<IDispatch>(cache_[i]).Detach();
        return S_OK;
      }
      rows = rows_;
    }
    CComPtr<IDispatch> child = instantiateChild((*rows)[i], static_cast<LONG>(i));
    if (child) {
      std::lock_guard<std::mutex> hold(childrenLock_);
      // Kept only while the rows it was made from are still the store's.
      if (rows_ == rows && i < cache_.size()) {
        if (cache_[i]) child = cache_[i];
        else cache_[i] = child;
      }
    }
    *result = child.Detach();
    return S_OK;
  }

  // The editing operations of the stores whose rows the owner keeps
  // itself (ids, tags, members); each throws its failure.
  HRESULT addChild(T row) {
    CheckOwnerIdentified();
    std::vector<CComPtr<IDispatch>> dropped;
    std::lock_guard<std::mutex> hold(childrenLock_);
    if (!rows_) {
      rows_ = std::make_shared<Rows>();
      dropped.swap(cache_);
    }
    for (const T& existing : *rows_)
      if (SameChildRow(existing, row)) throw kHrAlreadyInCollection;
    rows_->push_back(std::move(row));
    cache_.emplace_back();
    modified_ = true;
    return S_OK;
  }

  HRESULT deleteChild(LONG index) {
    CheckOwnerIdentified();
    CComPtr<IDispatch> dropped;
    std::lock_guard<std::mutex> hold(childrenLock_);
    const size_t i = static_cast<ULONG>(index) - 1u;
    if (!rows_ || i >= rows_->size()) throw kHrIndexOutOfRange;
    rows_->erase(rows_->begin() + static_cast<std::ptrdiff_t>(i));
    if (i < cache_.size()) {
      dropped.Attach(cache_[i].Detach());
      cache_.erase(cache_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    modified_ = true;
    return S_OK;
  }

  // Removes the first row equal to `row`.
  HRESULT deleteChildRow(const T& row) {
    CheckOwnerIdentified();
    LONG position = 0;
    {
      std::lock_guard<std::mutex> hold(childrenLock_);
      if (!rows_) throw kHrNotInCollection;
      for (size_t i = 0; i < rows_->size() && position == 0; ++i)
        if (SameChildRow((*rows_)[i], row)) position = static_cast<LONG>(i) + 1;
    }
    if (position == 0) throw kHrNotInCollection;
    return deleteChild(position);
  }

  HRESULT removeAllChildren() {
    while (RowCount() > 0) deleteChild(1);
    return S_OK;
  }

  // The row store as it stands (null when no rows were set).
  RowsPtr GetRows() const {
    std::lock_guard<std::mutex> hold(childrenLock_);
    return rows_;
  }
  LONG RowCount() const {
    std::lock_guard<std::mutex> hold(childrenLock_);
    return rows_ ? static_cast<LONG>(rows_->size()) : 0;
  }
  bool IsModified() const {
    std::lock_guard<std::mutex> hold(childrenLock_);
    return modified_;
  }
  void SetModified(bool modified) {
    std::lock_guard<std::mutex> hold(childrenLock_);
    modified_ = modified;
  }

  // _NewEnum over the rows: an enumerator that asks the object's own
  // "Item" one index at a time (so the items come through the cache).
  HRESULT NewEnumOverRows(IUnknown** result) {
    if (result == nullptr) return E_POINTER;
    *result = nullptr;
    CComPtr<IDispatch> self = GetSelfDispatch();
    return HVEnumVar::NewEnum(self, RowCount(), result);
  }

 protected:
  // The child object of `row` (row `index`, 0-based), with one reference
  // that becomes the caller's; null leaves the slot empty.  Throws.
  virtual CComPtr<IDispatch> instantiateChild(const T& row, LONG index) = 0;
  // Whether counting, item access and editing need an identified owner.
  virtual bool RequiresIdentifiedOwner() { return true; }

 private:
  void CheckOwnerIdentified() {
    if (RequiresIdentifiedOwner() && !IsIdentified()) throw kHrNotIdentified;
  }

  mutable std::mutex childrenLock_;
  RowsPtr rows_;
  std::vector<CComPtr<IDispatch>> cache_;  // one slot per row
  bool modified_ = false;
};

// The collection class over a row store.  Not creatable by callers: the
// owner makes it (CreateCollectionObject), calls its Init and hands out its
// IDispatch.
template <class T>
class CHVCollection : public CComObjectRootEx<CComMultiThreadModel>,
                      public IDispatchImpl<IHVCollection>,
                      public IDispatchImpl<IHVObject>,
                      public ISupportErrorInfoImpl<&IID_IHVCollection>,
                      public IHVHasChildrenImpl<T> {
 public:
  BEGIN_COM_MAP(CHVCollection)
    COM_INTERFACE_ENTRY(IHVCollection)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVCollection)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  // IHVCollection
  HRESULT get_Count(LONG* result) override {
    TraceA("CHVCollection::get_Count");
    if (result == nullptr) return E_POINTER;
    return GuardComMethod(IID_IHVCollection, [&] { return this->getCount(result); });
  }
  HRESULT get_Item(LONG index, VARIANT* result) override {
    TraceA("CHVCollection::get_Item");
    if (result == nullptr) return E_POINTER;
    return GuardComMethod(IID_IHVCollection, [&]() -> HRESULT {
      IDispatch* child = nullptr;
      HRESULT hr = this->getItem(index, &child);
      if (FAILED(hr)) return hr;
      result->vt = VT_DISPATCH;
      result->pdispVal = child;
      return hr;
    });
  }
  HRESULT get__NewEnum(IUnknown** result) override {
    TraceA("CHVCollection::get__NewEnum");
    if (result == nullptr) return E_POINTER;
    *result = nullptr;
    return GuardComMethod(IID_IHVCollection, [&] { return this->NewEnumOverRows(result); });
  }
  HRESULT Dispose() override {
    TraceA("CHVCollection::Dispose");
    return S_OK;
  }
  // IHVObject
  HRESULT get_Database(IDispatch** result) override { return IHVObjectImpl::get_Database(result); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }

  // IHVObjectImpl: a collection is always identified; its owner checked.
  GUID GetInterfaceId() override { return IID_IHVCollection; }
  CComPtr<IDispatch> GetSelfDispatch() override { return SelfDispatch(static_cast<IHVCollection*>(this)); }
  bool IsIdentified() override { return true; }
};

// A new collection object of class Collection (reference count 0 until
// the caller's first reference): the object, or a thrown failure.
template <class Collection>
Collection* CreateCollectionObject() {
  CComObject<Collection>* object = nullptr;
  ThrowIfFailed(CComObject<Collection>::CreateInstance(&object));
  return object;
}

// The child objects an owner makes and holds itself; one reference each,
// null entries allowed.  Guarded like the row store.
template <class T>
class HVHasSubobjects {
 public:
  HVHasSubobjects() = default;
  HVHasSubobjects(const HVHasSubobjects&) = delete;
  HVHasSubobjects& operator=(const HVHasSubobjects&) = delete;
  ~HVHasSubobjects() { ReleaseAll(); }

  // Appends `child` (may be null), taking a reference of its own.
  void AddSubobject(T* child) {
    if (child != nullptr) child->AddRef();
    std::lock_guard<std::mutex> hold(subobjectsLock_);
    subobjects_.push_back(child);
  }

  void ReleaseAll() {
    std::vector<T*> dropped;
    {
      std::lock_guard<std::mutex> hold(subobjectsLock_);
      dropped.swap(subobjects_);
    }
    for (T* child : dropped)
      if (child != nullptr) child->Release();
  }

  LONG SubobjectCount() const {
    std::lock_guard<std::mutex> hold(subobjectsLock_);
    return static_cast<LONG>(subobjects_.size());
  }

  // The 1-based item as IDispatch with a new reference; a null entry gives
  // a null result.  Throws 0x80040410 outside 1..count, E_POINTER for a
  // null `result`.
  void GetItemDispatch(LONG index, IDispatch** result) {
    if (result == nullptr) throw static_cast<HRESULT>(E_POINTER);
    *result = nullptr;
    CComPtr<T> child;
    {
      std::lock_guard<std::mutex> hold(subobjectsLock_);
      const size_t i = static_cast<ULONG>(index) - 1u;
      if (i >= subobjects_.size()) throw kHrIndexOutOfRange;
      child = subobjects_[i];
    }
    if (child) ThrowIfFailed(child->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(result)));
  }

  // The children in order, each with a reference of the caller's.
  std::vector<CComPtr<T>> Subobjects() const {
    std::lock_guard<std::mutex> hold(subobjectsLock_);
    return std::vector<CComPtr<T>>(subobjects_.begin(), subobjects_.end());
  }

  // An enumerator over the list's length that walks `owner`'s "Item".
  HRESULT NewEnum(IDispatch* owner, IUnknown** result) {
    if (result == nullptr) return E_POINTER;
    *result = nullptr;
    return HVEnumVar::NewEnum(owner, SubobjectCount(), result);
  }

 private:
  mutable std::mutex subobjectsLock_;
  std::vector<T*> subobjects_;
};

}  // namespace repoclient
