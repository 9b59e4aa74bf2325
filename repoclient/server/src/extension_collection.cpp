/*
 * Fetches the names of a repository's extensions and serves them to COM clients as a collection of
 * strings. CreateForDispatch makes the object and runs Init, which sends one request, checks the
 * reply and stores the names as rows. get_Item then answers from those rows without contacting the
 * server again.
 */
#include "server/extension_collection.h"

#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/multistatus.h"
#include "protocol/session_process.h"
#include "wire/trace.h"
#include "server/admin_objects.h"
#include "server/database.h"

namespace repoclient {

namespace {
constexpr ULONG kList = 100332;       // HV:col
constexpr ULONG kExtension = 100086;  // HV:extension
constexpr ULONG kName = 10001;        // HV:name
}  // namespace

CHVExtensionCollection::CHVExtensionCollection() { TraceA("CHVExtensionCollection::CHVExtensionCollection"); }
CHVExtensionCollection::~CHVExtensionCollection() { TraceA("CHVExtensionCollection::~CHVExtensionCollection"); }

CComPtr<IDispatch> CHVExtensionCollection::CreateForDispatch(CHVDatabase& repository) {
  CHVExtensionCollection* object = CreateCollectionObject<CHVExtensionCollection>();
  // The dispatch pointer is taken before Init, so a reference is held while the request runs and
  // is released if Init throws.
  CComPtr<IDispatch> dispatch = object->GetSelfDispatch();
  object->Init(repository);
  return dispatch;
}

void CHVExtensionCollection::Init(CHVDatabase& repository) {
  TraceA("CHVExtensionCollection::Init");
  // The connection has to be taken from the repository first, since the session and the URL below
  // depend on it.
  InheritConnection(repository);
  PropVal::List headers;
  RequestContext context;
  GetSession(false)->SendRequest(IsXmlOnly() ? L"GET" : L"XREPORT", HttpUrlHvso(L"/+HV/extensions"), headers,
                                 context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
  if (!context.tree || context.tree->id != kList) throw kHrBadResponse;
  // The rows are gathered apart and handed over in one step at the end, so a bad entry midway
  // throws without publishing a partial list.
  auto rows = std::make_shared<Rows>();
  if (context.tree->children) {
    for (const PropVal& child : *context.tree->children) {
      if (child.id != kExtension) throw kHrBadResponse;
      size_t at = 0;
      const PropVal* name = nullptr;
      // The name may come as a child element or as a property; the child wins when both exist.
      if (child.FindChild(kName, &at)) name = &(*child.children)[at];
      else if (child.FindProperty(kName, &at)) name = &(*child.properties)[at];
      if (name == nullptr || name->value.vt != VT_BSTR) throw kHrBadResponse;
      rows->push_back(CopyText(name->value.bstrVal));
    }
  }
  SetRows(std::move(rows));
}

HRESULT CHVExtensionCollection::get_Item(LONG Index, VARIANT* pVal) {
  TraceA("CHVExtensionCollection::get_Item");
  if (pVal == nullptr) return E_POINTER;
  VariantInit(pVal);
  return GuardComMethod(IID_IHVCollection, [&]() -> HRESULT {
    RowsPtr rows = GetRows();
    // Indexes start at 1: with three rows, 1 to 3 are accepted, 3 reads element 2, and 0 or 4
    // throws.
    if (!rows || Index < 1 || static_cast<size_t>(Index) > rows->size()) throw kHrIndexOutOfRange;
    const CComBSTR& row = (*rows)[static_cast<size_t>(Index) - 1];
    pVal->bstrVal = row.m_str == nullptr ? SysAllocString(L"") : SysAllocStringLen(row.m_str, row.Length());
    if (pVal->bstrVal == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
    // The type is set last, so a failed allocation leaves the caller with the empty variant from
    // VariantInit.
    pVal->vt = VT_BSTR;
    return S_OK;
  });
}

}  // namespace repoclient
