// Umbrella header of the Windows platform layer: what code written for
// Windows gets from <windows.h>.  Each area adds its headers here.
#pragma once

#include "winerror.h"
#include "winreg.h"
#include "wintypes.h"

// COM values, memory handles and COM base services (core)
#include "globalmem.h"
#include "hvlocale_format.h"
#include "oaidl.h"
#include "objbase.h"
#include "objidl.h"
#include "oleauto.h"
#include "rpcdce.h"

// Locale, code pages, text helpers, resources and messages, SIDs and
// accounts, host identity (nls)
#include "hvutf16.h"
#include "hvwchar.h"
#include "sddl.h"
#include "winnls.h"
#include "winresource.h"
#include "hvhost.h"
#include "iphlpapi.h"
#include "wtsapi32.h"
#include "winsecurity.h"

// Network (net): WinHTTP and CryptoAPI.  winsock2.h stays out: it brings
// the POSIX networking headers with it; include it where sockets are used.
#include "wincrypt.h"
#include "winhttp.h"

// Kernel: handles, waits, threads, time, files, processes, pipes, modules
#include "winbase.h"
#include "winuser.h"

// Type information and activation (com)
#include "combaseapi_activation.h"
#include "hvlocalserver.h"
#include "hvrpc.h"
#include "ocidl.h"
#include "ole2.h"
#include "objidl_marshal.h"
#include "oleauto_activeobject.h"
#include "hvtypeinfo.h"
#include "oaidl_typeinfo.h"

// drawing (gdi)
#include "wingdi.h"
