#include "metadata/tag_collection.h"

#include "metadata/tag.h"
#include "protocol/com_errors.h"
#include "protocol/error_codes.h"
#include "protocol/multistatus.h"
#include "protocol/trace.h"
#include "server/enum_var.h"
#include "server/object_collection.h"

namespace repoclient {

CHVTagCollection::CHVTagCollection() { TraceA("CHVTagCollection::CHVTagCollection"); }
CHVTagCollection::~CHVTagCollection() { TraceA("CHVTagCollection::~CHVTagCollection"); }

CComPtr<IDispatch> CHVTagCollection::GetSelfDispatch() {
  CComPtr<IDispatch> dispatch;
  ThrowIfFailed(static_cast<IHVCollection*>(this)->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
  return dispatch;
}

CComPtr<IDispatch> CHVTagCollection::Create(IHVObjectImpl& owner, bool authorizedOnly) {
  CComPtr<IDispatch> list = CreateCollection<CHVTagCollection>();
  CollectionOf<CHVTagCollection>(list)->Init(owner, authorizedOnly);
  return list;
}

void CHVTagCollection::Init(IHVObjectImpl& owner, bool authorizedOnly) {
  TraceA("CHVTagCollection::Init");
  InheritConnection(owner);
  HttpUrlHvso url(L"/+HV/tag");
  if (authorizedOnly) url.AddQueryParam(L"id", L"auth");
  PropVal::List headers;
  RequestContext context;
  GetSession(false)->SendRequest(L"GET", url, headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
  if (!context.tree || context.tree->id != tag_ids::kCol) throw kHrBadResponse;
  std::lock_guard<std::mutex> hold(lock_);
  rows_ = context.tree->children ? *context.tree->children : PropVal::List();
  children_.assign(rows_.size(), nullptr);
}

HRESULT CHVTagCollection::get_Count(LONG* result) {
  TraceA("CHVCollection<class PropVal>::get_Count");
  if (result == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> hold(lock_);
  *result = static_cast<LONG>(rows_.size());
  return S_OK;
}

HRESULT CHVTagCollection::get_Item(LONG index, VARIANT* result) {
  TraceA("CHVCollection<class PropVal>::get_Item");
  if (result == nullptr) return E_POINTER;
  VariantInit(result);
  return GuardComMethod(IID_IHVCollection, [&]() -> HRESULT {
    std::lock_guard<std::mutex> hold(lock_);
    if (index < 1 || index > static_cast<LONG>(rows_.size())) throw kHrIndexOutOfRange;
    CComPtr<IDispatch>& child = children_[static_cast<size_t>(index - 1)];
    if (!child) child = CHVTag::CreateForDispatch(*this, rows_[static_cast<size_t>(index - 1)]);
    result->vt = VT_DISPATCH;
    result->pdispVal = child;
    child.p->AddRef();
    return S_OK;
  });
}

HRESULT CHVTagCollection::get__NewEnum(IUnknown** result) {
  TraceA("CHVCollection<class PropVal>::get__NewEnum");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVCollection, [&]() -> HRESULT {
    LONG count = 0;
    get_Count(&count);
    return HVEnumVar::NewEnum(GetSelfDispatch(), count, result);
  });
}

}  // namespace repoclient
