// The intermediate form let go and made again: a large model's nodes (64
// bytes each, about eighty an equation) are packed into a byte string of
// a fraction of their size once the code and the derivatives are made, and
// unpacked, node for node in the same order with the same fields and the
// same sharing, the next time anything reads them.
//
// Node i of the arena is packed as: its operation, a byte of which fields
// follow, then those fields: the function or slot (zigzag varint), the
// number (8 bytes as they are), the symbol (zigzag varint of the address
// less the previous symbol's), the text (varint length, characters), the
// operands (varint count, then each as the zigzag varint of its index less
// i), the line and the column (zigzag varints of the change from the
// previous node's). While packed, the statements' node pointers hold the
// node's index, tagged by the low bit.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <sys/mman.h>

#include "minihost/program/deriv.h"
#include "minihost/program/program.h"

namespace minihost::program {

// Blocks of about 1 MB, each holding whole nodes.
struct PackedIr {
  std::vector<std::vector<uint8_t>> blocks;
  size_t nodes = 0;
  size_t bytes() const {
    size_t n = sizeof(PackedIr);
    for (const auto& b : blocks) n += b.capacity() + sizeof b;
    return n;
  }
};

namespace {

// From this many nodes on (about 200 equations) the form is let go. For
// the tests, TARVELIX_TEST_IR_RELEASE=1 lets every form go, so that every
// path that reads one runs through the unpacking, and =0 keeps every form.
size_t releaseFrom() {
  static const size_t from = [] {
    const char* e = std::getenv("TARVELIX_TEST_IR_RELEASE");
    if (e && e[0] == '1') return size_t{1};
    if (e && e[0] == '0') return SIZE_MAX;
    return size_t{16384};
  }();
  return from;
}

enum : uint8_t { kHasFn = 1, kHasValue = 2, kHasSym = 4, kHasText = 8, kHasKids = 16, kNewLine = 32, kNewColumn = 64 };

uint64_t zig(int64_t v) { return ((uint64_t)v << 1) ^ (uint64_t)(v >> 63); }
int64_t unzig(uint64_t u) { return (int64_t)(u >> 1) ^ -(int64_t)(u & 1); }

void putVar(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back((uint8_t)(v | 0x80));
    v >>= 7;
  }
  out.push_back((uint8_t)v);
}

uint64_t getVar(const uint8_t*& p) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const uint8_t b = *p++;
    v |= (uint64_t)(b & 0x7F) << shift;
    if (!(b & 0x80)) return v;
  }
}

// A node's index in the arena from its address: the chunks sorted by
// address, each with the index of its first node.
class NodeIndex {
 public:
  static constexpr uint64_t kNone = ~uint64_t{0};
  explicit NodeIndex(const IrArena& a) {
    size_t base = 0;
    for (const IrArena::Chunk& c : a.chunks()) {
      spans_.push_back({c.at, c.used, base});
      base += c.used;
    }
    std::sort(spans_.begin(), spans_.end(), [](const Span& x, const Span& y) { return x.at < y.at; });
  }
  uint64_t operator()(const IrNode* n) const {
    // Most nodes point at nodes of the chunk of the node before.
    if (last_ && n >= last_->at && n < last_->at + last_->used) {
      const uintptr_t off = reinterpret_cast<uintptr_t>(n) - reinterpret_cast<uintptr_t>(last_->at);
      if (off % sizeof(IrNode) == 0) return last_->base + off / sizeof(IrNode);
    }
    auto it = std::upper_bound(spans_.begin(), spans_.end(), n,
                               [](const IrNode* p, const Span& s) { return p < s.at; });
    if (it == spans_.begin()) return kNone;
    --it;
    const uintptr_t off = reinterpret_cast<uintptr_t>(n) - reinterpret_cast<uintptr_t>(it->at);
    if (off % sizeof(IrNode) || off / sizeof(IrNode) >= it->used) return kNone;
    last_ = &*it;
    return it->base + off / sizeof(IrNode);
  }

 private:
  struct Span {
    const IrNode* at;
    size_t used, base;
  };
  std::vector<Span> spans_;
  mutable const Span* last_ = nullptr;
};

IrNode* tagged(uint64_t index) { return reinterpret_cast<IrNode*>((uintptr_t)(index << 1 | 1)); }
uint64_t tagOf(const IrNode* n) { return (uint64_t)reinterpret_cast<uintptr_t>(n) >> 1; }

// Every list of statements that points into the arena.
template <class F>
void eachStatementList(Program& P, F&& f) {
  for (Section& s : P.sections) f(s.ir);
  derivIrLists(P, f);
}

template <class F>
void eachPointer(std::vector<IrStmt>& list, F&& f) {
  for (IrStmt& st : list) {
    if (st.value) st.value = f(st.value);
    if (st.elem) st.elem = f(st.elem);
    for (IrNode*& n : st.items)
      if (n) n = f(n);
  }
}

void packNode(const IrNode& n, uint64_t i, const NodeIndex& index, std::vector<uint8_t>& out, uintptr_t& lastSym,
              int& lastLine, int& lastColumn) {
  uint64_t bits = 0;
  std::memcpy(&bits, &n.value, sizeof bits);
  const uint8_t has = (uint8_t)((n.fn ? kHasFn : 0) | (bits ? kHasValue : 0) | (n.sym ? kHasSym : 0) |
                                (n.text.empty() ? 0 : kHasText) | (n.kids.empty() ? 0 : kHasKids) |
                                (n.line != lastLine ? kNewLine : 0) | (n.column != lastColumn ? kNewColumn : 0));
  out.push_back((uint8_t)n.op);
  out.push_back(has);
  if (has & kHasFn) putVar(out, zig(n.fn));
  if (has & kHasValue)
    for (int b = 0; b < 8; ++b) out.push_back((uint8_t)(bits >> (8 * b)));
  if (has & kHasSym) {
    const uintptr_t s = reinterpret_cast<uintptr_t>(n.sym);
    putVar(out, zig((int64_t)(s - lastSym)));
    lastSym = s;
  }
  if (has & kHasText) {
    const std::string& t = n.text;
    putVar(out, t.size());
    out.insert(out.end(), t.begin(), t.end());
  }
  if (has & kHasKids) {
    putVar(out, n.kids.size());
    for (const IrNode* k : n.kids) putVar(out, k ? zig((int64_t)index(k) - (int64_t)i) << 1 | 1 : 0);
  }
  if (has & kNewLine) putVar(out, zig((int64_t)n.line - lastLine));
  if (has & kNewColumn) putVar(out, zig((int64_t)n.column - lastColumn));
  lastLine = n.line;
  lastColumn = n.column;
}

}  // namespace

void Program::releaseIr() {
  const size_t from = irReleaseFrom >= 0 ? std::max<size_t>((size_t)irReleaseFrom, 1) : releaseFrom();
  if (packedIr || clone || irNodes.size() < from || (irWanted && from > 1)) return;
  const NodeIndex index(irNodes);
  // Every node a statement or a node points at is one of the arena's, or
  // the form stays as it is.
  bool whole = true;
  eachStatementList(*this, [&](std::vector<IrStmt>& list) {
    for (const IrStmt& st : list) {
      whole = whole && (!st.value || index(st.value) != NodeIndex::kNone) &&
              (!st.elem || index(st.elem) != NodeIndex::kNone);
      for (const IrNode* n : st.items) whole = whole && (!n || index(n) != NodeIndex::kNone);
    }
  });
  irNodes.forEach([&](const IrNode& n) {
    for (const IrNode* k : n.kids) whole = whole && (!k || index(k) != NodeIndex::kNone);
  });
  if (!whole) return;
  auto packed = std::make_shared<PackedIr>();
  packed->nodes = irNodes.size();
  eachStatementList(*this, [&](std::vector<IrStmt>& list) {
    eachPointer(list, [&](IrNode* n) { return tagged(index(n)); });
  });
  // Each chunk of nodes goes as soon as it is packed, so that packing
  // holds little more than the form itself.
  constexpr size_t kBlock = size_t{1} << 20;
  uint64_t i = 0;
  uintptr_t lastSym = 0;
  int lastLine = 0, lastColumn = 0;
  irNodes.drain([&](const IrNode& n) {
    // The most a node packs to: its fixed fields, its text, its operands.
    const size_t most = 80 + n.text.size() + 11 * n.kids.size();
    if (packed->blocks.empty() || packed->blocks.back().size() + most > packed->blocks.back().capacity())
      packed->blocks.emplace_back().reserve(std::max(kBlock, most));
    packNode(n, i++, index, packed->blocks.back(), lastSym, lastLine, lastColumn);
  });
  if (!packed->blocks.empty()) packed->blocks.back().shrink_to_fit();
  packedIr = std::move(packed);
}

void Program::needIr(bool compiling) {
  if (!packedIr) return;
  irWanted = !compiling;
  const PackedIr& packed = *packedIr;
  std::vector<IrNode*> at(packed.nodes);
  for (size_t i = 0; i < packed.nodes; ++i) at[i] = &irNodes.emplace_back();
  size_t block = 0;
  const uint8_t* p = nullptr;
  const uint8_t* end = nullptr;
  uintptr_t lastSym = 0;
  int lastLine = 0, lastColumn = 0;
  for (size_t i = 0; i < packed.nodes; ++i) {
    if (p == end) {
      p = packed.blocks[block].data();
      end = p + packed.blocks[block].size();
      ++block;
    }
    IrNode& n = *at[i];
    n.op = (IrOp)*p++;
    const uint8_t has = *p++;
    if (has & kHasFn) n.fn = (int)unzig(getVar(p));
    if (has & kHasValue) {
      uint64_t bits = 0;
      for (int b = 0; b < 8; ++b) bits |= (uint64_t)*p++ << (8 * b);
      std::memcpy(&n.value, &bits, sizeof bits);
    }
    if (has & kHasSym) {
      lastSym += (uintptr_t)unzig(getVar(p));
      n.sym = reinterpret_cast<SymbolRecord*>(lastSym);
    }
    if (has & kHasText) {
      const size_t len = (size_t)getVar(p);
      n.text = std::string(reinterpret_cast<const char*>(p), len);
      p += len;
    }
    if (has & kHasKids) {
      const size_t count = (size_t)getVar(p);
      std::vector<IrNode*> kids(count);
      for (size_t k = 0; k < count; ++k) {
        const uint64_t v = getVar(p);
        kids[k] = v ? at[(size_t)((int64_t)i + unzig(v >> 1))] : nullptr;
      }
      n.kids = std::span<IrNode* const>(kids);
    }
    if (has & kNewLine) lastLine = (int)(lastLine + unzig(getVar(p)));
    if (has & kNewColumn) lastColumn = (int)(lastColumn + unzig(getVar(p)));
    n.line = lastLine;
    n.column = lastColumn;
  }
  eachStatementList(*this, [&](std::vector<IrStmt>& list) {
    eachPointer(list, [&](IrNode* n) { return at[(size_t)tagOf(n)]; });
  });
  packedIr.reset();
}

void* IrArena::mapChunk(size_t bytes) {
  // Mapped twice the size, then cut to a piece aligned to its size: a
  // large page where the system gives them on request.
  const size_t span = bytes * 2;
  void* m = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t base = reinterpret_cast<uintptr_t>(m);
  const uintptr_t at = (base + bytes - 1) / bytes * bytes;
  if (at > base) ::munmap(m, at - base);
  if (base + span > at + bytes) ::munmap(reinterpret_cast<void*>(at + bytes), base + span - (at + bytes));
#ifdef MADV_HUGEPAGE
  ::madvise(reinterpret_cast<void*>(at), bytes, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<void*>(at);
}

void IrArena::unmapChunk(void* at, size_t bytes) { ::munmap(at, bytes); }

size_t packedIrBytes(const Program& P) { return P.packedIr ? P.packedIr->bytes() : 0; }

}  // namespace minihost::program
