/*
 * Fills a list of connection rows from one of two sources and turns rows into connection objects
 * on request. One Init asks the repository over the session of the object it is given and uses the
 * reply's children as rows; the other queries WMI and builds a row from each object found. Both
 * end in SetRows, and instantiateChild makes a connection from one row, handing on the WMI
 * services that only the second Init stores.
 */
#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/multistatus.h"
#include "protocol/session_process.h"
#include "wire/trace.h"
#include "server/connection.h"
#include "server/database_collection.h"
#include "server/wmi_steps.h"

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
  // A multistatus reply is checked first, so that a failure it carries can be thrown before the
  // plain bad-response error below.
  if (context.tree && context.tree->id == kIdMultiStatus) CheckMultiStatusReply(*context.tree);
  if (!context.tree || context.tree->id != kCollectionElement) throw kHrBadResponse;
  // A collection element without children is a valid empty list, so SetRows gets an empty list and
  // not a null pointer.
  SetRows(context.tree->children ? context.tree->children : std::make_shared<PropVal::List>());
}

CComPtr<IDispatch> CHVConnectionCollection::instantiateChild(const PropVal& row, LONG) {
  TraceA("CHVConnectionCollection::instantiateChild");
  return CHVConnection::CreateForDispatch(*this, row, wmi_);
}

void CHVConnectionCollection::Init(IWbemServices* wmi, IDispatch* server) {
  TraceA("CHVConnectionCollection::Init");
  wmi_ = wmi;
  if (!wmi_) throw E_FAIL;
  CComQIPtr<IHVServer> typed(server);
  if (!typed) throw E_FAIL;
  CComBSTR name;
  HRESULT hr = typed->get_Name(&name);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  std::wstring serverName(name.m_str == nullptr ? L"" : name.m_str, name.Length());
  auto rows = std::make_shared<PropVal::List>();
  rows->reserve(100);
  hr = ForEachWmiObject(wmi_, L"Hvcr_Session",
                        L"SELECT SessionID, SID, RepositoryName, UserName, ClientHost, UserAgent, LoginTime, "
                        L"LastActivityTime, SessionFlags from Hvcr_Session",
                        WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_DIRECT_READ, 100, 1000,
                        [&](IWbemClassObject* object) { rows->push_back(WmiSessionRecord(object, serverName, nullptr)); });
  // The rows are handed over only after the whole query succeeded; a failure partway leaves no
  // partial list behind.
  if (FAILED(hr)) throw hr;
  SetRows(std::move(rows));
}

}  // namespace repoclient
