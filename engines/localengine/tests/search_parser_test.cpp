// The search command language: what the parser makes of commands, where it
// refuses them, and the helpers the hit marking counts with.
#include <gtest/gtest.h>

#include "search/search_index.h"
#include "search/search_parser.h"

namespace localengine::search {
namespace {

// Writes a tree as one line by recursion, so that a test can compare a whole parse with a string.
// Quotes mark a phrase, a trailing star a prefix word, and square brackets a field: "apple pear"
// parses to AND(apple,pear).
std::string Show(const SearchNode& n) {
  switch (n.kind) {
    case SearchNode::Kind::kAnd:
    case SearchNode::Kind::kOr: {
      std::string out = n.kind == SearchNode::Kind::kAnd ? "AND(" : "OR(";
      for (size_t i = 0; i < n.parts.size(); ++i) out += (i ? "," : "") + Show(*n.parts[i]);
      return out + ")";
    }
    case SearchNode::Kind::kNot: return "NOT(" + Show(*n.parts[0]) + ")";
    case SearchNode::Kind::kWord: return n.words[0] + (n.prefix ? "*" : "");
    case SearchNode::Kind::kPhrase: {
      std::string out = "\"";
      for (size_t i = 0; i < n.words.size(); ++i) out += (i ? " " : "") + n.words[i];
      return out + "\"";
    }
    case SearchNode::Kind::kField: {
      std::string out = "[" + n.field + "]" + n.comparison;
      // A contains comparison holds its operand as a subtree in parts[0], such as a phrase or
      // prefix word; the other comparisons hold plain text in `value`.
      if (n.comparison == "contains") return out + "(" + Show(*n.parts[0]) + ")";
      out += n.value;
      // The date appears only when the parser could read the value as one. 2026-01-31 gives
      // @1769817600, midnight UTC in Unix seconds, while 12.5 gets no suffix.
      if (n.date) out += "@" + std::to_string(*n.date);
      return out;
    }
  }
  return "?";
}

// The rows fix the precedence: NOT binds tightest, then AND, written or implied by a space, then
// OR. They also fix the escapes, a doubled quote inside a phrase and a doubled ] inside a field
// name, and that != is kept as <>.
TEST(SearchParser, CommandsBecomeTheirTrees) {
  struct Case {
    const char* command;
    const char* format;
    const char* tree;
  } cases[] = {
      {"Apple", "", "apple"},
      {"apple pear", "", "AND(apple,pear)"},
      {"apple AND pear or plum", "", "OR(AND(apple,pear),plum)"},
      {"apple and (pear OR plum)", "", "AND(apple,OR(pear,plum))"},
      {"NOT apple pear", "", "AND(NOT(apple),pear)"},
      {"not not apple", "", "NOT(NOT(apple))"},
      {"\"Red  Fox\" jumps", "", "AND(\"red fox\",jumps)"},
      {"\"say \"\"hi\"\"\"", "", "\"say hi\""},
      {"e-mail", "", "\"e mail\""},
      {"licen*", "", "licen*"},
      {"[Due date] >= 2026-01-31", "", "[Due date]>=2026-01-31@1769817600"},
      {"[Due date] < 31/01/2026", "DD/MM/YYYY", "[Due date]<31/01/2026@1769817600"},
      {"[Amount]!=12.5", "", "[Amount]<>12.5"},
      {"[Client] = \"Acme Corp\"", "", "[Client]=Acme Corp"},
      {"[Notes] contains \"late payment\" OR [Notes] CONTAINS fee*", "",
       "OR([Notes]contains(\"late payment\"),[Notes]contains(fee*))"},
      {"[a]]b] = x", "", "[a]b]=x"},
      {"Grüße", "", "gruße"},
      {"MÜLLER", "", "muller"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(Show(*Parse(c.command, c.format)), c.tree);
  }
}

// Positions count from zero. Input that ends too early is reported at its end (9 for "apple AND"),
// an unclosed quote or bracket where it opens. Forty parentheses fail at 32, so 32 levels are
// taken and the 33rd is refused; 8193 letters fail at 8192, one past the longest command allowed.
TEST(SearchParser, WrongCommandsAreRefusedWhereTheyGoWrong) {
  struct Case {
    std::string command;
    size_t position;
  } cases[] = {
      {"", 0},
      {"   ", 3},
      {"apple AND", 9},
      {"OR apple", 0},
      {"(apple pear", 11},
      {"apple)", 5},
      {"\"open phrase", 0},
      {"\"  \"", 0},
      {"&&", 0},
      {"ap*ple", 0},
      {"[Field", 0},
      {"[] = 1", 0},
      {"[Field] apple", 8},
      {"[Field] =", 9},
      {"[Field] contains", 16},
      {"\"two words\"*", 11},
      {std::string(40, '(') + "a" + std::string(40, ')'), 32},
      {std::string(8193, 'a'), 8192},
  };
  for (const Case& c : cases) {
    // Cut short because one command is over 8000 characters long.
    SCOPED_TRACE(c.command.substr(0, 50));
    try {
      Parse(c.command, "");
      // Reached only when Parse did not throw, which would otherwise let the row pass unnoticed.
      ADD_FAILURE() << "parsed";
    } catch (const SearchSyntaxError& e) {
      EXPECT_EQ(e.position, c.position) << e.what();
    }
  }
}

// The bound counts terms: the AND, OR and NOT that join them are none.
TEST(SearchParser, ManyTermsAreBounded) {
  // Builds numbered, distinct words: joined(2, " OR ", "NOT ") gives "NOT w0 OR NOT w1".
  auto joined = [](int terms, const std::string& join, const std::string& before = "") {
    std::string command;
    for (int i = 0; i < terms; ++i) command += (i ? join : "") + before + "w" + std::to_string(i);
    return command;
  };
  // The limit is 256 terms, and a field comparison counts as one: 255 words and [Due] = 1 are
  // taken, 256 words and a field are not. The 128 negated words would be far over it if NOT and OR
  // counted.
  struct Case {
    std::string command;
    bool taken;
  } cases[] = {
      {joined(256, " "), true},
      {joined(256, " AND "), true},
      {joined(256, " OR "), true},
      {joined(128, " OR ", "NOT "), true},
      {joined(128, " ") + " OR " + joined(128, " "), true},
      {joined(255, " ") + " [Due] = 1", true},
      {joined(257, " "), false},
      {joined(256, " OR ") + " [Due] contains x", false},
  };
  for (const Case& c : cases) {
    // The size is added because several commands share their first 40 characters.
    SCOPED_TRACE(c.command.substr(0, 40) + "... " + std::to_string(c.command.size()) + " bytes");
    if (c.taken) {
      EXPECT_NO_THROW(Parse(c.command, ""));
    } else {
      EXPECT_THROW(Parse(c.command, ""), SearchSyntaxError);
    }
  }
}

TEST(SearchParser, DatesFollowTheirFormat) {
  EXPECT_EQ(ReadDate("2000-02-01", ""), 949363200);
  // The same midnight as above plus 49500 seconds; the format decides that 02 is the month.
  EXPECT_EQ(ReadDate("02/01/2000 13:45", "MM/DD/YYYY hh:mm"), 949363200 + 13 * 3600 + 45 * 60);
  // An impossible month, trailing text and a two-digit year each give nullopt rather than a
  // partial reading.
  EXPECT_EQ(ReadDate("2000-13-01", ""), std::nullopt);
  EXPECT_EQ(ReadDate("2000-02-01x", ""), std::nullopt);
  EXPECT_EQ(ReadDate("20-02-01", ""), std::nullopt);
}

TEST(SearchIndexHelpers, WordsAndDistances) {
  std::vector<TextWord> words = SplitWords("The e-Mail, 42x Ünïcode!");
  // The indexing below needs all five words, so a wrong count ends the test here.
  ASSERT_EQ(words.size(), 5u);
  EXPECT_EQ(words[1].folded, "e");
  EXPECT_EQ(words[2].folded, "mail");
  // Offsets point into the original text: "The e-" takes six bytes, so "Mail" starts at 6.
  EXPECT_EQ(words[2].offset, 6u);
  EXPECT_EQ(words[3].folded, "42x");
  EXPECT_EQ(words[4].folded, "unicode");
  // Case and diacritics fold in every script; quotes and dashes part words.
  struct Case {
    const char* text;
    std::vector<std::string> folded;
  } cases[] = {
      {"MÜLLER Müller", {"muller", "muller"}},
      {"\xE2\x80\x9Cstop\xE2\x80\x9D \xC2\xABgo\xC2\xBB", {"stop", "go"}},
      {"long\xE2\x80\x94" "dash \xE2\x80\x93 en", {"long", "dash", "en"}},
      {"ΣΟΦΙΑ Привет ÅNGSTRÖM Crème", {"σοφια", "привет", "angstrom", "creme"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> folded;
    for (const TextWord& w : SplitWords(c.text)) folded.push_back(w.folded);
    EXPECT_EQ(folded, c.folded);
  }
  EXPECT_EQ(EditDistance("license", "licence", 2), 1u);
  EXPECT_EQ(EditDistance("kitten", "sitting", 3), 3u);
  // Only that the distance exceeds the 2 passed in is checked, not its exact value.
  EXPECT_GT(EditDistance("apple", "orange", 2), 2u);
  // The letters a and é take one UTF-16 unit each and the emoji a surrogate pair, so seven UTF-8
  // bytes make 4 units.
  EXPECT_EQ(Utf16Units("a\xC3\xA9\xF0\x9F\x98\x80"), 4);
  // Two units in, past a (one byte) and é (two), is byte 3. The literal is split so that the b is
  // not read as another hex digit of the escape.
  EXPECT_EQ(ByteOffset("a\xC3\xA9" "b", 2), 3u);
  // Byte 18 is the h of "hit". Its line starts after the first newline at 11 and is 15 bytes long,
  // so the end is 26, with the newline left out.
  auto [start, end] = LineAround("first line\nsecond hit here\nthird", 18, 3, 100);
  EXPECT_EQ(start, 11u);
  EXPECT_EQ(end, 26u);
}

}  // namespace
}  // namespace localengine::search
