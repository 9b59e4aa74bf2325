// ITypeInfo and ITypeLib over the generated tables.  One object per table,
// made on first use and kept in the table's RuntimeSlot; reference counts
// are no-ops because the object lives exactly as long as the module that
// holds the table.
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <vector>

#include "hvutf8.h"
#include "interface_runtime.h"
#include "oaidl_typeinfo.h"
#include "oleauto.h"
#include "record_info.h"

namespace hv::idl {
namespace {

// Converts a table string to a new BSTR. A null text gives a null BSTR, which is how a missing
// help string reaches the caller, while an empty text still goes through AllocBstr.
BSTR AllocName(const char* text) {
  if (!text) return nullptr;
  std::string_view s(text);
  // Names and help strings are UTF-8 in the tables.
  std::wstring w;
  // UTF-8 never has more code points than bytes, so the byte count is enough: "é" is two bytes and
  // gives one character.
  w.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    bool valid;
    // The decoder reports how many bytes it used, and that alone moves the loop on. The valid flag
    // is not looked at, so for malformed bytes whatever the decoder put in cp is kept.
    i += hv::DecodeUtf8(p + i, s.size() - i, &cp, &valid);
    w.push_back(static_cast<wchar_t>(cp));
  }
  return hv::AllocBstr(w);
}

// ---- referenced types -------------------------------------------------------------
// HREFTYPE values name a table: index + 1 into a process-wide list.
struct RefEntry {
  enum Kind { kInterface, kRecord, kEnum } kind;
  // Points to an InterfaceDesc, RecordDesc or EnumDesc according to kind. The pointer has lost its
  // type, so GetRefTypeInfo relies on kind to cast it back.
  const void* desc;
};

// Entries are only appended, never removed or reordered, because a reference already handed out is
// a position in this list.
struct RefList {
  std::mutex mutex;
  std::vector<RefEntry> entries;
};

RefList& Refs() {
  static RefList* list = new RefList;  // used while modules unload at exit
  return *list;
}

// Returns the reference for a table, adding the table if it is new. Search and append happen under
// one lock, so two threads asking for the same table get the same number. The first table gets 1,
// the next new one 2, and asking for the first again gives 1.
HREFTYPE RefOf(RefEntry::Kind kind, const void* desc) {
  RefList& r = Refs();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (size_t i = 0; i < r.entries.size(); ++i)
    if (r.entries[i].desc == desc) return static_cast<HREFTYPE>(i + 1);
  r.entries.push_back({kind, desc});
  return static_cast<HREFTYPE>(r.entries.size());
}

bool LookupRef(HREFTYPE ref, RefEntry* out) {
  RefList& r = Refs();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Zero is never issued, and the highest valid reference equals the size: with three entries, 1
  // to 3 are accepted and 4 is refused.
  if (ref == 0 || ref > r.entries.size()) return false;
  *out = r.entries[ref - 1];
  return true;
}

// Memory of a FUNCDESC or VARDESC and the TYPEDESCs it points into; the
// description is the first member, so Release*Desc finds the block.
struct FuncBlock {
  FUNCDESC desc;
  // The parameters must be contiguous because FUNCDESC points to them as an array. Growing the
  // vector moves them, so GetFuncDesc takes their address only after the last one is added.
  std::vector<ELEMDESC> params;
  // Deques, since appending to one leaves existing elements in place. The descriptions hold raw
  // pointers to these elements, which a growing vector would invalidate.
  std::deque<TYPEDESC> types;
  std::deque<PARAMDESCEX> defaults;
};
struct VarBlock {
  VARDESC desc;
  // Holds an enum constant's value, with lpvarValue pointing at it. It is either empty or a VT_I4,
  // so the block can be deleted without VariantClear.
  VARIANT value;
  std::deque<TYPEDESC> types;
};

// Writes the type t into out, taking each further node from pool, which must therefore live as
// long as out. Every pointer level becomes a VT_PTR node: a VT_I4 with pointers == 2 gives out =
// VT_PTR, then a pooled VT_PTR, then a pooled VT_I4.
void Describe(const TypeRef& t, TYPEDESC* out, std::deque<TYPEDESC>* pool) {
  TYPEDESC* cur = out;
  for (uint8_t i = 0; i < t.pointers; ++i) {
    cur->vt = VT_PTR;
    pool->emplace_back();
    cur->lptdesc = &pool->back();
    cur = cur->lptdesc;
  }
  // Only the last node is cleared, after the pointer chain is linked. The clearing matters when
  // out is written a second time, as GetFuncDesc does for a [retval].
  std::memset(cur, 0, sizeof *cur);
  switch (t.kind) {
    case Kind::kEnum:
      cur->vt = VT_USERDEFINED;
      cur->hreftype = RefOf(RefEntry::kEnum, t.enumeration);
      break;
    case Kind::kRecord:
      cur->vt = VT_USERDEFINED;
      cur->hreftype = RefOf(RefEntry::kRecord, t.record);
      break;
    case Kind::kInterface: {
      // The type names its interface by IID, so it can be referenced only if a loaded table with
      // that IID is found. The interface then adds a pointer level of its own, on top of those
      // counted in t.pointers.
      const InterfaceDesc* itf = FindLoadedInterface(*t.iid);
      if (itf) {
        cur->vt = VT_PTR;
        pool->emplace_back();
        cur->lptdesc = &pool->back();
        cur->lptdesc->vt = VT_USERDEFINED;
        cur->lptdesc->hreftype = RefOf(RefEntry::kInterface, itf);
      } else {
        cur->vt = t.vt;  // IDispatch* / IUnknown* or an interface of no loaded library
      }
      break;
    }
    case Kind::kSafeArray:
      cur->vt = VT_SAFEARRAY;
      pool->emplace_back();
      cur->lptdesc = &pool->back();
      // The element may itself be a pointer, an interface or another array, hence the recursion.
      // It appends to the same pool while writing into a pool element, which works because that
      // element does not move.
      Describe(*t.element, cur->lptdesc, pool);
      break;
    case Kind::kVoid: cur->vt = VT_VOID; break;
    default: cur->vt = t.vt; break;
  }
}

// Translates the flags bit by bit, so table flags without a counterpart here are dropped.
USHORT ParamFlagsOf(uint16_t f) {
  USHORT out = 0;
  if (f & kParamIn) out |= PARAMFLAG_FIN;
  if (f & kParamOut) out |= PARAMFLAG_FOUT;
  if (f & kParamRetval) out |= PARAMFLAG_FRETVAL;
  if (f & kParamOptional) out |= PARAMFLAG_FOPT;
  if (f & kParamHasDefault) out |= PARAMFLAG_FHASDEFAULT;
  if (f & kParamLcid) out |= PARAMFLAG_FLCID;
  return out;
}

// The variant owns its string copy when the default is a VT_BSTR. ReleaseFuncDesc clears it.
void DefaultVariant(const DefaultValue& d, VARIANT* v) {
  VariantInit(v);
  if (d.vt == VT_I8) {
    v->vt = VT_I8;
    v->llVal = d.i;
  } else if (d.vt == VT_R8) {
    v->vt = VT_R8;
    v->dblVal = d.d;
  } else if (d.vt == VT_BSTR) {
    v->vt = VT_BSTR;
    v->bstrVal = SysAllocString(d.s);
  }
}

// Whether the dispatch view applies: the [retval] becomes the result and
// [lcid] disappears, as automation clients see the member.
bool DispatchView(const InterfaceDesc& itf) { return itf.flags & kInterfaceDispatchable; }

// ---- the type information object -------------------------------------------------------
class TypeInfoObject final : public ITypeInfo {
 public:
  // Each constructor sets exactly one of the four description pointers, and the methods tell what
  // they describe by which one is non-null. Only the address is kept, so the table must outlive
  // the object.
  explicit TypeInfoObject(const InterfaceDesc& itf) : itf_(&itf) {}
  explicit TypeInfoObject(const RecordDesc& rec) : rec_(&rec) {}
  explicit TypeInfoObject(const EnumDesc& e) : enum_(&e) {}
  explicit TypeInfoObject(const CoClassDesc& c) : coclass_(&c) {}
  virtual ~TypeInfoObject() = default;

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_ITypeInfo) {
      *ppv = static_cast<ITypeInfo*>(this);
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  // The counts are constants, and Release never deletes. This is why the methods here can hand out
  // interface pointers without calling AddRef.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }

  // The caller owns the result and gives it back through ReleaseTypeAttr. Value initialization
  // zeroes the fields that a kind does not set, such as the GUID of a record or enum that has
  // none.
  HRESULT GetTypeAttr(TYPEATTR** out) override {
    if (!out) return E_INVALIDARG;
    auto* a = new TYPEATTR{};
    a->memidConstructor = a->memidDestructor = MEMBERID_NIL;
    // Pointer size and alignment stay in force for interfaces and classes; records and enums
    // replace them below.
    a->cbSizeInstance = sizeof(void*);
    a->cbAlignment = alignof(void*);
    const TypeLibDesc* lib = library();
    if (lib) {
      a->lcid = lib->lcid;
      a->wMajorVerNum = lib->major;
      a->wMinorVerNum = lib->minor;
    }
    if (itf_) {
      a->guid = *itf_->iid;
      a->typekind = DispatchView(*itf_) ? TKIND_DISPATCH : TKIND_INTERFACE;
      a->cFuncs = static_cast<WORD>(members().size());
      a->cImplTypes = itf_->base ? 1 : 0;
      // Covers the slots before this interface's own as well: with first_slot 7, three members and
      // 8-byte pointers, the size is (7 + 3) * 8 = 80.
      a->cbSizeVft = static_cast<WORD>((itf_->first_slot + itf_->member_count) * sizeof(void*));
      uint16_t f = itf_->flags;
      a->wTypeFlags = static_cast<WORD>(((f & kInterfaceDual) ? TYPEFLAG_FDUAL : 0) |
                                        ((f & kInterfaceOleAutomation) ? TYPEFLAG_FOLEAUTOMATION : 0) |
                                        ((f & kInterfaceDispatchable) ? TYPEFLAG_FDISPATCHABLE : 0) |
                                        ((f & kInterfaceNonExtensible) ? TYPEFLAG_FNONEXTENSIBLE : 0) |
                                        ((f & kInterfaceHidden) ? TYPEFLAG_FHIDDEN : 0) |
                                        ((f & kInterfaceRestricted) ? TYPEFLAG_FRESTRICTED : 0));
    } else if (rec_) {
      if (rec_->guid) a->guid = *rec_->guid;
      a->typekind = TKIND_RECORD;
      a->cVars = static_cast<WORD>(rec_->field_count);
      a->cbSizeInstance = rec_->size;
      a->cbAlignment = static_cast<WORD>(rec_->alignment);
    } else if (enum_) {
      if (enum_->guid) a->guid = *enum_->guid;
      a->typekind = TKIND_ENUM;
      a->cVars = static_cast<WORD>(enum_->count);
      a->cbSizeInstance = sizeof(LONG);
      a->cbAlignment = alignof(LONG);
    } else {
      a->guid = *coclass_->clsid;
      a->typekind = TKIND_COCLASS;
      a->cImplTypes = static_cast<WORD>(coclass_->entry_count);
      // The table marks the exception: a class is reported as creatable unless
      // kCoClassNonCreatable is set.
      a->wTypeFlags = static_cast<WORD>(((coclass_->flags & kCoClassNonCreatable) ? 0 : TYPEFLAG_FCANCREATE) |
                                        ((coclass_->flags & kCoClassControl) ? TYPEFLAG_FCONTROL : 0) |
                                        ((coclass_->flags & kCoClassHidden) ? TYPEFLAG_FHIDDEN : 0));
    }
    *out = a;
    return S_OK;
  }

  // Builds the description in one FuncBlock that ReleaseFuncDesc frees. For a dispatchable
  // interface the [retval] and [lcid] parameters are left out, so a member with an [lcid] and a
  // [retval] BSTR* is described with no parameters and the result VT_BSTR.
  HRESULT GetFuncDesc(UINT index, FUNCDESC** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (!itf_ || index >= members().size()) return TYPE_E_ELEMENTNOTFOUND;
    const MemberDesc& m = *members()[index];
    bool dispatch = DispatchView(*itf_);
    auto* b = new FuncBlock{};
    FUNCDESC& d = b->desc;
    d.memid = m.dispid;
    d.funckind = dispatch ? FUNC_DISPATCH : FUNC_PUREVIRTUAL;
    d.invkind = m.invkind;
    d.callconv = CC_STDCALL;
    // 0xFFFF marks a member without a vtable slot and is reported as offset 0. Otherwise the
    // offset is in bytes: slot 7 with 8-byte pointers gives 56.
    d.oVft = m.vtbl_slot == 0xFFFF ? 0 : static_cast<SHORT>(m.vtbl_slot * sizeof(void*));
    d.wFuncFlags = static_cast<WORD>(((m.flags & kMemberRestricted) ? FUNCFLAG_FRESTRICTED : 0) |
                                     ((m.flags & kMemberHidden) ? FUNCFLAG_FHIDDEN : 0));
    // This is the declared return type. It stands unless the loop below meets a [retval] in the
    // dispatch view and overwrites it.
    Describe(*m.result, &d.elemdescFunc.tdesc, &b->types);
    SHORT optional = 0;
    for (uint16_t i = 0; i < m.param_count; ++i) {
      const ParamDesc& p = m.params[i];
      if (dispatch && (p.flags & kParamRetval)) {
        // The [retval] is the result of the dispatch view: its pointee type.
        TypeRef pointee = *p.type;
        // The test for zero keeps the unsigned count from wrapping to 255, which would make
        // Describe build 255 pointer levels.
        pointee.pointers = static_cast<uint8_t>(pointee.pointers ? pointee.pointers - 1 : 0);
        Describe(pointee, &d.elemdescFunc.tdesc, &b->types);
        continue;
      }
      if (dispatch && (p.flags & kParamLcid)) continue;
      ELEMDESC e{};
      Describe(*p.type, &e.tdesc, &b->types);
      e.paramdesc.wParamFlags = ParamFlagsOf(p.flags);
      if (p.flags & kParamHasDefault) {
        // The default lives in the block and e only points to it, so copying e into params leaves
        // a single owner.
        b->defaults.emplace_back();
        b->defaults.back().cBytes = sizeof(PARAMDESCEX);
        DefaultVariant(p.def, &b->defaults.back().varDefaultValue);
        e.paramdesc.pparamdescex = &b->defaults.back();
      }
      // Reached only by parameters that stay in the view, so the count agrees with cParams.
      if (p.flags & kParamOptional) ++optional;
      b->params.push_back(e);
    }
    d.cParams = static_cast<SHORT>(b->params.size());
    // For a vararg member, -1 takes the place of the number of optional parameters.
    d.cParamsOpt = (m.flags & kMemberVararg) ? SHORT(-1) : optional;
    d.lprgelemdescParam = b->params.empty() ? nullptr : b->params.data();
    *out = &b->desc;
    return S_OK;
  }

  // Describes a record field or an enum constant; interfaces and classes have none and end in
  // TYPE_E_ELEMENTNOTFOUND. The block is allocated before the index is checked, so the failing
  // branch has to delete it.
  HRESULT GetVarDesc(UINT index, VARDESC** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    auto* b = new VarBlock{};
    VariantInit(&b->value);
    VARDESC& d = b->desc;
    if (rec_ && index < rec_->field_count) {
      const FieldDesc& f = rec_->fields[index];
      // Fields and constants have no ids in the tables, so an id is made from the position: index
      // 2 gives 0x40000002. GetNames and GetDocumentation subtract the same base, so all three
      // must change together.
      d.memid = static_cast<MEMBERID>(0x40000000 + index);
      d.varkind = VAR_PERINSTANCE;
      d.oInst = f.offset;
      Describe(*f.type, &d.elemdescVar.tdesc, &b->types);
    } else if (enum_ && index < enum_->count) {
      d.memid = static_cast<MEMBERID>(0x40000000 + index);
      d.varkind = VAR_CONST;
      b->value.vt = VT_I4;
      b->value.lVal = enum_->values[index].value;
      d.lpvarValue = &b->value;
      d.elemdescVar.tdesc.vt = VT_I4;
    } else {
      delete b;
      return TYPE_E_ELEMENTNOTFOUND;
    }
    *out = &b->desc;
    return S_OK;
  }

  // Gives the member's name first, then its parameter names, up to max, with count telling how
  // many were written. The caller owns the strings. With max 2 and three visible parameters, the
  // result is the member and its first parameter.
  HRESULT GetNames(MEMBERID memid, BSTR* names, UINT max, UINT* count) override {
    if (!names || !count) return E_INVALIDARG;
    *count = 0;
    if (rec_ || enum_) {
      UINT n = rec_ ? rec_->field_count : enum_->count;
      UINT i = static_cast<UINT>(memid - 0x40000000);
      // The first test refuses ids below the base, negative ones included; the second refuses
      // positions past the last field or constant.
      if (memid < 0x40000000 || i >= n) return TYPE_E_ELEMENTNOTFOUND;
      if (max) {
        names[0] = AllocName(rec_ ? rec_->fields[i].name : enum_->values[i].name);
        *count = 1;
      }
      return S_OK;
    }
    if (!itf_) return TYPE_E_ELEMENTNOTFOUND;
    const DispidEntry* e = RuntimeOf(*itf_).Find(memid);
    if (!e) return TYPE_E_ELEMENTNOTFOUND;
    const MemberDesc& m = *e->any();
    // The id is checked before this point, so a caller with no room still learns whether the
    // member exists.
    if (max == 0) return S_OK;
    names[(*count)++] = AllocName(m.name);
    bool dispatch = DispatchView(*itf_);
    for (uint16_t i = 0; i < m.param_count && *count < max; ++i) {
      // Skips the same parameters as GetFuncDesc, so that names[i + 1] belongs to parameter i of
      // the description.
      if (dispatch && (m.params[i].flags & (kParamRetval | kParamLcid))) continue;
      names[(*count)++] = AllocName(m.params[i].name);
    }
    return S_OK;
  }

  // An interface has at most one entry, its base at index 0, in line with cImplTypes in
  // GetTypeAttr. The reference returned is resolved with GetRefTypeInfo.
  HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* out) override {
    if (!out) return E_INVALIDARG;
    *out = 0;
    if (itf_ && itf_->base && index == 0) {
      *out = RefOf(RefEntry::kInterface, itf_->base);
      return S_OK;
    }
    // A class entry may have no interface table; there is then nothing to refer to, and the index
    // is reported as not found.
    if (coclass_ && index < coclass_->entry_count && coclass_->entries[index].itf) {
      *out = RefOf(RefEntry::kInterface, coclass_->entries[index].itf);
      return S_OK;
    }
    return TYPE_E_ELEMENTNOTFOUND;
  }

  HRESULT GetImplTypeFlags(UINT index, INT* out) override {
    if (!out) return E_INVALIDARG;
    *out = 0;
    // A base interface carries no flags, so the zero already stored is the answer.
    if (itf_ && itf_->base && index == 0) return S_OK;
    if (!coclass_ || index >= coclass_->entry_count) return TYPE_E_ELEMENTNOTFOUND;
    uint16_t f = coclass_->entries[index].flags;
    *out = ((f & kImplDefault) ? IMPLTYPEFLAG_FDEFAULT : 0) | ((f & kImplSource) ? IMPLTYPEFLAG_FSOURCE : 0) |
           ((f & kImplRestricted) ? IMPLTYPEFLAG_FRESTRICTED : 0);
    return S_OK;
  }

  HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override {
    if (!itf_) return DISP_E_UNKNOWNNAME;
    // The qualification is needed: an unqualified name would find this method itself and not the
    // namespace function that works on the table.
    return hv::idl::GetIDsOfNames(*itf_, names, count, ids);
  }

  HRESULT Invoke(PVOID instance, MEMBERID memid, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                 UINT* argerr) override {
    if (!itf_) return E_INVALIDARG;
    // The void pointer is cast straight to IUnknown*, without QueryInterface, so the caller must
    // pass an address that is valid as an IUnknown*.
    return hv::idl::Invoke(*itf_, static_cast<IUnknown*>(instance), memid, LOCALE_USER_DEFAULT, flags, params,
                           result, excep, argerr);
  }

  // Each output is optional and cleared first, so a failed lookup leaves nulls and not stale
  // pointers. MEMBERID_NIL asks about the type itself, and for a class it is the only id accepted.
  // Help context and help file are always reported as empty.
  HRESULT GetDocumentation(MEMBERID memid, BSTR* name, BSTR* doc, DWORD* context, BSTR* file) override {
    if (name) *name = nullptr;
    if (doc) *doc = nullptr;
    if (context) *context = 0;
    if (file) *file = nullptr;
    const char* n = nullptr;
    const char* h = nullptr;
    if (memid == MEMBERID_NIL) {
      n = itf_ ? itf_->name : rec_ ? rec_->name : enum_ ? enum_->name : coclass_->name;
      h = itf_ ? itf_->helpstring : rec_ ? rec_->helpstring : enum_ ? enum_->helpstring : coclass_->helpstring;
    } else if (itf_) {
      const DispidEntry* e = RuntimeOf(*itf_).Find(memid);
      if (!e) return TYPE_E_ELEMENTNOTFOUND;
      n = e->any()->name;
      // One id can stand for a method or for the accessors of a property. The first help string
      // found in this order is used, so a getter without one falls back to the setter's.
      for (const MemberDesc* m : {e->func, e->get, e->put, e->putref})
        if (m && m->helpstring && !h) h = m->helpstring;
    } else if (rec_ || enum_) {
      UINT i = static_cast<UINT>(memid - 0x40000000);
      UINT count = rec_ ? rec_->field_count : enum_->count;
      if (memid < 0x40000000 || i >= count) return TYPE_E_ELEMENTNOTFOUND;
      n = rec_ ? rec_->fields[i].name : enum_->values[i].name;
      // Record fields have no help string here, and AllocName turns the null into a null BSTR.
      h = enum_ ? enum_->values[i].helpstring : nullptr;
    } else {
      return TYPE_E_ELEMENTNOTFOUND;
    }
    if (name) *name = AllocName(n);
    if (doc) *doc = AllocName(h);
    return S_OK;
  }

  // The reference list is shared by the process, so a reference obtained from one type information
  // object can be resolved through any other.
  HRESULT GetRefTypeInfo(HREFTYPE ref, ITypeInfo** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    RefEntry e{};
    if (!LookupRef(ref, &e)) return TYPE_E_ELEMENTNOTFOUND;
    switch (e.kind) {
      case RefEntry::kInterface: *out = TypeInfoOf(*static_cast<const InterfaceDesc*>(e.desc)); break;
      case RefEntry::kRecord: *out = TypeInfoOf(*static_cast<const RecordDesc*>(e.desc)); break;
      case RefEntry::kEnum: *out = TypeInfoOf(*static_cast<const EnumDesc*>(e.desc)); break;
    }
    return S_OK;
  }

  HRESULT GetContainingTypeLib(ITypeLib** lib, UINT* index) override {
    if (lib) *lib = nullptr;
    if (index) *index = 0;
    const TypeLibDesc* l = library();
    // A table need not belong to a library; the outputs then stay null and 0.
    if (!l) return E_NOINTERFACE;
    if (index) *index = IndexInLibrary(*l);
    if (lib) *lib = TypeLibOf(*l);
    return S_OK;
  }

  void ReleaseTypeAttr(TYPEATTR* a) override { delete a; }
  // The block is recovered from the address of its first member, so d must come from GetFuncDesc.
  // Default values are cleared before the delete because VARIANT is a plain struct whose string
  // would not be freed with it.
  void ReleaseFuncDesc(FUNCDESC* d) override {
    if (!d) return;
    auto* b = reinterpret_cast<FuncBlock*>(d);
    for (PARAMDESCEX& x : b->defaults) VariantClear(&x.varDefaultValue);
    delete b;
  }
  void ReleaseVarDesc(VARDESC* d) override { delete reinterpret_cast<VarBlock*>(d); }

 private:
  const std::vector<const MemberDesc*>& members() const { return RuntimeOf(*itf_).members(); }

  const TypeLibDesc* library() const {
    // The final branch takes coclass_ as set without testing it, which holds because each
    // constructor sets one pointer.
    return itf_ ? itf_->library : rec_ ? rec_->library : enum_ ? enum_->library : coclass_->library;
  }

  // Types are numbered interfaces first, then records, enums, classes.
  UINT IndexInLibrary(const TypeLibDesc& l) const {
    // Adds up the sizes of the groups already passed. With 3 interfaces and 2 records, the second
    // enum is 3 + 2 + 1 = 6. TypeLibObject::At reverses this, so both must keep the same group
    // order.
    UINT base = 0;
    for (uint32_t i = 0; i < l.interface_count; ++i)
      if (l.interfaces[i] == itf_) return base + i;
    base += l.interface_count;
    for (uint32_t i = 0; i < l.record_count; ++i)
      if (l.records[i] == rec_) return base + i;
    base += l.record_count;
    for (uint32_t i = 0; i < l.enum_count; ++i)
      if (l.enums[i] == enum_) return base + i;
    base += l.enum_count;
    for (uint32_t i = 0; i < l.coclass_count; ++i)
      if (l.coclasses[i] == coclass_) return base + i;
    return 0;
  }

  // Exactly one of these is non-null, from construction on.
  const InterfaceDesc* itf_ = nullptr;
  const RecordDesc* rec_ = nullptr;
  const EnumDesc* enum_ = nullptr;
  const CoClassDesc* coclass_ = nullptr;
};

// ---- the library object -------------------------------------------------------------------
class TypeLibObject final : public ITypeLib {
 public:
  explicit TypeLibObject(const TypeLibDesc& lib) : lib_(lib) {}
  virtual ~TypeLibObject() = default;

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_ITypeLib) {
      *ppv = static_cast<ITypeLib*>(this);
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }

  UINT GetTypeInfoCount() override {
    return lib_.interface_count + lib_.record_count + lib_.enum_count + lib_.coclass_count;
  }

  HRESULT GetTypeInfo(UINT index, ITypeInfo** out) override {
    if (!out) return E_INVALIDARG;
    *out = At(index);
    return *out ? S_OK : TYPE_E_ELEMENTNOTFOUND;
  }

  HRESULT GetTypeInfoType(UINT index, TYPEKIND* kind) override {
    if (!kind) return E_INVALIDARG;
    // Goes through the type's own attributes, so the kind always agrees with GetTypeAttr; a
    // dispatchable interface, for instance, gives TKIND_DISPATCH.
    ITypeInfo* ti = At(index);
    if (!ti) return TYPE_E_ELEMENTNOTFOUND;
    TYPEATTR* a = nullptr;
    ti->GetTypeAttr(&a);
    *kind = a->typekind;
    ti->ReleaseTypeAttr(a);
    return S_OK;
  }

  // Searches the groups in index order, and each later loop runs only while *out is still null,
  // which is why it is cleared first. Records and enums without a GUID are passed over.
  HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    for (uint32_t i = 0; i < lib_.interface_count; ++i)
      if (*lib_.interfaces[i]->iid == guid) *out = TypeInfoOf(*lib_.interfaces[i]);
    for (uint32_t i = 0; i < lib_.record_count && !*out; ++i)
      if (lib_.records[i]->guid && *lib_.records[i]->guid == guid) *out = TypeInfoOf(*lib_.records[i]);
    for (uint32_t i = 0; i < lib_.enum_count && !*out; ++i)
      if (lib_.enums[i]->guid && *lib_.enums[i]->guid == guid) *out = TypeInfoOf(*lib_.enums[i]);
    for (uint32_t i = 0; i < lib_.coclass_count && !*out; ++i)
      if (*lib_.coclasses[i]->clsid == guid) *out = TypeInfoOf(*lib_.coclasses[i]);
    return *out ? S_OK : TYPE_E_ELEMENTNOTFOUND;
  }

  HRESULT GetLibAttr(TLIBATTR** out) override {
    if (!out) return E_INVALIDARG;
    *out = new TLIBATTR{*lib_.libid, lib_.lcid, SYS_WIN64, lib_.major, lib_.minor, 0};
    return S_OK;
  }

  HRESULT GetDocumentation(INT index, BSTR* name, BSTR* doc, DWORD* context, BSTR* file) override {
    // Index -1 means the library itself. Other negative values are refused before the cast to
    // unsigned could turn them into large indexes.
    if (index == -1) {
      if (name) *name = AllocName(lib_.name);
      if (doc) *doc = AllocName(lib_.helpstring);
      if (context) *context = 0;
      if (file) *file = nullptr;
      return S_OK;
    }
    ITypeInfo* ti = index >= 0 ? At(static_cast<UINT>(index)) : nullptr;
    if (!ti) return TYPE_E_ELEMENTNOTFOUND;
    return ti->GetDocumentation(MEMBERID_NIL, name, doc, context, file);
  }

  void ReleaseTLibAttr(TLIBATTR* a) override { delete a; }

 private:
  // Maps a library-wide index to its type. A group's size is subtracted only once the index is
  // known to be at least that large, so the unsigned value cannot wrap. With 3 interfaces and 2
  // records, index 5 becomes 2, then 0, the first enum.
  ITypeInfo* At(UINT index) const {
    if (index < lib_.interface_count) return TypeInfoOf(*lib_.interfaces[index]);
    index -= lib_.interface_count;
    if (index < lib_.record_count) return TypeInfoOf(*lib_.records[index]);
    index -= lib_.record_count;
    if (index < lib_.enum_count) return TypeInfoOf(*lib_.enums[index]);
    index -= lib_.enum_count;
    if (index < lib_.coclass_count) return TypeInfoOf(*lib_.coclasses[index]);
    return nullptr;
  }

  const TypeLibDesc& lib_;
};

// Lets a slot own a COM object that does not derive from RuntimeState: the slot deletes the holder
// through the virtual destructor, and the object goes with it. The object is a direct member, so
// its address is fixed for the holder's life.
template <class Object>
struct Holder : RuntimeState {
  template <class Desc>
  explicit Holder(const Desc& d) : object(d) {}
  Object object;
};

}  // namespace

// The cast requires that the pointer was created as a TypeInfoObject, as MakeInterfaceTypeInfo and
// MakeRecordTypeInfo do.
void TypeInfoDeleter::operator()(ITypeInfo* p) const { delete static_cast<TypeInfoObject*>(p); }

// Construction only stores the table's address. The member list is asked for later, through
// RuntimeOf, when a method needs it.
TypeInfoPtr MakeInterfaceTypeInfo(const InterfaceDesc& itf) { return TypeInfoPtr(new TypeInfoObject(itf)); }

// The object belongs to the interface's runtime state, not to a Holder; the caller gets a borrowed
// pointer.
ITypeInfo* TypeInfoOf(const InterfaceDesc& itf) { return RuntimeOf(itf).type_info(); }

ITypeInfo* TypeInfoOf(const RecordDesc& rec) { return RecordRuntimeOf(rec).type_info(); }

// The first call builds the holder under the slot's once_flag, and simultaneous first callers wait
// for it, so all get the same object. Later calls only load the pointer.
ITypeInfo* TypeInfoOf(const EnumDesc& e) {
  return &StateOf<Holder<TypeInfoObject>>(*e.runtime, [&] { return new Holder<TypeInfoObject>(e); }).object;
}

ITypeInfo* TypeInfoOf(const CoClassDesc& c) {
  return &StateOf<Holder<TypeInfoObject>>(*c.runtime, [&] { return new Holder<TypeInfoObject>(c); }).object;
}

// The library object is built without its types; TypeLibObject::At asks for each type's object
// only when it is wanted.
ITypeLib* TypeLibOf(const TypeLibDesc& lib) {
  return &StateOf<Holder<TypeLibObject>>(*lib.runtime, [&] { return new Holder<TypeLibObject>(lib); }).object;
}

TypeInfoPtr MakeRecordTypeInfo(const RecordDesc& rec) { return TypeInfoPtr(new TypeInfoObject(rec)); }

}  // namespace hv::idl
