#!/usr/bin/env python3
"""idlc: the interface compiler.

    idlc.py [-I dir]... [-M dir]... -o outdir [--depfile file] file.idl

Writes outdir/<name>.h and outdir/<name>_typeinfo.cpp for file.idl (see
tools/idlc/README.md).  -I adds a directory searched for imported IDL
files (after the importing file's own directory); -M names a directory of
headers whose #defined names the generated code protects itself from.
--depfile writes the IDL files read, for the build's dependency scan.
Errors go to stderr as file:line:column: error: message, with the line and
a caret; the exit status is then 1 and nothing is written.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from idl import cxxnames, gen_header, gen_typeinfo, model  # noqa: E402
from idl.diag import IdlError  # noqa: E402


def write_if_changed(path, text):
    try:
        with open(path, encoding='utf-8') as f:
            if f.read() == text:
                return
    except OSError:
        pass
    tmp = path + '.tmp'
    with open(tmp, 'w', encoding='utf-8') as f:
        f.write(text)
    os.replace(tmp, path)


def compile_file(path, include_dirs=(), macro_dirs=(), display=None):
    """Returns (header text, typeinfo text, files read); raises IdlError."""
    unit, files = model.load(path, include_dirs, display=display)
    macros = cxxnames.BUILTIN_MACROS | cxxnames.platform_macros(macro_dirs)
    return gen_header.generate(unit, macros), gen_typeinfo.generate(unit, macros), files


def main(argv=None):
    ap = argparse.ArgumentParser(prog='idlc', description='IDL in, C++ interfaces and type information out.')
    ap.add_argument('idl')
    ap.add_argument('-o', '--outdir', required=True)
    ap.add_argument('-I', dest='include', action='append', default=[])
    ap.add_argument('-M', dest='macros', action='append', default=[])
    ap.add_argument('--depfile')
    args = ap.parse_args(argv)
    try:
        header, typeinfo, files = compile_file(args.idl, args.include, args.macros)
    except IdlError as e:
        print(str(e), file=sys.stderr)
        return 1
    except OSError as e:
        print('idlc: error: %s: %s' % (e.filename or args.idl, e.strerror), file=sys.stderr)
        return 1
    base = os.path.splitext(os.path.basename(args.idl))[0]
    os.makedirs(args.outdir, exist_ok=True)
    write_if_changed(os.path.join(args.outdir, base + '.h'), header)
    write_if_changed(os.path.join(args.outdir, base + '_typeinfo.cpp'), typeinfo)
    if args.depfile:
        target = os.path.join(args.outdir, base + '.h')
        deps = ' '.join(f.replace(' ', '\\ ') for f in files)
        write_if_changed(args.depfile, '%s: %s\n' % (target.replace(' ', '\\ '), deps))
    return 0


if __name__ == '__main__':
    sys.exit(main())
