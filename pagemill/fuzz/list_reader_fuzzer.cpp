// libFuzzer entry: an import list from arbitrary bytes, read as the list
// importer reads it: the header test, every line classified, keyword
// arguments and fields taken apart, paths resolved, entry lines split and
// name tokens expanded (the lines as patterns, also as date patterns).
#include <cstdint>
#include <string>

#include "import_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pagemill;
  ListLineReader reader(std::string(reinterpret_cast<const char*>(data), size));
  IsImportList(reader);
  int32_t counter = 1;
  NameTokenContext context;
  context.counter = &counter;
  context.counterLength = 3;
  context.id = [](long* id) { return *id = 42, true; };
  context.name = [](std::wstring* n) { return *n = L"name", true; };
  context.user = [](std::wstring*) { return false; };
  context.now = [] {
    SYSTEMTIME t{};
    t.wYear = 2007, t.wMonth = 3, t.wDay = 5, t.wHour = 13, t.wMinute = 5;
    return t;
  };
  IntlSettings intl;
  context.intl = [&] { return intl; };
  std::wstring line;
  for (;;) {
    ListLineReader::Read r = reader.Next(&line);
    if (r == ListLineReader::Read::kEnd) break;
    if (r != ListLineReader::Read::kLine) continue;
    if (line.size() > kListLineLimit + 1) __builtin_trap();
    int kind = ClassifyListLine(line);
    std::wstring argument = ExtractParenthesized(line);
    int32_t at = 0;
    do {
      std::wstring field = NextListField(argument, &at);
      ResolveListPath(L"/in/lists", TrimListValue(field));
      PathIsInside(ResolveListPath(L"/in/lists", field), L"/in/lists");
    } while (MoreListFields(argument, at));
    if (kind == kLineOther) {
      EntryLineFields f = SplitEntryLine(line);
      RotationOf(f.rotationText);
      FileTitleOf(f.image);
      LowerExtensionOf(f.text);
    }
    std::wstring out;
    ExpandNameTokens(line, 256, context, &out);
    if (out.size() > 255) __builtin_trap();
    intl.shortDate = line;
    ExpandNameTokens(L"$D,12$ $T$", 4002, context, &out);
  }
  return 0;
}
