#include "protocol/com_errors.h"
#include "protocol/error_codes.h"
#include "protocol/multistatus.h"
#include "protocol/session_process.h"
#include "protocol/trace.h"
#include "server/connection.h"
#include "server/database_collection.h"

namespace repoclient {

namespace {
constexpr ULONG kCollectionElement = 100332;
}  // namespace

CHVConnectionCollection::CHVConnectionCollection() { TraceA("CHVConnectionCollection::CHVConnectionCollection"); }
CHVConnectionCollection::~CHVConnectionCollection() { TraceA("CHVConnectionCollection::~CHVConnectionCollection"); }

CComPtr<IDispatch> CHVConnectionCollection::CreateEmpty() {
  return CreateCollection<CHVConnectionCollection>();
}

CHVConnectionCollection* CHVConnectionCollection::FromDispatch(IDispatch* list) {
  return CollectionOf<CHVConnectionCollection>(list);
}

void CHVConnectionCollection::Init(IHVObjectImpl& source) {
  TraceA("CHVConnectionCollection::Init");
  InheritConnection(source);
  CComPtr<IHVSession> session = GetSession(false);
  RequestContext context;
  session->Send(IsXmlOnly() ? L"GET" : L"XREPORT", L"/+HV/sess", context);
  if (context.tree && context.tree->id == kIdMultiStatus) CheckMultiStatusReply(*context.tree);
  if (!context.tree || context.tree->id != kCollectionElement) throw kHrBadResponse;
  std::vector<CComPtr<IDispatch>> connections;
  if (context.tree->children)
    for (const PropVal& row : *context.tree->children)
      connections.push_back(CHVConnection::CreateForDispatch(*this, row, nullptr));
  SetItems(std::move(connections));
}

}  // namespace repoclient
