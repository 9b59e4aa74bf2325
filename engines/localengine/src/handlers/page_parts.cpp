// The stored parts of a document's pages, and the content properties of a
// stored version's electronic file.
//
//   GET <document>?pgid=<key>&ppart=img   the page image, as it was put
//   GET ...&ppart=txt                     the page text (UTF-16LE)
//   GET ...&ppart=loc                     the word locations
//                                         ("application/vnd.halvorn.loc")
//   GET ...&ppart=hvt                     the thumbnail: a 16-byte head (x
//                                         size, y size at 11 and 13, the
//                                         compression kind at 15) and the
//                                         thumbnail's bytes
//   PUT ...&ppart=img|txt|loc             a new part; an empty text or
//                                         location body removes the part
//   PROPPATCH <document>?pgid=<key>       "HV:flags" (with "HV:mask": only
//                                         the masked bits change; a mask
//                                         without a value masks the
//                                         rotation's two bits)
//   PROPFIND /+HV/version/<id>/<n>        the content type, length,
//                                         extension and file path of the
//                                         version's electronic file
//
// A page image is any image the imaging library reads; its size, width,
// height, resolutions and bits per pixel are read once when it is put.  The
// thumbnail is made from the stored image on its first request (the longer
// side 112 pixels, at most 3,000 bytes: a JPEG-compressed TIFF, kind 3, a
// Group 4 TIFF, kind 1, or raw rows, kind 0), kept, and dropped when a new
// image is put.
//
// Every change passes the lock tests of a content change (entry_locks.h:
// kContentTests; the flags kPropertyTests); a refused change keeps nothing.
// Bodies: images stream through files into the content store; a text is at
// most 1,048,576 bytes, word locations at most 524,288 bytes (65,536
// records).
//
// An image is read whole (its pixels in memory) when it is put and when its
// thumbnail is made.  One past the imaging library's decoded-size limit is
// refused as too large (413, before it is read); images of more than 4 MiB
// of pixels share a budget of 1 GiB in flight (one that does not fit
// waits for others to end; alone it always goes), smaller ones are read at
// once, so a small image never waits behind large ones.
//
// Thread safety: each change is one transaction under the store's lock;
// bodies are kept in the content store before it, thumbnails made outside
// it; the imaging library's settings are its calling thread's own.
#include "page_parts.h"

#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <algorithm>
#include <optional>
#include <variant>
#include <vector>

#include "../reply_trees.h"
#include "../request_parts.h"
#include "../request_values.h"
#include "../search/search_index.h"
#include "../sqlite_statement.h"
#include "entry_locks.h"
#include "entry_tree.h"
#include "localengine/engine.h"
#include "localengine/rights.h"
#include "localengine/sessions.h"
#include "localengine/store.h"
#include "wire/prop_val.h"
#include "rasterkit.h"
#include "wire/xml_reply_writer.h"
#include "records_keeping.h"

namespace localengine {

ImageValues ImageValuesOf(sqlite3* db, int64_t content) {
  Statement s(db, "SELECT width, height, xdpi, ydpi, bpp FROM page_images WHERE content = ?");
  s.Bind(1, content);
  if (!s.Step()) return {};
  return {s.Int(0), s.Int(1), s.Int(2), s.Int(3), s.Int(4)};
}

namespace {

using repoclient::PropVal;

constexpr uint32_t kPortionMissing = 0xC004232B;  // "The requested portion of the document does not exist."
constexpr int kDocumentType = -2;
constexpr uint64_t kMostTextBytes = 1048576;
constexpr uint64_t kMostLocationBytes = 524288;
constexpr uint32_t kRotationBits = 3;

enum Part { kImage = 0, kText = 1, kLocations = 2, kThumbnail = 3 };
const char* const kColumns[] = {"image", "text", "locations", "thumbnail"};

std::optional<Part> PartOf(const std::string& name) {
  if (name == "img") return kImage;
  if (name == "txt") return kText;
  if (name == "loc") return kLocations;
  if (name == "hvt") return kThumbnail;
  return std::nullopt;
}

struct PageRow {
  int64_t id = 0;
  int64_t flags = 0;
  std::optional<int64_t> parts[4];
};

std::optional<int64_t> DocumentOf(sqlite3* db, int64_t repository, const std::string& path) {
  std::optional<int64_t> id = ResolveEntryId(db, repository, path);
  if (!id) return std::nullopt;
  Statement s(db, "SELECT type FROM entries WHERE id = ?");
  s.Bind(1, *id);
  if (!s.Step() || s.Int(0) != kDocumentType) return std::nullopt;
  return id;
}

std::optional<PageRow> PageOf(sqlite3* db, int64_t entry, const std::string& key) {
  Statement s(db, "SELECT id, flags, image, text, locations, thumbnail FROM pages WHERE entry = ? AND page_key = ?");
  s.Bind(1, entry).Bind(2, key);
  if (!s.Step()) return std::nullopt;
  PageRow p;
  p.id = s.Int(0);
  p.flags = s.Int(1);
  for (int i = 0; i < 4; ++i)
    if (!s.IsNull(2 + i)) p.parts[i] = s.Int(2 + i);
  return p;
}

// The document and page a page-part request names, or the reply that
// refuses it.
struct Target {
  int64_t document = 0;
  PageRow page;
};

std::variant<Target, Reply> FindTarget(Call& call, sqlite3* db) {
  std::optional<int64_t> document = DocumentOf(db, call.session->repository, call.request.path);
  if (!document) return Reply::Error(404, codes::kEntryNotFound);
  std::optional<PageRow> page = PageOf(db, *document, Query(call.request, "pgid").value_or(""));
  if (!page) return Reply::Error(404, codes::kEntryNotFound);
  return Target{*document, *page};
}

Reply StoredBody(Call& call, std::optional<int64_t> content, const char* type) {
  Reply r;
  r.Set("Content-Type", type);
  if (content) r.bodyFile = call.engine.store().ContentPath(static_cast<uint64_t>(*content));
  return r;
}

// ---- the imaging library ----

// The imaging engine's answer for an image past its decoded-size limit.
constexpr int kImageTooLarge = -27;


// What reading the image in `file` takes, from its header alone: the bytes
// of its pixels; none when it is no image the library reads, or one past
// its limit (`tooLarge` then).
std::optional<uint64_t> PixelBytesOf(const std::filesystem::path& file, bool* tooLarge) {
  BITMAPINFOHEADER info{};
  info.biSize = sizeof info;
  const int answer = HVImage_GetFileInfo(file.wstring().c_str(), &info, nullptr);
  *tooLarge = answer == kImageTooLarge;
  if (answer != 0) return std::nullopt;
  const uint64_t width = static_cast<uint64_t>(std::max<LONG>(info.biWidth, 1));
  const uint64_t height = static_cast<uint64_t>(info.biHeight < 0 ? -static_cast<int64_t>(info.biHeight) : info.biHeight);
  const uint64_t bits = std::max<uint64_t>(info.biBitCount, 1);
  return (width * bits + 31) / 32 * 4 * std::max<uint64_t>(height, 1);
}

// An image of the imaging library, freed with the object.
class Picture {
 public:
  Picture() {
    if (HVImage_Create(&handle_) != HVIMAGE_OK) handle_ = 0;
  }
  ~Picture() {
    if (handle_ != 0) HVImage_Destroy(handle_);
  }
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;
  bool Read(const std::filesystem::path& file) {
    return handle_ != 0 && HVImage_ReadFile(handle_, file.wstring().c_str(), 0) == HVIMAGE_OK;
  }
  int64_t Query(int kind) const {
    int value = 0;
    return HVImage_QueryImage(handle_, kind, &value) == HVIMAGE_OK ? value : 0;
  }
  HVImageHandle handle() const { return handle_; }

 private:
  HVImageHandle handle_ = 0;
};

std::optional<ImageValues> ReadImageValues(const std::filesystem::path& file) {
  Picture picture;
  if (!picture.Read(file)) return std::nullopt;
  // The library answers the resolution in dots per metre (the image's
  // dots per inch times 39.37).
  auto perInch = [](int64_t perMetre) { return (perMetre * 100 + 1968) / 3937; };
  return ImageValues{picture.Query(1), picture.Query(2), perInch(picture.Query(3)), perInch(picture.Query(4)),
                     picture.Query(5)};
}

// The thumbnail reply of the image in `file`; empty when the library
// cannot make one.
std::string MakeThumbnail(const std::filesystem::path& file) {
  bool tooLarge = false;
  std::optional<uint64_t> bytes = PixelBytesOf(file, &tooLarge);
  if (!bytes) return {};
  PixelBudget::Share share(PixelBudget::OfProcess(), *bytes);
  Picture picture;
  if (!picture.Read(file)) return {};
  std::vector<unsigned char> data(32000);
  int size = static_cast<int>(data.size()), width = 0, height = 0;
  if (HVImage_GetThumbData(picture.handle(), data.data(), &size, &width, &height) != HVIMAGE_OK || size <= 0)
    return {};
  bool tiff = size >= 4 && (std::memcmp(data.data(), "II*\0", 4) == 0 || std::memcmp(data.data(), "MM\0*", 4) == 0);
  uint8_t kind = !tiff ? 0 : picture.Query(5) > 1 ? 3 : 1;
  std::string body(16, '\0');
  body[11] = static_cast<char>(width & 0xFF);
  body[12] = static_cast<char>((width >> 8) & 0xFF);
  body[13] = static_cast<char>(height & 0xFF);
  body[14] = static_cast<char>((height >> 8) & 0xFF);
  body[15] = static_cast<char>(kind);
  body.append(reinterpret_cast<const char*>(data.data()), static_cast<size_t>(size));
  return body;
}

// ---- reading ----

Reply Thumbnail(Call& call, const Target& target) {
  Store& store = call.engine.store();
  if (target.page.parts[kThumbnail]) return StoredBody(call, target.page.parts[kThumbnail], "application/octet-stream");
  if (!target.page.parts[kImage]) return Reply::Error(404, kPortionMissing);
  const int64_t image = *target.page.parts[kImage];
  std::string body = MakeThumbnail(store.ContentPath(static_cast<uint64_t>(image)));
  if (body.empty()) return Reply::Error(404, kPortionMissing);
  ContentRecord record = store.AddContent(call.session->repository, body);
  // Kept for the image it was made of: a new image put meanwhile drops it.
  store.WithDatabase([&](sqlite3* db) {
    Statement s(db, "UPDATE pages SET thumbnail = ? WHERE id = ? AND image = ? AND thumbnail IS NULL");
    s.Bind(1, static_cast<int64_t>(record.id)).Bind(2, target.page.id).Bind(3, image).Step();
  });
  Reply r;
  r.Set("Content-Type", "application/octet-stream");
  r.body = std::move(body);
  return r;
}

Reply ReadPart(Call& call, Part part) {
  auto found = call.engine.store().WithDatabase([&](sqlite3* db) { return FindTarget(call, db); });
  if (Reply* refused = std::get_if<Reply>(&found)) return std::move(*refused);
  const Target& target = std::get<Target>(found);
  switch (part) {
    case kImage:
      if (!target.page.parts[kImage]) return Reply::Error(404, kPortionMissing);
      return StoredBody(call, target.page.parts[kImage], "application/octet-stream");
    case kText:
      return StoredBody(call, target.page.parts[kText], "text/plain; charset=utf-16le");
    case kLocations:
      return StoredBody(call, target.page.parts[kLocations], "application/vnd.halvorn.loc");
    case kThumbnail:
      return Thumbnail(call, target);
  }
  return Reply::Error(400, codes::kInvalidOperation);
}

// ---- writing ----

Reply WritePart(Call& call, Part part) {
  if (part == kThumbnail) return Reply::Error(405, codes::kInvalidOperation);
  const Request& request = call.request;
  const uint64_t length = request.bodyFile.empty() ? request.body.size() : request.bodyLength;
  if ((part == kText && length > kMostTextBytes) || (part == kLocations && length > kMostLocationBytes))
    return Reply::Error(413, codes::kOutOfRange);
  LockCaller caller(call);
  Store& store = call.engine.store();
  auto first = store.WithDatabase([&](sqlite3* db) -> std::variant<Target, Reply> {
    auto found = FindTarget(call, db);
    if (const Target* target = std::get_if<Target>(&found))
      if (std::optional<Reply> refused = LockRefusal(caller, db, target->document, kContentTests))
        return std::move(*refused);
    if (const Target* target = std::get_if<Target>(&found)) if (std::optional<Reply> frozen = FreezeRefusal(db, target->document)) return std::move(*frozen);
    return found;
  });
  if (Reply* refused = std::get_if<Reply>(&first)) return std::move(*refused);
  const int64_t pageId = std::get<Target>(first).page.id;
  // The body is kept before the change's own step (no store step waits
  // for a large body); an empty text or location body removes the part.
  std::optional<ContentRecord> record;
  if (length > 0 || part == kImage) {
    record = request.bodyFile.empty() ? store.AddContent(call.session->repository, request.body)
                                      : store.AddContentFile(call.session->repository, request.bodyFile, request.bodyDigest);
  }
  std::optional<ImageValues> values;
  if (part == kImage) {
    bool tooLarge = false;
    std::optional<uint64_t> bytes = PixelBytesOf(store.ContentPath(record->id), &tooLarge);
    if (tooLarge) return Reply::Error(413, codes::kOutOfRange);
    if (!bytes) return Reply::Error(400, codes::kInvalidOperation);
    PixelBudget::Share share(PixelBudget::OfProcess(), *bytes);
    values = ReadImageValues(store.ContentPath(record->id));
    if (!values) return Reply::Error(400, codes::kInvalidOperation);
  }
  return store.WithDatabase([&](sqlite3* db) -> Reply {
    auto found = FindTarget(call, db);
    if (Reply* refused = std::get_if<Reply>(&found)) return std::move(*refused);
    const Target& target = std::get<Target>(found);
    if (target.page.id != pageId) return Reply::Error(404, codes::kEntryNotFound);
    if (std::optional<Reply> refused = LockRefusal(caller, db, target.document, kContentTests))
      return std::move(*refused);
    if (std::optional<Reply> frozen = FreezeRefusal(db, target.document)) return std::move(*frozen);
    Transaction t(db);
    std::string sql = std::string("UPDATE pages SET ") + kColumns[part] + " = ?";
    if (part == kImage) sql += ", thumbnail = NULL";
    Statement s(db, sql + " WHERE id = ?");
    if (record) {
      s.Bind(1, static_cast<int64_t>(record->id));
    } else {
      s.BindNull(1);
    }
    s.Bind(2, target.page.id).Step();
    if (part == kText) search::IndexPageText(db, store, target.document, target.page.id, record);
    if (values) {
      Statement v(db, "INSERT OR REPLACE INTO page_images(content, width, height, xdpi, ydpi, bpp) "
                      "VALUES(?, ?, ?, ?, ?, ?)");
      v.Bind(1, static_cast<int64_t>(record->id)).Bind(2, values->width).Bind(3, values->height);
      v.Bind(4, values->xdpi).Bind(5, values->ydpi).Bind(6, values->bpp).Step();
    }
    t.Commit();
    return Reply();
  });
}

const PropVal* ChangedValue(const PropVal* body, ULONG id) {
  if (body == nullptr || body->id != 210033) return nullptr;  // D:propertyupdate
  return Child(Child(Child(body, 210034), 210015), id);       // D:set, D:prop
}

Reply PatchFlags(Call& call) {
  std::optional<int64_t> flags = IntegerOf(ChangedValue(call.xml.get(), 100326));  // HV:flags
  if (!flags) return Reply::Error(400, codes::kInvalidOperation);
  std::optional<int64_t> mask = IntegerOf(ChangedValue(call.xml.get(), 100440));  // HV:mask
  LockCaller caller(call);
  return call.engine.store().WithDatabase([&](sqlite3* db) -> Reply {
    auto found = FindTarget(call, db);
    if (Reply* refused = std::get_if<Reply>(&found)) return std::move(*refused);
    const Target& target = std::get<Target>(found);
    if (std::optional<Reply> refused = LockRefusal(caller, db, target.document, kPropertyTests))
      return std::move(*refused);
    if (std::optional<Reply> frozen = FreezeRefusal(db, target.document)) return std::move(*frozen);
    // The dictionary gives "HV:mask" a kind that carries no value, so it
    // reads as 0: a mask then names the bits clients mask, the rotation's.
    const uint32_t bits = !mask ? 0xFFFFFFFFu : *mask != 0 ? static_cast<uint32_t>(*mask) : kRotationBits;
    const uint32_t updated =
        (static_cast<uint32_t>(target.page.flags) & ~bits) | (static_cast<uint32_t>(*flags) & bits);
    Transaction t(db);
    Statement s(db, "UPDATE pages SET flags = ? WHERE id = ?");
    s.Bind(1, static_cast<int64_t>(updated)).Bind(2, target.page.id).Step();
    t.Commit();
    return Reply();
  });
}

bool NamesPagePart(const Request& request, const PropVal*) {
  return Query(request, "pgid") && Query(request, "ppart");
}

bool NamesPageFlags(const Request& request, const PropVal*) {
  return Query(request, "pgid") && !Query(request, "ppart");
}

Reply PagePart(Call& call) {
  std::optional<Part> part = PartOf(Query(call.request, "ppart").value_or(""));
  if (!part) return Reply::Error(400, codes::kInvalidOperation);
  if (call.request.verb == "GET") return ReadPart(call, *part);
  return WritePart(call, *part);
}

// ---- the electronic file of a stored version ----

// The ids a "PROPFIND" body asks for.
std::vector<ULONG> AskedIds(const PropVal* body) {
  std::vector<ULONG> ids;
  if (body == nullptr || body->id != 210014) return ids;  // D:propfind
  const PropVal* prop = Child(body, 210015);               // D:prop
  if (prop != nullptr && prop->children)
    for (const PropVal& child : *prop->children) ids.push_back(child.id);
  return ids;
}

std::optional<Reply> VersionFileProperties(Call& call) {
  std::vector<ULONG> asked = AskedIds(call.xml.get());
  const bool type = asked == std::vector<ULONG>{210005, 210004, 100086};  // type, length, extension
  const bool info = asked == std::vector<ULONG>{210004, 210178};          // length, file path
  if (!type && !info) return std::nullopt;
  std::vector<std::string> segments = PathSegments(call.request.path);
  if (segments.size() != 4) return std::nullopt;
  std::optional<int64_t> entry = Number(segments[2]), number = Number(segments[3]);
  if (!entry || !number) return std::nullopt;
  return call.engine.store().WithDatabase([&](sqlite3* db) -> Reply {
    Statement s(db,
                "SELECT v.content, ifnull(c.length, 0), ifnull(f.mimetype, ''), ifnull(f.extension, '') "
                "FROM versions v JOIN entries e ON e.id = v.entry LEFT JOIN contents c ON c.id = v.content "
                "LEFT JOIN electronic_files f ON f.entry = v.entry "
                "WHERE e.repository = ? AND v.entry = ? AND v.number = ?");
    s.Bind(1, call.session->repository).Bind(2, *entry).Bind(3, *number);
    if (!s.Step()) return Reply::Error(404, codes::kEntryNotFound);
    repoclient::wireformat::MultistatusResponse response;
    response.href = Wide(call.request.path);
    if (type) {
      response.properties.push_back(TextProperty(L"D:getcontenttype", s.Text(2)));
      response.properties.push_back(Int64Property(L"D:getcontentlength", s.Int(1)));
      response.properties.push_back(TextProperty(L"HV:extension", s.Text(3)));
    } else {
      response.properties.push_back(Int64Property(L"D:getcontentlength", s.Int(1)));
      response.properties.push_back(TextProperty(L"HV:filepath", s.IsNull(0) ? "" : "content/" + s.Text(0)));
    }
    return Reply::Xml(207, XmlDocument(repoclient::wireformat::MultistatusTree({response})));
  });
}

}  // namespace

PixelBudget::Share::Share(PixelBudget& budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {
  if (bytes_ <= kSmallImageBytes) return;
  std::unique_lock hold(budget_.lock_);
  budget_.freed_.wait(hold, [&] { return budget_.inFlight_ == 0 || budget_.inFlight_ + bytes_ <= kLargeImagesBytes; });
  budget_.inFlight_ += bytes_;
}

PixelBudget::Share::~Share() {
  if (bytes_ <= kSmallImageBytes) return;
  {
    std::lock_guard hold(budget_.lock_);
    budget_.inFlight_ -= bytes_;
  }
  budget_.freed_.notify_all();
}

PixelBudget& PixelBudget::OfProcess() {
  static PixelBudget budget;
  return budget;
}

std::optional<ImageValues> ReadPageImageValues(const std::filesystem::path& file) {
  bool tooLarge = false;
  std::optional<uint64_t> bytes = PixelBytesOf(file, &tooLarge);
  if (!bytes) return std::nullopt;
  PixelBudget::Share share(PixelBudget::OfProcess(), *bytes);
  return ReadImageValues(file);
}

LOCALENGINE_HANDLERS(page_parts) {
  router.AddPrefixWhen("GET", "/", Needs().Entry(rights::kRead), NamesPagePart, PagePart);
  router.AddPrefixWhen("PUT", "/", Needs().Entry(rights::kWriteContent), NamesPagePart, PagePart);
  router.AddPrefixWhen("PROPPATCH", "/", Needs().Entry(rights::kWriteProperties), NamesPageFlags, PatchFlags);
  router.Intercept("PROPFIND", "/+HV/version/", VersionFileProperties);
}

}  // namespace localengine
