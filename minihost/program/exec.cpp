// The executor: one observation of one section's bytecode, lag storage,
// retained values and saved states.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "minihost/core/host.h"
#include "minihost/program/program.h"
#include "host/missing.h"

namespace minihost::program {

namespace {

// Neither zero nor missing: one unordered compare with zero (a NaN compares
// neither less nor greater).
inline bool truth(double x) { return __builtin_islessgreater(x, 0.0); }

// Missing values order below every number: ._ < . < .A < ... < .Z.
inline int rankOf(double x) {
  // Bits 40 to 47 of a missing value hold its rank. A NaN that ismissing does not recognise gets
  // the fixed rank 0xD1, so that cmp can still order it.
  const uint64_t b = std::bit_cast<uint64_t>(x);
  return ismissing(x) ? (int)((b >> 40) & 0xFF) : 0xD1;
}
// Gives -1, 0 or 1, and unlike the IEEE comparison it orders NaNs too: two missing values of the
// same rank are equal, and a missing value is less than any number, -infinity included. The six
// comparison handlers rest on this, so a missing value equals itself there.
inline int cmp(double a, double b) {
  const bool ma = std::isnan(a), mb = std::isnan(b);
  if (!ma && !mb) return a < b ? -1 : a > b ? 1 : 0;
  if (ma && mb) {
    const int ra = rankOf(a), rb = rankOf(b);
    return ra < rb ? -1 : ra > rb ? 1 : 0;
  }
  return ma ? -1 : 1;
}

// Not a finite number (stays in the floating-point unit).
// (The exponent all ones: shifted past the sign, at least that of infinity.)
inline bool bad(double r) { return __builtin_expect(std::bit_cast<uint64_t>(r) << 1 >= 0xFFE0000000000000ull, 0); }

// Maps the section word to an index into `sections`. A word that is none of the three named ones
// runs section 0; index 2 does not come from here.
int sectionIndex(int32_t w) { return w == kSectionTest ? 1 : w == kSectionRestrict ? 3 : w == kSectionEstimate ? 4 : 0; }

// Text of a value for log lines, to 12 significant digits. Every NaN prints as a plain period, so
// the different missing values look alike.
std::string numText(double v) {
  if (std::isnan(v)) return ".";
  char b[40];
  std::snprintf(b, sizeof b, "%.12g", v);
  return b;
}

// LAG, DIF, ZLAG, ZDIF of order n: the value n observations back (its
// history advances when the observation ends), or its difference.
__attribute__((always_inline)) inline void lagStep(const Ins& in) {
  // The argument is read before the result is stored, so both may share a cell. The new value goes
  // to `pending` and not into the ring, so running the same observation again replaces it instead
  // of moving the history on; Program::finish does that.
  LagSlot& L = *in.lag;
  const double v = *in.a;
  L.pending = v;
  L.touched = true;
  // With order 2 the count is 0 and 1 in the first two observations, so there is no lagged value
  // until the third.
  const bool have = L.count >= L.order;
  if (L.kind == 0 && have) {   // LAG with its history filled
    *in.d = L.ring[(size_t)L.head];
    return;
  }
  // Once the ring is full, `head` is at its oldest entry, the value `order` observations back. A
  // missing value recorded in a full history is returned as it is by ZLAG; the zero stands in only
  // while the history is short.
  double h = have ? L.ring[(size_t)L.head] : kMissing;
  if (L.kind == 2 && !have) h = 0;                 // ZLAG: zero at the start
  else if (L.kind == 3) h = !have ? 0 : std::isnan(v) || std::isnan(h) ? kMissing : v - h;   // ZDIF
  else if (L.kind == 1) h = std::isnan(v) || std::isnan(h) ? kMissing : v - h;             // DIF
  *in.d = h;
}

// The operations a block may hold. With these three a non-finite operand cannot give a finite
// result, so one check at the end covers a chain. Division lacks that property, as 1 / infinity is
// 0, and it needs its own test for a zero divisor.
bool arithOp(uint8_t op) { return op == kAdd || op == kSub || op == kMul; }

}  // namespace

// Slow paths of the executor.
struct Exec {
  Program& P;
  const Section* S;           // the section whose code runs (a routine's may be another)
  // Counts notes and failures of this execution, printed or not; exec adds it to the caller's
  // count and to execErrors at the end.
  int errors = 0;

  // Reports a program error that leaves a missing value while execution goes on. The count rises
  // before any of the filters below, so suppressed notes are still counted.
  void note(size_t pc, const std::string& what) {
    ++errors;
    // The compiler's own statements leave the value missing and count the
    // error without a note naming a line of the program: the caller says
    // what failed (the variance of which equation).
    if (S->src[pc].column == kGeneratedColumn) return;
    // A negative limit means no limit, and 0 prints no notes. With a limit of 3 the third note is
    // followed by the closing line, and a fourth only raises notesLeftOut.
    if (P.errorLimit >= 0 && P.errorsReported >= P.errorLimit) {
      ++P.notesLeftOut;
      return;
    }
    ++P.errorsReported;
    const InsSrc& s = S->src[pc];
    logLine(MsgSeverity::Note, what + " at line " + std::to_string(s.line) + " column " + std::to_string(s.column) + ".");
    if (P.errorsReported == P.errorLimit)
      logLine(MsgSeverity::Note, "Further notes of program errors are not printed.");
  }
  // Reports an error that ends the observation. It only logs and counts: the handler that calls it
  // must also set the status to kExecFailure and leave through `done`. These lines have their own
  // cap, apart from errorLimit.
  void fail(size_t pc, const std::string& what) {
    ++errors;
    if (P.failLines >= Program::kMaxFailLines) {
      ++P.failsLeftOut;
      return;
    }
    ++P.failLines;
    logLine(MsgSeverity::Error, what + " (line " + std::to_string(S->src[pc].line) + ").");
  }
  // A result that is not a finite number: missing operands propagate
  // quietly, anything else is a program error.
  double arith(size_t pc, double a, double b, double r, const char* op) {
    // Reached after `bad(r)`. The first operand that is missing is the result, so a missing a wins
    // over a missing b and keeps its rank. An infinite operand, or an overflow of two finite ones,
    // falls through to the note.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) ? a : b;
    (void)r;
    note(pc, std::string("Mathematical operation ") + op + " could not be performed: missing value generated");
    return kMissing;
  }
  // An arithmetic block [from, to] again, one instruction at a time as the
  // single-step handlers run them.
  void redo(const Ins* code, size_t from, size_t to) {
    // Both ends are included. The unchecked run has already written cells of the block, which does
    // no harm: blockEnd accepts only blocks whose outside operands stay unwritten, so every
    // instruction finds its first inputs again. Repeating a lag is harmless too, as it records the
    // same pending value and leaves the ring alone.
    for (size_t pc = from; pc <= to; ++pc) {
      const Ins& in = code[pc];
      if (in.op == kLag) {
        lagStep(in);
        continue;
      }
      // Both operands are copied first because the result may go to one of their cells, and arith
      // needs the old values.
      const double a = *in.a, b = *in.b;
      const double r = in.op == kAdd ? a + b : in.op == kSub ? a - b : a * b;
      *in.d = bad(r) ? arith(pc, a, b, r, in.op == kAdd ? "+" : in.op == kSub ? "-" : "*") : r;
    }
  }
};

namespace {

// The last instruction e >= s + 2 such that [s, e] (s an operation or a
// lag) is an arithmetic block
// (see RunOp) holding at least three operations, or 0. `target` marks the
// instructions that something jumps or returns to.
size_t blockEnd(const std::vector<Ins>& code, size_t s, const std::vector<bool>& target) {
  // Counts instructions, lags included. It bounds the nested scans below and keeps the distance
  // stored in `back` small.
  constexpr size_t kMaxBlock = 64;
  // All cells the handlers dereference must be there. A lag has no second operand to ask for.
  auto member = [](const Ins& in) {
    if (in.op == kLag) return in.d && in.a && in.lag;
    return arithOp(in.op) && in.d && in.a && in.b;
  };
  // 0 can stand for "no block", since a real end is at least s + 2.
  if (!member(code[s])) return 0;
  // Only the first instruction may be a target. A jump into the middle would reach the check at
  // the end without having run the start, and a replay would then execute instructions that the
  // program had skipped.
  size_t last = s;
  while (last + 1 < code.size() && last + 1 - s < kMaxBlock && !target[last + 1] && member(code[last + 1])) ++last;
  auto reads = [](const Ins& in, const double* c) { return in.a == c || (in.op != kLag && in.b == c); };
  // Tests whether one check on the result of e is enough for all of [s, e], and whether the block
  // can be replayed from s after it has run.
  auto valid = [&](size_t e) {
    // The last instruction carries the check, and a lag has none.
    if (!arithOp(code[e].op)) return false;
    int ops = 0;
    for (size_t k = s; k <= e; ++k) {
      const Ins& x = code[k];
      ops += arithOp(x.op);
      // Each operation before the last feeds a later one: read by an
      // operation before the cell is written again.
      if (k < e && arithOp(x.op)) {
        // This is what carries an infinity or NaN on to the last result: each operation hands its
        // value to a later one. A lag that reads the cell does not count, since its result need
        // not depend on the new value. Reading is tested before overwriting, so t = t + c does use
        // the old t.
        bool fed = false;
        for (size_t m = k + 1; m <= e && !fed; ++m) {
          if (arithOp(code[m].op) && reads(code[m], x.d)) fed = true;
          else if (code[m].d == x.d) break;
        }
        if (!fed) return false;
      }
      // An operand the block has not written yet is not written later.
      const double* ops2[2] = {x.a, x.op == kLag ? nullptr : x.b};
      // A replay needs the block's inputs unchanged. A block that begins with t = t + 1 fails, as
      // t would be raised twice. But t = a * b, t = t + c, t = t * d passes when c and d are other
      // cells: t is written before it is read, so the replay rebuilds it.
      for (const double* c : ops2) {
        if (!c) continue;
        bool before = false;
        for (size_t w = s; w < k && !before; ++w) before = code[w].d == c;
        if (before) continue;
        for (size_t w = k; w <= e; ++w)
          if (code[w].d == c) return false;
      }
    }
    // Two operations gain nothing here, as the checked pairs already run them in one handler.
    return ops >= 3;
  };
  // The longest candidate is tried first and shortened from the end. When the run is shorter than
  // three instructions the loop does not start.
  for (size_t e = last; e >= s + 2; --e)
    if (valid(e)) return e;
  return 0;
}

// Numbers the pair forms 0 to 17, or gives -1 when the two cannot be joined. The order must match
// the pair labels in kDispatch: a product whose result is the b of a sum has p = 2 and q = 0, so
// (2 * 3 + 0) * 2 + 1 = 13, the place of P_MA_b.
int pairIndex(const Ins& x, const Ins& y) {
  auto arith = [](uint8_t op) { return op == kAdd ? 0 : op == kSub ? 1 : op == kMul ? 2 : -1; };
  const int p = arith(x.op), q = arith(y.op);
  if (p < 0 || q < 0 || !x.d || !x.a || !x.b || !y.d || !y.a || !y.b) return -1;
  // The second reads the first's result (as a, else as b) from the
  // register, which holds what the cell was just given.
  if (y.a == x.d) return (p * 3 + q) * 2;
  // Comes second, so when both operands are the first's result the form above is used; b is then
  // read from the cell after the store and has the same value.
  if (y.b == x.d) return (p * 3 + q) * 2 + 1;
  return -1;
}

}  // namespace

// Chooses for each instruction the handler that runs it, in `run`, while `op` keeps the plain
// operation. An instruction swallowed by a pair or by a jump with copies keeps a handler that
// works alone, so a jump straight to it still does the right thing. Blocks lack this freedom and
// are therefore cut at jump targets.
void Program::fuseSection(Section& s) {
  const size_t n = s.code.size();
  for (Ins& in : s.code) {
    // Starts from plain handlers, so a second pass over the same section leaves no earlier fusion
    // behind. With `pairs` off this is the whole result.
    in.run = in.op;
    in.back = 0;
  }
  if (!pairs) return;
  for (Ins& in : s.code)
    if (in.op == kLag && in.lag && in.lag->kind == 0) in.run = kLag0;
  // What a jump, a return or a call can come to.
  std::vector<bool> target(n + 1, false);
  // One place more than there are instructions, because a link or call in the last position marks
  // the one after it.
  if (n) target[0] = true;
  for (size_t i = 0; i < n; ++i) {
    const Ins& in = s.code[i];
    if ((in.op == kJmp || in.op == kJz || in.op == kLink) && in.j >= 0 && (size_t)in.j < n) target[(size_t)in.j] = true;
    // The instruction after a link or call is where its return lands.
    if (in.op == kLink || in.op == kCall) target[i + 1] = true;
  }
  // Entries matter only for routines whose code lies in this very section, hence the comparison of
  // addresses.
  for (const Routine& r : routines)
    if (r.entry >= 0 && r.section >= 0 && r.section < 5 && &sections[r.section] == &s && (size_t)r.entry < n)
      target[(size_t)r.entry] = true;
  auto copy = [](const Ins& in) { return in.op == kMov && in.d && in.a; };
  // Greedy from left to right, and the order of the tests decides: a conditional jump with copies,
  // a block, a subtraction with its kSeid, two copies, then a checked pair. Each case moves i to
  // the last instruction it took, and the loop steps past that.
  for (size_t i = 0; i < n; ++i) {
    Ins& x = s.code[i];
    if (x.op == kJz && x.a) {
      size_t k = 0;
      while (k < 3 && i + 1 + k < n && copy(s.code[i + 1 + k])) ++k;
      // With two copies, k = 2 gives kJzMov1 + 1, which is kJzMov2, and i skips both.
      if (k) {
        x.run = (uint8_t)(kJzMov1 + k - 1);
        i += k;
        continue;
      }
    }
    if (arithOp(x.op) || x.op == kLag)
      if (const size_t e = blockEnd(s.code, i, target)) {
        // Walks the block and joins neighbours where it can. Instructions before the end get
        // unchecked U forms; the one that covers e gets a checked T form.
        for (size_t k = i; k <= e;) {
          Ins& u = s.code[k];
          if (u.op == kLag) {   // its form stays
            ++k;
            continue;
          }
          // A lag next to the operation gives -1, so the operation runs alone.
          const int form = k < e ? pairIndex(u, s.code[k + 1]) : -1;
          if (form >= 0) {
            u.run = (uint8_t)((k + 1 == e ? kPairTBase : kPairUBase) + form);
            k += 2;
          } else {
            const int o = u.op == kAdd ? 0 : u.op == kSub ? 1 : 2;
            u.run = (uint8_t)((k == e ? kAddT : kAddU) + o);
            ++k;
          }
          // Only the handler that covers e needs the way back to the start. In a block from 10 to
          // 14 whose last pair begins at 13, `back` is 3, and a replay runs from 13 - 3 = 10 to
          // 14.
          if (k > e) u.back = (uint16_t)(&u - &s.code[i]);
        }
        i = e;
        continue;
      }
    if (i + 1 >= n) break;
    const Ins& y = s.code[i + 1];
    if (x.op == kSub && x.d && x.a && x.b && y.op == kSeid && y.d && y.a) {
      x.run = kSubSeid;
      ++i;
      continue;
    }
    if (copy(x) && copy(y)) {
      x.run = kMovMov;
      ++i;
      continue;
    }
    // Outside a block a pair takes the forms that check their own results and need no replay from
    // an earlier instruction.
    const int form = pairIndex(x, y);
    if (form < 0) continue;
    x.run = (uint8_t)(kPairBase + form);
    ++i;
  }
}

// Runs the chosen section once, for one observation, and returns how it ended. Lag histories do
// not move here: finish commits them, and reset(false) drops what was recorded. That lets a caller
// run the same observation several times.
int Program::exec(int32_t* errorCount) {
  if (!ready) return kExecFailure;
  // Code is linked again when it changed or the lag slots it points to moved.
  if (!linked || linkedLags != lags.data()) link();
  const int si = sectionIndex(sectionWord ? *sectionWord : defaultSection);
  const Section& S = sections[si];
  // Returns before the resets below, so with an empty section the symbols keep their values.
  if (S.code.empty()) return kExecClean;
  // These symbols start each execution missing, or blank for characters, so nothing is carried
  // over from the previous one.
  for (SymbolRecord* s : resetSyms) *s->value = kMissing;
  for (SymbolRecord* s : charResetSyms) std::memset(s->text, ' ', (size_t)s->length);
  Exec X{*this, &S};
  // The Seidel sweep is on for this execution when its switch is nonzero.
  const bool seidelOn = seidelSym && seidelSym->value && *seidelSym->value != 0 && !std::isnan(*seidelSym->value);
  const uint8_t* const gates = seidelGates.data();
  const size_t gateCount = seidelGates.size();
  // Direct threading: each handler ends in its own indirect jump through
  // the handler address the instruction carries; I is the instruction
  // running, CUR its index.
  static void* const kDispatch[] = {&&L_kMov, &&L_kAdd, &&L_kSub, &&L_kMul, &&L_kDiv, &&L_kPow, &&L_kNeg, &&L_kNot, &&L_kMin, &&L_kMax, &&L_kEq, &&L_kNe, &&L_kLt, &&L_kLe, &&L_kGt, &&L_kGe, &&L_kAnd, &&L_kOr, &&L_kF1, &&L_kF2, &&L_kFn, &&L_kLag, &&L_kLoadE, &&L_kStoreE, &&L_kJmp, &&L_kJz, &&L_kLoop, &&L_kLink, &&L_kRet, &&L_kStop, &&L_kAbort, &&L_kDelete, &&L_kPut, &&L_kCall, &&L_kCallRet, &&L_kFail, &&L_kEnd, &&L_kChk, &&L_kChar, &&L_kExp, &&L_kLog, &&L_kSqrt, &&L_kSeid,
      &&L_kMovMov,
      &&P_AA_a, &&P_AA_b, &&P_AS_a, &&P_AS_b, &&P_AM_a, &&P_AM_b,
      &&P_SA_a, &&P_SA_b, &&P_SS_a, &&P_SS_b, &&P_SM_a, &&P_SM_b,
      &&P_MA_a, &&P_MA_b, &&P_MS_a, &&P_MS_b, &&P_MM_a, &&P_MM_b,
      &&L_kJzMov1, &&L_kJzMov2, &&L_kJzMov3,
      &&L_kAddU, &&L_kSubU, &&L_kMulU, &&L_kAddT, &&L_kSubT, &&L_kMulT,
      &&P_AA_ua, &&P_AA_ub, &&P_AS_ua, &&P_AS_ub, &&P_AM_ua, &&P_AM_ub,
      &&P_SA_ua, &&P_SA_ub, &&P_SS_ua, &&P_SS_ub, &&P_SM_ua, &&P_SM_ub,
      &&P_MA_ua, &&P_MA_ub, &&P_MS_ua, &&P_MS_ub, &&P_MM_ua, &&P_MM_ub,
      &&P_AA_ta, &&P_AA_tb, &&P_AS_ta, &&P_AS_tb, &&P_AM_ta, &&P_AM_tb,
      &&P_SA_ta, &&P_SA_tb, &&P_SS_ta, &&P_SS_tb, &&P_SM_ta, &&P_SM_tb,
      &&P_MA_ta, &&P_MA_tb, &&P_MS_ta, &&P_MS_tb, &&P_MM_ta, &&P_MM_tb,
      &&L_kLag0, &&L_kSubSeid};
  // Checks only the length of the table. The order of the labels must be kept equal to the order
  // of the run codes by hand.
  static_assert(sizeof kDispatch / sizeof *kDispatch == kRunOpCount);
  // Label addresses can be taken only inside this function, so the instructions get theirs here
  // and not when they are linked. All sections are filled, since a call can lead into another one.
  // A run code out of range becomes kEnd.
  if (!threaded) {
    for (Section& sec : sections)
      for (Ins& in : sec.code) in.h = kDispatch[in.run < kRunOpCount ? in.run : (uint8_t)kEnd];
    threaded = true;
  }
  // `code` and X.S must change together: CUR is counted from `code`, and notes look up the source
  // position at that index in X.S.
  const Ins* code = S.code.data();
  const Ins* I = code;
#define CUR ((size_t)(I - code))
  // One counter for backward jumps, DO loops and GOTO guards, starting afresh with each execution.
  int64_t loops = 0;
  int status = kExecClean;
  // An execution that ended through `done` inside a routine or a LINK leaves entries behind, so
  // the stacks are emptied at the start.
  linkStack.clear();
  frames.clear();
  callStack.clear();
// Steps on without a bounds check, so every path through the code must end in an instruction that
// jumps or goes to `done`.
#define NEXT         \
  do {               \
    ++I;             \
    goto* I->h;      \
  } while (0)
#define JUMP(to)                \
  do {                          \
    I = code + (size_t)(to);    \
    goto* I->h;                 \
  } while (0)
  goto* I->h;
      L_kMov: *I->d = *I->a; NEXT;
      // As in the next two handlers, only a non-finite result leaves the fast path, and arith sees
      // the operands before the result is stored, even if they share the cell.
      L_kAdd: { const double r = *I->a + *I->b; *I->d = bad(r) ? X.arith(CUR, *I->a, *I->b, r, "+") : r; NEXT; }
      L_kSub: { const double r = *I->a - *I->b; *I->d = bad(r) ? X.arith(CUR, *I->a, *I->b, r, "-") : r; NEXT; }
      L_kMul: { const double r = *I->a * *I->b; *I->d = bad(r) ? X.arith(CUR, *I->a, *I->b, r, "*") : r; NEXT; }
      L_kDiv: {
        const double a = *I->a, b = *I->b;
        // 0 / 0 counts as a division by zero as well. A missing dividend over zero skips the note
        // and comes back from arith unchanged.
        if (b == 0 && !std::isnan(a)) {
          X.note(CUR, "Division by zero detected");
          *I->d = kMissing;
          NEXT;
        }
        const double r = a / b;
        *I->d = bad(r) ? X.arith(CUR, a, b, r, "/") : r;
        NEXT;
      }
      L_kPow: {
        const double a = *I->a, b = *I->b;
        // Must come before the power is taken, since std::pow gives 1 for a NaN to the power 0 and
        // for 1 to the power NaN.
        if (std::isnan(a) || std::isnan(b)) { *I->d = std::isnan(a) ? a : b; NEXT; }
        double r;
        if (b == 2) r = a * a;
        else if (b == 1) r = a;
        else if (b == 0.5 && a >= 0) r = std::sqrt(a);
        else r = std::pow(a, b);
        // 0 ** -1 is infinite and reported as a division by zero. A negative base with a
        // fractional exponent, or an overflow such as 10 ** 400, gets the other text.
        if (bad(r)) {
          X.note(CUR, a == 0 && b < 0 ? "Division by zero detected in the operator \"**\""
                                        : "Invalid argument(s) to the exponential operator \"**\"");
          r = kMissing;
        }
        *I->d = r;
        NEXT;
      }
      // A missing value is copied as it is; negating it would flip its sign bit.
      L_kNeg: *I->d = std::isnan(*I->a) ? *I->a : -*I->a; NEXT;
      L_kNot: *I->d = truth(*I->a) ? 0.0 : 1.0; NEXT;
      // Follows the order of missing values below numbers: the minimum of a missing value and 3 is
      // the missing one, while the maximum below is 3 and is missing only when both are.
      L_kMin: { const double a = *I->a, b = *I->b; *I->d = std::isnan(a) ? a : std::isnan(b) ? b : (a < b ? a : b); NEXT; }
      L_kMax: { const double a = *I->a, b = *I->b; *I->d = std::isnan(a) ? b : std::isnan(b) ? a : (a > b ? a : b); NEXT; }
      L_kEq: *I->d = cmp(*I->a, *I->b) == 0; NEXT;
      L_kNe: *I->d = cmp(*I->a, *I->b) != 0; NEXT;
      L_kLt: *I->d = cmp(*I->a, *I->b) < 0; NEXT;
      L_kLe: *I->d = cmp(*I->a, *I->b) <= 0; NEXT;
      L_kGt: *I->d = cmp(*I->a, *I->b) > 0; NEXT;
      L_kGe: *I->d = cmp(*I->a, *I->b) >= 0; NEXT;
      L_kAnd: *I->d = truth(*I->a) && truth(*I->b); NEXT;
      L_kOr: *I->d = truth(*I->a) || truth(*I->b); NEXT;
      // One body for three codes, told apart by `op`. Functions of one or two arguments have them
      // gathered from their cells into `buf`; with kFn, a already points to the argument list. The
      // function's result is stored even when it reports a bad argument.
      L_kF1: L_kF2: L_kFn: {
        double buf[2];
        const double* args;
        if (I->op == kFn) args = I->a;
        else {
          buf[0] = *I->a;
          if (I->op == kF2) buf[1] = *I->b;
          args = buf;
        }
        bool badArg = false;
        const double r = callFunction(I->fn, args, I->n, badArg);
        if (badArg) X.note(CUR, std::string("Invalid argument to function ") + functionName(I->fn));
        *I->d = r;
        NEXT;
      }
      // The commonest functions in line; the rest through the library.
      L_kExp: {
        const double x = *I->a;
        // Beyond this bound the exponential overflows a double. A NaN fails the comparison too and
        // is then passed on without a note.
        if (x < 709.782712893384) *I->d = std::exp(x);
        else if (std::isnan(x)) *I->d = x;
        else { X.note(CUR, "Invalid argument to function EXP"); *I->d = kMissing; }
        NEXT;
      }
      L_kLog: {
        const double x = *I->a;
        if (x > 0 && x < INFINITY) *I->d = std::log(x);
        else if (std::isnan(x)) *I->d = x;
        else { X.note(CUR, "Invalid argument to function LOG"); *I->d = kMissing; }
        NEXT;
      }
      L_kSqrt: {
        const double x = *I->a;
        if (x >= 0) *I->d = std::sqrt(x);
        else if (std::isnan(x)) *I->d = x;
        else { X.note(CUR, "Invalid argument to function SQRT"); *I->d = kMissing; }
        NEXT;
      }
      L_kSeid: {
        // When the switch or the gate is off, the destination keeps its value. The gate index is
        // tested because the table may be shorter than the index.
        if (seidelOn && (size_t)I->j < gateCount && gates[I->j]) *I->d = *I->a;
        NEXT;
      }
      L_kSubSeid: {   // kSub, then kSeid
        const double r = *I->a - *I->b;
        *I->d = bad(r) ? X.arith(CUR, *I->a, *I->b, r, "-") : r;
        ++I;
        if (seidelOn && (size_t)I->j < gateCount && gates[I->j]) *I->d = *I->a;
        NEXT;
      }
      L_kLag: lagStep(*I); NEXT;
      // Chosen by fuseSection when the slot's kind is 0, so the tests of the kind drop out. The
      // value must still be recorded, or finish would not advance the history.
      L_kLag0: {   // lagStep of a LAG
        LagSlot& L = *I->lag;
        const double v = *I->a;
        L.pending = v;
        L.touched = true;
        *I->d = L.count >= L.order ? L.ring[(size_t)L.head] : kMissing;
        NEXT;
      }
      L_kChk: {
        const ArrayInfo& A = arrays[(size_t)I->j];
        const double x = *I->a;
        // Written as a negated equality so that a NaN fails as well; an infinity equals its floor
        // but falls to the bounds. I->n picks the dimension whose bounds apply.
        if (!(x == std::floor(x)) || x < A.lo[I->n] || x > A.hi[I->n]) {
          X.fail(CUR, "Array subscript out of range for " + std::string(A.sym->name) + ": " + numText(x));
          status = kExecFailure;
          goto done;
        }
        NEXT;
      }
      // Neither element access tests its index, which is why kChk has to run on the subscripts
      // first. The operands differ: a load has the index in a, a store has the value in a and the
      // index in b.
      L_kLoadE: *I->d = *arrays[(size_t)I->j].cells[(size_t)*I->a]; NEXT;
      L_kStoreE: *arrays[(size_t)I->j].cells[(size_t)*I->b] = *I->a; NEXT;
      L_kJmp:
        // Every backward jump counts (a DO loop's once, at its guard), so no
        // construct can hold an observation forever.
        if ((size_t)I->j <= CUR && (CUR < 1 || I[-1].op != kLoop) && ++loops > loopLimit) {
          X.fail(CUR, "The program jumped back more than " + std::to_string(loopLimit) +
                             " times in one observation; it does not end");
          status = kExecFailure;
          goto done;
        }
        JUMP(I->j);
      // A missing condition counts as false, so it jumps just as a zero does.
      L_kJz: if (!truth(*I->a)) JUMP(I->j); NEXT;
      // Guard of a loop: a limit of 1000 lets 1000 passes through and fails at the next. A nonzero
      // j marks the guard of a GOTO and only selects the text.
      L_kLoop:
        if (++loops > loopLimit) {
          X.fail(CUR, I->j ? "GOTO statements jumped more than " + std::to_string(loopLimit) +
                                    " times in one observation; the jumps do not end"
                              : "A DO loop ran more than " + std::to_string(loopLimit) +
                                    " iterations in one observation; the loop does not end");
          status = kExecFailure;
          goto done;
        }
        NEXT;
      L_kLink:
        if (linkStack.size() >= 10000) {
          X.fail(CUR, "LINK statements nested more than 10000 deep");
          status = kExecFailure;
          goto done;
        }
        // Only the return index is kept, without a section, since a link stays in the code it
        // started in.
        linkStack.push_back((int)CUR + 1);
        JUMP(I->j);
      L_kRet: {
        // A return with no open LINK ends the observation normally.
        if (linkStack.empty()) goto done;
        const int to = linkStack.back();
        linkStack.pop_back();
        JUMP(to);
      }
      // Locals and temporaries live in fixed cells, so a recursive call would overwrite those of
      // its caller. The call saves them on callStack, fills the parameters, and switches to the
      // routine's code; kCallRet undoes this in step.
      L_kCall: {
        CallSite& c = callSites[(size_t)I->j];
        Routine& R = routines[(size_t)c.routine];
        if (frames.size() >= 1000) {
          X.fail(CUR, "Routine calls nested more than 1000 deep (recursion without end) in " + R.name);
          status = kExecFailure;
          goto done;
        }
        // The handler jumps to this entry without further tests, so a routine that was not
        // compiled has to be stopped here.
        if (R.entry < 0 || R.section < 0 || R.section > 4 || (size_t)R.entry >= sections[R.section].code.size()) {
          X.fail(CUR, "The routine " + R.name + " has no compiled code");
          status = kExecFailure;
          goto done;
        }
        // The callee's locals and temporaries are saved for recursion.
        Frame f{(int)CUR + 1, I->j, callStack.size(), (int)(X.S - sections)};
        for (SymbolRecord* l : R.locals) callStack.push_back(*l->value);
        for (int t = 0; t < R.tempCount; ++t) callStack.push_back(temps[(size_t)(R.tempBase + t)]);
        // Arguments are copied after the saves, so the saved cells still hold the caller's values.
        for (size_t k = 0; k < R.args.size(); ++k) *R.args[k]->value = *c.cells[k];
        // A routine that does not assign its result returns a missing value.
        if (R.result) *R.result->value = kMissing;
        frames.push_back(f);
        // A routine of another section runs in that section's code.
        X.S = &sections[R.section];
        code = X.S->code.data();
        JUMP(R.entry);
      }
      L_kCallRet: {
        if (frames.empty()) goto done;
        const Frame f = frames.back();
        frames.pop_back();
        CallSite& c = callSites[(size_t)f.site];
        Routine& R = routines[(size_t)c.routine];
        // Read before the locals and temporaries are restored and stored after that, so a
        // destination among the restored cells keeps the new result.
        const double result = R.result ? *R.result->value : 0;
        // Only output arguments that name a symbol are copied back; an expression has no variable
        // to receive the value.
        for (size_t k = 0; k < R.args.size(); ++k)
          if (R.outArg[k] && c.args[k].sym) *c.cells[k] = *R.args[k]->value;
        // Restores in the order of the saves, locals first and then temporaries. Both loops must
        // stay in step with those in kCall.
        size_t at = f.stackBase;
        for (SymbolRecord* l : R.locals) *l->value = callStack[at++];
        for (int t = 0; t < R.tempCount; ++t) temps[(size_t)(R.tempBase + t)] = callStack[at++];
        callStack.resize(f.stackBase);
        if (c.destCell) *c.destCell = result;
        X.S = &sections[f.section];
        code = X.S->code.data();
        JUMP(f.retPc);
      }
      L_kPut: {
        {   // the line dies here: a computed goto runs no destructor
          std::string line;
          for (const PutItem& it : putStmts[(size_t)I->j]) {
            if (!line.empty()) line += ' ';
            line += it.text;
            // An item can be text alone. Otherwise its value follows the text directly, while a
            // blank separates items.
            if (!it.hasValue) continue;
            if (it.chars.kind != CharRef::None) {
              const std::string_view t = charView(it.chars);
              // Drops trailing blanks. For an all-blank value the search gives npos, and npos + 1
              // wraps to 0, so nothing is appended.
              line.append(t.substr(0, t.find_last_not_of(' ') + 1));
            } else if (it.cell) {
              line += numText(*it.cell);
            }
          }
          std::fprintf(config().log, "%s\n", line.c_str());
        }
        NEXT;
      }
      L_kChar: {
        bool badArg = false;
        const double r = charOp(charIns[(size_t)I->j], badArg);
        // An operation on characters need not have a numeric result, so the destination may be
        // null.
        if (I->d) *I->d = r;
        if (badArg) X.note(CUR, std::string("Invalid argument to function ") + charFunctionName(I->fn));
        NEXT;
      }
      L_kFail:
        X.fail(CUR, failTexts[(size_t)I->j]);
        status = kExecFailure;
        goto done;
      // The next three end the observation early without counting an error; only the status tells
      // the caller which it was.
      L_kStop: status = kExecStop; goto done;
      L_kAbort: status = kExecAbort; goto done;
      L_kDelete: status = kExecDelete; goto done;
      L_kEnd: goto done;
      // The first store comes before the second read, so a = b followed by c = a gives c the new
      // value.
      L_kMovMov:
        *I->d = *I->a;
        ++I;
        *I->d = *I->a;
        NEXT;
      // Pairs: the first's result goes to its cell and, from the register,
      // into the second as its a or b; the second's other operand is read
      // after the first's store, so an operand that is the same cell sees
      // the new value as it would one instruction later. A sum, difference
      // or product with an operand that is not a finite number is not one
      // either, so a finite second result clears both; otherwise both run
      // again one at a time with their checks and notes, in order.
#define PAIR_STEP(OPR, SYM, x, y, r, at)                          \
  do {                                                            \
    r = (x)OPR(y);                                                \
    if (bad(r)) r = X.arith(at, x, y, r, SYM);                    \
  } while (0)
// The second's other operand is read again in the slow branch because the first may have written
// that cell, now with a missing value. For 1e308 * 10 - 5 both fast results are infinite; the
// rerun notes the product once, stores a missing value, and the subtraction passes it on quietly.
#define PAIR(NAME, OP1, S1, OP2, S2)                                         \
  NAME##_a : {                                                               \
    const double a1 = *I->a, b1 = *I->b;                                     \
    double r1 = a1 OP1 b1;                                                   \
    *I->d = r1;                                                              \
    const double b2 = *I[1].b;                                               \
    double r2 = r1 OP2 b2;                                                   \
    if (bad(r2)) {                                                           \
      PAIR_STEP(OP1, S1, a1, b1, r1, CUR);                                   \
      *I->d = r1;                                                            \
      const double c2 = *I[1].b;                                             \
      PAIR_STEP(OP2, S2, r1, c2, r2, CUR + 1);                               \
    }                                                                        \
    ++I;                                                                     \
    *I->d = r2;                                                              \
    NEXT;                                                                    \
  }                                                                          \
  NAME##_b : {                                                               \
    const double a1 = *I->a, b1 = *I->b;                                     \
    double r1 = a1 OP1 b1;                                                   \
    *I->d = r1;                                                              \
    const double a2 = *I[1].a;                                               \
    double r2 = a2 OP2 r1;                                                   \
    if (bad(r2)) {                                                           \
      PAIR_STEP(OP1, S1, a1, b1, r1, CUR);                                   \
      *I->d = r1;                                                            \
      const double c2 = *I[1].a;                                             \
      PAIR_STEP(OP2, S2, c2, r1, r2, CUR + 1);                               \
    }                                                                        \
    ++I;                                                                     \
    *I->d = r2;                                                              \
    NEXT;                                                                    \
  }
      PAIR(P_AA, +, "+", +, "+")
      PAIR(P_AS, +, "+", -, "-")
      PAIR(P_AM, +, "+", *, "*")
      PAIR(P_SA, -, "-", +, "+")
      PAIR(P_SS, -, "-", -, "-")
      PAIR(P_SM, -, "-", *, "*")
      PAIR(P_MA, *, "*", +, "+")
      PAIR(P_MS, *, "*", -, "-")
      PAIR(P_MM, *, "*", *, "*")
#undef PAIR
#undef PAIR_STEP
      // A conditional jump that falls through into the copies after it.
      L_kJzMov1:
        if (!truth(*I->a)) JUMP(I->j);
        *I[1].d = *I[1].a;
        ++I;
        NEXT;
      L_kJzMov2:
        if (!truth(*I->a)) JUMP(I->j);
        *I[1].d = *I[1].a;
        *I[2].d = *I[2].a;
        I += 2;
        NEXT;
      L_kJzMov3:
        if (!truth(*I->a)) JUMP(I->j);
        *I[1].d = *I[1].a;
        *I[2].d = *I[2].a;
        *I[3].d = *I[3].a;
        I += 3;
        NEXT;
      // Arithmetic blocks: inside, no checks; the last checks its result
      // and on one that is not a finite number runs the block again from
      // its start, one instruction at a time.
      L_kAddU: *I->d = *I->a + *I->b; NEXT;
      L_kSubU: *I->d = *I->a - *I->b; NEXT;
      L_kMulU: *I->d = *I->a * *I->b; NEXT;
// The replay ends with this instruction and stores its result, checked, so the slow path must not
// store r. A finite r proves that the whole chain before it was finite.
#define BLOCK_END(OPR)                             \
  {                                                \
    const double r = *I->a OPR * I->b;             \
    if (bad(r)) {                                  \
      X.redo(code, CUR - I->back, CUR);            \
      NEXT;                                        \
    }                                              \
    *I->d = r;                                     \
    NEXT;                                          \
  }
      // These run when the block's last operation stands alone; the _ta and _tb pairs do the same
      // when it is the second of a pair, and so replay to CUR + 1.
      L_kAddT: BLOCK_END(+)
      L_kSubT: BLOCK_END(-)
      L_kMulT: BLOCK_END(*)
#undef BLOCK_END
#define BLOCK_PAIR(NAME, OP1, OP2)                                           \
  NAME##_ua : {                                                              \
    const double r1 = *I->a OP1 * I->b;                                      \
    *I->d = r1;                                                              \
    const double r2 = r1 OP2 * I[1].b;                                       \
    ++I;                                                                     \
    *I->d = r2;                                                              \
    NEXT;                                                                    \
  }                                                                          \
  NAME##_ub : {                                                              \
    const double r1 = *I->a OP1 * I->b;                                      \
    *I->d = r1;                                                              \
    const double r2 = *I[1].a OP2 r1;                                        \
    ++I;                                                                     \
    *I->d = r2;                                                              \
    NEXT;                                                                    \
  }                                                                          \
  NAME##_ta : {                                                              \
    const double r1 = *I->a OP1 * I->b;                                      \
    *I->d = r1;                                                              \
    const double r2 = r1 OP2 * I[1].b;                                       \
    if (bad(r2)) {                                                           \
      X.redo(code, CUR - I->back, CUR + 1);                                  \
      ++I;                                                                   \
      NEXT;                                                                  \
    }                                                                        \
    ++I;                                                                     \
    *I->d = r2;                                                              \
    NEXT;                                                                    \
  }                                                                          \
  NAME##_tb : {                                                              \
    const double r1 = *I->a OP1 * I->b;                                      \
    *I->d = r1;                                                              \
    const double r2 = *I[1].a OP2 r1;                                        \
    if (bad(r2)) {                                                           \
      X.redo(code, CUR - I->back, CUR + 1);                                  \
      ++I;                                                                   \
      NEXT;                                                                  \
    }                                                                        \
    ++I;                                                                     \
    *I->d = r2;                                                              \
    NEXT;                                                                    \
  }
      BLOCK_PAIR(P_AA, +, +)
      BLOCK_PAIR(P_AS, +, -)
      BLOCK_PAIR(P_AM, +, *)
      BLOCK_PAIR(P_SA, -, +)
      BLOCK_PAIR(P_SS, -, -)
      BLOCK_PAIR(P_SM, -, *)
      BLOCK_PAIR(P_MA, *, +)
      BLOCK_PAIR(P_MS, *, -)
      BLOCK_PAIR(P_MM, *, *)
#undef BLOCK_PAIR
done:
#undef NEXT
#undef JUMP
#undef CUR
  // Added and not assigned, so a caller can sum over several executions.
  if (errorCount) *errorCount += X.errors;
  execErrors += X.errors;
  return status;
}

// Ends the observation for the lags by moving each pending value into its ring. Until then every
// execution sees the same history.
void Program::finish() {
  for (LagSlot& L : lags) {
    // A lag that was not executed, for instance in a branch not taken, does not advance: its
    // history holds the values of its own executions.
    if (!L.touched) continue;
    L.touched = false;
    // While filling, the value goes behind the last entry; after that it replaces the oldest and
    // head moves on. With order 2 and the values 10, 20, 30, the third observation reads 10, then
    // 30 takes slot 0 and head becomes 1, so the fourth reads 20.
    if (L.count < L.order) {
      L.ring[(size_t)((L.head + L.count) % L.order)] = L.pending;
      ++L.count;
    } else {
      L.ring[(size_t)L.head] = L.pending;
      if (++L.head == L.order) L.head = 0;
    }
  }
}

// With `fresh` false it only discards values recorded since the last finish, leaving histories and
// retained values alone. With `fresh` true it goes back to the state before the first observation.
void Program::reset(bool fresh) {
  for (LagSlot& L : lags) {
    L.touched = false;
    if (!fresh) continue;
    L.head = L.count = 0;
    std::fill(L.ring.begin(), L.ring.end(), kMissing);
  }
  if (!fresh) return;
  execErrors = 0;
  // Retained symbols go back to their initial values, or to missing when they have none.
  for (SymbolRecord* s : retainedSyms) {
    const SymExtra& x = extra(s);
    if (s->type == 'c') charFill(s, x.links().textInit);
    else *s->value = x.hasInit ? x.init : kMissing;
  }
  for (ArrayInfo& a : arrays)
    if (a.temporary)
      for (int k = 0; k < a.size; ++k) a.temp[(size_t)k] = k < (int)a.init.size() ? a.init[(size_t)k] : kMissing;
  // Texts are blank-filled and then cut to the element length: with length 4, ABCDEF is stored as
  // ABCD, and AB keeps two blanks after it.
  for (ArrayInfo& a : arrays) {
    if (!a.temporary || !a.chr) continue;
    std::fill(a.text.begin(), a.text.end(), ' ');
    for (size_t k = 0; k < a.initText.size() && k < (size_t)a.size; ++k)
      std::memcpy(a.text.data() + k * (size_t)a.length, a.initText[k].data(),
                  std::min(a.initText[k].size(), (size_t)a.length));
  }
}

// Copies retained values, temporary arrays and lags into a state. Without a target it makes one
// that the program owns through `states`, and the returned pointer stays good when that list
// grows. Passing an earlier state overwrites it.
ExecState* Program::saveState(ExecState* into) {
  if (!into) {
    states.push_back(std::make_unique<ExecState>());
    into = states.back().get();
  }
  // The values are stored one after another with no names or lengths, symbols first and then
  // temporary arrays. restoreState must walk the same lists in the same order, for the numbers and
  // for the texts.
  into->retained.clear();
  for (SymbolRecord* s : retainedSyms) into->retained.push_back(*s->value);
  for (const ArrayInfo& a : arrays)
    if (a.temporary) into->retained.insert(into->retained.end(), a.temp.begin(), a.temp.end());
  into->texts.clear();
  for (SymbolRecord* s : retainedSyms)
    if (s->type == 'c' && s->text) into->texts.append(s->text, (size_t)std::max(s->length, 0));
  for (const ArrayInfo& a : arrays)
    if (a.temporary && a.chr) into->texts.append(a.text.begin(), a.text.end());
  // Includes pending values and touched flags, so a state saved between exec and finish can still
  // be finished after it is restored.
  into->lags = lags;
  return into;
}

void Program::restoreState(const ExecState* s) {
  // One running index over all the numbers. If the state holds fewer than the program now has, the
  // rest keep their current values.
  size_t k = 0;
  for (SymbolRecord* r : retainedSyms)
    if (k < s->retained.size()) *r->value = s->retained[k++];
  for (ArrayInfo& a : arrays)
    if (a.temporary)
      for (double& v : a.temp)
        if (k < s->retained.size()) v = s->retained[k++];
  size_t at = 0;
  // Takes the next n characters, or does nothing when they are not all there. A null text takes
  // none, which matches saveState skipping it.
  auto take = [&](char* p, size_t n) {
    if (!p || at + n > s->texts.size()) return;
    std::memcpy(p, s->texts.data() + at, n);
    at += n;
  };
  for (SymbolRecord* r : retainedSyms)
    if (r->type == 'c') take(r->text, (size_t)std::max(r->length, 0));
  for (ArrayInfo& a : arrays)
    if (a.temporary && a.chr) take(a.text.data(), a.text.size());
  // With a different number of slots the saved ones cannot be matched by position, so the lags are
  // left as they are.
  if (s->lags.size() == lags.size()) {
    // Copy element by element so that no storage is reallocated.
    for (size_t i = 0; i < lags.size(); ++i) {
      LagSlot& d = lags[i];
      const LagSlot& o = s->lags[i];
      // Writes into the existing ring, which must be at least as long as the saved one. Keeping
      // `lags` in place also keeps the slot pointers in the linked instructions good.
      std::copy(o.ring.begin(), o.ring.end(), d.ring.begin());
      d.head = o.head;
      d.count = o.count;
      d.pending = o.pending;
      d.touched = o.touched;
    }
  }
}

}  // namespace minihost::program
