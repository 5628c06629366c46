// The data of the dependency output, from one analysis.
#include "tarvelix/structure/depmap.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "host/msg.h"
#include "host/msgstring.h"
#include "host/program.h"
#include "tarvelix/frame/modaction.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/structure/avl.h"
#include "tarvelix/structure/depa.h"
#include "msg_codes.h"

namespace {

using msg235::kDomain;
// Together with a terminator this fills the 32768-character cells that depout.cpp copies member
// texts into, so the two limits have to change together.
constexpr size_t kMemberText = 32767;

// Copies nameLen characters instead of reading up to a terminator; a null symbol gives an empty
// name.
std::string nameOf(const SymbolRecord* s) { return s ? std::string(s->name, s->nameLen) : std::string(); }

std::string msgText(int number, std::initializer_list<MsgArg> args = {}) {
  return qzMsgString(kDomain, number, args, 256);
}

// The test counts the blank that follows the name. With 32760 characters present, a name of 6
// still fits (32767) and one of 7 is left out whole. Leaving one out does not end the text: a
// shorter name that comes later can still be added.
void appendMember(std::string& text, const std::string& name) {
  if (text.size() + name.size() + 1 <= kMemberText) text += name + " ";
}

// Member name -> group name; a member of several groups gets the last.
std::map<std::string, std::string> groupsOf(const SavedText* chain) {
  // Keyed by the name's text, not by the symbol record, so lookups must go through nameOf as well.
  // A null chain gives an empty map, and the blocks then fall back to the default labels.
  std::map<std::string, std::string> m;
  for (const SavedText* g = chain; g; g = g->next)
    for (int32_t k = 0; k < g->symbols.count; ++k) m[nameOf(g->symbols.items[k])] = g->text;
  return m;
}

// Global block offsets of the parts -1, 0, 1.
void offsets(const DepOutcome& d, int32_t off[3]) {
  // Indexed by part mark plus one. Parts with 2, 5 and 1 blocks give 0, 2 and 7, so global block 4
  // is block 2 of part 0.
  off[0] = 0;
  off[1] = d.graph.parts[0].nBlocks;
  off[2] = off[1] + d.graph.parts[1].nBlocks;
}

// Numbers the labels that more than one block carries: "label 1", "label 2"...
void numberRepeats(std::vector<std::string>& labels) {
  // Two passes are needed because the first carrier of a label cannot be known to repeat until the
  // whole list is counted. For A, B, A the first pass gives A, B, "A 2"; the second finds the bare
  // A with a count of 2 and makes it "A 1", while B stays as it is.
  std::map<std::string, int32_t> count;
  for (std::string& l : labels) {
    const int32_t c = ++count[l];
    if (c > 1) l += " " + std::to_string(c);
  }
  for (std::string& l : labels) {
    auto it = count.find(l);
    if (it != count.end() && it->second > 1) l += " 1";
  }
}

}  // namespace

// Unequal parts are settled first, so the sign of eqPart alone decides the rest: (-1, -1) gives
// 832, (0, 0) gives 833 and (-1, 1) gives 835.
int32_t depmap_label(int32_t eqPart, int32_t varPart) {
  if (eqPart != varPart) return 835;
  return eqPart < 0 ? 832 : eqPart == 0 ? 833 : 834;
}

// Walks the nodes of the three parts in component order and hands each one to the side it belongs
// to, which collects names and a candidate group per block. Labels are made only after the walk,
// when the group of each block is settled.
BlockLabels depmap_blocklabels(const DepOutcome& d, const SavedText* eqGroups, const SavedText* varGroups) {
  const DepGraph& g = d.graph;
  BlockLabels b;
  b.nB = g.nBlocks;
  b.part.assign((size_t)b.nB, 0);
  b.eqText.assign((size_t)b.nB, {});
  b.varText.assign((size_t)b.nB, {});
  // One side (equations or variables) of the blocks: member texts, and the
  // group of the lowest-numbered grouped member.
  struct Side {
    std::map<std::string, std::string> groups;
    // The two references point into the analysis and into the result b, so take fills b directly.
    // The text vectors must already have one entry per block, because take indexes them without
    // growing them.
    const std::vector<SymbolRecord*>& names;
    std::vector<std::string>& text;
    // Lowest member index with a group seen so far in each block; -1 while the block has none.
    std::vector<int32_t> first;
    std::vector<std::string> groupOf;
    // The lowest index wins whatever order the members arrive in. If equation 7 of group B comes
    // first and equation 3 of group A later, the block ends up with A. Members without a group add
    // their name to the text but do not affect the label.
    void take(int32_t blk, int32_t k) {
      const std::string nm = nameOf(names[(size_t)k]);
      appendMember(text[(size_t)blk], nm);
      auto it = groups.find(nm);
      if (it != groups.end() && (first[(size_t)blk] < 0 || k < first[(size_t)blk])) {
        first[(size_t)blk] = k;
        groupOf[(size_t)blk] = it->second;
      }
    }
    std::string label(int32_t blk, const std::string& fallback) const {
      return first[(size_t)blk] >= 0 ? groupOf[(size_t)blk] : fallback;
    }
  };
  Side eqs{groupsOf(eqGroups), d.equations, b.eqText, std::vector<int32_t>((size_t)b.nB, -1),
           std::vector<std::string>((size_t)b.nB)};
  Side vars{groupsOf(varGroups), d.variables, b.varText, std::vector<int32_t>((size_t)b.nB, -1),
            std::vector<std::string>((size_t)b.nB)};
  auto takeEq = [&](int32_t blk, int32_t i) { eqs.take(blk, i); };
  auto takeVar = [&](int32_t blk, int32_t j) { vars.take(blk, j); };
  for (int k = 0; k < 3; ++k) {
    const DepPart& p = g.parts[k];
    for (int32_t node : p.order) {
      const int32_t x = p.toGlobal[(size_t)node];
      // In this part toGlobal yields variables only, so the equation is reached through the
      // matching. Both go to the variable's block, and varToEq must not be -1 here because it is
      // used as an index.
      if (k == 1) {  // a variable and the equation matched to it
        const int32_t blk = g.varBlock[(size_t)x];
        b.part[(size_t)blk] = 0;
        takeEq(blk, g.varToEq[(size_t)x]);
        takeVar(blk, x);
      } else if (node < p.nEqNodes) {
        // Outer parts list equations before variables, and node numbers below nEqNodes are the
        // equations. The loop index less one is the part mark: 0 stands for -1 and 2 for 1.
        const int32_t blk = g.eqBlock[(size_t)x];
        b.part[(size_t)blk] = k - 1;
        takeEq(blk, x);
      } else {
        // Variables of the outer parts are stored shifted by the number of equations: with nE =
        // 10, an x of 13 is variable 3.
        const int32_t blk = g.varBlock[(size_t)(x - g.nE)];
        b.part[(size_t)blk] = k - 1;
        takeVar(blk, x - g.nE);
      }
    }
  }
  // Used for blocks in which no member has a group. Several such blocks share the same text, and
  // the numbering below tells them apart.
  const std::string eqDefault = msgText(845), varDefault = msgText(846);
  for (int32_t blk = 0; blk < b.nB; ++blk) {
    b.eqLabel.push_back(eqs.label(blk, eqDefault));
    b.varLabel.push_back(vars.label(blk, varDefault));
  }
  // Has to wait until the lists are complete. Equation and variable labels are counted separately,
  // so the same group name on both sides does not get a number for that alone.
  numberRepeats(b.eqLabel);
  numberRepeats(b.varLabel);
  return b;
}

// Gives equations and variables their places by walking the parts in the order -1, 0, 1, then
// codes the incidences from the marks of their two ends.
DepSummary depmap_summary(const DepOutcome& d) {
  const DepGraph& g = d.graph;
  DepSummary s;
  for (SymbolRecord* e : d.equations) s.eqNames.push_back(nameOf(e));
  for (SymbolRecord* v : d.variables) s.varNames.push_back(nameOf(v));
  s.eqPos.assign((size_t)g.nE, -1);
  s.varPos.assign((size_t)g.nV, -1);
  // Next free place on each axis. They are counted separately because an outer part can hold
  // unequal numbers of equations and variables.
  int32_t ec = 0, vc = 0;
  for (int k = 0; k < 3; ++k) {
    const DepPart& p = g.parts[k];
    if (k == 1) {
      for (int32_t r = 0; r < p.n; ++r) {
        const int32_t x = p.toGlobal[(size_t)p.order[(size_t)r]];
        // A matched pair gets the same offset r on both axes, which puts it on a diagonal. After a
        // first part with 2 equations and 3 variables, the first pair lands at equation place 2
        // and variable place 3.
        s.varPos[(size_t)x] = vc + r;
        s.eqPos[(size_t)g.varToEq[(size_t)x]] = ec + r;
      }
      ec += p.n;
      vc += p.n;
      continue;
    }
    for (int32_t node : p.order) {
      const int32_t x = p.toGlobal[(size_t)node];
      if (node < p.nEqNodes)
        s.eqPos[(size_t)x] = ec++;
      else
        s.varPos[(size_t)(x - g.nE)] = vc++;
    }
  }
  for (int32_t i = 0; i < g.nE; ++i)
    for (int32_t k = g.rowStart[(size_t)i]; k < g.rowStart[(size_t)i + 1]; ++k) {
      const int32_t j = g.rowAdj[(size_t)k];
      s.triples.push_back({i, j, depmap_label(g.eqMark[(size_t)i], g.varMark[(size_t)j])});
    }
  return s;
}

namespace {

// The distinct block pairs of the incidences in key order (equation part,
// equation block in its part, variable part, variable block in its part),
// as global block pairs with their code.
struct BlockKey {
  uintptr_t link[2];
  int32_t key[4];
};
// Sends every incidence through an ordered tree that keeps one node per distinct key, then reads
// the tree in order and turns the keys back into global block numbers.
std::vector<DepTriple> blockPairs(const DepOutcome& d) {
  const DepGraph& g = d.graph;
  int32_t off[3];
  offsets(d, off);
  // Sized in advance for the case that every incidence brings a new pair. The tree works on the
  // nodes where they stand, so the vector must not grow or move while the tree is in use.
  std::vector<BlockKey> nodes((size_t)g.rowAdj.size() + 1);
  AvlTreeHeader tree{nullptr, 16, nullptr};
  size_t used = 0;
  for (int32_t i = 0; i < g.nE; ++i)
    for (int32_t k = g.rowStart[(size_t)i]; k < g.rowStart[(size_t)i + 1]; ++k) {
      const int32_t j = g.rowAdj[(size_t)k];
      const int32_t em = g.eqMark[(size_t)i], vm = g.varMark[(size_t)j];
      BlockKey& n = nodes[used];
      // The mark plus one picks the part's offset. With offsets 0, 2, 7, an equation of part 0 in
      // global block 4 gets the key pair (0, 2).
      n = BlockKey{{0, 0}, {em, g.eqBlock[(size_t)i] - off[em + 1], vm, g.varBlock[(size_t)j] - off[vm + 1]}};
      if (AvlBlockMethods.insert(&tree, &n) == &n) ++used;  // a present key leaves the node for the next
    }
  std::vector<DepTriple> out;
  for (void* p = avl_first(&tree); p; p = avl_next(p)) {
    const int32_t* k = static_cast<BlockKey*>(p)->key;
    // Undoes the subtraction made when the key was built: (0, 2) becomes 2 + 2 = 4 again.
    out.push_back({k[1] + off[k[0] + 1], k[3] + off[k[2] + 1], depmap_label(k[0], k[2])});
  }
  return out;
}

std::vector<int32_t> identity(size_t n) {
  std::vector<int32_t> v(n);
  for (size_t k = 0; k < n; ++k) v[k] = (int32_t)k;
  return v;
}

// Positions of the items on their axis: ranks of their places in block order.
std::vector<int32_t> ranks(const std::vector<int32_t>& places) {
  // Places 7, 2, 5 give the order 1, 2, 0 and so the ranks 2, 0, 1. Gaps left by items that are
  // not shown disappear, and equal places keep their list order.
  std::vector<int32_t> order = identity(places.size()), rank(places.size());
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return places[(size_t)a] < places[(size_t)b]; });
  for (size_t r = 0; r < order.size(); ++r) rank[(size_t)order[r]] = (int32_t)r;
  return rank;
}

// Compares record addresses, not names, and searches linearly. Callers skip a result of -1, so a
// requested symbol that the analysis does not hold is dropped without a message.
int32_t indexIn(const std::vector<SymbolRecord*>& list, const SymbolRecord* s) {
  auto it = std::find(list.begin(), list.end(), s);
  return it == list.end() ? -1 : (int32_t)(it - list.begin());
}

// A null request or label leaves the title or subtitle empty.
void titles(DepMapData& m, const DepAnalysisRequest* req) {
  if (!req) return;
  if (req->label) m.title = req->label;
  if (req->listLabel) m.subtitle = req->listLabel;
}

}  // namespace

DepMapData depmap_blockmap(const DepOutcome& d, const BlockLabels& b, const DepAnalysisRequest* req) {
  DepMapData m;
  m.xLabel = 840;
  m.yLabel = 841;
  titles(m, req);
  const DepGraph& g = d.graph;
  const std::vector<DepTriple> pairs = blockPairs(d);
  // Without lists, row and column numbers equal the global block numbers, so the pairs serve as
  // cells unchanged.
  if (!req || !req->hasLists) {
    m.graphLabel = 858;
    m.rowNames = b.eqLabel;
    m.colNames = b.varLabel;
    m.rowTips = b.eqText;
    m.colTips = b.varText;
    m.rowPos = identity((size_t)b.nB);
    m.colPos = identity((size_t)b.nB);
    m.cells = pairs;
    return m;
  }
  m.graphLabel = 854;
  // Holds -1 for a block not asked for and 0 for one that is, until the loop over the blocks
  // replaces the 0 by the real row or column number. Several named equations of one block
  // therefore share a single row.
  std::vector<int32_t> eqRow((size_t)b.nB, -1), varCol((size_t)b.nB, -1);
  for (int32_t k = 0; k < req->equations.count; ++k) {
    const int32_t i = indexIn(d.equations, req->equations.items[k]);
    if (i >= 0) eqRow[(size_t)g.eqBlock[(size_t)i]] = 0;
  }
  for (int32_t k = 0; k < req->variables.count; ++k) {
    const int32_t j = indexIn(d.variables, req->variables.items[k]);
    if (j >= 0) varCol[(size_t)g.varBlock[(size_t)j]] = 0;
  }
  // Numbers are given out in block order, not in the order of the request: if blocks 1 and 4 are
  // marked, they become rows 0 and 1. Each block is visited once, so a real number 0 is not
  // mistaken for the mark.
  for (int32_t blk = 0; blk < b.nB; ++blk) {
    if (eqRow[(size_t)blk] == 0) {
      eqRow[(size_t)blk] = (int32_t)m.rowNames.size();
      m.rowNames.push_back(b.eqLabel[(size_t)blk]);
      m.rowTips.push_back(b.eqText[(size_t)blk]);
    }
    if (varCol[(size_t)blk] == 0) {
      varCol[(size_t)blk] = (int32_t)m.colNames.size();
      m.colNames.push_back(b.varLabel[(size_t)blk]);
      m.colTips.push_back(b.varText[(size_t)blk]);
    }
  }
  m.rowPos = identity(m.rowNames.size());
  m.colPos = identity(m.colNames.size());
  // A pair is kept only when both its blocks are on the map, and its global numbers are exchanged
  // for row and column numbers.
  for (const DepTriple& p : pairs)
    if (eqRow[(size_t)p.eq] >= 0 && varCol[(size_t)p.var] >= 0)
      m.cells.push_back({eqRow[(size_t)p.eq], varCol[(size_t)p.var], p.label});
  return m;
}

DepMapData depmap_varmap(const DepOutcome& d, const DepSummary& s, const DepAnalysisRequest* req) {
  DepMapData m;
  m.xLabel = 836;
  m.yLabel = 857;
  titles(m, req);
  const bool named = req && req->hasLists;
  m.graphLabel = named ? 855 : 859;
  std::vector<int32_t> rows, cols;
  // With lists, rows and cols follow the request's order; the place on the axis is worked out
  // separately below.
  if (named) {
    for (int32_t k = 0; k < req->equations.count; ++k)
      if (int32_t i = indexIn(d.equations, req->equations.items[k]); i >= 0) rows.push_back(i);
    for (int32_t k = 0; k < req->variables.count; ++k)
      if (int32_t j = indexIn(d.variables, req->variables.items[k]); j >= 0) cols.push_back(j);
  } else {
    rows = identity(s.eqNames.size());
    cols = identity(s.varNames.size());
  }
  // Inverse of rows and cols: from an equation or variable to its row or column, -1 when it is not
  // on the map.
  std::vector<int32_t> rowOf(s.eqNames.size(), -1), colOf(s.varNames.size(), -1), rowPlace, colPlace;
  for (size_t r = 0; r < rows.size(); ++r) {
    rowOf[(size_t)rows[r]] = (int32_t)r;
    m.rowNames.push_back(s.eqNames[(size_t)rows[r]]);
    rowPlace.push_back(s.eqPos[(size_t)rows[r]]);
  }
  for (size_t c = 0; c < cols.size(); ++c) {
    colOf[(size_t)cols[c]] = (int32_t)c;
    m.colNames.push_back(s.varNames[(size_t)cols[c]]);
    colPlace.push_back(s.varPos[(size_t)cols[c]]);
  }
  // Names stay in list order and only the positions follow block order. Two equations at places 12
  // and 4 get the positions 1 and 0.
  m.rowPos = ranks(rowPlace);
  m.colPos = ranks(colPlace);
  for (const DepTriple& t : s.triples)
    if (rowOf[(size_t)t.eq] >= 0 && colOf[(size_t)t.var] >= 0) m.cells.push_back({rowOf[(size_t)t.eq], colOf[(size_t)t.var], t.label});
  return m;
}

std::vector<BlockRow> depmap_blockrows(const DepOutcome& d, const BlockLabels& b) {
  std::vector<BlockRow> rows;
  // The block's part is passed for both sides, so the type is 832, 833 or 834 here and never 835.
  for (int32_t blk = 0; blk < b.nB; ++blk)
    rows.push_back({b.eqLabel[(size_t)blk], b.varLabel[(size_t)blk], depmap_label(b.part[(size_t)blk], b.part[(size_t)blk]),
                    b.eqText[(size_t)blk], b.varText[(size_t)blk]});
  if (!d.droppedNames.empty() || !d.droppedVars.empty()) {
    auto names = [](const std::vector<SymbolRecord*>& syms) {
      std::string t;
      for (const SymbolRecord* s : syms) {
        if (!s) continue;
        // Unlike appendMember, this stops at the first name that does not fit. The strict limit
        // leaves room for the blank, so the text ends at 32766 characters at most.
        if (t.size() + s->nameLen >= 32766) break;
        t += nameOf(s) + " ";
      }
      return t;
    };
    rows.push_back({msgText(836), msgText(837), 853, names(d.droppedNames), names(d.droppedVars)});
  }
  return rows;
}
