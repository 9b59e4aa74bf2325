#include "localengine/engine.h"

#include <libxml/parser.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <ostream>

#include "engine_server.h"
#include "http_request.h"
#include "negotiate.h"
#include "wire/error_codes.h"
#include "wire/prop_val_reader.h"
#include "wire/property_dictionary.h"
#include <fstream>

namespace localengine {

namespace {

std::once_flag g_dictionary, g_xml;

// The body as a property tree; throws HRESULT kHrBadResponse when it is not
// well-formed XML.
std::shared_ptr<repoclient::PropVal> ReadXmlBody(const Request& request) {
  repoclient::PropValReader reader;
  if (!request.bodyFile.empty()) {
    std::ifstream in(request.bodyFile, std::ios::binary);
    char block[65536];
    while (in.read(block, sizeof block) || in.gcount() > 0) reader.Parse(block, static_cast<size_t>(in.gcount()));
  } else {
    reader.Parse(request.body.data(), request.body.size());
  }
  reader.Finish();
  return reader.GetResult();
}

}  // namespace

Engine::Engine(EngineOptions options)
    : options_(std::move(options)),
      store_(Store::Open(options_.folder, false)),
      sessions_(options_.clock, options_.sessionTimeout) {
  // The reply writers name properties through the dictionary.  A process
  // that also runs the client (the tests) may have built it already; it is
  // not rebuilt then, since rebuilding is not safe beside its readers.
  std::call_once(g_dictionary, [] {
    if (repoclient::PropertyIdMap().empty()) repoclient::InitializePropertyMap();
  });
  // libxml2's global state is made once here, before any connection's
  // thread reads an XML body: made by the first parse, it would be made by
  // several threads at once.
  std::call_once(g_xml, [] { xmlInitParser(); });
  router_ = Router::WithAllHandlers();
  if (!options_.keytab.empty()) negotiate_ = std::make_unique<NegotiateAcceptor>(options_.keytab);
  sidAuthority_ = store_->Meta("sid-authority").value_or("0-0-0");
  // What a kill left behind: request bodies being read, and contents that
  // nothing holds (their bodies, too).
  std::error_code ec;
  for (const auto& leftover : std::filesystem::directory_iterator(options_.folder / "tmp", ec)) {
    std::error_code ignored;
    std::filesystem::remove(leftover.path(), ignored);
  }
  store_->CollectUnheldContent();
}

Admission Engine::Admit(const Request& head) {
  Admission admission;
  try {
    admission = router_.Admit(*this, head);
  } catch (const std::exception&) {
    admission.refusal = Reply::Error(500, codes::kDatabaseError);
  }
  if (admission.refusal) admission.refusal->Set("Server", "Halvorn/8.0 (local engine)");
  return admission;
}

Reply Engine::Handle(const Request& request) {
  Reply reply;
  try {
    std::shared_ptr<repoclient::PropVal> xml;
    if (request.bodyLength > 0 && HasXmlType(request)) {
      try {
        xml = ReadXmlBody(request);
      } catch (HRESULT) {
        xml.reset();
        reply = Reply::Error(400, codes::kInvalidOperation);
        reply.Set("Server", "Halvorn/8.0 (local engine)");
        return reply;
      }
    }
    reply = router_.Route(*this, request, std::move(xml));
    // The contents the change let go, once it committed; a failure here
    // leaves them for the next change or start, not the caller's answer.
    // The verbs that only read (a query's or a search's start among them)
    // change nothing to collect.
    if (request.verb != "GET" && request.verb != "XREPORT" && request.verb != "PROPFIND" && request.verb != "OPTIONS" &&
        request.verb != "SEARCH") {
      try {
        store_->CollectReleasedContent();
      } catch (const std::exception&) {
      }
    }
  } catch (const StorageFull&) {
    reply = Reply::Error(507, codes::kDatabaseError);
  } catch (const StoreError&) {
    reply = Reply::Error(500, codes::kDatabaseError);
  } catch (const std::system_error& e) {
    reply = Reply::Error(IsDiskFull(e.code()) ? 507 : 500, codes::kDatabaseError);
  } catch (const std::exception&) {
    reply = Reply::Error(500, codes::kDatabaseError);
  } catch (HRESULT) {
    reply = Reply::Error(500, codes::kDatabaseError);
  }
  reply.Set("Server", "Halvorn/8.0 (local engine)");
  return reply;
}

void Engine::LogRequest(const Request& request, const Reply& reply, std::chrono::microseconds took, uint64_t bytes) {
  if (!options_.log) return;
  // Verb, path, status, sizes and time only: header values (Authorization,
  // Cookie), queries and bodies never reach the log.  The line is made in
  // the thread's own buffer, its time stamp once a second.
  thread_local std::string line;
  thread_local std::time_t stamped = -1;
  thread_local char stamp[32];
  const std::time_t now = std::time(nullptr);
  if (now != stamped) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    stamped = now;
  }
  line.assign(stamp);
  line += ' ';
  AppendLoggableText(line, request.verb, 32);
  line += ' ';
  AppendLoggableText(line, request.path.empty() ? std::string_view("-") : std::string_view(request.path));
  // The time as a stream writes a double by default (six significant
  // digits).
  char numbers[96];
  const int n = std::snprintf(numbers, sizeof numbers, " %d %llu %llu %gms\n", reply.status,
                              static_cast<unsigned long long>(request.bodyLength), static_cast<unsigned long long>(bytes),
                              static_cast<double>(took.count()) / 1000.0);
  line.append(numbers, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof numbers) - 1)));
  static std::mutex logMutex;
  std::lock_guard lock(logMutex);
  *options_.log << line << std::flush;
}

std::string Engine::AccountSid(int64_t account) { return AccountSidText(sidAuthority_, account); }

std::optional<int64_t> Engine::AccountOfSid(std::string_view sid) const { return AccountOfSidText(sidAuthority_, sid); }

}  // namespace localengine
