/*
 * Runs a search as an operation on the server. BeginSearch sends the command and stores the
 * returned id in operationId_, UpdateSearchStatus polls with that id, and GetResult passes the
 * query on to a result object. While an id is held a second BeginSearch is refused; Cancel,
 * Dispose, a new command or the destructor ends the operation and resets the id. status_,
 * lastError_ and lastMessage_ carry the outcome from one call to the next, for get_SearchStatus
 * and ThrowLastError. The external table class is independent of this state and sends one request
 * per call.
 */
#include "listing/query.h"

#include "listing/query_result.h"
#include "operation_values.h"
#include "wire/com_errors.h"
#include "wire/error_texts.h"
#include "protocol/reply_status.h"
#include "wire/trace.h"
#include "server/database.h"

namespace repoclient {

namespace {

constexpr ULONG kIdSearchRequest = 100816, kIdQuery = 100815, kIdWaitUntilFinished = 100838, kIdOpInfo = 100726,
                kIdOpId = 100720, kIdErrorCode = 100722, kIdOpStatus = 100719, kIdPercent = 100721,
                kIdErrorStrings = 100874;
constexpr ULONG kIdExternalDb = 100855, kIdHveTableName = 100856, kIdExtServerName = 100861,
                kIdExtDbName = 100857, kIdExtSchema = 100858, kIdExtTable = 100859, kIdExtIsOracle = 100860;

constexpr HRESULT kHrCommandNotSet = Hr(0x80040380u);
constexpr HRESULT kHrSearchRunning = Hr(0x80040382u);

using operation::Child;
using operation::Int;
using operation::Text;

// The description the error mechanism left on this thread, without its
// "[<code>] " prefix; empty when there is none.
std::wstring RecordedMessage() {
  std::wstring text;
  IErrorInfo* info = nullptr;
  // GetErrorInfo also takes the error object off the thread, so the message can be read only once
  // and has to be kept by the caller.
  if (GetErrorInfo(0, &info) == S_OK && info != nullptr) {
    BSTR description = nullptr;
    if (SUCCEEDED(info->GetDescription(&description)) && description != nullptr) text = description;
    SysFreeString(description);
    info->Release();
  }
  // In "[80040382] Busy" the "] " is found at 9 and 11 characters go, which leaves "Busy". A text
  // without "] " stays whole.
  if (!text.empty() && text[0] == L'[') {
    size_t close = text.find(L"] ");
    if (close != std::wstring::npos) text.erase(0, close + 2);
  }
  return text;
}

}  // namespace

CHVQuery::CHVQuery() { TraceA("CHVQuery::CHVQuery"); }

CHVQuery::~CHVQuery() {
  TraceA("CHVQuery::~CHVQuery");
  // A held operation is ended on the server; a failure only leaves its
  // error object.
  Dispose();
}

CComPtr<IDispatch> CHVQuery::CreateForDispatch(IHVObjectImpl& creator) {
  CComObject<CHVQuery>* object = nullptr;
  ThrowIfFailed(CComObject<CHVQuery>::CreateInstance(&object));
  // Takes the first reference, so the object is released if InheritConnection throws.
  CComPtr<IDispatch> dispatch(static_cast<IHVQuery*>(object));
  object->InheritConnection(creator);
  return dispatch;
}

HRESULT CHVQuery::get_Command(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVQuery, [&]() -> HRESULT {
    // A command that is null comes back as null with S_OK; only a failed copy counts as lack of
    // memory.
    if (command_.m_str != nullptr && (*pVal = command_.Copy()) == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
    return S_OK;
  });
}

HRESULT CHVQuery::put_Command(BSTR newVal) {
  TraceA("CHVQuery::put_Command");
  return GuardComMethod(IID_IHVQuery, [&]() -> HRESULT {
    // Copied before anything else changes: if memory runs out, the old command and its operation
    // stay as they were. The length is passed along, so embedded null characters survive.
    CComBSTR copy;
    if (newVal != nullptr && (copy.m_str = SysAllocStringLen(newVal, SysStringLen(newVal))) == nullptr)
      throw static_cast<HRESULT>(E_OUTOFMEMORY);
    if (operationId_.Length() > 0) {
      // The running operation is ended, not left behind on the server.
      EndOperation();
      // The recorded error belonged to the operation just ended. If EndOperation throws, neither
      // this nor the new command takes effect.
      lastError_ = S_OK;
      lastMessage_.clear();
    }
    command_.Attach(copy.Detach());
    return S_OK;
  });
}

// A failure after the id is stored, such as a negative error code in the reply, leaves the
// operation held. It must then be ended by Cancel, Dispose or put_Command before another
// BeginSearch is accepted.
HRESULT CHVQuery::BeginSearch(VARIANT_BOOL WaitUntilFinished) {
  TraceA("CHVQuery::BeginSearch");
  return GuardComMethod(IID_IHVQuery, [&]() -> HRESULT {
    if (operationId_.Length() > 0) throw kHrSearchRunning;
    if (command_.Length() == 0) throw kHrCommandNotSet;
    auto body = std::make_shared<PropVal>(kIdSearchRequest, static_cast<USHORT>(1));
    body->AddChild(Text(kIdQuery, command_));
    // VARIANT_TRUE is -1, so the flag is sent as a plain 1 or 0.
    body->AddChild(Int(kIdWaitUntilFinished, WaitUntilFinished != VARIANT_FALSE ? 1 : 0));
    CComPtr<IHVSession> session = GetSession(false);
    // Set before the request, so that get_SearchStatus answers "in progress" while it runs; the
    // catch blocks below take it back.
    status_ = SEARCH_STATUS_IN_PROGRESS;
    RequestContext context;
    context.tree = body;
    try {
      session->Send(L"SEARCH", L"/+HV/query/execute", context);
    } catch (HRESULT code) {
      // No operation runs: the query failed, it is not in progress.
      status_ = SEARCH_STATUS_OTHER_ERROR;
      // Recorded for ThrowLastError. The old message is dropped, since it would describe another
      // error.
      lastError_ = code;
      lastMessage_.clear();
      throw;
    } catch (...) {
      status_ = SEARCH_STATUS_OTHER_ERROR;
      throw;
    }
    // The tree carried the request out and now holds the reply. The id test therefore also refuses
    // a tree that is still the request, whose id is kIdSearchRequest.
    const std::shared_ptr<PropVal>& reply = context.tree;
    if (!reply || reply->id != kIdOpInfo) {
      status_ = SEARCH_STATUS_OTHER_ERROR;
      throw kHrBadResponse;
    }
    const PropVal* id = Child(*reply, kIdOpId);
    if (id == nullptr) {
      status_ = SEARCH_STATUS_OTHER_ERROR;
      throw kHrBadResponse;
    }
    CComBSTR text;
    if (id->value.vt == VT_BSTR) {
      text = id->value.bstrVal;
    } else {
      // The id may come as a number; 42 is then kept as the text "42".
      CComVariant converted;
      if (FAILED(VariantChangeType(&converted, &id->value, 0, VT_BSTR))) {
        status_ = SEARCH_STATUS_OTHER_ERROR;
        throw kHrBadResponse;
      }
      text = converted.bstrVal;
    }
    // operationId_ must not become null, because get_UUID takes a null copy for lack of memory.
    if (text.m_str == nullptr) text = L"";
    if (text.m_str == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
    operationId_.Attach(text.Detach());
    LONG code = 0;
    try {
      code = RequiredChildLong(*reply, kIdErrorCode);
    } catch (HRESULT) {
      status_ = SEARCH_STATUS_OTHER_ERROR;
      throw;
    }
    // A negative code is a failure HRESULT from the server. The caller gets kHrBadResponse, and
    // ThrowLastError gives the server's own code.
    if (code < 0) {
      lastError_ = static_cast<HRESULT>(code);
      lastMessage_.clear();
      status_ = SEARCH_STATUS_OTHER_ERROR;
      throw kHrBadResponse;
    }
    return S_OK;
  });
}

void CHVQuery::PostToOperation(const wchar_t* base) {
  operation::PostToOperation(GetSession(false), base, operationId_);
}

// The id is reset only after the request went through. If the request throws, the id is kept and
// the end can be tried again.
void CHVQuery::EndOperation() {
  PostToOperation(L"/+HV/query/end/");
  operationId_ = L"";
  if (operationId_.m_str == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
}

HRESULT CHVQuery::Cancel() {
  TraceA("CHVQuery::Cancel");
  return GuardComMethod(IID_IHVQuery, [&]() -> HRESULT {
    if (operationId_.Length() == 0) return S_OK;
    PostToOperation(L"/+HV/cancelop/");
    // Set between the two requests, so the query counts as cancelled even if ending the operation
    // fails.
    status_ = SEARCH_STATUS_CANCELED;
    // The cancelled operation is ended too, so the server lets its
    // result go.
    EndOperation();
    return S_OK;
  });
}

HRESULT CHVQuery::ThrowLastError() {
  TraceA("CHVQuery::ThrowLastError");
  return GuardComMethod(IID_IHVQuery, [&]() -> HRESULT {
    // Zero and positive codes are successes: there is no error to repeat.
    if (lastError_ >= 0) return S_OK;
    // With a stored message the description is set first, and kHrDescriptionSet is thrown in place
    // of the code; otherwise the bare code is thrown.
    if (!lastMessage_.empty() && SetDescriptionSetError(lastError_, lastMessage_)) throw kHrDescriptionSet;
    throw lastError_;
  });
}

HRESULT CHVQuery::Dispose() {
  TraceA("CHVQuery::Dispose");
  return GuardComMethod(IID_IHVQuery, [&]() -> HRESULT {
    if (operationId_.Length() > 0) EndOperation();
    return S_OK;
  });
}

// Without a held operation nothing is sent and the last known status is returned, so a cancelled
// search still answers SEARCH_STATUS_CANCELED. A search that failed on the server is reported
// through the status with S_OK; its error comes from ThrowLastError.
HRESULT CHVQuery::UpdateSearchStatus(Search_Status* pVal) {
  TraceA("CHVQuery::UpdateSearchStatus");
  if (pVal == nullptr) return E_POINTER;
  return GuardComMethod(IID_IHVQuery, [&]() -> HRESULT {
    if (operationId_.Length() > 0) {
      CComPtr<IHVSession> session = GetSession(false);
      HttpUrlHvso url(L"/+HV/op/");
      url.AppendSegment(std::wstring_view(operationId_.m_str, operationId_.Length()));
      RequestContext context;
      session->Send(L"GET", url, context);
      const std::shared_ptr<PropVal>& reply = context.tree;
      if (!reply || reply->id != kIdOpStatus) throw kHrBadResponse;
      LONG code = RequiredChildLong(*reply, kIdErrorCode);
      LONG percent = RequiredChildLong(*reply, kIdPercent);
      if (code < 0) {
        const PropVal* strings = Child(*reply, kIdErrorStrings);
        // Thrown before anything is recorded: status_ and lastError_ keep their earlier values.
        if (strings == nullptr) throw kHrBadResponse;
        std::wstring_view detail;
        if (strings->value.vt == VT_BSTR && strings->value.bstrVal != nullptr)
          detail = std::wstring_view(strings->value.bstrVal, SysStringLen(strings->value.bstrVal));
        // The server's own code stays the last error; its message, with
        // the server's detail, is kept for ThrowLastError.
        lastError_ = static_cast<HRESULT>(code);
        lastMessage_.clear();
        if (FormatServerErrorStrings(detail, lastError_)) lastMessage_ = RecordedMessage();
        status_ = SEARCH_STATUS_OTHER_ERROR;
      } else {
        // Only exactly 100 counts as finished; 99 is still in progress.
        status_ = percent == 100 ? SEARCH_STATUS_FINISHED : SEARCH_STATUS_IN_PROGRESS;
      }
    }
    *pVal = status_;
    return S_OK;
  });
}

// Returns the status of the last call that changed it, without a request; UpdateSearchStatus is
// the one that asks the server.
HRESULT CHVQuery::get_SearchStatus(Search_Status* pVal) {
  TraceA("CHVQuery::get_SearchStatus");
  if (pVal == nullptr) return E_POINTER;
  *pVal = status_;
  return S_OK;
}

HRESULT CHVQuery::GetResult(IDispatch** pVal) {
  TraceA("CHVQuery::GetResult");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  // The query serves both as the connection to inherit and as the source of the operation id. The
  // new result calls back into UpdateSearchStatus, so this fails unless the search has finished.
  return GuardComMethod(IID_IHVQuery, [&]() -> HRESULT {
    *pVal = CHVQueryResult::CreateForDispatch(*this, static_cast<IHVQuery*>(this)).Detach();
    return S_OK;
  });
}

// Results and large objects put this id into their addresses, which ties them to the operation the
// query holds at that moment.
HRESULT CHVQuery::get_UUID(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = operationId_.Copy();
  return *pVal == nullptr ? E_OUTOFMEMORY : S_OK;
}

// ---- external tables ----

CComPtr<IDispatch> CHVQueryExternalDB::CreateForDispatch(IHVObjectImpl& creator) {
  CComObject<CHVQueryExternalDB>* object = nullptr;
  ThrowIfFailed(CComObject<CHVQueryExternalDB>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch(static_cast<IHVQueryExternalDB*>(object));
  object->InheritConnection(creator);
  return dispatch;
}

namespace {

// Builds the HV:external-db body with `fill` and sends it with `verb`.
template <class Fill>
HRESULT SendExternalDb(IHVObjectImpl& self, const wchar_t* verb, Fill&& fill) {
  // The body is built inside the guard too, so an exception from `fill` is handled like one from
  // the request.
  return GuardComMethod(IID_IHVQueryExternalDB, [&]() -> HRESULT {
    RequestContext context;
    context.tree = std::make_shared<PropVal>(kIdExternalDb, static_cast<USHORT>(1));
    fill(*context.tree);
    self.GetSession(false)->Send(verb, L"/+HV/query/externaldb", context);
    return S_OK;
  });
}

}  // namespace

HRESULT CHVQueryExternalDB::RegisterTable(BSTR hveTableName, BSTR extServerName, BSTR extDBName, BSTR extSchema,
                                          BSTR extTable, VARIANT_BOOL isOracle) {
  TraceA("CHVQueryExternalDB::RegisterTable");
  // POST registers and DELETE removes at the same address; the removal names the table by
  // hveTableName alone.
  return SendExternalDb(*this, L"POST", [&](PropVal& body) {
    body.AddChild(Text(kIdHveTableName, hveTableName));
    body.AddChild(Text(kIdExtServerName, extServerName));
    body.AddChild(Text(kIdExtDbName, extDBName));
    body.AddChild(Text(kIdExtSchema, extSchema));
    body.AddChild(Text(kIdExtTable, extTable));
    body.AddChild(Int(kIdExtIsOracle, isOracle != VARIANT_FALSE ? 1 : 0));
  });
}

HRESULT CHVQueryExternalDB::UnRegisterTable(BSTR hveTableName) {
  TraceA("CHVQueryExternalDB::UnRegisterTable");
  return SendExternalDb(*this, L"DELETE", [&](PropVal& body) { body.AddChild(Text(kIdHveTableName, hveTableName)); });
}

OBJECT_ENTRY_AUTO(CLSID_HVQuery, CHVQuery)
OBJECT_ENTRY_AUTO(CLSID_HVQueryExternalDB, CHVQueryExternalDB)

namespace {
// The repository object makes its queries here (it does not link this
// room).
const bool g_queryHooksSet = [] {
  g_queryHooks.query = [](IHVObjectImpl& creator) { return CHVQuery::CreateForDispatch(creator); };
  g_queryHooks.externalDb = [](IHVObjectImpl& creator) { return CHVQueryExternalDB::CreateForDispatch(creator); };
  return true;
}();
}  // namespace

}  // namespace repoclient
