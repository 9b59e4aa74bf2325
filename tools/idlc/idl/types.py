"""The built-in types of IDL: their C++ spelling, their automation type
(VARTYPE) and whether automation interfaces may use them.

IDL `long` is 32 bits (LONG), never the C++ `long` of the host.
"""

# IDL spelling -> (C++ spelling, VARTYPE name, usable in automation)
BASE = {
    'BSTR': ('BSTR', 'VT_BSTR', True),
    'VARIANT': ('VARIANT', 'VT_VARIANT', True),
    'VARIANT_BOOL': ('VARIANT_BOOL', 'VT_BOOL', True),
    'boolean': ('BYTE', 'VT_UI1', True),
    'char': ('CHAR', 'VT_I1', True),
    'small': ('CHAR', 'VT_I1', True),
    'CHAR': ('CHAR', 'VT_I1', True),
    'unsigned char': ('BYTE', 'VT_UI1', True),
    'unsigned small': ('BYTE', 'VT_UI1', True),
    'byte': ('BYTE', 'VT_UI1', True),
    'BYTE': ('BYTE', 'VT_UI1', True),
    'short': ('SHORT', 'VT_I2', True),
    'SHORT': ('SHORT', 'VT_I2', True),
    'unsigned short': ('USHORT', 'VT_UI2', True),
    'USHORT': ('USHORT', 'VT_UI2', True),
    'WORD': ('WORD', 'VT_UI2', True),
    'long': ('LONG', 'VT_I4', True),
    'LONG': ('LONG', 'VT_I4', True),
    'int': ('INT', 'VT_INT', True),
    'INT': ('INT', 'VT_INT', True),
    '__int32': ('LONG', 'VT_I4', True),
    'BOOL': ('BOOL', 'VT_I4', True),
    'unsigned long': ('ULONG', 'VT_UI4', True),
    'unsigned __int32': ('ULONG', 'VT_UI4', True),
    'ULONG': ('ULONG', 'VT_UI4', True),
    'DWORD': ('DWORD', 'VT_UI4', True),
    'LCID': ('LCID', 'VT_UI4', True),
    'unsigned int': ('UINT', 'VT_UINT', True),
    'UINT': ('UINT', 'VT_UINT', True),
    'hyper': ('LONGLONG', 'VT_I8', True),
    '__int64': ('LONGLONG', 'VT_I8', True),
    'int64': ('LONGLONG', 'VT_I8', True),
    'LONGLONG': ('LONGLONG', 'VT_I8', True),
    'unsigned hyper': ('ULONGLONG', 'VT_UI8', True),
    'unsigned __int64': ('ULONGLONG', 'VT_UI8', True),
    'uint64': ('ULONGLONG', 'VT_UI8', True),
    'ULONGLONG': ('ULONGLONG', 'VT_UI8', True),
    'float': ('FLOAT', 'VT_R4', True),
    'FLOAT': ('FLOAT', 'VT_R4', True),
    'double': ('DOUBLE', 'VT_R8', True),
    'DOUBLE': ('DOUBLE', 'VT_R8', True),
    'DATE': ('DATE', 'VT_DATE', True),
    'CURRENCY': ('CY', 'VT_CY', True),
    'CY': ('CY', 'VT_CY', True),
    'DECIMAL': ('DECIMAL', 'VT_DECIMAL', True),
    'OLE_COLOR': ('OLE_COLOR', 'VT_UI4', True),
    'SCODE': ('SCODE', 'VT_ERROR', True),
    'HRESULT': ('HRESULT', 'VT_HRESULT', False),  # return type only
    # Not automation types: allowed in plain IUnknown interfaces only.
    'wchar_t': ('wchar_t', 'VT_UI4', False),
    'WCHAR': ('WCHAR', 'VT_UI4', False),
    'OLECHAR': ('OLECHAR', 'VT_UI4', False),
    'LPWSTR': ('LPWSTR', 'VT_LPWSTR', False),
    'LPCWSTR': ('LPCWSTR', 'VT_LPWSTR', False),
    'LPOLESTR': ('LPOLESTR', 'VT_LPWSTR', False),
    'LPCOLESTR': ('LPCOLESTR', 'VT_LPWSTR', False),
    'GUID': ('GUID', 'VT_CLSID', False),
    'IID': ('IID', 'VT_CLSID', False),
    'CLSID': ('CLSID', 'VT_CLSID', False),
    'REFGUID': ('REFGUID', 'VT_CLSID', False),
    'REFIID': ('REFIID', 'VT_CLSID', False),
    'REFCLSID': ('REFCLSID', 'VT_CLSID', False),
}

# Member of the VARIANT union that holds a value of each VARTYPE, and the
# member that holds a pointer to one (VT_BYREF).
VARIANT_FIELD = {
    'VT_I1': ('cVal', 'pcVal'),
    'VT_UI1': ('bVal', 'pbVal'),
    'VT_I2': ('iVal', 'piVal'),
    'VT_UI2': ('uiVal', 'puiVal'),
    'VT_I4': ('lVal', 'plVal'),
    'VT_UI4': ('ulVal', 'pulVal'),
    'VT_INT': ('intVal', 'pintVal'),
    'VT_UINT': ('uintVal', 'puintVal'),
    'VT_I8': ('llVal', 'pllVal'),
    'VT_UI8': ('ullVal', 'pullVal'),
    'VT_R4': ('fltVal', 'pfltVal'),
    'VT_R8': ('dblVal', 'pdblVal'),
    'VT_BOOL': ('boolVal', 'pboolVal'),
    'VT_ERROR': ('scode', 'pscode'),
    'VT_CY': ('cyVal', 'pcyVal'),
    'VT_DATE': ('date', 'pdate'),
    'VT_BSTR': ('bstrVal', 'pbstrVal'),
    'VT_DECIMAL': ('decVal', 'pdecVal'),
}

# Built-in interfaces: name -> (IID constant, derives from IDispatch, vtable slots, header)
INTERFACES = {
    'IUnknown': ('IID_IUnknown', False, 3, 'unknwn.h'),
    'IDispatch': ('IID_IDispatch', True, 7, 'oaidl.h'),
    'IEnumVARIANT': ('IID_IEnumVARIANT', False, 7, 'oaidl.h'),
    'IErrorInfo': ('IID_IErrorInfo', False, 8, 'oaidl.h'),
    'ISupportErrorInfo': ('IID_ISupportErrorInfo', False, 4, 'oaidl.h'),
    'IRecordInfo': ('IID_IRecordInfo', False, 21, 'oaidl.h'),
    'IClassFactory': ('IID_IClassFactory', False, 5, 'unknwn.h'),
    'ISequentialStream': ('IID_ISequentialStream', False, 5, 'objidl.h'),
    'IStream': ('IID_IStream', False, 14, 'objidl.h'),
    'IPersist': ('IID_IPersist', False, 4, 'objidl.h'),
    'IPersistStream': ('IID_IPersistStream', False, 8, 'objidl.h'),
    'IPersistStreamInit': ('IID_IPersistStreamInit', False, 9, 'objidl.h'),
    'IEnumUnknown': ('IID_IEnumUnknown', False, 7, 'objidl.h'),
}

# Standard IDL files whose declarations are built in; importing them is a no-op.
BUILTIN_IMPORTS = {'oaidl.idl', 'ocidl.idl', 'objidl.idl', 'unknwn.idl', 'wtypes.idl',
                   'oleidl.idl', 'stdole2.tlb', 'stdole32.tlb'}

# Names usable in constant expressions without a declaration.
CONSTANTS = {
    'TRUE': 1, 'FALSE': 0, 'VARIANT_TRUE': -1, 'VARIANT_FALSE': 0, 'NULL': 0,
    'DISPID_UNKNOWN': -1, 'DISPID_VALUE': 0, 'DISPID_PROPERTYPUT': -3, 'DISPID_NEWENUM': -4,
    'DISPID_EVALUATE': -5, 'DISPID_CONSTRUCTOR': -6, 'DISPID_DESTRUCTOR': -7, 'DISPID_COLLECT': -8,
}

INTEGER_VTS = {'VT_I1', 'VT_UI1', 'VT_I2', 'VT_UI2', 'VT_I4', 'VT_UI4', 'VT_INT', 'VT_UINT',
               'VT_I8', 'VT_UI8', 'VT_BOOL', 'VT_ERROR'}
FLOAT_VTS = {'VT_R4', 'VT_R8', 'VT_DATE', 'VT_CY', 'VT_DECIMAL'}
