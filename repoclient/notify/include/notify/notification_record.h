// NotificationRecord: the plain record of one change notification the
// server pushed over HRNP, filled by the parsers, queued by the
// notification manager and held by each notification object.  Texts are
// BSTRs the record owns: a copy duplicates them, so a copy outlives its
// source.
#pragma once

#include <cstdint>

#include "atlbase.h"
#include "oleauto.h"

namespace repoclient {

struct NotificationRecord {
  long Type = 0;
  long ConnectionID = 0;
  int64_t SequenceNumber = 0;
  CComBSTR SourcePath;
  CComBSTR DestPath;
  CComBSTR SourceGUID;
  CComBSTR DestGUID;
  CComBSTR TargetGUID;
  long SourceID = 0;
  long DestID = 0;
  long TargetID = 0;
  long EntryType = 0;
  long TargetEntryType = 0;
  long Activities = 0;
  CComBSTR SID;
  long MissedNotifications = 0;
};

}  // namespace repoclient
