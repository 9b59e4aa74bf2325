/*
 * Keeps the word rectangles of a page in two forms: a plain array that is read from and sent to
 * the server, and a list of rectangle objects built from it when first needed. Single removals and
 * additions change the list, and PrepareUpdate folds the list back into the array, so it has to
 * run before SendPropertiesToServer, which encodes the array alone. A server read or a put of the
 * whole array replaces the array and drops the list. The wire holds left, top, width and height,
 * while the structs hold left, top, right and bottom.
 */
#include "content/word_locations.h"

#include <cstring>

#include "content/content_ids.h"
#include "content/geometry.h"
#include "content/page.h"
#include "oaidl_typeinfo.h"
#include "wire/com_errors.h"
#include "protocol/enum_var.h"
#include "wire/lazy_spool_buf.h"
#include "wire/multistatus.h"
#include "wire/trace.h"

namespace repoclient::content {

// Each location is four unsigned 16-bit little-endian values. The bytes 0A 00 14 00 1E 00 05 00
// give left 10, top 20, width 30 and height 5, hence the struct {10, 20, 40, 25}. A remainder
// shorter than eight bytes is ignored: 20 bytes give two locations.
std::vector<HVRectStruct> DecodeLocations(const uint8_t* b, size_t length) {
  std::vector<HVRectStruct> out(length / 8);
  for (HVRectStruct& r : out) {
    const LONG left = b[0] | b[1] << 8, top = b[2] | b[3] << 8, width = b[4] | b[5] << 8, height = b[6] | b[7] << 8;
    r = HVRectStruct{left, top, left + width, top + height};
    b += 8;
  }
  return out;
}

// The inverse of DecodeLocations: {10, 20, 40, 25} is written as 10, 20, 30, 5. The two agree for
// left, top, width and height from 0 to 65535, as two bytes are kept of each.
std::string EncodeLocations(const std::vector<HVRectStruct>& locations) {
  std::string out;
  out.reserve(locations.size() * 8);
  for (const HVRectStruct& r : locations) {
    for (LONG v : {r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top}) {
      out.push_back(static_cast<char>(v & 0xFF));
      out.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
  }
  return out;
}

namespace {

constexpr const wchar_t* kLocationType = L"application/vnd.halvorn.loc";

IRecordInfo* RectRecord() { return hv::idl::RecordInfoOf(hv::idl::Described<HVRectStruct>::desc); }

// Copies the locations into a new zero-based array of records, which the caller then owns. An
// empty vector gives an array with no elements, not a null pointer.
SAFEARRAY* ArrayOf(const std::vector<HVRectStruct>& locations) {
  SAFEARRAYBOUND bound{static_cast<ULONG>(locations.size()), 0};
  SAFEARRAY* array = SafeArrayCreateEx(VT_RECORD, 1, &bound, RectRecord());
  if (array == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  if (!locations.empty()) {
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array, &data))) {
      // Nobody else holds the array yet, so it would leak if it were not destroyed before the
      // throw.
      SafeArrayDestroy(array);
      throw static_cast<HRESULT>(E_FAIL);
    }
    std::memcpy(data, locations.data(), locations.size() * sizeof(HVRectStruct));
    // Ends the access begun above; an array still locked could not be destroyed by its receiver.
    SafeArrayUnaccessData(array);
  }
  return array;
}

// The content type of a reply, lower-cased; empty when there is none.
std::wstring ContentTypeOf(const PropVal::List& headers) {
  auto found = FindPropVal(headers, kHeaderContentType);
  if (found == headers.end() || found->value.vt != VT_BSTR || found->value.bstrVal == nullptr) return {};
  std::wstring type(found->value.bstrVal, SysStringLen(found->value.bstrVal));
  // Folds A to Z alone, so the result does not depend on the locale.
  for (wchar_t& c : type)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return type;
}

}  // namespace

CHVWordLocations::CHVWordLocations() { TraceA("CHVWordLocations::CHVWordLocations"); }
CHVWordLocations::~CHVWordLocations() { TraceA("CHVWordLocations::~CHVWordLocations"); }

CComPtr<IDispatch> CHVWordLocations::CreateForDispatch(CHVPage& page) {
  TraceA("CHVWordLocations::CreateForDispatch");
  CComObject<CHVWordLocations>* object = nullptr;
  ThrowIfFailed(CComObject<CHVWordLocations>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch(static_cast<IHVWordLocations*>(object));
  object->InheritConnection(page);
  CComPtr<IDispatch> owner;
  HRESULT hr = page.get_Document(&owner);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  object->owner_.Set(owner);
  hr = page.get_PageID(&object->pageId_);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  CComPtr<IHVLock> lock;
  if (SUCCEEDED(page.get_HVSOLock(&lock))) object->put_HVSOLock(lock);
  // Comes last because the request needs what was set above: the connection for the session, and
  // owner_ and pageId_ for the URL.
  hr = object->Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

// The locations of a document version can be read without a lock; otherwise a lock must be held.
bool CHVWordLocations::IsIdentified() { return owner_.isVersion() || IsLockHeld(); }

void CHVWordLocations::CheckWritable() {
  if (owner_.isVersion()) throw kHrActionNotPermitted;
}

// One address serves both the GET and the PUT; the page is chosen by pgid within the owner's URL.
HttpUrlHvso CHVWordLocations::GetObjectUrl() {
  HttpUrlHvso url = owner_.Url();
  url.AddQueryParam(L"pgid", pageId_.m_str ? pageId_.m_str : L"");
  url.AddQueryParam(L"ppart", L"loc");
  return url;
}

void CHVWordLocations::GetPropertiesFromServer(PropVal::List& given, RequestContext& context) {
  TraceA("CHVWordLocations::GetPropertiesFromServer");
  HttpUrlHvso url = GetObjectUrl();
  // Goes out as the request headers and is read again after the call for the reply's content type,
  // so the caller's list stays unchanged.
  PropVal::List headers(given);
  GetSession(false)->SendRequest(L"GET", url, headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
  // The object changes only once the reply has been read whole: a failed
  // read leaves it as it was, and still to be read.
  std::vector<HVRectStruct> read;
  LazySpoolBuf* body = context.stream.get();
  // A reply without a body is no error: it leaves an empty array that counts as loaded.
  const uint64_t length = body != nullptr ? body->ContentSize() : 0;
  if (length > 0) {
    std::wstring type = ContentTypeOf(headers);
    if (type != kLocationType) throw kHrBadResponse;
    // The decoding below reads from memory, so a body that was spooled to a file is refused.
    if (body->HasFile()) throw kHrUnknownError;
    if (!body->IsReading()) body->ReopenForReading();
    read = DecodeLocations(reinterpret_cast<const uint8_t*>(body->MemoryData()), body->MemorySize());
  }
  locations_ = std::move(read);
  loaded_ = true;
  DropList();
}

// Every method that works on single rectangles calls this first. A second call returns at once, so
// rectangles already handed out stay the ones in the list.
void CHVWordLocations::BuildList() {
  if (built_) return;
  if (!loaded_) {
    HRESULT hr = Read(0);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  }
  // An array that was not set differs from an empty one: the first is an error, the second builds
  // an empty list.
  if (!locations_) throw kHrUnknownError;
  std::vector<CComPtr<IHVRectangle>> list;
  list.reserve(locations_->size());
  for (const HVRectStruct& r : *locations_) {
    CComObject<CHVRectangle>* rectangle = CHVRectangle::Create(r);
    if (rectangle == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
    list.emplace_back(rectangle);
    // Create returns the object with a reference of its own and the list has added another, so the
    // first is given up here.
    rectangle->Release();
  }
  // Moved in only when complete, so a failure part way leaves the old list in place.
  rectangles_ = std::move(list);
  built_ = true;
}

void CHVWordLocations::PrepareUpdate(std::map<ULONG, PendingChange>&, PropVal::List&) {
  // Without a list no single rectangle was changed, and the array is already what should be sent.
  if (!built_) return;
  std::vector<HVRectStruct> folded;
  folded.reserve(rectangles_.size());
  for (const CComPtr<IHVRectangle>& rectangle : rectangles_) {
    HVRectStruct r{};
    // Asked of the objects themselves, since a caller may have moved a rectangle through a pointer
    // it got from get_Item.
    HRESULT hr = rectangle->get_Dimensions(&r);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    folded.push_back(r);
  }
  locations_ = std::move(folded);
  DropList();
}

void CHVWordLocations::SendPropertiesToServer(const ListPtr&, const ListPtr&, PropVal::List& given,
                                              std::shared_ptr<PropVal>&) {
  TraceA("CHVWordLocations::SendPropertiesToServer");
  // No array (the locations could not be read): nothing is sent, rather
  // than an empty body that would remove the stored locations.
  if (!locations_) throw kHrUnknownError;
  if (locations_->size() > kMostLocations) throw kHrLocationsTooLarge;
  HttpUrlHvso url = GetObjectUrl();
  PropVal::List headers(given);
  headers.emplace_back(kHeaderContentType, CComBSTR(kLocationType));
  AddLockTokenHeader(lockObject(), headers);
  // Must outlive SendRequest, because the context holds a bare pointer into this string.
  const std::string body = EncodeLocations(*locations_);
  RequestContext context;
  context.bodyData = reinterpret_cast<const uint8_t*>(body.data());
  context.bodyLength = static_cast<ULONG>(body.size());
  GetSession(false)->SendRequest(L"PUT", url, headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
}

HRESULT CHVWordLocations::get__NewEnum(IUnknown** pVal) {
  TraceA("CHVWordLocations::get__NewEnum");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVWordLocations, [&]() -> HRESULT {
    BuildList();
    // The count is taken now, from the list as it stands at this call.
    return HVEnumVar::NewEnum(GetSelfDispatch(), static_cast<LONG>(rectangles_.size()), pVal);
  });
}

HRESULT CHVWordLocations::get_Item(LONG Index, IDispatch** pVal) {
  TraceA("CHVWordLocations::get_Item");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVWordLocations, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    BuildList();
    // Index counts from 1, so 1 means rectangles_[0]. The test for less than 1 comes first, as a
    // negative value would turn into a huge one in the cast.
    if (Index < 1 || static_cast<size_t>(Index) > rectangles_.size()) throw kHrIndexOutOfRange;
    return rectangles_[static_cast<size_t>(Index - 1)]->QueryInterface(IID_IDispatch,
                                                                        reinterpret_cast<void**>(pVal));
  });
}

HRESULT CHVWordLocations::get_Count(LONG* pVal) {
  TraceA("CHVWordLocations::get_Count");
  if (pVal == nullptr) return E_POINTER;
  *pVal = 0;
  return GuardComMethod(IID_IHVWordLocations, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    BuildList();
    *pVal = static_cast<LONG>(rectangles_.size());
    return S_OK;
  });
}

HRESULT CHVWordLocations::RemoveLocation(LONG Index) {
  TraceA("CHVWordLocations::RemoveLocation");
  return GuardComMethod(IID_IHVWordLocations, [&]() -> HRESULT {
    CheckWritable();
    BuildList();
    if (Index < 1 || static_cast<size_t>(Index) > rectangles_.size()) throw kHrIndexOutOfRange;
    // Changes the list alone; the array and the server keep the location until the next update.
    rectangles_.erase(rectangles_.begin() + (Index - 1));
    return S_OK;
  });
}

HRESULT CHVWordLocations::AppendLocation(IDispatch* Rectangle) {
  TraceA("CHVWordLocations::AppendLocation");
  return GuardComMethod(IID_IHVWordLocations, [&]() -> HRESULT {
    CheckWritable();
    BuildList();
    // Null, or an object that is no rectangle, gives an empty pointer and is refused below.
    CComQIPtr<IHVRectangle> rectangle(Rectangle);
    if (!rectangle) throw static_cast<HRESULT>(E_INVALIDARG);
    // The caller's own object is kept, not a copy, so later changes to it are still picked up by
    // PrepareUpdate.
    rectangles_.push_back(rectangle);
    return S_OK;
  });
}

HRESULT CHVWordLocations::get_AllLocations(SAFEARRAY** pVal) {
  TraceA("CHVWordLocations::get_AllLocations");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVWordLocations, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    if (!locations_) throw kHrUnknownError;
    *pVal = ArrayOf(*locations_);
    return S_OK;
  });
}

// Takes either an array of HVRectStruct records or plain bytes. The new locations are gathered in
// a local vector first, so a refused array leaves the present ones as they were.
HRESULT CHVWordLocations::put_AllLocations(SAFEARRAY* newVal) {
  TraceA("CHVWordLocations::put_AllLocations");
  return GuardComMethod(IID_IHVWordLocations, [&]() -> HRESULT {
    if (newVal == nullptr) throw static_cast<HRESULT>(E_INVALIDARG);
    VARTYPE type = VT_EMPTY;
    ThrowIfFailed(SafeArrayGetVartype(newVal, &type));
    LONG lower = 0, upper = -1;
    ThrowIfFailed(SafeArrayGetLBound(newVal, 1, &lower));
    ThrowIfFailed(SafeArrayGetUBound(newVal, 1, &upper));
    // Bounds may start anywhere: 1 to 3 gives three elements, and an empty array with upper one
    // below lower gives none. The subtraction is done in 64 bits so that extreme bounds do not
    // overflow.
    const size_t elements = upper >= lower ? static_cast<size_t>(static_cast<LONGLONG>(upper) - lower + 1) : 0;
    std::vector<HVRectStruct> given;
    void* data = nullptr;
    if (type == VT_RECORD) {
      CComPtr<IRecordInfo> info;
      ThrowIfFailed(SafeArrayGetRecordInfo(newVal, &info));
      GUID guid{};
      // The record must be this very struct, because its elements are copied as raw memory.
      if (FAILED(info->GetGuid(&guid)) || guid != *hv::idl::Described<HVRectStruct>::desc.guid)
        throw static_cast<HRESULT>(E_INVALIDARG);
      // Sized before the array is locked, so a failed allocation cannot leave it locked.
      given.resize(elements);
      ThrowIfFailed(SafeArrayAccessData(newVal, &data));
      if (elements > 0) std::memcpy(given.data(), data, elements * sizeof(HVRectStruct));
    } else if (type == VT_UI1) {
      // Four little-endian 32-bit integers per location.
      given.resize(elements / 16);
      ThrowIfFailed(SafeArrayAccessData(newVal, &data));
      const uint8_t* b = static_cast<const uint8_t*>(data);
      for (HVRectStruct& r : given) {
        LONG v[4];
        for (LONG& x : v) {
          // The unsigned casts let the top byte be shifted by 24 without overflowing a signed int.
          x = static_cast<LONG>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                                static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
          b += 4;
        }
        r = HVRectStruct{v[0], v[1], v[2], v[3]};
      }
    } else {
      throw static_cast<HRESULT>(E_INVALIDARG);
    }
    SafeArrayUnaccessData(newVal);
    locations_ = std::move(given);
    // Marked as loaded so that BuildList works from these values and does not read from the
    // server.
    loaded_ = true;
    DropList();
    return S_OK;
  });
}

HRESULT CHVWordLocations::get_Document(IDispatch** pVal) {
  TraceA("CHVWordLocations::get_Document");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVWordLocations, [&]() -> HRESULT {
    // True of an object made without CreateForDispatch, which is where the owner is set.
    if (owner_.empty()) throw kHrNotIdentified;
    return getParent(pVal, owner_.dispatch());
  });
}

OBJECT_ENTRY_AUTO(CLSID_HVWordLocations, CHVWordLocations)

}  // namespace repoclient::content
