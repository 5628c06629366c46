#include "minihost/parse/stepprogram.h"

#include <algorithm>
#include <cstring>

#include "minihost/core/host.h"
#include "minihost/program/insert.h"
#include "minihost/program/program.h"

namespace minihost {

namespace {

using program::Decl;

// What a name list of a declaration statement declares: by the class and
// kind the grammar gives the list (ENDOGENOUS 10/3, EXOGENOUS 10/2, VAR
// 10/1, CONTROL 30, PARMS 20), or by the statement (ID).
bool declOf(const StmtNode& node, const StmtSlot& s, Decl& d) {
  if (s.symClass == 20) d = Decl::Parms;
  else if (s.symClass == 30) d = Decl::Control;
  else if (s.symClass == 10 && s.symKind == 3) d = Decl::Endogenous;
  else if (s.symClass == 10 && s.symKind == 2) d = Decl::Exogenous;
  else if (s.symClass == 10) d = Decl::Var;
  else if (node.code == 11) d = Decl::Id;
  else return false;
  return true;
}

}  // namespace

void StepProgram::takeGenerated(StmtNode* node) {
  if (insertFlush(program_) != 0) {
    failed_ = true;
    return;
  }
  program::Program* p = program::programOf(program_);
  if (!p || p->procInsert.empty()) return;
  auto& mine = generated_[node];
  mine.insert(mine.end(), p->procInsert.begin(), p->procInsert.end());
  p->procInsert.clear();
}

void StepProgram::declare(const StmtNode& node) {
  if (!node.data || (node.code != 0 && node.code != 11 && node.code != 29)) return;
  const StmtSlot& names = node.data->slot[1];
  Decl d;
  if (!names.present || !names.items || names.value.count <= 0 || !declOf(node, names, d)) return;
  program::Program* p = program::programOf(program_);
  // Values follow their names (PARMS a 1, CONTROL c 3): slot 2, each with
  // the index of its name.
  const StmtSlot& values = node.data->slot[2];
  for (int64_t i = 0; i < names.value.count; ++i) {
    const SlotItem& it = names.items[i];
    if (it.kind != kItemName || !it.text) continue;
    bool has = false;
    double v = 0;
    for (int64_t k = 0; values.present && values.items && k < values.value.count; ++k)
      if (values.items[k].kind == kItemNumber && values.items[k].index == (int32_t)i) {
        has = true;
        v = values.items[k].number;
      }
    p->declare(d, it.text, v, has, "");
    SymbolRecord* s = p->find(program::upper(it.text, std::strlen(it.text)));
    if (s && s->cls == 0 && names.symClass == 10) {
      s->cls = 10;
      s->subclass = names.symKind;
    }
  }
}

bool StepProgram::compile(parse::ParsedStep& step, size_t end) {
  program::Program* p = program::programOf(program_);
  fresh_ = false;
  if (!p || failed_) return !failed_;
  bool grew = false;
  for (size_t i = done_; i < end && i < step.nodes.size(); ++i) {
    const StmtNode& n = step.nodes[i];
    declare(n);
    if (n.code == 0 && n.tree) {
      stmts_.push_back(static_cast<const parse::Stmt*>(n.tree));
      grew = true;
    } else if (auto g = generated_.find(&n); g != generated_.end()) {
      stmts_.insert(stmts_.end(), g->second.begin(), g->second.end());
      grew = true;
    }
    if (n.code == 0 && n.tree && n.text) text_.append(n.text, (size_t)n.textLen).push_back('\n');
  }
  done_ = std::max(done_, end);
  if (compiled_ && !grew) return true;
  p->setSection(kSectionModel, stmts_, "", text_);
  compiled_ = fresh_ = true;
  if (p->codeGen() != 0) failed_ = true;
  return !failed_;
}

}  // namespace minihost
