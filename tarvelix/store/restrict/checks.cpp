// Checks, texts, coefficient rows and bound vectors of the restriction and
// bounds library.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "host/missing.h"
#include "host/msg.h"
#include "msg_codes.h"
#include "tarvelix/frame/machine.h"
#include "tarvelix/store/restrict/library.h"

namespace {

constexpr size_t kTextRoom = 255;  // a relation's text, without its terminator

MsgArg nameArg(const RstName* n) { return MsgArg::N(n->name.data(), (int32_t)n->name.size()); }

// Null is accepted because the second factor of a term is absent when the term is a single name or
// number.
bool isParm(const RstName* n) { return n && n->state == kRstParm; }
bool isUndeclared(const RstName* n) { return n && n->state == kRstName; }

// One term: 0, or 1 after its message.
int32_t checkTerm(const RstTerm& t, bool strict) {
  // A product of two parameters is refused in either mode, since a coefficient row can only hold
  // linear terms: 2 * a passes, a * b does not.
  if (isParm(t.first) && isParm(t.second)) {
    qzMsgPut(msg720::kDomain, msg720::kRestrictProductOfParameters, {nameArg(t.first)});
    return 1;
  }
  // Without strict, names that were not declared as parameters pass, and addSide later gives them
  // no column.
  if (!strict) return 0;
  if (isUndeclared(t.first)) {
    qzMsgPut(msg720::kDomain, msg720::kRestrictNameNotParameter, {nameArg(t.first)});
    return 1;
  }
  if (isUndeclared(t.second)) {
    qzMsgPut(msg720::kDomain, msg720::kRestrictNameNotParameter, {nameArg(t.second)});
    return 1;
  }
  return 0;
}

// The right side is looked at first and the first bad term ends the check, so a relation with
// faults on both sides reports only the right one.
int32_t checkSides(const RstRelation* r, bool strict) {
  for (const RstSide* s : {r->rhs, r->lhs})
    if (s)
      for (const RstTerm& t : s->terms)
        if (checkTerm(t, strict)) return 1;
  return 0;
}

// Appends what of a piece fits in the room left.
void piece(std::string& out, const std::string& p) {
  // The last piece is cut, not dropped: with 250 characters written, a piece of 10 adds its first
  // 5.
  if (out.size() < kTextRoom) out += p.substr(0, kTextRoom - out.size());
}

std::string number(double v) {
  char buf[40];
  // %g keeps six significant digits, so 0.12345678 shows as 0.123457. The text is for display, and
  // calculations must use the stored value.
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

bool isNumber(const RstName* n) { return n && n->state == kRstNumber; }

// The blanks belong to the terms and the signs stand between them: a followed by the negative term
// 2 * b gives " a - 2 * b ". A plus sign is left out before the first term.
void formatSide(std::string& out, const RstSide* s) {
  if (!s || s->terms.empty()) {
    piece(out, "0");
    return;
  }
  bool firstTerm = true;
  for (const RstTerm& t : s->terms) {
    if (!t.first) continue;
    if (!firstTerm && !t.negative) piece(out, "+");
    if (t.negative) piece(out, "-");
    firstTerm = false;
    if (!isNumber(t.first)) {
      if (t.second) piece(out, " " + t.first->name + " * " + number(t.second->value) + " ");
      else piece(out, " " + t.first->name + " ");
    } else if (t.second) {
      piece(out, " " + number(t.first->value) + " * " + t.second->name + " ");
    } else {
      piece(out, " " + number(t.first->value) + " ");
    }
  }
}

// The index is the kind of the relation, so this order must follow the kRst values. A kind out of
// range shows as "=" in rstFormat and as "?" in boundText.
const char* kSymbols[] = {" = ", " <= ", " >= ", " < ", " > "};

// Bound texts for messages: "a b < 1".
std::string boundText(const RstBound& b) {
  std::string s;
  for (const RstName* n : b.a) s += (s.empty() ? "" : " ") + n->name;
  s += (b.kind >= 0 && b.kind <= 4) ? kSymbols[b.kind] : " ? ";
  bool first = true;
  for (const RstName* n : b.b) {
    s += (first ? "" : " ") + n->name;
    first = false;
  }
  return s;
}

// Adds one side's terms with the sign c0.
void addSide(std::span<double> row, double* constant, const RstSide* s, double c0) {
  if (!s) return;
  for (const RstTerm& t : s->terms) {
    if (!t.first) continue;
    double c = t.negative ? -c0 : c0;
    auto column = [&](const RstName* p, double v) {
      // Adding rather than assigning lets a parameter appear more than once: a + 2 * a ends with
      // the coefficient 3. A name that is no parameter, or whose column lies outside the row, is
      // passed over without a message.
      if (isParm(p) && p->column >= 0 && (size_t)p->column < row.size()) row[(size_t)p->column] += v;
    };
    if (isNumber(t.first)) {
      const double x = t.first->value;
      // A pure number belongs on the other side of the relation, hence the subtraction.
      if (!t.second) *constant -= c * x;
      else if (isNumber(t.second)) *constant -= c * x * t.second->value;
      else column(t.second, c * x);
    } else {
      if (t.second) c *= t.second->value;
      column(t.first, c);
    }
  }
}

// The result lists are emptied first and filled only after every check has passed, so a return of
// 1 leaves both empty and total at 0.
int32_t checkAll(RstContext* ctx, bool keepGoing, bool strict) {
  ctx->equalities.clear();
  ctx->inequalities.clear();
  ctx->total = 0;
  int32_t nEq = 0, nIneq = 0;
  // Simple relations: counted, checked and numbered Restrict1, Restrict2, ...
  for (int32_t i = 0; i < ctx->relationCount; ++i) {
    RstRelation* r = ctx->relations[(size_t)i].get();
    (r->kind == kRstEq ? nEq : nIneq) += 1;
    if (checkSides(r, strict)) return 1;
    r->name = "Restrict" + std::to_string(i + 1);
  }
  // Chained relations.
  int32_t longest = 0;
  for (int32_t i = 0; i < ctx->chainCount; ++i) {
    RstRelation* head = ctx->chains[(size_t)i].get();
    head->chainLength = 0;
    if (!head->option(1) && !head->option(2) && !head->option(3)) head->setOption(0);
    bool bad = false;
    for (RstRelation* l = head; l; l = l->next) {
      if (checkSides(l, strict)) {
        // With keepGoing a bad link marks the head of its chain and the remaining links are still
        // checked; the function can then return 0, so callers must look at error on each chain.
        head->error = true;
        bad = true;
        if (!keepGoing) return 1;
      }
      ++head->chainLength;
    }
    (void)bad;
    head->text.clear();
    rstFormat(head->text, head);
    if (head->chainLength > longest) longest = head->chainLength;
  }
  // Bounds: every operand that is a name must be a declared parameter.
  for (int32_t i = 0; i < ctx->boundCount; ++i) {
    const RstBound& b = *ctx->bounds[(size_t)i];
    for (const auto* list : {&b.a, &b.b})
      for (const RstName* n : *list)
        if (isUndeclared(n)) {
          qzMsgPut(msg720::kDomain, msg720::kBoundNameNotParameter, {nameArg(n)});
          return 1;
        }
    // Each operand on one side pairs with each on the other: "a b < 1" counts as 2 inequalities.
    if (!ctx->boundsStayBounds) nIneq += (int32_t)(b.a.size() * b.b.size());
  }
  ctx->equalities.reserve((size_t)(nEq + longest));
  ctx->inequalities.reserve((size_t)nIneq);
  for (int32_t i = 0; i < ctx->relationCount; ++i) {
    const RstRelation* r = ctx->relations[(size_t)i].get();
    auto& out = r->kind == kRstEq ? ctx->equalities : ctx->inequalities;
    out.push_back(*r);
    // The copy is cut from its successor before formatting, because rstFormat follows next and
    // would add the text of other relations.
    out.back().next = nullptr;
    out.back().text.clear();
    rstFormat(out.back().text, &out.back());
  }
  if (!ctx->boundsStayBounds) {
    for (int32_t i = 0; i < ctx->boundCount; ++i) {
      const RstBound& b = *ctx->bounds[(size_t)i];
      std::vector<RstSide*> aSides, bSides;
      for (RstName* n : b.b) {
        // The sides come from the context because a relation holds only pointers to them. For "a b
        // < 1" the relations a < 1 and b < 1 share the one side that holds 1.
        bSides.push_back(ctx->newSide());
        bSides.back()->terms.push_back({n, nullptr, false});
      }
      for (RstName* n : b.a) {
        aSides.push_back(ctx->newSide());
        aSides.back()->terms.push_back({n, nullptr, false});
      }
      for (RstSide* as : aSides)
        for (RstSide* bs : bSides) {
          RstRelation r;
          r.lhs = as;
          r.rhs = bs;
          r.kind = b.kind;
          r.depth = ctx->depth;
          rstFormat(r.text, &r);
          ctx->inequalities.push_back(std::move(r));
        }
    }
  }
  // Chained relations are not part of this total; they stay in ctx->chains.
  ctx->total = (int32_t)(ctx->equalities.size() + ctx->inequalities.size());
  return 0;
}

}  // namespace

// The count rises on every call, even when the text turns out to be a number or was declared
// before. rstBounds takes this count as the number of columns and refuses a bound on a column at
// or beyond it.
void rstDeclareParm(const char* text, int32_t len, int32_t column, RstContext* ctx) {
  if (!ctx) return;
  ++ctx->parmCount;
  if (RstName* n = rstLookup(text, len, ctx); n && n->state != kRstNumber) {
    n->column = column;
    n->state = kRstParm;
  }
}

// The names stay in the table with their values and only fall back to undeclared; entries for
// numbers are not touched.
void rstResetParms(RstContext* ctx) {
  if (!ctx) return;
  for (const auto& chain : ctx->table)
    for (RstName* n : chain)
      if (n->state == kRstParm) {
        n->state = kRstName;
        n->column = 0;
      }
  ctx->parmCount = 0;
}

int32_t rstReportValues(RstContext* ctx) {
  if (!ctx) return 0;
  for (const auto& chain : ctx->table)
    for (const RstName* n : chain)
      if (n->state == kRstName && std::isfinite(n->value))
        qzMsgPut(msg720::kDomain, msg720::kValueGivenToNonParameter, {nameArg(n)});
  return 0;
}

int32_t rstCheck(RstContext* ctx) {
  if (!ctx) return 1;
  // The flag stays set after the call, so a later rstCheckByFlag or rstCheckEx also keeps the
  // bounds apart from the inequalities.
  ctx->boundsStayBounds = true;
  return checkAll(ctx, false, true);
}

int32_t rstCheckByFlag(RstContext* ctx) { return ctx ? checkAll(ctx, false, true) : 1; }

int32_t rstCheckEx(RstContext* ctx, bool keepGoing, bool strict) {
  return ctx ? checkAll(ctx, keepGoing, strict) : 1;
}

int32_t rstFormat(std::string& out, const RstRelation* rel) {
  out.clear();
  for (const RstRelation* r = rel; r; r = r->next) {
    if (r != rel) piece(out, ", ");
    formatSide(out, r->lhs);
    piece(out, kSymbols[(r->kind >= 0 && r->kind <= 4) ? r->kind : 0]);
    formatSide(out, r->rhs);
  }
  return (int32_t)out.size();
}

int32_t rstAddTerm(std::span<double> row, double* constant, const RstRelation* rel) {
  if (!rel || !constant) return 0;
  // Less-than relations are negated so that every inequality reads row * x >= constant. From
  // zeros, a + 2 * b <= 5 gives the coefficients -1 and -2 and the constant -5. Both outputs are
  // added to, so the caller sets their starting values, and only rel itself is used, not its
  // successors.
  const double s = (rel->kind == kRstLe || rel->kind == kRstLt) ? -1.0 : 1.0;
  addSide(row, constant, rel->lhs, s);
  addSide(row, constant, rel->rhs, -s);
  return 0;
}

int32_t rstBounds(RstContext* ctx, std::span<double> upper, std::span<double> lower) {
  if (!ctx) return kRstBoundsRefused;
  const size_t p = (size_t)std::max(ctx->parmCount, 0);
  if (upper.size() < p || lower.size() < p) return kRstBoundsRefused;
  for (size_t j = 0; j < p; ++j) {
    // The extreme values stand for "no bound yet"; the test for an earlier bound below relies on
    // them.
    upper[j] = DBL_MAX;
    lower[j] = -DBL_MAX;
  }
  int32_t result = 0;
  for (int32_t i = 0; i < ctx->boundCount; ++i) {
    const RstBound& b = *ctx->bounds[(size_t)i];
    // The first operand on the left decides which side holds the parameters: in "0 < a b" it is a
    // number, so the right side does.
    const bool parmFirst = !b.a.empty() && isParm(b.a[0]);
    const auto& parms = parmFirst ? b.a : b.b;
    const auto& values = parmFirst ? b.b : b.a;
    // Parameters on one side, one number on the other: anything else would
    // bound a column with a value that is not the one written.
    bool ok = values.size() == 1 && isNumber(values[0]) && std::isfinite(values[0]->value) && !parms.empty();
    for (const RstName* n : parms) ok = ok && isParm(n) && n->column >= 0 && (size_t)n->column < p;
    if (!ok) {
      const std::string text = boundText(b);
      qzMsgPut(msg720::kDomain, msg720::kBoundSidesInvalid, {MsgArg::N(text.data(), (int32_t)text.size())});
      // Bounds handled before this one are already in the arrays, so their contents are not to be
      // used after a refusal.
      return kRstBoundsRefused;
    }
    // a <= v, a < v, v >= a, v > a bound from above.
    const bool le = b.kind == kRstLe || b.kind == kRstLt;
    const bool isUpper = parmFirst ? le : !le;
    const bool strict = b.kind == kRstLt || b.kind == kRstGt;
    double v = values[0]->value;
    // A strict bound excludes its value: the nearest double on the feasible side.
    if (strict) v = std::nextafter(v, isUpper ? -INFINITY : INFINITY);
    for (const RstName* n : parms) {
      const size_t j = (size_t)n->column;
      double& slot = isUpper ? upper[j] : lower[j];
      // A second bound in the same direction keeps the tighter value: a <= 5 and a <= 3 leave 3.
      // The result says tightened in either order, even when the later bound changed nothing.
      if (std::fabs(slot) < DBL_MAX) {
        slot = isUpper ? std::min(slot, v) : std::max(slot, v);
        result = kRstBoundsTightened;
      } else {
        slot = v;
      }
    }
  }
  for (size_t j = 0; j < p; ++j) {
    // Crossing is tested before meeting, as it satisfies both conditions: 2 and 1 cross, 1 and 1
    // meet. The first column with either decides the result and overrides tightened.
    if (lower[j] > upper[j]) return kRstBoundsCross;
    if (lower[j] + kMachEpsilon > upper[j]) return kRstBoundsMeet;
  }
  return result;
}
