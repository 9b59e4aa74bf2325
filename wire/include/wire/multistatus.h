// WebDAV multistatus replies: ConvertMultiStatus rewrites a parsed reply
// tree into one row record (id 100507) per resource holding its href and
// properties, with per-resource and per-propstat statuses turned into
// VT_ERROR values; CheckMultiStatusReply throws the first failure such a
// tree records; GetRecordErrorCode gives the code of one failed record.
//
// Thread safety: reentrant; the tree belongs to the caller's thread.
#pragma once

#include <memory>

#include "wire/prop_val.h"

namespace repoclient {

inline constexpr ULONG kIdMultiStatus = 100607;
inline constexpr ULONG kIdResponse = 210024;
inline constexpr ULONG kIdHref = 210012;
inline constexpr ULONG kIdPropStat = 210026;
inline constexpr ULONG kIdStatus = 210038;
inline constexpr ULONG kIdProp = 210015;
inline constexpr ULONG kIdHvErrorCode = 100800;
inline constexpr ULONG kIdErrorString = 210316;
inline constexpr ULONG kIdRow = 100507;

// Replaces `tree` by its converted form; a null tree or a root without
// children stays.  Throws 0x8004030D for a malformed multistatus (the
// caller's tree is then unchanged).
void ConvertMultiStatus(std::shared_ptr<PropVal>& tree);
// One response of a multistatus, the pieces ConvertMultiStatus is made of
// (a reader converting each response as it ends uses them too):
// CheckMultiStatusResponse throws 0x8004030D for a malformed response and
// gives the size of its row's list; MultiStatusRow makes the row (`mine`:
// the response's records are moved, not copied);
// ConvertMultiStatusResponse replaces the response by its row, moving its
// records when no one else holds its list; given `place` (the reading
// thread's block of the reply, see PropListRef::MakeIn), either puts the
// row's list there.  KeepRowsOnly leaves a root whose children are rows
// nothing else: no value, attributes or name.
size_t CheckMultiStatusResponse(const PropVal& response);
PropVal MultiStatusRow(PropVal& response, size_t size, bool mine, TextBlock* place = nullptr);
void ConvertMultiStatusResponse(PropVal& response, TextBlock* place = nullptr);
void KeepRowsOnly(PropVal& root);
// The code of a record whose value is an error; 0x80040205 when its
// "HV:errorstring" formats the server text.
HRESULT GetRecordErrorCode(const PropVal& record);
// Throws the first failure recorded in a converted multistatus tree.
void CheckMultiStatusReply(const PropVal& reply);

}  // namespace repoclient
