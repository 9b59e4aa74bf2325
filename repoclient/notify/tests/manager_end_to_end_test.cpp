// Notification managers against the local engine: one session subscribes
// to a folder while another changes entries in it; every change arrives
// once and in order and hands out the activity it describes, managers
// sharing a session each get their own, a killed engine is reported and
// the manager connects again, and a session finds the notification port of
// an engine started again on its HTTP port.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "audit/activity.h"
#include "engine_folder.h"
#include "entries/document.h"
#include "entries/folder.h"
#include "hrnp/hrnp.h"
#include "wire/error_codes.h"
#include "wire/property_dictionary.h"
#include "server_test_support.h"

extern char** environ;

namespace repoclient::testing {
namespace {

class ManagerEndToEnd : public ServerRoomTest {
 protected:
  void SetUp() override {
    ServerRoomTest::SetUp();
    InstallNotificationActivity();
    ASSERT_NO_FATAL_FAILURE(engine.Open());
    changer = engine.NewSession();
  }

  CComPtr<IHVNotificationManager> Manager(IDispatch* repository) {
    CComPtr<IDispatch> made;
    EXPECT_EQ(CComQIPtr<IHVDatabase>(repository)->GetNotificationManager(&made), S_OK);
    return CComQIPtr<IHVNotificationManager>(made).p;
  }
  CComPtr<IDispatch> Folder(IDispatch* repository, const wchar_t* path) {
    CComPtr<IDispatch> entry;
    EXPECT_EQ(CComQIPtr<IHVDatabase>(repository)->GetEntryByPath(CComBSTR(path), &entry), S_OK) << path;
    return entry;
  }
  CComPtr<IDispatch> MakeFolder(IDispatch* repository, const wchar_t* name) {
    CComPtr<IDispatch> root;
    EXPECT_EQ(CComQIPtr<IHVDatabase>(repository)->get_RootFolder(&root), S_OK);
    CComPtr<IHVFolder> folder;
    EXPECT_EQ(CHVFolder::CreateInstance(&folder), S_OK);
    EXPECT_EQ(folder->Create(CComBSTR(name), root, VARIANT_FALSE), S_OK);
    return CComQIPtr<IDispatch>(folder).p;
  }
  CComPtr<IHVDocument> MakeDocument(IDispatch* folder, const std::wstring& name) {
    CComPtr<IHVDocument> doc;
    EXPECT_EQ(CHVDocument::CreateInstance(&doc), S_OK);
    EXPECT_EQ(doc->Create(CComBSTR(name.c_str()), folder, nullptr, VARIANT_FALSE), S_OK);
    return doc;
  }
  // The next notification within `ms`, or null.
  static CComQIPtr<IHVNotification> Next(IHVNotificationManager* manager, LONG ms = 5000) {
    CComPtr<IDispatch> got;
    HRESULT hr = manager->WaitGetNotification(ms, &got);
    EXPECT_TRUE(hr == S_OK || hr == S_FALSE) << std::hex << hr;
    return CComQIPtr<IHVNotification>(got);
  }
  // `manager`: one of the repository's session, subscribed to every change
  // and told of one; then the engine is killed, and the end of the stream
  // is reported, not waited out.
  void WatchThenKillTheEngine(CComPtr<IHVNotificationManager>& manager);
  EngineFolder engine;
  CComPtr<IDispatch> changer;
};

TEST_F(ManagerEndToEnd, EveryChangeInTheFolderArrivesOnceInOrder) {
  // The changes come from a session other than the subscriber's.
  ASSERT_NE(CHVDatabase::FromDispatch(changer)->GetSession(false).p,
            CHVDatabase::FromDispatch(engine.repository)->GetSession(false).p);
  MakeFolder(changer, L"F");
  CComPtr<IHVNotificationManager> manager = Manager(engine.repository);
  ASSERT_EQ(manager->Connect(), S_OK);
  LONG id = 0;
  ASSERT_EQ(manager->SubscribeNotification(SUBSCRIPTION_TYPE_FOLDER_CHILDREN, Folder(engine.repository, L"\\F"),
                                           NOTIFICATION_SUBSCRIPTION_ALL, NOTIFICATION_FLAG_DEFAULT, &id),
            S_OK);
  EXPECT_EQ(id, 1);
  // The same folder again: the same subscription.
  LONG again = 0;
  EXPECT_EQ(manager->SubscribeNotification(SUBSCRIPTION_TYPE_FOLDER_CHILDREN, Folder(engine.repository, L"\\F"),
                                           NOTIFICATION_SUBSCRIPTION_CREATE_ENTRY, NOTIFICATION_FLAG_DEFAULT, &again),
            S_FALSE);
  EXPECT_EQ(again, 1);
  CComPtr<IDispatch> folder = Folder(changer, L"\\F");
  std::vector<LONG> ids;
  for (int i = 0; i < 20; ++i) {
    CComPtr<IHVDocument> doc = MakeDocument(folder, L"Doc" + std::to_wstring(i));
    LONG made = 0;
    CComQIPtr<IHVEntry>(doc)->get_ID(&made);
    ids.push_back(made);
    if (i == 19) {
      ASSERT_EQ(CComQIPtr<IHVEntry>(doc)->Delete(), S_OK);
    }
  }
  LONGLONG last = 0;
  for (int i = 0; i < 21; ++i) {
    CComQIPtr<IHVNotification> n = Next(manager);
    if (!n) FAIL() << "notification " << i << " did not arrive";
    Activity_Type type = ACTIVITY_TYPE_UNKNOWN;
    LONGLONG sequence = 0;
    ASSERT_EQ(n->get_Type(&type), S_OK);
    ASSERT_EQ(n->get_SequenceNumber(&sequence), S_OK);
    EXPECT_EQ(type, i < 20 ? ACTIVITY_TYPE_CREATE_ENTRY : ACTIVITY_TYPE_DELETE_ENTRY) << i;
    EXPECT_GT(sequence, last);
    last = sequence;
    CComBSTR sid;
    EXPECT_EQ(n->get_SID(&sid), S_OK);
    EXPECT_EQ(std::wstring(sid.m_str).rfind(L"S-1-9-12246189-", 0), 0u);
  }
  // Each once: nothing more.
  CComPtr<IDispatch> none;
  EXPECT_EQ(manager->WaitGetNotification(0, &none), S_FALSE);
  EXPECT_EQ(none, nullptr);
  LONG queued = -1;
  EXPECT_EQ(manager->get_QueuedNotificationCount(&queued), S_OK);
  EXPECT_EQ(queued, 0);
}

// A text member's value ("<failed>" when it fails) and a long member's (-1).
template <class I>
std::wstring TextOf(I* object, HRESULT (I::*member)(BSTR*)) {
  CComBSTR text;
  if (object == nullptr || FAILED((object->*member)(&text))) return L"<failed>";
  return std::wstring(text.m_str ? text.m_str : L"");
}
template <class I>
LONG LongOf(I* object, HRESULT (I::*member)(LONG*)) {
  LONG value = -1;
  if (object == nullptr || FAILED((object->*member)(&value))) return -1;
  return value;
}

TEST_F(ManagerEndToEnd, EachChangeHandsOutTheActivityItDescribes) {
  CComPtr<IDispatch> folder = MakeFolder(changer, L"F"), root;
  ASSERT_EQ(CComQIPtr<IHVDatabase>(changer)->get_RootFolder(&root), S_OK);
  CComPtr<IHVNotificationManager> manager = Manager(engine.repository);
  ASSERT_EQ(manager->Connect(), S_OK);
  LONG id = 0;
  ASSERT_EQ(manager->SubscribeNotification(SUBSCRIPTION_TYPE_ALL, nullptr, NOTIFICATION_SUBSCRIPTION_ALL,
                                           NOTIFICATION_FLAG_DEFAULT, &id),
            S_OK);
  CComQIPtr<IHVEntry> doc(MakeDocument(folder, L"Doc"));
  CComPtr<IHVDocument> made;
  ASSERT_EQ(CHVDocument::CreateInstance(&made), S_OK);
  ASSERT_EQ(made->CreateCopyOf(doc, CComBSTR(L"Copy"), folder, VARIANT_FALSE), S_OK);
  CComQIPtr<IHVEntry> copy(made);
  ASSERT_EQ(copy->Move(root, VARIANT_FALSE), S_OK);
  const std::wstring docGuid = TextOf(doc.p, &IHVEntry::get_EntryGUID),
                     copyGuid = TextOf(copy.p, &IHVEntry::get_EntryGUID),
                     folderGuid = TextOf(CComQIPtr<IHVEntry>(folder).p, &IHVEntry::get_EntryGUID),
                     rootGuid = TextOf(CComQIPtr<IHVEntry>(root).p, &IHVEntry::get_EntryGUID);
  const LONG docId = LongOf(doc.p, &IHVEntry::get_ID), copyId = LongOf(copy.p, &IHVEntry::get_ID),
             folderId = LongOf(CComQIPtr<IHVEntry>(folder).p, &IHVEntry::get_ID);
  ASSERT_EQ(copy->Delete(), S_OK);

  // The next notification's activity, checked against the notification.
  auto activity = [&](Activity_Type expected) -> CComPtr<IDispatch> {
    CComQIPtr<IHVNotification> n = Next(manager);
    if (!n) {
      ADD_FAILURE() << "no notification of kind " << expected;
      return nullptr;
    }
    CComPtr<IDispatch> got;
    EXPECT_EQ(n->get_Activity(&got), S_OK);
    CComQIPtr<IHVActivity> common(got);
    if (!common) {
      ADD_FAILURE() << "no activity for kind " << expected;
      return nullptr;
    }
    Activity_Type kind = ACTIVITY_TYPE_UNKNOWN;
    LONGLONG asn = -1, notified = -2;
    CComBSTR sid, notifiedSid;
    EXPECT_EQ(common->get_Type(&kind), S_OK);
    EXPECT_EQ(kind, expected);
    EXPECT_EQ(common->get_SequenceNumber(&asn), S_OK);
    EXPECT_EQ(n->get_SequenceNumber(&notified), S_OK);
    EXPECT_EQ(asn, notified);
    EXPECT_EQ(common->get_SID(&sid), S_OK);
    EXPECT_EQ(n->get_SID(&notifiedSid), S_OK);
    EXPECT_EQ(std::wstring(sid.m_str ? sid.m_str : L""), std::wstring(notifiedSid.m_str ? notifiedSid.m_str : L"-"));
    return got;
  };

  CComQIPtr<IHVCreateEntryActivity> created(activity(ACTIVITY_TYPE_CREATE_ENTRY));
  ASSERT_TRUE(created);
  EXPECT_EQ(TextOf(created.p, &IHVCreateEntryActivity::get_EntryPath), L"\\F\\Doc");
  EXPECT_EQ(TextOf(created.p, &IHVCreateEntryActivity::get_EntryGUID), docGuid);
  EXPECT_EQ(LongOf(created.p, &IHVCreateEntryActivity::get_EntryID), docId);
  EXPECT_EQ(TextOf(created.p, &IHVCreateEntryActivity::get_ParentPath), L"\\F\\");
  // The notification does not carry the parent: it is read from the log.
  EXPECT_EQ(TextOf(created.p, &IHVCreateEntryActivity::get_ParentGUID), folderGuid);
  EXPECT_EQ(LongOf(created.p, &IHVCreateEntryActivity::get_ParentID), folderId);

  CComQIPtr<IHVCopyEntryActivity> copied(activity(ACTIVITY_TYPE_COPY_ENTRY));
  ASSERT_TRUE(copied);
  EXPECT_EQ(TextOf(copied.p, &IHVCopyEntryActivity::get_SourceEntryPath), L"\\F\\Doc");
  EXPECT_EQ(TextOf(copied.p, &IHVCopyEntryActivity::get_SourceEntryGUID), docGuid);
  EXPECT_EQ(LongOf(copied.p, &IHVCopyEntryActivity::get_SourceEntryID), docId);
  EXPECT_EQ(TextOf(copied.p, &IHVCopyEntryActivity::get_DestEntryPath), L"\\F\\Copy");
  EXPECT_EQ(TextOf(copied.p, &IHVCopyEntryActivity::get_DestEntryGUID), copyGuid);
  EXPECT_EQ(LongOf(copied.p, &IHVCopyEntryActivity::get_DestEntryID), copyId);
  EXPECT_EQ(TextOf(copied.p, &IHVCopyEntryActivity::get_DestParentGUID), folderGuid);

  CComQIPtr<IHVMoveEntryActivity> moved(activity(ACTIVITY_TYPE_MOVE_ENTRY));
  ASSERT_TRUE(moved);
  EXPECT_EQ(TextOf(moved.p, &IHVMoveEntryActivity::get_SourceEntryPath), L"\\F\\Copy");
  EXPECT_EQ(TextOf(moved.p, &IHVMoveEntryActivity::get_DestEntryPath), L"\\Copy");
  EXPECT_EQ(TextOf(moved.p, &IHVMoveEntryActivity::get_EntryGUID), copyGuid);
  EXPECT_EQ(LongOf(moved.p, &IHVMoveEntryActivity::get_EntryID), copyId);
  EXPECT_EQ(TextOf(moved.p, &IHVMoveEntryActivity::get_SourceParentGUID), folderGuid);
  EXPECT_EQ(TextOf(moved.p, &IHVMoveEntryActivity::get_DestParentGUID), rootGuid);

  CComQIPtr<IHVDeleteEntryActivity> deleted(activity(ACTIVITY_TYPE_DELETE_ENTRY));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(TextOf(deleted.p, &IHVDeleteEntryActivity::get_EntryPath), L"\\Copy");
  EXPECT_EQ(TextOf(deleted.p, &IHVDeleteEntryActivity::get_EntryGUID), copyGuid);
  EXPECT_EQ(LongOf(deleted.p, &IHVDeleteEntryActivity::get_EntryID), copyId);
  // A deleted document names itself as the target.
  EXPECT_EQ(TextOf(deleted.p, &IHVDeleteEntryActivity::get_TargetGUID), copyGuid);
  EXPECT_EQ(LongOf(deleted.p, &IHVDeleteEntryActivity::get_TargetID), copyId);
}

TEST_F(ManagerEndToEnd, ManagersOfOneSessionEachGetTheirOwn) {
  MakeFolder(changer, L"F");
  MakeFolder(changer, L"G");
  CComPtr<IHVNotificationManager> first = Manager(engine.repository), second = Manager(engine.repository);
  ASSERT_EQ(first->Connect(), S_OK);
  ASSERT_EQ(second->Connect(), S_OK);
  LONG id = 0;
  ASSERT_EQ(first->SubscribeNotification(SUBSCRIPTION_TYPE_FOLDER_CHILDREN, Folder(engine.repository, L"\\F"),
                                         NOTIFICATION_SUBSCRIPTION_ALL, NOTIFICATION_FLAG_DEFAULT, &id),
            S_OK);
  ASSERT_EQ(second->SubscribeNotification(SUBSCRIPTION_TYPE_FOLDER_CHILDREN, Folder(engine.repository, L"\\G"),
                                          NOTIFICATION_SUBSCRIPTION_ALL, NOTIFICATION_FLAG_DEFAULT, &id),
            S_OK);
  EXPECT_EQ(id, 1);  // ids count per manager
  CComPtr<IDispatch> f = Folder(changer, L"\\F"), g = Folder(changer, L"\\G");
  for (int i = 0; i < 3; ++i) {
    MakeDocument(f, L"InF" + std::to_wstring(i));
    MakeDocument(g, L"InG" + std::to_wstring(i));
  }
  // The second reads first: it takes only its own three.
  for (IHVNotificationManager* m : {second.p, first.p}) {
    for (int i = 0; i < 3; ++i) {
      if (!Next(m)) FAIL() << (m == first.p ? "first " : "second ") << i;
    }
    CComPtr<IDispatch> none;
    EXPECT_EQ(m->WaitGetNotification(0, &none), S_FALSE);
  }
  // One manager's disconnect leaves the other its connection.
  ASSERT_EQ(first->Disconnect(), S_OK);
  MakeDocument(g, L"After");
  EXPECT_TRUE(Next(second));
}

TEST_F(ManagerEndToEnd, SubscriptionTableAndItsErrors) {
  CComPtr<IHVNotificationManager> manager = Manager(engine.repository);
  CComPtr<IDispatch> none;
  // No channel yet: nothing to wait on.
  EXPECT_EQ(manager->WaitGetNotification(0, &none), static_cast<HRESULT>(0x80040511));
  ASSERT_EQ(manager->Connect(), S_OK);
  MakeFolder(changer, L"F");
  MakeDocument(Folder(changer, L"\\F"), L"Doc");
  LONG all = 0, again = 0, folder = 0;
  ASSERT_EQ(manager->SubscribeNotification(SUBSCRIPTION_TYPE_ALL, nullptr, NOTIFICATION_SUBSCRIPTION_CREATE_ENTRY,
                                           NOTIFICATION_FLAG_DEFAULT, &all),
            S_OK);
  EXPECT_EQ(manager->SubscribeNotification(SUBSCRIPTION_TYPE_ALL, nullptr, NOTIFICATION_SUBSCRIPTION_ALL,
                                           NOTIFICATION_FLAG_DEFAULT, &again),
            S_FALSE);
  EXPECT_EQ(again, all);
  // The children of a document: refused before anything is sent.
  EXPECT_EQ(manager->SubscribeNotification(SUBSCRIPTION_TYPE_FOLDER_CHILDREN, Folder(engine.repository, L"\\F\\Doc"),
                                           NOTIFICATION_SUBSCRIPTION_ALL, NOTIFICATION_FLAG_DEFAULT, &folder),
            E_INVALIDARG);
  ASSERT_EQ(manager->SubscribeNotification(SUBSCRIPTION_TYPE_FOLDER_CHILDREN, Folder(engine.repository, L"\\F"),
                                           NOTIFICATION_SUBSCRIPTION_ALL, NOTIFICATION_FLAG_DEFAULT, &folder),
            S_OK);
  EXPECT_EQ(folder, 2);
  LONG count = 0, at = 0, entryId = -1;
  ASSERT_EQ(manager->get_SubscriptionCount(&count), S_OK);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(manager->get_SubscriptionID(0, &at), kHrIndexOutOfRange);
  EXPECT_EQ(manager->get_SubscriptionID(3, &at), kHrIndexOutOfRange);
  ASSERT_EQ(manager->get_SubscriptionID(2, &at), S_OK);
  EXPECT_EQ(at, folder);
  CComPtr<IDispatch> entry;
  EXPECT_EQ(manager->get_SubscriptionEntry(all, &entry), S_OK);
  EXPECT_EQ(entry, nullptr);
  ASSERT_EQ(manager->get_SubscriptionEntry(folder, &entry), S_OK);
  EXPECT_TRUE(CComQIPtr<IHVFolder>(entry));
  EXPECT_EQ(manager->get_SubscriptionEntryID(all, &entryId), S_OK);
  EXPECT_EQ(entryId, 0);
  CComBSTR path;
  ASSERT_EQ(manager->get_SubscriptionEntryPath(folder, &path), S_OK);
  EXPECT_NE(path.Length(), 0u);
  ASSERT_EQ(manager->put_SubscriptionMask(folder, NOTIFICATION_SUBSCRIPTION_DELETE_ENTRY), S_OK);
  Notification_Subscription mask = NOTIFICATION_SUBSCRIPTION_ALL;
  ASSERT_EQ(manager->get_SubscriptionMask(folder, &mask), S_OK);
  EXPECT_EQ(mask, NOTIFICATION_SUBSCRIPTION_DELETE_ENTRY);
  ASSERT_EQ(manager->UnsubscribeNotification(folder), S_OK);
  Subscription_Type type = SUBSCRIPTION_TYPE_ALL;
  EXPECT_EQ(manager->get_SubscriptionType(folder, &type), static_cast<HRESULT>(0x80040513));
  EXPECT_EQ(manager->UnsubscribeNotification(folder), static_cast<HRESULT>(0x80040513));
  ASSERT_EQ(manager->get_SubscriptionCount(&count), S_OK);
  EXPECT_EQ(count, 1);
}

// The engine's process (the one serving this test's folder).
pid_t EngineProcess(const std::filesystem::path& folder) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(in)), {});
    if (line.find(folder.string()) != std::string::npos && line.find("init") == std::string::npos &&
        static_cast<pid_t>(std::stoi(name)) != getpid())
      return static_cast<pid_t>(std::stoi(name));
  }
  return 0;
}

void ManagerEndToEnd::WatchThenKillTheEngine(CComPtr<IHVNotificationManager>& manager) {
  MakeFolder(changer, L"F");
  manager = Manager(engine.repository);
  ASSERT_EQ(manager->Connect(), S_OK);
  LONG id = 0;
  ASSERT_EQ(manager->SubscribeNotification(SUBSCRIPTION_TYPE_ALL, nullptr, NOTIFICATION_SUBSCRIPTION_ALL,
                                           NOTIFICATION_FLAG_DEFAULT, &id),
            S_OK);
  MakeDocument(Folder(changer, L"\\F"), L"Before");
  ASSERT_TRUE(Next(manager));
  pid_t pid = EngineProcess(engine.dir.path());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  CComPtr<IDispatch> got;
  HRESULT hr = manager->WaitGetNotification(5000, &got);
  EXPECT_TRUE(hr == E_FAIL || hr == static_cast<HRESULT>(0x80040512)) << std::hex << hr;
}

TEST_F(ManagerEndToEnd, KilledEngineIsReportedAndTheManagerConnectsAgain) {
  CComPtr<IHVNotificationManager> manager;
  ASSERT_NO_FATAL_FAILURE(WatchThenKillTheEngine(manager));
  // While no engine answers, connecting again says so; once a request has
  // started the engine anew, it connects again.
  EXPECT_EQ(manager->Connect(), static_cast<HRESULT>(0x8004031D));
  // The restarted engine listens elsewhere: a session made for it gets its
  // notifications again.
  ASSERT_NO_FATAL_FAILURE(engine.List());  // the folder's list starts the engine
  CComPtr<IDispatch> watcher = engine.NewSession(), other = engine.NewSession();
  manager = Manager(watcher);
  ASSERT_EQ(manager->Connect(), S_OK);
  LONG id = 0;
  ASSERT_EQ(manager->SubscribeNotification(SUBSCRIPTION_TYPE_ALL, nullptr, NOTIFICATION_SUBSCRIPTION_ALL,
                                           NOTIFICATION_FLAG_DEFAULT, &id),
            S_OK);
  MakeDocument(Folder(other, L"\\F"), L"After");
  EXPECT_TRUE(Next(manager));
}

// The engine serving `folder` on 127.0.0.1:`port`, started as an operator
// starts it, and stopped with the test.
class ServedEngine {
 public:
  ~ServedEngine() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // True once it says it serves that port; the port a killed engine held
  // may take a moment to be free.
  bool Start(const std::filesystem::path& folder, uint16_t port) {
    const std::string db = folder.string(), listen = "127.0.0.1:" + std::to_string(port);
    const char* argv[] = {HV_LOCAL_ENGINE, "serve", "--dbpath", db.c_str(), "--listen", listen.c_str(), "--quiet",
                          nullptr};
    for (int attempt = 0; attempt < 50; ++attempt) {
      int out[2];
      if (pipe(out) != 0) return false;
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      posix_spawn_file_actions_addclose(&actions, out[0]);
      const bool started = posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) == 0;
      posix_spawn_file_actions_destroy(&actions);
      close(out[1]);
      std::string line;
      char c;
      while (started && read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
      close(out[0]);
      if (!started) return false;
      if (line == "port " + std::to_string(port)) return true;
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  pid_t pid_ = 0;
};

TEST_F(ManagerEndToEnd, ASessionFindsTheNotificationPortOfItsRestartedEngine) {
  AuthDataPtr record;
  CHVDatabase::FromDispatch(engine.repository)->GetSession(false)->GetAuthData(record);
  ASSERT_TRUE(record);
  const uint16_t httpPort = record->port;
  CComPtr<IHVNotificationManager> manager;
  ASSERT_NO_FATAL_FAILURE(WatchThenKillTheEngine(manager));
  // Started again on the same HTTP port, it listens for notifications on
  // a port of its own choosing: the session asks for it and connects.
  ServedEngine served;
  ASSERT_TRUE(served.Start(engine.dir.path(), httpPort));
  EXPECT_EQ(manager->Connect(), S_OK);
  // The engine knows none of the old subscriptions, and neither does the
  // manager any more (a subscription it still listed would be handed back
  // as already made, and nothing would come): the same manager subscribes
  // anew and is told of a change the other session (its requests back on
  // the new engine, logged in again) makes there.
  LONG count = -1;
  EXPECT_EQ(manager->get_SubscriptionCount(&count), S_OK);
  EXPECT_EQ(count, 0);
  LONG id = 0;
  ASSERT_EQ(manager->SubscribeNotification(SUBSCRIPTION_TYPE_ALL, nullptr, NOTIFICATION_SUBSCRIPTION_ALL,
                                           NOTIFICATION_FLAG_DEFAULT, &id),
            S_OK);
  MakeDocument(Folder(changer, L"\\F"), L"After");
  CComQIPtr<IHVNotification> after = Next(manager);
  ASSERT_TRUE(after);
  Activity_Type type = ACTIVITY_TYPE_UNKNOWN;
  EXPECT_EQ(after->get_Type(&type), S_OK);
  EXPECT_EQ(type, ACTIVITY_TYPE_CREATE_ENTRY);
}

}  // namespace
}  // namespace repoclient::testing
