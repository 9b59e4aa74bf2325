/*
 * Keeps a client's subscriptions on the session's HRNP connection and turns arriving messages into
 * queued records. Connect takes a use of the connection, SubscribeNotification obtains a channel
 * and enters it in table_, and WaitGetNotification or QueueNotifications receive for those
 * channels. Handle parses each message into queue_ or acts on a close notice, and
 * WaitGetNotification hands out the front record as a CHVNotification. subscribedOn_ marks the
 * connection the table belongs to, so that entries of an ended connection can be recognised and
 * dropped. The COM methods take lock_ first; HrnpSessionLock is taken inside it, around subscribe
 * and close exchanges.
 */
#include "notify/notification_manager.h"

#include <cstdio>
#include <cwchar>

#include "hrnp/hrnp.h"
#include "notify/notification.h"
#include "notify/notification_parsers.h"
#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/trace.h"
#include "server/database.h"
#include "winnls.h"

namespace repoclient {

namespace {

// Thrown when the session has no HRNP client, when the queue has run empty after a reset or close,
// and when a subscription id is not in the table, in that order.
constexpr HRESULT kHrNotConnected = static_cast<HRESULT>(0x80040511);
constexpr HRESULT kHrConnectionReset = static_cast<HRESULT>(0x80040512);
constexpr HRESULT kHrBadSubscription = static_cast<HRESULT>(0x80040513);

// E_FAIL described "HRNP Error <code>".
[[noreturn]] void ThrowHrnpError(int code) {
  wchar_t text[48];
  // The longest int takes 11 characters, so the text with its terminator needs 23 of the 48.
  std::swprintf(text, 48, L"HRNP Error %d", code);
  if (SetDescriptionSetError(E_FAIL, text)) throw kHrDescriptionSet;
  throw static_cast<HRESULT>(E_FAIL);
}

// "CLOSE <n>": a close notice, with its channel number.
bool IsCloseNotice(std::string_view body, unsigned* number) {
  // sscanf needs a terminated string, which a view does not promise; the notice stands at the
  // start, so 64 bytes are enough.
  std::string text(body.substr(0, 64));
  char word[8] = {};
  // For "CLOSE 7" both fields are read and number is 7. A body starting "NOTIFICATION" gives the
  // word "NOTIF" and then fails on the number, so it is not taken for a notice. The width of 5
  // keeps the word inside its buffer.
  return std::sscanf(text.c_str(), " %5s %u", word, number) == 2 && std::string_view(word) == "CLOSE";
}

CComPtr<IDispatch> MakeManager(IHVObjectImpl& repository) { return CHVNotificationManager::CreateForDispatch(repository); }

struct Install {
  // Runs during static initialization, so the factory pointer is set without an explicit call.
  Install() { g_makeNotificationManager = &MakeManager; }
} g_install;

}  // namespace

CComPtr<IDispatch> CHVNotificationManager::CreateForDispatch(IHVObjectImpl& repository) {
  TraceA("CHVNotificationManager::CreateForDispatch");
  // Fetched before the object exists: if this throws, there is nothing to undo.
  CComPtr<IHVSession> session = repository.GetSession(false);
  CComObject<CHVNotificationManager>* object = nullptr;
  ThrowIfFailed(CComObject<CHVNotificationManager>::CreateInstance(&object));
  // The new object starts with no references; holding it here lets it be released if GetDatabase
  // throws.
  CComPtr<IDispatch> result(static_cast<IHVNotificationManager*>(object));
  object->session_ = session;
  object->database_ = repository.GetDatabase();
  return result;
}

CHVNotificationManager::~CHVNotificationManager() {
  // An HRESULT must not leave a destructor, so failures while closing are swallowed and the table
  // is cleared all the same. Subscriptions are closed first, while this manager still holds its
  // use of the connection.
  try {
    if (opened_ && session_) {
      CloseOwnSubscriptions();
      session_->CloseHrnp();
    }
  } catch (HRESULT) {
  }
  ClearTable();
}

// Empties the table and gives back the reference on its connection together, so subscribedOn_ is
// never left pointing at a released connection. Queued records stay and can still be delivered.
void CHVNotificationManager::ClearTable() {
  table_.clear();
  if (subscribedOn_ != nullptr) HrnpConnectionRelease(subscribedOn_);
  subscribedOn_ = nullptr;
}

void CHVNotificationManager::ForgetSubscriptionsOfAnEndedConnection(void* client) {
  auto* c = static_cast<HrnpClient*>(client);
  // Connections are compared by address. That works because the table holds a reference on its own
  // connection, so a new connection cannot reuse that address. With no connection recorded, the
  // client is not read at all.
  if (subscribedOn_ != nullptr && (c == nullptr || c->connection != subscribedOn_)) ClearTable();
}

void CHVNotificationManager::CloseOwnSubscriptions() {
  // The connection may stay open for the session's other managers: the
  // server stops sending what nobody would read.
  auto* client = static_cast<HrnpClient*>(Client());
  ForgetSubscriptionsOfAnEndedConnection(client);
  // With no live connection there is no one to tell; the caller clears the table afterwards.
  if (client == nullptr || client->connection == nullptr || HrnpServerClosed(client)) return;
  std::lock_guard exchange(HrnpSessionLock());
  for (const auto& [id, s] : table_) HrnpCloseSubscription(client, s.number);
}

// Makes the path form sent to the server: slashes and backslashes change places, the text becomes
// UTF-8, and every byte other than an ASCII letter, digit, '-', '_', '~' or '/' is
// percent-encoded. For example \Docs\a b.txt becomes /Docs/a%20b%2Etxt. An empty path stays empty.
std::string CHVNotificationManager::WirePath(const std::wstring& fullPath) {
  std::wstring swapped = fullPath;
  for (wchar_t& c : swapped) {
    if (c == L'\\') {
      c = L'/';
    } else if (c == L'/') {
      c = L'\\';
    }
  }
  std::string utf8;
  if (!swapped.empty()) {
    // The first call only measures. The flag makes text that is not valid UTF-16, such as a lone
    // surrogate, fail here instead of being replaced silently.
    int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, swapped.c_str(), static_cast<int>(swapped.size()), nullptr,
                                0, nullptr, nullptr);
    if (n <= 0) throw kHrBadResponse;
    utf8.resize(static_cast<size_t>(n));
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, swapped.c_str(), static_cast<int>(swapped.size()), utf8.data(), n,
                        nullptr, nullptr);
  }
  std::string out;
  // The bytes are read as unsigned so that one above 0x7F prints as two digits: é gives %C3%A9. A
  // signed value would be widened to eight digits and cut off by the buffer.
  for (unsigned char c : utf8) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '~' ||
        c == '/') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

void* CHVNotificationManager::Client() {
  void* client = nullptr;
  if (session_) session_->GetHrnpConnection(client);
  return client;
}

void* CHVNotificationManager::RequireClient() {
  void* client = Client();
  if (client == nullptr) throw kHrNotConnected;
  return client;
}

const NotificationSubscription& CHVNotificationManager::Find(LONG id) {
  // The returned reference points into the table, so it must not be kept across an erase or
  // ClearTable; callers copy the field they need.
  auto it = table_.find(id);
  if (it == table_.end()) throw kHrBadSubscription;
  return it->second;
}

std::vector<int32_t> CHVNotificationManager::Channels() const {
  std::vector<int32_t> channels;
  // These are the server's channel numbers, not the ids callers use. They tell the receive call
  // which messages are meant for this manager.
  for (const auto& [id, s] : table_) channels.push_back(s.number);
  return channels;
}

// Takes ownership of the message and frees it on every way out, including a throw. A close notice
// changes the subscriptions; anything else is parsed, and a known event joins the end of the
// queue.
void CHVNotificationManager::Handle(HrnpMessage* message) {
  std::unique_ptr<HrnpMessage, void (*)(HrnpMessage*)> hold(message, &HrnpFreeMessage);
  const std::string_view body = message->Body();
  unsigned number = 0;
  if (IsCloseNotice(body, &number)) {
    // Channel 0 stands for the whole connection. The table goes first, then this manager's use of
    // the connection. opened_ is cleared before CloseHrnp so that a failure there cannot lead to a
    // second close later.
    if (number == 0) {
      // The server closed the whole connection.
      ClearTable();
      if (opened_) {
        opened_ = false;
        try {
          session_->CloseHrnp();
        } catch (HRESULT) {
        }
      }
      // Stops Drain and further receiving until Connect succeeds again. Records already queued are
      // still handed out first.
      closed_ = true;
      return;
    }
    for (auto it = table_.begin(); it != table_.end(); ++it) {
      // The notice ends one channel only. A number that is not in the table changes nothing.
      if (it->second.number == static_cast<int32_t>(number)) {
        table_.erase(it);
        break;
      }
    }
    // With the last subscription gone, the reference on its connection is given back too.
    if (table_.empty()) ClearTable();
    return;
  }
  NotificationRecord record;
  bool known = false;
  try {
    known = ParseNotificationText(body, record);
  } catch (HRESULT hr) {
    // Only a malformed text form leads to the XML attempt; other errors go to the caller. An XML
    // body fails the text parser at its first character, and the second parse starts from an empty
    // record, so nothing half-read is carried over.
    if (hr != kHrBadResponse) throw;
    known = ParseNotificationXml(body, record);
  }
  if (known) queue_.push_back(record);
}

void CHVNotificationManager::Drain(void* handle) {
  auto* client = static_cast<HrnpClient*>(handle);
  ForgetSubscriptionsOfAnEndedConnection(client);
  // closed_ is tested before the client is read, because Handle may have just given up the
  // connection on a "CLOSE 0" notice.
  while (!closed_ && client->connection != nullptr) {
    HrnpMessage* message = nullptr;
    // A limit of 0 takes only what has already arrived. Channels() is built anew on each pass
    // because a handled close notice may have removed one. Any result other than kHrnpOk ends the
    // loop quietly.
    if (HrnpReceiveMessageFor(client, Channels(), 0, &message) != kHrnpOk || message == nullptr) break;
    Handle(message);
  }
}

HRESULT CHVNotificationManager::Connect() {
  TraceA("CHVNotificationManager::Connect");
  return GuardComMethod(IID_IHVNotificationManager, [&]() -> HRESULT {
    std::lock_guard hold(lock_);
    if (!session_) throw kHrNoConnectionSet;
    if (opened_) {
      auto* client = static_cast<HrnpClient*>(Client());
      // Connecting again on a live connection takes no second use, so a single Disconnect is
      // enough.
      if (client != nullptr && client->connection != nullptr && !HrnpServerClosed(client)) return S_OK;
      // The connection ended under it: give the old use back, open anew.
      opened_ = false;
      session_->CloseHrnp();
    }
    int result = session_->OpenHrnp();
    if (result == kHrnpNotEstablished) throw kHrNoResponse;
    if (result != 0) ThrowHrnpError(result);
    opened_ = true;
    closed_ = false;
    // The session may now have a different connection; subscriptions made on an earlier one must
    // not be applied to it.
    ForgetSubscriptionsOfAnEndedConnection(Client());
    return S_OK;
  });
}

HRESULT CHVNotificationManager::Disconnect() {
  TraceA("CHVNotificationManager::Disconnect");
  return GuardComMethod(IID_IHVNotificationManager, [&]() -> HRESULT {
    std::lock_guard hold(lock_);
    if (opened_ && session_) {
      CloseOwnSubscriptions();
      int result = session_->CloseHrnp();
      // A failed close leaves opened_ set and the table uncleared, so Disconnect can be called
      // again.
      if (result != 0) ThrowHrnpError(result);
      opened_ = false;
    }
    ClearTable();
    return S_OK;
  });
}

HRESULT CHVNotificationManager::SubscribeNotification(Subscription_Type Type, IDispatch* Entry,
                                                      Notification_Subscription mask, Notification_Flag Flags,
                                                      LONG* SubscriptionID) {
  TraceA("CHVNotificationManager::SubscribeNotification");
  return GuardComMethod(IID_IHVNotificationManager, [&]() -> HRESULT {
    std::lock_guard hold(lock_);
    auto* client = static_cast<HrnpClient*>(RequireClient());
    ForgetSubscriptionsOfAnEndedConnection(client);
    // Null for a null Entry or an object without IHVEntry; the whole-repository type does not need
    // one.
    CComQIPtr<IHVEntry> entry(Entry);
    // An earlier subscription of the same kind is used again.
    for (const auto& [id, s] : table_) {
      // A match needs the same type and, except for SUBSCRIPTION_TYPE_ALL, the same entry id. The
      // answer is then S_FALSE with the existing id, and the stored mask stays as it was; the new
      // mask and flags are not sent.
      if (s.type != Type) continue;
      bool same = Type == SUBSCRIPTION_TYPE_ALL;
      if (!same && entry) {
        LONG entryId = 0;
        // A failing get_ID counts as no match here; the same call further down reports the error.
        same = SUCCEEDED(entry->get_ID(&entryId)) && entryId == s.entryId;
      }
      if (same) {
        if (SubscriptionID != nullptr) *SubscriptionID = id;
        return S_FALSE;
      }
    }
    NotificationSubscription subscription;
    subscription.type = Type;
    subscription.mask = mask;
    std::string path;
    if (Type == SUBSCRIPTION_TYPE_FOLDER_CHILDREN || Type == SUBSCRIPTION_TYPE_ENTRY) {
      // Folder children need an object with IHVFolder, a single entry needs IHVEntry; a null Entry
      // fails both tests.
      if (Type == SUBSCRIPTION_TYPE_FOLDER_CHILDREN ? !CComQIPtr<IHVFolder>(Entry) : !entry) throw static_cast<HRESULT>(E_INVALIDARG);
      CComBSTR fullPath;
      HRESULT hr = entry->get_FullPath(&fullPath);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      LONG entryId = 0;
      hr = entry->get_ID(&entryId);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      subscription.entryId = entryId;
      subscription.entryPath = fullPath;
      // An empty CComBSTR may hold a null pointer, which std::wstring must not be given.
      path = WirePath(std::wstring(fullPath.m_str != nullptr ? fullPath.m_str : L"", fullPath.Length()));
    } else if (Type != SUBSCRIPTION_TYPE_ALL) {
      throw static_cast<HRESULT>(E_INVALIDARG);
    }
    HRESULT status = 0;
    int32_t number = 0;
    int result;
    {
      // Holds off the exchanges other managers make under the same lock until the new channel has
      // been tied to its connection below.
      std::lock_guard exchange(HrnpSessionLock());
      result = HrnpSubscribe(client, static_cast<int>(Type), static_cast<uint32_t>(mask), path.c_str(),
                             static_cast<int32_t>(Flags), &status, &number);
      // Taken while no other manager can open the channel anew: what the
      // table still holds of another connection is gone.
      if (result == 0 && status >= 0 && client->connection != nullptr && subscribedOn_ != client->connection) {
        // Reached on the first subscription, when subscribedOn_ is still null, and when the
        // connection has changed. ClearTable releases the old connection before the new one is
        // recorded.
        ClearTable();
        HrnpConnectionAddRef(client->connection);
        subscribedOn_ = client->connection;
      }
    }
    // The status is examined before the transport result, so a specific failure is not hidden
    // behind the general HRNP error text.
    if (status == E_FAIL) throw static_cast<HRESULT>(E_FAIL);
    if (status < 0) throw status;
    if (result != 0) ThrowHrnpError(result);
    subscription.number = number;
    // Callers get a running id of the manager's own, kept apart from the channel number. If ids 1
    // and 2 were given out and 1 was unsubscribed, the next is still 3, so an old id does not come
    // to mean a new subscription.
    const LONG id = ++lastId_;
    table_[id] = subscription;
    if (SubscriptionID != nullptr) *SubscriptionID = id;
    return S_OK;
  });
}

HRESULT CHVNotificationManager::UnsubscribeNotification(LONG SubscriptionID) {
  TraceA("CHVNotificationManager::UnsubscribeNotification");
  return GuardComMethod(IID_IHVNotificationManager, [&]() -> HRESULT {
    std::lock_guard hold(lock_);
    auto* client = static_cast<HrnpClient*>(RequireClient());
    // A subscription of a connection that has ended is gone already.
    const bool known = table_.count(SubscriptionID) != 0;
    ForgetSubscriptionsOfAnEndedConnection(client);
    // The id was in the table and dropping the ended connection emptied it: that counts as
    // unsubscribed. An id that was not there goes on to Find, which throws kHrBadSubscription.
    if (known && table_.empty()) return S_OK;
    const int32_t number = Find(SubscriptionID).number;
    int result;
    {
      std::lock_guard exchange(HrnpSessionLock());
      result = HrnpCloseSubscription(client, number);
    }
    if (result != 0) ThrowHrnpError(result);
    // Erased only after the close succeeded, so after a failure the id stays valid for another
    // try.
    table_.erase(SubscriptionID);
    if (table_.empty()) ClearTable();
    return S_OK;
  });
}

// Returns the oldest queued record, receiving first if there is none. The outcomes are S_OK with
// an object, S_FALSE with null when nothing was there to deliver, and kHrConnectionReset once the
// connection is closed and the queue is used up.
HRESULT CHVNotificationManager::WaitGetNotification(LONG TimeoutMilliseconds, IDispatch** pVal) {
  TraceA("CHVNotificationManager::WaitGetNotification");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVNotificationManager, [&]() -> HRESULT {
    std::lock_guard hold(lock_);
    auto* client = static_cast<HrnpClient*>(RequireClient());
    ForgetSubscriptionsOfAnEndedConnection(client);
    // Values from 1 to 10 are taken as seconds: 2 becomes 2000, while 11 stays 11. Zero and
    // negative values are passed on unchanged.
    const int limit = TimeoutMilliseconds >= 1 && TimeoutMilliseconds <= 10 ? TimeoutMilliseconds * 1000
                                                                              : static_cast<int>(TimeoutMilliseconds);
    if (queue_.empty() && !closed_) {
      // Another manager of the session may have taken the close notice of
      // the whole connection: it holds for this one too.
      if (client->connection != nullptr && client->connection->closedByServer) {
        // Builds the same 9-byte notice the server would send, so Handle does the whole cleanup in
        // one place and frees the message as usual.
        HrnpMessage* notice = HrnpBuildEntity(nullptr, "CLOSE 0\r\n", 9);
        if (notice == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
        Handle(notice);
      } else {
        HrnpMessage* message = nullptr;
        int result = HrnpReceiveMessageFor(client, Channels(), limit, &message);
        if (result == kHrnpTimedOut) return S_FALSE;
        if (result == kHrnpReset) throw kHrConnectionReset;
        if (result != 0) ThrowHrnpError(result);
        Handle(message);
      }
    }
    // Also picks up whatever else has arrived, without waiting; new records go behind the older
    // ones, so the order of arrival is kept.
    Drain(client);
    if (queue_.empty()) {
      if (closed_) throw kHrConnectionReset;
      // Reached without a timeout when the message was a channel's close notice or an event of an
      // unknown kind.
      return S_FALSE;
    }
    NotificationRecord record = std::move(queue_.front());
    queue_.pop_front();
    *pVal = CHVNotification::Create(record, session_, database_).Detach();
    return S_OK;
  });
}

HRESULT CHVNotificationManager::QueueNotifications() {
  TraceA("CHVNotificationManager::QueueNotifications");
  return GuardComMethod(IID_IHVNotificationManager, [&]() -> HRESULT {
    std::lock_guard hold(lock_);
    // Moves messages that have already arrived from the connection into the queue and returns at
    // once; none of them is handed out here.
    Drain(RequireClient());
    return S_OK;
  });
}

HRESULT CHVNotificationManager::get_SubscriptionCount(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  std::lock_guard hold(lock_);
  *pVal = static_cast<LONG>(table_.size());
  return S_OK;
}

HRESULT CHVNotificationManager::get_QueuedNotificationCount(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  std::lock_guard hold(lock_);
  *pVal = static_cast<LONG>(queue_.size());
  return S_OK;
}

HRESULT CHVNotificationManager::get_SubscriptionID(LONG Index, LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return GuardComMethod(IID_IHVNotificationManager, [&]() -> HRESULT {
    std::lock_guard hold(lock_);
    // Index counts from 1: with three subscriptions 1 to 3 are valid, and 0 or 4 throws
    // kHrIndexOutOfRange.
    if (Index < 1 || Index > static_cast<LONG>(table_.size())) throw kHrIndexOutOfRange;
    auto it = table_.begin();
    std::advance(it, Index - 1);
    *pVal = it->first;
    return S_OK;
  });
}

HRESULT CHVNotificationManager::get_SubscriptionType(LONG SubscriptionID, Subscription_Type* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return GuardComMethod(IID_IHVNotificationManager, [&]() -> HRESULT {
    std::lock_guard hold(lock_);
    *pVal = Find(SubscriptionID).type;
    return S_OK;
  });
}

HRESULT CHVNotificationManager::get_SubscriptionMask(LONG SubscriptionID, Notification_Subscription* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return GuardComMethod(IID_IHVNotificationManager, [&]() -> HRESULT {
    std::lock_guard hold(lock_);
    *pVal = Find(SubscriptionID).mask;
    return S_OK;
  });
}

HRESULT CHVNotificationManager::put_SubscriptionMask(LONG SubscriptionID, Notification_Subscription newVal) {
  TraceA("CHVNotificationManager::put_SubscriptionMask");
  return GuardComMethod(IID_IHVNotificationManager, [&]() -> HRESULT {
    std::lock_guard hold(lock_);
    auto* client = static_cast<HrnpClient*>(RequireClient());
    // A subscription of a connection that has ended is gone.
    ForgetSubscriptionsOfAnEndedConnection(client);
    // An id dropped with its ended connection throws kHrBadSubscription here, whereas
    // UnsubscribeNotification can answer S_OK for it.
    const int32_t number = Find(SubscriptionID).number;
    int result = HrnpUpdateSubscription(client, number, static_cast<uint32_t>(newVal));
    if (result != 0) ThrowHrnpError(result);
    // Stored only after the update succeeded, so get_SubscriptionMask keeps reporting the previous
    // mask after a failure.
    table_[SubscriptionID].mask = newVal;
    return S_OK;
  });
}

HRESULT CHVNotificationManager::get_SubscriptionEntry(LONG SubscriptionID, IDispatch** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVNotificationManager, [&]() -> HRESULT {
    std::lock_guard hold(lock_);
    const LONG entryId = Find(SubscriptionID).entryId;
    // No entry belongs to the subscription, so the answer is S_OK with null; the database is not
    // needed for that.
    if (entryId < 1) return S_OK;
    if (!database_) throw kHrNoConnectionSet;
    HRESULT hr = database_->GetEntryByID(entryId, pVal);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    // Passed on as it is, so a success code other than S_OK reaches the caller.
    return hr;
  });
}

HRESULT CHVNotificationManager::get_SubscriptionEntryID(LONG SubscriptionID, LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return GuardComMethod(IID_IHVNotificationManager, [&]() -> HRESULT {
    std::lock_guard hold(lock_);
    *pVal = Find(SubscriptionID).entryId;
    return S_OK;
  });
}

HRESULT CHVNotificationManager::get_SubscriptionEntryPath(LONG SubscriptionID, BSTR* EntryPath) {
  if (EntryPath == nullptr) return E_POINTER;
  *EntryPath = nullptr;
  return GuardComMethod(IID_IHVNotificationManager, [&]() -> HRESULT {
    std::lock_guard hold(lock_);
    // The path is the one read when the subscription was made; it is not looked up again, so a
    // later move of the entry does not show here.
    return Find(SubscriptionID).entryPath.CopyTo(EntryPath);
  });
}

OBJECT_ENTRY_AUTO(CLSID_HVNotificationManager, CHVNotificationManager)

}  // namespace repoclient
