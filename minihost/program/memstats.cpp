// The program's memory by area, for the procedure's memory-usage report.
// The figures are the bytes the program's containers hold (capacity, not
// only what is in use), so they follow what the program really keeps.
#include <cstdint>

#include "minihost/program/deriv.h"
#include "minihost/program/program.h"

namespace minihost::program {

namespace {

// For containers with no capacity to ask for, such as the deques: only the elements present count,
// not the unused room in their blocks.
template <class C>
size_t bytesOf(const C& c) {
  return c.size() * sizeof(typename C::value_type);
}
// Overload resolution prefers this more specialised form for a vector, so its reserved but unused
// room counts too.
template <class T>
size_t bytesOf(const std::vector<T>& c) {
  return c.capacity() * sizeof(T);
}
// A capacity up to 15 is the library's inline buffer, already inside the string's own sizeof;
// beyond it the heap block has one more byte for the NUL, so capacity 30 gives 31.
size_t textBytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

// Counts this node alone and does not follow its operands: the caller visits every node of the
// arena, so a shared operand is counted once.
size_t exprTreeBytes(const IrNode& n) {
  return sizeof(IrNode) + (n.kids.capacity() > 2 ? n.kids.capacity() * sizeof(IrNode*) : 0) + (n.text.empty() ? 0 : sizeof(std::string) + textBytes(n.text));
}

// Saturates rather than wraps: a total of 5 GB is reported as 4294967295.
uint32_t clamp32(size_t n) { return n > UINT32_MAX ? UINT32_MAX : (uint32_t)n; }

}  // namespace

// The caller's array must have room for kProgramMemCounters entries. Sums are kept in size_t and
// narrowed only at the end.
void Program::memStats(uint32_t* c) const {
  size_t area[kProgramMemCounters] = {};
  area[0] = bytesOf(syms) + bytesOf(extras) + byName.bytes();
  area[1] = bytesOf(temps) + bytesOf(callStack) + bytesOf(linkStack) + bytesOf(frames);
  for (const Section& s : sections) {
    for (const IrStmt& st : s.ir) area[2] += sizeof(IrStmt) + st.items.capacity() * sizeof(IrNode*);
    area[3] += bytesOf(s.code) + bytesOf(s.src);
    area[4] += textBytes(s.text);
    for (const std::string& l : s.labels) area[4] += sizeof(std::string) + textBytes(l);
  }
  area[3] += bytesOf(literals);
  // While the form is packed the arena is empty and this adds nothing; once unpacked,
  // packedIrBytes gives 0, so the form is never counted twice.
  irNodes.forEach([&](const IrNode& n) { area[2] += exprTreeBytes(n); });
  area[2] += packedIrBytes(*this);
  area[5] += names.bytes();
  for (const std::string& t : texts) area[5] += sizeof(std::string) + textBytes(t);
  for (const std::string& t : failTexts) area[5] += sizeof(std::string) + textBytes(t);
  for (const ArrayInfo& a : arrays)
    area[6] += sizeof(ArrayInfo) + bytesOf(a.lo) + bytesOf(a.hi) + bytesOf(a.elems) + bytesOf(a.temp) + bytesOf(a.init) +
               bytesOf(a.cells);
  area[6] += bytesOf(arrayInfos);
  for (const LagSlot& l : lags) area[7] += sizeof(LagSlot) + bytesOf(l.ring);
  area[8] = bytesOf(retainedSyms) + bytesOf(resetSyms) + bytesOf(actualCopies);
  // The capacity of a vector of bool is in bits, hence the division by 8 for outArg.
  for (const Routine& r : routines)
    area[9] += sizeof(Routine) + bytesOf(r.args) + r.outArg.capacity() / 8 + bytesOf(r.locals) + textBytes(r.name);
  for (const CallSite& cs : callSites) area[9] += sizeof(CallSite) + bytesOf(cs.args) + bytesOf(cs.cells);
  for (const auto& items : putStmts)
    for (const PutItem& it : items) area[10] += sizeof(PutItem) + textBytes(it.text);
  area[10] += bytesOf(eqVars) + bytesOf(procInsert) + bytesOf(declOrder) + bytesOf(execOptions);
  // The SymExtra records are already in area 0. Symbols without links are skipped because links()
  // would give them the shared kNoLinks.
  for (const SymExtra& x : extras)
    if (x.hasLinks()) {
      const SymLinks& l = x.links();
      area[11] += sizeof(SymLinks) + bytesOf(l.depsDirect) + bytesOf(l.depsIndirect) + bytesOf(l.usersDirect) +
                  bytesOf(l.usersIndirect);
    }
  area[12] = bytesOf(infos);
  area[13] = bytesOf(values);
  area[14] = derivBytes(*this);
  area[15] = blockBytes;
  for (const auto& a : arenas) area[16] += bytesOf(a->exprs) + bytesOf(a->stmts) + a->chars.size();
  for (const auto& st : states) area[17] += sizeof(ExecState) + bytesOf(st->retained) + bytesOf(st->lags);
  for (int k = 0; k < kProgramMemCounters; ++k) c[k] = clamp32(area[k]);
}

}  // namespace minihost::program
