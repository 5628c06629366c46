// parsegen: turns the procedure's grammar source and keyword table into the
// fifteen static parse tables T1..T15, written as a C++ source file that the
// frame library compiles.
//
//   parsegen KEYWORDS.tvk GRAMMAR.tvg OUT.cpp LISTING.txt [CODES.h]
//
// Grammar source format (one rule ends with ";"):
//   lhs [lhs2 ...] : alt | alt | ;    several left sides: every alternative
//                                       is added to each of them
//   "TEXT"      a keyword of the table, written exactly as stored
//   NAMEX, INT  token classes (upper-case words of the first 19 entries)
//   name        a nonterminal (lower case, digits, "_")
//   @C(a, b)    an action of class C with its arguments; @C alone has none
//   %start name      the statement sequence (gets the last nonterminal index)
//   %action @C(...)  an action that no production uses, kept in the table
//   %group id Type kPrefix [C ...]   a group of named codes, emitted as
//                    `enum Type : int` of namespace tvg in CODES.h; with
//                    classes C it names the first argument of their actions,
//                    without them it names the action classes
//   %code id Name value   one code of group id, emitted as kPrefixName
//   # ...       comment to the end of the line
//
// The tables follow from the productions by the six rules of the table
// contract: FIRST/FOLLOW, prediction entries, row packing, look-up, cheapest
// strings and string packing. Any LL(1) conflict is reported with the
// productions involved and the run fails, so the build fails. So does a code
// the grammar uses without a name, a name no action uses, or a name or value
// given twice in one group: the named codes always match the tables.
#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kTerminals = 770;
constexpr int kClassCount = 19;
using TermSet = std::bitset<kTerminals + 1>;

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "parsegen: %s\n", msg.c_str());
  std::exit(1);
}

struct Action {
  int cls;
  std::vector<int> args;
  bool operator<(const Action& o) const { return cls != o.cls ? cls < o.cls : args < o.args; }
};

struct Production {
  int lhs;                 // nonterminal index
  std::vector<int> rhs;    // symbols (terminal 1..770, nonterminal 771+i) or -(action+1)
  int line;
};

struct Grammar {
  std::vector<std::string> keywords;          // 770 entries
  std::map<std::string, int> keywordIndex;    // text -> entry
  std::vector<std::string> ntNames;           // index -> name
  std::map<std::string, int> ntIndex;
  std::vector<Production> prods;              // source order, production 0 first
  std::vector<Action> actions;
  std::map<Action, int> actionIndex;
  std::string startName;
  struct Code { std::string name; int value; int line; };
  struct Group {
    std::string id, type, prefix;
    std::vector<int> classes;   // empty: the group names action classes
    std::vector<Code> codes;
    int line;
  };
  std::vector<Group> groups;
};

std::vector<std::string> readKeywords(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::vector<std::string> out;
  std::string line;
  bool started = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!started && !line.empty() && line[0] == '#') continue;
    if (line.empty()) continue;
    started = true;
    out.push_back(line);
  }
  static const char* classes[kClassCount] = {"ENDJB", "NAMEX", "QS", "INT", "NBR", "COMPOUND", "FMT",
                                             "DATE", "TIME", "DATETIME", "MISSING", "VLITERAL",
                                             "CATNAME", "QORDS", "RESERVED1", "RESERVED2",
                                             "RESERVED3", "RESERVED4", "RESERVED5"};
  if (out.size() != (size_t)kTerminals) die("keyword table must have 770 entries, has " + std::to_string(out.size()));
  for (int i = 0; i < kClassCount; ++i)
    if (out[i] != classes[i]) die("token class " + std::to_string(i) + " must be " + classes[i]);
  for (int i = kClassCount + 1; i < kTerminals - 1; ++i)
    if (!(out[i - 1] < out[i])) die("keywords out of byte order at '" + out[i] + "'");
  if (out.back() != "$$$") die("the last entry must be the end marker $$$");
  for (const std::string& k : out)
    if (k.size() > 255) die("keyword too long: " + k);
  return out;
}

// ---------------------------------------------------------------- reading
struct Lexer {
  std::string src;
  size_t pos = 0;
  int line = 1;
  std::string file;

  [[noreturn]] void error(const std::string& m) { die(file + ":" + std::to_string(line) + ": " + m); }

  void skip() {
    while (pos < src.size()) {
      char c = src[pos];
      if (c == '\n') { ++line; ++pos; }
      else if (c == ' ' || c == '\t' || c == '\r') ++pos;
      else if (c == '#') { while (pos < src.size() && src[pos] != '\n') ++pos; }
      else break;
    }
  }
  bool eof() { skip(); return pos >= src.size(); }
  char peek() { skip(); return pos < src.size() ? src[pos] : 0; }

  // Token kinds: 'q' quoted, 'w' word, 'a' action, 'd' directive, 'n' number,
  // or the punctuation char.
  struct Tok { char kind; std::string text; Action act; int line; };

  Tok next() {
    skip();
    Tok t{0, "", {}, line};
    if (pos >= src.size()) return t;
    char c = src[pos];
    if (c == '"') {
      size_t e = src.find('"', pos + 1);
      if (e == std::string::npos) error("unterminated keyword text");
      t.kind = 'q';
      t.text = src.substr(pos + 1, e - pos - 1);
      pos = e + 1;
      return t;
    }
    if (c == '@') {
      ++pos;
      size_t b = pos;
      while (pos < src.size() && isdigit((unsigned char)src[pos])) ++pos;
      if (b == pos) error("action class expected after @");
      t.kind = 'a';
      t.act.cls = std::stoi(src.substr(b, pos - b));
      if (pos < src.size() && src[pos] == '(') {
        ++pos;
        for (;;) {
          while (pos < src.size() && (src[pos] == ' ' || src[pos] == ',')) ++pos;
          if (pos < src.size() && src[pos] == ')') { ++pos; break; }
          size_t s = pos;
          if (pos < src.size() && src[pos] == '-') ++pos;
          while (pos < src.size() && isdigit((unsigned char)src[pos])) ++pos;
          if (s == pos) error("bad action argument");
          t.act.args.push_back(std::stoi(src.substr(s, pos - s)));
        }
      }
      return t;
    }
    if (c == '%' || isalpha((unsigned char)c) || c == '_') {
      size_t b = pos++;
      while (pos < src.size() && (isalnum((unsigned char)src[pos]) || src[pos] == '_')) ++pos;
      t.kind = c == '%' ? 'd' : 'w';
      t.text = src.substr(b, pos - b);
      return t;
    }
    if (isdigit((unsigned char)c) || c == '-') {
      size_t b = pos++;
      while (pos < src.size() && isdigit((unsigned char)src[pos])) ++pos;
      if (pos - b == 1 && c == '-') error("number expected after '-'");
      t.kind = 'n';
      t.text = src.substr(b, pos - b);
      return t;
    }
    if (c == ':' || c == '|' || c == ';') {
      ++pos;
      t.kind = c;
      return t;
    }
    error(std::string("unexpected character '") + c + "'");
  }
};

int ntOf(Grammar& g, const std::string& name) {
  auto it = g.ntIndex.find(name);
  if (it != g.ntIndex.end()) return it->second;
  const int i = (int)g.ntNames.size();
  g.ntNames.push_back(name);
  g.ntIndex[name] = i;
  return i;
}

int actionOf(Grammar& g, const Action& a) {
  auto it = g.actionIndex.find(a);
  if (it != g.actionIndex.end()) return it->second;
  const int i = (int)g.actions.size();
  g.actions.push_back(a);
  g.actionIndex[a] = i;
  return i;
}

void readGrammar(Grammar& g, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  Lexer lx;
  lx.file = path;
  lx.src.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  for (int i = 0; i < kTerminals; ++i) g.keywordIndex[g.keywords[i]] = i;

  ntOf(g, "$accept");
  std::vector<Action> declared;
  // Symbols are kept by name until all nonterminals are known.
  struct RawProd { std::vector<std::string> lhs; std::vector<Lexer::Tok> rhs; int line; };
  std::vector<RawProd> raw;
  while (!lx.eof()) {
    Lexer::Tok t = lx.next();
    if (t.kind == 'd') {
      if (t.text == "%start") {
        Lexer::Tok n = lx.next();
        if (n.kind != 'w') lx.error("%start needs a nonterminal");
        g.startName = n.text;
      } else if (t.text == "%action") {
        Lexer::Tok a = lx.next();
        if (a.kind != 'a') lx.error("%action needs an action");
        declared.push_back(a.act);
      } else if (t.text == "%group") {
        Grammar::Group gr;
        gr.line = t.line;
        Lexer::Tok id = lx.next(), type = lx.next(), prefix = lx.next();
        if (id.kind != 'w' || type.kind != 'w' || prefix.kind != 'w') lx.error("%group needs an id, a type and a prefix");
        gr.id = id.text;
        gr.type = type.text;
        gr.prefix = prefix.text;
        for (const Grammar::Group& o : g.groups)
          if (o.id == gr.id) lx.error("group " + gr.id + " declared twice");
        while (lx.peek() && isdigit((unsigned char)lx.peek())) gr.classes.push_back(std::stoi(lx.next().text));
        g.groups.push_back(gr);
      } else if (t.text == "%code") {
        Lexer::Tok id = lx.next(), name = lx.next(), value = lx.next();
        if (id.kind != 'w' || name.kind != 'w' || value.kind != 'n') lx.error("%code needs a group, a name and a value");
        Grammar::Group* gr = nullptr;
        for (Grammar::Group& o : g.groups)
          if (o.id == id.text) gr = &o;
        if (!gr) lx.error("%code of an undeclared group " + id.text);
        const int v = std::stoi(value.text);
        for (const Grammar::Code& c : gr->codes) {
          if (c.name == name.text) lx.error("name " + name.text + " given twice in group " + gr->id);
          if (c.value == v) lx.error("value " + value.text + " named twice in group " + gr->id + " (" + c.name + ")");
        }
        gr->codes.push_back({name.text, v, t.line});
      } else {
        lx.error("unknown directive " + t.text);
      }
      continue;
    }
    if (t.kind != 'w') lx.error("a rule must start with a nonterminal");
    std::vector<std::string> lhs{t.text};
    Lexer::Tok n = lx.next();
    while (n.kind == 'w') { lhs.push_back(n.text); n = lx.next(); }
    if (n.kind != ':') lx.error("':' expected after the left side");
    std::vector<Lexer::Tok> cur;
    int line = lx.line;
    for (;;) {
      Lexer::Tok s = lx.next();
      if (s.kind == 0) lx.error("rule not ended with ';'");
      if (s.kind == '|' || s.kind == ';') {
        raw.push_back({lhs, cur, line});
        cur.clear();
        line = lx.line;
        if (s.kind == ';') break;
        continue;
      }
      if (s.kind == ':' || s.kind == 'd' || s.kind == 'n') lx.error("unexpected token in a rule");
      cur.push_back(s);
    }
  }
  if (g.startName.empty()) die("no %start given");
  // Nonterminals by first appearance; the statement sequence goes last.
  for (const RawProd& r : raw) {
    for (const std::string& l : r.lhs)
      if (l != g.startName) ntOf(g, l);
    for (const Lexer::Tok& s : r.rhs)
      if (s.kind == 'w' && !g.keywordIndex.count(s.text) && s.text != g.startName) {
        bool isClass = false;
        for (int i = 0; i < kClassCount; ++i) isClass |= (s.text == g.keywords[i]);
        if (!isClass) ntOf(g, s.text);
      }
  }
  const int seq = ntOf(g, g.startName);
  const int nts = (int)g.ntNames.size();
  // Production 0: the augmented start derives the sequence and the end marker.
  g.prods.push_back({0, {771 + seq, kTerminals}, 0});
  std::vector<Production> all;
  std::vector<char> defined(nts, 0);
  defined[0] = 1;
  for (const RawProd& r : raw) {
    std::vector<int> rhs;
    for (const Lexer::Tok& s : r.rhs) {
      if (s.kind == 'q') {
        auto it = g.keywordIndex.find(s.text);
        if (it == g.keywordIndex.end() || it->second < kClassCount || it->second == kTerminals - 1)
          die(path + ":" + std::to_string(s.line) + ": \"" + s.text + "\" is not a keyword of the table");
        rhs.push_back(it->second + 1);
      } else if (s.kind == 'w') {
        int cls = -1;
        for (int i = 0; i < kClassCount; ++i)
          if (s.text == g.keywords[i]) cls = i;
        if (cls >= 0) rhs.push_back(cls + 1);
        else rhs.push_back(771 + g.ntIndex.at(s.text));
      } else if (s.kind == 'a') {
        rhs.push_back(-(actionOf(g, s.act) + 1));
      }
    }
    for (const std::string& l : r.lhs) {
      const int a = g.ntIndex.at(l);
      defined[a] = 1;
      all.push_back({a, rhs, r.line});
    }
  }
  for (int i = 0; i < nts; ++i)
    if (!defined[i]) die("nonterminal '" + g.ntNames[i] + "' has no production");
  // Grouped by left side in nonterminal order, source order within.
  std::stable_sort(all.begin(), all.end(), [](const Production& a, const Production& b) { return a.lhs < b.lhs; });
  for (Production& p : all) g.prods.push_back(p);
  for (const Action& a : declared) actionOf(g, a);
  if (g.prods.size() > 32000) die("too many productions");
}

// ---------------------------------------------------------------- named codes
// Every code an action uses has a name in its group and every name is used.
void checkCodes(const Grammar& g, const std::string& path) {
  int problems = 0;
  auto report = [&](const std::string& m) {
    std::fprintf(stderr, "parsegen: %s: %s\n", path.c_str(), m.c_str());
    ++problems;
  };
  for (const Grammar::Group& gr : g.groups) {
    std::map<int, int> used;   // value -> uses
    for (const Action& a : g.actions) {
      if (gr.classes.empty()) {
        ++used[a.cls];
      } else if (std::find(gr.classes.begin(), gr.classes.end(), a.cls) != gr.classes.end()) {
        if (a.args.empty()) report("@" + std::to_string(a.cls) + " needs a code of group " + gr.id);
        else ++used[a.args[0]];
      }
    }
    std::map<int, const Grammar::Code*> named;
    for (const Grammar::Code& c : gr.codes) named[c.value] = &c;
    for (const auto& [v, n] : used)
      if (!named.count(v))
        report("code " + std::to_string(v) + " of group " + gr.id + " has no name (add \"%code " + gr.id +
               " Name " + std::to_string(v) + "\")");
    for (const Grammar::Code& c : gr.codes)
      if (!used.count(c.value))
        report("line " + std::to_string(c.line) + ": " + gr.prefix + c.name + " = " + std::to_string(c.value) +
               " is used by no action");
  }
  if (problems) die(std::to_string(problems) + " problem(s) with the named codes");
}

std::string codesHeader(const Grammar& g) {
  std::ostringstream o;
  o << "// Generated by tools/parsegen from tarvelix/frame/grammar.tvg. Do not edit.\n"
       "// The grammar's named codes: every code its actions use, by name.\n"
       "#pragma once\n\nnamespace tvg {\n";
  for (const Grammar::Group& gr : g.groups) {
    o << "\nenum " << gr.type << " : int {\n";
    for (const Grammar::Code& c : gr.codes) o << "  " << gr.prefix << c.name << " = " << c.value << ",\n";
    o << "};\n";
  }
  // The names as texts, for whoever shows or reads codes by name.
  o << "\nstruct CodeName {\n  const char* name;\n  int value;\n};\n";
  for (const Grammar::Group& gr : g.groups) {
    o << "inline constexpr CodeName k" << gr.type << "Names[] = {\n";
    for (const Grammar::Code& c : gr.codes)
      o << "  {\"" << gr.prefix << c.name << "\", " << c.value << "},\n";
    o << "};\n";
  }
  o << "\n}  // namespace tvg\n";
  return o.str();
}

// ---------------------------------------------------------------- analysis
struct Tables {
  std::vector<int16_t> t1;
  std::vector<uint16_t> t2, t3;
  std::vector<int16_t> t4, t5;
  std::vector<uint16_t> t6;
  std::vector<int16_t> t7, t8;
  std::vector<uint8_t> t9;
  std::vector<uint16_t> t10, t11;
  std::vector<uint8_t> t12, t13;
  std::vector<uint16_t> t14, t15;
  int entries = 0;
};

uint8_t terminalInsertCost(int entry, const std::string& text) {
  (void)text;
  switch (entry) {
    case 0: return 10;    // ENDJB
    case 1: return 1;     // NAMEX
    case 2: return 2;     // QS
    case 3: return 2;     // INT
    case 4: return 4;     // NBR
    case 5: return 5;     // COMPOUND
    case 6: return 3;     // FMT
    case 7: case 8: case 9: case 10: return 50;   // DATE TIME DATETIME MISSING
    default: break;
  }
  if (entry == kTerminals - 1) return 127;
  return 10;
}

uint8_t terminalDeleteCost(int entry) {
  if (entry >= 1 && entry <= 10) return 50;
  if (entry == kTerminals - 1) return 127;
  return 10;
}

std::string symName(const Grammar& g, int s) {
  if (s < 0) {
    const Action& a = g.actions[-s - 1];
    std::string r = "@" + std::to_string(a.cls);
    if (!a.args.empty()) {
      r += "(";
      for (size_t i = 0; i < a.args.size(); ++i) r += (i ? "," : "") + std::to_string(a.args[i]);
      r += ")";
    }
    return r;
  }
  if (s <= kTerminals) return s <= kClassCount ? g.keywords[s - 1] : "\"" + g.keywords[s - 1] + "\"";
  return g.ntNames[s - 771];
}

std::string prodText(const Grammar& g, int p) {
  const Production& pr = g.prods[p];
  std::string r = "production " + std::to_string(p) + " (line " + std::to_string(pr.line) + "): " +
                  g.ntNames[pr.lhs] + " ->";
  for (int s : pr.rhs) r += " " + symName(g, s);
  return r;
}

Tables build(const Grammar& g, std::string& listing) {
  const int nts = (int)g.ntNames.size();
  const int np = (int)g.prods.size();
  Tables T;

  // T1..T3
  for (int p = 0; p < np; ++p) {
    const Production& pr = g.prods[p];
    T.t2.push_back((uint16_t)T.t1.size());
    T.t3.push_back((uint16_t)pr.lhs);
    T.t1.push_back((int16_t)pr.rhs.size());
    for (auto it = pr.rhs.rbegin(); it != pr.rhs.rend(); ++it) T.t1.push_back((int16_t)*it);
  }
  if (T.t1.size() > 65535) die("T1 too large");

  // Rule 1: FIRST, nullable, FOLLOW (actions ignored).
  std::vector<TermSet> first(nts);
  std::vector<char> nullable(nts, 0);
  auto seqFirst = [&](const std::vector<int>& rhs, size_t from, TermSet& out) -> bool {
    for (size_t i = from; i < rhs.size(); ++i) {
      const int s = rhs[i];
      if (s < 0) continue;
      if (s <= kTerminals) { out.set(s); return false; }
      out |= first[s - 771];
      if (!nullable[s - 771]) return false;
    }
    return true;
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (const Production& pr : g.prods) {
      TermSet f = first[pr.lhs];
      const bool n = seqFirst(pr.rhs, 0, f);
      if (f != first[pr.lhs]) { first[pr.lhs] = f; changed = true; }
      if (n && !nullable[pr.lhs]) { nullable[pr.lhs] = 1; changed = true; }
    }
  }
  std::vector<TermSet> follow(nts);
  for (bool changed = true; changed;) {
    changed = false;
    for (const Production& pr : g.prods) {
      for (size_t i = 0; i < pr.rhs.size(); ++i) {
        const int s = pr.rhs[i];
        if (s <= kTerminals) continue;
        const int b = s - 771;
        TermSet f = follow[b];
        if (seqFirst(pr.rhs, i + 1, f)) f |= follow[pr.lhs];
        if (f != follow[b]) { follow[b] = f; changed = true; }
      }
    }
  }

  // Rule 2: prediction entries; a second production on the same entry is a conflict.
  std::vector<std::map<int, int>> rows(nts);   // terminal -> +-(p+1)
  int conflicts = 0;
  for (int p = 0; p < np; ++p) {
    const Production& pr = g.prods[p];
    TermSet f;
    const bool n = seqFirst(pr.rhs, 0, f);
    auto put = [&](int t, int v) {
      auto it = rows[pr.lhs].find(t);
      if (it != rows[pr.lhs].end() && it->second != v) {
        const int q = std::abs(it->second) - 1;
        std::fprintf(stderr, "parsegen: LL(1) conflict in %s on %s:\n  %s\n  %s\n", g.ntNames[pr.lhs].c_str(),
                     symName(g, t).c_str(), prodText(g, q).c_str(), prodText(g, p).c_str());
        ++conflicts;
      }
      rows[pr.lhs][t] = v;
    };
    for (int t = 1; t <= kTerminals; ++t)
      if (f.test(t)) put(t, p + 1);
    if (n)
      for (int t = 1; t <= kTerminals; ++t)
        if (follow[pr.lhs].test(t) && !f.test(t)) put(t, -(p + 1));
  }
  if (conflicts) die(std::to_string(conflicts) + " LL(1) conflict(s); the grammar is not LL(1)");
  for (const auto& r : rows) T.entries += (int)r.size();

  // Rule 3: row packing.
  std::vector<int> order(nts);
  for (int i = 0; i < nts; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return rows[a].size() > rows[b].size(); });
  std::vector<int> t4;
  std::vector<char> used;
  T.t5.assign(nts, 0);
  for (int a : order) {
    if (rows[a].empty()) { T.t5[a] = 0; continue; }
    const int minT = rows[a].begin()->first;
    for (int b = -minT;; ++b) {
      bool ok = true;
      for (const auto& [t, v] : rows[a]) {
        const int pos = b + t;
        if (pos < (int)used.size() && used[pos]) { ok = false; break; }
      }
      if (!ok) continue;
      for (const auto& [t, v] : rows[a]) {
        const int pos = b + t;
        if (pos >= (int)used.size()) { used.resize(pos + 1, 0); t4.resize(pos + 1, 0); }
        used[pos] = 1;
        t4[pos] = v;
      }
      if (b < -32768 || b > 32767) die("row base out of 16-bit range");
      T.t5[a] = (int16_t)b;
      break;
    }
  }
  for (int v : t4) T.t4.push_back((int16_t)v);

  // T6..T8: actions and shared argument lists.
  std::map<std::vector<int>, int> lists;
  for (const Action& a : g.actions) {
    T.t6.push_back((uint16_t)a.cls);
    if (a.args.empty()) { T.t7.push_back(-1); continue; }
    auto it = lists.find(a.args);
    if (it == lists.end()) {
      const int off = (int)T.t8.size();
      T.t8.push_back((int16_t)a.args.size());
      for (int x : a.args) T.t8.push_back((int16_t)x);
      it = lists.emplace(a.args, off).first;
    }
    T.t7.push_back((int16_t)it->second);
  }

  // T9..T12: the keyword table.
  for (int k = 0; k < kTerminals; ++k) {
    T.t10.push_back((uint16_t)T.t9.size());
    T.t9.push_back((uint8_t)g.keywords[k].size());
    for (char c : g.keywords[k]) T.t9.push_back((uint8_t)c);
    T.t11.push_back((uint16_t)(k + 1));
    T.t12.push_back(terminalDeleteCost(k));
  }

  // Rule 5: cheapest strings.
  const int64_t kInf = INT64_MAX / 4;
  std::vector<int64_t> cost(nts, kInf);
  std::vector<int> chosen(nts, -1);
  std::vector<int> termCost(kTerminals + 1);
  for (int k = 0; k < kTerminals; ++k) termCost[k + 1] = terminalInsertCost(k, g.keywords[k]);
  for (bool changed = true; changed;) {
    changed = false;
    for (int p = 0; p < np; ++p) {
      const Production& pr = g.prods[p];
      int64_t c = 0;
      for (int s : pr.rhs) {
        if (s < 0) continue;
        if (s <= kTerminals) c += termCost[s];
        else if (cost[s - 771] >= kInf) { c = kInf; break; }
        else c += cost[s - 771];
      }
      if (c < cost[pr.lhs]) { cost[pr.lhs] = c; chosen[pr.lhs] = p; changed = true; }
    }
  }
  for (int a = 0; a < nts; ++a)
    if (cost[a] >= kInf) die("nonterminal '" + g.ntNames[a] + "' derives no terminal string");
  T.t13.resize(kTerminals + nts);
  for (int t = 1; t <= kTerminals; ++t) T.t13[t - 1] = (uint8_t)termCost[t];
  for (int a = 0; a < nts; ++a) T.t13[kTerminals + a] = (uint8_t)std::min<int64_t>(cost[a], 127);
  T.t13[kTerminals + 0] = 127;
  std::vector<std::vector<int>> strings(nts);
  std::function<void(int, std::vector<int>&)> expand = [&](int a, std::vector<int>& out) {
    for (int s : g.prods[chosen[a]].rhs) {
      if (s < 0) continue;
      if (s <= kTerminals) out.push_back(s);
      else expand(s - 771, out);
    }
  };
  for (int a = 1; a < nts; ++a) expand(a, strings[a]);

  // Rule 6: string packing.
  T.t14.assign(nts, 0);
  for (int a = 0; a < nts; ++a) {
    std::vector<uint16_t> w;
    w.push_back((uint16_t)strings[a].size());
    for (int s : strings[a]) w.push_back((uint16_t)s);
    auto it = std::search(T.t15.begin(), T.t15.end(), w.begin(), w.end());
    if (it != T.t15.end()) {
      T.t14[a] = (uint16_t)(it - T.t15.begin());
    } else {
      T.t14[a] = (uint16_t)T.t15.size();
      T.t15.insert(T.t15.end(), w.begin(), w.end());
    }
  }

  // A readable listing for people who debug the grammar.
  std::ostringstream ls;
  ls << "nonterminals " << nts << ", productions " << np << ", actions " << g.actions.size()
     << ", prediction entries " << T.entries << ", T4 words " << T.t4.size() << ", T15 words " << T.t15.size()
     << "\n\n";
  for (int p = 0; p < np; ++p) ls << prodText(g, p) << "\n";
  ls << "\n";
  for (int a = 0; a < nts; ++a) {
    ls << a << " " << g.ntNames[a] << " cost " << cost[a] << ":";
    for (int s : strings[a]) ls << " " << symName(g, s);
    ls << "\n";
  }
  listing = ls.str();
  return T;
}

// ---------------------------------------------------------------- output
template <typename V>
void emit(std::ostream& o, const char* name, const char* type, const V& v) {
  o << "alignas(8) const struct { uint64_t n; " << type << " d[" << (v.empty() ? 1 : v.size()) << "]; } " << name
    << " = {" << v.size() << "u, {";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i % 16 == 0) o << "\n  ";
    o << (long)v[i] << ",";
  }
  o << "}};\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) die("usage: parsegen KEYWORDS GRAMMAR OUT.cpp [LISTING [CODES.h]]");
  Grammar g;
  g.keywords = readKeywords(argv[1]);
  readGrammar(g, argv[2]);
  checkCodes(g, argv[2]);
  std::string listing;
  Tables T = build(g, listing);
  if ((int)g.ntNames.size() + kTerminals > 32767) die("too many symbols");

  std::ostringstream o;
  o << "// Generated by tools/parsegen from tarvelix/frame/grammar.tvg and keywords.tvk. Do not edit.\n"
       "#include <cstdint>\n#include \"tarvelix/frame/parsetab.h\"\n\nnamespace {\n";
  emit(o, "t1", "int16_t", T.t1);
  emit(o, "t2", "uint16_t", T.t2);
  emit(o, "t3", "uint16_t", T.t3);
  emit(o, "t4", "int16_t", T.t4);
  emit(o, "t5", "int16_t", T.t5);
  emit(o, "t6", "uint16_t", T.t6);
  emit(o, "t7", "int16_t", T.t7);
  emit(o, "t8", "int16_t", T.t8);
  emit(o, "t9", "uint8_t", T.t9);
  emit(o, "t10", "uint16_t", T.t10);
  emit(o, "t11", "uint16_t", T.t11);
  emit(o, "t12", "uint8_t", T.t12);
  emit(o, "t13", "uint8_t", T.t13);
  emit(o, "t14", "uint16_t", T.t14);
  emit(o, "t15", "uint16_t", T.t15);
  o << "}  // namespace\n\nconst ParseTableSet kParseTableSet = {\n  {t1.d, t2.d, t3.d, t4.d, t5.d, t6.d, t7.d, t8.d, t9.d, "
       "t10.d, t11.d, t12.d, t13.d, t14.d, t15.d},\n  {";
  const size_t counts[15] = {T.t1.size(), T.t2.size(), T.t3.size(), T.t4.size(), T.t5.size(),
                             T.t6.size(), T.t7.size(), T.t8.size(), T.t9.size(), T.t10.size(),
                             T.t11.size(), T.t12.size(), T.t13.size(), T.t14.size(), T.t15.size()};
  for (size_t c : counts) o << c << "u, ";
  o << "},\n  " << T.entries << "u,\n};\n";

  const std::string text = o.str();
  {
    std::ofstream out(argv[3], std::ios::binary);
    out << text;
    if (!out) die(std::string("cannot write ") + argv[3]);
  }
  if (argc > 4) {
    std::ofstream l(argv[4], std::ios::binary);
    l << listing;
  }
  if (argc > 5) {
    // Rewritten only when it changes, so a grammar edit that keeps every
    // code recompiles nothing that includes it.
    const std::string h = codesHeader(g);
    std::string old;
    {
      std::ifstream in(argv[5], std::ios::binary);
      if (in) old.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (old != h) {
      std::ofstream out(argv[5], std::ios::binary);
      out << h;
      if (!out) die(std::string("cannot write ") + argv[5]);
    }
  }
  return 0;
}
