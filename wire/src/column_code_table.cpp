#include "wire/column_code_table.h"

#include <array>
#include <iterator>

namespace repoclient {
namespace {

constexpr ColumnCode kRows[] = {
    {0, 100, 100407},   // template field
    {1, 1, 100365},     // COLUMN_TYPE_ID
    {35, 19, 100383},   // COLUMN_TYPE_PARENTID
    {6, 10, 100367},    // COLUMN_TYPE_LINKTO
    {15, 52, 100386},   // COLUMN_TYPE_LINKTYPE
    {2, 2, 100366},     // COLUMN_TYPE_NAME
    {38, 41, 100384},   // COLUMN_TYPE_DISPLAYNAME
    {36, 3, 100385},    // COLUMN_TYPE_PATH
    {4, 6, 100368},     // COLUMN_TYPE_TEMPLATENAME
    {27, 7, 100369},    // COLUMN_TYPE_TEMPLATEID
    {5, 8, 100370},     // COLUMN_TYPE_VOLUMENAME
    {26, 9, 100371},    // COLUMN_TYPE_VOLUMEID
    {28, 34, 100397},   // COLUMN_TYPE_OCREDPAGES
    {7, 11, 100372},    // COLUMN_TYPE_FLAGS
    {8, 12, 100373},    // COLUMN_TYPE_CREATEDATE
    {9, 13, 100374},    // COLUMN_TYPE_LASTDATE
    {10, 14, 100375},   // COLUMN_TYPE_NUMPAGES
    {11, 54, 100387},   // COLUMN_TYPE_HIGHESTPAGE
    {12, 15, 100376},   // COLUMN_TYPE_MIMETYPE
    {13, 16, 100380},   // COLUMN_TYPE_EXTENSION
    {14, 17, 100382},   // COLUMN_TYPE_PERMISSIONS
    {41, 17, 100382},   // COLUMN_TYPE_PERMISSIONS_RAW
    {34, 18, 100381},   // COLUMN_TYPE_HASCHILDFOLDERS
    {39, 20, 100377},   // COLUMN_TYPE_ENTRYTYPE
    {51, 4, 100378},    // COLUMN_TYPE_UUID
    {52, 22, 100379},   // COLUMN_TYPE_ELEC_SIZE
    {40, 21, 100388},   // COLUMN_TYPE_ISINDEXED
    {49, 50, 100394},   // COLUMN_TYPE_TAGS
    {37, 40, 100393},   // COLUMN_TYPE_HITCOUNT
    {43, 55, 100395},   // COLUMN_TYPE_COLOR
    {31, 37, 100398},   // COLUMN_TYPE_VERSION
    {32, 38, 100400},   // COLUMN_TYPE_ISLATEST_VER
    {48, 49, 100399},   // COLUMN_TYPE_DOCLINK
    {42, 53, 100389},   // COLUMN_TYPE_CREATOR_SID
    {53, 63, 210297},   // COLUMN_TYPE_CREATOR_NAME
    {81, 61, 210295},   // COLUMN_TYPE_OWNER_SID
    {82, 62, 210296},   // COLUMN_TYPE_OWNER_NAME
    {55, 51, 210181},   // COLUMN_TYPE_PLOCK_OWNER_SID
    {54, 64, 210298},   // COLUMN_TYPE_PLOCK_OWNER_NAME
    {56, 46, 210182},   // COLUMN_TYPE_PLOCK_COMMENT
    {60, 58, 100401},   // COLUMN_TYPE_LOCK_OWNER_SID
    {59, 65, 210299},   // COLUMN_TYPE_LOCK_OWNER_NAME
    {61, 59, 210180},   // COLUMN_TYPE_LOCK_TYPE
    {57, 56, 100403},   // COLUMN_TYPE_ISNOTINDEXABLE
    {58, 57, 100404},   // COLUMN_TYPE_COMMENT
    {62, 60, 210248},   // COLUMN_TYPE_RECORDFOLDERID
    {63, 25, 210263},   // COLUMN_TYPE_SERIESCODE
    {64, 23, 210264},   // COLUMN_TYPE_CUTOFFCYCLE
    {65, 24, 210265},   // COLUMN_TYPE_REVIEWCYCLE
    {66, 28, 210266},   // COLUMN_TYPE_LOCATIONNAME
    {67, 47, 210267},   // COLUMN_TYPE_RETENTION_SCHEDULE
    {68, 48, 210268},   // COLUMN_TYPE_CUTOFF_CRITERION
    {69, 31, 210269},   // COLUMN_TYPE_EVENTDATE
    {70, 32, 210270},   // COLUMN_TYPE_CUTOFFDATE
    {71, 33, 210271},   // COLUMN_TYPE_CUTOFFELIG
    {72, 35, 210272},   // COLUMN_TYPE_LAST_REVIEWDATE
    {73, 44, 210273},   // COLUMN_TYPE_NEXT_REVIEWDATE
    {74, 29, 210274},   // COLUMN_TYPE_ISFROZEN
    {75, 30, 210275},   // COLUMN_TYPE_ISCLOSED
    {76, 39, 210276},   // COLUMN_TYPE_ISCUTOFF
    {77, 36, 210277},   // COLUMN_TYPE_ISVITAL
    {78, 26, 210278},   // COLUMN_TYPE_DISPTYPE
    {79, 27, 210279},   // COLUMN_TYPE_LOCATION
    {80, 43, 210280},   // COLUMN_TYPE_DISPACTION
    {83, 66, 210287},   // COLUMN_TYPE_FILINGDATE
    {84, 67, 210288},   // COLUMN_TYPE_FINALDISPDATE
    {85, 68, 210318},   // COLUMN_TYPE_FILTEREXPR
    {86, 69, 210319},   // COLUMN_TYPE_INHERIT_FILTER
};
static_assert(std::size(kRows) == 68);

// The property of each wire code, read for every column of every listing
// reply: the table's first row of a code, as the search of the rows finds
// it.
constexpr size_t kCodeSlots = 128;
constexpr std::array<ULONG, kCodeSlots> kPropertyByCode = [] {
  std::array<ULONG, kCodeSlots> byCode{};
  for (size_t i = std::size(kRows); i-- > 0;)
    if (kRows[i].code >= 0 && static_cast<size_t>(kRows[i].code) < kCodeSlots)
      byCode[static_cast<size_t>(kRows[i].code)] = kRows[i].propertyId;
  return byCode;
}();

}  // namespace

std::span<const ColumnCode> ColumnCodeTable() { return kRows; }

ULONG ColumnCodeToPropertyId(LONG code) {
  if (code >= 0 && static_cast<size_t>(code) < kCodeSlots) return kPropertyByCode[static_cast<size_t>(code)];
  for (const ColumnCode& row : kRows)
    if (row.code == code) return row.propertyId;
  return 0;
}

LONG PropertyIdToColumnCode(ULONG propertyId) {
  for (const ColumnCode& row : kRows)
    if (row.propertyId == propertyId) return row.code;
  return -1;
}

}  // namespace repoclient
