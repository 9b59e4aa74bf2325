// The two forms of a notification body: a line of space-separated tokens
// ("NOTIFICATION <name> <session> <EVENT> <sequence> <SID> <fields...>
// [<missed>]") and an XML document (HV:notification).  Each parse fills a
// record from scratch; true for a known event, false for an unknown event
// word (the notification is dropped); a malformed body, token or element
// throws 0x8004030D.
#pragma once

#include <string_view>

#include "notify/notification_record.h"

namespace repoclient {

bool ParseNotificationText(std::string_view body, NotificationRecord& record);
bool ParseNotificationXml(std::string_view body, NotificationRecord& record);

}  // namespace repoclient
