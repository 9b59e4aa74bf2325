"""Errors with a source position, printed as compilers print them:

    file.idl:12:17: error: unknown type 'Bstr'
        HRESULT Foo([in] Bstr name);
                         ^~~~

The column is 1-based and counts characters; tabs in the echoed line are
kept, so the caret lines up in a terminal that expands them the same way
(the caret line copies the tabs that precede the column).
"""


class SourceFile:
    """The text of one IDL file and its line starts, for error echoes."""

    def __init__(self, path, text, display=None):
        self.path = path
        self.display = display or path
        self.text = text
        self._starts = [0]
        for i, ch in enumerate(text):
            if ch == '\n':
                self._starts.append(i + 1)

    def line_col(self, offset):
        """1-based line and column of a character offset."""
        lo, hi = 0, len(self._starts) - 1
        while lo < hi:
            mid = (lo + hi + 1) // 2
            if self._starts[mid] <= offset:
                lo = mid
            else:
                hi = mid - 1
        return lo + 1, offset - self._starts[lo] + 1

    def line_text(self, line):
        start = self._starts[line - 1]
        end = self.text.find('\n', start)
        if end < 0:
            end = len(self.text)
        return self.text[start:end].rstrip('\r')


class Loc:
    """A span of source: file, start offset and length (at least 1)."""

    __slots__ = ('src', 'offset', 'length')

    def __init__(self, src, offset, length=1):
        self.src = src
        self.offset = offset
        self.length = max(1, length)

    @property
    def line(self):
        return self.src.line_col(self.offset)[0]

    @property
    def col(self):
        return self.src.line_col(self.offset)[1]

    def short(self):
        line, col = self.src.line_col(self.offset)
        return '%s:%d:%d' % (self.src.display, line, col)


class IdlError(Exception):
    """A fault in the IDL input; str() gives the three-line message."""

    def __init__(self, loc, message, note=None):
        super().__init__(message)
        self.loc = loc
        self.message = message
        self.note = note  # (Loc, text) of a related place, e.g. the first definition

    def __str__(self):
        out = [_render(self.loc, 'error', self.message)]
        if self.note:
            out.append(_render(self.note[0], 'note', self.note[1]))
        return '\n'.join(out)


def _render(loc, kind, message):
    line, col = loc.src.line_col(loc.offset)
    text = loc.src.line_text(line)
    lead = ''.join(ch if ch == '\t' else ' ' for ch in text[:col - 1])
    width = max(1, min(loc.length, len(text) - (col - 1)))
    caret = lead + '^' + '~' * (width - 1)
    return '%s:%d:%d: %s: %s\n    %s\n    %s' % (
        loc.src.display, line, col, kind, message, text, caret)
