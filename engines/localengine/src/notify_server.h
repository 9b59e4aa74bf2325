// The engine's notification service: HRNP on a port of its own (the
// listen address's host, port 0 unless EngineOptions::notificationListen
// names one; reported as HV:notificationport by /+HV/serverinfo), with TLS
// when the engine serves HTTPS.
//
// A client greets with its session token; a token that names no live
// session of the engine is refused (ERR) after the greeting, and every
// subscription checks the session again.  A subscription names the whole
// repository, the children of a folder or one entry, with an event mask;
// the folder or entry must exist and the subscriber must be allowed to
// browse it.  Each committed change a subscription covers goes to it as
// one ANS frame on the subscription's channel, in the order the changes
// committed; a change reaches, whatever the subscription, only subscribers
// who could browse each entry it names where it names it, as the lists
// stood when it committed (MayHearOf in handlers/change_notices.h).
//
// Bounds: a client that sends nothing for the greeting within the head
// time-out, or that stalls a frame or a send, is dropped; frames are those
// of the client library's reader (hrnp.h).
//
// Thread safety: one thread accepts, one thread per connection reads, one
// thread sends the notices; PublishNotices may be called from any thread.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <vector>

#include "handlers/change_notices.h"

namespace localengine {

class Engine;

// Listens (throws std::system_error when it cannot) and returns the port.
uint16_t StartNotifications(Engine& engine);
// Tells every client the service closes, and stops it.
void StopNotifications(Engine& engine);
uint16_t NotificationPort(Engine& engine);
// Sends the notices of a committed transaction of the store's connection `db`.
void PublishNotices(sqlite3* db, std::vector<ChangeNotice> notices);
// Drops every client connection at once, without a close notice, as a
// killed engine does (tests).
void AbortNotificationConnections(Engine& engine);

}  // namespace localengine
