// The library's own result codes that protocol code throws or tests for.
//
// Client codes are 0x80040300-0x80040530 (their texts are the string-table
// entries of their low 16 bits); the server's codes are the other facility-4
// HRESULTs (0xC004xxxx errors, 0x4004xxxx warnings) as the server sends them.
//
// Thread safety: constants only.
#pragma once

#include "winerror.h"
#include "wintypes.h"

namespace repoclient {

constexpr HRESULT Hr(uint32_t code) { return static_cast<HRESULT>(code); }

// Set when the text of a failure already stands in the thread's error
// object as "[<code>] <text>"; the COM method handlers unwrap it.
inline constexpr HRESULT kHrDescriptionSet = Hr(0x80040205u);

// Client codes.
inline constexpr HRESULT kHrClientBase = Hr(0x80040000u);
inline constexpr HRESULT kHrUnknownError = Hr(0x80040300u);
inline constexpr HRESULT kHrNoConnectionSet = Hr(0x80040303u);
inline constexpr HRESULT kHrNotIdentified = Hr(0x80040304u);
inline constexpr HRESULT kHrUnsupportedProperty = Hr(0x80040306u);
inline constexpr HRESULT kHrUnexpectedNull = Hr(0x8004030Bu);
inline constexpr HRESULT kHrNoResponse = Hr(0x8004030Cu);
inline constexpr HRESULT kHrBadResponse = Hr(0x8004030Du);
inline constexpr HRESULT kHrInvalidRepositoryName = Hr(0x8004030Fu);
inline constexpr HRESULT kHrInvalidObjectName = Hr(0x80040315u);
inline constexpr HRESULT kHrInvalidDatabaseObject = Hr(0x8004031Cu);
inline constexpr HRESULT kHrIcuFailed = Hr(0x8004031Eu);
inline constexpr HRESULT kHrNoMoreWords = Hr(0x80040365u);
inline constexpr HRESULT kHrOutOfMemory = Hr(0x80040400u);
inline constexpr HRESULT kHrGeneralWmi = Hr(0x80040530u);

// Collections: an index outside 1..Count, a row the collection does not
// hold, a row it holds already.
inline constexpr HRESULT kHrIndexOutOfRange = Hr(0x80040410u);
inline constexpr HRESULT kHrNotInCollection = Hr(0x80040411u);
inline constexpr HRESULT kHrAlreadyInCollection = Hr(0x80040412u);

// A request text holding a character no XML document can carry.
inline constexpr HRESULT kHrTextNotXml = Hr(0x80070057u);  // E_INVALIDARG

// Server codes the client raises itself.
inline constexpr HRESULT kHrServerInvalidObjectName = Hr(0xC004233Bu);
inline constexpr HRESULT kHrServerOutOfRange = Hr(0xC004233Cu);

// Low words of client codes kept in VT_ERROR values of reply trees.
inline constexpr uint16_t kValueEmpty = 0x30B;
inline constexpr uint16_t kValueMalformed = 0x30D;
inline constexpr uint16_t kValueNoMemory = 0x400;

}  // namespace repoclient
