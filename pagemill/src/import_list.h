// The import list as text: how its lines are read and classified, the
// arguments of its keyword lines, the paths it names, and the name tokens
// ("$C$", "$D$", ...) with which it builds document names and field values.
// Nothing here touches a repository object; the list importer
// (list_importer.h) drives these pieces.
//
// Lines: each byte is one character of the same code (no decoding); a
// carriage return before a line feed is dropped; the line keeps its line
// feed (the last line of a file may lack it).  A line holds at most
// kListLineLimit characters before its line feed: a longer one is reported
// as overlong and its rest is skipped, never handed on in pieces.
//
// Paths: the list's own folder is the base of every relative name; "\" and
// "/" both separate folders, and the path to open uses "/".
//
// Thread safety: a reader is used by one thread; the free functions are
// reentrant (ReadIntlSettings reads the registry afresh).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "wintypes.h"

namespace pagemill {

constexpr size_t kListLineLimit = 4000;

// Kinds of line (the values the importer dispatches on).
enum ListLineKind : int {
  kLineOther = -1,
  kLineHeader = 0,
  kLineStartList = 1,
  kLineEndList = 2,
  kLineDocument = 3,
  kLineStartFields = 4,
  kLineComment = 5,
  kLineFolders = 8,
  kLineRename = 10,
  kLineBatch = 11,
  kLineElectronic = 12,
  kLineBriefcase = 14,
  kLineVolume = 15,
  kLineIndex = 16,
  kLineExisting = 17,  // OVERWRITE or VERSION
  kLineTemplateDialog = 18,
};

extern const wchar_t kListHeader[];  // "HALVORN IMPORT LIST"

// The kind of a line as read (with its line feed): its beginning compared,
// case-sensitively, with the keywords in their order.
int ClassifyListLine(const std::wstring& line);
// Whether the line begins with `prefix` (case-sensitive).
bool LineBegins(const std::wstring& line, const wchar_t* prefix);

class ListLineReader {
 public:
  enum class Read { kLine, kOverlong, kEnd };

  // Over a file (null when it cannot be opened for reading).
  static std::unique_ptr<ListLineReader> Open(const std::wstring& path);
  // Over bytes in memory.
  explicit ListLineReader(std::string bytes);
  ~ListLineReader();
  ListLineReader(const ListLineReader&) = delete;
  ListLineReader& operator=(const ListLineReader&) = delete;

  // The next line into *line (kLine); kOverlong leaves *line empty and the
  // reader after the long line's line feed.
  Read Next(std::wstring* line);
  // Whether the last line read ended at the end of the data (no line feed
  // after it) or nothing more could be read.
  bool AtEnd() const { return atEnd_; }
  void Rewind();
  // 1-based number of the last line read.
  int LineNumber() const { return lineNumber_; }

 private:
  explicit ListLineReader(std::FILE* file);
  int NextByte();
  void PushBack(int b) { pushed_ = b; }

  std::FILE* file_ = nullptr;
  std::string memory_;
  size_t memoryAt_ = 0;
  uint8_t buffer_[8192] = {};
  size_t bufferAt_ = 0, bufferFill_ = 0;
  int pushed_ = -1;
  bool atEnd_ = false;
  int lineNumber_ = 0;
};

// Whether the list holds a header line outside its field blocks; rewinds
// the reader.
bool IsImportList(ListLineReader& reader);

// The text after the first "(" up to the last ")" (to the end when none
// follows); empty without "(".
std::wstring ExtractParenthesized(const std::wstring& line);
// The field that begins at *position (quoted, or bare up to the next comma,
// else ")", else line feed); moves *position past it.  A position outside
// the text raises E_INVALIDARG.
std::wstring NextListField(const std::wstring& text, int32_t* position);
// Whether a field follows *position.
inline bool MoreListFields(const std::wstring& text, int32_t position) {
  return position >= 0 && size_t(position) < text.size();
}
// Blanks, tabs and line ends removed at both ends.
std::wstring TrimListValue(const std::wstring& text);

// The folder part of a path (without its last separator), empty when it
// has none.
std::wstring ListFolderOf(const std::wstring& path);
// The text after the last separator of a path.
std::wstring FileNameOf(const std::wstring& path);
// The path a list names, to open: relative names (also ".\" and "..\"
// forms) under `base`, absolute ones as they stand.
std::wstring ResolveListPath(const std::wstring& base, const std::wstring& path);
// Whether `path` lies inside `folder` (both resolved, no ".." left).
bool PathIsInside(const std::wstring& path, const std::wstring& folder);
// The file name without its extension, and the extension in lower case
// without its dot (empty when none).
std::wstring FileTitleOf(const std::wstring& path);
std::wstring LowerExtensionOf(const std::wstring& path);

// The number in decimal with `fill` in front up to `minimum` characters
// (held to kListLineLimit).
std::wstring PadLeft(long number, long minimum, wchar_t fill);

// The regional settings the date and time tokens follow (the "intl"
// values: short-date pattern, 12/24-hour clock, separator, leading zero,
// morning and afternoon texts).
struct IntlSettings {
  std::wstring shortDate = L"M/D/YY";
  int time24 = 0;
  std::wstring timeSeparator = L":";
  int leadingZero = 0;
  std::wstring morning = L"AM";
  std::wstring afternoon = L"PM";
};
// The user's settings: "Control Panel\International" of the user's
// registry, each missing value at its default.
IntlSettings ReadIntlSettings();
std::wstring ShortDateText(const SYSTEMTIME& t, const IntlSettings& intl);
std::wstring ShortTimeText(const SYSTEMTIME& t, const IntlSettings& intl);

// What the name tokens read: the document's id, name and user (each may
// fail, when the fixed text stands in), the counter and the clock.
struct NameTokenContext {
  bool parse = true;
  int32_t* counter = nullptr;
  int32_t counterLength = 1;
  std::function<bool(long*)> id;
  std::function<bool(std::wstring*)> name;
  std::function<bool(std::wstring*)> user;
  std::function<SYSTEMTIME()> now;
  std::function<IntlSettings()> intl;
};
// The pattern with its tokens expanded, cut to outSize - 1 characters;
// false (and *out untouched) when it holds an invalid token.
bool ExpandNameTokens(const std::wstring& pattern, size_t outSize, const NameTokenContext& context,
                      std::wstring* out);

// The file names a list holds (image, text and location files of its
// entry lines, ELECTRONIC files, briefcase packages), resolved against the
// list's folder, in the list's order.  `electronicFile` gives the file of an
// ELECTRONIC line (false when the line has none).  Answers 0, 6410 when the
// list cannot be opened, 6440 when a line is overlong.
int ReadReferencedFiles(const std::wstring& listFile,
                        const std::function<bool(const std::wstring&, std::wstring*)>& electronicFile,
                        std::vector<std::wstring>* names);

// The image, text and location files and the rotation of an entry line.
struct EntryLineFields {
  std::wstring image, text, location;
  std::wstring rotationText;
  bool hasText = false, hasRotation = false, hasLocation = false;
};
// The fields as they stand (not resolved).
EntryLineFields SplitEntryLine(const std::wstring& line);
// 90, 180, 270 (also 1, 2, 3 for them), else 0.
int32_t RotationOf(const std::wstring& text);

}  // namespace pagemill
