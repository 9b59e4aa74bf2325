#include "protocol/module_state.h"

#include <libxml/parser.h>
#include <libxml/xmlversion.h>
#include <unicode/uclean.h>

#include <atomic>

#include "protocol/keep_alive.h"
#include "protocol/ui_language.h"
#include "wire/xml_sax_parser.h"
#include "winbase.h"

namespace repoclient {
namespace {

std::atomic<bool> g_shuttingDown{false};
std::atomic<HCRYPTPROV> g_cryptContext{0};

// Created when the library is loaded, before the module's own start-up,
// and closed when it is unloaded.
struct ShutdownEventHolder {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ShutdownEventHolder() = default;
  ShutdownEventHolder(const ShutdownEventHolder&) = delete;
  ShutdownEventHolder& operator=(const ShutdownEventHolder&) = delete;
  ~ShutdownEventHolder() {
    if (event != nullptr) CloseHandle(event);
  }
};

ShutdownEventHolder& Holder() {
  static ShutdownEventHolder holder;
  return holder;
}

// Makes the event exist at load rather than on first use.
const bool g_eventAtLoad = (Holder(), true);

}  // namespace

bool IsShuttingDown() { return g_shuttingDown.load(std::memory_order_acquire); }

HANDLE ShutdownEvent() { return Holder().event; }

void SignalShutdown() {
  g_shuttingDown.store(true, std::memory_order_release);
  if (HANDLE event = ShutdownEvent()) SetEvent(event);
}

std::atomic<HCRYPTPROV>& CryptContextSlot() { return g_cryptContext; }

void OnLibraryLoad() {
  // The oldest parser release the library's XML code was written against.
  xmlCheckVersion(20631);
  xmlInitParser();
  SelectUiLanguage();
}

void OnLibraryUnload() {
  SignalShutdown();
  // The session threads use ICU and libxml2: both end before those go.
  StopBackgroundThreads();
  u_cleanup();
  libxmlmm::XmlSaxParser::ReleaseThreadContext();
  xmlCleanupParser();
  if (HCRYPTPROV context = g_cryptContext.exchange(0)) CryptReleaseContext(context, 0);
}

}  // namespace repoclient
