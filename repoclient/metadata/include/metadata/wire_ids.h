// Property, element and header ids of the template and template-field
// requests and replies (the property-id dictionary gives their wire
// names), and the codes the classes of this room report.
#pragma once

#include "wire/error_codes.h"
#include "wintypes.h"

namespace repoclient::metadata_ids {

// ---- properties and elements ----
inline constexpr ULONG kName = 10001;
inline constexpr ULONG kId = 10009;
inline constexpr ULONG kDescrip = 100036;
inline constexpr ULONG kCondition = 100149;
inline constexpr ULONG kConditionError = 100151;
inline constexpr ULONG kPropType = 100330;
inline constexpr ULONG kCol = 100332;
inline constexpr ULONG kPropFlags = 100333;
inline constexpr ULONG kColumnPropset = 100368;
inline constexpr ULONG kColumnPropsetId = 100369;
inline constexpr ULONG kV = 100417;
inline constexpr ULONG kDef = 100418;
inline constexpr ULONG kProp = 100503;
inline constexpr ULONG kPset = 100504;
inline constexpr ULONG kProperties = 100602;
inline constexpr ULONG kList = 100604;
inline constexpr ULONG kPropDef = 100732;
inline constexpr ULONG kPropSetDef = 100733;
inline constexpr ULONG kMaxLength = 100808;
inline constexpr ULONG kPsetCount = 210161;
inline constexpr ULONG kAccessMask = 210307;
inline constexpr ULONG kOnPropMergeConflict = 210308;
inline constexpr ULONG kRemoveFromPsets = 210309;
inline constexpr ULONG kPropMerge = 210310;
inline constexpr ULONG kEntryCount = 210340;

// ---- headers ----
inline constexpr ULONG kHeaderOverwrite = 200050;
inline constexpr ULONG kHeaderDepth = 200051;
inline constexpr ULONG kHeaderId = 200070;

// ---- codes ----
inline constexpr HRESULT kHrExistsAlready = Hr(0x80040307u);   // Create on an existing object
inline constexpr HRESULT kHrFieldNotFound = Hr(0x80040320u);   // no field of that name
inline constexpr HRESULT kHrTooFewFields = Hr(0x80040331u);    // a merge of fewer than two
inline constexpr HRESULT kHrIncompatibleFields = Hr(0x80040356u);
inline constexpr HRESULT kHrServerObjectExists = Hr(0xC004232Au);  // the server's "Object already exists."

// The longest template or field name.
inline constexpr UINT kMaxNameLength = 63;

}  // namespace repoclient::metadata_ids
