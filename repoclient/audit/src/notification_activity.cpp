// The activity a received notification describes: its record's fields put
// where each kind's class keeps them, bound to the repository object and
// session of the manager that received it.
#include "audit/activity.h"
#include "notify/notification.h"

namespace repoclient {

namespace {

std::wstring Text(const CComBSTR& text) { return std::wstring(text ? text.m_str : L"", text.Length()); }

ActivityFields FieldsOf(const NotificationRecord& r) {
  ActivityFields f;
  f.entryType = r.EntryType;
  switch (r.Type) {
    case ACTIVITY_TYPE_CREATE_ENTRY:
    case ACTIVITY_TYPE_RELEASE_ENTRY:
    case ACTIVITY_TYPE_RESTORE_ENTRY:
      f.path = Text(r.DestPath);
      f.guid = Text(r.DestGUID);
      f.id = r.DestID;
      f.activities = static_cast<ULONG>(r.Activities);
      break;
    case ACTIVITY_TYPE_DELETE_ENTRY:
      f.path = Text(r.SourcePath);
      f.guid = Text(r.SourceGUID);
      f.id = r.SourceID;
      // A shortcut's target; for any other entry the activity names the
      // entry itself.
      f.targetGuid = Text(r.TargetGUID);
      f.targetId = r.TargetID;
      break;
    case ACTIVITY_TYPE_COPY_ENTRY:
      f.path = Text(r.SourcePath);
      f.guid = Text(r.SourceGUID);
      f.id = r.SourceID;
      f.path2 = Text(r.DestPath);
      f.guid2 = Text(r.DestGUID);
      f.id2 = r.DestID;
      break;
    case ACTIVITY_TYPE_MOVE_ENTRY:
      f.path = Text(r.SourcePath);
      f.path2 = Text(r.DestPath);
      // The text form carries the entry in both source and destination,
      // the XML form only as the source.
      f.guid = Text(r.DestGUID.Length() != 0 ? r.DestGUID : r.SourceGUID);
      f.id = r.DestID != 0 ? r.DestID : r.SourceID;
      break;
    case ACTIVITY_TYPE_DELETE_TEMPLATE_FIELD:
      f.name = Text(r.SourcePath);
      f.id = r.SourceID;
      break;
    case ACTIVITY_TYPE_MODIFY_TEMPLATE_FIELD:
      f.name = Text(r.DestPath);
      f.id = r.DestID;
      break;
    case ACTIVITY_TYPE_MODIFY_DATABASE_OPTION:
      f.name = Text(r.DestPath);
      break;
    default:
      break;
  }
  return f;
}

}  // namespace

void InstallNotificationActivity() {
  g_makeNotificationActivity = [](CHVNotification& notification, const NotificationRecord& record) {
    return ActivityFromFields(notification.Database(), notification.Session(), record.Type, record.SequenceNumber,
                              Text(record.SID), FieldsOf(record));
  };
}

namespace {
const bool installed = (InstallNotificationActivity(), true);
}  // namespace

}  // namespace repoclient
