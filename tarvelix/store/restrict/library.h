// The restriction and bounds library.
//
// An embedding procedure hands rstTokenEvent to a parser that reports the
// text of linear restrictions and parameter bounds token by token (events
// 41 to 47 above the context's base code). The handler builds simple
// relations (a + 2*b = c; a chain a = b = c gives a = b and b = c), chained
// relations (one test-like statement with a name and options) and bounds
// (0 < a b < 1 gives 0 < {a, b} and {a, b} < 1), with numbered name ranges
// (x1-x3) and subscripted names (A[1,2] names A1_2).
//
// The procedure then declares its parameters (rstDeclareParm), checks the
// records (rstCheck, rstCheckByFlag, rstCheckEx) and takes from them the
// text of each relation (rstFormat), one coefficient row and constant per
// relation (rstAddTerm) and the bound vectors (rstBounds).
//
// Names compare without regard to case, as everywhere in the model
// language. Every record is owned by its context; nothing here is freed
// one by one, so no operand, term or relation pointer ever dangles.
//
// Messages are of domain 720 (msg720::).
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The library's abort code: the statement cannot be read further.
inline constexpr int32_t kRstAbort = 3000;

// Relation kinds.
enum RstKind : int32_t { kRstEq = 0, kRstLe = 1, kRstGe = 2, kRstLt = 3, kRstGt = 4 };

// Name states.
enum RstState : int32_t { kRstNumber = 0, kRstName = 1, kRstParm = 3 };

struct RstName {
  std::string name;            // as written in the statement
  double value;                // the host's missing value until given one
  int32_t column = 0;          // for declared parameters
  int32_t state = kRstName;
  bool subscripted = false;    // generated from subscripts
};

struct RstTerm {
  RstName* first = nullptr;
  RstName* second = nullptr;   // a term is a number, a name or a product of two
  bool negative = false;
};

// One side of a relation: its terms in order. Sides are shared (the chain
// a = b = c gives b = c the right-hand side of a = b as its left-hand side).
struct RstSide {
  std::vector<RstTerm> terms;
};

struct RstRelation {
  std::string text;            // written by the checks (at most 255 bytes)
  std::string label;
  std::string givenName;
  std::string labelText;
  RstRelation* next = nullptr; // next link of a chained relation
  RstSide* rhs = nullptr;
  RstSide* lhs = nullptr;
  std::string name;
  int32_t kind = kRstEq;
  std::array<uint8_t, 8> options{};  // bit 0x80 >> (n % 8) of byte n / 8 is option n
  int32_t depth = 0;
  int32_t chainLength = 0;
  bool error = false;

  bool option(int n) const { return n >= 0 && n < 64 && (options[n / 8] & (0x80 >> (n % 8))); }
  void setOption(int n) {
    if (n >= 0 && n < 64) options[n / 8] |= (uint8_t)(0x80 >> (n % 8));
  }
};

struct RstBound {
  int32_t kind = -1;           // -1 until its relation is read
  std::vector<RstName*> a;     // operands before the relation
  std::vector<RstName*> b;     // operands after it
};

struct RstContext;
struct RstStatement;
struct RstParserState;
struct RstItem;
struct RstEvent;
using RstFallback = void (*)(RstParserState* state, const RstItem* item, const RstEvent* event);

struct RstContext {
  static constexpr int kChains = 101;

  int32_t baseCode = 0;        // event numbers are token codes minus this
  RstFallback fallback = nullptr;
  bool boundsStayBounds = false;

  // Reading state.
  RstSide* side = nullptr;     // the side the current term belongs to
  int32_t term = -1;           // index of the current term in it, -1 none
  bool boundSide = false;      // true while the operands before a bound's relation are read
  RstName* namedValue = nullptr;
  RstName* lastOperand = nullptr;
  bool found = false;          // the last interned name existed already
  int32_t operandPos = 0;      // 0 first factor, 1 second factor, 2 named value, 3 bound operand
  std::vector<double> subscripts;
  bool chainActive = false;    // the relation being read is the chained one

  // Records. The relation or bound being read is the last element; the
  // counts say how many are complete.
  std::vector<std::unique_ptr<RstRelation>> relations;
  int32_t relationCount = 0;
  std::vector<std::unique_ptr<RstRelation>> chains;
  int32_t chainCount = 0;
  std::vector<std::unique_ptr<RstBound>> bounds;
  int32_t boundCount = 0;

  // Output of the checks.
  std::vector<RstRelation> equalities;
  std::vector<RstRelation> inequalities;
  int32_t total = 0;

  // Names: 101 chains by the hash of the upper-cased name.
  std::array<std::vector<RstName*>, kChains> table{};
  int32_t nameCount = 0;
  int32_t parmCount = 0;
  int32_t depth = 0;
  std::unique_ptr<RstContext> nested;

  // Storage of every record made for this context.
  std::deque<std::unique_ptr<RstName>> nameStore;
  std::deque<std::unique_ptr<RstSide>> sideStore;
  std::deque<std::unique_ptr<RstRelation>> linkStore;

  RstTerm* currentTerm() { return side && term >= 0 ? &side->terms[(size_t)term] : nullptr; }
  RstSide* newSide();
};

// The parser's statement object: the context slot, the error indicator and
// the statement's label.
struct RstStatement {
  RstContext* context = nullptr;
  int16_t error = 0;
  bool hasLabel = false;
  char label[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  std::string labelText;
};

struct RstParserState {
  RstStatement* statement = nullptr;
  uint8_t error = 0;
};

// The parser's current token.
struct RstItem {
  const char* text = nullptr;
  int16_t length = 0;
  int32_t position = 0;
};

struct RstEvent {
  uint16_t code = 0;
  uint16_t sub = 0;
  uint16_t option = 0;
};

// Token events: 0, or kRstAbort when the statement cannot be read further.
int32_t rstTokenEvent(RstParserState* state, const RstItem* item, const RstEvent* event);

// Names.
RstName* rstIntern(const char* text, int32_t len, RstContext* ctx);
RstName* rstLookup(const char* text, int32_t len, const RstContext* ctx);
RstName* rstNameLiteral(const RstItem* item, RstContext* ctx);
struct RstRange {
  std::string stem;
  int64_t first = 0;
  int64_t last = 0;
};
// A range stem + number to stem + number with first <= last, or nothing.
std::optional<RstRange> rstNameRange(const std::string& first, const std::string& second);

// Parameters.
void rstDeclareParm(const char* text, int32_t len, int32_t column, RstContext* ctx);
void rstResetParms(RstContext* ctx);
int32_t rstReportValues(RstContext* ctx);

// Checks: 0, or 1 at the first error (after its message).
int32_t rstCheck(RstContext* ctx);
int32_t rstCheckByFlag(RstContext* ctx);
int32_t rstCheckEx(RstContext* ctx, bool keepGoing, bool strict);

// The text of a relation and of the relations chained after it, at most
// 255 bytes; returns its length.
int32_t rstFormat(std::string& out, const RstRelation* rel);
// Adds the relation to row (one element per column) and constant so that it
// reads row . p = constant (kind =) or row . p >= (>) constant.
int32_t rstAddTerm(std::span<double> row, double* constant, const RstRelation* rel);

// Results of rstBounds.
inline constexpr int32_t kRstBoundsTightened = -1;  // two bounds on one side: the tighter stays
inline constexpr int32_t kRstBoundsMeet = -2;       // lower and upper bound meet
inline constexpr int32_t kRstBoundsCross = -3;      // lower bound above the upper bound
inline constexpr int32_t kRstBoundsRefused = -4;    // a bound that is not parameters against one number
// Fills upper and lower (at least the parameter count each).
int32_t rstBounds(RstContext* ctx, std::span<double> upper, std::span<double> lower);
