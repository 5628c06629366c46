// Fit-diagnostic plot data and graph requests of a FIT method.
//
// After a method's estimation, modfitplots_plotdata makes one plot data
// set per equation (in the host's temporary library, so no user member is
// touched) with the variables Residual, Predict, Actual, Leverage, Weight
// and the ID variable; the leverage pass writes one row per observation
// (modfitplots_putrow). After the method's reports, modfitplots_run
// publishes each data set as a "kym.model.GraphData" object and requests
// the graphs: single graphs or pages of the diagnostics panel, by host
// template name with their dynamic variables. The graphs themselves
// (studentized residuals, Cook's D, quantiles, autocorrelations) are the
// host's work.
//
// The choice of graphs is a pure function (fitplots_plan) of the user's
// flag block and the equation's values, so that what is requested can be
// checked without a host.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tarvelix/frame/modstmtopt.h"

struct RunContext;
struct HostTable;
struct HostWriter;
struct HostString;

// One variable of a plot data set.
struct PlotVarDesc {
  int64_t nameLen;          // negative: NUL-terminated
  const char* name;
  const double* numSource;  // the cell whose value each row takes
  const char* format;       // display format, or null
  int32_t isId;
  int32_t labelMsg;         // (235, labelMsg) labels the variable; 0 none
  const char* charSource;
  int32_t formatWidth;
  int32_t formatFlag;
};

inline constexpr int kPlotVarCount = 6;

// The plot data of one equation.
struct PlotDataSet {
  int32_t eqIndex;
  HostTable* table;
  HostWriter* writer;
  void* dataObject;
  void* publication;
  int64_t nameCap;
  int64_t nameLen;
  char* name;               // "<temporary library>.TMP_PL<n>"
  int32_t varCount;
  int64_t eqNameLen;
  const char* eqName;
  void* graphData;          // the published GraphData reference
  PlotVarDesc* vars;
  PlotRequestState* owner;
  int32_t debug;
};

// The graph kinds FIT can draw, in the order single graphs are requested.
enum FitGraphKind : int {
  kGraphResidual = 0, kGraphStudent, kGraphFit, kGraphCooksD, kGraphQq, kGraphHistogram,
  kGraphAcf, kGraphPacf, kGraphIacf, kFitGraphKinds
};

struct FitGraphDef {
  int flag;                 // its flag in the flag block (1-based)
  const char* name;         // output name
  const char* templ;        // template, %s the group name
  bool view;                // requested through a view of the data
  int label, description, title;   // messages of domain 235
};

// What is requested for one equation.
struct FitPanelPage {
  int rows, columns, height;
  int number;               // 1-based
  std::vector<int> kinds;   // FitGraphKind on this page, in flag order
};
struct FitGraphPlan {
  bool tooFew = false;      // message (235, 2300)
  bool badMse = false;      // message (235, 2301)
  std::vector<int> singles; // panel off: FitGraphKind in request order
  std::vector<FitPanelPage> pages;
  int pageCount = 0;
  bool groupMade = false;   // the graph group is made (and closed)
};

// The flag block after the edits that hold for the whole method: without
// leverage no studentized residual or Cook's D; the residual plot unless
// an explicit list or the studentized residual plot is asked; the kinds
// FIT never draws cleared.
PlotFlags fitplots_methodflags(const PlotFlags& user, bool leverage);
// The requests for one equation with `nobs` observations and mean squared
// error `mse`, from the method's flag block.
FitGraphPlan fitplots_plan(const PlotFlags& method, double nobs, double mse);
// Panel layout of n graphs: rows and columns.
void fitplots_layout(int n, int* rows, int* columns);
// Lags of the autocorrelation graphs: min(25, m - 1).
int32_t fitplots_nlags(int32_t maxObs);
// "model.<method>.<equation>" with TwoSLS, ThreeSLS or the method name.
std::string fitplots_objectpath(const char* method8, const char* eqName, int32_t eqNameLen);
// Name of the observation-number ID variable for a VALIDVARNAME value.
const char* fitplots_obsname(const char* validVarName);

// Creates the plot data set of every equation of the current problem;
// each handle goes to its EqRecord's plotWriter (null on failure).
void modfitplots_plotdata(RunContext* run);
PlotDataSet* modfitplots_tmpds(int32_t varCount, const PlotVarDesc* vars, int32_t eqIndex, int32_t debug,
                               const char* eqName, int64_t eqNameLen, PlotRequestState* owner);
int modfitplots_putrow(PlotDataSet* pd);
void modfitplots_graphdata(PlotDataSet* pd);

// What the method tells the graph requests.
struct FitPlotsMethod {
  const char* methodName;   // 8 characters, blank-padded
  bool leverage;            // the method computed leverages
  int32_t maxObs;           // largest observation count of a pass
  const double* mse;        // per equation: the diagonal of the residual covariance
  const int32_t* nobs;      // per equation
};
// Publishes the plot data and requests the graphs of every equation; the
// plot data handles are cleared afterwards.
void modfitplots_run(RunContext* run, const FitPlotsMethod& m);
// True when the method's results get graphs: graphics on and a plot state.
bool modfitplots_wanted(const RunContext* run);
