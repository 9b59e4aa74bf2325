/*
 * Fetches large text and binary values of a query result by their id. A text is read whole while
 * its object is created, from ReadText through ClobText into text_, so its getters work from
 * memory. For a binary value, creation reads only the three descriptive fields; the bytes come
 * later through StreamOpen, StreamRead and StreamClose. Both kinds build their addresses in
 * LobUrl, which asks the query for its operation id each time.
 */
#include "listing/query_lobs.h"

#include <memory>
#include <utility>
#include <vector>

#include "hvutf16.h"

#include "wire/com_errors.h"
#include "wire/lazy_spool_buf.h"
#include "wire/multistatus.h"
#include "wire/trace.h"

namespace repoclient {

namespace {

constexpr ULONG kIdBlobInfo = 100868, kIdExtension = 100086, kIdEdocMime = 100809, kIdBlobType = 100872;
constexpr HRESULT kHrTextTooLarge = Hr(0x80040375u);

// `path`, the query's operation id as one segment and `parameter` = `id`.
HttpUrlHvso LobUrl(const wchar_t* path, IHVQuery* query, const wchar_t* parameter, const CComBSTR& id) {
  if (query == nullptr) throw kHrNoConnectionSet;
  CComBSTR operation;
  // Asked anew for every address, because the query may have ended its operation or begun another
  // since this object was made.
  HRESULT hr = query->get_UUID(&operation);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  HttpUrlHvso url(path);
  url.AppendSegment(std::wstring_view(operation.m_str, operation.Length()));
  url.AddQueryParam(parameter, std::wstring_view(id.m_str, id.Length()));
  return url;
}

HRESULT CopyText(const CComBSTR& text, BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  // A null text is returned as null with S_OK; only a failed copy is an error.
  if (text.m_str != nullptr && (*pVal = text.Copy()) == nullptr) return E_OUTOFMEMORY;
  return S_OK;
}

}  // namespace

// Reads the bytes as UTF-16, little-endian unless a byte order mark says otherwise. FE FF 00 41
// loses its mark, is swapped to 41 00 and gives "A". No bytes at all give a null text.
CComBSTR ClobText(const uint8_t* bytes, size_t length) {
  CComBSTR text;
  if (length == 0) return text;
  bool bigEndian = false;
  // The mark only chooses the byte order and is cut off, so it does not show up as a first
  // character.
  if (length >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
    bigEndian = bytes[0] == 0xFE;
    bytes += 2;
    length -= 2;
  }
  std::wstring characters;
  if (bigEndian) {
    // Big-endian units are swapped into the little-endian form first.
    std::string swapped(reinterpret_cast<const char*>(bytes), length & ~size_t{1});
    // The mask has made the length even: of 5 bytes 4 are kept, and a last half unit is dropped.
    for (size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
    characters = hv::FromUtf16Le(swapped.data(), swapped.size());
  } else {
    characters = hv::FromUtf16Le(bytes, length);
  }
  text.Attach(SysAllocStringLen(characters.data(), static_cast<UINT>(characters.size())));
  if (text.m_str == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  return text;
}

// ---- text large object ----

CHVQueryClob::CHVQueryClob() { TraceA("CHVQueryClob::CHVQueryClob"); }
CHVQueryClob::~CHVQueryClob() { TraceA("CHVQueryClob::~CHVQueryClob"); }

CComPtr<IDispatch> CHVQueryClob::CreateForDispatch(IHVObjectImpl& connection, IHVQuery* query, BSTR id) {
  CComObject<CHVQueryClob>* object = nullptr;
  ThrowIfFailed(CComObject<CHVQueryClob>::CreateInstance(&object));
  // Holds the first reference before ReadText, so a failed read releases the half-made object and
  // the caller gets only the exception.
  CComPtr<IDispatch> dispatch(static_cast<IHVQueryClob*>(object));
  object->InheritConnection(connection);
  object->query_ = query;
  if (id != nullptr && (object->id_.m_str = SysAllocStringLen(id, SysStringLen(id))) == nullptr)
    throw static_cast<HRESULT>(E_OUTOFMEMORY);
  object->ReadText();
  return dispatch;
}

void CHVQueryClob::ReadText() {
  RequestContext context;
  GetSession(false)->Send(L"GET", LobUrl(L"/+HV/query/clob", query_, L"clobid", id_), context);
  if (context.tree) CheckMultiStatusReply(*context.tree);
  const std::shared_ptr<LazySpoolBuf>& body = context.stream;
  // A reply without a body is no error: text_ stays as it was.
  if (!body) return;
  // A body past the limit is refused; one up to it is read whether the
  // reply kept it in memory or spilled it to its file.
  const uint64_t size = body->ContentSize();
  // Tested before the vector below is allocated, so the limit also bounds the memory taken for a
  // spilled body.
  if (size > kMaxClobBytes) throw kHrTextTooLarge;
  if (size == 0) return;
  if (!body->HasFile()) {
    text_ = ClobText(reinterpret_cast<const uint8_t*>(body->MemoryData()), body->MemorySize());
    return;
  }
  std::vector<char> bytes(static_cast<size_t>(size));
  // Reading starts at the beginning, wherever the buffer was left. Fewer bytes than ContentSize
  // promised make the reply a bad one.
  body->pubseekpos(0, std::ios_base::in);
  if (body->sgetn(bytes.data(), static_cast<std::streamsize>(bytes.size())) != static_cast<std::streamsize>(bytes.size()))
    throw kHrBadResponse;
  text_ = ClobText(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

HRESULT CHVQueryClob::get_Text(BSTR* pVal) {
  TraceA("CHVQueryClob::get_Text");
  return CopyText(text_, pVal);
}

// Counts UTF-16 units, so a character outside the basic plane counts as two.
HRESULT CHVQueryClob::get_Length(LONG* pVal) {
  TraceA("CHVQueryClob::get_Length");
  if (pVal == nullptr) return E_POINTER;
  *pVal = static_cast<LONG>(text_.Length());
  return S_OK;
}

// ---- binary large object ----

CHVQueryBlob::CHVQueryBlob() { TraceA("CHVQueryBlob::CHVQueryBlob"); }

CHVQueryBlob::~CHVQueryBlob() {
  TraceA("CHVQueryBlob::~CHVQueryBlob");
  // Closed while this object is still whole: once the base destructors run, this class's overrides
  // can no longer be reached.
  if (isOpen()) IHVReadStreamImpl::Close();
}

CComPtr<IDispatch> CHVQueryBlob::CreateForDispatch(IHVObjectImpl& connection, IHVQuery* query, BSTR id) {
  CComObject<CHVQueryBlob>* object = nullptr;
  ThrowIfFailed(CComObject<CHVQueryBlob>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch(static_cast<IHVQueryBlob*>(object));
  object->InheritConnection(connection);
  object->query_ = query;
  if (id != nullptr && (object->id_.m_str = SysAllocStringLen(id, SysStringLen(id))) == nullptr)
    throw static_cast<HRESULT>(E_OUTOFMEMORY);
  object->ReadInfo();
  return dispatch;
}

// All three fields must be present. One without a value is accepted as a text, one of another type
// is refused, and any failure makes CreateForDispatch fail as a whole.
void CHVQueryBlob::ReadInfo() {
  RequestContext context;
  GetSession(false)->Send(L"GET", LobUrl(L"/+HV/query/blobinfo", query_, L"blobid", id_), context);
  if (!context.tree) throw kHrBadResponse;
  CheckMultiStatusReply(*context.tree);
  const PropVal& reply = *context.tree;
  if (reply.id != kIdBlobInfo) throw kHrBadResponse;
  // CComBSTR overloads the & operator, hence std::addressof. Fields and ids are paired by
  // position, so both arrays must keep the same order.
  CComBSTR* fields[] = {std::addressof(extension_), std::addressof(mime_), std::addressof(type_)};
  const ULONG ids[] = {kIdExtension, kIdEdocMime, kIdBlobType};
  for (int i = 0; i < 3; ++i) {
    size_t at = 0;
    if (!reply.FindChild(ids[i], &at)) throw kHrBadResponse;
    const VARIANT& value = (*reply.children)[at].value;
    if (value.vt == VT_BSTR) {
      *fields[i] = value.bstrVal;
    } else if (value.vt == VT_EMPTY) {
      *fields[i] = L"";
    } else {
      throw kHrBadResponse;
    }
  }
}

HttpUrlHvso CHVQueryBlob::GetObjectUrl() { return LobUrl(L"/+HV/query/blob", query_, L"blobid", id_); }

// The address is built when the stream is opened, not when the object is made. The reply headers
// are received but not used.
void CHVQueryBlob::StreamOpen() {
  TraceA("CHVQueryBlob::StreamOpen");
  PropVal::List headers;
  SessionStreamOpen(GetObjectUrl(), headers);
}

void CHVQueryBlob::StreamRead(uint8_t* buffer, DWORD& count) {
  TraceA("CHVQueryBlob::StreamRead");
  SessionStreamRead(buffer, count);
}

void CHVQueryBlob::StreamClose() {
  TraceA("CHVQueryBlob::StreamClose");
  SessionStreamClose();
}

HRESULT CHVQueryBlob::get_Extension(BSTR* pVal) {
  TraceA("CHVQueryBlob::get_Extension");
  return CopyText(extension_, pVal);
}

HRESULT CHVQueryBlob::get_Mime(BSTR* pVal) {
  TraceA("CHVQueryBlob::get_Mime");
  return CopyText(mime_, pVal);
}

HRESULT CHVQueryBlob::get_Type(BSTR* pVal) {
  TraceA("CHVQueryBlob::get_Type");
  return CopyText(type_, pVal);
}

OBJECT_ENTRY_AUTO(CLSID_HVQueryClob, CHVQueryClob)
OBJECT_ENTRY_AUTO(CLSID_HVQueryBlob, CHVQueryBlob)

}  // namespace repoclient
