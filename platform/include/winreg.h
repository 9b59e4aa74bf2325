// The registry: keys, values and the functions that read and write them.
//
// Storage.  HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE are two text files
// under one root directory: $HV_REGISTRY_ROOT when set, otherwise
// $XDG_DATA_HOME/halvorn/registry (default ~/.local/share/halvorn/registry).
// The variable is read on every call, so a process (a test) can point the
// registry elsewhere at any time; open handles then refer to the same key
// paths under the new root.  Every write replaces the file atomically under
// a lock, so several processes may read and write at once without losing a
// write.  A damaged file makes every call on its tree fail with
// ERROR_REGISTRY_CORRUPT (the file is left as it is); the other tree still
// works.
//
// HKEY_CLASSES_ROOT is the merged view of HKEY_CURRENT_USER\Software\Classes
// over HKEY_LOCAL_MACHINE\Software\Classes, resolved key by key as Windows
// does:
//   - a key seen through HKEY_CLASSES_ROOT is the per-user key when that
//     exists, otherwise the machine key; its values are that key's values
//     (values are not merged one by one);
//   - its subkeys are the union of both, sorted, the per-user name winning;
//   - setting or deleting a value, and deleting a key, act on the key the
//     view resolves to;
//   - a key created through HKEY_CLASSES_ROOT is created under
//     HKEY_LOCAL_MACHINE\Software\Classes (what Windows does for an
//     administrator, which registration here always is); a key that already
//     exists in either tree is opened instead.
// HKEY_USERS and HKEY_CURRENT_CONFIG do not exist here.
//
// Sizes.  wchar_t is 32 bits on this platform and string values hold
// wchar_t text, so every byte count of a string value (REG_SZ,
// REG_EXPAND_SZ, REG_MULTI_SZ) is in bytes of this platform's wchar_t:
// "abc" stored with its terminator is 4 * sizeof(wchar_t) = 16 bytes, where
// Windows would say 8.  Callers size buffers as characters * sizeof(WCHAR)
// and turn byte counts back into characters by dividing by sizeof(WCHAR).
// Name lengths (RegEnumKeyExW, RegEnumValueW, RegQueryInfoKeyW) are in
// characters, as on Windows.
//
// Names.  "\\" separates the components of a key path; a component is never
// empty, and a path may not begin with "\\" (ERROR_BAD_PATHNAME); one
// trailing "\\" is ignored.  Keys nest at most 512 levels below the root of
// their tree (HKEY_CLASSES_ROOT keys sit two levels down, in
// Software\Classes); creating a deeper one is ERROR_INVALID_PARAMETER.  Key and value names compare without regard to
// case and keep the case they were created with.  A null or empty value name
// is the key's default value.  Subkeys enumerate in the order of their names
// compared without regard to case; values in the order they were first set.
//
// Handles refer to keys by path: once another handle (or another process)
// deletes the key, calls on the handle fail with ERROR_KEY_DELETED, until a
// key of the same path exists again.  Access rights are checked on the
// handle: reading values needs KEY_QUERY_VALUE, enumerating subkeys
// KEY_ENUMERATE_SUB_KEYS, setting and deleting values KEY_SET_VALUE,
// creating a subkey KEY_CREATE_SUB_KEY (ERROR_ACCESS_DENIED otherwise).
// KEY_WOW64_64KEY and KEY_WOW64_32KEY are accepted; there is one view.
//
// Deliberate differences from Windows: string sizes as above; no security
// descriptors (security attributes are ignored); volatile keys are stored
// like any other; key classes and last-write times are not kept (reported
// empty and zero); no change notification.
//
// Thread safety: every function may be called from any thread; calls are
// serialised inside the process.  fork() is safe.
#pragma once

#include "winerror.h"
#include "wintypes.h"

typedef LONG LSTATUS;

// Predefined keys: sign-extended 32-bit values as on 64-bit Windows, so
// they read as negative handle values.
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000000u))))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000001u))))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000002u))))

// Value types.
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_DWORD_LITTLE_ENDIAN 4u
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_LINK 6u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u
#define REG_QWORD_LITTLE_ENDIAN 11u

// Access rights of a key handle.
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_READ ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & ~SYNCHRONIZE)
#define KEY_WRITE ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & ~SYNCHRONIZE)
#define KEY_EXECUTE (KEY_READ & ~SYNCHRONIZE)
#define KEY_ALL_ACCESS                                                                                    \
  ((STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS | \
    KEY_NOTIFY | KEY_CREATE_LINK) &                                                                       \
   ~SYNCHRONIZE)

// Options and dispositions of RegCreateKeyExW.
#define REG_OPTION_RESERVED 0u
#define REG_OPTION_NON_VOLATILE 0u
#define REG_OPTION_VOLATILE 1u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

// Every function returns ERROR_SUCCESS or a Win32 error number.  Output
// arguments are set before any failure return (handles to null, dispositions
// to 0, types to REG_NONE); in-out sizes change only as each function says.  Besides the errors named per function: ERROR_INVALID_HANDLE for a
// handle that is not open, ERROR_KEY_DELETED for a handle whose key no
// longer exists, ERROR_ACCESS_DENIED for a handle without the right,
// ERROR_REGISTRY_CORRUPT for a damaged file, ERROR_REGISTRY_IO_FAILED (or
// ERROR_ACCESS_DENIED) when the file cannot be read or written,
// ERROR_OUTOFMEMORY.
//
// Cost: a read costs a stat() of the file and of its journal and a lookup
// in memory; what another process wrote since is read again (the file only
// after it was rewritten, otherwise the journal's new records).  A write
// appends one record to the journal and syncs it (lock, write, fdatasync),
// whatever the size of the tree; every so often (the journal as large as
// the file) the whole file is rewritten instead.
extern "C" {

// Opens hKey\lpSubKey with the rights samDesired.  A null or empty lpSubKey
// opens hKey again (a predefined key answers itself).  ulOptions is ignored.
// The caller owns *phkResult and closes it with RegCloseKey.
// ERROR_FILE_NOT_FOUND when the key does not exist.
LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);

// Opens hKey\lpSubKey, creating it and any missing keys on its path (which
// needs KEY_CREATE_SUB_KEY on hKey).  *lpdwDisposition (optional) receives
// REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.  lpClass, dwOptions and
// lpSecurityAttributes are accepted and ignored.  An empty lpSubKey opens
// hKey again; a null one is ERROR_INVALID_PARAMETER.
LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                               REGSAM samDesired, const SECURITY_ATTRIBUTES* lpSecurityAttributes,
                               PHKEY phkResult, LPDWORD lpdwDisposition);

// Closes a handle; a predefined key is left untouched and succeeds.
LSTATUS WINAPI RegCloseKey(HKEY hKey);

// Writes what the journal holds of hKey's tree (both trees for
// HKEY_CLASSES_ROOT) into the tree's file, so that the file alone holds it.
// Every write is on disk when it returns already; this only folds the
// journal, e.g. before the file is read or copied as text.
LSTATUS WINAPI RegFlushKey(HKEY hKey);

// Reads the value lpValueName (null or empty: the default value).  Any of
// lpType, lpData, lpcbData may be null, except that lpData needs lpcbData
// (ERROR_INVALID_PARAMETER).  *lpcbData gives the buffer size in bytes and
// receives the value's size in bytes; with a null lpData only the type and
// size are answered.  A buffer too small gives ERROR_MORE_DATA with the
// needed size in *lpcbData (the buffer's contents are then unspecified).
// Data is returned as stored: REG_EXPAND_SZ is not expanded, and a string
// stored without its terminator comes back without one.
// ERROR_FILE_NOT_FOUND when the value does not exist.
LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData);

// Sets the value lpValueName (null or empty: the default value) to cbData
// bytes of type dwType, replacing an existing value of that name (which
// keeps its place in the enumeration order).  String data should include
// its terminator; it is stored exactly as given.  A null lpData with a
// non-zero cbData gives ERROR_NOACCESS.
LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                              DWORD cbData);

// Deletes hKey\lpSubKey with its values.  A key that has subkeys is not
// deleted (ERROR_ACCESS_DENIED), nor is a predefined key.  An empty
// lpSubKey deletes hKey's own key.  ERROR_FILE_NOT_FOUND when it does not
// exist.  As on Windows the rights of hKey are not checked.
LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);

// RegDeleteKeyW with a view flag (KEY_WOW64_64KEY/KEY_WOW64_32KEY), which is
// accepted and ignored.
LSTATUS WINAPI RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD Reserved);

// Deletes hKey\lpSubKey with all its subkeys and values.  A null lpSubKey
// deletes the subkeys and values of hKey itself, which then needs DELETE,
// KEY_ENUMERATE_SUB_KEYS and KEY_QUERY_VALUE; the key itself stays.
// ERROR_FILE_NOT_FOUND when lpSubKey does not exist.
LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);

// Deletes the value lpValueName (null or empty: the default value).
// ERROR_FILE_NOT_FOUND when it does not exist.
LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);

// Answers the name of subkey dwIndex (0-based, in name order).
// *lpcchName gives the buffer size in characters, terminator included, and
// receives the name's length without terminator.  ERROR_MORE_DATA when the
// name does not fit (*lpcchName unchanged), ERROR_NO_MORE_ITEMS past the
// last subkey.  lpClass receives an empty text; lpftLastWriteTime zero.
LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);

// Answers value dwIndex (0-based, in the order values were first set): its
// name as RegEnumKeyExW does, and type and data as RegQueryValueExW does
// (lpData needs lpcbData).  ERROR_MORE_DATA when the name or the data does
// not fit (*lpcbData then holds the data's size), ERROR_NO_MORE_ITEMS past
// the last value.
LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                             LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);

// Answers the counts and the longest names (characters, no terminator) and
// data (bytes) of a key; every output is optional.  The class is empty, the
// security descriptor size and the last-write time zero.
LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime);

}  // extern "C"
