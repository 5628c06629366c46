/*
 * Assigns each variable an equation by repeated greedy sweeps over a sparse incidence pattern read
 * from the program's dependency lists. eqvarmatch builds the pattern in a MatchState, accepts the
 * plain diagonal when it exists and otherwise calls sweep while variables are unmatched. A sweep
 * picks pairs from the rows and columns with the fewest entries left, and take records each pair
 * by setting the row's degree to 0. eqvarelim must follow, since it strikes those rows and columns
 * and recomputes the minima that steer the next sweep. A status of -1 in the shared state ends the
 * work.
 */
#include "tarvelix/structure/eqvarmatch.h"

#include <climits>
#include <cstring>

#include "host/msg.h"
#include "host/pool.h"
#include "host/program.h"
#include "msg_codes.h"

namespace {

using msg235::kDomain;
// In flag byte D, a bit no other pass uses (the estimation keeps its own
// marks there across tasks).
constexpr uint8_t kListedMark = 0x80;  // in flag byte D
constexpr int32_t kDone = INT32_MAX;   // a finished row or column

// Finished rows and columns hold INT32_MAX, so they drop out of the minimum by themselves.
void minima(MatchState& s) {
  s.minRow = s.minCol = kDone;
  for (int32_t e = 0; e < s.n; ++e) s.minRow = s.rowDeg[e] < s.minRow ? s.rowDeg[e] : s.minRow;
  for (int32_t v = 0; v < s.m; ++v) s.minCol = s.colDeg[v] < s.minCol ? s.colDeg[v] : s.minCol;
}

// The variables of row e as built, one log line each, then message 614.
void fail(MatchState& s, int32_t e) {
  // The listing reads built because elimination may have overwritten this row's entries with -1. A
  // negative e means that no single row is to blame.
  if (e >= 0)
    for (int32_t k = s.rowStart[e]; k < s.rowStart[e + 1]; ++k) {
      const SymbolRecord* v = s.vars->items[s.built[k]];
      qzLogPrintf(MsgSeverity::Note, "%.*s", (int)v->nameLen, v->name);
    }
  qzMsgPut(kDomain, msg235::kEquationsCannotMatchedVariablesNumbers);
  s.status = -1;
}

}  // namespace

// Example: with rows 0:{0,1} and 1:{0}, row 1 has taken variable 0. Variable 0 then leaves row 0,
// whose degree falls from 2 to 1, and column 0 is finished, so the next sweep can give variable 1
// to row 0.
void eqvarelim(MatchState& s) {
  for (int32_t e = 0; e < s.n; ++e) {
    if (s.rowDeg[e] != 0) continue;
    s.rowDeg[e] = kDone;
    int32_t v = -1;
    for (int32_t k = s.rowStart[e]; k < s.rowStart[e + 1] && v < 0; ++k)
      if (s.entries[k] >= 0 && s.match[s.entries[k]] == e) v = s.entries[k];
    if (v < 0) continue;  // a row left without variables: nothing to eliminate
    if (s.colDeg[v] == kDone) {
      fail(s, -1);
      return;
    }
    if (s.colDeg[v] > 1)
      for (int32_t r = 0; r < s.n; ++r) {
        // Striking v from a row already taken in this sweep would push its degree from 0 to -1,
        // and the outer loop would then never finish it.
        if (r == e || s.rowDeg[r] == kDone || s.rowDeg[r] <= 0) continue;
        for (int32_t k = s.rowStart[r]; k < s.rowStart[r + 1]; ++k)
          if (s.entries[k] == v) {
            s.entries[k] = -1;
            --s.rowDeg[r];
            break;
          }
      }
    // Row e is used up, so each other open variable in it has one equation fewer to choose from.
    for (int32_t k = s.rowStart[e]; k < s.rowStart[e + 1]; ++k) {
      const int32_t w = s.entries[k];
      if (w >= 0 && w != v && s.colDeg[w] != kDone) --s.colDeg[w];
    }
    s.colDeg[v] = kDone;
  }
  minima(s);
}

namespace {

void take(MatchState& s, int32_t e, int32_t v, int32_t& unmatched) {
  s.match[v] = e;
  s.rowDeg[e] = 0;
  --unmatched;
}

// One sweep; false when the matching failed.
bool sweep(MatchState& s, int32_t& unmatched) {
  if (s.minRow == 1) {
    bool any = false;
    for (int32_t e = 0; e < s.n; ++e) {
      if (s.rowDeg[e] != 1) continue;
      int32_t v = -1;
      for (int32_t k = s.rowStart[e]; k < s.rowStart[e + 1] && v < 0; ++k) v = s.entries[k];
      if (v < 0) continue;
      // Two rows whose only variable is the same, such as {3} and {3}, cannot both be served; the
      // first has taken it.
      if (s.match[v] != -1) {
        eqvarelim(s);
        fail(s, e);
        return false;
      }
      take(s, e, v, unmatched);
      any = true;
    }
    if (any) {
      eqvarelim(s);
      return s.status >= 0;
    }
  }
  if (s.minCol == 1) {
    bool any = false;
    for (int32_t e = 0; e < s.n; ++e) {
      if (s.rowDeg[e] == kDone || s.rowDeg[e] == 0) continue;
      int32_t got = -1;
      for (int32_t k = s.rowStart[e]; k < s.rowStart[e + 1]; ++k) {
        const int32_t v = s.entries[k];
        if (v < 0 || s.colDeg[v] != 1) continue;
        // Two variables that occur in this row alone would both need it, but a row determines just
        // one.
        if (got >= 0) {
          fail(s, e);
          return false;
        }
        got = v;
      }
      if (got >= 0) {
        take(s, e, got, unmatched);
        any = true;
      }
    }
    if (any) {
      eqvarelim(s);
      return s.status >= 0;
    }
  }
  // The choice is no longer forced, so one pair is taken and the degrees are refreshed. minRow can
  // be 0 when elimination emptied a row the loop had already passed; nothing is taken then, and
  // eqvarelim finishes that row.
  if (s.minRow < s.minCol) {
    for (int32_t e = 0; e < s.n; ++e) {
      if (s.rowDeg[e] != s.minRow) continue;
      int32_t best = -1;
      for (int32_t k = s.rowStart[e]; k < s.rowStart[e + 1]; ++k) {
        const int32_t v = s.entries[k];
        if (v >= 0 && (best < 0 || s.colDeg[v] < s.colDeg[best])) best = v;
      }
      if (best >= 0) {
        take(s, e, best, unmatched);
        break;
      }
    }
    eqvarelim(s);
    return s.status >= 0;
  }
  int32_t bestE = -1, bestV = -1;
  for (int32_t e = 0; e < s.n; ++e) {
    if (s.rowDeg[e] == kDone) continue;
    for (int32_t k = s.rowStart[e]; k < s.rowStart[e + 1]; ++k) {
      const int32_t v = s.entries[k];
      if (v >= 0 && s.colDeg[v] == s.minCol && (bestE < 0 || s.rowDeg[e] < s.rowDeg[bestE])) {
        bestE = e;
        bestV = v;
      }
    }
  }
  // No open row holds a variable of the smallest column degree, for instance when a variable
  // occurs in no equation.
  if (bestE < 0) {
    fail(s, -1);
    return false;
  }
  take(s, bestE, bestV, unmatched);
  eqvarelim(s);
  return s.status >= 0;
}

}  // namespace

int eqvarmatch(const SymbolList* equations, const SymbolList* variables, int32_t* result, ProgramHandle* program) {
  const int32_t n = equations ? equations->count : 0;
  const int32_t m = variables ? variables->count : 0;
  // The arrays are sized by the equations: more variables cannot be held.
  if (m > n) return 1;
  ProgramDeps* deps = program ? program->deps : nullptr;
  for (int32_t j = 0; j < m; ++j) {
    // The walk below turns a dependency into its column number through this index.
    variables->items[j]->index = j;
    variables->items[j]->flags[kSymFlagD] |= kListedMark;
  }
  auto clearMarks = [&] {
    for (int32_t j = 0; j < m; ++j) variables->items[j]->flags[kSymFlagD] &= (uint8_t)~kListedMark;
  };
  auto isListed = [](const SymbolRecord* s) { return s && (s->flags[kSymFlagD] & kListedMark); };
  HostPool* pool = qzPoolCreate("EQVARMATCH", 2048, 4096);
  MatchState s;
  s.n = n;
  s.m = m;
  s.vars = variables;
  s.match = result;
  auto alloc = [&](int64_t count) {
    return static_cast<int32_t*>(qzPoolAlloc(pool, (size_t)(count > 0 ? count : 1) * sizeof(int32_t), kPoolZero));
  };
  s.rowStart = pool ? alloc(n + 1) : nullptr;
  s.rowDeg = pool ? alloc(n + 1) : nullptr;
  s.colDeg = pool ? alloc(n + 1) : nullptr;
  if (!s.rowStart || !s.rowDeg || !s.colDeg) {
    qzPoolDestroy(pool);
    clearMarks();
    return 1;
  }
  auto walk = [&](int32_t e, auto&& f) {
    SymbolRecord* eq = equations->items[e];
    if (!qzDepListHas(deps, eq, 0, 1, 0)) return;
    for (SymbolRecord* d = qzDepListNext(deps, eq, nullptr, 0, 1); d; d = qzDepListNext(deps, eq, d, 0, 1))
      if (isListed(d)) f(d->index);
  };
  // The first walk counts and the second fills, so both must see the same dependencies. Row
  // lengths 2, 0, 3 give rowStart 0, 2, 2, 5.
  for (int32_t e = 0; e < n; ++e) {
    int32_t len = 0;
    walk(e, [&](int32_t) { ++len; });
    s.rowStart[e + 1] = s.rowStart[e] + len;
  }
  const int32_t nnz = s.rowStart[n];
  s.entries = alloc(nnz);
  s.built = alloc(nnz);
  if (!s.entries || !s.built) {
    qzPoolDestroy(pool);
    clearMarks();
    return 1;
  }
  for (int32_t e = 0, k = 0; e < n; ++e)
    walk(e, [&](int32_t v) {
      s.entries[k] = s.built[k] = v;
      ++k;
      ++s.colDeg[v];
    });
  for (int32_t v = 0; v < n; ++v) result[v] = -1;
  for (int32_t e = 0; e < n; ++e) s.rowDeg[e] = s.rowStart[e + 1] - s.rowStart[e];

  // When each equation e contains variable e, the identity is already a full matching and the
  // sweeps are skipped; an empty system passes here too.
  bool diagonal = m == n;
  for (int32_t e = 0; e < n && diagonal; ++e) {
    bool has = false;
    for (int32_t k = s.rowStart[e]; k < s.rowStart[e + 1] && !has; ++k) has = s.entries[k] == e;
    diagonal = has;
  }
  if (diagonal) {
    for (int32_t v = 0; v < n; ++v) result[v] = v;
  } else {
    minima(s);
    // Only the listed variables can be matched.
    int32_t unmatched = m;
    for (int32_t sweeps = 0; unmatched > 0 && sweeps < 2 * n && s.status >= 0; ++sweeps)
      if (!sweep(s, unmatched)) break;
    if (s.status >= 0 && unmatched > 0) fail(s, -1);  // out of sweeps: not a success
  }
  qzPoolDestroy(pool);
  if (s.status < 0) {
    clearMarks();
    return 1;
  }
  if (m < n) {
    qzMsgPut(kDomain, msg235::kFewerVariablesEquationsEquationsChosen);
    for (int32_t v = 0; v < m; ++v)
      if (result[v] != -1) {
        const SymbolRecord* eq = equations->items[result[v]];
        const SymbolRecord* var = variables->items[v];
        qzMsgPut(kDomain, msg235::kEquationDeterminesVariable, {MsgArg::N(eq->name, eq->nameLen), MsgArg::N(var->name, var->nameLen)});
      }
  }
  clearMarks();
  return 0;
}
