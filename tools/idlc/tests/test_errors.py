"""Every error message of idlc, pinned: the IDL that causes it and the exact
text (file, line, column, message, echoed line and caret)."""

import os
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))

from idl import model  # noqa: E402
from idl.diag import IdlError  # noqa: E402

U = 'uuid(6c1d0a10-0000-4000-8000-000000000001)'
DUAL = '[%s, dual] interface IFoo : IDispatch {' % U

# (name, IDL text, expected message).  The message's first line names
# case.idl; the echoed line follows with four spaces of indent.
CASES = [
    # -- lexical -----------------------------------------------------------------------
    ('bad character', 'interface $;',
     "case.idl:1:11: error: unexpected character '$'\n    interface $;\n              ^"),
    ('unterminated comment', 'typedef long L; /* open',
     'case.idl:1:17: error: unterminated comment\n    typedef long L; /* open\n                    ^~'),
    ('unterminated string', 'import "oaidl.idl;',
     'case.idl:1:8: error: unterminated string\n    import "oaidl.idl;\n           ^'),
    ('bad escape', 'import "a\\qb.idl";',
     "case.idl:1:10: error: unknown escape sequence '\\q'\n    import \"a\\qb.idl\";\n             ^~"),
    ('preprocessor', '#include "x.h"',
     'case.idl:1:1: error: preprocessor directives are not supported\n    #include "x.h"\n    ^~~~~~~~~~~~~~'),
    ('malformed number', 'typedef enum { A = 12abc } E;',
     "case.idl:1:20: error: malformed number '12abc'\n    typedef enum { A = 12abc } E;\n                       ^~~~~"),
    # -- syntax ------------------------------------------------------------------------
    ('missing semicolon', '[%s] interface IFoo : IUnknown {\n  HRESULT Foo()\n};' % U,
     "case.idl:3:1: error: expected ';', found '}'\n    };\n    ^"),
    ('missing brace', '[%s] interface IFoo : IUnknown {\n  HRESULT Foo();\n' % U,
     "case.idl:2:17: error: expected '}' to close interface 'IFoo'\n      HRESULT Foo();\n                    ^"),
    ('attribute list', '[%s dual] interface IFoo : IDispatch {};' % U,
     "case.idl:1:45: error: expected ',' or ']', found 'dual'\n"
     "    [uuid(6c1d0a10-0000-4000-8000-000000000001) dual] interface IFoo : IDispatch {};\n"
     "                                                ^~~~"),
    ('declaration expected', 'HRESULT Foo();',
     "case.idl:1:1: error: expected a declaration, found 'HRESULT'\n    HRESULT Foo();\n    ^~~~~~~"),
    ('import in library', '[uuid(6c1d0a10-0000-4000-8000-000000000001)] library L { import "a.idl"; };',
     "case.idl:1:58: error: 'import' is allowed only outside the library block; use importlib\n" +
     '    [uuid(6c1d0a10-0000-4000-8000-000000000001)] library L { import "a.idl"; };\n' +
     '                                                             ^~~~~~'),
    ('array parameter', '[uuid(6c1d0a10-0000-4000-8000-000000000001), dual] interface IFoo : IDispatch { [id(1)] HRESULT A([in] long a[4]); };',
     'case.idl:1:110: error: array parameters are not supported; use SAFEARRAY\n' +
     '    [uuid(6c1d0a10-0000-4000-8000-000000000001), dual] interface IFoo : IDispatch { [id(1)] HRESULT A([in] long a[4]); };\n' +
     '                                                                                                                 ^'),
    ('no uuid', 'interface IFoo : IUnknown {};',
     "case.idl:1:11: error: interface 'IFoo' has no uuid attribute\n    interface IFoo : IUnknown {};\n              ^~~~"),
    ('malformed uuid', '[uuid(6c1d0a10-0000-4000-8000-00000000001)] interface IFoo : IUnknown {};',
     "case.idl:1:7: error: malformed uuid '6c1d0a10-0000-4000-8000-00000000001'\n"
     "    [uuid(6c1d0a10-0000-4000-8000-00000000001)] interface IFoo : IUnknown {};\n"
     "          ^~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~"),
    ('unknown attribute', '[uuid(6c1d0a10-0000-4000-8000-000000000001), dual] interface IFoo : IDispatch { [id(1), bogus] HRESULT A(); };',
     "case.idl:1:89: error: attribute 'bogus' is not allowed on a member\n" +
     '    [uuid(6c1d0a10-0000-4000-8000-000000000001), dual] interface IFoo : IDispatch { [id(1), bogus] HRESULT A(); };\n' +
     '                                                                                            ^~~~~'),
    ('attribute twice', '[uuid(6c1d0a10-0000-4000-8000-000000000001), dual] interface IFoo : IDispatch { [id(1), id(2)] HRESULT A(); };',
     "case.idl:1:89: error: attribute 'id' is given twice\n" +
     '    [uuid(6c1d0a10-0000-4000-8000-000000000001), dual] interface IFoo : IDispatch { [id(1), id(2)] HRESULT A(); };\n' +
     '                                                                                            ^~'),
    ('attribute needs value', '[uuid(6c1d0a10-0000-4000-8000-000000000001), dual] interface IFoo : IDispatch { [id] HRESULT A(); };',
     "case.idl:1:82: error: attribute 'id' needs a value\n" +
     '    [uuid(6c1d0a10-0000-4000-8000-000000000001), dual] interface IFoo : IDispatch { [id] HRESULT A(); };\n' +
     '                                                                                     ^~'),
    ('attribute takes no value', '[uuid(6c1d0a10-0000-4000-8000-000000000001), dual] interface IFoo : IDispatch { [id(1), hidden(1)] HRESULT A(); };',
     "case.idl:1:89: error: attribute 'hidden' takes no value\n" +
     '    [uuid(6c1d0a10-0000-4000-8000-000000000001), dual] interface IFoo : IDispatch { [id(1), hidden(1)] HRESULT A(); };\n' +
     '                                                                                            ^~~~~~'),
    ('two property kinds', '[uuid(6c1d0a10-0000-4000-8000-000000000001), dual] interface IFoo : IDispatch { [id(1), propget, propput] HRESULT A([out, retval] long* v); };',
     "case.idl:1:98: error: 'propput' cannot be combined with 'propget'\n" +
     '    [uuid(6c1d0a10-0000-4000-8000-000000000001), dual] interface IFoo : IDispatch { [id(1), propget, propput] HRESULT A([out, retval] long* v); };\n' +
     '                                                                                                     ^~~~~~~'),
    ('bad version', '[uuid(6c1d0a10-0000-4000-8000-000000000001), version(1.2.3)] library L {};',
     "case.idl:1:57: error: expected ')', found '.3'\n" +
     '    [uuid(6c1d0a10-0000-4000-8000-000000000001), version(1.2.3)] library L {};\n' +
     '                                                            ^~'),
    ('unknown type', DUAL + '\n  [id(1)] HRESULT Foo([in] Bstr name);\n};',
     "case.idl:2:28: error: unknown type 'Bstr'\n      [id(1)] HRESULT Foo([in] Bstr name);\n                               ^~~~"),
    ('redefinition', '[%s] interface IFoo : IUnknown {};\n[uuid(6c1d0a10-0000-4000-8000-000000000002)] '
     'interface IFoo : IUnknown {};' % U,
     "case.idl:2:56: error: 'IFoo' is already defined\n"
     "    [uuid(6c1d0a10-0000-4000-8000-000000000002)] interface IFoo : IUnknown {};\n"
     "                                                           ^~~~\n"
     "case.idl:1:56: note: first defined here\n"
     "    [uuid(6c1d0a10-0000-4000-8000-000000000001)] interface IFoo : IUnknown {};\n"
     "                                                           ^~~~"),
    ('uuid reused', '[%s] interface IFoo : IUnknown {};\n[%s] interface IBar : IUnknown {};' % (U, U),
     "case.idl:2:7: error: uuid 6c1d0a10-0000-4000-8000-000000000001 is already used by 'IFoo'\n"
     "    [uuid(6c1d0a10-0000-4000-8000-000000000001)] interface IBar : IUnknown {};\n"
     "          ^~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\n"
     "case.idl:1:56: note: 'IFoo' is defined here\n"
     "    [uuid(6c1d0a10-0000-4000-8000-000000000001)] interface IFoo : IUnknown {};\n"
     "                                                           ^~~~"),
    ('built-in interface', '[%s] interface IDispatch : IUnknown {};' % U,
     "case.idl:1:56: error: 'IDispatch' is a built-in interface\n"
     "    [uuid(6c1d0a10-0000-4000-8000-000000000001)] interface IDispatch : IUnknown {};\n"
     "                                                           ^~~~~~~~~"),
    ('C library name', 'typedef enum { stdout = 1 } E;',
     "case.idl:1:16: error: 'stdout' names an object of the C library; a global name of IDL cannot take it\n"
     "    typedef enum { stdout = 1 } E;\n                   ^~~~~~"),
    ('unknown constant', '[uuid(6c1d0a10-0000-4000-8000-000000000001), dual] interface IFoo : IDispatch { [id(1)] HRESULT A([in, defaultvalue(NOPE)] long a); };',
     "case.idl:1:117: error: unknown constant 'NOPE'\n" +
     '    [uuid(6c1d0a10-0000-4000-8000-000000000001), dual] interface IFoo : IDispatch { [id(1)] HRESULT A([in, defaultvalue(NOPE)] long a); };\n' +
     '                                                                                                                        ^~~~'),
    ('never defined', 'interface IFoo;',
     "case.idl:1:11: error: interface 'IFoo' is declared but never defined\n    interface IFoo;\n              ^~~~"),
    ('missing import', 'import "missing.idl";',
     "case.idl:1:8: error: cannot find imported file 'missing.idl'\n    import \"missing.idl\";\n           ^~~~~~~~~~~~~"),
    # -- interfaces --------------------------------------------------------------------------
    ('no base', '[%s] interface IFoo {};' % U,
     "case.idl:1:56: error: interface 'IFoo' names no base interface; write ': IUnknown'\n"
     "    [uuid(6c1d0a10-0000-4000-8000-000000000001)] interface IFoo {};\n"
     "                                                           ^~~~"),
    ('unknown base', '[%s] interface IFoo : IBar {};' % U,
     "case.idl:1:63: error: unknown base interface 'IBar'\n"
     "    [uuid(6c1d0a10-0000-4000-8000-000000000001)] interface IFoo : IBar {};\n"
     "                                                                  ^~~~"),
    ('base not yet defined', 'interface IBar;\n[%s] interface IFoo : IBar {};' % U,
     "case.idl:2:63: error: base interface 'IBar' is declared but not yet defined\n"
     "    [uuid(6c1d0a10-0000-4000-8000-000000000001)] interface IFoo : IBar {};\n"
     "                                                                  ^~~~"),
    ('dual needs IDispatch', '[%s, dual] interface IFoo : IUnknown {};' % U,
     "case.idl:1:62: error: dual interface 'IFoo' must derive from IDispatch\n"
     "    [uuid(6c1d0a10-0000-4000-8000-000000000001), dual] interface IFoo : IUnknown {};\n"
     "                                                                 ^~~~"),
    ('dual returns HRESULT', DUAL + '\n  [id(1)] long A();\n};',
     "case.idl:2:11: error: members of dual interface 'IFoo' must return HRESULT\n"
     "      [id(1)] long A();\n              ^~~~"),
    ('IDispatch member', DUAL + '\n  [id(1)] HRESULT Invoke();\n};',
     "case.idl:2:19: error: 'Invoke' is a member of IDispatch\n      [id(1)] HRESULT Invoke();\n                      ^~~~~~"),
    ('id without IDispatch', '[%s] interface IFoo : IUnknown {\n  [id(1)] HRESULT A();\n};' % U,
     "case.idl:2:4: error: attribute 'id' needs an interface that derives from IDispatch\n"
     "      [id(1)] HRESULT A();\n       ^~"),
    ('dispid reused', DUAL + '\n  [id(1)] HRESULT A();\n  [id(1)] HRESULT B();\n};',
     "case.idl:3:19: error: dispid 1 of 'B' is already used by 'A'\n      [id(1)] HRESULT B();\n"
     "                      ^\ncase.idl:2:19: note: 'A' is declared here\n      [id(1)] HRESULT A();\n"
     "                      ^"),
    ('accessors disagree', DUAL + '\n  [propget, id(1)] HRESULT A([out, retval] long* v);\n'
     '  [propput, id(2)] HRESULT A([in] long v);\n};',
     "case.idl:3:28: error: property 'A' has dispid 2 here but 1 in its other accessor\n"
     "      [propput, id(2)] HRESULT A([in] long v);\n                               ^\n"
     "case.idl:2:28: note: the other accessor\n"
     "      [propget, id(1)] HRESULT A([out, retval] long* v);\n                               ^"),
    ('case clash', DUAL + '\n  [id(1)] HRESULT Value();\n  [id(2)] HRESULT value();\n};',
     "case.idl:3:19: error: 'value' differs from 'Value' only in letter case\n"
     "      [id(2)] HRESULT value();\n                      ^~~~~\n"
     "case.idl:2:19: note: 'Value' is declared here\n      [id(1)] HRESULT Value();\n"
     "                      ^~~~~"),
    ('declared twice', DUAL + '\n  [id(1)] HRESULT A();\n  [id(1)] HRESULT A();\n};',
     "case.idl:3:19: error: 'A' is already declared\n      [id(1)] HRESULT A();\n                      ^\n"
     "case.idl:2:19: note: first declared here\n      [id(1)] HRESULT A();\n                      ^"),
    ('method and property', DUAL + '\n  [id(1)] HRESULT A();\n  [propget, id(1)] HRESULT A([out, retval] long* v);\n};',
     "case.idl:3:28: error: 'A' is declared both as a method and as a property\n"
     "      [propget, id(1)] HRESULT A([out, retval] long* v);\n                               ^\n"
     "case.idl:2:19: note: first declared here\n      [id(1)] HRESULT A();\n                      ^"),
    # -- parameters --------------------------------------------------------------------------
    ('retval not last', DUAL + '\n  [id(1)] HRESULT A([out, retval] long* r, [in] long x);\n};',
     "case.idl:2:41: error: [retval] parameter 'r' must be the last parameter\n"
     "      [id(1)] HRESULT A([out, retval] long* r, [in] long x);\n                                            ^"),
    ('retval not out', DUAL + '\n  [id(1)] HRESULT A([in, retval] long* r);\n};',
     "case.idl:2:26: error: [retval] parameter 'r' must also be [out]\n"
     "      [id(1)] HRESULT A([in, retval] long* r);\n                             ^~~~~~"),
    ('out not pointer', DUAL + '\n  [id(1)] HRESULT A([out] long r);\n};',
     "case.idl:2:27: error: [out] parameter 'r' must be a pointer\n"
     "      [id(1)] HRESULT A([out] long r);\n                              ^~~~"),
    ('parameter twice', DUAL + '\n  [id(1)] HRESULT A([in] long a, [in] long a);\n};',
     "case.idl:2:44: error: parameter 'a' is already declared\n"
     "      [id(1)] HRESULT A([in] long a, [in] long a);\n                                               ^\n"
     "case.idl:2:31: note: first declared here\n"
     "      [id(1)] HRESULT A([in] long a, [in] long a);\n                                  ^"),
    ('optional order', DUAL + '\n  [id(1)] HRESULT A([in, optional] VARIANT a, [in] long b);\n};',
     "case.idl:2:57: error: parameter 'b' must be optional because it follows the optional parameter 'a'\n"
     "      [id(1)] HRESULT A([in, optional] VARIANT a, [in] long b);\n"
     "                                                            ^"),
    ('default type', DUAL + '\n  [id(1)] HRESULT A([in, defaultvalue("x")] long a);\n};',
     "case.idl:2:39: error: default value of 'a' does not match its type 'long'\n"
     "      [id(1)] HRESULT A([in, defaultvalue(\"x\")] long a);\n                                          ^~~"),
    ('default on out', DUAL + '\n  [id(1)] HRESULT A([out, defaultvalue(1)] long* a);\n};',
     "case.idl:2:27: error: [out] parameter 'a' cannot have a default value\n"
     "      [id(1)] HRESULT A([out, defaultvalue(1)] long* a);\n                              ^~~~~~~~~~~~"),
    ('non-automation type', DUAL + '\n  [id(1)] HRESULT A([in] LPWSTR a);\n};',
     "case.idl:2:26: error: type 'LPWSTR' cannot be used in an automation interface\n"
     "      [id(1)] HRESULT A([in] LPWSTR a);\n                             ^~~~~~"),
    ('pointer to pointer', DUAL + '\n  [id(1)] HRESULT A([out] BSTR** a);\n};',
     "case.idl:2:27: error: type 'BSTR**' cannot be used in an automation interface\n"
     "      [id(1)] HRESULT A([out] BSTR** a);\n                              ^~~~~~"),
    ('interface by value', DUAL + '\n  [id(1)] HRESULT A([in] IFoo p);\n};',
     "case.idl:2:26: error: interface 'IFoo' must be used through a pointer\n"
     "      [id(1)] HRESULT A([in] IFoo p);\n                             ^~~~"),
    ('lcid type', DUAL + '\n  [id(1)] HRESULT A([lcid] BSTR l);\n};',
     "case.idl:2:22: error: [lcid] parameter 'l' must be an [in] long\n"
     "      [id(1)] HRESULT A([lcid] BSTR l);\n                         ^~~~"),
    ('propget without out', DUAL + '\n  [propget, id(1)] HRESULT A([in] long r);\n};',
     "case.idl:2:28: error: property get 'A' must end in an [out, retval] parameter\n"
     "      [propget, id(1)] HRESULT A([in] long r);\n                               ^"),
    ('propput without value', DUAL + '\n  [propput, id(1)] HRESULT A();\n};',
     "case.idl:2:28: error: property put 'A' must end in an [in] parameter holding the value\n"
     "      [propput, id(1)] HRESULT A();\n                               ^"),
    ('vararg', DUAL + '\n  [id(1), vararg] HRESULT A([in] long a);\n};',
     "case.idl:2:11: error: [vararg] member 'A' must end in a SAFEARRAY(VARIANT) parameter\n"
     "      [id(1), vararg] HRESULT A([in] long a);\n              ^~~~~~"),
    ('safearray element', DUAL + '\n  [id(1)] HRESULT A([in] SAFEARRAY(void) a);\n};',
     "case.idl:2:36: error: type 'void' cannot be a SAFEARRAY element\n"
     "      [id(1)] HRESULT A([in] SAFEARRAY(void) a);\n                                       ^~~~"),
    # -- enums, records, classes --------------------------------------------------------------
    ('enum overflow', 'typedef enum { A = 0x1ffffffff } E;',
     "case.idl:1:20: error: value 0x1ffffffff of 'A' does not fit in 32 bits\n"
     "    typedef enum { A = 0x1ffffffff } E;\n                       ^~~~~~~~~~~"),
    ('enumerator twice', 'typedef enum { A } E;\ntypedef enum { A } F;',
     "case.idl:2:16: error: 'A' is already defined\n    typedef enum { A } F;\n                   ^\n"
     "case.idl:1:16: note: first defined here\n    typedef enum { A } E;\n                   ^"),
    ('division by zero', 'typedef enum { A = 1 / 0 } E;',
     "case.idl:1:22: error: division by zero\n    typedef enum { A = 1 / 0 } E;\n                         ^"),
    ('field twice', 'typedef struct S { long a; long a; } S;',
     "case.idl:1:33: error: field 'a' is already declared\n    typedef struct S { long a; long a; } S;\n"
     "                                    ^\ncase.idl:1:25: note: first declared here\n"
     "    typedef struct S { long a; long a; } S;\n                            ^"),
    ('record contains itself', 'typedef struct S { S inner; } S;',
     "case.idl:1:20: error: record 'S' cannot contain itself\n    typedef struct S { S inner; } S;\n"
     "                       ^"),
    ('coclass unknown interface', '[%s] coclass C { interface INope; };' % U,
     "case.idl:1:68: error: unknown interface 'INope'\n"
     "    [uuid(6c1d0a10-0000-4000-8000-000000000001)] coclass C { interface INope; };\n"
     "                                                                       ^~~~~"),
    ('two defaults', '[uuid(6c1d0a10-0000-4000-8000-000000000001)] interface IA : IUnknown {}; [uuid(6c1d0a10-0000-4000-8000-000000000002)] interface IB : IUnknown {};\n[uuid(6c1d0a10-0000-4000-8000-000000000003)] coclass C { [default] interface IA; [default] interface IB; };',
     "case.idl:2:102: error: coclass 'C' has two default interfaces\n" +
     '    [uuid(6c1d0a10-0000-4000-8000-000000000003)] coclass C { [default] interface IA; [default] interface IB; };\n' +
     '                                                                                                         ^~'),
    ('library without uuid', 'library L {};',
     "case.idl:1:9: error: library 'L' has no uuid attribute\n    library L {};\n            ^"),
]


class ErrorMessages(unittest.TestCase):
    def test_each_message(self):
        with tempfile.TemporaryDirectory() as d:
            for name, text, expected in CASES:
                with self.subTest(name):
                    path = os.path.join(d, 'case.idl')
                    with open(path, 'w', encoding='utf-8') as f:
                        f.write(text + '\n')
                    with self.assertRaises(IdlError) as cm:
                        model.load(path, display='case.idl')
                    self.assertEqual(str(cm.exception), expected)

    def test_import_cycle_and_error_in_imported_file(self):
        with tempfile.TemporaryDirectory() as d:
            def put(name, text):
                with open(os.path.join(d, name), 'w', encoding='utf-8') as f:
                    f.write(textwrap.dedent(text))
            put('a.idl', 'import "b.idl";\n')
            put('b.idl', 'import "a.idl";\n')
            with self.assertRaises(IdlError) as cm:
                model.load(os.path.join(d, 'a.idl'), display='a.idl')
            self.assertTrue(str(cm.exception).endswith(
                "b.idl:1:8: error: import cycle: 'a.idl' imports itself\n"
                "    import \"a.idl\";\n           ^~~~~~~"), str(cm.exception))
            put('c.idl', 'import "d.idl";\n')
            put('d.idl', 'typedef Nope X;\n')
            with self.assertRaises(IdlError) as cm:
                model.load(os.path.join(d, 'c.idl'), display='c.idl')
            self.assertIn("d.idl:1:9: error: unknown type 'Nope'", str(cm.exception))


if __name__ == '__main__':
    unittest.main()
