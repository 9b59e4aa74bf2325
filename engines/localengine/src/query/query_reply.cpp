/*
 * Writes a batch of query result rows as one XML document in UTF-8. Both ResultBatchXml overloads
 * clip the asked range to the rows there are and hand BatchXml a function that gives a row's
 * cells. BatchXml builds the tags of the columns once, then goes over the rows and picks the
 * writer by column type. AppendXmlText escapes texts and column names and replaces what XML cannot
 * hold, and AppendHttpDate writes dates. The helpers append to the caller's string and keep no
 * state between calls.
 */
#include "query_reply.h"

#include <array>
#include <charconv>
#include <cstring>
#include <utility>

#include "wire/date_text.h"

namespace localengine::query {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the UTF-8 sequence at `at` and its character; 0 when it is
// not a valid sequence.
size_t DecodeUtf8(std::string_view s, size_t at, uint32_t& c) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b = byte(at);
  size_t length;
  if (b < 0x80) {
    c = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    length = 2;
    c = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    length = 3;
    c = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    length = 4;
    c = b & 0x07;
  } else {
    return 0;
  }
  if (at + length > s.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  // The least character for each length, so a spelling longer than needed is refused: C0 80
  // decodes to 0, which is below 0x80. Surrogates and values past 10FFFF are refused too.
  static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kLeast[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return length;
}

void AppendInteger(std::string& out, int64_t v) {
  // The longest int64_t text, -9223372036854775808, has 20 characters, so to_chars cannot run out
  // of room and its error is not looked at.
  char buffer[24];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, v);
  out.append(buffer, end);
}

// The date text as the session's date formatting writes it, for the dates
// outside the years written below.
void AppendFormattedDate(std::string& out, int64_t seconds) {
  // Ticks are 100 ns steps since 1601, as FILETIME counts them: second 0 gives 116444736000000000.
  // A count of zero or less skips the formatter and gets the fixed 1899 text.
  const int64_t ticks = seconds * 10000000LL + 116444736000000000LL;
  FILETIME ft{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32)};
  wchar_t text[40];
  int n = ticks > 0 ? repoclient::FormatFileTime(text, std::size(text), repoclient::kDateRfc1123, true, ft) : 0;
  if (n <= 0) {
    out += "Sat, 30 Dec 1899 00:00:00 GMT";
    return;
  }
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(text[i]));
}

char* TwoDigits(char* at, int64_t v) {
  at[0] = static_cast<char>('0' + v / 10);
  at[1] = static_cast<char>('0' + v % 10);
  return at + 2;
}

char* Copy(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

// The bytes a text holds as they stand, in element text and attribute
// values alike.
constexpr auto kPlainByte = [] {
  // Control bytes and multi-byte characters are left out, so they take the slow way in
  // AppendXmlText. The single quote is plain, which holds while attributes are written in double
  // quotes.
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '&' && c != '<' && c != '>';
  return plain;
}();

}  // namespace

void AppendHttpDate(std::string& out, int64_t seconds) {
  // Years 1601-9999 straight from the day count (the civil calendar of
  // the days since 1970); a batch has thousands of dates.
  constexpr int64_t kFirst = -11644473600;  // 1601-01-01
  constexpr int64_t kEnd = 253402300800;    // 10000-01-01
  // The bounds keep the year at four digits, as the buffer below has room for exactly 29
  // characters.
  if (seconds <= kFirst || seconds >= kEnd) return AppendFormattedDate(out, seconds);
  int64_t days = seconds / 86400, rest = seconds % 86400;
  // Division rounds toward zero, so times before 1970 need a floor: -1 gives days 0 and rest -1,
  // corrected to days -1 and rest 86399, which is 23:59:59 on 31 December 1969.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  static constexpr std::string_view kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Day 0 was a Thursday, the first entry of kDays. The second remainder brings negative days into
  // 0 to 6: -1 gives 6, Wed.
  const int64_t weekday = ((days % 7) + 7) % 7;
  // Years begin in March here, so mp 0 is March. Day 0 gives z 719468, era 4, doe 135080, yoe 369,
  // doy 306 and mp 10, hence day 1 of month 1; January and February add one to the year, making
  // 1970.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // "Thu, 01 Jan 1970 00:00:01 GMT"
  char text[29];
  char* at = Copy(text, kDays[weekday]);
  at = Copy(at, ", ");
  at = TwoDigits(at, day);
  *at++ = ' ';
  at = Copy(at, kMonths[month - 1]);
  *at++ = ' ';
  at = TwoDigits(at, year / 100);
  at = TwoDigits(at, year % 100);
  *at++ = ' ';
  at = TwoDigits(at, rest / 3600);
  *at++ = ':';
  at = TwoDigits(at, rest / 60 % 60);
  *at++ = ':';
  at = TwoDigits(at, rest % 60);
  at = Copy(at, " GMT");
  out.append(text, static_cast<size_t>(at - text));
}

void AppendXmlText(std::string& out, std::string_view s, bool attribute) {
  for (size_t i = 0; i < s.size();) {
    // The run of bytes that stand as they are, at once.
    size_t plain = i;
    while (plain < s.size() && kPlainByte[static_cast<unsigned char>(s[plain])]) ++plain;
    if (plain != i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    uint32_t c = 0;
    size_t length = DecodeUtf8(s, i, c);
    if (length == 0) {
      // A bad sequence costs one byte and decoding starts again at the next, so a valid character
      // after it is kept. The bytes E2 82 alone become two replacement characters.
      out += kReplacement;
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // An XML reader turns a bare carriage return into a line feed, and line feeds and tabs in
      // attributes into spaces; numeric references keep them.
      case '\r': out += "&#13;"; break;
      case '\n': out += attribute ? "&#10;" : "\n"; break;
      case '\t': out += attribute ? "&#9;" : "\t"; break;
      default:
        if (c < 0x20 || c == 0xFFFE || c == 0xFFFF)
          out += kReplacement;
        else
          out.append(s.substr(i, length));
    }
    i += length;
  }
}

namespace {

// The document of the rows `rowAt` gives (a row's first cell and its
// count) for the indexes [first, end).
template <class RowAt>
std::string BatchXml(const std::vector<OutputColumn>& columns, size_t first, size_t end, RowAt&& rowAt) {
  // Each column's start tag is the same in every row but for its null
  // flag, and its value element's tags are the same in every row: made
  // once.
  struct Tags {
    std::string start, open, close, empty;
    bool text = false;  // a column of texts
  };
  std::vector<Tags> tags(columns.size());
  size_t rowBytes = 32;
  for (size_t c = 0; c < columns.size(); ++c) {
    Tags& t = tags[c];
    // Left open inside the quotes of the null flag; the row loop adds 1 or 0 and closes the tag.
    t.start = "<HV:srhcol colname=\"";
    AppendXmlText(t.start, columns[c].name, true);
    t.start += "\" coltype=\"";
    AppendInteger(t.start, columns[c].type);
    t.start += "\" colisnull=\"";
    std::string_view name = "HV:colstr";
    t.text = columns[c].type != types::kInt && columns[c].type != types::kInt8 && columns[c].type != types::kBool &&
             columns[c].type != types::kDate;
    switch (columns[c].type) {
      case types::kInt: name = "HV:colint"; break;
      case types::kInt8: name = "HV:colint8"; break;
      case types::kBool: name = "HV:colbool"; break;
      case types::kDate: name = "HV:coldate"; break;
      case types::kDecimal: name = "HV:coldec"; break;
      case types::kPath: name = "HV:colpath"; break;
      case types::kClob: name = "HV:colclob"; break;
      case types::kFileBlob: case types::kFieldBlob: name = "HV:colblob"; break;
      default: break;
    }
    t.open = "<" + std::string(name) + ">";
    t.close = "</" + std::string(name) + "></HV:srhcol>";
    t.empty = "<" + std::string(name) + "/></HV:srhcol>";
    // An estimate for reserve, with 32 bytes a cell for the value; longer texts make the string
    // grow.
    rowBytes += t.start.size() + t.open.size() + t.close.size() + 32;
  }
  constexpr std::string_view kHead =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><HV:query-result xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\" "
      "xmlns:D=\"DAV:\">";
  std::string out;
  out.reserve(kHead.size() + (end > first ? end - first : 0) * rowBytes + 32);
  out += kHead;
  for (size_t r = first; r < end; ++r) {
    out += "<HV:srhrow>";
    const auto [row, cells] = rowAt(r);
    // A row with fewer cells than columns gets fewer elements, and cells past the columns are left
    // out.
    for (size_t c = 0; c < columns.size() && c < cells; ++c) {
      const Cell& cell = row[c];
      const Tags& t = tags[c];
      out += t.start;
      out += cell.null ? "1\">" : "0\">";
      // A text's element is empty when the text is (no other value is
      // written as no text).
      if (t.text && cell.text.empty()) {
        out += t.empty;
        continue;
      }
      out += t.open;
      switch (columns[c].type) {
        case types::kInt: AppendInteger(out, static_cast<int32_t>(cell.integer)); break;
        case types::kInt8: AppendInteger(out, cell.integer); break;
        case types::kBool: out += cell.integer != 0 ? 'T' : 'F'; break;
        case types::kDate:
          // The null flag is already written, but the element still holds a date, so a null gets a
          // fixed one.
          if (cell.null)
            out += "Sat, 30 Dec 1899 00:00:00 GMT";
          else
            AppendHttpDate(out, cell.integer);
          break;
        default: AppendXmlText(out, cell.text, false);
      }
      out += t.close;
    }
    out += "</HV:srhrow>";
  }
  out += "</HV:query-result>";
  return out;
}

}  // namespace

std::string ResultBatchXml(const std::vector<OutputColumn>& columns, const Rows& rows, size_t first, size_t count) {
  // With first at or past the last row, the document comes out with no rows in it.
  const size_t end = first + count < rows.Count() ? first + count : rows.Count();
  return BatchXml(columns, first, end, [&](size_t r) { return std::pair(rows.At(r), rows.Width()); });
}

std::string ResultBatchXml(const std::vector<OutputColumn>& columns, const std::vector<Row>& rows, size_t first,
                           size_t count) {
  const size_t end = first + count < rows.size() ? first + count : rows.size();
  // Here a row brings its own cell count, where the other overload uses one width for the whole
  // set.
  return BatchXml(columns, first, end, [&](size_t r) { return std::pair(rows[r].data(), rows[r].size()); });
}

}  // namespace localengine::query
