/*
 * Keeps the plot choices of a run as a block of byte flags and applies parsed PLOTS= suboptions to
 * it one at a time. The state is made once per run, and the callback later reaches it through the
 * run's ProcState. Suboptions take effect in the order they arrive, so a later one can undo an
 * earlier one. The surface and only flags are remembered between calls and change how later
 * requests are applied.
 */
#include "tarvelix/frame/modstmtopt.h"

#include <cstring>
#include <initializer_list>

#include "host/msg.h"
#include "host/output.h"
#include "host/parser.h"
#include "tarvelix/frame/hostrc.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/runctx.h"
#include "grammar_codes.h"
#include "msg_codes.h"

const char* const kPlotSiblings[2] = {"ZELTRAM", "PRANVEX"};

namespace {

void setFlags(PlotFlags& f, std::initializer_list<int> ks, uint8_t v) {
  for (int k : ks) plotFlag(f, k) = v;
}

// The statement name is a fixed-width field padded with blanks, so a match needs a blank after the
// compared letters or a name that fills the field. A longer name that merely starts with a
// sibling's name is refused.
bool isSibling(const StmtNode* node) {
  if (!node) return false;
  for (const char* s : kPlotSiblings) {
    const size_t n = std::strlen(s);
    if (std::memcmp(node->name, s, n) == 0 && (n == sizeof node->name || node->name[n] == ' ')) return true;
  }
  return false;
}

}  // namespace

PlotRequestState* modstmtopt_new(HostPool* pool, void* manager, int32_t actionClass) {
  if (!pool) return nullptr;
  auto* st = static_cast<PlotRequestState*>(qzPoolAlloc(pool, sizeof(PlotRequestState), kPoolZero));
  if (!st) return nullptr;
  std::memset(st, 0, sizeof *st);
  st->pool = pool;
  st->manager = manager;
  // Stored as an offset so that the callback's subtraction gives 41 for the class answered: class
  // 77 gives 36, and 77 - 36 = 41.
  st->actionBase = actionClass - 41;
  ObjAttr q = ObjAttr::Int13(kOaGraphics, 0);
  const int32_t rc = manager ? objsend(manager, nullptr, kMsgGetAttr, 1, &q) : 0;
  if (rc < 0) hostrc_check((uint32_t)rc);
  st->flags.graphics = (uint8_t)(q.value.w[1] & 0xFF);
  st->flags.panel = 1;
  std::memset(st->flags.flag, 1, kPlotFlags);
  std::memset(st->flags.defaults, 1, kPlotFlags);
  return st;
}

int modstmtopt_callback(void* parser, void* parserArg, void* action, RunContext* run) {
  if (!run || !run->ps || !action) return 0;
  PlotRequestState* st = run->ps->plotState;
  const auto* a = static_cast<const ParseAction*>(action);
  const auto* h = static_cast<const ParserHandle*>(parser);
  // A null state, a suppressed parser or a foreign action class leaves the flags as they are and
  // is no error.
  if (!st || (h && h->suppress) || a->cls - st->actionBase != 41) return 0;
  PlotFlags& f = st->flags;
  const int code = a->nargs > 0 ? a->arg[0] : 0;
  const int value = a->nargs > 1 ? a->arg[1] : 0;
  switch (code) {
    case tvg::kPlotReqUnpack: f.panel = 0; break;
    // Clears what was requested before it, so just the plots named after it remain.
    case tvg::kPlotReqOnly:
      f.only = 1;
      std::memset(f.flag, 0, kPlotFlags);
      break;
    case tvg::kPlotReqGlobal:
      if (!f.graphics) {
        if (isSibling(qzParseStmtGet(parserArg))) f.siblingAccepted = 1;
        else qzMsgPut(msg210::kDomain, msg210::kPlotsOptionNeedsGraphicsNot);
      }
      // Runs even after the message above. It ends an earlier ONLY and replaces the single
      // requests made so far with the run's defaults.
      f.only = 0;
      std::memcpy(f.flag, f.defaults, kPlotFlags);
      if (!f.surface) setFlags(f, {13, 14, 15}, 0);
      break;
    case tvg::kPlotReqNone:
      f.graphics = 0;
      f.siblingAccepted = 0;
      break;
    case tvg::kPlotReqSurface:
      // Under ONLY no plot is switched on here; the surface flag alone is kept, and later surface
      // requests then take their form variant.
      if (!f.only) {
        setFlags(f, {13, 14, 15}, 1);
        setFlags(f, {16, 17, 18}, 0);
      }
      f.surface = 1;
      break;
    case tvg::kPlotReqResidual: plotFlag(f, kPlotResidual) = 1; break;
    case tvg::kPlotReqStudentResidual: plotFlag(f, kPlotStudentResidual) = 1; break;
    case tvg::kPlotReqCooksD: plotFlag(f, kPlotCooksD) = 1; break;
    case tvg::kPlotReqFit: plotFlag(f, kPlotFit) = 1; break;
    case tvg::kPlotReqAcf: plotFlag(f, kPlotAcf) = 1; break;
    case tvg::kPlotReqPacf: plotFlag(f, kPlotPacf) = 1; break;
    case tvg::kPlotReqIacf: plotFlag(f, kPlotIacf) = 1; break;
    case tvg::kPlotReqWhiteNoise: plotFlag(f, kPlotWhiteNoise) = 1; break;
    case tvg::kPlotReqQq: plotFlag(f, kPlotQq) = 1; break;
    case tvg::kPlotReqResidStack: plotFlag(f, kPlotResidStack) = 1; break;
    case tvg::kPlotReqResidOverlay: plotFlag(f, kPlotResidOverlay) = 1; break;
    case tvg::kPlotReqResidContour: plotFlag(f, kPlotResidContour) = 1; break;
    case tvg::kPlotReqStandardResidual: plotFlag(f, kPlotStandardResidual) = 1; break;
    case tvg::kPlotReqResidHistogram: plotFlag(f, value == 0 ? kPlotResidHistogram : kPlotResidHistogramValue) = 1; break;
    case tvg::kPlotReqPredSurface:
    case tvg::kPlotReqActSurface: {
      const int plain = code == tvg::kPlotReqPredSurface ? kPlotPredSurface : kPlotActSurface;
      const int form = code == tvg::kPlotReqPredSurface ? kPlotPredSurfaceForm : kPlotActSurfaceForm;
      // Value 0 without SURFACE sets the plain flag, 17 for the predicted surface; any other
      // value, or SURFACE, clears 17 and sets 14.
      if (value == 0 && !f.surface) {
        plotFlag(f, plain) = 1;
      } else {
        plotFlag(f, plain) = 0;
        plotFlag(f, form) = 1;
      }
      break;
    }
    case tvg::kPlotReqResidualPlots:
      // Flag 16 is set here but settled by the case below: with SURFACE given it is cleared again
      // and 13 is set.
      setFlags(f, {1, 16, 11, 6, 10, 8, 22}, 1);
      [[fallthrough]];
    case tvg::kPlotReqResidSurface:
      if (value == 0 && !f.surface) {
        plotFlag(f, kPlotResidSurface) = 1;
      } else {
        plotFlag(f, kPlotResidSurface) = 0;
        plotFlag(f, kPlotResidSurfaceForm) = 1;
      }
      break;
    case tvg::kPlotReqAll: std::memset(f.flag, 1, kPlotFlags); break;
    case tvg::kPlotReqDependency:
      plotFlag(f, kPlotDependency) = 1;
      // A request without a value keeps the setting of an earlier one.
      if (value != 0) f.dependencyValue = (uint8_t)value;
      break;
    default: break;
  }
  return 0;
}
