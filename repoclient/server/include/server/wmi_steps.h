// The WMI exchanges the server and repository objects share.  The
// platform's WMI layer carries connections, class objects, instances,
// queries and result enumerators; it has no property access on class
// objects (Get, Put) and no PutInstance, so result objects are counted but
// their values are not read, and a write stops after the instance is made
// with E_NOTIMPL.  With the default provider every connection fails with
// "not available" and the callers' fallbacks run.
//
// Thread safety: reentrant; the services pointer is the caller's.
#pragma once

#include <string>

#include "atlbase.h"
#include "wbemcli.h"

namespace repoclient {

// Runs `query` (WQL) with `flags` after fetching `className`; counts the
// result objects fetched one at a time (no time limit) into *objects.
// Returns the first failure, else the last fetch's code.
HRESULT RunWmiQuery(IWbemServices* services, const wchar_t* className, const std::wstring& query, LONG flags,
                    ULONG* objects);
// Writes one property of an instance of `className` (key "Name" =
// keyName when not null): fetch the class, spawn an instance, put the
// values, PutInstance.  The first failing step's code.
HRESULT WriteWmiProperty(IWbemServices* services, const wchar_t* className, const wchar_t* keyName,
                         BSTR propertyName, const VARIANT& value);
// A WQL string literal: quotes around, a backslash before each backslash
// and single quote inside.
std::wstring WqlStringLiteral(const std::wstring& text);

}  // namespace repoclient
