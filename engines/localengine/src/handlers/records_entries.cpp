// The records state of entries, on "/+HV/entry/<id>" (and entry paths):
//
//   PROPFIND   the records properties a request asks for: a record
//              folder's (HV:rmstate, HV:cutoffelig, HV:eventtypes of
//              HV:setevent, ...), a record's (HV:recordfolderid,
//              HV:reviewer, ...), a series' (HV:code, HV:dispschedid, ...),
//              the freezes that cover the entry (HV:coveringfreezes) or the
//              freeze placed on it (HV:freeze)
//   PROPPATCH  review cycle, authority, closed and permanent flags,
//              schedule, cutoff criterion, filing date, last review date
//              (the reviewer is the caller), a series' code
//   XHVSETTRIGGER, XHVSETEVENT   the trigger date and the event dates
//   XHVCUTOFF, XHVUNCUTOFF, XHVTRANSFER ("X-HV-TransferID"), XHVDISPOSE
//              the disposition steps of a record folder
//   XHVFREEZE, XHVUNFREEZE   places (or re-words) and lifts the freeze of
//              an entry; the caller needs the freeze right on it
//   GET /+HV/calclocation?entryID=&date=YYYYMMDD   where a record folder's
//              records are on that date (HV:location with HV:id)
//   GET /+HV/xferelig?entryID=&xferID=   when a transfer becomes due
//              ("X-HV-EligibilityDate"); both need the read right on the
//              folder, and one the caller may not browse is not found
//
// A record folder takes the schedule, cutoff criterion and review cycle of
// its series while it has none of its own.  Its cutoff eligibility comes
// from its criterion: the earliest date of the criterion's events that the
// folder has ("E"), the end of the cycle's first period on or after the
// filing date ("T"), or the end of the first period on or after that event
// date ("N").  The schedule then counts in months from the cutoff (or,
// before it, from the eligibility date): the hold duration, then each
// transfer's duration; the final disposition falls due at the end of
// them.  A trigger date switches the folder to its schedule's alternative
// schedule.  Every change here is refused while the entry is frozen.
//
// Thread safety: the tables are read and written under the store's lock.
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../reply_trees.h"
#include "../request_parts.h"
#include "../request_values.h"
#include "../sqlite_statement.h"
#include "audit_trail.h"
#include "entry_tree.h"
#include "localengine/engine.h"
#include "localengine/rights.h"
#include "localengine/sessions.h"
#include "localengine/store.h"
#include "wire/prop_val.h"
#include "records_keeping.h"

namespace localengine {
namespace {

using repoclient::PropVal;

// RecordsValue and PatchRecords pick their cases by these numbers. Some properties that are merely
// reported, such as HV:rmstate, appear further down as bare numbers, and those must agree between
// RecordsValue and RecordsIds.
constexpr ULONG kIdId = 10009, kIdPropFind = 210014, kIdProp = 210015, kIdSet = 210034, kIdFreeze = 210216,
                kIdReason = 210247, kIdCovering = 210245, kIdEventTypes = 210192, kIdLocationId = 210208,
                kIdDispSchedId = 210224, kIdAuthority = 210225, kIdReviewCycleId = 210226, kIdCoffCritId = 210227,
                kIdIsClosed = 210229, kIdFilingDate = 210234, kIdTriggerDate = 210239, kIdEventDate = 210240,
                kIdPermanent = 210251, kIdSetEvent = 210242, kIdIsSet = 210250, kIdReviewer = 210217,
                kIdRecordFolderId = 210218, kIdLastReviewDate = 210219, kIdCode = 210191, kIdDisplayName = 210002;
// A FolderStep returns one of these to refuse, with 0 for success, so none of them may be 0.
constexpr uint32_t kFreezeNotFound = 0xC0041EF5, kNotEligible = 0xC0041D47, kAlreadyCutoff = 0xC00423E5,
                   kNotEligibleCutoff = 0xC00423E8, kCannotUncutoff = 0xC00423E9, kTransferredAway = 0xC0041D49,
                   kTransferMissing = 0xC00423F9, kNotEligibleFinal = 0xC004239D, kSuperseded = 0xC0041EFD,
                   kEventMissing = 0xC0041F01, kFilingAfterCutoff = 0xC0042412, kCannotReopen = 0xC00423E7,
                   kCycleMissing = 0xC0041ECA, kCriterionInvalid = 0xC0041EF0, kScheduleMissing = 0xC00423F6;
// The values of entries.type that this code tells apart; other types, such as documents, are
// recognised by being neither.
constexpr int kFolder = 0, kSeries = 1;
// Must equal the constant of the same name in records_definitions.cpp: a folder without a stored
// location gets this id, and the definitions there answer for it.
constexpr int64_t kCurrentArea = 1;

// ---- dates ----

using Date = std::optional<double>;  // an OLE automation date

// An OLE date counts days from 1899-12-30, and 25569 is 1970-01-01 on that scale. Unix second
// 43200, noon of that day, thus becomes 25569.5.
double Now() { return 25569.0 + static_cast<double>(UnixSeconds()) / 86400.0; }
// The tables hold whole seconds since 1899-12-30, so 25569.5 is stored as 2209204800. Rounding,
// rather than cutting off, keeps a time whose fraction is not exact in a double from slipping back
// a second.
int64_t Stored(double date) { return std::llround(date * 86400.0); }
// NULL means "no date" and must be told from 0, which is a real date on this scale.
Date FromColumn(const Statement& s, int i) {
  return s.IsNull(i) ? Date() : Date(static_cast<double>(s.Int(i)) / 86400.0);
}

struct Civil {
  int64_t year;
  unsigned month, day;
};
// Days since 1899-12-30 and back (the proleptic Gregorian calendar).
Civil CivilOf(double date) {
  // Counts from 1 March of year 0, so that the leap day falls at the end of the counting year.
  // floor drops the time of day and also works for dates before 1899. For 25569 this gives z =
  // 719468.
  int64_t z = static_cast<int64_t>(std::floor(date)) - 25569 + 719468;  // days from 0000-03-01
  // Splits into eras of 400 years (146097 days). The adjustment for negative z makes the division
  // round down, so that the day within the era is never negative. For z = 719468 the era is 4 and
  // the day in it 135080.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out again to get the year of the era: (135080 - 92 + 3 - 0) / 365 = 369,
  // which leaves day 306 of a year that begins in March.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March (0) to February (11). Day 306 gives mp 10, which is January, and
  // day 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the counting year that began the March before, so they get one
  // year more: 369 + 1600 + 1 = 1970.
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}
// The reverse of CivilOf, with the same year from March to February. For 1970-01-01 it takes y =
// 1969, era 4, year 369 and day 306, and arrives at 25569 again. The result is a whole number,
// midnight of that day.
double DateOf(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<double>(era * 146097 + static_cast<int64_t>(doe) - 719468 + 25569);
}
// The month has to be 1 to 12, as it indexes the table; ProjectedLocation tests it before calling.
// Of the century years only those divisible by 400 are leap years: 2000 has a 29 February, 1900
// has not.
unsigned DaysIn(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}
// Drops the time of day and, where the target month is shorter, takes its last day. 2023-01-31
// plus one month is 2023-02-28. Repeated calls go on from the shortened day, so another month
// gives 2023-03-28, not 03-31. StateOf, TransferDue and ProjectedLocation therefore have to add
// the durations in the same steps to get the same dates.
double AddMonths(double date, int64_t months) {
  Civil c = CivilOf(date);
  int64_t total = c.year * 12 + (c.month - 1) + months;
  // Rounds down for negative totals too, so that the month below stays within 1 to 12. November
  // 2023 plus 3 has total 24289, hence year 2024 and month 2.
  int64_t y = total >= 0 ? total / 12 : (total - 11) / 12;
  unsigned m = static_cast<unsigned>(total - y * 12) + 1;
  return DateOf(y, m, std::min(c.day, DaysIn(y, m)));
}
// 1 Monday .. 7 Sunday.
unsigned Weekday(double date) {
  const int64_t days = static_cast<int64_t>(std::floor(date));  // day 0 was a Saturday
  // Day 0 gives 5 + 1 = 6, a Saturday, and day 2 gives 1, a Monday. The added 7 is for days before
  // 1899-12-30, where % gives a negative remainder.
  return static_cast<unsigned>(((days + 5) % 7 + 7) % 7) + 1;
}

// The end of the first period of `cycle` on or after `from`: an annual
// cycle's periods end with their months (no periods: with December), a
// weekly cycle's with their weekdays (no periods: with Sunday).
Date PeriodEnd(sqlite3* db, int64_t cycle, double from) {
  Statement c(db, "SELECT type FROM rm_cycles WHERE id = ?");
  c.Bind(1, cycle);
  // A cycle that does not exist gives no date, so a folder with such a criterion simply does not
  // become eligible.
  if (!c.Step()) return std::nullopt;
  const bool weekly = c.Text(0) == "W";
  std::set<unsigned> periods;
  Statement p(db, "SELECT ord FROM rm_cycle_periods WHERE cycle = ?");
  p.Bind(1, cycle);
  while (p.Step()) periods.insert(static_cast<unsigned>(p.Int(0)));
  // A cycle without periods is treated as having one, the whole week or year, so the loops below
  // find an end for it as well.
  if (periods.empty()) periods.insert(weekly ? 7 : 12);
  // Works on whole days: the result is the midnight at which the period's last day begins. A date
  // that falls on a period's last day gives that same day, not the next period.
  const double day = std::floor(from);
  if (weekly) {
    // Seven days, beginning with the day itself, pass each weekday once, so an ord from 1 to 7 is
    // found. From a Wednesday with period 5 the loop stops at i = 2, on Friday.
    for (int i = 0; i < 7; ++i)
      if (periods.count(Weekday(day + i))) return day + i;
    return std::nullopt;
  }
  Civil at = CivilOf(day);
  // Twelve months from the current one on, carried over the year's end: from November, i = 2 gives
  // month (10 + 2) % 12 + 1 = 1 of the next year. The last day of a month is not before a date in
  // it, so the current month may itself be the answer.
  for (int i = 0; i < 12; ++i) {
    int64_t y = at.year + (at.month - 1 + i) / 12;
    unsigned m = (at.month - 1 + i) % 12 + 1;
    if (periods.count(m)) return DateOf(y, m, DaysIn(y, m));
  }
  return std::nullopt;
}

// ---- the records state of an entry ----

struct EntryRow {
  // A parent of 0 means there is none. `created` is in Unix seconds, unlike the records dates,
  // which count from 1899-12-30; whoever uses it as a date must convert it.
  int64_t id = 0, parent = 0, type = 0, flags = 0, created = 0;
  std::string name, code;
};

std::optional<EntryRow> EntryOf(sqlite3* db, int64_t id) {
  // COALESCE turns a missing parent into 0, and that is what ends the loops that walk up the tree.
  Statement s(db, "SELECT id, COALESCE(parent, 0), type, flags, created, name, code FROM entries WHERE id = ?");
  s.Bind(1, id);
  if (!s.Step()) return std::nullopt;
  return EntryRow{s.Int(0), s.Int(1), s.Int(2), s.Int(3), s.Int(4), s.Text(5), s.Text(6)};
}

struct RecordsRow {
  // 0 means "not set here" for cycle, schedule and criterion, and leads StateOf to look at the
  // series. The location starts as the current file area, where a folder is until a transfer is
  // confirmed.
  int64_t reviewCycle = 0, schedule = 0, criterion = 0, location = kCurrentArea;
  std::string authority, reviewer;
  bool closed = false, permanent = false, dispositioned = false;
  Date filing, trigger, cutoff, final, lastReview;
};

// An entry without a row in rm_entries gets the defaults, so reading creates nothing: such a
// folder is open, not cut off and in the current file area. The column numbers below follow the
// order of the SELECT and must be changed with it.
RecordsRow RecordsOf(sqlite3* db, int64_t entry) {
  RecordsRow r;
  Statement s(db,
              "SELECT review_cycle, schedule, cutoff_criterion, location, authority, reviewer, is_closed, permanent, "
              "dispositioned, filing_date, trigger_date, cutoff_date, final_date, last_review_date FROM rm_entries "
              "WHERE entry = ?");
  s.Bind(1, entry);
  if (!s.Step()) return r;
  r.reviewCycle = s.Int(0);
  r.schedule = s.Int(1);
  r.criterion = s.Int(2);
  r.location = s.Int(3);
  r.authority = s.Text(4);
  r.reviewer = s.Text(5);
  r.closed = s.Int(6) != 0;
  r.permanent = s.Int(7) != 0;
  r.dispositioned = s.Int(8) != 0;
  r.filing = FromColumn(s, 9);
  r.trigger = FromColumn(s, 10);
  r.cutoff = FromColumn(s, 11);
  r.final = FromColumn(s, 12);
  r.lastReview = FromColumn(s, 13);
  return r;
}

// The setters below use UPDATE, which does nothing without a row. INSERT OR IGNORE makes the row
// if it is missing and leaves an existing one as it is.
void EnsureRecordsRow(sqlite3* db, int64_t entry) {
  Statement s(db, "INSERT OR IGNORE INTO rm_entries(entry) VALUES(?)");
  s.Bind(1, entry).Step();
}

// Writes one value of an entry; an empty optional stores NULL, which is how a date is cleared. The
// column name is joined into the SQL and must be a literal from this code.
void SetColumn(sqlite3* db, int64_t entry, const char* column, const std::optional<int64_t>& value) {
  EnsureRecordsRow(db, entry);
  Statement s(db, std::string("UPDATE rm_entries SET ") + column + " = ? WHERE entry = ?");
  if (value) {
    s.Bind(1, *value);
  } else {
    s.BindNull(1);
  }
  s.Bind(2, entry).Step();
}
void SetText(sqlite3* db, int64_t entry, const char* column, const std::string& value) {
  EnsureRecordsRow(db, entry);
  Statement s(db, std::string("UPDATE rm_entries SET ") + column + " = ? WHERE entry = ?");
  s.Bind(1, value).Bind(2, entry).Step();
}

struct Transfer {
  // The duration, in months, is how long the records stay after this transfer, so it delays the
  // next transfer or the final disposition and not this one.
  int64_t id = 0, location = 0, duration = 0;
};
struct Schedule {
  // retention is the hold in months before the first transfer; alt and finalLocation are 0 when
  // the schedule has none.
  int64_t id = 0, retention = 0, alt = 0, finalLocation = 0;
  bool superseded = false;
  std::vector<Transfer> transfers;
};
std::optional<Schedule> ScheduleOf(sqlite3* db, int64_t id) {
  Statement s(db, "SELECT retention, alt_schedule, final_location, require_superseded FROM rm_schedules WHERE id = ?");
  s.Bind(1, id);
  if (!s.Step()) return std::nullopt;
  // Filled by position, so the values must follow the order of the members: id, retention, alt,
  // finalLocation, superseded, transfers.
  Schedule out{id, s.Int(0), s.Int(1), s.Int(2), s.Int(3) != 0, {}};
  // The order matters: each due date is reached by adding up the durations of the transfers before
  // it.
  Statement t(db, "SELECT id, location, duration FROM rm_transfers WHERE schedule = ? ORDER BY position");
  t.Bind(1, id);
  while (t.Step()) out.transfers.push_back({t.Int(0), t.Int(1), t.Int(2)});
  return out;
}

// Everything a record folder's replies and steps need, computed.
struct FolderState {
  EntryRow entry;
  // What is stored on the folder itself. The ids in the next line are the ones in force, with the
  // series' values where the folder has none.
  RecordsRow own;
  int64_t schedule = 0, activeSchedule = 0, criterion = 0, reviewCycle = 0;
  std::map<int64_t, double> eventDates;
  Date cutoffElig, finalElig, lastEvent;
  bool eligibleCutoff = false, eligibleFinal = false;
  std::optional<Schedule> active;
  // Points to string literals, so it stays valid when the state is copied.
  const char* state = "open";
};

// Computes the state afresh from the tables on each call and stores nothing, so a change to a
// schedule or criterion shows at the next request. The order counts: inherited ids first, then the
// event dates, the active schedule, the cutoff eligibility, and last the final date, which builds
// on all of them.
FolderState StateOf(sqlite3* db, const EntryRow& entry) {
  FolderState f;
  f.entry = entry;
  f.own = RecordsOf(db, entry.id);
  RecordsRow series;
  // Just the direct parent is looked at, and it has to be a series; otherwise `series` keeps its
  // defaults and nothing is inherited.
  if (std::optional<EntryRow> parent = EntryOf(db, entry.parent); parent && parent->type == kSeries)
    series = RecordsOf(db, parent->id);
  // Each of the three is inherited on its own, so a folder may have its own schedule and still
  // take the criterion of its series. As 0 stands for "not set", clearing a value brings the
  // series' one back.
  f.schedule = f.own.schedule != 0 ? f.own.schedule : series.schedule;
  f.criterion = f.own.criterion != 0 ? f.own.criterion : series.criterion;
  f.reviewCycle = f.own.reviewCycle != 0 ? f.own.reviewCycle : series.reviewCycle;
  Statement e(db, "SELECT event, date FROM rm_event_dates WHERE entry = ? ORDER BY event");
  e.Bind(1, entry.id);
  while (e.Step()) {
    const double d = static_cast<double>(e.Int(1)) / 86400.0;
    f.eventDates[e.Int(0)] = d;
    // lastEvent is the latest of the folder's event dates and is merely reported (HV:eventdate).
    // The eligibility below uses the earliest, and only of the criterion's events.
    if (!f.lastEvent || d > *f.lastEvent) f.lastEvent = d;
  }
  std::optional<Schedule> assigned = f.schedule != 0 ? ScheduleOf(db, f.schedule) : std::nullopt;
  f.activeSchedule = f.schedule;
  // The presence of a trigger date decides, not whether that date has come. The alternative's own
  // `alt` is not looked at, as WriteSchedule allows an alternative none.
  if (assigned && assigned->alt != 0 && f.own.trigger) f.activeSchedule = assigned->alt;
  f.active = f.activeSchedule == f.schedule ? assigned : ScheduleOf(db, f.activeSchedule);
  if (f.criterion != 0) {
    Statement c(db, "SELECT type, cycle FROM rm_cutoff_criteria WHERE id = ?");
    c.Bind(1, f.criterion);
    if (c.Step()) {
      const std::string type = c.Text(0);
      const int64_t cycle = c.Int(1);
      Date event;
      Statement ev(db, "SELECT event FROM rm_cutoff_events WHERE criterion = ?");
      ev.Bind(1, f.criterion);
      while (ev.Step()) {
        // Event dates that the criterion does not name have no influence. If the folder has none
        // of those it names, `event` stays empty, and types "E" and "N" give no eligibility.
        auto it = f.eventDates.find(ev.Int(0));
        if (it != f.eventDates.end() && (!event || it->second < *event)) event = it->second;
      }
      // A folder without a filing date counts from its creation, converted from Unix seconds to
      // the OLE scale. RecordsValue reports the same default for HV:filingdate, so the two must
      // agree.
      const double filing = f.own.filing.value_or(25569.0 + static_cast<double>(entry.created) / 86400.0);
      if (type == "E") f.cutoffElig = event;
      if (type == "T") f.cutoffElig = PeriodEnd(db, cycle, filing);
      // The cycle is consulted from the event date on. With an event on 10 May and an annual cycle
      // without periods, the folder becomes eligible on 31 December of that year.
      if (type == "N" && event) f.cutoffElig = PeriodEnd(db, cycle, *event);
    }
  }
  const double now = Now();
  f.eligibleCutoff = !f.own.cutoff && f.cutoffElig && *f.cutoffElig <= now;
  // The date everything after is counted from: the real cutoff once there is one, before that the
  // expected one. TransferDue and ProjectedLocation choose their base in the same way and must be
  // kept in step.
  const Date base = f.own.cutoff ? f.own.cutoff : f.cutoffElig;
  if (base && f.active) {
    // With a cutoff on 2020-01-31, a hold of 1 month and one transfer of 12 months, the steps give
    // 2020-02-29 and then 2021-02-28, the date the final disposition falls due.
    double at = AddMonths(*base, f.active->retention);
    for (const Transfer& t : f.active->transfers) at = AddMonths(at, t.duration);
    f.finalElig = at;
  }
  // Here the real cutoff is required; a final date that was merely projected from the eligibility
  // does not make a folder ready for disposal.
  f.eligibleFinal = f.own.cutoff && !f.own.dispositioned && f.finalElig && *f.finalElig <= now;
  // The first condition that fits wins, so the order ranks the states. A folder that was
  // transferred and whose final date has come is "eligdisp", not "transferred", and one closed and
  // then cut off is "retention".
  f.state = f.own.dispositioned              ? "finaldisp"
            : f.eligibleFinal                ? "eligdisp"
            : f.own.location != kCurrentArea ? "transferred"
            : f.own.cutoff                   ? "retention"
            : f.own.closed                   ? "closed"
                                             : "open";
  return f;
}

// The date transfer `id` of the active schedule falls due; null when the
// schedule has no such transfer or nothing is counted from yet.
Date TransferDue(const FolderState& f, int64_t id, size_t* position = nullptr) {
  // The returned date alone cannot say why it is empty, so `position` is set as soon as the
  // transfer is found, even without a base, and left alone when it is not. Callers start it at 0
  // and then compare the id at that position, which tells an unknown transfer from one that has no
  // date yet.
  const Date base = f.own.cutoff ? f.own.cutoff : f.cutoffElig;
  if (!f.active) return std::nullopt;
  // Without a base the 0.0 is just a filler that lets the loop go on and find the position; it is
  // not returned.
  double at = base ? AddMonths(*base, f.active->retention) : 0.0;
  for (size_t i = 0; i < f.active->transfers.size(); ++i) {
    // Tested before the transfer's own duration is added. With a hold of 12 months and transfers
    // of 24 and 6, the first falls due after 12 months and the second after 36.
    if (f.active->transfers[i].id == id) {
      if (position) *position = i;
      return base ? Date(at) : std::nullopt;
    }
    at = AddMonths(at, f.active->transfers[i].duration);
  }
  return std::nullopt;
}

// The type alone is not enough: the flag, set by MarkRecordsEntry, tells a record folder from an
// ordinary one.
bool IsRecordFolder(const EntryRow& e) { return e.type == kFolder && (e.flags & kFlagRecordFolder) != 0; }

// The record folder `entry` belongs to: itself for a record folder, the
// record folder that holds it for a record, else 0.
int64_t RecordFolderOf(sqlite3* db, int64_t entry) {
  std::optional<EntryRow> e = EntryOf(db, entry);
  if (!e) return 0;
  if (IsRecordFolder(*e)) return e->id;
  // Looks one level up and no further, so an entry deeper below a record folder has none and gets
  // 0.
  std::optional<EntryRow> parent = e->parent ? EntryOf(db, e->parent) : std::nullopt;
  return parent && IsRecordFolder(*parent) ? parent->id : 0;
}

// ---- replies ----

PropVal DateValue(const wchar_t* name, const Date& date) {
  // Without a date the element is sent with no value, so the client sees that the property exists
  // and is unset.
  PropVal p = Element(name);
  if (date) {
    p.value.vt = VT_DATE;
    p.value.date = *date;
  }
  return p;
}
PropVal Id(const wchar_t* name, int64_t value) { return Int32Property(name, static_cast<int32_t>(value)); }

// The freezes on `entry` and on the folders above it, nearest first.
PropVal CoveringFreezes(sqlite3* db, int64_t entry) {
  PropVal list = Element(L"HV:coveringfreezes");
  // The walk ends at an entry without a parent. `continue` still runs the loop's step, so entries
  // without a freeze are passed over and the way up goes on.
  for (std::optional<EntryRow> at = EntryOf(db, entry); at; at = at->parent ? EntryOf(db, at->parent) : std::nullopt) {
    Statement s(db, "SELECT reason, placed FROM rm_freezes WHERE entry = ?");
    s.Bind(1, at->id);
    if (!s.Step()) continue;
    PropVal freeze = Element(L"HV:freeze");
    // HV:rootid names the entry the freeze was placed on, which may be a folder far above the one
    // asked about.
    freeze.AddProperty(Id(L"HV:rootid", at->id));
    freeze.AddProperty(DateValue(L"HV:date", FromColumn(s, 1)));
    freeze.AddChild(TextProperty(L"HV:reason", s.Text(0)));
    list.AddChild(std::move(freeze));
  }
  return list;
}

PropVal OwnFreeze(sqlite3* db, int64_t entry) {
  PropVal freeze = Element(L"HV:freeze");
  Statement s(db, "SELECT reason, placed FROM rm_freezes WHERE entry = ?");
  s.Bind(1, entry);
  // No freeze gives an empty HV:freeze and not a missing property.
  if (!s.Step()) return freeze;
  freeze.AddProperty(Id(L"HV:rootid", entry));
  freeze.AddProperty(DateValue(L"HV:date", FromColumn(s, 1)));
  freeze.AddChild(TextProperty(L"HV:reason", s.Text(0)));
  return freeze;
}

// The value of property `id` for `entry`, or null when the engine keeps
// no such records property.
std::optional<PropVal> RecordsValue(sqlite3* db, const EntryRow& e, ULONG id, std::optional<FolderState>& folder) {
  // The state takes several queries, so it is computed when the first property needs it and kept
  // in the caller's `folder` for the rest of the request.
  auto state = [&]() -> FolderState& {
    if (!folder) folder = StateOf(db, e);
    return *folder;
  };
  // This first group applies to entries of every type. The properties after it depend on what the
  // entry is, and an id that does not fit gives null, which leaves it out of the reply.
  switch (id) {
    case kIdCovering:
      return CoveringFreezes(db, e.id);
    case kIdFreeze:
      return OwnFreeze(db, e.id);
    case kIdRecordFolderId:
      return Id(L"HV:recordfolderid", RecordFolderOf(db, e.id));
    case kIdReviewer:
      return TextProperty(L"HV:reviewer", RecordsOf(db, e.id).reviewer);
    case kIdLastReviewDate:
      return DateValue(L"HV:lastreviewdate", RecordsOf(db, e.id).lastReview);
    case kIdDisplayName:
      return TextProperty(L"D:displayname", e.name);
    case kIdCode:
      return TextProperty(L"HV:code", e.code);
    case kIdLocationId:
      // A record has no location of its own and reports that of the folder holding it, or 0 if no
      // record folder does.
      if (!IsRecordFolder(e)) {
        const int64_t holder = RecordFolderOf(db, e.id);
        return Id(L"HV:locationid", holder != 0 ? RecordsOf(db, holder).location : 0);
      }
      return Id(L"HV:locationid", state().own.location);
    default:
      break;
  }
  if (e.type == kSeries) {
    // A series reports what is stored on it; there is nothing above for it to inherit from.
    RecordsRow r = RecordsOf(db, e.id);
    switch (id) {
      case kIdDispSchedId:
        return Id(L"HV:dispschedid", r.schedule);
      case kIdAuthority:
        return TextProperty(L"HV:authority", r.authority);
      case kIdReviewCycleId:
        return Id(L"HV:reviewcycleid", r.reviewCycle);
      case kIdCoffCritId:
        return Id(L"HV:coffcritid", r.criterion);
      case kIdPermanent:
        return BoolProperty(L"HV:permanent", r.permanent);
      default:
        return std::nullopt;
    }
  }
  // Ordinary folders and documents have none of the properties below.
  if (!IsRecordFolder(e)) return std::nullopt;
  FolderState& f = state();
  switch (id) {
    case kIdEventTypes: {
      PropVal list = Element(L"HV:eventtypes");
      for (const auto& [event, date] : f.eventDates) {
        PropVal item = Element(L"HV:setevent");
        item.AddProperty(Id(L"HV:id", event));
        item.AddProperty(DateValue(L"HV:eventdate", date));
        list.AddChild(std::move(item));
      }
      return list;
    }
    case kIdDispSchedId:
      // The schedule, the review cycle and the criterion are the ones in force, perhaps the
      // series'. Authority and the permanent flag are read from the folder alone.
      return Id(L"HV:dispschedid", f.schedule);
    case kIdAuthority:
      return TextProperty(L"HV:authority", f.own.authority);
    case kIdReviewCycleId:
      return Id(L"HV:reviewcycleid", f.reviewCycle);
    case kIdCoffCritId:
      return Id(L"HV:coffcritid", f.criterion);
    case 210228:
      return BoolProperty(L"HV:iscutoff", f.own.cutoff.has_value());
    case kIdIsClosed:
      return BoolProperty(L"HV:isclosed", f.own.closed);
    case 210230:
      return TextProperty(L"HV:rmstate", f.state);
    case 210231:
      return BoolProperty(L"HV:iseligcutoff", f.eligibleCutoff);
    case 210232:
      return BoolProperty(L"HV:iseligdisp", f.eligibleFinal);
    case 210233:
      return Id(L"HV:activeschedid", f.activeSchedule);
    case kIdFilingDate:
      return DateValue(L"HV:filingdate", f.own.filing.value_or(25569.0 + static_cast<double>(e.created) / 86400.0));
    case 210235:
      return DateValue(L"HV:cutoffelig", f.cutoffElig);
    case 210236:
      return DateValue(L"HV:cutoffdate", f.own.cutoff);
    case 210237:
      return DateValue(L"HV:finalelig", f.finalElig);
    case 210238:
      return DateValue(L"HV:finaldate", f.own.final);
    case kIdTriggerDate:
      return DateValue(L"HV:triggerdate", f.own.trigger);
    case kIdEventDate:
      return DateValue(L"HV:eventdate", f.lastEvent);
    case 210241:
      return BoolProperty(L"HV:isdispositioned", f.own.dispositioned);
    case kIdPermanent:
      return BoolProperty(L"HV:permanent", f.own.permanent);
    default:
      return std::nullopt;
  }
}

// Decides which requests come to these handlers. A property added to RecordsValue must be listed
// here too, or it is answered only beside a listed one. That is how HV:code and D:displayname,
// which are not listed, behave for a PROPFIND.
const std::set<ULONG>& RecordsIds() {
  static const std::set<ULONG> ids = {
      kIdCovering,      kIdFreeze,        kIdEventTypes, kIdLocationId, kIdDispSchedId,
      kIdAuthority,     kIdReviewCycleId, kIdCoffCritId, 210228,        kIdIsClosed,
      210230,           210231,           210232,        210233,        kIdFilingDate,
      210235,           210236,           210237,        210238,        kIdTriggerDate,
      kIdEventDate,     210241,           kIdPermanent,  kIdReviewer,   kIdRecordFolderId,
      kIdLastReviewDate};
  return ids;
}

// The D:prop of a PROPFIND body or of a PROPPATCH's first D:set.
const PropVal* PropOf(const PropVal* xml) {
  // A body that is neither kind, or has no D:set, gives null, and the request is then not taken as
  // one about records.
  if (xml == nullptr) return nullptr;
  if (xml->id == kIdPropFind) return Child(xml, kIdProp);
  if (xml->children)
    for (const PropVal& part : *xml->children)
      if (part.id == kIdSet) return Child(&part, kIdProp);
  return nullptr;
}

// The router asks this before ReadRecords and PatchRecords. Both of them use the result of PropOf
// without testing it, which holds because a request without a D:prop is turned away here.
bool NamesRecordsProperty(const Request&, const PropVal* xml) {
  const PropVal* prop = PropOf(xml);
  if (prop == nullptr) return false;
  // Names may arrive as child elements or as properties of D:prop, and either list may be missing,
  // so the handlers look through both in the same way.
  for (const auto* list : {prop->children.get(), prop->properties.get()})
    if (list)
      for (const PropVal& p : *list)
        if (RecordsIds().count(p.id)) return true;
  return false;
}

template <class Body>
auto OnEntry(Call& call, Body&& body) {
  // Finds the entry and runs `body` in one locked call, so the entry cannot change or vanish in
  // between. A path that leads to no entry gets a 404 and `body` is not run.
  return call.engine.store().WithDatabase([&](sqlite3* db) -> Reply {
    std::optional<int64_t> id = ResolveEntryId(db, call.session->repository, call.request.path);
    std::optional<EntryRow> entry = id ? EntryOf(db, *id) : std::nullopt;
    if (!entry) return Reply::Error(404, codes::kEntryNotFound);
    return body(db, *entry);
  });
}

// The one-response multistatus of entry `id` whose D:prop is `prop`.
Reply MultiStatusOf(int64_t id, PropVal prop) {
  PropVal propstat = Element(L"D:propstat");
  propstat.AddChild(std::move(prop));
  propstat.AddChild(TextProperty(L"D:status", "HTTP/1.1 200 OK"));
  PropVal response = Element(L"D:response");
  // The address is built from the id, even when the request named the entry by its path.
  response.AddChild(TextProperty(L"D:href", "/hv/+HV/entry/" + std::to_string(id)));
  response.AddChild(std::move(propstat));
  PropVal multistatus = Element(L"D:multistatus");
  multistatus.AddChild(std::move(response));
  return Reply::Xml(207, XmlDocument(multistatus));
}

Reply ReadRecords(Call& call) {
  const PropVal* prop = PropOf(call.xml.get());
  return OnEntry(call, [&](sqlite3* db, const EntryRow& e) {
    PropVal found = Element(L"D:prop");
    // Shared by all the properties of the request, so a folder's state is computed at most once
    // and the values agree with one another.
    std::optional<FolderState> folder;
    for (const auto* list : {prop->children.get(), prop->properties.get()})
      if (list)
        for (const PropVal& p : *list)
          if (std::optional<PropVal> value = RecordsValue(db, e, p.id, folder)) found.AddChild(std::move(*value));
    // Properties without a value here are left out of the reply; no second D:propstat reports them
    // as missing.
    return MultiStatusOf(e.id, std::move(found));
  });
}

// A date of a request in seconds; null for none, and for one outside the
// dates OLE automation has (years 100 to 9999).
std::optional<int64_t> DateSeconds(const PropVal* p) {
  if (p == nullptr || p->value.vt != VT_DATE) return std::nullopt;
  // Written as a negated range so that a NaN, for which every comparison is false, is refused as
  // well. The upper bound is the day after 9999-12-31 and is itself excluded.
  if (!(p->value.date >= -657434.0 && p->value.date < 2958466.0)) return std::nullopt;
  return Stored(p->value.date);
}
// Tells a date out of range from a value that is no date at all. DateSeconds gives null for both,
// but the first is an error and the second clears the stored date.
bool IsBadDate(const PropVal& p) { return p.value.vt == VT_DATE && !DateSeconds(&p); }
bool IsTrue(const PropVal* p) {
  // Accepts a boolean or a number, where anything but 0 is true; a missing value is false.
  return p != nullptr && (p->value.vt == VT_BOOL ? p->value.boolVal != VARIANT_FALSE : IntegerOf(p).value_or(0) != 0);
}

// The rights a change of records properties needs: closing (or reopening)
// a folder the close right, the review date the review-date right, the
// others the right to write properties.
uint32_t RecordsPatchRights(const Call& call) {
  // The rights add up: one request that closes a folder and sets its review date needs both of
  // those rights.
  uint32_t needed = 0;
  if (const PropVal* prop = PropOf(call.xml.get()))
    for (const auto* list : {prop->children.get(), prop->properties.get()})
      if (list)
        for (const PropVal& p : *list) {
          if (RecordsIds().count(p.id) == 0) continue;
          needed |= p.id == kIdIsClosed         ? rights::kClose
                    : p.id == kIdLastReviewDate ? rights::kSetReviewDate
                                                : rights::kWriteProperties;
        }
  // An empty set of rights would ask nothing of the caller, so the right to write properties is
  // the least that is required.
  return needed != 0 ? needed : rights::kWriteProperties;
}

Reply PatchRecords(Call& call) {
  const PropVal* prop = PropOf(call.xml.get());
  return OnEntry(call, [&](sqlite3* db, const EntryRow& e) -> Reply {
    // Tested before anything is written; a freeze on a folder above is enough to refuse.
    if (std::optional<Reply> frozen = FreezeRefusal(db, e.id)) return std::move(*frozen);
    const int64_t repository = call.session->repository;
    // The properties are written one by one, so a refusal at the third has to take back the first
    // two, which is why the whole request is one transaction.
    Transaction change(db);
    // The state before the request. The tests below go by it, so the result does not depend on the
    // order in which the request lists its properties.
    const RecordsRow before = RecordsOf(db, e.id);
    for (const auto* list : {prop->children.get(), prop->properties.get()}) {
      if (!list) continue;
      for (const PropVal& p : *list) {
        switch (p.id) {
          case kIdReviewCycleId:
            // An id of 0, or a value that is no number, passes as "no reference" and clears the
            // folder's own value, after which the one of its series applies. The schedule and the
            // criterion below work the same way.
            if (!RecordsDefinitionExists(db, "rm_cycles", repository, IntegerOf(&p).value_or(0)))
              return Reply::Error(409, kCycleMissing);
            SetColumn(db, e.id, "review_cycle", IntegerOf(&p).value_or(0));
            break;
          case kIdDispSchedId:
            if (!RecordsDefinitionExists(db, "rm_schedules", repository, IntegerOf(&p).value_or(0)))
              return Reply::Error(409, kScheduleMissing);
            SetColumn(db, e.id, "schedule", IntegerOf(&p).value_or(0));
            break;
          case kIdCoffCritId:
            if (!RecordsDefinitionExists(db, "rm_cutoff_criteria", repository, IntegerOf(&p).value_or(0)))
              return Reply::Error(409, kCriterionInvalid);
            SetColumn(db, e.id, "cutoff_criterion", IntegerOf(&p).value_or(0));
            break;
          case kIdAuthority:
            SetText(db, e.id, "authority", TextOf(&p).value_or(""));
            break;
          case kIdPermanent:
            SetColumn(db, e.id, "permanent", int64_t{IsTrue(&p)});
            break;
          case kIdIsClosed:
            // A closed folder that has been cut off stays closed; the cutoff has to be undone
            // before it can be reopened.
            if (!IsTrue(&p) && before.closed && before.cutoff) return Reply::Error(409, kCannotReopen);
            SetColumn(db, e.id, "is_closed", int64_t{IsTrue(&p)});
            RecordAuditEvent(db, *call.session, IsTrue(&p) ? records_event::kClose : records_event::kReopen, e.id);
            break;
          case kIdFilingDate:
            if (IsBadDate(p)) return Reply::Error(400, codes::kOutOfRange);
            // The final dates are already counted from the actual cutoff, so the filing date is
            // fixed once there is one.
            if (before.cutoff) return Reply::Error(409, kFilingAfterCutoff);
            // A value without a date stores NULL, and the folder counts from its creation date
            // again.
            SetColumn(db, e.id, "filing_date", DateSeconds(&p));
            break;
          case kIdLastReviewDate:
            if (IsBadDate(p)) return Reply::Error(400, codes::kOutOfRange);
            SetColumn(db, e.id, "last_review_date", DateSeconds(&p));
            // Taken from the session and not from the request; an HV:reviewer in the body has no
            // case here and is passed over.
            SetText(db, e.id, "reviewer", call.session->accountName);
            break;
          case kIdCode: {
            // The code is kept in `entries` and not in rm_entries, so it does not go through
            // SetText; it has to satisfy the same kind of test as an entry's name.
            if (e.type != kSeries) return Reply::Error(409, codes::kInvalidOperation);
            std::string code = TextOf(&p).value_or("");
            if (uint32_t refused = EntryNameRefusal(code)) return Reply::Error(400, refused);
            Statement s(db, "UPDATE entries SET code = ? WHERE id = ?");
            s.Bind(1, code).Bind(2, e.id).Step();
            break;
          }
          default:
            break;
        }
      }
    }
    RecordAuditEvent(db, *call.session, audit_event::kSetProperties, e.id);
    change.Commit();
    // The reply confirms with an empty D:prop; a client that wants the new values has to ask for
    // them.
    return MultiStatusOf(e.id, Element(L"D:prop"));
  });
}

// A step on a record folder: `step(db, state)` makes the change and
// gives a refusal code, or 0.
template <class Step>
Reply FolderStep(Call& call, int event, Step&& step) {
  // Every step runs in this order: record folder, freeze, transaction, state, step, audit event,
  // commit. The state is read inside the transaction, so `step` decides on the figures it changes.
  // The freeze test stands here once, so a step need not repeat it.
  return OnEntry(call, [&](sqlite3* db, const EntryRow& e) -> Reply {
    if (!IsRecordFolder(e)) return Reply::Error(409, codes::kInvalidOperation);
    if (std::optional<Reply> frozen = FreezeRefusal(db, e.id)) return std::move(*frozen);
    Transaction change(db);
    FolderState f = StateOf(db, e);
    if (uint32_t refused = step(db, f)) return Reply::Error(409, refused);
    // An event of 0 means the step writes its own audit events, as SetEvents does for each date.
    if (event != 0) RecordAuditEvent(db, *call.session, event, e.id);
    change.Commit();
    return Reply();
  });
}

Reply CutoffStep(Call& call) {
  return FolderStep(call, records_event::kCutoff, [&](sqlite3* db, const FolderState& f) -> uint32_t {
    if (f.own.cutoff) return kAlreadyCutoff;
    // Also the answer for a folder without a criterion or without the needed event date, as there
    // is no eligibility date then.
    if (!f.eligibleCutoff) return kNotEligibleCutoff;
    // The cutoff is the moment of this step and not the eligibility date, so a late cutoff moves
    // the hold, the transfers and the final date back with it.
    SetColumn(db, f.entry.id, "cutoff_date", Stored(Now()));
    return 0;
  });
}

Reply UncutoffStep(Call& call) {
  return FolderStep(call, records_event::kUncutoff, [&](sqlite3* db, const FolderState& f) -> uint32_t {
    if (!f.own.cutoff || f.own.dispositioned) return kCannotUncutoff;
    // Once the records have left the current file area the cutoff they were moved under must stay.
    // Without it the dates would be counted from the eligibility again.
    if (f.own.location != kCurrentArea) return kTransferredAway;
    SetColumn(db, f.entry.id, "cutoff_date", std::nullopt);
    return 0;
  });
}

Reply TransferStep(Call& call) {
  std::optional<int64_t> transfer;
  if (auto header = call.request.Header("X-HV-TransferID")) transfer = Number(std::string(*header));
  // A missing header or one that is no number is refused here, before the store is locked.
  if (!transfer) return Reply::Error(400, codes::kInvalidOperation);
  return FolderStep(call, records_event::kConfirmTransfer, [&](sqlite3* db, const FolderState& f) -> uint32_t {
    size_t position = 0;
    Date due = TransferDue(f, *transfer, &position);
    // `position` is still 0 when the transfer was not found, so the id at that place has to be
    // compared; the bounds test covers a schedule without transfers. A transfer of the schedule
    // that is not active counts as missing too.
    if (!f.active || position >= f.active->transfers.size() || f.active->transfers[position].id != *transfer)
      return kTransferMissing;
    // TransferDue also gives a date projected from the eligibility, so the real cutoff is asked
    // for separately.
    if (!f.own.cutoff || !due || *due > Now() || f.own.dispositioned) return kNotEligible;
    SetColumn(db, f.entry.id, "location", f.active->transfers[position].location);
    return 0;
  });
}

Reply DisposeStep(Call& call) {
  return FolderStep(call, records_event::kConfirmFinal, [&](sqlite3* db, const FolderState& f) -> uint32_t {
    // Tested before the dates, so a folder under such a schedule gets this code whether or not its
    // date has come.
    if (f.active && f.active->superseded) return kSuperseded;
    if (!f.eligibleFinal) return kNotEligibleFinal;
    SetColumn(db, f.entry.id, "dispositioned", 1);
    SetColumn(db, f.entry.id, "final_date", Stored(Now()));
    // Without a final location the folder keeps the one of its last transfer. The value comes from
    // the active schedule, which may be the alternative one.
    if (f.active && f.active->finalLocation != 0) SetColumn(db, f.entry.id, "location", f.active->finalLocation);
    return 0;
  });
}

Reply SetTrigger(Call& call) {
  if (!call.xml || call.xml->id != Element(L"HV:settrigger").id) return Reply::Error(400, codes::kInvalidOperation);
  const bool set = IsTrue(Child(call.xml.get(), kIdIsSet));
  std::optional<int64_t> date = DateSeconds(Child(call.xml.get(), kIdTriggerDate));
  // A date is needed only to set the trigger; when it is unset, a date sent along is ignored.
  if (set && !date) return Reply::Error(400, codes::kInvalidOperation);
  return FolderStep(call, set ? records_event::kSetTrigger : records_event::kUnsetTrigger,
                    [&](sqlite3* db, const FolderState& f) -> uint32_t {
                      // Nothing else has to be updated: the next StateOf sees the trigger date, or
                      // its absence, and chooses the schedule from it.
                      SetColumn(db, f.entry.id, "trigger_date", set ? date : std::nullopt);
                      return 0;
                    });
}

// Handles several events in one request. All of them share the transaction of FolderStep, so an
// unknown event or a missing date at the end takes back the dates set before it. A body without
// items changes nothing and succeeds.
Reply SetEvents(Call& call) {
  if (!call.xml || call.xml->id != Element(L"HV:setevents").id) return Reply::Error(400, codes::kInvalidOperation);
  return FolderStep(call, 0, [&](sqlite3* db, const FolderState& f) -> uint32_t {
    if (!call.xml->children) return 0;
    for (const PropVal& item : *call.xml->children) {
      if (item.id != kIdSetEvent) continue;
      const int64_t event = IntegerOf(Child(&item, kIdId)).value_or(0);
      // 0 must be refused here, since RecordsDefinitionExists takes it for "no reference" and
      // would let it pass.
      if (event == 0 || !RecordsDefinitionExists(db, "rm_events", call.session->repository, event))
        return kEventMissing;
      std::optional<int64_t> date = DateSeconds(Child(&item, kIdEventDate));
      if (IsTrue(Child(&item, kIdIsSet))) {
        if (!date) return 0xC0041D65;  // "Failed to set event date."
        // A folder has one date per event: setting it again replaces the date and does not add a
        // row.
        Statement s(db,
                    "INSERT INTO rm_event_dates(entry, event, date) VALUES(?, ?, ?) "
                    "ON CONFLICT(entry, event) DO UPDATE SET date = excluded.date");
        s.Bind(1, f.entry.id).Bind(2, event).Bind(3, *date).Step();
        RecordAuditEvent(db, *call.session, records_event::kSetEventDate, f.entry.id);
      } else {
        Statement s(db, "DELETE FROM rm_event_dates WHERE entry = ? AND event = ?");
        s.Bind(1, f.entry.id).Bind(2, event).Step();
        RecordAuditEvent(db, *call.session, records_event::kUnsetEventDate, f.entry.id);
      }
    }
    return 0;
  });
}

// Unlike the other changes this does not ask FreezeRefusal, because a frozen entry must still
// accept a new reason.
Reply FreezeEntry(Call& call) {
  if (!call.xml || call.xml->id != Element(L"HV:freeze").id) return Reply::Error(400, codes::kInvalidOperation);
  const std::string reason = TextOf(Child(call.xml.get(), kIdReason)).value_or("");
  return OnEntry(call, [&](sqlite3* db, const EntryRow& e) {
    Transaction change(db);
    // On a second freeze just the reason is replaced; `placed` keeps the moment of the first.
    Statement s(db,
                "INSERT INTO rm_freezes(entry, reason, placed) VALUES(?, ?, ?) "
                "ON CONFLICT(entry) DO UPDATE SET reason = excluded.reason");
    s.Bind(1, e.id).Bind(2, reason).Bind(3, Stored(Now())).Step();
    RecordAuditEvent(db, *call.session, records_event::kFreeze, e.id);
    change.Commit();
    return Reply();
  });
}

// Lifts the freeze placed on this very entry. One on a folder above still covers it, and
// FreezeRefusal goes on refusing changes.
Reply UnfreezeEntry(Call& call) {
  return OnEntry(call, [&](sqlite3* db, const EntryRow& e) {
    Transaction change(db);
    Statement s(db, "DELETE FROM rm_freezes WHERE entry = ?");
    s.Bind(1, e.id).Step();
    // The count belongs to the last change on the connection, so it must be read right after the
    // DELETE and before the audit event is written.
    if (sqlite3_changes(db) == 0) return Reply::Error(404, kFreezeNotFound);
    RecordAuditEvent(db, *call.session, records_event::kUnfreeze, e.id);
    change.Commit();
    return Reply();
  });
}

// The record folder of a calculation's "entryID".
template <class Body>
Reply WithFolderOf(Call& call, Body&& body) {
  // The routes that use this ask for no more than a session, as the entry is in the query and not
  // in the path. The rights on it are therefore tested here, and a new calculation should come
  // through this function to get the same tests.
  std::optional<std::string> text = Query(call.request, "entryID");
  std::optional<int64_t> id = text ? Number(*text) : std::nullopt;
  if (!id) return Reply::Error(400, codes::kInvalidOperation);
  const Trustee who = CallerOf(call);
  return call.engine.store().WithDatabase([&](sqlite3* db) -> Reply {
    std::optional<int64_t> found = ResolveEntryId(db, call.session->repository, "/+HV/entry/" + std::to_string(*id));
    std::optional<EntryRow> e = found ? EntryOf(db, *found) : std::nullopt;
    // An entry the caller may not browse answers as a missing one; its
    // schedule's dates are read with the entry's read right.
    const uint32_t held = e ? EntryRightsOf(db, *found, who) : 0;
    if (!e || (held & rights::kBrowse) == 0) return Reply::Error(404, codes::kEntryNotFound);
    if ((held & rights::kRead) == 0) return Reply::Error(403, codes::kAccessDenied);
    // Comes after the tests of the rights, so a caller without them does not learn what kind of
    // entry it is.
    if (!IsRecordFolder(*e)) return Reply::Error(409, codes::kInvalidOperation);
    return body(StateOf(db, *e));
  });
}

Reply ProjectedLocation(Call& call) {
  std::optional<std::string> day = Query(call.request, "date");
  if (!day || day->size() != 8) return Reply::Error(400, codes::kInvalidOperation);
  std::optional<int64_t> number = Number(*day);
  if (!number) return Reply::Error(400, codes::kInvalidOperation);
  // Takes the number apart by its decimal places: 20240229 gives month 2 and day 29, with year
  // 2024 from the division below. A negative number gives a month that is 0 or far above 12 and is
  // refused by the range test.
  const unsigned m = static_cast<unsigned>(*number / 100 % 100), d = static_cast<unsigned>(*number % 100);
  // The month is tested first because DaysIn uses it as an index. 20230229 fails here, as that
  // February has 28 days.
  if (m < 1 || m > 12 || d < 1 || d > DaysIn(*number / 10000, m)) return Reply::Error(400, codes::kOutOfRange);
  const double date = DateOf(*number / 10000, m, d);
  return WithFolderOf(call, [&](const FolderState& f) {
    int64_t location = f.own.location;
    const Date base = f.own.cutoff ? f.own.cutoff : f.cutoffElig;
    // A disposed folder stays where it is recorded to be, and so does one without a base date or
    // schedule. For the others the recorded location is set aside and the schedule is followed
    // from the current file area on.
    if (base && f.active && !f.own.dispositioned) {
      location = kCurrentArea;
      double at = AddMonths(*base, f.active->retention);
      // With a cutoff on 2020-01-01, a hold of 12 months and one transfer of 24, a date in June
      // 2020 gives the current file area, 2021-01-01 the transfer's location and 2023-01-01 the
      // final one. The day on which a step falls due already counts as moved.
      for (const Transfer& t : f.active->transfers) {
        if (date >= at) location = t.location;
        at = AddMonths(at, t.duration);
      }
      if (date >= at && f.active->finalLocation != 0) location = f.active->finalLocation;
    }
    PropVal e = Element(L"HV:location");
    e.AddProperty(Id(L"HV:id", location));
    return Reply::Xml(200, XmlDocument(e));
  });
}

Reply TransferEligibility(Call& call) {
  std::optional<std::string> text = Query(call.request, "xferID");
  std::optional<int64_t> transfer = text ? Number(*text) : std::nullopt;
  if (!transfer) return Reply::Error(400, codes::kInvalidOperation);
  return WithFolderOf(call, [&](const FolderState& f) {
    size_t position = 0;
    Date due = TransferDue(f, *transfer, &position);
    // Two failures are kept apart: a transfer the active schedule does not have gets 404, and one
    // that exists but has no date yet gets 409 below.
    if (!f.active || position >= f.active->transfers.size() || f.active->transfers[position].id != *transfer)
      return Reply::Error(404, kTransferMissing);
    if (!due) return Reply::Error(409, 0xC0041F3B);  // "Failed to get eligibility date."
    Civil c = CivilOf(*due);
    char stamp[32];
    // The time is fixed at midnight, which loses nothing: AddMonths returns whole days.
    std::snprintf(stamp, sizeof stamp, "%04lld-%02u-%02uT00:00:00", static_cast<long long>(c.year), c.month, c.day);
    Reply r;
    r.Set("X-HV-EligibilityDate", stamp);
    return r;
  });
}

}  // namespace

namespace {

// Asked first by both refusal functions, so that a store without freezes is spared the walk up or
// through the tree.
bool AnyFreeze(sqlite3* db) {
  Statement s(db, "SELECT 1 FROM rm_freezes LIMIT 1");
  return s.Step();
}

}  // namespace

std::optional<Reply> FreezeRefusalOfTree(sqlite3* db, const std::vector<int64_t>& tree) {
  if (tree.empty() || !AnyFreeze(db)) return std::nullopt;
  // tree.front() must be the topmost entry of the tree: the walk up from it covers the folders
  // above, and the loop then looks at the entries within. A freeze deep inside is enough to refuse
  // the whole tree.
  if (std::optional<Reply> above = FreezeRefusal(db, tree.front())) return above;
  for (int64_t id : tree) {
    Statement s(db, "SELECT 1 FROM rm_freezes WHERE entry = ?");
    s.Bind(1, id);
    if (s.Step()) return Reply::Error(403, kEntryFrozen);
  }
  return std::nullopt;
}

std::optional<Reply> FreezeRefusal(sqlite3* db, int64_t entry) {
  if (!AnyFreeze(db)) return std::nullopt;
  // Looks at the entry itself and then at each folder above it, and stops at the first freeze
  // found.
  for (std::optional<EntryRow> at = EntryOf(db, entry); at; at = at->parent ? EntryOf(db, at->parent) : std::nullopt) {
    Statement s(db, "SELECT 1 FROM rm_freezes WHERE entry = ?");
    s.Bind(1, at->id);
    if (s.Step()) return Reply::Error(403, kEntryFrozen);
  }
  return std::nullopt;
}

// Must run when an entry has its type and parent, as both decide the flag: a series is marked as
// such, and a folder becomes a record folder if it lies directly in a series. Flags are added here
// and not taken away.
void MarkRecordsEntry(sqlite3* db, int64_t entry) {
  std::optional<EntryRow> e = EntryOf(db, entry);
  if (!e) return;
  int64_t flags = e->flags;
  if (e->type == kSeries) flags |= kFlagRecordSeries;
  if (e->type == kFolder) {
    std::optional<EntryRow> parent = EntryOf(db, e->parent);
    if (parent && parent->type == kSeries) flags |= kFlagRecordFolder;
  }
  // Nothing new to mark, so the write is saved; this also covers documents and ordinary folders.
  if (flags == e->flags) return;
  Statement s(db, "UPDATE entries SET flags = ? WHERE id = ?");
  s.Bind(1, flags).Bind(2, entry).Step();
}

void AddRecordColumns(sqlite3* db, int64_t entry, PropVal& row) {
  PropVal id(ULONG{210248}, USHORT{3});
  id.value.vt = VT_I4;
  // An entry outside a record folder gets 0, so the column is there in every row.
  id.value.lVal = static_cast<LONG>(RecordFolderOf(db, entry));
  row.AddChild(std::move(id));
}

LOCALENGINE_HANDLERS(records_entries) {
  // PROPFIND and PROPPATCH come here only when they name a records property, and are otherwise
  // left to other routes. The rights a PROPPATCH needs are worked out from its body by
  // RecordsPatchRights.
  router.AddPrefixWhen("PROPFIND", "/", Needs().Entry(rights::kRead), NamesRecordsProperty, ReadRecords);
  router.AddPrefixWhen("PROPPATCH", "/", Needs().EntryBy(RecordsPatchRights), NamesRecordsProperty, PatchRecords);
  router.AddPrefix("XHVSETTRIGGER", "/", Needs().Entry(rights::kWriteProperties), SetTrigger);
  router.AddPrefix("XHVSETEVENT", "/", Needs().Entry(rights::kSetEventDate), SetEvents);
  router.AddPrefix("XHVCUTOFF", "/", Needs().Entry(rights::kWriteProperties), CutoffStep);
  router.AddPrefix("XHVUNCUTOFF", "/", Needs().Entry(rights::kWriteProperties), UncutoffStep);
  router.AddPrefix("XHVTRANSFER", "/", Needs().Entry(rights::kWriteProperties), TransferStep);
  router.AddPrefix("XHVDISPOSE", "/", Needs().Entry(rights::kDelete), DisposeStep);
  router.AddPrefix("XHVFREEZE", "/", Needs().Entry(rights::kFreeze), FreezeEntry);
  router.AddPrefix("XHVUNFREEZE", "/", Needs().Entry(rights::kFreeze), UnfreezeEntry);
  // These name the entry by "entryID" in the query, so the route can ask just for a session and
  // WithFolderOf tests the rights.
  router.Add("GET", "/+HV/calclocation", Access::kSession, ProjectedLocation);
  router.Add("GET", "/+HV/xferelig", Access::kSession, TransferEligibility);
}

}  // namespace localengine
