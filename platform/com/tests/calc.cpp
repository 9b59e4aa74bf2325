/*
 * Implements an ICalc whose answers can be worked out by hand, and the enumerator that its
 * _NewEnum property returns. Late-bound calls pass through InvokeBy, which picks a route into the
 * type-information tables, and end in the ICalc members. The enumerator holds a reference to its
 * owner and fetches items back through the owner's IDispatch, so enumerating exercises the same
 * route. Fail and Describe leave an error object behind for Invoke or the caller to collect.
 * Strings, arrays and interface pointers handed out belong to the caller.
 */
#include "calc.h"

#include <cwchar>

#include "oleauto.h"

namespace hv::test {
namespace {

// IEnumVARIANT over a Calc's Item property, asked by name through IDispatch
// as automation clients do.
class ItemEnum final : public IEnumVARIANT {
 public:
  // The reference keeps the owner alive as long as the enumerator. `pos` counts the items already
  // passed, which lets Clone start a copy at the same place.
  explicit ItemEnum(IDispatch* owner, ULONG pos = 0) : owner_(owner), pos_(pos) { owner_->AddRef(); }
  ~ItemEnum() { owner_->Release(); }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IEnumVARIANT) return E_NOINTERFACE;
    *ppv = static_cast<IEnumVARIANT*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is kept in a local because the members are gone after the delete.
    ULONG n = --refs_;
    if (!n) delete this;
    return n;
  }
  // Asks for one item after another until a call fails, which is how the end is noticed. With
  // three items, Next(4) gets indexes 1 to 3, index 4 is refused, and it reports 3 fetched with
  // S_FALSE.
  HRESULT Next(ULONG celt, VARIANT* out, ULONG* fetched) override {
    ULONG got = 0;
    for (; got < celt; ++got) {
      OLECHAR name[] = L"Item";
      LPOLESTR names[] = {name};
      DISPID id = 0;
      owner_->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
      VARIANT index;
      index.vt = VT_I4;
      // Item counts from 1, pos_ from 0.
      index.lVal = static_cast<LONG>(pos_ + 1);
      DISPPARAMS dp{&index, nullptr, 1, 0};
      if (FAILED(owner_->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &dp, &out[got], nullptr, nullptr))) break;
      ++pos_;
    }
    if (fetched) *fetched = got;
    return got == celt ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG n) override {
    pos_ += n;
    return S_OK;
  }
  HRESULT Reset() override {
    pos_ = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumVARIANT** out) override {
    *out = new ItemEnum(owner_, pos_);
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
  IDispatch* owner_;
  ULONG pos_;
};

// Leaves an error object for the current thread and returns `hr`, so that a member can report and
// fail in one statement. SetErrorInfo takes its own reference, so both local ones are released.
HRESULT ReportError(HRESULT hr, const wchar_t* source, const wchar_t* text) {
  ICreateErrorInfo* create = nullptr;
  CreateErrorInfo(&create);
  create->SetSource(const_cast<LPOLESTR>(source));
  create->SetDescription(const_cast<LPOLESTR>(text));
  create->SetGUID(IID_ICalc);
  IErrorInfo* info = nullptr;
  create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
  SetErrorInfo(0, info);
  info->Release();
  create->Release();
  return hr;
}

}  // namespace

std::atomic<int> Calc::live{0};

Calc::Calc() { ++live; }
// The label may still be null here, which SysFreeString accepts.
Calc::~Calc() {
  if (peer_) peer_->Release();
  SysFreeString(bounds_.Label);
  --live;
}

HRESULT Calc::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // One pointer answers all three ids, so a client that compares IUnknown pointers sees one
  // object.
  if (riid != IID_IUnknown && riid != IID_IDispatch && riid != IID_ICalc) return E_NOINTERFACE;
  *ppv = static_cast<ICalc*>(this);
  AddRef();
  return S_OK;
}

ULONG Calc::Release() {
  ULONG n = --refs_;
  if (!n) delete this;
  return n;
}

HRESULT Calc::GetTypeInfoCount(UINT* n) {
  *n = 1;
  return S_OK;
}
HRESULT Calc::GetTypeInfo(UINT i, LCID, ITypeInfo** out) {
  if (i != 0) return DISP_E_BADINDEX;
  *out = hv::idl::TypeInfoOf(hv::idl::Described<ICalc>::desc);
  return S_OK;
}
HRESULT Calc::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  return hv::idl::GetIDsOfNames(hv::idl::Described<ICalc>::desc, names, count, ids);
}
HRESULT InvokeBy(Road road, const hv::idl::InterfaceDesc& itf, IUnknown* self, DISPID id, LCID lcid, WORD flags,
                 DISPPARAMS* params, VARIANT* result, EXCEPINFO* ei, UINT* argerr) {
  switch (road) {
    case Road::kDirect: return hv::idl::InvokeDirect(itf, self, id, lcid, flags, params, result, ei, argerr);
    case Road::kBound: return hv::idl::InvokeBound(itf, self, id, lcid, flags, params, result, ei, argerr);
    // Leaves the switch for the library call below, which also gives the function a return on
    // every path.
    case Road::kLibrary: break;
  }
  return hv::idl::Invoke(itf, self, id, lcid, flags, params, result, ei, argerr);
}

HRESULT Calc::Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* ei,
                     UINT* argerr) {
  return InvokeBy(road, hv::idl::Described<ICalc>::desc, static_cast<ICalc*>(this), id, lcid, flags, params, result,
                  ei, argerr);
}

HRESULT Calc::Add(LONG a, LONG b, LONG* sum) {
  // Counts only calls that reach the member, so a test can tell that Invoke refused one
  // beforehand.
  ++calls;
  *sum = a + b;
  return S_OK;
}
HRESULT Calc::get_Name(BSTR* value) {
  *value = hv::AllocBstr(name);
  return S_OK;
}
HRESULT Calc::Other() { return S_OK; }
HRESULT Calc::put_Name(BSTR value) {
  // Copies the text; the BSTR stays the caller's.
  name = hv::BstrView(value);
  return S_OK;
}
HRESULT Calc::Format(BSTR text, VARIANT width, LONG precision, BSTR suffix, BSTR* result) {
  // An optional VARIANT that was left out arrives as VT_ERROR. Text "t" with precision 2 and
  // suffix "!" gives "t/2/!", and the width shows only in last_width.
  last_width = width.vt == VT_ERROR ? L"missing" : width.vt == VT_I4 ? std::to_wstring(width.lVal) : L"other";
  std::wstring out = std::wstring(hv::BstrView(text)) + L"/" + std::to_wstring(precision) + L"/" +
                     std::wstring(hv::BstrView(suffix));
  *result = hv::AllocBstr(out);
  return S_OK;
}
HRESULT Calc::Split(BSTR text, BSTR* first, LONG* count, VARIANT_BOOL* ok) {
  std::wstring_view t = hv::BstrView(text);
  // Without a space, `space` is npos and substr returns the whole text with a count of 1. "hello
  // world" gives "hello" and 2; further spaces do not raise the count.
  size_t space = t.find(L' ');
  *first = hv::AllocBstr(t.substr(0, space));
  *count = space == std::wstring_view::npos ? 1 : 2;
  *ok = VARIANT_TRUE;
  return S_OK;
}
HRESULT Calc::Swap(LONG* a, BSTR* b) {
  // Both old values are read before they are overwritten, and the old string is freed because an
  // in-out BSTR is the callee's to replace. From 7 and "four" come 4 and "7".
  LONG old = *a;
  *a = static_cast<LONG>(SysStringLen(*b));
  SysFreeString(*b);
  *b = hv::AllocBstr(std::to_wstring(old));
  return S_OK;
}
HRESULT Calc::get_Item(LONG index, VARIANT* item) {
  // Comes before the range check so that a refused index still leaves a valid, empty VARIANT.
  VariantInit(item);
  if (index < 1 || index > static_cast<LONG>(items.size())) return DISP_E_BADINDEX;
  item->vt = VT_BSTR;
  item->bstrVal = hv::AllocBstr(items[index - 1]);
  return S_OK;
}
HRESULT Calc::get__NewEnum(IUnknown** e) {
  *e = new ItemEnum(this);
  return S_OK;
}
HRESULT Calc::get_Count(LONG* n) {
  *n = static_cast<LONG>(items.size());
  return S_OK;
}
HRESULT Calc::Fail(LONG code) {
  return ReportError(static_cast<HRESULT>(code), L"Test.Calc", L"The calculator failed on purpose.");
}
HRESULT Calc::putref_Peer(ICalc* peer) {
  // The new peer gains its reference before the old one loses its own, so setting the same peer
  // again cannot destroy it.
  if (peer) peer->AddRef();
  if (peer_) peer_->Release();
  peer_ = peer;
  return S_OK;
}
HRESULT Calc::get_Peer(ICalc** peer) {
  *peer = peer_;
  if (peer_) peer_->AddRef();
  return S_OK;
}
HRESULT Calc::Sum(DOUBLE start, SAFEARRAY* values, DOUBLE* total) {
  *total = start;
  // These bounds describe an empty array, so the loop does not run if the calls below leave them
  // untouched.
  LONG lo = 0, hi = -1;
  SafeArrayGetLBound(values, 1, &lo);
  SafeArrayGetUBound(values, 1, &hi);
  for (LONG i = lo; i <= hi; ++i) {
    VARIANT v, d;
    VariantInit(&v);
    VariantInit(&d);
    SafeArrayGetElement(values, &i, &v);
    // The fixed locale makes text such as "2.5" convert alike on every machine. `v` is a copy and
    // is cleared on both paths; `d` holds a plain double at most.
    if (FAILED(VariantChangeTypeEx(&d, &v, 0x409, 0, VT_R8))) {
      VariantClear(&v);
      return DISP_E_TYPEMISMATCH;
    }
    *total += d.dblVal;
    VariantClear(&v);
  }
  return S_OK;
}
HRESULT Calc::Next(Colour c, Colour* next) {
  *next = static_cast<Colour>(c % 3 + 1);
  return S_OK;
}
HRESULT Calc::get_Bounds(Rect* r) {
  *r = bounds_;
  // The assignment copied only the pointer. The caller gets its own string, so that both sides can
  // free theirs.
  r->Label = SysAllocString(bounds_.Label);
  return S_OK;
}
HRESULT Calc::put_Bounds(Rect r) {
  SysFreeString(bounds_.Label);
  // Borrows the caller's label pointer until the next line replaces it with a copy.
  bounds_ = r;
  bounds_.Label = SysAllocString(r.Label);
  return S_OK;
}
HRESULT Calc::Names(SAFEARRAY** names) {
  *names = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(items.size()));
  for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) {
    BSTR b = hv::AllocBstr(items[i]);
    SafeArrayPutElement(*names, &i, b);
    // SafeArrayPutElement stored a copy of the string, so this one must be freed.
    SysFreeString(b);
  }
  return S_OK;
}
HRESULT Calc::Locale(LONG lcid, LONG* result) {
  *result = lcid;
  return S_OK;
}
HRESULT Calc::Scale(DECIMAL d, DECIMAL* twice, CY* cy) {
  *twice = d;
  twice->Lo64 = d.Lo64 * 2;
  // CY counts ten-thousandths: a Lo64 of 21 gives 42 in `twice` and 210000 here.
  cy->int64 = static_cast<LONGLONG>(d.Lo64) * 10000;
  return S_OK;
}
// Writes its [retval] even when it fails, as careless members do: Invoke
// must free it then.
HRESULT Calc::Describe(LONG code, BSTR* text) {
  *text = hv::AllocBstr(L"code " + std::to_wstring(code));
  // Zero or above succeeds with the text; a negative code becomes the failure itself.
  if (code >= 0) return S_OK;
  return ReportError(static_cast<HRESULT>(code), L"Test.Calc", L"Describe failed.");
}

HRESULT Calc::Minus(LONG a, DOUBLE b, DOUBLE* difference) {
  *difference = a - b;
  return S_OK;
}

}  // namespace hv::test
