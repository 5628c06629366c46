// Fit-diagnostic plot data and graph requests (see plots.h).
#include "tarvelix/estimate/report/plots.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/missing.h"
#include "host/msg.h"
#include "host/options.h"
#include "host/output.h"
#include "host/pool.h"
#include "host/tables.h"
#include "tarvelix/estimate/fitstate.h"
#include "tarvelix/frame/hostrc.h"
#include "tarvelix/frame/machine.h"
#include "tarvelix/frame/member.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/prob/tdist.h"
#include "msg_codes.h"

namespace {

using msg235::kDomain;
// Turns the residuals of a fit into graph requests. modfitplots_plotdata opens a temporary table
// for each equation, with columns bound to live values in the equation records; modfitplots_putrow
// writes one row of what those values hold at that moment; modfitplots_run closes the tables,
// publishes them as data objects and requests the graphs. In between, fitplots_plan decides from
// the flags, the observation count and the MSE which single graphs or panel pages are drawn. The
// three steps must run in that order, because the table travels from one to the next in the
// plotWriter field of EqRecord.
constexpr const char* kGroupName = "Model";
// An MSE below this counts as unusable in fitplots_plan, which then draws nothing for the
// equation.
constexpr double kMseFloor = kUnitRoundoff;

// Indexed by graph kind, so the row order must match the kGraph constants. The bool chooses the
// route in graphsOf: true goes to viewGraph, false to directGraph.
const FitGraphDef kGraphs[kFitGraphKinds] = {
    {kPlotResidual, "ResidualPlot", "KYM.%s.Graphics.ResidualPlot", true, 2001, 2201, 2101},
    {kPlotStudentResidual, "StudentResidualPlot", "KYM.%s.Graphics.StudentResidualPlot", true, 2002, 2202, 2102},
    {kPlotFit, "FitPlot", "KYM.%s.Graphics.FitPlot", true, 2004, 2204, 2104},
    {kPlotCooksD, "CooksD", "KYM.%s.Graphics.CooksD", true, 2003, 2203, 2103},
    {kPlotQq, "QQPlot", "KYM.%s.Graphics.QQPlot", true, 2009, 2209, 2109},
    {kPlotResidHistogram, "ResidualHistogram", "KYM.%s.Graphics.ResidualHistogram", false, 2010, 2210, 2110},
    {kPlotAcf, "ACFPlot", "KYM.%s.Graphics.ACFPlot", false, 2005, 2205, 2105},
    {kPlotPacf, "PACFPlot", "KYM.%s.Graphics.PACFPlot", false, 2006, 2206, 2106},
    {kPlotIacf, "IACFPlot", "KYM.%s.Graphics.IACFPlot", false, 2007, 2207, 2107},
};

// The panel's per-kind switches, in the order the template reads them, and
// the graph kind each stands for (-1: a kind FIT never draws).
struct PanelSwitch {
  const char* name;
  int kind;
};
// A switch with kind -1 is still sent with each page, as 0, so the template gets a value for every
// name listed here.
const PanelSwitch kPanelSwitches[] = {
    {"_FitPlot", kGraphFit}, {"_residualplot", kGraphResidual}, {"_StudentResidualPlot", kGraphStudent},
    {"_StandardResidualPlot", -1}, {"_cooksd", kGraphCooksD}, {"_ResidualHistogram", kGraphHistogram},
    {"_ACFPlot", kGraphAcf}, {"_PACFPlot", kGraphPacf}, {"_IACFPlot", kGraphIacf}, {"_QQPlot", kGraphQq},
    {"_ResidHistogram3d", -1}, {"_ResidContourPlot", -1}, {"_ResidSurfacePlot", -1},
    {"_ResidSurfacePlot3D", -1}, {"_ActualSurfacePlot", -1}, {"_ActualSurfacePlot3D", -1},
    {"_PredSurfacePlot", -1}, {"_PredSurfacePlot3D", -1}, {"_ResidualOverlayPlot", -1},
    {"_ResidStackPlot", -1}, {"_WhiteNoiseLogProbPlot", -1},
};

// The kind of a flag of the block, -1 for a flag that is not a FIT graph.
int kindOfFlag(int flag) {
  for (int k = 0; k < kFitGraphKinds; ++k)
    if (kGraphs[k].flag == flag) return k;
  return -1;
}

// A named object because modfitplots_tmpds needs an address to bind a column that has no source;
// it must outlive the writer.
const double kMissingCell = kMissing;

// Hands the code back unchanged after a failure has been reported, so a caller can report and
// branch in one expression.
int32_t checked(int32_t rc) {
  if (rc < 0) hostrc_check((uint32_t)rc);
  return rc;
}

HostString* hs(const std::string& s) { return qzStringFromC(s.c_str(), s.size()); }

std::string msgText(int number, std::initializer_list<MsgArg> args = {}) {
  char buf[512] = "";
  qzMsgFormat(kDomain, number, args, buf, sizeof buf);
  return buf;
}

// Width and decimals of a D or F format text ("F8.2"); false otherwise.
bool formatWidth(const char* f, int32_t* width, int32_t* decimals) {
  *width = 0;
  *decimals = 0;
  // Only the first letter decides the result. "F8.2" gives width 8 and decimals 2; "F" alone is
  // also true, with both left at 0.
  if (!f || (f[0] != 'D' && f[0] != 'F' && f[0] != 'd' && f[0] != 'f')) return false;
  const char* p = f + 1;
  // The limit is tested before each multiplication, so the value cannot pass 499 (49, then a digit
  // 9) and a long run of digits cannot overflow.
  int32_t w = 0;
  while (*p >= '0' && *p <= '9' && w < 50) w = w * 10 + (*p++ - '0');
  if (w > 0) {
    *width = w;
    if (*p == '.') {
      ++p;
      int32_t d = 0;
      while (*p >= '0' && *p <= '9' && d < 50) d = d * 10 + (*p++ - '0');
      *decimals = d;
    }
  }
  return true;
}

}  // namespace

PlotFlags fitplots_methodflags(const PlotFlags& user, bool leverage) {
  PlotFlags f = user;
  // Studentized residuals and Cook's D are both computed from the leverage, so without it neither
  // can be drawn.
  if (!leverage) plotFlag(f, kPlotStudentResidual) = plotFlag(f, kPlotCooksD) = 0;
  // Must follow the leverage step: a method that has just lost its studentized plot gets the plain
  // residual plot in its place, unless only is set.
  if (!f.only && !plotFlag(f, kPlotStudentResidual)) plotFlag(f, kPlotResidual) = 1;
  // None of these flags has a row in kGraphs. Left set, they would be counted in the panel layout
  // and take up cells with nothing to draw.
  for (int k : {kPlotStandardResidual, kPlotSpare7, kPlotWhiteNoise, kPlotResidHistogramValue, kPlotResidContour,
                kPlotResidStack, kPlotResidSurfaceForm, kPlotPredSurfaceForm, kPlotActSurfaceForm, kPlotResidSurface,
                kPlotPredSurface, kPlotActSurface, kPlotResidOverlay})
    plotFlag(f, k) = 0;
  return f;
}

void fitplots_layout(int n, int* rows, int* columns) {
  // The grid is for one page, not for the whole set: 7 graphs use 2 by 2 and fill two pages with 4
  // and 3, while 9 graphs use 2 by 3 and fill them with 6 and 3.
  if (n == 1 || n == 2) {
    *rows = 1;
    *columns = n;
  } else if (n == 3 || n == 4 || n == 7 || n == 8) {
    *rows = *columns = 2;
  } else {
    *rows = 2;
    *columns = 3;
  }
}

// The lags stay below the observation count and stop at 25: 100 observations give 25, 10 give 9.
int32_t fitplots_nlags(int32_t maxObs) { return std::min(25, maxObs - 1); }

FitGraphPlan fitplots_plan(const PlotFlags& method, double nobs, double mse) {
  FitGraphPlan plan;
  PlotFlags f = method;
  // Fewer than 2 observations stop the whole plan. Exactly 2 only drop the IACF graph further
  // down, and count as too few only if that graph was asked for.
  plan.tooFew = nobs < 2 || (nobs < 3 && plotFlag(f, kPlotIacf));
  // A small or unusable MSE is reported, never replaced: graphs drawn
  // from a made-up MSE would show made-up studentized residuals.
  plan.badMse = notfinite(mse) || mse < kMseFloor;
  // Leaving before groupMade is set is how graphsOf learns to draw nothing; the two flags set
  // above still bring their messages.
  if (nobs < 2 || plan.badMse) return plan;
  if (nobs < 3) plotFlag(f, kPlotIacf) = 0;
  plan.groupMade = true;
  if (!f.panel) {
    for (int k = 0; k < kFitGraphKinds; ++k)
      if (plotFlag(f, kGraphs[k].flag)) plan.singles.push_back(k);
    return plan;
  }
  // Pages of the panel: the set flags (all but the last) in block order.
  std::vector<int> set;
  for (int flag = 1; flag < kPlotFlags; ++flag)
    if (plotFlag(f, flag)) set.push_back(flag);
  const int n = (int)set.size();
  if (n == 0) return plan;
  int rows = 0, cols = 0;
  fitplots_layout(n, &rows, &cols);
  const int per = rows * cols;
  // Rounds up: 7 graphs at 4 a page give 1.75 + 0.9999 = 2.7499, cut to 2. An exact 8 gives
  // 2.9999, which is also 2.
  plan.pageCount = (int)((double)n / per + 0.9999);
  size_t next = 0;
  for (int page = 1; page <= plan.pageCount; ++page) {
    FitPanelPage pg;
    pg.number = page;
    pg.columns = cols;
    const size_t left = set.size() - next;
    // The last of several pages shrinks to one row when the rest fits in it. With 9 graphs on 2 by
    // 3, page 2 holds 3 and gets 1 row and height 240; with 7 on 2 by 2, the 3 left exceed 2
    // columns and both rows stay.
    pg.rows = plan.pageCount > 1 && page == plan.pageCount && left <= (size_t)cols ? 1 : rows;
    pg.height = pg.rows == 1 ? 240 : 480;
    for (int i = 0; i < per && next < set.size(); ++i, ++next) {
      // i counts flags and not kinds, so a flag without a FIT graph uses up a cell but adds
      // nothing to the page.
      const int k = kindOfFlag(set[next]);
      if (k >= 0) pg.kinds.push_back(k);
    }
    plan.pages.push_back(pg);
  }
  return plan;
}

std::string fitplots_objectpath(const char* method8, const char* eqName, int32_t eqNameLen) {
  std::string m;
  // A leading 2 or 3 gives the spelled-out names; other names are read up to 8 characters and lose
  // their trailing blanks. Method "OLS" with equation Y gives model.OLS.Y. A negative length means
  // that the equation name ends in a zero.
  if (method8[0] == '2') m = "TwoSLS";
  else if (method8[0] == '3') m = "ThreeSLS";
  else m.assign(method8, strnlen(method8, 8));
  while (!m.empty() && m.back() == ' ') m.pop_back();
  return "model." + m + "." + std::string(eqName, eqNameLen < 0 ? std::strlen(eqName) : (size_t)eqNameLen);
}

const char* fitplots_obsname(const char* validVarName) {
  // A text that starts with V6, in either case, selects the short name; null and other texts give
  // the long one. The chain of tests stops before index 1 when the string is empty.
  return validVarName && (validVarName[0] == 'V' || validVarName[0] == 'v') && validVarName[1] == '6'
             ? "Obs"
             : "Observation";
}

bool modfitplots_wanted(const RunContext* run) {
  // Both entry points that take a run ask this first, and may then use plotState and the output
  // manager without testing them again.
  return run && run->ps && run->ps->plotState && run->ps->plotState->flags.graphics && run->ps->outputManager;
}

// ------------------------------------------------------------------ plot data

PlotDataSet* modfitplots_tmpds(int32_t varCount, const PlotVarDesc* vars, int32_t eqIndex, int32_t debug,
                               const char* eqName, int64_t eqNameLen, PlotRequestState* owner) {
  // The record, the descriptors and the names all come from the owner's pool. None is freed
  // singly, so a return of null further down leaves them to the pool.
  if (!owner || !owner->pool) return nullptr;
  HostPool* pool = owner->pool;
  auto* pd = static_cast<PlotDataSet*>(qzPoolAlloc(pool, sizeof(PlotDataSet), kPoolZero));
  auto* copy = static_cast<PlotVarDesc*>(qzPoolAlloc(pool, sizeof(PlotVarDesc) * (size_t)varCount, kPoolZero));
  auto* name = static_cast<char*>(qzPoolAlloc(pool, 64, kPoolZero));
  if (!pd || !copy || !name) return nullptr;
  std::memset(pd, 0, sizeof *pd);
  for (int32_t i = 0; i < varCount; ++i) {
    auto* nb = static_cast<char*>(qzPoolAlloc(pool, 32, kPoolZero));
    if (!nb) return nullptr;
    // The descriptor is copied and its name replaced by a pool copy of at most 31 characters and a
    // zero, so the caller's array may be a local. The source and format pointers are still the
    // caller's and must stay valid.
    copy[i] = vars[i];
    const size_t n = vars[i].nameLen < 0 ? std::strlen(vars[i].name) : (size_t)vars[i].nameLen;
    std::memset(nb, 0, 32);
    std::memcpy(nb, vars[i].name, std::min<size_t>(n, 31));
    copy[i].name = nb;
    copy[i].nameLen = (int64_t)std::min<size_t>(n, 31);
  }
  pd->owner = owner;
  pd->eqIndex = eqIndex;
  pd->varCount = varCount;
  pd->vars = copy;
  // Kept by pointer, not copied: the equation's name must outlive this record, as it is read again
  // when the graphs are requested.
  pd->eqName = eqName;
  pd->eqNameLen = eqNameLen;
  pd->debug = debug;
  pd->nameCap = 64;
  pd->name = name;
  // The host's temporary library: a user's own member of the same name
  // elsewhere is never overwritten or removed.
  const int len = std::snprintf(name, 64, "%s.TMP_PL%i", kTempLibrary, eqIndex);
  // Equation index 3 gives the member TMP_PL3. A name that did not fit is refused, since a
  // shortened one could stand for another equation.
  if (len <= 0 || len >= 64) return nullptr;
  pd->nameLen = len;

  HostMemberRequest req;
  modmember_request(&req, kTempLibrary, std::strchr(name, '.') + 1);
  req.mode = kModeNew;
  HostTable* t = nullptr;
  const int rc = qzTableOpenRead(&t, &req);
  if (rc != 0 || !t) {
    pd->table = nullptr;
    qzMsgPutRc((uint32_t)rc);
    return nullptr;
  }
  pd->table = t;
  HostWriter* w = nullptr;
  if (qzTableWriterOpen(t, varCount, 32, &w) != 0 || !w) {
    // Code 2 closes a table that is being given up, here and after a failed column; the normal
    // close in modfitplots_graphdata passes 0.
    qzTableClose(t, 2);
    pd->table = nullptr;
    return nullptr;
  }
  pd->writer = w;
  for (int32_t i = 0; i < varCount; ++i) {
    const PlotVarDesc& v = copy[i];
    HostVarDesc d;
    qzTableVarDescInit(&d);
    d.name = v.name;
    d.nameLen = (uint16_t)v.nameLen;
    d.type = kVarNumeric;
    d.length = 8;
    // Declared outside the if because d only points into it; the text must live until the column
    // has been defined.
    std::string label = v.labelMsg ? msgText(v.labelMsg) : std::string();
    if (!label.empty()) {
      d.label = label.c_str();
      d.labelLen = (uint16_t)std::min<size_t>(label.size(), 256);
    }
    // Only D and F formats are carried; an ID format of another kind is dropped.
    int32_t fw = 0, fd = 0;
    if (formatWidth(v.format, &fw, &fd)) {
      d.format = v.format;
      d.formatLen = (uint16_t)std::strlen(v.format);
      d.formatWidth = fw;
      d.formatDecimals = fd;
    }
    // The column is bound to an address, not to a value: a row write is given no values and takes
    // what the sources hold at that time.
    const double* src = v.numSource ? v.numSource : &kMissingCell;
    if (qzTableVarDefine(w, &d, 0, const_cast<double*>(src)) != 0) {
      qzTableClose(t, 2);
      pd->table = nullptr;
      pd->writer = nullptr;
      return nullptr;
    }
  }
  // Belongs between the last column definition and the first row; modfitplots_putrow relies on it
  // having been done.
  qzTableVarsDone(w);
  return pd;
}

// Returns 0 in all cases. A failed write is passed to qzIoRcCheck, and an equation without a
// writer is skipped.
int modfitplots_putrow(PlotDataSet* pd) {
  if (!pd || !pd->writer) return 0;
  const int rc = qzTableRowWrite(pd->writer, 0);
  if (rc != 0) qzIoRcCheck(nullptr, rc, 4);
  return 0;
}

void modfitplots_plotdata(RunContext* run) {
  if (!modfitplots_wanted(run) || !run->fit || !run->fit->current) return;
  FitState* f = run->fit;
  FitProblem* p = f->current;
  ProcState* ps = run->ps;
  // The ID variable: the first ID variable, else the observation number.
  const SymbolList& ids = ps->modelLists[kModelIds];
  PlotVarDesc id{};
  id.isId = 1;
  if (ids.count > 0 && ids.items[0]) {
    const SymbolRecord* s = ids.items[0];
    id.name = s->name;
    // -1 makes modfitplots_tmpds measure the name, which must therefore end in a zero.
    id.nameLen = -1;
    id.numSource = s->value;
    // Its display format is the data set's, carried only when it is a D or
    // F format.
    HostVarDesc d{};
    // All of these tests must hold before the format text is used. Otherwise id keeps no format,
    // and modfitplots_graphdata falls back to BEST8.
    if (s->column >= 1 && run->ds && run->ds->inputTable &&
        qzTableVarDesc(static_cast<HostTable*>(run->ds->inputTable), s->column, &d) == 0 && d.format &&
        d.formatLen > 0 && (d.format[0] == 'D' || d.format[0] == 'F' || d.format[0] == 'd' || d.format[0] == 'f')) {
      // The host gives the format with a length, so the copy adds a byte for the zero that strlen
      // and the digit scan in formatWidth need.
      if (auto* fmt = static_cast<char*>(qzPoolAlloc(ps->plotState->pool, (size_t)d.formatLen + 1, kPoolZero))) {
        std::memcpy(fmt, d.format, d.formatLen);
        fmt[d.formatLen] = 0;
        id.format = fmt;
      }
    }
  } else {
    char vvn[16] = "";
    size_t n = 0;
    qzOptionText("VALIDVARNAME", vvn, sizeof vvn, &n);
    id.name = fitplots_obsname(vvn);
    id.nameLen = -1;
    // Points at the live observation counter, so a row gets the number that is current when it is
    // written.
    id.numSource = &ps->spec.obs;
    id.labelMsg = msg235::kPlotObservationLabel;
  }
  const int32_t debug = ps->print.debugProgram ? 1 : 0;
  for (int32_t e = 0; e < p->eqSyms.count; ++e) {
    EqRecord& q = p->eqs[e];
    // Several column sources below are addresses inside this record, so p->eqs must not be moved
    // or freed until the last row is written.
    q.plotValueRef = &q.plotValue;
    // Both start as missing, so a row written before they are filled shows missing and not a value
    // from an earlier method.
    q.plotValue = kMissing;
    q.leverage = kMissing;
    const PlotVarDesc vars[kPlotVarCount] = {
        {-1, "Residual", &q.plotValue, nullptr, 0, 0, nullptr, 0, 0},
        {-1, "Predict", q.predValue, nullptr, 0, 0, nullptr, 0, 0},
        {-1, "Actual", q.actualSymValue, nullptr, 0, 0, nullptr, 0, 0},
        {-1, "Leverage", &q.leverage, nullptr, 0, 0, nullptr, 0, 0},
        {-1, "Weight", &f->obsWeight, nullptr, 0, 0, nullptr, 0, 0},
        id,
    };
    // The name comes from nameSyms where it has an entry for the equation, else from the equation
    // symbol; it heads the graphs and goes into the object path.
    const SymbolRecord* nm = e < p->nameSyms.count ? p->nameSyms.items[e] : p->eqSyms.items[e];
    // A failed set-up stores null. modfitplots_putrow and modfitplots_run both pass over it, so
    // one equation loses its graphs and the others go on.
    q.plotWriter = modfitplots_tmpds(kPlotVarCount, vars, e, debug, nm->name, (int64_t)std::strlen(nm->name),
                                     ps->plotState);
  }
}

void modfitplots_graphdata(PlotDataSet* pd) {
  if (!pd || !pd->owner) return;
  void* mgr = pd->owner->manager;
  // The ID column: the last variable marked as the identifier.
  const PlotVarDesc* id = nullptr;
  for (int32_t i = 0; i < pd->varCount; ++i)
    if (pd->vars[i].isId) id = &pd->vars[i];
  // The writer ends before the table closes, and both come before the data object is tied to the
  // member, so that all rows are in place when it is read. This happens even without a manager,
  // which keeps the table from staying open.
  if (pd->writer) qzTableWriterEnd(pd->writer);
  pd->writer = nullptr;
  if (pd->table) qzTableClose(pd->table, 0);
  pd->table = nullptr;
  if (!mgr) return;
  // Slot 2 is filled by the send with the new data object; a null there counts as a failure even
  // when the code is good.
  ObjAttr c[] = {ObjAttr::Text(kOaSystem, "wyr", 3), ObjAttr::Text(kOaObjectKind, "data", 4), ObjAttr::Obj(kOaNewObject, nullptr)};
  if (checked(objsend(mgr, nullptr, kMsgCreate, 3, c)) < 0 || !c[2].value.p) return;
  void* data = c[2].value.p;
  pd->dataObject = data;
  // The dot is certain to be found, because modfitplots_tmpds built the name as library, dot,
  // member.
  const char* mem = std::strchr(pd->name, '.') + 1;
  ObjAttr b[] = {ObjAttr::Text(kOaLibrary, kTempLibrary, (int64_t)std::strlen(kTempLibrary)),
                 ObjAttr::Text(kOaMember, mem, (int64_t)std::strlen(mem))};
  checked(objsend(data, nullptr, kMsgDataMember, 2, b));
  if (id) {
    const std::string name(id->name, (size_t)id->nameLen);
    const std::string label = id->labelMsg ? msgText(id->labelMsg) : name;
    // The column is given the fixed name Id whatever its variable is called; the variable's own
    // name or its message text serves as the label.
    ObjAttr d[] = {ObjAttr::Str(kOaVariable, hs(name)), ObjAttr::Str(kOaFormat, hs(id->format ? id->format : "BEST8.")),
                   ObjAttr::Str(kOaLabel, hs(label)), ObjAttr::Str(kOaName, hs("Id"))};
    checked(objsend(data, nullptr, kMsgColumnFormat, 4, d));
  }
  char label[160];
  std::snprintf(label, sizeof label, "Output Object For %.*s", (int)pd->eqNameLen, pd->eqName);
  // The send fills slots 0 and 5: the publication, which is delivered below, and the data
  // reference that the graph requests pass on. Slot 3 hides the object unless debugging is on.
  ObjAttr pub[] = {ObjAttr::Obj(kOaUncoded, nullptr),
                   ObjAttr::Obj(kOaUncoded, data),
                   ObjAttr::Str(kOaPath, hs("kym.model.GraphData")),
                   ObjAttr::Int(kOaHidden, pd->debug ? 0 : 1),
                   ObjAttr::Str(kOaLabel, hs(label)),
                   ObjAttr::Obj(kOaDataReference, nullptr)};
  if (checked(objsend(mgr, nullptr, kMsgPublish, 6, pub)) < 0) return;
  pd->publication = pub[0].value.p;
  pd->graphData = pub[5].value.p;
  checked(objsend(data, nullptr, kMsgDataReady, 0, nullptr));
  ObjAttr del[] = {ObjAttr::Obj(kOaUncoded, pd->publication)};
  checked(objsend(mgr, nullptr, kMsgDeliver, 1, del));
  if (!pd->debug) {
    // The temporary member goes once it is published; with the debug flag
    // it stays for inspection.
    HostMemberRequest req;
    modmember_request(&req, kTempLibrary, mem);
    // Runs only after the object has been delivered, since the published data comes from this
    // member. A failed removal aborts the procedure.
    if (qzMemberRequestInit(qzLibraries(), &req, 0, 0, kMemberRequestRemove) != 0) qzProcAbort(1, 120);
  }
}

// ------------------------------------------------------------------ graphs

namespace {

// What the graph requests need to know about one equation. modfitplots_run fills it and the
// functions below only read it.
struct EqValues {
  double mse, nobs, df;
  int32_t nlags;
  std::string path;
  bool generalForm = false;  // no actual (and no predicted) values
};

void pushDyn(std::vector<ObjAttr>& a, const char* name, ObjAttr value) {
  // A template variable takes two attributes in a row, name then value, and the order must be
  // kept. The code of the value is overwritten here, so callers can build it with kOaUncoded.
  a.push_back(ObjAttr::Str(kOaDynamicName, qzStringFromC(name)));
  value.code = kOaValue;
  a.push_back(value);
}

// The caption of the "Predicted vs. Actual" graph of an equation in
// general form, which has no points to draw.
void pushFitCaption(std::vector<ObjAttr>& a, const EqValues& v) {
  // For an equation that has actual values the variable is not sent at all.
  if (v.generalForm) pushDyn(a, "_FitCaption", ObjAttr::Str(kOaUncoded, hs(msgText(msg235::kGeneralFormFitPlotCaption))));
}

void requestGraph(void* mgr, std::vector<ObjAttr>& a) {
  checked(objsend(mgr, nullptr, kMsgGraph, (int32_t)a.size(), a.data()));
}

void viewGraph(PlotDataSet* pd, void* mgr, int kind, const EqValues& v, HostString* eqName) {
  const FitGraphDef& g = kGraphs[kind];
  double tVal = kMissing;
  double t = 0;
  const double nparmsResid = 0;
  // 0.975 gives the two-sided 95 percent point: 30 observations and df 3 use 27 degrees of
  // freedom. With none left, or when the quantile fails, tVal stays missing.
  if (v.nobs - nparmsResid - v.df > 0 && t_quantile(0.975, v.nobs - nparmsResid - v.df, &t) == 0) tVal = t;
  void* refs[1] = {pd->graphData};
  // The view is made first and comes back in slot 2. The graph request then names this view and
  // not the graph data, which is the difference from directGraph.
  ObjAttr va[] = {ObjAttr::make(kOaDataReference, kAttrObjList), ObjAttr::Str(kOaLayout, nullptr), ObjAttr::Obj(kOaNewView, nullptr)};
  va[0].value.p = refs;
  va[0].length = 1;
  if (checked(objsend(mgr, nullptr, kMsgDataView, 3, va)) < 0) return;
  char templ[64];
  // The template text holds one %s for the group name, so the fit plot becomes
  // KYM.Model.Graphics.FitPlot.
  std::snprintf(templ, sizeof templ, g.templ, kGroupName);
  const std::string eq(pd->eqName, (size_t)pd->eqNameLen);
  std::vector<ObjAttr> a = {ObjAttr::Str(kOaName, qzStringFromC(g.name)),
                            ObjAttr::Str(kOaLabel, hs(msgText(g.label, {MsgArg::S(eq.c_str())}))),
                            ObjAttr::Str(kOaDescription, hs(msgText(g.description, {MsgArg::S(eq.c_str())}))),
                            ObjAttr::Str(kOaPath, qzStringFromC(templ)),
                            ObjAttr::Obj(kOaView, va[2].value.p)};
  pushDyn(a, "Title", ObjAttr::Str(kOaUncoded, hs(msgText(g.title))));
  pushDyn(a, "MSE", ObjAttr::Dbl(kOaUncoded, v.mse));
  pushDyn(a, "tVal", ObjAttr::Dbl(kOaUncoded, tVal));
  pushDyn(a, "Nobs", ObjAttr::Dbl(kOaUncoded, v.nobs));
  pushDyn(a, "df", ObjAttr::Dbl(kOaUncoded, v.df));
  pushDyn(a, "wndf", ObjAttr::Dbl(kOaUncoded, 0));
  pushDyn(a, "cs_panel", ObjAttr::Dbl(kOaUncoded, 0));
  pushDyn(a, "ts_panel", ObjAttr::Dbl(kOaUncoded, 0));
  pushDyn(a, "CSIDID", ObjAttr::Str(kOaUncoded, qzStringFromC("")));
  pushDyn(a, "TSIDID", ObjAttr::Str(kOaUncoded, qzStringFromC("")));
  pushDyn(a, "nbin", ObjAttr::Dbl(kOaUncoded, 0));
  pushDyn(a, "_DepLabel", ObjAttr::Str(kOaUncoded, eqName));
  pushDyn(a, "Series", ObjAttr::Str(kOaUncoded, qzStringFromC("Residual")));
  if (kind == kGraphFit) pushFitCaption(a, v);
  requestGraph(mgr, a);
}

void directGraph(PlotDataSet* pd, void* mgr, int kind, const EqValues& v, HostString* eqName) {
  const FitGraphDef& g = kGraphs[kind];
  char templ[64];
  std::snprintf(templ, sizeof templ, g.templ, kGroupName);
  const std::string eq(pd->eqName, (size_t)pd->eqNameLen);
  void* refs[1] = {pd->graphData};
  // No view is made here: the graph gets its data through a list of one object. The list only
  // points at refs, which must stay in scope until the request is sent.
  ObjAttr list = ObjAttr::make(kOaGraphData, kAttrObjList);
  list.value.p = refs;
  list.length = 1;
  std::vector<ObjAttr> a = {ObjAttr::Str(kOaName, qzStringFromC(g.name)),
                            ObjAttr::Str(kOaLabel, hs(msgText(g.label, {MsgArg::S(eq.c_str())}))),
                            ObjAttr::Str(kOaDescription, hs(msgText(g.description, {MsgArg::S(eq.c_str())}))),
                            ObjAttr::Str(kOaPath, qzStringFromC(templ)), list};
  pushDyn(a, "Title", ObjAttr::Str(kOaUncoded, hs(msgText(g.title))));
  pushDyn(a, "Series", ObjAttr::Str(kOaUncoded, qzStringFromC("Residual")));
  // The lag count is sent here, while MSE, tVal and Nobs, which viewGraph sends, are not.
  pushDyn(a, "NLags", ObjAttr::Int(kOaUncoded, v.nlags));
  pushDyn(a, "df", ObjAttr::Dbl(kOaUncoded, v.df));
  pushDyn(a, "wndf", ObjAttr::Dbl(kOaUncoded, 0));
  pushDyn(a, "NParms_Resid", ObjAttr::Dbl(kOaUncoded, 0));
  pushDyn(a, "_DepLabel", ObjAttr::Str(kOaUncoded, eqName));
  if (kind == kGraphFit) pushFitCaption(a, v);
  requestGraph(mgr, a);
}

void panelPage(PlotDataSet* pd, void* mgr, const FitPanelPage& pg, int pages, const EqValues& v,
               HostString* eqName) {
  char templ[64];
  std::snprintf(templ, sizeof templ, "KYM.%s.Graphics.DiagnosticsPanel", kGroupName);
  const std::string eq(pd->eqName, (size_t)pd->eqNameLen);
  double tVal = kMissing, t = 0;
  // The same 95 percent point as in viewGraph, formed once for the page and shared by its graphs.
  if (v.nobs - v.df > 0 && t_quantile(0.975, v.nobs - v.df, &t) == 0) tVal = t;
  // A panel of one page is labelled with the equation's name, and a page of a longer panel with
  // its page number instead.
  HostString* label = pages == 1 ? hs(msgText(2011, {MsgArg::S(eq.c_str())}))
                                 : hs(msgText(2012, {MsgArg::I(pg.number)}));
  HostString* oftitle = pages == 1 ? qzStringFromC("") : hs(msgText(2012, {MsgArg::I(pg.number)}));
  void* refs[1] = {pd->graphData};
  ObjAttr list = ObjAttr::make(kOaGraphData, kAttrObjList);
  list.value.p = refs;
  list.length = 1;
  std::vector<ObjAttr> a = {ObjAttr::Str(kOaName, qzStringFromC("DiagnosticsPanel")), ObjAttr::Str(kOaLabel, label),
                            ObjAttr::Str(kOaPath, qzStringFromC(templ)), list};
  pushDyn(a, "title", ObjAttr::Str(kOaUncoded, hs(msgText(2111))));
  pushDyn(a, "oftitle", ObjAttr::Str(kOaUncoded, oftitle));
  pushDyn(a, "MSE", ObjAttr::Dbl(kOaUncoded, v.mse));
  pushDyn(a, "tVal", ObjAttr::Dbl(kOaUncoded, tVal));
  pushDyn(a, "Nobs", ObjAttr::Dbl(kOaUncoded, v.nobs));
  pushDyn(a, "df", ObjAttr::Dbl(kOaUncoded, v.df));
  pushDyn(a, "wndf", ObjAttr::Dbl(kOaUncoded, 0));
  pushDyn(a, "NParms_Resid", ObjAttr::Dbl(kOaUncoded, 0));
  pushDyn(a, "_DepLabel", ObjAttr::Str(kOaUncoded, eqName));
  pushDyn(a, "_rows", ObjAttr::Dbl(kOaUncoded, pg.rows));
  pushDyn(a, "_columns", ObjAttr::Dbl(kOaUncoded, pg.columns));
  // All switches go out with each page, 1 for the graphs on it and 0 for the rest; this is how one
  // template draws different pages.
  for (const PanelSwitch& s : kPanelSwitches) {
    const bool on = s.kind >= 0 && std::find(pg.kinds.begin(), pg.kinds.end(), s.kind) != pg.kinds.end();
    pushDyn(a, s.name, ObjAttr::Dbl(kOaUncoded, on ? 1.0 : 0.0));
  }
  pushDyn(a, "cs_panel", ObjAttr::Dbl(kOaUncoded, 0));
  pushDyn(a, "ts_panel", ObjAttr::Dbl(kOaUncoded, 0));
  pushDyn(a, "nbin", ObjAttr::Dbl(kOaUncoded, 0));
  pushDyn(a, "nlags", ObjAttr::Dbl(kOaUncoded, v.nlags));
  pushDyn(a, "_height", ObjAttr::Dbl(kOaUncoded, pg.height));
  pushDyn(a, "Series", ObjAttr::Str(kOaUncoded, qzStringFromC("Residual")));
  // The caption belongs to the fit plot, so only the page that holds it receives one.
  if (std::find(pg.kinds.begin(), pg.kinds.end(), (int)kGraphFit) != pg.kinds.end()) pushFitCaption(a, v);
  requestGraph(mgr, a);
}

void graphsOf(PlotDataSet* pd, const PlotFlags& flags, const EqValues& v) {
  void* mgr = pd->owner->manager;
  const std::string eq(pd->eqName, (size_t)pd->eqNameLen);
  // The plan is made before anything is opened. Its two warnings come ahead of the return below,
  // so an equation without graphs is still explained.
  const FitGraphPlan plan = fitplots_plan(flags, v.nobs, v.mse);
  if (plan.tooFew) qzMsgPut(kDomain, msg235::kEquationObservationsTooFewSome, {MsgArg::S(eq.c_str()), MsgArg::D(v.nobs)});
  if (plan.badMse) qzMsgPut(kDomain, msg235::kMeanSquaredErrorEquationNot, {MsgArg::S(eq.c_str()), MsgArg::D(v.mse)});
  if (!plan.groupMade || !mgr) return;
  ObjAttr g[] = {ObjAttr::Obj(kOaNewObject, nullptr), ObjAttr::Str(kOaName, qzStringFromC("FitDiagnosticsPlots")),
                 ObjAttr::Str(kOaLabel, qzStringFromMsg(kDomain, msg235::kFitDiagnosticsPlots)), ObjAttr::Str(kOaPath, hs(v.path))};
  if (checked(objsend(mgr, nullptr, kMsgOpenGroup, 4, g)) < 0) return;
  void* group = g[0].value.p;
  HostString* eqName = hs(eq);
  // The plan fills either singles or pages, depending on the panel flag, so at most one of these
  // two loops has work to do.
  for (int k : plan.singles) {
    if (kGraphs[k].view) viewGraph(pd, mgr, k, v, eqName);
    else directGraph(pd, mgr, k, v, eqName);
  }
  for (const FitPanelPage& pg : plan.pages) panelPage(pd, mgr, pg, plan.pageCount, v, eqName);
  if (group) objsend(group, nullptr, kMsgCloseGroup, 0, nullptr);
}

}  // namespace

void modfitplots_run(RunContext* run, const FitPlotsMethod& m) {
  if (!modfitplots_wanted(run) || !run->fit || !run->fit->current) return;
  FitProblem* p = run->fit->current;
  // The user's block is never edited: the method works on its own copy.
  const PlotFlags flags = fitplots_methodflags(run->ps->plotState->flags, m.leverage);
  // All tables are closed and published before the first graph is requested; the next loop relies
  // on the data reference that this one stores in each record.
  for (int32_t e = 0; e < p->eqSyms.count; ++e)
    if (auto* pd = static_cast<PlotDataSet*>(p->eqs[e].plotWriter)) modfitplots_graphdata(pd);
  // One lag count, taken from the method's largest observation count, serves all equations.
  const int32_t nlags = fitplots_nlags(m.maxObs);
  for (int32_t e = 0; e < p->eqSyms.count; ++e) {
    EqRecord& q = p->eqs[e];
    auto* pd = static_cast<PlotDataSet*>(q.plotWriter);
    // Detached before drawing, so the closed table cannot be picked up again and the next
    // modfitplots_plotdata starts with a new one.
    q.plotWriter = nullptr;
    if (!pd) continue;
    EqValues v;
    v.mse = m.mse ? m.mse[e] : kMissing;
    // Without an array the count is 0, which fitplots_plan treats as too few, so the equation gets
    // a warning and no graphs.
    v.nobs = m.nobs ? m.nobs[e] : 0;
    v.df = q.nDerivs;
    v.nlags = nlags;
    v.path = fitplots_objectpath(m.methodName, pd->eqName, (int32_t)pd->eqNameLen);
    v.generalForm = !q.hasActual;
    graphsOf(pd, flags, v);
  }
}
