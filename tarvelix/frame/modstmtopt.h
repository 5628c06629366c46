// The statement-option handler of a run and its PLOTS= state.
//
// modstmtopt_new makes a PlotRequestState from `pool` (zero-filled): it
// answers action class `actionClass` (77 for this procedure), asks the
// output manager whether graphics are enabled (a failing query goes to
// hostrc_check) and starts with the panel form and every plot flag and
// default on; run creation then sets the defaults of the run. Null when the
// pool is null or the allocation fails.
//
// modstmtopt_callback is installed as the run's statement-option handler:
// it finds the state in the run and applies one PLOTS= suboption to the
// flags; actions of any other class change nothing. It always returns 0.
// Other subsystems read the flag block (PlotFlags).
#pragma once
#include <cstdint>

#include "host/pool.h"

struct RunContext;

inline constexpr int kPlotFlags = 23;

// Plot flags by their number (1-based) in the flag block.
enum : int {
  kPlotResidual = 1, kPlotStudentResidual, kPlotStandardResidual, kPlotFit, kPlotCooksD, kPlotQq,
  kPlotSpare7, kPlotResidHistogram, kPlotWhiteNoise, kPlotResidHistogramValue, kPlotResidContour,
  kPlotResidStack, kPlotResidSurfaceForm, kPlotPredSurfaceForm, kPlotActSurfaceForm, kPlotResidSurface,
  kPlotPredSurface, kPlotActSurface, kPlotAcf, kPlotPacf, kPlotIacf, kPlotResidOverlay, kPlotDependency,
};

struct PlotFlags {
  uint8_t graphics;                 // graphics enabled (the manager's answer at creation)
  uint8_t panel;                    // panel form; cleared by UNPACKPANEL
  uint8_t only;                     // ONLY given
  uint8_t surface;                  // SURFACE given as a global suboption
  uint8_t flag[kPlotFlags];         // flag k at flag[k - 1]
  uint8_t dependencyValue;          // 2 ON, 1 OFF
  uint8_t further;
  uint8_t defaults[kPlotFlags];
  int32_t siblingAccepted;          // PLOTS taken for a sibling procedure without graphics
};

struct PlotRequestState {
  HostPool* pool;
  void* manager;
  int32_t actionBase;               // the class answered is actionBase + 41
  int32_t pad;
  PlotFlags flags;
};

inline uint8_t& plotFlag(PlotFlags& f, int k) { return f.flag[k - 1]; }

// The two sibling procedures that accept PLOTS= without graphics.
extern const char* const kPlotSiblings[2];

PlotRequestState* modstmtopt_new(HostPool* pool, void* manager, int32_t actionClass);
int modstmtopt_callback(void* parser, void* parserArg, void* action, RunContext* run);
