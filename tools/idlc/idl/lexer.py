"""Tokens of IDL text.

Kinds: 'id' (identifiers and keywords; IDL keywords are context-dependent,
so the parser decides), 'int' (value is a Python int), 'float' (value is
the literal text), 'string' (value is the decoded text), 'punct' (value is
the operator text) and 'eof'.  Comments (// and /* */) are skipped.
Preprocessor lines are refused: idlc reads IDL as written, without cpp.
"""

from .diag import IdlError, Loc

PUNCT2 = ('<<', '>>')
PUNCT1 = '{}[]();,:*=-+~|&^<>/%!.?'
ESCAPES = {'n': '\n', 't': '\t', 'r': '\r', '\\': '\\', '"': '"', "'": "'", '0': '\0'}


class Token:
    __slots__ = ('kind', 'value', 'text', 'loc')

    def __init__(self, kind, value, text, loc):
        self.kind = kind
        self.value = value
        self.text = text
        self.loc = loc

    def is_(self, kind, value=None):
        return self.kind == kind and (value is None or self.value == value)

    def __repr__(self):
        return 'Token(%s, %r)' % (self.kind, self.value)


class Lexer:
    """On-demand scanner with any amount of lookahead.

    raw_until() reads source characters up to a closing character without
    tokenising them; the parser uses it for uuid(...) arguments, whose
    digits and letters do not form IDL tokens.  It may only be called when
    no token is buffered.
    """

    def __init__(self, src):
        self.src = src
        self.text = src.text
        self.pos = 0
        self.buf = []

    # -- public -------------------------------------------------------------
    def peek(self, k=0):
        while len(self.buf) <= k:
            self.buf.append(self._scan())
        return self.buf[k]

    def next(self):
        tok = self.peek()
        self.buf.pop(0)
        return tok

    def peek_char(self):
        """The next source character after blanks and comments, without tokenising."""
        assert not self.buf, 'peek_char with buffered tokens'
        self._skip_space()
        return self.text[self.pos] if self.pos < len(self.text) else ''

    def raw_until(self, closer):
        assert not self.buf, 'raw_until with buffered tokens'
        start = self.pos
        end = self.text.find(closer, start)
        nl = self.text.find('\n', start)
        if end < 0 or (0 <= nl < end):
            raise IdlError(Loc(self.src, start), "expected '%s'" % closer)
        self.pos = end
        raw = self.text[start:end]
        lead = len(raw) - len(raw.lstrip())
        return raw.strip(), Loc(self.src, start + lead, len(raw.strip()))

    # -- scanning -----------------------------------------------------------
    def _skip_space(self):
        text, n = self.text, len(self.text)
        while self.pos < n:
            ch = text[self.pos]
            if ch in ' \t\r\n\f\v':
                self.pos += 1
            elif text.startswith('//', self.pos):
                end = text.find('\n', self.pos)
                self.pos = n if end < 0 else end + 1
            elif text.startswith('/*', self.pos):
                end = text.find('*/', self.pos + 2)
                if end < 0:
                    raise IdlError(Loc(self.src, self.pos, 2), 'unterminated comment')
                self.pos = end + 2
            else:
                break

    def _scan(self):
        self._skip_space()
        text, start = self.text, self.pos
        if start >= len(text):
            # Point just past the last thing written, where the missing text belongs.
            end = len(text.rstrip())
            return Token('eof', None, '', Loc(self.src, end))
        ch = text[start]
        if ch == '#':
            line_start = text.rfind('\n', 0, start) + 1
            if text[line_start:start].strip() == '':
                end = text.find('\n', start)
                end = len(text) if end < 0 else end
                raise IdlError(Loc(self.src, start, len(text[start:end].rstrip())),
                               'preprocessor directives are not supported')
        if (ch.isascii() and ch.isalpha()) or ch == '_':
            end = start + 1
            while end < len(text) and text[end].isascii() and (text[end].isalnum() or text[end] == '_'):
                end += 1
            self.pos = end
            word = text[start:end]
            return Token('id', word, word, Loc(self.src, start, end - start))
        if ch.isdigit() or (ch == '.' and start + 1 < len(text) and text[start + 1].isdigit()):
            return self._number(start)
        if ch == '"':
            return self._string(start)
        if ch == "'":
            return self._char(start)
        two = text[start:start + 2]
        if two in PUNCT2:
            self.pos = start + 2
            return Token('punct', two, two, Loc(self.src, start, 2))
        if ch in PUNCT1:
            self.pos = start + 1
            return Token('punct', ch, ch, Loc(self.src, start, 1))
        raise IdlError(Loc(self.src, start), "unexpected character '%s'" % ch)

    def _number(self, start):
        text = self.text
        end = start
        if text.startswith(('0x', '0X'), start):
            end = start + 2
            while end < len(text) and text[end] in '0123456789abcdefABCDEF':
                end += 1
            digits = text[start + 2:end]
            if not digits:
                raise IdlError(Loc(self.src, start, 2), 'hexadecimal number without digits')
            value = int(digits, 16)
            kind = 'int'
        else:
            while end < len(text) and text[end].isdigit():
                end += 1
            kind = 'int'
            if end < len(text) and text[end] == '.':
                kind = 'float'
                end += 1
                while end < len(text) and text[end].isdigit():
                    end += 1
            if end < len(text) and text[end] in 'eE':
                exp = end + 1
                if exp < len(text) and text[exp] in '+-':
                    exp += 1
                if exp < len(text) and text[exp].isdigit():
                    kind = 'float'
                    end = exp
                    while end < len(text) and text[end].isdigit():
                        end += 1
            value = text[start:end] if kind == 'float' else int(text[start:end], 10)
        while end < len(text) and text[end] in 'uUlL':
            end += 1
        if end < len(text) and (text[end].isalnum() or text[end] == '_'):
            bad = end
            while bad < len(text) and (text[bad].isalnum() or text[bad] == '_'):
                bad += 1
            raise IdlError(Loc(self.src, start, bad - start),
                           "malformed number '%s'" % text[start:bad])
        self.pos = end
        return Token(kind, value, text[start:end], Loc(self.src, start, end - start))

    def _string(self, start):
        text = self.text
        out = []
        i = start + 1
        while True:
            if i >= len(text) or text[i] == '\n':
                raise IdlError(Loc(self.src, start), 'unterminated string')
            ch = text[i]
            if ch == '"':
                break
            if ch == '\\':
                if i + 1 >= len(text) or text[i + 1] == '\n':
                    raise IdlError(Loc(self.src, start), 'unterminated string')
                esc = text[i + 1]
                if esc not in ESCAPES:
                    raise IdlError(Loc(self.src, i, 2), "unknown escape sequence '\\%s'" % esc)
                out.append(ESCAPES[esc])
                i += 2
                continue
            out.append(ch)
            i += 1
        self.pos = i + 1
        return Token('string', ''.join(out), text[start:i + 1], Loc(self.src, start, i + 1 - start))

    def _char(self, start):
        text = self.text
        end = text.find("'", start + 1)
        if end < 0 or '\n' in text[start:end]:
            raise IdlError(Loc(self.src, start), 'unterminated character constant')
        body = text[start + 1:end]
        if body.startswith('\\') and len(body) == 2 and body[1] in ESCAPES:
            body = ESCAPES[body[1]]
        if len(body) != 1:
            raise IdlError(Loc(self.src, start, end + 1 - start), 'character constant must hold one character')
        self.pos = end + 1
        return Token('int', ord(body), text[start:end + 1], Loc(self.src, start, end + 1 - start))
