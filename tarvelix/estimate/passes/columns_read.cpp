// The columns of DATA= a FIT reads: the host holds only those.
//
// A column is read when any part of the task can read it: the program
// (its reads and assignments, arrays through their elements, lags), the
// lists the statements and the setup resolved (BY, ID, WEIGHT, RANGE,
// OUTVARS, INITIAL= and START= values, instruments, the model lists, the
// equations' names, the differential equations' states, inputs and time
// variable) and OUT=, which writes every numeric data variable. Options
// name variables in forms no list keeps (a test's regressors, a variable
// of an error model, a name range), so every word of every statement of
// the run group that names a column keeps it too, and a list written as a
// range or as _ALL_, _NUMERIC_ or _CHARACTER_ keeps the columns it can
// cover. The list is a superset: a column kept without need costs memory
// only, a column dropped that is read would be wrong.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/parser.h"
#include "host/program.h"
#include "host/tables.h"
#include "host/textcase.h"
#include "tarvelix/estimate/fitstate.h"
#include "tarvelix/estimate/passes/columns_read.h"
#include "tarvelix/estimate/passes/passes.h"
#include "tarvelix/integrate/dertrec.h"
#include "tarvelix/frame/runctx.h"

namespace {

// True when the program reads or writes the data variable s, or a
// statement, a model list or the classification marked it in any way. A
// column whose symbol carries only the data mark the binding of DATA= gave
// it is one the program never reads.
bool programReads(const SymbolRecord* s) {
  if (s->flags[kSymFlagA] != kSymAData || s->cls != kSymUnclassified || s->lag != 0 || s->info || s->result)
    return true;
  for (size_t i = 1; i < sizeof s->flags; ++i)
    if (s->flags[i]) return true;
  return false;
}

bool nameStart(char c) { return std::isalpha((unsigned char)c) || c == '_'; }
bool nameChar(char c) { return std::isalnum((unsigned char)c) || c == '_'; }

// The column set with the symbols and lists of the run, which name their
// columns by number or by name.
struct Columns : ColumnSet {
  using ColumnSet::add;
  void add(const SymbolRecord* s) {
    if (!s) return;
    if (s->column > 0) add(s->column);
    // a symbol that is not the data set's own (made by an option list
    // before DATA= was bound) still names the column
    else if (s->name) add(find(std::string_view(s->name, s->nameLen)));
  }
  void add(const SymbolList& l) {
    for (int32_t i = 0; i < l.count; ++i) add(l.items[i]);
  }
};

}  // namespace

void zeltobs_textcolumns(ColumnSet& cols, std::string_view text) {
  struct Word {
    std::string_view w;
    size_t end;
  };
  std::vector<Word> words;
  for (size_t i = 0; i < text.size();) {
    if (nameStart(text[i]) && (i == 0 || !nameChar(text[i - 1]))) {
      size_t j = i;
      while (j < text.size() && nameChar(text[j])) ++j;
      words.push_back({text.substr(i, j - i), j});
      i = j;
    } else {
      ++i;
    }
  }
  auto dashesAfter = [&](size_t from, size_t to) {
    size_t n = 0;
    for (size_t k = from; k < to; ++k) {
      if (text[k] == '-') ++n;
      else if (!std::isspace((unsigned char)text[k])) return (size_t)0;
    }
    return n;
  };
  auto splitNumber = [](std::string_view w, std::string_view& stem, long long& n) {
    size_t d = w.size();
    while (d > 0 && std::isdigit((unsigned char)w[d - 1])) --d;
    if (d == w.size() || d == 0 || w.size() - d > 9) return false;
    stem = w.substr(0, d);
    n = std::stoll(std::string(w.substr(d)));
    return true;
  };
  for (size_t k = 0; k < words.size(); ++k) {
    const std::string u = asciiUpper(words[k].w);
    if (u == "_ALL_" || u == "_NUMERIC_" || u == "_CHARACTER_" || u == "_CHAR_") cols.all(false);
    const int32_t c = cols.find(u);
    cols.add(c);
    if (k + 1 >= words.size()) continue;
    const size_t next = (size_t)(words[k + 1].w.data() - text.data());
    const size_t dashes = dashesAfter(words[k].end, next);
    if (dashes == 1) {
      // X1-X10, or A-NUMERIC-D / A-CHARACTER-D / A-CHAR-D
      const std::string mid = asciiUpper(words[k + 1].w);
      if ((mid == "NUMERIC" || mid == "CHARACTER" || mid == "CHAR") && k + 2 < words.size() &&
          dashesAfter(words[k + 1].end, (size_t)(words[k + 2].w.data() - text.data())) == 1) {
        const int32_t a = c, b = cols.find(words[k + 2].w);
        if (a > 0 && b > 0)
          for (int32_t v = std::min(a, b); v <= std::max(a, b); ++v) cols.add(v);
        continue;
      }
      std::string_view s1, s2;
      long long n1 = 0, n2 = 0;
      if (splitNumber(words[k].w, s1, n1) && splitNumber(words[k + 1].w, s2, n2) && asciiUpper(s1) == asciiUpper(s2)) {
        // only names that exist matter: walk the columns, not the range
        const std::string stem = asciiUpper(s1);
        for (const auto& [name, number] : cols.byName) {
          std::string_view st;
          long long n = 0;
          if (splitNumber(name, st, n) && st == stem && n >= std::min(n1, n2) && n <= std::max(n1, n2)) cols.add(number);
        }
      }
    } else if (dashes == 2) {
      const int32_t a = c, b = cols.find(words[k + 1].w);
      if (a > 0 && b > 0)
        for (int32_t v = std::min(a, b); v <= std::max(a, b); ++v) cols.add(v);
    }
  }
}

std::vector<int32_t> zeltobs_fitcolumns(RunContext* run, HostTable* t) {
  Columns cols;
  int32_t vars = 0;
  qzTableNameGet(t, &vars);
  cols.keep.assign((size_t)std::max(vars, 0) + 1, 0);
  cols.numeric.assign(cols.keep.size(), 0);
  for (int32_t i = 1; i <= vars; ++i) {
    HostVarDesc d{};
    if (qzTableVarDesc(t, i, &d) != 0) continue;
    cols.numeric[(size_t)i] = d.type == kVarNumeric;
    if (d.name && d.nameLen > 0) {
      std::string_view n(d.name, d.nameLen);
      while (!n.empty() && n.back() == ' ') n.remove_suffix(1);
      cols.byName.emplace(asciiUpper(n), i);
    }
  }
  ProcState* ps = run->ps;
  DataSetState* ds = run->ds;
  // The program.
  for (SymbolRecord* s = qzSymFirst(run->program); s; s = s->next) {
    if (s->column > 0 && programReads(s)) cols.add(s->column);
    // an array's elements are read through the array
    if (s->kind == 'a' && s->elements)
      for (int32_t i = 0; i < s->nElements; ++i) cols.add(s->elements[i]);
  }
  // The lists of the statements and of the setup.
  for (const SymbolList& l : ps->modelLists) cols.add(l);
  cols.add(ds->byVars);
  cols.add(ds->outVars);
  cols.add(ds->idTypeList);
  cols.add(ds->range.var);
  cols.add(ds->range.varNumber);
  cols.add(ps->print.timeSymbol);
  if (const StmtOptions* o = run->opts) {
    cols.add(o->weightVar);
    cols.add(o->instList);
    cols.add(o->initList);
    cols.add(o->startList);
    cols.add(o->eqList);
  }
  if (const FitState* f = run->fit) {
    for (const FitProblem& p : f->prob) {
      cols.add(p.eqSyms);
      cols.add(p.nameSyms);
    }
    cols.add(f->instList);
    cols.add(f->varEqs);
    cols.add(f->dfSym);
    cols.add(f->likeSym);
    if (const DertRecord* d = f->dert) {
      cols.add(d->stateVars);
      cols.add(d->exogVars);
      cols.add(d->algVars);
      cols.add(d->timeVar);
      for (int32_t i = 0; d->initSym && i < d->nd; ++i) cols.add(d->initSym[i]);
    }
  }
  // The weight the program may give, by its reserved name.
  cols.add(cols.find("_WEIGHT_"));
  // Every word of the run group's statements.
  for (auto* n = static_cast<const StmtNode*>(run->stmtList); n; n = n->next)
    if (n->text && n->textLen > 0) zeltobs_textcolumns(cols, std::string_view(n->text, (size_t)n->textLen));
  // OUT= writes every numeric data variable with its values.
  if (ds->holders[kHoldOut].table) cols.all(true);
  std::vector<int32_t> keep;
  for (size_t c = 1; c < cols.keep.size(); ++c)
    if (cols.keep[c]) keep.push_back((int32_t)c);
  return keep;
}
