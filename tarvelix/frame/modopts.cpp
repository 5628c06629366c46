/*
 * Turns the option records of a parsed statement into settings of the run. modopts_applylist walks
 * a statement's list and hands each record to modopts_apply, which reads the value once by its
 * kind and then either stores a data set in its holder or looks the option code up in a table of
 * Decode members. Those members write the print settings, the fitting options, the solve options
 * and the ProcState, and some pass text on to the model program. Records act in list order and
 * many touch the same flags, so a later option can undo an earlier one. Bad names and bad seeds
 * issue an error and set the stop flag; the remaining records are still applied.
 */
#include "tarvelix/frame/modopts.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <iterator>

#include "host/msg.h"
#include "host/parser.h"
#include "host/program.h"
#include "host/tables.h"
#include "tarvelix/frame/machine.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/solvemethod.h"
#include "grammar_codes.h"
#include "msg_codes.h"

namespace {

using msg235::kDomain;

// The value of one option record, read once by its kind.
struct Value {
  int32_t i = 0;        // integer (truncated toward zero)
  uint8_t flag = 0;     // low byte of the integer
  double d = 0;         // number
  const char* text = nullptr;
  int32_t len = 0;      // measured text length
  void* table = nullptr;
};

// Drops trailing blanks and NULs; a field of nothing else has length 0.
int32_t trimmed(const char* s, int32_t n) {
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == 0)) --n;
  return n;
}

// Fills each form of the value that the kind allows, so a decoder can take the integer, the flag
// or the double without looking at the kind. Forms that do not apply stay zero or null. nameBuf
// needs 41 bytes and must live as long as the returned Value, whose text may point into it.
Value readValue(const OptionRecord* o, char* nameBuf) {
  Value v;
  switch (o->kind) {
    case kOptConst:
      v.i = o->value.constant;
      v.d = v.i;
      break;
    case kOptNumber:
    case kOptDouble: {
      v.d = o->value.number;
      const double t = std::trunc(v.d);
      // The range test comes before the cast, which is undefined for a double outside int32_t. 3.9
      // gives 3 and -3.9 gives -3, while 3e9, an infinity or a NaN gives 0; v.d keeps the number
      // as written.
      v.i = std::isfinite(t) && std::fabs(t) < 2147483648.0 ? (int32_t)t : 0;
      break;
    }
    case kOptName:
      if (o->text) {
        v.text = o->text;
        v.len = o->textLen;
      } else {
        // The inline name is a 40-byte field that may be full and so have no NUL; the copy is
        // trimmed and terminated.
        std::memcpy(nameBuf, o->value.name, 40);
        v.len = trimmed(nameBuf, 40);
        nameBuf[v.len] = 0;
        v.text = nameBuf;
      }
      break;
    case kOptDataSet:
    case kOptData:
      v.table = o->value.table;
      break;
    default:
      break;
  }
  // Only the low byte survives: 1 stays 1, but 256 becomes 0. Options that take counts therefore
  // read v.i.
  v.flag = (uint8_t)(v.i & 0xFF);
  return v;
}

// Copies the first 8 bytes of a name, blank-padded.
void copy8(char* dst, const Value& v, bool upper) {
  // The field gets no NUL: "ols" in upper case becomes "OLS" and five blanks. Compare it with a
  // length, not as a C string.
  std::memset(dst, ' ', 8);
  for (int32_t k = 0; k < v.len && k < 8; ++k) {
    char c = v.text[k];
    if (upper && c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    dst[k] = c;
  }
}

// A name with its NUL into a field of `capacity` bytes (names never exceed 40).
void copyName(char* dst, int32_t capacity, const Value& v) {
  // The cut to capacity - 1 keeps the write inside the field; callers that must not lose
  // characters ask nameFits first.
  const int32_t n = v.len < capacity - 1 ? v.len : capacity - 1;
  std::memcpy(dst, v.text, (size_t)n);
  dst[n] = 0;
}

// A name longer than its field is refused rather than cut: a cut name
// would store the model under another name.
bool nameFits(RunContext* run, const char* option, const Value& v, int32_t capacity) {
  // Strictly less, because one byte of the field is for the NUL.
  if (v.len < capacity) return true;
  qzLogPrintf(MsgSeverity::Error, "The %s name %.40s... is longer than %d characters.", option, v.text,
              (int)capacity - 1);
  run->ps->stop = 1;
  return false;
}

bool modelName(RunContext* run, const char* option, const Value& v, int32_t maxParts) {
  return modopts_modelname(run, option, v.text, v.len, maxParts);
}

void programOption(RunContext* run, const char* text) {
  // Without a model program the text is dropped and only the settings of the run change.
  if (run->program) qzProgramOptionSet(text, run->program);
}

void asksOutput(PrintSettings& p, uint8_t v) {
  // A printing option that is turned on cancels an earlier NOPRINT; one turned off leaves noPrint
  // as it is. As options act in order, a NOPRINT written after it wins again.
  if (v == 1) p.noPrint = 0;
}

void storeHolder(RunContext* run, int holder, void* table) {
  DataSetHolder& h = run->ds->holders[holder];
  // A newly named input set starts a fresh holder: no reader, not yet read.
  if (modtask_inputholder(holder)) h = DataSetHolder{};
  h.table = table;
  if (!table) return;
  // The attribute comes back as a 2-byte length followed by the text. The buffer is cleared first,
  // so the text ends in a NUL even if the call fills little or nothing, and strnlen stays within
  // the 256 bytes after the length.
  unsigned char buf[258];
  std::memset(buf, 0, sizeof buf);
  qzTableAttr(static_cast<HostTable*>(table), kAttrName, buf);
  uint16_t n = 0;
  std::memcpy(&n, buf, 2);
  const char* text = reinterpret_cast<const char*>(buf + 2);
  int32_t len = (int32_t)strnlen(text, 255);
  // The shorter of the stored length and the text up to its NUL counts.
  if (n < len) len = n;
  // The WORK library is left out of the stored name: "WORK.ABC" is kept as "ABC". Names of other
  // libraries keep their prefix.
  if (len >= 5 && std::strncmp(text, "WORK.", 5) == 0) {
    text += 5;
    len -= 5;
  }
  std::memset(h.name, 0, sizeof h.name);
  std::memcpy(h.name, text, (size_t)len);
}

void setRole(RunContext* run, uint8_t v) {
  ProcState* ps = run->ps;
  ps->print.roleIsDependent = v;
  // The current and the default print settings must carry the same role and label, so both are
  // written here and again below.
  ps->defaultPrint.roleIsDependent = v;
  const char* t = nullptr;
  int32_t n = 0;
  char label[33] = {};
  if (qzMsgTextGet(kDomain, v == 1 ? msg235::kDependentRoleName : msg235::kEndogenousRoleName, &t, &n) == 0 && t) {
    // The label has 33 zeroed bytes: at most 32 are copied, which leaves the NUL. If the message
    // text cannot be had, the label is empty.
    if (n > 32) n = 32;
    std::memcpy(label, t, (size_t)n);
  }
  std::memcpy(ps->print.roleLabel, label, sizeof label);
  std::memcpy(ps->defaultPrint.roleLabel, label, sizeof label);
}

void appendAnalysis(RunContext* run) {
  SolveOptions& s = *run->sopts;
  auto* r = static_cast<AnalysisRequest*>(modmem_poolalloc(run->pool, sizeof(AnalysisRequest), run));
  // modmem_poolalloc has already issued the message and set the stop flag; the list stays as it
  // was.
  if (!r) return;
  // A copy of the kind and pair settings as they stand now, so later ANALYZE options do not alter
  // a request already listed. It goes to the tail, which keeps the requests in the order written.
  r->kind = s.analysisKind;
  r->withPair = s.analysisPair;
  r->next = nullptr;
  AnalysisRequest** tail = &s.analysisList;
  while (*tail) tail = &(*tail)->next;
  *tail = r;
}

// The text recorded in a statement slot (first item), or null.
const char* slotText(StmtNode* node, int k) {
  // A missing node, slot or item all give null, so callers need one test. The pointer is into the
  // statement's own data and is not a copy.
  if (!node || !node->data) return nullptr;
  const StmtSlot& s = node->data->slot[k];
  if (!s.present || !s.items || s.value.count < 1) return nullptr;
  return s.items[0].text;
}

}  // namespace

// Maps a data set option to the index of its holder in the run. The -1 for other codes makes
// modopts_apply ignore the record.
int modopts_holder(int code) {
  switch (code) {
    case tvg::kOptInputData: return kHoldData;
    case tvg::kOptParmsData: return kHoldParmsData;
    case tvg::kOptEstData: return kHoldEstData;
    case tvg::kOptSData: return kHoldSData;
    case tvg::kOptVData: return kHoldVData;
    case tvg::kOptResidData: return kHoldResidData;
    case tvg::kOptAdjust: return kHoldAdjust;
    case tvg::kOptAssume: return kHoldAssume;
    case tvg::kOptOut: return kHoldOut;
    case tvg::kOptOutParms: return kHoldOutParms;
    case tvg::kOptOutEst: return kHoldOutEst;
    case tvg::kOptOutS: return kHoldOutS;
    case tvg::kOptOutV: return kHoldOutV;
    case tvg::kOptOutSUsed: return kHoldOutSUsed;
    case tvg::kOptOutDer: return kHoldOutDer;
    case tvg::kOptOutSN: return kHoldOutSN;
    default: return -1;
  }
}

double modopts_checkmin(const char* name, double value, double floor) {
  // A value equal to the floor passes without a message. A NaN fails the comparison and is
  // replaced by the floor like a value that is too small.
  if (value >= floor) return value;
  qzMsgPut(kDomain, msg235::kValueBelowSmallestValueAllowed, {MsgArg::S(name), MsgArg::D(value), MsgArg::S(name), MsgArg::D(floor)});
  return floor;
}

// Copies a label without its enclosing quotes, cuts it to the field and returns the stored length
// without the NUL. The quotes go before the length is checked, so they do not count toward it:
// 'ab' with its quotes has length 4 and is stored as ab, length 2. Null text or a negative length
// stores an empty label. The capacity must be at least 1, for the NUL.
int32_t modopts_copylabel(const char* optionName, const char* text, int32_t len, char* field, int32_t capacity) {
  if (!text || len < 0) len = 0;
  // Exactly the enclosing quotes go, and only when both are there.
  if (len >= 2 && (text[0] == '\'' || text[0] == '"') && text[len - 1] == text[0]) {
    ++text;
    len -= 2;
  }
  int32_t n = len;
  if (n > capacity - 1) {
    n = capacity - 1;
    qzMsgPut(kDomain, msg235::kTextLongerCharactersCutLength, {MsgArg::S(optionName), MsgArg::I(capacity - 1)});
  }
  if (n > 0) std::memcpy(field, text, (size_t)n);
  field[n] = 0;
  return n;
}

// Applies the records in the order of the list, which decides the result when two of them set the
// same field. A statement without data changes nothing.
void modopts_applylist(RunContext* run, StmtNode* node) {
  if (!node || !node->data) return;
  for (const OptionRecord* o = stmtOptions(node->data); o; o = o->next) modopts_apply(run, o, node);
}

namespace {

// One option's effect on the blocks of the run; one member per option code.
struct Decode {
  // The references go straight to the blocks of the run, so what a member writes is seen at once
  // by the members for later options.
  RunContext* run;
  ProcState* ps;
  PrintSettings& p;
  StmtOptions& f;
  SolveOptions& s;
  const Value& v;
  uint8_t b;   // the value's low byte: the flag options' 0 or 1
  StmtNode* node;
  const OptionRecord* o;

  // procedure settings
  void procName() { copy8(ps->procName, v, true); }
  void noPrint() { p.noPrint = b; }
  void details() {
    p.printDetails = b;
    asksOutput(p, b);
    // The model program is told as well only when derivative debugging is already on; DETAILS
    // written before that option changes the print settings alone.
    if (p.debugDeriv) programOption(run, b ? "DETAILS" : "NODETAILS");
  }
  // One switch for the listings of the program, the fitting and the solution. Turned off, it
  // clears all of these flags, including those set by their own options earlier in the list.
  void printAll() {
    p.printDetails = p.listProgram = p.listXref = p.listDep = p.blockAnalysis = p.blockGraph = p.listDer = b;
    f.printAll = f.collin = f.corrs = f.covs = f.corrb = f.covb = f.fsrsq = b;
    f.dw = b;
    s.itPrint = s.solvePrint = s.theil = s.stats = b;
    asksOutput(p, b);
    if (p.debugProgram) programOption(run, b ? "DETAILS" : "NODETAILS");
  }
  void nDec() { p.nDec = v.i; }
  void singular() { p.singular = modopts_checkmin("SINGULAR", v.d, kSqrtMinNormal); }
  // LAGEXEC, NOEST, NOSIM and DFNO are still accepted, so that old programs run; they get a
  // message and change no setting.
  void lagExec() { qzMsgPut(kDomain, msg235::kOptionObsoleteIgnored, {MsgArg::S("LAGEXEC")}); }
  void noEst() { qzMsgPut(kDomain, msg235::kOptionObsoleteIgnored, {MsgArg::S("NOEST")}); }
  void noSim() { qzMsgPut(kDomain, msg235::kOptionObsoleteIgnored, {MsgArg::S("NOSIM")}); }
  void dfNo() { qzMsgPut(kDomain, msg235::kOptionObsoleteIgnored, {MsgArg::S("DFNO")}); }
  void debug() {
    p.debugProgram = b;
    if (b) {
      p.printDetails = 1;
      programOption(run, "DETAILS");
      p.noPrint = 0;
    } else {
      // Derivative debugging implies program debugging, so turning the latter off ends both.
      // printDetails stays as it was.
      p.debugDeriv = 0;
      programOption(run, "NODEBUGD");
    }
  }
  void debugDeriv() {
    // Turning this on also sets debugProgram and printDetails. Turning it off clears only its own
    // flag, so program debugging goes on until it is turned off itself.
    p.debugDeriv = b;
    if (b) {
      programOption(run, "DEBUGD");
      programOption(run, "DEBUG");
      programOption(run, "DETAILS");
      p.printDetails = 1;
      p.debugProgram = 1;
      p.noPrint = 0;
    } else {
      programOption(run, "NODEBUGD");
    }
  }
  void debugParse() {
    p.debugParse = b;
    if (b) {
      programOption(run, "DEBUGP");
      p.noPrint = 0;
    } else {
      programOption(run, "NODEBUGP");
    }
  }
  void derFlow() {
    if (b) {
      programOption(run, "DERFLOW");
      p.noPrint = 0;
    } else {
      programOption(run, "NODERFLOW");
    }
  }
  void roleDependent() { setRole(run, b); }
  void reportMissings() { p.reportMissings = b; }
  // Stored the other way round: QUIET with 1 gives printNotes 0. The subtraction expects b to be 0
  // or 1.
  void quiet() { p.printNotes = (uint8_t)(1 - b); }
  void modelInput() { ps->modelInputGiven = 1; }
  void outModel() {
    // The name comes from slot 3 of the statement, not from the option's value. Without a node or
    // with an empty slot the option does nothing; a name that is not valid sets the stop flag and
    // leaves outModelName alone.
    const char* name = slotText(node, 3);
    if (name && modopts_modelname(run, "OUTMODEL=", name, (int32_t)std::strlen(name), 3)) ps->outModelName = name;
  }
  void list() { p.listProgram = b; asksOutput(p, b); }
  // Turned on, this brings the derivative listing with it; turned off, it leaves listDer as it
  // was.
  void listCode() {
    p.listCode = b;
    if (b) {
      p.noPrint = 0;
      p.listDer = 1;
    }
  }
  void xref() { p.listXref = b; asksOutput(p, b); }
  void block() { p.blockAnalysis = b; asksOutput(p, b); }
  void graph() {
    p.blockGraph = b;
    if (b) {
      // The graph needs the block analysis, so it is switched on here; turning the graph off does
      // not switch it off.
      p.blockAnalysis = 1;
      p.noPrint = 0;
    }
  }
  void listDep() { p.listDep = b; asksOutput(p, b); }
  void listDer() { p.listDer = b; asksOutput(p, b); }
  void noStore() {
    p.noStore = b;
    // noStore and storeModel are kept as opposites, so code may test either one; change them
    // together.
    p.storeModel = (uint8_t)(1 - b);
  }
  void memoryUse() { p.memoryUse = b; }
  void lagByProgram() { p.lagByProgram = b; }
  void lagLengthGiven() { p.lagLengthGiven = 1; }
  void lagLength() { p.lagLength = v.i; }
  void outPredict() { p.outPredict = b; }
  void outResid() { p.outResid = b; }
  void outActual() { p.outActual = b; }
  void outErrors() { p.outErrors = b; }
  void outLags() { p.outLags = b; }
  void outAll() {
    p.outViolations = p.outObjVals = p.outLags = p.outErrors = p.outActual = p.outResid = p.outPredict = b;
  }
  void outUnwgtResid() { p.outUnwgtResid = b; }
  void outObjVals() { p.outObjVals = b; }
  void outViolations() { p.outViolations = b; }
  void type() { copy8(p.typeName, v, true); }
  void maxErrors() { p.maxErrors = v.i; }
  void minTimeStep() { p.minTimeStep = v.d; }
  // The symbol belongs to the model program, so without a program there is none and timeSymbol is
  // null.
  void timeVar() { p.timeSymbol = run->program ? qzSymCreate(v.text, v.len, 'v', 'n', run->program) : nullptr; }
  void absLte() { p.absLte = v.d; }
  void lteBound() { p.lteBound = v.d; }
  // The sign is dropped: -0.01 is stored as 0.01.
  void lteLimit() { p.lteLimit = std::fabs(v.d); }
  void intgPrint() { p.intgPrint = b; }
  void specName() {
    if (!modelName(run, "OUTSPEC=", v, 3)) return;
    std::memset(ps->outSpecLabel, ' ', kSpecTextBytes);
    modopts_copylabel("OUTSPEC=", v.text, v.len, ps->outSpecName, kSpecTextBytes);
  }
  void specModName() {
    // A model name here has a single level, so "LIB.NAME" is refused and the field keeps its
    // earlier value.
    if (modelName(run, "MODNAME=", v, 1))
      modopts_copylabel("MODNAME=", v.text, v.len, ps->outSpecModName, kSpecTextBytes);
  }
  void specLabel() {
    // The field is filled with blanks before the copy, so the bytes behind the label's NUL are
    // blanks and nothing of a longer earlier label remains. A label is free text and gets no name
    // check.
    std::memset(ps->outSpecLabel, ' ', kSpecTextBytes);
    modopts_copylabel("MODLABEL=", v.text, v.len, ps->outSpecLabel, kSpecTextBytes);
  }
  void specGroup() {
    std::memset(ps->outSpecGroup, ' ', kSpecTextBytes);
    modopts_copylabel("GROUP=", v.text, v.len, ps->outSpecGroup, kSpecTextBytes);
  }
  void catDim() { ps->catDim = v.i; }
  void catStartDate() { ps->catStartDate = v.d; }
  void v8Catalog() { ps->v8Catalog = 1; }

  // fitting
  void ols() { f.olsRequested = b; f.olsOff = (uint8_t)(1 - b); }
  // Two opposite flags instead of one: as long as neither has been set, the option was not
  // written, which a single 0 could not tell from an option turned off. OLS, SUR and 3SLS are kept
  // the same way.
  void n2sls() { f.n2slsRequested = b; f.n2slsOff = (uint8_t)(1 - b); }
  void sur() { f.surRequested = b; f.surOff = (uint8_t)(1 - b); }
  void n3sls() { f.n3slsRequested = b; f.n3slsOff = (uint8_t)(1 - b); }
  void itOls() { f.itOls = b; }
  void it2sls() { f.it2sls = b; }
  void itSur() { f.itSur = b; }
  void it3sls() { f.it3sls = b; }
  void fiml() { f.fiml = b; }
  void gmm() { f.gmm = b; }
  void itGmm() { f.itGmm = b; }
  void nestIt() { f.nestIt = b; }
  // Only the first letter counts, in upper case; an empty text leaves the method unchanged. The
  // cast to unsigned char is needed because toupper is undefined for negative char values.
  void method() { f.method = v.len > 0 ? (char)std::toupper((unsigned char)v.text[0]) : f.method; }
  void hessian() {
    // Any word not recognized below means 'c', even if an earlier option chose another. The first
    // three letters decide in either case: "gls" gives 'g', "exact" gives 'h', "GL" stays 'c'.
    f.hessian = 'c';
    char w[8];
    copy8(w, v, true);
    if (v.len >= 3) {
    if (std::strncmp(w, "GLS", 3) == 0) f.hessian = 'g';
    else if (std::strncmp(w, "HES", 3) == 0 || std::strncmp(w, "EXA", 3) == 0 || std::strncmp(w, "FDA", 3) == 0)
      f.hessian = 'h';
    }
  }
  void varDef() {
    copy8(f.varDef, v, true);
    // Derived from the padded word just stored, so the two fields always agree; the copy has to
    // come first.
    f.varDivisor = vardef_kind(f.varDef);
  }
  // Stored one higher than written: HCCME=0 becomes 1.0 and HCCME=3 becomes 4.0. Readers of the
  // field must allow for the shift.
  void hccme() { f.hccme = (double)v.i + 1.0; }
  void converge() { f.converge = modopts_checkmin("CONVERGE", v.d, kSqrtMinNormal); }
  void converge2() { f.converge2 = modopts_checkmin("CONVERGE", v.d, kSqrtMinNormal); }
  void maxIter() { f.maxIter = (int16_t)v.i; }
  void maxSubIter() { f.maxSubIter = (int16_t)v.i; }
  void startIter() { f.startIter = (int16_t)v.i; }
  void noStartIter() { f.startIter = b; }
  void missingPairwise() { p.missingPairwise = b; }
  void epsilon() { f.epsilon = v.d; }
  void hide() { f.hide = b; }
  void fsrsq() { f.fsrsq = b; asksOutput(p, b); }
  void covb() { f.covb = b; asksOutput(p, b); }
  void corrb() { f.corrb = b; asksOutput(p, b); }
  void covs() { f.covs = b; asksOutput(p, b); }
  void corrs() { f.corrs = b; asksOutput(p, b); }
  void dw() {
    // Takes the whole integer and not the flag byte, since the value can be more than on or off.
    // Any nonzero value asks for output.
    f.dw = v.i;
    if (v.i != 0) p.noPrint = 0;
  }
  void collin() { f.collin = b; asksOutput(p, b); }
  void fitPrintAll() {
    // The fitting part of what printAll does: program listings and solve options are not touched,
    // nor are the iteration listings, which have itAll.
    f.printAll = p.printDetails = f.collin = f.corrs = f.covs = f.corrb = f.covb = f.fsrsq = b;
    f.dw = b;
    asksOutput(p, b);
    if (p.debugProgram) programOption(run, b ? "DETAILS" : "NODETAILS");
  }
  void dwProb() { f.dwProb = b; }
  // The detail listings are part of the iteration listing, so turning it off clears them too.
  // Turning it on adds none of them.
  void itPrint() {
    f.itPrint = b;
    if (b) p.noPrint = 0;
    else f.itDetails = f.xpx = f.iMatrix = 0;
  }
  void itDetails() {
    (o->code == tvg::kOptItDetails ? f.itDetails : o->code == tvg::kOptXpx ? f.xpx : f.iMatrix) = b;
    // One member serves ITDETAILS, XPX and I, and the option code picks the flag. Each needs the
    // iteration listing, so turning one on sets itPrint; turning one off leaves itPrint alone.
    if (b) {
      f.itPrint = 1;
      p.noPrint = 0;
    }
  }
  void itAll() {
    f.itAll = b;
    // Turned off, this clears only itAll; the four listings keep whatever their own options gave
    // them.
    if (b) {
      f.itPrint = f.itDetails = f.xpx = f.iMatrix = 1;
      p.noPrint = 0;
    }
  }
  void gof() { f.gof = b; }
  void prl() { f.prl = b; }
  void prlWald() { f.prlWald = b; }
  void prlLr() { f.prlLr = b; }
  void alpha() { f.alpha = v.d; }
  void outCov() { p.outCov = b; }
  void outGrad() { f.outGrad = b; }
  void kernelParzen() { f.kernelParzen = 1; }
  void kernelBartlett() { f.kernelBartlett = 1; }
  void kernelQs() { f.kernelQs = 1; }
  void kernelC() { f.kernelC = v.d; }
  void kernelE() { f.kernelE = v.d; }
  void genGmmv() { f.genGmmv = 1; }
  void noGenGmmv() { f.noGenGmmv = 1; }
  void covbCross() { f.covbCross = 1; }
  void covbGls() { f.covbGls = 1; }
  void covbFda() { f.covbFda = 1; }
  void nDrawGiven() { f.nDrawGiven = 1; }
  void nDraw() { f.nDraw = v.i; }
  void nPreObs() { f.nPreObs = v.i; }
  void nvDraw() { f.nvDraw = v.i; }
  void adjSmmv() { f.adjSmmv = b; }
  void white() { f.white = b; }
  void normal() { f.normalTest = b; }
  void hetTest() { f.breuschPagan = b; }
  void serialLags() { f.godfreyLags = (int16_t)v.i; }
  void ginvG4() { f.ginvG4 = b; }
  void endogTest() { f.hausman = b; }
  void breakTest() { f.chow = 1; }
  void predBreakTest() { f.pchow = 1; }
  void catName() {
    // The length is tested first, and the && ends there, so a name that is too long gets one
    // message and not two. Only a name that passes both tests is copied, so copyName never has to
    // cut it.
    if (nameFits(run, "OUTCAT=", v, kCatNameBytes) && modelName(run, "OUTCAT=", v, 3))
      copyName(f.catName, kCatNameBytes, v);
  }
  void catModName() {
    if (nameFits(run, "MODNAME=", v, kCatNameBytes) && modelName(run, "MODNAME=", v, 1))
      copyName(f.catModName, kCatNameBytes, v);
  }
  // Unlike a name, a label that is too long is cut with a message and the step goes on.
  void catLabel() { modopts_copylabel("MODLABEL=", v.text, v.len, f.catLabel, kCatNameBytes); }
  void catGroup() { modopts_copylabel("GROUP=", v.text, v.len, f.catGroup, kCatNameBytes); }

  // simulation
  void forecast() { s.forecast = b; }
  // The grammar gives the code of a row of the method table.
  void solveMethod() {
    // The value is looked up in the method table instead of being stored as given. A code without
    // a row is an internal error: the method set before stays and the step stops.
    if (const SolveMethodDef* d = solvemethod_find(b)) {
      s.solveMethod = (uint8_t)d->id;
    } else {
      qzInternalError("The SOLVE statement gave a method that the method table does not hold");
      ps->stop = 1;
    }
  }
  void staticMode() {
    s.staticMode = b;
    // Static and dynamic mode are opposites kept in two blocks, the solve options and the print
    // settings; both must be set together.
    p.dynamicMode = (uint8_t)(1 - b);
  }
  void nAhead() { s.nAhead = v.i; }
  void start() { s.start = v.i; }
  void fastSolve() { p.fastSolve = b; }
  // CONVERGE=0 asks for the default criterion, which the SOLVE setup
  // supplies; only a positive value below the unit roundoff is raised to it.
  void solveConverge() { s.converge = v.d > 0 ? modopts_checkmin("CONVERGE", v.d, kUnitRoundoff) : 0.0; }
  void solveMaxIter() { s.maxIter = v.i; }
  void solveMaxSubIter() { s.maxSubIter = v.i; }
  void solvePrint() {
    s.solvePrint = b;
    // The same rule as for the fitting listings: itPrint is never left on without solvePrint.
    // solveItPrint below keeps it from the other side.
    if (b) p.noPrint = 0;
    else s.itPrint = 0;
  }
  void solveItPrint() {
    s.itPrint = b;
    if (b) {
      s.solvePrint = 1;
      p.noPrint = 0;
    }
  }
  void solvePrintAll() {
    p.printDetails = s.itPrint = s.solvePrint = s.theil = s.stats = b;
    asksOutput(p, b);
    if (p.debugProgram) programOption(run, b ? "DETAILS" : "NODETAILS");
  }
  void random() { s.random = v.i; }
  void seed() {
    // The seed engine's own rule takes a seed outside 1 to 2^31 - 2 from
    // the clock (and the run says so); a fraction is no seed at all.
    s.seed = v.i;
    s.seedGiven = 1;
    s.seedWritten = v.d;
    if (std::isfinite(v.d) && v.d != std::trunc(v.d)) {
      qzMsgPut(kDomain, msg235::kSeedNotWholeNumber, {MsgArg::D(v.d)}, MsgSeverity::Error);
      ps->stop = 1;
    }
  }
  void wishart() { s.wishart = v.i; }
  void stats() { s.stats = b; asksOutput(p, b); }
  void theil() { s.theil = b; asksOutput(p, b); }
  void quasi() {
    // 0 keeps the source already chosen; it does not go back to a default.
    if (v.i != 0) s.randomSource = randomsource_of(v.i);
  }
  void minNorm() {
    // Only the value 1 turns this on. It also sets the sigmoid scale to 1, so a SIGMOIDSCALE
    // written earlier is lost and one written later wins.
    s.minNorm = v.i == 1 ? 1 : 0;
    if (v.i == 1) s.sigmoidScale = 1.0;
  }
  void sigmoidScale() { s.sigmoidScale = v.d; }
  void threadSim() { s.threadSim = v.i; }
  // A request is built in steps: a kind option sets the kind and clears the pair flag, the pair
  // option sets that flag, and the append option records the result. The pair must come after the
  // kind, or the kind clears it again.
  void analyzeBlock() { s.analysisKind = 0; s.analysisPair = 0; }
  void analyzeDetails() { s.analysisKind = 1; s.analysisPair = 0; }
  void analyzePair() { s.analysisPair = 1; }
  void analyzeAppend() { appendAnalysis(run); }
  void analyzeDep() { s.analyzeDep = b; }
};

// Ties an option code to the member that carries it out. A new option needs a member in Decode and
// a row in kDecoders.
struct Decoder {
  int code;
  void (Decode::*fn)();
};

// An option code not listed here is ignored.
constexpr Decoder kDecoders[] = {
    {tvg::kOptProcName, &Decode::procName},
    {tvg::kOptNoPrint, &Decode::noPrint},
    {tvg::kOptDetails, &Decode::details},
    {tvg::kOptPrintAll, &Decode::printAll},
    {tvg::kOptNDec, &Decode::nDec},
    {tvg::kOptSingular, &Decode::singular},
    {tvg::kOptLagExec, &Decode::lagExec},
    {tvg::kOptNoEst, &Decode::noEst},
    {tvg::kOptNoSim, &Decode::noSim},
    {tvg::kOptDfNo, &Decode::dfNo},
    {tvg::kOptDebug, &Decode::debug},
    {tvg::kOptDebugDeriv, &Decode::debugDeriv},
    {tvg::kOptDebugParse, &Decode::debugParse},
    {tvg::kOptDerFlow, &Decode::derFlow},
    {tvg::kOptRoleDependent, &Decode::roleDependent},
    {tvg::kOptReportMissings, &Decode::reportMissings},
    {tvg::kOptQuiet, &Decode::quiet},
    {tvg::kOptModelInput, &Decode::modelInput},
    {tvg::kOptOutModel, &Decode::outModel},
    {tvg::kOptList, &Decode::list},
    {tvg::kOptListCode, &Decode::listCode},
    {tvg::kOptXref, &Decode::xref},
    {tvg::kOptBlock, &Decode::block},
    {tvg::kOptGraph, &Decode::graph},
    {tvg::kOptListDep, &Decode::listDep},
    {tvg::kOptListDer, &Decode::listDer},
    {tvg::kOptNoStore, &Decode::noStore},
    {tvg::kOptMemoryUse, &Decode::memoryUse},
    {tvg::kOptLagByProgram, &Decode::lagByProgram},
    {tvg::kOptLagLengthGiven, &Decode::lagLengthGiven},
    {tvg::kOptLagLength, &Decode::lagLength},
    {tvg::kOptOutPredict, &Decode::outPredict},
    {tvg::kOptOutResid, &Decode::outResid},
    {tvg::kOptOutActual, &Decode::outActual},
    {tvg::kOptOutErrors, &Decode::outErrors},
    {tvg::kOptOutLags, &Decode::outLags},
    {tvg::kOptOutAll, &Decode::outAll},
    {tvg::kOptOutUnwgtResid, &Decode::outUnwgtResid},
    {tvg::kOptOutObjVals, &Decode::outObjVals},
    {tvg::kOptOutViolations, &Decode::outViolations},
    {tvg::kOptType, &Decode::type},
    {tvg::kOptMaxErrors, &Decode::maxErrors},
    {tvg::kOptMinTimeStep, &Decode::minTimeStep},
    {tvg::kOptTimeVar, &Decode::timeVar},
    {tvg::kOptAbsLte, &Decode::absLte},
    {tvg::kOptLteBound, &Decode::lteBound},
    {tvg::kOptLteLimit, &Decode::lteLimit},
    {tvg::kOptIntgPrint, &Decode::intgPrint},
    {tvg::kOptSpecName, &Decode::specName},
    {tvg::kOptSpecModName, &Decode::specModName},
    {tvg::kOptSpecLabel, &Decode::specLabel},
    {tvg::kOptSpecGroup, &Decode::specGroup},
    {tvg::kOptCatDim, &Decode::catDim},
    {tvg::kOptCatStartDate, &Decode::catStartDate},
    {tvg::kOptV8Catalog, &Decode::v8Catalog},
    {tvg::kOptOls, &Decode::ols},
    {tvg::kOptN2sls, &Decode::n2sls},
    {tvg::kOptSur, &Decode::sur},
    {tvg::kOptN3sls, &Decode::n3sls},
    {tvg::kOptItOls, &Decode::itOls},
    {tvg::kOptIt2sls, &Decode::it2sls},
    {tvg::kOptItSur, &Decode::itSur},
    {tvg::kOptIt3sls, &Decode::it3sls},
    {tvg::kOptFiml, &Decode::fiml},
    {tvg::kOptGmm, &Decode::gmm},
    {tvg::kOptItGmm, &Decode::itGmm},
    {tvg::kOptNestIt, &Decode::nestIt},
    {tvg::kOptMethod, &Decode::method},
    {tvg::kOptHessian, &Decode::hessian},
    {tvg::kOptVarDef, &Decode::varDef},
    {tvg::kOptHccme, &Decode::hccme},
    {tvg::kOptConverge, &Decode::converge},
    {tvg::kOptConverge2, &Decode::converge2},
    {tvg::kOptMaxIter, &Decode::maxIter},
    {tvg::kOptMaxSubIter, &Decode::maxSubIter},
    {tvg::kOptStartIter, &Decode::startIter},
    {tvg::kOptNoStartIter, &Decode::noStartIter},
    {tvg::kOptMissingPairwise, &Decode::missingPairwise},
    {tvg::kOptEpsilon, &Decode::epsilon},
    {tvg::kOptHide, &Decode::hide},
    {tvg::kOptFsrsq, &Decode::fsrsq},
    {tvg::kOptCovb, &Decode::covb},
    {tvg::kOptCorrb, &Decode::corrb},
    {tvg::kOptCovs, &Decode::covs},
    {tvg::kOptCorrs, &Decode::corrs},
    {tvg::kOptDw, &Decode::dw},
    {tvg::kOptCollin, &Decode::collin},
    {tvg::kOptFitPrintAll, &Decode::fitPrintAll},
    {tvg::kOptDwProb, &Decode::dwProb},
    {tvg::kOptItPrint, &Decode::itPrint},
    {tvg::kOptItDetails, &Decode::itDetails},
    {tvg::kOptXpx, &Decode::itDetails},
    {tvg::kOptIMatrix, &Decode::itDetails},
    {tvg::kOptItAll, &Decode::itAll},
    {tvg::kOptGof, &Decode::gof},
    {tvg::kOptPrl, &Decode::prl},
    {tvg::kOptPrlWald, &Decode::prlWald},
    {tvg::kOptPrlLr, &Decode::prlLr},
    {tvg::kOptAlpha, &Decode::alpha},
    {tvg::kOptOutCov, &Decode::outCov},
    {tvg::kOptOutGrad, &Decode::outGrad},
    {tvg::kOptKernelParzen, &Decode::kernelParzen},
    {tvg::kOptKernelBartlett, &Decode::kernelBartlett},
    {tvg::kOptKernelQs, &Decode::kernelQs},
    {tvg::kOptKernelC, &Decode::kernelC},
    {tvg::kOptKernelE, &Decode::kernelE},
    {tvg::kOptGenGmmv, &Decode::genGmmv},
    {tvg::kOptNoGenGmmv, &Decode::noGenGmmv},
    {tvg::kOptCovbCross, &Decode::covbCross},
    {tvg::kOptCovbGls, &Decode::covbGls},
    {tvg::kOptCovbFda, &Decode::covbFda},
    {tvg::kOptNDrawGiven, &Decode::nDrawGiven},
    {tvg::kOptNDraw, &Decode::nDraw},
    {tvg::kOptNPreObs, &Decode::nPreObs},
    {tvg::kOptNvDraw, &Decode::nvDraw},
    {tvg::kOptAdjSmmv, &Decode::adjSmmv},
    {tvg::kOptWhite, &Decode::white},
    {tvg::kOptNormal, &Decode::normal},
    {tvg::kOptHetTest, &Decode::hetTest},
    {tvg::kOptSerialLags, &Decode::serialLags},
    {tvg::kOptGinvG4, &Decode::ginvG4},
    {tvg::kOptEndogTest, &Decode::endogTest},
    {tvg::kOptBreakTest, &Decode::breakTest},
    {tvg::kOptPredBreakTest, &Decode::predBreakTest},
    {tvg::kOptCatName, &Decode::catName},
    {tvg::kOptCatModName, &Decode::catModName},
    {tvg::kOptCatLabel, &Decode::catLabel},
    {tvg::kOptCatGroup, &Decode::catGroup},
    {tvg::kOptForecast, &Decode::forecast},
    {tvg::kOptSolveMethod, &Decode::solveMethod},
    {tvg::kOptStatic, &Decode::staticMode},
    {tvg::kOptNAhead, &Decode::nAhead},
    {tvg::kOptStart, &Decode::start},
    {tvg::kOptFastSolve, &Decode::fastSolve},
    {tvg::kOptSolveConverge, &Decode::solveConverge},
    {tvg::kOptSolveMaxIter, &Decode::solveMaxIter},
    {tvg::kOptSolveMaxSubIter, &Decode::solveMaxSubIter},
    {tvg::kOptSolvePrint, &Decode::solvePrint},
    {tvg::kOptSolveItPrint, &Decode::solveItPrint},
    {tvg::kOptSolvePrintAll, &Decode::solvePrintAll},
    {tvg::kOptRandom, &Decode::random},
    {tvg::kOptSeed, &Decode::seed},
    {tvg::kOptWishart, &Decode::wishart},
    {tvg::kOptStats, &Decode::stats},
    {tvg::kOptTheil, &Decode::theil},
    {tvg::kOptQuasi, &Decode::quasi},
    {tvg::kOptMinNorm, &Decode::minNorm},
    {tvg::kOptSigmoidScale, &Decode::sigmoidScale},
    {tvg::kOptThreadSim, &Decode::threadSim},
    {tvg::kOptAnalyzeBlock, &Decode::analyzeBlock},
    {tvg::kOptAnalyzeDetails, &Decode::analyzeDetails},
    {tvg::kOptAnalyzePair, &Decode::analyzePair},
    {tvg::kOptAnalyzeAppend, &Decode::analyzeAppend},
    {tvg::kOptAnalyzeDep, &Decode::analyzeDep},
};

// Compares each pair of rows while compiling, so a repeated code breaks the build. Only codes must
// differ: several rows may name the same member, as the three for itDetails do.
constexpr bool decodersDistinct() {
  for (size_t i = 0; i < std::size(kDecoders); ++i)
    for (size_t j = i + 1; j < std::size(kDecoders); ++j)
      if (kDecoders[i].code == kDecoders[j].code) return false;
  return true;
}
static_assert(decodersDistinct(), "an option code with two decoders: the second would never run");

}  // namespace

// Carries out one option record. A null run or record is ignored, but the option blocks behind
// run->opts and run->sopts must exist for any option, because both are bound below before the code
// is looked at. The node may be null; only OUTMODEL= reads it.
void modopts_apply(RunContext* run, const OptionRecord* o, StmtNode* node) {
  if (!run || !o) return;
  ProcState* ps = run->ps;
  PrintSettings& p = ps->print;
  StmtOptions& f = *run->opts;
  SolveOptions& s = *run->sopts;
  // 40 bytes of name and a NUL. It is declared here because v.text may point into it while the
  // decoder runs.
  char nameBuf[41];
  const Value v = readValue(o, nameBuf);
  const uint8_t b = v.flag;

  // Data set options are settled by their holder and never reach the decoder table, even when no
  // holder fits the code.
  if (o->kind == kOptDataSet || o->kind == kOptData) {
    const int h = modopts_holder(o->code);
    if (h >= 0) storeHolder(run, h, v.table);
    return;
  }

  // The values fill the members of Decode in the order they are declared there, so the two must be
  // changed together.
  Decode d{run, ps, p, f, s, v, b, node, o};
  for (const Decoder& e : kDecoders)
    if (e.code == o->code) {
      (d.*e.fn)();
      return;
    }
}

// Checks that a name can be used for a model of at most maxParts levels, and returns true if so.
// Otherwise it issues the error and sets the stop flag. Nothing is stored here, so callers copy
// the name only after a true result.
bool modopts_modelname(RunContext* run, const char* optionName, const char* text, int32_t len, int32_t maxParts) {
  HostNamePart parts[4];
  int32_t count = 0;
  // Empty text or a level count outside 1 to 4 is refused without asking the host; 4 is also the
  // size of parts, which the split fills.
  const int rc = text && len > 0 && maxParts >= 1 && maxParts <= 4
                     ? qzNameSplit(maxParts == 4 ? 4 : 3, text, len, &count, maxParts, parts)
                     : kStatusBadName;
  // A host without the name service cannot store models either: the store
  // checks the name again when it opens anything.
  if (rc == 0 || rc == kStatusNoTableService) return true;
  qzLogPrintf(MsgSeverity::Error,
              "The %s name %.*s is not a valid model name: each of its at most %d levels must be a letter or "
              "underscore followed by letters, digits or underscores, a library of at most %d characters and "
              "any other level of at most %d.",
              optionName, (int)(len > 0 ? (len < 80 ? len : 80) : 0), text ? text : "", (int)maxParts,
              (int)kNameLibraryMax, (int)kNamePartMax);
  // A caller without a run still gets the message and the false result, but there is no stop flag
  // to set.
  if (run && run->ps) run->ps->stop = 1;
  return false;
}
