// Property, element and header ids of the persistent-lock, link-type and
// versioning requests and replies (the property-id dictionary gives their
// wire names), the registry-script ids of their classes, and the codes
// they report.
#pragma once

#include <string>
#include <string_view>

#include "entries/wire_ids.h"
#include "wire/prop_val.h"

#define IDR_HVPLOCKDATA 351
#define IDR_HVLINKTYPE 352
#define IDR_HVDOCUMENTVERSION 353
#define IDR_HVVERSIONHISTORY 354
#define IDR_HVVERSIONCONTROLINFO 355
#define IDR_HVVERSIONDATA 356
#define IDR_HVVERSIONGROUP 357
#define IDR_HVPLOCKLISTING 358  // built in the listing room, on its row cache
#define IDR_HVENTRYLINK 359

namespace repoclient {

// ---- headers ----
inline constexpr ULONG kHeaderRowCount = 200067;  // "X-HV-RowCount"
inline constexpr ULONG kHeaderLabel = 210174;     // "Label"

// ---- persistent locks ----
inline constexpr ULONG kIdPLock = 210114;        // "HV:plock"
inline constexpr ULONG kIdPLockToken = 210115;   // "HV:locktoken"
inline constexpr ULONG kIdPLockComment = 100743; // "HV:comment"
inline constexpr ULONG kIdPLockCreated = 100700; // "HV:created"
inline constexpr ULONG kIdMime = 100087;         // "HV:mime"
inline constexpr ULONG kIdExtension = 100086;    // "HV:extension"
inline constexpr ULONG kIdCol = 100332;          // "HV:col"

// ---- link types ----
inline constexpr ULONG kIdObjectId = 10009;      // "HV:id"
inline constexpr ULONG kIdSourceLabel = 100089;  // "HV:sourcelabel"
inline constexpr ULONG kIdTargetLabel = 100090;  // "HV:targetlabel"
inline constexpr ULONG kIdDescription = 100036;  // "HV:descrip"
inline constexpr ULONG kIdLinkType = 210061;     // "HV:linktype"

// ---- versions and version control ----
inline constexpr ULONG kIdCreationDate = 210001;  // "D:creationdate"
inline constexpr ULONG kIdVersionSet = 210165;    // "D:version-set"
inline constexpr ULONG kIdVersionName = 210166;   // "D:version-name"
inline constexpr ULONG kIdLabelNameSet = 210167;  // "D:label-name-set"
inline constexpr ULONG kIdLabelName = 210168;     // "D:label-name"
inline constexpr ULONG kIdLabel = 210169;         // "D:label"
inline constexpr ULONG kIdCheckedOut = 210171;    // "D:checked-out"
inline constexpr ULONG kIdCheckedIn = 210172;     // "D:checked-in"
inline constexpr ULONG kIdCheckedOutBy = 21073;   // "HV:checked-out-by"

// ---- version groups ----
inline constexpr ULONG kIdVGroupId = 100020;          // "HV:vgroupid"
inline constexpr ULONG kIdIsLatestVersion = 100024;   // "HV:islatestversion"
inline constexpr ULONG kIdNotes = 100094;             // "HV:notes"
inline constexpr ULONG kIdMaxVer = 100123;            // "HV:maxver"
inline constexpr ULONG kIdVerGroupEntries = 100130;   // "HV:vergroupentries"
inline constexpr ULONG kIdDocVersion = 100133;        // "HV:docversion"
inline constexpr ULONG kIdVersionGroup = 100512;      // "HV:versiongroup"
inline constexpr ULONG kIdDocVersionNumber = 210098;  // "HV:docversionnumber"

// ---- codes ----
inline constexpr HRESULT kHrFieldNotFound = Hr(0xC0042338u);
inline constexpr HRESULT kHrNoVersionGroup = Hr(0xC00423B1u);

// The integer of a reply value of any integer kind (0 for other kinds):
// the signed kinds sign-extended, the unsigned ones as they stand, a
// 64-bit one cut to its low 32 bits.
LONG IntegerOf(const PropVal& record);
// The same as a 64-bit number; `fallback` for a value of another kind.
LONGLONG Integer64Of(const PropVal& record, LONGLONG fallback = 0);
// The text of a reply value (empty for a null or non-text value).
std::wstring TextOf(const PropVal& record);
// Refuses caller text that would end a header line: E_INVALIDARG for a
// carriage return or line feed anywhere (the whole BSTR, past an embedded
// NUL too).
void CheckHeaderText(BSTR text);
void CheckHeaderText(std::wstring_view text);

}  // namespace repoclient
