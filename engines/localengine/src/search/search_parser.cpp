/*
 * Turns a search command into a tree of SearchNode by recursive descent, and reads dates by a
 * pattern. Parse runs Command, which goes down through Or, And, Not and Primary, so that NOT binds
 * tighter than AND, and AND tighter than OR; a parenthesis leads from Primary back to Or. The
 * methods share a cursor that moves only forward and a count of terms, so a Parser serves one
 * command. Words are split and folded by SplitWords, while field values keep their text beside
 * their readings as a date and a number.
 */
#include "search_parser.h"

#include <cctype>
#include <cstdlib>

namespace localengine::search {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
// Comparison signs are bare bytes too, so "a=b" outside a field condition is one token, which
// Words then splits.
bool IsBareByte(char c) { return !IsSpace(c) && c != '(' && c != ')' && c != '"' && c != '[' && c != ']'; }

// `keyword` must be in upper case, as only the token is raised: "or" matches "OR". The cast keeps
// bytes above 127 from reaching toupper as negative values.
bool SameKeyword(std::string_view token, std::string_view keyword) {
  if (token.size() != keyword.size()) return false;
  for (size_t i = 0; i < token.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(token[i])) != keyword[i]) return false;
  return true;
}

class Parser {
 public:
  Parser(std::string_view text, std::string_view dateFormat) : text_(text), dateFormat_(dateFormat) {}

  std::unique_ptr<SearchNode> Command() {
    if (text_.size() > kMaxCommandBytes) throw SearchSyntaxError(kMaxCommandBytes, "the command is longer than 8192 bytes");
    Skip();
    if (at_ == text_.size()) throw SearchSyntaxError(at_, "the command is empty");
    auto node = Or(0);
    Skip();
    // And takes whatever else follows as an operand, so what is left here is a ")" that nothing
    // opened, as in "a ) b".
    if (at_ != text_.size()) throw SearchSyntaxError(at_, "unexpected \"" + std::string(1, text_[at_]) + "\"");
    return node;
  }

 private:
  void Skip() {
    while (at_ < text_.size() && IsSpace(text_[at_])) ++at_;
  }

  // The bare token at the cursor (not taken), empty when none.
  std::string_view PeekBare() const {
    size_t end = at_;
    while (end < text_.size() && IsBareByte(text_[end])) ++end;
    return text_.substr(at_, end - at_);
  }

  // Compares the whole token: "ORDER" is not OR, but "NOT(a)" does begin with NOT. Blanks are
  // skipped even when the answer is false.
  bool TakeKeyword(std::string_view keyword) {
    Skip();
    std::string_view token = PeekBare();
    if (!SameKeyword(token, keyword)) return false;
    at_ += token.size();
    return true;
  }

  // A term: a word, a phrase or a field condition (a CONTAINS counts as
  // its word or phrase).  The operators that join terms are no terms.
  void CountTerm(size_t position) {
    if (++terms_ > kMaxTerms) throw SearchSyntaxError(position, "the command has more than 256 terms");
  }

  std::unique_ptr<SearchNode> Make(SearchNode::Kind kind, size_t position) {
    // A field node is not counted here: Field counts a comparison itself, and a CONTAINS is
    // counted through the word or phrase below it.
    if (kind == SearchNode::Kind::kWord || kind == SearchNode::Kind::kPhrase) CountTerm(position);
    auto node = std::make_unique<SearchNode>();
    node->kind = kind;
    node->position = position;
    return node;
  }

  // Called with the new depth before the descent, which bounds the recursion: 32 passes, 33
  // throws. "NOT (a)" uses two levels.
  void Deeper(int depth) {
    if (depth > kMaxDepth) throw SearchSyntaxError(at_, "the command is nested more than 32 deep");
  }

  // Whether the cursor starts another operand of an AND without the word.
  bool OperandFollows() {
    Skip();
    if (at_ == text_.size() || text_[at_] == ')') return false;
    std::string_view token = PeekBare();
    // NOT is left out on purpose of the test: "a NOT b" reads as a AND (NOT b). OR ends the
    // operands and goes back to the caller, Or.
    return !SameKeyword(token, "OR") && !SameKeyword(token, "AND");
  }

  // `depth`: the parentheses and NOTs around the cursor.
  std::unique_ptr<SearchNode> Or(int depth) {
    const size_t position = at_;
    auto first = And(depth);
    // A single operand is returned without a node around it, so a kOr has at least two parts; "a
    // OR b OR c" gives one node with three.
    if (!TakeKeyword("OR")) return first;
    auto node = Make(SearchNode::Kind::kOr, position);
    node->parts.push_back(std::move(first));
    do node->parts.push_back(And(depth));
    while (TakeKeyword("OR"));
    return node;
  }

  std::unique_ptr<SearchNode> And(int depth) {
    const size_t position = at_;
    auto first = Not(depth);
    std::unique_ptr<SearchNode> node;
    for (;;) {
      // The written AND is tried first, then the implied one; both add to the same node, so "a b
      // AND c" has three parts. After a written AND an operand must come, or Primary throws.
      if (!TakeKeyword("AND") && !OperandFollows()) break;
      if (!node) {
        node = Make(SearchNode::Kind::kAnd, position);
        node->parts.push_back(std::move(first));
      }
      node->parts.push_back(Not(depth));
    }
    return node ? std::move(node) : std::move(first);
  }

  std::unique_ptr<SearchNode> Not(int depth) {
    Skip();
    const size_t position = at_;
    if (TakeKeyword("NOT")) {
      Deeper(depth + 1);
      auto node = Make(SearchNode::Kind::kNot, position);
      node->parts.push_back(Not(depth + 1));
      return node;
    }
    return Primary(depth);
  }

  std::unique_ptr<SearchNode> Primary(int depth) {
    Skip();
    if (at_ == text_.size()) throw SearchSyntaxError(at_, "a word, a phrase or a field condition is missing");
    const char c = text_[at_];
    if (c == '(') {
      Deeper(depth + 1);
      ++at_;
      // Parentheses leave no node of their own; they show only in the shape of the tree.
      auto inner = Or(depth + 1);
      Skip();
      if (at_ == text_.size() || text_[at_] != ')') throw SearchSyntaxError(at_, "\")\" is missing");
      ++at_;
      return inner;
    }
    if (c == '[') return Field();
    if (c == '"') return Phrase();
    if (c == ')' || c == ']') throw SearchSyntaxError(at_, std::string("unexpected \"") + c + "\"");
    return Word();
  }

  std::string Quoted() {
    const size_t open = at_++;
    std::string out;
    for (;;) {
      if (at_ == text_.size()) throw SearchSyntaxError(open, "the phrase is not closed");
      if (text_[at_] == '"') {
        // A doubled quote stands for one and does not close the phrase: "say ""hi""" gives say
        // "hi".
        if (at_ + 1 < text_.size() && text_[at_ + 1] == '"') {
          out += '"';
          at_ += 2;
          continue;
        }
        ++at_;
        return out;
      }
      out += text_[at_++];
    }
  }

  std::unique_ptr<SearchNode> Words(std::string_view text, size_t position, bool prefix) {
    std::vector<TextWord> words = SplitWords(text);
    if (words.empty()) throw SearchSyntaxError(position, "\"" + std::string(text) + "\" holds no word");
    // The words found decide the kind, not the quotes: a quoted single word becomes kWord, and a
    // bare foo-bar becomes the phrase foo, bar.
    auto node = Make(words.size() == 1 ? SearchNode::Kind::kWord : SearchNode::Kind::kPhrase, position);
    for (TextWord& w : words) node->words.push_back(std::move(w.folded));
    node->prefix = prefix && words.size() == 1;
    if (prefix && words.size() > 1) throw SearchSyntaxError(position, "a prefix is one word");
    return node;
  }

  std::unique_ptr<SearchNode> Phrase() {
    const size_t position = at_;
    std::string text = Quoted();
    return Words(text, position, false);
  }

  std::unique_ptr<SearchNode> Word() {
    const size_t position = at_;
    std::string_view token = PeekBare();
    at_ += token.size();
    bool prefix = false;
    // The token can be empty when CONTAINS is followed by a bracket or parenthesis. A lone "*"
    // becomes empty below; in both cases Words finds no word and throws.
    if (!token.empty() && token.back() == '*') {
      prefix = true;
      token.remove_suffix(1);
      if (token.find('*') != std::string_view::npos) throw SearchSyntaxError(position, "\"*\" ends a prefix");
    }
    if (token.find('*') != std::string_view::npos) throw SearchSyntaxError(position, "\"*\" ends a prefix");
    // Quoted text does not pass here, so "and" in quotes can be searched as a word.
    if (SameKeyword(token, "AND") || SameKeyword(token, "OR") || SameKeyword(token, "NOT"))
      throw SearchSyntaxError(position, "\"" + std::string(token) + "\" needs a word on each side");
    return Words(token, position, prefix);
  }

  std::unique_ptr<SearchNode> Field() {
    const size_t position = at_++;
    std::string name;
    for (;;) {
      if (at_ == text_.size()) throw SearchSyntaxError(position, "the field name is not closed");
      if (text_[at_] == ']') {
        // "]]" stands for one bracket within the name: [a]]b] names the field a]b.
        if (at_ + 1 < text_.size() && text_[at_ + 1] == ']') {
          name += ']';
          at_ += 2;
          continue;
        }
        ++at_;
        break;
      }
      name += text_[at_++];
    }
    if (name.empty()) throw SearchSyntaxError(position, "the field name is empty");
    auto node = Make(SearchNode::Kind::kField, position);
    node->field = std::move(name);
    Skip();
    if (TakeKeyword("CONTAINS")) {
      node->comparison = "contains";
      Skip();
      if (at_ == text_.size()) throw SearchSyntaxError(at_, "CONTAINS needs a word or a phrase");
      node->parts.push_back(text_[at_] == '"' ? Phrase() : Word());
      return node;
    }
    // The two-byte signs come before "<" and ">": otherwise "<=5" would match "<" and leave "=5"
    // as the value.
    static const char* const kComparisons[] = {"<=", ">=", "<>", "!=", "=", "<", ">"};
    for (const char* comparison : kComparisons) {
      std::string_view c(comparison);
      if (text_.substr(at_, c.size()) == c) {
        node->comparison = c == "!=" ? "<>" : std::string(c);
        at_ += c.size();
        break;
      }
    }
    if (node->comparison.empty()) throw SearchSyntaxError(at_, "a comparison or CONTAINS must follow the field name");
    CountTerm(position);
    Skip();
    const size_t valueAt = at_;
    if (at_ < text_.size() && text_[at_] == '"') {
      node->value = Quoted();
    } else {
      // An unquoted value ends at a blank, so a date with a time after a space needs quotes;
      // otherwise the time becomes the next operand.
      std::string_view token = PeekBare();
      at_ += token.size();
      node->value = std::string(token);
    }
    // A quoted empty value has moved the cursor by two and is accepted; only a value that is not
    // there throws.
    if (node->value.empty() && valueAt == at_) throw SearchSyntaxError(valueAt, "the field's value is missing");
    node->date = ReadDate(node->value, dateFormat_);
    char* end = nullptr;
    const double number = std::strtod(node->value.c_str(), &end);
    // strtod must take the whole value: "1e3" gives 1000, while "5kg" leaves `number` unset.
    if (!node->value.empty() && end == node->value.c_str() + node->value.size()) node->number = number;
    return node;
  }

  std::string_view text_;
  std::string_view dateFormat_;
  size_t at_ = 0;
  size_t terms_ = 0;
};

// Days from 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day last: January and February belong to
  // the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080: 584388 + 135080 - 719468 =
  // 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

std::optional<int64_t> ReadDate(std::string_view text, std::string_view format) {
  if (format.empty()) format = "YYYY-MM-DD";
  // The -1 marks a part the format did not fill, so year, month and day are required, while a
  // missing time means midnight.
  int64_t year = -1, month = -1, day = -1, hour = 0, minute = 0, second = 0;
  size_t t = 0;
  auto digits = [&](size_t count, int64_t& out) {
    if (t + count > text.size()) return false;
    int64_t v = 0;
    for (size_t k = 0; k < count; ++k) {
      const char c = text[t + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    t += count;
    out = v;
    return true;
  };
  for (size_t f = 0; f < format.size();) {
    std::string_view rest = format.substr(f);
    bool ok = true;
    // Case tells "MM" (month) from "mm" (minute). Counts are fixed, so "2024-1-5" does not fit
    // "YYYY-MM-DD".
    if (rest.substr(0, 4) == "YYYY") ok = digits(4, year), f += 4;
    else if (rest.substr(0, 2) == "MM") ok = digits(2, month), f += 2;
    else if (rest.substr(0, 2) == "DD") ok = digits(2, day), f += 2;
    else if (rest.substr(0, 2) == "hh") ok = digits(2, hour), f += 2;
    else if (rest.substr(0, 2) == "mm") ok = digits(2, minute), f += 2;
    else if (rest.substr(0, 2) == "ss") ok = digits(2, second), f += 2;
    else {
      ok = t < text.size() && text[t] == format[f];
      ++t;
      ++f;
    }
    if (!ok) return std::nullopt;
  }
  // Text left over after the format is refused, like a value out of range.
  if (t != text.size() || year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 59)
    return std::nullopt;
  return DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
         minute * 60 + second;
}

std::unique_ptr<SearchNode> Parse(std::string_view command, std::string_view dateFormat) {
  // The parser holds views of both arguments just for this call; the tree owns copies of its
  // strings and may outlive them.
  return Parser(command, dateFormat).Command();
}

}  // namespace localengine::search
