// The field values of folders and documents, and the template assigned to
// them (templates.h keeps the fields' definitions).
//
//   PROPFIND <entry>   with an HV:hvprops body: the entry's values (207,
//                      one response: HV:hvprops of HV:prop, each with its
//                      wire letter, flags word and HV:propval or
//                      HV:propvals; the fields of the entry's template
//                      without a value carry no value), HV:pset with the
//                      template's name and, when asked, HV:psetex with the
//                      template's fields
//   PROPPATCH <entry>  with field elements or HV:pset in its D:set, or
//                      field elements in its D:remove: sets, removes and
//                      assigns them in one transaction
//
// Values are kept in their wire form, one row a value.  A value the field's
// definition refuses (its type, size, pattern, drop-down list, required
// mark, one value for a single-valued field), a field the repository
// does not know, or a field named twice in one update (400 with
// "Operation or command invalid ...") fails the whole update: the field's propstat carries the
// refusal's code (404 for an unknown field, 403 "Access denied." for one
// the caller may not write: rights.h), every other field "Another
// operation on which this operation depends failed.", and nothing is
// stored.  A change meets the locks others hold on the entry as every
// change of its properties does (entry_locks.h: kPropertyTests).  A
// read leaves out the fields the caller may not read.
//
// Thread safety: the tables are read and written under the store's lock.
#include <sqlite3.h>

#include <map>

#include "../reply_trees.h"
#include "../request_values.h"
#include "../sqlite_statement.h"
#include "entry_locks.h"
#include "entry_tree.h"
#include "records_keeping.h"
#include "localengine/engine.h"
#include "localengine/rights.h"
#include "localengine/sessions.h"
#include "localengine/store.h"
#include "localengine/templates.h"
#include "wire/prop_kinds.h"

namespace localengine {
namespace {

using repoclient::PropVal;

constexpr uint32_t kDependencyFailed = 0xC004235E; // "Another operation on which this operation depends failed."
constexpr ULONG kIdName = 10001, kIdHvProps = 100359, kIdField = 100407, kIdPset = 100504, kIdPsetEx = 210305;
constexpr ULONG kIdPropFind = 210014, kIdPropertyUpdate = 210033, kIdSet = 210034, kIdRemove = 210035,
                kIdProp = 210015, kIdV = 100417;

const PropVal* ChildOf(const PropVal& parent, ULONG id) {
  size_t at = 0;
  return parent.FindChild(id, &at) ? &(*parent.children)[at] : nullptr;
}

std::string Utf8Name(const PropVal& field) {
  return field.name == nullptr ? std::string() : Utf8(std::wstring(field.name, SysStringLen(field.name)));
}

bool AsksForValues(const Request&, const PropVal* xml) {
  return xml != nullptr && xml->id == kIdPropFind && ChildOf(*xml, kIdHvProps) != nullptr;
}

// A D:propertyupdate that names field elements or the template.
bool ChangesValues(const Request&, const PropVal* xml) {
  if (xml == nullptr || xml->id != kIdPropertyUpdate || !xml->children) return false;
  for (const PropVal& part : *xml->children) {
    const PropVal* prop = (part.id == kIdSet || part.id == kIdRemove) ? ChildOf(part, kIdProp) : nullptr;
    if (prop == nullptr || !prop->children) continue;
    for (const PropVal& p : *prop->children)
      if (p.id == kIdField || p.id == kIdPset) return true;
  }
  return false;
}

std::vector<std::string> ValuesOf(sqlite3* db, int64_t entry, int64_t field) {
  Statement s(db, "SELECT value FROM entry_field_values WHERE entry = ? AND field = ? ORDER BY position");
  s.Bind(1, entry).Bind(2, field);
  std::vector<std::string> out;
  while (s.Step()) out.push_back(s.Text(0));
  return out;
}

PropVal PropOf(const FieldDefinition& field, const std::vector<std::string>& values) {
  PropVal prop = Element(L"HV:prop");
  prop.AddProperty(TextProperty(L"HV:name", field.name));
  prop.AddChild(TextProperty(L"HV:proptype", std::string(1, field.type)));
  prop.AddChild(UInt32Property(L"HV:propflags", static_cast<uint32_t>(field.flags)));
  if ((field.flags & 1) != 0 && !values.empty()) {
    PropVal list = Element(L"HV:propvals");
    for (const std::string& v : values) list.AddChild(TextProperty(L"HV:v", v));
    prop.AddChild(list);
  } else if (!values.empty()) {
    prop.AddChild(TextProperty(L"HV:propval", values.front()));
  }
  return prop;
}

PropVal Response(const std::string& href, std::vector<PropVal> propstats) {
  PropVal response = Element(L"D:response");
  response.AddChild(TextProperty(L"D:href", href));
  for (PropVal& p : propstats) response.AddChild(std::move(p));
  return response;
}

PropVal Propstat(PropVal prop, const char* status, uint32_t code) {
  PropVal propstat = Element(L"D:propstat");
  propstat.AddChild(std::move(prop));
  propstat.AddChild(TextProperty(L"D:status", status));
  if (code != 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", code);
    propstat.AddChild(TextProperty(L"HV:hverrorcode", hex));
  }
  return propstat;
}

Reply Multistatus(PropVal response) {
  PropVal multistatus = Element(L"D:multistatus");
  multistatus.AddChild(std::move(response));
  return Reply::Xml(207, XmlDocument(multistatus));
}

template <class Body>
auto InRepository(Call& call, Body&& body) {
  return call.engine.store().WithDatabase([&](sqlite3* db) { return body(db, call.session->repository); });
}

Reply ReadValues(Call& call) {
  const bool withFields = call.request.body.find("psetex") != std::string::npos;
  return InRepository(call, [&](sqlite3* db, int64_t repository) {
    std::optional<int64_t> entry = ResolveEntryId(db, repository, call.request.path);
    if (!entry) return Reply::Error(404, codes::kEntryNotFound);
    std::optional<AssignedTemplate> assigned = TemplateOfEntry(db, *entry);
    std::vector<FieldDefinition> templateFields;
    if (assigned) templateFields = FieldsOfTemplate(db, assigned->id);
    PropVal fields = Element(L"HV:hvprops");
    std::vector<int64_t> listed;
    // The values of a field the caller may not read stay out of the reply.
    const Trustee who = CallerOf(call);
    auto readable = [&](int64_t id) { return (FieldRightsOf(db, repository, id, who) & rights::kFieldRead) != 0; };
    for (const FieldDefinition& f : templateFields) {
      if (readable(f.id)) fields.AddChild(PropOf(f, ValuesOf(db, *entry, f.id)));
      listed.push_back(f.id);
    }
    Statement others(db, "SELECT DISTINCT field FROM entry_field_values WHERE entry = ? ORDER BY field");
    others.Bind(1, *entry);
    std::vector<int64_t> supplemental;
    while (others.Step()) supplemental.push_back(others.Int(0));
    for (int64_t id : supplemental) {
      if (std::find(listed.begin(), listed.end(), id) != listed.end()) continue;
      if (!readable(id)) continue;
      if (std::optional<FieldDefinition> f = FindFieldById(db, repository, id)) fields.AddChild(PropOf(*f, ValuesOf(db, *entry, id)));
    }
    PropVal prop = Element(L"D:prop");
    prop.AddChild(fields);
    PropVal pset = Element(L"HV:pset");
    if (assigned) pset.AddProperty(TextProperty(L"HV:name", assigned->name));
    prop.AddChild(pset);
    if (withFields && assigned) {
      PropVal psetex = Element(L"HV:psetex");
      psetex.AddProperty(TextProperty(L"HV:name", assigned->name));
      psetex.AddProperty(Int32Property(L"HV:id", static_cast<int32_t>(assigned->id)));
      PropVal rows = Element(L"HV:properties");
      for (const FieldDefinition& f : templateFields) {
        PropVal row = Element(L"HV:prop");
        row.AddProperty(Int32Property(L"HV:id", static_cast<int32_t>(f.id)));
        row.AddProperty(TextProperty(L"HV:name", f.name));
        row.AddChild(TextProperty(L"HV:proptype", std::string(1, f.type)));
        row.AddChild(UInt32Property(L"HV:propflags", static_cast<uint32_t>(f.flags)));
        rows.AddChild(row);
      }
      psetex.AddChild(rows);
      prop.AddChild(psetex);
    }
    std::vector<PropVal> propstats;
    propstats.push_back(Propstat(prop, "HTTP/1.1 200 OK", 0));
    return Multistatus(Response("/hv" + call.request.path, std::move(propstats)));
  });
}

// The write right, or the write-once right while the entry holds no value
// of the field.
bool FieldWritable(sqlite3* db, int64_t repository, int64_t entry, int64_t field, const Trustee& who) {
  const uint32_t held = FieldRightsOf(db, repository, field, who);
  if (held & rights::kFieldWrite) return true;
  return (held & rights::kFieldWriteOnce) != 0 && ValuesOf(db, entry, field).empty();
}

struct FieldChange {
  std::string name;
  std::optional<FieldDefinition> field;
  std::vector<std::string> values;  // wire texts; none: the field is removed
  bool remove = false;
  uint32_t refused = 0;
  int status = 200;
};

Reply ChangeValues(Call& call) {
  LockCaller caller(call);
  return InRepository(call, [&](sqlite3* db, int64_t repository) {
    std::optional<int64_t> entry = ResolveEntryId(db, repository, call.request.path);
    if (!entry) return Reply::Error(404, codes::kEntryNotFound);
    if (std::optional<Reply> refused = LockRefusal(caller, db, *entry, kPropertyTests)) return std::move(*refused);
    if (std::optional<Reply> frozen = FreezeRefusal(db, *entry)) return std::move(*frozen);
    std::vector<FieldChange> changes;
    std::optional<std::string> templateName;
    for (const PropVal& part : *call.xml->children) {
      const PropVal* prop = (part.id == kIdSet || part.id == kIdRemove) ? ChildOf(part, kIdProp) : nullptr;
      if (prop == nullptr || !prop->children) continue;
      for (const PropVal& p : *prop->children) {
        if (p.id == kIdPset && part.id == kIdSet) {
          templateName = TextOf(Child(&p, kIdName)).value_or("");
          continue;
        }
        if (p.id != kIdField) continue;
        FieldChange change;
        change.name = Utf8Name(p);
        change.remove = part.id == kIdRemove;
        change.field = FindFieldByName(db, repository, change.name);
        if (!change.remove) {
          size_t at = 0;
          if (p.FindChild(kIdV, &at)) {
            for (const PropVal& v : *p.children)
              if (v.id == kIdV) change.values.push_back(TextOf(&v).value_or(""));
          } else {
            change.values.push_back(TextOf(Child(&p, kIdName)).value_or(""));
          }
        }
        if (!change.field) {
          change.status = 404;
        } else if (!FieldWritable(db, repository, *entry, change.field->id, CallerOf(call))) {
          change.status = 403;
          change.refused = codes::kAccessDenied;
        } else if (!change.remove) {
          if ((change.field->flags & 1) == 0 && change.values.size() > 1) change.refused = kFieldValueRefused;
          for (const std::string& v : change.values)
            if (change.refused == 0) change.refused = CheckFieldValue(*change.field, v);
          if (change.refused != 0) change.status = 400;
        }
        changes.push_back(std::move(change));
      }
    }
    // A field named twice (set twice, or set and removed) leaves no single
    // meaning: each of its elements is refused, and so the whole update.
    std::map<int64_t, int> named;
    for (const FieldChange& c : changes)
      if (c.field) ++named[c.field->id];
    for (FieldChange& c : changes) {
      if (!c.field || named[c.field->id] < 2 || c.status != 200) continue;
      c.status = 400;
      c.refused = codes::kInvalidOperation;
    }
    const bool failed = std::any_of(changes.begin(), changes.end(), [](const FieldChange& c) { return c.status != 200; });
    uint32_t templateRefused = 0;
    if (!failed) {
      Transaction work(db);
      if (templateName) templateRefused = AssignTemplate(db, repository, *entry, *templateName);
      if (templateRefused == 0) {
        for (const FieldChange& c : changes) {
          Statement clear(db, "DELETE FROM entry_field_values WHERE entry = ? AND field = ?");
          clear.Bind(1, *entry).Bind(2, c.field->id).Step();
          int64_t position = 0;
          for (const std::string& v : c.values) {
            if (v.empty()) continue;  // an empty element clears the field
            Statement add(db, "INSERT INTO entry_field_values(entry, field, position, value) VALUES(?, ?, ?, ?)");
            add.Bind(1, *entry).Bind(2, c.field->id).Bind(3, position++).Bind(4, v).Step();
          }
        }
        work.Commit();
      }
    }
    if (templateRefused != 0) return Reply::Error(404, templateRefused);
    std::vector<PropVal> propstats;
    for (const FieldChange& c : changes) {
      PropVal prop = Element(L"D:prop");
      PropVal field(kIdField, repoclient::kKindNone);
      std::wstring wide = Wide(c.name);
      field.name = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
      prop.AddChild(std::move(field));
      if (c.status == 404) {
        propstats.push_back(Propstat(std::move(prop), "HTTP/1.1 404 Not Found", 0));
      } else if (c.status != 200) {
        propstats.push_back(Propstat(std::move(prop), "HTTP/1.1 400 Bad Request", c.refused));
      } else if (failed) {
        propstats.push_back(Propstat(std::move(prop), "HTTP/1.1 424 Failed Dependency", kDependencyFailed));
      } else {
        propstats.push_back(Propstat(std::move(prop), "HTTP/1.1 200 OK", 0));
      }
    }
    if (propstats.empty()) propstats.push_back(Propstat(Element(L"D:prop"), "HTTP/1.1 200 OK", 0));
    return Multistatus(Response("/hv" + call.request.path, std::move(propstats)));
  });
}

}  // namespace

LOCALENGINE_HANDLERS(field_data) {
  router.AddPrefixWhen("PROPFIND", "/", Needs().Entry(rights::kRead), AsksForValues, ReadValues);
  router.AddPrefixWhen("PROPPATCH", "/", Needs().Entry(rights::kWriteProperties).XmlBody(kXmlListBodyBytes), ChangesValues, ChangeValues);
}

}  // namespace localengine
