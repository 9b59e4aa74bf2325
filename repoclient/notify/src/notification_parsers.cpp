// The text and XML forms of a notification body.
#include "notify/notification_parsers.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wire/error_codes.h"
#include "wire/prop_val_reader.h"
#include "wire/property_dictionary.h"
#include "globalmem.h"
#include "sddl.h"
#include "winbase.h"
#include "winnls.h"

namespace repoclient {

namespace {

struct Event {
  const char* word;
  long type;
};
// Both forms look their event word up here. The numbers become the record's Type and are the case
// labels of both parsers. 0 must stay unused, because it is the answer for an unknown word.
constexpr Event kEvents[] = {{"CREATE", 1},       {"DELETE", 2},       {"COPY", 3},
                             {"MOVE", 4},         {"DELETE_PROP", 20}, {"UPDATE_PROP", 21},
                             {"UPDATE_DBOPTION", 22}, {"RELEASE", 23}, {"RESTORE", 24}};
// The entry type of a shortcut, equal to what EntryType returns for "S"; only this type has a
// target other than itself.
constexpr long kShortcut = -1;

// The one error for malformed input. CHVNotificationManager::Handle tests for this code to decide
// whether to try the XML form.
[[noreturn]] void Bad() { throw kHrBadResponse; }

long TypeOfWord(std::string_view word) {
  for (const Event& e : kEvents)
    if (word == e.word) return e.type;
  return 0;
}

std::wstring FromUtf8(const std::string& bytes) {
  // Handled apart because a conversion of zero length returns 0, which the check below would take
  // for invalid UTF-8.
  if (bytes.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) Bad();
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), out.data(), n);
  return out;
}

std::string PercentDecoded(std::string_view token) {
  std::string out;
  for (size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '%') {
      out += token[i];
      continue;
    }
    // Both digits must lie inside the token: "%41" has size 3 and passes at i = 0, while "%4" has
    // size 2 and throws. The range test comes first so that the digits are not read past the end.
    if (i + 2 >= token.size() + 0 || !std::isxdigit(static_cast<unsigned char>(token[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(token[i + 2])))
      Bad();
    out += static_cast<char>(std::strtol(std::string(token.substr(i + 1, 2)).c_str(), nullptr, 16));
    i += 2;
  }
  return out;
}

// Undoes the exchange WirePath makes for outgoing paths: /Docs/a becomes \Docs\a.
std::wstring Swapped(std::wstring text) {
  for (wchar_t& c : text) {
    if (c == L'/') {
      c = L'\\';
    } else if (c == L'\\') {
      c = L'/';
    }
  }
  return text;
}

// The length is passed explicitly, so a NUL character inside the text does not cut it short.
CComBSTR Bstr(const std::wstring& text) { return CComBSTR(static_cast<int>(text.size()), text.c_str()); }

// Reads the number at the front and ignores what follows, so a last token with its line end,
// "3\r\n", gives 3. A token without a leading number gives 0. The copy supplies the terminator
// strtol needs.
long LeadingNumber(std::string_view token) {
  std::string text(token.substr(0, 24));
  return std::strtol(text.c_str(), nullptr, 10);
}

long Id(std::string_view token) {
  if (token.empty()) Bad();
  long value = LeadingNumber(token);
  // A result of 0 could also mean no digits at all, so it is accepted only for the exact token
  // "0"; "abc" and "00" throw, while "12x" still gives 12.
  if (value == 0 && token != "0") Bad();
  return value;
}

// A UUID text without braces, in lower case.
CComBSTR Guid(std::string_view token) {
  // 32 hexadecimal digits and four dashes; braces or any additional character change the length
  // and throw.
  if (token.size() != 36) Bad();
  std::wstring out;
  for (size_t i = 0; i < token.size(); ++i) {
    char c = token[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') Bad();
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      Bad();
    }
    out += static_cast<wchar_t>(std::tolower(static_cast<unsigned char>(c)));
  }
  return Bstr(out);
}

// Turns the letter codes of the text form into the numbers of the record's EntryType; the XML form
// carries the number itself. The match is exact and case-sensitive.
long EntryType(std::string_view token) {
  if (token == "F") return 0;
  if (token == "D") return -2;
  if (token == "S") return -1;
  if (token == "RS") return 1;
  Bad();
}

// A string SID in the system's canonical form.
CComBSTR CanonicalSid(std::string_view token) {
  std::wstring text = FromUtf8(std::string(token));
  PSID sid = nullptr;
  // Converting to a binary SID and back checks the text and gives one spelling: the alias "BA",
  // for instance, becomes S-1-5-32-544.
  if (text.empty() || !ConvertStringSidToSidW(text.c_str(), &sid)) Bad();
  LPWSTR canonical = nullptr;
  BOOL ok = ConvertSidToStringSidW(sid, &canonical);
  // Freed before the result is checked, so that the throw in Bad does not leak it.
  LocalFree(sid);
  if (!ok) Bad();
  CComBSTR out(canonical);
  LocalFree(canonical);
  return out;
}

// The tokens: up to each space; a rest without a space, or starting with
// one, is the last token (a line end stays part of it).
std::vector<std::string_view> Tokens(std::string_view body) {
  // "A B  C" gives "A", "B" and " C". A body ending in a space gives an empty last token. The
  // views point into the body, which must outlive them.
  std::vector<std::string_view> tokens;
  for (;;) {
    size_t space = body.find(' ');
    if (space == std::string_view::npos || space == 0) {
      tokens.push_back(body);
      return tokens;
    }
    tokens.push_back(body.substr(0, space));
    body.remove_prefix(space + 1);
  }
}

// Hands the tokens out one by one, so the order of the calls in the parser is the order of the
// fields on the wire. It refers to the caller's vector and must not outlive it.
class TokenReader {
 public:
  TokenReader(const std::vector<std::string_view>& tokens, size_t at) : tokens_(tokens), at_(at) {}
  std::string_view Next() {
    // A missing field ends here, so the event cases need no count of their own.
    if (at_ >= tokens_.size()) Bad();
    return tokens_[at_++];
  }
  // Decoding comes before the slash exchange, so an encoded %5C is exchanged like a plain
  // backslash. Name leaves the slashes alone.
  CComBSTR Path() { return Bstr(Swapped(FromUtf8(PercentDecoded(Next())))); }
  CComBSTR Name() { return Bstr(FromUtf8(PercentDecoded(Next()))); }
  bool More() const { return at_ < tokens_.size(); }

 private:
  const std::vector<std::string_view>& tokens_;
  size_t at_;
};

// The shortcut block, or the entry's own target fields.
void Target(TokenReader& in, NotificationRecord& r, long id, const CComBSTR& guid) {
  // A shortcut is followed by three more tokens: target id, type and GUID. For any other entry
  // nothing is read and the entry is its own target. EntryType must therefore be set before this
  // is called.
  if (r.EntryType == kShortcut) {
    r.TargetID = LeadingNumber(in.Next());
    r.TargetEntryType = EntryType(in.Next());
    r.TargetGUID = Guid(in.Next());
    return;
  }
  r.TargetID = id;
  r.TargetGUID = guid;
  r.TargetEntryType = r.EntryType;
}

// The XML form's child of `root` by its local name; null when absent.
const PropVal* Child(const PropVal& root, const char* local) {
  // A name unknown to the property dictionary is treated like an absent child. The pointer
  // returned leads into the tree and is valid only as long as the tree is.
  const PropDef* def = FindPropertyByLocalName(L"HV", local);
  size_t at = 0;
  if (def == nullptr || !root.FindChild(def->id, &at)) return nullptr;
  return &(*root.children)[at];
}

const PropVal& Required(const PropVal& root, const char* local) {
  const PropVal* child = Child(root, local);
  if (child == nullptr) Bad();
  return *child;
}

std::wstring TextOf(const PropVal& value) {
  VARIANT v;
  VariantInit(&v);
  // Converts into a separate VARIANT, so the tree's value is left unchanged; the cast is there
  // because the API takes a non-const source.
  if (FAILED(VariantChangeType(&v, const_cast<VARIANT*>(&value.value), 0, VT_BSTR))) Bad();
  std::wstring text(v.bstrVal != nullptr ? v.bstrVal : L"", SysStringLen(v.bstrVal));
  VariantClear(&v);
  return text;
}

long LongOf(const PropVal& value) {
  VARIANT v;
  VariantInit(&v);
  // Text that is not a number, or a value outside 32 bits, fails the conversion and throws. The
  // result owns no memory, so it needs no VariantClear.
  if (FAILED(VariantChangeType(&v, const_cast<VARIANT*>(&value.value), 0, VT_I4))) Bad();
  return v.lVal;
}

int64_t Int64Of(const PropVal& value) {
  VARIANT v;
  VariantInit(&v);
  if (FAILED(VariantChangeType(&v, const_cast<VARIANT*>(&value.value), 0, VT_I8))) Bad();
  return v.llVal;
}

}  // namespace

bool ParseNotificationText(std::string_view body, NotificationRecord& r) {
  // Starts from an empty record, so fields an event does not carry keep their defaults, whatever
  // the caller passed in.
  r = NotificationRecord();
  // An XML body is turned away at its first character, before any splitting.
  if (body.size() < 10 || body[0] != 'N') Bad();
  std::vector<std::string_view> tokens = Tokens(body);
  // The word, name, session and event are enough to judge whether the event is known.
  if (tokens.size() < 4 || tokens[0] != "NOTIFICATION") Bad();
  TokenReader in(tokens, 1);
  in.Name();  // checked, not kept
  r.ConnectionID = LeadingNumber(in.Next());
  const long type = TypeOfWord(in.Next());
  // Left before the sequence number and SID are read, so an unknown event is dropped even if the
  // rest of its line has another layout.
  if (type == 0) return false;
  r.Type = type;
  std::string sequence(in.Next());
  char* end = nullptr;
  r.SequenceNumber = std::strtoll(sequence.c_str(), &end, 10);
  // At least one digit and no negative value: "12" passes, "abc" and "-1" throw.
  if (sequence.empty() || end == sequence.c_str() || r.SequenceNumber < 0) Bad();
  r.SID = CanonicalSid(in.Next());
  switch (type) {
    case 1:   // CREATE
    case 24:  // RESTORE
      r.DestPath = in.Path();
      r.DestGUID = Guid(in.Next());
      r.DestID = Id(in.Next());
      r.EntryType = EntryType(in.Next());
      // A RESTORE line has no shortcut block; reading one would swallow the tokens that follow, so
      // the target fields stay at their defaults.
      if (type == 1) Target(in, r, r.DestID, r.DestGUID);
      break;
    case 2:  // DELETE
      r.SourcePath = in.Path();
      r.SourceGUID = Guid(in.Next());
      r.SourceID = Id(in.Next());
      r.EntryType = EntryType(in.Next());
      Target(in, r, r.SourceID, r.SourceGUID);
      break;
    case 4:  // MOVE
      // The destination comes first on the line. A move keeps the entry's identity, so one GUID
      // and one id serve for both sides.
      r.DestPath = in.Path();
      r.SourcePath = in.Path();
      r.SourceGUID = Guid(in.Next());
      r.DestGUID = r.SourceGUID;
      r.SourceID = Id(in.Next());
      r.DestID = r.SourceID;
      r.EntryType = EntryType(in.Next());
      Target(in, r, r.DestID, r.DestGUID);
      break;
    case 3:  // COPY
      // A copy has two identities: path, GUID and id of the new entry, then the same three of the
      // source. The target fields fall back to the new entry.
      r.DestPath = in.Path();
      r.DestGUID = Guid(in.Next());
      r.DestID = Id(in.Next());
      r.SourcePath = in.Path();
      r.SourceGUID = Guid(in.Next());
      r.SourceID = Id(in.Next());
      r.EntryType = EntryType(in.Next());
      Target(in, r, r.DestID, r.DestGUID);
      break;
    case 20:  // DELETE_PROP
      r.SourcePath = in.Name();
      r.SourceID = Id(in.Next());
      break;
    case 21:  // UPDATE_PROP
      r.DestPath = in.Name();
      r.DestID = Id(in.Next());
      break;
    case 22:  // UPDATE_DBOPTION
      r.DestPath = in.Name();
      break;
    case 23:  // RELEASE
      // The number of activities stands before the path in this event alone.
      r.Activities = LeadingNumber(in.Next());
      r.DestPath = in.Path();
      r.DestGUID = Guid(in.Next());
      r.DestID = Id(in.Next());
      r.EntryType = EntryType(in.Next());
      break;
  }
  // Whatever follows: its last token is the count of missed notifications.
  std::string_view last;
  while (in.More()) last = in.Next();
  // Without further tokens the count stays 0. For a line ending in "F 3\r\n" the last token is
  // "3\r\n", which gives 3; any tokens in between are skipped.
  if (!last.empty()) r.MissedNotifications = LeadingNumber(last);
  return true;
}

bool ParseNotificationXml(std::string_view body, NotificationRecord& r) {
  r = NotificationRecord();
  if (body.size() < 10 || body[0] != '<') Bad();
  std::shared_ptr<PropVal> tree;
  try {
    PropValReader reader;
    reader.Parse(body.data(), body.size());
    reader.Finish();
    // The tree is held in the shared pointer outside the block, so it outlives the reader and the
    // references taken from it below stay valid.
    tree = reader.GetResult();
  } catch (...) {
    // Whatever the reader throws becomes the single error for a malformed body.
    Bad();  // not well-formed
  }
  const PropDef* root = FindPropertyByLocalName(L"HV", "notification");
  if (!tree || root == nullptr || tree->id != root->id) Bad();
  const PropVal& n = *tree;
  r.ConnectionID = LongOf(Required(n, "sessid"));
  // Must be present, though its value is not kept.
  Required(n, "repository");
  r.SequenceNumber = Int64Of(Required(n, "asn"));
  const std::wstring sid = TextOf(Required(n, "sid"));
  // Accepts "S-1-" followed by digits and then either the end or a dash: S-1-5-18 passes, S-1-5x
  // throws. Unlike the text form, the SID is then stored as received and not converted.
  if (sid.size() < 5 || sid.compare(0, 4, L"S-1-") != 0 || !std::iswdigit(sid[4])) Bad();
  size_t digits = 4;
  while (digits < sid.size() && std::iswdigit(sid[digits])) ++digits;
  if (digits < sid.size() && sid[digits] != L'-') Bad();
  r.SID = Bstr(sid);
  const std::wstring word = TextOf(Required(n, "type"));
  long type = 0;
  for (const Event& e : kEvents)
    if (word == FromUtf8(e.word)) type = e.type;
  // Here the sequence number and SID have already been checked, so an unknown event is dropped
  // only if those elements are well formed.
  if (type == 0) return false;
  r.Type = type;
  // Short forms for elements that must be there; an absent one throws.
  auto text = [&](const char* local) { return Bstr(TextOf(Required(n, local))); };
  auto number = [&](const char* local) { return LongOf(Required(n, local)); };
  switch (type) {
    case 1:
      r.DestPath = text("path1");
      r.DestGUID = text("uuid1");
      r.DestID = number("id1");
      r.EntryType = number("etype");
      break;
    case 2:
      r.SourcePath = text("path1");
      r.SourceGUID = text("uuid1");
      r.SourceID = number("id1");
      r.EntryType = number("etype");
      // The entry starts out as its own target. For a shortcut each of the three link elements
      // that is present replaces its value, and an absent one leaves the entry's own.
      r.TargetEntryType = r.EntryType;
      r.TargetID = r.SourceID;
      r.TargetGUID = r.SourceGUID;
      if (r.EntryType == kShortcut) {
        if (const PropVal* v = Child(n, "linktotype")) r.TargetEntryType = LongOf(*v);
        if (const PropVal* v = Child(n, "linkto")) r.TargetID = LongOf(*v);
        if (const PropVal* v = Child(n, "linktouuid")) r.TargetGUID = Bstr(TextOf(*v));
      }
      break;
    case 4:
      // Here the first path is the source and the second the destination, the reverse of the text
      // form's order.
      r.SourcePath = text("path1");
      r.DestPath = text("path2");
      r.SourceGUID = text("uuid1");
      r.SourceID = number("id1");
      r.EntryType = number("etype");
      break;
    case 3:
      r.SourcePath = text("path1");
      r.DestPath = text("path2");
      r.SourceGUID = text("uuid1");
      r.SourceID = number("id1");
      r.DestGUID = text("uuid2");
      r.DestID = number("id2");
      r.EntryType = number("etype");
      break;
    case 20:
      r.SourcePath = Bstr(Swapped(TextOf(Required(n, "name"))));
      r.SourceID = number("id");
      break;
    case 21:
      r.DestPath = Bstr(Swapped(TextOf(Required(n, "name"))));
      r.DestID = number("id");
      break;
    case 22:
      r.DestPath = Bstr(Swapped(TextOf(Required(n, "name"))));
      break;
    case 23:
    case 24:
      // These two events use element names without a number, since only one entry is involved; the
      // activities are read for RELEASE only.
      r.DestPath = text("path");
      r.DestGUID = text("uuid");
      r.DestID = number("id");
      r.EntryType = number("etype");
      if (type == 23) r.Activities = number("events");
      break;
  }
  return true;
}

}  // namespace repoclient
