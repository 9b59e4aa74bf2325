/*
 * Runs the one-time process setup and holds the state it leaves behind: the started flag, the host
 * id and the XML-only switch. The flags are atomics, while the host id string has its own lock.
 */
#include "protocol/session_process.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <cstring>
#include <strings.h>

#include "wire/error_codes.h"
#include "protocol/host_identity.h"
#include "protocol/keep_alive.h"
#include "wire/path_names.h"
#include "wire/property_dictionary.h"
#include "wire/text_convert.h"
#include "wire/trace.h"

namespace repoclient {

namespace {

std::mutex g_startLock;
std::atomic<bool> g_started{false};
std::atomic<bool> g_xmlOnly{false};
std::mutex g_hostIdLock;
std::wstring g_hostId;

}  // namespace

void StartSessionProcess() {
  std::lock_guard<std::mutex> lock(g_startLock);
  if (g_started.load()) return;
  if (!TestICU()) throw kHrIcuFailed;
  char buffer[64] = {};
  std::wstring id;
  // On failure the id stays empty and the start goes on.
  if (CalculateHostId(buffer) && Utf8ToWide(buffer, id) && id.size() == 17) {
    std::lock_guard<std::mutex> hostLock(g_hostIdLock);
    g_hostId = id;
  } else {
    TraceA("Failed to calculate HostID");
  }
  InitializePropertyMap();
  StartBackgroundThreads();
  // Without the variable the switch keeps its value; one that is set but not listed here turns it
  // off.
  if (const char* value = std::getenv("HVSO8_USE_XML")) {
    g_xmlOnly.store(strcasecmp(value, "T") == 0 || strcmp(value, "1") == 0 || strcasecmp(value, "true") == 0);
  }
  // Set last, so a start that threw can be tried again.
  g_started.store(true);
}

bool SessionProcessStarted() { return g_started.load(); }

std::wstring HostId() {
  std::lock_guard<std::mutex> lock(g_hostIdLock);
  return g_hostId;
}

bool IsXmlOnly() { return g_xmlOnly.load(); }
void SetXmlOnly(bool xmlOnly) { g_xmlOnly.store(xmlOnly); }

}  // namespace repoclient
