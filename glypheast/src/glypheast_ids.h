// The fixed identities of glypheast: its application id, its type-library
// id (named in the class registrations), its class ids, and the ids of its
// registry scripts and strings.  Never change one.
#pragma once

#include "hvguid.h"
#include "wintypes.h"

namespace glypheast {

inline constexpr GUID kAppId = ::hv::GuidLiteral("20a5a58a-2282-42e8-8e6f-bb20a17235d2");
inline constexpr GUID kLibId = ::hv::GuidLiteral("4602b4e6-82f3-4c2f-8f02-da1559b26d3b");

// Registry scripts.
constexpr UINT kScriptAppId = 101;
constexpr UINT kScriptKSProcess = 102;
constexpr UINT kScriptKSProcessEx = 104;

// Strings of the program's table.
constexpr WORD kStrJapanese = 201;
constexpr WORD kStrChineseSimplified = 202;
constexpr WORD kStrChineseTraditional = 203;
constexpr WORD kStrKorean = 204;
constexpr WORD kStrSetImageSource = 301;
constexpr WORD kStrSetImageFileName = 302;
constexpr WORD kStrLoadImage = 303;
constexpr WORD kStrSetLanguage = 304;
constexpr WORD kStrSetStatus = 305;
constexpr WORD kStrPreprocess = 306;
constexpr WORD kStrRecognise = 307;
constexpr WORD kStrNotAString = 309;
constexpr WORD kStrEngineStart = 310;
constexpr WORD kStrInvalidDataType = 2028;
constexpr WORD kStrNoConfigurations = 4000;
constexpr WORD kStrComCallFailed = 4001;
constexpr WORD kStrNoSuchProperty = 4002;
constexpr WORD kStrCannotInsert = 4007;

}  // namespace glypheast

// The class id of glypheast.KSProcess.
inline constexpr GUID CLSID_KSProcess = ::hv::GuidLiteral("262dabee-af96-4f9f-87f5-e86e3465df00");
// The class id of glypheast.KSProcessEx.
inline constexpr GUID CLSID_KSProcessEx = ::hv::GuidLiteral("9f0b12ef-6eed-40c1-963d-5dd917f6e563");
