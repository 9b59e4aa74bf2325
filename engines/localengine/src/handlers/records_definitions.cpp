// The records vocabulary of each repository, one path per kind:
//
//   /+HV/calcycle  cycles (HV:calcycle: HV:code, HV:type "W" or "Y",
//                  HV:descrip, HV:calperiods of HV:calperiod with HV:ord)
//   /+HV/event     events (HV:eventtype: HV:name, HV:descrip)
//   /+HV/coffcrit  cutoff criteria (HV:coffcrit: HV:name, HV:type "E",
//                  "T" or "N", HV:cycle, HV:descrip, HV:eventtypes of
//                  HV:eventref)
//   /+HV/location  locations (HV:location: HV:name, HV:descrip, contacts)
//   /+HV/dispsched retention schedules (HV:dispsched: HV:name, HV:code,
//                  HV:retention, HV:requiresuperseded, HV:descrip,
//                  HV:transfers of HV:transfer, HV:finaldisp, HV:altsched)
//
//   GET <path>                the list (HV:col of the kind's elements)
//   GET <path>?id=N, <path>/<key>   one definition (a cycle's key is its
//                             code, the others' their name)
//   POST <path>               a new definition; the reply is its element,
//                             with the id the engine gave it
//   PUT <path>?id=N|/<key>    the whole definition anew; the reply is its
//                             element (new transfers with their ids)
//   DELETE <path>?id=N|/<key> removes it, unless something refers to it
//
// Reading needs a session; every change needs an administrator.  A
// reference to a definition that does not exist, a duplicate key, an
// unknown type word and a schedule that breaks the rules of alternative
// schedules are refused with the server's codes, and change nothing.
//
// Thread safety: the tables are read and written under the store's lock.
#include <sqlite3.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "../reply_trees.h"
#include "../request_values.h"
#include "../sqlite_statement.h"
#include "audit_trail.h"
#include "localengine/engine.h"
#include "localengine/sessions.h"
#include "localengine/store.h"
#include "wire/prop_val.h"
#include "records_keeping.h"

namespace localengine {
namespace {

using repoclient::PropVal;

// The write functions find a value in the request by these numbers, while the element functions
// build replies by name (L"HV:..."). A value that is both read and written therefore appears twice
// in this code, and the two must be changed together.
constexpr ULONG kIdId = 10009, kIdName = 10001, kIdDescrip = 100036, kIdCode = 210191, kIdType = 100776,
                kIdCalPeriods = 210188, kIdCalPeriod = 210189, kIdOrd = 210190, kIdCycle = 210195,
                kIdEventTypes = 210192, kIdEventRef = 210193, kIdRetention = 210205, kIdRequireSuperseded = 210215,
                kIdFinalDisp = 210209, kIdDispAction = 210211, kIdDispType = 210210, kIdLocationId = 210208,
                kIdAltSched = 210212, kIdSchedId = 210213, kIdEventTypeId = 210214, kIdTransfers = 210206,
                kIdTransfer = 210207;
// The write functions return these as plain numbers with 0 meaning accepted, so a refusal code may
// not be 0; Save puts the code into its 409 reply.
constexpr uint32_t kAlreadyExists = 0xC004232A, kInvalidSchedule = 0xC0042407, kEventMissing = 0xC0041F01,
                   kAltIsItself = 0xC00423FB, kAltHasAlt = 0xC00423FA, kSupersededRules = 0xC00423FF;
// The longest hold or transfer, in months (a thousand years): the dates
// counted from them stay within the calendar.
constexpr int64_t kMaxMonths = 12000;
// The limit is compared with the number of child elements under HV:transfers, whatever their kind,
// before one of them is read. It also bounds the id list that WriteSchedule builds for its closing
// DELETE.
constexpr size_t kMaxTransfers = 100;

// What one kind keeps apart from the others.
struct Kind {
  // KindOf matches a request to its kind by this prefix, and the routes are registered from the
  // same string, so a path is spelled here once.
  const char* path;            // "/+HV/calcycle"
  const wchar_t* elementName;  // "HV:calcycle"
  // This goes straight into SQL text, since a table name cannot be a bound parameter. It must stay
  // a literal from Kinds() and never come from a request. The shared statements expect the table
  // to have id, repository and the key column.
  const char* table;           // "rm_cycles"
  const char* keyColumn;       // "code"
  // Must name the same value that keyColumn stores: Save reads the key from the body by this id
  // and then writes it to that column.
  ULONG keyId;                 // HV:code
  // Sent with 404, 412 and 409 in that order; inUse also goes out with 403 when a PUT names the
  // current file area.
  uint32_t missing, duplicate, inUse;
  // Creating and changing share changeEvent. A 0 means the kind leaves no audit event, as for
  // cycles and locations.
  int changeEvent, deleteEvent;
  // The definition's element.
  std::function<PropVal(sqlite3*, int64_t)> element;
  // Writes the body's values to definition `id` (made already); a refusal
  // code, or 0.
  std::function<uint32_t(sqlite3*, int64_t repository, int64_t id, const PropVal&)> write;
  // Whether anything refers to definition `id`.
  std::function<bool(sqlite3*, int64_t)> inUseTest;
};

// When TextOf yields nothing the result is "", so a caller cannot tell an unset value from an
// empty one. A PUT without HV:descrip therefore blanks the stored description. Where the
// difference matters, as for a transfer's description, WriteSchedule tests the pointer itself.
std::string Text(const PropVal* record) { return TextOf(record).value_or(""); }
// A value that is no number becomes 0, which the tables use for "no reference"; callers that need
// a real reference have to refuse 0 themselves.
int64_t Integer(const PropVal* record) { return IntegerOf(record).value_or(0); }
// Reads a one-letter type word without regard to case: "w" gives 'W', while "" and "Week" give 0,
// which none of the type tests accepts. The cast to unsigned char is needed because toupper is
// undefined for negative char values.
char Letter(const PropVal* record) {
  std::string text = Text(record);
  return text.size() == 1 ? static_cast<char>(std::toupper(static_cast<unsigned char>(text[0]))) : 0;
}
std::string LetterText(char c) { return std::string(1, c); }
PropVal IdAttribute(int64_t id) { return Int32Property(L"HV:id", static_cast<int32_t>(id)); }
// Tells whether the query, which must have exactly one placeholder, yields a row for `id`; the
// selected value is not looked at. The inUseTest functions chain it with ||, and WriteSchedule
// uses it to test that a transfer belongs to its schedule.
bool Used(sqlite3* db, const std::string& sql, int64_t id) {
  Statement s(db, sql);
  s.Bind(1, id);
  return s.Step();
}

// ---- cycles ----

PropVal CycleElement(sqlite3* db, int64_t id) {
  Statement s(db, "SELECT code, type, description FROM rm_cycles WHERE id = ?");
  s.Bind(1, id);
  PropVal e = Element(L"HV:calcycle");
  // A missing row gives the bare element without an id. Get, Save and Delete settle the id through
  // Addressed or an insert first, so the callers here do not count on this as an error signal.
  if (!s.Step()) return e;
  e.AddProperty(IdAttribute(id));
  e.AddProperty(TextProperty(L"HV:code", s.Text(0)));
  e.AddProperty(TextProperty(L"HV:type", s.Text(1)));
  e.AddChild(TextProperty(L"HV:descrip", s.Text(2)));
  PropVal periods = Element(L"HV:calperiods");
  // Sorted by position and not by ord, so the client gets the periods back in the order it sent
  // them.
  Statement p(db, "SELECT ord, description FROM rm_cycle_periods WHERE cycle = ? ORDER BY position");
  p.Bind(1, id);
  while (p.Step()) {
    PropVal period = Element(L"HV:calperiod");
    period.AddProperty(Int32Property(L"HV:ord", static_cast<int32_t>(p.Int(0))));
    period.AddChild(TextProperty(L"HV:descrip", p.Text(1)));
    periods.AddChild(std::move(period));
  }
  e.AddChild(std::move(periods));
  return e;
}

// Save has already stored the code; this fills in the rest. A refusal in the middle of the period
// loop comes after the old periods were deleted, and is harmless only because Save then returns
// without committing its transaction.
uint32_t WriteCycle(sqlite3* db, int64_t, int64_t id, const PropVal& body) {
  char type = Letter(Child(&body, kIdType));
  if (type != 'W' && type != 'Y') return codes::kInvalidOperation;
  Statement u(db, "UPDATE rm_cycles SET type = ?, description = ? WHERE id = ?");
  u.Bind(1, LetterText(type)).Bind(2, Text(Child(&body, kIdDescrip))).Bind(3, id).Step();
  // Periods carry no ids on the wire, so they cannot be matched with the stored ones: the old set
  // goes and the sent one is inserted. A body without HV:calperiods leaves the cycle with none,
  // and PeriodEnd then falls back on December or Sunday.
  Statement clear(db, "DELETE FROM rm_cycle_periods WHERE cycle = ?");
  clear.Bind(1, id).Step();
  if (const PropVal* periods = Child(&body, kIdCalPeriods); periods && periods->children) {
    int64_t position = 0;
    for (const PropVal& period : *periods->children) {
      // Other elements are passed over before `position` is raised, so the stored positions run 0,
      // 1, 2 without gaps.
      if (period.id != kIdCalPeriod) continue;
      const int64_t ord = Integer(Child(&period, kIdOrd));
      // ord is a month (1 to 12) in an annual cycle and a weekday (1 Monday to 7 Sunday) in a
      // weekly one. An ord of 8 is thus August for "Y" and refused for "W"; a missing HV:ord reads
      // as 0 and is refused for both.
      if (ord < 1 || ord > (type == 'Y' ? 12 : 7)) return codes::kOutOfRange;
      Statement add(db, "INSERT INTO rm_cycle_periods(cycle, position, ord, description) VALUES(?, ?, ?, ?)");
      add.Bind(1, id).Bind(2, position++).Bind(3, ord).Bind(4, Text(Child(&period, kIdDescrip))).Step();
    }
  }
  return 0;
}

// ---- events ----

PropVal EventElement(sqlite3* db, int64_t id) {
  Statement s(db, "SELECT name, description FROM rm_events WHERE id = ?");
  s.Bind(1, id);
  PropVal e = Element(L"HV:eventtype");
  if (!s.Step()) return e;
  e.AddProperty(IdAttribute(id));
  e.AddProperty(TextProperty(L"HV:name", s.Text(0)));
  e.AddChild(TextProperty(L"HV:descrip", s.Text(1)));
  return e;
}

// There is nothing to refuse here: the name was checked and stored by Save, and a missing
// description is stored as "".
uint32_t WriteEvent(sqlite3* db, int64_t, int64_t id, const PropVal& body) {
  Statement u(db, "UPDATE rm_events SET description = ? WHERE id = ?");
  u.Bind(1, Text(Child(&body, kIdDescrip))).Bind(2, id).Step();
  return 0;
}

// ---- cutoff criteria ----

PropVal CriterionElement(sqlite3* db, int64_t id) {
  Statement s(db, "SELECT name, type, cycle, description FROM rm_cutoff_criteria WHERE id = ?");
  s.Bind(1, id);
  PropVal e = Element(L"HV:coffcrit");
  if (!s.Step()) return e;
  e.AddProperty(IdAttribute(id));
  e.AddProperty(TextProperty(L"HV:name", s.Text(0)));
  e.AddProperty(TextProperty(L"HV:type", s.Text(1)));
  // For type "E" this is 0, because WriteCriterion drops the cycle of such a criterion.
  e.AddProperty(Int32Property(L"HV:cycle", static_cast<int32_t>(s.Int(2))));
  e.AddChild(TextProperty(L"HV:descrip", s.Text(3)));
  PropVal events = Element(L"HV:eventtypes");
  // A reference carries just the event's id; the client looks up name and description under
  // /+HV/event. The order is the one in which the references were sent.
  Statement ev(db, "SELECT event FROM rm_cutoff_events WHERE criterion = ? ORDER BY position");
  ev.Bind(1, id);
  while (ev.Step()) {
    PropVal ref = Element(L"HV:eventref");
    ref.AddProperty(IdAttribute(ev.Int(0)));
    events.AddChild(std::move(ref));
  }
  e.AddChild(std::move(events));
  return e;
}

// What a criterion needs depends on its type: "E" needs at least one event and takes no cycle, "T"
// needs a cycle and may have events, "N" needs both. The events are counted while they are
// inserted, so the last test comes after the writes and relies on Save not committing.
uint32_t WriteCriterion(sqlite3* db, int64_t repository, int64_t id, const PropVal& body) {
  constexpr uint32_t kInvalid = 0xC0041EF0;  // "Invalid cutoff criteria."
  char type = Letter(Child(&body, kIdType));
  if (type != 'E' && type != 'T' && type != 'N') return kInvalid;
  // A cycle sent with type "E" is stored as 0 and not kept. Otherwise the unused reference would
  // make the cycle count as in use and block its removal.
  const int64_t cycle = type == 'E' ? 0 : Integer(Child(&body, kIdCycle));
  // RecordsDefinitionExists takes 0 as "no reference" and says true, so an absent cycle passes
  // this line; the next one refuses it for "T" and "N".
  if (!RecordsDefinitionExists(db, "rm_cycles", repository, cycle)) return 0xC0041ECA;
  if (type != 'E' && cycle == 0) return kInvalid;
  Statement u(db, "UPDATE rm_cutoff_criteria SET type = ?, cycle = ?, description = ? WHERE id = ?");
  u.Bind(1, LetterText(type)).Bind(2, cycle).Bind(3, Text(Child(&body, kIdDescrip))).Bind(4, id).Step();
  Statement clear(db, "DELETE FROM rm_cutoff_events WHERE criterion = ?");
  clear.Bind(1, id).Step();
  int64_t position = 0;
  if (const PropVal* events = Child(&body, kIdEventTypes); events && events->children) {
    for (const PropVal& ref : *events->children) {
      if (ref.id != kIdEventRef) continue;
      const int64_t event = Integer(Child(&ref, kIdId));
      // The test for 0 must stand beside the lookup, which would let 0 pass as "no reference" and
      // store a row that points to no event.
      if (event == 0 || !RecordsDefinitionExists(db, "rm_events", repository, event)) return kEventMissing;
      Statement add(db, "INSERT INTO rm_cutoff_events(criterion, position, event) VALUES(?, ?, ?)");
      add.Bind(1, id).Bind(2, position++).Bind(3, event).Step();
    }
  }
  // `position` now equals the number of events inserted. With "E" or "N" and none of them there
  // would be no date to count the eligibility from.
  if (type != 'T' && position == 0) return kInvalid;
  return 0;
}

// ---- locations ----

const char* const kLocationColumns[] = {"description", "email1",  "email2",   "phone1",  "phone2",
                                        "fax",         "address", "contact1", "contact2"};
// The three location arrays run in parallel: index 3 is phone1 in the table, HV:phone1 in the
// reply and 210199 in the request. The SELECT in LocationElement follows the same order after the
// name. A new contact value has to go into all four places, and the two loops up to 9 must grow
// with it.
const wchar_t* const kLocationNames[] = {L"HV:descrip", L"HV:email1",  L"HV:email2",   L"HV:phone1",  L"HV:phone2",
                                         L"HV:fax",     L"HV:address", L"HV:contact1", L"HV:contact2"};
const ULONG kLocationIds[] = {kIdDescrip, 210282, 210283, 210199, 210200, 210201, 210198, 210202, 210203};

// The current file area: the location of every record folder that was
// never transferred; it cannot be changed or removed.
constexpr int64_t kCurrentArea = 1;

PropVal LocationElement(sqlite3* db, int64_t id) {
  PropVal e = Element(L"HV:location");
  // The current file area is answered from constants before the table is read, with its contact
  // values sent as empty strings, so it has the same shape as a stored location.
  if (id == kCurrentArea) {
    e.AddProperty(IdAttribute(id));
    e.AddProperty(TextProperty(L"HV:name", "Current File Area"));
    for (const wchar_t* name : kLocationNames) e.AddChild(TextProperty(name, ""));
    return e;
  }
  Statement s(db,
              "SELECT name, description, email1, email2, phone1, phone2, fax, address, contact1, contact2 "
              "FROM rm_locations WHERE id = ?");
  s.Bind(1, id);
  if (!s.Step()) return e;
  e.AddProperty(IdAttribute(id));
  e.AddProperty(TextProperty(L"HV:name", s.Text(0)));
  // The shift by one skips the name, which is column 0 of the SELECT.
  for (int i = 0; i < 9; ++i) e.AddChild(TextProperty(kLocationNames[i], s.Text(i + 1)));
  return e;
}

// Writes one column at a time, taking the column names from the fixed array and binding the
// request's text. Values the body leaves out are blanked, since a PUT gives the whole definition
// anew.
uint32_t WriteLocation(sqlite3* db, int64_t, int64_t id, const PropVal& body) {
  for (int i = 0; i < 9; ++i) {
    Statement u(db, std::string("UPDATE rm_locations SET ") + kLocationColumns[i] + " = ? WHERE id = ?");
    u.Bind(1, Text(Child(&body, kLocationIds[i]))).Bind(2, id).Step();
  }
  return 0;
}

// ---- retention schedules ----

int ActionOf(char c) { return c == 'A' ? 1 : c == 'D' ? 2 : c == 'N' ? 3 : 0; }
// Separates "none given" from "not understood": a missing or empty word gives 4 and is accepted,
// an unknown one gives 0 and the caller refuses it. So "k" gives 1, "" gives 4 and "X" gives 0.
int InstructionOf(const PropVal* record) {
  if (record == nullptr || Text(record).empty()) return 4;
  char c = Letter(record);
  return c == 'K' ? 1 : c == 'D' ? 2 : c == 'P' ? 3 : 0;
}
// Numbers other than 1 and 2 come out as "N", the same meaning that WriteSchedule stores (3) when
// the body has no HV:finaldisp.
const char* ActionLetter(int64_t a) { return a == 1 ? "A" : a == 2 ? "D" : "N"; }
const char* InstructionLetter(int64_t i) { return i == 1 ? "K" : i == 2 ? "D" : i == 3 ? "P" : ""; }

PropVal ScheduleElement(sqlite3* db, int64_t id) {
  Statement s(db,
              "SELECT name, code, description, retention, require_superseded, final_action, keep_metadata, "
              "final_location, alt_schedule, trigger_event FROM rm_schedules WHERE id = ?");
  s.Bind(1, id);
  PropVal e = Element(L"HV:dispsched");
  if (!s.Step()) return e;
  e.AddProperty(IdAttribute(id));
  e.AddProperty(TextProperty(L"HV:name", s.Text(0)));
  e.AddProperty(TextProperty(L"HV:code", s.Text(1)));
  e.AddProperty(Int32Property(L"HV:retention", static_cast<int32_t>(s.Int(3))));
  e.AddProperty(BoolProperty(L"HV:requiresuperseded", s.Int(4) != 0));
  e.AddChild(TextProperty(L"HV:descrip", s.Text(2)));
  PropVal transfers = Element(L"HV:transfers");
  Statement t(db,
              "SELECT id, location, duration, instructions, description FROM rm_transfers WHERE schedule = ? "
              "ORDER BY position");
  t.Bind(1, id);
  while (t.Step()) {
    PropVal transfer = Element(L"HV:transfer");
    transfer.AddProperty(IdAttribute(t.Int(0)));
    transfer.AddProperty(Int32Property(L"HV:locationid", static_cast<int32_t>(t.Int(1))));
    transfer.AddProperty(Int32Property(L"HV:retention", static_cast<int32_t>(t.Int(2))));
    // Instruction 4 (none) leaves the attribute out for a transfer, whereas the final disposition
    // below sends it as an empty text.
    if (t.Int(3) != 4) transfer.AddProperty(TextProperty(L"HV:dispaction", InstructionLetter(t.Int(3))));
    // Keeps the distinction WriteSchedule stores: NULL when the transfer came without a
    // description, and a text, perhaps empty, when it came with one.
    if (!t.IsNull(4)) transfer.AddChild(TextProperty(L"HV:descrip", t.Text(4)));
    transfers.AddChild(std::move(transfer));
  }
  e.AddChild(std::move(transfers));
  PropVal final = Element(L"HV:finaldisp");
  final.AddProperty(TextProperty(L"HV:disptype", ActionLetter(s.Int(5))));
  final.AddProperty(TextProperty(L"HV:dispaction", InstructionLetter(s.Int(6))));
  // A location of 0 means the final disposition names none, and so does a missing attribute; the
  // alternative schedule below is left out in the same way.
  if (s.Int(7) != 0) final.AddProperty(Int32Property(L"HV:locationid", static_cast<int32_t>(s.Int(7))));
  e.AddChild(std::move(final));
  if (s.Int(8) != 0) {
    PropVal alt = Element(L"HV:altsched");
    alt.AddProperty(Int32Property(L"HV:schedid", static_cast<int32_t>(s.Int(8))));
    alt.AddProperty(Int32Property(L"HV:eventtypeid", static_cast<int32_t>(s.Int(9))));
    e.AddChild(std::move(alt));
  }
  return e;
}

// The current file area is accepted by its id, without a lookup in rm_locations. An id of 0 passes
// too, through RecordsDefinitionExists, which suits the optional final location; a transfer, which
// must go somewhere, tests for 0 before it calls this.
bool LocationExists(sqlite3* db, int64_t repository, int64_t id) {
  return id == kCurrentArea || RecordsDefinitionExists(db, "rm_locations", repository, id);
}

// The schedule's own values are checked before its row is written, but each transfer is checked
// and written in turn. A bad third transfer is thus found after two were stored, and Save's
// uncommitted transaction takes those back together with the row.
uint32_t WriteSchedule(sqlite3* db, int64_t repository, int64_t id, const PropVal& body) {
  const int64_t retention = Integer(Child(&body, kIdRetention));
  const bool superseded = Integer(Child(&body, kIdRequireSuperseded)) != 0;
  if (retention < 0 || retention > kMaxMonths) return 0xC0041F39;  // "Invalid hold duration defined."
  const PropVal* final = Child(&body, kIdFinalDisp);
  // Without HV:finaldisp the action is 3 ("N") and the instruction 4 (none). Both lookups give 0
  // for a word they do not know, which the test below refuses.
  const int action = final ? ActionOf(Letter(Child(final, kIdDispType))) : 3;
  const int keep = final ? InstructionOf(Child(final, kIdDispAction)) : 4;
  const int64_t finalLocation = final ? Integer(Child(final, kIdLocationId)) : 0;
  if (action == 0 || keep == 0) return kInvalidSchedule;
  if (!LocationExists(db, repository, finalLocation)) return 0xC0041EC9;
  const PropVal* alt = Child(&body, kIdAltSched);
  const int64_t altSchedule = alt ? Integer(Child(alt, kIdSchedId)) : 0;
  const int64_t trigger = alt ? Integer(Child(alt, kIdEventTypeId)) : 0;
  // This works for a new schedule as well, because Save inserts the row first and passes its real
  // id.
  if (altSchedule == id && altSchedule != 0) return kAltIsItself;
  // Alternatives may go one step deep and no further. If schedule 5 has 6 as its alternative, 6
  // may not get one of its own (second test) and schedule 4 may not choose 5 (first test). StateOf
  // in records_entries.cpp depends on this: it switches once and does not follow a chain.
  if (altSchedule != 0) {
    Statement a(db, "SELECT alt_schedule FROM rm_schedules WHERE id = ? AND repository = ?");
    a.Bind(1, altSchedule).Bind(2, repository);
    if (!a.Step()) return 0xC00423F6;  // "Retention schedule not found."
    if (a.Int(0) != 0) return kAltHasAlt;
    if (Used(db, "SELECT 1 FROM rm_schedules WHERE alt_schedule = ?", id)) return kAltHasAlt;
    if (!RecordsDefinitionExists(db, "rm_events", repository, trigger)) return kEventMissing;
  }
  const PropVal* transfers = Child(&body, kIdTransfers);
  // An empty HV:transfers counts the same as a missing one: no transfer is kept and the DELETE at
  // the end removes those the schedule had.
  const bool hasTransfers = transfers && transfers->children && !transfers->children->empty();
  if (hasTransfers && transfers->children->size() > kMaxTransfers) return 0xC00423E4;
  // A schedule that requires superseding may have no hold, no transfers and no alternative. The
  // test stands after all three are known and before the row is updated.
  if (superseded && (retention != 0 || hasTransfers || altSchedule != 0)) return kSupersededRules;
  Statement u(db,
              "UPDATE rm_schedules SET code = ?, description = ?, retention = ?, require_superseded = ?, "
              "final_action = ?, keep_metadata = ?, final_location = ?, alt_schedule = ?, trigger_event = ? "
              "WHERE id = ?");
  u.Bind(1, Text(Child(&body, kIdCode))).Bind(2, Text(Child(&body, kIdDescrip))).Bind(3, retention);
  u.Bind(4, int64_t{superseded}).Bind(5, int64_t{action}).Bind(6, int64_t{keep}).Bind(7, finalLocation);
  // Without an alternative schedule the trigger event is stored as 0, so that a meaningless
  // reference does not keep that event from being removed.
  u.Bind(8, altSchedule).Bind(9, altSchedule != 0 ? trigger : 0).Bind(10, id).Step();
  // The transfers named by id are kept (changed), the new ones get ids,
  // the others go.
  std::vector<int64_t> kept;
  int64_t position = 0;
  if (hasTransfers) {
    for (const PropVal& t : *transfers->children) {
      // Elements of other kinds are skipped and take no position, though they counted towards
      // kMaxTransfers above.
      if (t.id != kIdTransfer) continue;
      const int64_t location = Integer(Child(&t, kIdLocationId));
      const int instructions = InstructionOf(Child(&t, kIdDispAction));
      const int64_t duration = Integer(Child(&t, kIdRetention));
      if (instructions == 0 || duration < 0 || duration > kMaxMonths)
        return 0xC00423E4;  // "Invalid record retention duration."
      if (location == 0 || !LocationExists(db, repository, location)) return 0xC0041EC9;
      int64_t transferId = Integer(Child(&t, kIdId));
      // A transfer named by id must already belong to this schedule, because the UPDATE further
      // down goes by the transfer's id alone and would otherwise change a transfer of another
      // schedule. On a new schedule, which has none yet, a first transfer that names an id is
      // refused.
      if (transferId != 0 &&
          !Used(db, "SELECT 1 FROM rm_transfers WHERE id = ? AND schedule = " + std::to_string(id), transferId))
        return 0xC00423F9;  // "The transfer cannot be found."
      const PropVal* descrip = Child(&t, kIdDescrip);
      // A new transfer gets a bare row first, just to obtain its id; the UPDATE below then fills
      // new and known transfers alike. The id must be fetched right after this insert, before
      // another one replaces it.
      if (transferId == 0) {
        Statement add(db, "INSERT INTO rm_transfers(schedule, position) VALUES(?, ?)");
        add.Bind(1, id).Bind(2, position).Step();
        transferId = sqlite3_last_insert_rowid(db);
      }
      Statement w(db,
                  "UPDATE rm_transfers SET position = ?, location = ?, duration = ?, instructions = ?, "
                  "description = ? WHERE id = ?");
      w.Bind(1, position++).Bind(2, location).Bind(3, duration).Bind(4, int64_t{instructions});
      if (descrip) {
        w.Bind(5, Text(descrip));
      } else {
        w.BindNull(5);
      }
      w.Bind(6, transferId).Step();
      kept.push_back(transferId);
    }
  }
  // The list can be joined into the SQL because it holds nothing but integers that were just
  // inserted or found in the table. For kept transfers 4 and 9 the condition reads "AND id NOT IN
  // (4,9)"; with none kept it falls away and the whole set goes.
  std::string keptList;
  for (int64_t k : kept) keptList += (keptList.empty() ? "" : ",") + std::to_string(k);
  Statement drop(db, "DELETE FROM rm_transfers WHERE schedule = ?" +
                         (keptList.empty() ? std::string() : " AND id NOT IN (" + keptList + ")"));
  drop.Bind(1, id).Step();
  return 0;
}

// Built once, at the first call, and not changed afterwards, so the references that KindOf hands
// out stay valid. The order matters only to KindOf, which takes the first path that fits. A new
// kind needs its row here and its two functions; the routes follow from the table.
const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"/+HV/calcycle", L"HV:calcycle", "rm_cycles", "code", kIdCode, 0xC0041ECA, 0xC0041ECB, 0xC0041ECE, 0, 0,
       CycleElement, WriteCycle,
       [](sqlite3* db, int64_t id) {
         // A cycle is held both by the criteria that use it and by the entries that have it as
         // their review cycle.
         return Used(db, "SELECT 1 FROM rm_cutoff_criteria WHERE cycle = ?", id) ||
                Used(db, "SELECT 1 FROM rm_entries WHERE review_cycle = ?", id);
       }},
      {"/+HV/event", L"HV:eventtype", "rm_events", "name", kIdName, kEventMissing, kAlreadyExists,
       codes::kInvalidOperation, records_event::kAddEditEvent, records_event::kDeleteEvent, EventElement, WriteEvent,
       [](sqlite3* db, int64_t id) {
         // Event dates set on record folders count too: with the event gone they would refer to
         // nothing.
         return Used(db, "SELECT 1 FROM rm_cutoff_events WHERE event = ?", id) ||
                Used(db, "SELECT 1 FROM rm_schedules WHERE trigger_event = ?", id) ||
                Used(db, "SELECT 1 FROM rm_event_dates WHERE event = ?", id);
       }},
      {"/+HV/coffcrit", L"HV:coffcrit", "rm_cutoff_criteria", "name", kIdName, 0xC0041EF0, 0xC0041EF3, 0xC0041EF4,
       records_event::kAddEditCutoffCriterion, records_event::kDeleteCutoffCriterion, CriterionElement, WriteCriterion,
       [](sqlite3* db, int64_t id) { return Used(db, "SELECT 1 FROM rm_entries WHERE cutoff_criterion = ?", id); }},
      {"/+HV/location", L"HV:location", "rm_locations", "name", kIdName, 0xC0041EC9, 0xC0041D4B, 0xC0041EC8, 0, 0,
       LocationElement, WriteLocation,
       [](sqlite3* db, int64_t id) {
         // The current file area always counts as in use, which is how Delete comes to refuse it
         // without a case of its own.
         return id == kCurrentArea || Used(db, "SELECT 1 FROM rm_transfers WHERE location = ?", id) ||
                Used(db, "SELECT 1 FROM rm_schedules WHERE final_location = ?", id) ||
                Used(db, "SELECT 1 FROM rm_entries WHERE location = ?", id);
       }},
      {"/+HV/dispsched", L"HV:dispsched", "rm_schedules", "name", kIdName, 0xC00423F6, 0xC0041EF7, 0xC0041EF8,
       records_event::kAddEditSchedule, records_event::kDeleteSchedule, ScheduleElement, WriteSchedule,
       [](sqlite3* db, int64_t id) {
         // Being the alternative of another schedule is enough to keep a schedule, even if no
         // entry names it directly.
         return Used(db, "SELECT 1 FROM rm_entries WHERE schedule = ?", id) ||
                Used(db, "SELECT 1 FROM rm_schedules WHERE alt_schedule = ?", id);
       }},
  };
  return kinds;
}

// Compares just the beginning of the path, without regard to case, so "/+HV/Event/Audit" finds the
// event kind and the key is left to Addressed. If one kind's path were the beginning of another's,
// the longer would have to come first in Kinds(). The length is tested first so that the
// comparison does not run past the end of the request's path.
const Kind& KindOf(const Request& request) {
  for (const Kind& kind : Kinds()) {
    const std::string_view path(kind.path);
    if (request.path.size() >= path.size() &&
        std::equal(path.begin(), path.end(), request.path.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return kind;
  }
  // Not reached through the router, since its routes are made from the same table; it guards
  // against a handler being registered under some other path.
  throw std::logic_error("a records path without its kind");
}

template <class Body>
auto InRepository(Call& call, Body&& body) {
  // Runs `body` under the store's lock with the repository of the caller's session, so lookups and
  // the changes that depend on them cannot be split by another request.
  return call.engine.store().WithDatabase([&](sqlite3* db) { return body(db, call.session->repository); });
}

// The id of the definition a request names ("?id=N" or the key segment);
// 0 when it names one that does not exist, -1 when it names none.
int64_t Addressed(const Kind& kind, Call& call, sqlite3* db, int64_t repository) {
  // A key in the path wins over "?id=". The lookup is limited to the session's repository, so a
  // name that exists in another one counts as missing.
  const std::string key = Below(call.request, std::string(kind.path) + "/");
  if (!key.empty()) {
    Statement s(db,
                std::string("SELECT id FROM ") + kind.table + " WHERE repository = ? AND " + kind.keyColumn + " = ?");
    s.Bind(1, repository).Bind(2, key);
    if (s.Step()) return s.Int(0);
    // Consulted after the table, because this name is a fixed one and not read from a row; the
    // comparison is exact, including case.
    if (kind.table == std::string("rm_locations") && key == "Current File Area") return kCurrentArea;
    return 0;
  }
  // The -1 matters to Get, which answers it with the list; Save and Delete treat it like 0 and
  // reply 404.
  std::optional<std::string> id = Query(call.request, "id");
  if (!id) return -1;
  std::optional<int64_t> number = Number(*id);
  // "?id=abc" and "?id=-3" give 0 and so a 404; they must not look like a request without an id,
  // which would return the whole list.
  if (!number || *number <= 0) return 0;
  if (kind.table == std::string("rm_locations") && *number == kCurrentArea) return kCurrentArea;
  return RecordsDefinitionExists(db, kind.table, repository, *number) ? *number : 0;
}

// Reads the definition back from the tables, so after a change the client sees what was stored,
// with the ids given to new transfers and defaults filled in.
Reply ElementReply(const Kind& kind, sqlite3* db, int64_t id) {
  return Reply::Xml(200, XmlDocument(kind.element(db, id)));
}

Reply Get(Call& call) {
  const Kind& kind = KindOf(call.request);
  return InRepository(call, [&](sqlite3* db, int64_t repository) {
    const int64_t id = Addressed(kind, call, db, repository);
    if (id == 0) return Reply::Error(404, kind.missing);
    if (id > 0) return ElementReply(kind, db, id);
    PropVal list = Element(L"HV:col");
    // The current file area is put first by hand; the ids given to locations by Save start at 2,
    // so the loop below does not repeat it.
    if (kind.table == std::string("rm_locations")) list.AddChild(kind.element(db, kCurrentArea));
    Statement s(db, std::string("SELECT id FROM ") + kind.table + " WHERE repository = ? ORDER BY id");
    s.Bind(1, repository);
    while (s.Step()) list.AddChild(kind.element(db, s.Int(0)));
    return Reply::Xml(200, XmlDocument(list));
  });
}

// Creates (id -1) or changes the definition from the request's element.
Reply Save(Call& call, bool create) {
  // POST and PUT share one course: check the element and key, find the definition, refuse a
  // duplicate key, store the key, let kind.write store the rest, add the audit event, commit. The
  // returns inside the transaction before Commit drop what was done so far, including a freshly
  // inserted row.
  const Kind& kind = KindOf(call.request);
  // The element has to be the one of the path's kind, so an HV:location sent to /+HV/event is
  // refused before its values are read.
  if (!call.xml || call.xml->id != Element(kind.elementName).id) return Reply::Error(400, codes::kInvalidOperation);
  const std::string key = Text(Child(call.xml.get(), kind.keyId));
  // The limit counts bytes of the string, not characters: 255 pass and 256 are refused.
  if (key.empty() || key.size() > 255) return Reply::Error(400, codes::kInvalidOperation);
  return InRepository(call, [&](sqlite3* db, int64_t repository) {
    Transaction change(db);
    // The -1 of a new definition equals no row's id, so in the test for duplicates below a row
    // with the same key is refused. On a PUT the definition's own row is let through, which allows
    // it to keep its name.
    int64_t id = create ? -1 : Addressed(kind, call, db, repository);
    if (!create && id <= 0) return Reply::Error(404, kind.missing);
    if (id == kCurrentArea && kind.table == std::string("rm_locations")) return Reply::Error(403, kind.inUse);
    Statement same(
        db, std::string("SELECT id FROM ") + kind.table + " WHERE repository = ? AND " + kind.keyColumn + " = ?");
    same.Bind(1, repository).Bind(2, key);
    if (same.Step() && same.Int(0) != id) return Reply::Error(412, kind.duplicate);
    // Cycles and criteria are inserted with a provisional type ('Y' or 'E'), which kind.write
    // replaces or refuses before the commit. For locations the inner MAX runs over the table and
    // the outer one picks the larger of two values: an empty table gives id 2, and a highest id of
    // 7 gives 8.
    if (create) {
      // Locations leave the current file area's id free.
      std::string sql =
          std::string("INSERT INTO ") + kind.table + "(repository, " + kind.keyColumn +
          (kind.table == std::string("rm_cycles") ? ", type" : "") +
          (kind.table == std::string("rm_cutoff_criteria") ? ", type" : "") +
          (kind.table == std::string("rm_locations") ? ", id" : "") + ") VALUES(?, ?" +
          (kind.table == std::string("rm_cycles") ? ", 'Y'" : "") +
          (kind.table == std::string("rm_cutoff_criteria") ? ", 'E'" : "") +
          (kind.table == std::string("rm_locations") ? ", (SELECT MAX(COALESCE(MAX(id), 1), 1) + 1 FROM rm_locations)"
                                                     : "") +
          ")";
      Statement add(db, sql);
      add.Bind(1, repository).Bind(2, key).Step();
      // Must be read at once: kind.write inserts rows of its own, such as transfers or periods,
      // and would change the last id.
      id = sqlite3_last_insert_rowid(db);
    } else {
      // Renaming breaks no reference, since criteria, schedules and entries refer to a definition
      // by its id.
      Statement rename(db, std::string("UPDATE ") + kind.table + " SET " + kind.keyColumn + " = ? WHERE id = ?");
      rename.Bind(1, key).Bind(2, id).Step();
    }
    // The refusal returns ahead of Commit, so neither the new row nor the new key survives it.
    if (uint32_t refused = kind.write(db, repository, id, *call.xml)) return Reply::Error(409, refused);
    // Written inside the transaction, so the event exists exactly when the change does. The 0
    // stands where the steps on entries pass the entry's id.
    if (kind.changeEvent != 0) RecordAuditEvent(db, *call.session, kind.changeEvent, 0, kind.path + 6);
    change.Commit();
    return ElementReply(kind, db, id);
  });
}

// A new definition gets its id from the engine and its key from the body, so a POST that also
// addresses one by key or "?id=" is refused with 405.
Reply Post(Call& call) {
  if (!Below(call.request, std::string(KindOf(call.request).path) + "/").empty() || Query(call.request, "id"))
    return Reply::Error(405, codes::kInvalidOperation);
  return Save(call, true);
}
Reply Put(Call& call) { return Save(call, false); }

Reply Delete(Call& call) {
  const Kind& kind = KindOf(call.request);
  return InRepository(call, [&](sqlite3* db, int64_t repository) {
    Transaction change(db);
    const int64_t id = Addressed(kind, call, db, repository);
    // Covers both results of Addressed that are not an id. A DELETE on the bare path (-1)
    // therefore gets a 404 and does not empty the list.
    if (id <= 0) return Reply::Error(404, kind.missing);
    // Tested in the same locked call as the removal, so no reference can be added between the two.
    if (kind.inUseTest(db, id)) return Reply::Error(409, kind.inUse);
    Statement s(db, std::string("DELETE FROM ") + kind.table + " WHERE id = ?");
    s.Bind(1, id).Step();
    if (kind.deleteEvent != 0) RecordAuditEvent(db, *call.session, kind.deleteEvent, 0, kind.path + 6);
    change.Commit();
    return Reply();
  });
}

}  // namespace

bool RecordsDefinitionExists(sqlite3* db, const char* table, int64_t repository, int64_t id) {
  // An id of 0 means "no reference" and counts as existing, which lets optional references through
  // with one call. Callers that need a real definition must refuse 0 themselves, as WriteCriterion
  // does for events. The table name is joined into the SQL, so it has to be a literal.
  if (id == 0) return true;
  Statement s(db, std::string("SELECT 1 FROM ") + table + " WHERE id = ? AND repository = ?");
  s.Bind(1, id).Bind(2, repository);
  return s.Step();
}

LOCALENGINE_HANDLERS(records_definitions) {
  for (const Kind& kind : Kinds()) {
    // Two forms are routed for each kind: the bare path, which also takes "?id=", and everything
    // below it, where the rest of the path is the key. POST has just the bare one.
    const std::string path = kind.path, below = path + "/";
    router.Add("GET", path, Needs().NoEntryRights(), Get);
    router.AddPrefix("GET", below, Needs().NoEntryRights(), Get);
    router.Add("POST", path, Access::kAdministrator, Post);
    router.Add("PUT", path, Access::kAdministrator, Put);
    router.AddPrefix("PUT", below, Access::kAdministrator, Put);
    router.Add("DELETE", path, Access::kAdministrator, Delete);
    router.AddPrefix("DELETE", below, Access::kAdministrator, Delete);
  }
}

}  // namespace localengine
