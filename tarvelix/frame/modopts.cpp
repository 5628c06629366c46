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

// Data-set option codes and their holders.
int holderOf(int code) {
  switch (code) {
    case 201: return kHoldData;
    case 290: return kHoldParmsData;
    case 240: return kHoldEstData;
    case 250: return kHoldSData;
    case 260: return kHoldVData;
    case 265: return kHoldResidData;
    case 280: return kHoldAdjust;
    case 270: return kHoldAssume;
    case 202: return kHoldOut;
    case 291: return kHoldOutParms;
    case 230: return kHoldOutEst;
    case 210: return kHoldOutS;
    case 232: return kHoldOutV;
    case 220: return kHoldOutSUsed;
    case 233: return kHoldOutDer;
    case 221: return kHoldOutSN;
    default: return -1;
  }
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
    const int h = holderOf(o->code);
    if (h >= 0) storeHolder(run, h, v.table);
    return;
  }

  switch (o->code) {
    // ---------------------------------------------------------- procedure settings
    case 2: copy8(ps->procName, v, true); break;
    case 10: p.noPrint = b; break;
    case 11:
      p.printDetails = b;
      asksOutput(p, b);
      if (p.debugDeriv) programOption(run, b ? "DETAILS" : "NODETAILS");
      break;
    case 12:
      p.printDetails = p.listProgram = p.listXref = p.listDep = p.blockAnalysis = p.blockGraph = p.listDer = b;
      f.printAll = f.collin = f.corrs = f.covs = f.corrb = f.covb = f.fsrsq = b;
      f.dw = b;
      s.itPrint = s.solvePrint = s.theil = s.stats = b;
      asksOutput(p, b);
      if (p.debugProgram) programOption(run, b ? "DETAILS" : "NODETAILS");
      break;
    case 13: p.nDec = v.i; break;
    case 20: p.singular = modopts_checkmin("SINGULAR", v.d, kSqrtMinNormal); break;
    case 81: qzMsgPut(kDomain, 8, {MsgArg::S("LAGEXEC")}); break;
    case 82: qzMsgPut(kDomain, 8, {MsgArg::S("NOEST")}); break;
    case 83: qzMsgPut(kDomain, 8, {MsgArg::S("NOSIM")}); break;
    case 84: qzMsgPut(kDomain, 8, {MsgArg::S("DFNO")}); break;
    case 90:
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
    case 91:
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
    case 92:
      p.debugParse = b;
      if (b) {
        programOption(run, "DEBUGP");
        p.noPrint = 0;
      } else {
        programOption(run, "NODEBUGP");
      }
      break;
    case 93:
      if (b) {
        programOption(run, "DERFLOW");
        p.noPrint = 0;
      } else {
        programOption(run, "NODERFLOW");
      }
      break;
    case 94: setRole(run, b); break;
    case 95: p.reportMissings = b; break;
    case 96: p.printNotes = (uint8_t)(1 - b); break;
    case 101: ps->modelInputGiven = 1; break;
    case 102: ps->outModelName = slotText(node, 3); break;
    case 103: p.listProgram = b; asksOutput(p, b); break;
    case 104:
      p.listCode = b;
      if (b) {
        p.noPrint = 0;
        p.listDer = 1;
      }
      break;
    case 105: p.listXref = b; asksOutput(p, b); break;
    case 106: p.blockAnalysis = b; asksOutput(p, b); break;
    case 107:
      p.blockGraph = b;
      if (b) {
        p.blockAnalysis = 1;
        p.noPrint = 0;
      }
      break;
    case 108: p.listDep = b; asksOutput(p, b); break;
    case 109: p.listDer = b; asksOutput(p, b); break;
    case 130:
      p.noStore = b;
      p.storeModel = (uint8_t)(1 - b);
      break;
    case 140: p.memoryUse = b; break;
    case 185: p.lagByProgram = b; break;
    case 187: p.lagLengthGiven = 1; break;
    case 186: p.lagLength = v.i; break;
    case 203: p.outPredict = b; break;
    case 204: p.outResid = b; break;
    case 205: p.outActual = b; break;
    case 206: p.outErrors = b; break;
    case 207: p.outLags = b; break;
    case 208:
      p.outViolations = p.outObjVals = p.outLags = p.outErrors = p.outActual = p.outResid = p.outPredict = b;
      break;
    case 211: p.outUnwgtResid = b; break;
    case 292: p.outObjVals = b; break;
    case 293: p.outViolations = b; break;
    case 241: copy8(p.typeName, v, true); break;
    case 522: p.maxErrors = v.i; break;
    case 950: p.minTimeStep = v.d; break;
    case 951: p.timeSymbol = run->program ? qzSymCreate(v.text, v.len, 'v', 'n', run->program) : nullptr; break;
    case 952: p.absLte = v.d; break;
    case 953: p.lteBound = v.d; break;
    case 954: p.lteLimit = std::fabs(v.d); break;
    case 956: p.intgPrint = b; break;
    case 1005:
      std::memset(ps->outSpecLabel, ' ', kSpecTextBytes);
      modopts_copylabel("OUTSPEC=", v.text, v.len, ps->outSpecName, kSpecTextBytes);
      break;
    case 1006: modopts_copylabel("MODNAME=", v.text, v.len, ps->outSpecModName, kSpecTextBytes); break;
    case 1007:
      std::memset(ps->outSpecLabel, ' ', kSpecTextBytes);
      modopts_copylabel("MODLABEL=", v.text, v.len, ps->outSpecLabel, kSpecTextBytes);
      break;
    case 1010:
      std::memset(ps->outSpecGroup, ' ', kSpecTextBytes);
      modopts_copylabel("GROUP=", v.text, v.len, ps->outSpecGroup, kSpecTextBytes);
      break;
    case 1003: ps->catDim = v.i; break;
    case 1004: ps->catStartDate = v.d; break;
    case 1008: ps->v8Catalog = 1; break;

    // ---------------------------------------------------------- fitting
    case 301: f.olsRequested = b; f.olsOff = (uint8_t)(1 - b); break;
    case 302: f.n2slsRequested = b; f.n2slsOff = (uint8_t)(1 - b); break;
    case 303: f.surRequested = b; f.surOff = (uint8_t)(1 - b); break;
    case 304: f.n3slsRequested = b; f.n3slsOff = (uint8_t)(1 - b); break;
    case 305: f.itOls = b; break;
    case 306: f.it2sls = b; break;
    case 307: f.itSur = b; break;
    case 308: f.it3sls = b; break;
    case 309: f.fiml = b; break;
    case 311: f.gmm = b; break;
    case 312: f.itGmm = b; break;
    case 330: f.nestIt = b; break;
    case 331: f.method = v.len > 0 ? (char)std::toupper((unsigned char)v.text[0]) : f.method; break;
    case 332: {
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
    case 320: copy8(f.varDef, v, true); break;
    case 321: f.hccme = (double)v.i + 1.0; break;
    case 341: f.converge = modopts_checkmin("CONVERGE", v.d, kSqrtMinNormal); break;
    case 342: f.converge2 = modopts_checkmin("CONVERGE", v.d, kSqrtMinNormal); break;
    case 343: f.maxIter = (int16_t)v.i; break;
    case 344: f.maxSubIter = (int16_t)v.i; break;
    case 345: f.startIter = (int16_t)v.i; break;
    case 346: f.startIter = b; break;
    case 347: p.missingPairwise = b; break;
    case 349: f.epsilon = v.d; break;
    case 350: f.hide = b; break;
    case 401: f.fsrsq = b; asksOutput(p, b); break;
    case 402: f.covb = b; asksOutput(p, b); break;
    case 403: f.corrb = b; asksOutput(p, b); break;
    case 404: f.covs = b; asksOutput(p, b); break;
    case 405: f.corrs = b; asksOutput(p, b); break;
    case 406:
      f.dw = v.i;
      if (v.i != 0) p.noPrint = 0;
      break;
    case 407: f.collin = b; asksOutput(p, b); break;
    case 408:
      f.printAll = p.printDetails = f.collin = f.corrs = f.covs = f.corrb = f.covb = f.fsrsq = b;
      f.dw = b;
      asksOutput(p, b);
      if (p.debugProgram) programOption(run, b ? "DETAILS" : "NODETAILS");
      break;
    case 409: f.dwProb = b; break;
    case 410:
      f.itPrint = b;
      if (b) p.noPrint = 0;
      else f.itDetails = f.xpx = f.iMatrix = 0;
      break;
    case 411:
    case 412:
    case 413:
      (o->code == 411 ? f.itDetails : o->code == 412 ? f.xpx : f.iMatrix) = b;
      if (b) {
        f.itPrint = 1;
        p.noPrint = 0;
      }
      break;
    case 414:
      f.itAll = b;
      if (b) {
        f.itPrint = f.itDetails = f.xpx = f.iMatrix = 1;
        p.noPrint = 0;
      }
      break;
    case 415: f.gof = b; break;
    case 416: f.prl = b; break;
    case 418: f.prlWald = b; break;
    case 419: f.prlLr = b; break;
    case 417: f.alpha = v.d; break;
    case 231: p.outCov = b; break;
    case 209: f.outGrad = b; break;
    case 700: f.kernelParzen = 1; break;
    case 701: f.kernelBartlett = 1; break;
    case 702: f.kernelQs = 1; break;
    case 703: f.kernelC = v.d; break;
    case 704: f.kernelE = v.d; break;
    case 705: f.genGmmv = 1; break;
    case 706: f.noGenGmmv = 1; break;
    case 710: f.covbCross = 1; break;
    case 711: f.covbGls = 1; break;
    case 712: f.covbFda = 1; break;
    case 752: f.nDrawGiven = 1; break;
    case 750: f.nDraw = v.i; break;
    case 751: f.nPreObs = v.i; break;
    case 753: f.nvDraw = v.i; break;
    case 754: f.adjSmmv = b; break;
    case 801: f.white = b; break;
    case 802: f.normalTest = b; break;
    case 804: f.breuschPagan = b; break;
    case 805: f.godfreyLags = (int16_t)v.i; break;
    case 806: f.ginvG4 = b; break;
    case 807: f.hausman = b; break;
    case 808: f.chow = 1; break;
    case 809: f.pchow = 1; break;
    case 1000:
      if (nameFits(run, "OUTCAT=", v, kCatNameBytes)) copyName(f.catName, kCatNameBytes, v);
      break;
    case 1001:
      if (nameFits(run, "MODNAME=", v, kCatNameBytes)) copyName(f.catModName, kCatNameBytes, v);
      break;
    case 1002: modopts_copylabel("MODLABEL=", v.text, v.len, f.catLabel, kCatNameBytes); break;
    case 1009: modopts_copylabel("GROUP=", v.text, v.len, f.catGroup, kCatNameBytes); break;

    // ---------------------------------------------------------- simulation
    case 501: s.forecast = b; break;
    case 502: s.solveMethod = b; break;
    case 601:
      s.staticMode = b;
      p.dynamicMode = (uint8_t)(1 - b);
      break;
    case 602: s.nAhead = v.i; break;
    case 603: s.start = v.i; break;
    case 604: p.fastSolve = b; break;
    case 510: s.converge = modopts_checkmin("CONVERGE", v.d, kUnitRoundoff); break;
    case 511: s.maxIter = v.i; break;
    case 512: s.maxSubIter = v.i; break;
    case 520:
      s.solvePrint = b;
      if (b) p.noPrint = 0;
      else s.itPrint = 0;
      break;
    case 521:
      s.itPrint = b;
      if (b) {
        s.solvePrint = 1;
        p.noPrint = 0;
      }
      break;
    case 523:
      p.printDetails = s.itPrint = s.solvePrint = s.theil = s.stats = b;
      asksOutput(p, b);
      if (p.debugProgram) programOption(run, b ? "DETAILS" : "NODETAILS");
      break;
    case 610: s.random = v.i; break;
    case 611: s.seed = v.i; break;
    case 612: s.wishart = v.i; break;
    case 621: s.stats = b; asksOutput(p, b); break;
    case 622: s.theil = b; asksOutput(p, b); break;
    case 623:
      if (v.i == 1) s.quasiKind = 'f';
      else if (v.i == 2) s.quasiKind = 's';
      else if (v.i == 3) s.quasiKind = 't';
      break;
    case 624:
      s.minNorm = v.i == 1 ? 1 : 0;
      if (v.i == 1) s.sigmoidScale = 1.0;
      break;
    case 625: s.sigmoidScale = v.d; break;
    case 626: s.threadSim = v.i; break;
    case 524: s.analysisKind = 0; s.analysisPair = 0; break;
    case 525: s.analysisKind = 1; s.analysisPair = 0; break;
    case 526: s.analysisPair = 1; break;
    case 527: appendAnalysis(run); break;
    case 528: s.analyzeDep = b; break;
    default: break;
  }
}
