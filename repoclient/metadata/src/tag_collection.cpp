/*
 * Fetches the tag list with a single GET and serves it as a COM collection whose tag objects are
 * built from the stored rows when asked for.
 */
#include "metadata/tag_collection.h"

#include "metadata/tag.h"
#include "wire/multistatus.h"
#include "protocol/session_process.h"

namespace repoclient {

CComPtr<IDispatch> CHVTagCollection::Create(IHVObjectImpl& owner, bool authorizedOnly) {
  CHVTagCollection* list = CreateCollectionObject<CHVTagCollection>();
  // Taken before Init, so that a throw there releases the object through this pointer.
  CComPtr<IDispatch> dispatch = list->GetSelfDispatch();
  list->Init(owner, authorizedOnly);
  return dispatch;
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
  // A reply root without children gives an empty collection, not an error.
  SetRows(std::make_shared<Rows>(context.tree->children ? *context.tree->children : Rows()));
}

CComPtr<IDispatch> CHVTagCollection::instantiateChild(const PropVal& row, LONG) {
  TraceA("CHVTagCollection::instantiateChild");
  return CHVTag::CreateForDispatch(*this, row);
}

}  // namespace repoclient
