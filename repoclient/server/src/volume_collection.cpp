#include "server/volume_collection.h"

#include "protocol/com_errors.h"
#include "protocol/error_codes.h"
#include "protocol/multistatus.h"
#include "protocol/session_process.h"
#include "protocol/trace.h"
#include "protocol/enum_var.h"
#include "server/object_collection.h"
#include "protocol/self_dispatch.h"
#include "server/volume_object.h"

namespace repoclient {

CHVVolumeCollection::CHVVolumeCollection() { TraceA("CHVVolumeCollection::CHVVolumeCollection"); }
CHVVolumeCollection::~CHVVolumeCollection() { TraceA("CHVVolumeCollection::~CHVVolumeCollection"); }

CComPtr<IDispatch> CHVVolumeCollection::GetSelfDispatch() { return SelfDispatch(static_cast<IHVCollection*>(this)); }

CComPtr<IDispatch> CHVVolumeCollection::CreateEmpty() { return CreateCollection<CHVVolumeCollection>(); }

CHVVolumeCollection* CHVVolumeCollection::FromDispatch(IDispatch* list) {
  return CollectionOf<CHVVolumeCollection>(list);
}

void CHVVolumeCollection::Init(IHVObjectImpl& creator, LONG kind) {
  TraceA("CHVVolumeCollection::Init");
  InheritConnection(creator);
  HttpUrlHvso url(L"/+HV/vol");
  if (kind == kWritable) url.AddQueryParam(L"ro", L"0");
  if (kind == kSource) url.AddQueryParam(L"vt", L"src");
  Fill(url);
}

void CHVVolumeCollection::Init(CHVVolume& logicalVolume) {
  TraceA("CHVVolumeCollection::Init");
  InheritConnection(logicalVolume);
  LONG id = 0;
  HRESULT hr = logicalVolume.get_ID(&id);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  HttpUrlHvso url(L"/+HV/vol");
  url.AddQueryParam(L"sourceid", std::to_wstring(id));
  Fill(url);
}

void CHVVolumeCollection::Fill(const HttpUrlHvso& url) {
  PropVal::List headers;
  RequestContext context;
  GetSession(false)->SendRequest(IsXmlOnly() ? L"GET" : L"XREPORT", url, headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
  if (!context.tree || context.tree->id != volume_ids::kCol) throw kHrBadResponse;
  std::lock_guard<std::mutex> hold(lock_);
  rows_ = context.tree->children ? *context.tree->children : PropVal::List();
  children_.assign(rows_.size(), nullptr);
}

CComPtr<IDispatch> CHVVolumeCollection::instantiateChild(size_t index) {
  TraceA("CHVVolumeCollection::instantiateChild");
  return CHVVolume::CreateForDispatch(*this, rows_[index]);
}

HRESULT CHVVolumeCollection::get_Count(LONG* result) {
  TraceA("CHVCollection<class PropVal>::get_Count");
  if (result == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> hold(lock_);
  *result = static_cast<LONG>(rows_.size());
  return S_OK;
}

HRESULT CHVVolumeCollection::get_Item(LONG index, VARIANT* result) {
  TraceA("CHVCollection<class PropVal>::get_Item");
  if (result == nullptr) return E_POINTER;
  VariantInit(result);
  return GuardComMethod(IID_IHVCollection, [&]() -> HRESULT {
    std::lock_guard<std::mutex> hold(lock_);
    if (index < 1 || index > static_cast<LONG>(rows_.size())) throw kHrIndexOutOfRange;
    CComPtr<IDispatch>& child = children_[static_cast<size_t>(index - 1)];
    if (!child) child = instantiateChild(static_cast<size_t>(index - 1));
    result->vt = VT_DISPATCH;
    result->pdispVal = child;
    child.p->AddRef();
    return S_OK;
  });
}

HRESULT CHVVolumeCollection::get__NewEnum(IUnknown** result) {
  TraceA("CHVCollection<class PropVal>::get__NewEnum");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVCollection, [&]() -> HRESULT {
    LONG count = 0;
    get_Count(&count);
    return HVEnumVar::NewEnum(GetSelfDispatch(), count, result);
  });
}

HRESULT CHVVolumeCollection::Dispose() {
  TraceA("CHVCollection<class PropVal>::Dispose");
  std::lock_guard<std::mutex> hold(lock_);
  children_.assign(rows_.size(), nullptr);
  return S_OK;
}

}  // namespace repoclient
