"""The parse tree: what the IDL text says, before names are resolved.

Every node carries `loc` (the Loc of its name, where errors point) and,
for members, `text` (the member's source text, echoed in the header).
"""

from dataclasses import dataclass, field
from typing import List, Optional


@dataclass
class Attr:
    name: str
    loc: object
    args: list = field(default_factory=list)   # values: int, float text, str, Expr, ('ident', name)
    raw: Optional[str] = None                  # raw argument text (uuid)
    arg_loc: object = None


@dataclass
class TypeExpr:
    base: str                  # e.g. 'long', 'unsigned long', 'BSTR', 'IFoo', 'SAFEARRAY'
    loc: object
    pointers: int = 0
    const: bool = False
    element: Optional['TypeExpr'] = None     # SAFEARRAY element
    tag: Optional[str] = None                # 'enum' or 'struct' when written with the tag keyword

    def spelling(self):
        s = ('const ' if self.const else '')
        if self.base == 'SAFEARRAY':
            s += 'SAFEARRAY(%s)' % self.element.spelling()
        else:
            s += ('%s %s' % (self.tag, self.base)) if self.tag else self.base
        return s + '*' * self.pointers


@dataclass
class Expr:
    """A constant expression: ('num', v) | ('str', s) | ('name', n) | ('un', op, e) | ('bin', op, a, b)."""
    node: tuple
    loc: object


@dataclass
class Param:
    name: Optional[str]
    type: TypeExpr
    attrs: List[Attr]
    loc: object


@dataclass
class Method:
    name: str
    ret: TypeExpr
    params: List[Param]
    attrs: List[Attr]
    loc: object
    text: str = ''


@dataclass
class Property:       # a dispinterface property
    name: str
    type: TypeExpr
    attrs: List[Attr]
    loc: object
    text: str = ''


@dataclass
class Interface:
    name: str
    attrs: List[Attr]
    loc: object
    base: Optional[str] = None
    base_loc: object = None
    members: List[Method] = field(default_factory=list)
    properties: List[Property] = field(default_factory=list)
    dispinterface: bool = False
    forward: bool = False


@dataclass
class Enumerator:
    name: str
    value: Optional[Expr]
    attrs: List[Attr]
    loc: object


@dataclass
class Enum:
    name: str
    tag: Optional[str]
    attrs: List[Attr]
    values: List[Enumerator]
    loc: object


@dataclass
class Field:
    name: str
    type: TypeExpr
    attrs: List[Attr]
    loc: object


@dataclass
class Record:
    name: str
    tag: Optional[str]
    attrs: List[Attr]
    fields: List[Field]
    loc: object


@dataclass
class Alias:
    name: str
    attrs: List[Attr]
    target: TypeExpr
    loc: object


@dataclass
class CoClassEntry:
    name: str
    attrs: List[Attr]
    dispinterface: bool
    loc: object


@dataclass
class CoClass:
    name: str
    attrs: List[Attr]
    entries: List[CoClassEntry]
    loc: object


@dataclass
class Import:
    path: str
    loc: object
    importlib: bool = False


@dataclass
class Library:
    name: str
    attrs: List[Attr]
    items: list
    loc: object


@dataclass
class File:
    src: object
    items: list      # Import, Interface, Enum, Record, Alias, CoClass, Library
