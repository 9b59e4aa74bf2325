/*
 * Builds a collection of volumes from a single server query. Both Init overloads inherit the
 * creator's connection first, because Fill needs a session, then form the URL and let Fill send it
 * and store the rows. instantiateChild makes a volume object from one such row.
 */
#include "server/volume_collection.h"

#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/multistatus.h"
#include "protocol/session_process.h"
#include "wire/trace.h"
#include "server/object_collection.h"
#include "server/volume_object.h"

namespace repoclient {

CHVVolumeCollection::CHVVolumeCollection() { TraceA("CHVVolumeCollection::CHVVolumeCollection"); }
CHVVolumeCollection::~CHVVolumeCollection() { TraceA("CHVVolumeCollection::~CHVVolumeCollection"); }

CComPtr<IDispatch> CHVVolumeCollection::CreateEmpty() { return CreateCollection<CHVVolumeCollection>(); }

CHVVolumeCollection* CHVVolumeCollection::FromDispatch(IDispatch* list) {
  return CollectionOf<CHVVolumeCollection>(list);
}

void CHVVolumeCollection::Init(IHVObjectImpl& creator, LONG kind) {
  TraceA("CHVVolumeCollection::Init");
  InheritConnection(creator);
  HttpUrlHvso url(L"/+HV/vol");
  // The two kinds exclude each other, and any other kind adds no parameter, which asks for volumes
  // without a filter.
  if (kind == kWritable) url.AddQueryParam(L"ro", L"0");
  if (kind == kSource) url.AddQueryParam(L"vt", L"src");
  Fill(url);
}

void CHVVolumeCollection::Init(CHVVolume& logicalVolume) {
  TraceA("CHVVolumeCollection::Init");
  InheritConnection(logicalVolume);
  LONG id = 0;
  HRESULT hr = logicalVolume.get_ID(&id);
  // Without the id there is no query to form, so a failure ends Init before Fill is called.
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  HttpUrlHvso url(L"/+HV/vol");
  url.AddQueryParam(L"sourceid", std::to_wstring(id));
  Fill(url);
}

void CHVVolumeCollection::Fill(const HttpUrlHvso& url) {
  PropVal::List headers;
  RequestContext context;
  GetSession(false)->SendRequest(IsXmlOnly() ? L"GET" : L"XREPORT", url, headers, context, 0);
  // Runs ahead of the root check so that an error found in the multistatus is reported instead of
  // the general kHrBadResponse.
  if (context.tree) CheckMultiStatusReply(*context.tree);
  // A missing or different root is an error, but a correct root without children is a valid, empty
  // collection.
  if (!context.tree || context.tree->id != volume_ids::kCol) throw kHrBadResponse;
  // The rows are the reply's own list, shared with it.
  SetRows(context.tree->children ? context.tree->children : std::make_shared<PropVal::List>());
}

CComPtr<IDispatch> CHVVolumeCollection::instantiateChild(const PropVal& row, LONG) {
  TraceA("CHVVolumeCollection::instantiateChild");
  return CHVVolume::CreateForDispatch(*this, row);
}

HRESULT CHVVolumeCollection::Dispose() {
  TraceA("CHVVolumeCollection::Dispose");
  ClearObjectCache();
  return S_OK;
}

}  // namespace repoclient
