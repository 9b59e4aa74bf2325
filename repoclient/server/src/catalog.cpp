/*
 * Reads and changes a server's catalog through the /+HV/catalog requests, and wraps a copied
 * server certificate as a COM object. SetDatabase has to come first: it binds the database and
 * makes the GET that raises loaded_, and until both flags are up the catalog's getters and its
 * attach, detach, create and delete calls are refused. Each exchange ends in CHVCatalog::Send,
 * which refills the texts and the exists flag from the reply under fieldsLock_, so the getters
 * answer from memory without a request. CHVCertificateInfo is filled once by its CreateForDispatch
 * and only read afterwards.
 */
#include "server/catalog.h"
#include "protocol/self_dispatch.h"

#include "oleauto.h"
#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/prop_kinds.h"
#include "wire/trace.h"
#include "winbase.h"

namespace repoclient {

namespace {
// kIdCatalog is the root element of request bodies and of replies, and the other ids are its
// children. Send refuses a reply that lacks one of the five children.
constexpr ULONG kIdCatalog = 100879;
constexpr ULONG kIdPath = 100880;
constexpr ULONG kIdName = 100881;
constexpr ULONG kIdPort = 100882;
constexpr ULONG kIdServer = 100883;
constexpr ULONG kIdExists = 100884;
}  // namespace

CHVCatalog::CHVCatalog() { TraceA("CHVCatalog::CHVCatalog"); }
CHVCatalog::~CHVCatalog() { TraceA("CHVCatalog::~CHVCatalog"); }

CComPtr<IDispatch> CHVCatalog::GetSelfDispatch() {
  return SelfDispatch(static_cast<IHVCatalog*>(this));
}

bool CHVCatalog::IsConnected() {
  std::lock_guard<std::recursive_mutex> hold(fieldsLock_);
  return databaseSet_ && loaded_;
}

// The request runs before fieldsLock_ is taken, so readers on other threads do not wait for the
// network. context.tree carries the body out and is read back as the reply, so the body cannot be
// used after the call.
void CHVCatalog::Send(const wchar_t* verb, const wchar_t* path, std::shared_ptr<PropVal> body) {
  CComPtr<IHVSession> session = GetSession(false);
  RequestContext context;
  context.tree = std::move(body);
  session->Send(verb, path, context);
  const std::shared_ptr<PropVal>& reply = context.tree;
  if (!reply || reply->id != kIdCatalog) throw kHrBadResponse;
  std::lock_guard<std::recursive_mutex> hold(fieldsLock_);
  struct Field {
    ULONG id;
    CComBSTR CHVCatalog::*field;
  };
  // Pairing ids with member pointers lets one loop fill the four texts by the same rules. A new
  // text field needs a row here and its own getter.
  static const Field kFields[] = {{kIdPath, &CHVCatalog::path_},
                                  {kIdName, &CHVCatalog::name_},
                                  {kIdPort, &CHVCatalog::port_},
                                  {kIdServer, &CHVCatalog::server_}};
  for (const Field& f : kFields) {
    size_t at = 0;
    if (!reply->FindChild(f.id, &at)) throw kHrBadResponse;
    const VARIANT& v = (*reply->children)[at].value;
    CComBSTR& field = this->*f.field;
    // The old text goes first, so a child that is present but holds no string leaves the field
    // null instead of stale. A missing child throws, and the fields earlier in the table then
    // already hold the new values.
    field.Empty();
    if (v.vt == VT_BSTR && v.bstrVal != nullptr) {
      field = v.bstrVal;
      if (field.m_str == nullptr) throw E_OUTOFMEMORY;
    }
  }
  size_t at = 0;
  if (!reply->FindChild(kIdExists, &at)) throw kHrBadResponse;
  const VARIANT& exists = (*reply->children)[at].value;
  exists_ = exists.vt == VT_BOOL && exists.boolVal != VARIANT_FALSE ? VARIANT_TRUE : VARIANT_FALSE;
}

// The lock is dropped for the request and taken again afterwards. loaded_ rises only when Send
// returned normally, so a first GET that fails leaves IsConnected false.
void CHVCatalog::Refresh() {
  {
    std::lock_guard<std::recursive_mutex> hold(fieldsLock_);
    if (!databaseSet_) throw kHrNoConnectionSet;
  }
  Send(L"GET", L"/+HV/catalog", nullptr);
  std::lock_guard<std::recursive_mutex> hold(fieldsLock_);
  loaded_ = true;
}

HRESULT CHVCatalog::SetDatabase(IDispatch* database) {
  TraceA("CHVCatalog::SetDatabase");
  return GuardComMethod(IID_IHVCatalog, [&]() -> HRESULT {
    HRESULT hr = put_Connection(database);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    {
      // This flag has to be up before Refresh, which throws kHrNoConnectionSet without it.
      std::lock_guard<std::recursive_mutex> hold(fieldsLock_);
      databaseSet_ = true;
    }
    Refresh();
    return S_OK;
  });
}

// Shared path of the changing calls: the connection is checked before anything is sent, and Send
// then refreshes the fields from the reply, so no separate GET follows a change.
HRESULT CHVCatalog::Exchange(const char* trace, const wchar_t* verb, const wchar_t* path,
                             std::shared_ptr<PropVal> body) {
  TraceA("%s", trace);
  return GuardComMethod(IID_IHVCatalog, [&]() -> HRESULT {
    if (!IsConnected()) throw kHrNoConnectionSet;
    Send(verb, path, std::move(body));
    return S_OK;
  });
}

HRESULT CHVCatalog::Detach() { return Exchange("CHVCatalog::Detach", L"POST", L"/+HV/catalog/detach", nullptr); }

HRESULT CHVCatalog::Attach(BSTR path) {
  auto body = std::make_shared<PropVal>(kIdCatalog, kKindElement);
  // A null path is sent as an empty text, so the body has its path child in either case.
  CComBSTR text(path == nullptr ? L"" : path);
  body->AddChild(PropVal(kIdPath, text.m_str));
  return Exchange("CHVCatalog::Attach", L"POST", L"/+HV/catalog/attach", body);
}

HRESULT CHVCatalog::Delete() { return Exchange("CHVCatalog::Delete", L"DELETE", L"/+HV/catalog", nullptr); }

// The body repeats the texts that the last reply left in the fields. They are copied under the
// lock, which is released before Exchange starts the request.
HRESULT CHVCatalog::Create() {
  auto body = std::make_shared<PropVal>(kIdCatalog, kKindElement);
  {
    std::lock_guard<std::recursive_mutex> hold(fieldsLock_);
    body->AddChild(PropVal(kIdName, name_.m_str));
    body->AddChild(PropVal(kIdPath, path_.m_str));
    body->AddChild(PropVal(kIdPort, port_.m_str));
    body->AddChild(PropVal(kIdServer, server_.m_str));
  }
  return Exchange("CHVCatalog::Create", L"PUT", L"/+HV/catalog", body);
}

HRESULT CHVCatalog::get_Exists(VARIANT_BOOL* result) {
  TraceA("CHVCatalog::get_Exists");
  if (result == nullptr) return E_POINTER;
  return GuardComMethod(IID_IHVCatalog, [&]() -> HRESULT {
    if (!IsConnected()) throw kHrNoConnectionSet;
    std::lock_guard<std::recursive_mutex> hold(fieldsLock_);
    *result = exists_;
    return S_OK;
  });
}

// The field comes by reference and is copied only under fieldsLock_, so the caller gets the value
// current at that moment and not one from before a parallel Send.
HRESULT CHVCatalog::GetText(const char* trace, const CComBSTR& field, BSTR* result) {
  TraceA("%s", trace);
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVCatalog, [&]() -> HRESULT {
    if (!IsConnected()) throw kHrNoConnectionSet;
    std::lock_guard<std::recursive_mutex> hold(fieldsLock_);
    // With no catalog present the answer is an empty string and success, whatever text the last
    // reply carried in the field.
    if (exists_ == VARIANT_FALSE) {
      *result = SysAllocString(L"");
      if (*result == nullptr) throw E_OUTOFMEMORY;
      return S_OK;
    }
    ThrowIfFailed(field.CopyTo(result));
    return S_OK;
  });
}

HRESULT CHVCatalog::get_Name(BSTR* result) { return GetText("CHVCatalog::get_Name", name_, result); }
HRESULT CHVCatalog::get_Path(BSTR* result) { return GetText("CHVCatalog::get_Path", path_, result); }
HRESULT CHVCatalog::get_Port(BSTR* result) { return GetText("CHVCatalog::get_Port", port_, result); }
HRESULT CHVCatalog::get_Server(BSTR* result) { return GetText("CHVCatalog::get_Server", server_, result); }

// Enters the class in ATL's object map, from which the module's class factory creates it by CLSID.
OBJECT_ENTRY_AUTO(CLSID_HVCatalog, CHVCatalog)

// ---- certificate information ----

CHVCertificateInfo::CHVCertificateInfo() { TraceA("CHVCertificateInfo::CHVCertificateInfo"); }
CHVCertificateInfo::~CHVCertificateInfo() { TraceA("CHVCertificateInfo::~CHVCertificateInfo"); }

namespace {
// The result stays in UTC. A DATE counts days from 30 December 1899, so 1.5 is noon on the 31st; a
// time that cannot be converted gives 0, the start of that count.
DATE UtcDate(const FILETIME& time) {
  SYSTEMTIME system{};
  DATE date = 0;
  if (FileTimeToSystemTime(&time, &system)) SystemTimeToVariantTime(&system, &date);
  return date;
}
// A null source leaves the field null, which Copy later hands out as a null string with S_OK.
void CopyText(CComBSTR& field, const wchar_t* text) {
  if (text == nullptr) return;
  field = text;
  if (field.m_str == nullptr) throw E_OUTOFMEMORY;
}
}  // namespace

CComPtr<IDispatch> CHVCertificateInfo::CreateForDispatch(const WINHTTP_CERTIFICATE_INFO& certificate) {
  CComObject<CHVCertificateInfo>* object = nullptr;
  ThrowIfFailed(CComObject<CHVCertificateInfo>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch;
  // CreateInstance returns an object with no references. This call takes the first one, so the
  // object is freed if a later copy throws.
  object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  // The texts are duplicated, so the object does not depend on the WinHTTP structure after this
  // function returns.
  CopyText(object->subject_, certificate.lpszSubjectInfo);
  CopyText(object->issuer_, certificate.lpszIssuerInfo);
  CopyText(object->protocol_, certificate.lpszProtocolName);
  CopyText(object->signature_, certificate.lpszSignatureAlgName);
  CopyText(object->encryption_, certificate.lpszEncryptionAlgName);
  object->expiry_ = UtcDate(certificate.ftExpiry);
  object->start_ = UtcDate(certificate.ftStart);
  object->keySize_ = static_cast<LONG>(certificate.dwKeySize);
  return dispatch;
}

// A text the certificate does not carry reads as a null string with
// success: only a copy that cannot be made is a failure.
HRESULT CHVCertificateInfo::Copy(const CComBSTR& field, BSTR* result) {
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  if (field.m_str == nullptr) return S_OK;
  return field.CopyTo(result) == S_OK && *result != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT CHVCertificateInfo::get_Expiry(DATE* result) {
  if (result == nullptr) return E_POINTER;
  *result = expiry_;
  return S_OK;
}
HRESULT CHVCertificateInfo::get_StartDate(DATE* result) {
  if (result == nullptr) return E_POINTER;
  *result = start_;
  return S_OK;
}
HRESULT CHVCertificateInfo::get_KeySize(LONG* result) {
  if (result == nullptr) return E_POINTER;
  *result = keySize_;
  return S_OK;
}
HRESULT CHVCertificateInfo::get_SubjectInfo(BSTR* result) { return Copy(subject_, result); }
HRESULT CHVCertificateInfo::get_IssuerInfo(BSTR* result) { return Copy(issuer_, result); }
HRESULT CHVCertificateInfo::get_ProtocolName(BSTR* result) { return Copy(protocol_, result); }
HRESULT CHVCertificateInfo::get_SignatureAlgName(BSTR* result) { return Copy(signature_, result); }
HRESULT CHVCertificateInfo::get_EncryptionAlgName(BSTR* result) { return Copy(encryption_, result); }

}  // namespace repoclient
