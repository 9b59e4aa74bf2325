// The template fields and templates of each repository (templates.h keeps
// the definitions for the other handlers):
//
//   GET|XREPORT /hv/+HV/prop        the fields (HV:col of HV:prop; id and
//                                   name as attributes); "type=unassigned"
//                                   only those in no template
//   GET /hv/+HV/prop?id=N           one field (or "/+HV/prop/<name>");
//                                   "l=2": the templates that hold it
//   PUT /hv/+HV/prop/<name>         creates it from the HV:prop body
//                                   ("Overwrite: F" and a taken name:
//                                   "Object already exists."); the reply's
//                                   "X-HV-ID" names the new id
//   PUT /hv/+HV/prop?id=N           changes it
//   DELETE /hv/+HV/prop?id=N        removes it (from its templates too)
//   XHVPROPMERGE /hv/+HV/prop/<name> a new field from the HV:propmerge
//                                   list of fields
//   GET|XREPORT /hv/+HV/pset        the templates ("preloadprops=1": with
//                                   their field rows)
//   GET /hv/+HV/pset?id=N           one template with its field rows (or
//                                   "/+HV/pset/<name>")
//   PUT /hv/+HV/pset/<name>, ?id=N  creates or changes it: name and
//                                   description, and, with an
//                                   HV:properties child, its field list
//                                   (each HV:prop names a field; its
//                                   children change that field)
//   DELETE /hv/+HV/pset?id=N        removes it (entries keep no template)
//   PROPFIND /hv/+HV/prop|pset?id=  an access-control list (empty)
//
// Every value a field keeps is checked against its definition: a default
// the field refuses is refused with kFieldValueRefused.
//
// Thread safety: the tables are read and written under the store's lock.
#include <boost/regex.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>

#include "../acl_reply.h"
#include "../reply_trees.h"
#include "../request_values.h"
#include "../sqlite_statement.h"
#include "localengine/engine.h"
#include "localengine/rights.h"
#include "localengine/sessions.h"
#include "localengine/store.h"
#include "localengine/templates.h"
#include "wire/date_text.h"
#include "wire/prop_val.h"
#include "wire/text_codec.h"
#include "wire/xml_reply_writer.h"

namespace localengine {

using repoclient::PropVal;

namespace {

constexpr uint32_t kAlreadyExists = 0xC004232A;  // "Object already exists."
constexpr uint32_t kFieldNotFound = 0xC0042338;  // "Field not found."
constexpr uint32_t kInvalidName = 0xC004233B;    // "Invalid object name."
constexpr int64_t kMaxFieldSize = 4000;
constexpr size_t kMaxNameBytes = 63 * 4;

// ---- ids of the request and reply elements ----
constexpr ULONG kName = 10001, kId = 10009, kDescrip = 100036, kCondition = 100149, kConditionError = 100151,
                kPropType = 100330, kPropFlags = 100333, kDef = 100418, kProp = 100503,
                kPset = 100504, kProperties = 100602, kList = 100604, kMaxLength = 100808,
                kRemoveFromPsets = 210309, kPropMerge = 210310;

constexpr const char* kFieldColumns =
    "f.id, f.name, f.type, f.maxlength, f.flags, f.def, f.condition, f.conditionerror, f.list";

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t at = 0;
  while (true) {
    size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) return out;
    at = end + 1;
  }
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

FieldDefinition ReadField(const Statement& s) {
  FieldDefinition f;
  f.id = s.Int(0);
  f.name = s.Text(1);
  std::string type = s.Text(2);
  f.type = type.empty() ? 'S' : type[0];
  f.maxLength = s.Int(3);
  f.flags = s.Int(4);
  f.defaultValue = s.Text(5);
  f.condition = s.Text(6);
  f.conditionError = s.Text(7);
  f.list = SplitLines(s.Text(8));
  return f;
}

bool ValidLetter(char c) { return std::string_view("SLNIHDATB").find(c) != std::string_view::npos; }

std::wstring Unescaped(const std::string& wire) {
  std::wstring plain;
  std::wstring wide = Wide(wire);
  if (!repoclient::UnescapeBackslashHex(wide, plain)) plain = wide;
  return plain;
}

bool AllDigits(const std::string& text) {
  return !text.empty() && text.size() <= 18 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsDateText(const std::wstring& text) {
  return !repoclient::IsNullFileTime(repoclient::ParseDateTimeText(repoclient::kDateRfc1123, text.c_str()));
}

// ---- replies ----

int32_t CountOf(sqlite3* db, const char* sql, int64_t id) {
  Statement s(db, sql);
  s.Bind(1, id);
  return s.Step() ? static_cast<int32_t>(s.Int(0)) : 0;
}

PropVal FieldElement(sqlite3* db, const FieldDefinition& f) {
  PropVal e = Element(L"HV:prop");
  e.AddProperty(Int32Property(L"HV:id", static_cast<int32_t>(f.id)));
  e.AddProperty(TextProperty(L"HV:name", f.name));
  e.AddChild(TextProperty(L"HV:proptype", std::string(1, f.type)));
  e.AddChild(Int32Property(L"HV:maxlength", static_cast<int32_t>(f.maxLength)));
  e.AddChild(UInt32Property(L"HV:propflags", static_cast<uint32_t>(f.flags)));
  e.AddChild(TextProperty(L"HV:def", f.defaultValue));
  e.AddChild(TextProperty(L"HV:condition", f.condition));
  e.AddChild(TextProperty(L"HV:conditionerror", f.conditionError));
  PropVal list = Element(L"HV:list");
  list.children = std::make_shared<PropVal::List>();
  for (const std::string& v : f.list) list.AddChild(TextProperty(L"HV:v", v));
  e.AddChild(list);
  e.AddChild(Int32Property(L"HV:psetcount", CountOf(db, "SELECT count(*) FROM template_fields WHERE field = ?", f.id)));
  e.AddChild(Int32Property(L"HV:entrycount",
                           CountOf(db,
                                   "SELECT count(*) FROM entry_templates et JOIN template_fields tf "
                                   "ON tf.template = et.template WHERE tf.field = ?",
                                   f.id)));
  return e;
}

struct TemplateRecord {
  int64_t id = 0;
  std::string name;
  std::string description;
};

PropVal TemplateElement(sqlite3* db, const TemplateRecord& t, bool withFields) {
  PropVal e = Element(L"HV:pset");
  e.AddChild(Int32Property(L"HV:id", static_cast<int32_t>(t.id)));
  e.AddChild(TextProperty(L"HV:name", t.name));
  e.AddChild(TextProperty(L"HV:descrip", t.description));
  e.AddChild(Int32Property(L"HV:entrycount",
                           CountOf(db, "SELECT count(*) FROM entry_templates WHERE template = ?", t.id)));
  if (withFields) {
    PropVal fields = Element(L"HV:properties");
    fields.children = std::make_shared<PropVal::List>();
    for (const FieldDefinition& f : FieldsOfTemplate(db, t.id)) fields.AddChild(FieldElement(db, f));
    e.AddChild(fields);
  }
  return e;
}

Reply Collection(std::vector<PropVal> rows) {
  PropVal col = Element(L"HV:col");
  col.children = std::make_shared<PropVal::List>(std::move(rows));
  return Reply::Xml(200, XmlDocument(col));
}

Reply Created(int64_t id) {
  Reply r;
  r.status = 201;
  r.Set("X-HV-ID", std::to_string(id));
  return r;
}

template <class Body>
auto InRepository(Call& call, Body&& body) {
  return call.engine.store().WithDatabase([&](sqlite3* db) { return body(db, call.session->repository); });
}

// ---- fields ----

std::optional<FieldDefinition> AddressedField(Call& call, sqlite3* db, int64_t repository, std::string* name) {
  *name = Below(call.request, "/+HV/prop/");
  if (!name->empty()) return FindFieldByName(db, repository, *name);
  std::optional<std::string> id = Query(call.request, "id");
  std::optional<int64_t> number = id ? Number(*id) : std::nullopt;
  if (!number) return std::nullopt;
  return FindFieldById(db, repository, *number);
}

bool IsListing(const Request& request, std::string_view prefix) {
  return Below(request, prefix).empty() && !Query(request, "id");
}

std::optional<TemplateRecord> FindTemplate(sqlite3* db, int64_t repository, std::optional<int64_t> id,
                                           const std::string& name) {
  Statement s(db, id ? "SELECT id, name, descrip FROM templates WHERE repository = ? AND id = ?"
                     : "SELECT id, name, descrip FROM templates WHERE repository = ? AND name = ?");
  s.Bind(1, repository);
  if (id) {
    s.Bind(2, *id);
  } else {
    s.Bind(2, name);
  }
  if (!s.Step()) return std::nullopt;
  return TemplateRecord{s.Int(0), s.Text(1), s.Text(2)};
}

std::vector<TemplateRecord> Templates(sqlite3* db, int64_t repository, std::optional<int64_t> holdingField) {
  Statement s(db, holdingField ? "SELECT t.id, t.name, t.descrip FROM templates t JOIN template_fields tf "
                                 "ON tf.template = t.id WHERE t.repository = ? AND tf.field = ? ORDER BY t.id"
                               : "SELECT id, name, descrip FROM templates WHERE repository = ? ORDER BY id");
  s.Bind(1, repository);
  if (holdingField) s.Bind(2, *holdingField);
  std::vector<TemplateRecord> out;
  while (s.Step()) out.push_back({s.Int(0), s.Text(1), s.Text(2)});
  return out;
}

Reply ListFields(Call& call) {
  return InRepository(call, [&](sqlite3* db, int64_t repository) {
    std::optional<std::string> type = Query(call.request, "type");
    bool unassigned = type && *type == "unassigned";
    Statement s(db, (std::string("SELECT ") + kFieldColumns + " FROM fields f WHERE f.repository = ?" +
                     (unassigned ? " AND NOT EXISTS (SELECT 1 FROM template_fields tf WHERE tf.field = f.id)" : "") +
                     " ORDER BY f.id")
                        .c_str());
    s.Bind(1, repository);
    std::vector<FieldDefinition> fields;
    while (s.Step()) fields.push_back(ReadField(s));
    std::vector<PropVal> rows;
    for (const FieldDefinition& f : fields) rows.push_back(FieldElement(db, f));
    return Collection(std::move(rows));
  });
}

Reply GetField(Call& call) {
  if (IsListing(call.request, "/+HV/prop/")) return ListFields(call);
  return InRepository(call, [&](sqlite3* db, int64_t repository) {
    std::string name;
    std::optional<FieldDefinition> f = AddressedField(call, db, repository, &name);
    if (!f) return Reply::Error(404, kFieldNotFound);
    std::optional<std::string> level = Query(call.request, "l");
    if (level && *level == "2") {
      std::vector<PropVal> rows;
      for (const TemplateRecord& t : Templates(db, repository, f->id)) rows.push_back(TemplateElement(db, t, false));
      return Collection(std::move(rows));
    }
    return Reply::Xml(200, XmlDocument(FieldElement(db, *f)));
  });
}

// Applies the changes an HV:prop element carries to `f`; 0 or the code
// the change is refused with.
uint32_t ApplyFieldChanges(const PropVal& body, FieldDefinition& f) {
  if (const PropVal* type = Child(&body, kPropType)) {
    std::string letter = TextOf(type).value_or("");
    if (letter.size() != 1 || !ValidLetter(letter[0])) return kFieldValueRefused;
    f.type = letter[0];
  }
  if (const PropVal* size = Child(&body, kMaxLength)) {
    std::optional<int64_t> n = IntegerOf(size);
    if (!n || *n < 0 || *n > kMaxFieldSize) return kFieldValueRefused;
    f.maxLength = *n;
  }
  if (const PropVal* flags = Child(&body, kPropFlags)) f.flags = IntegerOf(flags).value_or(0) & 0xFFFFFFFF;
  if (const PropVal* condition = Child(&body, kCondition)) f.condition = TextOf(condition).value_or("");
  if (const PropVal* message = Child(&body, kConditionError)) f.conditionError = TextOf(message).value_or("");
  if (const PropVal* list = Child(&body, kList)) {
    f.list.clear();
    if (list->children)
      for (const PropVal& v : *list->children) {
        std::string value = TextOf(&v).value_or("");
        if (value.find('\n') != std::string::npos) return kFieldValueRefused;
        f.list.push_back(value);
      }
  }
  if (!f.condition.empty()) {
    try {
      boost::wregex check(Unescaped(f.condition), boost::regex::perl);
    } catch (const std::exception&) {
      return kFieldValueRefused;
    }
  }
  if (const PropVal* def = Child(&body, kDef)) f.defaultValue = TextOf(def).value_or("");
  // The default is a value of the field like any other (a token aside).
  if (!f.defaultValue.empty() && f.defaultValue.find_first_of("$%") == std::string::npos) {
    FieldDefinition optional = f;
    optional.flags &= ~int64_t{2};
    if (uint32_t code = CheckFieldValue(optional, f.defaultValue)) return code;
  }
  return 0;
}

void StoreField(sqlite3* db, const FieldDefinition& f) {
  Statement s(db,
              "UPDATE fields SET name = ?, type = ?, maxlength = ?, flags = ?, def = ?, condition = ?, "
              "conditionerror = ?, list = ? WHERE id = ?");
  s.Bind(1, f.name).Bind(2, std::string(1, f.type)).Bind(3, f.maxLength).Bind(4, f.flags).Bind(5, f.defaultValue);
  s.Bind(6, f.condition).Bind(7, f.conditionError).Bind(8, JoinLines(f.list)).Bind(9, f.id);
  s.Step();
}

bool ValidName(const std::string& name) { return !name.empty() && name.size() <= kMaxNameBytes; }

// A new field named `name` of the repository; 0 or the code.
uint32_t NewField(sqlite3* db, int64_t repository, const std::string& name, FieldDefinition& f) {
  if (!ValidName(name)) return kInvalidName;
  if (FindFieldByName(db, repository, name)) return kAlreadyExists;
  Statement add(db, "INSERT INTO fields(repository, name, type) VALUES(?, ?, 'S')");
  add.Bind(1, repository).Bind(2, name).Step();
  f = *FindFieldById(db, repository, sqlite3_last_insert_rowid(db));
  return 0;
}

Reply PutField(Call& call) {
  return InRepository(call, [&](sqlite3* db, int64_t repository) {
    const PropVal* body = call.xml && call.xml->id == kProp ? call.xml.get() : nullptr;
    if (body == nullptr) return Reply::Error(400, codes::kInvalidOperation);
    Transaction change(db);
    std::string name;
    std::optional<FieldDefinition> existing = AddressedField(call, db, repository, &name);
    bool create = false;
    FieldDefinition f;
    if (existing && !name.empty() && !HeaderFlag(call.request, "Overwrite") && call.request.Header("Overwrite"))
      return Reply::Error(409, kAlreadyExists);
    if (existing) {
      f = *existing;
    } else {
      if (name.empty()) return Reply::Error(404, kFieldNotFound);
      std::string given = TextOf(Child(body, kName)).value_or(name);
      if (uint32_t code = NewField(db, repository, given, f)) return Reply::Error(code == kAlreadyExists ? 409 : 400, code);
      create = true;
    }
    if (!create) {
      if (std::optional<std::string> rename = TextOf(Child(body, kName)); rename && *rename != f.name) {
        if (!ValidName(*rename)) return Reply::Error(400, kInvalidName);
        std::optional<FieldDefinition> other = FindFieldByName(db, repository, *rename);
        if (other && other->id != f.id) return Reply::Error(409, kAlreadyExists);
        f.name = *rename;
      }
    }
    if (uint32_t code = ApplyFieldChanges(*body, f)) return Reply::Error(400, code);
    StoreField(db, f);
    change.Commit();
    return create ? Created(f.id) : Reply();
  });
}

Reply DeleteField(Call& call) {
  return InRepository(call, [&](sqlite3* db, int64_t repository) {
    std::string name;
    std::optional<FieldDefinition> f = AddressedField(call, db, repository, &name);
    if (!f) return Reply::Error(404, kFieldNotFound);
    Statement s(db, "DELETE FROM fields WHERE id = ?");
    s.Bind(1, f->id).Step();
    return Reply();
  });
}

// A new field in place of several: the first one's definition under the
// new name; with HV:removefrompsets the templates that held any of them
// hold the new field in the place of the first one they held.
Reply MergeFields(Call& call) {
  return InRepository(call, [&](sqlite3* db, int64_t repository) {
    const PropVal* body = call.xml && call.xml->id == kPropMerge ? call.xml.get() : nullptr;
    const PropVal* list = Child(body, kProperties);
    if (body == nullptr || list == nullptr || list->GetChildCount() < 2) return Reply::Error(400, codes::kInvalidOperation);
    std::vector<FieldDefinition> merged;
    std::set<int64_t> seen;
    for (const PropVal& row : *list->children) {
      std::optional<int64_t> id = IntegerOf(Child(&row, kId));
      std::optional<FieldDefinition> f = id ? FindFieldById(db, repository, *id) : std::nullopt;
      if (!f) return Reply::Error(404, kFieldNotFound);
      if (seen.insert(f->id).second) merged.push_back(*f);
    }
    Transaction change(db);
    FieldDefinition made;
    if (uint32_t code = NewField(db, repository, Below(call.request, "/+HV/prop/"), made))
      return Reply::Error(code == kAlreadyExists ? 409 : 400, code);
    FieldDefinition copy = merged.front();
    copy.id = made.id;
    copy.name = made.name;
    for (const FieldDefinition& f : merged) copy.maxLength = std::max(copy.maxLength, f.maxLength);
    StoreField(db, copy);
    if (IntegerOf(Child(body, kRemoveFromPsets)).value_or(0) != 0 ||
        (Child(body, kRemoveFromPsets) && TextOf(Child(body, kRemoveFromPsets)).value_or("") == "T")) {
      for (const TemplateRecord& t : Templates(db, repository, std::nullopt)) {
        std::vector<FieldDefinition> fields = FieldsOfTemplate(db, t.id);
        std::vector<int64_t> order;
        bool placed = false;
        for (const FieldDefinition& f : fields) {
          if (seen.count(f.id) == 0) {
            order.push_back(f.id);
          } else if (!placed) {
            order.push_back(copy.id);
            placed = true;
          }
        }
        if (!placed) continue;
        Statement clear(db, "DELETE FROM template_fields WHERE template = ?");
        clear.Bind(1, t.id).Step();
        for (size_t i = 0; i < order.size(); ++i) {
          Statement add(db, "INSERT INTO template_fields(template, position, field) VALUES(?, ?, ?)");
          add.Bind(1, t.id).Bind(2, static_cast<int64_t>(i)).Bind(3, order[i]).Step();
        }
      }
    }
    change.Commit();
    return Created(copy.id);
  });
}

// ---- templates ----

std::optional<TemplateRecord> AddressedTemplate(Call& call, sqlite3* db, int64_t repository, std::string* name) {
  *name = Below(call.request, "/+HV/pset/");
  if (!name->empty()) return FindTemplate(db, repository, std::nullopt, *name);
  std::optional<std::string> id = Query(call.request, "id");
  std::optional<int64_t> number = id ? Number(*id) : std::nullopt;
  if (!number) return std::nullopt;
  return FindTemplate(db, repository, number, "");
}

Reply ListTemplates(Call& call) {
  return InRepository(call, [&](sqlite3* db, int64_t repository) {
    std::optional<std::string> preload = Query(call.request, "preloadprops");
    bool withFields = preload && *preload == "1";
    std::vector<PropVal> rows;
    // The listing holds the templates the caller may read.
    const Trustee who = CallerOf(call);
    for (const TemplateRecord& t : Templates(db, repository, std::nullopt))
      if ((DefinitionRightsOf(db, repoclient::wireformat::kTemplateRights, repository, t.id, who) &
           rights::kTemplateRead) != 0)
        rows.push_back(TemplateElement(db, t, withFields));
    return Collection(std::move(rows));
  });
}

Reply GetTemplate(Call& call) {
  if (IsListing(call.request, "/+HV/pset/")) return ListTemplates(call);
  return InRepository(call, [&](sqlite3* db, int64_t repository) {
    std::string name;
    std::optional<TemplateRecord> t = AddressedTemplate(call, db, repository, &name);
    if (!t) return Reply::Error(404, codes::kEntryNotFound);
    return Reply::Xml(200, XmlDocument(TemplateElement(db, *t, true)));
  });
}

Reply PutTemplate(Call& call) {
  return InRepository(call, [&](sqlite3* db, int64_t repository) {
    const PropVal* body = call.xml && call.xml->id == kPset ? call.xml.get() : nullptr;
    if (body == nullptr) return Reply::Error(400, codes::kInvalidOperation);
    Transaction change(db);
    std::string name;
    std::optional<TemplateRecord> t = AddressedTemplate(call, db, repository, &name);
    bool create = false;
    if (t && !name.empty() && !HeaderFlag(call.request, "Overwrite") && call.request.Header("Overwrite"))
      return Reply::Error(409, kAlreadyExists);
    std::optional<std::string> given = TextOf(Child(body, kName));
    if (!t) {
      if (name.empty()) return Reply::Error(404, codes::kEntryNotFound);
      std::string newName = given.value_or(name);
      if (!ValidName(newName)) return Reply::Error(400, kInvalidName);
      if (FindTemplate(db, repository, std::nullopt, newName)) return Reply::Error(409, kAlreadyExists);
      Statement add(db, "INSERT INTO templates(repository, name) VALUES(?, ?)");
      add.Bind(1, repository).Bind(2, newName).Step();
      t = TemplateRecord{sqlite3_last_insert_rowid(db), newName, ""};
      create = true;
    } else if (given && *given != t->name) {
      if (!ValidName(*given)) return Reply::Error(400, kInvalidName);
      std::optional<TemplateRecord> other = FindTemplate(db, repository, std::nullopt, *given);
      if (other && other->id != t->id) return Reply::Error(409, kAlreadyExists);
      t->name = *given;
    }
    if (const PropVal* descrip = Child(body, kDescrip)) t->description = TextOf(descrip).value_or("");
    Statement store(db, "UPDATE templates SET name = ?, descrip = ? WHERE id = ?");
    store.Bind(1, t->name).Bind(2, t->description).Bind(3, t->id).Step();
    if (const PropVal* list = Child(body, kProperties)) {
      std::vector<int64_t> order;
      if (list->children) {
        for (const PropVal& row : *list->children) {
          std::optional<std::string> fieldName = TextOf(Child(&row, kName));
          std::optional<FieldDefinition> f =
              fieldName ? FindFieldByName(db, repository, *fieldName) : std::nullopt;
          if (!f) {
            std::optional<int64_t> id = IntegerOf(Child(&row, kId));
            if (id) f = FindFieldById(db, repository, *id);
          }
          if (!f) return Reply::Error(404, kFieldNotFound);
          if (std::find(order.begin(), order.end(), f->id) != order.end()) return Reply::Error(409, kAlreadyExists);
          // The changes the field's element carries are the field's own.
          if (row.children && !row.children->empty()) {
            if (uint32_t code = ApplyFieldChanges(row, *f)) return Reply::Error(400, code);
            StoreField(db, *f);
          }
          order.push_back(f->id);
        }
      }
      Statement clear(db, "DELETE FROM template_fields WHERE template = ?");
      clear.Bind(1, t->id).Step();
      for (size_t i = 0; i < order.size(); ++i) {
        Statement add(db, "INSERT INTO template_fields(template, position, field) VALUES(?, ?, ?)");
        add.Bind(1, t->id).Bind(2, static_cast<int64_t>(i)).Bind(3, order[i]).Step();
      }
    }
    change.Commit();
    return create ? Created(t->id) : Reply();
  });
}

Reply DeleteTemplate(Call& call) {
  return InRepository(call, [&](sqlite3* db, int64_t repository) {
    std::string name;
    std::optional<TemplateRecord> t = AddressedTemplate(call, db, repository, &name);
    if (!t) return Reply::Error(404, codes::kEntryNotFound);
    Statement s(db, "DELETE FROM templates WHERE id = ?");
    s.Bind(1, t->id).Step();
    return Reply();
  });
}

}  // namespace

// ---- what the other handlers use ----

std::optional<FieldDefinition> FindFieldByName(sqlite3* db, int64_t repository, const std::string& name) {
  Statement s(db, (std::string("SELECT ") + kFieldColumns + " FROM fields f WHERE f.repository = ? AND f.name = ?").c_str());
  s.Bind(1, repository).Bind(2, name);
  if (!s.Step()) return std::nullopt;
  return ReadField(s);
}

std::optional<FieldDefinition> FindFieldById(sqlite3* db, int64_t repository, int64_t id) {
  Statement s(db, (std::string("SELECT ") + kFieldColumns + " FROM fields f WHERE f.repository = ? AND f.id = ?").c_str());
  s.Bind(1, repository).Bind(2, id);
  if (!s.Step()) return std::nullopt;
  return ReadField(s);
}

std::vector<FieldDefinition> FieldsOfTemplate(sqlite3* db, int64_t templateId) {
  Statement s(db, (std::string("SELECT ") + kFieldColumns +
                   " FROM template_fields tf JOIN fields f ON f.id = tf.field WHERE tf.template = ? "
                   "ORDER BY tf.position")
                      .c_str());
  s.Bind(1, templateId);
  std::vector<FieldDefinition> out;
  while (s.Step()) out.push_back(ReadField(s));
  return out;
}

uint32_t CheckFieldValue(const FieldDefinition& field, const std::string& wire) {
  if (wire.empty()) return (field.flags & 2) != 0 ? kFieldValueRefused : 0;
  const bool token = wire.find_first_of("$%") != std::string::npos;
  switch (field.type) {
    case 'S':
    case 'L': {
      std::wstring plain = Unescaped(wire);
      if (field.maxLength > 0 && plain.size() > static_cast<size_t>(field.maxLength)) return kFieldValueRefused;
      if (token) return 0;
      if (!field.condition.empty()) {
        try {
          if (!boost::regex_match(plain, boost::wregex(Unescaped(field.condition), boost::regex::perl)))
            return kFieldValueRefused;
        } catch (const std::exception&) {
          return kFieldValueRefused;
        }
      }
      if (field.type == 'L' && !field.list.empty() &&
          std::find(field.list.begin(), field.list.end(), wire) == field.list.end())
        return kFieldValueRefused;
      return 0;
    }
    case 'N': {
      if (token) return 0;
      static const boost::regex number("[+-]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)");
      return boost::regex_match(wire, number) ? 0 : kFieldValueRefused;
    }
    case 'I':
    case 'H': {
      if (token) return 0;
      if (!AllDigits(wire)) return kFieldValueRefused;
      int64_t limit = field.type == 'I' ? 0xFFFFFFFFll : 0xFFFFll;
      return std::stoll(wire) <= limit ? 0 : kFieldValueRefused;
    }
    case 'D':
      if (token) return 0;
      return wire.size() == 16 && IsDateText(Wide(wire) + L" 00:00:00 GMT") ? 0 : kFieldValueRefused;
    case 'A':
      if (token) return 0;
      return IsDateText(Wide(wire)) ? 0 : kFieldValueRefused;
    case 'T':
      if (token) return 0;
      return wire.size() == 8 && IsDateText(L"Tue, 01 Feb 2000 " + Wide(wire)) ? 0 : kFieldValueRefused;
    case 'B': {
      if (token) return 0;
      static const boost::regex base64("[A-Za-z0-9+/]*={0,2}");
      return boost::regex_match(wire, base64) && wire.size() % 4 == 0 ? 0 : kFieldValueRefused;
    }
    default:
      return kFieldValueRefused;
  }
}

std::optional<AssignedTemplate> TemplateOfEntry(sqlite3* db, int64_t entry) {
  Statement s(db, "SELECT t.id, t.name FROM entry_templates et JOIN templates t ON t.id = et.template WHERE et.entry = ?");
  s.Bind(1, entry);
  if (!s.Step()) return std::nullopt;
  return AssignedTemplate{s.Int(0), s.Text(1)};
}

uint32_t AssignTemplate(sqlite3* db, int64_t repository, int64_t entry, const std::string& name) {
  if (name.empty()) {
    Statement s(db, "DELETE FROM entry_templates WHERE entry = ?");
    s.Bind(1, entry).Step();
    return 0;
  }
  std::optional<TemplateRecord> t = FindTemplate(db, repository, std::nullopt, name);
  if (!t) return codes::kEntryNotFound;
  Statement s(db, "INSERT OR REPLACE INTO entry_templates(entry, template) VALUES(?, ?)");
  s.Bind(1, entry).Bind(2, t->id).Step();
  return 0;
}

void AddTemplateColumns(sqlite3* db, int64_t entry, PropVal& row) {
  std::optional<AssignedTemplate> t = TemplateOfEntry(db, entry);
  PropVal name(ULONG{100368}, USHORT{8});
  name.SetString(Wide(t ? t->name : std::string()).c_str());
  row.AddChild(std::move(name));
  PropVal id(ULONG{100369}, USHORT{3});
  id.value.vt = VT_I4;
  id.value.lVal = t ? static_cast<LONG>(t->id) : 0;
  row.AddChild(std::move(id));
}

LOCALENGINE_HANDLERS(templates) {
  for (const char* path : {"/+HV/prop", "/+HV/prop/*"}) {
    router.Add("GET", path, Needs().NoEntryRights(), GetField);
    router.Add("PUT", path, Access::kAdministrator, PutField);
    router.Add("DELETE", path, Access::kAdministrator, DeleteField);
    router.Add("PROPFIND", path, Needs().NoEntryRights(), EmptyAccessControlList);
  }
  router.Add("XREPORT", "/+HV/prop", Needs().NoEntryRights(), ListFields);
  router.Add("XHVPROPMERGE", "/+HV/prop/*", Needs(Access::kAdministrator).XmlBody(kXmlListBodyBytes), MergeFields);
  for (const char* path : {"/+HV/pset", "/+HV/pset/*"}) {
    router.Add("GET", path, Needs().NoEntryRights(), GetTemplate);
    router.Add("PUT", path, Access::kAdministrator, PutTemplate);
    router.Add("DELETE", path, Access::kAdministrator, DeleteTemplate);
    router.Add("PROPFIND", path, Needs().NoEntryRights(), EmptyAccessControlList);
  }
  router.Add("XREPORT", "/+HV/pset", Needs().NoEntryRights(), ListTemplates);
}

}  // namespace localengine
