// The WMI exchanges the server, repository and connection objects share:
// queries whose result objects are handed to the caller one by one, the
// typed property reads of those objects, the write of one property of an
// instance (PutInstance), and the session record a "Hvcr_Session" object
// makes.  With the default provider every connection fails with "not
// available" and the callers' fallbacks run.
//
// Thread safety: reentrant; the services pointer is the caller's.
#pragma once

#include <functional>
#include <string>

#include "atlbase.h"
#include "wire/prop_val.h"
#include "wbemcli.h"

namespace repoclient {

// Fetches the class object `className` and spawns an instance of it (the
// two steps test that the account may use the class), runs `query` (WQL)
// with `flags`, and hands each result object to `each`, asking for up to
// `batch` objects a call with `timeoutMs` each (WBEM_INFINITE: no limit)
// until a call returns none or fails.  *objects (may be null) counts them.
// Returns the first failure, else the last fetch's code.  `each` may throw;
// the objects are released either way.
HRESULT ForEachWmiObject(IWbemServices* services, const wchar_t* className, const std::wstring& query, LONG flags,
                         ULONG batch, LONG timeoutMs, const std::function<void(IWbemClassObject*)>& each,
                         ULONG* objects = nullptr);

// A property of a result object when it is present with the type asked
// for; otherwise false and the out value is left alone.
bool WmiText(IWbemClassObject* object, const wchar_t* name, CComBSTR& text);
bool WmiLong(IWbemClassObject* object, const wchar_t* name, LONG& value);
bool WmiBool(IWbemClassObject* object, const wchar_t* name, VARIANT_BOOL& value);
// A port: a 32-bit integer or an unsigned 16-bit one, its low 16 bits.
bool WmiPort(IWbemClassObject* object, const wchar_t* name, LONG& port);

// Writes one property of an instance of `className` (key "Name" =
// keyName when not null): fetch the class, spawn an instance, put the
// values, PutInstance with no flags.  The first failing step's code.
HRESULT WriteWmiProperty(IWbemServices* services, const wchar_t* className, const wchar_t* keyName,
                         BSTR propertyName, const VARIANT& value);

// A WQL string literal: quotes around, a backslash before each backslash
// and single quote inside.
std::wstring WqlStringLiteral(const std::wstring& text);

// The session record ("HV:sess") of one "Hvcr_Session" object: the server
// name, the session number (`number` when not null, else the object's
// "SessionID"), then each property the object has with its expected type:
// SID, RepositoryName, UserName, ClientHost, UserAgent, LoginTime and
// LastActivityTime (date texts taken as UTC, made local DATEs; a text that
// does not parse is left out), and SessionFlags as the shared flag (bit
// 0x10 clear) and the password-expired flag (bit 0x02 set).
PropVal WmiSessionRecord(IWbemClassObject* object, const std::wstring& serverName, const LONG* number);

}  // namespace repoclient
