// Property, element and header ids of the content requests and replies
// (the property-id dictionary gives their wire names), and the codes the
// content classes report.
#pragma once

#include "wire/error_codes.h"
#include "wintypes.h"

namespace repoclient::content {

// ---- headers ----
inline constexpr ULONG kHeaderContentType = 200000;  // "Content-Type"
inline constexpr ULONG kHeaderDepth = 200051;        // "Depth"
inline constexpr ULONG kHeaderIf = 200053;           // "If"
inline constexpr ULONG kHeaderDestination = 200055;  // "Destination"
inline constexpr ULONG kHeaderDeleteElec = 200072;   // "X-HV-DeleteElec"
inline constexpr ULONG kHeaderPageId = 200076;       // "X-HV-PageID"

// ---- electronic file ----
inline constexpr ULONG kIdExtension = 100086;       // HV:extension
inline constexpr ULONG kIdBrowse = 100360;          // HV:browse
inline constexpr ULONG kIdColumns = 100361;         // HV:columns
inline constexpr ULONG kIdColumnMimeType = 100376;  // HV:column_mimetype
inline constexpr ULONG kIdColumnElecSize = 100379;  // HV:column_elecsize
inline constexpr ULONG kIdColumnExtension = 100380; // HV:column_extension
inline constexpr ULONG kIdDepth = 100405;           // HV:depth
inline constexpr ULONG kIdRow = 100507;             // a converted response / listing row
inline constexpr ULONG kIdEntryListing = 100608;    // HV:entrylisting
inline constexpr ULONG kIdEdocMime = 100809;        // HV:edocmime
inline constexpr ULONG kIdContentLength = 210004;   // D:getcontentlength
inline constexpr ULONG kIdContentType = 210005;     // D:getcontenttype
inline constexpr ULONG kIdHref = 210012;            // D:href
inline constexpr ULONG kIdPropFind = 210014;        // D:propfind
inline constexpr ULONG kIdProp = 210015;            // D:prop
inline constexpr ULONG kIdPropertyUpdate = 210033;  // D:propertyupdate
inline constexpr ULONG kIdSet = 210034;             // D:set
inline constexpr ULONG kIdFilePath = 210178;        // HV:filepath
inline constexpr ULONG kIdMultiStatusRoot = 100607; // D:multistatus

// ---- pages ----
inline constexpr ULONG kIdPageNum = 100104;      // HV:pagenum
inline constexpr ULONG kIdPageCount = 100119;    // HV:page-count
inline constexpr ULONG kIdAnnotations = 100132;  // HV:annotations
inline constexpr ULONG kIdSize = 100190;         // HV:size
inline constexpr ULONG kIdFlags = 100326;        // HV:flags
inline constexpr ULONG kIdMask = 100440;         // HV:mask
inline constexpr ULONG kIdText = 100034;         // HV:text
inline constexpr ULONG kIdPageInfo = 100408;     // HV:page-info
inline constexpr ULONG kIdPage = 100409;         // HV:page
inline constexpr ULONG kIdImgPart = 100410;      // HV:imgpart
inline constexpr ULONG kIdHvtPart = 100411;      // HV:hvtpart
inline constexpr ULONG kIdLocPart = 100412;      // HV:locpart
inline constexpr ULONG kIdTxtPart = 100413;      // HV:txtpart
inline constexpr ULONG kIdEtag = 100414;         // HV:etag
inline constexpr ULONG kIdPageId = 100422;       // HV:pageid
inline constexpr ULONG kIdWidth = 100761;        // HV:width
inline constexpr ULONG kIdHeight = 100762;       // HV:height
inline constexpr ULONG kIdDocInfo = 100835;      // HV:doc-info
inline constexpr ULONG kIdBpp = 210184;          // HV:bpp
inline constexpr ULONG kIdXdpi = 210185;         // HV:xdpi
inline constexpr ULONG kIdYdpi = 210186;         // HV:ydpi
inline constexpr ULONG kIdImgCount = 210141;     // HV:img-count
inline constexpr ULONG kIdTxtCount = 210142;     // HV:txt-count
inline constexpr ULONG kIdLocCount = 210143;     // HV:loc-count
inline constexpr ULONG kIdHvtCount = 210144;     // HV:hvt-count
inline constexpr ULONG kIdDocStats = 210155;     // HV:doc-stats

// ---- geometry ----
inline constexpr ULONG kIdRect = 100450;   // HV:r
inline constexpr ULONG kIdX1 = 100455;     // HV:x1
inline constexpr ULONG kIdY1 = 100456;     // HV:y1
inline constexpr ULONG kIdX2 = 100457;     // HV:x2
inline constexpr ULONG kIdY2 = 100458;     // HV:y2
inline constexpr ULONG kIdPoint = 100702;  // HV:pt
inline constexpr ULONG kIdX = 100453;      // HV:x
inline constexpr ULONG kIdY = 100454;      // HV:y

// ---- codes ----
inline constexpr HRESULT kHrActionNotPermitted = Hr(0x80040312u);
inline constexpr HRESULT kHrInvalidStream = Hr(0x80040317u);
inline constexpr HRESULT kHrInvalidStreamState = Hr(0x80040318u);
inline constexpr HRESULT kHrNoTextData = Hr(0x80040340u);
inline constexpr HRESULT kHrNoImageData = Hr(0x80040341u);
inline constexpr HRESULT kHrNoElectronicFile = Hr(0x80040342u);
inline constexpr HRESULT kHrStreamNotOpen = Hr(0x80040367u);
inline constexpr HRESULT kHrStreamAlreadyOpen = Hr(0x80040368u);
inline constexpr HRESULT kHrImageTooSmall = Hr(0x80040369u);
inline constexpr HRESULT kHrPageNotInDocument = Hr(0x80040373u);
inline constexpr HRESULT kHrTextTooLarge = Hr(0x80040375u);
inline constexpr HRESULT kHrLocationsTooLarge = Hr(0x80040376u);
inline constexpr HRESULT kHrEmptyWord = Hr(0x80040393u);
inline constexpr HRESULT kHrWordDelimiterGroups = Hr(0x80040394u);
inline constexpr HRESULT kHrNoDelimiterBeforeWord = Hr(0x80040395u);
inline constexpr HRESULT kHrIndexOutOfRange = Hr(0x80040410u);
inline constexpr HRESULT kHrProtectedAnnotation = Hr(0x80040452u);
inline constexpr HRESULT kHrFileRead = Hr(0x80040486u);
inline constexpr HRESULT kHrFileWrite = Hr(0x80040488u);
inline constexpr HRESULT kHrPortionMissing = Hr(0xC004232Bu);  // a server code

// Bytes one stream chunk carries.
inline constexpr DWORD kStreamChunk = 131072;

}  // namespace repoclient::content
