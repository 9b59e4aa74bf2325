/*
 * Builds collections of templates and of fields, filled either from one listing request or from a
 * plain list of ids, and turns rows into child objects. Each factory first makes the collection
 * and hands it the creator's connection through NewCollection; that has to come before
 * FillFromListing, which sends the request on the collection's own session. The rows of the reply
 * are stored through SetRows, and instantiateChild later receives one of them and picks the
 * matching child factory.
 */
#include "metadata/template_collection.h"

#include "metadata/template.h"
#include "metadata/template_field.h"
#include "metadata/metadata_support.h"
#include "metadata/wire_ids.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "protocol/session_process.h"

namespace repoclient {

using namespace metadata_ids;

namespace {

// Sends the listing request and makes the reply's rows the collection's.
template <class Collection>
void FillFromListing(Collection& collection, const wchar_t* verb, const HttpUrlHvso& url) {
  RequestContext context;
  PropVal::List headers;
  collection.GetSession(false)->SendRequest(verb, url, headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
  // A reply without a tree, or with a root other than kCol, throws before SetRows, so the
  // collection gets no rows from it.
  if (!context.tree || context.tree->id != kCol) throw kHrBadResponse;
  auto rows = std::make_shared<PropVal::List>();
  // A kCol element without children is a valid empty listing: SetRows then gets an empty list, not
  // a null pointer.
  if (context.tree->children) *rows = *context.tree->children;
  collection.SetRows(rows);
}

// The caller must hold the returned dispatch for as long as it uses *made, which is a raw pointer
// and adds no reference.
template <class Collection>
CComPtr<IDispatch> NewCollection(IHVObjectImpl& creator, Collection** made) {
  Collection* object = CreateCollectionObject<Collection>();
  CComPtr<IDispatch> dispatch;
  ThrowIfFailed(static_cast<IHVCollection*>(object)->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
  object->InheritConnection(creator);
  *made = object;
  return dispatch;
}

}  // namespace

CComPtr<IDispatch> CHVTemplateCollection::CreateForRepository(IHVObjectImpl& creator, bool preload) {
  TraceA("CHVTemplateCollection::Init");
  CHVTemplateCollection* collection = nullptr;
  CComPtr<IDispatch> dispatch = NewCollection(creator, &collection);
  HttpUrlHvso url(L"/+HV/pset/");
  url.AddQueryParam(L"preloadprops", preload ? L"1" : L"0");
  FillFromListing(*collection, IsXmlOnly() ? L"GET" : L"XREPORT", url);
  return dispatch;
}

CComPtr<IDispatch> CHVTemplateCollection::CreateForField(CHVTemplateField& field) {
  TraceA("CHVTemplateCollection::Init");
  CHVTemplateCollection* collection = nullptr;
  CComPtr<IDispatch> dispatch = NewCollection(field, &collection);
  HttpUrlHvso url = field.GetObjectUrl();
  // The field's URL serves several reads that differ only in l: 2 here, 3 and 5 in
  // CHVTemplateField::GetPropertiesFromServer.
  url.AddQueryParam(L"l", L"2");
  FillFromListing(*collection, L"GET", url);
  return dispatch;
}

CComPtr<IDispatch> CHVTemplateCollection::instantiateChild(const PropVal& row, LONG) {
  return CHVTemplate::CreateForDispatch(*this, row);
}

CComPtr<IDispatch> CHVTemplateFieldCollection::CreateForRepository(IHVObjectImpl& creator, LONG kind,
                                                                   bool preloadRights) {
  TraceA("CHVTemplateFieldCollection::Init");
  CHVTemplateFieldCollection* collection = nullptr;
  CComPtr<IDispatch> dispatch = NewCollection(creator, &collection);
  HttpUrlHvso url(L"/+HV/prop/");
  url.AddQueryParam(L"preloadrights", preloadRights ? L"1" : L"0");
  // Only kind 2 narrows the listing; any other value is sent without a type parameter.
  if (kind == 2) url.AddQueryParam(L"type", L"unassigned");
  FillFromListing(*collection, IsXmlOnly() ? L"GET" : L"XREPORT", url);
  return dispatch;
}

// Sends no request: each id becomes a bare row whose element id is kId. Order and duplicates are
// kept, and an empty vector gives an empty collection.
CComPtr<IDispatch> CHVTemplateFieldCollection::CreateForIds(IHVObjectImpl& creator, const std::vector<LONG>& ids) {
  TraceA("CHVTemplateFieldCollection::Init");
  CHVTemplateFieldCollection* collection = nullptr;
  CComPtr<IDispatch> dispatch = NewCollection(creator, &collection);
  auto rows = std::make_shared<PropVal::List>();
  for (LONG id : ids) {
    PropVal row(kId, kKindI4);
    row.value.vt = VT_I4;
    row.value.lVal = id;
    rows->push_back(std::move(row));
  }
  collection->SetRows(rows);
  return dispatch;
}

CComPtr<IDispatch> CHVTemplateFieldCollection::instantiateChild(const PropVal& row, LONG) {
  // Rows from CreateForIds hold nothing but the number, so they go to the overload taking an id:
  // 12 gives a field known only by id 12. Any other row is passed whole, so its values reach the
  // new field.
  if (row.id == kId) return CHVTemplateField::CreateForDispatch(*this, RowInteger(&row));
  return CHVTemplateField::CreateForDispatch(*this, row);
}

}  // namespace repoclient
