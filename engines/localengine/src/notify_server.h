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
// committed, when the delivery's test (SubscriberMaySee) lets the
// subscriber see it: whatever the subscription, only subscribers who could
// browse each entry it names where it names it, as the lists stood when it
// committed (MayHearOf in handlers/change_notices.h).
//
// Serving: one thread runs every connection's socket (non-blocking, one
// epoll set: accepting, the TLS layer, reading frames, writing what is
// queued), one thread answers the clients' frames, one decides who gets
// each notice.  Neither of the latter ever touches a socket: they queue
// frames, so a peer that sends slowly, half a frame or nothing, or that
// reads slowly or not at all, holds up nobody else.  The subscription
// checks and the delivery's rights tests read the database on connections
// of their own, never waiting for the searches and queries of the store's
// shared reading connection.
//
// Bounds: at most kNotificationConnections connections in all and
// kNotificationConnectionsPerAddress from one peer address (more are
// closed at once); the greeting, as a whole, within the head time-out;
// a frame, once begun, within the head time-out too; frames those of the
// client library's reader (hrnp.h); kSubscriptionsPerConnection
// subscriptions on a connection and kSubscriptionsPerSession for one
// session on all its connections (more are refused with ERR); at most
// kNotificationQueuedBytes queued for a peer, and no byte taken for the
// progress interval while some wait, or the peer is dropped.
//
// Thread safety: PublishNotices and the rest may be called from any thread.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "handlers/change_notices.h"
#include "localengine/sessions.h"

namespace localengine {

class Engine;

inline constexpr size_t kNotificationConnections = 512;
inline constexpr size_t kNotificationConnectionsPerAddress = 128;
inline constexpr size_t kSubscriptionsPerConnection = 256;
inline constexpr size_t kSubscriptionsPerSession = 512;
inline constexpr size_t kNotificationQueuedBytes = 1u << 20;

// Listens (throws std::system_error when it cannot) and returns the port.
uint16_t StartNotifications(Engine& engine);
// Tells every client the service closes, and stops it.
void StopNotifications(Engine& engine);
// The port while the service runs, else 0; safe beside a start or a stop.
uint16_t NotificationPort(Engine& engine);
// Sends the notices of a committed transaction of the store's connection `db`.
void PublishNotices(sqlite3* db, std::vector<ChangeNotice> notices);
// Drops every client connection at once, without a close notice, as a
// killed engine does (tests); returns once they are closed.
void AbortNotificationConnections(Engine& engine);

// The one test delivery makes, for every subscriber a subscription of
// `kind` (0 the whole repository, 1 a folder's children, 2 one entry)
// covers, before the notice goes out: whether `subscriber` may be told of
// it.  `db` is a query-only connection of the delivery's own.
bool SubscriberMaySee(Engine& engine, sqlite3* db, const Session& subscriber, const ChangeNotice& notice, int kind);

}  // namespace localengine
