"""C++ spellings of IDL names.

An IDL name that is a C++ keyword (or alternative token) gets a trailing
underscore in the generated C++ ('class' -> 'class_'); the type
information keeps the IDL name, so callers by name never see the change.

Names that may be macros where the generated code is compiled (errno,
EOF, min, DELETE, ...) are kept as written: the generated files save the
macro with #pragma push_macro, #undef it for their own text and restore it
at their end.  The list of such names is the built-in one below (C and
POSIX headers, compiler predefinitions) plus every name #defined in the
platform headers (the -M directories of the command line).
"""

import os
import re

KEYWORDS = set('''
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
co_return co_yield decltype default delete do double dynamic_cast else enum explicit export extern
false float for friend goto if inline int long mutable namespace new noexcept not not_eq nullptr
operator or or_eq private protected public register reinterpret_cast requires return short signed
sizeof static static_assert static_cast struct switch template this thread_local throw true try
typedef typeid typename union unsigned using virtual void volatile wchar_t while xor xor_eq
'''.split())

# Macros of the C, C++ and POSIX headers and of the compiler that a name
# in IDL may collide with.
BUILTIN_MACROS = set('''
errno EOF NULL BUFSIZ FILENAME_MAX FOPEN_MAX L_tmpnam SEEK_SET SEEK_CUR SEEK_END TMP_MAX stdin stdout
stderr assert offsetof setjmp va_arg va_copy va_end va_start CHAR_BIT CHAR_MAX CHAR_MIN INT_MAX
INT_MIN LONG_MAX LONG_MIN SHRT_MAX SHRT_MIN UCHAR_MAX UINT_MAX ULONG_MAX USHRT_MAX MB_LEN_MAX
EXIT_SUCCESS EXIT_FAILURE RAND_MAX MB_CUR_MAX EDOM ERANGE EILSEQ EINVAL ENOENT ENOMEM EACCES EAGAIN
EEXIST EINTR EIO EPERM HUGE_VAL INFINITY NAN FP_NAN FP_INFINITE FP_ZERO FP_NORMAL FP_SUBNORMAL
isnan isinf isfinite signbit fpclassify isgreater isless CLOCKS_PER_SEC SIGINT SIGTERM SIGSEGV
SIGABRT SIGFPE SIGILL SIG_DFL SIG_IGN SIG_ERR WCHAR_MAX WCHAR_MIN WEOF major minor makedev unix
linux i386 __linux __unix bool true false complex I
O_RDONLY O_WRONLY O_RDWR O_CREAT O_EXCL O_TRUNC O_APPEND PATH_MAX NAME_MAX STDIN_FILENO
STDOUT_FILENO STDERR_FILENO F_OK R_OK W_OK X_OK
'''.split())

# Objects and functions of the C library that live in the global namespace:
# a global IDL name (an enumerator, a type) cannot take them.
C_GLOBALS = set('''
stdin stdout stderr environ timezone daylight tzname signgam optarg optind opterr optopt
'''.split())

_define = re.compile(r'^\s*#\s*define\s+([A-Za-z_][A-Za-z0-9_]*)', re.M)


def cxx_name(name):
    return name + '_' if name in KEYWORDS else name


def platform_macros(dirs):
    """Names #defined in the headers of `dirs`."""
    out = set()
    for d in dirs:
        if not os.path.isdir(d):
            continue
        for root, _, files in os.walk(d):
            for f in sorted(files):
                if f.endswith(('.h', '.hpp')):
                    with open(os.path.join(root, f), encoding='utf-8', errors='replace') as fh:
                        out.update(_define.findall(fh.read()))
    return out
