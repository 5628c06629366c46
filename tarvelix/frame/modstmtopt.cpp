#include "tarvelix/frame/modstmtopt.h"

#include <cstring>
#include <initializer_list>

#include "host/msg.h"
#include "host/output.h"
#include "host/parser.h"
#include "tarvelix/frame/hostrc.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/runctx.h"

const char* const kPlotSiblings[2] = {"ZELTRAM", "PRANVEX"};

namespace {

constexpr uint32_t kMsgGetAttr = 175;
constexpr uint16_t kAttrGraphics = 1334;

void setFlags(PlotFlags& f, std::initializer_list<int> ks, uint8_t v) {
  for (int k : ks) plotFlag(f, k) = v;
}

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
  st->actionBase = actionClass - 41;
  ObjAttr q = ObjAttr::Int13(kAttrGraphics, 0);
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
  if (!st || (h && h->suppress) || a->cls - st->actionBase != 41) return 0;
  PlotFlags& f = st->flags;
  const int code = a->nargs > 0 ? a->arg[0] : 0;
  const int value = a->nargs > 1 ? a->arg[1] : 0;
  switch (code) {
    case 1: f.panel = 0; break;
    case 2:
      f.only = 1;
      std::memset(f.flag, 0, kPlotFlags);
      break;
    case 3:
      if (!f.graphics) {
        if (isSibling(qzParseStmtGet(parserArg))) f.siblingAccepted = 1;
        else qzMsgPut(210, 1104);
      }
      f.only = 0;
      std::memcpy(f.flag, f.defaults, kPlotFlags);
      if (!f.surface) setFlags(f, {13, 14, 15}, 0);
      break;
    case 4:
      f.graphics = 0;
      f.siblingAccepted = 0;
      break;
    case 5:
      if (!f.only) {
        setFlags(f, {13, 14, 15}, 1);
        setFlags(f, {16, 17, 18}, 0);
      }
      f.surface = 1;
      break;
    case 10: plotFlag(f, kPlotResidual) = 1; break;
    case 11: plotFlag(f, kPlotStudentResidual) = 1; break;
    case 12: plotFlag(f, kPlotCooksD) = 1; break;
    case 13: plotFlag(f, kPlotFit) = 1; break;
    case 14: plotFlag(f, kPlotAcf) = 1; break;
    case 15: plotFlag(f, kPlotPacf) = 1; break;
    case 16: plotFlag(f, kPlotIacf) = 1; break;
    case 17: plotFlag(f, kPlotWhiteNoise) = 1; break;
    case 18: plotFlag(f, kPlotQq) = 1; break;
    case 22: plotFlag(f, kPlotResidStack) = 1; break;
    case 23: plotFlag(f, kPlotResidOverlay) = 1; break;
    case 24: plotFlag(f, kPlotResidContour) = 1; break;
    case 28: plotFlag(f, kPlotStandardResidual) = 1; break;
    case 19: plotFlag(f, value == 0 ? kPlotResidHistogram : kPlotResidHistogramValue) = 1; break;
    case 20:
    case 21: {
      const int plain = code == 20 ? kPlotPredSurface : kPlotActSurface;
      const int form = code == 20 ? kPlotPredSurfaceForm : kPlotActSurfaceForm;
      if (value == 0 && !f.surface) {
        plotFlag(f, plain) = 1;
      } else {
        plotFlag(f, plain) = 0;
        plotFlag(f, form) = 1;
      }
      break;
    }
    case 26:
      setFlags(f, {1, 16, 11, 6, 10, 8, 22}, 1);
      [[fallthrough]];
    case 25:
      if (value == 0 && !f.surface) {
        plotFlag(f, kPlotResidSurface) = 1;
      } else {
        plotFlag(f, kPlotResidSurface) = 0;
        plotFlag(f, kPlotResidSurfaceForm) = 1;
      }
      break;
    case 27: std::memset(f.flag, 1, kPlotFlags); break;
    case 29:
      plotFlag(f, kPlotDependency) = 1;
      if (value != 0) f.dependencyValue = (uint8_t)value;
      break;
    default: break;
  }
  return 0;
}
