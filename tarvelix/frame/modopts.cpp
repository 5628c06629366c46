#include "tarvelix/frame/modopts.h"

#include <cctype>
#include <cmath>
#include <cstring>

#include "host/msg.h"
#include "host/parser.h"
#include "host/program.h"
#include "host/tables.h"
#include "tarvelix/frame/machine.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/runctx.h"
#include "grammar_codes.h"

namespace {

constexpr int kDomain = 235;

// The value of one option record, read once by its kind.
struct Value {
  int32_t i = 0;        // integer (truncated toward zero)
  uint8_t flag = 0;     // low byte of the integer
  double d = 0;         // number
  const char* text = nullptr;
  int32_t len = 0;      // measured text length
  void* table = nullptr;
};

int32_t trimmed(const char* s, int32_t n) {
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == 0)) --n;
  return n;
}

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
      v.i = std::isfinite(t) && std::fabs(t) < 2147483648.0 ? (int32_t)t : 0;
      break;
    }
    case kOptName:
      if (o->text) {
        v.text = o->text;
        v.len = o->textLen;
      } else {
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
  v.flag = (uint8_t)(v.i & 0xFF);
  return v;
}

// Copies the first 8 bytes of a name, blank-padded.
void copy8(char* dst, const Value& v, bool upper) {
  std::memset(dst, ' ', 8);
  for (int32_t k = 0; k < v.len && k < 8; ++k) {
    char c = v.text[k];
    if (upper && c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    dst[k] = c;
  }
}

// A name with its NUL into a field of `capacity` bytes (names never exceed 40).
void copyName(char* dst, int32_t capacity, const Value& v) {
  const int32_t n = v.len < capacity - 1 ? v.len : capacity - 1;
  std::memcpy(dst, v.text, (size_t)n);
  dst[n] = 0;
}

// A name longer than its field is refused rather than cut: a cut name
// would store the model under another name.
bool nameFits(RunContext* run, const char* option, const Value& v, int32_t capacity) {
  if (v.len < capacity) return true;
  qzLogPrintf(MsgSeverity::Error, "The %s name %.40s... is longer than %d characters.", option, v.text,
              (int)capacity - 1);
  run->ps->stop = 1;
  return false;
}

void programOption(RunContext* run, const char* text) {
  if (run->program) qzProgramOptionSet(text, run->program);
}

void asksOutput(PrintSettings& p, uint8_t v) {
  if (v == 1) p.noPrint = 0;
}

void storeHolder(RunContext* run, int holder, void* table) {
  DataSetHolder& h = run->ds->holders[holder];
  h.table = table;
  if (!table) return;
  unsigned char buf[258];
  std::memset(buf, 0, sizeof buf);
  qzTableAttr(static_cast<HostTable*>(table), kAttrName, buf);
  uint16_t n = 0;
  std::memcpy(&n, buf, 2);
  const char* text = reinterpret_cast<const char*>(buf + 2);
  int32_t len = (int32_t)strnlen(text, 255);
  if (n < len) len = n;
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
  ps->defaultPrint.roleIsDependent = v;
  const char* t = nullptr;
  int32_t n = 0;
  char label[33] = {};
  if (qzMsgTextGet(kDomain, v == 1 ? 617 : 616, &t, &n) == 0 && t) {
    if (n > 32) n = 32;
    std::memcpy(label, t, (size_t)n);
  }
  std::memcpy(ps->print.roleLabel, label, sizeof label);
  std::memcpy(ps->defaultPrint.roleLabel, label, sizeof label);
}

void appendAnalysis(RunContext* run) {
  SolveOptions& s = *run->sopts;
  auto* r = static_cast<AnalysisRequest*>(modmem_poolalloc(run->pool, sizeof(AnalysisRequest), run));
  if (!r) return;
  r->kind = s.analysisKind;
  r->withPair = s.analysisPair;
  r->next = nullptr;
  AnalysisRequest** tail = &s.analysisList;
  while (*tail) tail = &(*tail)->next;
  *tail = r;
}

// The text recorded in a statement slot (first item), or null.
const char* slotText(StmtNode* node, int k) {
  if (!node || !node->data) return nullptr;
  const StmtSlot& s = node->data->slot[k];
  if (!s.present || !s.items || s.value.count < 1) return nullptr;
  return s.items[0].text;
}

}  // namespace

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
  if (value >= floor) return value;
  qzMsgPut(kDomain, 446, {MsgArg::S(name), MsgArg::D(value), MsgArg::S(name), MsgArg::D(floor)});
  return floor;
}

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
    qzMsgPut(kDomain, 2351, {MsgArg::S(optionName), MsgArg::I(capacity - 1)});
  }
  if (n > 0) std::memcpy(field, text, (size_t)n);
  field[n] = 0;
  return n;
}

void modopts_applylist(RunContext* run, StmtNode* node) {
  if (!node || !node->data) return;
  for (const OptionRecord* o = stmtOptions(node->data); o; o = o->next) modopts_apply(run, o, node);
}

void modopts_apply(RunContext* run, const OptionRecord* o, StmtNode* node) {
  if (!run || !o) return;
  ProcState* ps = run->ps;
  PrintSettings& p = ps->print;
  StmtOptions& f = *run->opts;
  SolveOptions& s = *run->sopts;
  char nameBuf[41];
  const Value v = readValue(o, nameBuf);
  const uint8_t b = v.flag;

  if (o->kind == kOptDataSet || o->kind == kOptData) {
    const int h = modopts_holder(o->code);
    if (h >= 0) storeHolder(run, h, v.table);
    return;
  }

  switch (o->code) {
    // ---------------------------------------------------------- procedure settings
    case tvg::kOptProcName: copy8(ps->procName, v, true); break;
    case tvg::kOptNoPrint: p.noPrint = b; break;
    case tvg::kOptDetails:
      p.printDetails = b;
      asksOutput(p, b);
      if (p.debugDeriv) programOption(run, b ? "DETAILS" : "NODETAILS");
      break;
    case tvg::kOptPrintAll:
      p.printDetails = p.listProgram = p.listXref = p.listDep = p.blockAnalysis = p.blockGraph = p.listDer = b;
      f.printAll = f.collin = f.corrs = f.covs = f.corrb = f.covb = f.fsrsq = b;
      f.dw = b;
      s.itPrint = s.solvePrint = s.theil = s.stats = b;
      asksOutput(p, b);
      if (p.debugProgram) programOption(run, b ? "DETAILS" : "NODETAILS");
      break;
    case tvg::kOptNDec: p.nDec = v.i; break;
    case tvg::kOptSingular: p.singular = modopts_checkmin("SINGULAR", v.d, kSqrtMinNormal); break;
    case tvg::kOptLagExec: qzMsgPut(kDomain, 8, {MsgArg::S("LAGEXEC")}); break;
    case tvg::kOptNoEst: qzMsgPut(kDomain, 8, {MsgArg::S("NOEST")}); break;
    case tvg::kOptNoSim: qzMsgPut(kDomain, 8, {MsgArg::S("NOSIM")}); break;
    case tvg::kOptDfNo: qzMsgPut(kDomain, 8, {MsgArg::S("DFNO")}); break;
    case tvg::kOptDebug:
      p.debugProgram = b;
      if (b) {
        p.printDetails = 1;
        programOption(run, "DETAILS");
        p.noPrint = 0;
      } else {
        p.debugDeriv = 0;
        programOption(run, "NODEBUGD");
      }
      break;
    case tvg::kOptDebugDeriv:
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
      break;
    case tvg::kOptDebugParse:
      p.debugParse = b;
      if (b) {
        programOption(run, "DEBUGP");
        p.noPrint = 0;
      } else {
        programOption(run, "NODEBUGP");
      }
      break;
    case tvg::kOptDerFlow:
      if (b) {
        programOption(run, "DERFLOW");
        p.noPrint = 0;
      } else {
        programOption(run, "NODERFLOW");
      }
      break;
    case tvg::kOptRoleDependent: setRole(run, b); break;
    case tvg::kOptReportMissings: p.reportMissings = b; break;
    case tvg::kOptQuiet: p.printNotes = (uint8_t)(1 - b); break;
    case tvg::kOptModelInput: ps->modelInputGiven = 1; break;
    case tvg::kOptOutModel: ps->outModelName = slotText(node, 3); break;
    case tvg::kOptList: p.listProgram = b; asksOutput(p, b); break;
    case tvg::kOptListCode:
      p.listCode = b;
      if (b) {
        p.noPrint = 0;
        p.listDer = 1;
      }
      break;
    case tvg::kOptXref: p.listXref = b; asksOutput(p, b); break;
    case tvg::kOptBlock: p.blockAnalysis = b; asksOutput(p, b); break;
    case tvg::kOptGraph:
      p.blockGraph = b;
      if (b) {
        p.blockAnalysis = 1;
        p.noPrint = 0;
      }
      break;
    case tvg::kOptListDep: p.listDep = b; asksOutput(p, b); break;
    case tvg::kOptListDer: p.listDer = b; asksOutput(p, b); break;
    case tvg::kOptNoStore:
      p.noStore = b;
      p.storeModel = (uint8_t)(1 - b);
      break;
    case tvg::kOptMemoryUse: p.memoryUse = b; break;
    case tvg::kOptLagByProgram: p.lagByProgram = b; break;
    case tvg::kOptLagLengthGiven: p.lagLengthGiven = 1; break;
    case tvg::kOptLagLength: p.lagLength = v.i; break;
    case tvg::kOptOutPredict: p.outPredict = b; break;
    case tvg::kOptOutResid: p.outResid = b; break;
    case tvg::kOptOutActual: p.outActual = b; break;
    case tvg::kOptOutErrors: p.outErrors = b; break;
    case tvg::kOptOutLags: p.outLags = b; break;
    case tvg::kOptOutAll:
      p.outViolations = p.outObjVals = p.outLags = p.outErrors = p.outActual = p.outResid = p.outPredict = b;
      break;
    case tvg::kOptOutUnwgtResid: p.outUnwgtResid = b; break;
    case tvg::kOptOutObjVals: p.outObjVals = b; break;
    case tvg::kOptOutViolations: p.outViolations = b; break;
    case tvg::kOptType: copy8(p.typeName, v, true); break;
    case tvg::kOptMaxErrors: p.maxErrors = v.i; break;
    case tvg::kOptMinTimeStep: p.minTimeStep = v.d; break;
    case tvg::kOptTimeVar: p.timeSymbol = run->program ? qzSymCreate(v.text, v.len, 'v', 'n', run->program) : nullptr; break;
    case tvg::kOptAbsLte: p.absLte = v.d; break;
    case tvg::kOptLteBound: p.lteBound = v.d; break;
    case tvg::kOptLteLimit: p.lteLimit = std::fabs(v.d); break;
    case tvg::kOptIntgPrint: p.intgPrint = b; break;
    case tvg::kOptSpecName:
      std::memset(ps->outSpecLabel, ' ', kSpecTextBytes);
      modopts_copylabel("OUTSPEC=", v.text, v.len, ps->outSpecName, kSpecTextBytes);
      break;
    case tvg::kOptSpecModName: modopts_copylabel("MODNAME=", v.text, v.len, ps->outSpecModName, kSpecTextBytes); break;
    case tvg::kOptSpecLabel:
      std::memset(ps->outSpecLabel, ' ', kSpecTextBytes);
      modopts_copylabel("MODLABEL=", v.text, v.len, ps->outSpecLabel, kSpecTextBytes);
      break;
    case tvg::kOptSpecGroup:
      std::memset(ps->outSpecGroup, ' ', kSpecTextBytes);
      modopts_copylabel("GROUP=", v.text, v.len, ps->outSpecGroup, kSpecTextBytes);
      break;
    case tvg::kOptCatDim: ps->catDim = v.i; break;
    case tvg::kOptCatStartDate: ps->catStartDate = v.d; break;
    case tvg::kOptV8Catalog: ps->v8Catalog = 1; break;

    // ---------------------------------------------------------- fitting
    case tvg::kOptOls: f.olsRequested = b; f.olsOff = (uint8_t)(1 - b); break;
    case tvg::kOptN2sls: f.n2slsRequested = b; f.n2slsOff = (uint8_t)(1 - b); break;
    case tvg::kOptSur: f.surRequested = b; f.surOff = (uint8_t)(1 - b); break;
    case tvg::kOptN3sls: f.n3slsRequested = b; f.n3slsOff = (uint8_t)(1 - b); break;
    case tvg::kOptItOls: f.itOls = b; break;
    case tvg::kOptIt2sls: f.it2sls = b; break;
    case tvg::kOptItSur: f.itSur = b; break;
    case tvg::kOptIt3sls: f.it3sls = b; break;
    case tvg::kOptFiml: f.fiml = b; break;
    case tvg::kOptGmm: f.gmm = b; break;
    case tvg::kOptItGmm: f.itGmm = b; break;
    case tvg::kOptNestIt: f.nestIt = b; break;
    case tvg::kOptMethod: f.method = v.len > 0 ? (char)std::toupper((unsigned char)v.text[0]) : f.method; break;
    case tvg::kOptHessian: {
      f.hessian = 'c';
      char w[8];
      copy8(w, v, true);
      if (v.len >= 3) {
        if (std::strncmp(w, "GLS", 3) == 0) f.hessian = 'g';
        else if (std::strncmp(w, "HES", 3) == 0 || std::strncmp(w, "EXA", 3) == 0 || std::strncmp(w, "FDA", 3) == 0)
          f.hessian = 'h';
      }
      break;
    }
    case tvg::kOptVarDef: copy8(f.varDef, v, true); break;
    case tvg::kOptHccme: f.hccme = (double)v.i + 1.0; break;
    case tvg::kOptConverge: f.converge = modopts_checkmin("CONVERGE", v.d, kSqrtMinNormal); break;
    case tvg::kOptConverge2: f.converge2 = modopts_checkmin("CONVERGE", v.d, kSqrtMinNormal); break;
    case tvg::kOptMaxIter: f.maxIter = (int16_t)v.i; break;
    case tvg::kOptMaxSubIter: f.maxSubIter = (int16_t)v.i; break;
    case tvg::kOptStartIter: f.startIter = (int16_t)v.i; break;
    case tvg::kOptNoStartIter: f.startIter = b; break;
    case tvg::kOptMissingPairwise: p.missingPairwise = b; break;
    case tvg::kOptEpsilon: f.epsilon = v.d; break;
    case tvg::kOptHide: f.hide = b; break;
    case tvg::kOptFsrsq: f.fsrsq = b; asksOutput(p, b); break;
    case tvg::kOptCovb: f.covb = b; asksOutput(p, b); break;
    case tvg::kOptCorrb: f.corrb = b; asksOutput(p, b); break;
    case tvg::kOptCovs: f.covs = b; asksOutput(p, b); break;
    case tvg::kOptCorrs: f.corrs = b; asksOutput(p, b); break;
    case tvg::kOptDw:
      f.dw = v.i;
      if (v.i != 0) p.noPrint = 0;
      break;
    case tvg::kOptCollin: f.collin = b; asksOutput(p, b); break;
    case tvg::kOptFitPrintAll:
      f.printAll = p.printDetails = f.collin = f.corrs = f.covs = f.corrb = f.covb = f.fsrsq = b;
      f.dw = b;
      asksOutput(p, b);
      if (p.debugProgram) programOption(run, b ? "DETAILS" : "NODETAILS");
      break;
    case tvg::kOptDwProb: f.dwProb = b; break;
    case tvg::kOptItPrint:
      f.itPrint = b;
      if (b) p.noPrint = 0;
      else f.itDetails = f.xpx = f.iMatrix = 0;
      break;
    case tvg::kOptItDetails:
    case tvg::kOptXpx:
    case tvg::kOptIMatrix:
      (o->code == tvg::kOptItDetails ? f.itDetails : o->code == tvg::kOptXpx ? f.xpx : f.iMatrix) = b;
      if (b) {
        f.itPrint = 1;
        p.noPrint = 0;
      }
      break;
    case tvg::kOptItAll:
      f.itAll = b;
      if (b) {
        f.itPrint = f.itDetails = f.xpx = f.iMatrix = 1;
        p.noPrint = 0;
      }
      break;
    case tvg::kOptGof: f.gof = b; break;
    case tvg::kOptPrl: f.prl = b; break;
    case tvg::kOptPrlWald: f.prlWald = b; break;
    case tvg::kOptPrlLr: f.prlLr = b; break;
    case tvg::kOptAlpha: f.alpha = v.d; break;
    case tvg::kOptOutCov: p.outCov = b; break;
    case tvg::kOptOutGrad: f.outGrad = b; break;
    case tvg::kOptKernelParzen: f.kernelParzen = 1; break;
    case tvg::kOptKernelBartlett: f.kernelBartlett = 1; break;
    case tvg::kOptKernelQs: f.kernelQs = 1; break;
    case tvg::kOptKernelC: f.kernelC = v.d; break;
    case tvg::kOptKernelE: f.kernelE = v.d; break;
    case tvg::kOptGenGmmv: f.genGmmv = 1; break;
    case tvg::kOptNoGenGmmv: f.noGenGmmv = 1; break;
    case tvg::kOptCovbCross: f.covbCross = 1; break;
    case tvg::kOptCovbGls: f.covbGls = 1; break;
    case tvg::kOptCovbFda: f.covbFda = 1; break;
    case tvg::kOptNDrawGiven: f.nDrawGiven = 1; break;
    case tvg::kOptNDraw: f.nDraw = v.i; break;
    case tvg::kOptNPreObs: f.nPreObs = v.i; break;
    case tvg::kOptNvDraw: f.nvDraw = v.i; break;
    case tvg::kOptAdjSmmv: f.adjSmmv = b; break;
    case tvg::kOptWhite: f.white = b; break;
    case tvg::kOptNormal: f.normalTest = b; break;
    case tvg::kOptHetTest: f.breuschPagan = b; break;
    case tvg::kOptSerialLags: f.godfreyLags = (int16_t)v.i; break;
    case tvg::kOptGinvG4: f.ginvG4 = b; break;
    case tvg::kOptEndogTest: f.hausman = b; break;
    case tvg::kOptBreakTest: f.chow = 1; break;
    case tvg::kOptPredBreakTest: f.pchow = 1; break;
    case tvg::kOptCatName:
      if (nameFits(run, "OUTCAT=", v, kCatNameBytes)) copyName(f.catName, kCatNameBytes, v);
      break;
    case tvg::kOptCatModName:
      if (nameFits(run, "MODNAME=", v, kCatNameBytes)) copyName(f.catModName, kCatNameBytes, v);
      break;
    case tvg::kOptCatLabel: modopts_copylabel("MODLABEL=", v.text, v.len, f.catLabel, kCatNameBytes); break;
    case tvg::kOptCatGroup: modopts_copylabel("GROUP=", v.text, v.len, f.catGroup, kCatNameBytes); break;

    // ---------------------------------------------------------- simulation
    case tvg::kOptForecast: s.forecast = b; break;
    case tvg::kOptSolveMethod: s.solveMethod = b; break;
    case tvg::kOptStatic:
      s.staticMode = b;
      p.dynamicMode = (uint8_t)(1 - b);
      break;
    case tvg::kOptNAhead: s.nAhead = v.i; break;
    case tvg::kOptStart: s.start = v.i; break;
    case tvg::kOptFastSolve: p.fastSolve = b; break;
    case tvg::kOptSolveConverge: s.converge = modopts_checkmin("CONVERGE", v.d, kUnitRoundoff); break;
    case tvg::kOptSolveMaxIter: s.maxIter = v.i; break;
    case tvg::kOptSolveMaxSubIter: s.maxSubIter = v.i; break;
    case tvg::kOptSolvePrint:
      s.solvePrint = b;
      if (b) p.noPrint = 0;
      else s.itPrint = 0;
      break;
    case tvg::kOptSolveItPrint:
      s.itPrint = b;
      if (b) {
        s.solvePrint = 1;
        p.noPrint = 0;
      }
      break;
    case tvg::kOptSolvePrintAll:
      p.printDetails = s.itPrint = s.solvePrint = s.theil = s.stats = b;
      asksOutput(p, b);
      if (p.debugProgram) programOption(run, b ? "DETAILS" : "NODETAILS");
      break;
    case tvg::kOptRandom: s.random = v.i; break;
    case tvg::kOptSeed: s.seed = v.i; break;
    case tvg::kOptWishart: s.wishart = v.i; break;
    case tvg::kOptStats: s.stats = b; asksOutput(p, b); break;
    case tvg::kOptTheil: s.theil = b; asksOutput(p, b); break;
    case tvg::kOptQuasi:
      if (v.i == 1) s.quasiKind = 'f';
      else if (v.i == 2) s.quasiKind = 's';
      else if (v.i == 3) s.quasiKind = 't';
      break;
    case tvg::kOptMinNorm:
      s.minNorm = v.i == 1 ? 1 : 0;
      if (v.i == 1) s.sigmoidScale = 1.0;
      break;
    case tvg::kOptSigmoidScale: s.sigmoidScale = v.d; break;
    case tvg::kOptThreadSim: s.threadSim = v.i; break;
    case tvg::kOptAnalyzeBlock: s.analysisKind = 0; s.analysisPair = 0; break;
    case tvg::kOptAnalyzeDetails: s.analysisKind = 1; s.analysisPair = 0; break;
    case tvg::kOptAnalyzePair: s.analysisPair = 1; break;
    case tvg::kOptAnalyzeAppend: appendAnalysis(run); break;
    case tvg::kOptAnalyzeDep: s.analyzeDep = b; break;
    default: break;
  }
}
