// Parsing patch-script lines.
#include "script.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace flockhost::script {

namespace {

// Turns one line of script text into a Line, touching the host only to intern symbols. parseLine
// resets the Line, cuts the text into tokens, strips a repeat prefix and hands the rest to
// parseCommand, which picks the form by its first word and falls back to a message send. Tokens
// are views into the caller's text, so names are copied into strings and symbols interned before
// the text may go away. A malformed line gives false and, if wanted, a reason; the Line may then
// be partly filled.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// A # ends the line even inside a token, so "a#b" yields just "a".
std::vector<std::string_view> tokenize(std::string_view text) {
  if (const size_t hash = text.find('#'); hash != std::string_view::npos) {
    text = text.substr(0, hash);
  }
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    // Trailing blanks leave start at the end of the text, and the test keeps an empty token from
    // being added.
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

size_t digitsAt(std::string_view s, size_t i) {
  size_t n = 0;
  while (i + n < s.size() && isDigit(s[i + n])) ++n;
  return n;
}

// Optional sign, then digits only.
bool isInteger(std::string_view s) {
  const size_t start = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  return s.size() > start && digitsAt(s, start) == s.size() - start;
}

// Optional sign, digits with an optional point (at least one digit), optional exponent.
bool isDecimal(std::string_view s) {
  size_t i = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  size_t mantissa = digitsAt(s, i);
  i += mantissa;
  if (i < s.size() && s[i] == '.') {
    const size_t fraction = digitsAt(s, i + 1);
    // Digits on both sides of the point count together, so "5." and ".5" pass while a lone "."
    // fails.
    mantissa += fraction;
    i += 1 + fraction;
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t exponent = digitsAt(s, i);
    if (exponent == 0) return false;
    i += exponent;
  }
  // Anything left over makes it no number: "-1.5e3" ends at i = 6, its length, but "1.5x" stops at
  // 3 of 4.
  return i == s.size();
}

double decimalValue(std::string_view s) {
  // from_chars takes a minus sign but no plus, so a leading plus is cut off first. The token must
  // not be empty, which isDecimal has ensured.
  const std::string_view unsigned_ = s[0] == '+' ? s.substr(1) : s;
  double v = 0.0;
  const auto [end, ec] = std::from_chars(unsigned_.data(), unsigned_.data() + unsigned_.size(), v);
  if (ec == std::errc()) return v;
  // Out of range: strtod gives the rounded infinity or (sub)normal value.
  return std::strtod(std::string(s).c_str(), nullptr);
}

t_atom makeAtom(short type) {
  t_atom a{};
  a.a_type = type;
  return a;
}

bool isKeyword(std::string_view s) {
  return s == "obj" || s == "connect" || s == "repeat" || s == "assist" || s == "free" ||
         s == "@sched";
}

// Returns false so that a caller can store the reason and leave in one statement; a null reason is
// allowed.
bool fail(std::string* reason, std::string text) {
  if (reason) *reason = std::move(text);
  return false;
}

// Negative numbers pass, as range checks are left to later steps. A value too large for long is
// refused.
bool readIndex(std::string_view token, long& out) {
  if (!isInteger(token)) return false;
  const std::string_view digits = token[0] == '+' ? token.substr(1) : token;
  return std::from_chars(digits.data(), digits.data() + digits.size(), out).ec == std::errc();
}

std::vector<t_atom> atomsOf(const std::vector<std::string_view>& tokens, size_t from) {
  std::vector<t_atom> atoms;
  for (size_t i = from; i < tokens.size(); ++i) atoms.push_back(parseAtom(tokens[i]));
  return atoms;
}

// NAME SELECTOR [ATOM ...], from token FROM on.
bool parseSend(const std::vector<std::string_view>& t, size_t from, Line& line,
               std::string* reason) {
  static const char* const kUsage =
      "malformed line: expected \"[@sched] NAME SELECTOR [ATOM ...]\"";
  // The size is tested first so that t[from] exists. Keywords are refused as names, so "@sched obj
  // x" is malformed.
  if (t.size() < from + 2 || isKeyword(t[from])) return fail(reason, kUsage);
  line.kind = Line::Kind::send;
  line.name = std::string(t[from]);
  const t_atom head = parseAtom(t[from + 1]);
  if (head.a_type == A_SYM) {
    line.selector = head.a_w.w_sym;
    line.atoms = atomsOf(t, from + 2);
  } else {
    // A number as selector sends that number alone.
    line.selector = gensym(head.a_type == A_LONG ? "int" : "float");
    line.atoms = {head};
  }
  return true;
}

bool parseCommand(const std::vector<std::string_view>& t, Line& line, std::string* reason) {
  const std::string_view head = t[0];
  if (head == "obj") {
    if (t.size() < 3) return fail(reason, "malformed line: expected \"obj NAME CLASS [ARG ...]\"");
    if (isKeyword(t[1])) {
      return fail(reason, "malformed line: \"" + std::string(t[1]) + "\" cannot name an instance");
    }
    line.kind = Line::Kind::obj;
    line.name = std::string(t[1]);
    line.other = std::string(t[2]);
    line.atoms = atomsOf(t, 3);
    return true;
  }
  if (head == "connect") {
    if (t.size() != 5 || !readIndex(t[2], line.first) || !readIndex(t[4], line.second)) {
      return fail(reason, "malformed line: expected \"connect A OUTLET B INLET\"");
    }
    line.kind = Line::Kind::connect;
    line.name = std::string(t[1]);
    line.other = std::string(t[3]);
    return true;
  }
  if (head == "assist") {
    if (t.size() != 4 || (t[2] != "inlet" && t[2] != "outlet") || !readIndex(t[3], line.second)) {
      return fail(reason, "malformed line: expected \"assist NAME inlet|outlet INDEX\"");
    }
    line.kind = Line::Kind::assist;
    line.name = std::string(t[1]);
    line.first = t[2] == "inlet" ? 1 : 2;
    return true;
  }
  if (head == "free") {
    if (t.size() != 2) return fail(reason, "malformed line: expected \"free NAME\"");
    line.kind = Line::Kind::free;
    line.name = std::string(t[1]);
    return true;
  }
  if (head == "@sched") {
    line.scheduler = true;
    return parseSend(t, 1, line, reason);
  }
  // A first word that is no command is taken as the name of an instance, so a misspelt command is
  // read as a send.
  return parseSend(t, 0, line, reason);
}

}  // namespace

t_atom parseAtom(std::string_view token) {
  if (isInteger(token)) {
    const std::string_view digits = token[0] == '+' ? token.substr(1) : token;
    t_atom a = makeAtom(A_LONG);
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), a.a_w.w_long);
    if (ec == std::errc()) return a;
    // Beyond 64 bits it is still a decimal number: a float.
  }
  if (token == "inf" || token == "-inf" || token == "nan" || isDecimal(token)) {
    t_atom a = makeAtom(A_FLOAT);
    if (token == "inf") {
      a.a_w.w_float = std::numeric_limits<double>::infinity();
    } else if (token == "-inf") {
      a.a_w.w_float = -std::numeric_limits<double>::infinity();
    } else if (token == "nan") {
      a.a_w.w_float = std::numeric_limits<double>::quiet_NaN();
    } else {
      a.a_w.w_float = decimalValue(token);
    }
    return a;
  }
  t_atom a = makeAtom(A_SYM);
  // gensym needs a terminated string, and a token view has no terminator of its own, hence the
  // copy.
  a.a_w.w_sym = gensym(std::string(token).c_str());
  return a;
}

bool parseLine(std::string_view text, Line& line, std::string* reason) {
  line = Line{};
  std::vector<std::string_view> t = tokenize(text);
  // A blank or comment-only line is valid and stays Kind::empty.
  if (t.empty()) return true;
  if (t[0] == "repeat") {
    // A count of 0 is accepted and makes Session::line run nothing.
    if (t.size() < 3 || !readIndex(t[1], line.copies) || line.copies < 0) {
      return fail(reason, "malformed line: expected \"repeat COUNT LINE\"");
    }
    // parseSend would refuse the second repeat as well, but with the general usage text; this
    // gives the precise reason.
    if (t[2] == "repeat") return fail(reason, "malformed line: a repeat cannot repeat a repeat");
    const long copies = line.copies;
    // Drops the word and its count, so "repeat 3 a bang" goes on as "a bang" with copies = 3.
    t.erase(t.begin(), t.begin() + 2);
    if (!parseCommand(t, line, reason)) return false;
    line.copies = copies;
    return true;
  }
  return parseCommand(t, line, reason);
}

}  // namespace flockhost::script
