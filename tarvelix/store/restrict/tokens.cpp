// Token events of the restriction and bounds library: names, terms,
// relations, chained relations and bounds as a parser reports them.
#include "tarvelix/store/restrict/library.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "host/missing.h"
#include "host/msg.h"
#include "host/textcase.h"
#include "msg_codes.h"
#include "tarvelix/frame/bytes.h"
#include "tarvelix/frame/hashtab.h"

namespace {

// Turns parser events into records of a context. rstTokenEvent subtracts the base code, passes
// foreign codes to the fallback and routes the rest to one handler per event number. The handlers
// keep their place between calls in the shared RstContext: current side and term, last operand,
// side of a bound. Order therefore matters: a relation, chain or bound is begun before its
// operators and operands arrive, and a side before its factors, else the handler returns
// kRstAbort. The record being read sits last in its vector and becomes complete when its count is
// raised. Names are interned, so operands compare by pointer.
constexpr int32_t kMaxNameLen = 256;
// Members of one name range at most: a range is a list of parameter names.
constexpr int64_t kMaxRangeMembers = 100000;

// Expects text already upper-cased: insertion, lookup and removal must hash the same spelling, or
// a name stored as Abc would not be found as ABC.
uint32_t chainOf(const std::string& up) {
  return strhash(up.data(), RstContext::kChains, (int32_t)up.size()) % RstContext::kChains;
}

bool sameName(const std::string& a, const char* b, int32_t blen) {
  if ((int32_t)a.size() != blen) return false;
  return asciiUpper(a) == asciiUpper(std::string_view(b, (size_t)blen));
}

std::string trimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The numeric value of a token; false when the text is not a number.
bool itemValue(const RstItem* item, double* out) {
  // The limit of 64 leaves room in buf for the terminating zero that strtod needs, since token
  // text carries its own length.
  if (!item || !item->text || item->length <= 0 || item->length > 64) return false;
  char buf[65];
  std::memcpy(buf, item->text, (size_t)item->length);
  buf[item->length] = 0;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(buf, &end);
  // The whole token has to be consumed, so 1.5x is refused, and so is 1e999, which strtod turns
  // into infinity.
  if (end == buf || *end != 0 || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

void startRelation(RstContext* ctx, RstRelation* r, const RstStatement* st, bool withLabel) {
  r->depth = ctx->depth;
  if (!withLabel || !st) return;
  // The fixed eight-character label is blank padded. If nothing is left after trimming, the longer
  // label text takes its place below.
  if (st->hasLabel) r->label = trimRight(std::string(st->label, 8));
  r->labelText = trimRight(st->labelText);
  if (r->label.empty()) r->label = r->labelText;
}

// Compares the vector's size with the count of complete relations: with 3 stored and 2 complete
// the last is still being read; with 3 and 3 nothing is pending and the result is null. Raising
// the count is thus all it takes to finish a record.
RstRelation* pendingRelation(RstContext* ctx) {
  return (int32_t)ctx->relations.size() > ctx->relationCount ? ctx->relations.back().get() : nullptr;
}
RstRelation* pendingChain(RstContext* ctx) {
  return (int32_t)ctx->chains.size() > ctx->chainCount ? ctx->chains.back().get() : nullptr;
}
RstBound* pendingBound(RstContext* ctx) {
  return (int32_t)ctx->bounds.size() > ctx->boundCount ? ctx->bounds.back().get() : nullptr;
}
RstRelation* lastLink(RstRelation* head) {
  while (head && head->next) head = head->next;
  return head;
}

// Opens the side with one empty term, so that a leading sign or factor has somewhere to go. The
// term is kept as an index because the vector may move its elements when it grows.
void makeCurrent(RstContext* ctx, RstSide* s) {
  ctx->side = s;
  s->terms.push_back({});
  ctx->term = (int32_t)s->terms.size() - 1;
}

// Puts an operand into the current term: the first factor, else the second.
bool placeFactor(RstContext* ctx, RstName* n) {
  // A product arrives as two factors with no sign event between them: 2*b fills first with 2 and
  // second with b. A third factor is refused. operandPos records the slot for endSubscripts.
  RstTerm* t = ctx->currentTerm();
  if (!t) return false;
  if (!t->first) {
    t->first = n;
    ctx->operandPos = 0;
  } else if (!t->second) {
    t->second = n;
    ctx->operandPos = 1;
  } else {
    return false;
  }
  return true;
}

// Numbers share the name table under their written text, so 1 and 1.0 are two records of equal
// value. The value is checked first, so text that is no number leaves no record behind.
RstName* internNumber(const RstItem* item, RstContext* ctx) {
  double v = 0;
  if (!itemValue(item, &v)) return nullptr;
  RstName* n = rstIntern(item->text, item->length, ctx);
  n->state = kRstNumber;
  n->value = v;
  return n;
}

// boundSide picks the list: operands go to a until the bound's relation is read, then to b.
std::vector<RstName*>* boundList(RstContext* ctx) {
  RstBound* b = pendingBound(ctx);
  if (!b) return nullptr;
  return ctx->boundSide ? &b->a : &b->b;
}

void appendUnique(std::vector<RstName*>& list, RstName* n) {
  for (RstName* m : list)
    if (m == n) return;
  list.push_back(n);
}

// Opens the next bound of a chain 0 < a < 1: its list A is the list B of
// the bound before it, which is complete.
void rstBoundChain(RstContext* ctx) {
  RstBound* prev = pendingBound(ctx);
  auto b = std::make_unique<RstBound>();
  if (prev) {
    // For 0 < a < 1 the first bound holds {0} and {a}; the second starts with {a} and later
    // receives 1. Raising the count before the push makes the new bound the pending one.
    b->a = prev->b;
    ++ctx->boundCount;
  }
  ctx->bounds.push_back(std::move(b));
}

// The element name of the last operand and the subscripts read.
int32_t endSubscripts(RstContext* ctx) {
  RstName* base = ctx->lastOperand;
  if (!base) return kRstAbort;
  std::string name = base->name;
  for (size_t i = 0; i < ctx->subscripts.size(); ++i) {
    // Subscripts are rounded to the nearest integer, 1.6 to 2. The negated test below also refuses
    // a NaN.
    const double v = std::floor(ctx->subscripts[i] + 0.5);
    if (!(v >= 0) || v > INT32_MAX) return kRstAbort;
    // The first subscript joins the base directly and later ones get an underscore: A[1,2] gives
    // A, A1, A1_2. A base that is itself an element gets one at once, so A1_2 with [3] gives
    // A1_2_3.
    if (i > 0 || base->subscripted) name += '_';
    char digits[12];
    const int32_t n = zitoa((int32_t)v, digits);
    name.append(digits, (size_t)n);
  }
  ctx->subscripts.clear();
  // Has to be read before rstIntern, which overwrites found with the outcome for the element.
  const bool created = !ctx->found;
  RstName* element = rstIntern(name.data(), (int32_t)name.size(), ctx);
  element->subscripted = true;
  // The element takes the base name's place.
  switch (ctx->operandPos) {
    case 0:
    case 1: {
      RstTerm* t = ctx->currentTerm();
      // In A*A[1] both factors point to the same record; testing the second slot first, guided by
      // operandPos, replaces only the subscripted one.
      if (t && t->second == base && ctx->operandPos == 1) t->second = element;
      else if (t && t->first == base) t->first = element;
      break;
    }
    case 2: ctx->namedValue = element; break;
    default:
      if (auto* l = boundList(ctx); l && !l->empty() && l->back() == base) l->back() = element;
      break;
  }
  // A base name made only by this reference leaves the name table; its
  // record stays with the context, so nothing that saw it dangles.
  if (created && base != element) {
    auto& chain = ctx->table[chainOf(asciiUpper(base->name))];
    for (size_t i = 0; i < chain.size(); ++i)
      if (chain[i] == base) {
        chain.erase(chain.begin() + (std::ptrdiff_t)i);
        --ctx->nameCount;
        break;
      }
  }
  ctx->lastOperand = element;
  // Marks the element as existing, so that a further subscript list on it does not take it out of
  // the name table.
  ctx->found = true;
  return 0;
}

int32_t beginEvent(RstContext* ctx, const RstStatement* st, int sub) {
  switch (sub) {
    case 1: {
      auto r = std::make_unique<RstRelation>();
      startRelation(ctx, r.get(), st, true);
      // Popping is safe for the count, because a pending record has not been counted yet.
      if (pendingRelation(ctx)) ctx->relations.pop_back();  // an unfinished one is dropped
      ctx->relations.push_back(std::move(r));
      ctx->chainActive = false;
      break;
    }
    case 2: {
      auto r = std::make_unique<RstRelation>();
      startRelation(ctx, r.get(), st, true);
      if (pendingChain(ctx)) ctx->chains.pop_back();
      ctx->chains.push_back(std::move(r));
      ctx->chainActive = true;
      break;
    }
    case 3:
      if (pendingBound(ctx)) ctx->bounds.pop_back();
      ctx->bounds.push_back(std::make_unique<RstBound>());
      ctx->boundSide = true;
      break;
    default: break;
  }
  // Forgets the side of the previous record; a factor or sign that comes before the next side is
  // opened then finds no current term and aborts.
  ctx->side = nullptr;
  ctx->term = -1;
  return 0;
}

int32_t endEvent(RstContext* ctx, int sub) {
  switch (sub) {
    case 1: {
      RstRelation* r = pendingRelation(ctx);
      if (!r) return kRstAbort;
      if (!r->lhs) return kRstAbort;
      // A relation without a right-hand side is read as compared with zero: a + b becomes a + b =
      // 0, as kind starts as kRstEq. The number's state and value are set again because interning
      // alone gives a new record the name state and a missing value.
      if (!r->rhs) {
        r->rhs = ctx->newSide();
        RstName* zero = rstIntern("0", 1, ctx);
        zero->state = kRstNumber;
        zero->value = 0.0;
        r->rhs->terms.push_back({zero, nullptr, false});
      }
      ++ctx->relationCount;
      break;
    }
    case 2:
      if (!pendingChain(ctx)) return kRstAbort;
      ++ctx->chainCount;
      break;
    case 3: {
      RstBound* b = pendingBound(ctx);
      if (!b) return kRstAbort;
      // The kind is still -1 when no relation operator came, so the operands alone do not make a
      // bound.
      if (b->kind < 0) {
        qzMsgPut(msg720::kDomain, msg720::kBoundWithoutRelation);
        ctx->bounds.pop_back();
        return kRstAbort;
      }
      if (b->a.empty() || b->b.empty()) return kRstAbort;
      ++ctx->boundCount;
      break;
    }
    default: break;
  }
  return 0;
}

int32_t nameEvent(RstContext* ctx, const RstItem* item, int sub) {
  RstName* n = rstNameLiteral(item, ctx);
  if (!n) return kRstAbort;
  if (sub == 1) {
    if (!placeFactor(ctx, n)) return kRstAbort;
  } else if (sub == 2) {
    // Only remembers the name; the number follows in a later event (44, sub 6), after subscripts
    // may have replaced the name by its element.
    ctx->namedValue = n;
    ctx->operandPos = 2;
  }
  ctx->lastOperand = n;
  return 0;
}

int32_t boundOperand(RstContext* ctx, const RstItem* item, int sub) {
  std::vector<RstName*>* list = boundList(ctx);
  if (!list) return kRstAbort;
  if (sub == 0) {
    RstName* n = rstNameLiteral(item, ctx);
    if (!n) return kRstAbort;
    list->push_back(n);
    ctx->lastOperand = n;
    ctx->operandPos = 3;
    return 0;
  }
  if (sub != 1) return 0;
  // A range: the list's previous operand to this name.
  RstName* n = rstNameLiteral(item, ctx);
  if (!n) return kRstAbort;
  if (list->empty()) return kRstAbort;
  // The first name of the range is already in the list as its last operand. For x1-x3 the list
  // holds x1; the loop then skips x1 and appends x2 and x3.
  RstName* prev = list->back();
  auto range = rstNameRange(prev->name, n->name);
  if (!range) {
    qzMsgPut(msg720::kDomain, msg720::kNameRangeInvalid,
             {MsgArg::N(prev->name.data(), (int32_t)prev->name.size()),
              MsgArg::N(n->name.data(), (int32_t)n->name.size())});
    return kRstAbort;
  }
  for (int64_t i = range->first; i <= range->last; ++i) {
    const std::string member = range->stem + std::to_string(i);
    appendUnique(*list, rstIntern(member.data(), (int32_t)member.size(), ctx));
  }
  // Subscripts that follow apply to the last operand of the list, which endSubscripts checks
  // before replacing it.
  ctx->lastOperand = list->back();
  ctx->operandPos = 3;
  return 0;
}

int32_t valueEvent(RstContext* ctx, const RstItem* item, int sub) {
  switch (sub) {
    case 0: return boundOperand(ctx, item, 0);
    case 1: {
      double v = 0;
      if (!itemValue(item, &v)) return kRstAbort;
      // Collected until the closing event, where endSubscripts builds the element name from all of
      // them.
      ctx->subscripts.push_back(v);
      return 0;
    }
    case 4: {
      RstName* n = internNumber(item, ctx);
      if (!n || !placeFactor(ctx, n)) return kRstAbort;
      return 0;
    }
    case 5: {
      std::vector<RstName*>* list = boundList(ctx);
      RstName* n = list ? internNumber(item, ctx) : nullptr;
      if (!n) return kRstAbort;
      list->push_back(n);
      return 0;
    }
    case 6: {
      double v = 0;
      if (!ctx->namedValue || !itemValue(item, &v)) return kRstAbort;
      ctx->namedValue->value = v;
      return 0;
    }
    default: return 0;
  }
}

int32_t operatorEvent(RstContext* ctx, int sub) {
  // The two tables order the kinds differently: relations run le, ge, lt, gt, bounds ge, le, gt,
  // lt. Sub 4 and sub 9 both mean kRstLe.
  static constexpr int32_t kRelKinds[] = {kRstLe, kRstGe, kRstLt, kRstGt};       // 4..7
  static constexpr int32_t kBoundKinds[] = {kRstGe, kRstLe, kRstGt, kRstLt};     // 8..11
  switch (sub) {
    case 0:
    case 1: {
      RstTerm* t = ctx->currentTerm();
      if (!t) return kRstAbort;
      // A sign after a factor starts a new term; before any factor it only affects the current
      // one. In a - -b the first minus opens a term and the second flips it back to positive.
      if (t->first) {
        ctx->side->terms.push_back({});
        ctx->term = (int32_t)ctx->side->terms.size() - 1;
        // Fetched again because push_back may have moved the terms and left the old pointer
        // invalid.
        t = ctx->currentTerm();
      }
      if (sub == 1) t->negative = !t->negative;
      return 0;
    }
    case 3: {
      if (ctx->chainActive) {
        RstRelation* link = lastLink(pendingChain(ctx));
        if (!link) return kRstAbort;
        link->kind = kRstEq;
        return 0;
      }
      RstRelation* r = pendingRelation(ctx);
      if (!r) return kRstAbort;
      // A second equals sign in a = b = c: a = b is counted complete, and a new relation takes its
      // right-hand side b, shared and not copied, as its left-hand side. The next side event then
      // fills in c.
      if (r->rhs) {
        auto next = std::make_unique<RstRelation>();
        next->depth = r->depth;
        next->lhs = r->rhs;
        ++ctx->relationCount;
        ctx->relations.push_back(std::move(next));
        r = ctx->relations.back().get();
      }
      r->kind = kRstEq;
      return 0;
    }
    case 4: case 5: case 6: case 7: {
      RstRelation* r = ctx->chainActive ? lastLink(pendingChain(ctx)) : pendingRelation(ctx);
      if (!r) return kRstAbort;
      r->kind = kRelKinds[sub - 4];
      return 0;
    }
    case 8: case 9: case 10: case 11: {
      RstBound* b = pendingBound(ctx);
      if (!b) return kRstAbort;
      // The relation of this bound was read already, so this operator continues a chain such as 0
      // < a < 1 and needs operands in b to carry over.
      if (!ctx->boundSide) {
        if (b->b.empty()) return kRstAbort;
        rstBoundChain(ctx);
        b = pendingBound(ctx);
      }
      if (b->a.empty()) return kRstAbort;
      b->kind = kBoundKinds[sub - 8];
      ctx->boundSide = false;
      return 0;
    }
    case 12: case 14:
      // Subscripts need an operand to belong to. Leftovers are cleared here so they cannot enter
      // the new element name.
      if (!ctx->lastOperand) return kRstAbort;
      ctx->subscripts.clear();
      return 0;
    case 13: case 15: return endSubscripts(ctx);
    default: return 0;
  }
}

int32_t sideEvent(RstContext* ctx, const RstItem* item, const RstEvent* ev) {
  switch (ev->sub) {
    case 0:
    case 1: {
      RstRelation* r = pendingRelation(ctx);
      if (!r) return kRstAbort;
      RstSide* s = ctx->newSide();
      (ev->sub == 0 ? r->lhs : r->rhs) = s;
      makeCurrent(ctx, s);
      return 0;
    }
    case 2: {
      RstRelation* head = pendingChain(ctx);
      if (!head) return kRstAbort;
      RstRelation* link = head;
      // The head's left-hand side is in use, so a further relation of the statement becomes a new
      // link at the end. The links are joined by raw pointers; linkStore owns them, while chains
      // owns the head.
      if (head->lhs) {
        auto l = std::make_unique<RstRelation>();
        l->depth = head->depth;
        link = l.get();
        lastLink(head)->next = link;
        ctx->linkStore.push_back(std::move(l));
      }
      link->lhs = ctx->newSide();
      makeCurrent(ctx, link->lhs);
      return 0;
    }
    case 3: {
      RstRelation* link = lastLink(pendingChain(ctx));
      if (!link) return kRstAbort;
      // Chained relations split here rather than at the equals sign: a second right-hand side
      // opens a new link whose left-hand side is the shared previous one.
      if (link->rhs) {
        auto l = std::make_unique<RstRelation>();
        l->depth = link->depth;
        l->lhs = link->rhs;
        link->next = l.get();
        link = l.get();
        ctx->linkStore.push_back(std::move(l));
      }
      link->rhs = ctx->newSide();
      makeCurrent(ctx, link->rhs);
      return 0;
    }
    case 4: {
      RstRelation* head = pendingChain(ctx);
      if (!head) return kRstAbort;
      // Options belong to the whole statement and are kept on the head, whichever link is being
      // read.
      head->setOption(ev->option);
      return 0;
    }
    case 5:
    case 6: {
      RstRelation* r = ev->sub == 5 ? pendingChain(ctx) : pendingRelation(ctx);
      if (!r || !item || !item->text || item->length < 0) return kRstAbort;
      const std::string text(item->text, (size_t)item->length);
      r->givenName = text;
      if (ev->sub == 5) r->name = text;
      return 0;
    }
    default: return 0;
  }
}

}  // namespace

// sideStore owns each side, so several relations can point to one. The deque holds owning
// pointers, so a side stays at its address as more are added.
RstSide* RstContext::newSide() {
  sideStore.push_back(std::make_unique<RstSide>());
  return sideStore.back().get();
}

RstName* rstLookup(const char* text, int32_t len, const RstContext* ctx) {
  if (!ctx || !text || len < 0) return nullptr;
  const std::string up = asciiUpper(std::string_view(text, (size_t)len));
  // Only one chain is searched; the comparison is still needed because different names can share a
  // hash.
  for (RstName* n : ctx->table[chainOf(up)])
    if (sameName(n->name, text, len)) return n;
  return nullptr;
}

RstName* rstIntern(const char* text, int32_t len, RstContext* ctx) {
  // Names are cut before the lookup, so two names alike in their first 256 bytes give the same
  // record.
  if (len > kMaxNameLen) len = kMaxNameLen;
  if (len < 0) len = 0;
  if (RstName* n = rstLookup(text, len, ctx)) {
    ctx->found = true;
    return n;
  }
  // Callers read found after this call to tell a new name from a known one; endSubscripts relies
  // on it to decide whether the base name may leave the table.
  ctx->found = false;
  auto node = std::make_unique<RstName>();
  node->name.assign(text ? text : "", (size_t)len);
  node->value = missingValue();
  RstName* n = node.get();
  ctx->nameStore.push_back(std::move(node));
  auto& chain = ctx->table[chainOf(asciiUpper(std::string_view(n->name.data(), (size_t)len)))];
  chain.insert(chain.begin(), n);
  ++ctx->nameCount;
  return n;
}

RstName* rstNameLiteral(const RstItem* item, RstContext* ctx) {
  if (!item || !item->text || item->length <= 0) return nullptr;
  int32_t len = item->length;
  if (len > kMaxNameLen) {
    qzMsgPut(msg720::kDomain, msg720::kRestrictNameTooLong, {MsgArg::I(item->position)});
    len = kMaxNameLen;
  }
  std::string name(item->text, (size_t)len);
  const char q = name[0];
  if (len >= 3 && (q == '\'' || q == '"') && (name.back() == 'n' || name.back() == 'N') &&
      name[(size_t)len - 2] == q) {
    // A name literal 'my name'n: the quoted text, doubled quotes made single.
    std::string inner;
    // Drops the opening quote and the closing quote with its n. For 'a''b'n the body is a''b,
    // which the loop reduces to a'b.
    const std::string body = name.substr(1, (size_t)len - 3);
    for (size_t i = 0; i < body.size(); ++i) {
      inner += body[i];
      if (body[i] == q && i + 1 < body.size() && body[i + 1] == q) ++i;
    }
    // Trailing blanks do not count, so 'a 'n is the same name as a. A literal with nothing left is
    // refused.
    name = trimRight(inner);
    if (name.empty()) return nullptr;
  } else if (name == "INTERCEP") {
    name = "INTERCEPT";
    qzMsgPut(msg720::kDomain, msg720::kInterceptNameExtended);
  }
  return rstIntern(name.data(), (int32_t)name.size(), ctx);
}

std::optional<RstRange> rstNameRange(const std::string& first, const std::string& second) {
  auto split = [](const std::string& s, size_t* stemLen) {
    size_t k = s.size();
    while (k > 0 && s[k - 1] >= '0' && s[k - 1] <= '9') --k;
    *stemLen = k;
  };
  size_t s1 = 0, s2 = 0;
  split(first, &s1);
  split(second, &s2);
  // Stems must be equally long and both names must end in digits. x1 to x10 passes, since only the
  // stems are measured; x1 to xy3 does not.
  if (s1 != s2 || s1 == first.size() || s2 == second.size()) return std::nullopt;
  if (!sameName(first.substr(0, s1), second.data(), (int32_t)s2)) return std::nullopt;
  auto number = [](const std::string& digits, int64_t* v) {
    // Nine digits keep the numbers below one billion, so neither the conversion nor the difference
    // below can overflow.
    if (digits.size() > 9) return false;
    *v = std::strtoll(digits.c_str(), nullptr, 10);
    return true;
  };
  RstRange r;
  if (!number(first.substr(s1), &r.first) || !number(second.substr(s2), &r.last)) return std::nullopt;
  // The difference is one less than the number of members: 1 to 100000 is accepted, 1 to 100001 is
  // refused.
  if (r.first > r.last || r.last - r.first >= kMaxRangeMembers) return std::nullopt;
  r.stem = first.substr(0, s1);
  return r;
}

int32_t rstTokenEvent(RstParserState* state, const RstItem* item, const RstEvent* event) {
  if (!state || !event || !state->statement) return 0;
  RstStatement* st = state->statement;
  // Once an error is marked, later events are ignored and return 0, not the abort code.
  if (st->error || state->error) return 0;
  RstContext* ctx = st->context;
  if (!ctx) return kRstAbort;
  const int32_t ev = (int32_t)event->code - ctx->baseCode;
  if (ev < 41 || ev > 47) {
    if (ctx->fallback) ctx->fallback(state, item, event);
    return 0;
  }
  switch (ev) {
    case 41:
      if (event->sub == 4) {
        // The first such event only raises the depth from 0 to 1 and stays in this context. The
        // next one creates a context of depth 2, owned by the current one, and puts it in the
        // statement's slot, so later events are recorded there.
        if (ctx->depth < 1) {
          ++ctx->depth;
        } else {
          ctx->nested = std::make_unique<RstContext>();
          ctx->nested->depth = ctx->depth + 1;
          st->context = ctx->nested.get();
          ctx = st->context;
        }
      }
      return beginEvent(ctx, st, event->sub);
    case 42: return endEvent(ctx, event->sub);
    case 43: return nameEvent(ctx, item, event->sub);
    case 44: return valueEvent(ctx, item, event->sub);
    case 45: return operatorEvent(ctx, event->sub);
    case 46: return sideEvent(ctx, item, event);
    default: return boundOperand(ctx, item, event->sub);
  }
}
