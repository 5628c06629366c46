// The chunks of a BY group's replicates on threads (simthreads.h).
//
// A chunk's context is built on the SOLVE's thread before any thread
// starts: an execution copy of the program (its own cells; the special
// variables and every other cell the module bound are bound again to cells
// of the chunk), copies of the procedure, data-set and solve state whose
// pointers into the program are moved to the copy's cells, a linear solver
// analysed on the copy's derivative cells, a read view of DATA= with the
// copy's data variables bound to it, and a pool of its own. While the
// chunk runs it writes nothing shared: OUT= rows and statistics
// observations go to the chunk, its log lines to a capture. The views,
// copies and pools are closed on the SOLVE's thread after the threads end.
//
// Where the OUT= table takes text blocks (the thread-support extension), a
// chunk's OUT= rows are made into the text of the data file on the chunk's
// own thread, so that the SOLVE's thread only appends each block in turn;
// otherwise the chunk keeps the rows' bytes and the SOLVE's thread writes
// them row by row.
#include "tarvelix/solve/simthreads.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/missing.h"
#include "host/msg.h"
#include "host/options.h"
#include "host/output.h"
#include "host/pool.h"
#include "host/program.h"
#include "host/tables.h"
#include "host/threadext.h"
#include "tarvelix/obsloop/outdata.h"
#include "tarvelix/obsloop/notes.h"
#include "tarvelix/obsloop/obsloop.h"
#include "tarvelix/frame/mcdraws.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/solvemethod.h"
#include "tarvelix/linalg/linsolver.h"
#include "tarvelix/optim/linesearch.h"
#include "tarvelix/solve/outrows.h"
#include "tarvelix/solve/replicates.h"
#include "tarvelix/solve/solvestate.h"
#include "tarvelix/solve/stats.h"
#include "msg_codes.h"

// Bytes written in order and read back once in the same order: up to a
// limit in memory, the rest in an unnamed temporary file, so that a chunk
// of many replicates holds little memory while it waits for its turn.
class Spool {
 public:
  ~Spool() {
    if (file_) std::fclose(file_);
  }
  void limit(size_t bytes) { limit_ = bytes; }
  bool put(const void* p, size_t n) {
    if (!file_ && mem_.size() + n <= limit_) {
      // Room for the whole share at once: the bytes are never moved.
      if (mem_.capacity() < limit_) mem_.reserve(limit_);
      const char* c = static_cast<const char*>(p);
      mem_.insert(mem_.end(), c, c + n);
      return true;
    }
    if (!file_) {
      if (!(file_ = std::tmpfile())) return false;
      std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
    }
    return std::fwrite(p, 1, n, file_) == n;
  }
  // The bytes in order, `n` at a time, to fn(bytes); false when the
  // temporary file could not be read back whole.
  template <class Fn>
  bool each(size_t n, Fn fn) {
    if (n == 0) return true;
    for (size_t at = 0; at + n <= mem_.size(); at += n) fn(mem_.data() + at);
    if (!file_) return true;
    if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0) return false;
    std::vector<char> b(n);
    while (std::fread(b.data(), 1, n, file_) == n) fn(b.data());
    return std::ferror(file_) == 0;
  }

 private:
  size_t limit_ = 1 << 20;
  std::vector<char> mem_;
  std::FILE* file_ = nullptr;
};

// One chunk: its context, and what it produced.
struct SimChunk {
  int32_t index = 0;
  int32_t first = 0, last = -1;  // replicates first..last

  ProgramHandle program{};
  ProcState ps{};
  DataSetState ds{};
  SolveOptions sopts{};
  SolveState S{};
  RunContext run{};
  SolveOut out{};
  HostPool* pool = nullptr;
  HostTable* view = nullptr;

  // Storage of the copied state.
  std::vector<std::unique_ptr<double[]>> doubles;
  std::vector<std::unique_ptr<double*[]>> cellArrays;
  std::vector<std::unique_ptr<SymbolRecord*[]>> symArrays;
  std::vector<std::unique_ptr<char[]>> bytes;
  std::unordered_map<const void*, void*> cells;  // the source program's cells -> the chunk's

  // What the chunk produced.
  const HostThreadExt* x = nullptr;
  HostLogCapture* log = nullptr;
  HostTextBlock* text = nullptr;  // OUT= rows as text, or null: in `rows`
  Spool rows;                  // OUT= rows, rowSize bytes each
  int32_t rowSize = 0;
  std::vector<char> row;       // the row being made
  std::vector<char> byCells;   // the current value of each input variable of OUT=
  // Statistics observations: replicate, observation, compared (as
  // doubles), then a and p, nCompare values each.
  Spool stats;
  int32_t statSize = 0;            // bytes of one
  bool spoolFailed = false;        // a temporary file could not be written
  struct Note {
    int number;
    std::vector<MsgArg> args;
    std::vector<std::string> texts;  // the text arguments, by argument
  };
  std::vector<Note> notes;         // output notes, in order
  int32_t startSeed = 0;           // the chunk's seed-table entry before it ran
  bool ran = false;
  bool ended = false;
  // Something to report happened (a log line, an output note, a program
  // error): the chunk is solved again on the SOLVE's thread.
  bool troubled = false;
};

namespace {

constexpr int kDomain = msg235::kDomain;

const HostThreadExt* threadExt() { return qzThreadExt(); }

double* newDoubles(SimChunk& c, int64_t n, const double* from) {
  if (n < 1) n = 1;
  c.doubles.emplace_back(new double[(size_t)n]());
  double* d = c.doubles.back().get();
  if (from) std::memcpy(d, from, (size_t)n * sizeof(double));
  return d;
}

void* mapCell(const SimChunk& c, const void* cell) {
  auto it = c.cells.find(cell);
  return it == c.cells.end() ? const_cast<void*>(cell) : it->second;
}

SymbolRecord* mapSym(SimChunk& c, SymbolRecord* s) {
  if (!s) return nullptr;
  SymbolRecord* m = threadExt()->cloneSym(&c.program, s);
  return m ? m : s;
}

// A copy of the list with each symbol replaced by the copy's.
void mapList(SimChunk& c, SymbolList& l) {
  if (!l.items || l.count <= 0) return;
  c.symArrays.emplace_back(new SymbolRecord*[(size_t)l.count]);
  SymbolRecord** items = c.symArrays.back().get();
  for (int32_t i = 0; i < l.count; ++i) items[i] = mapSym(c, l.items[i]);
  l.items = items;
}

// A copy of an array of n cells, each moved to the chunk's cell.
double** mapCells(SimChunk& c, double** cells, int32_t n) {
  if (!cells) return nullptr;
  c.cellArrays.emplace_back(new double*[(size_t)std::max(n, 1)]);
  double** out = c.cellArrays.back().get();
  for (int32_t i = 0; i < n; ++i) out[i] = cells[i] ? static_cast<double*>(mapCell(c, cells[i])) : nullptr;
  return out;
}

template <class T>
T* copyArray(SimChunk& c, const T* from, int64_t n) {
  if (!from) return nullptr;
  if (n < 1) n = 1;
  c.bytes.emplace_back(new char[(size_t)n * sizeof(T)]);
  T* out = reinterpret_cast<T*>(c.bytes.back().get());
  std::memcpy(out, from, (size_t)n * sizeof(T));
  return out;
}

// The copy of the program, its special variables bound to the chunk's
// procedure state and every other cell the module bound to a cell of its
// own; the map of cells. false when the host refused the copy.
bool copyProgram(RunContext* run, SimChunk& c) {
  const HostThreadExt* x = threadExt();
  if (x->programClone(run->program, &c.program) != 0) return false;
  c.run.program = &c.program;
  // The special variables: the chunk's own, holding the SOLVE's values.
  const SpecVars spec = run->ps->spec;
  modrun_declspecvars(&c.run);
  SpecVars& sv = c.ps.spec;
  SymbolRecord* seidelSym = sv.seidelSym;
  char method[8], mode[8];
  std::memcpy(method, spec.method.value, 8);
  std::memcpy(mode, spec.mode.value, 8);
  sv.iter = spec.iter, sv.siter = spec.siter, sv.fiter = spec.fiter, sv.obs = spec.obs, sv.nused = spec.nused;
  sv.nmiss = spec.nmiss, sv.weight = spec.weight, sv.rep = spec.rep, sv.lag = spec.lag, sv.simiter = spec.simiter;
  sv.seidel = spec.seidel;
  std::memcpy(sv.method.value, method, 8);
  std::memcpy(sv.mode.value, mode, 8);
  sv.seidelSym = seidelSym ? seidelSym : mapSym(c, spec.seidelSym);
  // The cells: the source's -> the copy's; a cell still shared is the
  // module's and gets a cell of the chunk.
  SymbolRecord* a = qzSymFirst(run->program);
  SymbolRecord* b = qzSymFirst(&c.program);
  for (; a && b; a = a->next, b = b->next) {
    if (a->value && b->value == a->value) {
      double* own = newDoubles(c, 1, a->value);
      if (qzSymStorageBind(b, own, &c.program) != 0) return false;
    }
    if (a->value && b->value && a->value != b->value) c.cells.emplace(a->value, b->value);
    if (a->text && b->text && a->text != b->text) c.cells.emplace(a->text, b->text);
  }
  if (run->ps->nusedSym) c.ps.nusedSym = mapSym(c, run->ps->nusedSym);
  return !a && !b;
}

// The read view of DATA= with the copy's data variables bound to it, as
// the pass binds the program's.
bool bindView(RunContext* run, SimChunk& c, HostTable* t) {
  const PassState& src = run->ds->pass;
  PassState& p = c.ds.pass;
  if (threadExt()->tableViewOpen(t, &c.view) != 0 || !c.view) return false;
  c.ds.holders[kHoldData].table = c.view;
  if (c.ds.inputTable == t) c.ds.inputTable = c.view;
  std::memset(&p.cursor, 0, sizeof p.cursor);
  c.bytes.emplace_back(new char[(size_t)std::max(src.rowLength, 8)]());
  p.obsBuffer = c.bytes.back().get();
  p.binding = nullptr;
  p.dataCells = nullptr;
  p.nDataCells = 0;
  if (!src.binding) return true;
  int32_t n = 0;
  for (SymbolRecord* s = qzSymFirst(&c.program); s; s = s->next)
    if (s->column > 0) ++n;
  c.cellArrays.emplace_back(new double*[(size_t)std::max(n, 1)]);
  p.dataCells = c.cellArrays.back().get();
  HostBindList* l = nullptr;
  if (qzTableBindListOpen(c.view, std::max(n, 1), &l) != 0 || !l) return false;
  int32_t nText = 0;
  const int rc = modpass_bindcolumns(&c.program, c.view, l, nullptr, p.dataCells, &p.nDataCells, &nText);
  qzTableBindListEnd(l);
  p.binding = l;
  return rc == 0;
}

// The solve state of the chunk: the SOLVE's after replicate 0, with its
// own arrays, cells, draws and linear solver.
bool copySolve(RunContext* run, SimChunk& c) {
  const SolveState& M = *run->solve;
  SolveState& S = c.S;
  S = M;
  const int32_t n = std::max(M.n, 1), m = std::max(M.m, n);
  S.head.pool = c.pool;
  for (SymbolList& l : S.head.lists) mapList(c, l);
  S.head.missStore = nullptr;
  for (SymbolList* l : {&S.equations, &S.equationVars, &S.solveVars, &S.varianceSyms, &S.dataVars, &S.lagActual,
                        &S.pattern.rows, &S.pattern.columns, &S.pattern.cells})
    mapList(c, *l);
  S.varValue = mapCells(c, M.varValue, M.n);
  S.eqValue = mapCells(c, M.eqValue, M.n);
  S.predValue = mapCells(c, M.predValue, M.n);
  S.residValue = mapCells(c, M.residValue, M.n);
  S.varianceValue = mapCells(c, M.varianceValue, M.m);
  S.dataValue = M.dataValue ? newDoubles(c, n, M.dataValue) : nullptr;
  if (M.actualValue && M.dataValue) {
    S.actualValue = mapCells(c, M.actualValue, M.n);
    for (int32_t i = 0; i < M.n; ++i)
      if (M.actualValue[i]) S.actualValue[i] = S.dataValue + (M.actualValue[i] - M.dataValue);
  }
  S.residual = M.residual ? newDoubles(c, n, M.residual) : nullptr;
  S.solution = M.solution ? newDoubles(c, n, M.solution) : nullptr;
  S.work3 = M.work3 ? newDoubles(c, n, M.work3) : nullptr;
  S.direction = M.direction ? newDoubles(c, n, M.direction) : nullptr;
  S.startCopy = M.startCopy ? newDoubles(c, n, M.startCopy) : nullptr;
  S.savedResidual = M.savedResidual ? newDoubles(c, m, M.savedResidual) : nullptr;
  S.eqScratch = M.eqScratch ? newDoubles(c, m, M.eqScratch) : nullptr;
  S.eqError = M.eqError ? newDoubles(c, m, M.eqError) : nullptr;
  S.removedRows = copyArray(c, M.removedRows, n);
  S.removedCols = copyArray(c, M.removedCols, n);
  S.lineSearch = copyArray(c, M.lineSearch, 1);
  S.obsGroup = S.iterGroup = nullptr;
  S.factoredJacobian = nullptr;
  S.factorsHeld = 0;
  S.jacobianCells = mapCells(c, M.jacobianCells, M.pattern.cells.count);
  S.jacobianValues = nullptr;   // the copy's cells are its own, apart
  S.chunkSink = &c;
  // The draws: the factors and index maps are read only.
  McDraws& d = S.draws;
  d.z = M.draws.z ? newDoubles(c, std::max(M.draws.m, 1), M.draws.z) : nullptr;
  d.errors = M.draws.errors ? newDoubles(c, std::max(M.draws.neq, 1), M.draws.errors) : nullptr;
  d.parmDraw = M.draws.parmDraw ? newDoubles(c, std::max(M.draws.q, 1), M.draws.parmDraw) : nullptr;
  if (M.draws.parms && M.draws.q > 0) {
    SymbolList l{M.draws.q, M.draws.parms, nullptr};
    mapList(c, l);
    d.parms = l.items;
  }
  c.ds.mcDraws = &d;
  // OUT=: the chunk's bindings.
  if (M.out) {
    c.out = *M.out;
    c.out.values = newDoubles(c, std::max(M.out->nVars, 1), M.out->values);
    c.out.vars = copyArray(c, M.out->vars, std::max(M.out->nVars, 1));
    for (int32_t k = 0; k < M.out->nVars; ++k) c.out.vars[k] = mapSym(c, M.out->vars[k]);
    c.out.rows = 0;
    S.out = &c.out;
    SolveOut& o = *M.out;
    c.cells.emplace(o.type, c.out.type);
    c.cells.emplace(o.mode, c.out.mode);
    c.cells.emplace(&o.lag, &c.out.lag);
    c.cells.emplace(&o.rep, &c.out.rep);
    c.cells.emplace(&o.errors, &c.out.errors);
    c.cells.emplace(&o.objVal, &c.out.objVal);
    c.cells.emplace(&o.mixing, &c.out.mixing);
    for (int32_t k = 0; k < o.nVars; ++k) c.cells.emplace(&o.values[k], &c.out.values[k]);
  }
  // The linear solver, analysed on the copy's derivative cells.
  if (M.linSolver) {
    const LinSolver& src = *M.linSolver;
    LinSolver* ls = modlinsol_create(c.pool, src.n, 0);
    if (!ls) return false;
    ls->program = &c.program;
    ls->option1 = src.option1;
    ls->option2 = src.option2;
    ls->singularTol = src.singularTol;
    ls->reuseOrder = src.reuseOrder;
    S.linSolver = ls;
    if (ls->m.analyse(ls, &S.pattern) != 0) return false;
  }
  return true;
}

// The chunk's context: false when some part could not be made.
bool buildChunk(RunContext* run, HostTable* t, SimChunk& c) {
  c.x = threadExt();
  c.pool = qzPoolCreate("tvx-simchunk", 1 << 16, 1 << 16);
  if (!c.pool) return false;
  c.ps = *run->ps;
  c.ds = *run->ds;
  c.sopts = *run->sopts;
  c.run = *run;
  c.run.ps = &c.ps;
  c.run.ds = &c.ds;
  c.run.sopts = &c.sopts;
  c.run.solve = &c.S;
  c.run.pool = c.pool;
  // Notes of the output manager stay with the SOLVE's thread.
  c.ps.outputManager = nullptr;
  if (!copyProgram(run, c)) return false;
  for (SymbolList& l : c.ps.modelLists) mapList(c, l);
  if (!bindView(run, c, t)) return false;
  if (!copySolve(run, c)) return false;
  // The current values of OUT='s input variables.
  if (const auto* cells = outlayout::rowCells(run)) {
    c.rowSize = outlayout::rowBytes(run);
    for (const outlayout::RowCell& rc : *cells)
      if (rc.byIndex >= 0) {
        const size_t at = c.byCells.size();
        c.byCells.resize(at + (size_t)rc.length, rc.type == kVarNumeric ? 0 : ' ');
        outlayout::byValue(run, rc.byIndex, run->ds->pass.obsBuffer, run->ds->pass.rowLength, c.byCells.data() + at);
      }
  }
  return true;
}

void releaseChunk(SimChunk& c) {
  const HostThreadExt* x = threadExt();
  if (c.log) x->captureFree(c.log);
  c.log = nullptr;
  if (c.text) x->textBlockFree(c.text);
  c.text = nullptr;
  if (c.S.linSolver && c.S.linSolver->m.release) c.S.linSolver->m.release(c.S.linSolver);
  c.S.linSolver = nullptr;
  if (c.view) qzTableClose(c.view, 0);
  c.view = nullptr;
  if (c.program.host) qzProgramDestroy(&c.program);
  if (c.pool) qzPoolDestroy(c.pool);
  c.pool = nullptr;
}

void keepNote(void* arg, int number, const MsgArg* args, int nargs) {
  auto* c = static_cast<SimChunk*>(arg);
  SimChunk::Note& n = c->notes.emplace_back();
  n.number = number;
  n.args.assign(args, args + nargs);
  n.texts.resize((size_t)nargs);
  for (int i = 0; i < nargs; ++i) {
    const MsgArg& a = args[i];
    if (a.kind == 's' && a.s) n.texts[(size_t)i] = a.s;
    if (a.kind == 'n' && a.s) n.texts[(size_t)i].assign(a.s, (size_t)std::max(a.len, 0));
  }
}

void replayNotes(RunContext* run, SimChunk& c) {
  for (SimChunk::Note& n : c.notes) {
    for (size_t i = 0; i < n.args.size(); ++i)
      if (n.args[i].kind == 's' || n.args[i].kind == 'n') n.args[i].s = n.texts[i].c_str();
    passnote_outv(run, n.number, n.args.data(), (int)n.args.size());
  }
}

// The replicates of one chunk, on the thread that runs it.
void runChunk(SimChunk& c, HostTable* t, int32_t row, int32_t startup, int64_t passStart, const SimReplicateFns& fns) {
  (void)t;
  const HostThreadExt* x = threadExt();
  c.log = x->captureBegin();
  passnote_setsink(keepNote, &c);
  RunContext* run = &c.run;
  const PassContext ctx = fns.context(run);
  for (int32_t r = c.first; r <= c.last; ++r) {
    const bool ended = fns.replicate(run, ctx, c.view, r, row, startup, passStart);
    // An interrupt ends the BY group's replicates wherever it is met.
    if (ended && c.S.interrupted) {
      c.ended = true;
      break;
    }
    // Every pass starts the program's error count afresh.
    if (qzProgramInfoGet('v', &c.program) > 0 || x->captureCount(c.log) > 0 || !c.notes.empty()) {
      c.troubled = true;
      break;
    }
    if (ended) {
      c.ended = true;
      break;
    }
  }
  // The copy's parameters as estimated (nothing else reads them).
  modpass_restoreparms(run);
  passnote_setsink(nullptr, nullptr);
  x->captureEnd(c.log);
  c.ran = true;
}

// Text blocks for the chunks' OUT= rows, each keeping up to `share` bytes
// in memory; none when the table or the host cannot take them for every
// chunk (the rows' bytes are kept then).
void openTextBlocks(RunContext* run, std::vector<std::unique_ptr<SimChunk>>& chunks, size_t share) {
  const HostThreadExt* x = threadExt();
  HostWriter* w = outlayout::writer(run);
  if (!w || !x->textBlockOpen || !x->textBlockRow || !x->textBlockAppend || !x->textBlockFree) return;
  const int32_t need = outlayout::rowBytes(run);
  bool all = need > 0;
  for (auto& c : chunks) {
    int32_t bytes = 0;
    if (!all || x->textBlockOpen(w, (int64_t)share, &bytes, &c->text) != 0 || bytes != need || c->rowSize != need) {
      all = false;
      break;
    }
  }
  if (!all)
    for (auto& c : chunks) {
      x->textBlockFree(c->text);
      c->text = nullptr;
    }
}

// What the SOLVE's state takes from the last chunk whose output is kept:
// the per-pass and per-replicate fields of the solve state, the seed, and
// the pass counters.
void takeState(RunContext* run, SimChunk& c) {
  SolveState& M = *run->solve;
  const SolveState& S = c.S;
  M.dynamicMode = S.dynamicMode;
  M.forecastMode = S.forecastMode;
  M.passNumber = S.passNumber;
  M.replicate = S.replicate;
  M.head.rep = S.head.rep;
  M.head.obs = S.head.obs;
  M.totalIterations = S.totalIterations;
  M.newtonSteps = S.newtonSteps;
  M.maxIterations = S.maxIterations;
  M.maxCriterion = S.maxCriterion;
  M.obsProcessed = S.obsProcessed;
  M.failures = S.failures;
  M.obsEnded = S.obsEnded;
  M.obsUsed = S.obsUsed;
  M.obsNumber = S.obsNumber;
  M.converged = S.converged;
  M.solveFailed = S.solveFailed;
  M.iteration = S.iteration;
  M.criterion = S.criterion;
  M.missingResiduals = S.missingResiduals;
  M.worstEquation = S.worstEquation;
  M.execStatus = S.execStatus;
  M.failureCode = S.failureCode;
  M.failureCount = S.failureCount;
  M.failuresCounted = S.failuresCounted;
  M.noteBudget = std::min(M.noteBudget, S.noteBudget);
  M.failuresSilenced = std::max(M.failuresSilenced, S.failuresSilenced);
  M.largestStep = S.largestStep;
  M.seed = S.seed;
  M.interrupted = S.interrupted;
  M.draws.seed = S.draws.seed;
  // The pass counters; the reading state stays the SOLVE's own.
  PassState& p = run->ds->pass;
  const PassState keep = p;
  p = c.ds.pass;
  p.cursor = keep.cursor;
  p.binding = keep.binding;
  p.dataCells = keep.dataCells;
  p.nDataCells = keep.nDataCells;
  p.obsBuffer = keep.obsBuffer;
  p.rowLength = keep.rowLength;
  if (c.ps.stop) run->ps->stop = 1;
  run->ps->spec.obs = c.ps.spec.obs;
  run->ps->spec.lag = c.ps.spec.lag;
}

using ChunkList = std::vector<std::unique_ptr<SimChunk>>;

// The chunks of replicates 1..R of one partition row: chunk 0 continues
// after replicate 0. Their rows (48 MB) and statistics (16 MB) share 64 MB
// of memory, at least 1 MB each (*share: the rows' part); the rest waits
// in temporary files. Each starts from its partition's seed.
ChunkList makeChunks(RunContext* run, int32_t row, size_t* share) {
  SolveState* S = run->solve;
  const int32_t R = run->sopts->random;
  const int32_t b = std::max(S->partCols, 1);
  ChunkList chunks;
  for (int32_t r = 1; r <= R; ++r) {
    bool first = false;
    const int32_t k = modsim_partchunk(r, R + 1, b, &first);
    if (chunks.empty() || first) {
      chunks.emplace_back(new SimChunk());
      chunks.back()->index = k;
      chunks.back()->first = r;
    }
    chunks.back()->last = r;
  }
  if (chunks.empty()) return chunks;
  *share = std::max<size_t>(((size_t)48 << 20) / chunks.size(), (size_t)1 << 20);
  const size_t statShare = std::max<size_t>(((size_t)16 << 20) / chunks.size(), (size_t)1 << 20);
  for (auto& c : chunks) {
    c->rows.limit(*share);
    c->stats.limit(statShare);
  }
  for (auto& c : chunks)
    c->startSeed = S->partSeeds ? S->partSeeds[(int64_t)row * b + c->index] : 0;
  return chunks;
}

// Runs the chunks on at most `threads` threads. The threads take the
// chunks in order; none takes a chunk after one whose replicates ended.
void runThreads(ChunkList& chunks, HostTable* t, int32_t row, int32_t startup, int64_t passStart,
                const SimReplicateFns& fns, int32_t threads) {
  std::atomic<int32_t> next{0};
  std::atomic<int32_t> endedAt{INT_MAX};
  const int32_t count = (int32_t)chunks.size();
  auto work = [&] {
    for (;;) {
      const int32_t k = next.fetch_add(1);
      if (k >= count || k > endedAt.load()) return;
      SimChunk& c = *chunks[(size_t)k];
      runChunk(c, t, row, startup, passStart, fns);
      if (c.ended || c.ps.stop || c.S.interrupted) {
        int32_t cur = endedAt.load();
        while (k < cur && !endedAt.compare_exchange_weak(cur, k)) {
        }
      }
    }
  };
  std::vector<std::thread> pool;
  const int32_t n = std::min(threads, count);
  for (int32_t i = 0; i < n; ++i) pool.emplace_back(work);
  for (std::thread& th : pool) th.join();
}

// A chunk with something to report solved again on the SOLVE's thread,
// from where it started, so that it is reported with everything that
// thread prints (what its own thread kept of it is dropped). True when the
// replicates ended.
bool solveAgain(RunContext* run, SimChunk& c, HostTable* t, int32_t row, int32_t startup, int64_t passStart,
                const SimReplicateFns& fns) {
  SolveState* S = run->solve;
  const int32_t b = std::max(S->partCols, 1);
  if (c.text) threadExt()->textBlockFree(c.text);
  c.text = nullptr;
  if (S->partSeeds) S->partSeeds[(int64_t)row * b + c.index] = c.startSeed;
  const PassContext ctx = fns.context(run);
  for (int32_t r = c.first; r <= c.last; ++r)
    if (fns.replicate(run, ctx, t, r, row, startup, passStart)) return true;
  return false;
}

// A clean chunk's output taken in: its log and notes, its OUT= rows (text
// blocks or kept rows), its statistics and its state. True when the
// replicates ended (also when what it kept cannot be read back: an ERROR).
bool takeOutput(RunContext* run, SimChunk& c) {
  SolveState* S = run->solve;
  const HostThreadExt* x = threadExt();
  x->captureReplay(c.log);
  replayNotes(run, c);
  bool read = true;
  if (c.text) {
    // Nothing is written while OUT= is suspended, as row by row.
    HostTextBlock* text = c.text;
    c.text = nullptr;
    if (HostWriter* w = outlayout::writer(run)) {
      if (const int rc = x->textBlockAppend(w, text)) qzIoRcCheck(nullptr, rc, 4);
    } else {
      x->textBlockFree(text);
    }
  } else {
    read = c.rows.each((size_t)std::max(c.rowSize, 0), [&](const char* b) { outlayout::writeBytes(run, b); });
  }
  if (S->out) S->out->rows += c.out.rows;
  if (S->out && c.out.errorNoteDone) S->out->errorNoteDone = 1;
  if (S->stats) {
    const int32_t nc = S->stats->nCompare;
    std::vector<double> ap((size_t)nc * 2 + 1);
    read = c.stats.each((size_t)c.statSize, [&](const char* b) {
             double v[3];
             std::memcpy(v, b, sizeof v);
             std::memcpy(ap.data(), b + sizeof v, (size_t)nc * 2 * sizeof(double));
             modstats_addobs(S->stats, (int32_t)v[0], (int32_t)v[1], v[2] != 0, ap.data(), ap.data() + nc);
           }) && read;
  }
  if (!read || c.spoolFailed) {
    qzMsgPut(kDomain, msg235::kOutOfMemoryProcedureNotAllocateStorage, {}, MsgSeverity::Error);
    run->ps->stop = 1;
    return true;
  }
  takeState(run, c);
  return c.ended || c.ps.stop || c.S.interrupted;
}

}  // namespace

int32_t modsim_chunkthreads(RunContext* run) {
  const int32_t parts = run->sopts ? run->sopts->threadSim : 1;
  double cpus = 1;
  if (qzOptionNumber("host.cpucount", &cpus) != 0 || !(cpus >= 1)) cpus = 1;
  int32_t n = std::min<int32_t>(parts, cpus > 1e6 ? 1000000 : (int32_t)cpus);
  if (run->solve) n = std::min(n, std::max(run->solve->partCols, 1));
  return std::max(n, 1);
}

std::string modsim_chunkblocker(RunContext* run, HostTable* t) {
  const SolveState* S = run->solve;
  const SolveOptions* o = run->sopts;
  const ProcState* ps = run->ps;
  const HostThreadExt* x = threadExt();
  if (!x || !x->programClone || !x->tableViewOpen || !x->captureBegin) return "the host offers no thread support";
  if (!t) return "there is no DATA= data set";
  if (const char* why = randomsource_def(o->randomSource).oneThread) return why;
  if (S->draws.copula || S->groupCount > 0) return "ERRORMODEL distributions and copulas keep state across replicates";
  if (S->wishart) return "WISHART= draws one covariance sequence for all replicates";
  if (S->dert) return "the model has differential equations";
  if (const char* why = solvemethod_of(o).oneThread) return why;
  if (o->nAhead > 0) return "NAHEAD= is solved on one thread";
  if (ps->print.fastSolve) return "FASTSOLVE orders the equations on one thread";
  if (o->itPrint || (run->opts && run->opts->itDetails)) return "the iteration output is printed on one thread";
  if (o->solvePrint && !ps->print.noPrint) return "SOLVEPRINT prints the replicates' solutions in order on one thread";
  if (ps->print.reportMissings) return "REPORTMISSINGS collects its findings on one thread";
  if (S->linSolver && S->linSolver->m.factor == nullptr) return "the linear solver cannot be copied";
  return std::string();
}

int32_t modsim_runchunks(RunContext* run, HostTable* t, int32_t row, int32_t startup, int64_t passStart,
                         const SimReplicateFns& fns, int32_t threads) {
  // A chunk that has something to report (a failed or unconverged solution,
  // a program error, a note) is solved again on this thread, so that its
  // reports, printed output and the program's error counts are those of a
  // run of the chunks in turn; a clean chunk reports nothing.
  size_t share = 0;
  ChunkList chunks = makeChunks(run, row, &share);
  if (chunks.empty()) return 0;
  bool built = true;
  for (auto& c : chunks)
    if (!(built = buildChunk(run, t, *c))) break;
  if (!built) {
    // Nothing has run yet: the caller solves the chunks in turn.
    for (auto& c : chunks) releaseChunk(*c);
    return -1;
  }
  openTextBlocks(run, chunks, share);
  runThreads(chunks, t, row, startup, passStart, fns, threads);
  // The chunks' output in replicate order.
  bool ended = false;
  for (auto& cp : chunks) {
    SimChunk& c = *cp;
    if (!c.ran) break;
    if ((c.troubled || c.ended) && !c.S.interrupted) {
      if ((ended = solveAgain(run, c, t, row, startup, passStart, fns))) break;
      continue;
    }
    if ((ended = takeOutput(run, c))) break;
  }
  for (auto& c : chunks) releaseChunk(*c);
  return ended ? 1 : 0;
}

void modsim_chunkrow(RunContext* run) {
  SimChunk* c = run->solve->chunkSink;
  const std::vector<outlayout::RowCell>* cells = outlayout::rowCells(run);
  if (!c || !cells || c->rowSize <= 0) return;
  c->row.resize((size_t)c->rowSize);
  char* out = c->row.data();
  size_t by = 0;
  const PassState& p = run->ds->pass;
  for (const outlayout::RowCell& rc : *cells) {
    if (rc.byIndex >= 0) {
      outlayout::byValue(run, rc.byIndex, p.obsBuffer, p.rowLength, c->byCells.data() + by);
      std::memcpy(out, c->byCells.data() + by, (size_t)rc.length);
      by += (size_t)rc.length;
    } else {
      std::memcpy(out, mapCell(*c, rc.cell), (size_t)rc.length);
    }
    out += rc.length;
  }
  // A failed write of the text block is kept there and reported when it
  // is appended.
  if (c->text) c->x->textBlockRow(c->text, c->row.data());
  else if (!c->rows.put(c->row.data(), c->row.size())) c->spoolFailed = true;
}

void modsim_chunkstats(RunContext* run, int32_t replicate, int32_t obs, bool compared, const double* a,
                       const double* p, int32_t n) {
  SimChunk* c = run->solve->chunkSink;
  if (!c) return;
  const double head[3] = {(double)replicate, (double)obs, compared ? 1.0 : 0.0};
  c->statSize = (int32_t)((3 + 2 * (size_t)n) * sizeof(double));
  bool ok = c->stats.put(head, sizeof head);
  ok = ok && c->stats.put(a, (size_t)n * sizeof(double));
  ok = ok && c->stats.put(p, (size_t)n * sizeof(double));
  if (!ok) c->spoolFailed = true;
}
