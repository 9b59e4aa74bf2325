// Property, element and header ids of the entry requests and replies (the
// property-id dictionary gives their wire names), and the codes the entry
// classes report.
#pragma once

#include "wire/error_codes.h"
#include "wintypes.h"

namespace repoclient {

// ---- headers ----
inline constexpr ULONG kHeaderVolume = 200030;       // "X-HV-Volume"
// Sent as false with a new document or shortcut and with renames, moves and copies, so that the
// server refuses the request instead of replacing an entry already at the destination.
inline constexpr ULONG kHeaderOverwrite = 200050;    // "Overwrite"
// Sent as text, not as a number: "1" when listing the shortcuts to an entry, "0" when a single
// document changes its volume.
inline constexpr ULONG kHeaderDepth = 200051;        // "Depth"
inline constexpr ULONG kHeaderTimeout = 200052;      // "Timeout"
// Carries lock tokens in two forms. "(token)" applies to the request's own URL, as in PROPPATCH
// and XMIGRATE; "<url>(token)" names the entry it belongs to, so a move can send one for the entry
// and one for the new folder.
inline constexpr ULONG kHeaderIf = 200053;           // "If"
inline constexpr ULONG kHeaderLockToken = 200054;    // "Lock-Token"
inline constexpr ULONG kHeaderDestination = 200055;  // "Destination"
// When true, the entry may end up under another name than the one asked for, so the caller must
// then look for kHeaderRealname in the reply.
inline constexpr ULONG kHeaderAutorename = 200058;   // "X-HV-Autorename"
// A reply value that must carry a path; one without a path is refused as a bad response.
inline constexpr ULONG kHeaderRealname = 200063;     // "X-HV-Realname"
inline constexpr ULONG kHeaderTarget = 200066;       // "X-HV-Target"
// The new entry's id in creation and copy replies. Both operations fail without it, as the id is
// not looked up by path instead.
inline constexpr ULONG kHeaderId = 200070;           // "X-HV-ID"
inline constexpr ULONG kHeaderIsIndexed = 200073;    // "X-HV-IsIndexed"
// Goes with a LOCK request and holds "document" or "folder", so that one request both makes the
// entry and locks it.
inline constexpr ULONG kHeaderCreateEntry = 210301;  // "X-HV-CreateEntry"
inline constexpr ULONG kHeaderHeaderOnly = 210302;   // "X-HV-HeaderOnly"

// ---- lock elements ----
inline constexpr ULONG kIdWrite = 100344;
inline constexpr ULONG kIdSid = 100714;
inline constexpr ULONG kIdLockDiscovery = 210009;
inline constexpr ULONG kIdPropFind = 210014;
inline constexpr ULONG kIdLockInfo = 210027;
inline constexpr ULONG kIdLockScope = 210028;
inline constexpr ULONG kIdLockType = 210029;
inline constexpr ULONG kIdOwner = 210030;
inline constexpr ULONG kIdExclusive = 210031;
inline constexpr ULONG kIdShared = 210032;
inline constexpr ULONG kIdActiveLock = 210041;
inline constexpr ULONG kIdTimeout = 210042;
inline constexpr ULONG kIdLockToken = 210043;

// ---- entry properties and request elements ----
inline constexpr ULONG kIdName = 10001;
inline constexpr ULONG kIdParentPath = 10002;
inline constexpr ULONG kIdLinkTo = 10007;
inline constexpr ULONG kIdEntryType = 10008;
// Key of a pending change that holds the target's id. Creation turns it into a URL in
// kHeaderTarget: target 57 becomes "/+HV/entry/57".
inline constexpr ULONG kIdLinkTarget = 100092;
inline constexpr ULONG kIdLinkToType = 100093;
inline constexpr ULONG kIdCreated = 100194;
inline constexpr ULONG kIdIsIndexed = 100196;
inline constexpr ULONG kIdOtherText = 100241;
inline constexpr ULONG kIdBrowse = 100360;
inline constexpr ULONG kIdColumns = 100361;
// Column ids name what an XREPORT asks for and label the values in its row. The property cache
// uses the plain ids, so the reader marks those: a value under 100365 marks kIdTocId (100441) as
// loaded.
inline constexpr ULONG kIdColumnId = 100365;
inline constexpr ULONG kIdColumnLinkTo = 100367;
inline constexpr ULONG kIdColumnPropset = 100368;
inline constexpr ULONG kIdColumnPropsetId = 100369;
inline constexpr ULONG kIdColumnVolume = 100370;
inline constexpr ULONG kIdColumnFlags = 100372;
inline constexpr ULONG kIdColumnCreated = 100373;
inline constexpr ULONG kIdColumnModified = 100374;
inline constexpr ULONG kIdColumnMimeType = 100376;
inline constexpr ULONG kIdColumnEntryType = 100377;
inline constexpr ULONG kIdColumnUuid = 100378;
inline constexpr ULONG kIdColumnElecSize = 100379;
inline constexpr ULONG kIdColumnPermissions = 100382;
inline constexpr ULONG kIdColumnDisplayName = 100384;
inline constexpr ULONG kIdColumnPath = 100385;
inline constexpr ULONG kIdColumnLinkType = 100386;
inline constexpr ULONG kIdColumnIsIndexed = 100388;
inline constexpr ULONG kIdColumnCreatorSid = 100389;
inline constexpr ULONG kIdColumnColor = 100395;
inline constexpr ULONG kIdColumnNotIndexable = 100403;
inline constexpr ULONG kIdColumnComment = 100404;
inline constexpr ULONG kIdDepth = 100405;
inline constexpr ULONG kIdUuid = 100415;
inline constexpr ULONG kIdTocId = 100441;
inline constexpr ULONG kIdVolume = 100501;
inline constexpr ULONG kIdPset = 100504;
inline constexpr ULONG kIdEntry = 100505;
inline constexpr ULONG kIdReplyRow = 100507;
// Root of an XREPORT reply. The property read expects exactly one row under it.
inline constexpr ULONG kIdEntryListing = 100608;
inline constexpr ULONG kIdOtherRow = 100717;
inline constexpr ULONG kIdFollowShortcut = 100768;
inline constexpr ULONG kIdPath = 100795;
inline constexpr ULONG kIdShortcuts = 100801;
inline constexpr ULONG kIdEntryColor = 100836;
inline constexpr ULONG kIdIsNotIndexable = 100840;
inline constexpr ULONG kIdFilterExpr = 210145;
inline constexpr ULONG kIdDisplayName = 210002;
inline constexpr ULONG kIdContentLength = 210004;
inline constexpr ULONG kIdContentType = 210005;
inline constexpr ULONG kIdLastModified = 210007;
inline constexpr ULONG kIdHrefProp = 210012;
inline constexpr ULONG kIdPropElement = 210015;
inline constexpr ULONG kIdPropertyUpdate = 210033;
inline constexpr ULONG kIdSet = 210034;
inline constexpr ULONG kIdComment = 210170;
inline constexpr ULONG kIdCode = 210191;
// Zero means no record folder. An entry counts as a record only when this is neither zero nor the
// entry's own id.
inline constexpr ULONG kIdRecordFolderId = 210218;
inline constexpr ULONG kIdNewSeries = 210220;
inline constexpr ULONG kIdColumnRecordFolderId = 210248;
// Serves both as the requested column and as the cache key, unlike the properties that have a
// separate column id.
inline constexpr ULONG kIdOwnerSid = 210295;
inline constexpr ULONG kIdInheritFilter = 210304;
inline constexpr ULONG kIdColumnFilterExpr = 210318;
inline constexpr ULONG kIdColumnInheritFilter = 210319;

// ---- codes ----
inline constexpr HRESULT kHrMustLock = Hr(0x80040305u);
// Raised when Create or CreateCopyOf is called on an object that already stands for an entry,
// before any request is sent.
inline constexpr HRESULT kHrAlreadyExists = Hr(0x80040307u);
// Raised locally when an operation needs the lock object of an entry that has none, and when
// record properties are asked of an entry that is not a record.
inline constexpr HRESULT kHrActionNotPermitted = Hr(0x80040312u);
inline constexpr HRESULT kHrEntryLocked = Hr(0xC0042336u);
inline constexpr HRESULT kHrPersistentLock = Hr(0xC00423CFu);

}  // namespace repoclient
