// Symbols and error-model statements made by hand, as the statement
// machinery leaves them: the common records of the module tests of the
// error distributions and of SOLVE's error groups. Every record lives as
// long as the holder (deques keep their addresses).
#pragma once
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "host/program.h"
#include "tarvelix/frame/distkind.h"
#include "tarvelix/frame/modgen.h"

namespace errtest {

struct StatementRecords {
  std::deque<double> cells;
  std::deque<std::string> names;
  std::deque<SymbolRecord> syms;
  std::deque<std::vector<SymbolRecord*>> lists;
  std::deque<ErrorModelRecord> stmts;

  // A numeric variable of that name whose value is *value (none when null).
  SymbolRecord* symbol(const std::string& name, double* value) {
    names.push_back(name);
    syms.push_back(SymbolRecord{});
    SymbolRecord* s = &syms.back();
    s->name = names.back().c_str();
    s->nameLen = (uint16_t)names.back().size();
    s->kind = 'v';
    s->type = 'n';
    s->value = value;
    return s;
  }
  // A numeric variable with a cell of its own holding v.
  SymbolRecord* cell(const std::string& name, double v) {
    cells.push_back(v);
    return symbol(name, &cells.back());
  }
  // A statement of distribution `code` over the error terms with the given
  // parameter symbols (tail percent 10; the host name of a named
  // distribution filled in).
  ErrorModelRecord* record(int code, const std::vector<SymbolRecord*>& terms, const std::vector<SymbolRecord*>& parms) {
    lists.push_back(terms);
    SymbolRecord** t = lists.back().data();
    lists.push_back(parms);
    stmts.push_back(ErrorModelRecord{});
    ErrorModelRecord* r = &stmts.back();
    r->eqCount = (int32_t)terms.size();
    r->equations = t;
    r->distKind = r->cdfKind = code;
    r->cdfParams = SymbolList{(int32_t)parms.size(), lists.back().data(), nullptr};
    r->tailPercent = 10;
    if (const DistKindDef* d = distkind_find(code); d && d->namedHostLaw())
      distkind_fillname(*d, r->distName, kDistNameBytes);
    return r;
  }
};

}  // namespace errtest
