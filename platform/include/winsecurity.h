// Security identifiers (SIDs) and the account authority.
//
// A SID is the Windows binary form: revision (1), sub-authority count
// (0-15), a 6-byte identifier authority (big-endian), then the count of
// 32-bit sub-authorities in host byte order.  PSID points at such bytes.
// Functions that take a PSID can check only what the bytes say of
// themselves (revision, count); a SID that arrives from outside as a byte
// array must first be checked against its length with hv::IsValidSidBytes.
//
// Accounts: LookupAccountNameW and LookupAccountSidW answer from the
// account table of this computer:
// - the well-known accounts: "NULL SID" S-1-0-0, "Everyone" S-1-1-0,
//   "LOCAL" S-1-2-0, "CREATOR OWNER" S-1-3-0, "CREATOR GROUP" S-1-3-1,
//   "NT AUTHORITY" S-1-5 (domain) with NETWORK S-1-5-2, INTERACTIVE S-1-5-4,
//   "Authenticated Users" S-1-5-11, SYSTEM S-1-5-18, "LOCAL SERVICE"
//   S-1-5-19, "NETWORK SERVICE" S-1-5-20, "BUILTIN" S-1-5-32 (domain) with
//   Administrators -544, Users -545, Guests -546, "Power Users" -547;
// - the current user, "<COMPUTER>\<login name>" (COMPUTER is the NetBIOS
//   computer name): S-1-5-21-a-b-c-r, where a, b, c derive from
//   /etc/machine-id (the host name when it is missing) and r = 1000 + uid;
//   the computer itself, "<COMPUTER>" S-1-5-21-a-b-c (domain);
// - the entries of the file named by the environment variable
//   HV_ACCOUNT_TABLE, when set (tests install their own).  One account a
//   line: the textual SID, blanks, the type (user, group, domain, alias,
//   wellknowngroup, deletedaccount, invalid, unknown, computer, label),
//   blanks, and the name "DOMAIN\NAME" or "NAME" (may contain blanks) up to
//   the end of the line.  Empty lines and lines beginning with "#" are
//   skipped, and so is a line that does not read (a bad SID or type).  The
//   file's entries come before the built-in ones;
// - the users and groups of the local system (getpwnam, getgrnam), last:
//   "<COMPUTER>\<user>" S-1-5-21-a-b-c-r with r = 1000 + uid, and
//   "<COMPUTER>\<group>" with r = 0x40000000 + gid (a user first where a
//   user and a group share a name).
// Names are compared without regard to case.  The table is read at each
// lookup; nothing is cached.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <cstddef>

#include "wintypes.h"

typedef UCHAR* PUCHAR;

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};
typedef SID_IDENTIFIER_AUTHORITY* PSID_IDENTIFIER_AUTHORITY;

struct SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[1];
};
typedef void* PSID;

#define SID_REVISION 1
#define SID_MAX_SUB_AUTHORITIES 15
#define SECURITY_MAX_SID_SIZE 68

#define SECURITY_NULL_SID_AUTHORITY {{0, 0, 0, 0, 0, 0}}
#define SECURITY_WORLD_SID_AUTHORITY {{0, 0, 0, 0, 0, 1}}
#define SECURITY_LOCAL_SID_AUTHORITY {{0, 0, 0, 0, 0, 2}}
#define SECURITY_CREATOR_SID_AUTHORITY {{0, 0, 0, 0, 0, 3}}
#define SECURITY_NT_AUTHORITY {{0, 0, 0, 0, 0, 5}}
#define SECURITY_RESOURCE_MANAGER_AUTHORITY {{0, 0, 0, 0, 0, 9}}

#define SECURITY_NULL_RID 0u
#define SECURITY_WORLD_RID 0u
#define SECURITY_LOCAL_SYSTEM_RID 18u
#define SECURITY_BUILTIN_DOMAIN_RID 32u
#define DOMAIN_ALIAS_RID_ADMINS 544u
#define DOMAIN_ALIAS_RID_USERS 545u
#define DOMAIN_ALIAS_RID_GUESTS 546u

enum SID_NAME_USE {
  SidTypeUser = 1,
  SidTypeGroup,
  SidTypeDomain,
  SidTypeAlias,
  SidTypeWellKnownGroup,
  SidTypeDeletedAccount,
  SidTypeInvalid,
  SidTypeUnknown,
  SidTypeComputer,
  SidTypeLabel,
  SidTypeLogonSession
};
typedef SID_NAME_USE* PSID_NAME_USE;

// TRUE when pSid is not null, its revision is 1 and it has at most 15
// sub-authorities.
extern "C" BOOL IsValidSid(PSID pSid);
// 8 + 4 x the sub-authority count; 0 for an invalid SID.
extern "C" DWORD GetLengthSid(PSID pSid);
extern "C" DWORD GetSidLengthRequired(UCHAR nSubAuthorityCount);
// Pointers into the SID itself (no copy).  The sub-authority index is not
// checked, as on Windows: check it against the count.
extern "C" PSID_IDENTIFIER_AUTHORITY GetSidIdentifierAuthority(PSID pSid);
extern "C" PUCHAR GetSidSubAuthorityCount(PSID pSid);
extern "C" PDWORD GetSidSubAuthority(PSID pSid, DWORD nSubAuthority);
// TRUE when both are valid and equal byte for byte.
extern "C" BOOL EqualSid(PSID pSid1, PSID pSid2);
// FALSE with ERROR_INSUFFICIENT_BUFFER when nDestinationSidLength is too
// small, ERROR_INVALID_SID for an invalid source.
extern "C" BOOL CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid);
// A new SID of nSubAuthorityCount (1-8) sub-authorities, freed with FreeSid.
extern "C" BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                                         DWORD nSubAuthority0, DWORD nSubAuthority1, DWORD nSubAuthority2,
                                         DWORD nSubAuthority3, DWORD nSubAuthority4, DWORD nSubAuthority5,
                                         DWORD nSubAuthority6, DWORD nSubAuthority7, PSID* pSid);
// Frees a SID of AllocateAndInitializeSid; returns null.
extern "C" PVOID FreeSid(PSID pSid);

// The account of a name: "DOMAIN\NAME", "NAME@DOMAIN" or "NAME" (searched
// in every domain of the table, the current computer's first).  Buffer
// protocol: *cbSid is the SID buffer's size in bytes, *cchReferencedDomainName
// the domain buffer's in characters; when either is too small (or null), the
// call fails with ERROR_INSUFFICIENT_BUFFER and both receive the sizes
// needed (the domain's with its NUL).  On success *cbSid receives the SID's
// length and *cchReferencedDomainName the domain's length without the NUL.
// lpSystemName must be null, empty or this computer's name
// (RPC_S_SERVER_UNAVAILABLE otherwise).  ERROR_NONE_MAPPED when no account
// has that name.
extern "C" BOOL LookupAccountNameW(LPCWSTR lpSystemName, LPCWSTR lpAccountName, PSID Sid, LPDWORD cbSid,
                                   LPWSTR ReferencedDomainName, LPDWORD cchReferencedDomainName,
                                   PSID_NAME_USE peUse);
// The account of a SID: name and domain (empty for the well-known accounts
// without one, such as Everyone), with the same buffer protocol in
// characters.  ERROR_INVALID_SID for an invalid SID, ERROR_NONE_MAPPED when
// no account has it.
extern "C" BOOL LookupAccountSidW(LPCWSTR lpSystemName, PSID Sid, LPWSTR Name, LPDWORD cchName,
                                  LPWSTR ReferencedDomainName, LPDWORD cchReferencedDomainName,
                                  PSID_NAME_USE peUse);

namespace hv {
// True when `size` bytes at `bytes` hold exactly one valid SID: at least 8
// bytes, revision 1, at most 15 sub-authorities and 8 + 4 x count == size.
// Use it before handing bytes from outside to a PSID function.
bool IsValidSidBytes(const void* bytes, size_t size);
}  // namespace hv
