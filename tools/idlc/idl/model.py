"""Name resolution and checks: the parse tree of one IDL file (and of the
files it imports) becomes the resolved model that the generators read.

Every rule that IDL text can break is checked here and reported with the
place that breaks it (IdlError).  The generators assume a checked model.
"""

import math
import os

from .diag import IdlError, SourceFile
from . import parser, syntax as S, types as T, cxxnames

DISPATCH_BASE_SLOTS = 7
UNKNOWN_BASE_SLOTS = 3


# ---- resolved model -------------------------------------------------------------
class Type:
    """A resolved type.

    kind: 'value' (a built-in value type), 'enum', 'record', 'interface'
    (an interface pointer: the value is the pointer), 'safearray' (the value
    is the SAFEARRAY*), 'void' or 'native' (a built-in that automation cannot
    carry).  `pointers` counts the '*' beyond the value: BSTR* and IFoo**
    have 1.  `vt` is the VARTYPE of the value; `cxx` the C++ spelling as
    written (aliases keep their name).
    """

    def __init__(self, kind, vt, pointers, automation, cxx, spelling, decl=None, element=None):
        self.kind = kind
        self.vt = vt
        self.pointers = pointers
        self.automation = automation
        self.cxx = cxx
        self.spelling = spelling
        self.decl = decl
        self.element = element

    def key(self):
        return (self.kind, self.vt, self.pointers, self.spelling)


class Decl:
    imported = False
    unit = None

    def __init__(self, name, loc):
        self.name = name
        self.loc = loc
        self.cxx = cxxnames.cxx_name(name)


class Interface(Decl):
    def __init__(self, name, loc):
        super().__init__(name, loc)
        self.uuid = None
        self.base = None          # Interface or None (IUnknown itself)
        self.builtin = None       # (IID constant, header) for platform interfaces
        self.dual = self.oleautomation = self.dispinterface = False
        self.nonextensible = self.hidden = self.restricted = False
        self.dispatchable = False
        self.helpstring = None
        self.members = []
        self.first_slot = 0
        self.slot_count = 0
        self.defined = False
        self.forward_loc = None

    @property
    def iid_expr(self):
        return self.builtin[0] if self.builtin else 'IID_' + self.cxx

    def all_members(self):
        out = []
        if self.base and not self.base.builtin:
            out.extend(self.base.all_members())
        out.extend(self.members)
        return out


class Member:
    def __init__(self, name, loc):
        self.name = name
        self.loc = loc
        self.kind = 'func'        # func | get | put | putref
        self.dispid = None
        self.params = []
        self.ret = None
        self.slot = None
        self.restricted = self.hidden = self.vararg = False
        self.helpstring = None
        self.text = ''
        self.cxx = None
        self.interface = None

    @property
    def invkind(self):
        return {'func': 'INVOKE_FUNC', 'get': 'INVOKE_PROPERTYGET', 'put': 'INVOKE_PROPERTYPUT',
                'putref': 'INVOKE_PROPERTYPUTREF'}[self.kind]


class Param:
    def __init__(self, name, loc, type_):
        self.name = name
        self.loc = loc
        self.type = type_
        self.cxx = cxxnames.cxx_name(name) if name else None
        self.in_ = self.out = self.retval = self.optional = self.lcid = False
        self.default = None       # ('int', v) | ('float', v) | ('str', s)


class Enum(Decl):
    def __init__(self, name, loc):
        super().__init__(name, loc)
        self.uuid = None
        self.helpstring = None
        self.values = []          # (name, cxx, int value, helpstring)
        self.tag = None


class Record(Decl):
    def __init__(self, name, loc):
        super().__init__(name, loc)
        self.uuid = None
        self.helpstring = None
        self.fields = []          # (name, cxx, Type)
        self.tag = None


class Alias(Decl):
    def __init__(self, name, loc, target):
        super().__init__(name, loc)
        self.target = target
        self.uuid = None
        self.helpstring = None


class CoClass(Decl):
    def __init__(self, name, loc):
        super().__init__(name, loc)
        self.uuid = None
        self.helpstring = None
        self.noncreatable = self.control = self.hidden = False
        self.entries = []         # (Interface, default, source, restricted)


class Library(Decl):
    def __init__(self, name, loc):
        super().__init__(name, loc)
        self.uuid = None
        self.version = (1, 0)
        self.helpstring = None
        self.lcid = 0


class Unit:
    """One IDL file with everything it declares, in the order written."""

    def __init__(self, path, src):
        self.path = path
        self.src = src
        self.base = os.path.splitext(os.path.basename(path))[0]
        self.imports = []         # Units, in the order imported
        self.items = []           # Decls of this file in written order
        self.library = None
        self.enumerators = {}     # name -> (value, Enum)


# ---- attributes ---------------------------------------------------------------------
ALLOWED = {
    'interface': {'uuid', 'object', 'dual', 'oleautomation', 'nonextensible', 'hidden', 'restricted',
                  'helpstring', 'pointer_default', 'local', 'version'},
    'dispinterface': {'uuid', 'helpstring', 'hidden', 'nonextensible', 'restricted', 'version'},
    'library': {'uuid', 'version', 'helpstring', 'lcid', 'helpfile'},
    'coclass': {'uuid', 'helpstring', 'version', 'noncreatable', 'hidden', 'control', 'appobject'},
    'member': {'id', 'propget', 'propput', 'propputref', 'restricted', 'hidden', 'helpstring',
               'vararg', 'helpcontext'},
    'property': {'id', 'helpstring', 'readonly', 'hidden', 'restricted'},
    'param': {'in', 'out', 'retval', 'optional', 'defaultvalue', 'lcid'},
    'typedef': {'uuid', 'helpstring', 'public', 'v1_enum', 'version', 'hidden'},
    'enumerator': {'helpstring'},
    'field': {'helpstring'},
    'coclass entry': {'default', 'source', 'restricted'},
}
TAKES_ARG = {'uuid', 'version', 'helpstring', 'lcid', 'helpfile', 'id', 'defaultvalue', 'helpcontext',
             'pointer_default'}


def attr_map(attrs, context):
    allowed = ALLOWED[context]
    out = {}
    for a in attrs:
        if a.name not in allowed:
            raise IdlError(a.loc, "attribute '%s' is not allowed on %s" % (a.name, an(context)))
        if a.name in out:
            raise IdlError(a.loc, "attribute '%s' is given twice" % a.name)
        has_arg = bool(a.args) or a.raw is not None
        takes_arg = a.name in TAKES_ARG and not (context == 'param' and a.name == 'lcid')
        if takes_arg and not has_arg:
            raise IdlError(a.loc, "attribute '%s' needs a value" % a.name)
        if not takes_arg and has_arg:
            raise IdlError(a.loc, "attribute '%s' takes no value" % a.name)
        if len(a.args) > 1:
            raise IdlError(a.args[1].loc, "attribute '%s' takes one value" % a.name)
        out[a.name] = a
    return out


def an(context):
    return ('an ' if context[0] in 'aeiou' else 'a ') + context


def attr_string(a):
    e = a.args[0]
    if e.node[0] != 'str':
        raise IdlError(e.loc, "attribute '%s' needs a string" % a.name)
    return e.node[1]


HEX = set('0123456789abcdefABCDEF')


def attr_uuid(a):
    if a.raw is not None:
        text, loc = a.raw, a.arg_loc
    else:
        text, loc = attr_string(a), a.args[0].loc
    parts = text.split('-')
    if [len(p) for p in parts] != [8, 4, 4, 4, 12] or not all(set(p) <= HEX for p in parts):
        raise IdlError(loc, "malformed uuid '%s'" % text)
    return text.lower()


def attr_version(a):
    e = a.args[0]
    if e.node[0] != 'num':
        raise IdlError(e.loc, "malformed version; write major.minor")
    text = str(e.node[2] if len(e.node) > 2 else e.node[1])
    parts = text.split('.')
    if len(parts) > 2 or not all(p.isdigit() for p in parts) or any(int(p) > 65535 for p in parts):
        raise IdlError(e.loc, "malformed version '%s'; write major.minor" % text)
    return int(parts[0]), int(parts[1]) if len(parts) > 1 else 0


# ---- the resolver -------------------------------------------------------------------------
class Resolver:
    def __init__(self, search_dirs):
        self.search_dirs = search_dirs
        self.units = {}           # realpath -> Unit
        self.loading = []         # realpaths being loaded (import cycle detection)
        self.files_read = []

    def load(self, path, display=None, import_loc=None):
        real = os.path.realpath(path)
        if real in self.units:
            return self.units[real]
        if real in self.loading:
            raise IdlError(import_loc, "import cycle: '%s' imports itself" % os.path.basename(path))
        try:
            with open(path, encoding='utf-8') as f:
                text = f.read()
        except UnicodeDecodeError as e:
            raise SystemExit('%s: error: not UTF-8 text (%s)' % (display or path, e))
        self.files_read.append(real)
        src = SourceFile(path, text, display)
        tree = parser.parse(src)
        self.loading.append(real)
        unit = Unit(path, src)
        UnitResolver(self, unit, tree).run()
        self.loading.pop()
        self.units[real] = unit
        return unit

    def find_import(self, imp, from_unit):
        name = imp.path
        base = os.path.basename(name)
        if base.lower() in T.BUILTIN_IMPORTS:
            return None
        if imp.importlib:
            stem, ext = os.path.splitext(base)
            if ext.lower() in ('.tlb', '.olb', '.dll', '.so'):
                name = os.path.join(os.path.dirname(name), stem + '.idl')
        dirs = [os.path.dirname(from_unit.path)] + list(self.search_dirs)
        for d in dirs:
            cand = os.path.join(d, name)
            if os.path.isfile(cand):
                return cand
        raise IdlError(imp.loc, "cannot find imported file '%s'" % imp.path)


class UnitResolver:
    def __init__(self, resolver, unit, tree):
        self.r = resolver
        self.unit = unit
        self.tree = tree
        self.names = {}           # name -> Decl (this unit and its imports)
        self.uuids = {}           # uuid -> Decl
        self.enumerators = {}     # name -> (value, Enum, loc)
        self.pending_members = []

    # -- entry -------------------------------------------------------------------------
    def run(self):
        for name, (iid, dispatch, slots, header) in T.INTERFACES.items():
            itf = Interface(name, None)
            itf.builtin = (iid, header)
            itf.dispatchable = dispatch
            itf.slot_count = slots
            itf.defined = True
            self.names[name] = itf
        self.collect(self.tree.items, in_library=False)
        for itf, node in self.pending_members:
            self.resolve_members(itf, node)
        for item in self.unit.items:
            if isinstance(item, Interface) and not item.defined:
                raise IdlError(item.forward_loc, "interface '%s' is declared but never defined" % item.name)

    def declare(self, decl, node_loc):
        check_global_name(decl.name, node_loc)
        prev = self.names.get(decl.name)
        if prev is not None:
            if isinstance(prev, Interface) and prev.builtin:
                raise IdlError(node_loc, "'%s' is a built-in interface" % decl.name)
            raise IdlError(node_loc, "'%s' is already defined" % decl.name,
                           note=(prev.loc, 'first defined here') if prev.loc else None)
        self.names[decl.name] = decl

    def claim_uuid(self, decl, uuid, loc):
        prev = self.uuids.get(uuid)
        if prev is not None:
            raise IdlError(loc, "uuid %s is already used by '%s'" % (uuid, prev.name),
                           note=(prev.loc, "'%s' is defined here" % prev.name))
        self.uuids[uuid] = decl

    def add_import(self, imp):
        path = self.r.find_import(imp, self.unit)
        if path is None:
            return
        display = path if not os.path.isabs(imp.path) else imp.path
        sub = self.r.load(path, display=display, import_loc=imp.loc)
        if sub in self.unit.imports:
            return
        self.unit.imports.append(sub)
        for d in iter_decls(sub):
            if d.name in self.names and self.names[d.name] is not d:
                raise IdlError(imp.loc, "'%s' from '%s' is already defined" % (d.name, imp.path),
                               note=(self.names[d.name].loc, 'first defined here')
                               if self.names[d.name].loc else None)
            self.names[d.name] = d
            uuid = getattr(d, 'uuid', None)
            if uuid:
                self.uuids.setdefault(uuid, d)
            if isinstance(d, Enum):
                for n, _, v, _ in d.values:
                    self.enumerators[n] = (v, d, d.loc)
            if isinstance(d, Record) and d.tag:
                self.names.setdefault(d.tag, d)
            if isinstance(d, Enum) and d.tag:
                self.names.setdefault(d.tag, d)

    # -- declarations --------------------------------------------------------------
    def collect(self, items, in_library):
        for node in items:
            if isinstance(node, S.Import):
                self.add_import(node)
            elif isinstance(node, S.Library):
                self.library(node)
            elif isinstance(node, S.Interface):
                self.interface(node)
            elif isinstance(node, S.Enum):
                self.enum(node)
            elif isinstance(node, S.Record):
                self.record(node)
            elif isinstance(node, S.Alias):
                self.alias(node)
            elif isinstance(node, S.CoClass):
                self.coclass(node)

    def add_item(self, decl):
        decl.unit = self.unit
        self.unit.items.append(decl)

    def library(self, node):
        if self.unit.library is not None:
            raise IdlError(node.loc, 'a file may hold only one library block')
        a = attr_map(node.attrs, 'library')
        lib = Library(node.name, node.loc)
        if 'uuid' not in a:
            raise IdlError(node.loc, "library '%s' has no uuid attribute" % node.name)
        lib.uuid = attr_uuid(a['uuid'])
        if 'version' in a:
            lib.version = attr_version(a['version'])
        if 'helpstring' in a:
            lib.helpstring = attr_string(a['helpstring'])
        if 'lcid' in a:
            lib.lcid = self.const_int(a['lcid'].args[0])
        self.declare(lib, node.loc)
        self.claim_uuid(lib, lib.uuid, node.loc)
        self.unit.library = lib
        self.collect(node.items, in_library=True)

    def interface(self, node):
        prev = self.names.get(node.name)
        if node.forward:
            if prev is None:
                itf = Interface(node.name, node.loc)
                itf.forward_loc = node.loc
                itf.dispinterface = node.dispinterface
                self.names[node.name] = itf
                self.add_item(itf)
            elif not isinstance(prev, Interface):
                raise IdlError(node.loc, "'%s' is already defined as something else" % node.name,
                               note=(prev.loc, 'first defined here'))
            return
        if isinstance(prev, Interface) and not prev.defined and not prev.builtin and prev.unit is self.unit:
            itf = prev
            itf.loc = node.loc
            self.unit.items.remove(itf)
        else:
            itf = Interface(node.name, node.loc)
            self.declare(itf, node.loc)
        itf.defined = True
        itf.dispinterface = node.dispinterface
        a = attr_map(node.attrs, 'dispinterface' if node.dispinterface else 'interface')
        if 'uuid' not in a:
            raise IdlError(node.loc, "%s '%s' has no uuid attribute" %
                           ('dispinterface' if node.dispinterface else 'interface', node.name))
        itf.uuid = attr_uuid(a['uuid'])
        self.claim_uuid(itf, itf.uuid, a['uuid'].arg_loc or node.loc)
        itf.dual = 'dual' in a
        itf.oleautomation = 'oleautomation' in a or itf.dual
        itf.nonextensible = 'nonextensible' in a
        itf.hidden = 'hidden' in a
        itf.restricted = 'restricted' in a
        if 'helpstring' in a:
            itf.helpstring = attr_string(a['helpstring'])
        if node.dispinterface:
            itf.base = self.names['IDispatch']
            itf.dispatchable = True
        else:
            if node.base is None:
                raise IdlError(node.loc, "interface '%s' names no base interface; write ': IUnknown'"
                               % node.name)
            base = self.names.get(node.base)
            if base is None:
                raise IdlError(node.base_loc, "unknown base interface '%s'" % node.base)
            if not isinstance(base, Interface) or base.dispinterface:
                raise IdlError(node.base_loc, "'%s' is not an interface" % node.base)
            if not base.defined:
                raise IdlError(node.base_loc, "base interface '%s' is declared but not yet defined" % node.base)
            if base.builtin and base.name not in ('IUnknown', 'IDispatch'):
                raise IdlError(node.base_loc, "interfaces may derive only from IUnknown, IDispatch or an "
                               "interface of this project, not from '%s'" % node.base)
            itf.base = base
            itf.dispatchable = base.dispatchable
            if itf.dual and not itf.dispatchable:
                raise IdlError(node.loc, "dual interface '%s' must derive from IDispatch" % node.name)
        itf.first_slot = 0 if node.dispinterface else itf.base.slot_count
        itf.slot_count = itf.first_slot + (0 if node.dispinterface else len(node.members))
        self.add_item(itf)
        self.pending_members.append((itf, node))

    def typedef_decl(self, decl, node):
        """Declares an enum, record or alias with its typedef attributes and tag name."""
        a = attr_map(node.attrs, 'typedef')
        if 'uuid' in a:
            decl.uuid = attr_uuid(a['uuid'])
        if 'helpstring' in a:
            decl.helpstring = attr_string(a['helpstring'])
        tag = getattr(node, 'tag', None)
        if hasattr(decl, 'tag'):
            decl.tag = tag if tag != node.name else None
        self.declare(decl, node.loc)
        if getattr(decl, 'tag', None):
            self.names.setdefault(decl.tag, decl)
        if decl.uuid:
            self.claim_uuid(decl, decl.uuid, a['uuid'].arg_loc)
        return decl

    def enum(self, node):
        e = self.typedef_decl(Enum(node.name, node.loc), node)
        nxt = 0
        for v in node.values:
            va = attr_map(v.attrs, 'enumerator')
            if v.value is not None:
                value = self.const_int(v.value)
            else:
                value = nxt
            if value > 0xFFFFFFFF or value < -0x80000000:
                raise IdlError(v.value.loc if v.value else v.loc,
                               "value %s of '%s' does not fit in 32 bits" % (number_text(value), v.name))
            if value > 0x7FFFFFFF:
                value -= 0x100000000
            check_global_name(v.name, v.loc)
            if v.name in self.enumerators or v.name in self.names:
                prev = self.enumerators.get(v.name)
                raise IdlError(v.loc, "'%s' is already defined" % v.name,
                               note=(prev[2], 'first defined here') if prev else None)
            self.enumerators[v.name] = (value, e, v.loc)
            e.values.append((v.name, cxxnames.cxx_name(v.name), value,
                             attr_string(va['helpstring']) if 'helpstring' in va else None))
            nxt = value + 1
        self.add_item(e)

    def record(self, node):
        rec = self.typedef_decl(Record(node.name, node.loc), node)
        seen = {}
        for f in node.fields:
            attr_map(f.attrs, 'field')
            t = self.resolve_type(f.type, automation=False, by_value_ok=True)
            if t.kind == 'void' and t.pointers == 0:
                raise IdlError(f.type.loc, "field '%s' cannot be void" % f.name)
            if t.kind == 'record' and t.pointers == 0 and t.decl is rec:
                raise IdlError(f.type.loc, "record '%s' cannot contain itself" % rec.name)
            if f.name in seen:
                raise IdlError(f.loc, "field '%s' is already declared" % f.name,
                               note=(seen[f.name], 'first declared here'))
            seen[f.name] = f.loc
            rec.fields.append((f.name, cxxnames.cxx_name(f.name), t))
        self.add_item(rec)

    def alias(self, node):
        target = self.resolve_type(node.target, automation=False, by_value_ok=True)
        self.add_item(self.typedef_decl(Alias(node.name, node.loc, target), node))

    def coclass(self, node):
        c = CoClass(node.name, node.loc)
        a = attr_map(node.attrs, 'coclass')
        if 'uuid' not in a:
            raise IdlError(node.loc, "coclass '%s' has no uuid attribute" % node.name)
        c.uuid = attr_uuid(a['uuid'])
        if 'helpstring' in a:
            c.helpstring = attr_string(a['helpstring'])
        c.noncreatable = 'noncreatable' in a
        c.control = 'control' in a
        c.hidden = 'hidden' in a
        self.declare(c, node.loc)
        self.claim_uuid(c, c.uuid, a['uuid'].arg_loc or node.loc)
        default_in = default_src = None
        seen = set()
        for e in node.entries:
            ea = attr_map(e.attrs, 'coclass entry')
            itf = self.names.get(e.name)
            if itf is None:
                raise IdlError(e.loc, "unknown interface '%s'" % e.name)
            if not isinstance(itf, Interface) or itf.dispinterface != e.dispinterface:
                raise IdlError(e.loc, "'%s' is not %s" % (e.name, 'a dispinterface' if e.dispinterface
                                                          else 'an interface'))
            if itf.name in seen:
                raise IdlError(e.loc, "'%s' is listed twice in coclass '%s'" % (e.name, node.name))
            seen.add(itf.name)
            is_default, is_source = 'default' in ea, 'source' in ea
            if is_default:
                if is_source:
                    if default_src:
                        raise IdlError(e.loc, "coclass '%s' has two default source interfaces" % node.name)
                    default_src = e
                else:
                    if default_in:
                        raise IdlError(e.loc, "coclass '%s' has two default interfaces" % node.name)
                    default_in = e
            c.entries.append((itf, is_default, is_source, 'restricted' in ea))
        self.add_item(c)

    # -- members ------------------------------------------------------------------------
    def resolve_members(self, itf, node):
        automation = itf.oleautomation or itf.dispinterface
        by_lower = {}
        for m in itf.base.all_members() if (itf.base and not itf.base.builtin) else []:
            by_lower.setdefault(m.name.lower(), []).append(m)
        by_dispid = {}
        for m in itf.base.all_members() if (itf.base and not itf.base.builtin) else []:
            by_dispid.setdefault(m.dispid, []).append(m)
        reserved = {'QueryInterface', 'AddRef', 'Release'}
        if itf.dispatchable:
            reserved |= {'GetTypeInfoCount', 'GetTypeInfo', 'GetIDsOfNames', 'Invoke'}
        depth = 0
        b = itf.base
        while b is not None and not b.builtin:
            depth += 1
            b = b.base
        index = 0
        entries = [(p, True) for p in node.properties] + [(m, False) for m in node.members]
        for node_m, is_prop in entries:
            if is_prop:
                members = self.dispinterface_property(itf, node_m, automation)
            else:
                members = [self.member(itf, node_m, automation)]
            for m in members:
                m.interface = itf
                if m.name in reserved:
                    raise IdlError(m.loc, "'%s' is a member of %s" %
                                   (m.name, 'IUnknown' if m.name in ('QueryInterface', 'AddRef', 'Release')
                                    else 'IDispatch'))
                if not itf.dispinterface:
                    m.slot = itf.first_slot + index
                    index += 1
                if m.dispid is None and itf.dispatchable:
                    m.dispid = 0x60020000 + (depth << 16) + len(itf.members)
                if m.kind == 'func':
                    m.cxx = cxxnames.cxx_name(m.name)
                else:
                    m.cxx = m.kind + '_' + m.name
                self.check_clash(itf, m, by_lower, by_dispid)
                by_lower.setdefault(m.name.lower(), []).append(m)
                if m.dispid is not None:
                    by_dispid.setdefault(m.dispid, []).append(m)
                itf.members.append(m)

    def check_clash(self, itf, m, by_lower, by_dispid):
        for other in by_lower.get(m.name.lower(), []):
            if other.name != m.name:
                raise IdlError(m.loc, "'%s' differs from '%s' only in letter case" % (m.name, other.name),
                               note=(other.loc, "'%s' is declared here" % other.name))
            if other.kind == m.kind:
                raise IdlError(m.loc, "'%s' is already declared" % m.display(),
                               note=(other.loc, 'first declared here'))
            if 'func' in (other.kind, m.kind):
                raise IdlError(m.loc, "'%s' is declared both as a method and as a property" % m.name,
                               note=(other.loc, 'first declared here'))
            if itf.dispatchable and other.dispid != m.dispid:
                raise IdlError(m.loc, "property '%s' has dispid %d here but %d in its other accessor" %
                               (m.name, m.dispid, other.dispid),
                               note=(other.loc, 'the other accessor'))
        if m.dispid is not None and itf.dispatchable:
            for other in by_dispid.get(m.dispid, []):
                if other.name.lower() != m.name.lower():
                    raise IdlError(m.loc, "dispid %d of '%s' is already used by '%s'" %
                                   (m.dispid, m.name, other.name),
                                   note=(other.loc, "'%s' is declared here" % other.name))

    def member(self, itf, node, automation):
        a = attr_map(node.attrs, 'member')
        m = Member(node.name, node.loc)
        m.text = node.text
        kinds = [k for k in ('propget', 'propput', 'propputref') if k in a]
        if len(kinds) > 1:
            raise IdlError(a[kinds[1]].loc, "'%s' cannot be combined with '%s'" % (kinds[1], kinds[0]))
        if kinds:
            m.kind = {'propget': 'get', 'propput': 'put', 'propputref': 'putref'}[kinds[0]]
        if 'id' in a:
            m.dispid = self.const_int(a['id'].args[0])
            if not -0x80000000 <= m.dispid <= 0xFFFFFFFF:
                raise IdlError(a['id'].args[0].loc, 'dispid %s does not fit in 32 bits' % number_text(m.dispid))
            if m.dispid > 0x7FFFFFFF:
                m.dispid -= 0x100000000
        if not itf.dispatchable and ('id' in a):
            raise IdlError(a['id'].loc, "attribute 'id' needs an interface that derives from IDispatch")
        m.restricted = 'restricted' in a
        m.hidden = 'hidden' in a
        m.vararg = 'vararg' in a
        if 'helpstring' in a:
            m.helpstring = attr_string(a['helpstring'])
        m.ret = self.resolve_type(node.ret, automation=False, by_value_ok=True)
        is_hresult = m.ret.kind == 'value' and m.ret.vt == 'VT_HRESULT' and m.ret.pointers == 0
        if itf.dispinterface:
            if not (m.ret.kind == 'void' and m.ret.pointers == 0) and not is_hresult and \
                    not (m.ret.automation and m.ret.kind != 'void'):
                raise IdlError(node.ret.loc, "type '%s' cannot be used in an automation interface" %
                               node.ret.spelling())
        elif itf.oleautomation and not is_hresult:
            raise IdlError(node.ret.loc, "members of %s interface '%s' must return HRESULT" %
                           ('dual' if itf.dual else 'automation', itf.name))
        seen = {}
        for p in node.params:
            param = self.param(p, automation, itf)
            if param.name:
                if param.name in seen:
                    raise IdlError(p.loc, "parameter '%s' is already declared" % param.name,
                                   note=(seen[param.name], 'first declared here'))
                seen[param.name] = p.loc
            m.params.append(param)
        self.check_params(m, node, a)
        return m

    def dispinterface_property(self, itf, node, automation):
        a = attr_map(node.attrs, 'property')
        t = self.resolve_type(node.type, automation=True, by_value_ok=True)
        if t.pointers or t.kind == 'void':
            raise IdlError(node.type.loc, "property '%s' must have a value type" % node.name)
        dispid = self.const_int(a['id'].args[0]) if 'id' in a else None
        out = []
        kinds = ['get'] if 'readonly' in a else ['get', 'put']
        for k in kinds:
            m = Member(node.name, node.loc)
            m.kind = k
            m.dispid = dispid
            m.text = node.text
            m.hidden = 'hidden' in a
            m.restricted = 'restricted' in a
            if 'helpstring' in a:
                m.helpstring = attr_string(a['helpstring'])
            m.ret = Type('void', 'VT_VOID', 0, True, 'void', 'void')
            vt = Type(t.kind, t.vt, 1 if k == 'get' else 0, t.automation,
                      t.cxx + ('*' if k == 'get' else ''), t.spelling + ('*' if k == 'get' else ''),
                      t.decl, t.element)
            p = Param('value', node.loc, vt)
            if k == 'get':
                p.out = p.retval = True
            else:
                p.in_ = True
            m.params.append(p)
            out.append(m)
        return out

    def param(self, p, automation, itf):
        a = attr_map(p.attrs, 'param')
        t = self.resolve_type(p.type, automation=automation, by_value_ok=True)
        param = Param(p.name, p.loc, t)
        param.in_ = 'in' in a
        param.out = 'out' in a
        param.retval = 'retval' in a
        param.optional = 'optional' in a
        param.lcid = 'lcid' in a
        if not param.in_ and not param.out:
            param.in_ = True
        if t.kind == 'void' and t.pointers == 0:
            raise IdlError(p.type.loc, "parameter '%s' cannot be void" % (p.name or ''))
        if param.out and t.pointers == 0:
            raise IdlError(p.type.loc, "[out] parameter '%s' must be a pointer" % (p.name or ''))
        if param.retval and not param.out:
            raise IdlError(a['retval'].loc, "[retval] parameter '%s' must also be [out]" % (p.name or ''))
        if param.lcid:
            if param.out or not (t.kind == 'value' and t.vt in ('VT_I4', 'VT_UI4') and t.pointers == 0):
                raise IdlError(a['lcid'].loc, "[lcid] parameter '%s' must be an [in] long" % (p.name or ''))
        if automation and t.pointers > 1:
            raise IdlError(p.type.loc, "type '%s' cannot be used in an automation interface" %
                           p.type.spelling())
        if automation and t.pointers == 1 and not param.out and t.kind in ('interface',):
            raise IdlError(p.type.loc, "[in] parameter '%s' of type '%s' must not be a pointer to a pointer"
                           % (p.name or '', p.type.spelling()))
        if 'defaultvalue' in a:
            if param.out:
                raise IdlError(a['defaultvalue'].loc, "[out] parameter '%s' cannot have a default value" %
                               (p.name or ''))
            param.default = self.default_value(a['defaultvalue'].args[0], t, p)
        return param

    def check_params(self, m, node, a):
        params = m.params
        for i, p in enumerate(params):
            if p.retval and i != len(params) - 1:
                raise IdlError(p.loc, "[retval] parameter '%s' must be the last parameter" % (p.name or ''))
            if p.lcid and any(not q.retval for q in params[i + 1:]):
                raise IdlError(p.loc, "[lcid] parameter '%s' must come last or just before the [retval] "
                               "parameter" % (p.name or ''))
        formal = [p for p in params if not p.retval and not p.lcid]
        seen_optional = None
        for p in formal:
            opt = p.optional or p.default is not None
            if opt:
                seen_optional = p
            elif seen_optional is not None and not (m.vararg and p is formal[-1]):
                raise IdlError(p.loc, "parameter '%s' must be optional because it follows the optional "
                               "parameter '%s'" % (p.name or '', seen_optional.name or ''))
        if m.kind == 'get':
            if not params or not params[-1].out:
                raise IdlError(m.loc, "property get '%s' must end in an [out, retval] parameter" % m.name)
            for p in params[:-1]:
                if p.out:
                    raise IdlError(p.loc, "property get '%s' may have only one [out] parameter" % m.name)
        if m.kind in ('put', 'putref'):
            if not formal or formal[-1].out:
                raise IdlError(m.loc, "property put '%s' must end in an [in] parameter holding the value"
                               % m.name)
            if any(p.retval for p in params):
                raise IdlError(m.loc, "property put '%s' cannot have a [retval] parameter" % m.name)
        if m.vararg:
            last = formal[-1] if formal else None
            if last is None or last.type.kind != 'safearray' or last.type.element.vt != 'VT_VARIANT':
                raise IdlError(a['vararg'].loc, "[vararg] member '%s' must end in a SAFEARRAY(VARIANT) "
                               "parameter" % m.name)

    def default_value(self, expr, t, p):
        value = self.const_value(expr)
        vt = t.vt if t.pointers == 0 else None
        name = p.name or ''
        if isinstance(value, str):
            if t.kind == 'value' and vt in ('VT_BSTR', 'VT_VARIANT'):
                return ('str', value)
        elif isinstance(value, float):
            if not math.isfinite(value):
                raise IdlError(expr.loc, "default value of '%s' is not a finite number" % name)
            if t.kind == 'value' and (vt in T.FLOAT_VTS or vt == 'VT_VARIANT'):
                return ('float', value)
        else:
            if t.kind == 'enum' and t.pointers == 0:
                return ('int', value)
            if t.kind == 'value' and (vt in T.INTEGER_VTS or vt in T.FLOAT_VTS or vt == 'VT_VARIANT'):
                return ('int', value)
            if t.kind == 'interface' and value == 0:
                return ('int', 0)
        raise IdlError(expr.loc, "default value of '%s' does not match its type '%s'" % (name, t.spelling))

    # -- types ----------------------------------------------------------------------------
    def resolve_type(self, te, automation, by_value_ok):
        if te.base == 'SAFEARRAY':
            elem = self.resolve_type(te.element, automation=automation, by_value_ok=True)
            bad = (elem.kind in ('void', 'native', 'safearray') or elem.pointers != 0 or
                   (elem.kind == 'value' and elem.vt in ('VT_HRESULT',)) or not elem.automation)
            if bad:
                raise IdlError(te.element.loc, "type '%s' cannot be a SAFEARRAY element" % te.element.spelling())
            vt = 'VT_ARRAY | ' + elem.vt
            return Type('safearray', vt, te.pointers, True,
                        ('const ' if te.const else '') + 'SAFEARRAY*' + '*' * te.pointers,
                        te.spelling(), element=elem)
        base = te.base
        cprefix = 'const ' if te.const else ''
        if base == 'void':
            if te.pointers and automation:
                raise IdlError(te.loc, "type 'void*' cannot be used in an automation interface")
            return Type('void' if te.pointers == 0 else 'native', 'VT_VOID' if te.pointers == 0 else 'VT_PTR',
                        te.pointers if te.pointers == 0 else te.pointers - 1, te.pointers == 0,
                        cprefix + 'void' + '*' * te.pointers, te.spelling())
        if base in T.BASE and base not in self.names:
            cxx, vt, auto = T.BASE[base]
            if automation and not auto:
                raise IdlError(te.loc, "type '%s' cannot be used in an automation interface" % te.spelling())
            return Type('value' if auto or vt != 'VT_LPWSTR' else 'native', vt, te.pointers, auto,
                        cprefix + cxx + '*' * te.pointers, te.spelling())
        decl = self.names.get(base)
        if decl is None:
            raise IdlError(te.loc, "unknown type '%s'" % base)
        if te.tag == 'enum' and not isinstance(decl, Enum):
            raise IdlError(te.loc, "'%s' is not an enum" % base)
        if te.tag == 'struct' and not isinstance(decl, Record):
            raise IdlError(te.loc, "'%s' is not a struct" % base)
        written = cprefix + decl.cxx + '*' * te.pointers
        if isinstance(decl, Interface):
            if decl.dispinterface:
                if te.pointers == 0:
                    raise IdlError(te.loc, "dispinterface '%s' must be used through a pointer" % base)
                return Type('interface', 'VT_DISPATCH', te.pointers - 1, True, written, te.spelling(),
                            decl=decl)
            if te.pointers == 0:
                raise IdlError(te.loc, "interface '%s' must be used through a pointer" % base)
            return Type('interface', 'VT_DISPATCH' if decl.dispatchable else 'VT_UNKNOWN',
                        te.pointers - 1, True, written, te.spelling(), decl=decl)
        if isinstance(decl, Enum):
            return Type('enum', 'VT_I4', te.pointers, True, written, te.spelling(), decl=decl)
        if isinstance(decl, Record):
            return Type('record', 'VT_RECORD', te.pointers, True, written, te.spelling(), decl=decl)
        if isinstance(decl, Alias):
            t = decl.target
            if automation and not t.automation:
                raise IdlError(te.loc, "type '%s' cannot be used in an automation interface" % te.spelling())
            return Type(t.kind, t.vt, t.pointers + te.pointers, t.automation, written, te.spelling(),
                        decl=t.decl, element=t.element)
        raise IdlError(te.loc, "'%s' is not a type" % base)

    # -- constants --------------------------------------------------------------------------
    def const_value(self, expr):
        node = expr.node
        op = node[0]
        if op == 'num':
            return node[1]
        if op == 'str':
            return node[1]
        if op == 'name':
            n = node[1]
            if n in self.enumerators:
                return self.enumerators[n][0]
            if n in T.CONSTANTS:
                return T.CONSTANTS[n]
            raise IdlError(expr.loc, "unknown constant '%s'" % n)
        if op == 'un':
            v = self.const_value(node[2])
            if isinstance(v, str):
                raise IdlError(expr.loc, "operator '%s' needs a number" % node[1])
            if node[1] == '-':
                return -v
            if node[1] == '+':
                return v
            if isinstance(v, float):
                raise IdlError(expr.loc, "operator '%s' needs an integer" % node[1])
            return ~v if node[1] == '~' else int(not v)
        a = self.const_value(node[2])
        b = self.const_value(node[3])
        if not isinstance(a, int) or not isinstance(b, int):
            raise IdlError(expr.loc, "operator '%s' needs integers" % node[1])
        o = node[1]
        if o in ('/', '%') and b == 0:
            raise IdlError(expr.loc, 'division by zero')
        if o in ('<<', '>>') and not 0 <= b < 64:
            raise IdlError(expr.loc, 'shift count %d is out of range' % b)
        return {'|': a | b, '^': a ^ b, '&': a & b, '<<': a << b, '>>': a >> b, '+': a + b, '-': a - b,
                '*': a * b, '/': int(a / b), '%': a - int(a / b) * b}[o]

    def const_int(self, expr):
        v = self.const_value(expr)
        if not isinstance(v, int):
            raise IdlError(expr.loc, 'expected an integer')
        return v


def _display(self):
    return {'func': '', 'get': 'property get ', 'put': 'property put ', 'putref': 'property putref '}[
        self.kind] + self.name


Member.display = _display


def check_global_name(name, loc):
    if name in cxxnames.C_GLOBALS:
        raise IdlError(loc, "'%s' names an object of the C library; a global name of IDL cannot take it" % name)


def number_text(v):
    return ('-0x%x' % -v if v < 0 else '0x%x' % v) if abs(v) > 0xFFFF else str(v)


def iter_decls(unit):
    return list(unit.items) + ([unit.library] if unit.library else [])


def load(path, search_dirs=(), display=None):
    """Loads and checks `path` and its imports; returns (Unit, list of files read)."""
    r = Resolver(search_dirs)
    unit = r.load(path, display=display)
    return unit, r.files_read
