// The XML namespaces of the protocol and their canonical prefixes, fixed
// once for the client and the servers it talks to.
//
// Thread safety: constants only.
#pragma once

namespace repoclient {

inline constexpr wchar_t kDavPrefix[] = L"D";
inline constexpr wchar_t kDavNamespace[] = L"DAV:";

// The product namespace: every "HV:" property.
inline constexpr wchar_t kProductPrefix[] = L"HV";
inline constexpr wchar_t kProductNamespace[] = L"http://www.halvorn.com/namespaces/cr/";

// The fields namespace: field values, one element per field, named after it.
inline constexpr wchar_t kFieldsPrefix[] = L"F";
inline constexpr wchar_t kFieldsNamespace[] = L"http://www.halvorn.com/namespaces/cr/fields/";

}  // namespace repoclient
