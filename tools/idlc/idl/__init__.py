"""The interface compiler: IDL in, C++ interfaces and type information out.

Modules:
  diag       error reporting with file, line and caret
  lexer      tokens of IDL text
  syntax     the parse tree
  parser     IDL text to the parse tree
  types      the built-in types and their C++ and automation forms
  model      name resolution and checks; the resolved model the generators read
  cxxnames   C++ spellings of IDL names (keywords, macro names)
  gen_header, gen_typeinfo   the two generated files
"""
