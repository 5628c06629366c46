// Compiled-program services of the host: the model program's lifetime, its
// symbol table, symbol and dependency lists and the per-observation
// executor.
//
// The host compiles the programming statements of a step into bytecode over
// value cells; every symbol has one value cell (a double) that the program
// reads and writes. The module may make one of its own doubles the cell of a
// symbol (qzSymStorageBind) so that a record field and the program see the
// same number without copying. Symbols, their info and result records and
// the lists' item arrays belong to the host and live until the program is
// destroyed (lists: until qzSymListFree). The module may read and write the
// fields of a SymbolRecord that are documented below; `host` is the host's.
//
// Operations return 0 on success and a host status otherwise; look-ups
// return null for "no such symbol". A failed operation leaves the program as
// it was. When the host offers no program service every wrapper refuses with
// kStatusNoService (look-ups return null).
#pragma once
#include <cstddef>
#include <cstdint>
#include "host/context.h"

// Flag bytes of a symbol (SymbolRecord::flags), each meaning on a bit of its
// own. Byte 0 (A) and byte 1 (B) mix host and procedure marks; byte 2 (D)
// and byte 3 (C) are the procedure's, and the host clears byte 3 of every
// symbol when a step's classification starts (the procedure does it).
enum : uint8_t {
  // byte 0, A
  kSymACreated = 0x01,       // created by the procedure (procedure)
  kSymAInstrument = 0x02,    // named on INSTRUMENTS (procedure)
  kSymAActual = 0x04,        // an ACTUAL. symbol in use (procedure)
  kSymALagActual = 0x08,     // lagged ACTUAL. symbol (procedure)
  kSymAData = 0x10,          // has values from the input data set (host, qzProgramDataBind)
  kSymAModelList = 0x20,     // in a model list (procedure)
  kSymAReferenced = 0x40,    // the program reads it (host compiler)
  kSymAAssigned = 0x80,      // the program assigns it, or storage was bound to it (host)
  // byte 1, B
  kSymBDuplicate = 0x01,     // declared twice in conflicting roles (host compiler)
  kSymBIdList = 0x02,        // member of the ID list (procedure)
  kSymBExogenous = 0x04,     // declared EXOGENOUS (host compiler)
  kSymBDertEquation = 0x08,  // LHS. equation of a differential equation (procedure)
  kSymBResidDiffers = 0x10,  // RESID.<var> is not the equation symbol (host compiler)
  kSymBNameAltered = 0x20,   // the output name differs from the symbol name (host, qzSymOutputBind)
  kSymBProcMark = 0x40,      // procedure's operand mark
  kSymBCompiler = 0x80,      // compiler's own symbol: never a parameter (host compiler)
  // byte 4
  kSymEDeclared = 0x40,      // declared as a variable (ENDOGENOUS, EXOGENOUS, VAR, ID, CONTROL ...)
  kSymEParmDecl = 0x80,      // declared on PARMS (host compiler)
};
inline constexpr int kDepDirect = 0, kDepIndirect = 1, kDepLagged = 2;
// The kind word of the dependency services: kDepUses (what every caller
// passes unless it says otherwise) walks what a symbol uses; kDepUsedBy
// walks the reverse lists, the symbols that use it: list 0 those whose own
// statements read it, list 1 those that read it only through other symbols
// of the same observation. The host keeps the reverse lists under their
// own list numbers (kDepUsersBase + list).
inline constexpr int kDepUsedBy = 0, kDepUses = 1;
inline constexpr int kDepUsersBase = 16;
inline constexpr int kDepUsersDirect = kDepUsersBase + kDepDirect, kDepUsersIndirect = kDepUsersBase + kDepIndirect;
inline constexpr int kSymFlagA = 0, kSymFlagB = 1, kSymFlagD = 2, kSymFlagC = 3, kSymFlagE = 4;

// Label, START= values and the target of a derivative symbol.
struct SymbolInfo {
  const char* label;
  int32_t labelLen;
  int32_t nStart;          // START= values
  double* start;
  struct SymbolRecord* target;  // derivative symbols: the symbol differentiated
  void* module;            // the procedure's own
  double* saved;           // the symbol's saved values (SymbolRecord::nSaved of them), the procedure's
};

// The result record of a parameter: three values (estimate, standard error,
// spare) and room for the procedure.
struct SymbolValue {
  double value[3];
  double extra[5];
};

// The class of a symbol (SymbolRecord::cls), set by the procedure's
// classification and the host's compiler.
enum SymClass : uint8_t {
  kSymUnclassified = 0,
  kSymVariable = 10,
  kSymParameter = 20,
  kSymControl = 30,
};

struct SymbolRecord {
  SymbolRecord* next;      // chain from qzSymFirst, in creation order
  const char* name;        // NUL-terminated, upper case
  uint16_t nameLen;
  char kind;               // 'v' variable, 'l' literal constant, 'd' derivative, 't' constraint, 'a' array
  char type;               // 'n' numeric, 'c' character
  uint8_t flags[8];        // A, B, D, C, E, ...: see the kSym... bits
  uint8_t cls;             // a SymClass
  uint8_t pad0;
  int16_t subclass;
  int32_t index;           // procedure scratch index
  int32_t index2;          // procedure scratch index (instrument position)
  int32_t lag;             // largest lag order the program takes of it
  int32_t depIndex;        // position in the dependency lists
  int32_t column;          // 1-based column of the bound data table; below 1: none
  int32_t length;          // bytes: 8 numeric, length of a character variable or array element
  SymbolInfo* info;        // null until qzSymInfoAlloc
  SymbolValue* result;     // null until qzSymValueAlloc
  int32_t nSaved;          // saved values in info->saved: a parameter's saved start (1), a
                           // data variable's values before the first row (k-th: k rows back)
  double* value;           // value cell
  char* text;              // character value (length bytes, blank-padded; read and written in place), null for numeric
  int32_t nElements;       // 'a': element count
  SymbolRecord** elements; // 'a': element symbols (null for a temporary array)
  void* host;              // the host's
};
inline uint8_t& symFlagA(SymbolRecord* s) { return s->flags[kSymFlagA]; }
inline uint8_t& symFlagB(SymbolRecord* s) { return s->flags[kSymFlagB]; }
inline uint8_t& symFlagC(SymbolRecord* s) { return s->flags[kSymFlagC]; }
inline uint8_t& symFlagD(SymbolRecord* s) { return s->flags[kSymFlagD]; }

// A symbol list: count, items (host storage), capacity in `extra`.
struct SymbolList {
  int32_t count;
  SymbolRecord** items;
  void* extra;
};

struct ProgramDeps;      // the program's dependency lists (opaque)

// The nonzero pattern of a matrix of derivatives (a Jacobian or the second
// derivatives of its entries). rows: the row symbols; columns: the column
// symbols; cells: one symbol per structural nonzero k, whose value is the
// entry, at (rowIndex[k], colIndex[k]); rowCounts and colCounts count the
// nonzeros of each row and column. A pattern the derivative service fills
// is the host's (lists and arrays) until qzCodeBlockFree; the module's
// linear solvers read it and may cut sub-patterns of it into pools of their
// own.
struct SparsePattern {
  SymbolList rows;
  SymbolList columns;
  SymbolList cells;
  int32_t* rowIndex;
  int32_t* colIndex;
  int32_t* rowCounts;
  int32_t* colCounts;
};

// Second derivatives compiled by qzDerivCompile from a first pattern F and
// its pass-2 pattern S: rows are F's derivative symbols (nRows, rowHas[i]
// nonzero when row i has entries); entry k is the symbol of
// d(row symbol)/d(column) with the original row of F (`row`), the column of
// the first derivative (`var1`) and the column of S (`var2`). A mixed
// derivative appears under both orders. Host storage until qzCodeBlockFree.
struct SecondDerivEntry {
  SymbolRecord* sym;
  int32_t row, var1, var2;
};
struct SecondDerivTable {
  int32_t nRows;
  SymbolRecord** rows;
  int32_t* rowHas;
  int32_t nVar1;            // columns of F
  SymbolRecord** var1;
  int32_t nVar2;            // columns of S
  SymbolRecord** var2;
  int32_t count;
  SecondDerivEntry* entries;
};

// Seeds of derivatives with respect to endogenous variables: vars[k] is
// also read through actual[k]; resid[k] is its residual.
struct DerivTriples {
  SymbolList actual, vars, resid;
};


// The handle of a compiled program: a block of kProgramHandleBytes that the
// module allocates zero-filled and qzProgramCreate fills. Its first word is
// the module's: the run context that owns the program, so that code handed
// only the program (action callbacks, linear solvers) finds its run.
inline constexpr size_t kProgramHandleBytes = 3296;
struct ProgramHandle {
  void* run;
  void* host;              // the host's program
  ProgramDeps* deps;       // dependency lists, valid after qzProgramCodeGen
};

// Sections of the program that the execution-section word selects.
enum : int32_t { kSectionModel = 0, kSectionTest = 1, kSectionRestrict = 3, kSectionEstimate = 4 };

// Status of qzExec.
enum : int { kExecClean = 0, kExecDelete = 2, kExecStop = 3, kExecAbort = 4, kExecFailure = 5 };

// The information of an array or matrix symbol. Extents dim[0..nDim-1];
// dimProd elements of `length` bytes at `data` (the module's, usually from
// qzProgramMemAlloc; null: no storage). Subscripts are 1-based; element
// (s1, ..., sn) is at (s1-1)*mult[0] + ... + (s(n-1)-1)*mult[n-2] + (sn-1).
// Packed symmetric storage ('s', 'x') keeps the lower triangle by rows:
// (i, j) with i >= j at i*(i-1)/2 + j - 1. An accessor returns the
// element's address, or null for a subscript out of range or no storage.
// A compiled array declared with lower bounds (a[0:2]) reports its extents.
struct SymArrayInfo;
using SymAccessFn = void* (*)(SymArrayInfo* info, const int32_t* subscripts);
struct SymArrayInfo {
  char type;               // 'n' numeric, 'c' character
  char matType;            // 'n' full, 's' or 'x' packed symmetric
  int16_t nDim;
  uint32_t length;         // bytes of one element
  uint32_t dim[6];
  uint32_t dimProd;
  uint32_t mult[5];
  SymAccessFn access;      // installed by the module for a matrix
  void* data;
};

// The argument block of a host function bound by name, called as
// entry(frame, &result) -> 0 on success. The layout is fixed (72 + 16 p
// bytes for 2 + p arguments; all other bytes zero): argument j is at byte
// 40 + 16 j. A numeric argument (kind 1) points at its double (flag 0) or
// at a SymbolRecord whose value cell is read at the call (flag 2); a
// character argument (kind 6) points at a HostTextDesc.
struct HostCallArg {
  uint8_t kind;
  uint8_t flag;
  uint8_t pad[6];
  void* ptr;
};
struct HostCallFrame {
  void* library;
  uint8_t kind;            // 1 function, 2 call routine
  uint8_t pad1[15];
  uint8_t one;             // 1
  uint8_t pad2[7];
  int32_t argCount;
  int32_t pad3;
  HostCallArg args[2];     // further arguments follow
};
static_assert(sizeof(HostCallFrame) == 72, "fixed layout");
inline HostCallArg* hostCallArg(HostCallFrame* f, int j) {
  return reinterpret_cast<HostCallArg*>(reinterpret_cast<char*>(f) + 40 + 16 * j);
}
struct HostTextDesc {      // 56 bytes, zero-filled
  uint64_t pad0;
  uint64_t length;
  const char* text;
  uint8_t pad1[32];
};
static_assert(sizeof(HostTextDesc) == 56, "fixed layout");
using HostRoutineEntry = int32_t (*)(HostCallFrame* frame, double* result);
// Status of a bound distribution function whose distribution name the
// host does not know (its parameters were not looked at).
inline constexpr int32_t kStatusUnknownDistribution = 3;
// Status of a bound distribution function whose parameters define no
// distribution (say a uniform law with its lower bound above the upper).
inline constexpr int32_t kStatusInvalidDistributionParameters = 4;

// The program store (stored models). The module hands the host a sink
// over its own record writer; the host writes the stored form of the
// compiled program as records through it: each record begun with
// recordBegin (Owner, Type, Subtype, Name: NUL-terminated, null or "" for a
// blank field), its fragment built with listBegin/listEnd, string and
// number, and written with recordEnd. Every operation returns 0, or a
// nonzero status that ends the store with that status (the records already
// written are the module's to discard).
struct ProgramRecordSink {
  void* writer;   // the module's record writer, handed to every operation
  int (*recordBegin)(void* writer, const char* owner, const char* type, const char* subtype, const char* name);
  int (*listBegin)(void* writer, const char* name);
  int (*listEnd)(void* writer);
  // len: bytes of text; -1: text is NUL-terminated.
  int (*string)(void* writer, const char* name, const char* text, int64_t len);
  // A missing value (any NaN payload) is written as the module writes one.
  int (*number)(void* writer, const char* name, double value);
  int (*recordEnd)(void* writer);
};
// Called by the store with (arg, sink->writer) while the program's header
// record is open, so that the module can append elements to it; 0 or a
// status that ends the store.
using ProgramStoreCallback = int (*)(void* arg, void* writer);

struct HostProgram {
  // Lifetime. create fills the handle; destroy releases everything of it.
  int (*create)(ProgramHandle* program);
  void (*destroy)(ProgramHandle* program);
  // Compiles the statements given so far (if any are pending) and builds
  // the code and the dependency lists; 0 or a status after ERROR lines.
  int (*codeGen)(ProgramHandle* program);
  // Nonzero when the program has code to run.
  int (*ready)(ProgramHandle* program);
  // Once per task after the procedure's setup: links the value cells.
  int (*runInit)(ProgramHandle* program);
  // Properties by code: 'l' largest lag, 'g' draw states must be kept and
  // 'r' the program draws random numbers (RANNOR, RANUNI), 's' statements
  // of the model section, 'x' compile errors, 'v' program errors counted by
  // qzExec since the last fresh qzExecReset.
  int64_t (*infoGet)(int code, ProgramHandle* program);
  // "DETAILS", "DEBUG", ... (accepted, listing and tracing switches).
  int (*optionSet)(const char* option, ProgramHandle* program);
  // The program listing (kind 0), dependency listing (1), code listing (2),
  // cross-reference listing of the symbols with their classes (3), each
  // under its title, to the log.
  int (*listing)(int kind, ProgramHandle* program);

  // Symbols.
  SymbolRecord* (*symFind)(const char* name, int32_t len, ProgramHandle* program);
  SymbolRecord* (*symFindPrefixed)(const char* prefix, int32_t plen, const char* name, int32_t len,
                                   ProgramHandle* program);
  SymbolRecord* (*symFirst)(ProgramHandle* program);
  SymbolRecord* (*symCreate)(const char* name, int32_t len, char kind, char type, ProgramHandle* program);
  SymbolRecord* (*symConstant)(double value, const char* text, int32_t len, ProgramHandle* program);
  SymbolInfo* (*symInfoAlloc)(ProgramHandle* program);
  SymbolValue* (*symValueAlloc)(ProgramHandle* program);
  // `storage` becomes the symbol's value cell (mode 1), or the cell's value
  // is copied into the program's own cell (mode 0).
  int (*symStorageBind)(SymbolRecord* sym, const void* storage, int mode, ProgramHandle* program);
  // Binds a module-owned cell of `size` bytes to the variable `name` (type
  // 'n' numeric, 'c' character), creating the symbol when needed.
  int (*symBindStorage)(const char* name, int32_t nameLen, char type, int32_t size, void* storage,
                        ProgramHandle* program, SymbolRecord** symOut);
  int (*symClassSet)(SymbolRecord* sym, int cls, int subclass, ProgramHandle* program);

  // Lists.
  int (*listInit)(SymbolList* list, int32_t capacity, ProgramHandle* program);
  int (*listAdd)(SymbolList* list, SymbolRecord* sym, ProgramHandle* program);
  int (*listAddUnique)(SymbolList* list, SymbolRecord* sym, ProgramHandle* program);
  int (*listAddArray)(SymbolList* list, int32_t count, SymbolRecord* const* syms, ProgramHandle* program);
  int (*listAppendList)(SymbolList* dest, const SymbolList* src, ProgramHandle* program);
  int (*listCopy)(const SymbolList* src, SymbolList* dest, ProgramHandle* program);
  int (*listMinus)(const SymbolList* src, int32_t count, SymbolRecord* const* syms, SymbolList* dest,
                   ProgramHandle* program);
  int (*listByClass)(SymbolList* list, int cls, int subclass, ProgramHandle* program);
  int (*listByPrefix)(SymbolList* list, const char* prefix, ProgramHandle* program);
  void (*listFree)(SymbolList* list);

  // Dependency lists (kDepDirect, kDepIndirect, kDepLagged): 0 what a
  // symbol depends on directly, 1 what it depends on only through other
  // symbols of the same observation, 2 what it uses at earlier
  // observations (through lag functions), itself or through the symbols
  // of lists 0 and 1. The reverse lists kDepUsersDirect and
  // kDepUsersIndirect: the symbols whose list 0 (or list 1) holds the
  // symbol, in program order.
  int (*depListHas)(ProgramDeps* deps, SymbolRecord* sym, int list);
  SymbolRecord* (*depListNext)(ProgramDeps* deps, SymbolRecord* sym, SymbolRecord* prev, int list);
  int (*depTest)(ProgramDeps* deps, SymbolRecord* a, SymbolRecord* b, int list);

  // Execution.
  int (*execAreaBind)(int32_t* sectionWord, ProgramHandle* program);
  int (*execReset)(int fresh, int zero, int first, ProgramHandle* program);
  // exec runs one observation of the section the bound section word
  // selects and returns kExec...; the program's variables hold the
  // observation's values and *errorCount grows by its program errors.
  // deriv nonzero also runs the derivative code. The three output areas and
  // the words a4 (execution mode: a draw or replication execution), a5
  // (start-up observation), a7, a8 and a10 are what callers hand over by
  // their own conventions; this host needs none of them, since its results
  // are in the variables' cells, and it neither reads nor writes the areas
  // (callers pass null).
  int (*exec)(void* out1, void* out2, void* out3, int a4, int a5, int deriv, int a7, int a8,
              int32_t* errorCount, int a10, ProgramHandle* program);
  int (*execFinish)(ProgramHandle* program);
  void* (*execStateSave)(void* previous, ProgramHandle* program);
  int (*execStateRestore)(void* state, ProgramHandle* program);
  int (*execErrorLimitSet)(int32_t limit, ProgramHandle* program);

  // The procedure's run (modrun_create, the option decoder, the step end).
  // Binds the variables of the input data set to the program (their
  // symbols get kSymAData); 0 or a status.
  int (*dataBind)(struct HostTable* table, ProgramHandle* program);
  // Readies a created program for the statements of a step; 0 or a status
  // (no entry: nothing to ready).
  int (*start)(ProgramHandle* program);
  // The program's kProgramMemCounters memory counters (bytes), by area:
  // 0 symbol records, 1 work cells, 2 compiled statements, 3 code, 4 source
  // texts, 5 names and texts, 6 arrays, 7 lag storage, 8 retained values,
  // 9 user routines, 10 other, 11 dependency lists, 12 info records, 13
  // result records, 14 derivative code, 15 memory handed to the procedure,
  // 16 statement trees, 17 saved execution states. 0 or a status.
  int (*memStats)(ProgramHandle* program, uint32_t* counters);

  // Derivatives. Derivative symbols are named "@row/@column", kind 'd', with
  // an info record whose target is the row; a derivative that is the same
  // constant wherever it is computed is kind 'l' with the value in its cell.
  // The code that computes them runs with the section it belongs to, and
  // only when qzExec's derivative word is nonzero (first and second
  // derivatives alike); with 0 the model gives the same values and the
  // derivative symbols keep theirs.
  // derivSetup: the first derivatives of `rows` by `columns` in the model
  // section (kind words accepted; triples: optional seeds), into `out`.
  int (*derivSetup)(SparsePattern* out, const SymbolList* rows, const SymbolList* columns, int k1, int k2,
                    int k3, const DerivTriples* triples, ProgramHandle* program);
  // Pass 1: as derivSetup in `section` (1 TEST, 3 RESTRICT, 4 ESTIMATE, 0
  // model) and `others` gets the symbols the rows depend on whose class is
  // not `cls`. Pass 2: `rows` are a pass-1 pattern's cells and firstRows its
  // rows; `out` gets their derivatives by `columns`.
  int (*derivPattern)(SparsePattern* out, const SymbolList* rows, const SymbolList* columns, int cls,
                      SymbolList* others, const SymbolList* firstRows, int section, int pass,
                      ProgramHandle* program);
  // Fills `table` from a first pattern and its second pattern.
  int (*derivCompile)(const SparsePattern* first, const SparsePattern* second, SecondDerivTable* table,
                      ProgramHandle* program);
  // Writes prefix + number (NUL-terminated) into block; returns its length.
  int (*derivAttach)(char* block, const char* prefix, int32_t prefixLen, int32_t number, int flags);
  // Category 0: equation symbols (RESID., EQ., ERROR.); 19: the DERT.
  // symbols of differential equations (info target: the state); 3: the
  // program's numeric variables.
  int (*codeBlockInit)(SymbolList* list, int category, ProgramHandle* program);
  // Generates the code of the program and its derivatives; *out receives
  // the program's largest lag (0 without lags). 0 or a status.
  int (*codeBlockGen)(void* a1, void* a2, int32_t* out, ProgramHandle* program);
  // The largest lag the listed equations take (count) and the number of
  // lag operations involved (second).
  int (*codeBlockVars)(const SymbolList* list, int32_t* count, int32_t* second, ProgramHandle* program);
  // Lists the derivative code of a pattern's symbols under `title`.
  int (*codeBlockList)(const SparsePattern* pattern, const char* title, ProgramHandle* program);
  // Releases what the service put into a pattern or a table.
  void (*codeBlockFree)(SparsePattern* pattern);
  void (*derivTableFree)(SecondDerivTable* table);
  // The label of a TEST or ESTIMATE statement from its compiled piece (the
  // tree of the statement's expressions): *text and *length, or null and 0
  // when the statement has no label. 0, or a status without a piece.
  int (*derivCount)(const void* stmtPiece, const char** text, int32_t* length);
  // SEIDEL: the solve variables in the order the iteration updates them,
  // and the pattern of their equations (columns: those variables). The
  // program computes its equations in statement order, each from the newest
  // values, which is already that iteration's order; the service checks that
  // the pattern's columns are the solve variables in order and changes
  // nothing (`word` and `forecast` are accepted and unused). 0 or a status.
  int (*derivOrderSet)(const SymbolList* solveVars, int32_t word, const SparsePattern* pattern, int forecast,
                       ProgramHandle* program);

  // Statement pieces given as text ("name = expression; ..."), compiled
  // into a section (kSection...) by the next codeGen; label and text are
  // kept for listings. An unreadable piece gives an ERROR line and a status.
  int (*sectionAdd)(int32_t section, const char* label, const char* text, int32_t len, ProgramHandle* program);
  // Declarations of the procedure's statements: 'e' ENDOGENOUS, 'x'
  // EXOGENOUS, 'p' PARMS (with a start value when hasValue), 'c' CONTROL,
  // 'i' INSTRUMENTS, 'v' VAR, 'd' ID, 'l' LABEL (text). Before codeGen.
  int (*declare)(int kind, const char* name, int32_t len, double value, int hasValue, const char* text,
                 ProgramHandle* program);
  // The input columns by name, in order: each becomes a variable with its
  // 1-based column and kSymAData; an assignment to one defines its equation.
  int (*dataBindNames)(const char* const* names, int32_t count, ProgramHandle* program);
  // The data-set variable name of a symbol: at most 32 characters, letters,
  // digits and underscores; *length is the name length in and the written
  // length out. An altered name sets kSymBNameAltered on the symbol.
  int (*symOutputBind)(const char* name, int zero, int32_t* length, char* buffer, ProgramHandle* program,
                       SymbolRecord* sym);
  // The symbol a text names ("RESID.Y"), created when new; null when the
  // text is not a name.
  SymbolRecord* (*exprFromText)(const char* text, int32_t len, ProgramHandle* program);
  // The text of the expression that defines a symbol (its name when the
  // program does not assign it), NUL-terminated in buffer; returns the full
  // length.
  int32_t (*exprToText)(SymbolRecord* sym, char* buffer, int32_t size, ProgramHandle* program);
  // Execution options by code (27, 28: differential-equation marks are set
  // in the symbols); accepted and kept.
  int (*execOptionSet)(int code, void* area, ProgramHandle* program);

  // Lifetime between run groups. open: the handle's program, created when
  // it has none. reset: execution state as after a fresh qzExecReset (lags,
  // retained values, error counts), error limit and execution options back
  // to their defaults; code and symbols stay. clear: every section's
  // statements and code, the procedure's inserted statements, arrays,
  // routines, lags and dependency lists go; symbols stay (array symbols
  // leave the table) and the next codeGen compiles new statements.
  // partClear: the statements and code of one part (1 TEST, 3 RESTRICT, 4
  // ESTIMATE, 0 the model, 2 unused) and the derivative code.
  int (*open)(ProgramHandle* program);
  int (*reset)(ProgramHandle* program);
  int (*clear)(ProgramHandle* program);
  int (*partClear)(int part, ProgramHandle* program);
  // The symbol of a name whatever its kind (the caller compares kinds).
  SymbolRecord* (*symFindEx)(const char* name, int32_t len, char kind, ProgramHandle* program);
  // Creates a symbol with a subtype (its subclass); null when the name is
  // taken.
  SymbolRecord* (*symCreateEx)(const char* name, int32_t len, char kind, char type, int subtype,
                               ProgramHandle* program);
  // The character constant of a text (kind 'l', type 'c', text and length
  // set), made when new; its name is the text in double quotes.
  SymbolRecord* (*symFindAt)(const char* text, int32_t len, ProgramHandle* program);
  // The symbol of a NUL-terminated name ("@PRED.Y/@A"), null when none.
  SymbolRecord* (*symLookupAt)(const char* name, ProgramHandle* program);
  // The terms of a statement's section code; flag 8 gives every term
  // without a label the text of its defining expression as label (an info
  // record is made when absent). A null term is a status.
  int (*execVarsSet)(const SymbolList* vars, void* code, int flags, ProgramHandle* program);
  // Reports a qzExec status of the selected section to the log: a NOTE for
  // DELETE and STOP, an ERROR for ABORT and failure; nothing for 0.
  int (*execErrorReport)(int status, ProgramHandle* program);
  // The execution state to the log: the error count since the last reset
  // and the values of the program's variables (level 1: every variable).
  int (*execErrorDump)(int level, ProgramHandle* program);
  // 1 when the source text of a section holds the text, else 0.
  int (*textFind)(const char* text, int32_t len, ProgramHandle* program);
  // The listings the code-listing request asks for: dependency and code.
  int (*listing2)(ProgramHandle* program);

  // Zero-filled memory that lives as long as the program; null on failure.
  void* (*memAlloc)(ProgramHandle* program, size_t bytes);
  // The array information of a symbol, made when it has none: Create for a
  // matrix, Create2 for an array (a compiled array's information is filled
  // from its declaration; a temporary one's data are its values). New
  // information holds the defaults (nDim 1, dimProd 1, types 'n').
  struct SymArrayInfo* (*symArrayCreate)(SymbolRecord* sym, ProgramHandle* program);
  struct SymArrayInfo* (*symArrayCreate2)(SymbolRecord* sym, ProgramHandle* program);
  // The array information of the symbol a name gives; null when the
  // symbol has none (flag 1: a compiled array gets its information made).
  struct SymArrayInfo* (*symArrayInfoGet)(ProgramHandle* program, const char* name, int32_t len, int flags);
  // Element accessors the module installs in a matrix's information:
  // numeric full storage, numeric packed symmetric ('s', 'x'), character.
  SymAccessFn symAccessNum;
  SymAccessFn symAccessNumSx;
  SymAccessFn symAccessChar;

  // Host functions bound by name. routineLibrary: the handle for look-ups.
  // routineFind: 0 when the library has the routine (kind 'U' function,
  // 'B' call routine), *id its id; *info is left null. functionLoad: puts
  // the entry of an id into *entry; 0 or a status. The stand-in host
  // offers the functions CDF, PDF, LOGPDF and QUANTILE over the
  // distributions its programs know (CDF also 'NORMALMIX' with x, k, the
  // k weights, means and standard deviations, and 'T' with x, df and a
  // noncentrality), RAND ('NORMAL', 'UNIFORM',
  // 'CHISQUARE', 'TABLE') and the call routine STREAMINIT (seed > 0); an
  // unknown distribution or invalid arguments give a nonzero status and a
  // missing result.
  void* (*routineLibrary)();
  int (*routineFind)(void* library, const char* name, int32_t len, char kind, void** info, int32_t* id);
  int (*functionLoad)(void* library, int32_t id, HostRoutineEntry* entry);
  // The text of a statement's compiled piece (the tree of its expressions,
  // as qzDerivCount takes it): at most len bytes into dest (no NUL);
  // returns the full length (0 without a piece), so a null dest asks for it.
  int32_t (*stmtBind)(ProgramHandle* program, const void* piece, char* dest, int32_t len);

  // depAdd: `sym` depends directly on `on` from now on (the lists through
  // other symbols follow). depBuild: the lists through other symbols made
  // again from the direct ones (after symbols or dependencies were added).
  int (*depAdd)(ProgramDeps* deps, SymbolRecord* sym, SymbolRecord* on, ProgramHandle* program);
  int (*depBuild)(int zero, ProgramDeps* deps, ProgramHandle* program);
  // The declared lists of the program's statements, each in declaration
  // order and appended to what the list holds: first the ENDOGENOUS
  // variables, second the EXOGENOUS ones, then the PARMS parameters. A null
  // list is skipped. 0 or a status.
  int (*declLists)(SymbolList* first, SymbolList* second, SymbolList* parms, ProgramHandle* program);
  // The address of each listed symbol's value cell, in list order.
  int (*symListPrefixed)(const SymbolList* list, double** addresses, ProgramHandle* program);
  // Releases a list the program filled (its symbols stay).
  int (*symListRelease)(SymbolList* list, ProgramHandle* program);
  // The initial-value pairs (derivative symbol, value symbol) of the
  // differential equations: the program keeps a copy, replacing what an
  // earlier call gave (the caller may release its list); an odd count or a
  // null symbol is a status and keeps nothing. `area` is the run's
  // execution area, accepted.
  int (*symListTrim)(const SymbolList* pairs, void* area, ProgramHandle* program);
  // The initial value of a numeric variable (RETAIN with a value): 1 with
  // the value in *value, 0 when the variable has none (value untouched).
  int (*symInitGet)(const SymbolRecord* sym, double* value, ProgramHandle* program);

  // Stored models: writes the stored form of the compiled program through
  // `sink`, before the module's own records. kind: "Model" (a fitted or
  // simulated model) or "Spec" (a specification only); label and group:
  // texts with their lengths (null or 0: not given); reserved0 0 and
  // reserved1 1 as the callers pass them. The records, in order: the
  // header record (Owner "MODEL", Type "Program", Subtype kind) holding
  // list "Program" with the kind, label and group, and the elements the
  // callback adds; the declarations record (Type "ProgramDecl") holding one
  // list "Decl" per declared name (its kind letter as qzProgramDeclare
  // takes it, the name, a start value when given, a label text when given)
  // in declaration order; one source record (Type "ProgramSource", Subtype
  // the section: "Model", "Test", "Restrict", "Estimate") per section with
  // statements, holding the section's statement source as one string. 0 or
  // the first nonzero status of the sink or the callback.
  int (*store)(ProgramHandle* program, const ProgramRecordSink* sink, const char* kind, const char* label,
               int64_t labelLen, int reserved0, const char* group, int64_t groupLen, int reserved1, void* arg,
               ProgramStoreCallback callback);

  // Stored models: the program load. Reads text (declaration statements
  // and programming statements only, as a stored model's program is kept)
  // and compiles it into the program ahead of the step's own statements,
  // both compiled together; a later load replaces an earlier one. Text
  // that does not read, holds any other statement, or does not compile
  // leaves the program as it was and gives a nonzero status; *why (when
  // not null, of whyLen bytes) then says why, NUL-terminated. Statements
  // waiting in the program's code buffer (qzCodeBufferAppend) join the
  // load as generated statements: compiled with the loaded text, never
  // part of the program a store writes (as those of a statement are).
  int (*loadText)(ProgramHandle* program, const char* text, int64_t len, char* why, int32_t whyLen);

  // Stored models: the statement feed. Reads text holding RESTRICT,
  // BOUNDS, TEST and ESTIMATE statements only and makes them statements of
  // the current step, as if written ahead of the step's own statements of
  // its first run group: their actions reach the procedure at once, and
  // the task build of that group sees them. Called from the model load
  // only (before the group's task build). Text that does not read or holds
  // any other statement takes nothing and gives a nonzero status; *why
  // (when not null, of whyLen bytes) then says why, NUL-terminated.
  int (*feedText)(ProgramHandle* program, const char* text, int64_t len, char* why, int32_t whyLen);
};
inline constexpr int kProgramMemCounters = 18;

inline const HostProgram* qzProgram() {
  const HostContext* c = qzContext();
  return c ? c->program : nullptr;
}
// Status returned when the host offers no program service.
inline constexpr uint32_t kStatusNoService = 0x1F800u | 1u;

#define QZ_PROGRAM_CALL(field, fail, ...)                   \
  do {                                                      \
    const HostProgram* p_ = qzProgram();                    \
    if (!p_ || !p_->field) return fail;                     \
    return p_->field(__VA_ARGS__);                          \
  } while (0)

inline int qzProgramCreate(ProgramHandle* h) { QZ_PROGRAM_CALL(create, (int)kStatusNoService, h); }
inline void qzProgramDestroy(ProgramHandle* h) {
  const HostProgram* p = qzProgram();
  if (p && p->destroy) p->destroy(h);
}
inline int qzProgramCodeGen(ProgramHandle* h) { QZ_PROGRAM_CALL(codeGen, (int)kStatusNoService, h); }
inline int qzProgramReady(ProgramHandle* h) { QZ_PROGRAM_CALL(ready, 0, h); }
inline int qzProgramRunInit(ProgramHandle* h) { QZ_PROGRAM_CALL(runInit, (int)kStatusNoService, h); }
inline int64_t qzProgramInfoGet(int code, ProgramHandle* h) { QZ_PROGRAM_CALL(infoGet, 0, code, h); }
inline int qzProgramOptionSet(const char* o, ProgramHandle* h) { QZ_PROGRAM_CALL(optionSet, (int)kStatusNoService, o, h); }
inline int qzProgramListing(int kind, ProgramHandle* h) { QZ_PROGRAM_CALL(listing, (int)kStatusNoService, kind, h); }

inline SymbolRecord* qzSymFind(const char* n, int32_t len, ProgramHandle* h) { QZ_PROGRAM_CALL(symFind, nullptr, n, len, h); }
inline SymbolRecord* qzSymFindPrefixed(const char* p, int32_t pl, const char* n, int32_t len, ProgramHandle* h) {
  QZ_PROGRAM_CALL(symFindPrefixed, nullptr, p, pl, n, len, h);
}
inline SymbolRecord* qzSymFirst(ProgramHandle* h) { QZ_PROGRAM_CALL(symFirst, nullptr, h); }
inline SymbolRecord* qzSymCreate(const char* n, int32_t len, char kind, char type, ProgramHandle* h) {
  QZ_PROGRAM_CALL(symCreate, nullptr, n, len, kind, type, h);
}
inline SymbolRecord* qzSymConstant(double v, const char* t, int32_t len, ProgramHandle* h) {
  QZ_PROGRAM_CALL(symConstant, nullptr, v, t, len, h);
}
inline SymbolInfo* qzSymInfoAlloc(ProgramHandle* h) { QZ_PROGRAM_CALL(symInfoAlloc, nullptr, h); }
inline SymbolValue* qzSymValueAlloc(ProgramHandle* h) { QZ_PROGRAM_CALL(symValueAlloc, nullptr, h); }
inline int qzSymStorageBind(SymbolRecord* s, const void* storage, int mode, ProgramHandle* h) {
  QZ_PROGRAM_CALL(symStorageBind, (int)kStatusNoService, s, storage, mode, h);
}
// The three-argument form binds (mode 1).
inline int qzSymStorageBind(SymbolRecord* s, const void* storage, ProgramHandle* h) {
  return qzSymStorageBind(s, storage, 1, h);
}
inline int qzSymBindStorage(const char* name, int32_t len, char type, int32_t size, void* storage,
                            ProgramHandle* h, SymbolRecord** symOut) {
  QZ_PROGRAM_CALL(symBindStorage, (int)kStatusNoService, name, len, type, size, storage, h, symOut);
}
inline int qzSymClassSet(SymbolRecord* s, int cls, int sub, ProgramHandle* h) {
  QZ_PROGRAM_CALL(symClassSet, (int)kStatusNoService, s, cls, sub, h);
}

inline int qzProgramSectionAdd(int32_t sec, const char* label, const char* text, int32_t len, ProgramHandle* h) {
  QZ_PROGRAM_CALL(sectionAdd, (int)kStatusNoService, sec, label, text, len, h);
}
inline int qzProgramDeclare(int kind, const char* name, int32_t len, double v, int hasValue, const char* text,
                            ProgramHandle* h) {
  QZ_PROGRAM_CALL(declare, (int)kStatusNoService, kind, name, len, v, hasValue, text, h);
}
inline int qzProgramDataBindNames(const char* const* names, int32_t count, ProgramHandle* h) {
  QZ_PROGRAM_CALL(dataBindNames, (int)kStatusNoService, names, count, h);
}
inline int qzSymOutputBind(const char* name, int zero, int32_t* length, char* buffer, ProgramHandle* h,
                           SymbolRecord* s) {
  QZ_PROGRAM_CALL(symOutputBind, (int)kStatusNoService, name, zero, length, buffer, h, s);
}
inline SymbolRecord* qzExprFromText(const char* t, int32_t len, ProgramHandle* h) {
  QZ_PROGRAM_CALL(exprFromText, nullptr, t, len, h);
}
inline int32_t qzExprToText(SymbolRecord* s, char* buf, int32_t size, ProgramHandle* h) {
  QZ_PROGRAM_CALL(exprToText, 0, s, buf, size, h);
}
// Execution options beyond the differential-equation marks (28): mark the
// position of the random functions' stream, and return to the mark.
enum : int { kExecOptMarkDraws = 41, kExecOptRewindDraws = 42 };
inline int qzExecOptionSet(int code, void* area, ProgramHandle* h) {
  QZ_PROGRAM_CALL(execOptionSet, (int)kStatusNoService, code, area, h);
}

inline int qzSymListInit(SymbolList* l, int32_t cap, ProgramHandle* h) { QZ_PROGRAM_CALL(listInit, (int)kStatusNoService, l, cap, h); }
inline int qzSymListAdd(SymbolList* l, SymbolRecord* s, ProgramHandle* h) { QZ_PROGRAM_CALL(listAdd, (int)kStatusNoService, l, s, h); }
inline int qzSymListAddUnique(SymbolList* l, SymbolRecord* s, ProgramHandle* h) {
  QZ_PROGRAM_CALL(listAddUnique, (int)kStatusNoService, l, s, h);
}
inline int qzSymListAddArray(SymbolList* l, int32_t n, SymbolRecord* const* s, ProgramHandle* h) {
  QZ_PROGRAM_CALL(listAddArray, (int)kStatusNoService, l, n, s, h);
}
inline int qzSymListAppendList(SymbolList* d, const SymbolList* s, ProgramHandle* h) {
  QZ_PROGRAM_CALL(listAppendList, (int)kStatusNoService, d, s, h);
}
inline int qzSymListCopy(const SymbolList* s, SymbolList* d, ProgramHandle* h) { QZ_PROGRAM_CALL(listCopy, (int)kStatusNoService, s, d, h); }
inline int qzSymListMinus(const SymbolList* s, int32_t n, SymbolRecord* const* syms, SymbolList* d, ProgramHandle* h) {
  QZ_PROGRAM_CALL(listMinus, (int)kStatusNoService, s, n, syms, d, h);
}
inline int qzSymListByClass(SymbolList* l, int cls, int sub, ProgramHandle* h) {
  QZ_PROGRAM_CALL(listByClass, (int)kStatusNoService, l, cls, sub, h);
}
inline int qzSymListByPrefix(SymbolList* l, const char* prefix, ProgramHandle* h) {
  QZ_PROGRAM_CALL(listByPrefix, (int)kStatusNoService, l, prefix, h);
}
inline void qzSymListFree(SymbolList* l) {
  const HostProgram* p = qzProgram();
  if (p && p->listFree) p->listFree(l);
}

// Called as the procedure does: (deps, symbol, list, kind, 0) and (deps,
// symbol, previous, list, kind); kind kDepUses (1) walks what the symbol
// uses, kDepUsedBy (0) the symbols that use it (lists 0 and 1 only). The
// last word of qzDepListHas is accepted and unused.
constexpr int qzDepListOf(int list, int kind) {
  return kind == kDepUsedBy && (list == kDepDirect || list == kDepIndirect) ? kDepUsersBase + list : list;
}
inline int qzDepListHas(ProgramDeps* d, SymbolRecord* s, int list, int kind = kDepUses, int = 0) {
  QZ_PROGRAM_CALL(depListHas, 0, d, s, qzDepListOf(list, kind));
}
inline SymbolRecord* qzDepListNext(ProgramDeps* d, SymbolRecord* s, SymbolRecord* prev, int list, int kind = kDepUses) {
  QZ_PROGRAM_CALL(depListNext, nullptr, d, s, prev, qzDepListOf(list, kind));
}
inline int qzDepTest(ProgramDeps* d, SymbolRecord* a, SymbolRecord* b, int list, int kind = kDepUses) {
  QZ_PROGRAM_CALL(depTest, 0, d, a, b, qzDepListOf(list, kind));
}
inline int qzDepAdd(ProgramDeps* d, SymbolRecord* s, SymbolRecord* on, ProgramHandle* h) {
  QZ_PROGRAM_CALL(depAdd, (int)kStatusNoService, d, s, on, h);
}
inline int qzDepBuild(int zero, ProgramDeps* d, ProgramHandle* h) {
  QZ_PROGRAM_CALL(depBuild, (int)kStatusNoService, zero, d, h);
}
inline int qzProgramDeclLists(SymbolList* first, SymbolList* second, SymbolList* parms, ProgramHandle* h) {
  QZ_PROGRAM_CALL(declLists, (int)kStatusNoService, first, second, parms, h);
}
inline int qzSymListPrefixed(const SymbolList* l, double** addresses, ProgramHandle* h) {
  QZ_PROGRAM_CALL(symListPrefixed, (int)kStatusNoService, l, addresses, h);
}
inline int qzSymListRelease(SymbolList* l, ProgramHandle* h) {
  QZ_PROGRAM_CALL(symListRelease, (int)kStatusNoService, l, h);
}
inline int qzSymListTrim(const SymbolList* pairs, void* area, ProgramHandle* h) {
  QZ_PROGRAM_CALL(symListTrim, (int)kStatusNoService, pairs, area, h);
}
inline int qzSymInitGet(const SymbolRecord* sym, double* value, ProgramHandle* h) {
  QZ_PROGRAM_CALL(symInitGet, 0, sym, value, h);
}

inline int qzExecAreaBind(int32_t* word, ProgramHandle* h) { QZ_PROGRAM_CALL(execAreaBind, (int)kStatusNoService, word, h); }
inline int qzExecReset(int fresh, int zero, int first, ProgramHandle* h) {
  QZ_PROGRAM_CALL(execReset, (int)kStatusNoService, fresh, zero, first, h);
}
inline int qzExec(void* o1, void* o2, void* o3, int a4, int a5, int deriv, int a7, int a8, int32_t* errors, int a10,
                  ProgramHandle* h) {
  QZ_PROGRAM_CALL(exec, kExecFailure, o1, o2, o3, a4, a5, deriv, a7, a8, errors, a10, h);
}
inline int qzExecFinish(ProgramHandle* h) { QZ_PROGRAM_CALL(execFinish, (int)kStatusNoService, h); }
inline void* qzExecStateSave(void* prev, ProgramHandle* h) { QZ_PROGRAM_CALL(execStateSave, nullptr, prev, h); }
inline int qzExecStateRestore(void* state, ProgramHandle* h) { QZ_PROGRAM_CALL(execStateRestore, (int)kStatusNoService, state, h); }
inline int qzExecErrorLimitSet(int32_t limit, ProgramHandle* h) {
  QZ_PROGRAM_CALL(execErrorLimitSet, (int)kStatusNoService, limit, h);
}
inline int qzProgramDataBind(struct HostTable* t, ProgramHandle* h) { QZ_PROGRAM_CALL(dataBind, (int)kStatusNoService, t, h); }
// A host whose programs need no start offers no entry: nothing to do.
inline int qzProgramStart(ProgramHandle* h) { QZ_PROGRAM_CALL(start, 0, h); }
inline int qzProgramMemStats(ProgramHandle* h, uint32_t* counters) {
  QZ_PROGRAM_CALL(memStats, (int)kStatusNoService, h, counters);
}
inline int qzDerivSetup(SparsePattern* out, const SymbolList* rows, const SymbolList* cols, int k1, int k2, int k3,
                        const DerivTriples* triples, ProgramHandle* h) {
  QZ_PROGRAM_CALL(derivSetup, (int)kStatusNoService, out, rows, cols, k1, k2, k3, triples, h);
}
// Same service; the solver's callers pass a pattern to receive the second level.
inline int qzDerivSetupSolver(SparsePattern* out, const SymbolList* rows, const SymbolList* cols, int k1, int k2,
                              int k3, const DerivTriples* triples, ProgramHandle* h) {
  QZ_PROGRAM_CALL(derivSetup, (int)kStatusNoService, out, rows, cols, k1, k2, k3, triples, h);
}
inline int qzDerivPattern(SparsePattern* out, const SymbolList* rows, const SymbolList* cols, int cls,
                          SymbolList* others, const SymbolList* firstRows, int section, int pass, ProgramHandle* h) {
  QZ_PROGRAM_CALL(derivPattern, (int)kStatusNoService, out, rows, cols, cls, others, firstRows, section, pass, h);
}
inline int qzDerivCompile(const SparsePattern* first, const SparsePattern* second, SecondDerivTable* t,
                          ProgramHandle* h) {
  QZ_PROGRAM_CALL(derivCompile, (int)kStatusNoService, first, second, t, h);
}
inline int qzDerivAttach(char* block, const char* prefix, int32_t plen, int32_t number, int flags = 0) {
  QZ_PROGRAM_CALL(derivAttach, 0, block, prefix, plen, number, flags);
}
inline int qzCodeBlockInit(SymbolList* l, int category, ProgramHandle* h) {
  QZ_PROGRAM_CALL(codeBlockInit, (int)kStatusNoService, l, category, h);
}
inline int qzCodeBlockGen(void* a1, void* a2, int32_t* out, ProgramHandle* h) {
  QZ_PROGRAM_CALL(codeBlockGen, (int)kStatusNoService, a1, a2, out, h);
}
inline int qzCodeBlockVars(const SymbolList* l, int32_t* count, int32_t* second, ProgramHandle* h) {
  QZ_PROGRAM_CALL(codeBlockVars, (int)kStatusNoService, l, count, second, h);
}
inline int qzCodeBlockList(const SparsePattern* p, const char* title, ProgramHandle* h) {
  QZ_PROGRAM_CALL(codeBlockList, (int)kStatusNoService, p, title, h);
}
inline void qzCodeBlockFree(SparsePattern* p) {
  const HostProgram* s = qzProgram();
  if (s && s->codeBlockFree) s->codeBlockFree(p);
}
inline void qzDerivTableFree(SecondDerivTable* t) {
  const HostProgram* s = qzProgram();
  if (s && s->derivTableFree) s->derivTableFree(t);
}
inline int qzDerivCount(const void* piece, const char** text, int32_t* length) {
  QZ_PROGRAM_CALL(derivCount, (int)kStatusNoService, piece, text, length);
}
inline int qzDerivOrderSet(const SymbolList* solveVars, int32_t word, const SparsePattern* pattern, int forecast,
                           ProgramHandle* h) {
  QZ_PROGRAM_CALL(derivOrderSet, (int)kStatusNoService, solveVars, word, pattern, forecast, h);
}
inline int qzProgramOpen(ProgramHandle* h) { QZ_PROGRAM_CALL(open, (int)kStatusNoService, h); }
inline int qzProgramReset(ProgramHandle* h) { QZ_PROGRAM_CALL(reset, (int)kStatusNoService, h); }
inline int qzProgramClear(ProgramHandle* h) { QZ_PROGRAM_CALL(clear, (int)kStatusNoService, h); }
inline int qzProgramPartClear(int part, ProgramHandle* h) { QZ_PROGRAM_CALL(partClear, (int)kStatusNoService, part, h); }
inline SymbolRecord* qzSymFindEx(const char* n, int32_t len, char kind, ProgramHandle* h) {
  QZ_PROGRAM_CALL(symFindEx, nullptr, n, len, kind, h);
}
inline SymbolRecord* qzSymCreateEx(const char* n, int32_t len, char kind, char type, int subtype, ProgramHandle* h) {
  QZ_PROGRAM_CALL(symCreateEx, nullptr, n, len, kind, type, subtype, h);
}
inline SymbolRecord* qzSymFindAt(const char* t, int32_t len, ProgramHandle* h) { QZ_PROGRAM_CALL(symFindAt, nullptr, t, len, h); }
inline SymbolRecord* qzSymLookupAt(const char* n, ProgramHandle* h) { QZ_PROGRAM_CALL(symLookupAt, nullptr, n, h); }
inline int qzExecVarsSet(const SymbolList* vars, void* code, int flags, ProgramHandle* h) {
  QZ_PROGRAM_CALL(execVarsSet, (int)kStatusNoService, vars, code, flags, h);
}
inline int qzExecErrorReport(int status, ProgramHandle* h) { QZ_PROGRAM_CALL(execErrorReport, (int)kStatusNoService, status, h); }
inline int qzExecErrorDump(int level, ProgramHandle* h) { QZ_PROGRAM_CALL(execErrorDump, (int)kStatusNoService, level, h); }
inline int qzProgramTextFind(const char* t, int32_t len, ProgramHandle* h) { QZ_PROGRAM_CALL(textFind, 0, t, len, h); }
inline int qzProgramListing2(ProgramHandle* h) { QZ_PROGRAM_CALL(listing2, (int)kStatusNoService, h); }
inline void* qzProgramMemAlloc(ProgramHandle* h, size_t bytes) { QZ_PROGRAM_CALL(memAlloc, nullptr, h, bytes); }
inline SymArrayInfo* qzSymArrayCreate(SymbolRecord* s, ProgramHandle* h) { QZ_PROGRAM_CALL(symArrayCreate, nullptr, s, h); }
inline SymArrayInfo* qzSymArrayCreate2(SymbolRecord* s, ProgramHandle* h) { QZ_PROGRAM_CALL(symArrayCreate2, nullptr, s, h); }
inline SymArrayInfo* qzSymArrayInfoGet(ProgramHandle* h, const char* n, int32_t len, int flags) {
  QZ_PROGRAM_CALL(symArrayInfoGet, nullptr, h, n, len, flags);
}
// The accessors to install (null when the host offers none).
inline SymAccessFn qzSymAccessNum() { const HostProgram* p = qzProgram(); return p ? p->symAccessNum : nullptr; }
inline SymAccessFn qzSymAccessNumSx() { const HostProgram* p = qzProgram(); return p ? p->symAccessNumSx : nullptr; }
inline SymAccessFn qzSymAccessChar() { const HostProgram* p = qzProgram(); return p ? p->symAccessChar : nullptr; }
inline void* qzRoutineLibrary() { QZ_PROGRAM_CALL(routineLibrary, nullptr); }
inline int qzRoutineFind(void* lib, const char* n, int32_t len, char kind, void** info, int32_t* id) {
  QZ_PROGRAM_CALL(routineFind, (int)kStatusNoService, lib, n, len, kind, info, id);
}
inline int qzFunctionLoad(void* lib, int32_t id, HostRoutineEntry* entry) {
  QZ_PROGRAM_CALL(functionLoad, (int)kStatusNoService, lib, id, entry);
}
inline int32_t qzStmtBind(ProgramHandle* h, const void* piece, char* dest, int32_t len) {
  QZ_PROGRAM_CALL(stmtBind, 0, h, piece, dest, len);
}
inline int qzProgramLoadText(ProgramHandle* h, const char* t, int64_t len, char* why, int32_t whyLen) {
  QZ_PROGRAM_CALL(loadText, (int)kStatusNoService, h, t, len, why, whyLen);
}
inline int qzProgramTextFeed(ProgramHandle* h, const char* t, int64_t len, char* why, int32_t whyLen) {
  QZ_PROGRAM_CALL(feedText, (int)kStatusNoService, h, t, len, why, whyLen);
}
inline int qzProgramStore(ProgramHandle* h, const ProgramRecordSink* sink, const char* kind, const char* label,
                          int64_t labelLen, int reserved0, const char* group, int64_t groupLen, int reserved1,
                          void* arg, ProgramStoreCallback callback) {
  QZ_PROGRAM_CALL(store, (int)kStatusNoService, h, sink, kind, label, labelLen, reserved0, group, groupLen, reserved1,
                  arg, callback);
}
#undef QZ_PROGRAM_CALL
