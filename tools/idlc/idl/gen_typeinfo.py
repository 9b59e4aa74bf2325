"""The generated type information: `<name>_typeinfo.cpp`.

Constant tables (hvtypeinfo.h) for every interface, record, enum, coclass
and the library of one IDL file, and a typed invoke thunk per member that
can be called through Invoke.  tools/idlc/README.md describes the tables.
"""

from . import model as M
from .types import VARIANT_FIELD


def cstr(text):
    """A narrow C++ string literal holding `text` as UTF-8, or nullptr."""
    if text is None:
        return 'nullptr'
    out = []
    for b in text.encode('utf-8'):
        ch = chr(b)
        if ch == '"' or ch == '\\':
            out.append('\\' + ch)
        elif 0x20 <= b < 0x7f and ch != '?':
            out.append(ch)
        else:
            out.append('\\%03o' % b)
    return '"%s"' % ''.join(out)


def wstr(text):
    out = []
    for ch in text:
        c = ord(ch)
        if ch == '"' or ch == '\\':
            out.append('\\' + ch)
        elif 0x20 <= c < 0x7f and ch != '?':
            out.append(ch)
        elif c < 0x80:
            out.append('\\%03o' % c)
        else:
            out.append('\\U%08x' % c)
    return 'L"%s"' % ''.join(out)


KIND = {'value': 'kValue', 'enum': 'kEnum', 'record': 'kRecord', 'interface': 'kInterface',
        'safearray': 'kSafeArray', 'void': 'kVoid', 'native': 'kNative'}


def vt_expr(vt):
    return 'static_cast<VARTYPE>(%s)' % vt if '|' in vt else vt


def thunkable_type(t):
    if t.kind in ('native', 'void'):
        return False
    return t.pointers <= 1


def arg_expr(p, i, pre, post, a=None):
    """C++ expression passing parameter i of a thunk (held in the VARIANTARG
    `a`, by default the thunk's hv_args[i]); may add statements."""
    t = p.type
    a = a or 'hv_args[%d]' % i
    byref = p.out
    if t.kind == 'value' and t.vt == 'VT_VARIANT':
        if t.pointers == 0:
            return a
        return '%s.pvarVal' % a if byref else '&%s' % a
    if t.kind == 'value':
        val, ref = VARIANT_FIELD[t.vt]
        if t.pointers == 0:
            return '%s.%s' % (a, val)
        return '%s.%s' % (a, ref) if byref else '&%s.%s' % (a, val)
    if t.kind == 'enum':
        e = t.decl.cxx
        if t.pointers == 0:
            return 'static_cast<%s>(%s.lVal)' % (e, a)
        tmp = 'hv_t%d' % i
        if byref:
            pre.append('  %s %s = static_cast<%s>(*%s.plVal);' % (e, tmp, e, a))
            post.append('  *%s.plVal = static_cast<LONG>(%s);' % (a, tmp))
        else:
            pre.append('  %s %s = static_cast<%s>(%s.lVal);' % (e, tmp, e, a))
        return '&' + tmp
    if t.kind == 'interface':
        name = t.decl.cxx
        if t.pointers == 0:
            return '%s.punkVal' % a if name == 'IUnknown' else 'static_cast<%s*>(%s.punkVal)' % (name, a)
        if byref:
            return '%s.ppunkVal' % a if name == 'IUnknown' else 'reinterpret_cast<%s**>(%s.ppunkVal)' % (name, a)
        return '&%s.punkVal' % a if name == 'IUnknown' else 'reinterpret_cast<%s**>(&%s.punkVal)' % (name, a)
    if t.kind == 'record':
        r = t.decl.cxx
        if t.pointers == 0:
            return '*static_cast<%s*>(%s.pvRecord)' % (r, a)
        if byref:
            return 'static_cast<%s*>(%s.byref)' % (r, a)
        return 'static_cast<%s*>(%s.pvRecord)' % (r, a)
    if t.kind == 'safearray':
        if t.pointers == 0:
            return '%s.parray' % a
        return '%s.pparray' % a if byref else '&%s.parray' % a
    raise AssertionError(t.kind)


# The most parameters a member with a direct call has (DirectEntry::kParams).
DIRECT_PARAMS = 8


def direct_plain(t, pointers):
    """A value a direct call passes as it stands: an enum, or a value type
    other than VARIANT, DECIMAL and SCODE, with `pointers` '*'."""
    if t.pointers != pointers:
        return False
    return t.kind == 'enum' or (t.kind == 'value' and t.vt in VARIANT_FIELD and t.vt not in ('VT_DECIMAL', 'VT_ERROR'))


def direct_call(m):
    """Whether member `m` (which has a thunk) gets a direct call: [in] plain
    values and at most a trailing [out, retval] one, no [vararg], no put."""
    if m.kind in ('put', 'putref') or m.vararg or len(m.params) > DIRECT_PARAMS:
        return False
    for i, p in enumerate(m.params):
        extra = p.optional or p.default is not None or p.lcid
        if p.in_ and not p.out and not extra and direct_plain(p.type, 0):
            continue
        if i == len(m.params) - 1 and p.out and p.retval and not p.in_ and not extra and direct_plain(p.type, 1):
            continue
        return False
    return True


class TypeInfoWriter:
    def __init__(self, unit, macros):
        self.unit = unit
        self.macros = macros
        self.out = []
        self.types = {}      # key -> name
        self.type_lines = []

    def w(self, line=''):
        self.out.append(line)

    def typeref(self, t):
        key = t.key()
        if key in self.types:
            return self.types[key]
        elem = self.typeref(t.element) if t.element is not None else None
        name = 'kType%d' % len(self.types)
        iid = rec = enum = 'nullptr'
        if t.kind == 'interface':
            iid = '&' + t.decl.iid_expr
        elif t.kind == 'record':
            rec = '&::hv::idl::Described<%s>::desc' % t.decl.cxx
        elif t.kind == 'enum':
            enum = '&::hv::idl::Described<%s>::desc' % t.decl.cxx
        self.type_lines.append('constexpr TypeRef %s = {%s, %d, Kind::%s, %s, %s, %s, %s, %s};' % (
            name, vt_expr(t.vt), t.pointers, KIND[t.kind], cstr(t.spelling), iid, rec, enum,
            '&' + elem if elem else 'nullptr'))
        self.types[key] = name
        return name

    def run(self):
        u = self.unit
        lib = u.library
        body = []
        saved, self.out = self.out, body
        interfaces = [d for d in u.items if isinstance(d, M.Interface)]
        records = [d for d in u.items if isinstance(d, M.Record)]
        enums = [d for d in u.items if isinstance(d, M.Enum)]
        coclasses = [d for d in u.items if isinstance(d, M.CoClass)]
        for itf in interfaces:
            self.interface_tables(itf)
        for r in records:
            self.record_tables(r)
        for c in coclasses:
            self.coclass_tables(c)
        self.out = saved
        from .gen_header import HeaderWriter
        protected = HeaderWriter(u, self.macros).names_used()

        self.w('// %s_typeinfo.cpp: generated by idlc from %s.idl.  Do not edit; change the IDL file.'
               % (u.base, u.base))
        self.w('//')
        self.w('// Type information of %s.idl: the tables of hvtypeinfo.h and one typed' % u.base)
        self.w('// invoke thunk per member that Invoke can reach.')
        self.w('#include "%s.h"' % u.base)
        self.w()
        for n in protected:
            self.w('#pragma push_macro("%s")' % n)
            self.w('#undef %s' % n)
        if protected:
            self.w()
        self.w('namespace {')
        self.w('using ::hv::idl::CoClassDesc;')
        self.w('using ::hv::idl::CoClassEntry;')
        self.w('using ::hv::idl::EnumValue;')
        self.w('using ::hv::idl::FieldDesc;')
        self.w('using ::hv::idl::InterfaceDesc;')
        self.w('using ::hv::idl::Kind;')
        self.w('using ::hv::idl::MemberDesc;')
        self.w('using ::hv::idl::ParamDesc;')
        self.w('using ::hv::idl::RuntimeSlot;')
        self.w('using ::hv::idl::TypeRef;')
        self.w()
        self.out.extend(self.type_lines)
        self.w()
        self.out.extend(body)
        self.w('}  // namespace')
        self.w()
        for itf in interfaces:
            self.interface_desc(itf)
        for r in records:
            self.record_desc(r)
        for e in enums:
            self.enum_desc(e)
        if lib:
            self.library_desc(lib, interfaces, records, enums, coclasses)
        for n in reversed(protected):
            self.w('#pragma pop_macro("%s")' % n)
        return '\n'.join(self.out).rstrip('\n') + '\n'

    # -- interfaces ------------------------------------------------------------------
    def thunk(self, itf, idx, m):
        if itf.dispinterface or not (m.ret.kind == 'value' and m.ret.vt == 'VT_HRESULT' and m.ret.pointers == 0):
            return None
        if not all(thunkable_type(p.type) for p in m.params):
            return None
        pre, post = [], []
        args = [arg_expr(p, i, pre, post) for i, p in enumerate(m.params)]
        name = 'Thunk_%s_%d' % (itf.cxx, idx)
        self.w('HRESULT %s(IUnknown* hv_self, VARIANTARG* hv_args) {' % name)
        if not m.params:
            self.w('  (void)hv_args;')
        self.out.extend(pre)
        call = 'static_cast<%s*>(hv_self)->%s(%s)' % (itf.cxx, m.cxx, ', '.join(args))
        if post:
            self.w('  HRESULT hv_hr = %s;' % call)
            self.out.extend(post)
            self.w('  return hv_hr;')
        else:
            self.w('  return %s;' % call)
        self.w('}')
        return name

    def direct(self, itf, idx, m):
        """Invoke's direct call of member `m` (hvtypeinfo.h, DirectInvoker):
        the arguments' types checked and the member called with them where
        they are, the [retval] written into the result; any other call
        binds (InvokeEntryBound)."""
        if not itf.dispatchable or not direct_call(m):
            return None
        n = len(m.params)
        inputs = [p for p in m.params if not p.retval]
        ret = m.params[-1] if n and m.params[-1].retval else None
        name = 'Direct_%s_%d' % (itf.cxx, idx)
        self.w('HRESULT %s(IUnknown* hv_self, DISPID hv_id, const ::hv::idl::DirectEntry& hv_e, LCID hv_lcid, '
               'WORD hv_flags, DISPPARAMS* hv_params, VARIANT* hv_result, EXCEPINFO* hv_excep, UINT* hv_argerr) {'
               % name)
        # rgvarg holds the last argument first.
        checks = ['!hv_e.Takes(hv_id, hv_flags, hv_params, %d)' % len(inputs)]
        checks += ['hv_params->rgvarg[%d].vt != %s' % (len(inputs) - 1 - i, 'VT_I4' if p.type.kind == 'enum'
                                                        else p.type.vt) for i, p in enumerate(inputs)]
        if ret:
            checks.append('!hv_result')
        self.w('  if (%s) [[unlikely]]' % ' || '.join(checks))
        self.w('    return ::hv::idl::InvokeEntryBound(hv_self, hv_id, hv_e, hv_lcid, hv_flags, hv_params, hv_result, '
               'hv_excep, hv_argerr);')
        if inputs:
            self.w('  const VARIANTARG* hv_a = hv_params->rgvarg;')
        args = [arg_expr(p, i, [], [], 'hv_a[%d]' % (len(inputs) - 1 - i)) for i, p in enumerate(inputs)]
        post = []
        ret_vt = 'VT_EMPTY'
        if ret:
            t = ret.type
            if t.kind == 'enum':
                ret_vt = 'VT_I4'
                self.w('  %s hv_r = static_cast<%s>(0);' % (t.decl.cxx, t.decl.cxx))
                args.append('&hv_r')
                post.append('  hv_result->lVal = static_cast<LONG>(hv_r);')
            else:
                ret_vt = t.vt
                args.append('&hv_result->%s' % VARIANT_FIELD[t.vt][0])
        self.w('  ::hv::idl::StartDirectCall(hv_result, %s, hv_excep);' % ret_vt)
        self.w('  const HRESULT hv_hr = static_cast<%s*>(hv_self)->%s(%s);' % (itf.cxx, m.cxx, ', '.join(args)))
        self.out.extend(post)
        self.w('  return ::hv::idl::EndDirectCall(hv_hr, %s, hv_excep);' % ('hv_result' if ret else 'nullptr'))
        self.w('}')
        return name

    def interface_tables(self, itf):
        self.w('// ---- %s' % itf.name)
        rows = []
        for idx, m in enumerate(itf.members):
            thunk = self.thunk(itf, idx, m)
            direct = self.direct(itf, idx, m) if thunk else None
            params = 'nullptr'
            if m.params:
                params = 'kParams_%s_%d' % (itf.cxx, idx)
                self.w('constexpr ParamDesc %s[] = {' % params)
                for p in m.params:
                    self.w('    {%s, &%s, %s, %s},' % (cstr(p.name or ''), self.typeref(p.type),
                                                      param_flags(p), default_value(p)))
                self.w('};')
            flags = ' | '.join(f for f, on in (('::hv::idl::kMemberRestricted', m.restricted),
                                               ('::hv::idl::kMemberHidden', m.hidden),
                                               ('::hv::idl::kMemberVararg', m.vararg)) if on) or '0'
            rows.append('    {%s, %s, %s, %s, %s, %d, %s, &%s, %s, %s, %s, %s},' % (
                cstr(m.name), m.dispid if m.dispid is not None else -1, m.invkind,
                flags if flags == '0' else 'static_cast<uint16_t>(%s)' % flags,
                m.slot if m.slot is not None else '0xFFFF', len(m.params), params,
                self.typeref(m.ret), cstr(m.helpstring), cstr(m.text), thunk or 'nullptr', direct or 'nullptr'))
        if rows:
            self.w('constexpr MemberDesc kMembers_%s[] = {' % itf.cxx)
            self.out.extend(rows)
            self.w('};')
        # Until its table of direct calls is built, every call binds.
        self.w('constexpr ::hv::idl::DirectEntry kUnbuilt_%s = {0, 0, 0, &::hv::idl::Described<%s>::desc, '
               '&::hv::idl::InvokeEntryBound};' % (itf.cxx, itf.cxx))
        self.w('RuntimeSlot g_runtime_%s{&kUnbuilt_%s};' % (itf.cxx, itf.cxx))
        self.w()

    def interface_desc(self, itf):
        base = itf.base
        flags = [f for f, on in (('kInterfaceDual', itf.dual), ('kInterfaceOleAutomation', itf.oleautomation),
                                 ('kInterfaceDispatchable', itf.dispatchable),
                                 ('kInterfaceDispInterface', itf.dispinterface),
                                 ('kInterfaceNonExtensible', itf.nonextensible),
                                 ('kInterfaceHidden', itf.hidden),
                                 ('kInterfaceRestricted', itf.restricted)) if on]
        flag_expr = ' | '.join('::hv::idl::' + f for f in flags) or '0'
        if len(flags) > 1:
            flag_expr = 'static_cast<uint16_t>(%s)' % flag_expr
        self.w('constinit const ::hv::idl::InterfaceDesc hv::idl::Described<%s>::desc = {' % itf.cxx)
        self.w('    %s, &IID_%s,' % (cstr(itf.name), itf.cxx))
        self.w('    %s, &%s,' % ('&::hv::idl::Described<%s>::desc' % base.cxx if not base.builtin else 'nullptr',
                               base.iid_expr))
        self.w('    %s, %d, %d, %s,' % (flag_expr, itf.first_slot, len(itf.members),
                                        'kMembers_%s' % itf.cxx if itf.members else 'nullptr'))
        self.w('    %s, %s, &g_runtime_%s};' % (cstr(itf.helpstring), self.lib_ref(), itf.cxx))
        self.w()

    def lib_ref(self):
        return '&::hv::idl::lib::%s' % self.unit.library.cxx if self.unit.library else 'nullptr'

    # -- records, enums, coclasses, library ------------------------------------------------
    def record_tables(self, r):
        self.w('// ---- struct %s' % r.name)
        if r.fields:
            self.w('constexpr FieldDesc kFields_%s[] = {' % r.cxx)
            for name, cxx, t in r.fields:
                self.w('    {%s, &%s, static_cast<uint32_t>(__builtin_offsetof(%s, %s))},' % (
                    cstr(name), self.typeref(t), r.cxx, cxx))
            self.w('};')
        if r.uuid:
            self.w('constexpr GUID kGuid_%s = ::hv::GuidLiteral("%s");' % (r.cxx, r.uuid))
        self.w('RuntimeSlot g_runtime_%s;' % r.cxx)
        self.w()

    def record_desc(self, r):
        self.w('constinit const ::hv::idl::RecordDesc hv::idl::Described<%s>::desc = {' % r.cxx)
        self.w('    %s, %s, sizeof(%s), alignof(%s), %d, %s,' % (
            cstr(r.name), '&kGuid_%s' % r.cxx if r.uuid else 'nullptr', r.cxx, r.cxx, len(r.fields),
            'kFields_%s' % r.cxx if r.fields else 'nullptr'))
        self.w('    %s, %s, &g_runtime_%s};' % (cstr(r.helpstring), self.lib_ref(), r.cxx))
        self.w()

    def enum_desc(self, e):
        if e.values:
            self.w('namespace {')
            self.w('constexpr EnumValue kValues_%s[] = {' % e.cxx)
            for name, cxx, value, help_ in e.values:
                self.w('    {%s, %s, %s},' % (cstr(name), value if value != -0x80000000 else '(-2147483647 - 1)',
                                             cstr(help_)))
            self.w('};')
            if e.uuid:
                self.w('constexpr GUID kGuid_%s = ::hv::GuidLiteral("%s");' % (e.cxx, e.uuid))
            self.w('}  // namespace')
        elif e.uuid:
            self.w('namespace {')
            self.w('constexpr GUID kGuid_%s = ::hv::GuidLiteral("%s");' % (e.cxx, e.uuid))
            self.w('}  // namespace')
        self.w('namespace {')
        self.w('RuntimeSlot g_runtime_%s;' % e.cxx)
        self.w('}  // namespace')
        self.w('constinit const ::hv::idl::EnumDesc hv::idl::Described<%s>::desc = {' % e.cxx)
        self.w('    %s, %s, %d, %s, %s, %s, &g_runtime_%s};' % (
            cstr(e.name), '&kGuid_%s' % e.cxx if e.uuid else 'nullptr', len(e.values),
            'kValues_%s' % e.cxx if e.values else 'nullptr', cstr(e.helpstring), self.lib_ref(), e.cxx))
        self.w()

    def coclass_tables(self, c):
        self.w('// ---- coclass %s' % c.name)
        if c.entries:
            self.w('constexpr CoClassEntry kEntries_%s[] = {' % c.cxx)
            for itf, default, source, restricted in c.entries:
                flags = ' | '.join(f for f, on in (('::hv::idl::kImplDefault', default),
                                                   ('::hv::idl::kImplSource', source),
                                                   ('::hv::idl::kImplRestricted', restricted)) if on) or '0'
                if '|' in flags:
                    flags = 'static_cast<uint16_t>(%s)' % flags
                self.w('    {&%s, %s, %s},' % (itf.iid_expr, 'nullptr' if itf.builtin else
                                               '&::hv::idl::Described<%s>::desc' % itf.cxx, flags))
            self.w('};')
        flags = ' | '.join(f for f, on in (('::hv::idl::kCoClassNonCreatable', c.noncreatable),
                                           ('::hv::idl::kCoClassControl', c.control),
                                           ('::hv::idl::kCoClassHidden', c.hidden)) if on) or '0'
        if '|' in flags:
            flags = 'static_cast<uint16_t>(%s)' % flags
        self.w('RuntimeSlot g_runtime_coclass_%s;' % c.cxx)
        self.w('constexpr CoClassDesc kCoClass_%s = {%s, &CLSID_%s, %s, %d, %s, %s, %s, &g_runtime_coclass_%s};' % (
            c.cxx, cstr(c.name), c.cxx, flags, len(c.entries),
            'kEntries_%s' % c.cxx if c.entries else 'nullptr', cstr(c.helpstring), self.lib_ref(), c.cxx))
        self.w()

    def library_desc(self, lib, interfaces, records, enums, coclasses):
        self.w('namespace {')

        def array(kind, name, items, ref):
            if not items:
                return 'nullptr'
            self.w('constexpr const ::hv::idl::%s* %s[] = {' % (kind, name))
            for d in items:
                self.w('    %s,' % ref(d))
            self.w('};')
            return name
        ia = array('InterfaceDesc', 'kLibInterfaces', interfaces,
                   lambda d: '&::hv::idl::Described<%s>::desc' % d.cxx)
        ra = array('RecordDesc', 'kLibRecords', records, lambda d: '&::hv::idl::Described<%s>::desc' % d.cxx)
        ea = array('EnumDesc', 'kLibEnums', enums, lambda d: '&::hv::idl::Described<%s>::desc' % d.cxx)
        ca = array('CoClassDesc', 'kLibCoClasses', coclasses, lambda d: '&kCoClass_%s' % d.cxx)
        self.w('RuntimeSlot g_runtime_library;')
        self.w('}  // namespace')
        self.w()
        self.w('constinit const ::hv::idl::TypeLibDesc hv::idl::lib::%s = {' % lib.cxx)
        self.w('    %s, &LIBID_%s, %d, %d, %d, %s, %s,' % (cstr(lib.name), lib.cxx, lib.version[0],
                                                          lib.version[1], lib.lcid, cstr(lib.helpstring),
                                                          cstr(self.unit.base)))
        self.w('    %d, %s, %d, %s, %d, %s, %d, %s,' % (len(interfaces), ia, len(records), ra, len(enums), ea,
                                                      len(coclasses), ca))
        self.w('    &g_runtime_library};')
        self.w()
        self.w('namespace {')
        self.w('// Lists the library among the loaded ones while this module is loaded.')
        self.w('const ::hv::idl::TypeLibRegistration g_registration(&::hv::idl::lib::%s);' % lib.cxx)
        self.w('}  // namespace')
        self.w()


def param_flags(p):
    flags = [f for f, on in (('kParamIn', p.in_), ('kParamOut', p.out), ('kParamRetval', p.retval),
                             ('kParamOptional', p.optional), ('kParamHasDefault', p.default is not None),
                             ('kParamLcid', p.lcid)) if on]
    expr = ' | '.join('::hv::idl::' + f for f in flags)
    return 'static_cast<uint16_t>(%s)' % expr if len(flags) > 1 else expr


def default_value(p):
    d = p.default
    if d is None:
        return '{VT_EMPTY, 0, 0.0, nullptr}'
    kind, v = d
    if kind == 'int':
        if v == -0x8000000000000000:
            return '{VT_I8, (-9223372036854775807LL - 1), 0.0, nullptr}'
        return '{VT_I8, %dLL, 0.0, nullptr}' % v
    if kind == 'float':
        return '{VT_R8, 0, %r, nullptr}' % float(v)
    return '{VT_BSTR, 0, 0.0, %s}' % wstr(v)


def generate(unit, macros):
    return TypeInfoWriter(unit, macros).run()
