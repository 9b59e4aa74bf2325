// The requests of the client's volume objects (volumes.h keeps the data):
//
//   GET|XREPORT /hv/+HV/vol            the list (HV:col of HV:volume): all,
//                                      "ro=0" writable, "vt=src" logical,
//                                      "sourceid=N" the physical volumes of N
//   GET /hv/+HV/vol?id=N               one volume (by id; "/+HV/vol/<name>"
//   GET /hv/+HV/vol/<name>             by name); "type=2" its statistics
//   PUT /hv/+HV/vol/<name>             creates (name, flags, paths, size
//                                      limit from the HV:volume body); the
//                                      reply's "X-HV-ID" names the new id
//   PUT /hv/+HV/vol?id=N               writes name, flags and size limit
//   DELETE /hv/+HV/vol?id=N            removes it ("X-HV-DeleteFiles": its
//                                      bodies too)
//   XMARKINDEXED /hv/+HV/vol?id=N      marks its contents not indexed
//   PROPFIND /hv/+HV/vol?id=...        its access-control list (empty)
//   XVOLEXPORT /hv/+HV/vol?id=N        writes the volume's archive into the
//                                      HV:exportpath folder
//   XVOLATTACH /hv/+HV/vol/<name>      a new volume from the HV:attachpath
//                                      folder's archive
//   GET /hv/+HV/volxmlquery            what the HV:attachpath folder holds
//   GET /hv/+HV/op/<id>                an operation's HV:opstatus
//   POST /hv/+HV/cancelop/<id>         asks an operation to stop
//
// Export and attach run to their end inside their start request; their
// operation then reports 100 percent or its failure code.  The operation
// table keeps the last kMaxOperations operations.
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "../acl_reply.h"
#include "../reply_trees.h"
#include "../request_values.h"
#include "localengine/engine.h"
#include "localengine/rights.h"
#include "localengine/sessions.h"
#include "localengine/store.h"
#include "localengine/volumes.h"
#include "wire/xml_reply_writer.h"

namespace localengine {
namespace {

using repoclient::PropVal;

// The table is shared by all repositories, so this cap counts their operations together. Once it
// is full, each new operation pushes out the oldest, whose id then answers 404.
constexpr size_t kMaxOperations = 256;
// Sent with status 400 when a request's body is missing, has another root element or lacks a value
// the handler needs.
constexpr uint32_t kBadRequest = codes::kInvalidOperation;

// ---- requests ----

// ---- replies ----

PropVal VolumeElement(const VolumeRecord& v) {
  // List, Get and Put all build their reply from this element, so a field added here shows up in
  // listings, single reads and the replies to creation and change alike.
  PropVal e = Element(L"HV:volume");
  e.AddChild(Int32Property(L"HV:id", static_cast<int32_t>(v.id)));
  e.AddChild(TextProperty(L"HV:name", v.name));
  e.AddChild(TextProperty(L"HV:fpath", v.fixedPath));
  e.AddChild(TextProperty(L"HV:rpath", v.removablePath));
  // A constant: the record has no say in it.
  e.AddChild(BoolProperty(L"HV:ismounted", true));
  e.AddChild(Int64Property(L"HV:maxsize", v.maxSize));
  e.AddChild(TextProperty(L"HV:localid", v.localId));
  e.AddChild(Int32Property(L"HV:sourceid", static_cast<int32_t>(v.sourceId)));
  e.AddChild(UInt32Property(L"HV:volflags", v.flags));
  return e;
}

PropVal StatisticsElement(const VolumeRecord& v, const VolumeStatistics& s) {
  // The type follows the value: 2147483647 still goes out as a 32-bit property, 2147483648 as a
  // 64-bit one.
  auto count = [](const wchar_t* name, uint64_t n) {
    // Counts past 32 bits travel whole; the client decides what fits.
    return n > 0x7FFFFFFF ? Int64Property(name, static_cast<int64_t>(n))
                          : Int32Property(name, static_cast<int32_t>(n));
  };
  PropVal e = Element(L"HV:volume");
  e.AddChild(Int32Property(L"HV:id", static_cast<int32_t>(v.id)));
  e.AddChild(TextProperty(L"HV:name", v.name));
  e.AddChild(count(L"HV:remfiles", s.removableFiles));
  e.AddChild(count(L"HV:fixfiles", s.fixedFiles));
  // Byte totals are 64 bits wide whatever their value, unlike the counts around them.
  e.AddChild(UInt64Property(L"HV:remsize", s.removableBytes));
  e.AddChild(UInt64Property(L"HV:fixsize", s.fixedBytes));
  e.AddChild(count(L"HV:doc-count", s.documents));
  e.AddChild(count(L"HV:indexed-count", s.indexed));
  e.AddChild(Int64Property(L"HV:page-count", static_cast<int64_t>(s.pages)));
  // Fixed at 0; the statistics are not asked for it.
  e.AddChild(Int32Property(L"HV:pset-count", 0));
  // Zero stands for no date here, and the element is then left out. HV:lastmodified below has no
  // such test and is sent every time.
  if (s.oldest != 0) e.AddChild(DateProperty(L"HV:oldestdoc", s.oldest));
  if (s.newest != 0) e.AddChild(DateProperty(L"HV:newestdoc", s.newest));
  e.AddChild(DateProperty(L"HV:lastmodified", s.modified));
  return e;
}

// Picks the HTTP status from the error's code and sends that code along unchanged, so a client can
// still tell apart the many errors that share status 400.
Reply FromError(const VolumeError& e) {
  int status = e.code == volume_codes::kVolumeNotFound || e.code == 0xC0042329 ? 404
               : e.code == volume_codes::kAlreadyExists                      ? 409
                                                                             : 400;
  return Reply::Error(status, e.code);
}

// ---- operations ----

struct Operation {
  // The counter's value in decimal, as the client sends it back in the path.
  std::string id;
  // Find compares this as well as the id, so an operation of another repository looks the same as
  // an unknown one.
  int64_t repository = 0;
  // Otherwise the code of the VolumeError, or kDatabaseError for another exception. It is known
  // before the entry is stored and does not change afterwards.
  uint32_t code = 0;  // 0: ended well
};

// Holds the outcomes of ended operations in memory, for requests that may run at the same time:
// both methods hold the mutex for their whole run. Export and Attach add entries, Progress and
// Cancel look them up.
class Operations {
 public:
  std::string Add(int64_t repository, uint32_t code) {
    std::lock_guard lock(mutex_);
    // Counted up before use, so the first id is "1". The counter never goes back, so the id of a
    // dropped entry is not given out again while the process runs.
    std::string id = std::to_string(++counter_);
    // Dropping before adding keeps the list at 256 entries at most; the front is the oldest
    // because Add appends at the back.
    if (list_.size() >= kMaxOperations) list_.pop_front();
    list_.push_back({id, repository, code});
    return id;
  }
  // Returns a copy, made under the lock, so the caller can go on using it even when another
  // request's Add drops the entry.
  std::optional<Operation> Find(int64_t repository, const std::string& id) {
    std::lock_guard lock(mutex_);
    for (const Operation& op : list_)
      if (op.id == id && op.repository == repository) return op;
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::deque<Operation> list_;
  uint64_t counter_ = 0;
};

Operations& OperationTable() {
  // Built at the first call; the language guarantees that concurrent first calls build it once.
  static Operations table;
  return table;
}

// The answer to a start request, with status 200 even when the operation failed: the failure code
// is only seen by asking for the operation's status with this id.
Reply OperationStarted(const std::string& id) {
  PropVal info = Element(L"HV:opinfo");
  info.AddChild(TextProperty(L"HV:opid", id));
  return Reply::Xml(200, XmlDocument(info));
}

// ---- handlers ----

std::optional<VolumeRecord> Addressed(Call& call, VolumeBook& book) {
  // A name in the path wins over the query: "/+HV/vol/abc?id=7" looks for "abc" and never reads
  // the id.
  int64_t repository = call.session->repository;
  std::string name = Below(call.request, "/+HV/vol/");
  if (!name.empty()) return book.FindByName(repository, name);
  std::optional<std::string> id = Query(call.request, "id");
  std::optional<int64_t> number = id ? Number(*id) : std::nullopt;
  // A missing id and one that is not a number end up like an unknown volume, which the callers
  // answer with 404.
  if (!number) return std::nullopt;
  return book.Find(repository, *number);
}

// Runs a handler's body with a VolumeBook made for this one request. A VolumeError from making the
// book or from the body becomes the reply through FromError; other exceptions pass through to the
// caller.
template <class Body>
Reply Guarded(Call& call, Body&& body) {
  try {
    VolumeBook book(call.engine.store(), call.engine.options().volumeRoots);
    return body(book);
  } catch (const VolumeError& e) {
    return FromError(e);
  }
}

Reply List(Call& call, VolumeBook& book) {
  PropVal list = Element(L"HV:col");
  // Set up front so that a listing without volumes still has a child list, though an empty one.
  list.children = std::make_shared<PropVal::List>();
  std::optional<std::string> ro = Query(call.request, "ro"), vt = Query(call.request, "vt"),
                             source = Query(call.request, "sourceid");
  std::optional<int64_t> sourceId = source ? Number(*source) : std::nullopt;
  std::vector<VolumeRecord> volumes = book.List(call.session->repository);
  // The listing holds the volumes the caller may read.
  const Trustee who = CallerOf(call);
  // Collects the readable ids for all volumes within one WithDatabase call; the reply is then
  // built outside it from the set.
  std::set<int64_t> readable = call.engine.store().WithDatabase([&](sqlite3* db) {
    std::set<int64_t> ids;
    for (const VolumeRecord& v : volumes)
      if ((DefinitionRightsOf(db, repoclient::wireformat::kVolumeRights, call.session->repository, v.id, who) &
           rights::kVolumeRead) != 0)
        ids.insert(v.id);
    return ids;
  });
  for (const VolumeRecord& v : volumes) {
    if (readable.count(v.id) == 0) continue;
    // Only the value "0" filters; another value of "ro" is ignored. With flags 0x26 neither bit
    // 0x1 nor 0x80 is set, so such a volume passes "ro=0" but is left out by "vt=src".
    if (ro && *ro == "0" && (v.flags & 0x1)) continue;
    if (vt && *vt == "src" && !(v.flags & 0x80)) continue;
    // A "sourceid" that is no number matches nothing and gives an empty list, not an unfiltered
    // one.
    if (source && (!sourceId || v.sourceId != *sourceId)) continue;
    list.AddChild(VolumeElement(v));
  }
  return Reply::Xml(200, XmlDocument(list));
}

Reply Get(Call& call) {
  return Guarded(call, [&](VolumeBook& book) {
    // The mere presence of "id" rules out the list: "?id=abc" goes on to Addressed and ends in
    // 404.
    if (Below(call.request, "/+HV/vol/").empty() && !Query(call.request, "id")) return List(call, book);
    std::optional<VolumeRecord> v = Addressed(call, book);
    if (!v) return Reply::Error(404, volume_codes::kVolumeNotFound);
    std::optional<std::string> type = Query(call.request, "type");
    if (type && *type == "2") return Reply::Xml(200, XmlDocument(StatisticsElement(*v, book.Statistics(*v))));
    return Reply::Xml(200, XmlDocument(VolumeElement(*v)));
  });
}

Reply Report(Call& call) {
  // Lists even when the query carries an id, which Get would take as a request for one volume.
  return Guarded(call, [&](VolumeBook& book) { return List(call, book); });
}

Reply Put(Call& call) {
  return Guarded(call, [&](VolumeBook& book) {
    const PropVal* body = call.xml && call.xml->id == 100501 ? call.xml.get() : nullptr;
    if (body == nullptr) return Reply::Error(400, kBadRequest);
    std::optional<VolumeRecord> existing = Addressed(call, book);
    std::string name = Below(call.request, "/+HV/vol/");
    // A new volume needs a name in the path, so "?id=9" without such a volume is 404, while an
    // unknown name goes on to creation.
    if (!existing && name.empty()) return Reply::Error(404, volume_codes::kVolumeNotFound);
    if (!existing) {
      // The body's name takes precedence; the path's name is used only when the body has none.
      std::optional<std::string> given = TextOf(Child(body, 10001));
      VolumeRecord v = book.Create(call.session->repository, given ? *given : name,
                                   TextOf(Child(body, 100076)).value_or(""), TextOf(Child(body, 100075)).value_or(""),
                                   static_cast<uint32_t>(IntegerOf(Child(body, 100336)).value_or(0x26)),
                                   IntegerOf(Child(body, 100080)).value_or(0));
      Reply r = Reply::Xml(201, XmlDocument(VolumeElement(v)));
      r.Set("X-HV-ID", std::to_string(v.id));
      return r;
    }
    // Only a header that is present and false refuses the change. The second test lets a request
    // without the header through.
    if (HeaderFlag(call.request, "Overwrite") == false && call.request.Header("Overwrite"))
      return Reply::Error(409, volume_codes::kAlreadyExists);
    // Changes are made to a copy, and a value missing from the body keeps its stored state: a body
    // with just a size limit leaves name and flags alone. The body's paths are not read for an
    // existing volume.
    VolumeRecord v = *existing;
    if (std::optional<std::string> n = TextOf(Child(body, 10001))) v.name = *n;
    if (std::optional<int64_t> f = IntegerOf(Child(body, 100336))) v.flags = static_cast<uint32_t>(*f);
    if (std::optional<int64_t> m = IntegerOf(Child(body, 100080))) v.maxSize = *m;
    book.Save(v);
    Reply r = Reply::Xml(200, XmlDocument(VolumeElement(v)));
    r.Set("X-HV-ID", std::to_string(v.id));
    return r;
  });
}

Reply Delete(Call& call) {
  return Guarded(call, [&](VolumeBook& book) {
    std::optional<VolumeRecord> v = Addressed(call, book);
    if (!v) return Reply::Error(404, volume_codes::kVolumeNotFound);
    book.Remove(*v, HeaderFlag(call.request, "X-HV-DeleteFiles"));
    Reply r;
    r.status = 204;
    return r;
  });
}

Reply MarkNotIndexed(Call& call) {
  return Guarded(call, [&](VolumeBook& book) {
    std::optional<VolumeRecord> v = Addressed(call, book);
    if (!v) return Reply::Error(404, volume_codes::kVolumeNotFound);
    book.MarkNotIndexed(v->id);
    Reply r;
    r.status = 204;
    return r;
  });
}

// Failures come back in two ways: a bad request, unknown volume or unresolvable path is an HTTP
// error at once, while a failure of the export itself is stored as the operation's code.
Reply Export(Call& call) {
  return Guarded(call, [&](VolumeBook& book) {
    const PropVal* body = call.xml && call.xml->id == 100724 ? call.xml.get() : nullptr;
    std::optional<std::string> path = TextOf(Child(body, 100718));
    std::optional<std::string> version = TextOf(Child(body, 100742));
    // Compared as text, so "8" is accepted and "8.0" is answered with 400.
    if (!path || !version || (*version != "8" && *version != "7" && *version != "6"))
      return Reply::Error(400, kBadRequest);
    std::optional<VolumeRecord> v = Addressed(call, book);
    if (!v) return Reply::Error(404, volume_codes::kVolumeNotFound);
    // Outside the inner try on purpose of order: a VolumeError here reaches Guarded, and no
    // operation is recorded.
    std::filesystem::path target = book.Resolve(*path);
    std::optional<int64_t> copy = IntegerOf(Child(body, 100723));
    uint32_t code = 0;
    try {
      book.Export(*v, target, copy.value_or(0) != 0, *version);
    } catch (const VolumeError& e) {
      // Caught here so that it does not reach Guarded, which would turn it into an error reply
      // without an operation id.
      code = e.code;
    } catch (const std::exception&) {
      code = codes::kDatabaseError;
    }
    return OperationStarted(OperationTable().Add(call.session->repository, code));
  });
}

Reply Attach(Call& call) {
  return Guarded(call, [&](VolumeBook& book) {
    const PropVal* body = call.xml && call.xml->id == 100501 ? call.xml.get() : nullptr;
    std::string name = Below(call.request, "/+HV/vol/");
    std::optional<std::string> path = TextOf(Child(body, 100725));
    // The name can only come from the path; unlike Put, this handler does not look for one in the
    // body.
    if (!path || name.empty()) return Reply::Error(400, kBadRequest);
    std::filesystem::path source = book.Resolve(*path);
    uint32_t code = 0;
    try {
      // The new volume's id is not part of the reply; the client gets the operation's id alone.
      book.Attach(call.session->repository, name, source, TextOf(Child(body, 100076)).value_or(""),
                  TextOf(Child(body, 100075)).value_or(""),
                  static_cast<uint32_t>(IntegerOf(Child(body, 100336)).value_or(0x26)));
    } catch (const VolumeError& e) {
      code = e.code;
    } catch (const std::exception&) {
      code = codes::kDatabaseError;
    }
    return OperationStarted(OperationTable().Add(call.session->repository, code));
  });
}

Reply Definition(Call& call) {
  return Guarded(call, [&](VolumeBook& book) {
    // The path element may be the body's root itself or a child of another root.
    std::optional<std::string> path =
        call.xml && call.xml->id == 100725 ? TextOf(call.xml.get()) : TextOf(Child(call.xml.get(), 100725));
    if (!path) return Reply::Error(400, kBadRequest);
    // Reads the archive without creating a volume or an operation, so a VolumeError is answered
    // directly through Guarded.
    VolumeExport archive = VolumeBook::ReadExport(book.Resolve(*path));
    PropVal info = Element(L"HV:volinfo");
    info.AddChild(TextProperty(L"HV:name", archive.name));
    // An archive version of "8" is sent as "8.0".
    info.AddChild(TextProperty(L"HV:version", archive.version + ".0"));
    info.AddChild(TextProperty(L"HV:localid", archive.localId));
    return Reply::Xml(200, XmlDocument(info));
  });
}

Reply Progress(Call& call) {
  // Gives 404 for an id never issued, one of another repository and one already pushed out of the
  // table.
  std::optional<Operation> op = OperationTable().Find(call.session->repository, Below(call.request, "/+HV/op/"));
  if (!op) return Reply::Error(404, codes::kEntryNotFound);
  PropVal status = Element(L"HV:opstatus");
  // Codes with the top bit set turn negative in the cast: 0xC0042329 becomes -1073470679.
  status.AddChild(Int32Property(L"HV:errorcode", static_cast<int32_t>(op->code)));
  // Nothing between 0 and 100 occurs, since an entry exists only after its work has ended.
  status.AddChild(Int32Property(L"HV:percent", op->code == 0 ? 100 : 0));
  return Reply::Xml(200, XmlDocument(status));
}

Reply Cancel(Call& call) {
  // The engine's operations have ended by the time their id is known.
  if (!OperationTable().Find(call.session->repository, Below(call.request, "/+HV/cancelop/")))
    return Reply::Error(404, codes::kEntryNotFound);
  // A known id gets 204 and its stored result stays as it was.
  Reply r;
  r.status = 204;
  return r;
}

}  // namespace

LOCALENGINE_HANDLERS(volumes) {
  // Both shapes are registered because Addressed takes a volume by query id or by name in the
  // path.
  for (const char* path : {"/+HV/vol", "/+HV/vol/*"}) {
    // The route asks for no entry rights, which is why List checks the read right of each volume
    // itself.
    router.Add("GET", path, Needs().NoEntryRights(), Get);
    router.Add("PUT", path, Access::kAdministrator, Put);
    router.Add("DELETE", path, Access::kAdministrator, Delete);
    router.Add("XMARKINDEXED", path, Access::kAdministrator, MarkNotIndexed);
    router.Add("PROPFIND", path, Needs().NoEntryRights(), EmptyAccessControlList);
    router.Add("XVOLEXPORT", path, Access::kAdministrator, Export);
  }
  router.Add("XREPORT", "/+HV/vol", Needs().NoEntryRights(), Report);
  // Registered with a name only, as Attach refuses a request without one.
  router.Add("XVOLATTACH", "/+HV/vol/*", Needs(Access::kAdministrator).XmlBody(kXmlListBodyBytes), Attach);
  router.Add("GET", "/+HV/volxmlquery", Needs().NoEntryRights(), Definition);
  router.Add("GET", "/+HV/op/*", Needs().NoEntryRights(), Progress);
  router.Add("POST", "/+HV/cancelop/*", Access::kAdministrator, Cancel);
}

}  // namespace localengine
