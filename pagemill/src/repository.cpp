/*
 * Reads repository pages through COM and hands them on as plain C++ values: words, blackout areas,
 * numbers and byte arrays. A RepositoryWords object takes the word count when it is built, then
 * fetches words one at a time by index, and goes back to the page for its blackouts through
 * PageBlackouts. That function reads annotation members by name: GetMember sends the name and
 * arguments through Invoke, and ToLong or GetObjectMember turns the variant answer into a number
 * or an object. RaiseIfFailed throws on a failure, so the code after a check can rely on its
 * object.
 */
#include "repository.h"

#include <algorithm>
#include <cstring>

#include "errors.h"
#include "oleauto.h"
#include "repoclient.h"

namespace pagemill {

namespace {

constexpr long kBlackout = 2;

// Looks the name up on the object itself, then calls the id that comes back. Failures are
// returned, not thrown; GetMember raises them.
HRESULT Invoke(IDispatch* object, const wchar_t* name, WORD kind, std::initializer_list<CComVariant> args,
               VARIANT* result) {
  if (!object) return E_POINTER;
  DISPID id = 0;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) return hr;
  // DISPPARAMS points to arguments that are not const, which an initializer_list cannot give,
  // hence the copy. The arguments (a, b) are sent as {b, a}. The copy has to live until Invoke
  // returns.
  std::vector<CComVariant> reversed(args.begin(), args.end());
  std::reverse(reversed.begin(), reversed.end());  // the last argument comes first
  DISPPARAMS params{reversed.data(), nullptr, UINT(reversed.size()), 0};
  return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, kind, &params, result, nullptr, nullptr);
}

// Keeps the page's text object and asks it for each word, with no copy made up front. For a page
// without text, text_ stays null and count_ stays 0, so Word may be called only with an index from
// 1 to WordCount().
class RepositoryWords : public PageWords {
 public:
  explicit RepositoryWords(IDispatch* page) : page_(page) {
    CComQIPtr<IHVPage> p(page);
    if (!p) RaiseIfFailed(E_POINTER);
    // A repository that keeps no page text answers E_NOTIMPL: its pages
    // get no text layer, the images are exported all the same.
    CComPtr<IDispatch> text;
    HRESULT hr = p->get_Text(&text);
    if (hr == E_NOTIMPL) return;
    RaiseIfFailed(hr);
    if (!text) return;
    text_ = CComQIPtr<IHVText>(text);
    if (!text_) RaiseIfFailed(E_POINTER);
    LONG count = 0;
    RaiseIfFailed(text_->get_WordCount(&count));
    count_ = count;
  }
  long WordCount() override { return count_; }
  PdfWord Word(long index) override {
    CComPtr<IDispatch> wordObject;
    RaiseIfFailed(text_->get_Word(index, &wordObject));
    CComQIPtr<IHVWord> word(wordObject);
    if (!word) RaiseIfFailed(E_POINTER);
    PdfWord w;
    CComBSTR text, trailing;
    RaiseIfFailed(word->get_Text(&text));
    RaiseIfFailed(word->get_TrailingDelimiters(&trailing));
    // A null BSTR counts as empty. The length is passed along, so a null character inside the text
    // does not cut it short.
    w.text = text.m_str ? std::wstring(text.m_str, text.Length()) : std::wstring();
    w.trailing = trailing.m_str ? std::wstring(trailing.m_str, trailing.Length()) : std::wstring();
    CComPtr<IDispatch> dimensions;
    RaiseIfFailed(word->get_Dimensions(&dimensions));
    CComQIPtr<IHVRectangle> box(dimensions);
    if (!box) RaiseIfFailed(E_POINTER);
    LONG v = 0;
    // The check stands before the comma, so an edge is stored only once its call has succeeded.
    RaiseIfFailed(box->get_Left(&v)), w.box.left = v;
    RaiseIfFailed(box->get_Top(&v)), w.box.top = v;
    RaiseIfFailed(box->get_Right(&v)), w.box.right = v;
    RaiseIfFailed(box->get_Bottom(&v)), w.box.bottom = v;
    return w;
  }
  std::vector<HiddenArea> Blackouts() override {
    std::vector<HiddenArea> areas;
    for (Blackout& b : PageBlackouts(page_)) areas.push_back(std::move(b.area));
    return areas;
  }

 private:
  CComPtr<IDispatch> page_;
  CComPtr<IHVText> text_;
  long count_ = 0;
};

}  // namespace

// Both flags are sent, so the caller need not know whether the object offers the member as a
// property or as a method.
CComVariant GetMember(IDispatch* object, const wchar_t* name, std::initializer_list<CComVariant> args) {
  CComVariant result;
  RaiseIfFailed(Invoke(object, name, DISPATCH_PROPERTYGET | DISPATCH_METHOD, args, &result));
  return result;
}

CComPtr<IDispatch> GetObjectMember(IDispatch* object, const wchar_t* name, std::initializer_list<CComVariant> args) {
  CComVariant v = GetMember(object, name, args);
  CComPtr<IDispatch> out;
  // The CComPtr takes a reference of its own, which keeps the object alive when v releases the one
  // it holds.
  if (v.vt == VT_DISPATCH) out = v.pdispVal;
  else if (v.vt == VT_UNKNOWN && v.punkVal) v.punkVal->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&out));
  if (!out) RaiseIfFailed(E_POINTER);
  return out;
}

// Converts instead of reading lVal directly, since a late-bound member may answer in another type.
// A value that does not convert raises.
long ToLong(const VARIANT& v) {
  CComVariant c;
  RaiseIfFailed(VariantChangeType(&c, &v, 0, VT_I4));
  return c.lVal;
}

bool ToBool(const VARIANT& v) {
  CComVariant c;
  RaiseIfFailed(VariantChangeType(&c, &v, 0, VT_BOOL));
  return c.boolVal != VARIANT_FALSE;
}

// Anything but a one-dimensional byte array gives an empty vector, so the caller cannot tell a
// wrong type from no data.
std::vector<uint8_t> ByteArrayOf(const VARIANT& v) {
  std::vector<uint8_t> bytes;
  if (v.vt != (VT_ARRAY | VT_UI1) || !v.parray) return bytes;
  SAFEARRAY* a = v.parray;
  if (SafeArrayGetDim(a) != 1) return bytes;
  LONG lo = 0, hi = -1;
  SafeArrayGetLBound(a, 1, &lo);
  SafeArrayGetUBound(a, 1, &hi);
  // Both bounds are inclusive and the lower one need not be 0: bounds 0 and 4 give 5 bytes, 0 and
  // -1 none.
  if (hi < lo) return bytes;
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(a, &data))) return bytes;
  bytes.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + (size_t(hi - lo) + 1));
  SafeArrayUnaccessData(a);
  return bytes;
}

// A null `bytes` gives `count` zero bytes. `out` must be an initialised VARIANT, because its old
// content is cleared; that happens last, so a failure leaves it as it was. On success the array
// belongs to `out`.
HRESULT MakeByteArray(const uint8_t* bytes, size_t count, VARIANT* out) {
  if (count > 0x7FFFFFFFu) return E_OUTOFMEMORY;
  SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, ULONG(count));
  if (!a) return E_OUTOFMEMORY;
  if (count) {
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(a, &data))) {
      SafeArrayDestroy(a);
      return E_OUTOFMEMORY;
    }
    if (bytes) std::memcpy(data, bytes, count);
    else std::memset(data, 0, count);
    SafeArrayUnaccessData(a);
  }
  VariantClear(out);
  out->vt = VT_ARRAY | VT_UI1;
  out->parray = a;
  return S_OK;
}

PageRect RectangleDimensions(IDispatch* rectangle) {
  CComQIPtr<IHVRectangle> r(rectangle);
  if (!r) RaiseIfFailed(E_POINTER);
  HVRectStruct d{};
  RaiseIfFailed(r->get_Dimensions(&d));
  return PageRect{d.Left, d.Top, d.Right, d.Bottom};
}

// Annotations and their rectangles are counted from 1. One failing member raises for the whole
// page, so no caller mistakes a partial list for all of its blackouts.
std::vector<Blackout> PageBlackouts(IDispatch* page) {
  CComQIPtr<IHVPage> p(page);
  if (!p) RaiseIfFailed(E_POINTER);
  LONG count = 0;
  RaiseIfFailed(p->get_AnnotationCount(Annotation_Type(kBlackout), &count));
  std::vector<Blackout> found;
  for (LONG k = 1; k <= count; ++k) {
    CComPtr<IDispatch> annotation;
    RaiseIfFailed(p->get_Annotation(Annotation_Type(kBlackout), k, &annotation));
    if (!annotation) RaiseIfFailed(E_POINTER);
    Blackout b;
    b.area.start = ToLong(GetMember(annotation, L"Start"));
    b.area.end = ToLong(GetMember(annotation, L"End"));
    b.color = OLE_COLOR(ToLong(GetMember(annotation, L"Color")));
    long n = ToLong(GetMember(annotation, L"RectangleCount"));
    for (long j = 1; j <= n; ++j) {
      b.area.rects.push_back(RectangleDimensions(GetObjectMember(annotation, L"Rectangle", {CComVariant(j)})));
    }
    found.push_back(std::move(b));
  }
  return found;
}

std::shared_ptr<PageWords> RepositoryPageWords(IDispatch* page) { return std::make_shared<RepositoryWords>(page); }

}  // namespace pagemill
