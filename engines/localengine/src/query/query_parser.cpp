/*
 * Turns query text into a ParsedQuery in two passes: Tokens cuts the whole text into a token list,
 * then Parser walks that list by recursive descent with one index. Conditions go from Or through
 * And and Not to Predicate, so the call order is the operator precedence, and Value and
 * LiteralValue supply the operands. The list ends in a kEnd token, which lets Peek look ahead
 * without a bounds error. Text the grammar refuses ends in a QueryError with a byte offset; the
 * nesting depth and terms_ bound the recursion and the size of the tree.
 */
#include "query_parser.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

namespace localengine::query {

namespace {

struct Token {
  enum class Kind { kEnd, kWord, kName, kText, kNumber, kSymbol };
  Kind kind = Kind::kEnd;
  std::string text;    // a word as written, a name or text unquoted, a number or symbol as written
  size_t position = 0;
};

// The cast matters: std::isalpha is undefined for a negative char, which a byte of 0x80 or more is
// where char is signed.
bool IsWordStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsWordPart(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Tokens hold copies of their text, so the result does not depend on the caller's view. Even an
// empty text gives one token, kEnd, placed at the text's length.
std::vector<Token> Tokens(std::string_view text) {
  std::vector<Token> out;
  size_t i = 0;
  while (true) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    Token t;
    t.position = i;
    if (i == text.size()) {
      out.push_back(t);
      return out;
    }
    // The end token returns before this test. With kMaxTerms at 1000 the list may reach 4001
    // tokens plus kEnd; one more is refused, which bounds memory before the parser's own limits
    // apply.
    if (out.size() > 4 * kMaxTerms) throw QueryError(i, "the query is too long");
    char c = text[i];
    if (IsWordStart(c)) {
      size_t start = i;
      while (i < text.size() && IsWordPart(text[i])) ++i;
      t.kind = Token::Kind::kWord;
      t.text = std::string(text.substr(start, i - start));
    } else if (c == '[' || c == '\'') {
      // A bracketed name or a text: "]]" and "''" stand for the closing
      // character itself.
      const char close = c == '[' ? ']' : '\'';
      ++i;
      while (true) {
        if (i == text.size())
          throw QueryError(t.position, c == '[' ? "the name has no closing ']'" : "the text has no closing quote");
        if (text[i] == close) {
          // A doubled closer is one character of the content, so 'it''s' gives it's. The length
          // test keeps the look ahead inside the text.
          if (i + 1 < text.size() && text[i + 1] == close) {
            t.text.push_back(close);
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        t.text.push_back(text[i++]);
      }
      t.kind = c == '[' ? Token::Kind::kName : Token::Kind::kText;
      if (t.kind == Token::Kind::kName && t.text.empty()) throw QueryError(t.position, "the name is empty");
    } else if (IsDigit(c) || (c == '.' && i + 1 < text.size() && IsDigit(text[i + 1]))) {
      size_t start = i;
      while (i < text.size() && IsDigit(text[i])) ++i;
      if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && IsDigit(text[i])) ++i;
      }
      if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t mark = i++;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (i == text.size() || !IsDigit(text[i])) throw QueryError(mark, "the number's exponent has no digits");
        while (i < text.size() && IsDigit(text[i])) ++i;
      }
      // Without this, 12abc would pass as the number 12 followed by the word abc.
      if (i < text.size() && IsWordPart(text[i])) throw QueryError(i, "a number runs into a name");
      t.kind = Token::Kind::kNumber;
      t.text = std::string(text.substr(start, i - start));
    } else {
      // The first match wins, so two-character symbols must stand before their own first
      // character: with < ahead of <=, a <= 5 would give < and then =.
      static const char* const kSymbols[] = {"<>", "!=", "<=", ">=", "=", "<", ">", ",", "(", ")", "*", "-"};
      for (const char* symbol : kSymbols) {
        std::string_view s(symbol);
        if (text.substr(i, s.size()) == s) {
          t.kind = Token::Kind::kSymbol;
          t.text = std::string(s);
          i += s.size();
          break;
        }
      }
      if (t.kind != Token::Kind::kSymbol) {
        std::string shown = std::isprint(static_cast<unsigned char>(c)) ? std::string("'") + c + "'" : "a control byte";
        // Such a byte is a piece of a longer character; describing it in words keeps a broken
        // UTF-8 sequence out of the message.
        if (static_cast<unsigned char>(c) >= 0x80) shown = "a non-ASCII character";
        throw QueryError(i, "unexpected " + shown);
      }
    }
    out.push_back(std::move(t));
  }
}

bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so a leap day comes last and January and February belong to the
  // year before. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097
  // + 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS" (UTC) as seconds since 1970.
std::optional<int64_t> DateText(const std::string& text) {
  // Reads digits at a fixed place and holds the value to low..high. It does not check the text's
  // size, so the size test below must come before the first call.
  auto number = [&](size_t at, size_t length, int64_t low, int64_t high) -> std::optional<int64_t> {
    int64_t v = 0;
    for (size_t k = at; k < at + length; ++k) {
      if (!IsDigit(text[k])) return std::nullopt;
      v = v * 10 + (text[k] - '0');
    }
    if (v < low || v > high) return std::nullopt;
    return v;
  };
  if (text.size() != 10 && text.size() != 19) return std::nullopt;
  if (text[4] != '-' || text[7] != '-') return std::nullopt;
  auto y = number(0, 4, 1601, 9999), mo = number(5, 2, 1, 12), d = number(8, 2, 1, 31);
  if (!y || !mo || !d) return std::nullopt;
  // February has 29 days here and the leap test takes the last one back: 2000-02-29 passes,
  // 1900-02-29 does not, as 1900 divides by 100 but not by 400.
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  if (*d > kDays[*mo - 1] || (*mo == 2 && *d == 29 && !leap)) return std::nullopt;
  int64_t seconds = DaysFromCivil(*y, *mo, *d) * 86400;
  if (text.size() == 19) {
    if (text[10] != ' ' || text[13] != ':' || text[16] != ':') return std::nullopt;
    auto h = number(11, 2, 0, 23), mi = number(14, 2, 0, 59), s = number(17, 2, 0, 59);
    if (!h || !mi || !s) return std::nullopt;
    seconds += *h * 3600 + *mi * 60 + *s;
  }
  return seconds;
}

// Reads one token list once: Take moves index_ forward and nothing resets it. References from Peek
// stay good after Take because tokens_ does not change after construction, and several methods
// rely on that.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  // Clauses come in a fixed order, and WHERE, ORDER BY and LIMIT may be left out. A clause that
  // comes too late, such as WHERE after LIMIT, is refused by the final test for kEnd.
  ParsedQuery Query() {
    ParsedQuery q;
    Expect("SELECT");
    if (IsSymbol("*")) {
      Take();
      q.allColumns = true;
    } else {
      do {
        if (q.select.size() == kMaxColumns) throw QueryError(Peek().position, "too many columns");
        q.select.push_back(Item());
      } while (TakeSymbol(","));
    }
    Expect("FROM");
    const Token& source = Peek();
    if (source.kind != Token::Kind::kWord && source.kind != Token::Kind::kName)
      throw QueryError(source.position, "expected ENTRIES, DOCUMENTS, FOLDERS or a table name after FROM");
    q.tablePosition = source.position;
    // The built-in sources match as bare words; [ENTRIES] in brackets falls through to the last
    // branch and names a table.
    if (source.kind == Token::Kind::kWord && SameWord(source.text, "ENTRIES")) {
      q.source = ParsedQuery::Source::kEntries;
    } else if (source.kind == Token::Kind::kWord && SameWord(source.text, "DOCUMENTS")) {
      q.source = ParsedQuery::Source::kDocuments;
    } else if (source.kind == Token::Kind::kWord && SameWord(source.text, "FOLDERS")) {
      q.source = ParsedQuery::Source::kFolders;
    } else {
      if (source.kind == Token::Kind::kWord && IsReserved(source.text))
        throw QueryError(source.position, "expected ENTRIES, DOCUMENTS, FOLDERS or a table name after FROM");
      q.source = ParsedQuery::Source::kTable;
      q.table = source.text;
    }
    Take();
    if (TakeWord("WHERE")) q.where = Or(0);
    if (TakeWord("ORDER")) {
      Expect("BY");
      do {
        OrderItem item;
        item.column = Column();
        if (TakeWord("DESC"))
          item.descending = true;
        else
          TakeWord("ASC");
        if (q.order.size() == kMaxColumns) throw QueryError(item.column.position, "too many sort columns");
        q.order.push_back(std::move(item));
      } while (TakeSymbol(","));
    }
    if (TakeWord("LIMIT")) {
      const Token& n = Peek();
      int64_t value = 0;
      // The whole token must be used up, so 1.5, 1e3 and a value beyond int64_t are refused, and
      // -5 fails because the minus is a token of its own. LIMIT 0 passes.
      auto [end, error] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), value);
      if (n.kind != Token::Kind::kNumber || error != std::errc() || end != n.text.data() + n.text.size())
        throw QueryError(n.position, "expected a whole number after LIMIT");
      q.limit = value;
      Take();
    }
    const Token& rest = Peek();
    if (rest.kind != Token::Kind::kEnd) throw QueryError(rest.position, "unexpected '" + rest.text + "' after the query");
    return q;
  }

 private:
  // Keeps a missing name from swallowing the next keyword: SELECT FROM x is an error at FROM. In
  // brackets these words are plain names, so [Date] can be a column.
  static bool IsReserved(std::string_view word) {
    static const char* const kWords[] = {"SELECT", "FROM", "WHERE", "AND", "OR", "NOT", "LIKE", "IS", "NULL",
                                         "IN", "BETWEEN", "ORDER", "BY", "ASC", "DESC", "LIMIT", "AS", "TRUE",
                                         "FALSE", "DATE", "CLOB"};
    for (const char* w : kWords)
      if (SameWord(word, w)) return true;
    return false;
  }

  // Past the end this gives the last token, kEnd, so callers may look ahead unchecked. Take stops
  // at the same token.
  const Token& Peek(size_t ahead = 0) const {
    size_t at = index_ + ahead;
    return tokens_[at < tokens_.size() ? at : tokens_.size() - 1];
  }
  void Take() {
    if (index_ + 1 < tokens_.size()) ++index_;
  }
  bool IsWord(const char* word, size_t ahead = 0) const {
    return Peek(ahead).kind == Token::Kind::kWord && SameWord(Peek(ahead).text, word);
  }
  bool IsSymbol(const char* symbol) const { return Peek().kind == Token::Kind::kSymbol && Peek().text == symbol; }
  bool TakeWord(const char* word) {
    if (!IsWord(word)) return false;
    Take();
    return true;
  }
  bool TakeSymbol(const char* symbol) {
    if (!IsSymbol(symbol)) return false;
    Take();
    return true;
  }
  std::string Shown(const Token& t) const {
    switch (t.kind) {
      case Token::Kind::kEnd: return "the end of the query";
      case Token::Kind::kText: return "a text";
      case Token::Kind::kName: return "[" + t.text + "]";
      default: return "'" + t.text + "'";
    }
  }
  void Expect(const char* word) {
    if (!TakeWord(word)) throw QueryError(Peek().position, std::string("expected ") + word + ", found " + Shown(Peek()));
  }
  void ExpectSymbol(const char* symbol) {
    if (!TakeSymbol(symbol))
      throw QueryError(Peek().position, std::string("expected '") + symbol + "', found " + Shown(Peek()));
  }
  // Counts operands, IN values, AND, OR and NOT: a = 1 AND b = 2 makes 5. Parentheses are bounded
  // by the depth instead.
  void Count(size_t position) {
    if (++terms_ > kMaxTerms) throw QueryError(position, "the condition has too many terms");
  }

  ColumnRef Column() {
    const Token& t = Peek();
    ColumnRef c;
    c.position = t.position;
    if (t.kind == Token::Kind::kName) {
      c.bracketed = true;
    } else if (t.kind != Token::Kind::kWord || IsReserved(t.text)) {
      throw QueryError(t.position, "expected a column name, found " + Shown(t));
    }
    c.name = t.text;
    Take();
    return c;
  }

  SelectItem Item() {
    SelectItem item;
    // CLOB is a reserved word, so without the parenthesis after it the token goes to Column, which
    // refuses it.
    if (IsWord("CLOB") && Peek(1).kind == Token::Kind::kSymbol && Peek(1).text == "(") {
      Take();
      Take();
      item.asClob = true;
      item.column = Column();
      ExpectSymbol(")");
    } else {
      item.column = Column();
    }
    if (TakeWord("AS")) {
      const Token& t = Peek();
      if ((t.kind != Token::Kind::kWord || IsReserved(t.text)) && t.kind != Token::Kind::kName)
        throw QueryError(t.position, "expected a name after AS, found " + Shown(t));
      item.alias = t.text;
      Take();
    }
    return item;
  }

  // A chain becomes one flat node: a OR b OR c has three parts, and a single operand is returned
  // without a kOr around it. As the parts come from And, a AND b OR c is a kOr of a kAnd and c.
  // The depth rises with NOT and parentheses, not along a chain.
  std::unique_ptr<Condition> Or(int depth) {
    if (depth > kMaxDepth) throw QueryError(Peek().position, "the condition is nested too deeply");
    auto first = And(depth);
    if (!IsWord("OR")) return first;
    auto node = std::make_unique<Condition>();
    node->kind = Condition::Kind::kOr;
    node->position = first->position;
    node->parts.push_back(std::move(first));
    while (TakeWord("OR")) {
      Count(Peek().position);
      node->parts.push_back(And(depth));
    }
    return node;
  }

  std::unique_ptr<Condition> And(int depth) {
    auto first = Not(depth);
    if (!IsWord("AND")) return first;
    auto node = std::make_unique<Condition>();
    node->kind = Condition::Kind::kAnd;
    node->position = first->position;
    node->parts.push_back(std::move(first));
    while (TakeWord("AND")) {
      Count(Peek().position);
      node->parts.push_back(Not(depth));
    }
    return node;
  }

  std::unique_ptr<Condition> Not(int depth) {
    // Or has the same test, but NOT NOT NOT recurses here without passing through Or, so both need
    // it. Depth 64 is accepted and 65 refused, which bounds the stack.
    if (depth > kMaxDepth) throw QueryError(Peek().position, "the condition is nested too deeply");
    size_t position = Peek().position;
    if (TakeWord("NOT")) {
      Count(position);
      auto node = std::make_unique<Condition>();
      node->kind = Condition::Kind::kNot;
      node->position = position;
      node->parts.push_back(Not(depth + 1));
      return node;
    }
    // A parenthesis here opens a condition, not a value, so (a) = 1 is refused for want of a
    // comparison inside. The group leaves no node of its own.
    if (TakeSymbol("(")) {
      auto inner = Or(depth + 1);
      ExpectSymbol(")");
      return inner;
    }
    return Predicate();
  }

  // TRUE, FALSE, NULL and DATE are reserved, so they fail the column test and reach LiteralValue,
  // which refuses the other reserved words.
  Operand Value() {
    const Token& t = Peek();
    Operand o;
    o.position = t.position;
    Count(t.position);
    if (t.kind == Token::Kind::kName || (t.kind == Token::Kind::kWord && !IsReserved(t.text))) {
      o.isColumn = true;
      o.column = Column();
      return o;
    }
    o.literal = LiteralValue();
    return o;
  }

  Literal LiteralValue() {
    const Token& t = Peek();
    Literal l;
    if (t.kind == Token::Kind::kText) {
      l.kind = Literal::Kind::kText;
      l.text = t.text;
      Take();
      return l;
    }
    if (t.kind == Token::Kind::kWord && (SameWord(t.text, "TRUE") || SameWord(t.text, "FALSE"))) {
      l.kind = Literal::Kind::kBool;
      l.integer = SameWord(t.text, "TRUE") ? 1 : 0;
      Take();
      return l;
    }
    if (t.kind == Token::Kind::kWord && SameWord(t.text, "NULL")) {
      Take();
      return l;
    }
    if (t.kind == Token::Kind::kWord && SameWord(t.text, "DATE")) {
      Take();
      const Token& d = Peek();
      std::optional<int64_t> seconds;
      if (d.kind == Token::Kind::kText) seconds = DateText(d.text);
      if (!seconds) throw QueryError(d.position, "expected a date 'YYYY-MM-DD' or 'YYYY-MM-DD HH:MM:SS' after DATE");
      l.kind = Literal::Kind::kDate;
      l.integer = *seconds;
      Take();
      return l;
    }
    bool negative = false;
    size_t position = t.position;
    if (IsSymbol("-")) {
      negative = true;
      Take();
    }
    const Token& n = Peek();
    if (n.kind != Token::Kind::kNumber) throw QueryError(position, "expected a value, found " + Shown(t));
    // The sign is joined on before conversion, since -9223372036854775808 fits int64_t but the
    // same digits without the sign do not.
    std::string digits = (negative ? "-" : "") + n.text;
    if (digits.find_first_of(".eE") == std::string::npos) {
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), l.integer);
      if (error != std::errc() || end != digits.data() + digits.size())
        throw QueryError(position, "the number is out of range");
      l.kind = Literal::Kind::kInteger;
    } else {
      char* end = nullptr;
      l.real = std::strtod(digits.c_str(), &end);
      l.kind = Literal::Kind::kReal;
      l.text = digits;
    }
    Take();
    return l;
  }

  // Operands are stored in reading order: the tested value, then the pattern, the listed values,
  // the low and high bounds, or the right side. The tested value may be a literal, so 5 = a is
  // accepted.
  std::unique_ptr<Condition> Predicate() {
    auto node = std::make_unique<Condition>();
    node->position = Peek().position;
    node->operands.push_back(Value());
    if (TakeWord("IS")) {
      node->kind = Condition::Kind::kIsNull;
      node->negated = TakeWord("NOT");
      Expect("NULL");
      return node;
    }
    // Taken before the predicate is known. LIKE, IN and BETWEEN use it; a NOT in front of a
    // comparison is refused further down.
    node->negated = TakeWord("NOT");
    if (TakeWord("LIKE")) {
      node->kind = Condition::Kind::kLike;
      node->operands.push_back(Value());
      return node;
    }
    if (TakeWord("IN")) {
      node->kind = Condition::Kind::kIn;
      ExpectSymbol("(");
      do {
        // The list takes literals, so a column name fails in LiteralValue, and it needs at least
        // one value.
        size_t at = Peek().position;
        Count(at);
        Operand o;
        o.position = at;
        o.literal = LiteralValue();
        node->operands.push_back(std::move(o));
      } while (TakeSymbol(","));
      ExpectSymbol(")");
      return node;
    }
    if (TakeWord("BETWEEN")) {
      node->kind = Condition::Kind::kBetween;
      node->operands.push_back(Value());
      // Must be taken here, or And would read it as a join: in a BETWEEN 1 AND 5 AND b = 2, the
      // second AND is left for And.
      Expect("AND");
      node->operands.push_back(Value());
      return node;
    }
    if (node->negated) throw QueryError(Peek().position, "expected LIKE, IN or BETWEEN after NOT, found " + Shown(Peek()));
    static const char* const kComparisons[] = {"=", "<>", "!=", "<", "<=", ">", ">="};
    for (const char* c : kComparisons) {
      if (IsSymbol(c)) {
        node->kind = Condition::Kind::kCompare;
        // Both spellings of not-equal are stored as <>, leaving one case for users of the tree.
        node->comparison = std::string(c) == "!=" ? "<>" : c;
        Take();
        node->operands.push_back(Value());
        return node;
      }
    }
    throw QueryError(Peek().position, "expected a comparison, LIKE, IN, BETWEEN or IS, found " + Shown(Peek()));
  }

  std::vector<Token> tokens_;
  size_t index_ = 0;
  size_t terms_ = 0;
};

}  // namespace

ParsedQuery Parse(std::string_view text) {
  // Tested before any token is made; the offset reported is the first byte past the bound.
  if (text.size() > kMaxQueryBytes) throw QueryError(kMaxQueryBytes, "the query is longer than 65536 bytes");
  return Parser(Tokens(text)).Query();
}

}  // namespace localengine::query
