// IDispatch::Invoke over the generated tables: binds DISPPARAMS to the
// member's declared parameters, converts each argument to its declared
// type, calls the member's typed thunk and hands back [retval] and [out]
// values.  The common case (a few arguments of the declared types) takes no
// allocation: argument frames up to kInline parameters live on the stack.
#include <cstddef>
#include <cstring>
#include <vector>

#include "interface_runtime.h"
#include "oaidl_typeinfo.h"
#include "oleauto.h"

namespace hv::idl {
namespace {

constexpr UINT kInline = 12;

// What a frame slot owns, released when the call is over.
enum SlotState : uint8_t {
  kOwned = 0x1,         // args[i] holds a value of its own (VariantClear it)
  kTemp = 0x2,          // temps[i] holds the storage the member writes into
  kBackToVariant = 0x4, // after success temps[i] replaces *target[i] (a VT_BYREF | VT_VARIANT argument)
  kBackToTyped = 0x8,   // after success temps[i].punkVal replaces *target[i]->ppunkVal
};

bool IsMissing(const VARIANTARG& v) { return v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND; }

void ZeroVariant(VARIANTARG* v) { std::memset(static_cast<void*>(v), 0, sizeof *v); }

// Where the member writes a value of type `vt` held in `v`.
void* ValueAddress(VARIANTARG* v, VARTYPE vt) {
  if (vt == VT_VARIANT) return v;
  if (vt == VT_DECIMAL) return &v->decVal;
  if (vt == VT_RECORD) return v->pvRecord;
  return &v->llVal;
}

size_t ValueSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    default: return 8;  // 64-bit values, CY, DATE, BSTR and pointers
  }
}

bool SameRecord(const RecordDesc* want, IRecordInfo* info) {
  if (!info) return false;
  if (want->guid) {
    GUID g{};
    return SUCCEEDED(info->GetGuid(&g)) && g == *want->guid;
  }
  BSTR name = nullptr;
  if (FAILED(info->GetName(&name))) return false;
  std::wstring_view have = hv::BstrView(name);
  std::string_view expect = want->name;
  bool same = have.size() == expect.size() && std::equal(have.begin(), have.end(), expect.begin());
  SysFreeString(name);
  return same;
}

HRESULT ConversionError(HRESULT hr) { return hr == DISP_E_OVERFLOW ? hr : DISP_E_TYPEMISMATCH; }

// Frees what an [out]-only argument still holds, so the member's value
// cannot leak it.
void FreeOutTarget(VARTYPE vt, const VARIANTARG& target) {
  void* p = target.byref;
  if (!p) return;
  if (vt & VT_ARRAY) {
    SAFEARRAY** a = static_cast<SAFEARRAY**>(p);
    SafeArrayDestroy(*a);
    *a = nullptr;
    return;
  }
  switch (vt) {
    case VT_VARIANT: VariantClear(static_cast<VARIANT*>(p)); break;
    case VT_BSTR: SysFreeString(*static_cast<BSTR*>(p)); *static_cast<BSTR*>(p) = nullptr; break;
    case VT_DISPATCH:
    case VT_UNKNOWN: {
      IUnknown** u = static_cast<IUnknown**>(p);
      if (*u) (*u)->Release();
      *u = nullptr;
      break;
    }
    case VT_RECORD:
      if (target.pRecInfo) target.pRecInfo->RecordClear(target.pvRecord);
      break;
    default: break;
  }
}

class Frame {
 public:
  explicit Frame(UINT n) : n_(n) {
    if (n > kInline) {
      heap_args_.resize(n);
      heap_temps_.resize(n);
      heap_targets_.resize(n);
      heap_state_.resize(n);
      args_ = heap_args_.data();
      temps_ = heap_temps_.data();
      targets_ = heap_targets_.data();
      state_ = heap_state_.data();  // zeroed by resize
    } else {
      std::memset(inline_state_, 0, sizeof inline_state_);  // a fixed size: no call
    }
  }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  // Whatever was not handed on is released: also when a member throws.
  ~Frame() {
    for (UINT i = 0; i < n_; ++i) {
      if (state_[i] & kOwned) VariantClear(&args_[i]);
      if (state_[i] & kTemp) ClearTemp(i);
    }
  }

  VARIANTARG* args() { return args_; }
  VARIANTARG& arg(UINT i) { return args_[i]; }
  VARIANTARG& temp(UINT i) { return temps_[i]; }
  VARIANTARG*& target(UINT i) { return targets_[i]; }
  uint8_t& state(UINT i) { return state_[i]; }

  // Moves every temporary result where it belongs; `result` gets the
  // [retval] one (`retval` is its index, or n).
  void Deliver(UINT retval, VARIANT* result) {
    for (UINT i = 0; i < n_; ++i) {
      if (!(state_[i] & kTemp)) continue;
      FixDecimal(i);
      if (i == retval) {
        if (result) {
          std::memcpy(static_cast<void*>(result), &temps_[i], sizeof(VARIANT));
          state_[i] &= ~kTemp;
        }
      } else if (state_[i] & kBackToVariant) {
        VariantClear(targets_[i]->pvarVal);
        std::memcpy(static_cast<void*>(targets_[i]->pvarVal), &temps_[i], sizeof(VARIANT));
        state_[i] &= ~kTemp;
      } else if (state_[i] & kBackToTyped) {
        IUnknown** slot = targets_[i]->ppunkVal;
        if (*slot) (*slot)->Release();
        *slot = temps_[i].punkVal;
        temps_[i].punkVal = nullptr;
      }
    }
  }

 private:
  // A member writes a DECIMAL over the whole VARIANT, tag included.
  void FixDecimal(UINT i) {
    if (temp_decimal(i)) temps_[i].vt = VT_DECIMAL;
  }
  bool temp_decimal(UINT i) const { return decimal_mask_ & (1ull << (i & 63)); }
  void ClearTemp(UINT i) {
    FixDecimal(i);
    VariantClear(&temps_[i]);
  }

 public:
  void MarkDecimal(UINT i) { decimal_mask_ |= 1ull << (i & 63); }

 private:
  UINT n_;
  VARIANTARG inline_args_[kInline];
  VARIANTARG inline_temps_[kInline];
  VARIANTARG* inline_targets_[kInline];
  uint8_t inline_state_[kInline];
  uint64_t decimal_mask_ = 0;
  VARIANTARG* args_ = inline_args_;
  VARIANTARG* temps_ = inline_temps_;
  VARIANTARG** targets_ = inline_targets_;
  uint8_t* state_ = inline_state_;
  std::vector<VARIANTARG> heap_args_, heap_temps_;
  std::vector<VARIANTARG*> heap_targets_;
  std::vector<uint8_t> heap_state_;
};

// Makes temps[i] empty storage of the parameter's value type.
HRESULT MakeTemp(Frame& f, UINT i, const TypeRef& t) {
  VARIANTARG& tmp = f.temp(i);
  ZeroVariant(&tmp);
  VARTYPE vt = ValueVt(t);
  if (vt == VT_VARIANT) {
    f.state(i) |= kTemp;
    return S_OK;
  }
  if (vt == VT_RECORD) {
    IRecordInfo* info = RecordInfoOf(*t.record);
    void* rec = info->RecordCreate();
    if (!rec) {
      info->Release();
      return E_OUTOFMEMORY;
    }
    tmp.pvRecord = rec;
    tmp.pRecInfo = info;
  }
  tmp.vt = vt;
  if (vt == VT_DECIMAL) f.MarkDecimal(i);
  f.state(i) |= kTemp;
  return S_OK;
}

// PrepareIn for all but a value that already has its declared type.
HRESULT PrepareConverted(const TypeRef& t, const VARIANTARG& src, LCID lcid, VARIANTARG* dst, bool* owned) {
  VARTYPE s = src.vt;
  switch (t.kind) {
    case Kind::kValue:
    case Kind::kEnum: {
      VARTYPE want = ValueVt(t);
      if (s == (VT_BYREF | want) && src.byref) {
        ZeroVariant(dst);
        if (want == VT_DECIMAL) {
          dst->decVal = *src.pdecVal;
        } else {
          std::memcpy(&dst->llVal, src.byref, ValueSize(want));
        }
        dst->vt = want;
        return S_OK;
      }
      VariantInit(dst);
      HRESULT hr = VariantChangeTypeEx(dst, &src, lcid, 0, want);
      if (FAILED(hr)) return ConversionError(hr);
      *owned = true;
      return S_OK;
    }
    case Kind::kInterface: {
      IUnknown* p = nullptr;
      VARTYPE base = s & ~VT_BYREF;
      if (base != VT_DISPATCH && base != VT_UNKNOWN && s != VT_EMPTY && s != VT_NULL) return DISP_E_TYPEMISMATCH;
      if (base == VT_DISPATCH || base == VT_UNKNOWN) p = (s & VT_BYREF) ? *src.ppunkVal : src.punkVal;
      ZeroVariant(dst);
      dst->vt = VT_UNKNOWN;
      if (!p) return S_OK;
      if (*t.iid == IID_IUnknown || (*t.iid == IID_IDispatch && base == VT_DISPATCH)) {
        dst->punkVal = p;
        return S_OK;
      }
      void* q = nullptr;
      if (FAILED(p->QueryInterface(*t.iid, &q)) || !q) return DISP_E_TYPEMISMATCH;
      dst->punkVal = static_cast<IUnknown*>(q);
      *owned = true;
      return S_OK;
    }
    case Kind::kRecord: {
      if ((s & ~VT_BYREF) != VT_RECORD || !src.pvRecord || !SameRecord(t.record, src.pRecInfo))
        return DISP_E_TYPEMISMATCH;
      ZeroVariant(dst);
      dst->vt = VT_RECORD;
      dst->pvRecord = src.pvRecord;
      dst->pRecInfo = src.pRecInfo;
      return S_OK;
    }
    case Kind::kSafeArray: {
      ZeroVariant(dst);
      dst->vt = t.vt;
      if (s == t.vt) {
        dst->parray = src.parray;
        return S_OK;
      }
      if (s == (VT_BYREF | t.vt) && src.pparray) {
        dst->parray = *src.pparray;
        return S_OK;
      }
      return DISP_E_TYPEMISMATCH;
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

// An [in] argument as the thunk wants it: `dst` gets the value of `src`
// converted to the declared type; *owned says whether dst holds a copy.
// A value of the declared type (the usual case) is taken inline.
inline HRESULT PrepareIn(const TypeRef& t, const VARIANTARG& src, LCID lcid, VARIANTARG* dst, bool* owned) {
  *owned = false;
  if (t.kind == Kind::kValue || t.kind == Kind::kEnum) {
    VARTYPE want = ValueVt(t);
    if (want == VT_VARIANT || src.vt == want) {
      *dst = src;
      return S_OK;
    }
  }
  return PrepareConverted(t, src, lcid, dst, owned);
}

// The value of a parameter the caller left out.
HRESULT PrepareMissing(Frame& f, UINT i, const ParamDesc& p, LCID lcid) {
  const TypeRef& t = *p.type;
  VARIANTARG& dst = f.arg(i);
  ZeroVariant(&dst);
  if (p.flags & kParamOut) {
    HRESULT hr = MakeTemp(f, i, t);
    if (FAILED(hr)) return hr;
    dst.vt = VT_BYREF | ValueVt(t);
    dst.byref = ValueAddress(&f.temp(i), ValueVt(t));
    return S_OK;
  }
  if (p.flags & kParamHasDefault) {
    VARIANT def;
    ZeroVariant(&def);
    switch (p.def.vt) {
      case VT_I8:
        if (p.def.i >= INT32_MIN && p.def.i <= INT32_MAX) {
          def.vt = VT_I4;
          def.lVal = static_cast<LONG>(p.def.i);
        } else {
          def.vt = VT_I8;
          def.llVal = p.def.i;
        }
        break;
      case VT_R8: def.vt = VT_R8; def.dblVal = p.def.d; break;
      case VT_BSTR:
        def.vt = VT_BSTR;
        def.bstrVal = SysAllocString(p.def.s);
        if (!def.bstrVal) return E_OUTOFMEMORY;
        break;
      default: break;
    }
    if (t.kind == Kind::kInterface) {  // the only default of a pointer is null
      dst.vt = VT_UNKNOWN;
      return S_OK;
    }
    if (t.kind == Kind::kValue && t.vt == VT_VARIANT) {
      dst = def;
      f.state(i) |= kOwned;
      return S_OK;
    }
    bool owned = false;
    HRESULT hr = PrepareIn(t, def, lcid, &dst, &owned);
    if (SUCCEEDED(hr) && !owned && def.vt == VT_BSTR) {
      owned = true;  // dst shares def's string: let dst own it
    } else {
      VariantClear(&def);
    }
    if (owned) f.state(i) |= kOwned;
    return hr;
  }
  // [optional] without a default.
  if (t.kind == Kind::kValue && t.vt == VT_VARIANT) {
    dst.vt = VT_ERROR;
    dst.scode = DISP_E_PARAMNOTFOUND;
    return S_OK;
  }
  if (t.kind == Kind::kRecord && t.pointers == 0) return DISP_E_PARAMNOTOPTIONAL;
  dst.vt = t.kind == Kind::kInterface ? VARTYPE(VT_UNKNOWN) : ValueVt(t);
  return S_OK;
}

// An [out] or [in, out] argument: `src` must be VT_BYREF of the declared
// type (passed straight through) or VT_BYREF | VT_VARIANT (a temporary of
// the declared type, copied back after the call).
HRESULT PrepareOut(Frame& f, UINT i, const ParamDesc& p, VARIANTARG* src, LCID lcid) {
  const TypeRef& t = *p.type;
  VARTYPE want = ValueVt(t);
  bool in_out = p.flags & kParamIn;
  VARIANTARG& dst = f.arg(i);
  ZeroVariant(&dst);
  VARTYPE s = src->vt;
  bool direct = s == (VT_BYREF | want);
  if (t.kind == Kind::kInterface) direct = s == (VT_BYREF | VT_UNKNOWN) || s == (VT_BYREF | t.vt);
  if (t.kind == Kind::kRecord && direct) direct = SameRecord(t.record, src->pRecInfo);
  if (direct && src->byref) {
    bool needs_qi = t.kind == Kind::kInterface && in_out && *t.iid != IID_IUnknown &&
                    !(*t.iid == IID_IDispatch && s == (VT_BYREF | VT_DISPATCH));
    if (needs_qi) {
      ZeroVariant(&f.temp(i));
      f.temp(i).vt = VT_UNKNOWN;
      f.state(i) |= kTemp | kBackToTyped;
      f.target(i) = src;
      IUnknown* in = *src->ppunkVal;
      if (in) {
        void* q = nullptr;
        if (FAILED(in->QueryInterface(*t.iid, &q)) || !q) return DISP_E_TYPEMISMATCH;
        f.temp(i).punkVal = static_cast<IUnknown*>(q);
      }
      dst.vt = VT_BYREF | VT_UNKNOWN;
      dst.ppunkVal = &f.temp(i).punkVal;
      return S_OK;
    }
    if (!in_out) FreeOutTarget(want, *src);
    dst.vt = VT_BYREF | want;
    dst.byref = t.kind == Kind::kRecord ? src->pvRecord : src->byref;
    return S_OK;
  }
  if (s == (VT_BYREF | VT_VARIANT) && src->pvarVal && want != VT_VARIANT) {
    VARIANT* inner = src->pvarVal;
    HRESULT hr = MakeTemp(f, i, t);
    if (FAILED(hr)) return hr;
    f.state(i) |= kBackToVariant;
    f.target(i) = src;
    if (in_out && inner->vt != VT_EMPTY) {
      VARIANTARG& tmp = f.temp(i);
      bool owned = false;
      VARIANTARG view;
      hr = PrepareIn(t, *inner, lcid, &view, &owned);
      if (FAILED(hr)) return hr;
      // The member may free or replace the value: it gets a copy of its own.
      if (t.kind == Kind::kRecord) {
        hr = tmp.pRecInfo->RecordCopy(view.pvRecord, tmp.pvRecord);
      } else if (owned) {
        std::memcpy(static_cast<void*>(&tmp), &view, sizeof view);
      } else {
        hr = VariantCopy(&tmp, &view);
      }
      if (FAILED(hr)) {
        if (owned) VariantClear(&view);
        return hr;
      }
    }
    dst.vt = VT_BYREF | want;
    dst.byref = ValueAddress(&f.temp(i), want);
    return S_OK;
  }
  return DISP_E_TYPEMISMATCH;
}

// Gathers the trailing positional arguments of a [vararg] member into a
// new SAFEARRAY(VARIANT), first argument first.
HRESULT PrepareVarargs(Frame& f, UINT i, const DISPPARAMS& dp, UINT first_positional, UINT count) {
  SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, count);
  if (!sa) return E_OUTOFMEMORY;
  VARIANT* elems = nullptr;
  SafeArrayAccessData(sa, reinterpret_cast<void**>(&elems));
  HRESULT hr = S_OK;
  for (UINT k = 0; k < count && SUCCEEDED(hr); ++k)
    hr = VariantCopyInd(&elems[k], &dp.rgvarg[dp.cArgs - 1 - (first_positional + k)]);
  SafeArrayUnaccessData(sa);
  VARIANTARG& dst = f.arg(i);
  ZeroVariant(&dst);
  dst.vt = VT_ARRAY | VT_VARIANT;
  dst.parray = sa;
  f.state(i) |= kOwned;
  return hr;
}

const MemberDesc* SelectMember(const DispidEntry& e, WORD flags, const DISPPARAMS& dp) {
  if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
    bool put = flags & DISPATCH_PROPERTYPUT, ref = flags & DISPATCH_PROPERTYPUTREF;
    if (put && ref) {
      // Both asked: an object value goes by reference when the member allows it.
      bool object = dp.cArgs && (dp.rgvarg[0].vt & ~VT_BYREF) == VT_DISPATCH;
      if (object && e.putref) return e.putref;
      return e.put ? e.put : e.putref;
    }
    return ref ? e.putref : e.put;
  }
  if ((flags & DISPATCH_METHOD) && e.func) return e.func;
  if ((flags & DISPATCH_PROPERTYGET) && e.get) return e.get;
  return nullptr;
}

// A member failed with `hr`: without an EXCEPINFO the caller gets `hr`
// and the error object stays on the thread; with one, the EXCEPINFO takes
// the error object and the caller gets DISP_E_EXCEPTION.
[[gnu::cold]] HRESULT MemberFailed(HRESULT hr, EXCEPINFO* ei) {
  if (!ei) return hr;
  ei->scode = hr;
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) == S_OK && info) {
    info->GetSource(&ei->bstrSource);
    info->GetDescription(&ei->bstrDescription);
    info->GetHelpFile(&ei->bstrHelpFile);
    info->GetHelpContext(&ei->dwHelpContext);
    info->Release();
  }
  return DISP_E_EXCEPTION;
}

// A member failed after its [retval] was prepared in *ret.
[[gnu::cold, gnu::noinline]] HRESULT ResultFailed(HRESULT hr, VARIANT* ret, EXCEPINFO* excep) {
  VariantClear(ret);
  return MemberFailed(hr, excep);
}

}  // namespace

// Invoke with every rule: validates DISPPARAMS, picks the member `flags`
// asks for and binds the arguments to its parameters.
HRESULT InvokeBound(const InterfaceDesc& itf, IUnknown* self, DISPID id, LCID lcid, WORD flags,
                    DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep, UINT* argerr) {
  if (result) result->vt = VT_EMPTY;
  if (excep) std::memset(excep, 0, sizeof *excep);
  if (!params || !self) return E_INVALIDARG;
  const DISPPARAMS& dp = *params;
  if (dp.cNamedArgs > dp.cArgs || (dp.cArgs && !dp.rgvarg) || (dp.cNamedArgs && !dp.rgdispidNamedArgs))
    return E_INVALIDARG;
  const DispidEntry* entry = RuntimeOf(itf).Find(id);
  if (!entry) return DISP_E_MEMBERNOTFOUND;
  const MemberDesc* m = SelectMember(*entry, flags, dp);
  if (!m || !m->thunk) return DISP_E_MEMBERNOTFOUND;

  const UINT n = m->param_count;
  const bool is_put = m->invkind == INVOKE_PROPERTYPUT || m->invkind == INVOKE_PROPERTYPUTREF;
  const bool vararg = m->flags & kMemberVararg;
  // Formal parameters are all but [retval] and [lcid]; the last one holds
  // a put's value or a [vararg] member's array.
  UINT nformal = 0, last_formal = n, retval = n, lcid_index = n;
  for (UINT i = 0; i < n; ++i) {
    uint16_t pf = m->params[i].flags;
    if (pf & kParamRetval) retval = i;
    else if (pf & kParamLcid) lcid_index = i;
    else {
      ++nformal;
      last_formal = i;
    }
  }
  auto formal_position = [&](UINT i) {
    UINT pos = 0;
    for (UINT k = 0; k < i; ++k)
      if (!(m->params[k].flags & (kParamRetval | kParamLcid))) ++pos;
    return pos;
  };

  // The value of a put: the DISPID_PROPERTYPUT argument, else the last one.
  UINT positional = dp.cArgs - dp.cNamedArgs;
  int put_value = -1;
  if (is_put) {
    for (UINT j = 0; j < dp.cNamedArgs; ++j)
      if (dp.rgdispidNamedArgs[j] == DISPID_PROPERTYPUT) put_value = static_cast<int>(j);
    if (put_value < 0) {
      if (positional == 0 || nformal == 0) return DISP_E_BADPARAMCOUNT;
      put_value = static_cast<int>(dp.cNamedArgs);
      --positional;
    }
  }
  UINT bindable = is_put || vararg ? (nformal ? nformal - 1 : 0) : nformal;
  UINT vararg_count = 0;
  if (positional > bindable) {
    if (!vararg) return DISP_E_BADPARAMCOUNT;
    vararg_count = positional - bindable;
  }
  UINT bound = positional < bindable ? positional : bindable;  // formals given by position
  for (UINT j = 0; j < dp.cNamedArgs; ++j) {
    DISPID d = dp.rgdispidNamedArgs[j];
    if (is_put && static_cast<int>(j) == put_value) continue;
    bool ok = d >= 0 && static_cast<UINT>(d) < n && !(m->params[d].flags & (kParamRetval | kParamLcid)) &&
              !((vararg || is_put) && static_cast<UINT>(d) == last_formal) && formal_position(d) >= bound;
    for (UINT k = 0; k < j && ok; ++k) ok = dp.rgdispidNamedArgs[k] != d;
    if (!ok) {
      if (argerr) *argerr = j;
      return DISP_E_PARAMNOTFOUND;
    }
  }

  Frame f(n);
  UINT fpos = 0;
  for (UINT i = 0; i < n; ++i) {
    const ParamDesc& p = m->params[i];
    HRESULT hr = S_OK;
    if (i == lcid_index) {
      ZeroVariant(&f.arg(i));
      f.arg(i).vt = VT_I4;
      f.arg(i).ulVal = lcid;
      continue;
    }
    if (i == retval) {
      hr = MakeTemp(f, i, *p.type);
      if (FAILED(hr)) return hr;
      ZeroVariant(&f.arg(i));
      f.arg(i).vt = VT_BYREF | ValueVt(*p.type);
      f.arg(i).byref = ValueAddress(&f.temp(i), ValueVt(*p.type));
      continue;
    }
    UINT position = fpos++;
    if (vararg && i == last_formal) {
      hr = PrepareVarargs(f, i, dp, bindable, vararg_count);
      if (FAILED(hr)) return hr;
      continue;
    }
    // Where the caller's argument for this parameter is (index into rgvarg).
    int at = -1;
    if (is_put && i == last_formal) {
      at = put_value;
    } else if (position < bound) {
      at = static_cast<int>(dp.cArgs - 1 - position);
    } else {
      for (UINT j = 0; j < dp.cNamedArgs; ++j)
        if (dp.rgdispidNamedArgs[j] == static_cast<DISPID>(i)) at = static_cast<int>(j);
    }
    VARIANTARG* src = at >= 0 ? &dp.rgvarg[at] : nullptr;
    bool optional = p.flags & (kParamOptional | kParamHasDefault);
    if (src && IsMissing(*src) && optional) src = nullptr;
    if (!src) {
      if (!optional) return dp.cNamedArgs == 0 ? DISP_E_BADPARAMCOUNT : DISP_E_PARAMNOTOPTIONAL;
      hr = PrepareMissing(f, i, p, lcid);
    } else if (p.flags & kParamOut) {
      hr = PrepareOut(f, i, p, src, lcid);
    } else {
      if (IsMissing(*src) && !(p.type->kind == Kind::kValue && p.type->vt == VT_VARIANT)) {
        if (argerr) *argerr = static_cast<UINT>(at);
        return DISP_E_PARAMNOTOPTIONAL;
      }
      bool owned = false;
      hr = PrepareIn(*p.type, *src, lcid, &f.arg(i), &owned);
      if (owned) f.state(i) |= kOwned;
    }
    if (FAILED(hr)) {
      if (src && argerr && (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW)) *argerr = static_cast<UINT>(at);
      return hr;
    }
  }

  HRESULT hr = m->thunk(self, f.args());
  if (FAILED(hr)) return MemberFailed(hr, excep);
  f.Deliver(retval, result);
  return S_OK;
}


HRESULT DirectCallFailed(HRESULT hr, VARIANT* ret, EXCEPINFO* excep) {
  return ret ? ResultFailed(hr, ret, excep) : MemberFailed(hr, excep);
}

HRESULT InvokeEntryBound(IUnknown* self, DISPID id, const DirectEntry& e, LCID lcid, WORD flags, DISPPARAMS* params,
                         VARIANT* result, EXCEPINFO* excep, UINT* argerr) {
  return InvokeBound(*e.itf, self, id, lcid, flags, params, result, excep, argerr);
}

// The common call, positional arguments of exactly the declared types for
// a member that needs no binding, goes straight to the member (as
// IDispatchImpl::Invoke makes it); anything else, and any malformed call,
// goes to InvokeBound with the caller's arguments untouched.
HRESULT Invoke(const InterfaceDesc& itf, IUnknown* self, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params,
               VARIANT* result, EXCEPINFO* excep, UINT* argerr) {
  // A table every generated interface has; one described by hand has none
  // until its runtime is built.
  if (!self || !itf.runtime ||
      !std::atomic_ref<const DirectEntry*>(itf.runtime->direct).load(std::memory_order_acquire))
    return InvokeBound(itf, self, id, lcid, flags, params, result, excep, argerr);
  return InvokeDirect(itf, self, id, lcid, flags, params, result, excep, argerr);
}

}  // namespace hv::idl
