// Records management in the engine: the records vocabulary (cycles,
// events, cutoff criteria, locations, retention schedules with their
// transfers: records_definitions.cpp), and the records state of entries
// (records_entries.cpp): record series, the record folders directly in a
// series, the records inside a record folder, their properties, event
// dates, the cutoff and the schedule's dates computed from them, the
// disposition steps, and freezes.
//
// What the other handlers call:
//
//   FreezeRefusal      the one test of freezes every change of an entry
//                      passes (its properties, fields, content, pages,
//                      annotations, list, versions, name, place, its
//                      removal): a freeze placed on the entry or on a
//                      folder above it refuses the change with 403 "The
//                      action is forbidden because the entry is frozen."
//                      before anything is changed
//   MarkRecordsEntry   a new entry's records flags: a record series
//                      carries ENTRY_FLAG_RECSERIES, a folder made
//                      directly in a series ENTRY_FLAG_RECFOLDER
//   AddRecordColumns   the record folder an entry belongs to, as the
//                      column a listing row carries (the folder itself for
//                      a record folder, 0 outside one)
//
// Dates are kept as OLE automation dates (days since 1899-12-30), as
// the client sends and reads them, stored in whole seconds.
//
// Thread safety: everything runs under the store's lock (inside
// WithDatabase).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "localengine/router.h"

namespace repoclient {
class PropVal;
}

namespace localengine {

inline constexpr uint32_t kEntryFrozen = 0xC00423D6;  // "The action is forbidden because the entry is frozen."
inline constexpr int64_t kFlagRecordFolder = 64, kFlagRecordSeries = 128;

std::optional<Reply> FreezeRefusal(sqlite3* db, int64_t entry);
// The same for a tree taken away or moved whole (`tree`: its top first,
// then every entry below it): a freeze above the top or on any of them.
std::optional<Reply> FreezeRefusalOfTree(sqlite3* db, const std::vector<int64_t>& tree);
void MarkRecordsEntry(sqlite3* db, int64_t entry);
void AddRecordColumns(sqlite3* db, int64_t entry, repoclient::PropVal& row);
// Whether definition `id` of the records table `table` (one of the
// vocabulary's, by the engine's own name) exists in `repository`; 0,
// which refers to none, counts as existing.
bool RecordsDefinitionExists(sqlite3* db, const char* table, int64_t repository, int64_t id);

// The records event numbers of the audit trail (the client's event types);
// recorded through RecordAuditEvent, which keeps those whose class it
// audits.
namespace records_event {
inline constexpr int kAddEditTransfer = 65, kDeleteTransfer = 66, kAddEditSchedule = 67, kDeleteSchedule = 68,
                     kAddEditCutoffCriterion = 69, kDeleteCutoffCriterion = 70, kAddEditEvent = 71, kDeleteEvent = 72,
                     kSetEventDate = 73, kUnsetEventDate = 74, kCutoff = 75, kUncutoff = 76, kFreeze = 77,
                     kUnfreeze = 78, kClose = 79, kReopen = 80, kConfirmFinal = 83, kConfirmTransfer = 84,
                     kSetTrigger = 85, kUnsetTrigger = 86;
}  // namespace records_event

}  // namespace localengine
