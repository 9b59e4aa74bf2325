#!/usr/bin/env python3
"""rescomp: compiles string tables (.strings) and message tables (.messages)
into C++ that registers them for the module it is linked into.

    rescomp.py -o OUT.cpp FILE...

Input format (UTF-8; hvresource.h describes it for the code that reads the
tables):

    # a comment, to the end of the line
    language 0x0409                      the LANGID of the entries below
    101 "The field name \\"%s\\" could not be found."
    0xC004235E "Another operation "
               "failed.%0"

An entry is an id and one or more string literals, which are joined.
Escapes: \\\\ \\" \\n \\r \\t \\xHH \\uHHHH \\UHHHHHHHH.  .strings ids are
0-65535, .messages ids 0-0xFFFFFFFF; every message gets CR LF appended, as
the Windows message compiler does.  An id may appear once per language.

Errors are reported as "FILE:LINE:COLUMN: error: TEXT" and end the run with
status 1; nothing is written then.
"""

import argparse
import os
import sys

STRINGS, MESSAGES = ".strings", ".messages"


class CompileError(Exception):
    pass


class Token:
    def __init__(self, kind, value, path, line, col):
        self.kind, self.value, self.path, self.line, self.col = kind, value, path, line, col

    def where(self):
        return f"{self.path}:{self.line}:{self.col}"


def fail(path, line, col, text):
    raise CompileError(f"{path}:{line}:{col}: error: {text}")


def read_escape(src, i, path, line, col):
    """Reads the escape after the backslash at src[i]; returns (text, next)."""
    if i >= len(src):
        fail(path, line, col, "unfinished escape at the end of the line")
    c = src[i]
    simple = {"\\": "\\", '"': '"', "n": "\n", "r": "\r", "t": "\t"}
    if c in simple:
        return simple[c], i + 1
    digits = {"x": 2, "u": 4, "U": 8}.get(c)
    if digits is None:
        fail(path, line, col, f"unknown escape '\\{c}'")
    hexpart = src[i + 1:i + 1 + digits]
    if len(hexpart) != digits or any(h not in "0123456789abcdefABCDEF" for h in hexpart):
        fail(path, line, col, f"'\\{c}' needs {digits} hexadecimal digits")
    value = int(hexpart, 16)
    if value == 0:
        fail(path, line, col, "a NUL character cannot be part of a text")
    if value > 0x10FFFF or 0xD800 <= value <= 0xDFFF:
        fail(path, line, col, f"'\\{c}{hexpart}' is not a Unicode character")
    return chr(value), i + 1 + digits


def tokenize(path, text):
    tokens = []
    for number, raw in enumerate(text.split("\n"), start=1):
        line = raw.rstrip("\r")
        i = 0
        while i < len(line):
            c = line[i]
            col = i + 1
            if c in " \t":
                i += 1
            elif c == "#":
                break
            elif c == '"':
                i += 1
                parts = []
                while True:
                    if i >= len(line):
                        fail(path, number, col, "string literal not closed on its line")
                    ch = line[i]
                    if ch == '"':
                        i += 1
                        break
                    if ch == "\\":
                        piece, i = read_escape(line, i + 1, path, number, i + 1)
                        parts.append(piece)
                    else:
                        parts.append(ch)
                        i += 1
                tokens.append(Token("string", "".join(parts), path, number, col))
            else:
                j = i
                while j < len(line) and line[j] not in " \t#\"":
                    j += 1
                word = line[i:j]
                kind = "number" if word[:1].isdigit() else "word"
                tokens.append(Token(kind, word, path, number, col))
                i = j
    return tokens


def parse_number(token, limit, what):
    text = token.value
    try:
        value = int(text, 16) if text.lower().startswith("0x") else int(text, 10)
    except ValueError:
        fail(token.path, token.line, token.col, f"'{text}' is not a number")
    if value < 0 or value > limit:
        fail(token.path, token.line, token.col, f"{what} {text} is out of range (0 to {limit:#x})")
    return value


def parse_file(path, kind, entries):
    """Adds (language, id) -> (text, token) for every entry of the file."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise CompileError(f"{path}: error: cannot read: {e.strerror}")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        line = data[:e.start].count(b"\n") + 1
        fail(path, line, 1, "the file is not valid UTF-8")
    if text.startswith("\ufeff"):
        text = text[1:]
    tokens = tokenize(path, text)
    limit = 0xFFFF if kind == STRINGS else 0xFFFFFFFF
    language = None
    i = 0
    while i < len(tokens):
        t = tokens[i]
        if t.kind == "word" and t.value == "language":
            if i + 1 >= len(tokens) or tokens[i + 1].kind != "number":
                fail(t.path, t.line, t.col, "'language' needs a LANGID")
            language = parse_number(tokens[i + 1], 0xFFFF, "LANGID")
            i += 2
            continue
        if t.kind != "number":
            fail(t.path, t.line, t.col, f"expected an id or 'language', found '{t.value}'")
        if language is None:
            fail(t.path, t.line, t.col, "an entry before the first 'language' line")
        ident = parse_number(t, limit, "id")
        i += 1
        pieces = []
        while i < len(tokens) and tokens[i].kind == "string":
            pieces.append(tokens[i].value)
            i += 1
        if not pieces:
            fail(t.path, t.line, t.col, f"id {t.value} has no text")
        value = "".join(pieces)
        if kind == MESSAGES:
            value += "\r\n"
        key = (language, ident)
        if key in entries:
            first = entries[key][1]
            fail(t.path, t.line, t.col,
                 f"id {t.value} appears twice in language {language:#06x} (first at {first.where()})")
        entries[key] = (value, t)


def cpp_literal(text):
    """A wide string literal of `text`; escapes are closed off so that a
    following hexadecimal digit is not read as part of them."""
    out = ['L"']
    after_escape = False
    for ch in text:
        code = ord(ch)
        if after_escape and ch in "0123456789abcdefABCDEF":
            out.append('" L"')
        after_escape = False
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif 0x20 <= code < 0x7F:
            out.append(ch)
        else:
            out.append(f"\\x{code:x}")
            after_escape = True
    out.append('"')
    return "".join(out)


def generate(inputs, strings, messages):
    names = ", ".join(os.path.basename(p) for p in inputs)
    lines = [
        f"// Generated by rescomp from {names}.  Do not edit.",
        '#include "hvresource.h"',
        "",
        "namespace {",
    ]
    blocks = {}
    for (language, ident), (text, _) in strings.items():
        blocks.setdefault((language, ident // 16 + 1), {})[ident % 16] = text
    block_rows = []
    for n, key in enumerate(sorted(blocks)):
        language, block = key
        entries = blocks[key]
        units = "".join(chr(len(entries.get(k, ""))) + entries.get(k, "") for k in range(16))
        name = f"kBlock{n}"
        lines.append(f"constexpr wchar_t {name}[] =  // language {language:#06x}, ids {16 * (block - 1)}-{16 * block - 1}")
        lines.append(f"    {cpp_literal(units)};")
        block_rows.append(f"    {{{language:#06x}, {block}, {name}, {len(units)}}},")
    message_rows = []
    for n, key in enumerate(sorted(messages)):
        language, ident = key
        text = messages[key][0]
        name = f"kMessage{n}"
        lines.append(f"constexpr wchar_t {name}[] = {cpp_literal(text)};")
        message_rows.append(f"    {{{language:#06x}, {ident:#010x}u, {name}, {len(text)}}},")
    if block_rows:
        lines += ["constexpr hv::ResourceStringBlock kBlocks[] = {"] + block_rows + ["};"]
    if message_rows:
        lines += ["constexpr hv::ResourceMessage kMessages[] = {"] + message_rows + ["};"]
    blocks_ref = f"kBlocks, {len(block_rows)}" if block_rows else "nullptr, 0"
    messages_ref = f"kMessages, {len(message_rows)}" if message_rows else "nullptr, 0"
    lines += [
        f"constexpr hv::ResourceTables kTables = {{{blocks_ref}, {messages_ref}}};",
        "const hv::ResourceRegistration kRegistration(kTables);",
        "}  // namespace",
        "",
    ]
    return "\n".join(lines)


def main(argv):
    parser = argparse.ArgumentParser(description="Compiles .strings and .messages files into C++.")
    parser.add_argument("-o", "--output", required=True, help="the C++ file to write")
    parser.add_argument("inputs", nargs="+", help=".strings and .messages files")
    args = parser.parse_args(argv)
    strings, messages = {}, {}
    try:
        for path in args.inputs:
            ext = os.path.splitext(path)[1]
            if ext == STRINGS:
                parse_file(path, STRINGS, strings)
            elif ext == MESSAGES:
                parse_file(path, MESSAGES, messages)
            else:
                raise CompileError(f"{path}: error: unknown kind of file (expected .strings or .messages)")
    except CompileError as e:
        print(e, file=sys.stderr)
        return 1
    code = generate(args.inputs, strings, messages)
    tmp = args.output + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(code)
    os.replace(tmp, args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
