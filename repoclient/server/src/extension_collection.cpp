#include "server/extension_collection.h"

#include "protocol/com_errors.h"
#include "protocol/error_codes.h"
#include "protocol/multistatus.h"
#include "protocol/session_process.h"
#include "protocol/trace.h"
#include "server/admin_objects.h"
#include "server/database.h"
#include "protocol/enum_var.h"
#include "server/object_collection.h"
#include "protocol/self_dispatch.h"

namespace repoclient {

namespace {
constexpr ULONG kList = 100332;       // HV:col
constexpr ULONG kExtension = 100086;  // HV:extension
constexpr ULONG kName = 10001;        // HV:name
}  // namespace

CHVExtensionCollection::CHVExtensionCollection() { TraceA("CHVExtensionCollection::CHVExtensionCollection"); }
CHVExtensionCollection::~CHVExtensionCollection() { TraceA("CHVExtensionCollection::~CHVExtensionCollection"); }

CComPtr<IDispatch> CHVExtensionCollection::GetSelfDispatch() {
  return SelfDispatch(static_cast<IHVCollection*>(this));
}

CComPtr<IDispatch> CHVExtensionCollection::CreateForDispatch(CHVDatabase& repository) {
  CComObject<CHVExtensionCollection>* object = nullptr;
  ThrowIfFailed(CComObject<CHVExtensionCollection>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch;
  ThrowIfFailed(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
  object->Init(repository);
  return dispatch;
}

void CHVExtensionCollection::Init(CHVDatabase& repository) {
  TraceA("CHVExtensionCollection::Init");
  InheritConnection(repository);
  PropVal::List headers;
  RequestContext context;
  GetSession(false)->SendRequest(IsXmlOnly() ? L"GET" : L"XREPORT", HttpUrlHvso(L"/+HV/extensions"), headers,
                                 context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
  if (!context.tree || context.tree->id != kList) throw kHrBadResponse;
  std::vector<CComBSTR> rows;
  if (context.tree->children) {
    for (const PropVal& child : *context.tree->children) {
      if (child.id != kExtension) throw kHrBadResponse;
      size_t at = 0;
      const PropVal* name = nullptr;
      if (child.FindChild(kName, &at)) name = &(*child.children)[at];
      else if (child.FindProperty(kName, &at)) name = &(*child.properties)[at];
      if (name == nullptr || name->value.vt != VT_BSTR) throw kHrBadResponse;
      rows.push_back(CopyText(name->value.bstrVal));
    }
  }
  std::lock_guard<std::mutex> hold(rowsLock_);
  rows_.swap(rows);
}

HRESULT CHVExtensionCollection::get_Count(LONG* pVal) {
  TraceA("IHVHasChildrenImpl<class ATL::CComBSTR>::getCount");
  if (pVal == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> hold(rowsLock_);
  *pVal = static_cast<LONG>(rows_.size());
  return S_OK;
}

HRESULT CHVExtensionCollection::get_Item(LONG Index, VARIANT* pVal) {
  TraceA("CHVExtensionCollection::get_Item");
  if (pVal == nullptr) return E_POINTER;
  VariantInit(pVal);
  return GuardComMethod(IID_IHVCollection, [&]() -> HRESULT {
    std::lock_guard<std::mutex> hold(rowsLock_);
    if (Index < 1 || static_cast<size_t>(Index) > rows_.size()) throw kHrIndexOutOfRange;
    const CComBSTR& row = rows_[static_cast<size_t>(Index) - 1];
    pVal->bstrVal = row.m_str == nullptr ? SysAllocString(L"") : SysAllocStringLen(row.m_str, row.Length());
    if (pVal->bstrVal == nullptr) throw E_OUTOFMEMORY;
    pVal->vt = VT_BSTR;
    return S_OK;
  });
}

HRESULT CHVExtensionCollection::get__NewEnum(IUnknown** pVal) {
  TraceA("CHVCollection<class ATL::CComBSTR>::get__NewEnum");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVCollection, [&]() -> HRESULT {
    LONG count = 0;
    {
      std::lock_guard<std::mutex> hold(rowsLock_);
      count = static_cast<LONG>(rows_.size());
    }
    CComPtr<IDispatch> self = GetSelfDispatch();
    return HVEnumVar::NewEnum(self, count, pVal);
  });
}

}  // namespace repoclient
