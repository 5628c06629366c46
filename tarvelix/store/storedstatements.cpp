// Stored statements back as statement text (see storedstatements.h).
#include "tarvelix/store/storedstatements.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "tarvelix/frame/strquote.h"

bool modstore_commentmarker(const std::string& t) {
  return t.find("/*") != std::string::npos || t.find("*/") != std::string::npos;
}

namespace {

constexpr size_t kMaxStatementText = 65536;

// An expression as stored: not empty, one line, no statement end, no
// string, no comment marker, its parentheses balanced.
bool plainExpression(const std::string& t) {
  if (t.size() > kMaxStatementText || modstore_commentmarker(t)) return false;
  int depth = 0;
  bool any = false;
  for (char c : t) {
    if (c == ';' || c == '\'' || c == '"' || ((unsigned char)c < 0x20 && c != '\t') || c == 0x7f) return false;
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) return false;
    if (c != ' ' && c != '\t') any = true;
  }
  return any && depth == 0;
}

// A label or a name as stored: a line of printable text without a
// comment marker.
bool plainLabel(const std::string& t) {
  if (t.size() > 256 || modstore_commentmarker(t)) return false;
  for (char c : t)
    if ((unsigned char)c < 0x20 || c == 0x7f) return false;
  return true;
}

struct Term {
  std::string label;  // empty: none
  std::string expr;
};

// The terms of a TEST or ESTIMATE text: split at the commas outside
// parentheses, each term maybe led by a quoted label. False when the text
// is not of that form.
bool terms(const std::string& t, std::vector<Term>* out) {
  if (t.size() > kMaxStatementText) return false;
  size_t i = 0;
  const size_t n = t.size();
  for (;;) {
    Term term;
    while (i < n && t[i] == ' ') ++i;
    if (i < n && (t[i] == '\'' || t[i] == '"')) {
      const char q = t[i++];
      bool closed = false;
      while (i < n) {
        if (t[i] == q) {
          if (i + 1 < n && t[i + 1] == q) {
            term.label += q;
            i += 2;
            continue;
          }
          closed = true;
          ++i;
          break;
        }
        term.label += t[i++];
      }
      if (!closed || term.label.empty() || !plainLabel(term.label)) return false;
      while (i < n && t[i] == ' ') ++i;
    }
    int depth = 0;
    const size_t from = i;
    while (i < n && !(depth == 0 && t[i] == ',')) {
      if (t[i] == '(') ++depth;
      if (t[i] == ')') --depth;
      ++i;
    }
    term.expr = t.substr(from, i - from);
    if (!plainExpression(term.expr)) return false;
    out->push_back(std::move(term));
    if (i >= n) return true;
    ++i;  // the comma
  }
}

// Terms in parentheses of their own, each after its label when it has one.
std::string termText(const std::vector<Term>& ts) {
  std::string s;
  for (size_t k = 0; k < ts.size(); ++k) {
    if (k) s += ", ";
    if (!ts[k].label.empty()) s += modstore_quoted(ts[k].label) + " ";
    s += "(" + ts[k].expr + ")";
  }
  return s;
}

}  // namespace

bool modstore_boundoperand(const std::string& v) {
  if (isHostName(v, 32)) return true;
  if (v.empty() || v.size() > 40 || std::isspace((unsigned char)v[0])) return false;
  char* end = nullptr;
  const double x = std::strtod(v.c_str(), &end);
  // The whole text is the number (a NUL inside it ends strtod early).
  return end != v.c_str() && end == v.c_str() + v.size() && std::isfinite(x);
}

bool modstore_hypterms(const std::string& text, std::vector<std::pair<std::string, std::string>>* out) {
  std::vector<Term> ts;
  if (!terms(text, &ts)) return false;
  for (Term& t : ts) out->emplace_back(std::move(t.label), std::move(t.expr));
  return true;
}

std::string modstore_quoted(const std::string& text) {
  std::string s = "'";
  for (char c : text) {
    s += c;
    if (c == '\'') s += '\'';
  }
  return s + "'";
}

std::string modstore_boundstext(const std::vector<std::string>& lower, const std::vector<std::string>& upper,
                                const std::vector<std::string>& strictLower,
                                const std::vector<std::string>& strictUpper) {
  std::string s;
  for (size_t j = 0; j < lower.size() && j < upper.size(); ++j)
    s += (s.empty() ? "" : ", ") + lower[j] + " <= " + upper[j];
  for (size_t j = 0; j < strictLower.size() && j < strictUpper.size(); ++j)
    s += (s.empty() ? "" : ", ") + strictLower[j] + " < " + strictUpper[j];
  return s;
}

namespace {

// Why the n-th stored statement of a kind (from 1, in the order stored)
// cannot be handed over for a comment marker in it; "" when it holds none.
// A marker would let the lexer skip text between two stored pieces.
std::string markerWhy(const char* kind, size_t n, const std::string& label, const std::string& text) {
  const char* where = modstore_commentmarker(label) ? "label" : modstore_commentmarker(text) ? "text" : nullptr;
  if (!where) return "";
  return std::string("the stored ") + kind + " " + std::to_string(n) + " holds a comment marker (\"/*\" or \"*/\") in its " +
         where;
}

}  // namespace

std::string modstore_statementtext(const LoadedStatements& st, std::string* why) {
  std::string out;
  for (size_t k = 0; k < st.restricts.size(); ++k) {
    const std::string& r = st.restricts[k];
    if (std::string m = markerWhy("RESTRICT statement", k + 1, "", r); !m.empty()) {
      *why = m;
      return "";
    }
    if (!plainExpression(r)) {
      *why = "a stored RESTRICT statement is not an expression list";
      return "";
    }
    out += "restrict " + r + ";\n";
  }
  for (const LoadedStatements::Bounds& b : st.bounds) {
    if (b.lower.size() != b.upper.size() || b.strictLower.size() != b.strictUpper.size()) {
      *why = "a stored BOUNDS statement has sides of different lengths";
      return "";
    }
    for (const auto* side : {&b.lower, &b.upper, &b.strictLower, &b.strictUpper})
      for (const std::string& v : *side)
        if (!modstore_boundoperand(v)) {
          *why = "a stored BOUNDS statement names '" + v.substr(0, 40) + "', which is neither a name nor a number";
          return "";
        }
    const std::string t = modstore_boundstext(b.lower, b.upper, b.strictLower, b.strictUpper);
    if (!t.empty()) out += "bounds " + t + ";\n";
  }
  for (size_t k = 0; k < st.tests.size(); ++k) {
    const LoadedStatements::Hypothesis& h = st.tests[k];
    if (std::string m = markerWhy("TEST statement", k + 1, h.label, h.text); !m.empty()) {
      *why = m;
      return "";
    }
    std::vector<Term> ts;
    if (!terms(h.text, &ts) || !plainLabel(h.label)) {
      *why = "a stored TEST statement is not an expression list";
      return "";
    }
    for (Term& t : ts) t.label.clear();  // a TEST is named as a whole
    std::string opts;
    if (h.wald) opts += " wald";
    if (h.lr) opts += " lr";
    if (h.lm) opts += " lm";
    out += "test " + (h.label.empty() ? std::string() : modstore_quoted(h.label) + " ") + termText(ts) +
           (opts.empty() ? "" : " /" + opts) + ";\n";
  }
  // ESTIMATE terms, a statement for each stored statement: the terms
  // keep their order and their labels.
  std::vector<Term> one;
  for (size_t k = 0; k < st.estimates.size(); ++k) {
    const LoadedStatements::Hypothesis& h = st.estimates[k];
    if (std::string m = markerWhy("ESTIMATE term", k + 1, h.label, h.text); !m.empty()) {
      *why = m;
      return "";
    }
    std::vector<Term> ts;
    if (!terms(h.text, &ts) || !plainLabel(h.label) || (!h.label.empty() && ts.size() != 1)) {
      *why = "a stored ESTIMATE statement is not a list of terms";
      return "";
    }
    if (!h.label.empty()) ts[0].label = h.label;
    one.insert(one.end(), ts.begin(), ts.end());
    if (k + 1 == st.estimates.size() || st.estimates[k + 1].statement != h.statement) {
      out += "estimate " + termText(one) + ";\n";
      one.clear();
    }
  }
  return out;
}

bool modstore_labeltext(const std::string& label) { return plainLabel(label); }
