#!/usr/bin/env python3
"""Writes a test base class for one interface of an idlc-generated header.

    not_implemented.py <generated header> <interface> <output header>

The class <interface>NotImplemented (namespace hv::test) derives from the
interface and answers every member of it, and the four members of
IDispatch, with E_NOTIMPL.  A test double derives from it, adds IUnknown
and overrides only the members its test needs; the class follows the IDL
because it is written from the generated header at each build.
"""
import os
import re
import sys

MEMBER = re.compile(r"^\s*virtual HRESULT (\w+)\((.*)\) = 0;\s*$")


def members(header_text, interface):
    start = re.search(r"^struct %s : \w+ \{$" % re.escape(interface), header_text, re.M)
    if start is None:
        raise SystemExit("not_implemented.py: no interface %s in the header" % interface)
    end = header_text.index("\n};", start.end())
    found = []
    for line in header_text[start.end():end].splitlines():
        if line.strip().startswith("//") or not line.strip():
            continue
        m = MEMBER.match(line)
        if m is None:
            raise SystemExit("not_implemented.py: %s: a member this script cannot read: %s" % (interface, line.strip()))
        found.append((m.group(1), m.group(2)))
    if not found:
        raise SystemExit("not_implemented.py: %s has no members" % interface)
    return found


def main(argv):
    if len(argv) != 4:
        raise SystemExit(__doc__)
    header, interface, output = argv[1:]
    with open(header, encoding="utf-8") as f:
        text = f.read()
    name = interface + "NotImplemented"
    lines = [
        "// %s: written by not_implemented.py from %s.  Do not edit." % (os.path.basename(output),
                                                                        os.path.basename(header)),
        "//",
        "// Every member of %s (and of IDispatch) answers E_NOTIMPL; test doubles" % interface,
        "// add IUnknown and override what their test needs.",
        "#pragma once",
        "",
        '#include "%s"' % os.path.basename(header),
        "",
        "namespace hv::test {",
        "",
        "class %s : public %s {" % (name, interface),
        " public:",
        "  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }",
        "  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }",
        "  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }",
        "  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {",
        "    return E_NOTIMPL;",
        "  }",
    ]
    for member, params in members(text, interface):
        lines.append("  HRESULT %s(%s) override { return E_NOTIMPL; }" % (member, params))
    lines += ["};", "", "}  // namespace hv::test", ""]
    content = "\n".join(lines)
    os.makedirs(os.path.dirname(output) or ".", exist_ok=True)
    # Rewritten only when it changes, so that dependants are not rebuilt.
    if os.path.exists(output):
        with open(output, encoding="utf-8") as f:
            if f.read() == content:
                return
    with open(output, "w", encoding="utf-8") as f:
        f.write(content)


if __name__ == "__main__":
    main(sys.argv)
