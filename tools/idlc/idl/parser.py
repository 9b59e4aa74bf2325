"""IDL text to the parse tree (syntax.py).

The grammar is the MIDL subset the system's IDL files use:

    file       := { import | interface | dispinterface | coclass | typedef
                    | enum | struct | library | ';' }
    import     := 'import' STRING {',' STRING} ';'
    library    := attrs 'library' ID '{' { importlib | <file items> } '}' [';']
    importlib  := 'importlib' '(' STRING ')' ';'
    interface  := attrs 'interface' ID [':' ID] '{' { method } '}' [';']
                | 'interface' ID ';'                       (forward declaration)
    method     := [attrs] type ID '(' [ 'void' | param {',' param} ] ')' ';'
    param      := [attrs] type [ID]
    dispinterface := attrs 'dispinterface' ID '{' 'properties' ':' { [attrs] type ID ';' }
                                               'methods' ':' { method } '}' [';']
    coclass    := attrs 'coclass' ID '{' { [attrs] ('interface'|'dispinterface') ID ';' } '}' [';']
    typedef    := 'typedef' [attrs] ( enumbody | structbody | type ) ID ';'
    type       := ['const'] base {'*'}
    base       := 'SAFEARRAY' '(' type ')' | 'unsigned' [int-word] | 'signed' [int-word]
                | 'long' ['long'] | 'enum' ID | 'struct' ID | ID
    attrs      := '[' attr {',' attr} ']'
    attr       := ID [ '(' arg {',' arg} ')' ]        (uuid takes the raw GUID text)
"""

from .diag import IdlError, Loc
from .lexer import Lexer
from . import syntax as S

INT_WORDS = ('char', 'short', 'long', 'int', 'hyper', '__int64', '__int32', 'small')


class Parser:
    def __init__(self, src):
        self.src = src
        self.lex = Lexer(src)

    # -- helpers ------------------------------------------------------------
    def peek(self, k=0):
        return self.lex.peek(k)

    def next(self):
        return self.lex.next()

    def at(self, kind, value=None, k=0):
        return self.peek(k).is_(kind, value)

    def accept(self, kind, value=None):
        if self.at(kind, value):
            return self.next()
        return None

    def expect(self, kind, value=None, what=None):
        tok = self.peek()
        if tok.is_(kind, value):
            return self.next()
        if what is None:
            what = "'%s'" % value if value is not None else {'id': 'a name', 'string': 'a string',
                                                              'int': 'a number'}.get(kind, kind)
        raise IdlError(tok.loc, 'expected %s, found %s' % (what, describe(tok)))

    def ident(self, what='a name'):
        return self.expect('id', what=what)

    # -- file ---------------------------------------------------------------
    def parse_file(self):
        items = self.items(top=True)
        tok = self.peek()
        if not tok.is_('eof'):
            raise IdlError(tok.loc, 'expected a declaration, found %s' % describe(tok))
        return S.File(self.src, items)

    def items(self, top):
        items = []
        while True:
            tok = self.peek()
            if tok.is_('eof') or tok.is_('punct', '}'):
                return items
            if tok.is_('punct', ';'):
                self.next()
                continue
            if tok.is_('id', 'import'):
                if not top:
                    raise IdlError(tok.loc, "'import' is allowed only outside the library block; use importlib")
                items.extend(self.import_stmt())
                continue
            if tok.is_('id', 'importlib'):
                if top:
                    raise IdlError(tok.loc, "'importlib' is allowed only inside a library block")
                items.append(self.importlib_stmt())
                continue
            if tok.is_('id', 'typedef'):
                items.append(self.typedef())
                continue
            start = tok.loc.offset
            attrs = self.attrs() if tok.is_('punct', '[') else []
            tok = self.peek()
            if tok.is_('id', 'library'):
                if not top:
                    raise IdlError(tok.loc, 'a library block cannot be nested')
                items.append(self.library(attrs))
            elif tok.is_('id', 'interface'):
                items.append(self.interface(attrs))
            elif tok.is_('id', 'dispinterface'):
                items.append(self.dispinterface(attrs))
            elif tok.is_('id', 'coclass'):
                items.append(self.coclass(attrs))
            elif tok.is_('id', 'enum') and self.at('id', k=1) and self.at('punct', '{', k=2):
                self.next()
                name = self.ident()
                items.append(self.enum_body(name.value, None, attrs, name.loc, start))
                self.expect('punct', ';')
            elif tok.is_('id', 'struct') and self.at('id', k=1) and self.at('punct', '{', k=2):
                self.next()
                name = self.ident()
                items.append(self.struct_body(name.value, None, attrs, name.loc))
                self.expect('punct', ';')
            else:
                raise IdlError(tok.loc, 'expected a declaration, found %s' % describe(tok))

    def import_stmt(self):
        self.next()
        out = []
        while True:
            s = self.expect('string', what='a file name in quotes')
            out.append(S.Import(s.value, s.loc))
            if not self.accept('punct', ','):
                break
        self.expect('punct', ';')
        return out

    def importlib_stmt(self):
        self.next()
        self.expect('punct', '(')
        s = self.expect('string', what='a file name in quotes')
        self.expect('punct', ')')
        self.expect('punct', ';')
        return S.Import(s.value, s.loc, importlib=True)

    # -- attributes -----------------------------------------------------------
    def attrs(self):
        self.expect('punct', '[')
        out = []
        if self.at('punct', ']'):
            self.next()
            return out
        while True:
            name = self.ident('an attribute name')
            attr = S.Attr(name.value, name.loc)
            if self.at('punct', '('):
                open_tok = self.next()
                attr.arg_loc = open_tok.loc
                if name.value == 'uuid' and self.lex.peek_char() != '"':
                    attr.raw, attr.arg_loc = self.lex.raw_until(')')
                    self.expect('punct', ')')
                else:
                    while True:
                        attr.args.append(self.attr_arg())
                        if not self.accept('punct', ','):
                            break
                    self.expect('punct', ')')
            out.append(attr)
            if self.accept('punct', ']'):
                return out
            self.expect('punct', ',', what="',' or ']'")

    def attr_arg(self):
        tok = self.peek()
        if tok.is_('float'):
            self.next()
            return S.Expr(('num', float(tok.value), tok.value), tok.loc)
        return self.expr()

    # -- constant expressions ----------------------------------------------------
    BINARY = [('|',), ('^',), ('&',), ('<<', '>>'), ('+', '-'), ('*', '/', '%')]

    def expr(self, level=0):
        if level == len(self.BINARY):
            return self.unary()
        left = self.expr(level + 1)
        while self.peek().kind == 'punct' and self.peek().value in self.BINARY[level]:
            op = self.next()
            right = self.expr(level + 1)
            left = S.Expr(('bin', op.value, left, right), op.loc)
        return left

    def unary(self):
        tok = self.peek()
        if tok.kind == 'punct' and tok.value in ('-', '+', '~', '!'):
            self.next()
            return S.Expr(('un', tok.value, self.unary()), tok.loc)
        if tok.is_('punct', '('):
            self.next()
            e = self.expr()
            self.expect('punct', ')')
            return e
        if tok.is_('int'):
            self.next()
            return S.Expr(('num', tok.value, tok.text), tok.loc)
        if tok.is_('float'):
            self.next()
            return S.Expr(('num', float(tok.value), tok.value), tok.loc)
        if tok.is_('string'):
            self.next()
            return S.Expr(('str', tok.value), tok.loc)
        if tok.is_('id'):
            self.next()
            return S.Expr(('name', tok.value), tok.loc)
        raise IdlError(tok.loc, 'expected a value, found %s' % describe(tok))

    # -- types ------------------------------------------------------------------
    def type_expr(self):
        tok = self.peek()
        const = False
        if tok.is_('id', 'const'):
            self.next()
            const = True
            tok = self.peek()
        if not tok.is_('id'):
            raise IdlError(tok.loc, 'expected a type, found %s' % describe(tok))
        self.next()
        word = tok.value
        start = tok.loc.offset
        end = start + len(tok.text)
        t = None
        if word == 'SAFEARRAY':
            self.expect('punct', '(')
            elem = self.type_expr()
            close = self.expect('punct', ')')
            t = S.TypeExpr('SAFEARRAY', tok.loc, element=elem, const=const)
            end = close.loc.offset + 1
        elif word in ('unsigned', 'signed'):
            parts = [word] if word == 'unsigned' else []
            if self.at('id') and self.peek().value in INT_WORDS:
                w = self.next()
                parts.append(w.value)
                end = w.loc.offset + len(w.text)
                if w.value == 'long' and self.at('id', 'long'):
                    w = self.next()
                    parts[-1] = 'hyper'
                    end = w.loc.offset + len(w.text)
            elif word == 'unsigned':
                parts.append('int')
            base = ' '.join(parts)
            t = S.TypeExpr(base, tok.loc, const=const)
        elif word == 'long' and self.at('id', 'long'):
            w = self.next()
            end = w.loc.offset + len(w.text)
            t = S.TypeExpr('hyper', tok.loc, const=const)
        elif word in ('enum', 'struct'):
            name = self.ident()
            end = name.loc.offset + len(name.text)
            t = S.TypeExpr(name.value, name.loc, const=const, tag=word)
        else:
            t = S.TypeExpr(word, tok.loc, const=const)
        if word in ('long', 'short') and self.at('id', 'int'):
            w = self.next()
            end = w.loc.offset + len(w.text)
        while self.at('punct', '*'):
            star = self.next()
            t.pointers += 1
            end = star.loc.offset + 1
        if self.at('id', 'const'):
            raise IdlError(self.peek().loc, "'const' after the type is not supported; write it first")
        t.loc = Loc(self.src, start, end - start)
        return t

    # -- library --------------------------------------------------------------------
    def library(self, attrs):
        self.next()
        name = self.ident('the library name')
        self.expect('punct', '{')
        items = self.items(top=False)
        self.expect('punct', '}')
        self.accept('punct', ';')
        return S.Library(name.value, attrs, items, name.loc)

    # -- interfaces -----------------------------------------------------------------
    def interface(self, attrs):
        kw = self.next()
        name = self.ident('the interface name')
        itf = S.Interface(name.value, attrs, name.loc)
        if self.accept('punct', ';'):
            if attrs:
                raise IdlError(kw.loc, 'a forward declaration takes no attributes')
            itf.forward = True
            return itf
        if self.accept('punct', ':'):
            base = self.ident('the base interface name')
            itf.base, itf.base_loc = base.value, base.loc
        self.expect('punct', '{', what="'{'")
        while not self.at('punct', '}'):
            if self.at('eof'):
                raise IdlError(self.peek().loc, "expected '}' to close interface '%s'" % name.value)
            itf.members.append(self.method())
        self.next()
        self.accept('punct', ';')
        return itf

    def method(self):
        start = self.peek().loc.offset
        attrs = self.attrs() if self.at('punct', '[') else []
        ret = self.type_expr()
        name = self.ident('the member name')
        self.expect('punct', '(')
        params = []
        if self.at('id', 'void') and self.at('punct', ')', k=1):
            self.next()
        elif not self.at('punct', ')'):
            while True:
                params.append(self.param())
                if not self.accept('punct', ','):
                    break
        self.expect('punct', ')', what="',' or ')'")
        semi = self.expect('punct', ';')
        text = ' '.join(self.src.text[start:semi.loc.offset + 1].split())
        return S.Method(name.value, ret, params, attrs, name.loc, text)

    def param(self):
        start_tok = self.peek()
        attrs = self.attrs() if self.at('punct', '[') else []
        t = self.type_expr()
        if self.at('id'):
            name = self.next()
            if self.at('punct', '['):
                raise IdlError(self.peek().loc, 'array parameters are not supported; use SAFEARRAY')
            return S.Param(name.value, t, attrs, name.loc)
        return S.Param(None, t, attrs, t.loc if not attrs else start_tok.loc)

    def dispinterface(self, attrs):
        self.next()
        name = self.ident('the dispinterface name')
        itf = S.Interface(name.value, attrs, name.loc, dispinterface=True)
        if self.accept('punct', ';'):
            itf.forward = True
            return itf
        self.expect('punct', '{')
        self.expect('id', 'properties', what="'properties:'")
        self.expect('punct', ':')
        while not self.at('id', 'methods'):
            if self.at('eof') or self.at('punct', '}'):
                raise IdlError(self.peek().loc, "expected 'methods:' in dispinterface '%s'" % name.value)
            start = self.peek().loc.offset
            pattrs = self.attrs() if self.at('punct', '[') else []
            t = self.type_expr()
            pname = self.ident('the property name')
            semi = self.expect('punct', ';')
            text = ' '.join(self.src.text[start:semi.loc.offset + 1].split())
            itf.properties.append(S.Property(pname.value, t, pattrs, pname.loc, text))
        self.next()
        self.expect('punct', ':')
        while not self.at('punct', '}'):
            if self.at('eof'):
                raise IdlError(self.peek().loc, "expected '}' to close dispinterface '%s'" % name.value)
            itf.members.append(self.method())
        self.next()
        self.accept('punct', ';')
        return itf

    def coclass(self, attrs):
        self.next()
        name = self.ident('the coclass name')
        self.expect('punct', '{')
        entries = []
        while not self.at('punct', '}'):
            eattrs = self.attrs() if self.at('punct', '[') else []
            tok = self.peek()
            if not (tok.is_('id', 'interface') or tok.is_('id', 'dispinterface')):
                raise IdlError(tok.loc, "expected 'interface' or 'dispinterface', found %s" % describe(tok))
            self.next()
            iname = self.ident('an interface name')
            self.expect('punct', ';')
            entries.append(S.CoClassEntry(iname.value, eattrs, tok.value == 'dispinterface', iname.loc))
        self.next()
        self.accept('punct', ';')
        return S.CoClass(name.value, attrs, entries, name.loc)

    # -- typedefs, enums, records ------------------------------------------------------
    def typedef(self):
        self.next()
        start = self.peek().loc.offset
        attrs = self.attrs() if self.at('punct', '[') else []
        tok = self.peek()
        if tok.is_('id', 'enum') and (self.at('punct', '{', k=1) or self.at('punct', '{', k=2)):
            self.next()
            tag = self.next().value if self.at('id') else None
            body = self.enum_body(None, tag, attrs, tok.loc, start)
        elif tok.is_('id', 'struct') and (self.at('punct', '{', k=1) or self.at('punct', '{', k=2)):
            self.next()
            tag = self.next().value if self.at('id') else None
            body = self.struct_body(None, tag, attrs, tok.loc)
        else:
            target = self.type_expr()
            name = self.ident('the new type name')
            self.expect('punct', ';')
            return S.Alias(name.value, attrs, target, name.loc)
        name = self.ident('the type name')
        if self.at('punct', ','):
            raise IdlError(self.peek().loc, 'a typedef may declare only one name')
        self.expect('punct', ';')
        body.name, body.loc = name.value, name.loc
        return body

    def enum_body(self, name, tag, attrs, loc, start=None):
        self.expect('punct', '{')
        values = []
        while not self.at('punct', '}'):
            eattrs = self.attrs() if self.at('punct', '[') else []
            n = self.ident('an enumerator name')
            value = None
            if self.accept('punct', '='):
                value = self.expr()
            values.append(S.Enumerator(n.value, value, eattrs, n.loc))
            if not self.accept('punct', ','):
                break
        self.expect('punct', '}', what="',' or '}'")
        return S.Enum(name, tag, attrs, values, loc)

    def struct_body(self, name, tag, attrs, loc):
        self.expect('punct', '{')
        fields = []
        while not self.at('punct', '}'):
            if self.at('eof'):
                raise IdlError(self.peek().loc, "expected '}' to close the struct")
            fattrs = self.attrs() if self.at('punct', '[') else []
            t = self.type_expr()
            n = self.ident('a field name')
            if self.at('punct', '['):
                raise IdlError(self.peek().loc, 'array fields are not supported; use SAFEARRAY')
            self.expect('punct', ';')
            fields.append(S.Field(n.value, t, fattrs, n.loc))
        self.next()
        return S.Record(name, tag, attrs, fields, loc)


def describe(tok):
    if tok.kind == 'eof':
        return 'end of file'
    if tok.kind == 'string':
        return 'string %s' % tok.text
    if tok.kind == 'id':
        return "'%s'" % tok.value
    return "'%s'" % tok.text


def parse(src):
    return Parser(src).parse_file()
