// The WMI method calls of server administration: a method of a class of
// the server's own namespace run with named in-parameters.  The method's
// "ReturnValue" is read: a method that ran but reports a failure fails the
// call.
//
// Thread safety: reentrant; the services pointer is the caller's.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "atlbase.h"
#include "wbemcli.h"

namespace repoclient {

using WmiParameters = std::vector<std::pair<const wchar_t*, CComVariant>>;

// Fetches the class, asks it for the method's in-parameters, spawns them
// and puts `parameters` in order: a failure of these steps is returned as
// *prepared (the call is not made, nothing thrown).  Then ExecMethod on the
// class's path: its failure is thrown, and so is a non-zero "ReturnValue"
// (as itself when it is a failure code, else as E_FAIL).
void RunWmiMethod(IWbemServices* services, const wchar_t* className, const wchar_t* method,
                  const WmiParameters& parameters, HRESULT* prepared);

// Asks the services' proxy for packet privacy, for a call that carries a
// secret; E_ACCESSDENIED is thrown when it cannot be had (the secret is
// then not sent).
void RequirePacketPrivacy(IWbemServices* services);

}  // namespace repoclient
