/*
 * Interprets a small step language. The text is cut into tokens, a Cursor walks them, and each
 * DATA, TRANSPOSE or APPEND step is parsed and executed before the next one is parsed. Steps give
 * their results to writeMember, which holds them in memory, where readMember finds them ahead of
 * the library's files; commit saves them after the last step. A refusal is a thrown Failure, which
 * runCode turns into an error line and the result -1. The held members are reached through the
 * global g_written, which is non-null only while runCode runs.
 */
#include "minihost/submit/runner.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "host/missing.h"
#include "minihost/core/host.h"
#include "minihost/tables/library.h"
#include "minihost/tables/member.h"

namespace minihost::coderun {

namespace {

using tables::Member;
using tables::nameEq;
using tables::upperName;

// Thrown for anything the runner refuses; the message becomes the ERROR.
struct Failure {
  std::string text;
};
// Being noreturn, it can end a branch that would otherwise have to return a value, as the default
// case of Cursor::value does. The text carries no final period because runCode adds one.
[[noreturn]] void fail(std::string text) { throw Failure{std::move(text)}; }

enum class Tok { Name, NameLit, Text, Number, Setting, Punct, End };
struct Token {
  Tok kind;
  std::string text;  // name (as written), literal contents, punctuation
  double number = 0;
  int line = 0;
};

std::vector<Token> tokenize(const std::string& code) {
  std::vector<Token> out;
  int line = 1;
  size_t lineStart = 0;
  size_t i = 0;
  const size_t n = code.size();
  // Measures from lineStart to the given end, so the newline is not counted but a carriage return
  // before it is. The last line may have no newline and is checked after the loop.
  auto checkLine = [&](size_t end) {
    if (end - lineStart > kRunnerLineMax)
      fail("line " + std::to_string(line) + " of the submitted code is longer than " +
           std::to_string(kRunnerLineMax) + " characters");
  };
  while (i < n) {
    const char c = code[i];
    if (c == '\n') {
      checkLine(i);
      ++line;
      lineStart = ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    Token t{Tok::Punct, {}, 0, line};
    if (std::isalpha((unsigned char)c) || c == '_') {
      size_t j = i;
      while (j < n && (std::isalnum((unsigned char)code[j]) || code[j] == '_')) ++j;
      t.kind = Tok::Name;
      t.text = code.substr(i, j - i);
      i = j;
    } else if (c == '\'' || c == '"') {
      size_t j = i + 1;
      std::string s;
      for (;;) {
        // A literal cannot run over a line end, so the newline branch above sees each newline and
        // the line count stays right.
        if (j >= n || code[j] == '\n') fail("a quoted literal on line " + std::to_string(line) + " is not closed");
        if (code[j] == c) {
          // A doubled quote stands for one quote of the same kind: 'it''s' gives it's. The other
          // kind of quote needs no doubling.
          if (j + 1 < n && code[j + 1] == c) {
            s += c;
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        s += code[j++];
      }
      t.kind = Tok::Text;
      t.text = s;
      // An n directly after the closing quote makes a name literal, but only when no further name
      // character follows: 'abc'n is one NameLit token, while 'abc'next is a Text token and then a
      // Name.
      if (j < n && (code[j] == 'n' || code[j] == 'N') && !(j + 1 < n && (std::isalnum((unsigned char)code[j + 1]) || code[j + 1] == '_'))) {
        ++j;
        if (!tables::validVarName(s)) fail("the name literal '" + s + "' is not a variable name");
        t.kind = Tok::NameLit;
      }
      i = j;
    } else if (std::isdigit((unsigned char)c) || ((c == '-' || c == '.') && i + 1 < n && std::isdigit((unsigned char)code[i + 1]))) {
      size_t j = i + 1;
      // A sign belongs to the number only right after an exponent letter, so 1e-5 is one token
      // while 1-2 gives the numbers 1 and -2. The scan is loose about dots and exponents;
      // parseNumber decides whether the whole piece is a number.
      while (j < n && (std::isdigit((unsigned char)code[j]) || code[j] == '.' || code[j] == 'e' || code[j] == 'E' ||
                       ((code[j] == '-' || code[j] == '+') && (code[j - 1] == 'e' || code[j - 1] == 'E'))))
        ++j;
      double v = 0;
      if (!tables::parseNumber(std::string_view(code).substr(i, j - i), v))
        fail("'" + code.substr(i, j - i) + "' on line " + std::to_string(line) + " is not a number");
      t.kind = Tok::Number;
      t.number = v;
      i = j;
    } else if (c == '&') {
      size_t j = i + 1;
      while (j < n && (std::isalnum((unsigned char)code[j]) || code[j] == '_')) ++j;
      if (j == i + 1) fail("'&' on line " + std::to_string(line) + " is not followed by a setting name");
      t.kind = Tok::Setting;
      t.text = code.substr(i + 1, j - i - 1);
      i = j;
    } else if (std::string_view(";=().$,").find(c) != std::string_view::npos) {
      t.text = std::string(1, c);
      ++i;
    } else {
      fail(std::string("the character '") + (std::isprint((unsigned char)c) ? std::string(1, c) : std::string("?")) +
           "' on line " + std::to_string(line) + " is not part of the step language");
    }
    out.push_back(std::move(t));
  }
  checkLine(n);
  // The End token is always the last one. Cursor relies on it: peek needs a token to look at even
  // when the code is empty.
  out.push_back(Token{Tok::End, {}, 0, line});
  return out;
}

struct Value {
  bool isText = false;
  // A value that nobody sets is a missing number. Unfilled TRANSPOSE cells, reset variables and
  // APPEND columns without a source all start from this default.
  double number = std::bit_cast<double>(kMissingBits);
  std::string text;
};

bool sameValue(const Value& a, const Value& b) {
  if (a.isText != b.isText) return false;
  if (a.isText) return tables::trimRight(a.text) == tables::trimRight(b.text);
  // The bit comparison lets two identical missing values match, which == would deny for a NaN; the
  // == lets 0 and -0 match although their bits differ.
  return std::bit_cast<uint64_t>(a.number) == std::bit_cast<uint64_t>(b.number) || a.number == b.number;
}

struct DsName {
  std::string library = "WORK", member;
  std::string display() const { return library + "." + member; }
};

// A stream of tokens with the settings that references read.
class Cursor {
 public:
  // Keeps references only, so the token vector and the settings must outlive the cursor. runCode
  // holds both for the whole run.
  Cursor(const std::vector<Token>& t, const Settings& s) : t_(t), s_(s) {}
  const Token& peek() const { return t_[at_]; }
  // Stays on the End token instead of passing it, so repeated calls at the end are harmless. The
  // returned reference points into the token vector and remains valid after the cursor moves on.
  const Token& next() { return t_[at_ < t_.size() - 1 ? at_++ : at_]; }
  bool isPunct(const char* p) const { return peek().kind == Tok::Punct && peek().text == p; }
  // Matches plain names only, without regard to case. A name literal is never taken for a keyword,
  // so a variable called run can still be written as 'run'n.
  bool isWord(const char* w) const { return peek().kind == Tok::Name && nameEq(peek().text, w); }
  void expect(const char* p) {
    if (!isPunct(p)) fail(std::string("'") + p + "' expected on line " + std::to_string(peek().line) + where());
    next();
  }
  void expectWord(const char* w) {
    if (!isWord(w)) fail(std::string(w) + " expected on line " + std::to_string(peek().line) + where());
    next();
  }
  std::string where() const {
    const Token& t = peek();
    if (t.kind == Tok::End) return " (at the end of the code)";
    return " (found '" + t.text + "')";
  }
  // A variable name: a name or a name literal.
  std::string varName() {
    const Token& t = peek();
    if (t.kind != Tok::Name && t.kind != Tok::NameLit)
      fail("a variable name expected on line " + std::to_string(t.line) + where());
    if (!tables::validVarName(t.text)) fail("'" + t.text + "' is not a variable name");
    return next().text;
  }
  // Reads MEMBER or LIBRARY.MEMBER, with WORK as the library when none is given. Both parts end up
  // in upper case, which findWritten needs because it compares them exactly: work.abc and ABC are
  // the same data set.
  DsName dsName() {
    const Token& t = peek();
    if (t.kind != Tok::Name) fail("a data set name expected on line " + std::to_string(t.line) + where());
    DsName d;
    std::string first = next().text;
    if (isPunct(".")) {
      next();
      if (peek().kind != Tok::Name) fail("a member name expected after " + first + ".");
      d.library = upperName(first);
      d.member = next().text;
    } else {
      d.member = first;
    }
    if (!tables::validLibName(d.library)) fail("'" + d.library + "' is not a library name");
    if (!tables::validMemberName(d.member)) fail("'" + d.member + "' is not a member name");
    d.member = upperName(d.member);
    return d;
  }
  Value value() {
    const Token& t = next();
    Value v;
    switch (t.kind) {
      case Tok::Text: v.isText = true; v.text = t.text; return v;
      case Tok::Number: v.number = t.number; return v;
      case Tok::Setting: {
        // Settings are looked up in upper case, the form under which the job stores them. A
        // setting is replaced by its value, so its type decides whether the statement sees text or
        // a number.
        auto it = s_.find(upperName(t.text));
        if (it == s_.end()) fail("the setting " + t.text + " on line " + std::to_string(t.line) + " was not given");
        v.isText = it->second.isText;
        v.number = it->second.number;
        v.text = it->second.text;
        return v;
      }
      default: fail("a value expected on line " + std::to_string(t.line) + " (found '" + t.text + "')");
    }
  }
  bool valueNext() const {
    const Tok k = peek().kind;
    return k == Tok::Text || k == Tok::Number || k == Tok::Setting;
  }

 private:
  const std::vector<Token>& t_;
  const Settings& s_;
  size_t at_ = 0;
};

// Where conditions: a conjunction of V = VALUE and V in (VALUE ...).
struct Cond {
  std::string var;
  std::vector<Value> values;
};
// Reads conditions joined by AND up to the semicolon. A condition with = is stored as a list of
// one value, so passes has a single form to test.
std::vector<Cond> parseWhere(Cursor& c) {
  std::vector<Cond> out;
  for (;;) {
    Cond k;
    k.var = c.varName();
    if (c.isPunct("=")) {
      c.next();
      k.values.push_back(c.value());
    } else if (c.isWord("in")) {
      c.next();
      c.expect("(");
      // Commas between the values are optional: (1 2,3) gives three values. Running out of code
      // ends the loop too, because value refuses the End token.
      while (!c.isPunct(")")) {
        k.values.push_back(c.value());
        if (c.isPunct(",")) c.next();
      }
      c.next();
      if (k.values.empty()) fail("an IN list without values");
    } else {
      fail("'=' or IN expected after " + k.var + " in a WHERE statement");
    }
    out.push_back(std::move(k));
    if (!c.isWord("and")) break;
    c.next();
  }
  c.expect(";");
  return out;
}

// A member read whole, with its values by variable.
struct Input {
  DsName name;
  Member m;
  Value get(int var, int64_t row) const {
    const tables::Var& v = m.vars[(size_t)var];
    Value out;
    if (v.type == kVarNumeric) {
      out.number = v.num[(size_t)row];
    } else {
      out.isText = true;
      // Character values lie end to end in one string, each v.length characters wide: with length
      // 4, row 2 starts at position 8. The padding is trimmed here and put back by putValue.
      out.text = std::string(tables::trimRight(std::string_view(v.chr).substr((size_t)(row * v.length), (size_t)v.length)));
    }
    return out;
  }
};

const tables::Library& library(const DsName& d) {
  const tables::Library* L = tables::findLibrary(d.library);
  if (!L) fail("the library " + d.library + " of " + d.display() + " is not assigned");
  return *L;
}

// What the steps of one run wrote: members are put in place only when every
// step succeeded, so a failing run changes nothing.
struct Written {
  DsName name;
  Member m;
};
// Points at the list owned by the current runCode call. writeMember uses it without a null check,
// so steps may run only inside runCode.
std::vector<Written>* g_written = nullptr;

// The pointer returned refers into the vector and is valid only until another member is added to
// it, so callers use it at once.
Written* findWritten(const DsName& d) {
  if (!g_written) return nullptr;
  for (Written& w : *g_written)
    if (w.name.library == d.library && w.name.member == d.member) return &w;
  return nullptr;
}

// 1 read, 0 the member does not exist.
int readMember(const DsName& d, Input& in) {
  const tables::Library& L = library(d);
  in.name = d;
  // A member written earlier in the same run is taken from memory, so a later step sees the new
  // contents although no file has been saved yet.
  if (const Written* w = findWritten(d)) {
    in.m = w->m;
    return 1;
  }
  const std::string base = tables::memberFileBase(L, d.member);
  if (!tables::staysInLibrary(base + ".csv", L.dir)) fail("the data set " + d.display() + " cannot be read");
  std::string err;
  const int rc = tables::loadMember(base + ".csv", base + ".meta.json", d.display(), in.m, err);
  // Only a missing member is reported to the caller, since APPEND treats it as a base to be
  // created. Other load errors end the run.
  if (rc == kStatusMemberMissing) return 0;
  if (rc != 0) fail("the data set " + d.display() + " cannot be read" + (err.empty() ? "" : ": " + err));
  in.m.compact();
  return 1;
}

Input mustRead(const DsName& d) {
  Input in;
  if (!readMember(d, in)) fail("the data set " + d.display() + " does not exist");
  return in;
}

void writeMember(const DsName& d, Member& m, const Settings&) {
  const tables::Library& L = library(d);
  if (L.flags & kLibNoCreate) fail("the library " + d.library + " cannot take new members");
  m.layout();
  // A second write of the same data set replaces the held copy, so the list has one entry per data
  // set and commit saves just the last contents.
  if (Written* w = findWritten(d)) w->m = m;
  else g_written->push_back(Written{d, m});
}

// Puts the members the run wrote in place.
void commit(const std::vector<Written>& written, const Settings& settings) {
  for (const Written& w : written) {
    const tables::Library& L = library(w.name);
    const std::string base = tables::memberFileBase(L, w.name.member);
    if (!tables::staysInLibrary(base + ".csv", L.dir)) fail("the data set " + w.name.display() + " cannot be written");
    std::string err;
    if (tables::saveMember(w.m, base + ".csv", base + ".meta.json", err) != 0)
      fail("the data set " + w.name.display() + " cannot be written" + (err.empty() ? "" : ": " + err));
    auto it = settings.find("NOTES");
    // The note is left out only when NOTES is given as the number 0. Without the setting, or with
    // a text value, it is logged.
    if (it == settings.end() || it->second.isText || it->second.number != 0)
      logLine(MsgSeverity::Note, "The data set " + w.name.display() + " has " + std::to_string(w.m.nrows) +
                                     " observations and " + std::to_string(w.m.vars.size()) + " variables.");
  }
}

// Each condition must hold, and a condition holds when one of its values matches. Without
// conditions every row passes. vars must come from whereVars for this same input, since it gives
// the column of each condition by position.
bool passes(const Input& in, int64_t row, const std::vector<Cond>& where, const std::vector<int>& vars) {
  for (size_t k = 0; k < where.size(); ++k) {
    const Value v = in.get(vars[k], row);
    bool any = false;
    for (const Value& w : where[k].values) any = any || sameValue(v, w);
    if (!any) return false;
  }
  return true;
}

// Finds the column of each condition once per input and checks the types there, so a comparison of
// text with a number is refused even when the input has no rows.
std::vector<int> whereVars(const Input& in, const std::vector<Cond>& where) {
  std::vector<int> out;
  for (const Cond& c : where) {
    const int v = in.m.find(c.var);
    if (v < 0) fail("the WHERE variable " + c.var + " is not in " + in.name.display());
    for (const Value& w : c.values)
      if (w.isText != (in.m.vars[(size_t)v].type != kVarNumeric))
        fail("the WHERE variable " + c.var + " of " + in.name.display() + " is compared with a value of another type");
    out.push_back(v);
  }
  return out;
}

void addColumn(Member& m, const std::string& name, bool isText, int32_t length) {
  tables::Var v;
  v.name = name;
  v.type = isText ? kVarCharacter : kVarNumeric;
  v.length = isText ? length : 8;
  m.vars.push_back(std::move(v));
}

void putValue(tables::Var& v, const Value& x) {
  if (v.type == kVarNumeric) {
    v.num.push_back(x.number);
  } else {
    // Text is cut or padded with blanks to exactly the column's length, because Input::get finds a
    // row by multiplying with that length. With length 3, abcd is stored as abc, and ab as ab and
    // one blank.
    std::string s = x.text.substr(0, (size_t)v.length);
    s.resize((size_t)v.length, ' ');
    v.chr += s;
  }
}

// ---- data steps ----

struct PdvVar {
  std::string name;
  bool isText = false;
  int32_t length = 8;
  // Retained variables keep their value from one observation to the next. Variables from the input
  // are loaded anew for each observation instead, so the reset at the start of a pass skips both.
  bool retained = false;
  bool fromInput = false;
  Value value;
};

enum class Act { Assign, ByName, Output };
// One statement to run for each observation, with variables given as positions in Pdv::vars.
// Variables are only ever added at the end, so a position stored while parsing stays right. An
// Assign uses the literal when there is one and source otherwise.
struct Action {
  Act kind = Act::Output;
  int target = -1;            // Assign
  std::optional<Value> literal;
  int source = -1;            // Assign from a variable; ByName: the value variable
  int nameVar = -1;           // ByName
};

struct Pdv {
  std::vector<PdvVar> vars;
  int find(std::string_view name) const {
    for (size_t i = 0; i < vars.size(); ++i)
      if (nameEq(vars[i].name, name)) return (int)i;
    return -1;
  }
  // A new variable is appended, so the order of first mention is also the column order of the
  // output.
  int add(const std::string& name, bool isText, int32_t length) {
    PdvVar v;
    v.name = name;
    v.isText = isText;
    v.length = length;
    v.value.isText = isText;
    vars.push_back(std::move(v));
    return (int)vars.size() - 1;
  }
};

void resetValue(PdvVar& v) {
  v.value = Value{};
  v.value.isText = v.isText;
}

// Refuses a value of the other type and cuts long text to the variable's length. It adds no
// padding; putValue does that when the observation is written.
void assign(PdvVar& v, const Value& x, const std::string& what) {
  if (v.isText != x.isText) fail("the variable " + v.name + " cannot take a " + (x.isText ? "text" : "number") + " (" + what + ")");
  v.value = x;
  if (v.isText && v.value.text.size() > (size_t)v.length) v.value.text.resize((size_t)v.length);
}

// A data step as its statements give it: the options of the output, the
// data sets read, the WHERE conditions, the variables and the actions run
// for each observation.
struct DataStep {
  DsName out;
  std::vector<std::string> keep, drop;
  bool keepGiven = false;
  std::vector<Input> inputs;
  std::vector<Cond> where;
  bool whereGiven = false;
  Pdv pdv;
  std::vector<Action> actions;
  bool explicitOutput = false;
  std::set<std::string> retained;

  // The variable of that name, made when the step does not have it yet.
  int newVar(const std::string& name, bool isText, int32_t length) {
    const int at = pdv.find(name);
    if (at >= 0) {
      if (pdv.vars[(size_t)at].isText != isText) fail("the variable " + name + " is given two types");
      return at;
    }
    return pdv.add(name, isText, length);
  }
};

// The KEEP= and DROP= options of the output, up to the end of the DATA
// statement.
void parseDataOptions(Cursor& c, DataStep& s) {
  // Each pair of parentheses holds one option, so both together are written (keep=a) (drop=b).
  // Repeated options add to the same list.
  while (c.isPunct("(")) {
    c.next();
    const bool isKeep = c.isWord("keep");
    if (!isKeep && !c.isWord("drop")) fail("KEEP= or DROP= expected in the options of " + s.out.display());
    c.next();
    c.expect("=");
    std::vector<std::string>& list = isKeep ? s.keep : s.drop;
    // Kept apart from the list, because an empty KEEP= is not the same as none: it leaves the
    // output without columns, while no KEEP= keeps them all.
    s.keepGiven = s.keepGiven || isKeep;
    while (!c.isPunct(")")) list.push_back(c.varName());
    c.next();
  }
  c.expect(";");
}

// SET: the data sets read, whose variables join the step's.
void parseSet(Cursor& c, DataStep& s) {
  Pdv& pdv = s.pdv;
  if (!s.inputs.empty()) fail("a step reads its data sets from one SET statement");
  while (!c.isPunct(";")) s.inputs.push_back(mustRead(c.dsName()));
  c.next();
  if (s.inputs.empty()) fail("a SET statement names no data set");
  for (const Input& in : s.inputs)
    for (const tables::Var& v : in.m.vars) {
      const int at = pdv.find(v.name);
      if (at < 0) {
        const int k = pdv.add(v.name, v.type != kVarNumeric, v.length);
        pdv.vars[(size_t)k].fromInput = true;
      } else if (pdv.vars[(size_t)at].isText != (v.type != kVarNumeric)) {
        fail("the variable " + v.name + " has two types in the data sets read");
      } else {
        // The longest length among the data sets wins, so text of lengths 3 and 8 shares a
        // variable of length 8 and neither is cut.
        pdv.vars[(size_t)at].length = std::max(pdv.vars[(size_t)at].length, v.length);
      }
    }
}

// LENGTH: a new variable of the given type and length.
void parseLength(Cursor& c, DataStep& s) {
  const std::string name = c.varName();
  bool isText = false;
  if (c.isPunct("$")) {
    c.next();
    isText = true;
  }
  const Token& t = c.next();
  // Lengths are whole numbers from 1 to 32767, and a numeric variable takes only 8.
  if (t.kind != Tok::Number || t.number < 1 || t.number > 32767 || t.number != std::floor(t.number) ||
      (!isText && t.number != 8))
    fail("the length of " + name + " is not a valid length");
  const int at = s.pdv.find(name);
  // The type and length are fixed at the first use, by an assignment, RETAIN or a SET statement,
  // so a later LENGTH could not take effect and is refused.
  if (at >= 0) fail("the LENGTH of " + name + " comes after its first use");
  s.pdv.add(name, isText, (int32_t)t.number);
  c.expect(";");
}

// BYNAME: assigns the value variable to the variable its character variable
// names.
void parseByName(Cursor& c, DataStep& s) {
  const Pdv& pdv = s.pdv;
  Action a{};
  a.kind = Act::ByName;
  const std::string nameVar = c.varName(), valueVar = c.varName();
  // Both variables must exist when the statement is parsed. The variable to be assigned is known
  // only at run time, from the text in the name variable.
  a.nameVar = pdv.find(nameVar);
  a.source = pdv.find(valueVar);
  if (a.nameVar < 0 || !pdv.vars[(size_t)a.nameVar].isText) fail("BYNAME needs a character variable " + nameVar);
  if (a.source < 0) fail("BYNAME reads the variable " + valueVar + ", which the step does not have");
  c.expect(";");
  s.actions.push_back(a);
}

// name = value or name = variable.
void parseAssignment(Cursor& c, DataStep& s) {
  Pdv& pdv = s.pdv;
  const std::string name = c.varName();
  c.expect("=");
  Action a{};
  a.kind = Act::Assign;
  if (c.valueNext()) {
    Value v = c.value();
    // A new text variable takes the length of its literal, but at least 1, so that an empty
    // literal still makes a column with a width.
    a.target = s.newVar(name, v.isText, v.isText ? std::max<int32_t>(1, (int32_t)v.text.size()) : 8);
    if (pdv.vars[(size_t)a.target].isText != v.isText) fail("the variable " + name + " cannot take that value");
    a.literal = std::move(v);
  } else {
    const std::string from = c.varName();
    a.source = pdv.find(from);
    if (a.source < 0) fail("the variable " + from + " is not in the step");
    // A copy to a new variable takes over the type and length of its source. The source must
    // already be in the step, so statement order matters.
    a.target = s.newVar(name, pdv.vars[(size_t)a.source].isText, pdv.vars[(size_t)a.source].length);
  }
  c.expect(";");
  s.actions.push_back(std::move(a));
}

// The statements of the step up to RUN;.
void parseDataStatements(Cursor& c, DataStep& s) {
  // Statements are told apart by their first word, and what is not a keyword is read as an
  // assignment. A variable named like a keyword can be assigned through a name literal, as in
  // 'set'n = 1.
  while (!c.isWord("run")) {
    if (c.peek().kind == Tok::End) fail("the step writing " + s.out.display() + " has no RUN statement");
    if (c.isWord("set")) {
      c.next();
      parseSet(c, s);
    } else if (c.isWord("where")) {
      c.next();
      if (s.whereGiven) fail("a step has one WHERE statement");
      s.whereGiven = true;
      s.where = parseWhere(c);
    } else if (c.isWord("length")) {
      c.next();
      parseLength(c, s);
    } else if (c.isWord("retain")) {
      c.next();
      // A variable the step does not have yet is made numeric.
      while (!c.isPunct(";")) {
        const std::string name = c.varName();
        if (s.pdv.find(name) < 0) s.pdv.add(name, false, 8);
        s.retained.insert(upperName(name));
      }
      c.next();
    } else if (c.isWord("byname")) {
      c.next();
      parseByName(c, s);
    } else if (c.isWord("output")) {
      c.next();
      c.expect(";");
      s.explicitOutput = true;
      Action out{};
      out.kind = Act::Output;
      s.actions.push_back(out);
    } else {
      parseAssignment(c, s);
    }
  }
  c.next();
  c.expect(";");
}

// The step's variables that the output keeps, in the step's order.
std::vector<int> outputVars(const DataStep& s) {
  const Pdv& pdv = s.pdv;
  std::vector<int> outVars;
  if (s.keepGiven) {
    for (const std::string& k : s.keep) {
      const int at = pdv.find(k);
      if (at < 0) fail("the KEEP variable " + k + " is not in the step");
      outVars.push_back(at);
    }
    // Sorting the positions restores the step's order whatever the order in KEEP=, and unique
    // drops repeats: positions 2 0 2 become 0 2.
    std::sort(outVars.begin(), outVars.end());
    outVars.erase(std::unique(outVars.begin(), outVars.end()), outVars.end());
  } else {
    for (size_t i = 0; i < pdv.vars.size(); ++i) outVars.push_back((int)i);
  }
  // DROP= works on what KEEP= left, so a variable named in both is not written.
  for (const std::string& d : s.drop) {
    const int at = pdv.find(d);
    if (at < 0) fail("the DROP variable " + d + " is not in the step");
    outVars.erase(std::remove(outVars.begin(), outVars.end(), at), outVars.end());
  }
  return outVars;
}

// Runs the step: its actions once without a SET statement, else once for
// each observation read that passes the WHERE conditions.
void executeDataStep(DataStep& s, const std::vector<int>& outVars, Member& result) {
  Pdv& pdv = s.pdv;
  auto emit = [&] {
    // result.vars and outVars run in parallel: column k of the result takes the step variable at
    // position outVars[k]. runData adds the columns in that same order.
    for (size_t k = 0; k < outVars.size(); ++k) putValue(result.vars[k], pdv.vars[(size_t)outVars[k]].value);
    ++result.nrows;
  };
  // Gives every variable a missing or blank value before the first pass, which is the starting
  // value of the retained ones.
  for (PdvVar& v : pdv.vars) resetValue(v);
  auto pass = [&] {
    for (PdvVar& v : pdv.vars)
      if (!v.retained && !v.fromInput) resetValue(v);
    for (const Action& a : s.actions) {
      if (a.kind == Act::Output) {
        emit();
      } else if (a.kind == Act::Assign) {
        assign(pdv.vars[(size_t)a.target], a.literal ? *a.literal : pdv.vars[(size_t)a.source].value,
               "an assignment");
      } else {
        const std::string name(tables::trimRight(pdv.vars[(size_t)a.nameVar].value.text));
        const int at = pdv.find(name);
        // A name that the step does not have is passed over without an error, and so is the name
        // of a variable loaded from the input.
        if (at >= 0 && !pdv.vars[(size_t)at].fromInput)
          assign(pdv.vars[(size_t)at], pdv.vars[(size_t)a.source].value, "BYNAME");
      }
    }
    // An OUTPUT statement anywhere in the step turns off the automatic output at the end of a
    // pass; the step then writes one row for each OUTPUT it runs.
    if (!s.explicitOutput) emit();
  };
  if (s.inputs.empty()) {
    if (s.whereGiven) fail("a WHERE statement needs a SET statement");
    pass();
  }
  // Several data sets are read one after the other, all rows of the first before the second. Each
  // of them must have the WHERE variables.
  for (const Input& in : s.inputs) {
    const std::vector<int> wv = whereVars(in, s.where);
    // Columns can stand at different positions in each input, so the map from step variable to
    // input column is made per input. It holds -1 where this input lacks the variable.
    std::vector<int> map(pdv.vars.size(), -1);
    for (size_t i = 0; i < pdv.vars.size(); ++i)
      if (pdv.vars[i].fromInput) map[i] = in.m.find(pdv.vars[i].name);
    for (int64_t r = 0; r < in.m.nrows; ++r) {
      if (!passes(in, r, s.where, wv)) continue;
      for (size_t i = 0; i < pdv.vars.size(); ++i)
        if (pdv.vars[i].fromInput) {
          // A variable this input lacks is reset for each row; otherwise it would still show the
          // last value from the data set read before.
          if (map[i] >= 0) pdv.vars[i].value = in.get(map[i], r);
          else resetValue(pdv.vars[i]);
        }
      pass();
    }
  }
}

void runData(Cursor& c, const Settings& settings) {
  DataStep s;
  s.out = c.dsName();
  parseDataOptions(c, s);
  parseDataStatements(c, s);

  for (PdvVar& v : s.pdv.vars) v.retained = s.retained.count(upperName(v.name)) > 0;
  for (const std::string& r : s.retained)
    if (s.pdv.find(r) < 0) fail("the RETAIN variable " + r + " is not in the step");

  const std::vector<int> outVars = outputVars(s);
  Member result;
  // The columns are made only after all statements are parsed, because a SET statement can still
  // lengthen a variable.
  for (int v : outVars)
    addColumn(result, s.pdv.vars[(size_t)v].name, s.pdv.vars[(size_t)v].isText, s.pdv.vars[(size_t)v].length);
  executeDataStep(s, outVars, result);
  writeMember(s.out, result, settings);
}

// ---- transpose ----

void runTranspose(Cursor& c, const Settings& settings) {
  // Turns rows of BY, ID and VALUE into one row per BY value, with a column for each name in
  // COLUMNS. The BY value itself is not written, so without EVERY=1 only the ascending order of
  // the rows tells the groups apart.
  std::optional<DsName> data, out;
  std::string by, id, value;
  bool every = false;
  while (!c.isPunct(";")) {
    const std::string opt = upperName(c.next().text);
    c.expect("=");
    if (opt == "DATA") data = c.dsName();
    else if (opt == "OUT") out = c.dsName();
    else if (opt == "BY") by = c.varName();
    else if (opt == "ID") id = c.varName();
    else if (opt == "VALUE") value = c.varName();
    else if (opt == "EVERY") {
      const Token& t = c.next();
      if (t.kind != Tok::Number || (t.number != 0 && t.number != 1)) fail("EVERY= takes 0 or 1");
      every = t.number == 1;
    } else fail("'" + opt + "' is not an option of TRANSPOSE");
  }
  c.next();
  if (!data || !out || by.empty() || id.empty() || value.empty())
    fail("TRANSPOSE needs DATA=, OUT=, BY=, ID= and VALUE=");
  std::vector<Cond> where;
  std::vector<std::string> columns;
  while (!c.isWord("run")) {
    if (c.isWord("where")) {
      c.next();
      where = parseWhere(c);
    } else if (c.isWord("columns")) {
      c.next();
      while (!c.isPunct(";")) columns.push_back(c.varName());
      c.next();
    } else {
      fail("WHERE, COLUMNS or RUN expected in the TRANSPOSE step" + c.where());
    }
  }
  c.next();
  c.expect(";");
  if (columns.empty()) fail("the TRANSPOSE step names no columns");
  for (size_t i = 0; i < columns.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (nameEq(columns[i], columns[j])) fail("the column " + columns[i] + " is named twice");

  const Input in = mustRead(*data);
  const std::vector<int> wv = whereVars(in, where);
  const int byVar = in.m.find(by), idVar = in.m.find(id), valVar = in.m.find(value);
  if (byVar < 0 || idVar < 0 || valVar < 0) fail("the BY, ID or VALUE variable is not in " + data->display());
  if (in.m.vars[(size_t)byVar].type != kVarNumeric || in.m.vars[(size_t)valVar].type != kVarNumeric ||
      in.m.vars[(size_t)idVar].type == kVarNumeric)
    fail("TRANSPOSE takes a numeric BY and VALUE variable and a character ID variable");
  struct Group {
    std::vector<Value> cells;
    // Tells a cell that was given a missing value from one that was never given any, so that a
    // second value is refused in both cases.
    std::vector<bool> filled;
  };
  // Ordered by the BY value, which gives the order of the output rows whatever the order of the
  // input.
  std::map<double, Group> groups;
  int64_t selected = 0;
  for (int64_t r = 0; r < in.m.nrows; ++r) {
    if (!passes(in, r, where, wv)) continue;
    ++selected;
    const double g = in.get(byVar, r).number;
    // A NaN has no place in the order of the map, so a missing BY value must be refused before it
    // becomes a key.
    if (!std::isfinite(g))
      fail("a row of " + data->display() + " has a missing " + by);
    if (every && (g < 0 || g != std::floor(g) || g >= (double)in.m.nrows))
      fail("the " + by + " value " + tables::formatNumber(g) + " of " + data->display() +
           " is not a whole number from 0 below the number of rows");
    const std::string name = in.get(idVar, r).text;
    size_t col = columns.size();
    for (size_t k = 0; k < columns.size(); ++k)
      if (nameEq(columns[k], name)) col = k;
    // Rows whose ID is not among the columns are left out before the group is made. A BY value
    // with only such rows gets no row of its own, unless EVERY=1 fills it in.
    if (col == columns.size()) continue;
    Group& grp = groups[g];
    if (grp.cells.empty()) {
      grp.cells.resize(columns.size());
      grp.filled.assign(columns.size(), false);
    }
    if (grp.filled[col])
      fail("two values of " + columns[col] + " for " + by + " " + tables::formatNumber(g) + " in " + data->display());
    grp.cells[col] = in.get(valVar, r);
    grp.filled[col] = true;
  }
  // EVERY=1: one row for each whole BY value from 0 to the largest, so
  // that row i holds the group i even when a group has no rows.
  if (every && !groups.empty()) {
    const double last = groups.rbegin()->first;
    // Limits how many empty rows are filled in. With selected rows for 0, 0 and 2 the largest
    // value 2 is below the 3 rows, and group 1 is added; with rows for 0 and 5 only, 5 is not
    // below 2 and the step fails.
    if (last >= (double)selected) fail("the " + by + " values of " + data->display() + " leave more gaps than rows");
    for (double g = 0; g < last; g += 1) {
      Group& grp = groups[g];
      // The cells are missing numbers by default. They must exist even in an empty group, since
      // the output loop reads one for each column.
      if (grp.cells.empty()) grp.cells.resize(columns.size());
    }
  }
  Member result;
  for (const std::string& k : columns) addColumn(result, k, false, 8);
  for (const auto& [g, grp] : groups) {
    for (size_t k = 0; k < columns.size(); ++k) putValue(result.vars[k], grp.cells[k]);
    ++result.nrows;
  }
  writeMember(*out, result, settings);
}

// ---- append ----

void runAppend(Cursor& c, const Settings& settings) {
  std::optional<DsName> base, data;
  while (!c.isPunct(";")) {
    const std::string opt = upperName(c.next().text);
    c.expect("=");
    if (opt == "BASE") base = c.dsName();
    else if (opt == "DATA") data = c.dsName();
    else fail("'" + opt + "' is not an option of APPEND");
  }
  c.next();
  c.expectWord("run");
  c.expect(";");
  if (!base || !data) fail("APPEND needs BASE= and DATA=");
  // Base and data are read into separate inputs, so a data set can be appended to itself: the loop
  // runs over the row count of the copy, and 3 rows become 6.
  const Input add = mustRead(*data);
  Input target;
  // A base that does not exist yet becomes a copy of the data, with all its variables. Otherwise
  // the base decides the columns and their lengths.
  if (!readMember(*base, target)) {
    target.m = add.m;
    writeMember(*base, target.m, settings);
    return;
  }
  Member& m = target.m;
  std::vector<int> from(m.vars.size(), -1);
  for (size_t i = 0; i < m.vars.size(); ++i) {
    // For each base column, the position of the same variable in the data, or -1 when the data
    // lacks it.
    from[i] = add.m.find(m.vars[i].name);
    if (from[i] >= 0 && (add.m.vars[(size_t)from[i]].type == kVarNumeric) != (m.vars[i].type == kVarNumeric))
      fail("the variable " + m.vars[i].name + " has another type in " + data->display() + " than in " + base->display());
  }
  for (const tables::Var& v : add.m.vars)
    if (m.find(v.name) < 0)
      logLine(MsgSeverity::Warning, "The variable " + v.name + " of " + data->display() + " is not in " +
                                        base->display() + " and is not appended.");
  for (int64_t r = 0; r < add.m.nrows; ++r) {
    for (size_t i = 0; i < m.vars.size(); ++i) {
      Value v;
      // The type is set first, so that a base column without a source gets blanks or a missing
      // number according to its own type. Text longer than the base column is cut by putValue.
      v.isText = m.vars[i].type != kVarNumeric;
      if (from[i] >= 0) v = add.get(from[i], r);
      putValue(m.vars[i], v);
    }
    // When the base has a list of deletion marks, it needs an entry for each row, so it grows
    // along with nrows.
    if (!m.deleted.empty()) m.deleted.push_back(0);
    ++m.nrows;
  }
  writeMember(*base, m, settings);
}

}  // namespace

int runCode(const std::string& code, const Settings& settings) {
  std::vector<Written> written;
  // Clears the global on every way out, exceptions included. Being declared after written, it is
  // destroyed first, so g_written never points at a vector that is gone.
  struct Scope {
    explicit Scope(std::vector<Written>* w) { g_written = w; }
    ~Scope() { g_written = nullptr; }
  } scope(&written);
  try {
    // The whole text is cut into tokens before the first step runs, so an unclosed quote in the
    // last line refuses the run before any data set is read.
    const std::vector<Token> tokens = tokenize(code);
    Cursor c(tokens, settings);
    while (c.peek().kind != Tok::End) {
      if (c.isWord("data")) {
        c.next();
        runData(c, settings);
      } else if (c.isWord("transpose")) {
        c.next();
        runTranspose(c, settings);
      } else if (c.isWord("append")) {
        c.next();
        runAppend(c, settings);
      } else {
        fail("a DATA, TRANSPOSE or APPEND step expected on line " + std::to_string(c.peek().line) + c.where());
      }
    }
    // Reached only when every step has succeeded; a Failure in a step skips it and the held
    // members are dropped. Code without steps saves nothing and returns 0.
    commit(written, settings);
    return 0;
  } catch (const Failure& f) {
    logLine(MsgSeverity::Error, "Submitted code: " + f.text + ".");
    return -1;
  }
}

}  // namespace minihost::coderun
